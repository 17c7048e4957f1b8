// The whole pipeline on recorded clips through the video-file capture source,
// with the real pose, hand and face models: the frames go through the
// capture thread, the frame loop and the body thread exactly as a camera's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "edge/camera/capture_device_video.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

const fs::path kVideos = fs::path(QM_SHARED_DIR) / "testdata/videos";
const fs::path kModels = fs::path(QM_SOURCE_DIR) / "models";

std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// True when `x` has at most `places` decimals (as rounding leaves a double).
bool rounded_to(double x, int places) {
  const double scaled = x * std::pow(10.0, places);
  return std::abs(scaled - std::round(scaled)) < 1e-6;
}

// One run of the real pipeline over a clip, until `frames` were processed.
struct ClipRun {
  std::vector<ojson> messages;
  std::vector<std::pair<double, double>> cursor_moves;
  std::vector<std::pair<double, double>> clicks;
  std::vector<std::string> gestures;
  int diag_pictures = 0;
  ojson health;

  std::vector<ojson> of_type(const std::string& type) const {
    std::vector<ojson> out;
    for (const ojson& m : messages) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }
};

ClipRun run_clip(const std::string& clip, int width, int height, int frames,
                 const std::function<void(ojson&)>& edit = {},
                 const std::function<void(EdgePipeline&)>& after = {}) {
  testing::TempDir root;
  fs::create_directory_symlink(kModels, root / "models");
  ojson raw = testing::shipped_settings();
  raw["diagnostics"]["enabled"] = true;
  raw["camera"]["width"] = width;
  raw["camera"]["height"] = height;
  if (edit) edit(raw);
  auto cfg = testing::config_at(raw, root.path());
  const std::string path = (kVideos / clip).string();
  PipelineEnv env;
  env.open = video_file_opener(path);
  env.enumerate = [path] { return video_file_cameras(path); };

  ClipRun run;
  std::mutex mutex;
  EdgePipeline pipeline(
      *cfg,
      [&](const ojson& m) {
        std::lock_guard<std::mutex> lock(mutex);
        run.messages.push_back(m);
      },
      [&](double x, double y) {
        std::lock_guard<std::mutex> lock(mutex);
        run.clicks.emplace_back(x, y);
      },
      [&](const std::string& action) {
        std::lock_guard<std::mutex> lock(mutex);
        run.gestures.push_back(action);
      },
      [&](double x, double y) {
        std::lock_guard<std::mutex> lock(mutex);
        run.cursor_moves.emplace_back(x, y);
      },
      [] { return true; }, env);
  pipeline.set_diag_callbacks(
      [&](const std::vector<unsigned char>& jpeg, std::int64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        run.diag_pictures += !jpeg.empty();
      },
      [] { return true; });
  pipeline.start();
  EXPECT_TRUE(testing::eventually(
      [&] { return pipeline.get_health()["frames_processed"].get<int>() >= frames; }, 40.0));
  run.health = pipeline.get_health();
  pipeline.stop();
  if (after) after(pipeline);
  std::lock_guard<std::mutex> lock(mutex);
  return run;
}

bool have_clips() {
  return fs::exists(kVideos) && fs::exists(kModels / "pose_landmarker_lite.task");
}

