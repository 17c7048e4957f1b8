// Cost of one camera frame through the pointer and gesture engines: pose gate,
// cursor engine (twice on aim-freeze frames), click detector and the gesture
// recognisers, as the frame pipeline drives them, on scripted synthetic hands.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "edge/core/logging.h"
#include "edge/core/secure_json.h"
#include "edge/engines/click_detector.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/pose_gate.h"
#include "edge/engines/rotation_detector.h"
#include "edge/engines/wave_palm_detector.h"
#include "tests/edge/engines/synthetic_hand.h"

namespace {

using namespace edge;

constexpr int kFrameW = 1280;
// Height over width, 0.5625.
constexpr double kAspect = 720.0 / 1280.0;

ojson tuning() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return secure_json::parse_json_bytes(s.str(), "tuning.json");
}

// Works on a copy, so the caller's tuning stays as it was. The descent speed turns from a fraction
// of the frame height into pixels a second, for example 0.5 into 360, and the fraction's key is
// removed so that only the pixel value remains.
ojson gesture_section(const ojson& t) {
  ojson g = t.at("gesture");
  g["wrist_descent_px_s"] = g.at("wrist_descent_frac_s").get<double>() * 720.0;
  g.erase("wrist_descent_frac_s");
  return g;
}

// One scripted hand with its palm width already worked out, which keeps that sum out of the timed
// loop.
struct Frame {
  std::vector<Point3> lm;
  double palm_px;
};

// A loop of hands: pointing with a tilt, an open palm swiping and pressing, a
// splayed palm rolling.
std::vector<Frame> script() {
  std::vector<Frame> frames;
  auto add = [&](const testing::HandPose& p) {
    auto lm = testing::make_hand(p);
    // The distance between landmarks 5 and 17 scaled to pixels; 0.05 apart gives 64 px.
    frames.push_back({lm, std::hypot(lm[5][0] - lm[17][0], lm[5][1] - lm[17][1]) * kFrameW});
  };
  // The hand creeps from 0.45 to 0.469 and jumps back every 20 frames. The finger holds -80
  // degrees for 30 frames, then -50 for 10, three times in all.
  for (int i = 0; i < 120; ++i) {
    testing::HandPose p = testing::pointing();
    p.cx = 0.45 + 0.001 * (i % 20);
    p.index_pitch_deg = (i % 40) < 30 ? -80.0 : -50.0;
    add(p);
  }
  // The palm sweeps between 0.35 and 0.65 and back about every 63 frames, while the first 10 of
  // every 30 frames tilt and lean it.
  for (int i = 0; i < 120; ++i) {
    testing::HandPose p = testing::open_palm();
    p.spread = -0.1;
    p.cx = 0.35 + 0.3 * std::fabs(std::sin(i * 0.1));
    p.tilt_deg = (i % 30) < 10 ? 45.0 : 0.0;
    p.lean = (i % 30) < 10 ? -0.2 : 0.0;
    add(p);
  }
  // One full roll to both sides takes about 79 frames, so this part holds one and a half of them.
  for (int i = 0; i < 120; ++i) {
    testing::HandPose p = testing::splayed_palm();
    p.roll_deg = 35.0 * std::sin(i * 0.08);
    add(p);
  }
  return frames;
}

// The engines are built once and keep their state from frame to frame, so the figure is that of a
// running stream, not of a cold start.
void run_frames(benchmark::State& state, bool diagnostics) {
  const ojson t = tuning();
  const ojson g = gesture_section(t);
  PoseGate gate(t.at("pose_gate"));
  CursorEngine cursor(t.at("cursor"));
  ClickDetector click(t.at("click"));
  GestureDetector strokes(g, QM_SOURCE_DIR, diagnostics);
  WavePalmDetector palm(g);
  RotationDetector dial(g);
  // Fired clicks and gestures log one line each; keep the console out of the figure.
  for (const char* name : {"edge.cursor_engine", "edge.click_detector", "edge.gesture_detector",
                           "edge.wave_palm_detector", "edge.rotation_detector"}) {
    get_logger(name)->set_level(spdlog::level::off);
  }
  const std::vector<Frame> frames = script();
  // Time keeps rising when the script starts over after 360 frames, so the engines never see the
  // clock go back.
  std::int64_t ts = testing::kT0;
  std::size_t i = 0;
  double clicks = 0, gestures = 0;
  for (auto _ : state) {
    // i is already one ahead after this line; the check on i further down counts frames done.
    const Frame& f = frames[i++ % frames.size()];
    ts += testing::kFrameMs;
    // The gate goes first because its result feeds the cursor and picks the recogniser branch
    // below.
    PoseResult pose = gate.update(f.lm, true, ts, kAspect);
    CursorResult c = cursor.update(f.lm, true, pose, false, ts);
    ClickResult k =
        click.update(f.lm, c.x, c.y, c.engaged, c.velocity, std::nullopt, f.palm_px, false, ts);
    // The click detector needs this frame's cursor before it can ask for a freeze, so the cursor
    // runs again with the same timestamp and the click position. A cursor that is already frozen
    // skips this.
    if (k.aim_frozen && !c.aim_frozen)
      c = cursor.update(f.lm, true, pose, true, ts, k.click_position);
    // Fresh each frame, so a frame on which neither palm nor dial runs adds no gesture.
    GestureResult r;
    if (pose.hand_state == edge::HandState::open_palm) {
      strokes.update(f.lm, true, f.palm_px, false, 0.0, kFrameW, ts);
      // Only one of the two recognisers gets an open palm; the other is told it is idle. The
      // stroke detector gets both kinds.
      if (pose.splayed) {
        palm.idle();
        r = dial.update(f.lm, true, HandSide::Right, kAspect, ts);
      } else {
        dial.idle();
        r = palm.update(f.lm, true, HandSide::Right, std::nullopt, ts);
      }
    } else {
      strokes.reset();
      palm.idle();
      dial.idle();
    }
    clicks += k.click_active;
    gestures += r.recognized;
    // Built on every frame, so the cost of the telemetry is part of the figure.
    ojson wave = palm.telemetry();
    ojson rotate = dial.telemetry();
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(wave);
    benchmark::DoNotOptimize(rotate);
    // Empties the diagnostic logs every 300 frames, counted over the run and not by script
    // position.
    if (diagnostics && (i % 300) == 0) {
      benchmark::DoNotOptimize(strokes.get_and_clear_wave_frame_log());
      benchmark::DoNotOptimize(strokes.get_and_clear_stroke_log());
    }
  }
  // Events per 1000 frames, to show that the script exercises the firing paths.
  state.counters["clicks_per_1k"] = 1000.0 * clicks / static_cast<double>(state.iterations());
  state.counters["gestures_per_1k"] = 1000.0 * gestures / static_cast<double>(state.iterations());
}

void BM_EngineFrame(benchmark::State& state) { run_frames(state, false); }
void BM_EngineFrameDiagnostics(benchmark::State& state) { run_frames(state, true); }

}  // namespace

BENCHMARK(BM_EngineFrame);
BENCHMARK(BM_EngineFrameDiagnostics);
BENCHMARK_MAIN();
