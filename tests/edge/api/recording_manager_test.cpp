// The Recording Studio's own rules on a scripted pipeline and clock: the take
// file byte for byte, the duration cap and its failure, the pipeline a take
// is bound to, the take list, the free-space probe and the settings.
#include <gtest/gtest.h>

#include <deque>

#include "tests/edge/api/recording_fixture.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using namespace edge::recording_testing;

// A pipeline whose recording hooks do what the test says.
class ScriptedPipeline : public RecordingPipeline {
 public:
  // The recorder is left unnamed and unused, so no video is ever written here; only the path, size
  // and rate the manager passes are kept for the tests to compare.
  void start_recording(std::shared_ptr<VideoFrameRecorder>, const std::string& path, int width,
                       int height, double fps) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (recording) throw RuntimeError("pipeline already in recording mode");
    recording = true;
    // std::to_string prints a double with six decimals, which is why a rate of 30 is expected as
    // "@30.000000".
    calls.push_back("start " + path + " " + std::to_string(width) + "x" + std::to_string(height) +
                    " @" + std::to_string(fps));
  }
  // A scripted error is thrown before anything changes, so recording stays true after a failed
  // stop and the next start on this pipeline would be refused until a test clears the flag.
  ojson stop_recording() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop_error) throw RuntimeError(*stop_error);
    if (!recording) throw RuntimeError("pipeline not in recording mode");
    recording = false;
    calls.push_back("stop");
    // The path is null on purpose of the script, yet the take file below still names the video:
    // the manager has to use the path it chose itself.
    return ojson{{"video_path", nullptr},
                 {"frames_written", stamps.size()},
                 {"frames_dropped", dropped},
                 {"frame_ts_ms", stamps}};
  }
  // The count is a fixed 7 while recording and 0 otherwise, so a status showing 7 must have been
  // read from a pipeline that is recording at that moment.
  ojson get_recording_state() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return ojson{{"recording", recording},
                 {"frames_written", recording ? 7 : 0},
                 {"frames_dropped", 0},
                 {"writer_open", false}};
  }
  std::optional<CameraProfile> get_setup_camera_profile() const override { return profile; }

  // Mutable so that the const get_recording_state() can lock it too.
  mutable std::mutex mutex;
  bool recording = false;
  // While this holds a text, each stop_recording() throws it; empty means that stops succeed.
  std::optional<std::string> stop_error;
  std::vector<long long> stamps;
  long long dropped = 0;
  std::optional<CameraProfile> profile;
  std::vector<std::string> calls;
};

// The rate is given as the integer 30, while the take file must show 30.0, so the setting has to
// pass through a double. The 60 s cap is long enough not to fire in tests that leave it alone.
ojson recording_section() {
  return ojson{{"width", 1920},        {"height", 1080},          {"fps", 30},
               {"max_duration_s", 60}, {"min_free_disk_mb", 100}, {"bench_geometry", "bench A"}};
}

// A wall clock that gives the listed values in turn, then keeps the last.
struct ScriptedClock {
  // The lock and the values are held by shared pointer because fn() copies the pointers, not the
  // data: a set() made after the manager was built still reaches the clock it holds.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<std::int64_t>> values = std::make_shared<std::deque<std::int64_t>>();
  // The list replaces whatever is left of the earlier one. It must hold at least one value, since
  // a reading takes front() without asking whether the queue is empty.
  void set(std::initializer_list<std::int64_t> v) {
    std::lock_guard<std::mutex> lock(*mutex);
    values->assign(v);
  }
  std::function<std::int64_t()> fn() const {
    return [m = mutex, v = values] {
      std::lock_guard<std::mutex> lock(*m);
      std::int64_t now = v->front();
      // The last value is never removed. With {5, 9} the readings are 5, 9, 9 and so on, so extra
      // readings at the end of a script do no harm.
      if (v->size() > 1) v->pop_front();
      return now;
    };
  }
};

struct Rig {
  TempFolder dir;
  std::shared_ptr<ScriptedPipeline> pipeline = std::make_shared<ScriptedPipeline>();
  ScriptedClock clock;
  RecordingEnv env;
  std::shared_ptr<EdgeConfig> cfg;

