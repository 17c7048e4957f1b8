/*
 * Runs the format probe against scripted fake cameras, then checks the JSON store that keeps its
 * results. The FormatProbe fixture puts a fake opener and a stepping clock into ProbeEnv, so a
 * probe needs neither hardware nor real waiting, and it gathers the progress callbacks for
 * comparison. Most expectations rest on what the fake answers after a set call, not on what was
 * requested. The ModesStore tests write to a temporary directory and read the file back, and the
 * last of them chains the two halves: probe, save, load.
 */
#include "edge/camera/camera_formats.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "edge/camera/capture_device_fake.h"
#include "edge/core/errors.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

using edge::testing::read_file;
using edge::testing::TempDir;
using edge::testing::write_file;

// Packs four characters with the first in the lowest byte, as a double because capture properties
// are doubles. "MJPG" gives 0x47504A4D, which is 1196444237. The argument must have at least three
// characters before its terminator, since c[3] is read unconditionally.
double fourcc(const char* c) {
  return static_cast<double>(c[0] | (c[1] << 8) | (c[2] << 16) | (c[3] << 24));
}

// One progress callback. The defaulted equality lets a test compare a whole sequence of reports at
// once.
struct Report {
  std::string message;
  int done, total;
  bool operator==(const Report&) const = default;
};

// Runs probes against a fake camera on a clock that moves a quarter second
// per look, so the first-frame wait ends after a dozen reads.
class FormatProbe : public ::testing::Test {
 protected:
  // Probes camera index 1. Both the clock and the reports carry over between calls in one test, so
  // a second run appends to the first one's reports unless they are cleared.
  std::vector<CaptureMode> run(FakeCamera& camera, const std::string& backend = "v4l2") {
    ProbeEnv env;
    env.open = camera.opener();
    env.monotonic = [this] { return clock += 0.25; };
    return probe_formats(
        1, backend,
        [this](const std::string& m, int d, int t) {
          reports.push_back({m, d, t});
        },
        env);
  }
  // A camera that answers any request with the same mode: the set call succeeds, but the read-back
  // still gives these values.
  static FakeCaptureScript fixed_mode(int w, int h, double fps, const char* code) {
    FakeCaptureScript s;
    s.props = {{cv::CAP_PROP_FRAME_WIDTH, w},
               {cv::CAP_PROP_FRAME_HEIGHT, h},
               {cv::CAP_PROP_FPS, fps},
               {cv::CAP_PROP_FOURCC, fourcc(code)}};
    s.on_set = [](int, double, FakeProps&) { return true; };  // accepts, changes nothing
    return s;
  }
  double clock = 0.0;
  std::vector<Report> reports;
};

TEST_F(FormatProbe, CameraWithOneModeYieldsOneRecord) {
  FakeCamera camera(fixed_mode(640, 480, 30.0, "YUY2"));
  auto modes = run(camera);
  // Whatever size or rate is requested, the read-back is 640x480 at 30, and equal records collapse
  // into one.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(dump_wire(modes[0].to_json()),
            "{\"width\": 640, \"height\": 480, \"fps\": 30.0, \"fps_measured\": null, "
            "\"fourcc\": \"YUY2\"}");
  // One open per candidate size. Finding a mode already known does not end the probe early.
  EXPECT_EQ(camera.opens.size(), 7u);
  EXPECT_EQ(camera.opens[0], std::make_pair(1, static_cast<int>(cv::CAP_V4L2)));
  EXPECT_EQ(reports.back(), (Report{"done: 1 distinct mode(s)", 7, 7}));
}

