#include "edge/ops/network.h"

#include <gtest/gtest.h>

#include <map>

#include "edge/core/errors.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// nmcli answering from captured outputs, keyed by the arguments after the
// program; a key without an answer is a step that outlives its limit.
struct FakeNmcli {
  // A command found in neither answers nor timeouts succeeds with exit code 0 and no output, so a
  // mistyped key shows up as an empty result and not as an error.
  std::map<std::string, process::ProcessResult> answers;
  std::vector<std::string> timeouts;
  // One recorded run: the full argument vector with the program at index 0, its time limit and its
  // options.
  struct Call {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    process::RunOptions options;
  };
  std::vector<Call> calls;
  std::vector<std::chrono::milliseconds> sleeps;
  std::optional<std::string> local_ip = "10.0.0.7";

  // The hooks hold a pointer to this fake, so it must outlive the group. In return a test can
  // change answers, timeouts or local_ip after the group is made, and the next call sees it.
  NetworkGroup group(bool available = true, bool is_linux = true) {
    NetworkEnvironment env;
    env.is_linux = is_linux;
    if (available) env.nmcli_path = "/usr/bin/nmcli";
    return NetworkGroup(
        env, {[this](const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const process::RunOptions& o) {
                // Recorded before the timeout check, so a step that times out is in calls too.
                calls.push_back({argv, limit, o});
                std::string key;
                // Starts at 1 to leave the program out: {"/usr/bin/nmcli", "radio", "wifi"} gives
                // "radio wifi", and {"ip", "route", "show", "default"} gives "route show default".
                for (std::size_t i = 1; i < argv.size(); ++i) {
                  key += (i > 1 ? " " : "") + argv[i];
                }
                // Timeouts are looked at first and win over an answer stored under the same key.
                for (const auto& t : timeouts) {
                  if (key == t) throw process::ProcessTimeout("timed out", limit);
                }
                auto it = answers.find(key);
                return it == answers.end() ? process::ProcessResult{0, "", ""} : it->second;
              },
              [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
              [this] { return local_ip; }});
  }
};

// Only wlp2s0 is connected; the other lines hold states and a type that must not count as a
// connection, among them a second Wi-Fi device.
const char* kDevices =
    "wlp2s0:wifi:connected\n"
    "enp3s0:ethernet:unavailable\n"
    "lo:loopback:unmanaged\n"
    "wlan9:wifi:disconnected\n";

// The second input is a, two backslashes, a colon and b: the pair is one escaped backslash, so the
// colon after it still separates. The third shows that empty fields are kept, also the one after a
// closing colon, so positions do not shift.
TEST(NmcliFields, SplitsAtTheColonsNmcliLeavesUnescaped) {
  EXPECT_EQ(nmcli_fields("yes:Home\\:Net:72"), (std::vector<std::string>{"yes", "Home:Net", "72"}));
  EXPECT_EQ(nmcli_fields("a\\\\:b"), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(nmcli_fields(" ::65:"), (std::vector<std::string>{" ", "", "65", ""}));
}

TEST(WifiList, ParsedFromCapturedOutputs) {
  struct Case {
    std::string name;
    std::string output;
    std::string networks;
  };
  // Input fields are the in-use mark, SSID, signal and security; the expected lists run from the
  // strongest signal down. In the second case the later Cafe line is stronger and in use, yet the
  // result keeps 40 and not connected. In the fourth, ":Short:10" has three fields and is dropped,
  // while a fifth field is ignored.
  const Case cases[] = {
      {"a typical list", "*:HomeNet:72:WPA2\n :Cafe:40:\n :Office\\:2F:91:WPA1 WPA2\n",
       R"([{"ssid":"Office:2F","signal":91,"security":"WPA1 WPA2","connected":false},)"
       R"({"ssid":"HomeNet","signal":72,"security":"WPA2","connected":true},)"
       R"({"ssid":"Cafe","signal":40,"security":"","connected":false}])"},
      {"the first line of an SSID stands for it", " :Cafe:40:WPA2\n*:Cafe:80:WPA2\n",
       R"([{"ssid":"Cafe","signal":40,"security":"WPA2","connected":false}])"},
      {"equal signals keep nmcli's order, a bad signal is 0", " :B:50:\n :A:50:\n :C:n/a:WEP\n",
       R"([{"ssid":"B","signal":50,"security":"","connected":false},)"
       R"({"ssid":"A","signal":50,"security":"","connected":false},)"
       R"({"ssid":"C","signal":0,"security":"WEP","connected":false}])"},
      {"hidden networks and short lines give nothing",
       " ::65:WPA2\n:Short:10\n\n*:Seen:30:WPA2:extra\n",
       R"([{"ssid":"Seen","signal":30,"security":"WPA2","connected":true}])"},
      {"blank output", "  \n\n", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wifi_list(c.output).dump(), c.networks) << c.name;
}

TEST(NetworkStatus, FromNmcliOutputs) {
  struct Case {
    std::string name;
    std::map<std::string, process::ProcessResult> answers;
    std::string status;
  };
  // These must match the arguments word for word, as the fake finds its answers by them.
  const std::string active = "-t -f ACTIVE,SSID,SIGNAL device wifi list ifname wlp2s0 --rescan no";
  const std::string wifi_ip = "-t -f IP4.ADDRESS device show wlp2s0";
  const std::string eth_ip = "-t -f IP4.ADDRESS device show enp3s0";
  // In the first case the SSID comes from the first "yes" line, although a later one has signal
  // 99, and the address is the first one listed, without its "/24". In the second, ethernet
  // decides the type and the address while the SSID still comes from Wi-Fi, and the signal "n/a"
  // becomes null. In the third, a failed device list counts as no devices, and the unanswered
  // radio query gives false.
  const Case cases[] = {
      {"Wi-Fi connected",
       {{"-t -f DEVICE,TYPE,STATE device", {0, kDevices, ""}},
        {wifi_ip, {0, "IP4.ADDRESS[1]:192.168.1.23/24\nIP4.ADDRESS[2]:10.1.1.1/8\n", ""}},
        {active, {0, "no:Neighbour:54\nyes:Home\\:Net:72\nyes:Other:99\n", ""}},
        {"radio wifi", {0, "enabled\n", ""}}},
       R"({"available":true,"connected":true,"connection_type":"wifi","ssid":"Home:Net",)"
       R"("signal":72,"ip_address":"192.168.1.23","wifi_radio":true})"},
      {"ethernet and Wi-Fi both connected",
       {{"-t -f DEVICE,TYPE,STATE device",
         {0, "enp3s0:ethernet:connected\nwlp2s0:wifi:connected\n", ""}},
        {eth_ip, {0, "IP4.ADDRESS[1]:10.0.0.5\n", ""}},
        {wifi_ip, {0, "IP4.ADDRESS[1]:192.168.1.23/24\n", ""}},
        {active, {0, "yes:HomeNet:n/a\n", ""}},
        {"radio wifi", {0, "disabled", ""}}},
       R"({"available":true,"connected":true,"connection_type":"ethernet","ssid":"HomeNet",)"
       R"("signal":null,"ip_address":"10.0.0.5","wifi_radio":false})"},
      {"nothing listed",
       {{"-t -f DEVICE,TYPE,STATE device", {8, "", "Error: NetworkManager is not running."}}},
       R"({"available":true,"connected":false,"connection_type":null,"ssid":null,)"
       R"("signal":null,"ip_address":null,"wifi_radio":false})"},
  };
  for (const auto& c : cases) {
    FakeNmcli fake;
    fake.answers = c.answers;
    EXPECT_EQ(fake.group().status().dump(), c.status) << c.name;
  }
  // An ethernet device that is not exactly "connected" is not asked for its address.
  FakeNmcli fake;
  fake.answers = {{"-t -f DEVICE,TYPE,STATE device", {0, "enp3s0:ethernet:connecting\n", ""}}};
  ojson s = fake.group().status();
  EXPECT_EQ(s["connected"], false);
  // The address query ends with the device name, so the last argument shows which device was
  // asked.
  for (const auto& call : fake.calls) EXPECT_NE(call.argv.back(), "enp3s0");
}

// The device list has already reported a connection when the radio query times out. The answer
// drops such partial results and says not connected, with the error.
TEST(NetworkStatus, AStepThatOutlivesItsLimitGivesTheTimeOutAnswer) {
  FakeNmcli fake;
  fake.answers = {{"-t -f DEVICE,TYPE,STATE device", {0, kDevices, ""}}};
  fake.timeouts = {"radio wifi"};
  testing::LogCapture log("edge.network");
  EXPECT_EQ(fake.group().status().dump(),
            R"({"available":true,"connected":false,"error":"nmcli timeout"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING nmcli status timed out"});
}

TEST(NetworkScan, RescansWaitsAndListsWithTheirLimits) {
  FakeNmcli fake;
  // The rescan fails with exit code 1, and the list is still fetched and returned without an
  // error.
  fake.answers = {{"-t -f IN-USE,SSID,SIGNAL,SECURITY device wifi list", {0, "*:A:10:WPA2\n", ""}},
                  {"device wifi rescan", {1, "", "Error: scanning not allowed"}}};
  EXPECT_EQ(
      fake.group().scan().dump(),
      R"({"available":true,"networks":[{"ssid":"A","signal":10,"security":"WPA2","connected":true}]})");
  // calls[0] is the rescan and calls[1] the list, each with its own limit. The wait of 2 seconds
  // goes to the fake's sleep hook, so the test itself does not pause.
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].limit, 10s);
  EXPECT_EQ(fake.calls[1].limit, 15s);
  EXPECT_EQ(fake.sleeps, std::vector<std::chrono::milliseconds>{2s});
  FakeNmcli failing;
  // The error output is blank, so the fixed text "Scan failed" stands in for it.
  failing.answers = {{"-t -f IN-USE,SSID,SIGNAL,SECURITY device wifi list", {10, "", " \n"}}};
  EXPECT_EQ(failing.group().scan().dump(),
            R"({"available":true,"networks":[],"error":"Scan failed"})");
  FakeNmcli slow;
  slow.timeouts = {"device wifi rescan"};
  EXPECT_EQ(slow.group().scan().dump(),
            R"({"available":true,"networks":[],"error":"Scan timed out"})");
}

