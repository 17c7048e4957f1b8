/*
 * Tests the feedback survey from its time stamps to the post to the support service. The survey
 * keeps its dates in one encrypted state file, and from these and the current time it decides
 * whether the reminder banner is due. Sending runs in three steps: prepare the request, exchange
 * it with the service, and finish by turning the outcome into a reply and, on success, a state
 * change. The tests set the clock by hand and use a local server as the service.
 */
#include "edge/ops/feedback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/edge/ops/loopback_server.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::LoopbackServer;
using testing::TempFolder;

// For stamps known to parse: the result is dereferenced without a check.
UtcTime at(const std::string& stamp) { return parse_iso_stamp(stamp)->instant; }

TEST(IsoStamp, WritesMicrosecondsOnlyWhenThereAreAny) {
  EXPECT_EQ(utc_stamp(at("2026-12-15T05:05:48.123456+00:00")), "2026-12-15T05:05:48.123456+00:00");
  EXPECT_EQ(utc_stamp(at("2026-12-15T05:05:48+00:00")), "2026-12-15T05:05:48+00:00");
  // The fraction keeps its leading zeros: one microsecond is .000001, not .1.
  EXPECT_EQ(utc_stamp(at("2026-12-15T05:05:48.000001+00:00")), "2026-12-15T05:05:48.000001+00:00");
  EXPECT_EQ(utc_stamp(UtcTime{}), "1970-01-01T00:00:00+00:00");
}

TEST(IsoStamp, ReadsOffsetsAndRefusesWhatIsNotAStamp) {
  // An offset is subtracted to reach UTC: 07:05 at +02:00 is 05:05, and below 05:05 at -01:00 is
  // 06:05.
  EXPECT_EQ(at("2026-12-15T07:05:48+02:00"), at("2026-12-15T05:05:48Z"));
  EXPECT_EQ(at("2026-12-15 05:05:48.5-01:00"), at("2026-12-15T06:05:48.500000+00:00"));
  auto naive = parse_iso_stamp("2026-12-15T05:05:48");
  ASSERT_TRUE(naive);
  EXPECT_FALSE(naive->has_offset);
  EXPECT_FALSE(parse_iso_stamp("2026-12-15")->has_offset);
  // Besides text that is no date: month 13, 30 February, hour 24, a trailing space, and a decimal
  // point with no digits after it.
  for (const char* bad : {"", "soon", "2026-13-01T00:00:00+00:00", "2026-02-30", "2026-12-15T24:00",
                          "2026-12-15T05:05:48+00:00 ", "2026-12-15T05:05:48.+00:00"}) {
    EXPECT_FALSE(parse_iso_stamp(bad)) << bad;
  }
}

struct FeedbackFixture : ::testing::Test {
  TempFolder tmp;
  secure_json::FileKey key = secure_json::FileKey::generate();
  // The survey's clock reads this member at each call, so a test moves time by assigning to it.
  UtcTime now = at("2026-12-01T10:00:00.250000+00:00");
  std::filesystem::path state_path = tmp / "data/config/feedback_state.json";
  // Declared after `state_path` and `key`, because members are built in declaration order and this
  // one is built from them.
  FeedbackSurvey survey{state_path, key, [this] { return now; }};

  // Reads the file itself with the key, so the checks see what was stored and not what the survey
  // reports.
  ojson state() { return secure_json::load(state_path, key); }
  void set_state(const ojson& s) { survey.save_state(s); }
};

TEST_F(FeedbackFixture, TheFirstStatusRecordsFirstSeenInAnEncryptedFile) {
  EXPECT_EQ(survey.status(), (ojson{{"ok", true}, {"show_nag", false}, {"submitted", false}}));
  EXPECT_EQ(state(), (ojson{{"first_seen", "2026-12-01T10:00:00.250000+00:00"}}));
  std::string bytes = testing::read_file(state_path);
  // The file starts with the marker of the encrypted format, and the key name cannot be found in
  // it as plain text.
  EXPECT_EQ(bytes.rfind(std::string(secure_json::MAGIC), 0), 0u);
  EXPECT_EQ(bytes.find("first_seen"), std::string::npos);
  // A second request writes nothing.
  now += 1h;
  survey.status();
  EXPECT_EQ(state()["first_seen"], "2026-12-01T10:00:00.250000+00:00");
}

