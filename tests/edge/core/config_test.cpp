/*
 * Checks how the configuration is loaded, migrated and saved. Constructing an EdgeConfig does most
 * of the work: it copies the shipped defaults on a first run, moves tuning keys out of the
 * operator file, seeds keys that are missing, and merges the tuning file into one record. The
 * fixture lays out a small installation in a temp folder and captures the "edge.config" log, so
 * tests can change files, construct, and then look at the record, the disk and the messages. The
 * suites at the end cover dotted paths, install paths and the files shipped in the source tree.
 */
#include "edge/core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/secure_json.h"
#include "tests/testing/temp_folder.h"

namespace fs = std::filesystem;
namespace sj = edge::secure_json;
using edge::EdgeConfig;
using edge::ojson;
using edge::testing::error_of;
using edge::testing::read_file;
using edge::testing::TempFolder;
using edge::testing::write_file;

namespace {

// Shipped defaults holding every path added after the first release.
ojson shipped_defaults() {
  // The order of the keys matters, because ojson keeps it and the tests compare key lists and
  // dumped sections.
  return ojson::parse(R"({
    "startup_mode": "public",
    "public_display_monitor": "", "public_display_resolution": "hd",
    "public_display_mode": "fullscreen", "public_display_window_size": "1280x720",
    "ptz_default_zoom": 100, "ptz_auto_framing": false, "ptz_framing_size": 0.3,
    "ptz_vertical_position": 0.35, "body_hand_landmarks_enabled": false, "cursor_scale": 1.0,
    "auth": {"remote_enabled": false}, "dashboard_window": null,
    "body_face_landmarks_enabled": false, "body_backend": "mediapipe",
    "output": {"osc_enabled": false, "spout_enabled": false, "spout_size": "1920x1080",
               "spout_fps": 30}
  })");
}

// None of these keys occurs in the shipped defaults, so in the merged record each key has exactly
// one source file.
ojson tuning() {
  return ojson::parse(R"({"click": {"threshold": 0.5}, "cursor": {"gain": 2.0},
                          "diagnostics": {"log_level": "INFO"}, "rtmw": {"device": "cpu"}})");
}

// Gives unencrypted file text. The loader accepts plain and encrypted files, so tests can set up
// either.
std::string plain(const ojson& j) { return sj::file_text(j); }

std::vector<std::string> keys_of(const ojson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Builds the installation before any EdgeConfig exists: paths, key, the two shipped files, then
  // the log capture. The operator file is left out, so a test that does not write one gets a first
  // run.
  void SetUp() override {
    ::unsetenv(sj::kKeyPathEnv);
    // The three flags are compiled, is_linux and is_windows; this is a source checkout on Linux.
    p = edge::compute_paths(dir.path(), false, true, false, dir / "home");
    // The folder is new and holds no key yet, so true lets the call make one. EdgeConfig later
    // finds the same key, which is why the tests can read what it encrypts.
    key = sj::read_key_file(sj::key_path(dir.path()), true);
    write_file(p.code_config, plain(shipped_defaults()));
    write_file(p.tuning_config, plain(tuning()));
    log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Only the message text is kept, without time or level, so that whole lines can be compared.
    log->set_pattern("%v");
    edge::get_logger("edge.config")->sinks().push_back(log);
  }
  // The logger is shared by the whole process. Without this step the sinks of finished tests would
  // pile up on it.
  void TearDown() override {
    auto& sinks = edge::get_logger("edge.config")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
  }
  // The formatter ends every message with a line break, "\n" or "\r\n" by platform, which would
  // spoil an exact comparison.
  std::vector<std::string> lines() {
    auto l = log->last_formatted();
    for (auto& line : l) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return l;
  }
  // Looks for the exact line anywhere among the messages kept since SetUp, not only in the latest
  // one.
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // The operator file as the program reads it.
  ojson operator_file() { return sj::load(p.persistent_config, key); }
  // Writes plain text, so a test that later finds the file encrypted knows the program has saved
  // it.
  void write_operator(const ojson& j) { write_file(p.persistent_config, plain(j)); }

  // Declared first and therefore destroyed last, so the folder outlives the other members.
  TempFolder dir;
  edge::InstallPaths p;
  // SetUp replaces this value with the installation's own key; a generated one would not open the
  // files EdgeConfig writes.
  sj::FileKey key = sj::FileKey::generate();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log;
};

