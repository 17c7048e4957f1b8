#include "edge/engines/click_detector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/errors.h"
#include "tests/edge/engines/engine_log_capture.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using testing::kT0;

// With a time constant this short the smoothed pitch equals the raw pitch,
// which keeps the timing cases exact.
ojson click_cfg() {
  return {{"threshold_template_deg", 20.0},
          {"threshold_adjust_deg", 0.0},
          {"release_threshold_deg", 10.0},
          {"sustained_ms", 200},
          {"cooldown_ms", 300},
          {"baseline_window_ms", 200},
          {"drift_threshold_deg", 15.0},
          {"metric_filter_tau_ms", 0.001},
          {"auto_release_ms", 1500},
          {"onset_angle_rate_deg_s", 60.0},
          {"baseline_epsilon_deg", 3.0},
          {"anchor_margin_ms", 66},
          {"freeze_timeout_ms", 800},
          {"descent_suppress_pw_s", 2.0},
          {"descent_window_ms", 200},
          {"position_buffer_ms", 1000}};
}

std::vector<Point3> aimed(double pitch_deg) {
  testing::HandPose p = testing::pointing();
  p.index_pitch_deg = pitch_deg;
  return testing::make_hand(p);
}

constexpr double kRest = -80.0;

// The pitch the detector measures on the synthetic hand aimed at `pitch_deg`.
double measured(double pitch_deg) {
  ClickDetector d(click_cfg());
  return d._compute_pitch(aimed(pitch_deg));
}

// The distance from a rest baseline that a tilt of `tilt_deg` measures.
double delta_of(double tilt_deg) { return measured(kRest + tilt_deg) - measured(kRest); }

class ClickTest : public ::testing::Test {
 protected:
  void build(ojson cfg = click_cfg()) { det.emplace(cfg); }

  ClickResult frame(std::int64_t t, double pitch, double cx = 0.5, double cy = 0.5,
                    std::optional<double> wrist = std::nullopt, bool engaged = true,
                    bool gesture_active = false) {
    auto lm = aimed(pitch);
    return det->update(lm, cx, cy, engaged, 0.0, wrist, 100.0, gesture_active, kT0 + t);
  }
  // Rest frames from t = 0 every 33 ms until the baseline is ready (at 231).
  void capture_baseline() {
    for (std::int64_t t = 0; t < 231; t += 33)
      ASSERT_EQ(to_text(frame(t, kRest).state), "disabled");
    ASSERT_EQ(to_text(frame(231, kRest).state), "ready");
  }

  std::optional<ClickDetector> det;
};

TEST_F(ClickTest, StartupLine) {
  testing::EngineLogCapture log("edge.click_detector");
  ojson cfg = click_cfg();
  cfg["threshold_adjust_deg"] = 2.5;
  build(cfg);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO: Click detector: threshold=22.5° (template 20.0° + adjust 2.5°), "
                "release=10.0°, sustained=200ms, onset_rate=60.0°/s, freeze_eps=3.0°"}));
}

TEST_F(ClickTest, BaselineCaptureNeedsWindowAndFiveSamples) {
  testing::EngineLogCapture log("edge.click_detector");
  build();
  const double pitches[] = {-81, -79, -80, -82, -78, -80, -81, -79};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(to_text(frame(33 * i, pitches[i]).state), "disabled");
  ClickResult r = frame(231, pitches[7]);
  EXPECT_EQ(to_text(r.state), "ready");
  EXPECT_NEAR(r.baseline_value, -80.0, 1e-9);
  EXPECT_EQ(log.messages("DEBUG"),
            (std::vector<std::string>{"Click baseline captured: -80.0° (8 samples)"}));

  ojson cfg = click_cfg();
  cfg["baseline_window_ms"] = 50;
  build(cfg);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(to_text(frame(33 * i, kRest).state), "disabled");
  EXPECT_EQ(to_text(frame(132, kRest).state), "ready");
}

TEST_F(ClickTest, DisengagedFrameStartsOver) {
  build();
  capture_baseline();
  ClickResult r = frame(264, -40.0, 0.5, 0.5, std::nullopt, false);
  EXPECT_EQ(to_text(r.state), "disabled");
  ojson cfg = click_cfg();
  cfg["metric_filter_tau_ms"] = 100;
  build(cfg);
  frame(0, kRest);
  frame(33, -70.0);
  frame(66, -60.0, 0.5, 0.5, std::nullopt, false);
  r = frame(99, -50.0);
  EXPECT_EQ(r.pitch_smoothed, r.pitch_deg);  // seeded again
  EXPECT_EQ(to_text(r.state), "disabled");
}

