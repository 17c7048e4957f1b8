/*
 * Checks how the speed of a USB link and the speed its device is capable of are worked out from
 * two sources that share one result record. The hub tests build raw reply buffers with ex_reply
 * and v2_reply, read them with _port_fields and turn the fields into a record with _decode. The
 * sysfs tests write small attribute files into a temp folder and query them through
 * _usb_link_linux inside _checked_link. No test needs a real USB device, because the hub query and
 * the sysfs root are both passed in.
 */
#include "edge/camera/usb_link.h"

#include <gtest/gtest.h>

#include <sstream>

#include "edge/core/errors.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

using edge::testing::ColonLogCapture;
using edge::testing::TempDir;
using edge::testing::write_file;

// Speeds in the table must match exactly. Any other number, 0 included, is printed as it is with
// the unit.
TEST(UsbLinkNames, TableAndFallback) {
  EXPECT_EQ(_link_name(12), "USB 1.1 Full speed");
  EXPECT_EQ(_link_name(480), "USB 2.0 High speed");
  EXPECT_EQ(_link_name(5000), "USB 3 Gen 1");
  EXPECT_EQ(_link_name(10000), "USB 3 Gen 2");
  EXPECT_EQ(_link_name(20000), "USB 3 Gen 2x2");
  EXPECT_EQ(_link_name(2), "2 Mbit/s");
  EXPECT_EQ(_link_name(0), "0 Mbit/s");
}

// The key order is part of the record's contract, so the keys are compared as a list. A link
// counts as limited only when it is strictly slower than the capability: 480 of 5000 is limited,
// 5000 of 5000 is not.
TEST(UsbLinkResult, KeysInOrderAndLimitedIsStrict) {
  ojson r = _result(480, 5000, 0x0320, "connected", "sysfs");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"link_mbps", "link", "capable_mbps", "capable",
                                            "bcd_usb", "status", "limited", "source"}));
  EXPECT_TRUE(r["limited"].get<bool>());
  EXPECT_FALSE(_result(5000, 5000, 0x0320, "connected", "hub")["limited"].get<bool>());
}

// Hub buffers as the two node-connection queries return them.
std::vector<std::uint8_t> ex_reply(std::uint8_t speed, std::uint32_t status, std::uint16_t bcd,
                                   std::uint16_t vid = 0x2e1a, std::uint16_t pid = 0x4c04) {
  // Starting from the request gives the reply its full length and port number. Values are stored
  // low byte first: bcd 0x0320 puts 0x20 in b[6] and 0x03 in b[7].
  std::vector<std::uint8_t> b = _ex_request(3);
  b[6] = bcd & 0xFF;
  b[7] = bcd >> 8;
  b[12] = vid & 0xFF;
  b[13] = vid >> 8;
  b[14] = pid & 0xFF;
  b[15] = pid >> 8;
  b[23] = speed;
  // The status begins at the odd offset 31 because the layout is packed, so it is written byte by
  // byte. Status 4 becomes 4, 0, 0, 0 in bytes 31 to 34.
  for (int i = 0; i < 4; ++i) b[31 + i] = (status >> (8 * i)) & 0xFF;
  return b;
}

// The flags take the last four bytes of the 16-byte buffer, which the request leaves at zero.
std::vector<std::uint8_t> v2_reply(std::uint32_t flags) {
  std::vector<std::uint8_t> b = _ex_v2_request(3);
  for (int i = 0; i < 4; ++i) b[12 + i] = (flags >> (8 * i)) & 0xFF;
  return b;
}

