/*
 * Runs a face landmarker on a window of the unmirrored frame, and picks that window from the
 * body's landmarks and the last usable face. A cycle is crop() for the window, update() for the
 * detection and feed() to hand the result back, so that the next crop() can steer by it. Stamps
 * passed to crop() and feed() must share one clock, because a detection's age is their difference.
 */
#include "edge/tracking/face_tracker.h"

#include <algorithm>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("edge.face_tracker");
  return log;
}

}  // namespace

// ---- face tracker ----

FaceTracker::FaceTracker(vision::tasks::FaceLandmarkerFactory factory)
    : _factory(std::move(factory)) {}

FaceTracker::~FaceTracker() = default;

// The landmarker is stored after the factory has succeeded, so a failed call leaves the members as
// they were.
bool FaceTracker::initialize(const std::string& model_path) {
  try {
    vision::tasks::FaceLandmarkerOptions options;
    options.base_options.model_asset_path = model_path;
    options.running_mode = vision::tasks::RunningMode::VIDEO;
    options.num_faces = 1;
    options.output_face_blendshapes = true;
    options.output_facial_transformation_matrixes = false;
    auto landmarker = _factory(options);
    if (!landmarker) throw RuntimeError("face landmarker factory returned nothing");
    _landmarker = std::move(landmarker);
  } catch (const std::exception& e) {
    logger()->error("Face tracker init failed: {}", e.what());
    return false;
  }
  _initialized = true;
  logger()->info("Face tracker initialized: {}", model_path);
  return true;
}

void FaceTracker::close() {
  if (!_landmarker) return;
  try {
    _landmarker->close();
  } catch (const std::exception&) {
    // A landmarker that fails to close is released all the same.
  }
  _landmarker.reset();
}

FaceResult FaceTracker::update(const cv::Mat& frame_bgr, const std::optional<Box>& box,
                               std::int64_t timestamp_ms) {
  FaceResult result;
  if (!_initialized || !box) return result;
  // Video mode needs rising stamps, so a repeated or earlier one becomes the last plus one: after
  // 100, a second 100 runs as 101. The stamp is used up even when no face is found.
  const std::int64_t ts = timestamp_ms <= _last_ts ? _last_ts + 1 : timestamp_ms;
  _last_ts = ts;
  const int W = frame_bgr.cols;
  const int H = frame_bgr.rows;
  const auto [bx, by, bw, bh] = *box;
  if (bw <= 0 || bh <= 0) return result;

  // The part of the window inside the frame; the model's fractions refer to it.
  const int x1 = std::max(bx, 0);
  // With by = -20 and bh = 100 the cut starts at 0 and ch is 80. A window that misses the frame
  // gives a cw or ch of zero or below.
  const int y1 = std::max(by, 0);
  const int cw = std::min(bx + bw, W) - x1;
  const int ch = std::min(by + bh, H) - y1;
  vision::tasks::FaceLandmarkerResult res;
  try {
    // Thrown inside the try, so a window off the frame ends like a failed inference: one warning
    // and an empty result.
    if (cw <= 0 || ch <= 0) {
      throw ValueError("head window (" + std::to_string(bx) + ", " + std::to_string(by) + ", " +
                       std::to_string(bw) + ", " + std::to_string(bh) + ") lies outside the " +
                       std::to_string(W) + "x" + std::to_string(H) + " frame");
    }
    // close() leaves _initialized set, so an update after closing gets as far as this check.
    if (!_landmarker) throw RuntimeError("face landmarker is closed");
    cv::Mat rgb;
    cv::cvtColor(frame_bgr(cv::Rect(x1, y1, cw, ch)), rgb, cv::COLOR_BGR2RGB);
    res = _landmarker->detect_for_video(rgb, ts);
  } catch (const std::exception& e) {
    logger()->warn("Face detection error: {}", e.what());
    return result;
  }
  if (res.face_landmarks.empty() || res.face_landmarks.front().empty()) return result;

  const vision::tasks::NormalizedLandmarks& lm = res.face_landmarks.front();
  // The bounds start inverted, so the first landmark sets all four; the return above guarantees
  // there is one.
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  double ymin = xmin, ymax = -xmin;
  for (const auto& l : lm) {
    xmin = std::min(xmin, static_cast<double>(l.x));
    xmax = std::max(xmax, static_cast<double>(l.x));
    ymin = std::min(ymin, static_cast<double>(l.y));
    ymax = std::max(ymax, static_cast<double>(l.y));
  }
  // With x1 = 200, cw = 400 and x fractions from 0.25 to 0.75, cx is 400 and the width 200 px; on
  // a 1280 px frame the mirrored centre is 0.6875.
  const double cx = x1 + (xmin + xmax) / 2.0 * cw;
  const double cy = y1 + (ymin + ymax) / 2.0 * ch;
  const double size = std::max((xmax - xmin) * cw, (ymax - ymin) * ch);

  result.face_present = true;
  result.inference_ts_ms = ts;
  result.face_center_norm = std::array<double, 2>{1.0 - cx / W, cy / H};
  result.face_size_px = size;
  std::vector<std::array<double, 2>> points;
  points.reserve(lm.size());
  for (const auto& l : lm) {
    points.push_back(
        {round_half_even(mirror_x_px(x1 + l.x * cw, W), 1), round_half_even(y1 + l.y * ch, 1)});
  }
  result.landmarks_px = std::move(points);
  if (!res.face_blendshapes.empty()) {
    for (const vision::tasks::Category& c : res.face_blendshapes.front())
      result.blendshapes[c.category_name] = static_cast<double>(c.score);
  }
  return result;
}

