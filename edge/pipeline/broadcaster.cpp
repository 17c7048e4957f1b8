/*
 * Turns per-frame and per-body-cycle result records into JSON messages, each with a type, a stamp
 * and a payload. The fast and slow builders return nothing until their interval has passed, the
 * click, gesture and welcome builders return nothing unless their event occurred, and the
 * remaining builders return a message on each call. The members hold the last build stamps, a
 * sequence number and the previous presence flag; just the fast, slow and welcome builders change
 * them, so the order and frequency of those calls affect the result. Absent inputs become JSON
 * null, an empty container, a default or a sentinel number, depending on the key.
 */
#include "edge/pipeline/broadcaster.h"

#include <chrono>
#include <cmath>

#include "edge/core/coords.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace {

// Takes the payload by value so that callers can move a large tree in without a copy. The fast and
// slow builders assemble their own outer object instead, because they add further stamps beside
// these three keys.
ojson envelope(const char* type, std::int64_t ts, ojson payload) {
  ojson m = ojson::object();
  m["type"] = type;
  m["ts"] = ts;
  m["payload"] = std::move(payload);
  return m;
}

double r(double x, int places) { return round_half_even(x, places); }

ojson xy(double x, double y) { return ojson::array({x, y}); }

// A hand's landmarks as screen pixels of a frame of this size, each rounded
// to one place; the depth is dropped.
ojson landmarks_px(const HandLandmarks& lm, double frame_w, double frame_h) {
  ojson out = ojson::array();
  // Landmarks are fractions of the frame, so (0.5, 0.25) on a 1280 x 720 frame gives [640.0,
  // 180.0]. Values outside 0..1 are not clamped and land outside the frame.
  for (const HandPoint& p : lm) out.push_back(xy(r(p[0] * frame_w, 1), r(p[1] * frame_h, 1)));
  return out;
}

// The flag list may be shorter than the keypoint list: an index past its end counts as not
// occluded, so an empty list hides nothing.
bool occluded(const BodyResult& body, std::size_t i) {
  return i < body.keypoints_occluded.size() && body.keypoints_occluded[i];
}

}  // namespace

// Reads the system clock, which can be stepped forwards or backwards, so differences between two
// readings are not dependable durations.
std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

BroadcastTuning BroadcastTuning::from(const SettingsReader& s) {
  BroadcastTuning t;
  t.fast_interval_ms = s.integer("fast_interval_ms");
  t.slow_interval_ms = s.integer("slow_interval_ms");
  t.mask_stream_scale = s.number("mask_stream_scale");
  return t;
}

// Keeps the two intervals and the predicate; mask_stream_scale is not copied. An empty predicate
// is replaced by one that returns false, because calling an empty std::function throws and
// build_fast calls it without a check.
Broadcaster::Broadcaster(const BroadcastTuning& tuning, std::function<bool()> diagnostics_wanted)
    : _fast_interval_ms(tuning.fast_interval_ms),
      _slow_interval_ms(tuning.slow_interval_ms),
      _diagnostics_wanted(diagnostics_wanted ? std::move(diagnostics_wanted)
                                             : std::function<bool()>([] { return false; })) {}

// Parses the settings before delegating, so a bad key throws before any member is set.
Broadcaster::Broadcaster(const ojson& cfg, std::function<bool()> diagnostics_wanted)
    : Broadcaster(BroadcastTuning::from(SettingsReader(cfg, "broadcast")),
                  std::move(diagnostics_wanted)) {}

