/*
 * Checks the JSON messages that Broadcaster and its free builder functions make from per-frame
 * results. The fast and slow builders are rate-gated by the stamps passed in, so their tests
 * choose stamps on either side of the interval and read an empty optional as held back. The event
 * builders return a message only when their condition holds, while the camera setup, body state
 * and status builders return one on each call here. Key lists and dumped strings are compared
 * exactly, so key order, float formatting and rounding are all part of what is pinned.
 */
#include "edge/pipeline/broadcaster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {
namespace {

// Supplies both intervals, since the constructor throws when slow_interval_ms is absent. An
// interval of 0 opens a gate to equal stamps, which lets a test build several messages without
// spacing them out.
ojson cfg(int fast = 50, int slow = 100) {
  return {{"fast_interval_ms", fast}, {"slow_interval_ms", slow}, {"mask_stream_scale", 0.5}};
}

// Returns the keys in iteration order, so comparing the result with a literal list checks order
// too.
std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// Makes a present right hand whose 21 landmarks all differ, so a wrong index shows up in the
// expected values.
HandResult hand_with_landmarks() {
  HandResult h;
  h.hand_present = true;
  h.confidence = 0.9;
  h.handedness = "Right";
  h.palm_width_px = 80.0;
  HandLandmarks lm{};
  for (std::size_t i = 0; i < lm.size(); ++i) {
    // The long fraction in x exists to show rounding: landmark 1 has x 0.501234567, which is sent
    // as 0.5012 in the diagnostics and 0.50123 in the body state. Its y is 0.4 - 0.01 = 0.39.
    lm[i] = {0.5 + 0.001234567 * static_cast<double>(i), 0.4 - 0.01 * static_cast<double>(i),
             -0.02};
  }
  h.landmarks = lm;
  h.palm_center_norm = std::array<double, 2>{0.52, 0.33};
  return h;
}

TEST(BroadcasterFast, GateSequenceAndEnvelope) {
  Broadcaster b(cfg(50));
  BodyResult body;
  HandResult hand;
  CursorResult cursor;
  ClickResult click;
  // The first call passes whatever its stamp; then stamps, not the clock, gate.
  auto first = b.build_fast(body, hand, cursor, click, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(keys(*first), (std::vector<std::string>{"type", "ts", "server_ts_ms", "broadcast_ts_ms",
                                                    "frame_seq", "focus_mode", "payload"}));
  EXPECT_EQ((*first)["frame_seq"], 1);
  EXPECT_EQ((*first)["ts"], 1000);
  EXPECT_EQ((*first)["server_ts_ms"], 1000);
  EXPECT_EQ((*first)["broadcast_ts_ms"], 1000);
  // 1049 is 49 ms after the last message, one short of the interval; 1050 is exactly 50 ms after
  // it and passes, so the bound is inclusive.
  EXPECT_FALSE(b.build_fast(body, hand, cursor, click, 1049));
  auto second = b.build_fast(body, hand, cursor, click, 1050);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["frame_seq"], 2);  // held-back calls leave no gap
  // A stamp earlier than the last one sent is held back as well; going back in time does not
  // restart the gate.
  EXPECT_FALSE(b.build_fast(body, hand, cursor, click, 900));

  // With interval 0 the same stamp passes twice, because a difference of 0 already meets the
  // interval.
  Broadcaster every(cfg(0));
  EXPECT_TRUE(every.build_fast(body, hand, cursor, click, 5));
  EXPECT_TRUE(every.build_fast(body, hand, cursor, click, 5));
}

TEST(BroadcasterFast, PayloadShapeWithoutHandOrPose) {
  Broadcaster b(cfg());
  BodyResult body;
  body.person_present = true;
  // The optional is dereferenced without a check, which relies on the first call of a new
  // Broadcaster passing its gate.
  auto m = *b.build_fast(body, HandResult{}, CursorResult{}, ClickResult{}, 2000);
  EXPECT_EQ(m["focus_mode"], "off");
  const ojson& p = m["payload"];
  EXPECT_EQ(keys(p), (std::vector<std::string>{"person_present", "timing", "pointer", "hand",
                                               "landmark", "stability", "staged_engagement"}));
  EXPECT_EQ(p["timing"]["t_frame_capture_ms"], 2000);  // no capture stamp: the frame stamp
  EXPECT_EQ(keys(p["pointer"]),
            (std::vector<std::string>{"xy", "visible", "engaged", "cursor_shape", "clicking",
                                      "landmark_acquire_state", "landmark_pose_active"}));
  EXPECT_EQ(p["hand"]["handedness"], "None");
  EXPECT_EQ(p["staged_engagement"]["tracking_state"], "no_hand");
  EXPECT_EQ(keys(p["landmark"]),
            (std::vector<std::string>{"hand_state", "pose_active", "pose_score", "in_grace",
                                      "index_extended_score", "other_curled_score",
                                      "extended_count", "ms_in_pose", "ms_out_pose", "splayed"}));
  EXPECT_EQ(p["landmark"]["pose_score"], 0.0);
  EXPECT_EQ(p["landmark"]["extended_count"], 0);
  // Compared as text because a JSON comparison treats 0 and 0.0 as equal; the wire form has to
  // keep the decimal point, the spaces after separators and the key order.
  EXPECT_EQ(dump_wire(p["staged_engagement"]),
            "{\"clutch\": {\"progress\": 0.0, \"active\": false}, \"soft_engaged\": "
            "{\"engaged\": false, \"jitter_px\": 0.0}, \"hard_engaged\": false, "
            "\"click_allowed\": false, \"cursor_visible\": false, \"ui_state\": \"idle\", "
            "\"tracking_state\": \"no_hand\"}");
}

TEST(BroadcasterFast, FocusModeAndPoseValues) {
  Broadcaster b(cfg(0));
  HandResult hand = hand_with_landmarks();
  CursorResult cursor;
  // A pointing hand on a cursor that is not engaged gives the focus mode \"prewarm\"; setting
  // engaged further down turns the same inputs into \"engaged\".
  cursor.hand_state = HandState::pointing;
  PoseResult pose;
  pose.index_extended_score = 0.75;
  pose.extended_count = 1;
  pose.ms_in_pose = 240;
  // FastInputs holds plain pointers to the optional inputs, so pose has to outlive every build
  // that uses it. The capture stamp of 990 differs from the frame stamp of 1000, which shows that
  // it is preferred when given.
  FastInputs in;
  in.pose = &pose;
  in.capture_ts_ms = 990;
  auto m = *b.build_fast(BodyResult{}, hand, cursor, ClickResult{}, 1000, in);
  EXPECT_EQ(m["focus_mode"], "prewarm");
  EXPECT_EQ(m["payload"]["timing"]["t_frame_capture_ms"], 990);
  EXPECT_EQ(m["payload"]["landmark"]["pose_active"], true);
  EXPECT_EQ(m["payload"]["landmark"]["pose_score"], 0.75);
  EXPECT_EQ(m["payload"]["landmark"]["ms_in_pose"], 240);
  EXPECT_EQ(m["payload"]["hand"]["handedness"], "Right");
  cursor.engaged = true;
  m = *b.build_fast(BodyResult{}, hand, cursor, ClickResult{}, 1001, in);
  EXPECT_EQ(m["focus_mode"], "engaged");
  EXPECT_EQ(m["payload"]["pointer"]["landmark_acquire_state"], "active");
  EXPECT_EQ(m["payload"]["staged_engagement"]["ui_state"], "engaged");
}

// The callback is asked once for each message that is actually built, and its answer decides
// whether the diagnostics block is added at the end of the payload.
TEST(BroadcasterFast, DiagnosticsOnlyWhileWanted) {
  bool wanted = false;
  int asked = 0;
  // The lambda captures by reference, so changing wanted below takes effect on the next build, and
  // asked counts the calls.
  Broadcaster b(cfg(0), [&] {
    ++asked;
    return wanted;
  });
  auto m = *b.build_fast(BodyResult{}, HandResult{}, CursorResult{}, ClickResult{}, 1);
  EXPECT_FALSE(m["payload"].contains("diagnostics"));
  wanted = true;
  m = *b.build_fast(BodyResult{}, HandResult{}, CursorResult{}, ClickResult{}, 2);
  EXPECT_EQ(keys(m["payload"]).back(), "diagnostics");
  EXPECT_EQ(asked, 2);
  // Even with interval 0 the stamp 1 is held back after 2, since the difference is -1.
  EXPECT_FALSE(b.build_fast(BodyResult{}, HandResult{}, CursorResult{}, ClickResult{}, 1));
  EXPECT_EQ(asked, 2);  // a held-back call asks nothing

  // Without a callback the block is left out, just as when the callback answers false.
  Broadcaster none(cfg(0));
  m = *none.build_fast(BodyResult{}, HandResult{}, CursorResult{}, ClickResult{}, 1);
  EXPECT_FALSE(m["payload"].contains("diagnostics"));
}

// With no inputs the block still carries all 40 keys. Absence is told by the value and not by a
// dropped key, so a reader can rely on a fixed shape.
TEST(BroadcasterDiagnostics, FortyKeysInOrderWithSentinels) {
  const ojson d = build_diagnostics_block(BodyResult{}, HandResult{}, CursorResult{}, {});
  EXPECT_EQ(keys(d), (std::vector<std::string>{"hand_presented",
                                               "detected_this_frame",
                                               "horizon_deg",
                                               "wrist_x",
                                               "wrist_y",
                                               "shoulder_y",
                                               "left_wrist_x",
                                               "left_wrist_y",
                                               "right_wrist_x",
                                               "right_wrist_y",
                                               "roi_mode",
                                               "roi_x1",
                                               "roi_y1",
                                               "roi_w",
                                               "roi_h",
                                               "active_hand",
                                               "left_score",
                                               "right_score",
                                               "palm_norm_x",
                                               "palm_norm_y",
                                               "finger_pitch",
                                               "tip_azimuth",
                                               "mcp_azimuth",
                                               "mf_xyz",
                                               "hand_xyz",
                                               "target_x",
                                               "target_y",
                                               "cursor_velocity",
                                               "wrist_d",
                                               "left_wrist_vis",
                                               "right_wrist_vis",
                                               "num_candidates",
                                               "candidates",
                                               "body_keypoints_raw_px",
                                               "rotate",
                                               "wave",
                                               "pose3d",
                                               "body_infer_ms",
                                               "body_interval_ms",
                                               "ptz"}));
  // The marker for \"no value\" depends on the field: -1.0 for wrist positions and distance,
  // -999.0 for the pitch, since -1.0 would be a possible angle, \"none\" for names, and null for
  // the structured fields.
  EXPECT_EQ(d["wrist_x"], -1.0);
  EXPECT_EQ(d["roi_mode"], "none");
  EXPECT_EQ(d["active_hand"], "none");
  EXPECT_EQ(d["finger_pitch"], -999.0);
  EXPECT_TRUE(d["mf_xyz"].is_null());
  EXPECT_TRUE(d["hand_xyz"].is_null());
  EXPECT_EQ(d["wrist_d"], -1.0);
  EXPECT_EQ(d["num_candidates"], 0);
  EXPECT_EQ(d["candidates"], ojson::array());
  EXPECT_TRUE(d["rotate"].is_null());
  EXPECT_TRUE(d["pose3d"].is_null());
  EXPECT_EQ(d["body_infer_ms"], 0.0);
  EXPECT_TRUE(d["ptz"].is_null());
}

// Gives only the right wrist while the region of interest names the left hand, so a fallback to
// the other side would show in wrist_x and wrist_d.
TEST(BroadcasterDiagnostics, ChosenSideGeometryAndRounding) {
  BodyResult body;
  // The numbers are chosen for an easy ratio: the wrist is 200 px below the shoulders, which are
  // 200 px apart, so wrist_d is 200 / 200 = 1.0 once the right side is used.
  body.right_wrist_px = PointPx{700.0, 500.0};
  body.right_shoulder_px = PointPx{650.0, 300.0};
  body.left_shoulder_px = PointPx{450.0, 300.0};
  body.camera_angles_valid = true;
  body.camera_horizon_angle_rad = 0.1;
  // 100.25 is an exact tie and goes to the even digit, 100.2. 200.35 is stored slightly below its
  // written value and becomes 200.3. The third number keeps three places: 0.98765 gives 0.988.
  body.keypoints_raw_px = {{100.25, 200.35, 0.98765}};
  HandResult hand = hand_with_landmarks();
  hand.landmarks->at(9) = {0.5, 0.5, 0.0};
  hand.landmarks->at(12) = {0.5, 0.4, 0.0};  // tip straight above the knuckle
  RoiResult roi;
  roi.active_hand = HandSide::Left;
  roi.mode = RoiMode::tracking;
  roi.crop_x1 = 10;
  Pose3DResult pose3d;
  pose3d.rotation_deg = {1.005, 2.0, 3.0};
  // Both values look like ties at two places but are stored slightly above them, so they round up
  // to 12.35 and 33.34.
  BodyTiming timing{12.345, 33.335};
  // The angles keep two places and the zoom one: -2.345 is stored just beyond the tie and gives
  // -2.35, while 150.25 is an exact tie and goes to the even 150.2.
  PtzTelemetry ptz{1.234, -2.345, 150.25, "centred"};
  const ojson rotate = ojson::object();
  FastInputs in;
  in.roi = &roi;
  in.hand_presented = true;
  in.pose3d = &pose3d;
  in.body_timing = &timing;
  in.ptz = &ptz;
  in.rotate_tel = &rotate;
  const ojson d = build_diagnostics_block(body, hand, CursorResult{}, in);
  // "left" chosen but absent: no fallback to the right wrist.
  EXPECT_EQ(d["wrist_x"], -1.0);
  EXPECT_EQ(d["right_wrist_x"], 700.0);
  EXPECT_EQ(d["wrist_d"], -1.0);
  // The factor 57.2958 is itself rounded. EXPECT_DOUBLE_EQ allows only a few units in the last
  // place, so a conversion with the full 180/pi would not match.
  EXPECT_DOUBLE_EQ(d["horizon_deg"].get<double>(), 0.1 * 57.2958);
  // The horizontal distance is 0 and is raised to 0.000001; against a rise of 0.1 that leaves the
  // angle about 0.0006 degrees short of -90, hence the tolerance of 0.001.
  EXPECT_NEAR(d["finger_pitch"].get<double>(), -90.0, 1e-3);  // 0.000001 floor
  EXPECT_EQ(d["mf_xyz"].size(), 9u);
  // The points are flattened: 21 landmarks times x, y, z make 63 numbers, and index 3 is the x of
  // landmark 1.
  EXPECT_EQ(d["hand_xyz"].size(), 63u);
  EXPECT_EQ(d["hand_xyz"][3], 0.5012);  // 0.501234567 to 4 places
  EXPECT_EQ(dump_wire(d["body_keypoints_raw_px"]), "[[100.2, 200.3, 0.988]]");
  EXPECT_TRUE(d["rotate"].is_null());  // an empty row is none
  EXPECT_EQ(dump_wire(d["pose3d"]["rotation_deg"]), "[1.0, 2.0, 3.0]");
  EXPECT_EQ(d["body_infer_ms"], 12.35);
  EXPECT_EQ(d["body_interval_ms"], 33.34);
  EXPECT_EQ(dump_wire(d["ptz"]),
            "{\"pan_deg\": 1.23, \"tilt_deg\": -2.35, \"zoom\": 150.2, \"reason\": \"centred\"}");

  // The inputs point at roi, so clearing the side here changes what the next build sees without
  // touching in.
  roi.active_hand.reset();
  const ojson any = build_diagnostics_block(body, hand, CursorResult{}, in);
  EXPECT_EQ(any["wrist_x"], 700.0);  // no active side: right first
  EXPECT_DOUBLE_EQ(any["wrist_d"].get<double>(), 1.0);
}

TEST(BroadcasterSlow, GateRoundingAndGates) {
  Broadcaster b(cfg(50, 100));
  CursorResult cursor;
  ClickResult click;
  click.state = ClickState::cooldown;
  // 12.25 is an exact tie and rounds to the even 12.2, while 12.35 is stored just below its
  // written value and gives 12.3. Further down 12.75, again a tie, goes up to the even 12.8.
  click.pitch_deg = 12.25;
  click.pitch_smoothed = 12.35;
  auto m = b.build_slow(cursor, click, GestureResult{}, 1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(keys(*m), (std::vector<std::string>{"type", "ts", "broadcast_ts_ms", "payload"}));
  EXPECT_EQ((*m)["payload"]["click"]["pitch_deg"], 12.2);
  EXPECT_EQ((*m)["payload"]["click"]["pitch_smoothed"], 12.3);
  // The two flags follow from the click state: cooldown has a baseline but is not out of cooldown,
  // and disabled gives the opposite pair.
  EXPECT_EQ((*m)["payload"]["gates"]["baseline_captured"], true);
  EXPECT_EQ((*m)["payload"]["gates"]["not_in_cooldown"], false);
  // The slow gate has the same inclusive bound as the fast one: 99 ms after the last message is
  // held back, 100 ms passes.
  EXPECT_FALSE(b.build_slow(cursor, click, GestureResult{}, 1099));
  click.state = ClickState::disabled;
  click.pitch_deg = 12.75;
  m = b.build_slow(cursor, click, GestureResult{}, 1100);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["payload"]["click"]["pitch_deg"], 12.8);
  EXPECT_EQ((*m)["payload"]["gates"]["baseline_captured"], false);
  EXPECT_EQ((*m)["payload"]["gates"]["not_in_cooldown"], true);
  // The two gates are independent.
  EXPECT_TRUE(b.build_fast(BodyResult{}, HandResult{}, cursor, click, 1101));
}

TEST(BroadcasterEvents, ClickGestureWelcomeStatus) {
  Broadcaster b(cfg());
  ClickResult click;
  click.click_active = true;
  // An active click without a position yields no event, because the payload needs both
  // coordinates; the position set next is what lets it through.
  EXPECT_FALSE(b.build_click_event(click, 1));
  click.click_position = ScreenPoint{0.25, 0.75};
  EXPECT_EQ(dump_wire(*b.build_click_event(click, 7)),
            "{\"type\": \"click_event\", \"ts\": 7, \"payload\": {\"cursor_x\": 0.25, "
            "\"cursor_y\": 0.75}}");

  GestureResult g;
  // A default gesture is not recognized and yields nothing. Once recognized, its label is sent
  // under both gesture and label.
  EXPECT_FALSE(b.build_gesture_command(g, 1));
  g.recognized = true;
  g.label = "palm_forward";
  g.confidence = 1.0;
  EXPECT_EQ(dump_wire(*b.build_gesture_command(g, 8)),
            "{\"type\": \"gesture_command\", \"ts\": 8, \"payload\": {\"action\": \"\", "
            "\"gesture\": \"palm_forward\", \"label\": \"palm_forward\", \"confidence\": 1.0}}");

  // The welcome event fires when a person appears, not while one stays. For absent, present,
  // present, absent, present it fires at 1 and 4; index 2 is silent because the person was already
  // there. The same Broadcaster must see every frame, as it remembers the previous presence.
  std::vector<int> fired;
  for (int i = 0; i < 5; ++i) {
    BodyResult body;
    body.person_present = std::vector<bool>{false, true, true, false, true}[i];
    if (auto m = b.build_welcome_event(body, i)) {
      fired.push_back(i);
      EXPECT_EQ(dump_wire(*m), "{\"type\": \"welcome_event\", \"ts\": " + std::to_string(i) +
                                   ", \"payload\": {}}");
    }
  }
  EXPECT_EQ(fired, (std::vector<int>{1, 4}));

  EXPECT_EQ(dump_wire(b.build_status_direct(true, false, false, 5)),
            "{\"type\": \"status\", \"ts\": 5, \"payload\": {\"runtime\": {\"camera_ok\": true, "
            "\"lighting_ok\": false, \"ptz_connected\": false, \"vision_fps\": 0.0}}}");
  // The free builder puts package, tokens and assets into the payload as given, so an empty object
  // and an empty array stay distinct on the wire.
  EXPECT_EQ(dump_wire(build_theme_changed("dark", {{"a", 1}}, ojson::object(), ojson::array(), 9)),
            "{\"type\": \"theme_changed\", \"ts\": 9, \"payload\": {\"visual_theme\": \"dark\", "
            "\"package\": {\"a\": 1}, \"tokens\": {}, \"assets\": []}}");
}

TEST(BroadcasterCameraSetup, MirrorsAndScales) {
  Broadcaster b(cfg());
  BodyResult body;
  // The midpoint is ((500 + 701) / 2, (300 + 301) / 2) = (600.5, 300.5). It is sent in the
  // coordinates it came in, with no mirroring.
  body.left_shoulder_px = PointPx{500.0, 300.0};
  body.right_shoulder_px = PointPx{701.0, 301.0};
  body.keypoints_px = {{10.25, 20.0, 0.5}, {30.0, 40.0, 0.6}, {50.0, 60.0, 0.7}};
  // This list is shorter than the keypoints on purpose: the second point is marked and becomes
  // null, and the third, which has no entry, counts as visible. Null keeps the later points at
  // their own index.
  body.keypoints_occluded = {false, true};
  RoiResult roi;
  // The crop is mirrored about the frame width, and its left edge becomes 1280 - 100 - 200 = 980.
  // Forgetting the crop width would give 1180, the mirrored right edge.
  roi.crop_x1 = 100;
  roi.crop_w = 200;
  roi.crop_h = 200;
  roi.mode = RoiMode::tracking;
  HandResult hand = hand_with_landmarks();
  HandResult absent = hand;
  // This hand still says it is present but has no landmarks, so hands_px leaves out its key
  // altogether instead of sending null.
  absent.landmarks.reset();
  HandsMap hands{{HandSide::Left, absent}, {HandSide::Right, hand}};
  const ojson m = b.build_camera_setup_state(body, &hand, &roi, HandSide::Right, 1280.0, 720.0, 42,
                                             &hands, nullptr);
  const ojson& p = m["payload"];
  EXPECT_EQ(keys(p),
            (std::vector<std::string>{"frame_w", "frame_h", "shoulder_mid_px", "roi", "active_hand",
                                      "body_keypoints_px", "hand_landmarks_px", "face_landmarks_px",
                                      "hands_px"}));
  EXPECT_EQ(dump_wire(p["shoulder_mid_px"]), "[600.5, 300.5]");
  EXPECT_EQ(dump_wire(p["roi"]),
            "{\"x1\": 980, \"y1\": 0, \"w\": 200, \"h\": 200, \"mode\": "
            "\"tracking\"}");
  EXPECT_EQ(dump_wire(p["body_keypoints_px"]), "[[10.2, 20.0, 0.5], null, [50.0, 60.0, 0.7]]");
  EXPECT_EQ(p["hand_landmarks_px"].size(), 21u);
  // Landmarks are normalised and are scaled by the frame size: 0.5 * 1280 = 640 and 0.4 * 720 =
  // 288. An x of 0.5 lies on the mirror axis, so this value says nothing about mirroring.
  EXPECT_EQ(dump_wire(p["hand_landmarks_px"][0]), "[640.0, 288.0]");
  EXPECT_EQ(keys(p["hands_px"]), (std::vector<std::string>{"Right"}));
  EXPECT_TRUE(p["face_landmarks_px"].is_null());

  // A crop of zero width counts as no region, even though the mode still says tracking.
  roi.crop_w = 0;
  HandResult gone = hand;
  // The landmarks are still filled in, so a null result shows that hand_present decides.
  gone.hand_present = false;
  const ojson empty = b.build_camera_setup_state(BodyResult{}, &gone, &roi, std::nullopt, 1280.5,
                                                 720.0, 1, nullptr, nullptr);
  EXPECT_TRUE(empty["payload"]["roi"].is_null());
  EXPECT_TRUE(empty["payload"]["shoulder_mid_px"].is_null());
  EXPECT_TRUE(empty["payload"]["hand_landmarks_px"].is_null());
  // Lists and maps with nothing in them are sent empty, while single items that are absent are
  // null.
  EXPECT_EQ(empty["payload"]["body_keypoints_px"], ojson::array());
  EXPECT_EQ(empty["payload"]["hands_px"], ojson::object());
  // The fractional width 1280.5 is sent as the whole number 1280.
  EXPECT_EQ(empty["payload"]["frame_w"], 1280);
}

TEST(BroadcasterBodyState, KeysOcclusionAndAvatarFrame) {
  Broadcaster b(cfg());
  BodyResult body;
  body.person_present = true;
  body.keypoints_px = {{1.25, 2.0, 0.5}, {3.0, 4.0, 0.6}, {5.0, 6.0, 0.7}};
  // Only the first keypoint has a depth. It is rounded to four places, 0.123456 to 0.1235, and the
  // third point, past the end of this list, gets 0.0.
  body.keypoints_z = {0.123456};
  body.keypoints_occluded = {false, true};
  Pose3DResult off;
  off.fail_reason = Pose3DFail::disabled;
  FaceResult no_shapes;
  // Null bones and hands still give their keys, whereas a face result without a face adds no face
  // key at all.
  const ojson m = b.build_body_state(body, off, 1280, 720, 77, nullptr, nullptr, &no_shapes);
  EXPECT_EQ(m["type"], "body_state");
  EXPECT_EQ(m["ts"], 77);
  const ojson& p = m["payload"];
  EXPECT_EQ(keys(p),
            (std::vector<std::string>{"schema", "person_present", "controls", "frame_w", "frame_h",
                                      "keypoints", "bones", "hands", "pose3d"}));
  EXPECT_EQ(p["schema"], "qm-bones-1");
  EXPECT_EQ(dump_wire(p["keypoints"]), "[[1.2, 2.0, 0.1235, 0.5], null, [5.0, 6.0, 0.0, 0.7]]");
  EXPECT_EQ(p["bones"], ojson::object());
  // The three vectors are negated on the way out, so zeros appear as -0.0. The sign survives into
  // the text, which is why the string has to contain it.
  EXPECT_EQ(dump_wire(p["pose3d"]),
            "{\"valid\": false, \"fail_reason\": \"disabled\", \"num_points\": 0, "
            "\"translation_m\": [-0.0, -0.0, -0.0], \"distance_m\": 0.0, \"rotation_deg\": "
            "[-0.0, -0.0, -0.0], \"reproj_error_px\": 0.0, \"keypoints_m\": []}");

  Pose3DResult solved;
  solved.valid = true;
  solved.translation_m = {0.1, -0.2, 2.0005};  // stored just above 2.0005
  // The occlusion flags of the 2D points apply here too: the second 3D point is marked, so it
  // comes out as null.
  solved.keypoints_cam_m = {{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}};
  FaceResult face;
  face.face_present = true;
  face.blendshapes = {{"jawOpen", 0.12345}};
  HandsMap hands{{HandSide::Right, hand_with_landmarks()}};
  const BoneMap bones{{"Hips", {0.0, 0.0, 0.0, 1.0}}, {"Spine", {0.1, 0.2, 0.3, 0.9}}};
  const ojson full = b.build_body_state(body, solved, 1280, 720, 78, &bones, &hands, &face);
  const ojson& q = full["payload"];
  // The face goes in at index 8, ahead of pose3d, which had that place in the message without a
  // face.
  EXPECT_EQ(keys(q).at(8), "face");
  EXPECT_EQ(dump_wire(q["face"]),
            "{\"blendshapes\": {\"jawOpen\": 0.123}, \"landmarks_px\": null}");
  // Each component changes sign and keeps three places; 2.0005 is past the tie, so it becomes
  // -2.001 and not -2.0.
  EXPECT_EQ(dump_wire(q["pose3d"]["translation_m"]), "[-0.1, 0.2, -2.001]");
  EXPECT_EQ(dump_wire(q["pose3d"]["keypoints_m"]), "[[-0.1, -0.2, -0.3], null]");
  EXPECT_EQ(dump_wire(q["bones"]),
            "{\"Hips\": [0.0, 0.0, 0.0, 1.0], \"Spine\": [0.1, 0.2, 0.3, 0.9]}");
  EXPECT_EQ(keys(q["hands"]["Right"]), (std::vector<std::string>{"landmarks_raw", "landmarks_px"}));
  EXPECT_EQ(q["hands"]["Right"]["landmarks_raw"].size(), 21u);
  EXPECT_EQ(dump_wire(q["hands"]["Right"]["landmarks_raw"][1]), "[0.50123, 0.39, -0.02]");
}

TEST(BroadcasterSettings, MissingIntervalNamesTheKey) {
  try {
    Broadcaster b(ojson{{"fast_interval_ms", 30}});
    // FAIL() records a fatal failure and returns from the test, so a constructor that accepts the
    // incomplete settings can't slip through. The fast interval is given, which makes the slow one
    // the first key found absent.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "broadcast.slow_interval_ms is missing");
  }
}

}  // namespace
}  // namespace edge
