// The GPU whole-body detector: the body detector that the frame pipeline
// installs while body_backend is "rtmw". One whole-body model gives 133
// keypoints per person with depth relative to the hips; the detector maps
// them onto the 33 body landmarks, places the body in metres, finds both
// hands with the hand landmarker on wrist crops and, while a silhouette is
// wanted, runs the matting model for the body mask. The selection, tracks,
// smoothing, occlusion and presence are the body detector's own, unchanged,
// so nothing downstream can tell which model ran.
//
// Construction touches no GPU library; `initialize` loads the wrapper and the
// runtime, the first switch-on of the mask loads the matting model. Every
// operation runs on one thread at a time (the body thread between cycles);
// the hand and matte jobs run on the pools "rtmw-hand" (2) and "rtmw-matte"
// (1). The frame handed to a cycle is shared with them without a copy and
// must not be written until the cycle has returned.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/worker_pool.h"
#include "edge/gpu/rtmw_crop.h"
#include "edge/gpu/rtmw_depth.h"
#include "edge/gpu/rtmw_runtime.h"
#include "edge/gpu/rvm_matte.h"
#include "edge/gpu/whole_body_model.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_side.h"
#include "edge/tracking/hand_tracker.h"
#include "edge/tracking/pnp_solver.h"

namespace edge {

// Per-side hands, the person's own sides ("Left" and/or "Right").
using HandMap = std::map<HandSide, HandResult>;

// The GPU detector's collaborators; the defaults are this build's real ones.
struct RtmwServices {
  GpuRuntime* runtime = nullptr;  // none: gpu_runtime()
  WholeBodyFactory model_factory;
  vision::tasks::HandLandmarkerFactory hand_factory;
  std::function<std::unique_ptr<PersonMatte>(const ojson& matte_cfg,
                                             const std::filesystem::path& models_dir)>
      matte_factory;
  // Where hand_landmarker.task lies (the installation's models folder).
  std::optional<std::filesystem::path> models_dir;
  // Where the matting model is downloaded to (downloaded_models).
  std::optional<std::filesystem::path> downloaded_models;
  // Monotonic seconds, for the matte statistics.
  std::function<double()> clock;
};

// The keys of the `rtmw` section the GPU detector reads once, when it is
// built. `body_crop` and `matte` stay in the live section, read where they
// are used (every cycle, each switch-on); `accel` and `weights` are kept as
// written for the provider choice and the model wrapper.
struct RtmwTuning {
  std::string mode, device, backend;
  double min_keypoint_score = 0.0;
  double shoulder_width_m = 0.0;
  double hip_width_m = 0.0;
  double torso_height_m = 0.0;
  int det_interval_frames = 1;      // at least 1
  int matte_interval_frames = 1;    // absent: 1; below 1 counts as 1
  ojson accel = ojson::object();    // absent or null: empty
  ojson weights = ojson::object();  // absent or null: empty
  struct Hand {
    bool enabled = false;
    double crop_floor_px = 0.0;
    double crop_tau_ms = 0.0;
  } hand;
  // head_geometry and head_smoothing, each key optional.
  double ear_half_span_m = 0.096;
  double nose_lever_m = 0.11;
  HeadDepths::Smoothing head_smoothing;

  // Missing required keys and mappings (body_crop, hand, matte) throw naming them.
  static RtmwTuning from(const SettingsReader& rtmw);
};

class RtmwDetector : public BodyDetector {
 public:
  // `body_cfg`: the resolved body_detection section (for the inherited
  // selection, smoothing, occlusion and presence); `rtmw_cfg`: the live rtmw
  // section (body_crop is read on every cycle, matte on each switch-on);
  // `pnp_solver`: the pipeline's 3-D solver, used for its camera matrix and
  // outliving the detector; `roi_cfg`: the resolved roi section. A missing
  // required key throws naming it.
  RtmwDetector(const ojson& body_cfg, Section rtmw_cfg, const PnPSolver& pnp_solver,
               const ojson& roi_cfg, RtmwServices services = {});
  // The same with the body_detection section already read.
  RtmwDetector(const BodyDetectionTuning& body, Section rtmw_cfg, const PnPSolver& pnp_solver,
               const ojson& roi_cfg, RtmwServices services = {});
  ~RtmwDetector() override;

  // Loads the whole-body model and, with hands on, both hand landmarkers;
  // false (logged) on any failure. `model_path` is not used: the wrapper
  // finds its own files. `segmentation` asks for the mask once loaded.
  bool initialize(const std::string& model_path = "", bool segmentation = false) override;
  // Switches the body matte; true when the state changed.
  bool set_segmentation(bool on) override;
  // Releases the models and shuts the pools, after any job still using a
  // model has finished.
  void close() override;

