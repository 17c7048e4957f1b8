// The output transmitter on real sockets: the OSC address scheme and its
// grouping into datagrams, the VMC bundle, the live switches, the counters
// and the shared failure state with its log lines.
#include "edge/output/osc_output.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "edge/output/bone_solve.h"
#include "edge/output/osc_encoding.h"
#include "tests/edge/output/output_test_support.h"

namespace edge {
namespace {

using namespace output_test;

// The starting state of the tests: OSC on with both groups, VMC off. Tests that need something
// else change single keys through Rig::set.
ojson output_section(int osc_port, int vmc_port) {
  return {{"osc_enabled", true},       {"osc_host", "127.0.0.1"}, {"osc_port", osc_port},
          {"osc_send_2d", true},       {"osc_send_3d", true},     {"vmc_enabled", false},
          {"vmc_host", "127.0.0.1"},   {"vmc_port", vmc_port},    {"spout_enabled", false},
          {"spout_size", "1920x1080"}, {"spout_fps", 30}};
}

// One transmitter with a real receiver for each stream, a clock set by hand and the captured log.
// Tests change the configuration with set(), send through out() and read back from the sockets.
struct Rig {
  Rig() : cfg(EdgeConfig::from_json({{"output", output_section(osc.port(), vmc.port())}})) {}
  // Changes the live configuration, so it takes effect on the next send_body, also when the
  // transmitter already exists.
  void set(const std::string& key, const ojson& value) {
    cfg->update([&](ojson& raw) { raw["output"][key] = value; });
  }
  OscOutput& out() {
    // Built on the first call, which fixes the start of the VMC time at the value of now at that
    // moment. The clock captures this, so later changes of now are seen and the Rig must stay
    // where it is.
    if (!_out) _out = std::make_unique<OscOutput>(cfg->raw_source(), [this] { return now; });
    return *_out;
  }

  // Both receivers come before cfg, because its initialiser asks them for their ports.
  UdpReceiver osc;
  UdpReceiver vmc;
  std::shared_ptr<EdgeConfig> cfg;
  double now = 100.0;
  LogLines log{"edge.osc_output"};

 private:
  // Declared last, so it is destroyed first, while the clock value, the configuration and the
  // sockets it uses still exist.
  std::unique_ptr<OscOutput> _out;
};

std::vector<std::string> addresses(const std::vector<OscMessage>& ms) {
  std::vector<std::string> out;
  for (const OscMessage& m : ms) out.push_back(m.address);
  return out;
}

// Returns the first match as a pointer into ms, valid while that vector lives unchanged, or null.
// Most callers dereference it at once, so a missing address ends the test run there.
const OscMessage* find(const std::vector<OscMessage>& ms, const std::string& address) {
  for (const OscMessage& m : ms)
    if (m.address == address) return &m;
  return nullptr;
}

TEST(OscOutput, BothStreamsOffSendNothingAndChangeNothing) {
  Rig rig;
  rig.set("osc_enabled", false);
  // The null pose is no error here: with both streams off it isn't looked at, though the 3-D group
  // is still switched on.
  rig.out().send_body(full_body(), nullptr, kW, kH, 1234);
  EXPECT_TRUE(rig.osc.drain().empty());
  // Comparing the dumped text also pins the order of the keys. The time stays 0 although the call
  // carried 1234.
  EXPECT_EQ(rig.out().stats().dump(),
            R"({"osc_packets":0,"vmc_packets":0,"last_send_ts_ms":0,"last_error":""})");
  EXPECT_TRUE(rig.log.empty());
}

TEST(OscOutput, NoPersonSendsThePersonFlagAndAnInvalidPose) {
  Rig rig;
  const Pose3DResult invalid;
  // An invalid pose is passed rather than null, since the 3-D group needs a pose object.
  rig.out().send_body(BodyResult{}, &invalid, kW, kH, 1000);
  const auto packets = rig.osc.receive(2);
  ASSERT_EQ(packets.size(), 2u);
  const auto a = decode(packets[0]);
  const auto b = decode(packets[1]);
  EXPECT_EQ(addresses(a), std::vector<std::string>{"/quillmote/person"});
  EXPECT_EQ(f(a[0]), 0.0f);
  EXPECT_EQ(addresses(b), (std::vector<std::string>{"/quillmote/person", "/quillmote/3d/valid"}));
  EXPECT_EQ(f(b[1]), 0.0f);
  // 16 bytes of header and two elements of 32: both addresses pad to 20, then 4 for the tag, 4 for
  // the float and 4 for the size prefix.
  EXPECT_EQ(packets[1].size(), 80u);
  const OutputStats s = rig.out().counters();
  EXPECT_EQ(s.osc_packets, 2);
  EXPECT_EQ(s.last_send_ts_ms, 1000);
}

TEST(OscOutput, AFullCycleGroupsHandsThen2DThen3DIntoElevenDatagrams) {
  Rig rig;
  const BodyResult body = full_body();
  const Pose3DResult pose = valid_pose();
  const HandsMap hands = two_hands();
  rig.out().send_body(body, &pose, kW, kH, 2000, nullptr, &hands);
  // Asking for more than the expected eleven lets surplus datagrams show up in the count.
  const auto packets = rig.osc.receive(20);
  ASSERT_EQ(packets.size(), 11u);
  EXPECT_EQ(rig.out().counters().osc_packets, 11);

  std::vector<std::size_t> counts, sizes;
  std::vector<OscMessage> all;
  for (const std::string& p : packets) {
    EXPECT_LE(p.size(), MTU_SAFE_BYTES);
    const auto ms = decode(p);
    counts.push_back(ms.size());
    sizes.push_back(p.size());
    for (const OscMessage& m : ms) {
      EXPECT_EQ(m.tags, ",f") << m.address;
      all.push_back(m);
    }
  }
  // The groups never share a datagram. Hands are 2 * 21 * 2 = 84 messages in three datagrams, 2-D
  // is 1 + 33 * 3 = 100 in three, and 3-D is 10 + 33 * 4 = 142 in five. A hand message takes 40
  // bytes with its prefix, so 36 of them fill 1456 bytes and a 37th would need 1496.
  EXPECT_EQ(counts, (std::vector<std::size_t>{36, 36, 12, 35, 34, 31, 36, 35, 34, 34, 3}));
  // The last datagram holds three messages of 48 bytes with their prefixes: 16 + 144 = 160.
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + 3, sizes.end()),
            (std::vector<std::size_t>{1440, 1456, 1328, 1440, 1448, 1472, 1432, 160}));

