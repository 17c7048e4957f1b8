/*
 * Tests UpdateService, which downloads an installer with its signature, checks both and later
 * hands the installer to the updater program. A loopback server plays the download host and serves
 * replies that each test sets by path, signed with a key pair made for the run. Requests go in as
 * JSON text and come back as a status and a JSON body, so the tests compare those, then the
 * contents of the updates folder and the captured log. The apply tests replace the updater with a
 * shell script that records its working folder and arguments, and replace the shutdown with a
 * flag.
 */
#include "edge/ops/updates.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <map>
#include <thread>

#include "edge/core/errors.h"
#include "edge/core/portable.h"
#include "edge/ops/device_id.h"
#include "process/run.h"
#include "tests/edge/ops/loopback_server.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::LoopbackServer;
using testing::TempFolder;

// An Ed25519 key pair made for the test run.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // sodium_init returns 1 when the library was set up before, so only a negative result is an
  // error and several key pairs can be made in one run.
  KeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string hex() const {
    // sodium_bin2hex also writes a terminating zero, so 32 key bytes need 65 characters of room.
    // pop_back removes that zero and leaves 64 hex digits.
    std::string out(pk.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), pk.data(), pk.size());
    out.pop_back();
    return out;
  }
  // Signs the data itself, not its hash, and returns the 64 raw bytes. The length output may be
  // null because a detached Ed25519 signature has a fixed size.
  std::string sign(const std::string& data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         sk.data());
    return sig;
  }
};

// Repeatable content that covers the byte values 0 to 250, zeros included, so code that treats the
// data as text would show up. The first bytes are 7, 138 and 18, the last from 269 % 251. A
// shorter result is a prefix of a longer one.
std::string installer_bytes(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  return data;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  // With the error code a missing folder gives an empty list instead of an exception, so an empty
  // result does not tell a missing folder from an empty one. Tests that care use fs::exists. Names
  // are sorted because directory order is unspecified.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The order of members matters: `mutex` and `replies` come before `server`, whose handler uses
// them, so they are destroyed after it. `service` is last and goes first.
struct UpdatesFixture : ::testing::Test {
  TempFolder tmp;
  KeyPair keys;
  fs::path install = tmp / "install";
  fs::path config = install / "edge/config";
  std::mutex mutex;
  std::map<std::string, LoopbackReply> replies;
  // The handler can run while the test thread changes the replies, hence the lock. A path that
  // nobody has served answers 404.
  LoopbackServer server{[this](const LoopbackRequest& r) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = replies.find(r.target);
    return it == replies.end() ? testing::answer(404, "text/plain", "no") : it->second;
  }};
  // Counts the reads of the device id, so a test can tell a repeated read from a remembered
  // answer.
  int device_reads = 0;
  DeviceIdentity identity{[this] {
    ++device_reads;
    return std::string("4c4c4544-0042");
  }};
  std::unique_ptr<UpdateService> service;

  void SetUp() override {
    testing::write_file(config / "version.json",
                        R"({"software_id": "Quillmote", "version": "0.1.0", )"
                        R"("build_date": "2026-12-21", "channel": "dev"})");
    // The key file holds the public key as hex digits with a newline after them.
    testing::write_file(config / "update_pubkey.pem", keys.hex() + "\n");
    fs::create_directories(tmp / "temp");
    make_service({});
  }
  // Replaces the service, so a test can call it again with short limits. SetUp passes an empty
  // set, which leaves the defaults in force.
  void make_service(DownloadLimits limits) {
    service = std::make_unique<UpdateService>(
        UpdatePaths{install, config, tmp / "temp"}, [this] { return identity.get(); }, limits);
  }
  void serve(const std::string& path, LoopbackReply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies[path] = std::move(reply);
  }
  // Offers `data` with its signature under the test key.
  void offer(const std::string& data) {
    serve("/pkg.exe", testing::answer(200, "application/octet-stream", data));
    serve("/pkg.exe.sig", testing::answer(200, "application/octet-stream", keys.sign(data)));
  }
  // The hash is put in as given, so a test can pass a wrong one, or "x" where the request should
  // be refused before any hash is compared.
  std::string body(const std::string& sha256, const std::string& version = "6.0.1") {
    return ojson{{"download_url", server.url("/pkg.exe")},
                 {"download_url_sig", server.url("/pkg.exe.sig")},
                 {"sha256", sha256},
                 {"version", version}}
        .dump();
  }
  fs::path updates() const { return install / "updates"; }
};

