/*
 * Estimates the pose of one chosen person in each camera frame, with hand landmarks and a
 * silhouette mask, using a whole-body model, one hand tracker per side and a matting model.
 * Settings are validated into a tuning struct, the constructor fills in whichever services the
 * caller did not supply, and `initialize` must load the models before a cycle can do any work. A
 * cycle first queues hand and matte jobs on worker pools, runs the pose model on the calling
 * thread, then collects the jobs. `_prev_body`, stored at the end of a full cycle, places the hand
 * crops and the body box of the next one. Futures are also kept in members, so a later cycle, a
 * segmentation switch or `close` can wait for a job that was never collected.
 */
#include "edge/gpu/rtmw_backend.h"

#include <algorithm>
#include <cmath>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/gpu/rtmw_landmarks.h"
#include "edge/gpu/wholebody3d.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// The logger is created on first use, which keeps it independent of the order in which static
// objects are initialised across translation units.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.rtmw_backend");
  return log;
}

constexpr std::array<HandSide, 2> kSides = {HandSide::Left, HandSide::Right};

// A monotonic clock, so the gaps and the one-second window of the matte statistics do not jump
// when the system time is changed.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A sub-mapping of the settings, empty when absent.
ojson optional_section(const SettingsReader& cfg, const char* key) {
  // An explicit null counts as absent, so a key left blank gives the defaults. Any other value
  // that is not a mapping is an error instead of being silently ignored.
  if (!cfg.contains(key) || cfg.at(key).is_null()) return ojson::object();
  if (!cfg.at(key).is_object()) {
    throw TypeError(cfg.path(key) + " must be a mapping, found " + found_text(cfg.at(key)));
  }
  return cfg.at(key);
}

// The fallback covers only a missing key; a key that is present goes through `cfg.number` whatever
// it holds.
double number_or(const SettingsReader& cfg, const char* key, double fallback) {
  return cfg.contains(key) ? cfg.number(key) : fallback;
}

const ojson& required_mapping(const SettingsReader& s, const char* key) {
  const ojson& v = s.at(key);
  if (!v.is_object()) throw TypeError(s.path(key) + " must be a mapping, found " + found_text(v));
  return v;
}

}  // namespace

// Missing optional sections fall back to the defaults given here, while `body_crop`, `hand` and
// `matte` must be mappings. Checking them here makes a malformed configuration fail at
// construction and not in the middle of a cycle.
RtmwTuning RtmwTuning::from(const SettingsReader& s) {
  RtmwTuning t;
  const SettingsReader geo(optional_section(s, "head_geometry"), "rtmw.head_geometry");
  const SettingsReader sm(optional_section(s, "head_smoothing"), "rtmw.head_smoothing");
  t.head_smoothing.enabled = sm.contains("enabled") ? sm.truth("enabled") : true;
  t.head_smoothing.min_cutoff = number_or(sm, "min_cutoff", 1.5);
  t.head_smoothing.beta = number_or(sm, "beta", 0.3);
  t.head_smoothing.d_cutoff = number_or(sm, "d_cutoff", 1.0);
  t.ear_half_span_m = number_or(geo, "ear_half_span_m", 0.096);
  t.nose_lever_m = number_or(geo, "nose_lever_m", 0.11);
  t.mode = s.text("mode");
  t.device = s.text("device");
  t.backend = s.text("backend");
  t.min_keypoint_score = s.number("min_keypoint_score");
  t.shoulder_width_m = s.number("shoulder_width_m");
  t.hip_width_m = s.number("hip_width_m");
  t.torso_height_m = s.number("torso_height_m");
  // The cadence is a divisor: a value below 1 has no meaning.
  t.det_interval_frames = s.integer("det_interval_frames");
  if (t.det_interval_frames < 1) {
    throw ValueError("rtmw.det_interval_frames must be at least 1 (got " +
                     std::to_string(t.det_interval_frames) + ")");
  }
  // Used as a modulus in the cycle, so it must not be zero. Unlike the detector cadence, a bad
  // value is raised instead of refused: 0 or -3 becomes 1, which means a matte on every frame.
  t.matte_interval_frames =
      std::max(1, s.contains("matte_interval_frames") ? s.integer("matte_interval_frames") : 1);
  t.accel = optional_section(s, "accel");
  // Only the shape is checked here. The margin and minimum point count are read from `_cfg` in
  // each cycle that has a previous body.
  required_mapping(s, "body_crop");
  const SettingsReader h(required_mapping(s, "hand"), "rtmw.hand");
  t.hand.enabled = h.truth("enabled");
  // The section is later handed whole to the matte factory, so nothing inside it is read here.
  required_mapping(s, "matte");
  t.hand.crop_floor_px = h.number("crop_floor_px");
  t.hand.crop_tau_ms = h.number("crop_tau_ms");
  t.weights = optional_section(s, "weights");
  return t;
}

