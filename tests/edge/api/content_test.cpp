// Content pages, their config files and presets, the customer folders and
// the intro videos over HTTP: listings in their order, the refusals with
// their texts, the bytes of every file written, and writes that never go
// through a link.
#include <gtest/gtest.h>

#include "edge/api/content_routes.h"
#include "edge/api/safe_files.h"
#include "edge/api/user_folders.h"
#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::read_file;
using testing::write_file;

class ContentTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  fs::path content() { return rig.paths.USER_CONTENT; }
  void page(const std::string& name) { write_file(content() / name / "index.html", "<html>"); }
  void SetUp() override { rig.start(); }
};

TEST_F(ContentTest, PagesAreListedByTheirLowerCaseNames) {
  EXPECT_EQ(rig.failure_of("GET", "/api/kiosk/content"),
            "Content folder missing: " + content().string() +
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
  fs::create_directories(content() / "no-index");
  fs::create_directories(content() / "dir-index" / "index.html");
  write_file(content() / "loose.html", "x");
  const auto r = rig.get("/api/kiosk/content");
  ASSERT_EQ(r.status, 200);
  const ojson j = json_of(r);
  EXPECT_EQ(testing::keys_of(j), (std::vector<std::string>{"ok", "folder", "pages"}));
  EXPECT_EQ(j["folder"], content().string());
  EXPECT_EQ(dump_wire(j["pages"]),
            R"([{"name": "Alpha", "url": "/user/Content/Alpha/index.html"}, )"
            R"({"name": "beta", "url": "/user/Content/beta/index.html"}, )"
            R"({"name": "Caf\u00e9", "url": "/user/Content/Caf%C3%A9/index.html"}, )"
            R"({"name": "gamma", "url": "/user/Content/gamma/index.html"}, )"
            R"({"name": "My Page", "url": "/user/Content/My%20Page/index.html"}])");
}

TEST_F(ContentTest, AConfigIsWrittenInItsStoredForm) {
  page("Demo");
  auto r = rig.post(
      "/api/kiosk/content-config",
      R"({"page": "Demo", "file": "_config.json", "config": {"b": 1, "a": [1, 2], "e": {}, "t": "caf\u00e9"}, "other": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path file = content() / "Demo" / "_config.json";
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"path", file.string()}}));
  EXPECT_EQ(read_file(file),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"t\": "
            "\"caf\\u00e9\"\n}\n");
  r = rig.post("/api/kiosk/content-config",
               R"({"page": "Demo", "file": "_config.json", "config": {"z": true}})");
  EXPECT_EQ(read_file(file), "{\n  \"z\": true\n}\n");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  r = rig.post("/api/kiosk/content-config",
               R"({"page": "Demo", "file": "wave_config.json", "config": {}})");
  EXPECT_EQ(read_file(content() / "Demo" / "wave_config.json"), "{}\n");
}