  // Hands: each side in the mapping's order, x then y of every point.
  EXPECT_EQ(all[0].address, "/quillmote/hand/left/0/x");
  EXPECT_EQ(all[1].address, "/quillmote/hand/left/0/y");
  EXPECT_EQ(all[41].address, "/quillmote/hand/left/20/y");
  EXPECT_EQ(all[42].address, "/quillmote/hand/right/0/x");
  EXPECT_EQ(f(all[42]), static_cast<float>((*hands[1].result.landmarks)[0][0]));
  // Hand points go out with x and y alone, even if the landmarks hold more.
  EXPECT_EQ(find(all, "/quillmote/hand/left/3/z"), nullptr);
  // Person and 2-D: fractions of the frame, visibility unchanged.
  EXPECT_EQ(all[84].address, "/quillmote/person");
  EXPECT_EQ(f(all[84]), 1.0f);
  EXPECT_EQ(all[85].address, "/quillmote/2d/nose/x");
  EXPECT_EQ(f(all[85]), static_cast<float>(10.0 / kW));
  EXPECT_EQ(f(*find(all, "/quillmote/2d/right_foot_index/y")), static_cast<float>(180.0 / kH));
  EXPECT_EQ(f(*find(all, "/quillmote/2d/left_wrist/vis")), static_cast<float>(0.59));
  // 3-D: person again, then the pose in the avatar output frame.
  EXPECT_EQ(all[184].address, "/quillmote/person");
  const std::vector<std::string> head = {"/quillmote/3d/valid",      "/quillmote/3d/position/x",
                                         "/quillmote/3d/position/y", "/quillmote/3d/position/z",
                                         "/quillmote/3d/rotation/x", "/quillmote/3d/rotation/y",
                                         "/quillmote/3d/rotation/z", "/quillmote/3d/distance",
                                         "/quillmote/3d/quality",    "/quillmote/3d/nose/x"};
  // Ten addresses are checked, but the values below cover nine, since the nose belongs to the
  // joints.
  EXPECT_EQ(addresses({all.begin() + 185, all.begin() + 195}), head);
  const float want[] = {1.0f, -0.1f, 0.2f, -2.5f, -10.0f, 20.0f, -30.0f, 2.51f, 1.25f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f(all[185 + i]), want[i]) << head[i];
  const auto cam = pose.keypoints_cam_m[32];
  // The depth of a joint is negated on the way from the camera frame to the output frame.
  EXPECT_EQ(f(*find(all, "/quillmote/3d/right_foot_index/z")), static_cast<float>(-cam[2]));
  EXPECT_EQ(f(*find(all, "/quillmote/3d/nose/vis")), 0.5f);
  EXPECT_EQ(all.size(), 84u + 100u + 142u);

