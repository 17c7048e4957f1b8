// POST /api/kiosk/config over HTTP: the order of the checks and their texts,
// the kinds of the values, one save per request (none for nothing written),
// the Spout re-apply, the two messages, and a failed save that leaves the
// running settings alone.
#include "edge/api/kiosk_config.h"

#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::next_of_type;
using testing::read_file;

// Fixture for the kiosk settings route. A started server is built anew for each test, and the
// tests compare up to three views of the settings: the running ones from rig.live(), the stored
// ones from rig.saved(), and the raw text of the operator's file. Outgoing messages are watched
// through a client that is connected before the request under test.
class KioskConfigTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};

  void SetUp() override {
    // The theme packages have to be in the user folder before a request names one of them, as the
    // daylight test does. Copying them ahead of start() has them there for the start-up as well.
    fs::create_directories(rig.paths.user_themes);
    fs::copy(fs::path(QM_SOURCE_DIR) / "defaults" / "Themes", rig.paths.user_themes,
             fs::copy_options::recursive);
    // The start-up apply may arrive after start() has returned, so it is awaited below. Without
    // that wait the content address test, which expects exactly two applies, could count before
    // the first had happened.
    rig.start();
    // The auto-launch has brought the Spout output in line once.
    ASSERT_TRUE(testing::eventually([&] { return rig.spout->applies_copy().size() == 1; }));
  }
  // The raw text is returned, not the parsed settings, so a rewrite with equal values but another
  // layout would show as a difference too.
  std::string operator_file() { return read_file(rig.paths.persistent_config); }
};