TEST_F(ContentTest, ConfigRefusalsWriteNothing) {
  page("Demo");
  fs::create_directories(content() / "Bare");
  struct Case {
    std::string body;
    std::string failure;
  };
  const Case cases[] = {
      {R"({"page": "Demo", "file": "_config.json", "config": [1]})",
       "body must carry page (str), file (str), config (dict)"},
      {R"({"page": "Demo", "file": "_config.json"})",
       "body must carry page (str), file (str), config (dict)"},
      {R"({"page": 3, "file": "_config.json", "config": {}})",
       "body must carry page (str), file (str), config (dict)"},
      {R"({"page": "..", "file": "bad", "config": {}})", "not a page folder name: '..'"},
      {R"({"page": "", "file": "_config.json", "config": {}})", "not a page folder name: ''"},
      {R"({"page": ".", "file": "_config.json", "config": {}})", "not a page folder name: '.'"},
      {R"({"page": "a/b", "file": "_config.json", "config": {}})", "not a page folder name: 'a/b'"},
      {R"({"page": "a\\b", "file": "_config.json", "config": {}})",
       "not a page folder name: 'a\\\\b'"},
      {R"({"page": "De\u0001mo", "file": "_config.json", "config": {}})",
       "not a page folder name: 'De\\x01mo'"},
      {R"({"page": "CON", "file": "_config.json", "config": {}})", "not a page folder name: 'CON'"},
      {R"({"page": "Demo", "file": "index.html", "config": {}})",
       "only a *_config.json can be written, not 'index.html'"},
      {R"({"page": "Demo", "file": "_config.json.bak", "config": {}})",
       "only a *_config.json can be written, not '_config.json.bak'"},
      {R"({"page": "Demo", "file": "../x_config.json", "config": {}})",
       "only a *_config.json can be written, not '../x_config.json'"},
      {R"({"page": "Demo", "file": "nul.x_config.json", "config": {}})",
       "only a *_config.json can be written, not 'nul.x_config.json'"},
      {R"({"page": "Bare", "file": "_config.json", "config": {}})",
       "no content page at " + (content() / "Bare").string()},
      {R"({"page": "Gone", "file": "_config.json", "config": {}})",
       "no content page at " + (content() / "Gone").string()},
      {"[1]", "the request body is not a JSON object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.failure_of("POST", "/api/kiosk/content-config", c.body), c.failure) << c.body;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(content() / "Demo"), {}), 1);
  EXPECT_TRUE(fs::is_empty(content() / "Bare"));
  EXPECT_FALSE(fs::exists(content() / "Gone"));
}

TEST_F(ContentTest, AConfigIsNeverWrittenThroughALink) {
  page("Demo");
  const fs::path outside = rig.dir.path() / "outside.json";
  write_file(outside, "KEEP");
  fs::create_symlink(outside, content() / "Demo" / "x_config.json");
  EXPECT_EQ(rig.failure_of("POST", "/api/kiosk/content-config",
                           R"({"page": "Demo", "file": "x_config.json", "config": {"a": 1}})"),
            "refusing to write through the symbolic link " +
                (content() / "Demo" / "x_config.json").string());
  EXPECT_EQ(read_file(outside), "KEEP");
  // A link planted where the temporary file goes is removed, not followed.
  fs::create_symlink(outside, content() / "Demo" / "y_config.json.tmp");
  const auto r = rig.post("/api/kiosk/content-config",
                          R"({"page": "Demo", "file": "y_config.json", "config": {"a": 1}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(outside), "KEEP");
  EXPECT_EQ(read_file(content() / "Demo" / "y_config.json"), "{\n  \"a\": 1\n}\n");
  EXPECT_FALSE(fs::is_symlink(content() / "Demo" / "y_config.json"));
}

TEST_F(ContentTest, PresetsAreListedSavedAndDeleted) {
  page("Demo");
  EXPECT_EQ(rig.get("/api/kiosk/content-presets?page=Demo").body,
            R"({"ok": true, "operator": [], "factory": []})");
  EXPECT_EQ(rig.failure_of("GET", "/api/kiosk/content-presets"), "not a page folder name: ''");
  fs::create_directories(content() / "Bare");
  EXPECT_EQ(rig.failure_of("GET", "/api/kiosk/content-presets?page=Bare"),
            "no content page at " + (content() / "Bare").string());
  for (const std::string f : {"b.json", "A.json", "c.txt", "x.y.json"}) {
    write_file(content() / "Demo" / "presets" / f, "{}");
  }
  write_file(content() / "Demo" / "factory_presets" / "Warm.json", "{}");
  EXPECT_EQ(rig.get("/api/kiosk/content-presets?page=Demo").body,
            R"({"ok": true, "operator": ["A", "b", "x.y"], "factory": ["Warm"]})");

  page("Fresh");
  auto r = rig.post("/api/kiosk/content-presets",
                    R"({"page": "Fresh", "name": "Warm 2_b-c", "preset": {"k": 1.5}})");
  const fs::path target = content() / "Fresh" / "presets" / "Warm 2_b-c.json";
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"path", target.string()}}));
  EXPECT_EQ(read_file(target), "{\n  \"k\": 1.5\n}\n");
  r = rig.post("/api/kiosk/content-presets",
               R"({"page": "Fresh", "name": "Warm 2_b-c", "delete": 1})");
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"deleted", target.string()}}));
  EXPECT_FALSE(fs::exists(target));
  r = rig.post("/api/kiosk/content-presets",
               R"({"page": "Fresh", "name": "Nope", "delete": true})");
  EXPECT_EQ(json_of(r)["ok"], true);
  // A factory preset is never deleted.
  r = rig.post("/api/kiosk/content-presets", R"({"page": "Demo", "name": "Warm", "delete": true})");
  EXPECT_TRUE(fs::exists(content() / "Demo" / "factory_presets" / "Warm.json"));
  EXPECT_EQ(rig.post("/api/kiosk/content-presets", "{\"page\": \"Fresh\", \"name\": \"" +
                                                       std::string(60, 'a') + "\", \"preset\": {}}")
                .status,
            200);
}