  // One hand: 42 messages in 36 and 6.
  const HandsMap one = {hands[0], {HandSide::Right, HandResult{}}};
  rig.set("osc_send_3d", false);
  rig.out().send_body(BodyResult{}, &pose, kW, kH, 2033, nullptr, &one);
  const auto again = rig.osc.receive(20);
  // Two datagrams of the hand and one with the person flag, which is sent even when nobody is
  // there.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(decode(again[0]).size(), 36u);
  EXPECT_EQ(decode(again[1]).size(), 6u);
  EXPECT_EQ(decode(again[1]).back().address, "/quillmote/hand/left/20/y");
}

TEST(OscOutput, UnseenLandmarksAreLeftOutOfEveryGroup) {
  Rig rig;
  BodyResult body = full_body();
  body.keypoints_occluded.assign(33, false);
  // Just one flag is set; the list covers all 33 landmarks, so the others are plainly seen.
  body.keypoints_occluded[7] = true;  // left_elbow
  const Pose3DResult pose = valid_pose();
  rig.out().send_body(body, &pose, kW, kH, 1000);
  std::vector<OscMessage> all;
  for (const std::string& p : rig.osc.receive(20))
    for (const OscMessage& m : decode(p)) all.push_back(m);
  // The elbow loses x, y and vis in the 2-D group, and x, y, z and vis in the 3-D group.
  EXPECT_EQ(all.size(), 100u - 3 + 142u - 4);
  for (const OscMessage& m : all) EXPECT_EQ(m.address.find("left_elbow"), std::string::npos);
  EXPECT_EQ(all[0].address, "/quillmote/person");
  // The person flag is message 0, so landmark 6 ends at 1 + 6 * 3 + 2 = 21. Landmark 8 follows
  // directly, without a gap for landmark 7.
  EXPECT_EQ(all[21].address, "/quillmote/2d/right_shoulder/vis");
  EXPECT_EQ(all[22].address, "/quillmote/2d/right_elbow/x");

  // A flag list shorter than the landmarks leaves the rest unflagged.
  body.keypoints_occluded = {true};
  rig.set("osc_send_3d", false);
  rig.out().send_body(body, &pose, kW, kH, 1033);
  std::vector<std::string> got;
  for (const std::string& p : rig.osc.receive(20))
    for (const OscMessage& m : decode(p)) got.push_back(m.address);
  EXPECT_EQ(got.size(), 1u + 32 * 3);
  EXPECT_EQ(got[1], "/quillmote/2d/left_eye/x");
}

TEST(OscOutput, EdgesOfThe3DGroupAndTheHandGroup) {
  Rig rig;
  // A valid pose without 2-D landmarks: joints without visibility.
  BodyResult no_px;
  no_px.person_present = true;
  const Pose3DResult pose = valid_pose();
  rig.set("osc_send_2d", false);
  const HandsMap hands = two_hands();
  rig.out().send_body(no_px, &pose, kW, kH, 1000, nullptr, &hands);
  std::vector<OscMessage> all;
  for (const std::string& p : rig.osc.receive(20))
    for (const OscMessage& m : decode(p)) all.push_back(m);
  // No hand group with 2-D off; the 3-D group still starts with the person.
  EXPECT_EQ(all.size(), 2u + 8 + 33 * 3);
  EXPECT_EQ(all[0].address, "/quillmote/person");
  for (const OscMessage& m : all) {
    EXPECT_EQ(m.address.find("/vis"), std::string::npos);
    EXPECT_EQ(m.address.find("/hand/"), std::string::npos);
  }

  // Hands without a person still go out; a side without landmarks does not.
  rig.set("osc_send_2d", true);
  rig.set("osc_send_3d", false);
  const HandsMap right_only = {{HandSide::Left, HandResult{}}, hands[1]};
  rig.out().send_body(BodyResult{}, &pose, kW, kH, 1033, nullptr, &right_only);
  const auto packets = rig.osc.receive(20);
  // The right hand's 42 messages need two datagrams, and the person flag comes in a third.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(decode(packets[0]).front().address, "/quillmote/hand/right/0/x");
  const HandsMap none = {{HandSide::Left, HandResult{}}};
  rig.out().send_body(BodyResult{}, &pose, kW, kH, 1066, nullptr, &none);
  // The one datagram left is the person flag of the 2-D group.
  EXPECT_EQ(rig.osc.receive(20).size(), 1u);

  // A landmark outside the picture that nobody flagged goes out as it is.
  BodyResult outside = full_body();
  // Divided by the frame size this gives -64 / 640 = -0.1 and 960 / 480 = 2.0: fractions are not
  // clamped to 0 to 1.
  outside.keypoints_px[0] = {-64.0, 960.0, 0.9};
  rig.out().send_body(outside, &pose, kW, kH, 1100);
  const auto twod = decode(rig.osc.receive(20).at(0));
  EXPECT_EQ(f(twod[1]), -0.1f);
  EXPECT_EQ(f(twod[2]), 2.0f);

  // Both groups off while the stream is on: nothing, and no count.
  rig.set("osc_send_2d", false);
  const long long before = rig.out().counters().osc_packets;
  rig.out().send_body(outside, &pose, kW, kH, 1133);
  EXPECT_TRUE(rig.osc.drain().empty());
  EXPECT_EQ(rig.out().counters().osc_packets, before);
  // The time of the cycle is recorded even though nothing was sent, because the stream itself is
  // on. With both streams off it would stay as it was.
  EXPECT_EQ(rig.out().counters().last_send_ts_ms, 1133);
}