TEST_F(FormatProbe, ReportsOfACameraThatDeliversOnlyAt640x480) {
  FakeCaptureScript s;
  s.props[cv::CAP_PROP_FOURCC] = fourcc("MJPG");
  // at() throws for a missing key and the script sets no width, so the probe has to request a size
  // before it reads the first frame.
  s.delivers = [](const FakeProps& p) { return p.at(cv::CAP_PROP_FRAME_WIDTH) == 640; };
  FakeCamera camera(s);
  auto modes = run(camera);
  std::vector<Report> want = {{"testing 320x240 (1/7)", 0, 7},
                              {"320x240: no frames delivered, skipped", 0, 7},
                              {"testing 640x480 (2/7)", 1, 7},
                              {"640x480: delivering", 1, 7}};
  // The candidates after the first two. At i = 0, 800x600 is the third of seven with two finished,
  // hence "(3/7)" and a done count of 2.
  const char* later[] = {"800x600", "1280x720", "1920x1080", "2560x1440", "3840x2160"};
  for (int i = 0; i < 5; ++i) {
    want.push_back(
        {"testing " + std::string(later[i]) + " (" + std::to_string(i + 3) + "/7)", i + 2, 7});
    want.push_back({std::string(later[i]) + ": no frames delivered, skipped", i + 2, 7});
  }
  want.push_back({"done: 3 distinct mode(s)", 7, 7});
  EXPECT_EQ(reports, want);
  // The fake keeps each requested rate, so the one delivering size gives three records, for 24, 30
  // and 60 fps.
  EXPECT_EQ(modes,
            (std::vector<CaptureMode>{
                {640, 480, 24.0, "MJPG"}, {640, 480, 30.0, "MJPG"}, {640, 480, 60.0, "MJPG"}}));

  // Every handle released; never a FOURCC or buffer-size request, never a
  // frame read once a frame rate was asked for.
  int releases = 0;
  // Tracks the current handle only. It is cleared at each release, because the next handle reads
  // its first frame before any rate is requested.
  bool fps_asked = false;
  for (const auto& call : *camera.log) {
    if (call.kind == FakeCaptureCall::kSet) {
      EXPECT_TRUE(call.prop == cv::CAP_PROP_FRAME_WIDTH || call.prop == cv::CAP_PROP_FRAME_HEIGHT ||
                  call.prop == cv::CAP_PROP_FPS);
      fps_asked = fps_asked || call.prop == cv::CAP_PROP_FPS;
    }
    if (call.kind == FakeCaptureCall::kRead) {
      EXPECT_FALSE(fps_asked);
    }
    if (call.kind == FakeCaptureCall::kRelease) {
      ++releases;
      fps_asked = false;
    }
  }
  // The six sizes that delivered nothing must give their handles back too.
  EXPECT_EQ(releases, 7);
}

TEST_F(FormatProbe, NegotiatedSizesAndRatesAreWhatGetsRecorded) {
  // Sizes snap to the nearest the camera has; 60 fps is answered with 30.
  FakeCaptureScript s;
  s.props[cv::CAP_PROP_FOURCC] = fourcc("MJPG");
  // The height is derived from the width already stored, so this script relies on width being set
  // first. A request for 320x240 becomes 640x480, and 800x600 becomes 1280x720.
  s.on_set = [](int prop, double v, FakeProps& p) {
    if (prop == cv::CAP_PROP_FRAME_WIDTH) p[prop] = v <= 640 ? 640 : 1280;
    if (prop == cv::CAP_PROP_FRAME_HEIGHT) p[prop] = p[cv::CAP_PROP_FRAME_WIDTH] == 640 ? 480 : 720;
    if (prop == cv::CAP_PROP_FPS) p[prop] = v > 30 ? 29.97 : v;
    return true;
  };
  FakeCamera camera(s);
  auto modes = run(camera);
  // Seven requested sizes fall onto two, with three rates each. The 29.97 answer to the 60 fps
  // request sorts between 24 and 30, so order follows the recorded rate and not the order of
  // requests.
  EXPECT_EQ(modes, (std::vector<CaptureMode>{{640, 480, 24.0, "MJPG"},
                                             {640, 480, 29.97, "MJPG"},
                                             {640, 480, 30.0, "MJPG"},
                                             {1280, 720, 24.0, "MJPG"},
                                             {1280, 720, 29.97, "MJPG"},
                                             {1280, 720, 30.0, "MJPG"}}));
}

