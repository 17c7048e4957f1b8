/*
 * Turns camera frames into one person's smoothed landmarks and a debounced presence flag. update()
 * drives a cycle: _run_detection asks the landmarker for poses, _update_tracks ties them to
 * earlier ones by box overlap, _select_primary_pose decides who controls, and the chosen landmarks
 * are stored. update() then mirrors and smooths the stored landmarks and runs _update_presence
 * last. Stored landmarks outlive a cycle without a detection, so a result can repeat the last
 * pose. A landmarker must have been built before update() does any work.
 */
#include "edge/tracking/body_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("edge.body_detector");
  return log;
}

// A number as the log lines show a settings value: 5 for an integer, 5.0 for
// a float.
std::string number_text(const ojson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return py_float(v.get<double>());
}

// Floating-point division by zero would yield infinity or NaN and spread into the scores. Throwing
// instead lets _run_detection log the bad setting and give up the cycle.
double checked_div(double num, double den) {
  if (den == 0.0) throw ZeroDivisionError("float division by zero");
  return num / den;
}

// While it tracks somebody, the pose landmarker looks for more people on
// every this-many-th body cycle (a newcomer is found within about 170 ms at
// the 33 ms cadence); the region the tracked landmarks give carries each
// tracked person in between, and a cycle that tracks nobody always runs the
// person detector. On every cycle the detector was two thirds of the body
// thread's time; on the recorded clips every fifth cycle finds the same
// people, presented wrists and hands as every cycle did.
constexpr int kPoseDetectorIntervalCycles = 2;

// The callers choose what a missing value means: 0.5 for mean visibility and emitted landmarks,
// 0.0 in _candidate_geometry.
double visibility_or(const std::optional<float>& v, double missing) {
  return v ? static_cast<double>(*v) : missing;
}

}  // namespace

// Replaces the velocity span given as a fraction of the frame height by one in pixels per second
// for this frame_h. PrimarySelectionTuning::from reads the pixel key, so a section holding the
// fraction has to pass through here first, and again when the frame height changes. The input
// section is left untouched.
ojson resolve_config(const ojson& cfg_section, int frame_h) {
  const SettingsReader body(cfg_section, "body_detection");
  const SettingsReader selection = body.child("primary_selection");
  const double frac = selection.number("vel_span_frac_s");
  ojson out = cfg_section;
  ojson sel = selection.section();
  sel.erase("vel_span_frac_s");
  sel["vel_span_pxps"] = frac_of_height_px_f(frac, frame_h);
  out["primary_selection"] = std::move(sel);
  return out;
}

PrimarySelectionTuning PrimarySelectionTuning::from(const SettingsReader& sel) {
  PrimarySelectionTuning s{};
  s.min_dt_ms = sel.number("min_dt_ms");
  s.velocity_ema_tau_ms = sel.number("velocity_ema_tau_ms");
  s.iou_match_threshold = sel.number("iou_match_threshold");
  s.vel_span_pxps = sel.number("vel_span_pxps");
  s.min_track_age_ms = sel.number("min_track_age_ms");
  s.track_ttl_ms = sel.number("track_ttl_ms");
  s.yaw_span_deg = sel.number("yaw_span_deg");
  s.center_min = sel.number("center_min");
  s.focus_min = sel.number("focus_min");
  s.center_exit = sel.number("center_exit");
  s.focus_exit = sel.number("focus_exit");
  s.weight_center = sel.number("weight_center");
  s.weight_plant = sel.number("weight_plant");
  s.weight_facing = sel.number("weight_facing");
  s.weight_vis = sel.number("weight_vis");
  s.min_primary_score = sel.number("min_primary_score");
  s.disengage_ms = sel.number("disengage_ms");
  s.switch_margin = sel.number("switch_margin");
  s.switch_duration_ms = sel.number("switch_duration_ms");
  // Keeps the setting's own spelling for the warning in _update_tracks, since the double above no
  // longer tells 5 from 5.0.
  s.min_dt_text = number_text(sel.at("min_dt_ms"));
  return s;
}

BodyDetectionTuning BodyDetectionTuning::from(const SettingsReader& cfg) {
  BodyDetectionTuning t;
  t.model_path = cfg.text("model_path");
  t.num_poses = cfg.integer("num_poses");
  t.min_detection_confidence = cfg.number("min_detection_confidence");
  t.min_tracking_confidence = cfg.number("min_tracking_confidence");
  t.presence_enter_ms = cfg.number("presence_enter_ms");
  t.presence_exit_ms = cfg.number("presence_exit_ms");
  t.presence_confidence = cfg.number("presence_confidence");
  t.presence_min_visible = cfg.number("presence_min_visible");
  t.primary_selection = PrimarySelectionTuning::from(cfg.child("primary_selection"));
  const SettingsReader smoothing = cfg.child("landmark_smoothing");
  t.landmark_smoothing.enabled = smoothing.truth("enabled");
  t.landmark_smoothing.min_cutoff = smoothing.number("min_cutoff");
  t.landmark_smoothing.beta = smoothing.number("beta");
  t.landmark_smoothing.d_cutoff = smoothing.number("d_cutoff");
  t.landmark_smoothing.world_beta = smoothing.number("world_beta");
  t.landmark_smoothing.z_beta = smoothing.number("z_beta");
  t.occlusion = OcclusionTuning::from(cfg.child("occlusion"));
  return t;
}