RtmwDetector::RtmwDetector(const ojson& body_cfg, Section rtmw_cfg, const PnPSolver& pnp_solver,
                           const ojson& roi_cfg, RtmwServices services)
    : RtmwDetector(BodyDetectionTuning::from(SettingsReader(body_cfg, "body_detection")),
                   std::move(rtmw_cfg), pnp_solver, roi_cfg, std::move(services)) {}

// Members are initialised in the order of their declaration, not of this list. `_services` must
// therefore be declared before `_runtime`, and `_cfg` before `_tuning`, which in turn must precede
// the members that copy from it.
RtmwDetector::RtmwDetector(const BodyDetectionTuning& body, Section rtmw_cfg,
                           const PnPSolver& pnp_solver, const ojson& roi_cfg, RtmwServices services)
    : BodyDetector(body, vision::tasks::default_pose_landmarker_factory()),
      _cfg(std::move(rtmw_cfg)),
      _services(std::move(services)),
      _runtime(_services.runtime ? *_services.runtime : gpu_runtime()),
      _tuning(RtmwTuning::from(SettingsReader(_cfg.get(), "rtmw"))),
      _mode(_tuning.mode),
      _device(_tuning.device),
      _backend(_tuning.backend),
      _min_score(_tuning.min_keypoint_score),
      _spans({{LEFT_SHOULDER, RIGHT_SHOULDER, _tuning.shoulder_width_m},
              {LEFT_HIP, RIGHT_HIP, _tuning.hip_width_m},
              {LEFT_SHOULDER, LEFT_HIP, _tuning.torso_height_m},
              {RIGHT_SHOULDER, RIGHT_HIP, _tuning.torso_height_m}}),
      _det_interval(_tuning.det_interval_frames),
      _matte_interval(_tuning.matte_interval_frames),
      _accel_cfg(_tuning.accel),
      _pnp(pnp_solver),
      _hand_on(_tuning.hand.enabled),
      _head(_tuning.ear_half_span_m, _tuning.nose_lever_m, _tuning.head_smoothing),
      _hand_pool("rtmw-hand", 2),
      _matte_pool("rtmw-matte", 1) {
  const SettingsReader roi(roi_cfg, "roi");
  _hand_cache_ms = number_or(roi, "hand_result_cache_ms", 150.0);
  const double roi_max = roi.number("max_size_px");
  _hand_roi = roi_cfg;
  // The hand crop limits are kept consistent: the minimum is at least 224 and the maximum is
  // lifted to the minimum if it is lower. With a floor of 300 and a configured maximum of 256,
  // both end up as 300.
  const double min_size = std::max(224.0, _tuning.hand.crop_floor_px);
  _hand_roi["min_size_px"] = min_size;
  _hand_roi["smoothing_tau_ms"] = _tuning.hand.crop_tau_ms;
  _hand_roi["max_size_px"] = std::max(roi_max, min_size);
  if (_hand_on) {
    for (const HandSide side : kSides)
      _hand_follow[side] = std::make_unique<CropFollower>(_hand_roi);
  }

  _models_dir = _services.models_dir ? *_services.models_dir : paths().project_root / "models";
  _downloaded_models =
      _services.downloaded_models ? *_services.downloaded_models : paths().downloaded_models;
  // Each service is filled in only if the caller left it empty, so a supplied clock or factory is
  // kept as it is.
  if (!_services.clock) _services.clock = steady_seconds;
  if (!_services.model_factory) {
    _services.model_factory =
        wholebody3d_factory(_runtime, _tuning.weights, _downloaded_models / "rtmw");
  }
  if (!_services.hand_factory)
    _services.hand_factory = vision::tasks::default_hand_landmarker_factory();
  if (!_services.matte_factory) {
    // The lambda holds a plain pointer to the runtime, which must stay alive for as long as the
    // factory can be called.
    GpuRuntime* runtime = &_runtime;
    _services.matte_factory = [runtime](const ojson& cfg, const fs::path& dir) {
      return std::make_unique<RvmMatte>(cfg, dir, *runtime);
    };
  }
}

RtmwDetector::~RtmwDetector() {
  _hand_pool.shutdown(WorkerPool::Queued::run);
  _matte_pool.shutdown(WorkerPool::Queued::run);
  // Jobs still queued finish before the pools are joined; they hold their
  // own references to the models they use.
}