TEST_F(ConfigTest, FirstRunCopiesShippedDefaultsByteForByte) {
  // The copy takes the bytes as they are, so a plain file stays plain and an encrypted one stays
  // encrypted.
  for (bool encrypted : {false, true}) {
    // Without an operator file the next construction counts as a first run again.
    fs::remove(p.persistent_config);
    write_file(p.code_config, plain(shipped_defaults()));
    if (encrypted) {
      ASSERT_TRUE(sj::encrypt_file(p.code_config, key));
    }
    // Permissions and time are set after the encryption, because rewriting the file would change
    // its time again.
    fs::permissions(p.code_config, fs::perms(0640));
    // Five hours back, so a copy stamped with the current time would be noticed.
    auto mtime = fs::last_write_time(p.code_config) - std::chrono::hours(5);
    fs::last_write_time(p.code_config, mtime);

    EdgeConfig cfg(p);
    EXPECT_EQ(read_file(p.persistent_config), read_file(p.code_config)) << encrypted;
    EXPECT_EQ(fs::last_write_time(p.persistent_config), mtime);
    EXPECT_EQ(fs::status(p.persistent_config).permissions(), fs::perms(0640));
    EXPECT_TRUE(logged("First run: created " + p.persistent_config.string() +
                       " from the shipped defaults"));
    EXPECT_TRUE(logged("Loaded edge config: operator " + p.persistent_config.string() +
                       " + tuning tuning.json"));
    EXPECT_EQ(cfg.config_path(), p.persistent_config.string());
  }
}

TEST_F(ConfigTest, InstallationReadsEncryptedFilesWithItsKeyAndNeverMakesOne) {
  // The same folder seen as a built product (compiled is true). The key made in SetUp is already
  // in place.
  auto installed = edge::compute_paths(dir.path(), true, true, false, dir / "home");
  ASSERT_TRUE(sj::encrypt_file(installed.code_config, key));
  ASSERT_TRUE(sj::encrypt_file(installed.tuning_config, key));
  {
    EdgeConfig cfg(installed);
    EXPECT_EQ(cfg.section("click").at("threshold"), 0.5);
    EXPECT_EQ(read_file(installed.persistent_config), read_file(installed.code_config));
  }
  // Without its key an installation must stop. A new key could not open the files encrypted with
  // the old one, so none may be made.
  fs::remove(sj::key_path(dir.path()));
  EXPECT_EQ(error_of([&] { EdgeConfig cfg(installed); }),
            "The file key of this installation is missing: " + sj::key_path(dir.path()).string());
  EXPECT_FALSE(fs::exists(sj::key_path(dir.path())));
}

TEST_F(ConfigTest, MergedRecordPutsTuningAfterOperatorKeysAndSaveWritesOnlyOperatorKeys) {
  EdgeConfig cfg(p);
  // The expected order is all operator keys first, then the tuning keys in their file's order.
  std::vector<std::string> expected = keys_of(shipped_defaults());
  for (const auto& k : keys_of(tuning())) expected.push_back(k);
  EXPECT_EQ(keys_of(*cfg.raw()), expected);

  // Changes one tuning value and adds one unknown key, to show on which side of the split each
  // falls when saved.
  cfg.update([](ojson& raw) {
    raw["click"]["threshold"] = 0.9;
    raw["new_key"] = "at the end";
  });
  cfg.save();
  EXPECT_TRUE(sj::is_encrypted(p.persistent_config));
  ojson saved = operator_file();
  // Tuning keys are filtered out on saving, while "new_key" is kept because it is not a tuning
  // key.
  EXPECT_FALSE(saved.contains("click"));
  std::vector<std::string> saved_keys = keys_of(saved);
  EXPECT_EQ(saved_keys.front(), "startup_mode");
  EXPECT_EQ(saved_keys.back(), "new_key");
  EXPECT_TRUE(logged("Saved edge config to " + p.persistent_config.string() + " (" +
                     std::to_string(saved.size()) + " operator keys)"));

  // The 0.9 set above lived only in the first object. A new load takes 0.5 from the tuning file
  // again, so a changed tuning value does not survive a restart.
  EdgeConfig again(p);
  EXPECT_EQ(again.section("click").at("threshold"), 0.5);
  EXPECT_EQ(again.section("new_key").get(), "at the end");
}