TEST_F(UpdatesFixture, AGoodInstallerAndSignatureLandVerified) {
  std::string data = installer_bytes(100000);
  offer(data);
  // The capture has to exist before the call whose lines it collects.
  testing::LogCapture log("edge.updates");
  JsonReply r = service->download(body(sha256_hex(data)));
  EXPECT_EQ(r.status, 200);
  // Compares the text and not the parsed value, which fixes the order of the keys as well.
  EXPECT_EQ(
      r.body.dump(),
      R"({"ok":true,"version":"6.0.1","size":100000,"sha256_verified":true,"signature_verified":true})");
  EXPECT_EQ(folder_names(updates()), (std::vector<std::string>{"Quillmote-6.0.1-Setup.exe",
                                                               "Quillmote-6.0.1-Setup.exe.sig"}));
  EXPECT_EQ(testing::read_file(updates() / "Quillmote-6.0.1-Setup.exe"), data);
  EXPECT_EQ(testing::read_file(updates() / "Quillmote-6.0.1-Setup.exe.sig").size(), 64u);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO Downloading update package v6.0.1...",
          "INFO Update v6.0.1 downloaded and verified (100000 bytes, SHA-256 + Ed25519 OK)"}));
  // A second download of the version replaces the pair.
  std::string newer = installer_bytes(5000);
  // A different size and hash under the same version: the new bytes must take the place of the old
  // ones.
  offer(newer);
  EXPECT_EQ(service->download(body(sha256_hex(newer))).body["size"], 5000);
  EXPECT_EQ(testing::read_file(updates() / "Quillmote-6.0.1-Setup.exe"), newer);
}