TEST_F(FormatProbe, SortIsStableAcrossFourccs) {
  // The 320x240 request comes back as 640x480 MJPG, the 640x480 one as YUY2.
  FakeCamera camera([](int open) {
    FakeCaptureScript s;
    s.opens = open < 3;
    s.on_set = [open](int prop, double v, FakeProps& p) {
      if (prop == cv::CAP_PROP_FRAME_WIDTH || prop == cv::CAP_PROP_FRAME_HEIGHT) {
        p[prop] =
            prop == cv::CAP_PROP_FRAME_WIDTH ? (open == 2 ? 1280 : 640) : (open == 2 ? 720 : 480);
      }
      // The third open answers 24 to any rate, so its three requests merge into a single 1280x720
      // record.
      if (prop == cv::CAP_PROP_FPS) p[prop] = open == 2 ? 24 : v;
      p[cv::CAP_PROP_FOURCC] = fourcc(open == 1 ? "YUY2" : "MJPG");
      return true;
    };
    return s;
  });
  auto modes = run(camera);
  // Where size and rate are equal, the records keep the order in which they were found: MJPG from
  // open 0, then YUY2 from open 1.
  EXPECT_EQ(modes, (std::vector<CaptureMode>{{640, 480, 24.0, "MJPG"},
                                             {640, 480, 24.0, "YUY2"},
                                             {640, 480, 30.0, "MJPG"},
                                             {640, 480, 30.0, "YUY2"},
                                             {640, 480, 60.0, "MJPG"},
                                             {640, 480, 60.0, "YUY2"},
                                             {1280, 720, 24.0, "MJPG"}}));
}

TEST_F(FormatProbe, MissingRateIsListedAsZeroAndZeroSizeIsNot) {
  FakeCaptureScript s = fixed_mode(640, 480, 0.0, "YUY2");
  s.on_set = [](int prop, double v, FakeProps& p) {
    // Asking for 60 fps makes the width read back as 0, so that record is dropped. The requests
    // for 24 and 30 both read 640x480 at 0.0 and merge into the one expected record.
    if (prop == cv::CAP_PROP_FPS && v == 60) p[cv::CAP_PROP_FRAME_WIDTH] = 0;
    if (prop == cv::CAP_PROP_FPS && v == 24) p[cv::CAP_PROP_FRAME_WIDTH] = 640;
    return true;
  };
  FakeCamera camera(s);
  EXPECT_EQ(run(camera), (std::vector<CaptureMode>{{640, 480, 0.0, "YUY2"}}));
  // A NaN rate has to be turned into 0.0 before records are compared, since NaN is not equal even
  // to itself.
  FakeCamera no_number(fixed_mode(640, 480, std::nan(""), "YUY2"));
  EXPECT_EQ(run(no_number), (std::vector<CaptureMode>{{640, 480, 0.0, "YUY2"}}));
}

TEST_F(FormatProbe, NoCameraAndNoFrames) {
  FakeCaptureScript unplugged;
  unplugged.opens = false;
  FakeCamera none(unplugged);
  try {
    run(none, "dshow");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Format probe found no working mode on camera index 1 backend 'dshow' (7 of 7 opens "
              "failed). The camera may be unplugged, held open by another process, or refusing "
              "this backend.");
  }
  // A failed open leaves just its "testing" report, with no outcome line, and no "done" line
  // follows when the probe ends in an error.
  EXPECT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports.back(), (Report{"testing 3840x2160 (7/7)", 6, 7}));
  EXPECT_TRUE(none.log->empty());  // nothing done with a handle that did not open

  // The fixture is still holding the seven reports of the first run.
  reports.clear();
  FakeCaptureScript silent;
  silent.delivers = [](const FakeProps&) { return false; };
  FakeCamera mute(silent);
  try {
    run(mute);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    // The count of failed opens tells a camera that opens but stays silent from one that cannot be
    // opened.
    EXPECT_NE(std::string(e.what()).find("(0 of 7 opens failed)"), std::string::npos);
  }
  // Two reports per size here, "testing" and "skipped", because each open succeeded.
  ASSERT_EQ(reports.size(), 14u);
  EXPECT_EQ(reports[13], (Report{"3840x2160: no frames delivered, skipped", 6, 7}));
}

TEST_F(FormatProbe, BackEndErrorReleasesTheHandleAndPassesOn) {
  FakeCaptureScript s;
  // The error strikes after a successful open, while the negotiated mode is being read back.
  s.get_throws[cv::CAP_PROP_FOURCC] = "driver crashed";
  FakeCamera camera(s);
  EXPECT_THROW(run(camera), RuntimeError);
  ASSERT_FALSE(camera.log->empty());
  EXPECT_EQ(camera.log->back().kind, FakeCaptureCall::kRelease);
  // The error ends the probe at the first size instead of being treated as a size to skip.
  EXPECT_EQ(camera.opens.size(), 1u);
}

