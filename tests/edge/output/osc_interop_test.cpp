// Interop: an independent OSC decoder (Debian's liblo, through its Python
// binding and its oscdump tool) receives a whole body cycle of our OSC groups
// and VMC bundle on 127.0.0.1 and decodes exactly the addresses, type tags and
// values we sent. Skipped, saying so, where liblo is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "edge/output/bone_solve.h"
#include "edge/output/osc_encoding.h"
#include "edge/output/osc_output.h"
#include "tests/edge/output/output_test_support.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable, which hands our environment to the spawned programs.
extern char** environ;

namespace edge {
namespace {

using namespace output_test;
namespace fs = std::filesystem;

// A program with its standard output on a pipe; ended when this goes.
class Child {
 public:
  // Starts argv[0] with the write end of a pipe as its standard output and keeps the read end in
  // _fd for line(). Throws when the pipe or the program can't be had.
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // After the dup2 the child needs neither original descriptor; its standard output is then its
    // one write end.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    // posix_spawnp wants non-const pointers. They point into the strings of argv, which outlive
    // the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent closes its own write end next. While that stayed open, read() would never report
    // end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    _fd = fds[0];
    // posix_spawnp returns its error code instead of setting errno. The destructor doesn't run for
    // a constructor that throws, so the read end has to be closed here.
    if (rc != 0) {
      ::close(_fd);
      throw std::runtime_error("could not start " + argv[0]);
    }
  }
  // Asks the program to end, then waits for it so that no zombie stays behind. The wait blocks
  // until the program has really gone.
  ~Child() {
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    ::close(_fd);
  }
  // A copy would signal the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next whole line, or none when none came within `timeout_ms` or the
  // program closed its output.
  std::optional<std::string> line(int timeout_ms) {
    // The deadline is fixed once, so output that trickles in without a newline can't extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // The buffer is searched before the clock is read: a line that has already arrived is
      // returned even when no time is left.
      const std::size_t nl = _buf.find('\n');
      if (nl != std::string::npos) {
        std::string out = _buf.substr(0, nl);
        _buf.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(_fd, chunk, sizeof(chunk));
      // Zero is end of file. A last piece without a newline stays in _buf and is not returned.
      if (n <= 0) return std::nullopt;
      _buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Whether the program ran and exited with status 0.
  static bool succeeds(const std::vector<std::string>& argv) {
    // Blocks until the program ends, with no time limit. Its standard output is ours.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A failed import would otherwise print its traceback into the test output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal counts as a failure, as does one that could not be started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t _pid = 0;
  int _fd = -1;
  // Bytes read but not yet handed out. One read can bring several lines or part of one, so the
  // rest waits here for the next call.
  std::string _buf;
};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH gives an empty stream, so the loop never runs and the answer is false.
  std::stringstream dirs(path != nullptr ? path : "");
  // An empty entry, as in "/bin::/usr/bin", leaves just the program name, which is looked up in
  // the current directory.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A Python with the liblo binding (Debian's python3-liblo goes with the
// system interpreter, which need not be the first python3 on PATH).
std::optional<std::string> python_with_liblo() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    // Importing the module is the real test, since an interpreter may be present without the
    // binding. A missing interpreter simply fails and the next one is tried.
    if (Child::succeeds({py, "-c", "import liblo"})) return std::string(py);
  }
  return std::nullopt;
}

// One body cycle sent to `port` for both streams, and the same cycle as our
// own reader decodes it (each datagram's messages).
class Cycle {
 public:
  // Builds the inputs, sends them once to our own socket and keeps the decoded result as the
  // expectation for the other decoder. The clock stands still at 7.0, so a later send() carries
  // the same elapsed time. The zero ports are replaced by send() before anything goes out.
  Cycle()
      : cfg(EdgeConfig::from_json({{"output",
                                    {{"osc_enabled", true},
                                     {"osc_host", "127.0.0.1"},
                                     {"osc_port", 0},
                                     {"osc_send_2d", true},
                                     {"osc_send_3d", true},
                                     {"vmc_enabled", true},
                                     {"vmc_host", "127.0.0.1"},
                                     {"vmc_port", 0}}}})),
        out(cfg->raw_source(), [] { return 7.0; }),
        body(full_body()),
        pose(valid_pose()),
        hands(two_hands()),
        solve(bone_solve_cfg()),
        bones(vmc_bone_rotations(body.keypoints_world_m, &pose, &hands, 4.0 / 3.0, &solve)) {
    UdpReceiver own;
    send(own.port());
    // Eleven OSC datagrams and the VMC bundle, which is sent last.
    const std::vector<std::string> packets = own.receive(12);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // The OSC stream fits unfragmented datagrams; the VMC bundle (last) is one
      // datagram whatever its size.
      if (i + 1 < packets.size()) {
        EXPECT_LE(packets[i].size(), MTU_SAFE_BYTES);
      }
      datagrams.push_back(decode(packets[i]));
    }
  }

