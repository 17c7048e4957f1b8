/*
 * Checks how a USB camera is found and described, from raw device listings up to the detection
 * result. The listing functions turn a sysfs tree, DirectShow properties or Get-PnpDevice output
 * into CameraRow records, and detect_camera() picks one of them, measures its USB link and builds
 * the profile. Each stage gets its input from the test: a temporary directory tree, plain strings,
 * or callbacks in DetectSources, so no camera is needed. Log lines are compared too, because a
 * failed measurement or a fallback shows up there.
 */
#include "edge/camera/camera_detect.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "process/command_line.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using edge::testing::ColonLogCapture;
using edge::testing::TempDir;
using edge::testing::write_file;

// A sysfs tree: USB devices under devices/, video nodes under class/video4linux
// whose "device" link points at the camera's interface directory.
class Video4Linux : public ::testing::Test {
 protected:
  // Returns the interface directory, while the ids lie in its parent, so the enumeration has to
  // climb from a node's device link to find them. The parent's name, such as 2-2, is the port that
  // ends up in the row.
  fs::path usb_device(const std::string& port, const std::string& vid, const std::string& pid) {
    fs::path dir = tmp / ("devices/pci0000:00/0000:00:14.0/usb2/" + port);
    write_file(dir / "idVendor", vid + "\n");
    write_file(dir / "idProduct", pid + "\n");
    fs::create_directories(dir / (port + ":1.0"));
    return dir / (port + ":1.0");
  }
  // Without a label no name file is written at all, which is a different case from a file with
  // nothing useful in it.
  void node(const std::string& name, const fs::path& device,
            std::optional<std::string> label = std::nullopt) {
    fs::path dir = root() / name;
    fs::create_directories(dir);
    fs::create_directory_symlink(device, dir / "device");
    if (label) write_file(dir / "name", *label);
  }
  fs::path root() const { return tmp / "class/video4linux"; }
  TempDir tmp;
};

TEST_F(Video4Linux, NodesListedInTextOrderWithTheirNumbers) {
  // Written in upper case here and expected in lower case below, so ids from different listings
  // compare equal.
  fs::path cam = usb_device("2-2", "2E1A", "4c04");
  fs::path other = usb_device("1-4", "046d", "0825");
  node("video0", cam, "Insta360 Link 2\n");
  node("video1", cam, "Insta360 Link 2\n");  // the metadata node of the same camera
  // In text order video10 comes before video2, so the row with index 10 precedes the one with
  // index 2. The spaces around the label must be trimmed.
  node("video10", other, " Webcam C270 ");
  node("video2", other, "");
  auto rows = _enumerate_linux(root());
  std::vector<CameraRow> want = {
      {"2e1a", "4c04", "Insta360 Link 2", 0, "2-2"},
      {"2e1a", "4c04", "Insta360 Link 2", 1, "2-2"},
      {"046d", "0825", "Webcam C270", 10, "1-4"},
      {"046d", "0825", "", 2, "1-4"},
  };
  EXPECT_EQ(rows, want);
}

TEST_F(Video4Linux, NodesWithoutAUsbIdentityAreSkipped) {
  fs::path cam = usb_device("2-2", "2e1a", "4c04");
  node("video3", cam);  // no name file: the node's name
  // This node and the next point at a valid camera, so only their names can rule them out: a node
  // has to be called video followed by a number.
  node("v4l-subdev0", cam);
  node("videoX", cam);
  fs::create_directories(root() / "video4");  // no device link
  // A device with no idVendor file in its directory or above it, as a virtual camera would have.
  fs::path platform = tmp / "devices/platform/vivid.0";
  fs::create_directories(platform);
  node("video5", platform);
  // Identity nine directories above the interface: beyond the walk.
  fs::path deep = tmp / "devices/far";
  write_file(deep / "idVendor", "1111");
  write_file(deep / "idProduct", "2222");
  // Counting leaf as the first directory, h up to a make eight, and the ids lie in the ninth.
  fs::path leaf = deep / "a/b/c/d/e/f/g/h";
  fs::create_directories(leaf);
  node("video6", leaf);
  auto rows = _enumerate_linux(root());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (CameraRow{"2e1a", "4c04", "video3", 3, "2-2"}));
  // A missing class directory means no cameras, not an error.
  EXPECT_TRUE(_enumerate_linux(tmp / "missing").empty());
}

CameraRow row(int index, std::string name = "Cam") {
  return {"2e1a", "4c04", std::move(name), index, "2-2"};
}

// The callbacks capture rows and link by value, so the returned sources stay valid after the
// arguments are gone. The default link is a failed measurement, for tests that do not care about
// it.
DetectSources sources(std::vector<CameraRow> rows, ojson link = {{"error", "unplugged"}}) {
  DetectSources s;
  s.enumerate = [rows] { return rows; };
  s.usb_link = [link](const std::string&, const std::string&, const std::optional<std::string>&) {
    return link;
  };
  return s;
}

