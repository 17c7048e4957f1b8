// One mistake in the tuning file gives one form of error whichever module
// reads it: the settings reader's text naming section.key and what was found.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "edge/camera/ptz.h"
#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/json_io.h"
#include "edge/engines/click_detector.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/pose_gate.h"
#include "edge/engines/rotation_detector.h"
#include "edge/engines/wave_palm_detector.h"
#include "edge/engines/wave_press_detector.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/face_tracker.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/pnp_solver.h"
#include "edge/tracking/ptz_tracker.h"
#include "edge/tracking/roi_pipeline.h"
#include "tests/testing/temp_folder.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge {
namespace {

// The shipped tuning with the frame-size conversions the frame pipeline
// applies before it builds the modules.
ojson tuning() {
  // The path is built from QM_SOURCE_DIR, so the working directory does not matter. The file is
  // parsed anew on each call, which lets a test damage its own copy without touching the next
  // case.
  ojson t = parse_json(testing::read_file(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json"),
                       "tuning.json");
  t["body_detection"] = resolve_config(t["body_detection"], 720);
  for (const char* size : {"acquiring_size", "min_size", "max_size"}) {
    // This is a reference into t, so the write and the erase below change the document itself. The
    // fraction has to be read before its key is erased; "min_size" turns min_size_frac into
    // min_size_px.
    ojson& roi = t["roi"];
    roi[std::string(size) + "_px"] =
        frac_of_height_px(roi[std::string(size) + "_frac"].get<double>(), 720);
    roi.erase(std::string(size) + "_frac");
  }
  // The pixel speed is set directly here instead of being converted from the fraction, whose key
  // is then dropped.
  t["gesture"]["wrist_descent_px_s"] = 180.0;
  t["gesture"].erase("wrist_descent_frac_s");
  // The depth-press recogniser is built by nothing, so the file carries none
  // of its own keys.
  t["gesture"].update(ojson::parse(R"({"press_enter_depth": 0.125, "press_release_depth": 0.0625,
      "azimuth_deadband_deg": 4.0, "azimuth_valid_max_deg": 60.0,
      "baseline_drift_depth": 0.25, "baseline_stillness_depth": 0.0625,
      "baseline_rest_depth_floor": -0.375})"));
  // The update above merges into the gesture section and leaves its other keys in place, because
  // the gesture, rotation, palm and press detectors are all built from that one section.
  return t;
}

// Gives a callable that hands out the same immutable snapshot every time. The lambda captures the
// shared pointer by value, so the JSON outlives this function for as long as a copy of the
// callable exists.
std::function<RawSnapshot()> live() {
  auto raw = std::make_shared<const ojson>(ojson::parse(
      R"({"ptz_follow_enabled": true, "ptz_default_zoom": 100, "ptz_auto_framing": false,
          "ptz_framing_size": 0.3, "ptz_vertical_position": 0.35})"));
  return [raw] { return raw; };
}

using Build = std::function<void(const ojson& tuning)>;

// One way to build a module from the whole tuning document. The object is discarded at the end of
// build, so what is under test is the constructor, and whatever it throws passes straight to the
// caller.
struct Module {
  const char* name;
  Build build;
};

const std::vector<Module>& modules() {
  // Built once on the first call and kept until the program ends, so the references that module()
  // returns stay valid.
  static const std::vector<Module> all = {
      {"body_detector",
       [](const ojson& t) {
         // The landmarker factory is a fake with a default script, so the constructor can be
         // exercised without a real pose model.
         BodyDetector d(t.at("body_detection"),
                        vision::tasks::fake_pose_landmarker_factory(
                            std::make_shared<vision::tasks::PoseLandmarkerScript>()));
       }},
      {"pnp_solver",
       [](const ojson& t) { PnPSolver s(t.at("camera_intrinsics"), t.at("body_3d")); }},
      {"roi_pipeline", [](const ojson& t) { RoiPipeline r(t.at("roi")); }},
      {"crop_follower", [](const ojson& t) { CropFollower f(t.at("roi")); }},
      {"face_follower", [](const ojson& t) { FaceFollower f(t.at("face")); }},
      {"ptz_control", [](const ojson& t) { PtzControl c(t.at("ptz"), "v4l2", live(), {}); }},
      {"ptz_follower",
       [](const ojson& t) { PtzFollower f(t.at("ptz"), t.at("camera_intrinsics"), live()); }},
      {"cursor_engine", [](const ojson& t) { CursorEngine e(t.at("cursor")); }},
      {"pose_gate", [](const ojson& t) { PoseGate g(t.at("pose_gate")); }},
      {"click_detector", [](const ojson& t) { ClickDetector c(t.at("click")); }},
      {"gesture_detector",
       [](const ojson& t) {
         // Declared before the detector so that it is destroyed after it: the folder exists for
         // the detector's whole life.
         testing::TempFolder root;
         GestureDetector g(t.at("gesture"), root.path().string());
       }},
      {"rotation_detector", [](const ojson& t) { RotationDetector r(t.at("gesture")); }},
      {"wave_palm_detector", [](const ojson& t) { WavePalmDetector w(t.at("gesture")); }},
      {"wave_press_detector", [](const ojson& t) { WavePressDetector w(t.at("gesture")); }},
  };
  return all;
}

const Module& module(const std::string& name) {
  for (const Module& m : modules()) {
    if (m.name == name) return m;
  }
  // A misspelt name in kCases ends here. The tests catch only TypeError and KeyError, so this
  // exception escapes them and fails the test.
  throw std::invalid_argument(name);
}

// The pointer and dotted fields must name the same key. The dotted form is written out by hand,
// not derived, so the expected message does not depend on any conversion code.
struct Case {
  const char* module;
  const char* pointer;  // the key inside the tuning document
  const char* dotted;   // how the error names it
};

// Each row needs a key that its module really reads while being built; otherwise the build
// succeeds and the row fails. The three-level keys check that the error names the full path and
// not just the last section.
const Case kCases[] = {
    {"body_detector", "/body_detection/num_poses", "body_detection.num_poses"},
    {"body_detector", "/body_detection/primary_selection/min_dt_ms",
     "body_detection.primary_selection.min_dt_ms"},
    {"body_detector", "/body_detection/landmark_smoothing/beta",
     "body_detection.landmark_smoothing.beta"},
    {"pnp_solver", "/camera_intrinsics/fx_px", "camera_intrinsics.fx_px"},
    {"pnp_solver", "/body_3d/smoothing/d_cutoff", "body_3d.smoothing.d_cutoff"},
    {"pnp_solver", "/body_3d/max_reproj_error_px", "body_3d.max_reproj_error_px"},
    {"roi_pipeline", "/roi/present_enter", "roi.present_enter"},
    {"crop_follower", "/roi/smoothing_tau_ms", "roi.smoothing_tau_ms"},
    {"face_follower", "/face/detection_ttl_ms", "face.detection_ttl_ms"},
    {"ptz_control", "/ptz/position_sample_ms", "ptz.position_sample_ms"},
    {"ptz_follower", "/ptz/gain", "ptz.gain"},
    {"ptz_follower", "/camera_intrinsics/fy_px", "camera_intrinsics.fy_px"},
    {"cursor_engine", "/cursor/max_step_per_s", "cursor.max_step_per_s"},
    {"pose_gate", "/pose_gate/enter_ms", "pose_gate.enter_ms"},
    {"click_detector", "/click/sustained_ms", "click.sustained_ms"},
    {"gesture_detector", "/gesture/onset_speed_pw_s", "gesture.onset_speed_pw_s"},
    {"rotation_detector", "/gesture/rotate_enter_deg", "gesture.rotate_enter_deg"},
    {"wave_palm_detector", "/gesture/press_enter_frac", "gesture.press_enter_frac"},
    {"wave_press_detector", "/gesture/press_enter_depth", "gesture.press_enter_depth"},
};

// The baseline for the two tests below: since the unchanged document builds every module, an error
// there comes from the single key that was altered.
TEST(TuningErrors, TheShippedTuningBuildsEveryModule) {
  const ojson t = tuning();
  for (const Module& m : modules()) EXPECT_NO_THROW(m.build(t)) << m.name;
}

TEST(TuningErrors, AStringWhereANumberBelongsNamesTheKeyAndTheValue) {
  for (const Case& c : kCases) {
    ojson t = tuning();
    t[ojson::json_pointer(c.pointer)] = "fast";
    try {
      module(c.module).build(t);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on, so one run reports every offending row.
      ADD_FAILURE() << c.module << " took a string for " << c.dotted;
    } catch (const TypeError& e) {
      // The whole text is compared, quotes around the found string included: the ptz.gain row
      // expects ptz.gain must be a number, found "fast".
      EXPECT_EQ(e.what(), std::string(c.dotted) + " must be a number, found \"fast\"") << c.module;
    }
  }
}

TEST(TuningErrors, AMissingKeyNamesTheKey) {
  for (const Case& c : kCases) {
    ojson t = tuning();
    const ojson::json_pointer ptr(c.pointer);
    // Erasing needs the enclosing object and the last name separately: /body_3d/smoothing/d_cutoff
    // splits into /body_3d/smoothing and d_cutoff. The sibling keys stay, so only the one key is
    // missing.
    t[ptr.parent_pointer()].erase(ptr.back());
    try {
      module(c.module).build(t);
      ADD_FAILURE() << c.module << " built without " << c.dotted;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.what(), std::string(c.dotted) + " is missing") << c.module;
    }
  }
}

}  // namespace
}  // namespace edge