TEST_F(ConfigTest, TuningKeysLeaveTheOperatorFile) {
  ojson op = shipped_defaults();
  // The value 9 differs from the shipped tuning, so the checks below can tell which file won.
  op["cursor"] = {{"gain", 9}};
  op["click"] = {{"threshold", 9}};
  write_operator(op);
  EdgeConfig cfg(p);
  // The message names click before cursor although the operator file held them the other way
  // round.
  EXPECT_TRUE(
      logged("Config migration: ['click', 'cursor'] moved to the shipped tuning file "
             "(edge/config/tuning.json); removed from the operator config"));
  ojson saved = operator_file();
  EXPECT_FALSE(saved.contains("cursor"));
  EXPECT_FALSE(saved.contains("click"));
  // The operator's 9 is dropped, not carried over: the tuning file's 2.0 applies.
  EXPECT_EQ(cfg.section("cursor").value<double>("gain"), 2.0);
  EXPECT_EQ(cfg.section("click").at("threshold"), 0.5);
}

TEST_F(ConfigTest, MissingKeysAreSeededInListOrder) {
  struct Case {
    std::string name;
    std::function<void(ojson&)> change;
    std::string log_line;
    ojson expected_output;
  };
  // When the whole section is missing it is copied from the shipped defaults, and its listed
  // children are reported with it. "output.osc_enabled" arrives the same way but is not named, as
  // it is not a listed path.
  std::vector<Case> cases = {
      {"whole output section", [](ojson& op) { op.erase("output"); },
       "Config migration: seeded new key(s) ['output', 'output.spout_enabled', "
       "'output.spout_size', 'output.spout_fps'] from the shipped defaults",
       shipped_defaults()["output"]},
      {"one key appended to its section",
       [](ojson& op) {
         op["output"].erase("spout_fps");
         // Differs from the shipped false, to prove that seeding a sibling leaves the operator's
         // own value alone.
         op["output"]["osc_enabled"] = true;
       },
       "Config migration: seeded new key(s) ['output.spout_fps'] from the shipped defaults",
       ojson::parse(R"({"osc_enabled": true, "spout_enabled": false, "spout_size": "1920x1080",
                        "spout_fps": 30})")},
      {"top-level and nested",
       [](ojson& op) {
         // Removed in a different order from the one in the message: the report follows the
         // program's list, not the file.
         op.erase("body_backend");
         op.erase("cursor_scale");
         op["auth"].erase("remote_enabled");
       },
       "Config migration: seeded new key(s) ['cursor_scale', 'auth.remote_enabled', "
       "'body_backend'] from the shipped defaults",
       shipped_defaults()["output"]},
  };
  for (const auto& c : cases) {
    ojson op = shipped_defaults();
    c.change(op);
    write_operator(op);
    EdgeConfig cfg(p);
    EXPECT_TRUE(logged(c.log_line)) << c.name;
    ojson saved = operator_file();
    // Comparing dumps also checks the order: a seeded key goes to the end of its section.
    EXPECT_EQ(saved["output"].dump(), c.expected_output.dump()) << c.name;
    for (const auto& path : edge::KEYS_ADDED_AFTER_SHIP) {
      EXPECT_TRUE(edge::has_path(saved, path)) << c.name << " " << path;
    }
  }
}

