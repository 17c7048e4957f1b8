/*
 * Tests version comparison and the reading of two files from a folder: the version record and the
 * public key that signatures are checked against. The fixture makes a new Ed25519 key pair and
 * temporary folder for each test and stores the public half there as hex text before the test body
 * runs. Tests sign with the secret half kept in memory, then overwrite or delete the files to
 * reach the error paths.
 */
#include "edge/core/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "edge/core/errors.h"
#include "tests/testing/temp_folder.h"

namespace fs = std::filesystem;
using edge::testing::error_of;
using edge::testing::TempFolder;
using edge::testing::write_file;

namespace {

TEST(CompareVersionsTest, NumbersNotTexts) {
  struct Case {
    const char* latest;
    const char* current;
    bool higher;
  };
  // Parts are compared as numbers from left to right, so 1.10 beats 1.9, and when all shared parts
  // are equal the longer version is higher. Spaces around a part, a sign and leading zeros are
  // accepted: " 2 .+1" reads as 2.1. The long pair differs only in its last digit and is too large
  // for 64 bits, so parts must not be narrowed to a machine integer.
  for (const Case& c :
       std::vector<Case>{{"1.10", "1.9", true},
                         {"1.2.0", "1.2", true},
                         {"1.2", "1.2.0", false},
                         {"6.0.1", "6.0.1", false},
                         {"01.2", "1.2", false},
                         {" 2 .+1", "2.0", true},
                         {"1.-1", "1.0", false},
                         {"100000000000000000000001", "100000000000000000000000", true},
                         {"5", "10", false}}) {
    EXPECT_EQ(edge::compare_versions(c.latest, c.current), c.higher)
        << c.latest << " vs " << c.current;
  }
  for (const char* bad : {"6.1.0-beta", "v6.1.0", "1..2", "", "1.2.", "6.1.0+build", "1. 2 3"}) {
    // Each bad text is tried on both sides, so neither argument may go unchecked.
    EXPECT_THROW(edge::compare_versions(bad, "1.0"), edge::ValueError) << bad;
    EXPECT_THROW(edge::compare_versions("1.0", bad), edge::ValueError) << bad;
  }
}

class VersionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, which happens from the second test
    // on; only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    write_key(hex(pk));
  }
  // Writes two digits per byte, high half first. The buffer must hold at least n bytes; the
  // default of 32 fits the public key.
  static std::string hex(const unsigned char* b, size_t n = 32, bool upper = false) {
    std::string out;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      out += digits[b[i] >> 4];
      out += digits[b[i] & 15];
    }
    return out;
  }
  void write_key(const std::string& text) { write_file(dir / "update_pubkey.pem", text); }
  std::string sign(const std::string& data) {
    std::string sig(crypto_sign_BYTES, '\0');
    // The length pointer may be null because a detached signature always fills crypto_sign_BYTES,
    // the size sig was given.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
  // Takes no key: verify_signature finds it in the folder, so changing that file changes the
  // outcome.
  bool verify(const std::string& data, const std::string& sig) {
    return edge::verify_signature(data, sig, dir.path());
  }

  TempFolder dir;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

TEST_F(VersionFilesTest, VersionRecordIsReturnedUnchanged) {
  write_file(dir / "version.json", R"({"software_id": "Q", "version": "6.0.1", "channel": "x"})");
  EXPECT_EQ(edge::get_version(dir.path()).dump(),
            R"({"software_id":"Q","version":"6.0.1","channel":"x"})");
  write_file(dir / "version.json", "{nope");
  EXPECT_THROW(edge::get_version(dir.path()), edge::ValueError);
  fs::remove(dir / "version.json");
  EXPECT_EQ(error_of([&] { edge::get_version(dir.path()); }),
            "Version file not found: " + (dir / "version.json").string());
}

TEST_F(VersionFilesTest, ShippedRecordHasTheFourKeys) {
  // Called without a folder, so this reads the default location and not the fixture's temporary
  // files.
  auto v = edge::get_version();
  for (const char* key : {"software_id", "version", "build_date", "channel"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }
  EXPECT_NO_THROW(edge::get_update_public_key());
}

TEST_F(VersionFilesTest, KeyTextForms) {
  const std::string digits = hex(pk);
  for (const std::string& text :
       {digits, digits + "\n", "  " + digits + " \r\n", "\t" + hex(pk, 32, true) + "\n"}) {
    write_key(text);
    auto key = edge::get_update_public_key(dir.path());
    EXPECT_EQ(0, std::memcmp(key.bytes.data(), pk, 32)) << text;
  }
  struct Bad {
    std::string text;
    std::string error_part;
  };
  // The expected errors show the order of checks: odd length, then non-hex characters, then byte
  // count. One space inside the 64 digits makes 65 characters and is reported as odd; two make 66,
  // which passes that check and fails on the space itself.
  for (const Bad& b : std::vector<Bad>{
           {digits.substr(0, 62), "exactly 32 bytes"},
           {digits + "ab", "exactly 32 bytes"},
           {digits.substr(0, 63), "odd number"},
           {digits.substr(0, 30) + " " + digits.substr(30, 34), "odd number"},
           {digits.substr(0, 30) + "  " + digits.substr(30, 34), "non-hexadecimal"},
           {"-----BEGIN PUBLIC "
            "KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
            "-----END PUBLIC KEY-----\n",
            "non-hexadecimal"},
       }) {
    write_key(b.text);
    EXPECT_THAT(error_of([&] { edge::get_update_public_key(dir.path()); }),
                ::testing::HasSubstr(b.error_part))
        << b.text;
  }
}

TEST_F(VersionFilesTest, SignatureChecks) {
  const std::string data = "installer bytes \x01\x02";
  const std::string sig = sign(data);
  EXPECT_TRUE(verify(data, sig));

  std::string bit = sig;
  // Flips a single bit. A signature of the right length that does not match returns false, whereas
  // a wrong length throws.
  bit[10] ^= 0x04;
  EXPECT_FALSE(verify(data, bit));
  std::string other = data;
  other[3] ^= 1;
  EXPECT_FALSE(verify(other, sig));

  for (size_t n : {63u, 65u, 0u}) {
    EXPECT_THAT(error_of([&] { verify(data, std::string(n, 'x')); }),
                ::testing::HasSubstr("exactly 64 bytes"))
        << n;
  }

  // The signature is still valid, so only the missing file can cause the error. It also shows that
  // the key is read again on each call, since the same folder verified correctly above.
  fs::remove(dir / "update_pubkey.pem");
  EXPECT_EQ(error_of([&] { verify(data, sig); }),
            "Update public key not found: " + (dir / "update_pubkey.pem").string());
}

}  // namespace