void check_fast_message(const ojson& m) {
  ASSERT_EQ(keys(m), (std::vector<std::string>{"type", "ts", "server_ts_ms", "broadcast_ts_ms",
                                               "frame_seq", "focus_mode", "payload"}));
  EXPECT_EQ(m["server_ts_ms"], m["ts"]);
  EXPECT_EQ(m["broadcast_ts_ms"], m["ts"]);
  const ojson& p = m["payload"];
  ASSERT_EQ(keys(p),
            (std::vector<std::string>{"person_present", "timing", "pointer", "hand", "landmark",
                                      "stability", "staged_engagement", "diagnostics"}));
  const auto capture = p["timing"]["t_frame_capture_ms"].get<std::int64_t>();
  EXPECT_LE(capture, m["ts"].get<std::int64_t>());
  EXPECT_LE(capture, p["timing"]["t_pointer_ready_ms"].get<std::int64_t>());
  const ojson& d = p["diagnostics"];
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(keys(d).front(), "hand_presented");
  EXPECT_EQ(keys(d).back(), "ptz");
  EXPECT_TRUE(d["ptz"].is_null());  // a video file has no gimbal reading
  EXPECT_TRUE(d["roi_x1"].is_number_integer());
  for (const ojson& kp : d["body_keypoints_raw_px"]) {
    EXPECT_TRUE(rounded_to(kp[0].get<double>(), 1) && rounded_to(kp[1].get<double>(), 1) &&
                rounded_to(kp[2].get<double>(), 3));
  }
  if (!d["hand_xyz"].is_null()) {
    ASSERT_EQ(d["hand_xyz"].size(), 63u);
    for (const ojson& v : d["hand_xyz"]) EXPECT_TRUE(rounded_to(v.get<double>(), 4));
  }
  EXPECT_TRUE(rounded_to(d["body_infer_ms"].get<double>(), 2));
}