TEST(NetworkConnect, AnswersAndTheirTranslations) {
  // Holds the trimmed values, while the request below pads both with blanks. Without trimming the
  // key would not match, and the fake would report success for the failing cases.
  const std::string cmd = "device wifi connect HomeNet password s3cret-key";
  struct Case {
    process::ProcessResult result;
    std::string answer;
  };
  // The fourth error holds both known phrases, and the one about secrets wins. With an empty error
  // output the text comes from standard output, trimmed, and with both empty it is "Connection
  // failed".
  const Case cases[] = {
      {{0, "Device 'wlp2s0' successfully activated", ""}, R"({"success":true})"},
      {{4, "", "Error: Connection activation failed: (7) Secrets were required, but not provided."},
       R"({"success":false,"error":"Password required for this network"})"},
      {{10, "", "Error: No network with SSID 'HomeNet' found."},
       R"({"success":false,"error":"Network not found"})"},
      {{4, "", "Secrets were required; No network with SSID"},
       R"({"success":false,"error":"Password required for this network"})"},
      {{4, "Error: the output says it\n", ""},
       R"({"success":false,"error":"Error: the output says it"})"},
      {{4, "", ""}, R"({"success":false,"error":"Connection failed"})"},
      // Should nmcli ever repeat the key, it does not travel on.
      {{4, "", "Error: 802-11-wireless-security.psk: 's3cret-key' is invalid"},
       R"({"success":false,"error":"Error: 802-11-wireless-security.psk: '********' is invalid"})"},
  };
  for (const auto& c : cases) {
    FakeNmcli fake;
    fake.answers = {{cmd, c.result}};
    JsonReply r = fake.group().connect(R"({"ssid": "  HomeNet ", "password": " s3cret-key "})");
    // A failed connection is still status 200; the failure is told in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.dump(), c.answer);
    ASSERT_EQ(fake.calls.size(), 1u);
    // Index 6 counts the program as 0: nmcli, device, wifi, connect, HomeNet, password, key.
    // secret_args must name that same index, or a time-out message would show the key.
    EXPECT_EQ(fake.calls[0].argv.at(6), "s3cret-key");
    EXPECT_EQ(fake.calls[0].options.secret_args, std::vector<std::size_t>{6});
    EXPECT_EQ(fake.calls[0].limit, 30s);
  }
}