TEST_F(ConfigTest, ConstructionErrorsCarryTheirTexts) {
  const std::string op = p.persistent_config.string();
  const std::string code = p.code_config.string();
  const std::string tuning_file = p.tuning_config.string();
  // arrange damages the installation and error is the full text expected. An empty config_path
  // means the normal operator file; a given one must exist, since first-run copying does not apply
  // to it.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> config_path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nothing to start from", [&] { fs::remove(p.code_config); }, std::nullopt,
       "No config to start from.\nExpected the shipped defaults at " + code +
           "\nand no existing config at " + op +
           ".\nThe install is incomplete; reinstall to fix it."},
      {"explicit path missing", [] {}, (dir / "nope.json").string(),
       "Edge config not found: " + (dir / "nope.json").string()},
      {"missing keys and no shipped defaults",
       [&] {
         // Two gaps in the operator file and no shipped file to fill them from. The error lists
         // both, in list order.
         ojson o = shipped_defaults();
         o.erase("body_backend");
         o.erase("cursor_scale");
         write_operator(o);
         fs::remove(p.code_config);
       },
       std::nullopt,
       "Config at " + op +
           " is missing new key(s) ['cursor_scale', 'body_backend'] and the "
           "shipped defaults at " +
           code + " are absent. The install is incomplete; reinstall to fix it."},
      {"shipped defaults lack a seeded path",
       [&] {
         ojson o = shipped_defaults();
         o.erase("body_backend");
         write_operator(o);
         // The shipped file now lacks both keys, but the operator file lacks only body_backend, so
         // that is the only path looked up and the only one named.
         o.erase("cursor_scale");
         write_file(p.code_config, plain(o));
       },
       std::nullopt, "body_backend"},
      {"no auth section",
       [&] {
         // Seeding adds listed paths only. "output" is one and can be restored whole; "auth" is
         // not, so its child has nowhere to go and loading stops.
         ojson o = shipped_defaults();
         o.erase("auth");
         write_operator(o);
       },
       std::nullopt,
       "Cannot seed 'auth.remote_enabled': section 'auth' is missing from " + op +
           ". Restore that section in the file, or remove the file to start again from the "
           "shipped defaults (its operator settings are then lost)."},
      {"auth not a mapping",
       [&] {
         ojson o = shipped_defaults();
         // A plain value cannot hold a child key, so this counts as a missing section and gives
         // the same text.
         o["auth"] = true;
         write_operator(o);
       },
       std::nullopt,
       "Cannot seed 'auth.remote_enabled': section 'auth' is missing from " + op +
           ". Restore that section in the file, or remove the file to start again from the "
           "shipped defaults (its operator settings are then lost)."},
      {"no tuning file", [&] { fs::remove(p.tuning_config); }, std::nullopt,
       "Factory tuning file not found: " + tuning_file +
           "\nThe install is incomplete; reinstall to fix it."},
      {"tuning key outside the list",
       [&] {
         ojson t = tuning();
         // A tuning key outside the list would not be filtered out on saving and would leak into
         // the operator file, so it is refused at load.
         t["foo"] = 1;
         write_file(p.tuning_config, plain(t));
       },
       std::nullopt,
       tuning_file +
           " contains key(s) ['foo'] that are not in config._TUNING_KEYS. Add them to the list "
           "(they will be excluded from the persistent operator file) or move them to the "
           "operator defaults."},
      {"operator file from another key",
       [&] { sj::save(p.persistent_config, shipped_defaults(), sj::FileKey::generate()); },
       std::nullopt,
       op + " is encrypted with a different key than this build carries. It cannot be read, and "
            "guessing at its contents would be worse than stopping."},
  };
  for (const auto& c : cases) {
    // Every case starts from the same healthy files, so damage done by one cannot cause the error
    // of the next.
    fs::remove(p.persistent_config);
    write_file(p.code_config, plain(shipped_defaults()));
    write_file(p.tuning_config, plain(tuning()));
    c.arrange();
    EXPECT_EQ(error_of([&] { EdgeConfig cfg(p, c.config_path); }), c.error) << c.name;
  }
}

// The migrated operator file is saved before the tuning file is read, so a failure in the second
// step does not undo the first.
TEST_F(ConfigTest, MigrationSaveStaysOnDiskWhenTheTuningFails) {
  ojson o = shipped_defaults();
  o["click"] = {{"threshold", 1}};
  write_operator(o);
  // Makes the constructor fail after the migration has been written.
  fs::remove(p.tuning_config);
  EXPECT_THROW(EdgeConfig cfg(p), edge::FileError);
  EXPECT_FALSE(operator_file().contains("click"));
  // The file was written plain above, so finding it encrypted proves that the migration saved it.
  EXPECT_TRUE(sj::is_encrypted(p.persistent_config));
}