TEST_F(FormatProbe, UnknownBackendOpensNothing) {
  FakeCamera camera(FakeCaptureScript{});
  try {
    run(camera, "mjpeg");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "backend 'mjpeg' is not a valid backend. Must be one of ['dshow', 'msmf', 'v4l2'].");
  }
  // Names are matched with their case, and the check comes before any open or report.
  EXPECT_THROW(run(camera, "V4L2"), ValueError);
  EXPECT_TRUE(camera.opens.empty());
  EXPECT_TRUE(reports.empty());
}

// The first look at the clock returns 100.5 and sets the deadline at 103.5, which leaves room for
// five reads.
TEST(FirstFrame, WaitsThreeSecondsOfTheClock) {
  FakeCaptureScript late;
  int reads = 0;
  late.on_read = [&] { ++reads; };
  // The frame comes on the fifth read, the last one that fits before the deadline.
  late.delivers = [&](const FakeProps&) { return reads >= 5; };
  double t = 100.0;
  auto clock = [&] { return t += 0.5; };
  FakeCaptureDevice dev(late);
  EXPECT_TRUE(_first_frame_arrives(dev, clock));
  // Starting at -100 keeps the count below 5, so no read delivers, while the number of reads made
  // can still be told from it.
  reads = -100;
  t = 100.0;
  EXPECT_FALSE(_first_frame_arrives(dev, clock));
  EXPECT_EQ(reads, -100 + 5);  // looks at 101.0 .. 103.0 read; the deadline is 103.5
}

TEST(Fourcc, DecodesPrintableCodesOnly) {
  EXPECT_EQ(_fourcc_str(fourcc("MJPG")), "MJPG");
  EXPECT_EQ(_fourcc_str(0.0), "");
  // Zero bytes above the last character are dropped, so a two-character code comes out as two
  // characters.
  EXPECT_EQ(_fourcc_str('Y' | ('8' << 8)), "Y8");
  // Padding spaces are trimmed at the end and, in the next case, at the front.
  EXPECT_EQ(_fourcc_str('Y' | ('8' << 8) | (' ' << 16)), "Y8");
  EXPECT_EQ(_fourcc_str(' ' | ('Y' << 8) | ('8' << 16)), "Y8");
  // One byte outside printable ASCII voids the whole code; the readable letters around it are not
  // returned.
  EXPECT_EQ(_fourcc_str('M' | (0xC3 << 8) | ('P' << 16) | ('G' << 24)), "");
  EXPECT_EQ(_fourcc_str(-1.0), "");
  // The fraction is cut off, not rounded: rounding 0.7 up would turn the first letter from M into
  // N.
  EXPECT_EQ(_fourcc_str(fourcc("MJPG") + 0.7), "MJPG");
  EXPECT_EQ(_fourcc_str(std::nan("")), "");
}

TEST(BenchReport, ListsModesWithTheRateInGeneralForm) {
  EXPECT_EQ(
      _bench_report({{640, 480, 0.0, "YUY2"}, {1280, 720, 29.97, "MJPG"}, {1920, 1080, 30.0, ""}},
                    0, "dshow"),
      "\n3 distinct mode(s) on index 0 (dshow):\n"
      "  640x480 @ 0 fps  [YUY2]\n"
      "  1280x720 @ 29.97 fps  [MJPG]\n"
      "  1920x1080 @ 30 fps  []\n");
}

class ModesStore : public ::testing::Test {
 protected:
  // The parent directories do not exist at first, so the first save has to create them.
  std::filesystem::path path() const { return tmp / "data/config/camera_modes.json"; }
  TempDir tmp;
  std::vector<CaptureMode> one = {{640, 480, 30.0, "YUY2"}};
  std::vector<CaptureMode> two = {{1280, 720, 29.97, "MJPG"}, {1920, 1080, 30.0, "MJPG"}};
};