TEST_F(ContentTest, PresetRefusals) {
  page("Demo");
  const std::string name_text =
      "a preset name is a filename: letters, digits, space, dash, underscore, up to 60 "
      "characters, not ";
  struct Case {
    std::string body;
    std::string failure;
  };
  const Case cases[] = {
      {R"({"page": "Demo"})", "body must carry page (str) and name (str)"},
      {R"({"page": "Demo", "name": 5})", "body must carry page (str) and name (str)"},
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
      {R"({"page": "..", "name": "ok", "preset": {}})", "not a page folder name: '..'"},
      {R"({"page": "Demo", "name": "ok", "delete": false})", "preset must be a dict"},
      {R"({"page": "Demo", "name": "ok", "preset": [1]})", "preset must be a dict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.failure_of("POST", "/api/kiosk/content-presets", c.body), c.failure) << c.body;
  }
  EXPECT_FALSE(fs::exists(content() / "Demo" / "presets"));
}

TEST(SafeNameTest, ControlCharactersAndReservedDeviceNames) {
  for (const std::string ok : {"Demo", "My Page", "console", "COM0", "LPT10", "CONx.txt"}) {
    EXPECT_FALSE(unsafe_name_reason(ok)) << ok;
  }
  for (const std::string bad :
       {"CON", "con.txt", "Aux", "NUL.tar.gz", "COM1", "lpt9.json", "PRN ", "a\tb"}) {
    EXPECT_TRUE(unsafe_name_reason(bad)) << bad;
  }
  EXPECT_EQ(unsafe_name_reason(std::string("a\0b", 3)), "it holds a NUL character");
}

// ---- customer folders ----

class UserFolderTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) {
    s["startup_mode"] = "kiosk";
    s["intro_video_file"] = "b.webm";
  }};
  fs::path seed() { return rig.paths.USER_DEFAULTS; }
  // The seed is laid after the start: at start-up the server makes the
  // missing folders from it (UserFolderStartUpTest).
  void SetUp() override {
    rig.start();
    write_seed(seed());
  }
 public:
  static void write_seed(const fs::path& seed) {
    write_file(seed / "Content" / "Welcome" / "index.html", "WELCOME");
    write_file(seed / "Themes" / "default" / "package.json", "{}");
    write_file(seed / "Intro Videos" / "a.webm", "VIDEO-A");
    write_file(seed / "Intro Videos" / "b.webm", "VIDEO-B");
    write_file(seed / ".hidden", "dot");
    fs::permissions(seed / "Intro Videos" / "a.webm",
                    fs::perms::owner_read | fs::perms::owner_write);
  }

 protected:
  ojson status() { return json_of(rig.get("/api/kiosk/user-folder")); }
};

// A failure the route anticipates: status 500 with the reason in the reply.
std::string refusal_of(const web::testing::Reply& r) {
  if (r.status != 500) return "(" + std::to_string(r.status) + ") " + r.body;
  const ojson j = json_of(r);
  EXPECT_EQ(j["ok"], false);
  return j["error"].get<std::string>();
}

