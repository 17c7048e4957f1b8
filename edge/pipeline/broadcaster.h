// The live WebSocket messages: what the pages should know right now, built from
// one frame's (or one body cycle's) result records. Builders return a message
// {"type", "ts", "payload"} or nothing; the caller hands each message to its
// broadcast callback and the hub serialises it once.
//
// The rate gates, the frame sequence and the welcome edge belong to the frame
// loop's thread; "body_state" (body thread) and "camera_setup_state" read no
// builder state, so they may be built on other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/camera/ptz.h"
#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/click_detector.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/pose_gate.h"
#include "edge/output/bone_types.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/face_tracker.h"
#include "edge/tracking/hand_result.h"
#include "edge/tracking/hand_side.h"
#include "edge/tracking/pnp_solver.h"
#include "edge/tracking/roi_pipeline.h"

namespace edge {

// The schema id "body_state" carries.
inline constexpr const char* BONES_SCHEMA = "qm-bones-1";

// The body thread's latest timing, milliseconds.
struct BodyTiming {
  double infer_ms = 0.0;
  double interval_ms = 0.0;
};

// What "pointer_fast" takes beside the frame's four main records; only the
// stamps and `pose` shape the main payload, the rest feeds the diagnostics
// block. Absent pointers mean "none".
struct FastInputs {
  const PoseResult* pose = nullptr;
  const RoiResult* roi = nullptr;
  bool hand_presented = false;
  std::int64_t capture_ts_ms = 0;
  const ojson* rotate_tel = nullptr;
  const ojson* wave_tel = nullptr;
  const Pose3DResult* pose3d = nullptr;
  const BodyTiming* body_timing = nullptr;
  const PtzTelemetry* ptz = nullptr;
};

// The `broadcast` section.
struct BroadcastTuning {
  int fast_interval_ms = 0;
  int slow_interval_ms = 0;
  double mask_stream_scale = 0.0;  // the mask stream's size against the frame's

  // In that order; a missing or mistyped key fails naming it.
  static BroadcastTuning from(const SettingsReader& section);
};

class Broadcaster {
 public:
  // Without a `diagnostics_wanted` predicate the diagnostics block is never
  // built.
  explicit Broadcaster(const BroadcastTuning& tuning,
                       std::function<bool()> diagnostics_wanted = {});
  // `cfg`: the `broadcast` section.
  explicit Broadcaster(const ojson& cfg, std::function<bool()> diagnostics_wanted = {});

  // "pointer_fast", or none while fewer than fast_interval_ms have passed
  // (in frame stamps) since the last one built.
  std::optional<ojson> build_fast(const BodyResult& body, const HandResult& hand,
                                  const CursorResult& cursor, const ClickResult& click,
                                  std::int64_t timestamp_ms, const FastInputs& in = {});
  // "semantic_slow", gated by slow_interval_ms the same way. The gesture is
  // accepted and not used.
  std::optional<ojson> build_slow(const CursorResult& cursor, const ClickResult& click,
                                  const GestureResult& gesture, std::int64_t timestamp_ms);
  // "click_event" on the frame a click fires with a position.
  std::optional<ojson> build_click_event(const ClickResult& click, std::int64_t timestamp_ms) const;
  // "gesture_command" on a frame with a recognised gesture (its action may be empty).
  std::optional<ojson> build_gesture_command(const GestureResult& gesture,
                                             std::int64_t timestamp_ms) const;
  // "welcome_event" on the rising edge of the body's presence between calls.
  std::optional<ojson> build_welcome_event(const BodyResult& body, std::int64_t timestamp_ms);
  // "status" with the four runtime keys ("vision_fps" always 0.0).
  ojson build_status_direct(bool camera_ok, bool lighting_ok, bool ptz_connected,
                            std::int64_t timestamp_ms) const;
  // "camera_setup_state": the Camera Setup overlay in screen pixels. Pure.
  ojson build_camera_setup_state(const BodyResult& body, const HandResult* hand,
                                 const RoiResult* roi, std::optional<HandSide> active_hand,
                                 double frame_w, double frame_h, std::int64_t timestamp_ms,
                                 const HandsMap* hands = nullptr,
                                 const FaceResult* face = nullptr) const;
  // "body_state": one body cycle for the content pages; no or an empty bone
  // map gives "bones": {}. Pure.
  ojson build_body_state(const BodyResult& body, const Pose3DResult& pose3d, double frame_w,
                         double frame_h, std::int64_t timestamp_ms, const BoneMap* bones = nullptr,
                         const HandsMap* hands = nullptr, const FaceResult* face = nullptr) const;

  int fast_interval_ms() const { return _fast_interval_ms; }
  int slow_interval_ms() const { return _slow_interval_ms; }

 private:
  int _fast_interval_ms;
  int _slow_interval_ms;
  std::function<bool()> _diagnostics_wanted;
  std::int64_t _last_fast_ms = 0;
  std::int64_t _last_slow_ms = 0;
  long long _frame_seq = 0;
  bool _prev_person_present = false;
};

// "theme_changed", the four values passed through unchanged.
ojson build_theme_changed(const std::string& visual_theme, const ojson& package,
                          const ojson& tokens, const ojson& assets, std::int64_t timestamp_ms);

// The 40-key diagnostics block of "pointer_fast".
ojson build_diagnostics_block(const BodyResult& body, const HandResult& hand,
                              const CursorResult& cursor, const FastInputs& in);

// A hand's landmarks as [x, y, z] lists rounded to 5 places; empty without
// 21 rows.
ojson _hand_raw(const HandResult& hres);

// Wall clock, whole milliseconds since the epoch (truncated).
std::int64_t wall_clock_ms();

}  // namespace edge
