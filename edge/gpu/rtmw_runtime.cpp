/*
 * Brings the downloaded inference libraries into the process, decides once whether CUDA can be
 * used, and builds or verifies sessions on it. Loading, search paths and child processes go
 * through the three Platform layers, so the logic here also runs over substitutes. A probe
 * activates the package folder before it loads anything, because the loader can only find what is
 * already on the search path. One mutex guards the activation flag and the cached probe answer.
 * The free functions that check sessions and correct depth hold no state of their own.
 */
#include "edge/gpu/rtmw_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/gpu/rtmw_runtime_internal.h"
#include "process/run.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// Created on first use rather than at program start, then shared by reference for the life of the
// process.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.rtmw_runtime");
  return log;
}

// The NVIDIA wheels keep their libraries in <component>/bin on Windows and
// <component>/lib elsewhere.
#ifdef _WIN32
constexpr const char* kNvidiaLibFolder = "bin";
#else
constexpr const char* kNvidiaLibFolder = "lib";
#endif

// Gives "[]" for no items; otherwise each item's py_repr, joined by ", " inside the brackets.
std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(items[i]);
  }
  return out + "]";
}

// Text that is all whitespace gives "" through the early return, as substr would throw on a start
// of npos. For " A \n", first and last are both 1, so the result is the one character "A".
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// The loader of a build without ONNX Runtime: every load is refused, saying why.
class UnavailableLoader : public RuntimeLoader {
 public:
  // The probe calls this before load_runtime, so in such a build its reason reads "rtmlib is not
  // installed (ModuleNotFoundError)" and the longer text here is not part of it.
  void load_wrapper() override {
    throw ModuleNotFoundError(
        "the whole-body model wrapper is not part of this build: it needs ONNX Runtime, which "
        "was not found when the program was built");
  }
  std::shared_ptr<InferenceRuntime> load_runtime() override {
    throw ModuleNotFoundError(
        "ONNX Runtime is not part of this build: it was not found when the program was built");
  }
  fs::path load_tensorrt() override {
    throw ModuleNotFoundError("the TensorRT libraries (tensorrt_libs) are not installed");
  }
};

// Has no fixed zero point, so only the difference between two readings means anything. It cannot
// jump when the wall clock is set.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The first match wins, so a specific type must stand above any base it derives from:
// std::system_error, for one, is itself a std::runtime_error. A type that matches nothing here,
// such as std::bad_alloc, gives "Exception".
std::string error_kind(const std::exception& error) {
  if (dynamic_cast<const ModuleNotFoundError*>(&error)) return "ModuleNotFoundError";
  if (dynamic_cast<const ImportError*>(&error)) return "ImportError";
  if (dynamic_cast<const KeyError*>(&error)) return "KeyError";
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  if (dynamic_cast<const IndexError*>(&error)) return "IndexError";
  if (dynamic_cast<const TypeError*>(&error)) return "TypeError";
  if (dynamic_cast<const ZeroDivisionError*>(&error)) return "ZeroDivisionError";
  if (dynamic_cast<const FileError*>(&error)) return "FileError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const RuntimeError*>(&error)) return "RuntimeError";
  return "Exception";
}

