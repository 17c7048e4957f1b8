// The update, feedback and Wi-Fi routes and the sampler's use by the test-run
// routes, over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <thread>

#include "edge/core/errors.h"
#include "edge/core/version.h"
#include "edge/ops/feedback.h"
#include "edge/ops/network.h"
#include "edge/ops/system_metrics.h"
#include "edge/ops/updates.h"
#include "process/run.h"
#include "tests/edge/ops/loopback_server.h"
#include "tests/edge/ops/ops_fixtures.h"
#include "tests/edge/ops/route_fixture.h"
#include "web/async.h"
#include "web/log.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::LoopbackServer;

// The program's shutdown event, and a route that tells whether it was set
// (read on the loop, where the event lives).
std::shared_ptr<web::AsyncEvent> add_shutdown_event(web::App& app, web::Loop& loop) {
  auto event = std::make_shared<web::AsyncEvent>(loop.executor());
  // The lambda holds its own shared copy of the event, so the event lives as long as the route,
  // even after this function returns.
  app.add_get("/test/shutdown", [event](web::Request&) -> web::Task<web::Response> {
    co_return web::Response::json(200, event->is_set() ? "true" : "false");
  });
  return event;
}

// Signs the download for real: SetUp() writes the public half of a fresh key pair into the
// install's config folder, and the loopback file server signs the installer with the secret half.
// The service then checks hash and signature as it would for a published update. The file server's
// handler reads `sk` and `installer`, so both are declared before it and outlive it.
struct UpdateRoutes : ::testing::Test {
  testing::OpsServer ops;
  // The update service works on this folder, apart from the install that OpsServer lays out in the
  // root of the same temporary folder.
  fs::path install = ops.dir / "install";
  fs::path config = install / "edge/config";
  // Atomic because the service calls the identifier reader while it answers a request, outside the
  // test's own thread.
  std::atomic<int> id_reads{0};
  std::atomic<bool> id_fails{false};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // The length returns as "size": 30000 in the download reply.
  std::string installer = std::string(30000, 'i');
  LoopbackServer files{[this](const LoopbackRequest& r) {
    // Any other target, such as /pkg.exe.sig, falls through to the signature. It is computed per
    // request, by which time SetUp() has filled `sk`.
    if (r.target == "/pkg.exe") return testing::answer(200, "application/octet-stream", installer);
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(installer.data()), installer.size(),
                         sk.data());
    return testing::answer(200, "application/octet-stream", sig);
  }};

  void SetUp() override {
    // sodium_init() returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so later tests in the same process pass as well.
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    crypto_sign_keypair(pk.data(), sk.data());
    // Two hex digits per key byte, plus the terminating zero that sodium_bin2hex() writes.
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, pk.data(), pk.size());
    testing::write_file(config / "update_pubkey.pem", std::string(hex) + "\n");
    // copy_file() creates no folders, so the key has to be written first: that step leaves the
    // config folder in place.
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config/version.json", config / "version.json");
    fs::create_directories(ops.dir / "temp");
    auto service =
        std::make_shared<UpdateService>(UpdatePaths{install, config, ops.dir / "temp"}, [this] {
          // Counted before the throw, so that failed reads are included in the number the test
          // checks.
          ++id_reads;
          if (id_fails)
            throw RuntimeError("dmidecode not installed. Fix: sudo apt install dmidecode");
          return std::string("4c4c4544-0042");
        });
    ops.start([service](web::App& app, web::Loop& loop) {
      auto event = add_shutdown_event(app, loop);
      // The restart callback merely sets the event. The server therefore keeps running after an
      // apply, and the test can still ask /test/shutdown what happened.
      app.add_routes(update_routes(service, [event] { event->set(); }));
    });
  }
};