TEST_F(KioskConfigTest, RefusalsInTheirOrderWriteNothing) {
  // One pair of snapshots serves the whole table: it is compared after the last refusal, so a
  // value left behind by one of the requests shows up at the end.
  const ojson before = rig.live();
  const std::string file_before = operator_file();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The order is pinned by bodies with several faults. {"zeta": 1, "cursor_scale": 9, ...} reports
  // the unknown keys and not the scale, and lists them sorted rather than as sent. A theme package
  // that is not there gives 400, an ill-formed theme id 422. Refused values are echoed as True,
  // None or a quoted 'cpu', not in their JSON spelling.
  const Case cases[] = {
      // The theme comes first, before the unknown key.
      {R"({"kiosk_visual_theme": "missing", "bogus": 1})", 400,
       "theme package directory not found: missing"},
      {R"({"kiosk_visual_theme": "a.b"})", 422,
       "theme schema invalid: theme_id 'a.b' contains invalid characters (only a-z A-Z 0-9 _ - "
       "allowed)"},
      {R"({"kiosk_visual_theme": null})", 422, "theme schema invalid: theme_id is empty"},
      {R"({"kiosk_visual_theme": 7})", 422, "theme schema invalid: theme_id must be text, got 7"},
      // Unknown keys before any value.
      {R"({"zeta": 1, "cursor_scale": 9, "alpha": 2, "visual_theme": "x"})", 400,
       "Unknown config key(s): alpha, visual_theme, zeta"},
      {R"({"cursor_scale": 4.5})", 400, "cursor_scale must be between 0.25 and 4.0, got 4.5"},
      {R"({"cursor_scale": 0.2})", 400, "cursor_scale must be between 0.25 and 4.0, got 0.2"},
      {R"({"cursor_scale": 5})", 400, "cursor_scale must be between 0.25 and 4.0, got 5"},
      {R"({"cursor_scale": true})", 400, "cursor_scale must be a number, got True"},
      {R"({"cursor_scale": "2"})", 400, "cursor_scale must be a number, got '2'"},
      {R"({"body_backend": "cpu"})", 400, "body_backend must be 'mediapipe' or 'rtmw', got 'cpu'"},
      {R"({"body_backend": null})", 400, "body_backend must be 'mediapipe' or 'rtmw', got None"},
      {R"({"body_backend": "rtmw"})", 400,
       "the GPU backend is not available here: no CUDA execution provider in this onnxruntime "
       "build (a CPU fallback would run ~20x slower)"},
      // The kinds of the values this route used to store unchecked.
      {R"({"startup_mode": "tv"})", 400, "startup_mode must be 'public' or 'kiosk', got 'tv'"},
      {R"({"gesture_click_enabled": 1})", 400,
       "gesture_click_enabled must be true or false, got 1"},
      {R"({"ptz_follow_enabled": "yes"})", 400,
       "ptz_follow_enabled must be true or false, got 'yes'"},
      {R"({"idle_timeout_seconds": "60"})", 400, "idle_timeout_seconds must be a number, got '60'"},
      {R"({"ptz_default_zoom": [1]})", 400, "ptz_default_zoom must be a number, got [1]"},
      {R"({"intro_video_file": 3})", 400, "intro_video_file must be text, got 3"},
      {R"J({"content_url": "javascript:alert(1)"})J", 400,
       "content_url must be an http:// or https:// address or a /user/... page, got "
       "'javascript:alert(1)'"},
      {R"({"kiosk_content_url": "file:///etc/passwd"})", 400,
       "kiosk_content_url must be an http:// or https:// address or a /user/... page, got "
       "'file:///etc/passwd'"},
      {R"({"kiosk_content_url": "/user/../api/kiosk/exit"})", 400,
       "kiosk_content_url must be an http:// or https:// address or a /user/... page, got "
       "'/user/../api/kiosk/exit'"},
      {R"([1, 2])", 400, "request body must be a JSON object"},
  };
  for (const Case& c : cases) {
    // The cases run against one server in sequence, which works because a refused request must
    // leave nothing behind for the next.
    const auto r = rig.post("/api/kiosk/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    ojson j = json_of(r);
    EXPECT_EQ(j["ok"], false) << c.body;
    EXPECT_EQ(j["error"], c.error) << c.body;
  }
  // Comparing with kiosk_config_keys() alone would pass after any change to that list, since both
  // sides would change together. The fixed count and the fixed first key make an added or removed
  // key show up here.
  const auto unknown = json_of(rig.post("/api/kiosk/config", R"({"bogus": 1})"));
  EXPECT_EQ(unknown["accepted_keys"], ojson(kiosk_config_keys()));
  EXPECT_EQ(unknown["accepted_keys"].size(), 22u);
  EXPECT_EQ(unknown["accepted_keys"][0], "body_3d_enabled");
  // A number too large for a double is no JSON a double can hold: refused
  // whole, as a bad request.
  EXPECT_EQ(rig.post("/api/kiosk/config", R"({"idle_timeout_seconds": 1e999})").status, 400);
  // A body that cannot be parsed at all is the client's error, 400, not a server failure.
  EXPECT_EQ(rig.post("/api/kiosk/config", "{not json").status, 400);
  // Both views are checked, because a value could reach the running settings without being saved,
  // or the file without being live.
  EXPECT_EQ(rig.live(), before);
  EXPECT_EQ(operator_file(), file_before);
}

TEST_F(KioskConfigTest, RangesLengthsAndNamesAreHeldAndTheirEndsAccepted) {
  const ojson before = rig.live();
  const std::string file_before = operator_file();
  const std::string long_address = "https://example.org/" + std::string(100000, 'a');
  // No status field here: every case in this table is refused with 400.
  struct Case {
    std::string body;
    std::string error;
  };
  // 1e308 still fits a double, so unlike 1e999 it gets as far as the range check and is echoed in
  // the message. The long file name is 252 + 5 = 257 bytes, two over the limit. A backslash in a
  // refused name is doubled in the message. CON.webm is refused although it ends correctly, CON
  // being a reserved device name on Windows.
  const Case refused[] = {
      {R"({"idle_timeout_seconds": -1e308})",
       "idle_timeout_seconds must be between 0 and 86400, got -1e+308"},
      {R"({"idle_timeout_seconds": 1e308})",
       "idle_timeout_seconds must be between 0 and 86400, got 1e+308"},
      {R"({"idle_timeout_seconds": -1})",
       "idle_timeout_seconds must be between 0 and 86400, got -1"},
      {R"({"ptz_default_zoom": 1e308})",
       "ptz_default_zoom must be between 0 and 65535, got 1e+308"},
      {R"({"ptz_default_zoom": 65536})", "ptz_default_zoom must be between 0 and 65535, got 65536"},
      {R"({"ptz_framing_size": 0})", "ptz_framing_size must be between 0.05 and 1, got 0"},
      {R"({"ptz_framing_size": 1.5})", "ptz_framing_size must be between 0.05 and 1, got 1.5"},
      {R"({"ptz_vertical_position": -0.1})",
       "ptz_vertical_position must be between 0 and 1, got -0.1"},
      {R"({"intro_video_file": "../../../../etc/passwd"})",
       "intro_video_file must be empty or the name of a .webm file in the intro videos folder, "
       "got '../../../../etc/passwd'"},
      {R"({"intro_video_file": "loop.mov"})",
       "intro_video_file must be empty or the name of a .webm file in the intro videos folder, "
       "got 'loop.mov'"},
      {R"({"intro_video_file": "a\\b.webm"})",
       "intro_video_file must be empty or the name of a .webm file in the intro videos folder, "
       "got 'a\\\\b.webm'"},
      {R"({"intro_video_file": ".webm"})",
       "intro_video_file must be empty or the name of a .webm file in the intro videos folder, "
       "got '.webm'"},
      {R"({"intro_video_file": "CON.webm"})",
       "intro_video_file must be empty or the name of a .webm file in the intro videos folder, "
       "got 'CON.webm'"},
      {"{\"intro_video_file\": \"" + std::string(252, 'v') + ".webm\"}",
       "intro_video_file must be at most 255 bytes long, got 257"},
      {"{\"kiosk_content_url\": \"" + long_address + "\"}",
       "kiosk_content_url must be at most 2048 bytes long, got 100020"},
      // One bad key refuses the whole body: the good one beside it is not
      // written either.
      {R"({"gesture_wave_enabled": false, "ptz_vertical_position": 2})",
       "ptz_vertical_position must be between 0 and 1, got 2"},
  };
  for (const Case& c : refused) {
    const auto r = rig.post("/api/kiosk/config", c.body);
    // The body is cut to 80 characters so that a failure does not print the address of 100,000
    // characters.
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body.substr(0, 80);
  }
  // The last case makes this check matter: its gesture_wave_enabled is valid by itself and would
  // show here if keys were written one at a time as they pass.
  EXPECT_EQ(rig.live(), before);
  EXPECT_EQ(operator_file(), file_before);
  // Both ends of the ranges belong to them: 0 and 86400 seconds, 0 and 65535 zoom, 0.05 and 1
  // framing size. The lengths hit their limits exactly: 250 + 5 = 255 bytes for the file name, 20
  // + 2028 = 2048 for the address. The ending .WEBM is accepted in capitals, and spaces are
  // allowed in the name.
  const std::string accepted[] = {
      R"({"idle_timeout_seconds": 0})",
      R"({"idle_timeout_seconds": 86400})",
      R"({"ptz_default_zoom": 0, "ptz_framing_size": 0.05, "ptz_vertical_position": 1})",
      R"({"ptz_default_zoom": 65535, "ptz_framing_size": 1, "ptz_vertical_position": 0.0})",
      R"({"intro_video_file": ""})",
      R"({"intro_video_file": "Attract Loop 2.WEBM"})",
      "{\"intro_video_file\": \"" + std::string(250, 'v') + ".webm\"}",
      "{\"kiosk_content_url\": \"https://example.org/" + std::string(2028, 'a') + "\"}",
  };
  for (const std::string& body : accepted) {
    EXPECT_EQ(rig.post("/api/kiosk/config", body).status, 200) << body.substr(0, 80);
  }
  // The longest address must come back whole: a 200 alone would not show whether it was shortened
  // on the way to the file.
  EXPECT_EQ(rig.saved()["kiosk_content_url"].get<std::string>().size(), 2048u);
  // The bodies are applied in sequence, so the 0.0 of the fourth has replaced the 1 of the third.
  EXPECT_EQ(rig.saved()["ptz_vertical_position"], 0.0);
}

TEST_F(KioskConfigTest, EmptyBodyWritesSavesAndSendsNothing) {
  auto ws = rig.greeted_client();
  // Equal text does not prove that nothing was saved, since a save could write the same bytes
  // again. The modification time is therefore held against this one as well.
  const auto mtime = fs::last_write_time(rig.paths.persistent_config);
  const std::string file_before = operator_file();
  const auto r = rig.post("/api/kiosk/config", "{}");
  EXPECT_EQ(r.status, 200);
  // The whole reply is compared, so a theme entry, which appears when a theme is set, would fail
  // here.
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_EQ(operator_file(), file_before);
  EXPECT_EQ(fs::last_write_time(rig.paths.persistent_config), mtime);
  // That no message comes can only be shown by waiting for one. The wait is kept to 300 ms because
  // it is spent in full whenever the test passes.
  EXPECT_FALSE(next_of_type(*ws, "controls_changed", std::chrono::milliseconds(300)));
}

TEST_F(KioskConfigTest, AcceptedValuesAreSavedAndAnnounced) {
  auto ws = rig.greeted_client();
  auto r = rig.post("/api/kiosk/config", R"({"cursor_scale": 4, "gesture_click_enabled": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok": true})");
  // The integer 4 is stored as the fractional 4.0, live and in the file.
  EXPECT_TRUE(rig.live()["cursor_scale"].is_number_float());
  // Compared as text, because as JSON numbers 4 and 4.0 are equal and an integer left in the file
  // would go unnoticed.
  EXPECT_EQ(dump_wire(rig.saved()["cursor_scale"]), "4.0");
  EXPECT_EQ(rig.saved()["gesture_click_enabled"], false);
  auto m = next_of_type(*ws, "controls_changed");
  ASSERT_TRUE(m);
  // The message carries the whole set of nine controls, not just the two that were sent, so a
  // client can replace its state without merging. As text, the comparison also fixes the order of
  // the keys and the 4.0. The time stamp can be written out because it is the same in the theme
  // test.
  EXPECT_EQ(dump_wire(*m),
            R"({"type": "controls_changed", "ts": 1700000000456, "payload": {)"
            R"("gesture_cursor_enabled": true, "gesture_click_enabled": false, )"
            R"("gesture_wave_enabled": true, "gesture_rotate_enabled": true, "cursor_scale": 4.0, )"
            R"("body_landmarks_enabled": false, "body_3d_enabled": false, )"
            R"("body_hand_landmarks_enabled": false, "body_face_landmarks_enabled": false}})");

  // The ptz keys are saved but announce nothing; the start-up mode is kept.
  r = rig.post("/api/kiosk/config",
               R"({"ptz_default_zoom": 250, "startup_mode": "public", "cursor_scale": 0.25})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(rig.saved()["ptz_default_zoom"], 250);
  EXPECT_EQ(rig.saved()["startup_mode"], "public");
  m = next_of_type(*ws, "controls_changed");
  ASSERT_TRUE(m);
  // The request mixes three keys, and cursor_scale is the one that calls for the message. The next
  // request has a ptz key alone and stays silent.
  EXPECT_EQ((*m)["payload"]["cursor_scale"], 0.25);
  r = rig.post("/api/kiosk/config", R"({"ptz_default_zoom": 300})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(next_of_type(*ws, "controls_changed", std::chrono::milliseconds(300)));
}

TEST_F(KioskConfigTest, TheContentAddressWinsOnceAndTheSpoutFollows) {
  // Both addresses are sent in one request to show two things: the kiosk address is the one used
  // for the Spout page, and two changed keys still lead to one re-apply, not two.
  const auto r = rig.post(
      "/api/kiosk/config",
      R"({"kiosk_content_url": "/user/Content/Demo/index.html?a=1&b=2", "content_url": "https://example.org/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rig.saved()["kiosk_content_url"], "/user/Content/Demo/index.html?a=1&b=2");
  const auto applies = rig.spout->applies_copy();
  // The start-up apply, then one for this request.
  ASSERT_EQ(applies.size(), 2u);
  // The address is percent-encoded as a whole. Its own "&b=2" becomes %26b%3D2; left as it was,
  // the "&" would end content_url early and start a second parameter.
  EXPECT_EQ(applies[1],
            "off http://localhost:8080/edge/public.html?content_url="
            "%2Fuser%2FContent%2FDemo%2Findex.html%3Fa%3D1%26b%3D2 1920x1080 30");
  rig.spout->fail = "the renderer did not start";
  // The capture is set up ahead of the request, because the error is logged while the request is
  // handled.
  testing::LogCapture log("edge.server", {": "});
  EXPECT_EQ(rig.post("/api/kiosk/config", R"({"content_url": ""})").status, 200);
  EXPECT_TRUE(testing::has_line(
      log.lines(), "ERROR: Spout output after content change: the renderer did not start"));
  EXPECT_EQ(rig.spout->stats()["spout_error"], "the renderer did not start");
}

TEST_F(KioskConfigTest, ANewThemeIsAnnouncedAndAnswered) {
  auto ws = rig.greeted_client();
  const auto r = rig.post("/api/kiosk/config", R"({"kiosk_visual_theme": "daylight"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson reply = json_of(r);
  auto m = next_of_type(*ws, "theme_changed");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["ts"], 1700000000456);
  // The reply and the message must carry the same theme record, so the page that made the change
  // and the pages that hear of it end up with the same look.
  EXPECT_EQ(reply["theme"], (*m)["payload"]);
  // The names are compared as a list, so their order counts as well as their presence.
  EXPECT_EQ(testing::keys_of(reply["theme"]),
            (std::vector<std::string>{"visual_theme", "package", "tokens", "assets"}));
  EXPECT_EQ(reply["theme"]["visual_theme"], "daylight");
  // The logo is given as an address below /api/themes/<id>/, which a browser can load, and not as
  // a path on disk.
  EXPECT_EQ(reply["theme"]["assets"]["images"]["logo"], "/api/themes/daylight/images/logo.svg");
  EXPECT_EQ(rig.saved()["kiosk_visual_theme"], "daylight");
  // A theme alone changes no control.
  EXPECT_FALSE(next_of_type(*ws, "controls_changed", std::chrono::milliseconds(300)));
}

TEST_F(KioskConfigTest, TheSettingsFileIsNeverWrittenThroughALink) {
  const fs::path outside = rig.dir.path() / "outside.txt";
  testing::write_file(outside, "KEEP");
  // += adds to the file name itself, giving the settings file's name followed by ".tmp", whereas
  // /= would have made a path below it.
  fs::path tmp = rig.paths.persistent_config;
  tmp += ".tmp";
  fs::create_symlink(outside, tmp);
  // The save has to succeed even though the temporary name is already taken by a link.
  ASSERT_EQ(rig.post("/api/kiosk/config", R"({"gesture_wave_enabled": false})").status, 200);
  // Opening the temporary name for writing would follow the link and replace KEEP with the
  // settings.
  EXPECT_EQ(read_file(outside), "KEEP");
  // Renaming the link into place would leave the settings path itself a link to the outside file,
  // so the path is checked as well as the content.
  EXPECT_FALSE(fs::is_symlink(rig.paths.persistent_config));
  EXPECT_EQ(rig.saved()["gesture_wave_enabled"], false);
}

TEST_F(KioskConfigTest, AFailedSaveLeavesTheRunningSettingsAlone) {
  auto ws = rig.greeted_client();
  fs::remove_all(rig.paths.persistent_config.parent_path());
  const auto r = rig.post("/api/kiosk/config", R"({"gesture_cursor_enabled": false})");
  EXPECT_EQ(r.status, 500);
  // The old value true must still be live. Had the change been applied before the save, the
  // running program and the stored settings would now disagree.
  EXPECT_EQ(rig.live()["gesture_cursor_enabled"], true);
  // Nothing is announced either, as clients would otherwise show a value that is not in force.
  EXPECT_FALSE(next_of_type(*ws, "controls_changed", std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace edge