TEST_F(UserFolderTest, MissingFoldersAreRebuiltFromTheSeed) {
  ojson s = status();
  EXPECT_EQ(testing::keys_of(s),
            (std::vector<std::string>{"ok", "root", "missing", "can_restore"}));
  EXPECT_EQ(s["root"], rig.paths.USER_ROOT.string());
  EXPECT_EQ(s["missing"], ojson({"content", "themes", "intro"}));
  EXPECT_EQ(s["can_restore"], true);

  testing::LogCapture log("edge.server", {": "});
  auto r = rig.post("/api/kiosk/user-folder/create");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson j = json_of(r);
  EXPECT_EQ(testing::keys_of(j), (std::vector<std::string>{"ok", "root", "created"}));
  EXPECT_EQ(j["created"], ojson({".hidden", "content/pages", "content/pages/Welcome",
                                 "content/pages/Welcome/index.html", "data/intro",
                                 "data/intro/a.webm", "data/intro/b.webm", "data/themes",
                                 "data/themes/default", "data/themes/default/package.json"}));
  EXPECT_EQ(status()["missing"], ojson::array());
  EXPECT_EQ(read_file(rig.paths.USER_INTRO / "a.webm"), "VIDEO-A");
  EXPECT_EQ(fs::status(rig.paths.USER_INTRO / "a.webm").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(rig.paths.USER_INTRO / "a.webm"),
            fs::last_write_time(seed() / "Intro Videos" / "a.webm"));
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Rebuilt " + rig.paths.USER_ROOT.string() +
                                                 " from " + seed().string() +
                                                 ": 10 item(s) restored"));

  // Nothing the customer has is touched: an edited video stays, a deleted one comes back.
  write_file(rig.paths.USER_INTRO / "a.webm", "EDITED");
  fs::remove(rig.paths.USER_INTRO / "b.webm");
  r = rig.post("/api/kiosk/user-folder/create");
  EXPECT_EQ(json_of(r)["created"], ojson({"data/intro/b.webm"}));
  EXPECT_EQ(read_file(rig.paths.USER_INTRO / "a.webm"), "EDITED");
  r = rig.post("/api/kiosk/user-folder/create");
  EXPECT_EQ(json_of(r)["created"], ojson::array());
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Rebuilt " + rig.paths.USER_ROOT.string() +
                                                 " from " + seed().string() +
                                                 ": 0 item(s) restored"));
}

TEST_F(UserFolderTest, TheRestoreFollowsNoLinkAndOverwritesNone) {
  const fs::path secret = rig.dir.path() / "secret";
  write_file(secret / "key.txt", "SECRET");
  fs::create_directory_symlink(secret, seed() / "Themes" / "linked");
  fs::create_symlink(secret / "key.txt", seed() / "Content" / "key.txt");
  // A dangling link where a seed file would land counts as something there.
  fs::create_directories(rig.paths.USER_INTRO);
  fs::create_symlink(rig.dir.path() / "nowhere", rig.paths.USER_INTRO / "a.webm");
  const auto r = rig.post("/api/kiosk/user-folder/create");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const ojson& made : json_of(r)["created"]) {
    EXPECT_EQ(made.get<std::string>().find("linked"), std::string::npos);
    EXPECT_EQ(made.get<std::string>().find("key.txt"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(rig.paths.USER_THEMES / "linked"));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(rig.paths.USER_INTRO / "a.webm"));
}

TEST_F(UserFolderTest, RestoreAndOpenFolderFailures) {
  write_file(rig.paths.USER_CONTENT, "a file where the folder should be");
  EXPECT_EQ(rig.post("/api/kiosk/user-folder/create").status, 500);
  fs::remove(rig.paths.USER_CONTENT);
  fs::remove_all(seed());
  EXPECT_EQ(status()["can_restore"], false);
  EXPECT_EQ(refusal_of(rig.post("/api/kiosk/user-folder/create")),
            "The defaults are missing from the install: " + seed().string() +
                ". Reinstall Quillmote Desktop to restore them.");

  auto r = rig.post("/api/kiosk/open-folder/desktop");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown folder 'desktop'");
  EXPECT_EQ(refusal_of(rig.post("/api/kiosk/open-folder/themes")),
            "Folder missing: " + rig.paths.USER_THEMES.string());
  fs::create_directories(rig.paths.USER_THEMES);
  r = rig.post("/api/kiosk/open-folder/themes");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(json_of(r)["error"],
            "Opening a folder in the file explorer is not available on this platform; the folder "
            "is " +
                rig.paths.USER_THEMES.string());
  EXPECT_TRUE(rig.opened_copy().empty());
}

TEST_F(UserFolderTest, IntroVideosAreTheWebmFiles) {
  EXPECT_EQ(refusal_of(rig.get("/api/intro/videos")),
            "Intro Videos folder missing: " + rig.paths.USER_INTRO.string() +
                ". In the installed product this is created and seeded by the installer. Running "
                "from source it is data/intro in the repo, so a missing one is a checkout "
                "problem.");
  fs::create_directories(rig.paths.USER_INTRO);
  EXPECT_EQ(rig.get("/api/intro/videos").body,
            R"({"ok": true, "videos": [], "selected": "b.webm"})");
  for (const std::string f : {"b.webm", "A.WEBM", "c.mov", ".webm"}) {
    write_file(rig.paths.USER_INTRO / f, "v");
  }
  fs::create_directories(rig.paths.USER_INTRO / "d.webm");
  EXPECT_EQ(rig.get("/api/intro/videos").body,
            R"({"ok": true, "videos": ["A.WEBM", "b.webm"], "selected": "b.webm"})");
}