// Walks one update from offer to updater launch. The steps build on each other: apply names the
// version that the download step has just fetched and verified.
TEST_F(UpdateRoutes, VersionDownloadAndApplyOverHttp) {
  web::testing::HttpClient client(ops.port());
  auto version = client.get("/api/version");
  EXPECT_EQ(version.status, 200);
  ojson v = ojson::parse(version.body);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["device_id"], "4c4c4544-0042");
  // Compared with what get_version() reads from the same folder, not with a literal, so a new
  // shipped version record needs no change here.
  EXPECT_EQ(v["software_id"], get_version(config)["software_id"]);

  ojson offer = {{"download_url", files.url("/pkg.exe")},
                 {"download_url_sig", files.url("/pkg.exe.sig")},
                 {"sha256", sha256_hex(installer)},
                 {"version", "9.0.0"}};
  auto download = client.post("/api/updates/download", offer.dump());
  EXPECT_EQ(download.status, 200) << download.body;
  // Compared as text, which also pins the order of the keys and the spacing of the reply.
  EXPECT_EQ(download.body,
            R"({"ok": true, "version": "9.0.0", "size": 30000, "sha256_verified": true, )"
            R"("signature_verified": true})");

  fs::path args = ops.dir / "updater-args";
  // The script in the updater's place records its arguments in a .tmp file and then renames it, so
  // wait_for_file() can't see a half-written file.
  testing::write_script(
      install / process::executable_name("QuillmoteUpdater"),
      "echo \"$@\" > " + args.string() + ".tmp; mv " + args.string() + ".tmp " + args.string());
  // The baseline: a finished download by itself does not ask for a shutdown.
  EXPECT_EQ(client.get("/test/shutdown").body, "false");
  auto apply = client.post("/api/updates/apply", R"({"version": "9.0.0"})");
  EXPECT_EQ(apply.status, 200);
  EXPECT_EQ(apply.body,
            R"({"ok": true, "message": "Applying update v9.0.0. Server will restart."})");
  EXPECT_EQ(client.get("/test/shutdown").body, "true");
  // The updater is a separate process and may write its file after the reply has arrived, hence
  // the wait. ASSERT stops the test here if the file doesn't come, before the read below.
  ASSERT_TRUE(testing::wait_for_file(args, 5s));
  EXPECT_NE(testing::read_file(args).find("--to-version 9.0.0"), std::string::npos);
}

