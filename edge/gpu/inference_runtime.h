// The inference runtime as the GPU backend uses it: a runtime that lists its
// execution providers and builds sessions on a provider chain, sessions that
// report the providers they really run on, and the IO binding that keeps
// recurrent states in device memory. The ONNX Runtime build implements it
// (edge/gpu/ort/); tests script it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// One entry of a provider chain, best first: a provider name, with options
// only for TensorRT.
struct Provider {
  std::string name;
  std::optional<ojson> options;
  bool operator==(const Provider&) const = default;
};
using ProviderChain = std::vector<Provider>;

inline constexpr const char* kTensorrtProvider = "TensorrtExecutionProvider";
inline constexpr const char* kCudaProvider = "CUDAExecutionProvider";
inline constexpr const char* kCpuProvider = "CPUExecutionProvider";

// The entry as the logs show it: the bare name, or the pair
// ('TensorrtExecutionProvider', {'trt_engine_cache_enable': True, ...}).
std::string provider_text(const Provider& provider);

enum class ElementType { float32, float16 };
// "float32" or "float16".
const char* element_type_name(ElementType type);

// A tensor in host memory: its shape and its elements, flat, as a one-row
// CV_32F or CV_16F matrix.
struct HostTensor {
  std::vector<std::int64_t> shape;
  cv::Mat data;

  ElementType type() const;
  std::int64_t element_count() const;
  // A float32 tensor of `shape` filled with `value`.
  static HostTensor filled(std::vector<std::int64_t> shape, ElementType type, float value);
  // The same values in another element type.
  HostTensor as(ElementType type) const;
};

// A value that a run left in device memory; only the session that made it
// can read it.
class DeviceTensor {
 public:
  virtual ~DeviceTensor() = default;
};

// One bound output after a run: in host memory or on the device.
struct BoundValue {
  std::optional<HostTensor> host;
  std::shared_ptr<DeviceTensor> device;
};

// Inputs and outputs bound to a session once and reused from run to run.
class IoBinding {
 public:
  virtual ~IoBinding() = default;
  virtual void clear_inputs() = 0;
  virtual void bind_input(const std::string& name, const HostTensor& value) = 0;
  virtual void bind_input(const std::string& name, const std::shared_ptr<DeviceTensor>& value) = 0;
  virtual void bind_output_host(const std::string& name) = 0;
  virtual void bind_output_device(const std::string& name, int device_id) = 0;
  virtual void run() = 0;
  // The bound outputs of the last run, in the order they were bound.
  virtual std::vector<BoundValue> outputs() = 0;
};

class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // The providers the session actually runs on, best first.
  virtual std::vector<std::string> active_providers() const = 0;
  virtual std::vector<std::string> input_names() const = 0;
  virtual ElementType input_type(std::size_t index) const = 0;
  // The input's dimensions, -1 where the model leaves one open.
  virtual std::vector<std::int64_t> input_shape(std::size_t index) const = 0;
  // Runs the model on host tensors; the outputs named, or every output in the
  // model's order when none are named.
  virtual std::vector<HostTensor> run(const std::vector<std::pair<std::string, HostTensor>>& inputs,
                                      const std::vector<std::string>& output_names) = 0;
  virtual std::unique_ptr<IoBinding> io_binding() = 0;
};

class InferenceRuntime {
 public:
  virtual ~InferenceRuntime() = default;
  // The providers this build of the runtime was made with.
  virtual std::vector<std::string> available_providers() = 0;
  // The folder of the loaded runtime's own package (the GPU stack's NVIDIA
  // libraries lie in "nvidia" beside it).
  virtual std::filesystem::path package_dir() const = 0;
  // Loads the primary CUDA and cuDNN libraries from the registered folders.
  virtual void preload_dlls() = 0;
  virtual std::shared_ptr<InferenceSession> create_session(const std::filesystem::path& model,
                                                           const ProviderChain& providers) = 0;
};

// One sub-model of a wrapper: the session it runs all its inference through
// (replaceable) and the model file it was built from.
struct InferenceTool {
  std::shared_ptr<InferenceSession> session;
  std::filesystem::path onnx_model;
};

// An object whose sessions can be checked: its own session and the
// sub-models det_model, pose_model and model, each possibly absent.
class InferenceSolution {
 public:
  virtual ~InferenceSolution() = default;
  virtual const InferenceSession* own_session() const { return nullptr; }
  virtual const InferenceTool* det_model() const { return nullptr; }
  virtual const InferenceTool* pose_model() const { return nullptr; }
  virtual const InferenceTool* model() const { return nullptr; }
};

}  // namespace edge
