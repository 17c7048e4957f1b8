#include "edge/engines/engine_chain.h"

namespace edge {

EngineChain::EngineChain(const EngineSettings& settings)
    : _pose(settings.pose_gate),
      _cursor(settings.cursor),
      _click(settings.click),
      _gesture(settings.gesture, settings.project_root, settings.diagnostics_enabled),
      _wave(settings.gesture, settings.project_root, settings.diagnostics_enabled),
      _rotate(settings.gesture) {}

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
    r.cursor = _cursor.update(lm, f.hand_present, r.pose, r.click.aim_frozen, f.ts,
                              r.click.click_position);
  }

  if (r.pose.hand_state != HandState::open_palm) {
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
    _wave.idle();
    _rotate.idle();
  }
  return r;
}

}  // namespace edge
