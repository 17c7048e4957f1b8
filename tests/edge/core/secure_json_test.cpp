/*
 * Covers the encrypted JSON files: the token format, the key text and key file, loading, saving,
 * in-place encryption and the command line tool. An encrypted file is a short magic line followed
 * by a Fernet token, and a file without that line is read as plain JSON. Most tests write bytes
 * into a temporary folder, call the library and compare both the result and the bytes left on
 * disk. Some also pass files to or from Python's cryptography package, so that an error made alike
 * in both encryption and decryption here cannot go unnoticed. Tests that need a key through the
 * environment or a key file put it in place before the call that looks it up.
 */
#include "edge/core/secure_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "tests/testing/temp_folder.h"

namespace sj = edge::secure_json;
namespace fs = std::filesystem;
using edge::ojson;
using edge::testing::read_file;
using edge::testing::run_program;
using edge::testing::TempFolder;
using edge::testing::write_file;

namespace {

// Follows the file's path in the error text. The load test compares the whole message, so the
// wording here must match the library's exactly.
const char* kDifferentKey =
    " is encrypted with a different key than this build carries. It cannot be read, and guessing "
    "at its contents would be worse than stopping.";

// Each test gets a new folder and a newly generated key, so nothing encrypted in one test can be
// read with the key of another.
class SecureJsonTest : public ::testing::Test {
 protected:
  TempFolder dir;
  sj::FileKey key = sj::FileKey::generate();
};

TEST(FernetTest, PublishedVectorAndTamperedTokens) {
  // The reference vector of the token format: fixed key, time and IV.
  auto key = sj::FileKey::from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  // Passing the time and the IV, here the bytes 0 to 15, makes the token repeatable, so it can be
  // compared as a whole.
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
  const std::string token =
      "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
      "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
      "IwqDA==";
  EXPECT_EQ(sj::fernet_encrypt("hello", key, 499162800, iv), token);
  EXPECT_EQ(sj::fernet_decrypt(token, key), "hello");

  // Four characters carry three bytes, so character 20 begins byte 15, inside the IV that starts
  // at byte 9. The replacement is another valid Base64 letter, so the text still decodes and the
  // signature has to reject it.
  std::string flipped = token;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // Dropping the last four characters leaves well-formed Base64 whose HMAC is one byte short. Bad
  // tokens give an empty result, not an exception.
  for (const std::string& bad :
       {flipped, token.substr(0, token.size() - 4), std::string(), std::string("not base64!")}) {
    EXPECT_FALSE(sj::fernet_decrypt(bad, key).has_value()) << bad;
  }
  EXPECT_FALSE(sj::fernet_decrypt(token, sj::FileKey::generate()).has_value());
}

TEST(FernetTest, OnlyTheSignatureCatchesAChangedHeader) {
  // Two blocks of plaintext: a changed IV alters only the first block, so the
  // padding of the last one still checks out, and nothing but the HMAC reads
  // the timestamp. The first 32 characters are the first 24 bytes (version,
  // timestamp, 15 bytes of IV): one token's head on another's tail is a
  // well-formed token whose signature no longer matches.
  const auto key = sj::FileKey::generate();
  const std::string text = "{\"cursor_scale\": 1.0, \"ok\": true}";
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 16> other_iv = iv;
  // Byte 3 of the IV is byte 12 of the token, so the change falls within the 32 characters spliced
  // below.
  other_iv[3] = 0x5a;
  const std::string genuine = sj::fernet_encrypt(text, key, 1700000000, iv);
  ASSERT_EQ(sj::fernet_decrypt(genuine, key), text);
  for (const std::string& head : {sj::fernet_encrypt(text, key, 1700000000, other_iv),
                                  sj::fernet_encrypt(text, key, 1800000000, iv)}) {
    // If the heads were equal, the splice would be the genuine token again and the check below
    // would test nothing.
    ASSERT_NE(head.substr(0, 32), genuine.substr(0, 32));
    const std::string spliced = head.substr(0, 32) + genuine.substr(32);
    EXPECT_FALSE(sj::fernet_decrypt(spliced, key).has_value()) << spliced;
  }
}

TEST(FernetTest, KeyTextRoundTripsAndBadKeysAreRefusedWithoutEcho) {
  auto key = sj::FileKey::generate();
  // A trailing newline is accepted because key files often end in one.
  EXPECT_EQ(sj::FileKey::from_text(key.text() + "\n").text(), key.text());
  EXPECT_EQ(key.text().size(), 44u);
  // A key is 32 bytes, which is 44 characters with one padding sign. The second text is far too
  // short; the third has 44 characters but no padding, so it stands for 33 bytes.
  for (std::string bad : {"", "c2hvcnQ=", "secret-not-a-key-secret-not-a-key-secret-not"}) {
    try {
      sj::FileKey::from_text(bad);
      FAIL() << bad;
    } catch (const edge::ValueError& e) {
      // Searching for an empty string succeeds in any message, so the empty key cannot be checked
      // this way.
      if (!bad.empty()) {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
}

TEST_F(SecureJsonTest, LoadAcceptsBothFormsAndEveryTextEncoding) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, where a plain literal would end at the first one.
  // In "\0001" the octal escape takes three digits, giving a zero byte followed by the digit 1.
  // The last two encodings carry no byte order mark, so the position of the zero bytes has to
  // reveal them.
  std::vector<Case> cases = {
      {"plain", "{\"a\": 1}"},
      {"utf8 bom", "\xEF\xBB\xBF{\"a\": 1}"},
      {"utf16le bom", "\xFF\xFE{\0\"\0a\0\"\0:\0 \0001\0}\0"s},
      {"utf16be", "\0{\0\"\0a\0\"\0:\0001\0}"s},
      {"utf32le", "{\0\0\0\"\0\0\0a\0\0\0\"\0\0\0:\0\0\0001\0\0\0}\0\0\0"s},
      {"encrypted", std::string(sj::MAGIC) + sj::fernet_encrypt("{\"a\": 1}", key)},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.json", c.bytes);
    EXPECT_EQ(sj::load(dir / "f.json", key), ojson({{"a", 1}})) << c.name;
  }
}

TEST_F(SecureJsonTest, LoadRefusesWhatItCannotReadNamingTheFile) {
  struct Case {
    std::string name;
    std::string bytes;
    bool different_key;
  };
  // A missing, foreign or cut token gives the same message, since decryption reports only that it
  // failed. With CR LF the magic no longer matches, so the file is taken as plain text and fails
  // as JSON instead.
  std::vector<Case> cases = {
      {"magic only", std::string(sj::MAGIC), true},
      {"other key", std::string(sj::MAGIC) + sj::fernet_encrypt("{}", sj::FileKey::generate()),
       true},
      {"truncated token", std::string(sj::MAGIC) + sj::fernet_encrypt("{}", key).substr(0, 40),
       true},
      {"magic with CR LF is not the encrypted form", "QMENC1\r\n" + sj::fernet_encrypt("{}", key),
       false},
      {"not JSON", "{\"a\": ", false},
  };
  fs::path file = dir / "f.json";
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    try {
      sj::load(file, key);
      FAIL() << c.name;
    } catch (const edge::ValueError& e) {
      if (c.different_key) {
        EXPECT_EQ(e.what(), file.string() + kDifferentKey) << c.name;
      } else {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << c.name;
      }
    }
  }
  // A file that is absent is a different kind of error from one that is present but unreadable.
  EXPECT_THROW(sj::load(dir / "missing.json", key), edge::FileError);
}

TEST_F(SecureJsonTest, SaveEncryptsFreshTokensWithTheWriterText) {
  ojson value = {{"name", "Caf\xC3\xA9"}, {"n", 5.0}, {"list", {1, 2}}, {"empty", ojson::object()}};
  fs::path a = dir / "a.json", b = dir / "b.json";
  sj::save(a, value, key);
  sj::save(b, value, key);
  EXPECT_TRUE(sj::is_encrypted(a));
  // The value and key are the same, but each save draws a new IV, so the bytes differ. Comparing
  // encrypted files therefore does not show whether their contents changed.
  EXPECT_NE(read_file(a), read_file(b));
  EXPECT_EQ(sj::load(a, key), value);
  EXPECT_EQ(sj::load(b, key), value);
  // The text keeps the insertion order of the keys, escapes non-ASCII characters, writes 5.0 with
  // its fraction and ends in a newline.
  EXPECT_EQ(sj::plaintext(a, key),
            "{\n  \"name\": \"Caf\\u00e9\",\n  \"n\": 5.0,\n  \"list\": [\n    1,\n    2\n  ],\n"
            "  \"empty\": {}\n}\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
}

TEST_F(SecureJsonTest, EncryptFileKeepsBytesAndRefusesTwice) {
  // The uneven spacing shows that the original bytes are encrypted as they stand, not parsed and
  // written out again.
  const std::string plain = "{ \"b\":2,\n\t\"a\" : [1,2] }";
  fs::path f = dir / "t.json";
  write_file(f, plain);
  EXPECT_FALSE(sj::is_encrypted(f));
  EXPECT_TRUE(sj::encrypt_file(f, key));
  EXPECT_TRUE(sj::is_encrypted(f));
  EXPECT_EQ(sj::plaintext(f, key), plain);
  const std::string once = read_file(f);
  // False means there was nothing to do. A second encryption would wrap the token in another one,
  // and the unchanged bytes prove that it did not happen.
  EXPECT_FALSE(sj::encrypt_file(f, key));
  EXPECT_EQ(read_file(f), once);

  write_file(f, "not json");
  // The content must parse before it is encrypted; on failure the file stays as it was.
  EXPECT_THROW(sj::encrypt_file(f, key), edge::ValueError);
  EXPECT_EQ(read_file(f), "not json");
}

TEST_F(SecureJsonTest, IsEncryptedReadsOnlyTheMagic) {
  write_file(dir / "empty", "");
  write_file(dir / "short", "QMENC");
  write_file(dir / "magic", std::string(sj::MAGIC));
  EXPECT_FALSE(sj::is_encrypted(dir / "empty"));
  EXPECT_FALSE(sj::is_encrypted(dir / "short"));
  // The magic alone counts as encrypted although no token follows it, so a true result does not
  // promise that the file can be loaded.
  EXPECT_TRUE(sj::is_encrypted(dir / "magic"));
  EXPECT_THROW(sj::is_encrypted(dir / "missing"), edge::FileError);
}

TEST_F(SecureJsonTest, FailedSaveLeavesTheOldFileWhole) {
  fs::path f = dir / "s.json";
  sj::save(f, {{"v", 1}}, key);
  const std::string before = read_file(f);
  // The save writes to this name first, so a folder in its place makes it fail before the old file
  // is touched.
  std::filesystem::create_directory(dir / "s.json.tmp");  // the temporary file cannot be made
  EXPECT_THROW(sj::save(f, {{"v", 2}}, key), edge::FileError);
  EXPECT_EQ(read_file(f), before);
  try {
    // Saving does not create missing parent folders, and the error keeps the system's code for
    // callers to test.
    sj::save(dir / "no-folder" / "x.json", {{"v", 1}}, key);
    FAIL();
  } catch (const edge::FileError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("[Errno 2] No such file or directory"), std::string::npos);
  }
}

TEST_F(SecureJsonTest, KeyFileIsMadePrivateOnceAndNeverInAnInstallation) {
  fs::path kp = dir / "data" / "config" / "file.key";
  // The flag decides whether a missing key may be created. With false it is an error, and with
  // true the parent folders are made as well.
  EXPECT_THROW(sj::read_key_file(kp, false), edge::FileError);
  auto made = sj::read_key_file(kp, true);
  struct stat st {};
  ASSERT_EQ(::stat(kp.c_str(), &st), 0);
  // The mask removes the file type bits from the mode, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sj::read_key_file(kp, true).text(), made.text());
  EXPECT_EQ(sj::read_key_file(kp, false).text(), made.text());

  write_file(kp, "garbage");
  // A damaged key file is refused even when creation is allowed. Replacing it silently would leave
  // files encrypted with the earlier key unreadable.
  EXPECT_THROW(sj::read_key_file(kp, true), edge::ValueError);
}

TEST(KeyPathTest, EnvironmentNamesTheKeyFileElseDataConfig) {
  ::unsetenv(sj::kKeyPathEnv);
  EXPECT_EQ(sj::key_path("/opt/qm"), fs::path("/opt/qm/data/config/file.key"));
  ::setenv(sj::kKeyPathEnv, "/etc/quillmote/file.key", 1);
  // The variable takes precedence over the root folder, which then plays no part in the result.
  EXPECT_EQ(sj::key_path("/opt/qm"), fs::path("/etc/quillmote/file.key"));
  ::unsetenv(sj::kKeyPathEnv);
}

// The token format checked against an independent implementation (Debian's
// python3-cryptography), run with an argument vector.
class IndependentFernetTest : public SecureJsonTest {
 protected:
  // Skipping in SetUp keeps the test body from running. The module is probed first because its
  // absence would otherwise appear as a failed check with exit code 3.
  void SetUp() override {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    write_file(dir / "check.py", R"PY(
import sys
try:
    from cryptography.fernet import Fernet
except ImportError:
    sys.exit(3)
mode, key_file, src, dst = sys.argv[1:5]
f = Fernet(open(key_file, "rb").read().strip())
data = open(src, "rb").read()
magic = b"QMENC1\n"
if mode == "decrypt":
    assert data.startswith(magic)
    open(dst, "wb").write(f.decrypt(data[len(magic):]))
else:
    open(dst, "wb").write(magic + f.encrypt(data))
)PY");
    write_file(dir / "key", key.text() + "\n");
    int probe = run_program({kPython, "-c", "import cryptography.fernet"});
    if (probe != 0) GTEST_SKIP() << "python3-cryptography is missing (run scripts/setup)";
  }
  // Returns the script's exit code, 0 on success. The arguments must keep the order in which the
  // script unpacks them: mode, key file, source, destination.
  int check(const std::string& mode, const fs::path& src, const fs::path& dst) {
    return run_program({kPython, (dir / "check.py").string(), mode, (dir / "key").string(),
                        src.string(), dst.string()});
  }
  static constexpr const char* kPython = "/usr/bin/python3";
};

TEST_F(IndependentFernetTest, SavedFileDecryptsToTheExactWriterText) {
  ojson value = {{"kiosk_content_url", "http://x/\xE2\x82\xAC"}, {"cursor_scale", 1.0}};
  sj::save(dir / "saved.json", value, key);
  ASSERT_EQ(check("decrypt", dir / "saved.json", dir / "plain.out"), 0);
  EXPECT_EQ(read_file(dir / "plain.out"),
            "{\n  \"kiosk_content_url\": \"http://x/\\u20ac\",\n  \"cursor_scale\": 1.0\n}\n");
}

TEST_F(IndependentFernetTest, SettingsSaveDecryptsToTheOperatorKeysOnly) {
  // The configuration finds its key below its own root, while the script reads dir/key. Both must
  // hold the same key or the saved file cannot be decrypted.
  write_file(dir / "data/config/file.key", key.text());
  auto p = edge::compute_paths(dir.path(), false, true, false, dir / "home");
  auto cfg = edge::EdgeConfig::from_json(
      ojson::parse(R"({"auth": {"remote_enabled": false}, "click": {"t": 1}, "name": "ü"})"), p,
      (dir / "op.json").string());
  cfg->save();
  ASSERT_EQ(check("decrypt", dir / "op.json", dir / "plain.out"), 0);
  // The "click" section was in the loaded record but is left out of the saved file, while "auth"
  // and "name" stay.
  EXPECT_EQ(read_file(dir / "plain.out"),
            "{\n  \"auth\": {\n    \"remote_enabled\": false\n  },\n  \"name\": \"\\u00fc\"\n}\n");
}

TEST_F(IndependentFernetTest, FileEncryptedElsewhereLoads) {
  write_file(dir / "plain.json", "{\"a\": [1, 2.5, \"b\"]}");
  ASSERT_EQ(check("encrypt", dir / "plain.json", dir / "enc.json"), 0);
  EXPECT_TRUE(sj::is_encrypted(dir / "enc.json"));
  EXPECT_EQ(sj::load(dir / "enc.json", key), ojson::parse("{\"a\": [1, 2.5, \"b\"]}"));
}

// The installation build's tool finds the key as the program does.
TEST_F(SecureJsonTest, ToolEncryptsChecksAndPrints) {
  const std::string tool = std::string(QM_BINARY_DIR) + "/tools/secure_json_tool";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not built";
  write_file(dir / "key", key.text());
  ::setenv(sj::kKeyPathEnv, (dir / "key").c_str(), 1);
  const std::string plain = "{\n  \"a\": 1\n}\n";
  write_file(dir / "f.json", plain);

  // The exit code is the answer here: 1 for a plain file, 0 for an encrypted one.
  EXPECT_EQ(run_program({tool, "is-encrypted", (dir / "f.json").string()}), 1);
  EXPECT_EQ(run_program({tool, "encrypt", (dir / "f.json").string()}), 0);
  EXPECT_EQ(run_program({tool, "is-encrypted", (dir / "f.json").string()}), 0);
  EXPECT_EQ(sj::plaintext(dir / "f.json", key), plain);
  EXPECT_EQ(run_program({tool, "cat", (dir / "f.json").string()}, dir / "out"), 0);
  EXPECT_EQ(read_file(dir / "out"), plain);
  EXPECT_EQ(run_program({tool, "key-path"}, dir / "out"), 0);
  EXPECT_EQ(read_file(dir / "out"), (dir / "key").string() + "\n");

  write_file(dir / "bad.json", "{");
  EXPECT_EQ(run_program({tool, "encrypt", (dir / "bad.json").string()}), 1);
  EXPECT_EQ(read_file(dir / "bad.json"), "{");
  // With another key in place, the file encrypted above can no longer be printed, and the tool
  // must report that through its exit code.
  write_file(dir / "key", sj::FileKey::generate().text());
  EXPECT_EQ(run_program({tool, "cat", (dir / "f.json").string()}, dir / "out"), 1);
  ::unsetenv(sj::kKeyPathEnv);
}

}  // namespace