TEST(DetectCamera, PicksThePreferredIndexElseTheFirstRow) {
  // Index 1 is found and used; index 3 matches no row, so the first row is taken, just as with no
  // preference.
  auto s = sources({row(0, "A"), row(1, "B")});
  EXPECT_EQ(detect_camera(1, 1280, 720, 30, s).device_index, 1);
  EXPECT_EQ(detect_camera(3, 1280, 720, 30, s).device_index, 0);
  EXPECT_EQ(detect_camera(std::nullopt, 1280, 720, 30, s).device_index, 0);
}

TEST(DetectCamera, ProfileCarriesTheLiveCaptureValuesCutToIntegers) {
  ojson link = {{"link", "USB 2.0 High speed"}, {"capable", "USB 3 Gen 1"}, {"limited", true}};
  ColonLogCapture log("edge.camera_detect");
  // The rate is cut, not rounded: 29.97 becomes 29. The profile's display name is built from the
  // ids here, while raw_name keeps what the device reported.
  DetectionResult r = detect_camera(0, 1280, 720, 29.97, sources({row(0, "")}, link));
  ASSERT_TRUE(r.profile);
  EXPECT_EQ(r.profile->fps, 29);
  EXPECT_EQ(r.profile->name, "USB camera 2e1a:4c04");
  EXPECT_EQ(r.raw_name, "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO: USB link for : USB 2.0 High speed (capable USB 3 Gen 1) LIMITED"}));
  ojson d = r.to_dict();
  // The whole text is compared, so the order of the keys and the spacing are part of what must not
  // change.
  EXPECT_EQ(dump_wire(d),
            "{\"status\": \"detected\", \"vid\": \"2e1a\", \"pid\": \"4c04\", \"raw_name\": \"\", "
            "\"device_index\": 0, \"error\": null, \"profile\": {\"name\": \"USB camera "
            "2e1a:4c04\", \"vid\": \"2e1a\", \"pid\": \"4c04\", \"capture_width\": 1280, "
            "\"capture_height\": 720, \"fps\": 29, \"usb\": {\"link\": \"USB 2.0 High speed\", "
            "\"capable\": \"USB 3 Gen 1\", \"limited\": true}}}");
  EXPECT_EQ(detect_camera(0, 1280.0, 720, 30.0, sources({row(0)})).profile->fps, 30);
}