BodyDetector::BodyDetector(const ojson& cfg, vision::tasks::PoseLandmarkerFactory factory)
    : BodyDetector(BodyDetectionTuning::from(SettingsReader(cfg, "body_detection")),
                   std::move(factory)) {}

// The candidate list starts as an empty list and not as null, because _update_presence
// dereferences it without a check even when no detection has yet succeeded.
BodyDetector::BodyDetector(const BodyDetectionTuning& t,
                           vision::tasks::PoseLandmarkerFactory factory)
    : _factory(std::move(factory)),
      _model_path(t.model_path),
      _num_poses(t.num_poses),
      _min_detection_conf(t.min_detection_confidence),
      _min_tracking_conf(t.min_tracking_confidence),
      _presence_enter_ms(t.presence_enter_ms),
      _presence_exit_ms(t.presence_exit_ms),
      _presence_confidence(t.presence_confidence),
      _presence_min_visible(t.presence_min_visible),
      _sel(t.primary_selection),
      _smooth_on(t.landmark_smoothing.enabled),
      _smooth_min_cutoff(t.landmark_smoothing.min_cutoff),
      _smooth_beta(t.landmark_smoothing.beta),
      _smooth_d_cutoff(t.landmark_smoothing.d_cutoff),
      _smooth_world_beta(t.landmark_smoothing.world_beta),
      _smooth_z_beta(t.landmark_smoothing.z_beta),
      _occlusion(t.occlusion, MIN_VISIBILITY),
      _last_candidates(std::make_shared<const CandidateList>()) {}

BodyDetector::~BodyDetector() = default;

// ---- model life cycle ----

std::unique_ptr<vision::tasks::PoseLandmarker> BodyDetector::_build_landmarker(
    const std::string& path, bool segmentation) {
  vision::tasks::PoseLandmarkerOptions options;
  options.base_options.model_asset_path = path;
  options.running_mode = vision::tasks::RunningMode::VIDEO;
  options.num_poses = _num_poses;
  options.min_pose_detection_confidence = static_cast<float>(_min_detection_conf);
  options.min_tracking_confidence = static_cast<float>(_min_tracking_conf);
  options.output_segmentation_masks = segmentation;
  options.detector_interval_frames = kPoseDetectorIntervalCycles;
  auto landmarker = _factory(options);
  // Turns a null from the factory into an exception, so initialize() and set_segmentation() have
  // one kind of failure to handle.
  if (!landmarker) throw RuntimeError("pose landmarker factory returned nothing");
  return landmarker;
}

// Takes ownership, so the landmarker is destroyed on return whether or not close() threw. Null is
// accepted, which covers the first initialize() and a repeated close().
void BodyDetector::_close_landmarker(std::unique_ptr<vision::tasks::PoseLandmarker> landmarker) {
  if (!landmarker) return;
  try {
    landmarker->close();
  } catch (const std::exception&) {
    // A landmarker that fails to close is released all the same.
  }
}

// An empty model_path selects the configured one. The new landmarker is built before the old one
// is closed, so a failed build returns false and leaves the old one in place; for a moment both
// exist.
bool BodyDetector::initialize(const std::string& model_path, bool segmentation) {
  const std::string path = model_path.empty() ? _model_path : model_path;
  _segmentation = segmentation;
  try {
    auto fresh = _build_landmarker(path, _segmentation);
    _close_landmarker(std::move(_landmarker));
    _landmarker = std::move(fresh);
  } catch (const std::exception& e) {
    logger()->error("Body detector init failed: {}", e.what());
    return false;
  }
  _initialized = true;
  logger()->info("Body detector initialized: {}", path);
  return true;
}

// True means the landmarker was rebuilt. False covers two cases, no change needed and a failed
// build; after a failed build the old landmarker and the old mode stay in use.
bool BodyDetector::set_segmentation(bool on) {
  if (on == _segmentation) return false;
  std::unique_ptr<vision::tasks::PoseLandmarker> fresh;
  try {
    fresh = _build_landmarker(_model_path, on);
  } catch (const std::exception& e) {
    logger()->error("Body detector init failed: {}", e.what());
  }
  const bool ok = fresh != nullptr;
  if (ok) {
    _close_landmarker(std::exchange(_landmarker, std::move(fresh)));
    _segmentation = on;
    _initialized = true;
    // The stored mask came from the previous landmarker; without this, update() could still hand
    // it out after masks were switched off.
    _last_mask.reset();
    logger()->info("Body detector initialized: {}", _model_path);
  }
  logger()->info("Body segmentation mask {} (rebuilt: {})", on ? "ON" : "off",
                 ok ? "ok" : "FAILED");
  return ok;
}

// The move leaves _landmarker null and the flag makes update() return an empty result, so frames
// that arrive after the close do no work.
void BodyDetector::close() {
  _close_landmarker(std::move(_landmarker));
  _initialized = false;
}

