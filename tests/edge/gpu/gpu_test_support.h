// Scripted platform layers for the GPU backend's tests: a runtime loader, an
// inference runtime and sessions that answer as told and record what they
// were asked, a library-path shim and a process runner, and a log capture.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/gpu/inference_runtime.h"
#include "edge/gpu/rtmw_runtime.h"

namespace edge::gpu_testing {

// Collects "LEVEL|message" lines of one logger while it lives.
class LogCapture {
 public:
  // Adds a sink beside those the logger already has, so normal output continues. The old level is
  // saved before it is changed. The sink keeps the latest 4096 messages and drops the oldest
  // beyond that.
  explicit LogCapture(const std::string& logger_name,
                      spdlog::level::level_enum level = spdlog::level::debug)
      : _logger(get_logger(logger_name)),
        _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
        _old_level(_logger->level()) {
    _sink->set_pattern("%l|%v");
    // spdlog does not lock the sink list, so no other thread may be logging through this logger
    // while a capture is created or destroyed.
    _logger->sinks().push_back(_sink);
    _logger->set_level(level);
  }
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    // Removes only this capture's own sink, matched by pointer. Captures nested on one logger must
    // end in reverse order, or the level left behind is the wrong one.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    _logger->set_level(_old_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> all = _sink->last_formatted();
    // The formatter ends each message with the platform's line ending; stripping it lets tests
    // compare plain strings.
    for (std::string& line : all) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return all;
  }
  // Counts exact matches of the whole line, level prefix included, not substrings.
  std::size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

 private:
  // Must stay the first member: the saved level is read through it in the initialiser list, and
  // members are initialised in declaration order.
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
  spdlog::level::level_enum _old_level;
};

class FakeSession : public InferenceSession {
 public:
  explicit FakeSession(std::vector<std::string> providers, ElementType input = ElementType::float32)
      : providers(std::move(providers)), input(input) {}
  std::vector<std::string> active_providers() const override {
    if (providers_error) throw RuntimeError(*providers_error);
    return providers;
  }
  std::vector<std::string> input_names() const override { return inputs; }
  // The index is ignored, so all inputs share one element type, whereas input_shape throws
  // std::out_of_range for an index that has no entry in shapes.
  ElementType input_type(std::size_t) const override { return input; }
  std::vector<std::int64_t> input_shape(std::size_t i) const override { return shapes.at(i); }
  std::vector<HostTensor> run(const std::vector<std::pair<std::string, HostTensor>>& inputs,
                              const std::vector<std::string>& names) override {
    // Without a scripted on_run the call throws, so a test that expects no inference notices one.
    if (!on_run) throw RuntimeError("this session runs nothing");
    return on_run(inputs, names);
  }
  std::unique_ptr<IoBinding> io_binding() override {
    if (!make_binding) throw RuntimeError("this session has no IO binding");
    // Counted after the check, so a refused request leaves the counter alone.
    ++bindings_made;
    return make_binding();
  }

  std::vector<std::string> providers;
  ElementType input;
  std::vector<std::string> inputs = {"input"};
  std::vector<std::vector<std::int64_t>> shapes = {{1, 3, -1, -1}};
  std::optional<std::string> providers_error;
  std::function<std::vector<HostTensor>(const std::vector<std::pair<std::string, HostTensor>>&,
                                        const std::vector<std::string>&)>
      on_run;
  std::function<std::unique_ptr<IoBinding>()> make_binding;
  int bindings_made = 0;
};

class FakeRuntime : public InferenceRuntime {
 public:
  std::vector<std::string> available_providers() override {
    // Counted before the scripted error is thrown, so failed queries are included; preload_dlls
    // counts the same way.
    ++provider_queries;
    if (providers_error) throw RuntimeError(*providers_error);
    return providers;
  }
  std::filesystem::path package_dir() const override { return package; }
  void preload_dlls() override {
    ++preloads;
    if (preload_error) throw RuntimeError(*preload_error);
  }
  std::shared_ptr<InferenceSession> create_session(const std::filesystem::path& model,
                                                   const ProviderChain& chain) override {
    // The request is recorded first, so a test can inspect attempts that failed. After that
    // create_error wins over on_create.
    created.push_back({model, chain});
    if (create_error) throw RuntimeError(*create_error);
    if (on_create) return on_create(model, chain);
    // By default the session reports every provider of the requested chain as active, in the same
    // order. A test that wants a provider to drop out has to script on_create.
    std::vector<std::string> names;
    for (const Provider& p : chain) names.push_back(p.name);
    return std::make_shared<FakeSession>(names);
  }