TEST(UsbLinkHub, RequestsCarryPortLengthAndProtocols) {
  // The two low bytes of this port number differ, so a swapped byte order would show.
  auto ex = _ex_request(0x0102);
  ASSERT_EQ(ex.size(), 755u);
  EXPECT_EQ(ex[0], 0x02);
  EXPECT_EQ(ex[1], 0x01);
  EXPECT_TRUE(std::all_of(ex.begin() + 4, ex.end(), [](auto b) { return b == 0; }));
  auto v2 = _ex_v2_request(5);
  // Four little-endian words: port 5, the buffer's own length 16, protocols 7, and zero where the
  // reply carries its flags.
  EXPECT_EQ(v2, (std::vector<std::uint8_t>{5, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UsbLinkHub, FieldsReadFromPackedOffsets) {
  PortFields q = _port_fields(ex_reply(2, 1, 0x0320), v2_reply(2));
  EXPECT_EQ(q.status, 1u);
  EXPECT_EQ(q.speed, 2u);
  EXPECT_EQ(q.bcd_usb, 0x0320u);
  EXPECT_EQ(q.vid, 0x2e1au);
  EXPECT_EQ(q.pid, 0x4c04u);
  EXPECT_EQ(q.flags, 2u);
  // Twenty bytes end before the status at offset 31, so the short reply has to be refused instead
  // of read past its end.
  EXPECT_THROW(_port_fields(std::vector<std::uint8_t>(20), v2_reply(0)), ValueError);
}

// The flags can outrank the speed code. Code 2 alone means 480; with flags 2 the link stays 480
// but the capability rises to 5000, so the port is limited. With all four flag bits set the same
// code gives 10000 for both. An unknown code gives 0 for both, which is not limited.
TEST(UsbLinkHub, DecodeCases) {
  struct Case {
    const char* what;
    std::uint8_t speed;
    std::uint32_t status, flags;
    int link, capable;
    bool limited;
    const char* status_text;
  } cases[] = {
      {"USB 3 camera on a High-speed port", 2, 1, 2, 480, 5000, true, "connected"},
      {"USB 3.2 Gen 2 on a matching port", 2, 1, 1 | 2 | 4 | 8, 10000, 10000, false, "connected"},
      {"no SuperSpeed capability", 2, 1, 0, 480, 480, false, "connected"},
      {"Low speed", 0, 1, 0, 2, 2, false, "connected"},
      {"unknown speed code", 9, 1, 0, 0, 0, false, "connected"},
      {"port not in the connected state", 3, 4, 2, 5000, 5000, false, "failed"},
  };
  for (const auto& c : cases) {
    // The bcdUSB value is the same in every row, so the differing capabilities can come only from
    // the speed code and the flags.
    ojson r = _decode(_port_fields(ex_reply(c.speed, c.status, 0x0200), v2_reply(c.flags)));
    EXPECT_EQ(r["link_mbps"], c.link) << c.what;
    EXPECT_EQ(r["capable_mbps"], c.capable) << c.what;
    EXPECT_EQ(r["limited"], c.limited) << c.what;
    EXPECT_EQ(r["status"], c.status_text) << c.what;
    EXPECT_EQ(r["source"], "hub");
    EXPECT_EQ(r["bcd_usb"], 0x0200);
  }
  ojson slow = _decode(_port_fields(ex_reply(2, 1, 0x0320), v2_reply(2)));
  EXPECT_EQ(slow["link"], "USB 2.0 High speed");
  EXPECT_EQ(slow["capable"], "USB 3 Gen 1");
}

TEST(UsbLinkHub, InstanceIdsMatchTheDeviceItselfInEitherCase) {
  std::vector<std::string> ids = {
      "USB\\VID_2E1A&PID_4C04&MI_00\\7&1",  // interface child
      "USB\\VID_2E1A&PID_4C041\\5&2",       // a product id that continues
      "usb\\vid_2e1a&pid_4c04\\6&3",       "USB\\VID_2E1A&PID_4C04\\6&4", "USB\\ROOT_HUB30\\4&5",
  };
  // The closing backslash does the filtering: it keeps out an interface child, where "&MI_00"
  // follows the product id, and a longer id such as 4C041.
  EXPECT_EQ(_instance_prefix("2e1a", "4c04"), "USB\\VID_2E1A&PID_4C04\\");
  auto want =
      std::vector<std::string>{"usb\\vid_2e1a&pid_4c04\\6&3", "USB\\VID_2E1A&PID_4C04\\6&4"};
  // Matching ignores case, but the ids come back in their own spelling and in list order.
  EXPECT_EQ(_matching_instance_ids(ids, "2e1a", "4c04"), want);
  EXPECT_EQ(_matching_instance_ids(ids, "2E1A", "4C04"), want);
  // The length 5 is needed because a string built from the literal alone would end at its first
  // NUL. The empty piece between the two NULs is dropped.
  EXPECT_EQ(_split_nul_list(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "b"}));
}

TEST(UsbLinkHub, ScanStopsAHubAtItsFirstFailingPort) {
  std::ostringstream out;
  auto query = [](const std::string& hub, std::uint32_t port) -> PortFields {
    // A FileError ends the scan of this hub only. Hub B is still listed, and its own error at port
    // 2 leaves it with one line.
    if (hub == "hubA" && port == 3) throw FileError("NODE_CONNECTION_INFORMATION_EX port 3");
    if (hub == "hubB" && port > 1) throw FileError("past the last port");
    std::uint32_t status = (hub == "hubA" && port == 1) ? 0 : 1;  // port 1 of hub A is empty
    return _port_fields(ex_reply(2, status, 0x0320, 0x2E1A, 0x4C04), v2_reply(2));
  };
  _scan_hubs({"hubA", "hubB"}, query, out);
  EXPECT_EQ(out.str(),
            "hubA\n"
            "  port  2  VID_2E1A&PID_4C04  bcdUSB 0x0320  link USB 2.0 High speed  capable USB 3 "
            "Gen 1  connected  LIMITED\n"
            "hubB\n"
            "  port  1  VID_2E1A&PID_4C04  bcdUSB 0x0320  link USB 2.0 High speed  capable USB 3 "
            "Gen 1  connected  LIMITED\n");
  // Errors other than FileError reach the caller, so a malformed reply is not mistaken for the end
  // of a hub's ports.
  auto fatal = [](const std::string&, std::uint32_t) -> PortFields { throw ValueError("bad"); };
  std::ostringstream none;
  EXPECT_THROW(_scan_hubs({"hubA"}, fatal, none), ValueError);
}

// A sysfs USB devices folder with one device directory per call.
class SysfsUsb : public ::testing::Test {
 protected:
  void device(const std::string& dir, const std::string& vid, const std::string& pid,
              const std::string& version, const std::string& speed) {
    write_file(tmp / dir / "idVendor", vid + "\n");
    write_file(tmp / dir / "idProduct", pid + "\n");
    // The kernel pads the version with a leading space and ends attributes with a newline, so the
    // reader has to trim both.
    write_file(tmp / dir / "version", " " + version + "\n");
    write_file(tmp / dir / "speed", speed + "\n");
  }
  // Goes through _checked_link so that a query that throws comes back as an error record. Without
  // a port the device is found by walking the folder.
  ojson link(const std::string& vid, const std::string& pid,
             std::optional<std::string> port = std::nullopt) {
    return _checked_link(vid, pid, [&] { return _usb_link_linux(vid, pid, port, tmp.path()); });
  }
  TempDir tmp;
};

TEST_F(SysfsUsb, VersionAndSpeedGiveCapabilityAndLimit) {
  // The version text is read as BCD: "3.20" becomes 0x0320. It sets the least capability, 5000
  // here, and a faster link raises it, so "3.20" at 10000 is capable of 10000 and not limited.
  struct Case {
    const char* version;
    const char* speed;
    int bcd, capable;
    bool limited;
  } cases[] = {
      {"3.20", "5000", 0x0320, 5000, false},   {"3.20", "480", 0x0320, 5000, true},
      {"2.00", "12", 0x0200, 480, true},       {"1.10", "12", 0x0110, 12, false},
      {"3.20", "10000", 0x0320, 10000, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same directory, so the port "2-2" stays valid throughout.
    device("2-2", "2e1a", "4c04", c.version, c.speed);
    ojson r = link("2e1a", "4c04", "2-2");
    EXPECT_EQ(r["bcd_usb"], c.bcd) << c.version << " at " << c.speed;
    EXPECT_EQ(r["capable_mbps"], c.capable) << c.version << " at " << c.speed;
    EXPECT_EQ(r["limited"], c.limited) << c.version << " at " << c.speed;
    EXPECT_EQ(r["status"], "connected");
    EXPECT_EQ(r["source"], "sysfs");
  }
}

TEST_F(SysfsUsb, PortThatNamesNoDirectoryFallsBackToTheWalk) {
  std::filesystem::create_directories(tmp / "2-2:1.0");  // an interface: no id files
  device("1-1", "046d", "0825", "2.00", "480");
  device("2-4", "2e1a", "4c04", "3.20", "5000");
  // No directory is called 9-9, so the walk has to pass the interface folder and the other device
  // before it finds 2-4.
  ojson r = link("2e1a", "4c04", "9-9");
  EXPECT_EQ(r["link"], "USB 3 Gen 1");
  // Only the lower-case form matches on the walk.
  EXPECT_EQ(link("2E1A", "4C04"),
            ojson({{"error", "no USB device 2E1A:4C04 under " + tmp.path().string()}}));
}

TEST_F(SysfsUsb, UnparsableAttributesGiveTheLoggedErrorForm) {
  ColonLogCapture log("quillmote.usb_link");
  // "1.5" is not a whole number, and the "3" below has no minor part. Each spoils one attribute of
  // an otherwise complete device.
  device("1-3", "1234", "0001", "1.10", "1.5");  // a Low-speed device
  device("1-4", "1234", "0002", "3", "5000");
  ojson slow = link("1234", "0001", "1-3");
  ASSERT_TRUE(slow.contains("error"));
  EXPECT_NE(slow["error"].get<std::string>().find("'1.5'"), std::string::npos);
  ojson bad_version = link("1234", "0002", "1-4");
  ASSERT_TRUE(bad_version.contains("error"));
  // The error form holds nothing but the error, so callers can tell it from a result by that key.
  EXPECT_EQ(bad_version.size(), 1u);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0],
            "WARNING: USB link query failed for 1234:0001: " + slow["error"].get<std::string>());
  // The no-device outcome is returned by the source itself, unlogged.
  log.clear();
  EXPECT_TRUE(link("ffff", "ffff").contains("error"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace edge