TEST(NetworkConnect, InputChecksAndTheTimeOut) {
  FakeNmcli fake;
  NetworkGroup g = fake.group();
  EXPECT_EQ(g.connect(R"({"ssid": "   ", "password": "x"})").status, 400);
  EXPECT_EQ(g.connect(R"({"password": "x"})").body.dump(),
            R"({"success":false,"error":"SSID required"})");
  // A blank and a missing SSID are both refused before any program is started.
  EXPECT_TRUE(fake.calls.empty());
  // A password of blanks counts as none, so the arguments end at the SSID.
  g.connect(R"({"ssid": "Open", "password": "   "})");
  EXPECT_EQ(fake.calls.at(0).argv,
            (std::vector<std::string>{"/usr/bin/nmcli", "device", "wifi", "connect", "Open"}));
  // Wrong JSON types and broken JSON leave connect as exceptions, unlike the missing SSID, which
  // is an ordinary reply with status 400.
  EXPECT_THROW(g.connect("[1]"), TypeError);
  EXPECT_THROW(g.connect(R"({"ssid": 5})"), TypeError);
  EXPECT_THROW(g.connect("not json"), ValueError);
  // A broken body that holds the key: the error (which the server logs)
  // does not quote it.
  for (const char* broken : {R"({"ssid": "Home", "password": "s3cret-key)",
                             R"({"ssid": "Home", "password": "s3cret-key" "x"})",
                             "{\"ssid\": \"Home\", \"password\": \"s3cret-key\xff\"}"}) {
    std::string error = testing::error_of([&] { g.connect(broken); });
    EXPECT_EQ(error, "The request is not valid JSON") << broken;
  }
  // Takes effect on the existing group, whose hook reads this list at each run.
  fake.timeouts = {"device wifi connect Slow password k"};
  EXPECT_EQ(g.connect(R"({"ssid": "Slow", "password": "k"})").body.dump(),
            R"({"success":false,"error":"Connection timed out"})");
}