// ---- one body cycle ----

BodyResult BodyDetector::update(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) {
  BodyResult result;
  result.capture_ts_ms = timestamp_ms;
  if (!_initialized) return result;
  const int H = frame_bgr.rows;
  const int W = frame_bgr.cols;
  result.detected_this_frame = _run_detection(frame_bgr, timestamp_ms);
  result.candidates = _last_candidates;
  result.segmentation_mask = _last_mask;
  // Tests for stored landmarks, not for a detection in this cycle. During a short dropout the last
  // pose is mirrored and smoothed again, while detected_this_frame tells the reader that it is
  // old.
  if (_last_keypoints) {
    result.confidence = _last_confidence;
    result.controls_cursor = _controls;
    std::vector<KeypointPx> screen;
    std::vector<double> depth;
    screen.reserve(_last_keypoints->size());
    depth.reserve(_last_keypoints->size());
    for (const Keypoint& k : *_last_keypoints) {
      // Model coordinates are fractions of the unmirrored frame; here they become pixels of the
      // mirrored picture, in which the wrists, hips and shoulders below are also given.
      screen.push_back({mirror_x_px(k.x * W, W), k.y * H, k.visibility});
      depth.push_back(k.z);
    }
    // Must come before _smooth_keypoints, which takes screen by move. The occlusion step therefore
    // sees the unsmoothed positions.
    result.keypoints_occluded = _occlusion.update(screen, W, H);
    auto [smoothed, smoothed_z] =
        _smooth_keypoints(std::move(screen), std::move(depth), timestamp_ms);
    result.keypoints_raw_px.reserve(smoothed.size());
    // Raw here means unmirrored, not unfiltered: the smoothed points are mirrored back to the
    // camera's own x axis, so both sets describe the same filtered pose.
    for (const KeypointPx& p : smoothed)
      result.keypoints_raw_px.push_back({mirror_x_px(p[0], W), p[1], p[2]});
    result.keypoints_px = std::move(smoothed);
    result.keypoints_z = std::move(smoothed_z);
    if (_last_world) result.keypoints_world_m = _smooth_world(*_last_world, timestamp_ms);
    const auto& kp = result.keypoints_px;
    auto pair_at = [&kp](int i) { return PointPx{kp.at(i)[0], kp.at(i)[1]}; };
    result.left_wrist_px = pair_at(LEFT_WRIST);
    result.right_wrist_px = pair_at(RIGHT_WRIST);
    result.left_hip_px = pair_at(LEFT_HIP);
    result.right_hip_px = pair_at(RIGHT_HIP);
    result.left_shoulder_px = pair_at(LEFT_SHOULDER);
    result.right_shoulder_px = pair_at(RIGHT_SHOULDER);
    result.left_wrist_vis = kp.at(LEFT_WRIST)[2];
    result.right_wrist_vis = kp.at(RIGHT_WRIST)[2];
    const double dx = (*result.right_shoulder_px)[0] - (*result.left_shoulder_px)[0];
    const double dy = (*result.right_shoulder_px)[1] - (*result.left_shoulder_px)[1];
    // The angle of the line from left to right shoulder in the mirrored picture, with y pointing
    // down. For dx = 100 and dy = 10 it is about 0.1 rad; a level line with the right shoulder at
    // the larger x gives 0.
    result.camera_horizon_angle_rad = std::atan2(dy, dx);
    result.camera_angles_valid = true;
  }
  // Runs after the result is filled. When presence ends in this call the stored landmarks are
  // dropped, yet this result still carries them, with person_present already false.
  _update_presence(timestamp_ms, result);
  result.person_present = _person_present;
  return result;
}

// ---- detection step ----