TEST_F(UpdatesFixture, EveryRefusedDownloadLeavesNothingBehind) {
  std::string data = installer_bytes(70000);
  const std::string good_sha = sha256_hex(data);
  std::string upper = good_sha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  KeyPair other;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string sha;
    int status;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  // Each setup begins with offer(), which restores both replies, so no case inherits the spoiled
  // reply of the one before it.
  const Case cases[] = {
      {"wrong hash", [&] { offer(data); }, std::string(64, '0'), 400,
       "SHA-256 mismatch: expected " + std::string(64, '0') + ", got " + good_sha},
      {"hash in upper case", [&] { offer(data); }, upper, 400,
       "SHA-256 mismatch: expected " + upper + ", got " + good_sha},
      {"signature of another key",
       [&] {
         offer(data);
         serve("/pkg.exe.sig", testing::answer(200, "application/octet-stream", other.sign(data)));
       },
       good_sha, 400, "Package signature verification failed \u2014 update rejected"},
      {"signature of 63 bytes",
       [&] {
         offer(data);
         serve("/pkg.exe.sig",
               testing::answer(200, "application/octet-stream", keys.sign(data).substr(0, 63)));
       },
       good_sha, 500, "..."},
      {"signature refused",
       [&] {
         offer(data);
         serve("/pkg.exe.sig", testing::answer(403, "text/plain", "no"));
       },
       good_sha, 502, "Signature download failed: HTTP 403"},
      {"installer cut short",
       [&] {
         offer(data);
         LoopbackReply cut =
             testing::answer(200, "application/octet-stream", data.substr(0, 30000));
         // Announces 70000 bytes but sends 30000, so the connection ends in the middle of the
         // body. That must count as a failed transfer and not as a short file with a wrong hash.
         cut.declared_length = data.size();
         serve("/pkg.exe", cut);
       },
       good_sha, 502, "Download error: ..."},
  };
  for (const auto& c : cases) {
    c.setup();
    testing::LogCapture log("edge.updates");
    JsonReply r = service->download(body(c.sha));
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body.dump();
    EXPECT_EQ(r.body["ok"], false) << c.name;
    std::string error = r.body["error"];
    // A text that ends in "..." is cut by those three characters and compared as a prefix; this
    // serves messages whose ending is left open by the test.
    if (c.error.size() >= 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      std::string prefix = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // The cases share one updates folder, so a file left over from any of them would be seen here.
    EXPECT_EQ(folder_names(updates()), std::vector<std::string>{}) << c.name;
    // For an unexpected failure the log must carry the reason too, not just the answer to the
    // caller.
    if (c.status == 500) {
      EXPECT_NE(testing::log_text(log).find("ERROR Download failed: "), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(UpdatesFixture, AnInstallerThatOutlivesItsLimitIsA500AndLeavesNothing) {
  // 400 ms for the installer, 30 seconds for the signature.
  make_service({400ms, 30000ms});
  std::string data = installer_bytes(40000);
  offer(data);
  LoopbackReply slow = testing::answer(200, "application/octet-stream", data);
  // 40000 bytes in pieces of 1000 with 50 ms between them take about 2 seconds. Each pause is far
  // below the 400 ms limit, so only a limit on the whole transfer can stop this one.
  slow.trickle_bytes = 1000;
  slow.trickle_pause = 50ms;
  serve("/pkg.exe", slow);
  testing::LogCapture log("edge.updates");
  JsonReply r = service->download(body(sha256_hex(data)));
  EXPECT_EQ(r.status, 500) << r.body.dump();
  EXPECT_NE(testing::log_text(log).find("ERROR Download failed: "), std::string::npos);
  EXPECT_EQ(folder_names(updates()), std::vector<std::string>{});
  // The defaults are checked here because the test above replaces them.
  EXPECT_EQ(DownloadLimits{}.installer, 300s);
  EXPECT_EQ(DownloadLimits{}.signature, 30s);
}

TEST_F(UpdatesFixture, AnInstallerThatIsNotServedKeepsAnEarlierDownload) {
  std::string data = installer_bytes(2000);
  offer(data);
  ASSERT_EQ(service->download(body(sha256_hex(data))).status, 200);
  // The hash and version stay valid and only the server refuses. The earlier file must survive, so
  // it may not be removed before the new transfer has succeeded.
  serve("/pkg.exe", testing::answer(404, "text/plain", "gone"));
  JsonReply r = service->download(body(sha256_hex(data)));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "Package download failed: HTTP 404");
  EXPECT_EQ(testing::read_file(updates() / "Quillmote-6.0.1-Setup.exe"), data);
}

TEST_F(UpdatesFixture, OffersThatAreRefusedBeforeAnyTransfer) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Starts from a complete request and removes one key, so exactly one field is missing in each
  // case.
  auto without = [&](const char* key) {
    ojson b = ojson::parse(body("x"));
    b.erase(key);
    return b.dump();
  };
  // The version becomes part of a file name, so characters that could lead out of the updates
  // folder or name something else are refused. In the message a backslash is shown doubled: the
  // version ..\evil appears with two.
  const Case cases[] = {
      {without("sha256"), 400, "Missing field: 'sha256'"},
      {without("download_url"), 400, "Missing field: 'download_url'"},
      {body("x", "6.0/../../evil"), 400,
       "Refused version '6.0/../../evil': a version must not contain a slash, a backslash or a "
       "colon"},
      {body("x", "..\\evil"), 400,
       "Refused version '..\\\\evil': a version must not contain a slash, a backslash or a colon"},
      {body("x", "6.0:stream"), 400,
       "Refused version '6.0:stream': a version must not contain a slash, a backslash or a colon"},
  };
  for (const auto& c : cases) {
    JsonReply r = service->download(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, (ojson{{"ok", false}, {"error", c.error}})) << c.body;
  }
  // Valid JSON that is no object, text that is no JSON, and nothing at all. These end as 500 with
  // exactly one log line, while a missing field is a 400.
  for (const char* bad : {"[1, 2]", "not json", ""}) {
    testing::LogCapture log("edge.updates");
    JsonReply r = service->download(bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines().at(0).rfind("ERROR Download failed: ", 0), 0u);
  }
  // The refusals must come before the folder is made and before the first request goes out.
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(server.requests().empty());
  // A version record without software_id: a missing field, nothing made.
  testing::write_file(config / "version.json", R"({"version": "0.1.0"})");
  EXPECT_EQ(service->download(body("x")).body["error"], "Missing field: 'software_id'");
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(UpdatesFixture, OnlyWebAddressesAreFetched) {
  ojson b = ojson::parse(body("x"));
  // The rest of the request is complete, so it is the scheme of the address that makes this fail,
  // and it is answered like any failed transfer.
  b["download_url"] = "file:///etc/passwd";
  JsonReply r = service->download(b.dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("Download error: ", 0), 0u);
  EXPECT_EQ(folder_names(updates()), std::vector<std::string>{});
}

TEST_F(UpdatesFixture, ASecondDownloadOfTheSameVersionIsRefusedWhileTheFirstRuns) {
  std::string data = installer_bytes(20000);
  offer(data);
  LoopbackReply slow = testing::answer(200, "application/octet-stream", data);
  // 20000 bytes in pieces of 2000 with 40 ms between them keep the first download busy for roughly
  // 400 ms, the window in which the second call has to arrive.
  slow.trickle_bytes = 2000;
  slow.trickle_pause = 40ms;
  serve("/pkg.exe", slow);
  JsonReply first;
  // The thread writes `first`, so it may be read only after the join. The loop below waits until
  // the server has seen a request, which proves that the first download is under way before the
  // second one starts.
  std::thread t([&] { first = service->download(body(sha256_hex(data))); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);
  JsonReply second = service->download(body(sha256_hex(data)));
  // Joined before the checks, so the thread has ended whatever they find.
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["error"], "A download of v6.0.1 is already running");
  EXPECT_EQ(first.status, 200);
  // Another version is not held back.
  EXPECT_EQ(service->download(body(sha256_hex(data), "6.0.2")).status, 200);
}

TEST_F(UpdatesFixture, TheVersionAnswerCarriesTheRecordAndTheDeviceId) {
  EXPECT_EQ(service->version_answer().dump(),
            R"({"ok":true,"version":"0.1.0","software_id":"Quillmote","build_date":"2026-12-21",)"
            R"("channel":"dev","device_id":"4c4c4544-0042"})");
  // The return after the throw is not reached, but it gives the lambda its std::string return
  // type; without it the type would be void and would not fit the identity's reader.
  DeviceIdentity fresh([this] {
    ++device_reads;
    throw RuntimeError("no id");
    return std::string();
  });
  UpdateService failing(UpdatePaths{install, config, tmp / "temp"}, [&] { return fresh.get(); });
  // Two answers must cause two reads: a failure is not remembered, so a later call can still get
  // the id. The failure also does not spoil the answer, which has a null id and the reason beside
  // it.
  int before = device_reads;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failing.version_answer().dump(),
              R"({"ok":true,"version":"0.1.0","software_id":"Quillmote","build_date":)"
              R"("2026-12-21","channel":"dev","device_id":null,"device_id_error":"no id"})");
  }
  EXPECT_EQ(device_reads, before + 2);
  // This record lacks the build date and the channel. Unlike a missing device id, an incomplete
  // record makes the call throw.
  testing::write_file(config / "version.json", R"({"software_id": "Quillmote", "version": "1"})");
  EXPECT_THROW(service->version_answer(), std::exception);
}

// Adds the hand-over to the updater. The shutdown callback only sets a flag, so the test process
// lives on and can check whether it was asked to end.
struct ApplyFixture : UpdatesFixture {
  bool shutdown = false;
  fs::path args_file = tmp / "updater-args.txt";

  void install_fake_updater() {
    // The script prints its working folder and then one argument per line. It writes to a .tmp
    // file and renames that at the end, so a reader that sees the final name sees the whole text.
    testing::write_script(install / "QuillmoteUpdater",
                          "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                              args_file.string() + ".tmp\"; mv \"" + args_file.string() +
                              ".tmp\" \"" + args_file.string() + "\"");
  }
  JsonReply apply(const std::string& b) {
    return service->apply(b, [this] { shutdown = true; });
  }
};

TEST_F(ApplyFixture, StartsTheWorkingCopyWithTheHandOverOptionsAndAsksForShutdown) {
  install_fake_updater();
  testing::write_file(updates() / "Quillmote-6.0.1-Setup.exe", "installer");
  testing::LogCapture log("edge.updates");
  JsonReply r = apply(R"({"version": "6.0.1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.dump(),
            R"({"ok":true,"message":"Applying update v6.0.1. Server will restart."})");
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO Launching the updater for v6.0.1, server will exit..."});
  // The updater is a separate process that apply does not wait for, so its file may appear after
  // the answer has come back.
  ASSERT_TRUE(testing::wait_for_file(args_file, 5s));
  auto lines = testing::lines_of(testing::read_file(args_file));
  // The first line is the working folder: the updater runs in the temporary folder, not in the
  // install folder. The process id is that of this test, as the program that asks for the update
  // is the one to wait for, and the starting version comes from the version record.
  std::vector<std::string> expected = {(tmp / "temp").string(),
                                       "--installer",
                                       (updates() / "Quillmote-6.0.1-Setup.exe").string(),
                                       "--wait-for",
                                       std::to_string(current_process_id()),
                                       "--app",
                                       (install / "Quillmote").string(),
                                       "--data-dir",
                                       (install / "data").string(),
                                       "--from-version",
                                       "0.1.0",
                                       "--to-version",
                                       "6.0.1"};
  EXPECT_EQ(lines, expected);
  fs::path copy = tmp / "temp" / "QuillmoteUpdater";
  EXPECT_EQ(testing::read_file(copy), testing::read_file(install / "QuillmoteUpdater"));
  // The copy keeps the time of the original as well as its bytes.
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(install / "QuillmoteUpdater"));
}

TEST_F(ApplyFixture, RefusalsKeepTheProgramRunning) {
  struct Case {
    std::function<void()> setup;
    std::string body;
    int status;
    std::string error;
  };
  // The order counts: the last case writes the installer and so gets past the 404 to the check for
  // the updater, which this test does not install. The earlier cases need the updates folder
  // without it.
  const Case cases[] = {
      {[] {}, R"({"v": 1})", 400, "Missing field: 'version'"},
      {[] {}, R"({"version": "../6"})", 400,
       "Refused version '../6': a version must not contain a slash, a backslash or a colon"},
      {[] {}, R"({"version": "9.9.9"})", 404,
       "Update installer not found: Quillmote-9.9.9-Setup.exe"},
      {[&] { testing::write_file(updates() / "Quillmote-6.0.1-Setup.exe", "i"); },
       R"({"version": "6.0.1"})", 500, "Updater is missing from the install: QuillmoteUpdater"},
  };
  for (const auto& c : cases) {
    c.setup();
    testing::LogCapture log("edge.updates");
    JsonReply r = apply(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, (ojson{{"ok", false}, {"error", c.error}}));
    // These refusals are explained in the answer alone, even the one with status 500. The request
    // "[]" below is an unexpected failure and does get a log line.
    EXPECT_TRUE(log.lines().empty());
  }
  testing::LogCapture log("edge.updates");
  EXPECT_EQ(apply("[]").status, 500);
  EXPECT_EQ(log.lines().at(0).rfind("ERROR Apply failed: ", 0), 0u);
  EXPECT_FALSE(shutdown);
  // No copy of the updater may be left in the temporary folder by a refused request.
  EXPECT_FALSE(fs::exists(tmp / "temp" / "QuillmoteUpdater"));
}

TEST_F(ApplyFixture, AnUpdaterThatCannotStartIsA500WithoutShutdown) {
  // The file exists, so the check for a missing updater passes and the failure comes only when the
  // copy is started. Shutdown must be asked for after a successful start, or the program would end
  // with no updater to bring it back.
  testing::write_file(install / "QuillmoteUpdater", "not a program");
  testing::write_file(updates() / "Quillmote-6.0.1-Setup.exe", "i");
  testing::LogCapture log("edge.updates");
  JsonReply r = apply(R"({"version": "6.0.1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(shutdown);
  EXPECT_NE(testing::log_text(log).find("ERROR Apply failed: Cannot start"), std::string::npos)
      << testing::log_text(log);
}

}  // namespace
}  // namespace edge