TEST(NetworkRadio, SwitchesAndChecksItsInput) {
  FakeNmcli fake;
  fake.answers = {{"radio wifi off", {1, "", "Error: not authorized\n"}}};
  NetworkGroup g = fake.group();
  EXPECT_EQ(g.radio(R"({"enabled": true})").body.dump(), R"({"success":true,"enabled":true})");
  EXPECT_EQ(fake.calls.at(0).limit, 10s);
  EXPECT_EQ(g.radio(R"({"enabled": false})").body.dump(),
            R"({"success":false,"error":"Error: not authorized"})");
  // With no error output to pass on, the reply falls back to a fixed text.
  fake.answers["radio wifi off"] = {1, "", ""};
  EXPECT_EQ(g.radio(R"({"enabled": false})").body["error"], "radio command failed");
  // Nothing is converted to a boolean: 1, "true", null and a missing field are all refused with
  // status 400.
  for (const char* bad :
       {R"({"enabled": 1})", R"({"enabled": "true"})", R"({"enabled": null})", R"({})"}) {
    JsonReply r = g.radio(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.dump(), R"({"success":false,"error":"enabled must be true or false"})");
  }
  fake.timeouts = {"radio wifi on"};
  EXPECT_EQ(g.radio(R"({"enabled": true})").body["error"], "Radio command timed out");
}