bool BodyDetector::_run_detection(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) {
  // Whatever std::exception is thrown below ends the cycle with a warning and false, so a bad
  // frame or setting does not stop the caller's loop. State not yet reassigned at that point keeps
  // its earlier value.
  try {
    const int h = frame_bgr.rows;
    const int w = frame_bgr.cols;
    cv::Mat rgb;
    cv::cvtColor(frame_bgr, rgb, cv::COLOR_BGR2RGB);
    if (!_landmarker) throw RuntimeError("pose landmarker is not built");
    vision::tasks::PoseLandmarkerResult res = _landmarker->detect_for_video(rgb, timestamp_ms);

    if (res.pose_landmarks.empty()) {
      // The stored landmarks and _controls stay as they are, which lets a short dropout repeat the
      // last pose; _update_presence clears them once the gap lasts presence_exit_ms. Zero
      // confidence fails any positive presence threshold meanwhile.
      _last_confidence = 0.0;
      _last_candidates = std::make_shared<const CandidateList>();
      // The silhouette of someone who is gone must not be shown.
      _last_mask.reset();
      CandidateList none;
      // Called even with no candidates, so that unseen tracks still expire and the next time gap
      // is measured from this cycle.
      _update_tracks(none, timestamp_ms);
      return false;
    }

    auto candidates = std::make_shared<CandidateList>();
    candidates->reserve(res.pose_landmarks.size());
    for (std::size_t p = 0; p < res.pose_landmarks.size(); ++p) {
      const vision::tasks::NormalizedLandmarks& lm = res.pose_landmarks[p];
      // One short landmark list rejects the whole cycle before tracks or stored candidates are
      // touched. It also ensures that the minimum and maximum below become real coordinates and
      // that the mean has a nonzero divisor.
      if (lm.size() < kNumLandmarks) {
        throw ValueError("pose " + std::to_string(p) + " has " + std::to_string(lm.size()) +
                         " landmarks, not 33");
      }
      double x_min = std::numeric_limits<double>::infinity(), x_max = -x_min;
      double y_min = x_min, y_max = -x_min;
      double vis_sum = 0.0;
      for (const auto& l : lm) {
        const double px = static_cast<double>(l.x) * w;
        const double py = static_cast<double>(l.y) * h;
        x_min = std::min(x_min, px);
        x_max = std::max(x_max, px);
        y_min = std::min(y_min, py);
        y_max = std::max(y_max, py);
        vis_sum += visibility_or(l.visibility, 0.5);
      }
      const double mean_vis = round_half_even(vis_sum / static_cast<double>(lm.size()), 3);
      const Geometry g = _candidate_geometry(lm, w, h);
      BodyCandidate c;
      // The box is gathered in camera pixels, and its centre is then mirrored: with w = 1280 and x
      // from 200 to 400 the centre is 1280 - 300 = 980. Width and height are unaffected by
      // mirroring.
      c.bbox_cx = round_half_even(w - (x_min + x_max) / 2.0, 1);
      c.bbox_cy = round_half_even((y_min + y_max) / 2.0, 1);
      c.bbox_w = round_half_even(x_max - x_min, 1);
      c.bbox_h = round_half_even(y_max - y_min, 1);
      c.mean_vis = mean_vis;
      c.mid = {round_half_even(g.mid[0], 1), round_half_even(g.mid[1], 1)};
      c.yaw_deg = round_half_even(g.yaw_deg, 1);
      c.scores.center = round_half_even(g.center, 3);
      c.scores.facing = round_half_even(g.facing, 3);
      c.scores.vis = mean_vis;
      candidates->push_back(c);
    }

    // The order matters: tracking fills in the track ids and the plant score, and selection needs
    // both.
    _update_tracks(*candidates, timestamp_ms);
    const Selection sel = _select_primary_pose(*candidates, timestamp_ms);
    for (std::size_t i = 0; i < candidates->size(); ++i)
      (*candidates)[i].is_chosen = sel.index && *sel.index == i;
    // Shares the list and does not copy it, so the is_chosen flags rewritten further down also
    // show in _last_candidates.
    _last_candidates = candidates;

    // Cleared first, so a cycle that holds or selects nobody offers no mask from an earlier one.
    _last_mask.reset();
    if (_segmentation && sel.index && *sel.index < res.segmentation_masks.size()) {
      const cv::Mat& src = res.segmentation_masks[*sel.index];
      cv::Mat owned;
      if (src.type() == CV_32FC1) {
        // Copying a cv::Mat shares its pixels; the clone gives the stored mask memory of its own,
        // independent of the landmarker's result.
        owned = src.clone();
      } else {
        src.convertTo(owned, CV_32F);
      }
      _last_mask = std::make_shared<const cv::Mat>(std::move(owned));
    }
    // A hold still counts as controlling: the person's track is alive and merely unmatched in this
    // cycle. The return below then keeps the last landmarks and confidence.
    _controls = sel.action != Action::none;
    if (sel.action == Action::hold) return false;

    std::size_t chosen = 0;
    if (sel.index) {
      chosen = *sel.index;
    } else {
      // With nobody in control the highest total is still stored and marked, so landmarks are
      // reported while controls_cursor is false. The strict comparison lets the lower index win a
      // tie.
      for (std::size_t i = 1; i < candidates->size(); ++i)
        if ((*candidates)[i].scores.total > (*candidates)[chosen].scores.total) chosen = i;
      for (std::size_t i = 0; i < candidates->size(); ++i) (*candidates)[i].is_chosen = i == chosen;
    }

    const vision::tasks::NormalizedLandmarks& lm = res.pose_landmarks[chosen];
    std::vector<Keypoint> keypoints;
    keypoints.reserve(kNumLandmarks);
    // Stores the landmarks in MP_EMIT order. From here on they are indexed by LEFT_SHOULDER and
    // its like, whereas the MP_ constants index the model's own list.
    for (int m : MP_EMIT) {
      const auto& l = lm.at(static_cast<std::size_t>(m));
      keypoints.push_back({l.x, l.y, l.z, visibility_or(l.visibility, 0.5)});
    }
    _last_keypoints = std::move(keypoints);

    if (res.pose_world_landmarks.size() > chosen) {
      const vision::tasks::Landmarks& wl = res.pose_world_landmarks[chosen];
      std::vector<WorldPoint> world;
      world.reserve(kNumLandmarks);
      for (int m : MP_EMIT) {
        const auto& l = wl.at(static_cast<std::size_t>(m));
        world.push_back({l.x, l.y, l.z, visibility_or(l.visibility, 0.5)});
      }
      _last_world = std::move(world);
    } else {
      // World landmarks kept from an earlier cycle could belong to another person or pose than the
      // keypoints just stored.
      _last_world.reset();
    }

    const auto& kp = *_last_keypoints;
    // The plain mean of shoulder, elbow and wrist visibility: pairs at 0.9, 0.6 and 0.3 give 3.6 /
    // 6 = 0.6. Hips and legs have no part in it.
    _last_confidence =
        (kp[LEFT_SHOULDER].visibility + kp[RIGHT_SHOULDER].visibility + kp[LEFT_ELBOW].visibility +
         kp[RIGHT_ELBOW].visibility + kp[LEFT_WRIST].visibility + kp[RIGHT_WRIST].visibility) /
        6.0;
    return true;
  } catch (const std::exception& e) {
    logger()->warn("Body detection error: {}", e.what());
    return false;
  }
}