// ---- life cycle ----

bool RtmwDetector::initialize(const std::string&, bool segmentation) {
  // The request is remembered, not applied, because the matte is switched on only after the other
  // models have loaded. If loading fails, the flag stays set and a later call honours it.
  if (segmentation) _pending_segmentation = true;
  try {
    _runtime.load_wrapper();
    _runtime.setup_cuda_dlls();
    const SettingsReader accel(_accel_cfg, "rtmw.accel");
    std::string pose_override;
    if (accel.contains("pose_model") && !accel.at("pose_model").is_null()) {
      const ojson& v = accel.at("pose_model");
      // A value that is not a string is passed on as its JSON text, so the number 5 becomes "5".
      pose_override = v.is_string() ? v.get<std::string>() : v.dump();
    }
    _model = _services.model_factory({_mode, _backend, _device, pose_override});
    if (!_model) throw RuntimeError("the whole-body model wrapper built nothing");
    if (_device == "cuda") assert_sessions_cuda(*_model, "Wholebody3d");
    const ProviderChain providers = _runtime.accel_providers(_accel_cfg, _device);
    // The sessions are rebuilt only if the first provider carries options; otherwise they stay as
    // the factory made them.
    if (!providers.empty() && providers.front().options) {
      _runtime.retarget_session(_model->pose_tool(), providers, "RTMW3D pose");
      _runtime.retarget_session(_model->det_tool(), providers, "YOLOX detector");
    }
    if (_hand_on) {
      // `emplace` replaces any earlier map, so a repeated call starts with no trackers left from
      // the previous attempt.
      _hand_model.emplace();
      for (const HandSide side : kSides) {
        auto tracker = std::make_shared<HandTracker>(_hand_cache_ms, _services.hand_factory);
        if (!tracker->initialize((_models_dir / "hand_landmarker.task").string()))
          throw RuntimeError("MediaPipe hand landmarker failed to load");
        (*_hand_model)[side] = std::move(tracker);
      }
    }
    _initialized = true;
    if (_pending_segmentation) {
      // The return value of the switch below is ignored: a matte that reports a failed load leaves
      // initialization successful. An exception from it still reaches the handler and fails the
      // whole call.
      _pending_segmentation = false;
      set_segmentation(true);
    }
    logger()->info("RTMW3D detector initialized (mode={} device={} hands={})", _mode, _device,
                   _hand_on ? "on" : "off");
    return true;
  } catch (const std::exception& e) {
    logger()->error("RTMW3D init failed: {}", e.what());
    _initialized = false;
    return false;
  }
}

// Returns true only when the state really changed. False means either that it already was as
// requested or that the matting model did not load.
bool RtmwDetector::set_segmentation(bool on) {
  if (on == _segmentation) return false;
  // The model is loaded on the first switch to on and kept when segmentation goes off, so
  // switching on again skips the load. `_matte` is assigned only after `initialize` succeeds and
  // so never holds a model that failed to load.
  if (on && !_matte) {
    std::shared_ptr<PersonMatte> fresh =
        _services.matte_factory(_cfg.at("matte"), _downloaded_models);
    if (!fresh->initialize()) {
      logger()->error(
          "Body mask stays OFF: the matting model did not load (see above). Body tracking is "
          "unaffected.");
      return false;
    }
    _matte = std::move(fresh);
  }
  if (_matte) {
    // A job on the pool may still be using this same object, so it has to finish before the state
    // is reset.
    _await_matte();
    _matte->reset();
  }
  // The statistics start afresh, otherwise the time spent off would count as a gap: ten seconds
  // off would be reported as 10000 ms.
  _matte_last.reset();
  _matte_ts.clear();
  _matte_gap_max = 0.0;
  _segmentation = on;
  logger()->info("Body silhouette mask {} (Robust Video Matting)", on ? "ON" : "off");
  return true;
}

// The pools are drained first, so no job can still be running on a model when it is closed. The
// waits that follow then mainly clear the stored futures.
void RtmwDetector::close() {
  _hand_pool.shutdown(WorkerPool::Queued::run);
  _matte_pool.shutdown(WorkerPool::Queued::run);
  if (_matte) {
    _await_matte();
    _matte->close();
    _matte.reset();
  }
  _model.reset();
  if (_hand_model) {
    for (const auto& [side, tracker] : *_hand_model) {
      _await_hand(side);
      tracker->close();
    }
  }
  _hand_model.reset();
  _initialized = false;
}

// Uses `wait` and not `get`, so an exception thrown by the job is not rethrown here; its result is
// simply dropped.
void RtmwDetector::_await_matte() {
  if (!_matte_outstanding) return;
  _matte_outstanding->wait();
  _matte_outstanding.reset();
}

