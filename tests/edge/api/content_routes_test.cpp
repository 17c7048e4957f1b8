// Content pages, their config files and presets over HTTP: listings in
// their order, the refusals with their statuses and texts, the bytes of every
// file written, and writes that never go through a link.
#include "edge/api/content_routes.h"

#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::read_file;
using testing::write_file;

// Each test gets its own rig, set to kiosk mode and started in SetUp. The content folder is not
// made here: the listing test needs it absent at first, and the others get it by writing a page
// into it.
class ContentTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  fs::path content() { return rig.paths.user_content; }
  void page(const std::string& name) { write_file(content() / name / "index.html", "<html>"); }
  void SetUp() override { rig.start(); }
  // "<status> <error>" of a refused request.
  std::string refusal(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    // Any method other than GET is sent as a POST, and the body is dropped for a GET.
    const auto r = method == "GET" ? rig.get(target) : rig.post(target, body);
    const ojson j = json_of(r);
    // A reply counts as refused when it is a JSON object whose "ok" is false. Anything else,
    // including an object without "ok", returns a marked text that matches no expected refusal, so
    // the failure shows the body.
    if (!j.is_object() || j.value("ok", true) != false) return "(not refused) " + r.body;
    return std::to_string(r.status) + " " + j.value("error", std::string("(no error)"));
  }
};

TEST_F(ContentTest, PagesAreListedByTheirLowerCaseNames) {
  // This has to come before the folder is created: a missing folder is a 500 that names the path,
  // while an empty one, below, is a plain empty list.
  EXPECT_EQ(refusal("GET", "/api/kiosk/content"),
            "500 Content folder missing: " + content().string() +
                ". In the installed product this is created and seeded by the installer. Running "
                "from source it is content/pages in the repo, so a missing one is a checkout "
                "problem.");
  fs::create_directories(content());
  EXPECT_EQ(json_of(rig.get("/api/kiosk/content"))["pages"], ojson::array());
  page("beta");
  page("Alpha");
  page("gamma");
  page("My Page");
  page("Caf\xc3\xa9");
  // Three entries that must not be listed: a folder without index.html, a folder whose index.html
  // is itself a directory, and a file lying directly in the content folder.
  fs::create_directories(content() / "no-index");
  fs::create_directories(content() / "dir-index" / "index.html");
  write_file(content() / "loose.html", "x");
  const auto r = rig.get("/api/kiosk/content");
  ASSERT_EQ(r.status, 200);
  const ojson j = json_of(r);
  EXPECT_EQ(testing::keys_of(j), (std::vector<std::string>{"ok", "folder", "pages"}));
  EXPECT_EQ(j["folder"], content().string());
  // Plain byte order would put the capitals first: Alpha, Café, My Page, beta, gamma. Comparing
  // alpha, beta, café, gamma, my page gives the order expected here, while the names keep their
  // own case.
  EXPECT_EQ(dump_wire(j["pages"]),
            R"([{"name": "Alpha", "url": "/user/Content/Alpha/index.html"}, )"
            R"({"name": "beta", "url": "/user/Content/beta/index.html"}, )"
            R"({"name": "Caf\u00e9", "url": "/user/Content/Caf%C3%A9/index.html"}, )"
            R"({"name": "gamma", "url": "/user/Content/gamma/index.html"}, )"
            R"({"name": "My Page", "url": "/user/Content/My%20Page/index.html"}])");
}

TEST_F(ContentTest, AConfigIsWrittenInItsStoredForm) {
  page("Demo");
  // "b" stands before "a" to show that the file keeps the order of the request and does not sort
  // keys. The extra "other" member is ignored, neither refused nor stored.
  auto r = rig.post(
      "/api/kiosk/content-config",
      R"({"page": "Demo", "file": "_config.json", "config": {"b": 1, "a": [1, 2], "e": {}, "t": "caf\u00e9"}, "other": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path file = content() / "Demo" / "_config.json";
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"path", file.string()}}));
  EXPECT_EQ(read_file(file),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"t\": "
            "\"caf\\u00e9\"\n}\n");
  // A second write replaces the whole file. Were it merged, "b", "a", "e" and "t" would still be
  // there beside "z".
  r = rig.post("/api/kiosk/content-config",
               R"({"page": "Demo", "file": "_config.json", "config": {"z": true}})");
  EXPECT_EQ(read_file(file), "{\n  \"z\": true\n}\n");
  // The temporary file has the target's name plus ".tmp" and must be gone once the write is done.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // The name need only end in _config.json, and the file need not exist beforehand.
  r = rig.post("/api/kiosk/content-config",
               R"({"page": "Demo", "file": "wave_config.json", "config": {}})");
  EXPECT_EQ(read_file(content() / "Demo" / "wave_config.json"), "{}\n");
}

