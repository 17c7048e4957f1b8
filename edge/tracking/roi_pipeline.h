// The presented-wrist choice and the hand-tracker crop window of the
// interaction path: once per frame it decides which of the controlling
// person's wrists is raised toward the camera and where the hand tracker must
// look for that hand.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/tracking/follow_core.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_side.h"

namespace edge {

struct BodyResult;
struct HandResult;

// What made a crop: a net on the wrist or a window on the detected palm;
// `none` only in a record at its defaults. Texts "none", "acquiring",
// "tracking".
enum class RoiMode { none, acquiring, tracking };
std::string_view to_text(RoiMode mode);

// The wrist choice's state; texts "no_hand", "acquiring", "tracking".
enum class RoiState { no_hand, acquiring, tracking };
std::string_view to_text(RoiState state);

// One frame's crop for the hand tracker. The corners index the captured frame
// directly (raw, unmirrored pixels; x right, y down). A record at its defaults
// means there is no crop for this frame.
struct RoiResult {
  int crop_x1 = 0;
  int crop_y1 = 0;
  int crop_w = 0;
  int crop_h = 0;
  // The state that made the crop (none only at the defaults).
  RoiMode mode = RoiMode::none;
  // The person's own side of the selected wrist (none only at the defaults);
  // its text is lower_text: "left", "right", "none".
  std::optional<HandSide> active_hand;
  // Presented-height scores of the two wrists, 0..1.
  double left_score = 0.0;
  double right_score = 0.0;

  // (crop_x1, crop_y1, crop_w, crop_h).
  std::array<int, 4> crop_bounds() const { return {crop_x1, crop_y1, crop_w, crop_h}; }
};

// Chooses the presented wrist and frames the hand tracker's crop around it.
// The frame loop drives it and the body thread resets it, so every public
// operation holds the instance's lock for its whole run.
// The `roi` section with its sizes in pixels (the pipeline's copy).
struct RoiTuning {
  CropFollowTuning crop;  // acquiring_size_px .. hand_result_cache_ms
  double present_sweet_below_sw = 0.0;
  double present_waist_below_sw = 0.0;
  double present_enter = 0.0;
  double present_exit = 0.0;
  double hand_switch_margin = 0.0;
  double hand_switch_duration_ms = 0.0;

  // Every key is required.
  static RoiTuning from(const SettingsReader& roi);
};

class RoiPipeline {
 public:
  using Point = std::array<double, 2>;

  explicit RoiPipeline(const RoiTuning& tuning);
  // `cfg`: the `roi` section with its sizes in pixels, read with the settings
  // reader's errors.
  explicit RoiPipeline(const ojson& cfg);

  RoiPipeline(const RoiPipeline&) = delete;
  RoiPipeline& operator=(const RoiPipeline&) = delete;

  // This frame's crop, or none while no wrist is presented.
  std::optional<RoiResult> update(const BodyResult& body, std::int64_t timestamp_ms,
                                  int frame_w = 0, int frame_h = 0);
  // Records the hand tracker's palm for the following frames.
  void feed_detection(const HandResult& hand, std::int64_t timestamp_ms);

  bool hand_presented() const;
  RoiState state() const;
  void reset();

  // Distance between the two shoulders in raw pixels; 0.0 when either is none.
  static double _shoulder_width_raw(const std::optional<Point>& ls, const std::optional<Point>& rs);
  // Presented-height score 0..1 of one wrist against its own shoulder.
  double _height_score(const std::optional<Point>& wrist_px,
                       const std::optional<Point>& shoulder_px, double shoulder_width) const;
  // The square of side `size` centred on (cx, cy), shifted into the frame,
  // then clamped to it, corners truncated.
  static RoiResult _make_roi(double cx, double cy, double size, int frame_w, int frame_h,
                             RoiMode mode);

 private:
  void _select_hand(std::int64_t timestamp_ms);
  void _enter_no_hand();
  RoiResult _compute_roi(double cx, double cy, double size, int frame_w, int frame_h, RoiMode mode,
                         std::int64_t timestamp_ms);
  double _time_alpha(std::int64_t timestamp_ms);
  void _reset_smoothing();

  mutable std::mutex _lock;

  // Settings.
  RoiTuning _tuning;

  // Selection.
  RoiState _state = RoiState::no_hand;
  std::optional<HandSide> _active_hand;
  std::optional<HandSide> _switch_candidate;
  std::int64_t _switch_start_ms = 0;

  // Window.
  std::optional<double> _smooth_cx;
  std::optional<double> _smooth_cy;
  std::optional<double> _smooth_size;
  std::int64_t _last_smooth_ts = 0;
  HeldDetection _palm;

  // Scores.
  double _left_score = 0.0;
  double _right_score = 0.0;
  std::int64_t _last_scored_body_ts = 0;
};

}  // namespace edge
