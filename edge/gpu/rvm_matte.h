// The person matte of the GPU backend: a recurrent matting network on the
// inference runtime turns each camera frame into a soft alpha matte of the
// person at the frame's full size (raw orientation, 0 to 1), the same
// contract as the pose landmarker's body mask. Four recurrent states carry
// from frame to frame in device memory and are cleared whenever the sequence
// of frames breaks. The model file is downloaded once, checked against its
// pinned SHA-256, into the per-user models folder.
//
// One thread drives an instance at a time: every call depends on the state
// the previous one left.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/gpu/inference_runtime.h"
#include "edge/gpu/rtmw_runtime.h"

namespace edge {

// The address the model files are published under when the settings give
// none; this build carries none, so model_url must be set.
inline constexpr const char* RELEASE = "";

// What the GPU detector drives of a matting model (RvmMatte; tests script it).
class PersonMatte {
 public:
  virtual ~PersonMatte() = default;
  virtual bool initialize() = 0;
  virtual bool ready() const = 0;
  virtual std::shared_ptr<const cv::Mat> matte(const cv::Mat& frame_bgr) = 0;
  virtual void reset() = 0;
  virtual void close() = 0;
};

// The rtmw.matte section: model, model_url and model_sha256 (absent or null:
// empty), device, encoder_short_side_px, input_short_side_px.
struct RvmMatteTuning {
  std::string model;
  std::string model_url;
  std::string model_sha256;
  std::string device;
  double encoder_short_side_px = 0.0;
  double input_short_side_px = 0.0;

  // A missing required key throws the settings reader's error.
  static RvmMatteTuning from(const SettingsReader& section);
};

class RvmMatte : public PersonMatte, public InferenceSolution {
 public:
  // Loads nothing and touches no file.
  RvmMatte(const RvmMatteTuning& tuning, std::filesystem::path models_dir,
           GpuRuntime& runtime = gpu_runtime());
  // `cfg`: the rtmw.matte section.
  RvmMatte(const ojson& cfg, std::filesystem::path models_dir, GpuRuntime& runtime = gpu_runtime());

  // The model file's path, downloaded first (through "<file>.part", checked
  // against model_sha256, then renamed) when it is not there. A file that is
  // there is used as it is. Throws when the download fails or cannot be
  // checked.
  std::filesystem::path ensure_file();
  // Loads the model; false after any failure, logged.
  bool initialize() override;
  // Forgets the recurrent state.
  void reset() override;
  // Releases the session, the state and the binding.
  void close() override;
  bool ready() const override { return session != nullptr; }
  // The alpha matte (CV_32FC1, the frame's size), or none when no model is
  // loaded or the run failed (logged). None means no mask for this frame.
  std::shared_ptr<const cv::Mat> matte(const cv::Mat& frame_bgr) override;

  const InferenceSession* own_session() const override { return session.get(); }

  std::shared_ptr<InferenceSession> session;

 private:
  GpuRuntime& _runtime;
  std::filesystem::path _models_dir;
  std::string _file;
  std::string _url;
  std::string _sha256;
  std::string _device;
  double _short_px;
  double _in_short;
  ElementType _in_dtype = ElementType::float32;
  std::optional<std::array<BoundValue, 4>> _rec;
  std::optional<std::array<int, 4>> _src_hw;
  std::unique_ptr<IoBinding> _io;
  int _device_id = 0;
};

}  // namespace edge