// ---- face follower ----

FaceFollowTuning FaceFollowTuning::from(const SettingsReader& face) {
  FaceFollowTuning t;
  t.acquiring_scale_sw = face.number("acquiring_scale_sw");
  t.follow = FollowTuning::from(face, "tracking_scale", "detection_ttl_ms");
  return t;
}

FaceFollower::FaceFollower(const FaceFollowTuning& tuning)
    : _acquiring_sw(tuning.acquiring_scale_sw), _follow(tuning.follow) {
  reset();
}

FaceFollower::FaceFollower(const ojson& face_cfg)
    : FaceFollower(FaceFollowTuning::from(SettingsReader(face_cfg, "face"))) {}

void FaceFollower::reset() { _follow.reset(); }

// Each path that gives no window also resets the follower, which drops the held face too, so the
// next good frame snaps onto a new net.
std::optional<Box> FaceFollower::crop(const BodyResult& body, int frame_w, int frame_h,
                                      std::int64_t frame_ts_ms) {
  const auto& raw = body.keypoints_raw_px;
  if (raw.empty()) {
    reset();
    return std::nullopt;
  }
  const KeypointPx& le = raw.at(LEFT_EYE);
  const KeypointPx& re = raw.at(RIGHT_EYE);
  const KeypointPx& nose = raw.at(NOSE);
  double ax, ay;
  // The midpoint needs both eyes visible; with one hidden the nose is used, not the single eye.
  if (le[2] >= MIN_VISIBILITY && re[2] >= MIN_VISIBILITY) {
    ax = (le[0] + re[0]) / 2.0;
    ay = (le[1] + re[1]) / 2.0;
  } else if (nose[2] >= MIN_VISIBILITY) {
    ax = nose[0];
    ay = nose[1];
  } else {
    reset();
    return std::nullopt;
  }
  const double shoulder_px = shoulder_width(raw.at(LEFT_SHOULDER), raw.at(RIGHT_SHOULDER));
  if (shoulder_px <= 1.0) {
    reset();
    return std::nullopt;
  }
  // The net is the window's target size while no face steers, and also the distance beyond which
  // the window snaps. The outer max lets min_size() win if the limits cross.
  const double net =
      std::max(_follow.min_size(), std::min(_follow.max_size(), shoulder_px * _acquiring_sw));
  return _follow.step(ax, ay, net, frame_w, frame_h, frame_ts_ms);
}

// An absent face leaves the held one in place, which steers on until its ttl runs out.
void FaceFollower::feed(const FaceResult& face, std::int64_t timestamp_ms) {
  if (face.face_present) _follow.keep(face.face_center_norm, face.face_size_px, timestamp_ms);
}

}  // namespace edge