TEST(OscOutput, ErrorsOfTheCallerPassOutAfterWhatWasSent) {
  Rig rig;
  // A null pose is refused once the 3-D group is reached, and that comes after the 2-D group.
  EXPECT_THROW(rig.out().send_body(full_body(), nullptr, kW, kH, 1000), ValueError);
  EXPECT_EQ(rig.osc.receive(5).size(), 3u);  // the 2-D groups went out first
  EXPECT_EQ(rig.out().counters().osc_packets, 3);
  // The time is recorded at the end of a cycle, so the exception leaves it at 0 although three
  // datagrams were counted.
  EXPECT_EQ(rig.out().counters().last_send_ts_ms, 0);

  // A missing key is an error of the caller, unlike a failed send, which is just counted and
  // logged.
  rig.cfg->update([](ojson& raw) { raw["output"].erase("osc_send_3d"); });
  const Pose3DResult pose = valid_pose();
  EXPECT_THROW(rig.out().send_body(full_body(), &pose, kW, kH, 1033), KeyError);
  rig.cfg->update([](ojson& raw) { raw.erase("output"); });
  EXPECT_THROW(rig.out().send_body(full_body(), &pose, kW, kH, 1066), KeyError);
}

TEST(OscOutput, TheVmcBundleCarriesStatusTimeRootAndEveryBoneInOrder) {
  Rig rig;
  rig.set("osc_enabled", false);
  rig.set("vmc_enabled", true);
  // This first call builds the transmitter and so sets the zero point of /VMC/Ext/T; the send at
  // 102.5 then reports 2.5.
  rig.out();  // built at 100.0
  rig.now = 102.5;
  // An empty map is not the same as none: it means that there are no bones, and nothing is solved
  // in its place.
  const BoneMap empty;
  rig.out().send_body(BodyResult{}, nullptr, kW, kH, 1000, &empty);
  auto packets = rig.vmc.receive(2);
  ASSERT_EQ(packets.size(), 1u);
  // 16 for the header, 4 + 36 for the status and 4 + 20 for the time. There is no root message
  // without bones.
  EXPECT_EQ(packets[0].size(), 80u);
  auto ms = decode(packets[0]);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].address, "/VMC/Ext/OK");
  EXPECT_EQ(ms[0].tags, ",iiii");
  // The last number is the tracking state, 0 here because the bone map is empty.
  EXPECT_EQ(ms[0].args, (std::vector<OscValue>{1, 3, 0, 0}));
  EXPECT_EQ(ms[1].address, "/VMC/Ext/T");
  EXPECT_EQ(f(ms[1]), 2.5f);

  // Bones without a valid pose: tracking 1, the root at the origin.
  const BoneMap bones{{"Hips", about_z(10)}, {"LeftUpperArm", about_z(-20)}};
  rig.out().send_body(BodyResult{}, nullptr, kW, kH, 1033, &bones);
  ms = decode(rig.vmc.receive(2).at(0));
  ASSERT_EQ(ms.size(), 5u);
  // Tracking follows the bones and not the pose, which is null in this call.
  EXPECT_EQ(ms[0].args[3], OscValue(1));
  EXPECT_EQ(ms[2].address, "/VMC/Ext/Root/Pos");
  EXPECT_EQ(ms[2].tags, ",sfffffff");
  // The name, a position of zero and the identity rotation with its w last.
  EXPECT_EQ(ms[2].args, (std::vector<OscValue>{"root", 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f}));
  EXPECT_EQ(ms[3].args[0], OscValue("Hips"));
  EXPECT_EQ(ms[4].args[0], OscValue("LeftUpperArm"));
  const Quat q = about_z(-20);
  // Bones carry just a rotation; their position is sent as zero. The quaternion is narrowed to
  // float like other values.
  EXPECT_EQ(ms[4].args, (std::vector<OscValue>{"LeftUpperArm", 0.f, 0.f, 0.f, float(q[0]),
                                               float(q[1]), float(q[2]), float(q[3])}));
  EXPECT_EQ(ms[3].tags, ",sfffffff");

  // A valid pose places the root.
  const Pose3DResult pose = valid_pose();
  rig.out().send_body(BodyResult{}, &pose, kW, kH, 1066, &bones);
  ms = decode(rig.vmc.receive(2).at(0));
  // The pose moves the root to the position the OSC stream sends as 3d/position. The root's
  // rotation stays the identity even though the pose has one.
  EXPECT_EQ(ms[2].args, (std::vector<OscValue>{"root", -0.1f, 0.2f, -2.5f, 0.f, 0.f, 0.f, 1.f}));
  EXPECT_EQ(rig.out().counters().vmc_packets, 3);
}

