// The hand-offs of the operations layer: the sampler's samples and stop event
// between its thread and the event loop, the device identifier's cache, the
// set of downloads under way on the worker threads, and the Wi-Fi jobs that
// travel from the loop to the nmcli threads and back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "edge/ops/device_id.h"
#include "edge/ops/network.h"
#include "edge/ops/system_metrics.h"
#include "edge/ops/updates.h"
#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(OpsHandoffRace, SamplerRunsAreStartedAndCollectedWhileItsThreadSamples) {
  testing::TempFolder tmp;
  fs::path k10 = tmp / "sys/class/hwmon/hwmon0";
  write_file(k10 / "name", "k10temp");
  write_file(k10 / "temp1_input", "40000");
  fs::path dev = tmp / "sys/class/drm/card0/device";
  write_file(dev / "gpu_busy_percent", "5");
  write_file(dev / "hwmon/hwmon1/name", "amdgpu");
  write_file(dev / "hwmon/hwmon1/temp1_input", "50000");
  write_file(dev / "hwmon/hwmon1/power1_average", "1000000");
  SystemMetricsSampler sampler(0.002, 0.05, MetricsRoots{"/proc", tmp / "sys"});
  int samples = 0;
  for (int round = 0; round < 30; ++round) {
    // A sampler that is still running is not started again. The sleep then cycles through 0, 4 and
    // 8 ms, so collect() meets its thread at different points, including just after the start.
    if (!sampler.running()) sampler.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 4));
    ojson record = sampler.collect();
    samples += record["sample_count"].get<int>();
    for (const auto& s : record["samples"]) ASSERT_EQ(s.size(), 7u) << s.dump();
  }
  // Checked as a total over the 30 rounds, because a round with no sleep may collect before the
  // first sample is taken.
  EXPECT_GT(samples, 0);
}

TEST(OpsHandoffRace, StopEventWakesTheWaiterFromAnotherThread) {
  for (int i = 0; i < 200; ++i) {
    StopEvent stop;
    // The wait has to return true whether set() comes before the waiter reaches it or while it is
    // already blocked; a lost wake-up would run into the timeout and return false.
    std::thread waiter([&] { EXPECT_TRUE(stop.wait_for(10.0)); });
    stop.set();
    // Join before clear(): clearing earlier could take the event back before the waiter had seen
    // it.
    waiter.join();
    stop.clear();
    EXPECT_FALSE(stop.is_set());
  }
}

TEST(OpsHandoffRace, TheIdentifierIsReadByManyThreadsOnce) {
  std::atomic<int> reads{0};
  DeviceIdentity id([&] {
    // The callback may run on several of the threads at once, so its counter is atomic.
    ++reads;
    return std::string("abc");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_EQ(id.get(), "abc");
    });
  }
  for (auto& t : threads) t.join();
  // Threads that arrive before the first value is cached may each read once, hence 8 at most;
  // without a cache the 8 x 200 calls would give 1600 reads.
  EXPECT_LE(reads.load(), 8);
}

TEST(OpsHandoffRace, DownloadsOnWorkerThreadsShareTheSetOfVersionsUnderWay) {
  testing::TempFolder tmp;
  write_file(tmp / "cfg/version.json", R"({"software_id": "Q", "version": "1"})");
  write_file(tmp / "cfg/update_pubkey.pem", std::string(64, 'a'));
  UpdateService service({tmp / "install", tmp / "cfg", tmp / "temp"}, [] { return "id"; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Six threads share the three versions 1.0, 1.1 and 1.2. Threads 0 and 3 step through the
        // same sequence (both begin with 1.0), so requests for one version can overlap. The
        // addresses point at a loopback port where normally nothing listens, so no download
        // succeeds.
        ojson offer = {{"download_url", "http://127.0.0.1:1/x"},
                       {"download_url_sig", "http://127.0.0.1:1/x.sig"},
                       {"sha256", "00"},
                       {"version", "1." + std::to_string((t + i) % 3)}};
        JsonReply r = service.download(offer.dump());
        // Which calls overlap depends on timing, so a failed fetch (502) and a conflict (409) are
        // both accepted.
        ASSERT_TRUE(r.status == 502 || r.status == 409) << r.body.dump();
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(OpsHandoffRace, WifiJobsCrossToTheNmcliThreadsAndBack) {
  NetworkEnvironment env;
  env.is_linux = true;
  env.nmcli_path = "/usr/bin/nmcli";
  std::atomic<int> calls{0};
  auto group = std::make_shared<NetworkGroup>(
      env, NetworkGroup::Deps{[&](const std::vector<std::string>& argv, std::chrono::milliseconds,
                                  const process::RunOptions&) {
                                ++calls;
                                // Canned nmcli output: a command whose last argument is "device"
                                // gets the device line, any other the network line.
                                std::string out = argv.back() == "device" ? "wlan0:wifi:connected\n"
                                                                          : "yes:Net:50\n";
                                return process::ProcessResult{0, out, ""};
                              },
                              [](std::chrono::milliseconds) {},
                              [] { return std::optional<std::string>("10.0.0.1"); }});
  auto app = std::make_shared<web::App>();
  app->add_routes(network_routes(group));
  web::testing::TestServer server(app);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&server, t] {
      web::testing::HttpClient c(server.port());
      for (int i = 0; i < 10; ++i) {
        // Odd clients poll the status and even ones connect, so 20 requests of each kind cross on
        // the server.
        auto r = (t % 2) ? c.get("/api/network/status")
                         : c.post("/api/network/connect", R"({"ssid": "Net", "password": "k"})");
        ASSERT_EQ(r.status, 200) << r.body;
      }
    });
  }
  for (auto& c : clients) c.join();
  // The four clients make 40 requests, so passing 40 means that some requests run more than one
  // command.
  EXPECT_GT(calls.load(), 40);
}

}  // namespace
}  // namespace edge