// Waits for one side only and does nothing if that side has no registered job. Like the matte
// wait, it discards the result and any exception.
void RtmwDetector::_await_hand(HandSide side) {
  const auto it = _hand_outstanding.find(side);
  if (it == _hand_outstanding.end()) return;
  it->second.wait();
  _hand_outstanding.erase(it);
}

// Empty until hand trackers have been created, and again after `close`.
std::vector<HandSide> RtmwDetector::hand_model_sides() const {
  std::vector<HandSide> out;
  if (_hand_model)
    for (const auto& [side, tracker] : *_hand_model) out.push_back(side);
  return out;
}

// ---- one cycle ----

bool RtmwDetector::_run_detection(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) {
  if (!_model) return false;
  try {
    const int w = frame_bgr.cols;
    const int h = frame_bgr.rows;
    // Hand and matte jobs are queued before the pose model runs so that they overlap with it. The
    // crops come from the previous body, so the first cycle, and the first one after everybody has
    // left, has no hand jobs.
    const std::optional<HandJobs> hand_work = _submit_hands(frame_bgr, w, h, timestamp_ms).first;

    // The counter advances even while segmentation is off. With an interval of 3, counts 3, 6 and
    // 9 submit a job; on the cycles between them `_last_mask` becomes null and does not repeat the
    // older mask.
    ++_matte_i;
    std::optional<MatteJob> matte_work;
    if (_segmentation && _matte && _matte->ready() && _matte_i % _matte_interval == 0) {
      // The job gets its own reference to the model, and a `cv::Mat` copy that shares the pixels.
      // The caller must not overwrite the frame buffer while the job runs.
      std::shared_ptr<PersonMatte> matte = _matte;
      const cv::Mat frame = frame_bgr;
      matte_work = _matte_pool.submit([matte, frame] { return matte->matte(frame); }).share();
      // Registered as well as held locally, so that the job can still be waited for if this cycle
      // ends in an exception.
      _matte_outstanding = matte_work;
    }
    ++_frame_i;

    const auto [in_w, in_h] = _model->model_input_size();
    // Floating-point division by zero would give an infinite or NaN aspect instead of an error,
    // and that would spread into the boxes. Throwing ends the cycle in the handler below.
    if (in_h == 0) throw ZeroDivisionError("float division by zero");
    const double aspect = static_cast<double>(in_w) / in_h;

    std::optional<rtmw_crop::Box> tracking;
    // The previous keypoints give a box for the same person, which allows the detector to be
    // skipped. Without a previous body, or if no box comes back, the detector has to run.
    if (_prev_body) {
      const SettingsReader crop(_cfg.at("body_crop"), "rtmw.body_crop");
      std::vector<std::array<double, 2>> px;
      std::vector<double> scores;
      for (const KeypointPx& k : _prev_body->keypoints_raw_px) {
        px.push_back({k[0], k[1]});
        scores.push_back(k[2]);
      }
      tracking = rtmw_crop::body_box_from_keypoints(px, scores, _min_score, crop.number("margin"),
                                                    crop.integer("min_points"), aspect, w, h);
    }
    std::vector<std::array<double, 4>> boxes;
    auto as_array = [](const rtmw_crop::Box& b) {
      return std::array<double, 4>{b.x1, b.y1, b.x2, b.y2};
    };
    // With an interval of 10 the detector runs whenever the frame count is a multiple of 10, and
    // also whenever there is no tracked box. On the other cycles only the tracked person's box
    // goes to the pose model.
    if (!tracking || _frame_i % _det_interval == 0) {
      const auto dets = _model->detect(frame_bgr);
      if (dets) {
        for (const std::vector<double>& d : *dets) {
          if (d.size() < 4) throw IndexError("a person detection has fewer than four values");
          rtmw_crop::Box b{d[0], d[1], d[2], d[3]};
          b = rtmw_crop::deflate(rtmw_crop::clamp_to_frame(rtmw_crop::fit_aspect(b, aspect), w, h));
          boxes.push_back(as_array(b));
        }
      }
    } else {
      boxes.push_back(as_array(rtmw_crop::deflate(*tracking)));
    }

    const WholeBodyPose pose = _model->estimate(frame_bgr, boxes);
    const std::size_t persons = pose.keypoints.size();
    // The three outputs are indexed in parallel below without bounds checks, by person and by
    // keypoint number, so their sizes must be confirmed first.
    if (pose.scores.size() != persons || pose.keypoints_2d.size() != persons)
      throw ValueError("the whole-body model's outputs disagree on the number of people");
    for (std::size_t p = 0; p < persons; ++p) {
      if (pose.keypoints[p].size() != NUM_WHOLEBODY || pose.scores[p].size() != NUM_WHOLEBODY ||
          pose.keypoints_2d[p].size() != NUM_WHOLEBODY)
        throw ValueError("the whole-body model gave a person without 133 keypoints");
    }

    // Blocks until the matte is done, so the mask belongs to this very frame. It happens before
    // the early returns below, which therefore leave no matte job outstanding.
    _last_mask = _collect_matte(matte_work);
    _note_matte(_last_mask != nullptr);

    if (persons == 0) {
      // Clearing the previous body makes the next cycle run the detector and submit no hand jobs.
      // The tracks still receive an empty update, so they learn that nobody was seen at this time.
      _prev_body.reset();
      for (auto& [side, follower] : _hand_follow) follower->reset();
      _hands = std::make_shared<const HandMap>();
      _last_confidence = 0.0;
      _last_candidates = std::make_shared<const CandidateList>();
      CandidateList none;
      _update_tracks(none, timestamp_ms);
      return false;
    }

    const cv::Matx33d cam = _pnp.camera_matrix(w, h);

    auto candidates = std::make_shared<CandidateList>();
    candidates->reserve(persons);
    for (std::size_t p = 0; p < persons; ++p) {
      const auto& kp = pose.keypoints_2d[p];
      const auto& sc = pose.scores[p];
      double x_min = 0, x_max = 0, y_min = 0, y_max = 0, sum = 0;
      vision::tasks::NormalizedLandmarks lm(kNumLandmarks);
      for (std::size_t k = 0; k < kNumLandmarks; ++k) {
        // Three orders meet here: the model's own, read at `RTMW_TO_QM33[k]`; the order of `k`,
        // used for the rows further down; and the slot `MP_EMIT[k]` expected in `lm`. Mixing them
        // up would swap body parts without any error.
        const auto i = static_cast<std::size_t>(RTMW_TO_QM33[k]);
        const double x = kp[i][0], y = kp[i][1], s = sc[i];
        if (k == 0) {
          x_min = x_max = x;
          y_min = y_max = y;
        }
        x_min = std::min(x_min, x);
        x_max = std::max(x_max, x);
        y_min = std::min(y_min, y);
        y_max = std::max(y_max, y);
        sum += s;
        vision::tasks::NormalizedLandmark& slot = lm[static_cast<std::size_t>(MP_EMIT[k])];
        slot.x = static_cast<float>(x / w);
        slot.y = static_cast<float>(y / h);
        slot.visibility = static_cast<float>(s);
      }
      const double mean = sum / static_cast<double>(kNumLandmarks);
      const Geometry g = _candidate_geometry(lm, w, h);
      BodyCandidate c;
      // The horizontal centre is mirrored while the size is not. In a frame 640 wide, keypoints
      // spanning 100 to 200 have their centre at 150, which is reported as 490.
      c.bbox_cx = round_half_even(w - (x_min + x_max) / 2.0, 1);
      c.bbox_cy = round_half_even((y_min + y_max) / 2.0, 1);
      c.bbox_w = round_half_even(x_max - x_min, 1);
      c.bbox_h = round_half_even(y_max - y_min, 1);
      c.mean_vis = round_half_even(mean, 3);
      c.mid = {round_half_even(g.mid[0], 1), round_half_even(g.mid[1], 1)};
      c.yaw_deg = round_half_even(g.yaw_deg, 1);
      c.scores.center = round_half_even(g.center, 3);
      c.scores.facing = round_half_even(g.facing, 3);
      c.scores.vis = round_half_even(mean, 3);
      candidates->push_back(c);
    }

    _update_tracks(*candidates, timestamp_ms);
    const Selection sel = _select_primary_pose(*candidates, timestamp_ms);
    for (std::size_t i = 0; i < candidates->size(); ++i)
      (*candidates)[i].is_chosen = sel.index && *sel.index == i;
    // Published before the hold exit, so a held cycle still shows its candidates. The list is
    // shared, so the `is_chosen` flags rewritten in the fallback below appear in it too.
    _last_candidates = candidates;
    _controls = sel.action != Action::none;
    // On a hold, the keypoints, hands and previous body stay those of the last full cycle. Hand
    // jobs submitted in this cycle are waited for when the next one is queued.
    if (sel.action == Action::hold) return false;

    std::size_t chosen = 0;
    if (sel.index) {
      chosen = *sel.index;
    } else {
      // Without a selected index the highest total wins, and the strict comparison gives a tie to
      // the earlier candidate: totals of 0.4, 0.7 and 0.7 choose index 1.
      for (std::size_t i = 1; i < candidates->size(); ++i)
        if ((*candidates)[i].scores.total > (*candidates)[chosen].scores.total) chosen = i;
      for (std::size_t i = 0; i < candidates->size(); ++i) (*candidates)[i].is_chosen = i == chosen;
    }

    const auto& kp2d = pose.keypoints_2d[chosen];
    const auto& sc = pose.scores[chosen];
    std::vector<double> depth;
    depth.reserve(NUM_WHOLEBODY);
    for (const auto& k : pose.keypoints[chosen]) depth.push_back(k[2]);
    // The correction takes the complete list in the model's order, so it must run before the body
    // rows are picked out of it.
    depth = correct_z(depth);

    std::map<HandSide, HandBlock> wb_hand;
    for (const HandSide side : kSides) {
      // The range is half open, `lo` included and `hi` not. These points are kept as a fallback
      // for steering the hand crop when the tracker finds no hand.
      const auto [lo, hi] = hand_slice(to_text(side));
      HandBlock block;
      for (int i = lo; i < hi; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        block.first.push_back({kp2d[ui][0], kp2d[ui][1]});
        block.second.push_back(sc[ui]);
      }
      wb_hand[side] = std::move(block);
    }

    LandmarkRow u{}, v{}, z_rel{}, score{};
    for (std::size_t k = 0; k < kNumLandmarks; ++k) {
      const auto i = static_cast<std::size_t>(RTMW_TO_QM33[k]);
      u[k] = kp2d[i][0];
      v[k] = kp2d[i][1];
      z_rel[k] = depth[i];
      score[k] = sc[i];
    }

    if (const auto hz = _head_depths(u, v, score, timestamp_ms)) {
      // The head values are offsets from the nose. The nose depth is read once before the loop, so
      // every point uses the same base even if the loop overwrites entry 0; a nose at 0.20 and an
      // offset of 0.11 give 0.31.
      const double nose = z_rel[0];
      for (std::size_t j = 0; j < HEAD_IDX.size(); ++j)
        z_rel[static_cast<std::size_t>(HEAD_IDX[j])] = nose + (*hz)[j];
    }

    std::optional<double> root = _solve_root_depth(u, v, z_rel, score, cam);
    // A failed solve reuses the last root for up to 150 ms. The timestamp moves only on a real
    // solve, so holding cannot prolong itself: after a solve at 1000, a frame at 1150 is held and
    // one at 1151 has no root.
    if (!root && _last_root_m && _root_m_ts && timestamp_ms - *_root_m_ts <= 150) {
      root = _last_root_m;
      logger()->debug("root depth held ({} ms old)", timestamp_ms - *_root_m_ts);
    } else if (root) {
      _root_m_ts = timestamp_ms;
    }

    std::vector<Keypoint> keypoints;
    keypoints.reserve(kNumLandmarks);
    // Only the published score is clamped to the range 0 to 1; the `score` row keeps the raw
    // values for the steps below.
    for (std::size_t k = 0; k < kNumLandmarks; ++k)
      keypoints.push_back({u[k] / w, v[k] / h, z_rel[k], std::min(1.0, std::max(0.0, score[k]))});
    _last_keypoints = std::move(keypoints);
    _last_root_m = root;
    // World coordinates need an absolute root depth. Without one the old result is cleared, so
    // that a stale pose is not taken for a current one.
    if (root) {
      _last_world = reconstruct_world(u, v, z_rel, score, cam, *root);
    } else {
      _last_world.reset();
    }

    // Hands are collected last to give their jobs the most time. A new map replaces the old
    // pointer, so a reader still holding the previous map keeps it intact.
    _hands = std::make_shared<const HandMap>(
        _collect_hand_results(hand_work, wb_hand, w, h, timestamp_ms));

    // Replaced only once everything above has succeeded. The coordinates are unmirrored pixels
    // with the score in the third slot, which is how the next cycle reads them to build its body
    // box.
    BodyResult prev;
    prev.capture_ts_ms = timestamp_ms;
    prev.keypoints_raw_px.reserve(kNumLandmarks);
    for (std::size_t k = 0; k < kNumLandmarks; ++k)
      prev.keypoints_raw_px.push_back({u[k], v[k], score[k]});
    _prev_body = std::move(prev);

    // The mean of the raw shoulder, elbow and wrist scores; hips and legs do not count. Four
    // scores of 0.9 and two wrists at 0.3 give 0.7.
    _last_confidence = (score[LEFT_SHOULDER] + score[RIGHT_SHOULDER] + score[LEFT_ELBOW] +
                        score[RIGHT_ELBOW] + score[LEFT_WRIST] + score[RIGHT_WRIST]) /
                       6.0;
    return true;
  } catch (const std::exception& e) {
    // Any failure costs this cycle only. Values assigned before the exception stay in place, and
    // the next cycle goes on from them.
    logger()->warn("RTMW3D detection error: {}", e.what());
    return false;
  }
}

