// The ONNX Runtime build of the runtime loader: the runtime library is loaded
// at run time from the library search path (an activated GPU stack first), so
// a machine without it still starts and the probe says why. Compiled only
// when ONNX Runtime's headers and library were found (edge/gpu/targets.cmake).
#include "edge/gpu/rtmw_runtime.h"

#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "edge/core/errors.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Serves both as the file-name prefix that find_runtime matches and as the bare name given to the
// system's loader when no folder has the package.
constexpr const char* kRuntimeLibrary = "onnxruntime.dll";
const std::vector<std::string> kPreload = {"cudart64_12.dll", "cublasLt64_12.dll",
                                           "cublas64_12.dll", "cufft64_11.dll", "cudnn64_9.dll"};
constexpr const char* kNvidiaLibs = "bin";

// The two search flags let the library's own dependencies be found in its folder and in the
// registered DLL folders. The error code is read at once, before another system call can replace
// it.
void* open_library(const fs::path& path, std::string& why) {
  HMODULE h = ::LoadLibraryExW(path.wstring().c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (!h) why = "error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(h);
}
void* symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}
#else
constexpr const char* kRuntimeLibrary = "libonnxruntime.so";
// The order matters: the CUDA runtime comes first, and cublasLt precedes cublas, which depends on
// it.
const std::vector<std::string> kPreload = {"libcudart.so.12", "libcublasLt.so.12",
                                           "libcublas.so.12", "libcufft.so.11", "libcudnn.so.9"};
constexpr const char* kNvidiaLibs = "lib";

// RTLD_NOW resolves the symbols here, so a missing dependency fails with a reason now and not in
// the middle of a run. RTLD_GLOBAL offers the library's symbols to those loaded later.
void* open_library(const fs::path& path, std::string& why) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h) why = ::dlerror();
  return h;
}
void* symbol(void* lib, const char* name) { return ::dlsym(lib, name); }
#endif

// The runtime library in a folder of the search path: the package layout
// (<folder>/onnxruntime/capi/<library>, versioned names included).
std::optional<fs::path> find_runtime(const fs::path& folder) {
  const fs::path capi = folder / "onnxruntime" / "capi";
  std::error_code ec;
  // The error_code overloads make an absent or unreadable folder count as no match, so the search
  // goes on to the next one.
  if (!fs::is_directory(capi, ec)) return std::nullopt;
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(capi, ec)) {
    const std::string name = e.path().filename().string();
    // The prefix includes the extension, so "libonnxruntime.so.1" matches while a provider library
    // such as "libonnxruntime_providers_cuda.so" does not.
    if (name.rfind(kRuntimeLibrary, 0) == 0) found.push_back(e.path());
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice repeatable and puts the plain name
  // ahead of its versioned forms.
  std::sort(found.begin(), found.end());
  return found.front();
}