TEST_F(FeedbackFixture, TheNagIsDueFiveDaysAfterFirstSeenToTheMicrosecond) {
  // From 26 November to 1 December at the same time is exactly 5 days, and that is already due.
  // One microsecond later, in the second case, it is not.
  set_state({{"first_seen", "2026-11-26T10:00:00.250000+00:00"}});
  EXPECT_TRUE(survey.status()["show_nag"]);
  set_state({{"first_seen", "2026-11-26T10:00:00.250001+00:00"}});
  EXPECT_FALSE(survey.status()["show_nag"]);
}

TEST_F(FeedbackFixture, ASnoozeHidesTheDueBannerForExactlyFourteenDays) {
  set_state({{"first_seen", "2026-11-01T00:00:00+00:00"}, {"keep", 7}});
  EXPECT_TRUE(survey.status()["show_nag"]);
  EXPECT_EQ(survey.snooze(), (ojson{{"ok", true}}));
  // 1 December plus 14 days, in the same time of day; keys the survey does not know, like "keep",
  // survive the save.
  EXPECT_EQ(state()["snoozed_until"], "2026-12-15T10:00:00.250000+00:00");
  EXPECT_EQ(state()["keep"], 7);
  const UtcTime snoozed_at = now;
  now = snoozed_at + 14 * 24h - 1us;
  EXPECT_FALSE(survey.status()["show_nag"]);
  // The end itself is no longer snoozed: at `snoozed_until` the banner is back.
  now = snoozed_at + 14 * 24h;
  EXPECT_TRUE(survey.status()["show_nag"]);
  // A second snooze restarts the days from its own time.
  survey.snooze();
  now += 13 * 24h;
  EXPECT_FALSE(survey.status()["show_nag"]);
}

TEST_F(FeedbackFixture, StoredValuesAreReadAsTheyStand) {
  struct Case {
    ojson stored;
    bool show_nag, submitted;
  };
  const Case cases[] = {
      // A snooze that ended.
      {{{"first_seen", "2026-11-01T00:00:00+00:00"}, {"snoozed_until", "2026-11-30T00:00:00Z"}},
       true,
       false},
      // An unreadable snooze is no snooze.
      {{{"first_seen", "2026-11-01T00:00:00+00:00"}, {"snoozed_until", "later"}}, true, false},
      // An unreadable first_seen stands for now: never due.
      {{{"first_seen", "last week"}}, false, false},
      // Any non-empty submitted_at ends the banner.
      {{{"first_seen", "2026-11-01T00:00:00+00:00"}, {"submitted_at", "not a stamp"}}, false, true},
      {{{"first_seen", "2026-11-01T00:00:00+00:00"}, {"submitted_at", ""}}, true, false},
  };
  for (const auto& c : cases) {
    set_state(c.stored);
    ojson answer = survey.status();
    EXPECT_EQ(answer["show_nag"], c.show_nag) << c.stored.dump();
    EXPECT_EQ(answer["submitted"], c.submitted) << c.stored.dump();
    // Even the unreadable "last week" stays in the file: it is read as now, not replaced.
    EXPECT_EQ(state()["first_seen"], c.stored["first_seen"]);
  }
  // An empty first_seen counts as missing, so this one is filled in with the current time.
  set_state({{"first_seen", ""}});
  survey.status();
  EXPECT_EQ(state()["first_seen"], "2026-12-01T10:00:00.250000+00:00");
}

TEST_F(FeedbackFixture, AStateThatCannotBeReadFailsTheRequestAndStaysAsItWas) {
  // A JSON array is no state object and gives TypeError; a file written with another key gives
  // ValueError further down.
  testing::write_file(state_path, "[1, 2]");
  EXPECT_THROW(survey.status(), TypeError);
  FeedbackSurvey other_key(state_path, secure_json::FileKey::generate(), [this] { return now; });
  set_state({{"first_seen", "2026-11-01T00:00:00+00:00"}});
  std::string before = testing::read_file(state_path);
  EXPECT_THROW(other_key.status(), ValueError);
  // The failed read must not replace the file with a fresh state, which would lose the dates.
  EXPECT_EQ(testing::read_file(state_path), before);
  // A stamp without an offset cannot be ordered against UTC.
  set_state({{"first_seen", "2026-11-01T00:00:00"}});
  EXPECT_THROW(survey.status(), TypeError);
}