  // The default clock stands still at one instant, and the probe reports 2^40 bytes, which is
  // 1048576 MB and far above the 100 MB minimum. A test that wants another probe replaces
  // env.free_bytes before it calls manager(), which passes env on.
  explicit Rig(ojson section = recording_section()) {
    clock.set({1700000000000});
    env.wall_ms = clock.fn();
    env.free_bytes = [](const fs::path&) { return std::uintmax_t{1} << 40; };
    cfg = EdgeConfig::from_json(ojson{{"recording", std::move(section)}});
  }
  // Without a source the manager works on the rig's own pipeline; a test passes a source when the
  // pipeline in service has to change between takes.
  std::shared_ptr<RecordingManager> manager(PipelineSource current = {}) {
    return RecordingManager::create(*cfg, pipeline, dir.path(), std::move(current), env);
  }
  fs::path takes() const { return dir / "data/gestures/takes"; }
};

TEST(RecordingManager, TheTakeFileByteForByte) {
  Rig rig;
  rig.pipeline->stamps = {1700000000040, 1700000000073};
  rig.pipeline->dropped = 1;
  rig.pipeline->profile =
      CameraProfile{"Cam \u00e9", "046d", "085e", 1920, 1080, 30, ojson{{"link_mbps", 5000}}};
  auto m = rig.manager();
  // The take's name, its start, the status after the start, the end, the
  // status after the stop.
  rig.clock.set({1700000000123, 1700000000500, 1700000000749, 1700000012500, 1700000012500});
  // The readings are used up in order, so one more or one fewer reading of the clock inside
  // start() or stop() would shift the later ones and change the name, the start or the end.
  ojson started = m->start("wave");
  EXPECT_EQ(started["elapsed_s"].dump(), "0.2");  // 0.249 s, to one decimal
  EXPECT_EQ(started["frames_written"], 7);
  EXPECT_EQ(started["writer_open"], false);
  const fs::path video = rig.takes() / "wave" / "take_1700000000123.mp4";
  EXPECT_EQ(rig.pipeline->calls.at(0), "start " + video.string() + " 1920x1080 @30.000000");

  ojson stopped = m->stop();
  // The end less the start is 1700000012500 - 1700000000500 = 12000 ms, written as 12.0. The
  // take's name comes from the earlier reading, ...123, and so differs from start_ms.
  EXPECT_EQ(stopped["last_take"].dump(),
            R"({"take_id":"take_1700000000123","label":"wave","video_frames":2,)"
            R"("frames_dropped":1,"duration_s":12.0,"stop_reason":"operator"})");
  EXPECT_EQ(read_file(rig.takes() / "wave" / "take_1700000000123.json"),
            "{\n"
            "  \"id\": \"take_1700000000123\",\n"
            "  \"label\": \"wave\",\n"
            "  \"command\": \"\",\n"
            "  \"gesture_type\": \"video_first\",\n"
            "  \"start_ms\": 1700000000500,\n"
            "  \"end_ms\": 1700000012500,\n"
            "  \"duration_s\": 12.0,\n"
            "  \"stop_reason\": \"operator\",\n"
            "  \"video_path\": \"" +
                video.string() +
                "\",\n"
                "  \"video_frames\": 2,\n"
                "  \"frames_dropped\": 1,\n"
                "  \"frame_ts_ms\": [\n"
                "    1700000000040,\n"
                "    1700000000073\n"
                "  ],\n"
                "  \"recording\": {\n"
                "    \"width\": 1920,\n"
                "    \"height\": 1080,\n"
                "    \"fps\": 30.0,\n"
                "    \"recorder\": \"ziza-d5-recording-studio\"\n"
                "  },\n"
                "  \"camera_profile\": {\n"
                "    \"name\": \"Cam \\u00e9\",\n"
                "    \"vid\": \"046d\",\n"
                "    \"pid\": \"085e\",\n"
                "    \"capture_width\": 1920,\n"
                "    \"capture_height\": 1080,\n"
                "    \"fps\": 30,\n"
                "    \"usb\": {\n"
                "      \"link_mbps\": 5000\n"
                "    }\n"
                "  },\n"
                "  \"bench_geometry\": \"bench A\",\n"
                "  \"frames\": [],\n"
                "  \"needs_analysis\": true\n"
                "}");
  EXPECT_FALSE(fs::exists(rig.takes() / "wave" / "take_1700000000123.json.tmp"));
}