// Takes its time from timestamp_ms, not from a clock, so the gate follows the frame stamps. A call
// that is gated out changes no state and does not ask the diagnostics predicate.
std::optional<ojson> Broadcaster::build_fast(const BodyResult& body, const HandResult& hand,
                                             const CursorResult& cursor, const ClickResult& click,
                                             std::int64_t timestamp_ms, const FastInputs& in) {
  // With an interval of 33 and a last build at 1000, a stamp of 1032 is refused and 1033 is built.
  // The last stamp starts at 0, so epoch stamps pass at once. A stamp earlier than the last one
  // gives a negative difference and is refused too.
  if (timestamp_ms - _last_fast_ms < _fast_interval_ms) return std::nullopt;
  // Stores the actual stamp rather than the previous one plus the interval, so a late frame shifts
  // the schedule and no burst follows to catch up.
  _last_fast_ms = timestamp_ms;
  // Counted after the gate, so the sequence numbers built messages: the first carries 1, and
  // throttled frames leave no gap.
  ++_frame_seq;

  ojson timing = ojson::object();
  // A capture stamp of 0 means none was given, and the frame's own stamp stands in.
  timing["t_frame_capture_ms"] = in.capture_ts_ms != 0 ? in.capture_ts_ms : timestamp_ms;
  // Read here, not passed in, so it includes the delay up to this call. It compares with the other
  // stamps only if the caller's are also epoch milliseconds.
  timing["t_pointer_ready_ms"] = wall_clock_ms();

  // Pointing and engaged are separate facts: this one feeds both pose_active flags, while the
  // acquire state, the staged block and focus_mode follow cursor.engaged.
  const bool pointing = cursor.hand_state == HandState::pointing;
  ojson pointer = ojson::object();
  pointer["xy"] = xy(cursor.x, cursor.y);
  pointer["visible"] = cursor.visible;
  pointer["engaged"] = cursor.engaged;
  pointer["cursor_shape"] = to_text(cursor.cursor_shape);
  // Reports the frozen aim, not a fired click; the click itself goes out through
  // build_click_event.
  pointer["clicking"] = click.aim_frozen;
  pointer["landmark_acquire_state"] = cursor.engaged ? "active" : "inactive";
  pointer["landmark_pose_active"] = pointing;

  ojson hand_j = ojson::object();
  hand_j["present"] = hand.hand_present;
  hand_j["confidence"] = hand.confidence;
  hand_j["handedness"] = hand.handedness.empty() ? std::string("None") : hand.handedness;
  hand_j["palm_width_px"] = hand.palm_width_px;

  const PoseResult* pose = in.pose;
  ojson landmark = ojson::object();
  landmark["hand_state"] = to_text(cursor.hand_state);
  landmark["pose_active"] = pointing;
  // The pose score is the index finger's score, so this key and index_extended_score carry the
  // same number. Without a pose record the numbers here are zero and splayed is false.
  landmark["pose_score"] = pose ? pose->index_extended_score : 0.0;
  landmark["in_grace"] = cursor.in_grace;
  landmark["index_extended_score"] = pose ? pose->index_extended_score : 0.0;
  landmark["other_curled_score"] = pose ? pose->other_curled_score : 0.0;
  landmark["extended_count"] = pose ? pose->extended_count : 0;
  landmark["ms_in_pose"] = pose ? pose->ms_in_pose : 0;
  landmark["ms_out_pose"] = pose ? pose->ms_out_pose : 0;
  landmark["splayed"] = pose ? pose->splayed : false;

  // No staged state is kept between frames: the clutch values and jitter_px are constants, and the
  // rest follows from the cursor's engaged and visible flags and the hand's presence.
  ojson staged = ojson::object();
  staged["clutch"] = ojson{{"progress", 0.0}, {"active", false}};
  staged["soft_engaged"] = ojson{{"engaged", cursor.engaged}, {"jitter_px", 0.0}};
  staged["hard_engaged"] = cursor.engaged;
  staged["click_allowed"] = cursor.engaged;
  staged["cursor_visible"] = cursor.visible;
  staged["ui_state"] = cursor.engaged ? "engaged" : "idle";
  staged["tracking_state"] = hand.hand_present ? "tracking" : "no_hand";

  ojson payload = ojson::object();
  payload["person_present"] = body.person_present;
  payload["timing"] = std::move(timing);
  payload["pointer"] = std::move(pointer);
  payload["hand"] = std::move(hand_j);
  payload["landmark"] = std::move(landmark);
  payload["stability"] = ojson{{"is_stable", cursor.stable}};
  payload["staged_engagement"] = std::move(staged);
  // Asked once per message built, after the gate, so the costly block is assembled just when
  // wanted. When it is not, the key is absent rather than null.
  if (_diagnostics_wanted()) {
    payload["diagnostics"] = build_diagnostics_block(body, hand, cursor, in);
  }

  ojson m = ojson::object();
  m["type"] = "pointer_fast";
  m["ts"] = timestamp_ms;
  m["server_ts_ms"] = timestamp_ms;
  m["broadcast_ts_ms"] = timestamp_ms;
  m["frame_seq"] = _frame_seq;
  // Engagement wins over presence: an engaged cursor gives "engaged" even if the hand is missing
  // from this frame, a hand alone gives "prewarm", and neither gives "off".
  m["focus_mode"] = cursor.engaged ? "engaged" : hand.hand_present ? "prewarm" : "off";
  m["payload"] = std::move(payload);
  return m;
}