TEST_F(ModesStore, FileFormAndCameraOrder) {
  // A file that does not exist loads as an empty table, whereas one that exists but is empty is an
  // error.
  EXPECT_EQ(load_modes_store(path()), ojson::object());
  save_camera_modes(path(), "0c45:636d", "USB camera 0c45:636d", one, 1000);
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"0c45:636d\": {\n"
            "    \"name\": \"USB camera 0c45:636d\",\n"
            "    \"ts_ms\": 1000,\n"
            "    \"modes\": [\n"
            "      {\n"
            "        \"width\": 640,\n"
            "        \"height\": 480,\n"
            "        \"fps\": 30.0,\n"
            "        \"fps_measured\": null,\n"
            "        \"fourcc\": \"YUY2\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // The temporary used for writing must not be left beside the finished table.
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".tmp"));

  save_camera_modes(path(), "2e1a:4c04", "Insta360 Link 2 \xC2\xB7 front", two, 2000);
  // Saving a known camera again replaces its entry in place, so it stays ahead of the camera added
  // after it.
  save_camera_modes(path(), "0c45:636d", "USB camera 0c45:636d", two, 3000);
  ojson store = load_modes_store(path());
  std::vector<std::string> keys;
  for (auto it = store.begin(); it != store.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"0c45:636d", "2e1a:4c04"}));
  EXPECT_EQ(store["0c45:636d"]["ts_ms"], 3000);
  EXPECT_EQ(store["0c45:636d"]["modes"].size(), 2u);
  EXPECT_EQ(store["2e1a:4c04"]["ts_ms"], 2000);
  EXPECT_NE(read_file(path()).find("Insta360 Link 2 \\u00b7 front"), std::string::npos);
}

TEST_F(ModesStore, UnreadableStoreIsAnErrorAndIsNeverOverwritten) {
  write_file(path(), "");
  EXPECT_THROW(load_modes_store(path()), ValueError);
  // A save loads the existing table first, so a table that cannot be parsed stops it before
  // anything is written.
  EXPECT_THROW(save_camera_modes(path(), "0c45:636d", "cam", one), ValueError);
  EXPECT_EQ(read_file(path()), "");
  // Valid JSON is not enough; the top level has to be an object keyed by camera.
  write_file(path(), "[1, 2]");
  EXPECT_THROW(save_camera_modes(path(), "0c45:636d", "cam", one), ValueError);
  EXPECT_EQ(read_file(path()), "[1, 2]");
}

TEST_F(ModesStore, InterruptedSaveLeavesTheOldTableWhole) {
  save_camera_modes(path(), "0c45:636d", "cam", one, 1000);
  const std::string before = read_file(path());
  // A directory at that path makes opening the temporary as a file fail, before the real table is
  // touched.
  std::filesystem::create_directories(path().string() + ".tmp");  // the temporary cannot be written
  EXPECT_ANY_THROW(save_camera_modes(path(), "2e1a:4c04", "cam 2", two, 2000));
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(ModesStore, ProbeOfAPartlyWorkingCameraStoresExactlyItsModes) {
  // Delivers at 640x480 and 1280x720 only; 1280x720 tops out at 30 fps.
  FakeCaptureScript s;
  s.props[cv::CAP_PROP_FOURCC] = fourcc("MJPG");
  s.delivers = [](const FakeProps& p) {
    double w = p.at(cv::CAP_PROP_FRAME_WIDTH);
    return w == 640 || w == 1280;
  };
  s.on_set = [](int prop, double v, FakeProps& p) {
    // A 60 fps request at 1280x720 is answered with 30 and merges with the 30 fps record, so that
    // size contributes two modes against three for 640x480.
    p[prop] = (prop == cv::CAP_PROP_FPS && p[cv::CAP_PROP_FRAME_WIDTH] == 1280 && v > 30) ? 30 : v;
    return true;
  };
  FakeCamera camera(s);
  ProbeEnv env;
  env.open = camera.opener();
  double t = 0.0;
  env.monotonic = [&] { return t += 1.0; };
  // An empty progress callback is accepted.
  auto modes = probe_formats(0, "v4l2", {}, env);
  save_camera_modes(path(), "2e1a:4c04", "Insta360 Link 2", modes, 5);
  ojson stored = load_modes_store(path())["2e1a:4c04"]["modes"];
  ojson want = ojson::array();
  for (auto [w, h, f] : {std::tuple{640, 480, 24.0},
                         {640, 480, 30.0},
                         {640, 480, 60.0},
                         {1280, 720, 24.0},
                         {1280, 720, 30.0}}) {
    want.push_back(
        {{"width", w}, {"height", h}, {"fps", f}, {"fps_measured", nullptr}, {"fourcc", "MJPG"}});
  }
  EXPECT_EQ(stored, want);
}

}  // namespace
}  // namespace edge