// ---- hands from wrist crops ----

std::pair<std::optional<RtmwDetector::HandJobs>, HandMap> RtmwDetector::_submit_hands(
    const cv::Mat& frame_bgr, int frame_w, int frame_h, std::int64_t timestamp_ms) {
  // Without a previous body there is nothing to place a crop from. The second half of the returned
  // pair is empty on every path.
  if (!_hand_on || !_prev_body) return {std::nullopt, {}};
  HandJobs jobs;
  for (const auto& [side, follower] : _hand_follow) {
    const std::optional<Box> crop =
        follower->crop(*_prev_body, side, frame_w, frame_h, timestamp_ms);
    if (!crop) continue;
    RoiResult roi;
    roi.crop_x1 = (*crop)[0];
    roi.crop_y1 = (*crop)[1];
    roi.crop_w = (*crop)[2];
    roi.crop_h = (*crop)[3];
    roi.active_hand = side;
    if (!_hand_model) throw RuntimeError("no hand tracker for " + std::string(to_text(side)));
    std::shared_ptr<HandTracker> tracker = _hand_model->at(side);
    // One job per tracker at a time: a job left running by a cycle that
    // ended early is finished first.
    _await_hand(side);
    const cv::Mat frame = frame_bgr;
    auto job = _hand_pool
                   .submit([tracker, frame, roi, timestamp_ms] {
                     return tracker->update(frame, roi, timestamp_ms);
                   })
                   .share();
    jobs[side] = job;
    // Stored twice: `jobs` serves this cycle's collection, while the member lets others wait if
    // the cycle returns before collecting.
    _hand_outstanding[side] = job;
  }
  if (jobs.empty()) return {std::nullopt, {}};
  return {std::move(jobs), {}};
}

