// Construction: settings conversions, the per-backend tables, the
// diagnostics predicate and the failures that make no pipeline.
#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "edge/gpu/rtmw_backend.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::PipelineRig;

// Returns the message of the exception thrown while building, or an empty string when building
// succeeds, so an expected failure that does not come shows up as a mismatch. `models` runs before
// the build because the fakes must be primed before the constructor loads from them.
std::string construction_error(const std::function<void(ojson&)>& edit,
                               const std::function<void(testing::FakeModels&)>& models = {}) {
  PipelineRig rig;
  // Calling an empty `std::function` throws, and most callers leave this one out.
  if (models) models(rig.models);
  try {
    rig.build(edit);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PipelineSettings, FractionSizesBecomePixelsOfTheConfiguredHeight) {
  const ojson roi = {
      {"acquiring_size_frac", 0.25}, {"min_size_frac", 0.25}, {"max_size_frac", 0.2}};
  struct Case {
    int h;
    double acquiring, min, max;
    int want_acq, want_min, want_max;
  };
  // At 720 the fractions give 180, 180 and 144 pixels, and all three are raised to 224. At 1080
  // they give 324, 270 and 1080 unchanged. At 1082, 0.3 gives 324.6 and rounds to 325, while the
  // exact half 270.5 goes to the even 270.
  for (const Case& c :
       {Case{720, 0.25, 0.25, 0.2, 224, 224, 224}, Case{1080, 0.3, 0.25, 1.0, 324, 270, 1080},
        Case{1082, 0.3, 0.25, 1.0, 325, 270, 1082}}) {
    ojson in = roi;
    in["acquiring_size_frac"] = c.acquiring;
    in["min_size_frac"] = c.min;
    in["max_size_frac"] = c.max;
    const ojson out = convert_roi_config(in, c.h);
    EXPECT_EQ(out["acquiring_size_px"], c.want_acq) << c.h;
    EXPECT_EQ(out["min_size_px"], c.want_min) << c.h;  // 1082 x 0.25 = 270.5 -> 270
    EXPECT_EQ(out["max_size_px"], c.want_max) << c.h;
    // The pixel keys replace the fraction keys; leaving both would give one size two sources.
    EXPECT_FALSE(out.contains("acquiring_size_frac"));
    EXPECT_FALSE(out.contains("min_size_frac"));
    EXPECT_FALSE(out.contains("max_size_frac"));
  }
  const ojson g = convert_gesture_config({{"wrist_descent_frac_s", 0.5}}, 720);
  // 0.5 x 720 = 360, kept as a float. The type is checked separately because JSON number
  // comparison treats 360 and 360.0 as equal.
  EXPECT_TRUE(g["wrist_descent_px_s"].is_number_float());
  EXPECT_EQ(g["wrist_descent_px_s"], 360.0);
  EXPECT_FALSE(g.contains("wrist_descent_frac_s"));
}

TEST(PipelineSettings, RecordKeepsItsFractionsAndTablesTakeTheirDefaults) {
  PipelineRig rig;
  rig.build([](ojson& raw) {
    // With this key gone, the 0.5 expected for `mediapipe` below has to come from a default.
    raw["body_3d"].erase("min_visibility");
    raw["rtmw"]["body_interval_ms"] = 20;
    raw["rtmw"]["bone_solve_overrides"] = {{"vis_enter", 0.2}};
  });
  // The conversion to pixels works on the pipeline's own copies, so the stored settings still hold
  // the fractions after construction.
  const RawSnapshot raw = rig.cfg->raw();
  EXPECT_TRUE(raw->at("roi").contains("acquiring_size_frac"));
  EXPECT_TRUE(raw->at("gesture").contains("wrist_descent_frac_s"));
  EXPECT_TRUE(raw->at("body_detection").at("primary_selection").contains("vel_span_frac_s"));
  PipelineCore& core = rig.core();
  EXPECT_EQ(core._body_thread._pnp_min_vis_by_backend.at("mediapipe"), 0.5);
  EXPECT_EQ(core._body_thread._pnp_min_vis_by_backend.at("rtmw"), 0.1);
  EXPECT_EQ(core._body_thread._pnp_hold_by_backend.at("mediapipe"), 0.0);
  EXPECT_EQ(core._body_thread._pnp_hold_by_backend.at("rtmw"), 250.0);
  EXPECT_DOUBLE_EQ(core._body_thread._body_interval_s.load(), 0.033);
  // Settings give cadences in milliseconds and the thread keeps seconds: 20 becomes 0.02.
  EXPECT_DOUBLE_EQ(core._body_thread._backend_interval_s("rtmw"), 0.02);
  EXPECT_EQ(core._roi_cfg["acquiring_size_px"], 302);  // 0.42 x 720
  // The GPU backend's bone-solve copy has its overrides laid over the section.
  EXPECT_EQ(core._body_thread._bone_solve_by_backend.at("rtmw")->number("vis_enter"), 0.2);
  // A key the overrides do not name falls through to the shared section.
  EXPECT_EQ(core._body_thread._bone_solve_by_backend.at("rtmw")->number("vis_exit"),
            raw->at("bone_solve").at("vis_exit").get<double>());
  // The override of 0.2 must not leak into the other backend's entry.
  EXPECT_EQ(core._body_thread._bone_solve_by_backend.at("mediapipe")->number("vis_enter"), 0.5);
  // Compares the entries themselves, so the solve in force has to be the table's own object and
  // not an equal copy.
  EXPECT_EQ(core._body_thread._bone_solve,
            core._body_thread._bone_solve_by_backend.at("mediapipe"));
}

TEST(PipelineSettings, TheGpuBackendIsBuiltButNotLoaded) {
  PipelineRig rig;
  rig.build([](ojson& raw) { raw["body_backend"] = "rtmw"; });
  // Building succeeds without the GPU stack; loading is left to the started frame loop, where a
  // failure ends that thread.
  EXPECT_TRUE(rig.core()._body_thread._rtmw.load());
  EXPECT_NE(dynamic_cast<RtmwDetector*>(rig.core()._body_thread._body.get()), nullptr);
  // The pose landmarker's entries stay in force until a live swap.
  EXPECT_EQ(rig.core()._body_thread._pnp_hold_ms, 0.0);
}

TEST(PipelineSettings, MisspeltBackendKeepsItsNameOnThePoseLandmarker) {
  PipelineRig rig;
  // Backend names are matched with case, so this one is not `mediapipe`. It does not fail the
  // construction either: the name is kept as written and the pose landmarker runs.
  rig.build([](ojson& raw) { raw["body_backend"] = "MediaPipe"; });
  EXPECT_EQ(*rig.core()._body_thread._backend.load(), "MediaPipe");
  EXPECT_FALSE(rig.core()._body_thread._rtmw.load());
}

TEST(PipelineSettings, ConstructionFailures) {
  EXPECT_EQ(construction_error([](ojson& raw) { raw.erase("cursor"); }),
            "Config section missing: 'cursor' not found in <memory>");
  // Nested keys are reported by their full dotted path, top-level ones under `settings`, so the
  // message leads straight to the entry.
  EXPECT_EQ(
      construction_error([](ojson& raw) { raw["camera"]["supervisor"].erase("read_timeout_ms"); }),
      "camera.supervisor.read_timeout_ms is missing");
  EXPECT_EQ(construction_error([](ojson& raw) { raw.erase("lighting_brightness_threshold"); }),
            "settings.lighting_brightness_threshold is missing");
  EXPECT_EQ(construction_error([](ojson& raw) { raw["camera"]["height"] = "tall"; }),
            "camera.height must be a number, found \"tall\"");
  // A cadence is divided by later: zero is refused here.
  EXPECT_EQ(construction_error([](ojson& raw) { raw["body_detection"]["update_interval_ms"] = 0; }),
            "body_detection.update_interval_ms must be greater than 0 (got 0.0)");
  // The value is read as a floating number before the range check, hence -5.0 in the message for a
  // -5 in the settings.
  EXPECT_EQ(construction_error([](ojson& raw) { raw["rtmw"]["body_interval_ms"] = -5; }),
            "rtmw.body_interval_ms must be greater than 0 (got -5.0)");
  // The GPU backend's optional keys are read as every other key, whichever
  // backend runs.
  EXPECT_EQ(construction_error([](ojson& raw) { raw["rtmw"]["pnp_hold_ms"] = "long"; }),
            "rtmw.pnp_hold_ms must be a number, found \"long\"");
  // A boolean is refused, not taken as 1.
  EXPECT_EQ(construction_error([](ojson& raw) { raw["rtmw"]["pnp_min_visibility"] = true; }),
            "rtmw.pnp_min_visibility must be a number, found true");
  // The frame loop and the body thread share the one `pipeline` section.
  EXPECT_EQ(construction_error([](ojson& raw) { raw["pipeline"]["max_failed_passes"] = 0; }),
            "pipeline.max_failed_passes must be at least 1 (got 0)");
  EXPECT_EQ(construction_error([](ojson& raw) { raw["pipeline"].erase("backend_retry_max_s"); }),
            "pipeline.backend_retry_max_s is missing");
  // The face model is loaded in the constructor, unlike the pose model, so its failure leaves no
  // pipeline at all.
  EXPECT_EQ(
      construction_error({}, [](testing::FakeModels& m) { m.face->fail_next_create("gone"); }),
      "face model failed to load: models/face_landmarker.task");
}

TEST(PipelineSettings, DiagnosticsNeedTheSwitchAndASubscriber) {
  for (bool enabled : {false, true}) {
    testing::TempDir root;
    testing::FakeModels models;
    ojson raw = testing::shipped_settings();
    raw["diagnostics"]["enabled"] = enabled;
    auto cfg = testing::config_at(raw, root.path());
    // The callbacks hold references to `asked` and `sent`, so both are declared before the
    // pipeline and outlive it.
    int asked = 0;
    std::vector<ojson> sent;
    PipelineEnv env;
    models.into(env);
    EdgePipeline p(
        *cfg, [&](const ojson& m) { sent.push_back(m); }, nullptr, nullptr, nullptr,
        [&] {
          ++asked;
          return true;
        },
        env);
    // Sends one set of messages directly on this thread; the pipeline is never started, so the
    // counts are exact.
    p.core()._send_messages(FrameRecords{}, 1000, 990);
    ASSERT_EQ(sent.at(0)["type"], "pointer_fast");
    EXPECT_EQ(sent[0]["payload"].contains("diagnostics"), enabled);
    // The switch is tested first: when it is off, the subscriber predicate is not even asked.
    EXPECT_EQ(asked, enabled ? 1 : 0);
  }
}

TEST(PipelineSettings, WithoutCallbacksNothingGoesAnywhere) {
  testing::TempDir root;
  testing::FakeModels models;
  ojson raw = testing::shipped_settings();
  raw["diagnostics"]["enabled"] = true;
  auto cfg = testing::config_at(raw, root.path());
  PipelineEnv env;
  models.into(env);
  EdgePipeline p(*cfg, nullptr, nullptr, nullptr, nullptr, nullptr, env);
  FrameRecords rec;
  // An active click takes the send through the click's road as well, so that a missing callback is
  // met there too. The check is that nothing throws.
  rec.click.click_active = true;
  rec.click.click_position = ScreenPoint{0.5, 0.5};
  p.core()._send_messages(rec, 1000, 0);
  // Without a subscriber predicate the block is never built, switch or not.
  const auto fast = p.core()._broadcaster.build_fast(BodyResult{}, HandResult{}, CursorResult{},
                                                     ClickResult{}, 5000);
  ASSERT_TRUE(fast);
  EXPECT_FALSE(fast->at("payload").contains("diagnostics"));
  p.stop();
  EXPECT_EQ(models.face->close_count(), 1);  // a never-started pipeline still closes its models
}

}  // namespace
}  // namespace edge
