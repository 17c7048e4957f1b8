// Malformed bodies on every settings route that reads a JSON object: each is
// a bad request, answered 400 with its reason in the JSON body, and changes
// neither the live settings nor the file.
#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

using testing::json_of;

TEST(BadBodies, EveryMalformedBodyIsABadRequestThatChangesNothing) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  rig.start();
  // The page has to exist so that the content routes have no other reason to refuse than the body.
  // It also gives a wrongly accepted body a place to write to, which the last two checks look at.
  testing::write_file(rig.paths.user_content / "Demo" / "index.html", "<html>");
  // Both copies are taken before the first request and compared once after the last, so a change
  // made by any request in between shows up.
  const ojson live_before = rig.live();
  const ojson saved_before = rig.saved();
  struct Body {
    std::string text;
    std::string reason;  // a part of the reason every route gives
  };
  // The groups are: no content, text that is not JSON or goes on after it, nesting that is too
  // deep, numbers beyond a double (1e400, the limit being about 1.8e308), NaN, bytes that are not
  // UTF-8, half surrogate pairs, and valid JSON that is not an object.
  const Body bodies[] = {
      {"", "the request body is empty"},
      {"  \r\n", "the request body is empty"},
      {"hello", "the request body is not valid JSON"},
      {"{} xyz", "the request body is not valid JSON"},
      {std::string(100000, '['), "nests deeper than 512 levels"},
      {"1e400", "number overflow"},
      {R"({"a": 1e400})", "number overflow"},
      {"NaN", "the request body is not valid JSON"},
      {R"({"a": NaN})", "the request body is not valid JSON"},
      {"{\"a\": \"\xff\xfe\"}", "ill-formed UTF-8"},
      {R"({"a": "\ud800"})", "surrogate"},
      {R"({"a": "\udc00x"})", "surrogate"},
      {"[1,2]", "request body must be a JSON object"},
      {"null", "request body must be a JSON object"},
      {"\"text\"", "request body must be a JSON object"},
  };
  // Five routes with fifteen bodies each make 75 requests, and a given body must have the same
  // reason on every route.
  for (const char* route : {"/api/kiosk/config", "/api/output/config", "/api/audio/settings",
                            "/api/kiosk/content-config", "/api/kiosk/content-presets"}) {
    for (const Body& b : bodies) {
      const auto r = rig.post(route, b.text);
      // Cut to 40 characters, or the body of 100000 brackets would fill the failure message. The
      // inner parentheses make a std::string first, as two plain character pointers cannot be
      // added.
      const std::string shown = route + (" " + b.text.substr(0, 40));
      EXPECT_EQ(r.status, 400) << shown;
      const ojson j = json_of(r);
      // Stops here when the reply is not an object, because the lookups by key below would throw
      // on it.
      ASSERT_TRUE(j.is_object()) << shown << ": " << r.body;
      EXPECT_EQ(j["ok"], false) << shown;
      // A reply without `error` gives an empty text, in which the reason is not found, so the
      // check fails instead of throwing.
      EXPECT_NE(j.value("error", std::string()).find(b.reason), std::string::npos)
          << shown << ": " << r.body;
    }
  }
  // Values of the wrong kind, route by route.
  const std::pair<std::string, std::string> shapes[] = {
      {"/api/audio/settings", R"({"audio_volume": [1]})"},
      {"/api/audio/settings", R"({"audio_enabled": true, "audio_volume": {}})"},
      {"/api/kiosk/config", R"({"idle_timeout_seconds": [1]})"},
      {"/api/output/config", R"({"osc_port": 1e308})"},
      {"/api/kiosk/content-config", R"({"page": "Demo", "file": "_config.json", "config": null})"},
      {"/api/kiosk/content-presets", R"({"page": "Demo", "name": "A", "preset": "x"})"},
  };
  // These bodies parse as objects and are refused for their values. 1e308 still fits a double, so
  // unlike 1e400 it gets past the parser and must be refused as a port. The second audio body has
  // a usable `audio_enabled` beside a bad volume and is refused as a whole.
  for (const auto& [route, body] : shapes) {
    const auto r = rig.post(route, body);
    EXPECT_EQ(r.status, 400) << route << " " << body;
    EXPECT_EQ(json_of(r)["ok"], false) << route << " " << body;
  }
  EXPECT_EQ(rig.live(), live_before);
  EXPECT_EQ(rig.saved(), saved_before);
  EXPECT_FALSE(std::filesystem::exists(rig.paths.user_content / "Demo" / "_config.json"));
  EXPECT_FALSE(std::filesystem::exists(rig.paths.user_content / "Demo" / "presets"));
}

}  // namespace
}  // namespace edge
