// The customer folders and the intro videos over HTTP, and the names a file
// may have: listings in their order, the refusals with their texts, the
// bytes of every file written, and writes that never go through a link.
#include <gtest/gtest.h>

#include "edge/api/safe_files.h"
#include "edge/api/user_folders.h"
#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::read_file;
using testing::write_file;

TEST(SafeNameTest, ControlCharactersAndReservedDeviceNames) {
  // Near misses that stay allowed: COM0 and LPT10 fall outside the single digits 1 to 9, and
  // console and CONx.txt merely begin with a device name.
  for (const std::string ok : {"Demo", "My Page", "console", "COM0", "LPT10", "CONx.txt"}) {
    EXPECT_FALSE(unsafe_name_reason(ok)) << ok;
  }
  // Case, a trailing space and whatever follows the first dot do not rescue a device name:
  // NUL.tar.gz counts as NUL. The last entry is refused for its tab instead.
  for (const std::string bad :
       {"CON", "con.txt", "Aux", "NUL.tar.gz", "COM1", "lpt9.json", "PRN ", "a\tb"}) {
    EXPECT_TRUE(unsafe_name_reason(bad)) << bad;
  }
  // The length 3 is needed because building the string from the literal alone would stop at the
  // NUL and test just "a".
  EXPECT_EQ(unsafe_name_reason(std::string("a\0b", 3)), "it holds a NUL character");
}

// ---- customer folders ----

class UserFolderTest : public ::testing::Test {
 protected:
  // The selected intro video is a setting, and the listing of videos reports it as "selected".
  testing::ApiRig rig{[](ojson& s) {
    s["startup_mode"] = "kiosk";
    s["intro_video_file"] = "b.webm";
  }};
  fs::path seed() { return rig.paths.user_defaults; }
  // The seed is laid after the start: at start-up the server makes the
  // missing folders from it (UserFolderStartUpTest).
  void SetUp() override {
    rig.start();
    write_seed(seed());
  }
 public:
  // Public and static so that UserFolderStartUpTest, which does not use this fixture, can lay the
  // same seed before its server starts. The seed's Content, Themes and Intro Videos become
  // content/pages, data/themes and data/intro under the user root.
  static void write_seed(const fs::path& seed) {
    write_file(seed / "Content" / "Welcome" / "index.html", "WELCOME");
    write_file(seed / "Themes" / "default" / "package.json", "{}");
    write_file(seed / "Intro Videos" / "a.webm", "VIDEO-A");
    write_file(seed / "Intro Videos" / "b.webm", "VIDEO-B");
    write_file(seed / ".hidden", "dot");
    // Narrowed to the owner so the rebuild test can see that a copied file takes over the
    // permissions of its seed.
    fs::permissions(seed / "Intro Videos" / "a.webm",
                    fs::perms::owner_read | fs::perms::owner_write);
  }

 protected:
  ojson status() { return json_of(rig.get("/api/kiosk/user-folder")); }
};

// A failure the route anticipates: status 500 with the reason in the reply.
std::string refusal_of(const web::testing::Reply& r) {
  // Any other status comes back in brackets with the body, so it cannot equal an expected reason
  // and the failure shows what was really answered.
  if (r.status != 500) return "(" + std::to_string(r.status) + ") " + r.body;
  const ojson j = json_of(r);
  EXPECT_EQ(j["ok"], false);
  return j["error"].get<std::string>();
}