TEST_F(ConfigTest, SectionIsLiveAndMissingSectionsNameTheOperatorFile) {
  ojson t = tuning();
  // A tuning file may lack a listed section; the error comes only when that section is asked for.
  t.erase("rtmw");
  write_file(p.tuning_config, plain(t));
  EdgeConfig cfg(p);
  EXPECT_EQ(error_of([&] { cfg.section("rtmw"); }),
            "Config section missing: 'rtmw' not found in " + p.persistent_config.string());

  // Taken before the update on purpose: the section reads the current record on each access, so it
  // sees 60 afterwards, while the snapshot below keeps 30.
  auto output = cfg.section("output");
  edge::RawSnapshot before = cfg.raw();
  cfg.update([](ojson& raw) { raw["output"]["spout_fps"] = 60; });
  EXPECT_EQ(output.value<int>("spout_fps"), 60);
  EXPECT_EQ((*before)["output"]["spout_fps"], 30);  // a published snapshot never changes
  EXPECT_THROW(output.at("nope"), edge::KeyError);
}

TEST_F(ConfigTest, FirstRunThatCannotMakeTheFolderFailsWithTheOsError) {
  // The data folder is about to go, so the key is kept outside it and found through the
  // environment variable. Loading then gets as far as creating the folder.
  write_file(dir / "elsewhere.key", key.text());
  ::setenv(sj::kKeyPathEnv, (dir / "elsewhere.key").c_str(), 1);
  fs::remove_all(dir / "data");
  // A regular file under the folder's name makes creating the folder fail, whoever runs the test.
  write_file(dir / "data", "a file where the data folder should be");
  // Only the start is compared, so the test does not depend on which error number the system
  // gives.
  EXPECT_THAT(error_of([&] { EdgeConfig cfg(p); }), ::testing::StartsWith("[Errno "));
  EXPECT_THROW(EdgeConfig cfg(p), edge::FileError);
  ::unsetenv(sj::kKeyPathEnv);
}

TEST_F(ConfigTest, FailedSaveKeepsTheLiveValues) {
  EdgeConfig cfg(p);
  cfg.update([](ojson& raw) { raw["cursor_scale"] = 2.0; });
  // With its folder gone the operator file cannot be written.
  fs::remove_all(p.persistent_config.parent_path());
  try {
    cfg.save();
    FAIL();
  } catch (const edge::FileError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // update() publishes the change before save() runs, so a failed save costs nothing in memory and
  // can be tried again.
  EXPECT_EQ((*cfg.raw())["cursor_scale"], 2.0);
}

TEST_F(ConfigTest, UpdateAndSavePublishesOnlyWhatWasSaved) {
  EdgeConfig cfg(p);
  // Here the order is reversed: the change is saved first and published only if that worked.
  cfg.update_and_save([](ojson& raw) { raw["cursor_scale"] = 2.0; });
  EXPECT_EQ((*cfg.raw())["cursor_scale"], 2.0);
  // A separate object reads the value back from disk, apart from the live record.
  EXPECT_EQ(EdgeConfig(p).raw()->at("cursor_scale"), 2.0);
  fs::remove_all(p.persistent_config.parent_path());
  EXPECT_THROW(cfg.update_and_save([](ojson& raw) { raw["cursor_scale"] = 3.0; }), edge::FileError);
  // The refused 3.0 was never visible to readers. With update() and then save() it would have
  // stayed in the live record.
  EXPECT_EQ((*cfg.raw())["cursor_scale"], 2.0);
}

TEST_F(ConfigTest, AValueJsonCannotHoldFailsTheSaveAndTheFileStaysWhole) {
  EdgeConfig cfg(p);
  const std::string op = p.persistent_config.string();
  // The raw bytes, so even a rewrite with the same values would be noticed.
  const std::string before = read_file(p.persistent_config);
  struct Case {
    std::function<void(ojson&)> change;
    std::string error;
  };
  // Each error gives the dotted path of the bad value: infinity has no JSON form, and the byte
  // 0xff cannot occur in UTF-8.
  const Case cases[] = {
      {[](ojson& raw) { raw["cursor_scale"] = std::numeric_limits<double>::infinity(); },
       op + " was not written: cursor_scale is not a finite number (inf), which JSON cannot hold"},
      {[](ojson& raw) { raw["auth"]["note"] = "\xff"; },
       op + " was not written: auth.note is not valid UTF-8 (byte 0xff at offset 0)"},
  };
  for (const Case& c : cases) {
    cfg.update(c.change);
    EXPECT_EQ(error_of([&] { cfg.save(); }), c.error);
    EXPECT_EQ(read_file(p.persistent_config), before);
    // A refused save must not leave a half-written temporary file behind either.
    EXPECT_FALSE(fs::exists(op + ".tmp"));
    EXPECT_NO_THROW(EdgeConfig again(p));  // the next start still reads it
    // The failed save leaves the bad value in the live record. Without this repair the infinity
    // would still be there in the second case.
    cfg.update([](ojson& raw) {
      raw["cursor_scale"] = 1.0;
      raw["auth"].erase("note");
    });
  }
}

TEST_F(ConfigTest, DeepOrHugeDocumentsAreRefusedNamingTheFile) {
  // The first construction only copies the plain defaults; saving turns the operator file into an
  // encrypted one, which the loop then replaces and restores.
  EdgeConfig(p).save();  // the operator file exists and is encrypted
  // 100000 nested arrays are far beyond the limit of 512 and could exhaust the stack of a
  // recursive parser.
  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    bool encrypt;
    // Only the beginning of the message is compared. For the huge numbers the wording after "is
    // not valid JSON: " is left open.
    std::string error_start;
  };
  const std::string op = p.persistent_config.string();
  const std::string tu = p.tuning_config.string();
  // 1e400 and a 400-digit integer both exceed the largest double, about 1.8e308, and must be
  // refused rather than become infinity. Encrypted and plain files go through the same checks.
  const Case cases[] = {
      {"deep operator file", p.persistent_config, deep, false,
       op + " is not valid JSON: it nests deeper than 512 levels"},
      {"deep encrypted operator file", p.persistent_config, deep, true,
       op + " is not valid JSON: it nests deeper than 512 levels"},
      {"deep tuning file", p.tuning_config, deep, false,
       tu + " is not valid JSON: it nests deeper than 512 levels"},
      {"1e400 in the operator file", p.persistent_config, "{\"cursor_scale\": 1e400}", true,
       op + " is not valid JSON: "},
      {"a 400-digit integer in the tuning file", p.tuning_config,
       "{\"cursor\": {\"gain\": " + std::string(400, '7') + "}}", false,
       tu + " is not valid JSON: "},
  };
  for (const Case& c : cases) {
    const std::string old = read_file(c.file);
    write_file(c.file,
               c.encrypt ? std::string(sj::MAGIC) + sj::fernet_encrypt(c.text, key) : c.text);
    try {
      EdgeConfig cfg(p);
      ADD_FAILURE() << c.name;
    } catch (const edge::ValueError& e) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << c.name << ": " << e.what();
    }
    // Puts the original bytes back, so the next case fails because of its own file alone.
    write_file(c.file, old);
  }
}