  void send(int port) {
    // Both streams go to one port, so a single socket receives all datagrams in the order they
    // were sent. The transmitter reads the configuration live, so it need not be rebuilt for a new
    // port.
    cfg->update([&](ojson& raw) {
      raw["output"]["osc_port"] = port;
      raw["output"]["vmc_port"] = port;
    });
    out.send_body(body, &pose, kW, kH, 5000, &bones, &hands);
  }

  std::size_t message_count() const {
    std::size_t n = 0;
    for (const auto& d : datagrams) n += d.size();
    return n;
  }

  // The order of these fields matters, since they are initialised in it: out takes its source from
  // cfg, and bones is solved from body, pose, hands and solve.
  std::shared_ptr<EdgeConfig> cfg;
  OscOutput out;
  BodyResult body;
  Pose3DResult pose;
  HandsMap hands;
  BoneSolveSettings solve;
  BoneMap bones;
  // One entry per datagram in sending order, each with its decoded messages.
  std::vector<std::vector<OscMessage>> datagrams;
};

// Sends a bare message outside any bundle, after the cycle, as the end mark for the receiver.
void send_done(int port) {
  UdpSocket s;
  s.send_to(osc_message("/interop/done"), std::get<std::uint32_t>(resolve_ipv4("127.0.0.1")),
            static_cast<std::uint16_t>(port));
}

TEST(OscInterop, LibloDecodesEveryGroupAndTheVmcBundleExactly) {
  const std::optional<std::string> python = python_with_liblo();
  if (!python) GTEST_SKIP() << "no Python with liblo (Debian python3-liblo, scripts/setup)";
  Cycle cycle;
  // The fixed indices further down, such as bundles[6][2], depend on this grouping.
  ASSERT_EQ(cycle.datagrams.size(), 12u);  // 11 OSC datagrams and one VMC bundle

  Child receiver({*python, std::string(QM_SOURCE_DIR) + "/tests/edge/output/liblo_receiver.py"});
  // The first line names the port the receiver listens on. Waiting for it matters because UDP
  // doesn't hold datagrams for a socket that isn't bound yet.
  const std::optional<std::string> first = receiver.line(10000);
  ASSERT_TRUE(first) << "the liblo receiver did not start";
  const int port = ojson::parse(*first).at("port").get<int>();
  cycle.send(port);
  send_done(port);

  std::vector<std::vector<ojson>> bundles;
  std::size_t outside_bundles = 0;
  bool open = false;
  // Ends when the receiver closes its output or stays silent for ten seconds. Messages between a
  // start and an end event belong to the newest bundle.
  while (const std::optional<std::string> l = receiver.line(10000)) {
    const ojson e = ojson::parse(*l);
    const std::string kind = e.at("event");
    if (kind == "bundle_start") {
      // The immediate time tag: seconds 0, fraction 1.
      EXPECT_EQ(e.at("timetag").get<double>(), 1.0 / 4294967296.0);
      bundles.emplace_back();
      open = true;
    } else if (kind == "bundle_end") {
      open = false;
    } else if (open) {
      bundles.back().push_back(e);
    } else {
      ++outside_bundles;
    }
  }
  EXPECT_EQ(outside_bundles, 0u);
  // Stops the test here, because the loop below indexes both lists with the same b.
  ASSERT_EQ(bundles.size(), cycle.datagrams.size());

  for (std::size_t b = 0; b < bundles.size(); ++b) {
    ASSERT_EQ(bundles[b].size(), cycle.datagrams[b].size()) << "datagram " << b;
    for (std::size_t i = 0; i < bundles[b].size(); ++i) {
      const ojson& got = bundles[b][i];
      const OscMessage& sent = cycle.datagrams[b][i];
      ASSERT_EQ(got.at("path"), sent.address);
      // Our reader keeps the leading comma of the tag string and liblo leaves it out: ",f" against
      // "f".
      ASSERT_EQ(got.at("types"), sent.tags.substr(1)) << sent.address;
      const ojson& args = got.at("args");
      ASSERT_EQ(args.size(), sent.args.size()) << sent.address;
      for (std::size_t a = 0; a < args.size(); ++a) {
        // Widening a float to double is exact, so the values can be compared for equality without
        // a tolerance.
        if (const float* f = std::get_if<float>(&sent.args[a])) {
          EXPECT_EQ(args[a].get<double>(), static_cast<double>(*f)) << sent.address;
        } else if (const auto* i32 = std::get_if<std::int32_t>(&sent.args[a])) {
          EXPECT_EQ(args[a].get<long long>(), *i32) << sent.address;
        } else {
          EXPECT_EQ(args[a].get<std::string>(), std::get<std::string>(sent.args[a]));
        }
      }
    }
  }

  // And against the inputs themselves: the first hand point, the nose, the
  // pose and the VMC bones in the map's order.
  EXPECT_EQ(bundles[0][0].at("path"), "/quillmote/hand/left/0/x");
  // The input is narrowed to float and widened again, just as it changes on the wire.
  EXPECT_EQ(bundles[0][0].at("args")[0].get<double>(),
            static_cast<double>(static_cast<float>((*cycle.hands[0].result.landmarks)[0][0])));
  // The hands fill datagrams 0 to 2, so datagram 3 opens the 2-D group: the person flag first,
  // then the nose.
  EXPECT_EQ(bundles[3][1].at("path"), "/quillmote/2d/nose/x");
  EXPECT_EQ(bundles[3][1].at("args")[0].get<double>(),
            static_cast<double>(static_cast<float>(10.0 / kW)));
  EXPECT_EQ(bundles[6][2].at("path"), "/quillmote/3d/position/x");
  EXPECT_EQ(bundles[6][2].at("args")[0].get<double>(), static_cast<double>(-0.1f));
  const std::vector<ojson>& vmc = bundles.back();
  // Status, time and root come before the bones.
  ASSERT_EQ(vmc.size(), 3 + cycle.bones.size());
  EXPECT_EQ(vmc[0].at("path"), "/VMC/Ext/OK");
  EXPECT_EQ(vmc[0].at("args"), ojson::parse("[1, 3, 0, 1]"));
  EXPECT_EQ(vmc[1].at("path"), "/VMC/Ext/T");
  // These are the float values written out as doubles: -0.1f is -0.10000000149011612.
  EXPECT_EQ(vmc[2].at("args"), ojson::parse(R"(["root", -0.10000000149011612,
      0.20000000298023224, -2.5, 0.0, 0.0, 0.0, 1.0])"));
  std::size_t i = 3;
  for (const auto& [name, q] : cycle.bones) {
    const ojson& m = vmc[i++];
    EXPECT_EQ(m.at("path"), "/VMC/Ext/Bone/Pos");
    EXPECT_EQ(m.at("types"), "sfffffff");
    EXPECT_EQ(m.at("args")[0], name);
    for (int c = 0; c < 4; ++c) {
      // Argument 0 is the name and 1 to 3 the position, so the quaternion starts at 4.
      EXPECT_EQ(m.at("args")[4 + c].get<double>(), static_cast<double>(static_cast<float>(q[c])))
          << name;
    }
  }
}

// oscdump's own text: "<time> <address> <tags> <arguments>", floats printed
// with six decimals, texts quoted.
TEST(OscInterop, OscdumpPrintsEveryMessageWeSent) {
  if (!on_path("oscdump")) GTEST_SKIP() << "no oscdump (Debian liblo-tools, scripts/setup)";
  Cycle cycle;
  int port = 0;
  {
    // Borrows a free port number from the system. The block ends the socket, so that oscdump can
    // bind the same port.
    UdpReceiver probe;
    port = probe.port();
  }
  // With -L oscdump writes out every line at once. Into a pipe its output would otherwise wait in
  // a buffer.
  Child dump({"oscdump", "-L", std::to_string(port)});
  // oscdump says nothing when it is ready: probe until it echoes.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    UdpSocket s;
    s.send_to(osc_message("/interop/probe"), std::get<std::uint32_t>(resolve_ipv4("127.0.0.1")),
              static_cast<std::uint16_t>(port));
    // Reads until 50 ms pass in silence, then the next probe goes out. A hundred rounds give
    // oscdump about five seconds to start.
    while (const std::optional<std::string> l = dump.line(50)) {
      if (l->find("/interop/probe") != std::string::npos) ready = true;
    }
  }
  ASSERT_TRUE(ready) << "oscdump did not start on port " << port;
  cycle.send(port);