namespace {

// The program's runs through the process library, of which the runtime needs
// whether the program started, whether it ran out of time, its exit status
// (-1 for a program a signal ended) and its standard output.
class SystemProcessRunner : public ProcessRunner {
 public:
  // Failures come back as flags and not as exceptions. An empty argv returns the default outcome,
  // with started false, and a timeout sets both started and timed_out but leaves the output empty.
  ProcessOutcome run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) override {
    ProcessOutcome out;
    if (argv.empty()) return out;
    try {
      process::ProcessResult result = process::run_process(argv, timeout);
      out.started = true;
      out.exit_status = result.exit_code < 0 ? -1 : result.exit_code;
      out.stdout_text = std::move(result.out);
    } catch (const process::ProcessTimeout&) {
      out.started = true;
      out.timed_out = true;
    } catch (const std::exception&) {
      // Not started: not found, not executable, or no pipe to read it through.
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> platform_process_runner() {
  return std::make_shared<SystemProcessRunner>();
}

std::shared_ptr<RuntimeLoader> default_runtime_loader(std::shared_ptr<LibraryShim> library) {
#ifdef QM_HAVE_ONNXRUNTIME
  return make_ort_loader(std::move(library));
#else
  (void)library;
  return std::make_shared<UnavailableLoader>();
#endif
}

// Equals (4/3) * (z + Z_RANGE) - Z_RANGE: the depth is rescaled about the near end of the range,
// which stays fixed. So -Z_RANGE stays -Z_RANGE, -Z_RANGE/4 becomes 0 and Z_RANGE/2 becomes
// Z_RANGE. Applying it twice gives a wrong depth.
double correct_z(double z) { return (4.0 / 3.0) * z + Z_RANGE / 3.0; }

std::vector<double> correct_z(const std::vector<double>& z) {
  std::vector<double> out;
  out.reserve(z.size());
  for (double v : z) out.push_back(correct_z(v));
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> session_providers(
    const InferenceSolution& solution, const std::string& label) {
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  if (const InferenceSession* own = solution.own_session())
    found.emplace_back("session", own->active_providers());
  const std::pair<const char*, const InferenceTool*> tools[] = {
      {"det_model", solution.det_model()},
      {"pose_model", solution.pose_model()},
      {"model", solution.model()},
  };
  // A tool that is absent or has no session is passed over, so a solution may carry any subset of
  // the three.
  for (const auto& [name, tool] : tools) {
    if (tool && tool->session) found.emplace_back(name, tool->session->active_providers());
  }
  if (found.empty()) {
    throw RuntimeError(label +
                       ": no ONNX sessions found to check -- rtmlib internals have changed; stop "
                       "and report before trusting any result");
  }
  return found;
}

void assert_sessions_cuda(const InferenceSolution& solution, const std::string& label) {
  for (const auto& [name, providers] : session_providers(solution, label)) {
    // CUDA may stand anywhere in the list, so a session led by TensorRT with CUDA behind it
    // passes. One that lists the CPU alone throws.
    if (std::find(providers.begin(), providers.end(), kCudaProvider) == providers.end()) {
      throw RuntimeError(label + "." + name + " is NOT on CUDA (active providers: " +
                         py_list(providers) + "). Silent CPU fallback -- refusing to run.");
    }
  }
}

GpuRuntime::GpuRuntime(Platform platform) : _platform(std::move(platform)) {
  // A caller that leaves the clock unset gets the steady one, so retarget_session can call it
  // without a check.
  if (!_platform.clock) _platform.clock = steady_seconds;
}

bool GpuRuntime::activate() {
  std::lock_guard lock(_mutex);
  if (ACTIVATED) return true;
  fs::path folder;
  try {
    // Asked for on each attempt until one succeeds. A throw counts as not available yet, and since
    // ACTIVATED stays false the next call tries again.
    folder = _platform.packages_dir();
  } catch (const std::exception&) {
    return false;
  }
  std::error_code ec;
  if (!fs::is_directory(folder / "onnxruntime", ec)) return false;
  const auto on_path = _platform.library->search_path();
  // Skips the insert when the folder is already listed, which keeps a second entry out of the
  // path.
  if (std::find(on_path.begin(), on_path.end(), folder) == on_path.end())
    _platform.library->prepend_search_path(folder);
  if (fs::is_directory(folder, ec)) {
    try {
      _platform.library->add_dll_directory(folder);
    } catch (const std::exception&) {
      // Without the DLL directory the search path still finds the stack.
    }
  }
  ACTIVATED = true;
  logger()->info("RTMW stack activated from {}", folder.string());
  return true;
}

std::pair<bool, std::string> GpuRuntime::probe() {
  {
    // Held only for this look-up. activate() below locks the same mutex, which is not recursive,
    // so keeping it would deadlock.
    std::lock_guard lock(_mutex);
    if (PROBE) return *PROBE;
  }
  activate();
  auto answer = compute_probe();
  std::lock_guard lock(_mutex);
  // The answer is computed without the lock, so two first callers may both do the work. The one
  // stored first is kept, and both return that same answer.
  if (!PROBE) PROBE = std::move(answer);
  return *PROBE;
}

std::pair<bool, std::string> GpuRuntime::compute_probe() {
  try {
    _platform.loader->load_wrapper();
  } catch (const std::exception& e) {
    return {false, "rtmlib is not installed (" + error_kind(e) + ")"};
  }
  std::shared_ptr<InferenceRuntime> runtime;
  try {
    runtime = _platform.loader->load_runtime();
  } catch (const std::exception& e) {
    return {false, "onnxruntime is not installed (" + error_kind(e) + ")"};
  }
  std::vector<std::string> providers;
  try {
    providers = runtime->available_providers();
  } catch (const std::exception& e) {
    return {false, std::string("onnxruntime could not list providers: ") + e.what()};
  }
  if (std::find(providers.begin(), providers.end(), kCudaProvider) == providers.end()) {
    return {false,
            "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x "
            "slower)"};
  }
  // The name is only decoration: when nvidia-smi fails the reason ends in "unknown" and the probe
  // still answers true.
  return {true, "CUDA available on " + gpu_name()};
}

// Unlike activate(), this lets a refused DLL directory reach the caller, and PATH is then left
// unchanged.
void GpuRuntime::register_library_folder(const fs::path& folder) {
  _platform.library->add_dll_directory(folder);
  const std::string previous = _platform.library->get_env("PATH").value_or("");
  _platform.library->set_env("PATH", folder.string() + path_list_separator() + previous);
}

void GpuRuntime::setup_cuda_dlls() {
  const std::shared_ptr<InferenceRuntime> runtime = load_runtime();
  // The NVIDIA packages are looked for beside the runtime's own folder: for <packages>/onnxruntime
  // this is <packages>/nvidia.
  const fs::path nvidia = fs::weakly_canonical(runtime->package_dir()).parent_path() / "nvidia";
  std::vector<fs::path> folders;
  std::error_code ec;
  if (fs::is_directory(nvidia, ec)) {
    for (const fs::directory_entry& component : fs::directory_iterator(nvidia)) {
      const fs::path libs = component.path() / kNvidiaLibFolder;
      if (fs::is_directory(libs, ec)) folders.push_back(libs);
    }
  }
  // Directory iteration has no set order, so sorting makes the result repeatable. Each folder goes
  // in front of PATH, so the last one sorted is searched first: a/bin then b/bin leaves b/bin
  // ahead of a/bin.
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) register_library_folder(folder);
  // Must follow the registration above, which is what lets the libraries be found. It also runs
  // when there was no nvidia folder.
  runtime->preload_dlls();
}

// Any failure, whether in loading or in registering the folder, becomes false, so TensorRT stays
// optional and the chain goes on with CUDA.
bool GpuRuntime::setup_tensorrt_dlls() {
  try {
    register_library_folder(_platform.loader->load_tensorrt());
    return true;
  } catch (const std::exception& e) {
    logger()->info("TensorRT not available ({}); using CUDA", e.what());
    return false;
  }
}

ProviderChain GpuRuntime::accel_providers(const ojson& accel_cfg, const std::string& device) {
  if (device != "cuda") return {{kCpuProvider, std::nullopt}};
  ProviderChain chain;
  const SettingsReader accel(accel_cfg.is_null() ? ojson::object() : accel_cfg, "rtmw.accel");
  // setup_tensorrt_dlls() comes last in the condition because it changes PATH; it runs only when
  // the settings ask for TensorRT.
  if (accel.contains("tensorrt") && accel.truth("tensorrt") && setup_tensorrt_dlls()) {
    const fs::path cache = accel.text("engine_cache");
    std::error_code ec;
    fs::create_directories(cache, ec);
    // An existing folder is not an error for create_directories, so its return value is ignored
    // and the error code and the folder itself are checked.
    if (ec || !fs::is_directory(cache)) {
      throw FileError(
          "could not make the TensorRT engine cache " + cache.string() + ": " + ec.message(), ec,
          cache.string());
    }
    ojson options = ojson::object();
    options["trt_engine_cache_enable"] = true;
    options["trt_engine_cache_path"] = cache.string();
    options["trt_timing_cache_enable"] = true;
    options["trt_fp16_enable"] = accel.contains("fp16") ? accel.truth("fp16") : true;
    chain.push_back({kTensorrtProvider, std::move(options)});
  }
  // The order is the order of preference. CUDA follows TensorRT to take what that cannot run, and
  // the CPU comes last.
  chain.push_back({kCudaProvider, std::nullopt});
  chain.push_back({kCpuProvider, std::nullopt});
  return chain;
}

bool GpuRuntime::retarget_session(InferenceTool& tool, const ProviderChain& providers,
                                  const std::string& label) {
  // Stands outside the try, so a runtime that cannot be loaded throws to the caller instead of
  // giving false.
  const std::shared_ptr<InferenceRuntime> runtime = load_runtime();
  const double start = _platform.clock();
  try {
    tool.session = runtime->create_session(tool.onnx_model, providers);
    const std::vector<std::string> active = tool.session->active_providers();
    const double seconds = _platform.clock() - start;
    // "engine compiled" is inferred from the time alone: 12.3 seconds logs "(12.3s, engine
    // compiled)", while exactly 10 seconds logs no such note.
    logger()->info("{} session on {} ({}s{})", label, active.at(0), fixed(seconds, 1),
                   seconds > 10.0 ? ", engine compiled" : "");
    return true;
  } catch (const std::exception& e) {
    logger()->warn("{} could not use {} ({}); keeping the existing session", label,
                   providers.empty() ? std::string() : provider_text(providers.front()), e.what());
    return false;
  }
}

std::string GpuRuntime::gpu_name() {
  try {
    const ProcessOutcome out = _platform.processes->run(
        {"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"}, std::chrono::seconds(10));
    if (!out.started || out.timed_out || out.exit_status != 0) return "unknown";
    const std::string text = trim(out.stdout_text);
    if (text.empty()) return "unknown";
    // nvidia-smi prints one line per GPU. With a single line find gives npos and substr takes the
    // whole text; with "A\r\nB" it leaves "A\r", and the next line drops the carriage return.
    std::string first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first;
  } catch (const std::exception&) {
    return "unknown";
  }
}

void GpuRuntime::load_wrapper() { _platform.loader->load_wrapper(); }

std::shared_ptr<InferenceRuntime> GpuRuntime::load_runtime() {
  return _platform.loader->load_runtime();
}

std::vector<fs::path> ProcessLibraryShim::search_path() const {
  std::lock_guard lock(_mutex);
  return _folders;
}

void ProcessLibraryShim::prepend_search_path(const fs::path& folder) {
  std::lock_guard lock(_mutex);
  _folders.insert(_folders.begin(), folder);
}

// The value is copied while the lock is held, because a later set_env may invalidate the pointer
// getenv returned.
std::optional<std::string> ProcessLibraryShim::get_env(const std::string& name) const {
  std::lock_guard lock(_mutex);
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void ProcessLibraryShim::set_env(const std::string& name, const std::string& value) {
  std::lock_guard lock(_mutex);
  set_process_env(name, value);
}

GpuRuntime& gpu_runtime() {
  // Built on the first call, and the language makes that initialisation safe across threads. The
  // shim is made before the loader because both must share the one object: folders that activate()
  // adds are then visible to the loader.
  static GpuRuntime runtime([] {
    GpuRuntime::Platform p;
    p.library = platform_library_shim();
    p.loader = default_runtime_loader(p.library);
    p.processes = platform_process_runner();
    p.packages_dir = [] { return paths().rtmw_packages; };
    p.clock = steady_seconds;
    return p;
  }());
  return runtime;
}

}  // namespace edge