  struct Created {
    std::filesystem::path model;
    ProviderChain chain;
  };
  std::vector<std::string> providers = {"CUDAExecutionProvider", "CPUExecutionProvider"};
  std::optional<std::string> providers_error;
  std::optional<std::string> preload_error;
  std::optional<std::string> create_error;
  std::function<std::shared_ptr<InferenceSession>(const std::filesystem::path&,
                                                  const ProviderChain&)>
      on_create;
  std::filesystem::path package = "/opt/none/onnxruntime";
  std::vector<Created> created;
  int provider_queries = 0;
  int preloads = 0;
};

class FakeLoader : public RuntimeLoader {
 public:
  void load_wrapper() override {
    ++wrapper_loads;
    if (wrapper_error) std::rethrow_exception(wrapper_error);
  }
  std::shared_ptr<InferenceRuntime> load_runtime() override {
    ++runtime_loads;
    if (runtime_error) std::rethrow_exception(runtime_error);
    // Every load returns the same object, so its counters add up across loads and the test can
    // reach it through this field.
    return runtime;
  }
  std::filesystem::path load_tensorrt() override {
    ++tensorrt_loads;
    if (!tensorrt) throw ModuleNotFoundError("No module named 'tensorrt_libs'");
    return *tensorrt;
  }

  // Held as exception pointers rather than text so that a test can choose the exception type; null
  // means the load succeeds.
  std::exception_ptr wrapper_error;
  std::exception_ptr runtime_error;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::optional<std::filesystem::path> tensorrt;
  int wrapper_loads = 0;
  int runtime_loads = 0;
  int tensorrt_loads = 0;
};

class FakeShim : public LibraryShim {
 public:
  std::vector<std::filesystem::path> search_path() const override { return folders; }
  void prepend_search_path(const std::filesystem::path& folder) override {
    // The newest folder goes to the front: prepending B to a path of A gives B, A. Repeated
    // folders are kept twice.
    folders.insert(folders.begin(), folder);
  }
  void add_dll_directory(const std::filesystem::path& folder) override {
    // A refusal throws before anything is recorded, so dll_directories lists only accepted
    // folders.
    if (refuse_dll_directories) throw FileError("refused " + folder.string());
    dll_directories.push_back(folder);
  }
  std::optional<std::string> get_env(const std::string& name) const override {
    const auto it = env.find(name);
    // A name that was never set gives nullopt, while one set to an empty string gives that empty
    // string. The process's real environment is neither read nor written.
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set_env(const std::string& name, const std::string& value) override { env[name] = value; }

  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> dll_directories;
  std::map<std::string, std::string> env;
  bool refuse_dll_directories = false;
};

class FakeRunner : public ProcessRunner {
 public:
  ProcessOutcome run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) override {
    // No process is started. Entries at the same index in calls and timeouts belong to one call,
    // and every call returns the same outcome until the test changes it.
    calls.push_back(argv);
    timeouts.push_back(timeout);
    return outcome;
  }
  ProcessOutcome outcome;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;
};

// A GPU runtime over scripted layers; the fields stay reachable for the test.
struct ScriptedGpu {
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<FakeShim> shim = std::make_shared<FakeShim>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::filesystem::path packages = "/nonexistent/RTMW";
  double now = 100.0;
  // Declared last because it is built from the members above. The two lambdas read packages and
  // now at each call, so a test can move the clock or the folder afterwards. They capture this, so
  // the struct must stay at the address where it was constructed.
  GpuRuntime runtime{{loader, shim, runner, [this] { return packages; }, [this] { return now; }}};
};

}  // namespace edge::gpu_testing