// A failed identifier read must not spoil the version reply, nor be remembered: the status stays
// 200, device_id is null and the reason goes into device_id_error.
TEST_F(UpdateRoutes, AnUnreadableIdentifierLeavesTheVersionAndIsReadAgainNextTime) {
  id_fails = true;
  web::testing::HttpClient client(ops.port());
  for (int i = 0; i < 2; ++i) {
    auto version = client.get("/api/version");
    EXPECT_EQ(version.status, 200);
    ojson v = ojson::parse(version.body);
    EXPECT_EQ(v["version"], get_version(config)["version"]);
    EXPECT_TRUE(v["device_id"].is_null());
    EXPECT_EQ(v["device_id_error"], "dmidecode not installed. Fix: sudo apt install dmidecode");
  }
  // Two requests made two reads, so the failure was not cached. Once the reader works again, the
  // next request gets the identifier without a restart.
  EXPECT_EQ(id_reads.load(), 2);
  id_fails = false;
  EXPECT_EQ(ojson::parse(client.get("/api/version").body)["device_id"], "4c4c4544-0042");
  // The body is valid JSON, so the 415 comes from the content type alone. The shutdown event stays
  // unset, which shows that the request had no effect.
  auto plain =
      client.post("/api/updates/apply", R"({"version": "1"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(client.get("/test/shutdown").body, "false");
}

struct FeedbackRoutes : ::testing::Test {
  testing::OpsServer ops;
  std::atomic<bool> silent{false};
  // `silent` is looked up for each request, so a test can turn the support service mute and back
  // while the server runs.
  LoopbackServer support{[this](const LoopbackRequest&) {
    LoopbackReply r = testing::answer(200, "application/json", R"({"ok": true})");
    r.silent = silent;
    return r;
  }};

  // With `production` set, the routes build their own parts from the configuration. Otherwise they
  // get a fixed device id and version and a short submit limit, while the survey uses the same
  // state file path and key function that the production test checks.
  void start(bool production) {
    // The loopback address is known only at run time, so it is put into the settings before the
    // routes are registered.
    ops.cfg->update([&](ojson& raw) { raw["support_server_url"] = support.url("/s"); });
    auto cfg = ops.cfg;
    ops.start([cfg, production, this](web::App& app, web::Loop&) {
      if (production) {
        app.add_routes(feedback_routes(cfg));
        return;
      }
      FeedbackParts parts;
      parts.survey = std::make_shared<FeedbackSurvey>(
          ops.paths.project_root / "data/config/feedback_state.json",
          secure_json::installation_key(ops.paths.project_root, false));
      parts.device_id = [] { return std::string("dev-7"); };
      parts.version = [] { return ojson{{"version", "6.0.1"}}; };
      // Bounds how long a mute support service can hold a submit, so the 502 case ends in under a
      // second.
      parts.submit_limit = 400ms;
      app.add_routes(feedback_routes(cfg, parts));
    });
  }
};

TEST_F(FeedbackRoutes, TheInstallsStateFileIsMadeEncryptedByTheFirstStatus) {
  // The capture has to exist before start(), because the line it looks for is logged while the
  // routes are being registered.
  testing::LogCapture log("edge.feedback");
  start(/*production=*/true);
  EXPECT_TRUE(log.has("INFO Feedback routes registered"));
  web::testing::HttpClient client(ops.port());
  auto status = client.get("/api/feedback/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"ok": true, "show_nag": false, "submitted": false})");
  fs::path state = ops.paths.project_root / "data/config/feedback_state.json";
  EXPECT_TRUE(secure_json::is_encrypted(state));
  // Loading with the installation's key shows that the file can be read back, not just that it
  // looks encrypted.
  ojson s = secure_json::load(state, secure_json::installation_key(ops.paths.project_root, false));
  EXPECT_TRUE(s.contains("first_seen"));
  EXPECT_EQ(client.post("/api/feedback/snooze", "").body, R"({"ok": true})");
}

TEST_F(FeedbackRoutes, ASubmitWaitsForTheServiceWithoutHoldingTheLoop) {
  start(/*production=*/false);
  silent = true;
  // The post blocks until its reply arrives, so it runs on another thread with its own client. The
  // loop below then waits until the support service has received the request, which proves that
  // the submit is under way.
  auto slow = std::async(std::launch::async, [this] {
    web::testing::HttpClient c(ops.port());
    return c.post("/api/feedback/submit", R"({"type": "support"})");
  });
  while (support.requests().empty()) std::this_thread::sleep_for(5ms);
  // The loop serves another request meanwhile.
  web::testing::HttpClient client(ops.port());
  EXPECT_EQ(client.get("/api/feedback/status").status, 200);
  auto reply = slow.get();
  EXPECT_EQ(reply.status, 502);
  // rfind(prefix, 0) returns 0 only when the text starts with the prefix. The rest of the message
  // depends on the transport error and is left unchecked.
  EXPECT_EQ(
      ojson::parse(reply.body)["error"].get<std::string>().rfind("Could not reach the server: ", 0),
      0u);
  silent = false;
  auto ok = client.post("/api/feedback/submit", R"({"type": "support", "ratings": {"ease": 5}})");
  EXPECT_EQ(ok.body, R"({"ok": true})");
  EXPECT_EQ(ojson::parse(support.requests().back().body)["device_id"], "dev-7");
  // An empty array is valid JSON but not an object, and is answered with a 500.
  EXPECT_EQ(client.post("/api/feedback/submit", "[]").status, 500);
}

// A runner whose connect takes a while and counts jobs that overlap.
struct SlowNmcli {
  // `running` is the number of calls inside the runner now, `most` the highest number seen at
  // once.
  std::atomic<int> running{0}, most{0};
  // The returned functions capture `this`, so this object has to outlive a group built from them.
  NetworkGroup::Deps deps() {
    return {[this](const std::vector<std::string>&, std::chrono::milliseconds,
                   const process::RunOptions&) {
              int now = ++running;
              int seen = most.load();
              // Raises the peak without a lock. If another thread changes `most` first, the
              // exchange fails and reloads `seen`; the loop ends once the stored peak is at least
              // `now`. With `now` 2 and a stored 1 it writes 2; with a stored 3 it leaves it
              // alone.
              while (now > seen && !most.compare_exchange_weak(seen, now)) {
              }
              // Long enough that three requests sent together would overlap here if the group did
              // not run them one after another.
              std::this_thread::sleep_for(60ms);
              --running;
              return process::ProcessResult{0, "", ""};
            },
            [](std::chrono::milliseconds) {},
            [] { return std::optional<std::string>("10.0.0.9"); }};
  }
};

TEST(NetworkRoutes, OneJobAtATimeAndTheFallbackAnswers) {
  SlowNmcli slow;
  NetworkEnvironment env;
  env.is_linux = true;
  env.nmcli_path = "/usr/bin/nmcli";
  auto group = std::make_shared<NetworkGroup>(env, slow.deps());
  testing::OpsServer ops;
  testing::LogCapture log("edge.network");
  ops.start([group](web::App& app, web::Loop&) { app.add_routes(network_routes(group)); });
  EXPECT_TRUE(log.has("INFO Network routes registered (nmcli available)"));
  std::vector<std::future<web::testing::Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::async(std::launch::async, [&ops] {
      web::testing::HttpClient c(ops.port());
      return c.post("/api/network/connect", R"({"ssid": "Home", "password": "pw"})");
    }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().body, R"({"success": true})");
  // A peak of 1 across three concurrent requests shows that the jobs were queued, and the replies
  // above show that none was refused.
  EXPECT_EQ(slow.most.load(), 1);

  testing::OpsServer none;
  testing::LogCapture log2("edge.network");
  auto unavailable = std::make_shared<NetworkGroup>(NetworkEnvironment{}, slow.deps());
  none.start(
      [unavailable](web::App& app, web::Loop&) { app.add_routes(network_routes(unavailable)); });
  EXPECT_TRUE(log2.has("INFO Network routes registered (nmcli NOT available)"));
  web::testing::HttpClient c(none.port());
  EXPECT_EQ(c.post("/api/network/scan", "").body, R"({"available": false, "networks": []})");
  // Neither the text/plain type nor the unreadable body matters here: without nmcli the route
  // gives its fallback answer instead of a 415 or a 500.
  EXPECT_EQ(
      c.post("/api/network/connect", "no json", {{"Content-Type", "text/plain"}}).body,
      R"({"available": false, "success": false, "error": "WiFi management not available on this device"})");
  EXPECT_EQ(c.post("/api/network/wifi_radio", "").body,
            R"({"success": false, "error": "WiFi management not available on this device"})");
  EXPECT_EQ(
      c.get("/api/network/status").body,
      R"({"available": false, "connected": true, "connection_type": "ethernet", "ssid": null, )"
      R"("signal": null, "ip_address": "10.0.0.9", "wifi_radio": null})");
}

TEST(NetworkRoutes, TheKeyNeverReachesTheServersLogOrAnAnswer) {
  // Every line the server and the group log, and every answer: none holds
  // the key, whatever becomes of the request.
  std::mutex mutex;
  std::string logged;
  // The function holds references to `mutex` and `logged`, so it is removed with
  // set_log_function(nullptr) before they go out of scope. The lock is needed because lines can
  // come from the server's thread.
  web::set_log_function([&](web::LogLevel, const std::string& name, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    logged += name + ": " + message + "\n";
  });
  testing::LogCapture group_log("edge.network");
  testing::TempFolder tmp;
  // Answers the radio query normally and fails on other commands, repeating its sixth argument on
  // standard error. In the connect command that argument is the password, so the key turns up in
  // the very text that the group passes on as its error.
  auto nmcli = testing::write_script(tmp / "nmcli",
                                     "case \"$1\" in radio) echo enabled;; *) "
                                     "echo \"Error: key '$6' rejected\" >&2; exit 4;; esac");
  NetworkEnvironment env;
  env.is_linux = true;
  env.nmcli_path = nmcli;
  auto group = std::make_shared<NetworkGroup>(env);
  {
    // The inner block destroys the server while the log function is still set, so lines logged
    // during its shutdown are checked too.
    testing::OpsServer ops;
    ops.start([group](web::App& app, web::Loop&) { app.add_routes(network_routes(group)); });
    web::testing::HttpClient c(ops.port());
    const std::string key = "s3cret-key";
    // In order: a valid request, a body cut off inside the key, stray text after the key, an ssid
    // of the wrong type, and an array instead of an object. Parser and type errors tend to quote
    // their input, which is how the key could leak.
    std::vector<web::testing::Reply> replies = {
        c.post("/api/network/connect", R"({"ssid": "Home", "password": ")" + key + "\"}"),
        c.post("/api/network/connect", R"({"ssid": "Home", "password": ")" + key),
        c.post("/api/network/connect", R"({"ssid": "Home", "password": ")" + key + "\" 1}"),
        c.post("/api/network/connect", R"({"ssid": 7, "password": ")" + key + "\"}"),
        c.post("/api/network/connect", R"([")" + key + "\"]"),
    };
    EXPECT_EQ(replies[0].body, R"({"success": false, "error": "Error: key '********' rejected"})");
    for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].status, 500) << i;
    for (const auto& r : replies) EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  }
  web::set_log_function(nullptr);
  // Proves that the server's lines were really captured; with an empty log the next check would
  // pass without meaning anything.
  EXPECT_NE(logged.find("Error handling request: "), std::string::npos) << logged;
  // Searches for the first part of the key, so a shortened copy would be found as well.
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  EXPECT_EQ(testing::log_text(group_log).find("s3cret"), std::string::npos);
}