TEST(PipelineVideo, ThumbsUpClipFindsThePersonAndThePresentedHand) {
  if (!have_clips()) GTEST_SKIP() << "missing " << kVideos << " or " << kModels;
  // 195 frames at 25 fps: one play of the clip.
  const ClipRun run = run_clip("person_raises_hand_thumbs_up_720p.mp4", 1280, 720, 195);

  std::map<std::string, int> counts;
  for (const ojson& m : run.messages) counts[m["type"].get<std::string>()]++;
  // The interaction path sends no other kind (on a busy machine the frames'
  // spacing changes, and with it whether an engine fires once in the clip).
  for (const auto& [type, n] : counts) {
    EXPECT_TRUE(type == "pointer_fast" || type == "semantic_slow" || type == "status" ||
                type == "welcome_event" || type == "click_event" || type == "gesture_command")
        << type;
  }
  EXPECT_EQ(counts["welcome_event"], 1);

  const auto fast = run.of_type("pointer_fast");
  ASSERT_GT(fast.size(), 150u);
  int presented = 0, person = 0, hand = 0, chosen = 0;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    check_fast_message(fast[i]);
    EXPECT_EQ(fast[i]["frame_seq"], static_cast<long long>(i + 1));
    if (i > 0) {
      EXPECT_GE(fast[i]["ts"].get<std::int64_t>() - fast[i - 1]["ts"].get<std::int64_t>(), 33);
    }
    const ojson& p = fast[i]["payload"];
    person += p["person_present"].get<bool>();
    hand += p["hand"]["present"].get<bool>();
    const ojson& d = p["diagnostics"];
    if (d["hand_presented"].get<bool>()) {
      ++presented;
      EXPECT_TRUE(d["active_hand"] == "right" || d["active_hand"] == "left");
      EXPECT_GT(d["roi_w"].get<int>(), 0);
    }
    for (const ojson& c : d["candidates"]) chosen += c["is_chosen"].get<bool>();
  }
  const double n = static_cast<double>(fast.size());
  // Most frames, with room for a loaded machine where the body thread runs
  // at half its cadence and the frame loop skips frames.
  EXPECT_GT(person / n, 0.6) << person;
  EXPECT_GT(presented / n, 0.6) << presented;
  EXPECT_GT(hand / n, 0.55) << hand;
  EXPECT_GT(chosen / n, 0.6) << chosen;
  // A fist, then a thumbs-up: mostly neither pointing nor an open palm, so
  // the cursor moves seldom if at all here (the pointing clip below moves it).
  for (const auto& [x, y] : run.cursor_moves) EXPECT_TRUE(x >= 0 && x <= 1 && y >= 0 && y <= 1);

  // The welcome cue is the rising edge of the presence the fast messages carry.
  const auto welcome = run.of_type("welcome_event").at(0);
  for (const ojson& m : fast) {
    if (m["ts"] < welcome["ts"]) {
      EXPECT_FALSE(m["payload"]["person_present"].get<bool>());
    }
  }
  EXPECT_EQ(welcome["payload"], ojson::object());

  const auto slow = run.of_type("semantic_slow");
  ASSERT_GT(slow.size(), 50u);
  for (std::size_t i = 1; i < slow.size(); ++i) {
    EXPECT_GE(slow[i]["ts"].get<std::int64_t>() - slow[i - 1]["ts"].get<std::int64_t>(), 100);
  }
  EXPECT_EQ(keys(slow[0]["payload"]),
            (std::vector<std::string>{"timing", "engagement", "click", "stability", "gates"}));

  const auto status = run.of_type("status");
  ASSERT_GE(status.size(), 7u);
  for (std::size_t i = 1; i < status.size(); ++i) {
    EXPECT_GE(status[i]["ts"].get<std::int64_t>() - status[i - 1]["ts"].get<std::int64_t>(), 1000);
  }
  EXPECT_EQ(
      dump_wire(status.back()["payload"]),
      "{\"runtime\": {\"camera_ok\": true, \"lighting_ok\": " +
          std::string(status.back()["payload"]["runtime"]["lighting_ok"].get<bool>() ? "true"
                                                                                     : "false") +
          ", \"ptz_connected\": false, \"vision_fps\": 0.0}}");

  // Within one frame: fast, slow, click, gesture, welcome.
  const std::map<std::string, int> rank = {{"pointer_fast", 0},
                                           {"semantic_slow", 1},
                                           {"click_event", 2},
                                           {"gesture_command", 3},
                                           {"welcome_event", 4}};
  for (std::size_t i = 1; i < run.messages.size(); ++i) {
    const ojson& a = run.messages[i - 1];
    const ojson& b = run.messages[i];
    if (a["ts"] != b["ts"] || !rank.count(a["type"]) || !rank.count(b["type"])) continue;
    EXPECT_LT(rank.at(a["type"]), rank.at(b["type"])) << a["type"] << " then " << b["type"];
  }
  // The welcome arrived in the same frame as a fast or slow message, or alone.
  EXPECT_TRUE(std::any_of(run.messages.begin(), run.messages.end(),
                          [&](const ojson& m) { return m["type"] == "welcome_event"; }));

  // The diagnostic picture: at most one per 100 ms of frame stamps.
  const std::int64_t span_ms =
      fast.back()["ts"].get<std::int64_t>() - fast.front()["ts"].get<std::int64_t>();
  EXPECT_GT(run.diag_pictures, 50);
  EXPECT_LE(run.diag_pictures, span_ms / 100 + 2) << span_ms;
  EXPECT_GE(run.health["frames_processed"].get<int>(), 195);
  EXPECT_TRUE(run.health["camera_ok"].get<bool>());
  // Never above the file's 25 fps; below it only when the machine is too busy
  // to read the file in time.
  EXPECT_LE(run.health["measured_fps"].get<double>(), 27.0);
  EXPECT_GT(run.health["measured_fps"].get<double>(), 10.0);
  for (const char* t : {"capture", "body", "main"}) {
    EXPECT_TRUE(run.health["threads"][t]["alive"].get<bool>()) << t;
  }
}