// Two takes run into the cap. The first stops normally; the second meets a stop that throws, which
// must leave the manager idle with the error on show.
TEST(RecordingManager, TheCapEndsATakeAndAFailedAutoStopIsShownUntilTheNextStart) {
  ojson section = recording_section();
  section["max_duration_s"] = 0.05;
  Rig rig(section);
  auto m = rig.manager();
  m->start("capped");
  ASSERT_TRUE(wait_until([&] { return m->status()["recording"] == false; }, 5.0));
  EXPECT_EQ(m->status()["last_take"]["stop_reason"], "max_duration");

  LogCapture log("edge.recording");
  rig.pipeline->stop_error = "camera gone";
  m->start("capped");
  ASSERT_TRUE(wait_until([&] { return m->status()["recording"] == false; }, 5.0));
  ojson status = m->status();
  // The pipeline still says it is recording, because its stop threw first. That status reports
  // false all the same shows that the manager's own state decides.
  EXPECT_EQ(status["error"], "auto-stop failed: camera gone");
  EXPECT_EQ(status["last_take"]["stop_reason"], "max_duration");  // the earlier take's
  EXPECT_TRUE(log.has("ERROR Recording auto-stop failed: camera gone"));
  EXPECT_THROW(m->stop(), RuntimeError);

  rig.pipeline->stop_error.reset();
  // The failed stop left the flag set; without this line the next start would fail with "pipeline
  // already in recording mode".
  rig.pipeline->recording = false;
  EXPECT_TRUE(m->start("again")["error"].is_null());
}

TEST(RecordingManager, AStoppedTakesCapNeverFires) {
  ojson section = recording_section();
  section["max_duration_s"] = 0.2;
  Rig rig(section);
  auto m = rig.manager();
  m->start("quick");
  m->stop();
  // The wait is twice the 0.2 s cap, so a timer that outlived its take would have gone off by now.
  // The two recorded calls are the start and the operator's stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(m->status()["last_take"]["stop_reason"], "operator");
  EXPECT_EQ(rig.pipeline->calls.size(), 2u);
}

TEST(RecordingManager, ATakeEndsOnThePipelineThatRecordedIt) {
  Rig rig;
  auto second = std::make_shared<ScriptedPipeline>();
  std::shared_ptr<RecordingPipeline> in_service = rig.pipeline;
  // The lambda holds in_service by reference, so each assignment below changes what the manager
  // gets the next time it asks for the pipeline.
  auto m = rig.manager([&] { return in_service; });
  m->start("one");
  in_service = second;  // a capture-mode change rebuilt the pipeline
  m->stop();
  EXPECT_EQ(rig.pipeline->calls.size(), 2u);
  EXPECT_TRUE(second->calls.empty());
  m->start("two");
  EXPECT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(m->status()["frames_written"], 7);  // read from the new one
  // With no pipeline in service, the running take must still be stopped on the one that started
  // it, while a new start has nothing to record on and throws.
  in_service = nullptr;
  m->stop();
  EXPECT_EQ(second->calls.size(), 2u);
  EXPECT_THROW(m->start("three"), RuntimeError);
  EXPECT_EQ(m->status()["recording"], false);
}