  std::vector<std::string> lines;
  while (lines.size() < cycle.message_count()) {
    const std::optional<std::string> l = dump.line(5000);
    if (!l) break;
    // Echoes of earlier probes can still arrive after the cycle was sent, so they are filtered out
    // here too.
    if (l->find("/interop/probe") == std::string::npos) lines.push_back(*l);
  }
  // Fewer lines mean that five seconds passed in silence or oscdump ended. The check also keeps
  // lines[k++] in range.
  ASSERT_EQ(lines.size(), cycle.message_count());
  std::size_t k = 0;
  for (const auto& datagram : cycle.datagrams) {
    for (const OscMessage& sent : datagram) {
      // Splitting at blanks works because the texts we send, "root" and the bone names, contain
      // none.
      std::istringstream words(lines[k++]);
      std::string time, address, tags;
      words >> time >> address >> tags;
      ASSERT_EQ(address, sent.address);
      ASSERT_EQ(tags, sent.tags.substr(1));
      for (const OscValue& v : sent.args) {
        std::string word;
        words >> word;
        if (const float* f = std::get_if<float>(&v)) {
          // Rounding to six decimals moves a value by at most 5e-7; the bound adds a little for
          // floating-point error.
          EXPECT_NEAR(std::stod(word), *f, 5.1e-7) << address;
        } else if (const auto* i32 = std::get_if<std::int32_t>(&v)) {
          EXPECT_EQ(std::stoll(word), *i32) << address;
        } else {
          EXPECT_EQ(word, "\"" + std::get<std::string>(v) + "\"") << address;
        }
      }
    }
  }
}

}  // namespace
}  // namespace edge
