// The interaction engines as one unit: the pose gate, the cursor engine, the
// click detector with its aim freeze, the motion-stroke recogniser and the
// palm-press and dial-rotation recognisers, run in their fixed order by one
// call per frame with a presented hand and cleared by one reset. Built once
// from the tuning sections; the operator switches come with every frame.
//
// A new engine is built here from its section, stepped in `update`, cleared
// in `reset`, and its record added to `EngineResults`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "edge/core/json_io.h"
#include "edge/engines/click_detector.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/hand_angles.h"
#include "edge/engines/pose_gate.h"
#include "edge/engines/rotation_detector.h"
#include "edge/engines/wave_palm_detector.h"
#include "edge/tracking/hand_side.h"

namespace edge {

// The operator switches the chain obeys, read once per frame.
struct EngineSwitches {
  bool cursor = false;  // the cursor engine; without it no click either
  bool click = false;   // the click detector
  bool wave = false;    // the palm-press recogniser
  bool rotate = false;  // the dial-rotation recogniser
};

// What the chain reads of a frame with a presented hand.
struct EngineFrame {
  LandmarkView landmarks;  // empty when the tracker found no hand
  bool hand_present = false;
  double palm_width_px = 0.0;
  std::optional<HandSide> active_hand;  // the presented side
  std::optional<double> wrist_y_px;     // the body model's wrist y on that side
  double aspect_hw = 0.0;               // frame height / frame width
  double camera_horizon_rad = 0.0;
  int frame_w = 0;
  std::int64_t ts = 0;
};

// One frame's records; a record stays default when its engine did not run.
struct EngineResults {
  PoseResult pose;
  CursorResult cursor;
  ClickResult click;
  GestureResult gesture;
};

// The tuning sections the engines are built from. `gesture` is the
// pipeline's copy, with the wrist descent in pixels per second.
struct EngineSettings {
  ojson pose_gate;
  ojson cursor;
  ojson click;
  ojson gesture;
  std::string project_root;  // where the stroke recogniser reads its templates
  bool diagnostics_enabled = false;
};

// Those sections read, each once: the `gesture` section serves the stroke,
// palm-press and dial recognisers.
struct EngineTuning {
  PoseGateTuning pose_gate;
  CursorTuning cursor;
  ClickTuning click;
  StrokeTuning strokes;
  PalmPressTuning palm;
  DialTuning dial;
  std::string project_root;
  bool diagnostics_enabled = false;

  // A missing or mistyped key fails with the engine's own error.
  static EngineTuning from(const EngineSettings& settings);
};

class EngineChain {
 public:
  explicit EngineChain(const EngineTuning& tuning);
  // Builds every engine; a missing key fails with the engine's own error.
  explicit EngineChain(const EngineSettings& settings);

  // One frame with a presented hand: pose, cursor, click (a second cursor
  // step when the click freezes the aim), then on an open palm the stroke
  // recogniser and the press or the dial.
  EngineResults update(const EngineFrame& frame, const EngineSwitches& on);
  // Forgets everything: no presented hand, or the body-tracking path.
  void reset();

  // The recognisers' diagnostic rows of their last call.
  ojson rotate_telemetry() const { return _rotate.telemetry(); }
  ojson wave_telemetry() const { return _wave.telemetry(); }
  // The stroke recogniser, whose logs the test-run save takes.
  GestureDetector& strokes() { return _gesture; }

 private:
  PoseGate _pose;
  CursorEngine _cursor;
  ClickDetector _click;
  GestureDetector _gesture;
  WavePalmDetector _wave;
  RotationDetector _rotate;
};

}  // namespace edge