// ---- presence ----

void BodyDetector::_update_presence(std::int64_t timestamp_ms, const BodyResult&) {
  int visible = 0;
  if (_last_keypoints) {
    for (const Keypoint& k : *_last_keypoints)
      if (k.visibility >= MIN_VISIBILITY) ++visible;
  }
  // Three conditions together: someone controls, the arms are seen well enough, and enough
  // landmarks reach MIN_VISIBILITY. A held cycle is judged on the stored values.
  const bool qualifies =
      _controls && _last_confidence >= _presence_confidence && visible >= _presence_min_visible;
  if (!_person_present) {
    if (qualifies) {
      // Presence needs an unbroken run of qualifying cycles. With presence_enter_ms = 300 and a
      // first one at 1000, it begins at the first cycle from 1300 on; one failing cycle in between
      // clears the start time.
      if (!_enter_start_ms) _enter_start_ms = timestamp_ms;
      if (timestamp_ms - *_enter_start_ms >= _presence_enter_ms) {
        _person_present = true;
        _enter_start_ms.reset();
        _exit_start_ms.reset();
      }
    } else {
      _enter_start_ms.reset();
    }
  } else if (!qualifies) {
    // Leaving works the same way in reverse: a single qualifying cycle cancels the exit timer.
    // Once it runs out the stored landmarks go too, so later results stop repeating the old pose.
    if (!_exit_start_ms) _exit_start_ms = timestamp_ms;
    if (timestamp_ms - *_exit_start_ms >= _presence_exit_ms) {
      _person_present = false;
      _exit_start_ms.reset();
      _enter_start_ms.reset();
      _last_keypoints.reset();
      _last_world.reset();
    }
  } else {
    _exit_start_ms.reset();
  }

  // Someone who walked off before presence began would otherwise stay stored,
  // and reported as controlling, until the next person shows up.
  if (_last_candidates->empty()) {
    // This timer runs apart from the exit timer above and depends only on the candidate list being
    // empty, whatever the presence state is.
    if (!_nobody_since_ms) _nobody_since_ms = timestamp_ms;
    if (timestamp_ms - *_nobody_since_ms >= _presence_exit_ms) {
      _last_keypoints.reset();
      _last_world.reset();
      _controls = false;
    }
  } else {
    _nobody_since_ms.reset();
  }
}

// ---- person tracks ----

double BodyDetector::_bbox_iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  // Boxes are stored as centre and size, so the corners are derived first. Two 100 by 100 boxes
  // whose centres lie 50 apart in x overlap by 5000 in a union of 15000, an IoU of 1/3.
  const double ax1 = a[0] - a[2] / 2, ay1 = a[1] - a[3] / 2, ax2 = a[0] + a[2] / 2,
               ay2 = a[1] + a[3] / 2;
  const double bx1 = b[0] - b[2] / 2, by1 = b[1] - b[3] / 2, bx2 = b[0] + b[2] / 2,
               by2 = b[1] + b[3] / 2;
  // Clamping at zero matters: for boxes apart on both axes, two negative extents would multiply to
  // a positive overlap.
  const double iw = std::max(0.0, std::min(ax2, bx2) - std::max(ax1, bx1));
  const double ih = std::max(0.0, std::min(ay2, by2) - std::max(ay1, by1));
  const double inter = iw * ih;
  const double uni = a[2] * a[3] + b[2] * b[3] - inter;
  // Two boxes without area have no union, and count as not overlapping.
  return uni > 0 ? inter / uni : 0.0;
}