ONNXTensorElementDataType ort_type(ElementType t) {
  return t == ElementType::float16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
                                   : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

// A host tensor as an ORT value over the tensor's own memory, which the
// caller keeps alive for the run.
Ort::Value host_value(HostTensor& t) {
  // Built on the first call and not at program start, because no Ort object may be made before
  // load_runtime has run InitApi.
  static const Ort::MemoryInfo cpu =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The size is in bytes: a float32 tensor of shape {2, 3} passes 6 * 4 = 24, a float16 one 12.
  // The one-row matrix is contiguous, so the flat pointer covers all of it.
  return Ort::Value::CreateTensor(cpu, t.data.data, t.data.total() * t.data.elemSize(),
                                  t.shape.data(), t.shape.size(), ort_type(t.type()));
}

// Copies the elements out, so the result stays valid after the ORT value is released. The value
// must lie in host memory, since memcpy and the loops read it directly.
HostTensor from_value(const Ort::Value& v) {
  const auto info = v.GetTensorTypeAndShapeInfo();
  HostTensor t;
  t.shape = info.GetShape();
  const auto n = static_cast<int>(info.GetElementCount());
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      t.data = cv::Mat(1, n, CV_32F);
      std::memcpy(t.data.data, v.GetTensorData<float>(), static_cast<std::size_t>(n) * 4);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      t.data = cv::Mat(1, n, CV_16F);
      std::memcpy(t.data.data, v.GetTensorData<Ort::Float16_t>(), static_cast<std::size_t>(n) * 2);
      break;
    // HostTensor knows only float32 and float16, so integers are converted to float32. They stay
    // exact up to 16777216 in magnitude; larger ones may be rounded.
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: {
      t.data = cv::Mat(1, n, CV_32F);
      const int64_t* src = v.GetTensorData<int64_t>();
      for (int i = 0; i < n; ++i) t.data.at<float>(i) = static_cast<float>(src[i]);
      break;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: {
      t.data = cv::Mat(1, n, CV_32F);
      const int32_t* src = v.GetTensorData<int32_t>();
      for (int i = 0; i < n; ++i) t.data.at<float>(i) = static_cast<float>(src[i]);
      break;
    }
    default:
      throw ValueError("an output of an element type this program does not read");
  }
  return t;
}

// Owns a value that stays on the device. It can be bound as an input of a later run without
// passing through host memory, which is how recurrent states are carried over.
class OrtDevice : public DeviceTensor {
 public:
  explicit OrtDevice(Ort::Value v) : value(std::move(v)) {}
  Ort::Value value;
};

// Keeps the bound memory alive beside the ORT binding, which itself refers to host buffers without
// owning them. The usual cycle is to bind inputs and outputs, call run, take outputs once, then
// clear the inputs before binding the next ones.
class OrtBinding : public IoBinding {
 public:
  explicit OrtBinding(Ort::Session& s) : _session(s), _binding(s) {}
  void clear_inputs() override {
    // The binding lets go of its inputs before the memory behind them is released.
    _binding.ClearBoundInputs();
    _host_inputs.clear();
    _device_inputs.clear();
  }
  void bind_input(const std::string& name, const HostTensor& value) override {
    // The stored copy shares the matrix data with the caller's tensor, so the buffer outlives the
    // caller's own object, but writing into that matrix before the run changes the input.
    _host_inputs.push_back(value);
    _binding.BindInput(name.c_str(), host_value(_host_inputs.back()));
  }
  void bind_input(const std::string& name, const std::shared_ptr<DeviceTensor>& value) override {
    // Only tensors made by this runtime wrap an Ort::Value; a null pointer fails the cast as well
    // and is refused.
    auto dev = std::dynamic_pointer_cast<OrtDevice>(value);
    if (!dev) throw ValueError("a device tensor of another runtime");
    _device_inputs.push_back(dev);
    _binding.BindInput(name.c_str(), dev->value);
  }
  void bind_output_host(const std::string& name) override {
    static const Ort::MemoryInfo cpu =
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    _binding.BindOutput(name.c_str(), cpu);
    // One flag per bound output, in binding order, tells outputs() later where each value lies.
    _on_device.push_back(false);
  }
  void bind_output_device(const std::string& name, int device_id) override {
    const Ort::MemoryInfo cuda("Cuda", OrtDeviceAllocator, device_id, OrtMemTypeDefault);
    _binding.BindOutput(name.c_str(), cuda);
    _on_device.push_back(true);
  }
  void run() override {
    _session.Run(Ort::RunOptions{nullptr}, _binding);
    // Waits for the device to finish with the outputs before they are taken.
    _binding.SynchronizeOutputs();
    _outputs = _binding.GetOutputValues();
    // The flags move over to the finished run and the list starts empty, so the outputs have to be
    // bound again, in the order wanted, before the next run.
    _last_on_device = _on_device;
    _on_device.clear();
  }
  std::vector<BoundValue> outputs() override {
    std::vector<BoundValue> out;
    for (std::size_t i = 0; i < _outputs.size(); ++i) {
      BoundValue b;
      if (i < _last_on_device.size() && _last_on_device[i]) {
        // Device values are moved out rather than copied, which is why the list is cleared below:
        // a second call without a new run returns nothing.
        b.device = std::make_shared<OrtDevice>(std::move(_outputs[i]));
      } else {
        b.host = from_value(_outputs[i]);
      }
      out.push_back(std::move(b));
    }
    _outputs.clear();
    return out;
  }

 private:
  // Held by reference, so the session must outlive the binding.
  Ort::Session& _session;
  Ort::IoBinding _binding;
  // A deque, because growing it at the end leaves the earlier tensors in place.
  std::deque<HostTensor> _host_inputs;
  std::vector<std::shared_ptr<OrtDevice>> _device_inputs;
  std::vector<bool> _on_device;
  std::vector<bool> _last_on_device;
  std::vector<Ort::Value> _outputs;
};

// Builds one ORT session on as much of the provider chain as can be loaded, and remembers which
// entries those were. The input and output names are read once at construction and reused by run.
class OrtSession : public InferenceSession {
 public:
  OrtSession(Ort::Env& env, const fs::path& model, const ProviderChain& chain) {
    Ort::SessionOptions options;
    for (const Provider& p : chain) {
      // The try covers one entry at a time, so a TensorRT failure still leaves CUDA and the CPU to
      // be tried. Entries are appended in chain order, which is the order of preference ORT
      // follows.
      try {
        if (p.name == kTensorrtProvider) {
          OrtTensorRTProviderOptionsV2* trt = nullptr;
          Ort::ThrowOnError(Ort::GetApi().CreateTensorRTProviderOptions(&trt));
          std::vector<std::string> keys, values;
          if (p.options) {
            for (const auto& [k, v] : p.options->items()) {
              keys.push_back(k);
              // The option interface takes text only: true becomes "1", the number 4 becomes "4",
              // and a string goes in without the quotes that dump would add.
              values.push_back(v.is_boolean()  ? (v.get<bool>() ? "1" : "0")
                               : v.is_string() ? v.get<std::string>()
                                               : v.dump());
            }
          }
          // The pointers are collected only after both lists are complete; while they still grow,
          // a reallocation could move the strings and leave earlier pointers dangling.
          std::vector<const char*> kp, vp;
          for (std::size_t i = 0; i < keys.size(); ++i) {
            kp.push_back(keys[i].c_str());
            vp.push_back(values[i].c_str());
          }
          Ort::ThrowOnError(
              Ort::GetApi().UpdateTensorRTProviderOptions(trt, kp.data(), vp.data(), kp.size()));
          options.AppendExecutionProvider_TensorRT_V2(*trt);
          Ort::GetApi().ReleaseTensorRTProviderOptions(trt);
        } else if (p.name == kCudaProvider) {
          OrtCUDAProviderOptions cuda{};
          options.AppendExecutionProvider_CUDA(cuda);
        } else if (p.name != kCpuProvider) {
          continue;
        }
        // The provider library loaded: the session will run on it.
        _providers.push_back(p.name);
      } catch (const Ort::Exception&) {
        // A provider that cannot be loaded is left out, as the runtime's own
        // fallback does; the CUDA check then sees it missing.
      }
    }
    // ORT falls back to the CPU even when the chain does not name it, so the list reports it last.
    if (std::find(_providers.begin(), _providers.end(), kCpuProvider) == _providers.end())
      _providers.push_back(kCpuProvider);
    // path's native string type matches what ORT expects on each platform, wide on Windows and
    // narrow elsewhere.
    _session = std::make_unique<Ort::Session>(env, model.native().c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    // The name is copied into a std::string before the temporary that owns ORT's buffer frees it
    // at the end of the statement.
    for (std::size_t i = 0; i < _session->GetInputCount(); ++i)
      _inputs.push_back(_session->GetInputNameAllocated(i, alloc).get());
    for (std::size_t i = 0; i < _session->GetOutputCount(); ++i)
      _outputs.push_back(_session->GetOutputNameAllocated(i, alloc).get());
  }

  std::vector<std::string> active_providers() const override { return _providers; }
  std::vector<std::string> input_names() const override { return _inputs; }
  ElementType input_type(std::size_t i) const override {
    const auto type = _session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType();
    // Any type other than float16 is reported as float32, integer inputs included.
    return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ? ElementType::float16
                                                         : ElementType::float32;
  }
  std::vector<std::int64_t> input_shape(std::size_t i) const override {
    return _session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
  }
  std::vector<HostTensor> run(const std::vector<std::pair<std::string, HostTensor>>& inputs,
                              const std::vector<std::string>& output_names) override {
    // Holds the tensors until Run returns, because the ORT values only point into their data. The
    // name pointers refer to the caller's inputs, which outlive the call as well.
    std::vector<HostTensor> held;
    held.reserve(inputs.size());
    std::vector<Ort::Value> values;
    std::vector<const char*> in_names;
    for (const auto& [name, t] : inputs) {
      held.push_back(t);
      values.push_back(host_value(held.back()));
      in_names.push_back(name.c_str());
    }
    const std::vector<std::string>& names = output_names.empty() ? _outputs : output_names;
    std::vector<const char*> out_names;
    for (const std::string& n : names) out_names.push_back(n.c_str());
    auto outs = _session->Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(),
                              values.size(), out_names.data(), out_names.size());
    std::vector<HostTensor> result;
    for (const Ort::Value& v : outs) result.push_back(from_value(v));
    return result;
  }
  std::unique_ptr<IoBinding> io_binding() override {
    return std::make_unique<OrtBinding>(*_session);
  }

 private:
  std::unique_ptr<Ort::Session> _session;
  std::vector<std::string> _providers;
  std::vector<std::string> _inputs;
  std::vector<std::string> _outputs;
};

// Owns the ORT environment that its sessions are created on. It may be constructed only after
// InitApi, since making the environment already calls into the library.
class OrtRuntime : public InferenceRuntime {
 public:
  explicit OrtRuntime(fs::path package)
      : _package(std::move(package)), _env(ORT_LOGGING_LEVEL_WARNING, "quillmote") {}
  std::vector<std::string> available_providers() override { return Ort::GetAvailableProviders(); }
  fs::path package_dir() const override { return _package; }
  void preload_dlls() override {
    // The package folder is resolved through symbolic links first, so "nvidia" is looked for
    // beside the real package. Without that folder there is nothing to preload and the system's
    // own search applies.
    const fs::path nvidia = fs::weakly_canonical(_package).parent_path() / "nvidia";
    std::error_code ec;
    if (!fs::is_directory(nvidia, ec)) return;
    // The outer loop runs over the names and not the folders, which keeps the load order of
    // kPreload whatever order the components are listed in. The first component that has the file
    // wins, and a name found in none is passed over.
    for (const std::string& name : kPreload) {
      for (const auto& component : fs::directory_iterator(nvidia, ec)) {
        const fs::path lib = component.path() / kNvidiaLibs / name;
        if (!fs::exists(lib, ec)) continue;
        std::string why;
        // A library that exists but does not load stops the preload with the loader's reason.
        if (!open_library(lib, why))
          throw ImportError("could not load " + lib.string() + ": " + why);
        break;
      }
    }
  }
  std::shared_ptr<InferenceSession> create_session(const fs::path& model,
                                                   const ProviderChain& providers) override {
    return std::make_shared<OrtSession>(_env, model, providers);
  }

 private:
  fs::path _package;
  Ort::Env _env;
};

// Finds and initialises the runtime library on first use and hands out the one shared instance
// from then on. The search path comes from the shim, and its folder order decides which package
// wins.
class OrtLoader : public RuntimeLoader {
 public:
  explicit OrtLoader(std::shared_ptr<LibraryShim> library) : _library(std::move(library)) {}

  // The wrapper is part of this build.
  void load_wrapper() override {}

  std::shared_ptr<InferenceRuntime> load_runtime() override {
    // The lock makes concurrent first calls load once. _runtime is set only at the very end, so a
    // failed attempt is not remembered and the next call searches again.
    std::lock_guard lock(_mutex);
    if (_runtime) return _runtime;
    std::optional<fs::path> lib;
    for (const fs::path& folder : _library->search_path()) {
      lib = find_runtime(folder);
      if (lib) break;
    }
    std::string why;
    // Without a package on the search path, the bare library name is left to the system's loader.
    void* handle = open_library(lib ? *lib : fs::path(kRuntimeLibrary), why);
    if (!handle) {
      // The two exceptions tell the cases apart: nothing was found, or a library was found but
      // could not be loaded.
      if (!lib) throw ModuleNotFoundError("ONNX Runtime is not installed: " + why);
      throw ImportError("could not load " + lib->string() + ": " + why);
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get = reinterpret_cast<GetApiBase>(symbol(handle, "OrtGetApiBase"));
    if (!get) throw ImportError("the ONNX Runtime library has no OrtGetApiBase");
    // GetApi returns null when the library does not offer the API version this program was
    // compiled against.
    const OrtApi* api = get()->GetApi(ORT_API_VERSION);
    if (!api) throw ImportError("the ONNX Runtime library is older than this program needs");
    // With ORT_API_MANUAL_INIT the C++ wrapper starts without an API table, so this must precede
    // the first Ort object, the environment made just below included.
    Ort::InitApi(api);
    // Two levels up from <folder>/onnxruntime/capi/<library> is <folder>/onnxruntime. The path
    // stays empty when the system's loader found the library.
    const fs::path package = lib ? lib->parent_path().parent_path() : fs::path();
    _runtime = std::make_shared<OrtRuntime>(package);
    return _runtime;
  }

  // Only locates the folder and loads nothing; the first match on the search path wins.
  fs::path load_tensorrt() override {
    for (const fs::path& folder : _library->search_path()) {
      std::error_code ec;
      if (fs::is_directory(folder / "tensorrt_libs", ec)) return folder / "tensorrt_libs";
    }
    throw ModuleNotFoundError("No module named 'tensorrt_libs'");
  }

 private:
  std::shared_ptr<LibraryShim> _library;
  std::mutex _mutex;
  std::shared_ptr<OrtRuntime> _runtime;
};

}  // namespace

std::shared_ptr<RuntimeLoader> make_ort_loader(std::shared_ptr<LibraryShim> library) {
  return std::make_shared<OrtLoader>(std::move(library));
}

}  // namespace edge
