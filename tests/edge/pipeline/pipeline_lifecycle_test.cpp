// Start, run and stop on a scripted camera and scripted models: the threads,
// their heartbeats as health reports them, the fault roads that end a thread,
// and what `stop` releases.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "edge/camera/capture_device_video.h"
#include "edge/core/errors.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::ColonLogCapture;
using testing::count_prefix;
using testing::eventually;
using testing::has_line;
using testing::PipelineRig;
using testing::ScriptedCamera;

// A camera delivering about 100 frames a second.
void paced_camera(PipelineRig& rig) {
  // The sleep sits in the read callback, so it holds back whichever thread reads the camera and
  // not the frame loop directly. Tests call this before `build` and `start`, so the script is in
  // place when the camera is opened.
  rig.camera.script_for = [](int, int) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    s.on_read = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    return s;
  };
}

// A camera whose driver hangs in its sixth read until `release`.
struct HangingCamera {
  // The read callback holds its own copies of the future and of the counter's pointer, so it can
  // still run after this object is gone. Destroying an unfulfilled promise also makes its future
  // ready, so a test that leaves early on a failed ASSERT still frees the hanging read.
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

  explicit HangingCamera(PipelineRig& rig) {
    // A promise hands out its future once. It is taken here and shared, so that each script made
    // by the callback can copy it and wait on it.
    rig.camera.script_for = [released = gate->get_future().share(), reads = reads](int, int) {
      FakeCaptureScript s = ScriptedCamera::default_script();
      s.on_read = [released, reads] {
        // `fetch_add` returns the count before the addition: reads 1 to 5 see 0 to 4 and pass, the
        // sixth sees 5 and waits. The counter then stands at 6, which is why tests wait for `reads
        // > 5`. It is shared by all scripts, so a reopened camera does not hang a second time.
        if (reads->fetch_add(1) == 5) released.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      return s;
    };
  }
  // May be called once per camera; a second `set_value` on the same promise throws
  // `std::future_error`.
  void release() { gate->set_value(); }
};

int frames(EdgePipeline& p) { return p.get_health()["frames_processed"].get<int>(); }

// The nice value of each thread of this process, by thread name.
std::map<std::string, int> nice_by_thread_name() {
  // Threads that share a name overwrite each other here, so the map is only good for names used
  // once. Linux cuts thread names to 15 characters; the names looked up below are 12 or 13 long
  // and arrive whole.
  std::map<std::string, int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm_in(task.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    std::ifstream stat_in(task.path() / "stat");
    std::stringstream stat;
    stat << stat_in.rdbuf();
    // The name stands in parentheses and may itself hold spaces or a ')', so fields are counted
    // from the last ')' onwards, past it and the space behind it.
    const std::string text = stat.str();
    // After the name: state, then fields 4.. ; nice is field 19.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    // The first entry is field 3, the state, so field n sits at index n - 3 and nice, field 19, at
    // index 16.
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() > 16) out[comm] = std::stoi(f[16]);
  }
  return out;
}

// The cursor's threads, the body thread among them (its landmarks choose the
// presented wrist), run above the process's priority where the system allows
// a thread to raise itself.
TEST(PipelineLifecycle, TheCursorsThreadsRunAboveNormalWhereAllowed) {
  PipelineRig rig;
  paced_camera(rig);
  rig.build();
  // On Linux a thread id given to PRIO_PROCESS addresses that one thread. New threads inherit the
  // nice value of the thread that creates them, so this is the value the pipeline's threads begin
  // with.
  const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  bool allowed = false;
  // Raising priority needs a privilege the test machine may not grant, so it is tried first. The
  // trial runs on a throwaway thread: done here, it would shift this thread and with it the value
  // inherited by the pipeline's threads.
  std::thread probe([&] {
    allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), normal - 1) == 0;
  });
  probe.join();
  rig.pipeline->start();
  ASSERT_TRUE(eventually([&] { return frames(*rig.pipeline) >= 5; }, 10.0));
  // Read while the pipeline runs, because a thread's entry under /proc/self/task disappears when
  // the thread ends.
  const auto nice = nice_by_thread_name();
  rig.pipeline->stop();
  for (const char* name : {"EdgePipeline", "CameraCapture", "BodyDetector"}) {
    ASSERT_TRUE(nice.count(name)) << name;
    // With a normal value of 0 this expects -5 where raising is allowed and 0 where it is not. A
    // refusal must leave the threads running at their inherited priority.
    EXPECT_EQ(nice.at(name), allowed ? normal - 5 : normal) << name;
  }
}