// Waits for each side's job, publishes the hands reported as present and feeds every crop follower
// for the next cycle. An exception from one side is logged and treated as no hand, so the other
// side is still handled.
HandMap RtmwDetector::_collect_hand_results(const std::optional<HandJobs>& futs,
                                            const std::map<HandSide, HandBlock>& wb_hand,
                                            int frame_w, int frame_h, std::int64_t timestamp_ms) {
  HandMap published;
  for (const HandSide side : kSides) {
    std::optional<HandResult> result;
    if (futs) {
      const auto it = futs->find(side);
      if (it != futs->end()) {
        try {
          result = it->second.get();
        } catch (const std::exception& e) {
          logger()->warn("MediaPipe hand inference failed ({}): {}", to_text(side), e.what());
        }
        _hand_outstanding.erase(side);
      }
    }
    const bool present = result && result->hand_present;
    if (present) published[side] = *result;
    const auto follower = _hand_follow.find(side);
    if (_hand_on && follower != _hand_follow.end()) {
      // The follower gets the tracker's hand if present, else the palm from the whole-body
      // keypoints, else an empty result. The substitute palm only steers the crop and is never
      // published as a hand.
      std::optional<HandResult> feed;
      if (present) {
        feed = result;
      } else {
        const HandBlock& block = wb_hand.at(side);
        feed = _wholebody_palm(block.first, block.second, frame_w, frame_h);
      }
      follower->second->feed(feed ? *feed : HandResult{}, timestamp_ms);
    }
  }
  return published;
}

