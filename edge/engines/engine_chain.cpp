/*
 * Turns one frame into pose, cursor, click and gesture records by stepping the engines in
 * dependency order. The pose goes into the cursor engine, and the cursor's position, engagement
 * and velocity go into the click detector, which can send the cursor through a second step. Only
 * an open palm gets as far as the stroke, press and dial code; the press and the dial share one
 * result slot, so at most one of them runs per frame.
 */
#include "edge/engines/engine_chain.h"

#include "edge/core/settings_reader.h"

namespace edge {

EngineTuning EngineTuning::from(const EngineSettings& settings) {
  EngineTuning t;
  t.pose_gate = PoseGateTuning::from(SettingsReader(settings.pose_gate, "pose_gate"));
  t.cursor = CursorTuning::from(SettingsReader(settings.cursor, "cursor"));
  t.click = ClickTuning::from(SettingsReader(settings.click, "click"));
  const SettingsReader gesture(settings.gesture, "gesture");
  t.strokes = StrokeTuning::from(gesture);
  t.palm = PalmPressTuning::from(gesture);
  t.dial = DialTuning::from(gesture);
  t.project_root = settings.project_root;
  t.diagnostics_enabled = settings.diagnostics_enabled;
  return t;
}

EngineChain::EngineChain(const EngineTuning& tuning)
    : _pose(tuning.pose_gate),
      _cursor(tuning.cursor),
      _click(tuning.click),
      _gesture(tuning.strokes, tuning.project_root, tuning.diagnostics_enabled),
      _wave(tuning.palm),
      _rotate(tuning.dial) {}

EngineChain::EngineChain(const EngineSettings& settings)
    : EngineChain(EngineTuning::from(settings)) {}

void EngineChain::reset() {
  _click.reset();
  _pose.reset();
  _cursor.reset();
  _gesture.reset();
  _wave.reset();
  _rotate.reset();
}

EngineResults EngineChain::update(const EngineFrame& f, const EngineSwitches& on) {
  EngineResults r;
  const LandmarkView lm = f.landmarks;
  r.pose = _pose.update(lm, f.hand_present, f.ts, f.aspect_hw);

  if (on.cursor) {
    r.cursor = _cursor.update(lm, f.hand_present, r.pose, false, f.ts);
  } else {
    // Repeated on each frame with the switch off, so switching the cursor back on starts from a
    // reset engine.
    _cursor.reset();
  }
  if (on.cursor && on.click) {
    r.click = _click.update(lm, r.cursor.x, r.cursor.y, r.cursor.engaged, r.cursor.velocity,
                            f.wrist_y_px, f.palm_width_px, false, f.ts);
  } else {
    _click.reset();
  }
  // The click froze the aim: the cursor reports the frozen position this frame.
  if (r.click.aim_frozen && !r.cursor.aim_frozen) {
    // This second step uses the same frame and timestamp, and its record replaces the first one.
    // The guard skips it when the cursor already reported a frozen aim.
    r.cursor = _cursor.update(lm, f.hand_present, r.pose, r.click.aim_frozen, f.ts,
                              r.click.click_position);
  }

  if (r.pose.hand_state != HandState::open_palm) {
    // This also drops the stroke recogniser's cooldown, not just a stroke in progress.
    _gesture.reset();
    _wave.idle();
    _rotate.idle();
    return r;
  }
  if (on.wave || on.rotate) {
    // Only its own stroke state and logs advance (the test save reads them).
    _gesture.update(lm, f.hand_present, f.palm_width_px, false, f.camera_horizon_rad, f.frame_w,
                    f.ts);
  } else {
    _gesture.reset();
  }
  // A splayed palm is the dial's, never the press's.
  if (r.pose.splayed && on.rotate) {
    _wave.idle();
    r.gesture = _rotate.update(lm, f.hand_present, f.active_hand, f.aspect_hw, f.ts);
  } else if (!r.pose.splayed && on.wave) {
    _rotate.idle();
    r.gesture = _wave.update(lm, f.hand_present, f.active_hand, f.wrist_y_px, f.ts);
  } else {
    // Reached, for example, with a splayed palm while only `wave` is on: neither recogniser runs
    // and `r.gesture` stays default.
    _wave.idle();
    _rotate.idle();
  }
  return r;
}

}  // namespace edge
