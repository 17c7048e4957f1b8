// What the pipeline tests share: the shipped settings as one merged record,
// scripted models, a scripted camera seen through the capture layer's seams,
// and a clock that only moves when the code under test sleeps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "edge/camera/capture_device_fake.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/pipeline/pipeline.h"
#include "edge/pipeline/pipeline_internal.h"
#include "tests/testing/camera_fixtures.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge::testing {

inline ojson read_json(const std::filesystem::path& p) {
  return parse_json(read_file(p), p.string());
}

// The shipped operator defaults with the factory tuning laid over them.
inline ojson shipped_settings() {
  const std::filesystem::path root = QM_SOURCE_DIR;
  ojson raw = read_json(root / "edge/config/edge_settings.json");
  ojson tuning = read_json(root / "edge/config/tuning.json");
  for (auto& item : tuning.items()) {
    raw[item.key()] = item.value();
  }
  return raw;
}

inline InstallPaths paths_at(const std::filesystem::path& root) {
  return compute_paths(root, false, true, false, root / "home");
}

// A settings record over `raw` whose install root is `root`.
inline std::shared_ptr<EdgeConfig> config_at(ojson raw, const std::filesystem::path& root) {
  return EdgeConfig::from_json(std::move(raw), paths_at(root));
}

// Scripted pose, hand and face models (no model file is read).
struct FakeModels {
  std::shared_ptr<vision::tasks::PoseLandmarkerScript> pose =
      std::make_shared<vision::tasks::PoseLandmarkerScript>();
  std::shared_ptr<vision::tasks::HandLandmarkerScript> hand =
      std::make_shared<vision::tasks::HandLandmarkerScript>();
  std::shared_ptr<vision::tasks::FaceLandmarkerScript> face =
      std::make_shared<vision::tasks::FaceLandmarkerScript>();

  void into(PipelineEnv& env) const {
    env.pose_factory = vision::tasks::fake_pose_landmarker_factory(pose);
    env.hand_factory = vision::tasks::fake_hand_landmarker_factory(hand);
    env.face_factory = vision::tasks::fake_face_landmarker_factory(face);
  }
};

// Monotonic time in whole milliseconds that moves only when slept; a test
// sets `on_sleep` to act at a given moment (stop the loop, unplug the camera).
class FakeClock {
 public:
  double now() const { return static_cast<double>(_ms.load()) / 1000.0; }
  void sleep(double s) {
    _ms.fetch_add(static_cast<std::int64_t>(std::llround(s * 1000.0)));
    if (on_sleep) on_sleep(now());
  }
  void advance_ms(std::int64_t ms) { _ms.fetch_add(ms); }
  std::function<void(double now)> on_sleep;

  void into(PipelineEnv& env) {
    env.monotonic = [this] { return now(); };
    env.sleep = [this](double s) { sleep(s); };
  }

 private:
  std::atomic<std::int64_t> _ms{1000000};
};

// A camera behind the capture layer's two seams: which cameras are listed,
// and what each open gives. Thread-safe, so a running pipeline can use it
// while a test changes it.
class ScriptedCamera {
 public:
  struct Open {
    int index;
    double at;  // the clock when it was asked
  };

  std::mutex mutex;
  std::vector<CameraRow> rows{CameraRow{"046d", "085c", "Test Cam", 0, std::nullopt}};
  bool enumerate_throws = false;
  // Per open: the device's script (default: opens, 1280x720, delivers).
  std::function<FakeCaptureScript(int open_number, int index)> script_for;
  std::vector<Open> opens;
  std::vector<double> enumerations;
  std::function<double()> clock = [] { return 0.0; };

  void into(PipelineEnv& env) {
    env.enumerate = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      enumerations.push_back(clock());
      if (enumerate_throws) throw RuntimeError("enumeration exploded");
      return rows;
    };
    env.open = [this](int index, int /*api*/) -> std::unique_ptr<CaptureDevice> {
      FakeCaptureScript script;
      {
        std::lock_guard<std::mutex> lock(mutex);
        const int n = static_cast<int>(opens.size());
        opens.push_back(Open{index, clock()});
        script = script_for ? script_for(n, index) : default_script();
      }
      return std::make_unique<FakeCaptureDevice>(std::move(script));
    };
  }

  static FakeCaptureScript default_script(int width = 1280, int height = 720) {
    FakeCaptureScript s;
    s.props[cv::CAP_PROP_FRAME_WIDTH] = width;
    s.props[cv::CAP_PROP_FRAME_HEIGHT] = height;
    s.props[cv::CAP_PROP_FPS] = 30;
    s.props[cv::CAP_PROP_FOURCC] = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    return s;
  }

  std::vector<Open> opens_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return opens;
  }
};

// A pipeline over the shipped settings (changed by `edit`), scripted models
// and a scripted camera, rooted in a temporary folder.
struct PipelineRig {
  TempDir root;
  FakeModels models;
  ScriptedCamera camera;
  FakeClock clock;
  std::mutex messages_mutex;
  std::vector<ojson> messages;
  std::shared_ptr<EdgeConfig> cfg;
  std::unique_ptr<EdgePipeline> pipeline;

  // `fake_clock`: the pipeline's monotonic clock and sleeps are the fake one.
  void build(const std::function<void(ojson&)>& edit = {}, bool fake_clock = false,
             std::function<void(PipelineEnv&)> env_edit = {}) {
    ojson raw = shipped_settings();
    if (edit) edit(raw);
    cfg = config_at(raw, root.path());
    PipelineEnv env;
    models.into(env);
    camera.into(env);
    if (fake_clock) {
      clock.into(env);
      camera.clock = [this] { return clock.now(); };
    }
    if (env_edit) env_edit(env);
    pipeline = std::make_unique<EdgePipeline>(
        *cfg,
        [this](const ojson& m) {
          std::lock_guard<std::mutex> lock(messages_mutex);
          messages.push_back(m);
        },
        nullptr, nullptr, nullptr, nullptr, std::move(env));
  }

  PipelineCore& core() { return pipeline->core(); }

  std::vector<ojson> messages_copy() {
    std::lock_guard<std::mutex> lock(messages_mutex);
    return messages;
  }
  std::vector<std::string> message_types() {
    std::vector<std::string> out;
    for (const ojson& m : messages_copy()) out.push_back(m.at("type").get<std::string>());
    return out;
  }
  void clear_messages() {
    std::lock_guard<std::mutex> lock(messages_mutex);
    messages.clear();
  }
};

// Waits (real time) until `done` holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l == text) return true;
  }
  return false;
}

inline int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace edge::testing