TEST_F(ClickTest, PitchAndSmoothing) {
  build();
  const auto pitch = [this](double dx, double dy) {
    return det->_compute_pitch(testing::points({{5, {0.5, 0.5, 0}}, {8, {0.5 + dx, 0.5 + dy, 0}}}));
  };
  EXPECT_NEAR(pitch(0.0, 0.1), 89.99943, 1e-5);
  EXPECT_NEAR(pitch(0.0, -0.1), -89.99943, 1e-5);
  EXPECT_EQ(pitch(0.05, 0.0), 0.0);
  EXPECT_NEAR(pitch(0.05, 0.05), 45.0, 1e-9);

  ojson cfg = click_cfg();
  cfg["metric_filter_tau_ms"] = 100;
  build(cfg);
  ClickResult r = frame(0, -80.0);
  r = frame(33, -70.0);
  const double alpha = 1.0 - std::exp(-0.33);
  EXPECT_NEAR(alpha, 0.2811, 1e-4);
  EXPECT_NEAR(r.pitch_smoothed, -80.0 + alpha * 10.0, 1e-6);
  const double before = r.pitch_smoothed;
  r = frame(33, -10.0);  // repeated stamp: stands still
  EXPECT_EQ(r.pitch_smoothed, before);
}

TEST_F(ClickTest, SustainedTiltFiresOnceAndReleases) {
  testing::EngineLogCapture log("edge.click_detector");
  ojson cfg = click_cfg();
  cfg["release_threshold_deg"] = delta_of(10.0);
  build(cfg);
  capture_baseline();
  log.clear();
  // Above the threshold from 1000: priming climbs 33/200 per frame, fires at 1231.
  frame(967, kRest);
  std::int64_t t = 1000;
  for (int i = 0; i < 7; ++i, t += 33) {
    ClickResult r = frame(t, kRest + 25.0, 0.3, 0.6);
    EXPECT_EQ(to_text(r.state), "ready");
    EXPECT_FALSE(r.click_active);
    EXPECT_NEAR(r.prime_progress, 33.0 * i / 200.0, 1e-12);
  }
  ClickResult fire = frame(1231, kRest + 25.0, 0.3, 0.6);
  EXPECT_TRUE(fire.click_active);
  EXPECT_EQ(to_text(fire.state), "triggered");
  ASSERT_TRUE(fire.click_position);
  ClickResult held = frame(1264, kRest + 25.0);
  EXPECT_FALSE(held.click_active);
  EXPECT_EQ(held.prime_progress, 1.0);
  // Back exactly at the release threshold holds; below it ends the click.
  EXPECT_EQ(to_text(frame(1297, kRest + 10.0).state), "triggered");
  EXPECT_EQ(to_text(frame(1330, kRest + 9.0).state), "cooldown");
  const auto info = log.messages("INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], fmt::format("CLICK at ({:.3f}, {:.3f}) delta=25.0° pitch=-55.0° base=-80.0° "
                                 "descent=0.0pw/s",
                                 fire.click_position->first, fire.click_position->second));
}

TEST_F(ClickTest, OneFrameBelowRestartsPriming) {
  build();
  capture_baseline();
  frame(1000, kRest + 25.0);
  frame(1033, kRest + 25.0);
  EXPECT_EQ(frame(1066, kRest + 19.0).prime_progress, 0.0);
  EXPECT_EQ(frame(1099, kRest + 25.0).prime_progress, 0.0);
  EXPECT_FALSE(frame(1298, kRest + 25.0).click_active);
  EXPECT_TRUE(frame(1299, kRest + 25.0).click_active);
}

TEST_F(ClickTest, ZeroSustainFiresOnFirstFrame) {
  ojson cfg = click_cfg();
  cfg["sustained_ms"] = 0;
  cfg["threshold_template_deg"] = delta_of(20.0);
  build(cfg);
  capture_baseline();
  ClickResult r = frame(264, kRest + 20.0);  // exactly the threshold primes
  EXPECT_TRUE(r.click_active);
  EXPECT_EQ(r.prime_progress, 0.0);
  EXPECT_EQ(frame(297, kRest + 20.0).prime_progress, 1.0);
}