TEST_F(UserFolderTest, MissingFoldersAreRebuiltFromTheSeed) {
  ojson s = status();
  EXPECT_EQ(testing::keys_of(s),
            (std::vector<std::string>{"ok", "root", "missing", "can_restore"}));
  EXPECT_EQ(s["root"], rig.paths.user_root.string());
  // The folders are reported by short keys, not by paths, and can_restore is true because the seed
  // is there.
  EXPECT_EQ(s["missing"], ojson({"content", "themes", "intro"}));
  EXPECT_EQ(s["can_restore"], true);

  testing::LogCapture log("edge.server", {": "});
  auto r = rig.post("/api/kiosk/user-folder/create");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson j = json_of(r);
  EXPECT_EQ(testing::keys_of(j), (std::vector<std::string>{"ok", "root", "created"}));
  // Ten entries, sorted and relative to the user root, with folders counted as well as files; the
  // log line below gives the same 10. The parents content and data are not listed.
  EXPECT_EQ(j["created"], ojson({".hidden", "content/pages", "content/pages/Welcome",
                                 "content/pages/Welcome/index.html", "data/intro",
                                 "data/intro/a.webm", "data/intro/b.webm", "data/themes",
                                 "data/themes/default", "data/themes/default/package.json"}));
  EXPECT_EQ(status()["missing"], ojson::array());
  EXPECT_EQ(read_file(rig.paths.user_intro / "a.webm"), "VIDEO-A");
  EXPECT_EQ(fs::status(rig.paths.user_intro / "a.webm").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The copy also keeps the modification time of the seed file.
  EXPECT_EQ(fs::last_write_time(rig.paths.user_intro / "a.webm"),
            fs::last_write_time(seed() / "Intro Videos" / "a.webm"));
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Rebuilt " + rig.paths.user_root.string() +
                                                 " from " + seed().string() +
                                                 ": 10 item(s) restored"));

  // Nothing the customer has is touched: an edited video stays, a deleted one comes back.
  write_file(rig.paths.user_intro / "a.webm", "EDITED");
  fs::remove(rig.paths.user_intro / "b.webm");
  r = rig.post("/api/kiosk/user-folder/create");
  // Just the deleted video is reported, since the edited one was there and was left alone. Another
  // call then finds nothing to do and returns an empty list, so a restore can be repeated.
  EXPECT_EQ(json_of(r)["created"], ojson({"data/intro/b.webm"}));
  EXPECT_EQ(read_file(rig.paths.user_intro / "a.webm"), "EDITED");
  r = rig.post("/api/kiosk/user-folder/create");
  EXPECT_EQ(json_of(r)["created"], ojson::array());
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Rebuilt " + rig.paths.user_root.string() +
                                                 " from " + seed().string() +
                                                 ": 0 item(s) restored"));
}