TEST_F(ContentTest, ConfigRefusalsWriteNothing) {
  page("Demo");
  // Bare exists but has no index.html, and Gone is never created. Both must give the same 404, so
  // a folder alone does not make a page.
  fs::create_directories(content() / "Bare");
  struct Case {
    std::string body;
    std::string refusal;
  };
  const std::string shape = "400 body must carry page (str), file (str), config (dict)";
  // The row with page ".." and file "bad" is wrong twice and reports the page, which fixes the
  // order of the checks. Refused names are quoted with escapes: a single backslash shows as two,
  // and the control character as \x01. The file nul.x_config.json has the right ending and is
  // still refused for its device name.
  const Case cases[] = {
      {R"({"page": "Demo", "file": "_config.json", "config": [1]})", shape},
      {R"({"page": "Demo", "file": "_config.json"})", shape},
      {R"({"page": 3, "file": "_config.json", "config": {}})", shape},
      {R"({"page": "..", "file": "bad", "config": {}})", "400 not a page folder name: '..'"},
      {R"({"page": "", "file": "_config.json", "config": {}})", "400 not a page folder name: ''"},
      {R"({"page": ".", "file": "_config.json", "config": {}})", "400 not a page folder name: '.'"},
      {R"({"page": "a/b", "file": "_config.json", "config": {}})",
       "400 not a page folder name: 'a/b'"},
      {R"({"page": "a\\b", "file": "_config.json", "config": {}})",
       "400 not a page folder name: 'a\\\\b'"},
      {R"({"page": "De\u0001mo", "file": "_config.json", "config": {}})",
       "400 not a page folder name: 'De\\x01mo'"},
      {R"({"page": "CON", "file": "_config.json", "config": {}})",
       "400 not a page folder name: 'CON'"},
      {R"({"page": "Demo", "file": "index.html", "config": {}})",
       "400 only a *_config.json can be written, not 'index.html'"},
      {R"({"page": "Demo", "file": "_config.json.bak", "config": {}})",
       "400 only a *_config.json can be written, not '_config.json.bak'"},
      {R"({"page": "Demo", "file": "../x_config.json", "config": {}})",
       "400 only a *_config.json can be written, not '../x_config.json'"},
      {R"({"page": "Demo", "file": "nul.x_config.json", "config": {}})",
       "400 only a *_config.json can be written, not 'nul.x_config.json'"},
      {R"({"page": "Bare", "file": "_config.json", "config": {}})",
       "404 no content page at " + (content() / "Bare").string()},
      {R"({"page": "Gone", "file": "_config.json", "config": {}})",
       "404 no content page at " + (content() / "Gone").string()},
      {"[1]", "400 request body must be a JSON object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal("POST", "/api/kiosk/content-config", c.body), c.refusal) << c.body;
  }
  // Demo must still hold one entry, its index.html. The empty braces stand for a
  // default-constructed directory_iterator, which is the end of the range.
  EXPECT_EQ(std::distance(fs::directory_iterator(content() / "Demo"), {}), 1);
  EXPECT_TRUE(fs::is_empty(content() / "Bare"));
  EXPECT_FALSE(fs::exists(content() / "Gone"));
}

TEST_F(ContentTest, AConfigIsNeverWrittenThroughALink) {
  page("Demo");
  const fs::path outside = rig.dir.path() / "outside.json";
  write_file(outside, "KEEP");
  fs::create_symlink(outside, content() / "Demo" / "x_config.json");
  // The link sits at the target itself, so the request is refused outright and the file it points
  // to keeps its text.
  EXPECT_EQ(refusal("POST", "/api/kiosk/content-config",
                    R"({"page": "Demo", "file": "x_config.json", "config": {"a": 1}})"),
            "500 refusing to write through the symbolic link " +
                (content() / "Demo" / "x_config.json").string());
  EXPECT_EQ(read_file(outside), "KEEP");
  // A link planted where the temporary file goes is removed, not followed.
  fs::create_symlink(outside, content() / "Demo" / "y_config.json.tmp");
  // Here the target is free and the link waits at its temporary name. Opening that name without
  // removing the link first would put the config into outside.json.
  const auto r = rig.post("/api/kiosk/content-config",
                          R"({"page": "Demo", "file": "y_config.json", "config": {"a": 1}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(outside), "KEEP");
  EXPECT_EQ(read_file(content() / "Demo" / "y_config.json"), "{\n  \"a\": 1\n}\n");
  // Renaming the planted link into place would leave the target a link as well, so being a regular
  // file is checked apart from the content.
  EXPECT_FALSE(fs::is_symlink(content() / "Demo" / "y_config.json"));
}

TEST_F(ContentTest, PresetsAreListedSavedAndDeleted) {
  page("Demo");
  // The page has neither a presets nor a factory_presets folder yet, and that gives two empty
  // lists, not an error.
  EXPECT_EQ(rig.get("/api/kiosk/content-presets?page=Demo").body,
            R"({"ok": true, "operator": [], "factory": []})");
  // A request without the page parameter is treated like an empty page name.
  EXPECT_EQ(refusal("GET", "/api/kiosk/content-presets"), "400 not a page folder name: ''");
  fs::create_directories(content() / "Bare");
  EXPECT_EQ(refusal("GET", "/api/kiosk/content-presets?page=Bare"),
            "404 no content page at " + (content() / "Bare").string());
  // Files without the .json ending are skipped, and just that last ending is cut off: x.y.json is
  // listed as x.y.
  for (const std::string f : {"b.json", "A.json", "c.txt", "x.y.json"}) {
    write_file(content() / "Demo" / "presets" / f, "{}");
  }
  write_file(content() / "Demo" / "factory_presets" / "Warm.json", "{}");
  EXPECT_EQ(rig.get("/api/kiosk/content-presets?page=Demo").body,
            R"({"ok": true, "operator": ["A", "b", "x.y"], "factory": ["Warm"]})");

  page("Fresh");
  // The name uses every kind of character allowed: letters, a digit, a space, an underscore and a
  // dash. Fresh has no presets folder, so the save must create it.
  auto r = rig.post("/api/kiosk/content-presets",
                    R"({"page": "Fresh", "name": "Warm 2_b-c", "preset": {"k": 1.5}})");
  const fs::path target = content() / "Fresh" / "presets" / "Warm 2_b-c.json";
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"path", target.string()}}));
  EXPECT_EQ(read_file(target), "{\n  \"k\": 1.5\n}\n");
  // A delete needs no preset, and the number 1 serves as well as true. The reply names the file
  // under "deleted" instead of "path".
  r = rig.post("/api/kiosk/content-presets",
               R"({"page": "Fresh", "name": "Warm 2_b-c", "delete": 1})");
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"deleted", target.string()}}));
  EXPECT_FALSE(fs::exists(target));
  // Deleting a preset that does not exist still answers ok, so a repeated delete does no harm.
  r = rig.post("/api/kiosk/content-presets",
               R"({"page": "Fresh", "name": "Nope", "delete": true})");
  EXPECT_EQ(json_of(r)["ok"], true);
  // A factory preset is never deleted.
  r = rig.post("/api/kiosk/content-presets", R"({"page": "Demo", "name": "Warm", "delete": true})");
  EXPECT_TRUE(fs::exists(content() / "Demo" / "factory_presets" / "Warm.json"));
  // Sixty characters is the longest name accepted; PresetRefusals tries 61.
  EXPECT_EQ(rig.post("/api/kiosk/content-presets", "{\"page\": \"Fresh\", \"name\": \"" +
                                                       std::string(60, 'a') + "\", \"preset\": {}}")
                .status,
            200);
}