TEST(PipelineLifecycle, HealthBeforeDuringAndAfter) {
  PipelineRig rig;
  paced_camera(rig);
  rig.build();
  // Comparing the dumped text rather than single values also pins the order of the keys and the
  // spelling of numbers, such as `0.0` for the rate.
  EXPECT_EQ(
      dump_wire(rig.pipeline->get_health()),
      "{\"threads\": {\"capture\": {\"age_ms\": null, \"alive\": false, \"fault\": null, "
      "\"last_error\": null}, \"body\": {\"age_ms\": null, \"alive\": false, \"fault\": null, "
      "\"last_error\": null}, \"main\": {\"age_ms\": null, \"alive\": false, \"fault\": null, "
      "\"last_error\": null}}, \"frames_processed\": 0, \"measured_fps\": 0.0, \"camera_ok\": "
      "false}");
  // Capture begins before `start`, otherwise the first lines logged by the new threads could be
  // missed.
  ColonLogCapture log("edge.pipeline");
  rig.pipeline->start();
  ASSERT_TRUE(eventually([&] { return frames(*rig.pipeline) > 20; }));
  const ojson running = rig.pipeline->get_health();
  for (const char* t : {"capture", "body", "main"}) {
    EXPECT_TRUE(running["threads"][t]["alive"].get<bool>()) << t;
    EXPECT_LT(running["threads"][t]["age_ms"].get<double>(), 1000.0) << t;
    EXPECT_TRUE(running["threads"][t]["fault"].is_null()) << t;
    EXPECT_TRUE(running["threads"][t]["last_error"].is_null()) << t;
  }
  EXPECT_TRUE(running["camera_ok"].get<bool>());
  EXPECT_GT(running["measured_fps"].get<double>(), 10.0);
  EXPECT_EQ(rig.message_types().at(0), "status");  // the first pass always sends one
  rig.pipeline->stop();
  // Health stays readable after `stop`. The heartbeats keep their last stamp, so the ages are
  // numbers here where they were null before the start, and a thread ended by `stop` carries no
  // fault.
  const ojson after = rig.pipeline->get_health();
  for (const char* t : {"capture", "body", "main"}) {
    EXPECT_FALSE(after["threads"][t]["alive"].get<bool>()) << t;
    EXPECT_FALSE(after["threads"][t]["age_ms"].is_null()) << t;
    EXPECT_TRUE(after["threads"][t]["fault"].is_null()) << t;  // stopped on purpose
  }
  const auto lines = log.lines();
  for (const char* line :
       {"INFO: Edge pipeline started", "INFO: Capture thread started",
        "INFO: Body backend: mediapipe, cadence 33 ms",
        "INFO: Edge pipeline running — camera 0 @ 1280x720", "INFO: Edge pipeline stopped"}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  // Everything loaded is closed, the camera released.
  EXPECT_EQ(rig.models.pose->close_count(), 1);
  EXPECT_EQ(rig.models.hand->close_count(), 3);
  EXPECT_EQ(rig.models.face->close_count(), 1);
  EXPECT_EQ(rig.core()._capture._cap, nullptr);
}

// The pose model is loaded on the frame loop's thread, not in the constructor, so `build` succeeds
// and the failure surfaces as the death of that thread. The capture thread does not depend on it
// and goes on delivering.
TEST(PipelineLifecycle, ABodyModelThatFailsToLoadEndsTheFrameLoopOnly) {
  PipelineRig rig;
  paced_camera(rig);
  rig.models.pose->fail_next_create("no pose model here");
  rig.build();
  ColonLogCapture log("edge.pipeline");
  rig.pipeline->start();
  ASSERT_TRUE(eventually([&] { return !rig.core()._thread.alive(); }));
  ASSERT_TRUE(eventually([&] { return rig.pipeline->get_health()["camera_ok"].get<bool>(); }));
  EXPECT_TRUE(has_line(log.lines(),
                       "ERROR: THREAD DIED: EdgePipeline\nRuntimeError: the 'mediapipe' body "
                       "backend failed to initialize -- see the error above. Change body_backend "
                       "on the Control page, or in data/config/edge_settings.json, to recover."));
  // Lets real time pass so that the ages separate: threads that never cycled must show more than
  // 250 ms, while the capture thread, stamping on each cycle, stays under 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ojson h = rig.pipeline->get_health();
  EXPECT_FALSE(h["threads"]["main"]["alive"].get<bool>());
  EXPECT_FALSE(h["threads"]["body"]["alive"].get<bool>());
  EXPECT_TRUE(h["threads"]["capture"]["alive"].get<bool>());
  // The loop and the body thread never cycled: their heartbeats age from start.
  EXPECT_GT(h["threads"]["main"]["age_ms"].get<double>(), 250.0);
  EXPECT_GT(h["threads"]["body"]["age_ms"].get<double>(), 250.0);
  EXPECT_LT(h["threads"]["capture"]["age_ms"].get<double>(), 100.0);
  EXPECT_EQ(h["frames_processed"], 0);
  EXPECT_EQ(h["threads"]["main"]["fault"],
            "The loop has ended: RuntimeError: the 'mediapipe' body backend failed to initialize "
            "-- see the error above. Change body_backend on the Control page, or in "
            "data/config/edge_settings.json, to recover.");
  EXPECT_EQ(h["threads"]["body"]["fault"], "Not started: the frame loop ended before starting it");
  EXPECT_TRUE(h["threads"]["capture"]["fault"].is_null());
  EXPECT_TRUE(rig.message_types().empty());  // no status without a frame loop
  rig.pipeline->stop();
}

TEST(PipelineLifecycle, LoopsThatRunButDeliverNothingAreFaultsWithTheCameraReason) {
  PipelineRig rig;
  // A camera that opens at another size than the configured 1280x720.
  rig.camera.script_for = [](int, int) {
    FakeCaptureScript s = ScriptedCamera::default_script(640, 480);
    // The camera refuses each property it is asked to set, so the request for 1280x720 leaves it
    // at 640x480 and the size check fails.
    s.on_set = [](int, double, FakeProps&) { return false; };
    return s;
  };
  // The clock moves only when the test moves it; the threads sleep for real.
  rig.build({}, false, [&rig](PipelineEnv& env) {
    env.monotonic = [&rig] { return rig.clock.now(); };
    rig.camera.clock = env.monotonic;
  });
  rig.pipeline->start();
  // Both waits are needed before the first health report: the body thread is started by the frame
  // loop, and the capture error exists only after a first attempt to open the camera.
  ASSERT_TRUE(eventually([&] { return rig.core()._body_thread._thread.alive(); }));
  ASSERT_TRUE(eventually([&] { return rig.core()._capture._capture_error.load() != nullptr; }));
  const ojson early = rig.pipeline->get_health();
  for (const char* t : {"capture", "body", "main"}) {
    EXPECT_TRUE(early["threads"][t]["fault"].is_null()) << t;  // not yet 3 s without
  }
  const std::string refused =
      "Camera negotiated 640x480 but config expects 1280x720 - refusing to run with mismatched "
      "geometry. Set camera.width/height to a mode this camera supports (Camera Setup -> "
      "Capture Format -> Probe camera).";
  EXPECT_EQ(early["threads"]["capture"]["last_error"], refused);

  // 3500 ms goes past the 3 s a loop may run without delivering. Real sleeping alone would not get
  // there, as health measures on the test's clock.
  rig.clock.advance_ms(3500);
  // Every loop stamps its heartbeat again within a back-off slice.
  ASSERT_TRUE(eventually([&] {
    const ojson h = rig.pipeline->get_health();
    for (const char* t : {"capture", "body", "main"}) {
      // Right after the jump the old stamps are 3500 ms old, which could be reported as loops that
      // stopped cycling. Waiting for fresh stamps leaves the missing delivery as the reason for
      // the faults checked below.
      if (h["threads"][t]["age_ms"].get<double>() > 1000.0) return false;
    }
    return true;
  }));
  const ojson h = rig.pipeline->get_health();
  EXPECT_EQ(h["threads"]["capture"]["fault"], "The camera delivers no frames: " + refused);
  EXPECT_EQ(h["threads"]["capture"]["last_error"], refused);
  EXPECT_EQ(h["threads"]["main"]["fault"], "No camera frames to process");
  EXPECT_EQ(h["threads"]["body"]["fault"], "No frames to infer on");
  for (const char* t : {"capture", "body", "main"}) {
    EXPECT_TRUE(h["threads"][t]["alive"].get<bool>()) << t;  // running, delivering nothing
  }
  EXPECT_FALSE(h["camera_ok"].get<bool>());
  rig.pipeline->stop();
}

// Counterpart to the test above: here the camera has delivered, and then one read never returns,
// so the heartbeat itself goes stale.
TEST(PipelineLifecycle, ALoopThatStopsCyclingIsAFault) {
  PipelineRig rig;
  HangingCamera camera(rig);
  rig.build({}, false,
            [&rig](PipelineEnv& env) { env.monotonic = [&rig] { return rig.clock.now(); }; });
  rig.pipeline->start();
  // More than five reads means the sixth has begun and the capture thread is about to block or
  // already blocked; the processed frame shows that the loop was working before.
  ASSERT_TRUE(eventually([&] { return camera.reads->load() > 5 && frames(*rig.pipeline) > 0; }));
  rig.clock.advance_ms(4000);
  // Gives the capture thread real time to settle in the blocked read. It cannot stamp again there,
  // so its age stays at the 4000 ms just added and is reported as 4.0 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const ojson h = rig.pipeline->get_health();
  EXPECT_EQ(h["threads"]["capture"]["fault"], "No cycle for 4.0 s");
  EXPECT_TRUE(h["threads"]["capture"]["last_error"].is_null());
  // Released before `stop`, which would otherwise wait its full 5 s for the capture thread.
  camera.release();
  rig.pipeline->stop();
}

TEST(PipelineLifecycle, TheGpuBackendWithoutItsStackEndsTheFrameLoopNamingIt) {
  PipelineRig rig;
  paced_camera(rig);
  rig.build([](ojson& raw) { raw["body_backend"] = "rtmw"; });
  ColonLogCapture log("edge.pipeline");
  rig.pipeline->start();
  ASSERT_TRUE(eventually([&] { return !rig.core()._thread.alive(); }));
  // The rest of the message is left open; the prefix is enough to name the backend, and the count
  // of 1 shows that the death is logged once.
  EXPECT_EQ(count_prefix(log.lines(),
                         "ERROR: THREAD DIED: EdgePipeline\nRuntimeError: the 'rtmw' body backend "
                         "failed to initialize"),
            1);
  EXPECT_EQ(rig.models.hand->created().size(), 0u);  // the hand models were never loaded
  rig.pipeline->stop();
}

TEST(PipelineLifecycle, AFailingPassIsSkippedAndARunOfThemEndsTheLoop) {
  // One failure must be survived; a million stands for failing on each call the loop can make
  // before it gives up.
  for (int fail_for : {1, 1000000}) {
    PipelineRig rig;
    paced_camera(rig);
    auto calls = std::make_shared<std::atomic<int>>(0);
    rig.build([](ojson& raw) { raw["pipeline"]["max_failed_passes"] = 3; });
    // Replace the broadcast callback by one that fails for its first calls.
    rig.core()._on_broadcast = [calls, fail_for](const ojson&) {
      // With `fail_for` at 1 the first call sees 0 and throws, the second sees 1 and passes. The
      // callback is replaced before `start`, while no pipeline thread can be reading it.
      if (calls->fetch_add(1) < fail_for) throw RuntimeError("hub gone");
    };
    ColonLogCapture log("edge.pipeline");
    rig.pipeline->start();
    if (fail_for == 1) {
      ASSERT_TRUE(eventually([&] { return frames(*rig.pipeline) > 10; }));
      EXPECT_TRUE(rig.core()._thread.alive());
      EXPECT_EQ(count_prefix(log.lines(),
                             "ERROR: Frame loop pass failed at status: RuntimeError: "
                             "hub gone"),
                1);
    } else {
      ASSERT_TRUE(eventually([&] { return !rig.core()._thread.alive(); }));
      const auto lines = log.lines();
      // The prefix ends in "failed at ", so it counts the three failed passes and not the closing
      // "failed on 3 passes" line.
      EXPECT_EQ(count_prefix(lines, "ERROR: Frame loop pass failed at "), 3);
      EXPECT_TRUE(has_line(lines, "ERROR: Frame loop failed on 3 passes in a row; it ends"));
      EXPECT_EQ(count_prefix(lines, "ERROR: THREAD DIED: EdgePipeline\nRuntimeError: hub gone"), 1);
      EXPECT_FALSE(rig.pipeline->get_health()["threads"]["main"]["alive"].get<bool>());
      // The body thread was started before the passes began failing, and the end of the frame loop
      // does not take it down.
      EXPECT_TRUE(rig.pipeline->get_health()["threads"]["body"]["alive"].get<bool>());
    }
    rig.pipeline->stop();
  }
}

TEST(PipelineLifecycle, TheDeveloperVariableMakesAVideoFileTheCamera) {
  const std::string clip =
      std::string(QM_SHARED_DIR) + "/testdata/videos/person_raises_hand_thumbs_up_720p.mp4";
  if (!std::filesystem::exists(clip)) GTEST_SKIP() << "missing " << clip;
  // The variable is set around the construction alone: the constructor picks the camera, and
  // clearing it before `start` keeps it from reaching later tests.
  setenv(kCameraFileVariable, clip.c_str(), 1);
  testing::TempDir root;
  testing::FakeModels models;
  auto cfg = testing::config_at(testing::shipped_settings(), root.path());
  PipelineEnv env;  // the camera left to the environment
  models.into(env);
  EdgePipeline pipeline(*cfg, nullptr, nullptr, nullptr, nullptr, nullptr, env);
  unsetenv(kCameraFileVariable);
  ColonLogCapture log("edge.pipeline");
  pipeline.start();
  // EXPECT rather than ASSERT, so that the pipeline is stopped even when no frames arrive.
  EXPECT_TRUE(eventually([&] { return frames(pipeline) > 5; }));
  pipeline.stop();
  EXPECT_TRUE(
      has_line(log.lines(),
               "INFO: Camera opened: index=0 port=None 1280x720 @ 25fps requested (delivery "
               "is measured in TIMING) [avc1]"));
}

TEST(PipelineLifecycle, StopLeavesAStuckThreadItsCamera) {
  PipelineRig rig;
  HangingCamera camera(rig);
  rig.build();
  ColonLogCapture log("edge.pipeline");
  rig.pipeline->start();
  ASSERT_TRUE(eventually([&] { return camera.reads->load() > 5; }));
  // Returns although the capture thread is still inside its read: `stop` gives up on that thread
  // after 5 s and releases what belongs to the others.
  rig.pipeline->stop();
  EXPECT_TRUE(has_line(log.lines(),
                       "WARNING: Edge pipeline stop: CameraCapture did not end within 5 s; its "
                       "camera and models are left to it"));
  EXPECT_NE(rig.core()._capture._cap, nullptr);  // not released under the running read
  EXPECT_EQ(rig.models.pose->close_count(), 1);  // what ended is closed
  camera.release();
  // The thread still uses the pipeline's members, so the test waits for it to end before the rig
  // is destroyed.
  EXPECT_TRUE(eventually([&] { return !rig.core()._capture._capture_thread.alive(); }));
}

}  // namespace
}  // namespace edge