TEST_F(UserFolderTest, TheRestoreFollowsNoLinkAndOverwritesNone) {
  const fs::path secret = rig.dir.path() / "secret";
  write_file(secret / "key.txt", "SECRET");
  // One link to a folder and one to a file, both inside the seed. Following either would carry the
  // secret into the customer's folders, so both are left out of the copy.
  fs::create_directory_symlink(secret, seed() / "Themes" / "linked");
  fs::create_symlink(secret / "key.txt", seed() / "Content" / "key.txt");
  // A dangling link where a seed file would land counts as something there.
  fs::create_directories(rig.paths.user_intro);
  // An existence test that follows links calls this path free, because its target is missing. A
  // copy made on that answer would go through the link and create "nowhere", which is checked
  // below.
  fs::create_symlink(rig.dir.path() / "nowhere", rig.paths.user_intro / "a.webm");
  const auto r = rig.post("/api/kiosk/user-folder/create");
  ASSERT_EQ(r.status, 200) << r.body;
  // Held in a variable because the loop takes references into it. Before C++23, looping over
  // json_of(r)["created"] directly would leave them pointing into a destroyed temporary.
  const ojson answer = json_of(r);
  for (const ojson& made : answer["created"]) {
    EXPECT_EQ(made.get<std::string>().find("linked"), std::string::npos);
    EXPECT_EQ(made.get<std::string>().find("key.txt"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(rig.paths.user_themes / "linked"));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(rig.paths.user_intro / "a.webm"));
}

TEST_F(UserFolderTest, RestoreAndOpenFolderFailures) {
  // A plain file in the folder's place makes the restore fail with a 500. It is removed again so
  // that the next failure comes from the missing seed alone.
  write_file(rig.paths.user_content, "a file where the folder should be");
  EXPECT_EQ(rig.post("/api/kiosk/user-folder/create").status, 500);
  fs::remove(rig.paths.user_content);
  fs::remove_all(seed());
  EXPECT_EQ(status()["can_restore"], false);
  EXPECT_EQ(refusal_of(rig.post("/api/kiosk/user-folder/create")),
            "The defaults are missing from the install: " + seed().string() +
                ". Reinstall Quillmote Desktop to restore them.");

  auto r = rig.post("/api/kiosk/open-folder/desktop");
  EXPECT_EQ(r.status, 404);
  // An unknown folder key gets a 404 with plain text, not the JSON error the other refusals carry,
  // so the body is compared directly.
  EXPECT_EQ(r.body, "unknown folder 'desktop'");
  // The folder is looked for before the platform is considered: while it is missing the answer is
  // a 500, and once it exists the same request gets the 501.
  EXPECT_EQ(refusal_of(rig.post("/api/kiosk/open-folder/themes")),
            "Folder missing: " + rig.paths.user_themes.string());
  fs::create_directories(rig.paths.user_themes);
  r = rig.post("/api/kiosk/open-folder/themes");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(json_of(r)["error"],
            "Opening a folder in the file explorer is not available on this platform; the folder "
            "is " +
                rig.paths.user_themes.string());
  // None of these requests may have reached the opener.
  EXPECT_TRUE(rig.opened_copy().empty());
}

TEST_F(UserFolderTest, IntroVideosAreTheWebmFiles) {
  EXPECT_EQ(refusal_of(rig.get("/api/intro/videos")),
            "Intro Videos folder missing: " + rig.paths.user_intro.string() +
                ". In the installed product this is created and seeded by the installer. Running "
                "from source it is data/intro in the repo, so a missing one is a checkout "
                "problem.");
  fs::create_directories(rig.paths.user_intro);
  // "selected" repeats the setting even though no such file is in the folder.
  EXPECT_EQ(rig.get("/api/intro/videos").body,
            R"({"ok": true, "videos": [], "selected": "b.webm"})");
  // The ending is matched without regard to case, so A.WEBM is listed with its own spelling. A
  // file named just .webm has no name before the ending and is left out, as is the directory
  // d.webm made below.
  for (const std::string f : {"b.webm", "A.WEBM", "c.mov", ".webm"}) {
    write_file(rig.paths.user_intro / f, "v");
  }
  fs::create_directories(rig.paths.user_intro / "d.webm");
  EXPECT_EQ(rig.get("/api/intro/videos").body,
            R"({"ok": true, "videos": ["A.WEBM", "b.webm"], "selected": "b.webm"})");
}

TEST(UserFolderStartUpTest, TheMissingFoldersAreMadeFromTheSeedAtStartUp) {
  testing::ApiRig rig{[](ojson& s) {
    s["startup_mode"] = "kiosk";
    s["intro_video_file"] = "b.webm";
  }};
  // The seed has to be in place before rig.start(), because the copy under test happens during the
  // start.
  UserFolderTest::write_seed(rig.paths.user_defaults);
  // A folder the customer emptied is theirs: it is not filled again.
  fs::create_directories(rig.paths.user_themes);
  testing::LogCapture log("edge.server", {": "});
  rig.start();
  EXPECT_EQ(read_file(rig.paths.user_content / "Welcome" / "index.html"), "WELCOME");
  EXPECT_EQ(read_file(rig.paths.user_intro / "a.webm"), "VIDEO-A");
  EXPECT_TRUE(fs::is_empty(rig.paths.user_themes));
  // Only the customer folders: the rest of the seed waits for a restore.
  EXPECT_FALSE(fs::exists(rig.paths.user_root / ".hidden"));
  // Six items: the content and intro folders, Welcome with its index.html, and two videos. The
  // three theme entries and .hidden make up the difference to the ten of a full restore.
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Made the missing customer folders from " +
                                                 rig.paths.user_defaults.string() + ": " +
                                                 rig.paths.user_content.string() + ", " +
                                                 rig.paths.user_intro.string() + " (6 item(s))"));
  EXPECT_EQ(json_of(rig.get("/api/kiosk/user-folder"))["missing"], ojson::array());
  EXPECT_EQ(rig.get("/api/intro/videos").body,
            R"({"ok": true, "videos": ["a.webm", "b.webm"], "selected": "b.webm"})");
  EXPECT_EQ(rig.get("/api/kiosk/content").status, 200);
}