// Matches the candidates to known tracks by box overlap, updates each matched track's speed, opens
// tracks for the unmatched and drops those unseen for too long. Fills in track_id, vel_pxps and
// the plant score.
void BodyDetector::_update_tracks(CandidateList& candidates, std::int64_t timestamp_ms) {
  const std::optional<std::int64_t> prev = _prev_update_ts;
  _prev_update_ts = timestamp_ms;
  std::optional<std::int64_t> dt_ms;
  if (prev) dt_ms = timestamp_ms - *prev;
  const SelectionSettings& s = _sel;
  // A gap of min_dt_ms or less, including zero or negative, would give a wild or meaningless
  // speed, so the earlier average is held. The first call has no gap at all and gives no warning.
  const bool gap_valid = dt_ms && static_cast<double>(*dt_ms) > s.min_dt_ms;
  if (dt_ms && !gap_valid) {
    logger()->warn("Body track dt {} ms <= min_dt_ms {}; holding velocity", *dt_ms, s.min_dt_text);
  }

  struct Pair {
    double iou;
    std::size_t ci, ti;
  };
  std::vector<Pair> pairs;
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const BodyCandidate& c = candidates[ci];
    const std::array<double, 4> box{c.bbox_cx, c.bbox_cy, c.bbox_w, c.bbox_h};
    for (std::size_t ti = 0; ti < _tracks.size(); ++ti) {
      const double iou = _bbox_iou(box, _tracks[ti].bbox);
      if (iou >= s.iou_match_threshold) pairs.push_back({iou, ci, ti});
    }
  }
  // Best overlap first, with equal values left in candidate and track order. If c0 overlaps t0 by
  // 0.8 and t1 by 0.7, and c1 overlaps t0 by 0.6, c0 takes t0 and c1 gets a new track, having no
  // other pair.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
  std::vector<std::optional<std::size_t>> match(candidates.size());
  std::vector<bool> track_taken(_tracks.size(), false);
  for (const Pair& p : pairs) {
    if (match[p.ci] || track_taken[p.ti]) continue;
    match[p.ci] = p.ti;
    track_taken[p.ti] = true;
  }

  // Matched tracks are addressed by index; tracks made below are appended, so
  // earlier indices stay valid.
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    BodyCandidate& c = candidates[ci];
    const std::array<double, 4> box{c.bbox_cx, c.bbox_cy, c.bbox_w, c.bbox_h};
    std::size_t ti;
    if (match[ci]) {
      ti = *match[ci];
      PersonTrack& t = _tracks[ti];
      if (gap_valid) {
        const double dt_s = static_cast<double>(*dt_ms) / 1000.0;
        const double inst = std::hypot(c.mid[0] - t.mid[0], c.mid[1] - t.mid[1]) / dt_s;
        // The weight follows the elapsed time, so uneven cycles smooth alike. With dt = 33 ms and
        // tau = 100 ms alpha is about 0.28: a speed of 100 px/s measured after rest moves the
        // average to about 28.
        const double alpha =
            1.0 - std::exp(-checked_div(static_cast<double>(*dt_ms), s.velocity_ema_tau_ms));
        t.velocity_ema = alpha * inst + (1.0 - alpha) * t.velocity_ema;
      }
      t.bbox = box;
      t.mid = c.mid;
      t.last_seen_ts = timestamp_ms;
    } else {
      // A new track starts with speed 0 and an id from a running counter, so the id of an expired
      // track is not handed out again.
      _tracks.push_back({_next_track_id++, box, c.mid, 0.0, timestamp_ms, timestamp_ms});
      ti = _tracks.size() - 1;
    }
    // Looked up again by index, because push_back may have moved the tracks and left earlier
    // references dangling.
    const PersonTrack& t = _tracks[ti];
    // A new track's zero speed would read as standing perfectly still, so plant stays 0 until the
    // track reaches min_track_age_ms. After that, 50 px/s against a span of 200 gives 0.75, and
    // speeds beyond the span give 0.
    double plant = 0.0;
    if (static_cast<double>(timestamp_ms - t.created_ts) >= s.min_track_age_ms) {
      plant = std::max(0.0, std::min(1.0, 1.0 - checked_div(t.velocity_ema, s.vel_span_pxps)));
    }
    c.track_id = t.id;
    c.vel_pxps = round_half_even(t.velocity_ema, 1);
    c.scores.plant = round_half_even(plant, 3);
  }

  // Runs after matching, so a track seen in this cycle is kept. With a ttl of 500 a track last
  // seen at 1000 survives a cycle at 1500 and goes at 1501. Selection treats the primary as lost
  // once its track is gone.
  std::erase_if(_tracks, [&](const PersonTrack& t) {
    return static_cast<double>(timestamp_ms - t.last_seen_ts) > s.track_ttl_ms;
  });
}

// ---- controlling-person selection ----