TEST(DottedPathTest, ReadHasWrite) {
  ojson cfg = ojson::parse(R"({"auth": {"remote_enabled": true}, "n": 3})");
  EXPECT_EQ(edge::read_path(cfg, "auth.remote_enabled"), true);
  EXPECT_EQ(edge::read_path(cfg, "n"), 3);
  EXPECT_THROW(edge::read_path(cfg, "auth.missing"), edge::KeyError);
  // A missing key is a KeyError, but stepping into a number is a TypeError.
  EXPECT_THROW(edge::read_path(cfg, "n.x"), edge::TypeError);
  EXPECT_TRUE(edge::has_path(cfg, "auth"));
  // The same path that makes read_path throw simply gives false here, so has_path can be asked
  // first.
  EXPECT_FALSE(edge::has_path(cfg, "n.x"));
  EXPECT_FALSE(edge::has_path(cfg, "auth.x"));
  // A new key is added at the end of its section; a path without a dot lands at the top level.
  edge::write_path(cfg, "auth.cookie", "c");
  edge::write_path(cfg, "top", 1);
  EXPECT_EQ(cfg.dump(), R"({"auth":{"remote_enabled":true,"cookie":"c"},"n":3,"top":1})");
  // Writing below a number is refused with a KeyError, where reading the same path gives a
  // TypeError, and the 3 is not replaced.
  EXPECT_THROW(edge::write_path(cfg, "n.x", 1), edge::KeyError);
}