TEST_F(ClickTest, AutoReleaseAndCooldown) {
  ojson cfg = click_cfg();
  cfg["sustained_ms"] = 0;
  cfg["auto_release_ms"] = 100;
  build(cfg);
  capture_baseline();
  ASSERT_TRUE(frame(1000, kRest + 30.0).click_active);
  EXPECT_EQ(to_text(frame(1100, kRest + 30.0).state), "triggered");
  EXPECT_EQ(to_text(frame(1101, kRest + 30.0).state), "cooldown");  // held longer than 100 ms
  // Cooldown entered at 1101: ready again at 1401, priming on the frame after.
  EXPECT_EQ(to_text(frame(1400, kRest + 30.0).state), "cooldown");
  ClickResult r = frame(1401, kRest + 30.0);
  EXPECT_EQ(to_text(r.state), "ready");
  EXPECT_FALSE(r.click_active);
  EXPECT_TRUE(frame(1434, kRest + 30.0).click_active);
}

TEST_F(ClickTest, DescendingHandSuppressesOncePerDescent) {
  testing::EngineLogCapture log("edge.click_detector");
  ojson cfg = click_cfg();
  cfg["sustained_ms"] = 0;
  build(cfg);
  capture_baseline();
  log.clear();
  // The body wrist drops 10 px per frame with a palm 100 px wide: 3 pw/s.
  frame(264, kRest, 0.5, 0.5, 390.0);
  double wrist = 400.0;
  for (std::int64_t t = 297; t < 297 + 33 * 5; t += 33, wrist += 10.0) {
    ClickResult r = frame(t, kRest + 30.0, 0.5, 0.5, wrist);
    EXPECT_FALSE(r.click_active);
    EXPECT_EQ(r.prime_progress, 0.0);
    EXPECT_FALSE(r.aim_frozen);
  }
  const auto info = log.messages("INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].rfind("CLICK SUPPRESSED: hand descending 3.0pw/s (delta=30.0° above "
                          "threshold)",
                          0),
            0u)
      << info[0];
}

TEST_F(ClickTest, DescentRateNeedsTwoSamplesInTheWindow) {
  build();
  capture_baseline();
  EXPECT_EQ(frame(264, kRest, 0.5, 0.5, 400.0).descent_pw_s, 0.0);  // one entry: no rate
  EXPECT_NEAR(frame(297, kRest, 0.5, 0.5, 410.0).descent_pw_s, 0.1 / 0.033, 1e-9);
  // The old entry leaves the window; the single new one computes nothing, the rate stays.
  EXPECT_NEAR(frame(800, kRest, 0.5, 0.5, 300.0).descent_pw_s, 0.1 / 0.033, 1e-9);
  // A descent rate exactly at the limit is not descending.
  EXPECT_NEAR(frame(900, kRest, 0.5, 0.5, 320.0).descent_pw_s, 2.0, 1e-9);
}

TEST_F(ClickTest, AimFreezeAnchorsBeforeTheTilt) {
  build();
  capture_baseline();
  // The cursor drifts right while the finger rests, then the tilt starts.
  double x = 0.40;
  for (std::int64_t t = 264; t <= 462; t += 33, x += 0.01) frame(t, kRest, x, 0.5);
  // 462 is the last rest frame (x 0.46); 66 ms before it the cursor stood at 0.44.
  ClickResult r = frame(495, kRest + 30.0, 0.50, 0.5);
  EXPECT_TRUE(r.aim_frozen);
  ASSERT_TRUE(r.click_position);
  EXPECT_NEAR(r.click_position->first, 0.44, 1e-12);
  // The click lands on the anchor.
  r = frame(528, kRest + 30.0, 0.52, 0.5);
  for (std::int64_t t = 561; t <= 726; t += 33) r = frame(t, kRest + 30.0, 0.55, 0.5);
  EXPECT_TRUE(r.click_active);
  EXPECT_NEAR(r.click_position->first, 0.44, 1e-12);
  // A freeze latched for exactly freeze_timeout_ms stays; one ms later it goes.
  EXPECT_TRUE(frame(1295, kRest + 30.0).aim_frozen);
  EXPECT_FALSE(frame(1296, kRest + 30.0).aim_frozen);
}

TEST_F(ClickTest, AimFreezeWalkBackFallsBackToOldest) {
  testing::EngineLogCapture log("edge.click_detector");
  ojson cfg = click_cfg();
  cfg["position_buffer_ms"] = 40;
  cfg["metric_filter_tau_ms"] = 100;
  cfg["onset_angle_rate_deg_s"] = 200.0;
  build(cfg);
  for (std::int64_t t = 0; t <= 231; t += 33) frame(t, kRest);
  // A slow rise first (below the onset rate) past the rest band, then a fast one.
  EXPECT_FALSE(frame(264, kRest + 12.0, 0.30).aim_frozen);
  ClickResult r = frame(297, kRest + 60.0, 0.35);
  ASSERT_TRUE(r.aim_frozen);
  EXPECT_NEAR(r.click_position->first, 0.30, 1e-12);
  EXPECT_EQ(log.messages("WARNING"),
            (std::vector<std::string>{"Aim-freeze walk-back: no at-baseline frame in 40ms buffer "
                                      "(base=-80.0°, eps=3.0°); using oldest entry"}));
}