BodyDetector::Geometry BodyDetector::_candidate_geometry(
    const vision::tasks::NormalizedLandmarks& lm_list, int w, int h) const {
  struct Mirrored {
    double x, y, vis;
  };
  // Landmarks are mirrored here as in update(). A missing visibility counts as 0, so hips the
  // model says nothing about are not relied on below.
  auto mir = [&](int i) {
    const auto& l = lm_list.at(static_cast<std::size_t>(i));
    return Mirrored{w - static_cast<double>(l.x) * w, static_cast<double>(l.y) * h,
                    visibility_or(l.visibility, 0.0)};
  };
  const Mirrored ls = mir(MP_LEFT_SHOULDER), rs = mir(MP_RIGHT_SHOULDER);
  const Mirrored lh = mir(MP_LEFT_HIP), rh = mir(MP_RIGHT_HIP);
  Geometry g;
  g.mid = {(ls.x + rs.x) / 2.0, (ls.y + rs.y) / 2.0};
  // The hips steady the body centre when both are visible; otherwise the shoulder midpoint stands
  // in, so that guessed hips cannot pull it aside.
  const double centre_x = (lh.vis >= MIN_VISIBILITY && rh.vis >= MIN_VISIBILITY)
                              ? (ls.x + rs.x + lh.x + rh.x) / 4.0
                              : g.mid[0];
  const double half_w = w / 2.0;
  // 1 in the middle of the picture, 0 at or beyond its edge: with w = 1280 and a centre at 960 the
  // score is 1 - 320 / 640 = 0.5.
  g.center = std::max(0.0, 1.0 - checked_div(std::fabs(centre_x - half_w), half_w));
  // The angle of the shoulder line in the picture. Level shoulders facing the camera give about 0
  // degrees; turned around, the shoulders swap sides and it nears 180. With a span of 90 degrees,
  // 45 scores 0.5.
  g.yaw_deg = std::fabs(std::atan2(rs.y - ls.y, rs.x - ls.x)) * 180.0 / std::numbers::pi;
  g.facing = std::max(0.0, std::min(1.0, 1.0 - checked_div(g.yaw_deg, _sel.yaw_span_deg)));
  return g;
}

// Forgets the primary with its timers and restarts the filters, so the next person's landmarks are
// not blended with the last one's.
void BodyDetector::_reset_primary() {
  _reset_landmark_filters();
  _primary_track_id.reset();
  _disengage_since.reset();
  _switch_candidate_id.reset();
  _switch_since.reset();
}

// Decides who controls, with hysteresis on both leaving and switching. select names a candidate,
// hold means the primary's track lives but has no candidate in this cycle, and none means nobody
// qualifies. Relies on track ids and plant scores from _update_tracks in the same cycle.
BodyDetector::Selection BodyDetector::_select_primary_pose(CandidateList& candidates,
                                                           std::int64_t timestamp_ms) {
  const SelectionSettings& s = _sel;
  for (BodyCandidate& c : candidates) {
    CandidateScores& sc = c.scores;
    c.eligible = sc.center >= s.center_min && sc.facing >= s.focus_min;
    // Rounded before it is compared, so thresholds act on three decimals: 0.5996 becomes 0.6 and
    // passes a floor of 0.6.
    sc.total = round_half_even(s.weight_center * sc.center + s.weight_plant * sc.plant +
                                   s.weight_facing * sc.facing + s.weight_vis * sc.vis,
                               3);
  }
  auto idx_by_track = [&](long long id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].track_id == id) return i;
    return std::nullopt;
  };
  const double floor = s.min_primary_score;
  auto best_eligible = [&](std::optional<long long> exclude_id) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    double best_total = -1.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const BodyCandidate& c = candidates[i];
      if (!c.eligible || c.scores.total < floor) continue;
      if (exclude_id && c.track_id == *exclude_id) continue;
      if (c.scores.total > best_total) {
        best = i;
        best_total = c.scores.total;
      }
    }
    return best;
  };
  // Starts from a clean state even when it finds nobody, so no old primary or timer lingers.
  auto acquire = [&]() -> Selection {
    _reset_primary();
    const std::optional<std::size_t> bi = best_eligible(std::nullopt);
    if (!bi) return {std::nullopt, Action::none};
    _primary_track_id = candidates[*bi].track_id;
    return {bi, Action::select};
  };
  auto clear_switch = [this] {
    _switch_candidate_id.reset();
    _switch_since.reset();
  };

  if (!_primary_track_id) return acquire();
  const bool alive = std::any_of(_tracks.begin(), _tracks.end(),
                                 [&](const PersonTrack& t) { return t.id == *_primary_track_id; });
  if (!alive) return acquire();
  const std::optional<std::size_t> p_idx = idx_by_track(*_primary_track_id);
  // Returns before any timer is touched: a running disengage or switch countdown goes on through
  // the missed cycles.
  if (!p_idx) return {std::nullopt, Action::hold};

  const CandidateScores& ps = candidates[*p_idx].scores;
  // The primary is measured against the exit limits, not the entry limits used for eligibility, so
  // the two can be set apart to stop flicker at the border.
  const bool held_ok = ps.center >= s.center_exit && ps.facing >= s.focus_exit && ps.total >= floor;
  if (!held_ok) {
    // A primary below its limits keeps control until disengage_ms has passed. A pending switch is
    // dropped, since acquire() picks afresh when the time is up.
    clear_switch();
    if (!_disengage_since) _disengage_since = timestamp_ms;
    if (static_cast<double>(timestamp_ms - *_disengage_since) >= s.disengage_ms) return acquire();
    return {p_idx, Action::select};
  }
  _disengage_since.reset();
  const double margin_target = ps.total + s.switch_margin;

  std::optional<long long> armed = _switch_candidate_id;
  std::optional<std::size_t> armed_idx;
  if (armed) {
    armed_idx = idx_by_track(*armed);
    // A challenger missing from this cycle loses its countdown; unlike the primary it gets no
    // hold.
    if (!armed_idx) {
      clear_switch();
      armed.reset();
    }
  }
  if (armed) {
    const CandidateScores& cs = candidates[*armed_idx].scores;
    // An armed challenger must keep its lead in each cycle where it is checked. For a primary at
    // 0.60 and a margin of 0.10 it needs 0.70, against the primary's current total and not the one
    // at arming.
    const bool still_leading =
        cs.center >= s.center_exit && cs.facing >= s.focus_exit && cs.total >= margin_target;
    if (still_leading) {
      if (static_cast<double>(timestamp_ms - *_switch_since) >= s.switch_duration_ms) {
        // The filters carry the old primary's positions; without a restart the landmarks would
        // glide from one person to the other.
        _reset_landmark_filters();
        _primary_track_id = *armed;
        clear_switch();
        return {armed_idx, Action::select};
      }
      return {p_idx, Action::select};
    }
    // Falls through on purpose, so a different challenger, or the same one if it qualifies, can be
    // armed in this very cycle with a fresh countdown.
    clear_switch();
  }
  // Arming only starts the countdown and the present primary is still returned, so a switch takes
  // at least one further cycle even with a duration of 0.
  const std::optional<std::size_t> ci = best_eligible(_primary_track_id);
  if (ci && candidates[*ci].scores.total >= margin_target) {
    _switch_candidate_id = candidates[*ci].track_id;
    _switch_since = timestamp_ms;
  }
  return {p_idx, Action::select};
}