TEST(OscOutput, WithoutABoneMapTheVmcStreamSolvesTheWorldLandmarksAlone) {
  Rig rig;
  rig.set("osc_enabled", false);
  rig.set("vmc_enabled", true);
  // Neither a bone map nor a person: solving finds no bones, so the bundle has the same 80 bytes
  // as with an empty map.
  rig.out().send_body(BodyResult{}, nullptr, kW, kH, 1000);
  EXPECT_EQ(rig.vmc.receive(2).at(0).size(), 80u);

  const BodyResult body = full_body();
  rig.out().send_body(body, nullptr, kW, kH, 1033);
  const auto ms = decode(rig.vmc.receive(2).at(0));
  // The defaults leave out pose, hands and settings, which is what the transmitter must use when
  // it solves by itself.
  const BoneMap want = vmc_bone_rotations(body.keypoints_world_m);
  ASSERT_EQ(ms.size(), 3 + want.size());
  std::size_t i = 3;
  // Compares the names in the order of the map; the rotations are not looked at here.
  for (const auto& [name, q] : want) EXPECT_EQ(ms[i++].args[0], OscValue(name));

  // A whole body with both hands' fingers: several kilobytes, one datagram.
  const HandsMap hands = two_hands();
  const BoneSolveSettings cfg(bone_solve_cfg());
  const BoneMap full = vmc_bone_rotations(body.keypoints_world_m, nullptr, &hands, 1.0, &cfg);
  ASSERT_EQ(full.size(), 45u);
  rig.out().send_body(body, nullptr, kW, kH, 1066, &full, &hands);
  const auto packets = rig.vmc.receive(5);
  ASSERT_EQ(packets.size(), 1u);
  // A bone message needs at least 20 bytes of address, 12 of tags, 4 of name, 28 of floats and 4
  // of prefix. 45 of them come to 3060 or more, far beyond what the OSC stream puts in one
  // datagram.
  EXPECT_GT(packets[0].size(), 3000u);
  // Status, time and root on top of the 45 bones.
  EXPECT_EQ(decode(packets[0]).size(), 48u);
  EXPECT_EQ(rig.out().counters().vmc_packets, 3);
}