  // The hands of the latest cycle; replaced whole, never changed in place.
  std::shared_ptr<const HandMap> hands() const { return _hands; }
  // (mattes produced in the last second, longest gap in ms since the last
  // call), or none while the matte is off.
  std::optional<std::pair<int, double>> matte_stats();
  // {"ok", "fail", "spans_used", "rej_score", "rej_degenerate",
  // "rej_no_root"} since the last call; the counters then start again.
  ojson root_stats();

 protected:
  bool _run_detection(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) override;

 public:
  // The per-cycle steps, reachable for their own tests.
  using HandJobs = std::map<HandSide, std::shared_future<HandResult>>;
  using MatteJob = std::shared_future<std::shared_ptr<const cv::Mat>>;
  // A hand block: 21 raw-pixel points and their scores.
  using HandBlock = std::pair<std::vector<std::array<double, 2>>, std::vector<double>>;

  std::pair<std::optional<HandJobs>, HandMap> _submit_hands(const cv::Mat& frame_bgr, int frame_w,
                                                            int frame_h, std::int64_t timestamp_ms);
  HandMap _collect_hand_results(const std::optional<HandJobs>& futs,
                                const std::map<HandSide, HandBlock>& wb_hand, int frame_w,
                                int frame_h, std::int64_t timestamp_ms);
  std::optional<HandResult> _wholebody_palm(const std::vector<std::array<double, 2>>& px,
                                            const std::vector<double>& sc, int frame_w,
                                            int frame_h) const;
  std::shared_ptr<const cv::Mat> _collect_matte(const std::optional<MatteJob>& fut);
  void _note_matte(bool produced);

  std::optional<double> _solve_root_depth(const LandmarkRow& u, const LandmarkRow& v,
                                          const LandmarkRow& z_rel, const LandmarkRow& score,
                                          const cv::Matx33d& cam);
  std::optional<std::array<double, 5>> _head_depths(const LandmarkRow& u, const LandmarkRow& v,
                                                    const LandmarkRow& score,
                                                    std::int64_t timestamp_ms);

  // State the tests look at.
  int frame_count() const { return _frame_i; }
  int matte_count() const { return _matte_i; }
  const std::optional<BodyResult>& previous_body() const { return _prev_body; }
  std::optional<double> last_root_m() const { return _last_root_m; }
  bool has_model() const { return _model != nullptr; }
  std::vector<HandSide> hand_model_sides() const;
  bool hand_models_loaded() const { return _hand_model.has_value(); }
  std::size_t follower_count() const { return _hand_follow.size(); }
  const ojson& follower_settings() const { return _hand_roi; }
  std::size_t head_filter_count() const { return _head.filter_count(); }
  const RootCounters& root_counters() const { return _root; }

 private:
  // Waits for a job of an earlier cycle that was left running, so a model is
  // never reset, reused or released under it.
  void _await_matte();
  void _await_hand(HandSide side);

  Section _cfg;
  RtmwServices _services;
  GpuRuntime& _runtime;
  RtmwTuning _tuning;
  std::string _mode, _device, _backend;
  double _min_score;
  std::vector<RootSpan> _spans;
  int _det_interval;
  int _frame_i = 0;
  int _matte_interval;
  int _matte_i = 0;
  std::vector<double> _matte_ts;
  double _matte_gap_max = 0.0;
  std::optional<double> _matte_last;
  ojson _accel_cfg;
  const PnPSolver& _pnp;
  std::unique_ptr<WholeBodyModel> _model;
  bool _hand_on;
  ojson _hand_roi;
  std::map<HandSide, std::unique_ptr<CropFollower>> _hand_follow;
  std::optional<std::map<HandSide, std::shared_ptr<HandTracker>>> _hand_model;
  double _hand_cache_ms;
  std::optional<BodyResult> _prev_body;
  std::filesystem::path _models_dir;
  std::filesystem::path _downloaded_models;
  std::shared_ptr<PersonMatte> _matte;
  bool _pending_segmentation = false;
  std::shared_ptr<const HandMap> _hands = std::make_shared<const HandMap>();
  std::optional<double> _last_root_m;
  std::optional<std::int64_t> _root_m_ts;
  RootCounters _root;
  HeadDepths _head;
  // Jobs submitted by earlier cycles, awaited before their model is touched.
  std::optional<MatteJob> _matte_outstanding;
  std::map<HandSide, std::shared_future<HandResult>> _hand_outstanding;
  // Declared last: destroyed (joined) first, while the models still exist.
  WorkerPool _hand_pool;
  WorkerPool _matte_pool;
};

}  // namespace edge