TEST_F(ClickTest, AimFreezeAtRestUsesCurrentPosition) {
  ojson cfg = click_cfg();
  cfg["anchor_margin_ms"] = 0;
  build(cfg);
  capture_baseline();
  frame(264, kRest - 8.0, 0.1);
  // A fast rise that still ends at rest: the rest entry is this frame.
  ClickResult r = frame(297, kRest, 0.7, 0.2);
  ASSERT_TRUE(r.aim_frozen);
  EXPECT_EQ(*r.click_position, (ScreenPoint{0.7, 0.2}));
  EXPECT_FALSE(frame(330, kRest).aim_frozen);  // released: below the release threshold
}

TEST_F(ClickTest, ClickWithoutFreezeLandsOnCursor) {
  ojson cfg = click_cfg();
  cfg["onset_angle_rate_deg_s"] = 1e9;
  cfg["sustained_ms"] = 0;
  build(cfg);
  capture_baseline();
  ClickResult r = frame(264, kRest + 25.0, 0.25, 0.75);
  EXPECT_TRUE(r.click_active);
  EXPECT_FALSE(r.aim_frozen);
  EXPECT_EQ(*r.click_position, (ScreenPoint{0.25, 0.75}));
}

TEST_F(ClickTest, DriftCorrection) {
  testing::EngineLogCapture log("edge.click_detector");
  ojson cfg = click_cfg();
  cfg["threshold_template_deg"] = 60.0;
  cfg["onset_angle_rate_deg_s"] = 1e9;
  build(cfg);
  capture_baseline();
  // The rest level moves by 20 degrees; the running median follows after enough frames.
  ClickResult r;
  std::int64_t t = 264;
  for (;; t += 33) {
    r = frame(t, kRest + 20.0);
    if (!log.messages("DEBUG").empty() &&
        log.messages("DEBUG").back().rfind("Baseline drift", 0) == 0)
      break;
    ASSERT_LT(t, 2000);
  }
  EXPECT_NEAR(r.baseline_value, kRest, 1e-9);  // the correcting frame reports the old baseline
  EXPECT_NEAR(r.delta_from_baseline, 20.0, 1e-9);
  EXPECT_EQ(log.messages("DEBUG").back(), "Baseline drift corrected: -60.0°");
  EXPECT_NEAR(frame(t + 33, kRest + 20.0).baseline_value, kRest + 20.0, 1e-9);
}

TEST_F(ClickTest, GestureHoldDropsPrimingAndFreeze) {
  ojson cfg = click_cfg();
  cfg["sustained_ms"] = 0;
  build(cfg);
  capture_baseline();
  ClickResult r = frame(264, kRest + 30.0);
  ASSERT_TRUE(r.click_active);
  ASSERT_TRUE(r.aim_frozen);
  r = frame(297, kRest + 30.0, 0.5, 0.5, std::nullopt, true, true);
  EXPECT_EQ(to_text(r.state), "ready");
  EXPECT_FALSE(r.aim_frozen);
  EXPECT_FALSE(r.click_position);
  EXPECT_EQ(r.prime_progress, 0.0);
}

TEST_F(ClickTest, SettingsAreRequiredAndChecked) {
  testing::EngineLogCapture log("edge.click_detector");
  std::size_t startup_lines = 0;
  auto build = [&](const ojson& cfg) {
    log.clear();
    try {
      ClickDetector d(cfg);
    } catch (...) {
      startup_lines += log.lines().size();
      throw;
    }
  };
  testing::expect_every_key_required(click_cfg(), "click", build);
  EXPECT_EQ(startup_lines, 1u);  // only position_buffer_ms is read after the start-up line
  ojson cfg = click_cfg();
  cfg["metric_filter_tau_ms"] = 0;
  testing::expect_refused(cfg, build,
                          "click.metric_filter_tau_ms must be greater than 0 (got 0.0)");
  cfg = click_cfg();
  cfg["release_threshold_deg"] = 25.0;
  testing::expect_refused(cfg, build,
                          "click.release_threshold_deg (25.0) must not be above "
                          "click.threshold_template_deg + threshold_adjust_deg (20.0)");
}

}  // namespace
}  // namespace edge