TEST(UserFolderStartUpTest, WithoutASeedTheStartGoesOnAndTheRoutesSayWhy) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  testing::LogCapture log("edge.server", {": "});
  rig.start();
  // The start must succeed without a seed and log this warning exactly once.
  EXPECT_EQ(
      testing::count_prefix(log.lines(),
                            "WARNING: Customer folders missing and not made from the defaults: "
                            "The defaults are missing from the install: "),
      1);
  EXPECT_EQ(refusal_of(rig.get("/api/themes/list")),
            "Themes folder missing: " + rig.paths.user_themes.string() +
                ". In the installed product this is created and seeded by the installer. Running "
                "from source it is data/themes in the repo, so a missing one is a checkout "
                "problem.");
  // rfind with position 0 tests whether the text starts with the prefix; the path that follows is
  // not compared.
  EXPECT_EQ(refusal_of(rig.get("/api/intro/videos")).rfind("Intro Videos folder missing: ", 0), 0);
  // Once the cause is gone, the same routes answer.
  fs::create_directories(rig.paths.user_themes);
  // No restart in between: the route looks at the disk when asked, so creating the folder is
  // enough to mend it.
  EXPECT_EQ(rig.get("/api/themes/list").body, R"({"ok": true, "themes": [], "count": 0})");
}

TEST(OpenFolderTest, OnTheExplorersPlatformTheFolderIsOpened) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  // Replaces the platform check, so the route goes on to the opener instead of answering 501. The
  // rig records the call as "folder" followed by the path.
  rig.api.folder_explorer_available = [] { return true; };
  rig.start();
  fs::create_directories(rig.paths.user_intro);
  const auto r = rig.post("/api/kiosk/open-folder/intro");
  EXPECT_EQ(r.body, dump_wire(ojson{{"ok", true}, {"path", rig.paths.user_intro.string()}}));
  EXPECT_EQ(rig.opened_copy(),
            (std::vector<std::string>{"folder " + rig.paths.user_intro.string()}));
}

}  // namespace
}  // namespace edge

namespace edge {
namespace {

TEST(RestoreTest, TheCopyRunsOffTheEventLoop) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  // Shared between the test's thread and the one that runs the copy, hence atomic: entered says
  // the copy has begun, release lets it go on, and copied says it has finished.
  std::atomic<bool> entered{false}, release{false}, copied{false};
  rig.api.copy_file = [&](const fs::path& from, const fs::path& to) {
    entered = true;
    // The wait ends after 300 rounds of 10 ms, about 3 seconds, so the test cannot hang. If the
    // copy held up the event loop, the status request would be answered only after this wait and
    // the copy were over, and the check that copied is still false would fail.
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    copy_seed_file(from, to);
    copied = true;
  };
  rig.start();
  // Laid after the start on purpose. With the seed there earlier, start-up itself would run the
  // slow copy and leave nothing for the restore to do.
  testing::write_file(rig.paths.user_defaults / "Intro Videos" / "big.webm", "BIG");
  web::testing::Reply restored;
  // The post blocks until its reply arrives, so it needs a thread of its own while the test sends
  // the second request.
  std::thread restore([&] { restored = rig.post("/api/kiosk/user-folder/create"); });
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  // The loop still serves while a large file is being copied.
  const auto status = rig.get("/api/kiosk/user-folder");
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(copied.load());
  release = true;
  // restored is a plain object written by the other thread, so it may be read only after the join.
  restore.join();
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(testing::read_file(rig.paths.user_intro / "big.webm"), "BIG");
}

}  // namespace
}  // namespace edge
