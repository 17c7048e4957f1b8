// The one place that makes the inference runtime run on the NVIDIA GPU for
// the whole-body backend, and proves that it did: activation of the
// downloaded GPU stack, the availability probe, the CUDA/cuDNN/TensorRT
// library folders, the provider chain, session rebuilds and the CUDA checks,
// the model's depth correction and the GPU's name.
//
// It touches no GPU library until an operation asks for one. Everything
// platform-specific goes through three small layers: the runtime loader (the
// whole-body wrapper and the inference runtime), the library-path shim
// (search folders, DLL directories, PATH) and the process runner (the GPU
// name query). On a build without ONNX Runtime the loader refuses, so the
// probe answers false with its reason and nothing else is attempted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/gpu/inference_runtime.h"

namespace edge {

// A library or module that is not there at all.
class ModuleNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A library that is there but cannot be loaded.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The short name of a failure's kind ("ModuleNotFoundError", "FileError",
// ...), as the probe's reasons give it.
std::string error_kind(const std::exception& error);

// Loads what the GPU backend needs, each call afresh; every failure throws.
class RuntimeLoader {
 public:
  virtual ~RuntimeLoader() = default;
  // The whole-body model wrapper.
  virtual void load_wrapper() = 0;
  // The inference runtime (the same object on every successful call).
  virtual std::shared_ptr<InferenceRuntime> load_runtime() = 0;
  // The folder of the TensorRT libraries package (tensorrt_libs).
  virtual std::filesystem::path load_tensorrt() = 0;
};

// The process's library search state.
class LibraryShim {
 public:
  virtual ~LibraryShim() = default;
  // The folders the wrapper and the runtime are loaded from, first searched first.
  virtual std::vector<std::filesystem::path> search_path() const = 0;
  virtual void prepend_search_path(const std::filesystem::path& folder) = 0;
  // Registers a DLL search directory where the platform has them (Windows;
  // nothing elsewhere). Throws FileError when the system refuses.
  virtual void add_dll_directory(const std::filesystem::path& folder) = 0;
  virtual std::optional<std::string> get_env(const std::string& name) const = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;
};

struct ProcessOutcome {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;
  std::string stdout_text;
};

// Runs a program from an argument vector (never through a shell), capturing
// its standard output, killed after `timeout`.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessOutcome run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout) = 0;
};

// The platform layers of this build.
std::shared_ptr<RuntimeLoader> default_runtime_loader(std::shared_ptr<LibraryShim> library);
// The ONNX Runtime loader (edge/gpu/ort/), present only in a build that found
// ONNX Runtime.
std::shared_ptr<RuntimeLoader> make_ort_loader(std::shared_ptr<LibraryShim> library);
std::shared_ptr<LibraryShim> platform_library_shim();
std::shared_ptr<ProcessRunner> platform_process_runner();
// The separator of the PATH variable on this platform.
const char* path_list_separator();

// The RTMW3D codec's depth range in metres.
inline constexpr double Z_RANGE = 2.1744869;

// The wrapper's decoded depth (against half the input height instead of half
// the depth-bin count) turned into root-relative metres.
double correct_z(double z);
std::vector<double> correct_z(const std::vector<double>& z);

// The active providers of every session a solution carries: "session" for its
// own, then det_model, pose_model and model where present with a session.
// Throws RuntimeError "<label>: no ONNX sessions found to check -- ..." when
// there is none, since a check over zero sessions cannot fail.
std::vector<std::pair<std::string, std::vector<std::string>>> session_providers(
    const InferenceSolution& solution, const std::string& label);

// Throws RuntimeError "<label>.<name> is NOT on CUDA (active providers:
// [...]). Silent CPU fallback -- refusing to run." for the first session
// without the CUDA provider.
void assert_sessions_cuda(const InferenceSolution& solution, const std::string& label);

class GpuRuntime {
 public:
  struct Platform {
    std::shared_ptr<RuntimeLoader> loader;
    std::shared_ptr<LibraryShim> library;
    std::shared_ptr<ProcessRunner> processes;
    // The GPU-stack folder (rtmw_packages); may throw.
    std::function<std::filesystem::path()> packages_dir;
    // Monotonic seconds.
    std::function<double()> clock;
  };

  explicit GpuRuntime(Platform platform);

  // Puts a downloaded stack (a folder with an "onnxruntime" sub-folder) first
  // on the library search path and registers it as a DLL directory; true once
  // that has happened in this process. A missing folder or an unavailable
  // path gives false and leaves it to a later call.
  bool activate();
  // (available, reason), computed once per process past activation and kept,
  // failures included. A failure inside activation reaches the caller.
  std::pair<bool, std::string> probe();
  // Loads the runtime, registers every nvidia/*/<libs> folder beside its
  // package (ascending, each also put in front of PATH) and preloads the
  // CUDA and cuDNN libraries. Repeats the registration on every call.
  void setup_cuda_dlls();
  // Registers the TensorRT libraries; false (logged) when they are missing.
  bool setup_tensorrt_dlls();
  // The provider chain for `device` and the accel settings: CPU alone off
  // "cuda"; else TensorRT (with its options, when asked for and loadable),
  // CUDA, CPU. Throws when TensorRT is taken and engine_cache is missing or
  // cannot be made.
  ProviderChain accel_providers(const ojson& accel_cfg, const std::string& device);
  // Rebuilds the tool's session on `providers`; on any failure after loading
  // the runtime the tool keeps its session (logged) and the answer is false.
  bool retarget_session(InferenceTool& tool, const ProviderChain& providers,
                        const std::string& label);
  // The first GPU's name from nvidia-smi, or "unknown".
  std::string gpu_name();

  // The whole-body wrapper and the runtime, loaded through the platform
  // layer (callers that build models).
  void load_wrapper();
  std::shared_ptr<InferenceRuntime> load_runtime();

  const Platform& platform() const { return _platform; }

 private:
  std::pair<bool, std::string> compute_probe();
  // Registers a folder as a DLL directory and puts it in front of PATH.
  void register_library_folder(const std::filesystem::path& folder);

  Platform _platform;
  std::mutex _mutex;
  bool ACTIVATED = false;
  std::optional<std::pair<bool, std::string>> PROBE;
};

// The process's one GPU runtime, over this build's platform layers and the
// installation's rtmw_packages.
GpuRuntime& gpu_runtime();

// The operations of the process's runtime, for the kiosk routes and the
// GPU-stack download.
inline bool activate() { return gpu_runtime().activate(); }
inline std::pair<bool, std::string> probe() { return gpu_runtime().probe(); }
inline void setup_cuda_dlls() { gpu_runtime().setup_cuda_dlls(); }

}  // namespace edge