TEST(PipelineVideo, PointingClipMovesTheCursor) {
  if (!have_clips()) GTEST_SKIP() << "missing " << kVideos << " or " << kModels;
  // The first 200 frames (8 s) of a raised hand pointing up, in portrait.
  const ClipRun run = run_clip("raised_hand_signs_pointing_up.mp4", 620, 1080, 200);
  ASSERT_GT(run.cursor_moves.size(), 20u);
  double min_x = 1, max_x = 0, min_y = 1, max_y = 0;
  for (const auto& [x, y] : run.cursor_moves) {
    EXPECT_TRUE(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  EXPECT_GT(std::max(max_x - min_x, max_y - min_y), 0.02);  // it moves

  int engaged = 0;
  for (const ojson& m : run.of_type("pointer_fast")) {
    check_fast_message(m);
    const ojson& p = m["payload"];
    if (!p["pointer"]["engaged"].get<bool>()) continue;
    ++engaged;
    EXPECT_EQ(m["focus_mode"], "engaged");
    EXPECT_EQ(p["staged_engagement"]["ui_state"], "engaged");
    EXPECT_EQ(p["pointer"]["landmark_acquire_state"], "active");
  }
  EXPECT_GT(engaged, 10);
  // Every dispatched click has its click_event, with the same position.
  const auto events = run.of_type("click_event");
  ASSERT_EQ(events.size(), run.clicks.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["payload"]["cursor_x"].get<double>(), run.clicks[i].first);
    EXPECT_EQ(events[i]["payload"]["cursor_y"].get<double>(), run.clicks[i].second);
  }
}

// A UDP port on 127.0.0.1 that counts the datagrams it receives.
class UdpListener {
 public:
  UdpListener() {
    _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
    timeval tv{0, 1000};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpListener() { ::close(_fd); }
  int port() const { return _port; }
  int drain() {
    char buf[65536];
    int n = 0;
    while (::recv(_fd, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }

 private:
  int _fd;
  int _port = 0;
};

// A whole body raising both arms: the bone solve needs the hips in view.
TEST(PipelineVideo, BodyTrackingPathSendsBodyStateAndOsc) {
  if (!have_clips()) GTEST_SKIP() << "missing " << kVideos << " or " << kModels;
  UdpListener osc;
  ojson output_stats;
  const ClipRun run = run_clip(
      "fullbody_arms_raised_short.mp4", 576, 576, 100,
      [&](ojson& raw) {
        raw["body_landmarks_enabled"] = true;
        raw["body_hand_landmarks_enabled"] = true;
        raw["body_face_landmarks_enabled"] = true;
        raw["body_3d_enabled"] = true;
        raw["output"]["osc_enabled"] = true;
        raw["output"]["osc_host"] = "127.0.0.1";
        raw["output"]["osc_port"] = osc.port();
      },
      [&](EdgePipeline& p) { output_stats = p.get_output_stats(); });

  const auto states = run.of_type("body_state");
  // One per body cycle: about the camera's rate, half of it on a busy machine.
  ASSERT_GT(states.size(), 30u);
  int with_bones = 0, with_hands = 0, with_face = 0, valid = 0;
  std::int64_t prev = 0;
  for (const ojson& m : states) {
    EXPECT_GT(m["ts"].get<std::int64_t>(), prev);  // body stamps strictly increase
    prev = m["ts"].get<std::int64_t>();
    const ojson& p = m["payload"];
    EXPECT_EQ(keys(p).front(), "schema");
    EXPECT_EQ(keys(p).back(), "pose3d");
    with_bones += !p["bones"].empty();
    with_hands += !p["hands"].empty();
    with_face += p.contains("face");
    valid += p["pose3d"]["valid"].get<bool>();
    if (p.contains("face")) {
      EXPECT_EQ(p["face"]["blendshapes"].size(), 52u);
    }
    for (const ojson& kp : p["keypoints"]) {
      if (!kp.is_null()) {
        EXPECT_EQ(kp.size(), 4u);
      }
    }
  }
  const int cycles = static_cast<int>(states.size());
  EXPECT_GT(with_bones, cycles / 2) << with_bones << " of " << cycles;
  EXPECT_GT(with_hands, 10) << with_hands;
  EXPECT_GT(with_face, cycles / 2) << with_face << " of " << cycles;
  EXPECT_GT(valid, cycles / 2) << valid << " of " << cycles;
  // Nothing is dispatched from this path, and the fast messages say no hand is presented.
  EXPECT_TRUE(run.cursor_moves.empty());
  EXPECT_TRUE(run.clicks.empty());
  for (const ojson& m : run.of_type("pointer_fast")) {
    EXPECT_FALSE(m["payload"]["diagnostics"]["hand_presented"].get<bool>());
  }
  EXPECT_GT(output_stats["osc_packets"].get<long long>(), cycles / 2);
  EXPECT_GT(osc.drain(), cycles / 2);
  EXPECT_EQ(output_stats["last_error"], "");
}

}  // namespace
}  // namespace edge