std::optional<ojson> Broadcaster::build_slow(const CursorResult& cursor, const ClickResult& click,
                                             const GestureResult& /*gesture*/,
                                             std::int64_t timestamp_ms) {
  // Has its own last stamp, so fast builds neither delay nor trigger a slow one. The comparison
  // works as in build_fast.
  if (timestamp_ms - _last_slow_ms < _slow_interval_ms) return std::nullopt;
  _last_slow_ms = timestamp_ms;

  ojson click_j = ojson::object();
  click_j["allowed"] = cursor.engaged;
  click_j["state"] = to_text(click.state);
  click_j["delta"] = click.delta_from_baseline;
  click_j["baseline"] = click.baseline_value;
  click_j["prime_progress"] = click.prime_progress;
  click_j["event_pending"] = click.click_active;
  click_j["pitch_deg"] = r(click.pitch_deg, 1);
  click_j["pitch_smoothed"] = r(click.pitch_smoothed, 1);

  ojson gates = ojson::object();
  gates["pointer_engaged"] = cursor.engaged;
  // Both gates are read from the click state alone. In the disabled state baseline_captured is
  // false while not_in_cooldown is true; in cooldown the two are the other way round.
  gates["baseline_captured"] = click.state != ClickState::disabled;
  gates["not_in_cooldown"] = click.state != ClickState::cooldown;

  ojson payload = ojson::object();
  payload["timing"] = ojson{{"t_slow_complete_ms", timestamp_ms}};
  payload["engagement"] = ojson{{"hard_engaged", cursor.engaged}};
  payload["click"] = std::move(click_j);
  payload["stability"] = ojson{{"is_stable", cursor.stable}};
  payload["gates"] = std::move(gates);

  ojson m = ojson::object();
  m["type"] = "semantic_slow";
  m["ts"] = timestamp_ms;
  m["broadcast_ts_ms"] = timestamp_ms;
  m["payload"] = std::move(payload);
  return m;
}

std::optional<ojson> Broadcaster::build_click_event(const ClickResult& click,
                                                    std::int64_t timestamp_ms) const {
  // Both conditions are needed: the position is dereferenced below, and a position without an
  // active click must not send an event. No record of sent clicks is kept, so a second call with
  // the same result builds a second event.
  if (!click.click_active || !click.click_position) return std::nullopt;
  ojson payload = ojson::object();
  payload["cursor_x"] = click.click_position->first;
  payload["cursor_y"] = click.click_position->second;
  return envelope("click_event", timestamp_ms, std::move(payload));
}

std::optional<ojson> Broadcaster::build_gesture_command(const GestureResult& gesture,
                                                        std::int64_t timestamp_ms) const {
  if (!gesture.recognized) return std::nullopt;
  ojson payload = ojson::object();
  payload["action"] = gesture.action;
  // The label goes out under two keys, so a change to one needs the same change to the other.
  payload["gesture"] = gesture.label;
  payload["label"] = gesture.label;
  payload["confidence"] = gesture.confidence;
  return envelope("gesture_command", timestamp_ms, std::move(payload));
}

// Presence over five calls of no, yes, yes, no, yes gives an event on the second and the fifth.
// The previous flag starts false, so a person present at the first call is welcomed.
std::optional<ojson> Broadcaster::build_welcome_event(const BodyResult& body,
                                                      std::int64_t timestamp_ms) {
  const bool now = body.person_present;
  const bool fired = now && !_prev_person_present;
  // Must be stored before the early return. If it were updated just on firing, a departure would
  // go unrecorded and the next arrival would give no event.
  _prev_person_present = now;
  if (!fired) return std::nullopt;
  return envelope("welcome_event", timestamp_ms, ojson::object());
}

ojson Broadcaster::build_status_direct(bool camera_ok, bool lighting_ok, bool ptz_connected,
                                       std::int64_t timestamp_ms) const {
  ojson runtime = ojson::object();
  runtime["camera_ok"] = camera_ok;
  runtime["lighting_ok"] = lighting_ok;
  runtime["ptz_connected"] = ptz_connected;
  runtime["vision_fps"] = 0.0;
  return envelope("status", timestamp_ms, ojson{{"runtime", std::move(runtime)}});
}