TEST(TestRunRoutes, SaveARecordWithTheSamplersSamples) {
  // The test-run routes' use of the sampler: start() when a run begins
  // (its failure a 500 with the message), collect() into the saved run.
  testing::TempFolder tree;
  fs::path k10 = tree / "sys/class/hwmon/hwmon0";
  // This sensor has no label file, so its single temp1_input is taken as the processor
  // temperature.
  testing::write_file(k10 / "name", "k10temp");
  testing::write_file(k10 / "temp1_input", "48000");
  fs::path dev = tree / "sys/class/drm/card0/device";
  testing::write_file(dev / "gpu_busy_percent", "12");
  testing::write_file(dev / "hwmon/hwmon1/name", "amdgpu");
  testing::write_file(dev / "hwmon/hwmon1/temp1_input", "55000");
  testing::write_file(dev / "hwmon/hwmon1/power1_average", "20000000");
  // Samples every 20 ms for at most 40 s, with the real /proc for the load counters and the fake
  // tree for the sensors.
  auto sampler =
      std::make_shared<SystemMetricsSampler>(0.02, 40.0, MetricsRoots{"/proc", tree / "sys"});
  auto here = std::make_shared<SystemMetricsSampler>();
  testing::OpsServer ops;
  ops.start([sampler, here](web::App& app, web::Loop&) {
    app.add_post(
        "/api/test/metrics/start", [sampler, here](web::Request& r) -> web::Task<web::Response> {
          // start() throws when sensors are missing or a run is already going. Caught here, the
          // message reaches the client in the reply.
          try {
            (r.query_value("here") ? here : sampler)->start();
          } catch (const RuntimeError& e) {
            co_return web::Response::json(500, dump_wire({{"ok", false}, {"error", e.what()}}));
          }
          co_return web::Response::json(200, R"({"ok": true})");
        });
    app.add_post("/api/test/save", [sampler](web::Request&) -> web::Task<web::Response> {
      ojson run{{"label", "wave"}, {"system_metrics", sampler->collect()}};
      co_return web::Response::json(200, dump_wire(run));
    });
  });
  web::testing::HttpClient c(ops.port());
  EXPECT_EQ(c.post("/api/test/metrics/start", "").status, 200);
  std::this_thread::sleep_for(200ms);
  ojson saved = ojson::parse(c.post("/api/test/save", "").body);
  // 200 ms holds about ten intervals of 20 ms; asking for three leaves room for a slow machine.
  EXPECT_GE(saved["system_metrics"]["sample_count"].get<int>(), 3);
  EXPECT_EQ(saved["system_metrics"]["samples"][0]["gpu_busy_pct"], 12);
  // The file holds thousandths of a degree: 48000 becomes 48.0.
  EXPECT_EQ(saved["system_metrics"]["summary"]["cpu_temp_c"]["max"], 48.0);
  // This machine's own sensors.
  auto here_start = c.post("/api/test/metrics/start?here=1", "");
  // Printed and not checked, because the result depends on the sensors of the machine that runs
  // the test.
  std::cout << "start on this machine: " << here_start.status << " " << here_start.body << "\n";
}

}  // namespace
}  // namespace edge