TEST(UserFolderStartUpTest, TheMissingFoldersAreMadeFromTheSeedAtStartUp) {
  testing::ApiRig rig{[](ojson& s) {
    s["startup_mode"] = "kiosk";
    s["intro_video_file"] = "b.webm";
  }};
  UserFolderTest::write_seed(rig.paths.USER_DEFAULTS);
  // A folder the customer emptied is theirs: it is not filled again.
  fs::create_directories(rig.paths.USER_THEMES);
  testing::LogCapture log("edge.server", {": "});
  rig.start();
  EXPECT_EQ(read_file(rig.paths.USER_CONTENT / "Welcome" / "index.html"), "WELCOME");
  EXPECT_EQ(read_file(rig.paths.USER_INTRO / "a.webm"), "VIDEO-A");
  EXPECT_TRUE(fs::is_empty(rig.paths.USER_THEMES));
  // Only the customer folders: the rest of the seed waits for a restore.
  EXPECT_FALSE(fs::exists(rig.paths.USER_ROOT / ".hidden"));
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Made the missing customer folders from " +
                                                 rig.paths.USER_DEFAULTS.string() + ": " +
                                                 rig.paths.USER_CONTENT.string() + ", " +
                                                 rig.paths.USER_INTRO.string() + " (6 item(s))"));
  EXPECT_EQ(json_of(rig.get("/api/kiosk/user-folder"))["missing"], ojson::array());
  EXPECT_EQ(rig.get("/api/intro/videos").body,
            R"({"ok": true, "videos": ["a.webm", "b.webm"], "selected": "b.webm"})");
  EXPECT_EQ(rig.get("/api/kiosk/content").status, 200);
}

TEST(UserFolderStartUpTest, WithoutASeedTheStartGoesOnAndTheRoutesSayWhy) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  testing::LogCapture log("edge.server", {": "});
  rig.start();
  EXPECT_EQ(
      testing::count_prefix(log.lines(),
                            "WARNING: Customer folders missing and not made from the defaults: "
                            "The defaults are missing from the install: "),
      1);
  EXPECT_EQ(refusal_of(rig.get("/api/themes/list")),
            "Themes folder missing: " + rig.paths.USER_THEMES.string() +
                ". In the installed product this is created and seeded by the installer. Running "
                "from source it is data/themes in the repo, so a missing one is a checkout "
                "problem.");
  EXPECT_EQ(refusal_of(rig.get("/api/intro/videos")).rfind("Intro Videos folder missing: ", 0), 0);
  // Once the cause is gone, the same routes answer.
  fs::create_directories(rig.paths.USER_THEMES);
  EXPECT_EQ(rig.get("/api/themes/list").body, R"({"ok": true, "themes": [], "count": 0})");
}

TEST(OpenFolderTest, OnTheExplorersPlatformTheFolderIsOpened) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  rig.api.folder_explorer_available = [] { return true; };
  rig.start();
  fs::create_directories(rig.paths.USER_INTRO);
  const auto r = rig.post("/api/kiosk/open-folder/intro");
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"path", rig.paths.USER_INTRO.string()}}));
  EXPECT_EQ(rig.opened_copy(),
            (std::vector<std::string>{"folder " + rig.paths.USER_INTRO.string()}));
}

}  // namespace
}  // namespace edge

namespace edge {
namespace {

TEST(RestoreTest, TheCopyRunsOffTheEventLoop) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  std::atomic<bool> entered{false}, release{false}, copied{false};
  rig.api.copy_file = [&](const fs::path& from, const fs::path& to) {
    entered = true;
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    copy_seed_file(from, to);
    copied = true;
  };
  rig.start();
  testing::write_file(rig.paths.USER_DEFAULTS / "Intro Videos" / "big.webm", "BIG");
  web::testing::Reply restored;
  std::thread restore([&] { restored = rig.post("/api/kiosk/user-folder/create"); });
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  // The loop still serves while a large file is being copied.
  const auto status = rig.get("/api/kiosk/user-folder");
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(copied.load());
  release = true;
  restore.join();
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(testing::read_file(rig.paths.USER_INTRO / "big.webm"), "BIG");
}

}  // namespace
}  // namespace edge