TEST_F(FeedbackFixture, AProcessKilledMidSaveLeavesTheOldOrTheNewStateWhole) {
  set_state({{"first_seen", "2026-11-01T00:00:00+00:00"}});
  // Makes each save long enough that the kill has a fair chance to land in the middle of one.
  std::string padding(200000, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the tests; the
      // signal ends it.
      for (int i = 0;; ++i) {
        survey.save_state(
            {{"first_seen", "2026-11-01T00:00:00+00:00"}, {"n", i}, {"pad", padding}});
      }
    }
    // 20, 27, 34, 41 and 48 ms, so that the kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing writes the file any more. A half-written file
    // would fail to load here.
    ojson s = survey.load_state();
    EXPECT_EQ(s["first_seen"], "2026-11-01T00:00:00+00:00");
    EXPECT_EQ(survey.status()["show_nag"], true);
  }
}

TEST(Survey, CarriesTheRequestFieldsWithTheirDefaults) {
  EXPECT_EQ(
      build_survey(ojson::object(), "id1", "0.1.0").dump(),
      R"({"device_id":"id1","app_version":"0.1.0","type":"feedback","ratings":{},"comments":{}})");
  // "type" falls back to "feedback" when it is missing, but a null that was sent stays null.
  // Comments given as text pass through unchanged, and the unknown "x" is left out.
  ojson body = {{"comments", "slow"}, {"type", nullptr}, {"ratings", {{"ease", 4}}}, {"x", 1}};
  EXPECT_EQ(
      build_survey(body, "id1", "0.1.0").dump(),
      R"({"device_id":"id1","app_version":"0.1.0","type":null,"ratings":{"ease":4},"comments":"slow"})");
  // Values that count as empty, of whatever type, become an empty object.
  for (const ojson& empty :
       {ojson(nullptr), ojson::array(), ojson::object(), ojson(0), ojson("")}) {
    ojson s = build_survey({{"ratings", empty}, {"comments", empty}}, "i", "v");
    EXPECT_EQ(s["ratings"], ojson::object());
    EXPECT_EQ(s["comments"], ojson::object());
  }
}