ojson Broadcaster::build_camera_setup_state(const BodyResult& body, const HandResult* hand,
                                            const RoiResult* roi,
                                            std::optional<HandSide> active_hand, double frame_w,
                                            double frame_h, std::int64_t timestamp_ms,
                                            const HandsMap* hands, const FaceResult* face) const {
  // Stays null unless both shoulders are known. Shoulders at (400, 300) and (600, 310) give [500,
  // 305], unrounded.
  ojson shoulder = nullptr;
  if (body.left_shoulder_px && body.right_shoulder_px) {
    const PointPx& l = *body.left_shoulder_px;
    const PointPx& rs = *body.right_shoulder_px;
    shoulder = xy((l[0] + rs[0]) / 2.0, (l[1] + rs[1]) / 2.0);
  }
  ojson roi_j = nullptr;
  if (roi && roi->crop_w > 0 && roi->crop_h > 0) {
    roi_j = ojson::object();
    // Flips the crop horizontally: its mirrored left edge is the distance from its old right edge
    // to the frame's right side. In a 1280-wide frame, a crop at 100 with width 300 moves to 880.
    // The top edge and the size are unaffected by the flip.
    roi_j["x1"] = static_cast<long long>(frame_w - roi->crop_x1 - roi->crop_w);
    roi_j["y1"] = roi->crop_y1;
    roi_j["w"] = roi->crop_w;
    roi_j["h"] = roi->crop_h;
    roi_j["mode"] = to_text(roi->mode);
  }
  ojson kps = ojson::array();
  for (std::size_t i = 0; i < body.keypoints_px.size(); ++i) {
    const KeypointPx& kp = body.keypoints_px[i];
    if (occluded(body, i)) {
      // A null holds the place of an occluded keypoint, so that index i still means the same joint
      // to the reader. Skipping the entry would shift all later joints.
      kps.push_back(nullptr);
    } else {
      kps.push_back(ojson::array({r(kp[0], 1), r(kp[1], 1), r(kp[2], 3)}));
    }
  }
  ojson hand_px = nullptr;
  if (hand && hand->hand_present && hand->landmarks) {
    hand_px = landmarks_px(*hand->landmarks, frame_w, frame_h);
  }
  // Starts as an object, not null: a missing map gives {}, and a side without landmarks simply has
  // no key.
  ojson hands_px = ojson::object();
  if (hands) {
    for (const auto& [side, h] : *hands) {
      if (h.landmarks)
        hands_px[std::string(to_text(side))] = landmarks_px(*h.landmarks, frame_w, frame_h);
    }
  }
  ojson face_px = nullptr;
  if (face && face->landmarks_px) {
    face_px = ojson::array();
    for (const auto& p : *face->landmarks_px) face_px.push_back(xy(p[0], p[1]));
  }

  ojson payload = ojson::object();
  payload["frame_w"] = static_cast<long long>(frame_w);
  payload["frame_h"] = static_cast<long long>(frame_h);
  payload["shoulder_mid_px"] = std::move(shoulder);
  payload["roi"] = std::move(roi_j);
  payload["active_hand"] = lower_text(active_hand);
  payload["body_keypoints_px"] = std::move(kps);
  payload["hand_landmarks_px"] = std::move(hand_px);
  payload["face_landmarks_px"] = std::move(face_px);
  payload["hands_px"] = std::move(hands_px);
  return envelope("camera_setup_state", timestamp_ms, std::move(payload));
}