TEST_F(ContentTest, PresetRefusals) {
  page("Demo");
  const std::string name_text =
      "400 a preset name is a filename: letters, digits, space, dash, underscore, up to 60 "
      "characters, not ";
  struct Case {
    std::string body;
    std::string refusal;
  };
  // "ok\n" reaches the server as a name ending in a real newline, which must not slip past the
  // pattern. With "delete" false the request is an ordinary save, so the preset is required and
  // its absence is what gets reported.
  const Case cases[] = {
      {R"({"page": "Demo"})", "400 body must carry page (str) and name (str)"},
      {R"({"page": "Demo", "name": 5})", "400 body must carry page (str) and name (str)"},
      {"{\"page\": \"Demo\", \"name\": \"" + std::string(61, 'a') + "\", \"preset\": {}}",
       name_text + "'" + std::string(61, 'a') + "'"},
      {R"({"page": "Demo", "name": " lead", "preset": {}})", name_text + "' lead'"},
      {R"({"page": "Demo", "name": "-lead", "preset": {}})", name_text + "'-lead'"},
      {R"({"page": "Demo", "name": "_lead", "preset": {}})", name_text + "'_lead'"},
      {R"({"page": "Demo", "name": "ok\n", "preset": {}})", name_text + "'ok\\n'"},
      {R"({"page": "Demo", "name": "a.b", "preset": {}})", name_text + "'a.b'"},
      {R"({"page": "Demo", "name": "aux", "preset": {}})", name_text + "'aux'"},
      // The name is checked before the page.
      {R"({"page": "..", "name": "a/b", "preset": {}})", name_text + "'a/b'"},
      {R"({"page": "..", "name": "ok", "preset": {}})", "400 not a page folder name: '..'"},
      {R"({"page": "Demo", "name": "ok", "delete": false})", "400 preset must be a dict"},
      {R"({"page": "Demo", "name": "ok", "preset": [1]})", "400 preset must be a dict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal("POST", "/api/kiosk/content-presets", c.body), c.refusal) << c.body;
  }
  // A refusal must come before the presets folder is created, even in the last rows, where page
  // and name are both good.
  EXPECT_FALSE(fs::exists(content() / "Demo" / "presets"));
}

}  // namespace
}  // namespace edge