TEST(Survey, JsonContentTypes) {
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/problem+json"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // A "+json" suffix needs a name before it, and "json" must be the whole subtype: "jsonx" does
  // not count.
  for (const char* no : {"", "text/html", "text/json", "application/jsonx", "application/+json"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

struct SubmitFixture : FeedbackFixture {
  LoopbackReply reply = testing::answer(200, "application/json", R"({"ok": true})");
  // The handler returns `reply` as it stands when a request arrives, so a test sets the answer
  // before it submits.
  LoopbackServer server{[this](const LoopbackRequest&) { return reply; }};
  ojson settings = {{"support_server_url", server.url("/support")}};

  JsonReply submit(const ojson& body, std::chrono::milliseconds limit = kSurveyTimeout) {
    // The whole path in one call. The first two steps are static and cannot reach the survey's
    // state; finish_submit is the one that records a success.
    auto request = FeedbackSurvey::prepare_submit(
        body, settings, [] { return std::string("dev-1"); },
        [] {
          return ojson{{"software_id", "Quillmote"}, {"version", "6.0.1"}};
        });
    return survey.finish_submit(FeedbackSurvey::exchange(request, limit));
  }
};

TEST_F(SubmitFixture, AnAcceptedSurveyRecordsSubmittedAtAndEndsTheSnooze) {
  set_state({{"first_seen", "2026-11-01T00:00:00+00:00"},
             {"snoozed_until", "2026-12-20T00:00:00+00:00"},
             {"other", "kept"}});
  JsonReply r = submit({{"type", "complaint"}, {"comments", {{"text", "hi"}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (ojson{{"ok", true}}));
  // Success adds submitted_at and removes snoozed_until, and the rest of the state stays.
  EXPECT_EQ(state(), (ojson{{"first_seen", "2026-11-01T00:00:00+00:00"},
                            {"other", "kept"},
                            {"submitted_at", "2026-12-01T10:00:00.250000+00:00"}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/support/feedback");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // app_version comes from "version" in the software information; software_id is not sent.
  EXPECT_EQ(
      ojson::parse(requests[0].body).dump(),
      R"({"device_id":"dev-1","app_version":"6.0.1","type":"complaint","ratings":{},"comments":{"text":"hi"}})");
}

TEST_F(SubmitFixture, TheAddressIsJoinedAsItStands) {
  settings["support_server_url"] = server.url("/");
  submit(ojson::object());
  // The address ends in "/" and "/feedback" is added without trimming, which gives two slashes.
  EXPECT_EQ(server.requests().at(0).target, "//feedback");
}

TEST_F(SubmitFixture, RefusalsAndUnreachableServicesLeaveTheStateAlone) {
  set_state({{"first_seen", "2026-11-01T00:00:00+00:00"}});
  const std::string before = testing::read_file(state_path);
  struct Case {
    LoopbackReply reply;
    int status;
    std::string error_prefix;
  };
  // A JSON refusal becomes 400 whatever status the service sent, even 200 or 503; an answer that
  // is not JSON becomes 502. "slow_down" has its own sentence, and a missing or unknown reason
  // falls back to the status number. "ok": 0 counts as a refusal.
  const Case cases[] = {
      {testing::answer(200, "application/json", R"({"ok": false})"), 400, "Server refused (200)"},
      {testing::answer(429, "application/json", R"({"ok": false, "reason": "slow_down"})"), 400,
       "A message just went through. Wait a few minutes before sending another."},
      {testing::answer(200, "application/json", R"({"ok": 0, "reason": "slow_down"})"), 400,
       "A message just went through. Wait a few minutes before sending another."},
      {testing::answer(503, "application/json", R"({"ok": false, "reason": 5})"), 400,
       "Server refused (503)"},
      {testing::answer(500, "text/html", "<html>down</html>"), 502, "Could not reach the server: "},
      {testing::answer(200, "application/json", "{not json"), 502, "Could not reach the server: "},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    JsonReply r = submit({{"type", "feedback"}});
    EXPECT_EQ(r.status, c.status) << c.reply.body;
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r.body.dump();
    // Compared byte by byte, so the file must not have been written again.
    EXPECT_EQ(testing::read_file(state_path), before);
  }
  // An answer that is JSON but no object is the route's bare 500.
  for (const char* body : {"", "  ", "[1]", R"({"ok": false, "reason": ["x"]})"}) {
    // Empty and blank bodies belong here too, unlike "{not json", which gives 502. The last body
    // is an object, but its reason is a list.
    reply = testing::answer(200, "application/json", body);
    EXPECT_THROW(submit(ojson::object()), TypeError) << body;
  }
}

TEST_F(SubmitFixture, AServiceThatNeverAnswersRunsIntoTheTimeOut) {
  reply.silent = true;
  auto t0 = std::chrono::steady_clock::now();
  JsonReply r = submit(ojson::object(), 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("Could not reach the server: ", 0), 0u);
  // A little under the 300 ms limit, to allow for timer slack. The upper bound of 5 s lies far
  // below the default of 20 s, so it shows that the limit passed in was used.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // A failed submit does not even create the state file; recording first_seen is left to status().
  EXPECT_FALSE(std::filesystem::exists(state_path));
  EXPECT_EQ(kSurveyTimeout, 20s);
}

TEST_F(SubmitFixture, AClosedPortIsUnreachable) {
  int port;
  {
    // Takes a free port and gives it up when the block ends, so that nothing should be listening
    // there when the survey is sent.
    LoopbackServer gone([](const LoopbackRequest&) { return LoopbackReply{}; });
    port = gone.port();
  }
  settings["support_server_url"] = "http://127.0.0.1:" + std::to_string(port);
  JsonReply r = submit(ojson::object());
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body["error"].get<std::string>().find("127.0.0.1"), std::string::npos)
      << r.body.dump();
}

TEST_F(SubmitFixture, FailuresBeforeTheExchangeSendNothing) {
  // The settings are still complete here, so it is the body, an array, that fails. Below it is the
  // other way round: a good body, but no support_server_url.
  EXPECT_THROW(submit(ojson::array()), TypeError);
  settings = ojson::object();
  EXPECT_THROW(submit(ojson::object()), KeyError);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace edge