TEST(OscOutput, FailuresAreCountedNotRaisedAndLoggedOncePerChangeOfState) {
  Rig rig;
  // The .invalid domain is reserved and never resolves, so the failure doesn't depend on the
  // network.
  rig.set("osc_host", "no-such-host.invalid");
  const Pose3DResult invalid;
  // Three cycles with two datagrams each give six failures, but the state changes once, so one
  // warning is expected.
  for (std::int64_t ts : {1000, 1033, 1066}) {
    rig.out().send_body(BodyResult{}, &invalid, kW, kH, ts);
  }
  OutputStats s = rig.out().counters();
  EXPECT_EQ(s.osc_packets, 0);
  EXPECT_EQ(s.last_send_ts_ms, 1066);  // recorded although every datagram failed
  // rfind with position 0 tests for a prefix. The resolver's own text behind it differs between
  // systems and is not compared.
  EXPECT_EQ(
      s.last_error.rfind("osc -> no-such-host.invalid:" + std::to_string(rig.osc.port()) + ": ", 0),
      0u)
      << s.last_error;
  // The prefix is at most 35 characters long with a five-digit port, so a longer text proves that
  // a reason follows it.
  EXPECT_GT(s.last_error.size(), 40u);
  const auto warnings = rig.log.messages("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Output send now failing: " + s.last_error);
  EXPECT_TRUE(rig.log.messages("info").empty());

  rig.set("osc_host", "localhost");  // a name that resolves
  rig.out().send_body(BodyResult{}, &invalid, kW, kH, 1100);
  EXPECT_EQ(rig.osc.receive(2).size(), 2u);
  s = rig.out().counters();
  EXPECT_EQ(s.osc_packets, 2);
  // An accepted datagram clears the shared error, which is also what triggers the recovery line.
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(rig.log.messages("info"),
            std::vector<std::string>{
                "Output send recovered (osc -> localhost:" + std::to_string(rig.osc.port()) + ")"});
}

TEST(OscOutput, OneStreamFailingAndTheOtherAcceptedShareOneFailureState) {
  Rig rig;
  rig.set("vmc_enabled", true);
  rig.set("vmc_port", 70000);
  // With the 3-D group off, the null pose is allowed and each cycle sends a single OSC datagram.
  rig.set("osc_send_3d", false);
  const BoneMap empty;
  for (std::int64_t ts : {1000, 1033, 1066}) {
    rig.out().send_body(BodyResult{}, nullptr, kW, kH, ts, &empty);
    // VMC is sent after OSC, so its error is the one left at the end of each cycle.
    EXPECT_EQ(rig.out().counters().last_error, "vmc -> 127.0.0.1:70000: port must be 0-65535");
  }
  // The state flips twice per cycle: OSC is accepted, then VMC fails. That gives three warnings
  // but two recoveries, as the first OSC datagram had no failure to recover from.
  EXPECT_EQ(rig.log.messages("warning").size(), 3u);
  EXPECT_EQ(rig.log.messages("info").size(), 2u);
  EXPECT_EQ(rig.log.messages("info")[0],
            "Output send recovered (osc -> 127.0.0.1:" + std::to_string(rig.osc.port()) + ")");
  EXPECT_EQ(rig.out().counters().osc_packets, 3);
  EXPECT_EQ(rig.out().counters().vmc_packets, 0);

  // OSC failing and VMC accepted: the cycle ends without an error.
  rig.set("vmc_port", rig.vmc.port());
  rig.set("osc_port", -1);
  rig.out().send_body(BodyResult{}, nullptr, kW, kH, 1100, &empty);
  // The failure of OSC comes first and the accepted VMC bundle wipes it, so last_error shows just
  // the latest outcome of the two streams.
  EXPECT_EQ(rig.out().counters().last_error, "");
  EXPECT_EQ(rig.out().counters().vmc_packets, 1);
}

TEST(OscOutput, AClosedReceiverNeitherBlocksNorRaises) {
  Rig rig;
  int closed_port = 0;
  {
    // Takes a port from the system and gives it back at the end of the block, so that very likely
    // nothing listens there afterwards.
    UdpReceiver gone;
    closed_port = gone.port();
  }
  rig.set("osc_port", closed_port);
  rig.set("vmc_enabled", true);
  rig.set("vmc_port", closed_port);
  const Pose3DResult pose = valid_pose();
  const HandsMap hands = two_hands();
  for (int i = 0; i < 30; ++i) {
    rig.out().send_body(full_body(), &pose, kW, kH, 1000 + 33 * i, nullptr, &hands);
  }
  // The system accepts datagrams to a closed port of an unconnected socket:
  // the kernel's port-unreachable answer reaches only connected sockets.
  const OutputStats s = rig.out().counters();
  // Each cycle has the full eleven OSC datagrams, and its one VMC bundle is solved by the
  // transmitter, as no bone map is passed.
  EXPECT_EQ(s.osc_packets, 30 * 11);
  EXPECT_EQ(s.vmc_packets, 30);
  EXPECT_TRUE(rig.log.messages("warning").empty());
  // The last round has i = 29, so the time is 1000 + 957 = 1957.
  EXPECT_EQ(s.last_send_ts_ms, 1000 + 33 * 29);
}

}  // namespace
}  // namespace edge