TEST(InstallPathsTest, PerUserFoldersOnlyInTheBuiltProductOffLinux) {
  // The platform is passed as flags, so the Windows rows can be checked on Linux too.
  struct Case {
    bool compiled, is_linux, is_windows;
    fs::path user_root, content, themes, intro;
    std::optional<fs::path> shell;
  };
  const fs::path root = "/opt/qm", home = "/home/u";
  // The per-user folder needs both a compiled build and a system other than Linux. The first row
  // meets both; the second is not compiled and the third is Linux, so both stay under the root.
  std::vector<Case> cases = {
      {true, false, true, home / "Documents/Quillmote", home / "Documents/Quillmote/Content",
       home / "Documents/Quillmote/Themes", home / "Documents/Quillmote/Intro Videos",
       root / "shell/quillmote-shell.exe"},
      {false, false, true, root, root / "content/pages", root / "data/themes", root / "data/intro",
       root / "build/shell/quillmote-shell.exe"},
      {true, true, false, root, root / "content/pages", root / "data/themes", root / "data/intro",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = edge::compute_paths(root, c.compiled, c.is_linux, c.is_windows, home);
    EXPECT_EQ(p.user_root, c.user_root);
    EXPECT_EQ(p.user_content, c.content);
    EXPECT_EQ(p.user_themes, c.themes);
    EXPECT_EQ(p.user_intro, c.intro);
    EXPECT_EQ(p.rtmw_packages, c.user_root / "RTMW");
    EXPECT_EQ(p.downloaded_models, c.user_root / "models");
    EXPECT_EQ(p.shell_exe, c.shell);
    // The shell cache depends on Windows alone, compiled or not.
    EXPECT_EQ(p.shell_cache.has_value(), c.is_windows);
    // The configuration files stay under the root in every row, even where the user's content
    // moves to Documents.
    EXPECT_EQ(p.persistent_config, root / "data/config/edge_settings.json");
    EXPECT_EQ(p.code_config, root / "edge/config/edge_settings.json");
    EXPECT_EQ(p.tuning_config, root / "edge/config/tuning.json");
    EXPECT_EQ(p.user_defaults, root / "defaults");
  }
}

TEST(InstallPathsTest, TorchHomeIsReplaced) {
  ::setenv("TORCH_HOME", "/somewhere/else", 1);
  // A value already in the environment is overwritten, not respected, so models are looked up
  // inside the installation.
  edge::apply_torch_home(edge::compute_paths("/opt/qm", false, true, false, "/home/u"));
  EXPECT_STREQ(std::getenv("TORCH_HOME"), "/opt/qm/models/rtmw");
  // This process's own paths lie in the source checkout.
  EXPECT_EQ(edge::paths().project_root, fs::path(QM_SOURCE_DIR));
  EXPECT_FALSE(edge::paths().compiled);
}

TEST(ProjectPathTest, RelativeJoinsTheRootAbsoluteReplacesIt) {
  // Built from a document in memory, with no files involved. The root therefore comes from this
  // process's own paths.
  auto cfg = EdgeConfig::from_json(ojson::object());
  EXPECT_EQ(cfg->project_path("models/pose.task"),
            (fs::path(QM_SOURCE_DIR) / "models/pose.task").string());
  EXPECT_EQ(cfg->project_path("/var/models/pose.task"), "/var/models/pose.task");
}

// Runs the real shipped files through a first run, so a path added to the list without a shipped
// default fails here and not on a user's machine.
TEST(ShippedFilesTest, LoadAsARecordWithEveryListedKey) {
  TempFolder dir;
  ::unsetenv(edge::secure_json::kKeyPathEnv);
  auto p = edge::compute_paths(dir.path(), false, true, false, dir / "home");
  for (const char* f : {"edge_settings.json", "tuning.json"}) {
    // The temp folder is new and copy_file does not create folders itself.
    fs::create_directories(p.code_config.parent_path());
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config" / f, p.code_config.parent_path() / f);
  }
  EdgeConfig cfg(p);
  for (const auto& key : edge::TUNING_KEYS) EXPECT_TRUE(cfg.raw()->contains(key)) << key;
  // Read after the constructor has run, because the new folder holds no key file before that;
  // false asks for the existing key only.
  ojson shipped = sj::load(p.code_config, sj::read_key_file(sj::key_path(dir.path()), false));
  for (const auto& path : edge::KEYS_ADDED_AFTER_SHIP) {
    EXPECT_TRUE(edge::has_path(shipped, path)) << path;
  }
  // Nothing to migrate: the first run leaves the copy untouched.
  EXPECT_EQ(read_file(p.persistent_config), read_file(p.code_config));
}

}  // namespace
