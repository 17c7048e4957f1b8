/*
 * Classifies each frame's hand landmarks by the fingers they show extended, and keeps a confirmed
 * state that changes more slowly than the raw reading. update() counts the fingers, picks a raw
 * state and compares it with the confirmed one, using two start stamps that persist between calls.
 * The splay flag is tracked beside this and reported only with a confirmed open palm. Timestamps
 * must not run backwards, since the timers and the grace period are plain differences.
 */
#include "edge/engines/pose_gate.h"

#include <algorithm>
#include <cmath>

#include "edge/core/settings_reader.h"

namespace edge {

namespace {

constexpr const char* kSection = "pose_gate";

std::int64_t since(std::int64_t t, const std::optional<std::int64_t>& start) {
  return (start && *start != 0) ? t - *start : 0;
}

}  // namespace

std::string_view to_text(HandState state) {
  switch (state) {
    case HandState::pointing:
      return "pointing";
    case HandState::open_palm:
      return "open_palm";
    case HandState::none:
      break;
  }
  return "none";
}

PoseGateTuning PoseGateTuning::from(const SettingsReader& cfg) {
  PoseGateTuning t;
  t.extension_threshold = cfg.number("extension_threshold");
  t.enter_ms = cfg.number("enter_ms");
  t.exit_ms = cfg.number("exit_ms");
  t.hold_grace_ms = cfg.number("hold_grace_ms");
  t.splay_fan_enter_deg = cfg.number("splay_fan_enter_deg");
  t.splay_fan_exit_deg = cfg.number("splay_fan_exit_deg");
  // With the exit angle above the enter angle, a steady fan would flip the flag on alternate
  // frames: for enter 30 and exit 40, a fan of 35 sets it, then clears it.
  cfg.require_not_above("splay_fan_exit_deg", "splay_fan_enter_deg");
  return t;
}

PoseGate::PoseGate(const PoseGateTuning& tuning) : _tuning(tuning) {}

PoseGate::PoseGate(const ojson& cfg)
    : PoseGate(PoseGateTuning::from(SettingsReader(cfg, kSection))) {}

void PoseGate::reset() {
  _confirmed_state = HandState::none;
  _enter_start.reset();
  _exit_start.reset();
  _splayed = false;
}

PoseGate::FingerCount PoseGate::_count_extended_fingers(LandmarkView lm) const {
  FingerCount out;
  const Point3& a = landmark(lm, INDEX_MCP);
  const Point3& b = landmark(lm, PINKY_MCP);
  double palm_width = std::hypot(a[0] - b[0], a[1] - b[1]);
  // A collapsed palm would make the division below blow up, so it reads as no finger extended.
  if (palm_width < 1e-06) return out;
  for (std::size_t i = 0; i < FINGER_PAIRS.size(); ++i) {
    const Point3& tip = landmark(lm, FINGER_PAIRS[i][0]);
    const Point3& knuckle = landmark(lm, FINGER_PAIRS[i][1]);
    double extension = (knuckle[1] - tip[1]) / palm_width;
    out.extended[i] = extension > _tuning.extension_threshold;
    if (out.extended[i]) ++out.count;
    if (i == 0) out.index_ext_pw = extension;
  }
  return out;
}

PoseResult PoseGate::update(LandmarkView landmarks, bool hand_present, std::int64_t timestamp_ms,
                            double aspect_hw) {
  PoseResult result;
  const std::int64_t t = timestamp_ms;
  if (!hand_present || landmarks.empty()) {
    // Within the grace period the confirmed pose and its start stamps stay untouched, so a brief
    // dropout does not restart them.
    if (_confirmed_state != HandState::none &&
        static_cast<double>(t - _last_hand_ms) > _tuning.hold_grace_ms) {
      _confirmed_state = HandState::none;
      _enter_start.reset();
      _exit_start.reset();
      _splayed = false;
    }
    result.hand_state = _confirmed_state;
    result.splayed = _splayed && _confirmed_state == HandState::open_palm;
    return result;
  }
  _last_hand_ms = t;

  double fan_deg = hand_angles::splay_fan_deg(landmarks, aspect_hw);
  if (_splayed) {
    if (fan_deg < _tuning.splay_fan_exit_deg) _splayed = false;
  } else if (fan_deg >= _tuning.splay_fan_enter_deg) {
    _splayed = true;
  }

  FingerCount fingers = _count_extended_fingers(landmarks);
  HandState raw_state = HandState::none;
  if (fingers.extended[0] && fingers.count == 1) {
    raw_state = HandState::pointing;
  } else if (fingers.count >= 4) {
    raw_state = HandState::open_palm;
  }

  const bool raw_is_pose = raw_state != HandState::none;
  if (_confirmed_state == raw_state) {
    _exit_start.reset();
    // A differing frame clears this stamp, so after a flicker ms_in_pose counts again from here
    // although the confirmed pose never changed.
    if (!_enter_start) _enter_start = t;
  } else if (raw_is_pose && _confirmed_state == HandState::none) {
    if (!_enter_start) _enter_start = t;
    _exit_start.reset();
    if (static_cast<double>(t - *_enter_start) >= _tuning.enter_ms) {
      _confirmed_state = raw_state;
      _enter_start = t;
    }
  } else {
    // Leaving a pose, or switching between the two: both fall back to "none".
    if (!_exit_start) _exit_start = t;
    _enter_start.reset();
    // A direct switch passes through none: if the other pose appears at 1000 with exit_ms 200,
    // none comes at 1200; a next frame at 1240 starts the enter timer, and enter_ms 150 confirms
    // at 1390.
    if (static_cast<double>(t - *_exit_start) >= _tuning.exit_ms)
      _confirmed_state = HandState::none;
  }

  result.hand_state = _confirmed_state;
  result.splayed = _splayed && _confirmed_state == HandState::open_palm;
  result.splay_fan_deg = fan_deg;
  result.extended_count = fingers.count;
  result.ms_in_pose = since(t, _enter_start);
  result.ms_out_pose = since(t, _exit_start);
  // A rise of two palm widths scores 1.0, one scores 0.5, and a tip below its knuckle scores 0.
  result.index_extended_score = std::max(0.0, std::min(1.0, fingers.index_ext_pw / 2.0));
  int others = fingers.extended[1] + fingers.extended[2] + fingers.extended[3];
  result.other_curled_score = (3 - others) / 3.0;
  return result;
}

}  // namespace edge