TEST(RecordingManager, TheTakeListReadsTheFolders) {
  Rig rig;
  auto m = rig.manager();
  // No take has been made, so the takes folder does not exist yet; that gives an empty list and
  // not an error.
  EXPECT_EQ(m->list_takes(), ojson::array());
  const fs::path t = rig.takes();
  // Only a take_*.json inside a label folder makes an entry. The stray file has no label folder,
  // notes.json lacks the prefix, take_300 is no JSON, and the video in c has no description beside
  // it.
  write_file(t / "stray.json", "{}");
  write_file(t / "b" / "take_200.json", "{}");
  write_file(t / "b" / "take_200.mp4", std::string(1310720, 'v'));  // 1.25 MB
  write_file(t / "b" / "take_100.json", "{}");
  write_file(t / "b" / "notes.json", "{}");
  write_file(t / "b" / "take_300.txt", "");
  write_file(t / "A" / "take_50.json", "{}");
  write_file(t / "A" / "take_50.mp4", std::string(1153434, 'v'));  // 1.1 MB
  write_file(t / "c" / "take_1.mp4", "");
  // Entries come sorted by label and then by take, though the files were written in another order.
  // A take without a video counts as 0.0, and 1310720 / 1048576 = 1.25 is a tie that one decimal
  // turns into 1.2.
  EXPECT_EQ(dump_wire(m->list_takes()),
            R"([{"label": "A", "take_id": "take_50", "video_mb": 1.1}, )"
            R"({"label": "b", "take_id": "take_100", "video_mb": 0.0}, )"
            R"({"label": "b", "take_id": "take_200", "video_mb": 1.2}])");
}

TEST(RecordingManager, FreeSpaceIsProbedOnTheNearestFolderThatExists) {
  Rig rig;
  auto probed = std::make_shared<std::vector<fs::path>>();
  bool fail = false;
  // The flag is captured by reference, so the probe can be made to fail after the manager has
  // already been given it.
  rig.env.free_bytes = [probed, &fail](const fs::path& p) -> std::uintmax_t {
    probed->push_back(p);
    if (fail) {
      throw fs::filesystem_error("cannot read", p, std::make_error_code(std::errc::io_error));
    }
    return 3 * 1048576u + 5;
  };
  auto m = rig.manager();
  // The probe reports 3145733 bytes, five more than 3 MB, and the remainder is dropped.
  EXPECT_EQ(m->status()["free_disk_mb"], 3);
  EXPECT_EQ(probed->back(), rig.dir.path());
  LogCapture log("edge.recording");
  fail = true;
  // A failing probe costs the status only this one value, which becomes null; status() itself does
  // not throw.
  EXPECT_TRUE(m->status()["free_disk_mb"].is_null());
  const fs::path& p = rig.dir.path();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARNING Disk-free probe failed on " + p.string() +
                                     ": filesystem error: cannot read: Input/output "
                                     "error [" +
                                     p.string() + "]"});
}

TEST(RecordingManager, EverySettingIsRequired) {
  edge::testing::expect_every_key_required(
      recording_section(), "recording", [](const ojson& section) {
        // The section comes from the helper, so the builder must make a fresh config on each call.
        // The pipeline may be null, as no take is started.
        auto cfg = EdgeConfig::from_json(ojson{{"recording", section}});
        RecordingManager::create(*cfg, nullptr, "/tmp");
      });
  auto cfg = EdgeConfig::from_json(ojson{{"camera", ojson::object()}});
  try {
    RecordingManager::create(*cfg, nullptr, "/tmp");
    FAIL() << "built without the section";
  } catch (const KeyError& e) {
    // The config was built from JSON in memory, so the message names <memory> where a file path
    // would otherwise tell the reader where to look.
    EXPECT_EQ(std::string(e.what()), "Config section missing: 'recording' not found in <memory>");
  }
}

TEST(RecordingManager, TheLabelRule) {
  const std::vector<std::string> ok = {"a", "Z9_-", std::string(64, 'x')};
  // The label becomes a folder name, so separators and ".." must not pass. The last entry needs
  // its length of 3 spelled out: as a plain C string it would end at the zero byte and become the
  // valid label "a".
  const std::vector<std::string> bad = {"",   std::string(65, 'x'),  "a.b", "a/b", "a b", "\u00e9",
                                        "..", std::string("a\0b", 3)};
  for (const auto& label : ok) EXPECT_TRUE(valid_label(label)) << label;
  for (const auto& label : bad) EXPECT_FALSE(valid_label(label)) << label;
}

}  // namespace
}  // namespace edge
