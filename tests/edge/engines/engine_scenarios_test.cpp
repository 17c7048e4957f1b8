// The engine chain the frame pipeline drives, on synthetic hands moving at
// 33 ms steps, with the shipped tuning.
#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/secure_json.h"
#include "edge/engines/engine_chain.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::frame_ts;
using testing::HandPose;

constexpr int kFrameW = 1280;
constexpr int kFrameH = 720;
constexpr double kAspect = static_cast<double>(kFrameH) / kFrameW;

ojson shipped_tuning() {
  return secure_json::parse_json_bytes(
      testing::read_file(fs::path(QM_SOURCE_DIR) / "edge/config/tuning.json"), "tuning.json");
}

// The pipeline's copy of the gesture section: the descent speed in pixels.
ojson pipeline_gesture_section(const ojson& tuning) {
  ojson g = tuning.at("gesture");
  g["wrist_descent_px_s"] = g.at("wrist_descent_frac_s").get<double>() * kFrameH;
  g.erase("wrist_descent_frac_s");
  return g;
}

double palm_px(const HandPose& p) {
  auto lm = testing::make_hand(p);
  return std::hypot(lm[5][0] - lm[17][0], lm[5][1] - lm[17][1]) * kFrameW;
}

// The engine chain driven one frame at a time, with every operator switch on.
struct Chain {
  explicit Chain(const ojson& tuning) : chain(settings(tuning)) {}

  static EngineSettings settings(const ojson& tuning) {
    EngineSettings s;
    s.pose_gate = tuning.at("pose_gate");
    s.cursor = tuning.at("cursor");
    s.click = tuning.at("click");
    s.gesture = pipeline_gesture_section(tuning);
    s.project_root = QM_SOURCE_DIR;
    return s;
  }

  using Frame = EngineResults;

  Frame run(const HandPose& hand, int i) {
    const auto lm = testing::make_hand(hand);
    EngineFrame f;
    f.landmarks = lm;
    f.hand_present = true;
    f.palm_width_px = palm_px(hand);
    f.active_hand = hand.right ? HandSide::Right : HandSide::Left;
    f.aspect_hw = kAspect;
    f.frame_w = kFrameW;
    f.ts = frame_ts(i);
    return chain.update(f, EngineSwitches{true, true, true, true});
  }

  EngineChain chain;
};

TEST(EngineScenario, PointHoldTiltClicksOnceWhereAimed) {
  Chain chain(shipped_tuning());
  HandPose hand = testing::pointing();
  hand.cx = 0.45;
  hand.cy = 0.55;
  int i = 0;
  std::vector<Chain::Frame> frames;
  auto go = [&](int n) {
    for (int k = 0; k < n; ++k) frames.push_back(chain.run(hand, i++));
  };
  go(45);  // point and hold still: engage, then learn the rest pitch
  ASSERT_TRUE(frames.back().cursor.engaged);
  ASSERT_EQ(to_text(frames.back().click.state), "ready");
  for (int k = 0; k < 15; ++k) {  // aim: a slow move to the right, then still
    if (k < 10) hand.cx += 0.002;
    go(1);
  }
  const ScreenPoint aimed{frames.back().cursor.x, frames.back().cursor.y};
  ASSERT_GT(aimed.first, 0.53);
  // Tilt the finger forward over four frames and hold it there, then come back.
  for (double pitch : {-72.0, -64.0, -56.0, -48.0}) {
    hand.index_pitch_deg = pitch;
    go(1);
  }
  go(12);
  hand.index_pitch_deg = -80.0;
  go(20);

  int clicks = 0;
  std::optional<ScreenPoint> at;
  for (const Chain::Frame& f : frames) {
    if (f.click.click_active) {
      ++clicks;
      at = f.click.click_position;
      EXPECT_TRUE(f.cursor.aim_frozen);
      EXPECT_EQ(f.cursor.x, std::clamp(at->first, 0.0, 1.0));
    }
  }
  ASSERT_EQ(clicks, 1);
  // The click lands where the cursor was before the tilt, not where the tip dipped to.
  EXPECT_NEAR(at->first, aimed.first, 0.01);
  EXPECT_NEAR(at->second, aimed.second, 0.01);
  double furthest = 0.0;
  for (const Chain::Frame& f : frames)
    furthest = std::max(furthest, std::fabs(f.cursor.target_x - aimed.first));
  EXPECT_GT(furthest, 0.1);
}

TEST(EngineScenario, PalmPressFiresOncePerPressWithTheCooldown) {
  Chain chain(shipped_tuning());
  HandPose hand = testing::open_palm();
  hand.spread = -0.1;  // fingers held together: a tilted palm fans out in the picture
  int i = 0;
  std::vector<GestureResult> fired;
  std::vector<int> fired_at;
  auto go = [&](int n) {
    for (int k = 0; k < n; ++k, ++i) {
      Chain::Frame f = chain.run(hand, i);
      if (i > 10) {
        EXPECT_EQ(to_text(f.pose.hand_state), "open_palm") << i;
        EXPECT_FALSE(f.pose.splayed) << i;
      }
      if (f.gesture.recognized) {
        fired.push_back(f.gesture);
        fired_at.push_back(i);
      }
    }
  };
  auto press = [&](int hold_frames) {
    for (int k = 1; k <= 4; ++k) {
      hand.tilt_deg = 12.0 * k;
      hand.lean = -0.05 * k;  // toward the right hand's thumb
      go(1);
    }
    go(hold_frames);
    hand.tilt_deg = 0.0;
    hand.lean = 0.0;
  };
  go(60);  // show the palm and hold still: the rest reference is learned
  press(15);
  go(3);     // back at rest: re-armed
  press(2);  // a second press, still inside the cooldown
  go(30);
  press(10);  // after the cooldown
  go(10);
  ASSERT_EQ(fired.size(), 2u) << ::testing::PrintToString(fired_at);
  for (const GestureResult& g : fired) {
    EXPECT_EQ(g.label, "palm_forward");
    EXPECT_EQ(g.action, "navigate_forward");
  }
  EXPECT_GE((fired_at[1] - fired_at[0]) * testing::kFrameMs,
            shipped_tuning()["gesture"]["press_cooldown_ms"].get<int>());
}

TEST(EngineScenario, DialRollFiresOncePerRoll) {
  Chain chain(shipped_tuning());
  HandPose hand = testing::splayed_palm();
  int i = 0;
  std::vector<std::string> actions;
  auto go = [&](int n) {
    for (int k = 0; k < n; ++k, ++i) {
      Chain::Frame f = chain.run(hand, i);
      if (i > 10) {
        EXPECT_TRUE(f.pose.splayed) << i;
      }
      if (f.gesture.recognized) actions.push_back(f.gesture.action);
    }
  };
  auto roll = [&](double to) {
    const double from = hand.roll_deg;
    for (int k = 1; k <= 5; ++k) {
      hand.roll_deg = from + (to - from) * k / 5.0;
      go(1);
    }
  };
  go(45);  // splayed palm, still: the rest angle is learned
  roll(35.0);
  go(8);  // held shorter than the first repeat
  roll(0.0);
  go(30);
  roll(-35.0);
  go(8);
  roll(0.0);
  go(10);
  EXPECT_EQ(actions, (std::vector<std::string>{"dial_up", "dial_down"}));
}

}  // namespace
}  // namespace edge