ojson Broadcaster::build_body_state(const BodyResult& body, const Pose3DResult& pose3d,
                                    double frame_w, double frame_h, std::int64_t timestamp_ms,
                                    const BoneMap* bones, const HandsMap* hands,
                                    const FaceResult* face) const {
  ojson kps = ojson::array();
  for (std::size_t i = 0; i < body.keypoints_px.size(); ++i) {
    const KeypointPx& kp = body.keypoints_px[i];
    if (occluded(body, i)) {
      kps.push_back(nullptr);
      continue;
    }
    // The depth list may be shorter than the pixel list, and a missing depth goes out as 0.0. Rows
    // here are [x, y, z, third value], whereas camera_setup_state sends three numbers with no
    // depth.
    const double z = i < body.keypoints_z.size() ? body.keypoints_z[i] : 0.0;
    kps.push_back(ojson::array({r(kp[0], 1), r(kp[1], 1), r(z, 4), r(kp[2], 3)}));
  }
  ojson kps_m = ojson::array();
  for (std::size_t i = 0; i < pose3d.keypoints_cam_m.size(); ++i) {
    // Uses the 2D keypoints' occlusion flags, so both lists must share one joint order.
    if (occluded(body, i)) {
      kps_m.push_back(nullptr);
      continue;
    }
    const auto u = camera_to_unity(pose3d.keypoints_cam_m[i]);
    kps_m.push_back(ojson::array({r(u[0], 3), r(u[1], 3), r(u[2], 3)}));
  }
  ojson hands_j = ojson::object();
  if (hands) {
    for (const auto& [side, h] : *hands) {
      if (!h.landmarks) continue;
      ojson entry = ojson::object();
      entry["landmarks_raw"] = _hand_raw(h);
      entry["landmarks_px"] = landmarks_px(*h.landmarks, frame_w, frame_h);
      hands_j[std::string(to_text(side))] = std::move(entry);
    }
  }
  // Sent even when the solve is not valid, as are the other pose3d fields, so a reader has to
  // check "valid" first.
  const auto t = camera_to_unity(pose3d.translation_m);
  ojson p3 = ojson::object();
  p3["valid"] = pose3d.valid;
  p3["fail_reason"] = to_text(pose3d.fail_reason);
  p3["num_points"] = pose3d.num_points;
  p3["translation_m"] = ojson::array({r(t[0], 3), r(t[1], 3), r(t[2], 3)});
  p3["distance_m"] = r(pose3d.distance_m, 3);
  // The three angles are negated to go with the converted positions. The diagnostics block sends
  // the same angles with their original sign and the translation without conversion, so the two
  // messages differ on purpose of use and must not be compared directly.
  p3["rotation_deg"] = ojson::array({r(-pose3d.rotation_deg[0], 1), r(-pose3d.rotation_deg[1], 1),
                                     r(-pose3d.rotation_deg[2], 1)});
  p3["reproj_error_px"] = r(pose3d.reproj_error_px, 1);
  p3["keypoints_m"] = std::move(kps_m);

  ojson payload = ojson::object();
  payload["schema"] = BONES_SCHEMA;
  payload["person_present"] = body.person_present;
  payload["controls"] = body.controls_cursor;
  payload["frame_w"] = static_cast<long long>(frame_w);
  payload["frame_h"] = static_cast<long long>(frame_h);
  payload["keypoints"] = std::move(kps);
  ojson bones_j = ojson::object();
  if (bones) {
    // The four components go out unrounded and in stored order.
    for (const auto& [name, q] : *bones) bones_j[name] = ojson::array({q[0], q[1], q[2], q[3]});
  }
  payload["bones"] = std::move(bones_j);
  payload["hands"] = std::move(hands_j);
  // The "face" key appears just when there is at least one blendshape; landmarks alone do not add
  // it. The type test comes first because a JSON value that is not an object has no named shapes
  // to walk.
  if (face && face->blendshapes.is_object() && !face->blendshapes.empty()) {
    ojson shapes = ojson::object();
    for (const auto& item : face->blendshapes.items()) {
      // A value that is not a number makes get<double>() throw, and then no message is built.
      shapes[item.key()] = r(item.value().get<double>(), 3);
    }
    ojson face_j = ojson::object();
    face_j["blendshapes"] = std::move(shapes);
    ojson lm = nullptr;
    if (face->landmarks_px) {
      lm = ojson::array();
      for (const auto& p : *face->landmarks_px) lm.push_back(xy(p[0], p[1]));
    }
    face_j["landmarks_px"] = std::move(lm);
    payload["face"] = std::move(face_j);
  }
  payload["pose3d"] = std::move(p3);
  return envelope("body_state", timestamp_ms, std::move(payload));
}

ojson build_theme_changed(const std::string& visual_theme, const ojson& package,
                          const ojson& tokens, const ojson& assets, std::int64_t timestamp_ms) {
  ojson payload = ojson::object();
  payload["visual_theme"] = visual_theme;
  payload["package"] = package;
  payload["tokens"] = tokens;
  payload["assets"] = assets;
  return envelope("theme_changed", timestamp_ms, std::move(payload));
}

ojson _hand_raw(const HandResult& hres) {
  ojson out = ojson::array();
  if (!hres.landmarks) return out;
  for (const HandPoint& p : *hres.landmarks) {
    // Five places suit fractions of a frame: a step of 0.00001 is about 0.02 pixels across 1920.
    out.push_back(ojson::array({r(p[0], 5), r(p[1], 5), r(p[2], 5)}));
  }
  return out;
}