std::optional<HandResult> RtmwDetector::_wholebody_palm(
    const std::vector<std::array<double, 2>>& px, const std::vector<double>& sc, int frame_w,
    int frame_h) const {
  if (px.size() < static_cast<std::size_t>(HAND_POINTS) ||
      sc.size() < static_cast<std::size_t>(HAND_POINTS))
    throw IndexError("a hand block holds fewer than 21 points");
  double sum = 0.0;
  for (int i = 0; i < HAND_POINTS; ++i) sum += sc[static_cast<std::size_t>(i)];
  // The mean over all 21 points decides, so a few weak fingertips do not reject an otherwise clear
  // hand.
  if (sum / HAND_POINTS < _min_score) return std::nullopt;
  if (frame_w == 0 || frame_h == 0) throw ZeroDivisionError("float division by zero");
  // Horizontal positions are mirrored: in a frame 640 wide, pixel 160 becomes 0.75.
  auto nx = [&](int i) { return 1.0 - px[static_cast<std::size_t>(i)][0] / frame_w; };
  auto ny = [&](int i) { return px[static_cast<std::size_t>(i)][1] / frame_h; };
  // Using the root and the knuckles but no fingertips keeps the centre steady when the fingers
  // bend.
  constexpr std::array<int, 6> kPalm = {H_ROOT,       H_THUMB_MCP, H_INDEX_MCP,
                                        H_MIDDLE_MCP, H_RING_MCP,  H_PINKY_MCP};
  double cx = 0.0, cy = 0.0;
  for (int i : kPalm) {
    cx += nx(i);
    cy += ny(i);
  }
  HandResult palm;
  palm.hand_present = true;
  palm.palm_center_norm = std::array<double, 2>{cx / kPalm.size(), cy / kPalm.size()};
  palm.palm_width_px =
      std::hypot(nx(H_INDEX_MCP) - nx(H_PINKY_MCP), ny(H_INDEX_MCP) - ny(H_PINKY_MCP)) * frame_w;
  return palm;
}