// ---- landmark smoothing ----

namespace {

double filter_step(std::optional<OneEuroFilter>& f, double min_cutoff, double beta, double d_cutoff,
                   double value, double t) {
  // A filter is made on its first value, so the settings passed then are the ones it keeps; later
  // calls do not change them.
  if (!f) f.emplace(min_cutoff, beta, d_cutoff);
  return f->filter(value, t);
}

}  // namespace

// Smooths x, y and z per landmark, z with its own beta. With smoothing off the input passes
// through untouched. The filters hold state between calls, so update() calls this once a cycle.
std::pair<std::vector<KeypointPx>, std::vector<double>> BodyDetector::_smooth_keypoints(
    std::vector<KeypointPx> kp_px, std::vector<double> kp_z, std::int64_t timestamp_ms) {
  if (!_smooth_on) return {std::move(kp_px), std::move(kp_z)};
  const double t = static_cast<double>(timestamp_ms) / 1000.0;
  std::vector<KeypointPx> out_px;
  std::vector<double> out_z;
  out_px.reserve(kp_px.size());
  out_z.reserve(kp_z.size());
  for (std::size_t i = 0; i < kp_px.size(); ++i) {
    LandmarkFilters& f = _smooth_filters.at(i);
    const double x =
        filter_step(f.px[0], _smooth_min_cutoff, _smooth_beta, _smooth_d_cutoff, kp_px[i][0], t);
    const double y =
        filter_step(f.px[1], _smooth_min_cutoff, _smooth_beta, _smooth_d_cutoff, kp_px[i][1], t);
    // Visibility is passed on unfiltered, so a landmark that vanishes shows it at once.
    out_px.push_back({x, y, kp_px[i][2]});
  }
  for (std::size_t i = 0; i < kp_z.size(); ++i) {
    out_z.push_back(filter_step(_smooth_filters.at(i).z, _smooth_min_cutoff, _smooth_z_beta,
                                _smooth_d_cutoff, kp_z[i], t));
  }
  return {std::move(out_px), std::move(out_z)};
}

std::vector<WorldPoint> BodyDetector::_smooth_world(const std::vector<WorldPoint>& world,
                                                    std::int64_t timestamp_ms) {
  if (!_smooth_on) return world;
  const double t = static_cast<double>(timestamp_ms) / 1000.0;
  std::vector<WorldPoint> out;
  out.reserve(world.size());
  for (std::size_t i = 0; i < world.size(); ++i) {
    LandmarkFilters& f = _smooth_filters.at(i);
    WorldPoint q = world[i];
    // Covers the three coordinates; the visibility in the last place stays as it came.
    for (std::size_t a = 0; a < 3; ++a) {
      q[a] = filter_step(f.world[a], _smooth_min_cutoff, _smooth_world_beta, _smooth_d_cutoff, q[a],
                         t);
    }
    out.push_back(q);
  }
  return out;
}

// Resets the filters in place and does not destroy them, so they keep their settings and
// _smooth_filter_count() does not drop.
void BodyDetector::_reset_landmark_filters() {
  for (LandmarkFilters& f : _smooth_filters) {
    for (auto& p : f.px)
      if (p) p->reset();
    if (f.z) f.z->reset();
    for (auto& w : f.world)
      if (w) w->reset();
  }
}

// Counts the filters made so far, at most six for a landmark: x, y, z and three world axes. It
// stays 0 while smoothing is off, and without world landmarks a landmark has three.
std::size_t BodyDetector::_smooth_filter_count() const {
  std::size_t n = 0;
  for (const LandmarkFilters& f : _smooth_filters) {
    n += static_cast<std::size_t>(f.px[0].has_value()) + f.px[1].has_value() + f.z.has_value();
    for (const auto& w : f.world) n += w.has_value();
  }
  return n;
}

}  // namespace edge