TEST(DetectCamera, UnmeasurableLinkStillDetects) {
  ColonLogCapture log("edge.camera_detect");
  // A link that cannot be measured costs only a warning; the error object takes the place of the
  // link data in the profile.
  DetectionResult r = detect_camera(0, 640, 480, 30, sources({row(0, "Cam")}));
  EXPECT_EQ(to_text(r.status), "detected");
  EXPECT_EQ(r.profile->usb, (ojson{{"error", "unplugged"}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: USB link for Cam: unplugged"}));
}

TEST(DetectCamera, NoCamera) {
  // Finding no camera is a normal result: every key is still present, with null where there is no
  // value.
  DetectionResult r = detect_camera(0, 640, 480, 30, sources({}));
  EXPECT_EQ(dump_wire(r.to_dict()),
            "{\"status\": \"none\", \"vid\": null, \"pid\": null, \"raw_name\": null, "
            "\"device_index\": null, \"error\": \"No USB cameras detected. Plug in a camera and "
            "reload.\", \"profile\": null}");
}

TEST(DetectCamera, CaptureValuesMustBePositive) {
  // Set by the enumerate callback. It must stay false through all three bad calls, which proves
  // that the values are checked before any device is touched.
  bool enumerated = false;
  DetectSources s = sources({row(0)});
  s.enumerate = [&] {
    enumerated = true;
    return std::vector<CameraRow>{row(0)};
  };
  try {
    detect_camera(0, 1280, 720, 0, s);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // Numbers appear in the message as they were passed: the integer as 0, and in the next case
    // the double as 30.0.
    EXPECT_EQ(std::string(e.what()),
              "detect_camera requires the live capture settings (got width=1280, height=720, "
              "fps=0). Pass the camera config's width/height/fps \xE2\x80\x94 the profile's "
              "capture fields are live state, not table constants.");
  }
  try {
    detect_camera(0, -1.5, 720, 30.0, s);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("(got width=-1.5, height=720, fps=30.0)"),
              std::string::npos);
  }
  // Every ordered comparison with NaN is false, so a check written only as value <= 0 would let it
  // through.
  EXPECT_THROW(detect_camera(0, std::nan(""), 720, 30, s), ValueError);
  EXPECT_FALSE(enumerated);
}

TEST(DirectShowRows, NameAndIdentityFromTheDeviceProperties) {
  // The ids are cut out of the device path and put in lower case, whether the path writes VID_ or
  // vid_. When a path holds several, the first of each counts. Without a name the index supplies
  // one.
  auto r = _directshow_row(2, std::nullopt, "\\\\?\\usb#VID_ABCD&PID_12EF&MI_00#7&1");
  EXPECT_EQ(r.name, "Camera 2");
  EXPECT_EQ(r.vid, "abcd");
  EXPECT_EQ(r.pid, "12ef");
  auto twice = _directshow_row(0, "Cam", "vid_1111&vid_2222&pid_3333&pid_4444");
  EXPECT_EQ(twice.vid, "1111");
  EXPECT_EQ(twice.pid, "3333");
  auto virt = _directshow_row(1, "OBS Virtual Camera", std::nullopt);
  EXPECT_FALSE(virt.vid);
  EXPECT_EQ(_directshow_row(4, "", "x").name, "Camera 4");
}

TEST(DirectShowRows, OnlyUsbDevicesKeepTheirBackEndIndex) {
  ColonLogCapture log("edge.camera_detect");
  int fallbacks = 0;
  // Counts its calls, so the test can tell when the fallback is used.
  auto pnp = [&] {
    ++fallbacks;
    return std::vector<CameraRow>{{"0c45", "636d", "PnP cam", 0, std::nullopt}};
  };
  DirectShowRow virt{0, "OBS Virtual Camera", std::nullopt, std::nullopt};
  DirectShowRow usb{1, "Insta360 Link 2", "2e1a", "4c04"};
  // The virtual camera is dropped, but the USB camera keeps index 1. Renumbering it to 0 would
  // make the index point at the virtual camera in the back end.
  EXPECT_EQ(_windows_rows({virt, usb}, pnp),
            (std::vector<CameraRow>{{"2e1a", "4c04", "Insta360 Link 2", 1, std::nullopt}}));
  EXPECT_EQ(fallbacks, 0);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(_windows_rows({virt, virt}, pnp).at(0).name, "PnP cam");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING: DirectShow enumerated 2 device(s) but none had a USB "
                             "identity; falling back to Get-PnpDevice"}));
  log.clear();
  // With no devices at all the fallback runs too, but without the warning, which is meant for
  // devices that lack an identity.
  EXPECT_EQ(_windows_rows({}, pnp).size(), 1u);
  EXPECT_EQ(fallbacks, 2);
  EXPECT_TRUE(log.lines().empty());
}

TEST(PnpFallback, ParsesMatchingLinesAndNumbersThem) {
  ProcessOutput out;
  // Each line is a name, the separator \x1f and a device id. The literal is split before ACPI
  // because a hex escape takes in all hex digits that follow, and A and C would become part of it.
  out.out =
      "\x1fUSB\\VID_1111&PID_2222\\1\r\n"  // empty friendly name
      "Integrated IR\x1f"
      "ACPI\\INT3470\r\n"                         // no USB identity: takes no index
      "Lower case\x1fUSB\\vid_abcd&pid_1234\r\n"  // letters must be upper case
      "Insta360 Link 2\x1fUSB\\VID_2E1A&PID_4c04&REV_0100\r\n"
      "  \r\n"
      "C270\x1fUSB\\VID_046D&PID_0825&MI_00\n";
  // Indexes count accepted lines only, so the two cameras get 0 and 1 although four lines are
  // skipped. VID_ and PID_ must be upper case here, unlike in the DirectShow path, but the digits
  // after them need not be: 4c04 is accepted.
  auto rows = _pnp_rows(out);
  EXPECT_EQ(rows, (std::vector<CameraRow>{{"2e1a", "4c04", "Insta360 Link 2", 0, std::nullopt},
                                          {"046d", "0825", "C270", 1, std::nullopt}}));

  ColonLogCapture log("edge.camera_detect");
  // The output holds a well-formed line, yet a non-zero exit code discards all of it.
  ProcessOutput failed{1, "ignored\x1fUSB\\VID_1111&PID_2222", "access denied"};
  EXPECT_TRUE(_pnp_rows(failed).empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING: Get-PnpDevice returned 1: access denied"}));
}

TEST(PnpFallback, CommandIsAnArgumentVectorQuotedForTheChildsParser) {
  // The script is a single argument, so its spaces and quotes must survive the joining into one
  // command line, which the cases below cover.
  auto argv = _pnp_command();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "powershell");
  EXPECT_EQ(argv[3], "-Command");
  EXPECT_NE(argv[4].find("Write-Output (\"$($_.FriendlyName)\x1f"
                         "$id\") }"),
            std::string::npos);
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"-NoProfile", "-NoProfile"}, {"", "\"\""},
      {"a b", "\"a b\""},           {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},   {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(process::windows_command_line({c.arg}), c.want) << c.arg;
}

}  // namespace
}  // namespace edge