ojson build_diagnostics_block(const BodyResult& body, const HandResult& hand,
                              const CursorResult& cursor, const FastInputs& in) {
  constexpr double kNoPixel = -1.0;
  // Lies outside the -180..180 range of the angles computed below, so it cannot be mistaken for
  // one.
  constexpr double kNoAngle = -999.0;
  const RoiResult* roi = in.roi;
  // Stays empty both without a crop record and when the record names no hand; both cases take the
  // fallback below.
  const std::optional<HandSide> active = roi ? roi->active_hand : std::nullopt;

  std::optional<PointPx> wrist, shoulder;
  if (active == HandSide::Left) {
    wrist = body.left_wrist_px;
    shoulder = body.left_shoulder_px;
  } else if (active == HandSide::Right) {
    wrist = body.right_wrist_px;
    shoulder = body.right_shoulder_px;
  } else {
    // With no active hand, the right side is preferred and the left is the substitute, chosen
    // separately for wrist and shoulder. An active hand has no such substitute: its missing points
    // stay missing.
    wrist = body.right_wrist_px ? body.right_wrist_px : body.left_wrist_px;
    shoulder = body.right_shoulder_px ? body.right_shoulder_px : body.left_shoulder_px;
  }
  double shoulder_w = 0.0;
  if (body.left_shoulder_px && body.right_shoulder_px) {
    shoulder_w = std::hypot((*body.left_shoulder_px)[0] - (*body.right_shoulder_px)[0],
                            (*body.left_shoulder_px)[1] - (*body.right_shoulder_px)[1]);
  }
  // Vertical distance in shoulder widths, which makes it independent of how large the person
  // appears. A wrist at y 500, a shoulder at y 300 and a width of 200 give 1.0; a raised wrist is
  // negative because y grows downwards. The width test prevents a division by zero.
  const double wrist_d = (wrist && shoulder && shoulder_w > 0.0)
                             ? ((*wrist)[1] - (*shoulder)[1]) / shoulder_w
                             : kNoPixel;

  double finger_pitch = kNoAngle, tip_azimuth = kNoAngle, mcp_azimuth = kNoAngle;
  ojson mf_xyz = nullptr;
  ojson hand_xyz = nullptr;
  if (hand.landmarks) {
    const HandLandmarks& lm = *hand.landmarks;
    constexpr double kDeg = 180.0 / 3.14159265358979323846;
    const HandPoint& w = lm[0];
    const HandPoint& m = lm[9];
    const HandPoint& t = lm[12];
    // The absolute horizontal distance, with a small floor, keeps the pitch between -90 and 90
    // whichever way the finger points sideways. With y growing downwards, a tip 0.1 lower and 0.1
    // to either side gives 45.
    finger_pitch = std::atan2(t[1] - m[1], std::max(std::abs(t[0] - m[0]), 0.000001)) * kDeg;
    // The arguments are arranged so that 0 is straight up and positive leans towards larger x.
    // From (0.5, 0.5) to (0.6, 0.4) both are 0.1, giving 45 degrees.
    tip_azimuth = std::atan2(t[0] - w[0], w[1] - t[1]) * kDeg;
    mcp_azimuth = std::atan2(m[0] - w[0], w[1] - m[1]) * kDeg;
    mf_xyz = ojson::array();
    // Written as one flat list in the order row 0, row 9, row 12, so readers depend on this order.
    for (const HandPoint* p : {&w, &m, &t}) {
      for (double v : *p) mf_xyz.push_back(r(v, 4));
    }
    hand_xyz = ojson::array();
    for (const HandPoint& p : lm) {
      for (double v : p) hand_xyz.push_back(r(v, 4));
    }
  }

  auto px = [&](const std::optional<PointPx>& p, int i) { return p ? (*p)[i] : kNoPixel; };

  ojson kps_raw = ojson::array();
  // Raw keypoints ignore the occlusion flags, so no nulls appear here, unlike in the two state
  // messages.
  for (const KeypointPx& kp : body.keypoints_raw_px) {
    kps_raw.push_back(ojson::array({r(kp[0], 1), r(kp[1], 1), r(kp[2], 3)}));
  }
  // A missing row, a row that is not an object and an empty object all become null, leaving
  // readers one case to test.
  auto tel = [](const ojson* row) -> ojson {
    if (row && row->is_object() && !row->empty()) return *row;
    return nullptr;
  };
  ojson pose3d = nullptr;
  if (in.pose3d) {
    const Pose3DResult& p = *in.pose3d;
    pose3d = ojson::object();
    pose3d["valid"] = p.valid;
    pose3d["fail_reason"] = to_text(p.fail_reason);
    pose3d["rotation_deg"] =
        ojson::array({r(p.rotation_deg[0], 2), r(p.rotation_deg[1], 2), r(p.rotation_deg[2], 2)});
    pose3d["translation_m"] = ojson::array(
        {r(p.translation_m[0], 3), r(p.translation_m[1], 3), r(p.translation_m[2], 3)});
    pose3d["distance_m"] = r(p.distance_m, 3);
    pose3d["reproj_error_px"] = r(p.reproj_error_px, 2);
  }
  ojson ptz = nullptr;
  if (in.ptz) {
    ptz = ojson::object();
    ptz["pan_deg"] = r(in.ptz->pan_deg, 2);
    ptz["tilt_deg"] = r(in.ptz->tilt_deg, 2);
    ptz["zoom"] = r(in.ptz->zoom, 1);
    ptz["reason"] = in.ptz->reason;
  }
  // Without a timing record the default gives 0.0 for both durations.
  const BodyTiming timing = in.body_timing ? *in.body_timing : BodyTiming{};
  const std::size_t n_candidates = body.candidates ? body.candidates->size() : 0;

  ojson d = ojson::object();
  d["hand_presented"] = in.hand_presented;
  d["detected_this_frame"] = body.detected_this_frame;
  // Converts radians to degrees: 0.1 becomes about 5.73. Reads 0.0 while the camera angles are not
  // valid.
  d["horizon_deg"] = body.camera_angles_valid ? body.camera_horizon_angle_rad * 57.2958 : 0.0;
  d["wrist_x"] = px(wrist, 0);
  d["wrist_y"] = px(wrist, 1);
  d["shoulder_y"] = px(shoulder, 1);
  d["left_wrist_x"] = px(body.left_wrist_px, 0);
  d["left_wrist_y"] = px(body.left_wrist_px, 1);
  d["right_wrist_x"] = px(body.right_wrist_px, 0);
  d["right_wrist_y"] = px(body.right_wrist_px, 1);
  d["roi_mode"] = to_text(roi ? roi->mode : RoiMode::none);
  // The crop's own left edge, not flipped as it is in camera_setup_state.
  d["roi_x1"] = roi ? roi->crop_x1 : 0;
  d["roi_y1"] = roi ? roi->crop_y1 : 0;
  d["roi_w"] = roi ? roi->crop_w : 0;
  d["roi_h"] = roi ? roi->crop_h : 0;
  d["active_hand"] = lower_text(active);
  d["left_score"] = roi ? roi->left_score : 0.0;
  d["right_score"] = roi ? roi->right_score : 0.0;
  d["palm_norm_x"] = hand.palm_center_norm ? (*hand.palm_center_norm)[0] : kNoPixel;
  d["palm_norm_y"] = hand.palm_center_norm ? (*hand.palm_center_norm)[1] : kNoPixel;
  d["finger_pitch"] = finger_pitch;
  d["tip_azimuth"] = tip_azimuth;
  d["mcp_azimuth"] = mcp_azimuth;
  d["mf_xyz"] = std::move(mf_xyz);
  d["hand_xyz"] = std::move(hand_xyz);
  d["target_x"] = cursor.target_x;
  d["target_y"] = cursor.target_y;
  d["cursor_velocity"] = cursor.velocity;
  d["wrist_d"] = wrist_d;
  d["left_wrist_vis"] = body.left_wrist_vis;
  d["right_wrist_vis"] = body.right_wrist_vis;
  d["num_candidates"] = n_candidates;
  d["candidates"] = body.candidates ? to_json(*body.candidates) : ojson::array();
  d["body_keypoints_raw_px"] = std::move(kps_raw);
  d["rotate"] = tel(in.rotate_tel);
  d["wave"] = tel(in.wave_tel);
  d["pose3d"] = std::move(pose3d);
  d["body_infer_ms"] = r(timing.infer_ms, 2);
  d["body_interval_ms"] = r(timing.interval_ms, 2);
  d["ptz"] = std::move(ptz);
  return d;
}

}  // namespace edge