TEST(NetworkFallback, WithoutNmcliNothingRunsButTheOnlineCheck) {
  FakeNmcli fake;
  NetworkGroup g = fake.group(/*available=*/false);
  // Without nmcli the bodies are not parsed at all: "not even JSON" and the empty text would
  // otherwise raise an error instead of giving these answers.
  EXPECT_EQ(g.scan().dump(), R"({"available":false,"networks":[]})");
  EXPECT_EQ(
      g.connect("not even JSON").body.dump(),
      R"({"available":false,"success":false,"error":"WiFi management not available on this device"})");
  EXPECT_EQ(g.radio("").body.dump(),
            R"({"success":false,"error":"WiFi management not available on this device"})");
  EXPECT_TRUE(fake.calls.empty());
  // The cases share one fake, and set changes it in place. The case with the timeout has to stay
  // last: its entry is not removed and would override the answers of a case after it.
  struct Case {
    std::function<void()> set;
    bool connected;
  };
  const Case cases[] = {
      {[&] {
         fake.answers = {{"route show default", {0, "default via 10.0.0.1 dev eth0\n", ""}}};
       },
       true},
      {[&] {
         fake.answers = {{"route show default", {0, " \n", ""}}};
       },
       false},
      {[&] {
         // Output alone is not enough: with exit code 2 the "x" does not count as a route.
         fake.answers = {{"route show default", {2, "x", ""}}};
       },
       false},
      {[&] { fake.timeouts = {"route show default"}; }, false},
  };
  for (const auto& c : cases) {
    c.set();
    // Cleared so that index 0 below is this case's own call.
    fake.calls.clear();
    ojson s = g.status();
    EXPECT_EQ(s["connected"], c.connected);
    EXPECT_EQ(s["connection_type"], c.connected ? ojson("ethernet") : ojson(nullptr));
    // The address comes from the local_ip hook and is reported even when there is no default
    // route.
    EXPECT_EQ(s["ip_address"], "10.0.0.7");
    EXPECT_EQ(fake.calls.at(0).argv, (std::vector<std::string>{"ip", "route", "show", "default"}));
    EXPECT_EQ(fake.calls.at(0).limit, 3s);
  }
}

// Off Linux no program is run: having a local address means connected, and losing it means not
// connected.
TEST(NetworkFallback, ElsewhereTheOutboundAddressDecides) {
  FakeNmcli fake;
  NetworkGroup g = fake.group(false, /*is_linux=*/false);
  EXPECT_EQ(g.status().dump(),
            R"({"available":false,"connected":true,"connection_type":"ethernet","ssid":null,)"
            R"("signal":null,"ip_address":"10.0.0.7","wifi_radio":null})");
  fake.local_ip.reset();
  EXPECT_EQ(g.status()["connected"], false);
  EXPECT_TRUE(fake.calls.empty());
}

TEST(NetworkOnThisMachine, RealProgramsThroughTheirArgumentVectors) {
  // This machine: nmcli found or not; without it the real `ip` answers.
  NetworkGroup here(NetworkEnvironment::detect());
  // The state of the machine is unknown, so the test checks only that status and available()
  // agree, and prints the rest.
  ojson s = here.status();
  EXPECT_EQ(s["available"], here.available());
  std::cout << "status here: " << s.dump() << "\n";
  // A stand-in nmcli program: the key arrives as its own argument.
  testing::TempFolder tmp;
  // The script writes one argument per line into this file and fails the way nmcli does for a
  // missing key, so both the arguments and the translated error can be checked.
  fs::path args = tmp / "args";
  auto nmcli = testing::write_script(
      tmp / "nmcli", "for a in \"$@\"; do echo \"$a\"; done > " + args.string() +
                         "\necho 'Error: Secrets were required, but not provided.' >&2; exit 4");
  NetworkEnvironment env;
  env.is_linux = true;
  env.nmcli_path = nmcli;
  NetworkGroup g(env);
  // Blanks, a semicolon and a dollar sign would be split or expanded by a shell; they arrive
  // unchanged because the arguments go to the program as a vector.
  JsonReply r = g.connect(R"({"ssid": "My Net; rm -rf /", "password": "p a$s"})");
  EXPECT_EQ(r.body.dump(), R"({"success":false,"error":"Password required for this network"})");
  EXPECT_EQ(testing::lines_of(testing::read_file(args)),
            (std::vector<std::string>{"device", "wifi", "connect", "My Net; rm -rf /", "password",
                                      "p a$s"}));
}

}  // namespace
}  // namespace edge