// ---- matte scheduling ----

std::shared_ptr<const cv::Mat> RtmwDetector::_collect_matte(const std::optional<MatteJob>& fut) {
  // Null means either that no job was submitted in this cycle or that the job threw. A failed
  // matte thus costs one mask, while the pose of the frame is still used.
  if (!fut) return nullptr;
  try {
    auto mask = fut->get();
    _matte_outstanding.reset();
    return mask;
  } catch (const std::exception& e) {
    _matte_outstanding.reset();
    logger()->error("Matte failed for this frame: {}", e.what());
    return nullptr;
  }
}

// Records the longest gap between masks and the mask times of the last second. Times are appended
// in order, so dropping the leading old ones is enough: for masks at 10.0, 10.4 and 11.2 the
// cutoff is 10.2, which removes 10.0, and the longest gap is 0.8 s.
void RtmwDetector::_note_matte(bool produced) {
  if (!produced) return;
  const double now = _services.clock();
  if (_matte_last) _matte_gap_max = std::max(_matte_gap_max, now - *_matte_last);
  _matte_last = now;
  _matte_ts.push_back(now);
  const double cutoff = now - 1.0;
  const auto keep = std::find_if(_matte_ts.begin(), _matte_ts.end(),
                                 [cutoff](double t) { return !(t < cutoff); });
  _matte_ts.erase(_matte_ts.begin(), keep);
}

// Reading resets the longest gap, so each call reports the worst one since the previous call, in
// milliseconds. The window is tested again here because old times are removed only when a new mask
// arrives: with 10.4 and 11.2 stored, a call at 11.5 counts one mask.
std::optional<std::pair<int, double>> RtmwDetector::matte_stats() {
  if (!_segmentation) return std::nullopt;
  const double cutoff = _services.clock() - 1.0;
  const int count = static_cast<int>(std::count_if(_matte_ts.begin(), _matte_ts.end(),
                                                   [cutoff](double t) { return t >= cutoff; }));
  const double gap = _matte_gap_max * 1000.0;
  _matte_gap_max = 0.0;
  return std::make_pair(count, gap);
}

// ---- depths ----

std::optional<double> RtmwDetector::_solve_root_depth(const LandmarkRow& u, const LandmarkRow& v,
                                                      const LandmarkRow& z_rel,
                                                      const LandmarkRow& score,
                                                      const cv::Matx33d& cam) {
  // `_root` collects the success and rejection counts over many cycles until `root_stats` reads
  // them.
  return solve_root_depth(_spans, _min_score, u, v, z_rel, score, cam, _root);
}

std::optional<std::array<double, 5>> RtmwDetector::_head_depths(const LandmarkRow& u,
                                                                const LandmarkRow& v,
                                                                const LandmarkRow& score,
                                                                std::int64_t timestamp_ms) {
  return _head.measure(u, v, score, timestamp_ms);
}

// Returns the counts since the previous call and then clears them, so two independent callers
// would each see only part of the total.
ojson RtmwDetector::root_stats() {
  ojson out = ojson::object();
  out["ok"] = _root.root_ok;
  out["fail"] = _root.root_fail;
  out["spans_used"] = _root.span_used;
  out["rej_score"] = _root.span_reject_score;
  out["rej_degenerate"] = _root.span_reject_degenerate;
  out["rej_no_root"] = _root.span_reject_no_root;
  _root = RootCounters{};
  return out;
}

}  // namespace edge
