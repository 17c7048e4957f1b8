// The server under load, in a process of its own: 50 WebSocket clients
// (offering per-message deflate, as browsers do) receive "pointer_fast" at
// 30 a second and 4 viewers read the content
// camera stream at 30 pictures a second, for 60 s on loopback. A scripted
// pipeline in the server process stamps every message; the clients check that
// none is lost or out of order and measure broadcast -> receive delay. The
// server's CPU comes from its /proc times.
//
//   build/bench/server_bench            (QM_BENCH_SECONDS=10 for a short run)
//
// Counters: server_cpu_pct (of one core), delay_p50_ms / delay_p99_ms /
// delay_max_ms, messages, lost, reordered, ws_dropped, mjpeg_parts,
// viewers_dropped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/secure_json.h"
#include "edge/server/entry.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kWsClients = 50;
constexpr int kViewers = 4;
// Messages a second for each client. It sets the pipeline's sleep period and the expected count
// that `delays` reserves room for.
constexpr double kRate = 30.0;

// Wall-clock time, so that a stamp made in the server process can be subtracted from a reading in
// the client process.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pipeline of the server process: one message and one camera picture
// every 1/30 s from its own thread, as the frame loop and the encoder would.
class ScriptedPipeline : public edge::ServerPipeline {
 public:
  ScriptedPipeline(edge::PipelineCallbacks cb, std::vector<unsigned char> jpeg)
      : _cb(std::move(cb)), _jpeg(std::move(jpeg)) {}
  // Joins the thread before the members it uses go away; destroying a joinable std::thread would
  // end the process.
  ~ScriptedPipeline() override { stop(); }
  void set_diag_callbacks(edge::PictureSink, edge::ConsumersPredicate) override {}
  void set_setup_callbacks(edge::PictureSink, edge::ConsumersPredicate) override {}
  // The pipeline thread uses both stored callbacks without a lock or a check, so they have to be
  // set before start().
  void set_camera_callbacks(edge::PictureSink s, edge::ConsumersPredicate p, int, int) override {
    _camera = std::move(s);
    _camera_consumers = std::move(p);
  }
  void set_mask_callbacks(edge::PictureSink, edge::ConsumersPredicate,
                          std::function<std::string()>) override {}
  void start() override {
    // Set before the thread exists, because the loop tests it on entry and would otherwise end at
    // once.
    _running = true;
    _thread = std::thread([this] {
      // Deadlines add up from one starting point, so the time a broadcast takes comes out of the
      // sleep rather than lengthening the period. After a late round the loop catches up with
      // shorter sleeps.
      auto next = std::chrono::steady_clock::now();
      std::string filler(700, 'x');
      for (long long seq = 0; _running; ++seq) {
        // `seq` rises by one per broadcast, which lets a client read losses from gaps. The stamp
        // is taken before on_broadcast, so the server's own work on the message counts towards the
        // delay.
        edge::ojson payload = {{"pointer", {{"xy", {0.25, 0.75}}, {"visible", true}}},
                               {"seq", seq},
                               {"t_broadcast_us", now_us()},
                               {"filler", filler}};
        _cb.on_broadcast(
            edge::ojson{{"type", "pointer_fast"}, {"ts", now_us() / 1000}, {"payload", payload}});
        // The same ready-made JPEG goes out each time, so picture encoding adds nothing to the
        // server's measured CPU.
        if (_camera_consumers()) _camera(_jpeg, now_us() / 1000);
        // 1e6 / 30 is cut to 33333 us.
        next += std::chrono::microseconds(static_cast<long long>(1e6 / kRate));
        std::this_thread::sleep_until(next);
      }
    });
  }
  // May run more than once, as the destructor calls it too: the joinable test skips a second join.
  // The loop sees the flag only after its sleep, so a call can wait about one period.
  void stop() override {
    _running = false;
    if (_thread.joinable()) _thread.join();
  }
  edge::ojson get_health() const override { return edge::ojson::object(); }
  void request_home() override {}

 private:
  edge::PipelineCallbacks _cb;
  std::vector<unsigned char> _jpeg;
  edge::PictureSink _camera;
  edge::ConsumersPredicate _camera_consumers;
  std::atomic<bool> _running{false};
  std::thread _thread;
};

// Runs in the parent before the fork, so both processes use the same root and the parent can
// delete it. The pid keeps concurrent runs apart, and remove_all clears what an earlier process
// with the same pid left.
fs::path make_install() {
  fs::path root = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "edge" / "config");
  fs::create_directories(root / "ui");
  fs::create_directories(root / "data");
  for (const char* f : {"edge_settings.json", "tuning.json", "version.json"}) {
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config" / f, root / "edge/config" / f);
  }
  std::ofstream(root / "ui" / "kiosk.html") << "<head></head>";
  return root;
}

// The forked child's whole life. It must not return, or the child would go on into the client half
// of the benchmark; its normal ends go through _Exit, which also skips the exit handlers and
// static destructors inherited from the parent.
[[noreturn]] void run_server(const fs::path& root, unsigned short port) {
  ::unsetenv(edge::secure_json::kKeyPathEnv);
  edge::InstallPaths paths = edge::compute_paths(root, false, true, false, root / "home");
  // A content camera picture as the encoder makes it: 1280 wide, quality 80.
  cv::Mat photo =
      cv::imread((fs::path(QM_SHARED_DIR) / "testdata/images/person_thumbs_up.jpg").string());
  cv::Mat frame;
  cv::resize(photo, frame, cv::Size(1280, 720));
  std::vector<unsigned char> picture;
  cv::imencode(".jpg", frame, picture, {cv::IMWRITE_JPEG_QUALITY, 80});
  edge::ServerMainOptions options;
  options.deps.load_config = [paths] { return std::make_unique<edge::EdgeConfig>(paths); };
  // Puts ScriptedPipeline in the place of a real one. The lambda holds its own copy of the picture
  // and hands each pipeline another.
  options.deps.pipeline_factory = [picture](const edge::EdgeConfig&, edge::PipelineCallbacks cb) {
    return std::make_shared<ScriptedPipeline>(std::move(cb), picture);
  };
  options.deps.exit_process = [](int s) { std::_Exit(s); };
  options.deps.recording_present = [](const edge::InstallPaths&) { return false; };
  options.deps.body_backend_probe = [] { return std::make_pair(false, std::string("bench")); };
  options.install_root = root;
  options.port = port;
  // The access log and the greetings go to the log file, not the terminal.
  std::freopen((root / "server.out").c_str(), "w", stdout);
  std::freopen((root / "server.err").c_str(), "w", stderr);
  try {
    edge::server_main(options);
  } catch (...) {
    std::_Exit(1);
  }
  std::_Exit(0);
}

// User plus system time of the whole process, all its threads included, in steps of one clock
// tick. Callers subtract two readings.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Adding 2 passes the bracket and the space, landing on the state
  // field.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // With 100 ticks a second, utime 250 and stime 50 give 3.0 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One connection and its tallies. Pending reads hold references to it, so it lives behind a
// unique_ptr and keeps its address while the vector of clients grows.
struct WsClient {
  explicit WsClient(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // -1 means nothing received yet: a client that joins at seq 40 does not count the 40 before it
  // as lost.
  long long last_seq = -1;
  long long messages = 0, lost = 0, reordered = 0;
  bool closed = false;
};

struct Viewer {
  explicit Viewer(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::array<char, 65536> chunk{};
  std::string tail;
  long long parts = 0;
  bool closed = false;
};

// Each completion starts the next read, so a client has one read outstanding until an error ends
// the chain. All handlers run on the thread inside io.run_for, which is why `delays` and the
// tallies need no lock.
void read_ws(WsClient& c, std::vector<double>& delays, const std::atomic<bool>& measuring) {
  c.ws.async_read(c.buffer, [&c, &delays, &measuring](beast::error_code ec, std::size_t) {
    if (ec) {
      c.closed = true;
      return;
    }
    // Taken before the text is copied and parsed, so this message's JSON work here stays out of
    // its delay.
    std::int64_t received = now_us();
    std::string text = beast::buffers_to_string(c.buffer.data());
    // async_read appends to the buffer; without this the next text would begin with the old
    // message.
    c.buffer.consume(c.buffer.size());
    edge::ojson m = edge::ojson::parse(text);
    if (m["type"] == "pointer_fast") {
      long long seq = m["payload"]["seq"].get<long long>();
      if (c.last_seq >= 0) {
        if (seq <= c.last_seq) ++c.reordered;
        // After seq 10, a 13 adds 13 - 10 - 1 = 2. Unlike `messages`, this also counts during the
        // settling second.
        if (seq > c.last_seq + 1) c.lost += seq - c.last_seq - 1;
      }
      c.last_seq = seq;
      if (measuring) {
        ++c.messages;
        delays.push_back((received - m["payload"]["t_broadcast_us"].get<std::int64_t>()) / 1000.0);
      }
    }
    read_ws(c, delays, measuring);
  });
}

// Keeps one read outstanding for each viewer, taking whatever has arrived, up to 64 KiB. An error,
// end of stream included, ends the chain and marks the viewer closed.
void read_viewer(Viewer& v, const std::atomic<bool>& measuring) {
  v.socket.async_read_some(asio::buffer(v.chunk),
                           [&v, &measuring](beast::error_code ec, std::size_t n) {
                             if (ec) {
                               v.closed = true;
                               return;
                             }
                             std::string data = v.tail + std::string(v.chunk.data(), n);
                             for (std::size_t pos = data.find("--frame"); pos != std::string::npos;
                                  pos = data.find("--frame", pos + 7)) {
                               if (measuring) ++v.parts;
                             }
                             v.tail = data.size() > 7 ? data.substr(data.size() - 7) : data;
                             read_viewer(v, measuring);
                           });
}

void BM_ServerUnderLoad(benchmark::State& state) {
  double seconds = 60.0;
  if (const char* s = std::getenv("QM_BENCH_SECONDS")) seconds = std::atof(s);
  unsigned short port = 0;
  {
    // Binding port 0 makes the kernel pick a free port. The block closes the probe before the
    // fork, so the server can bind that number and the child inherits no listening socket.
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  fs::path root = make_install();
  pid_t server = ::fork();
  if (server == 0) run_server(root, port);

  for (auto _ : state) {
    asio::io_context io;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // Wait for the listener.
    for (int i = 0; i < 200; ++i) {
      // A fresh socket for each try; with 50 ms between tries, the 200 give the server about 10 s
      // to come up.
      tcp::socket s(io);
      beast::error_code ec;
      s.connect(endpoint, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::atomic<bool> measuring{false};
    std::vector<double> delays;
    // 50 * 30 * 60 * 1.1 = 99000 entries for a full run, so the vector need not grow while delays
    // are measured.
    delays.reserve(static_cast<std::size_t>(kWsClients * kRate * seconds * 1.1));
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kWsClients; ++i) {
      auto c = std::make_unique<WsClient>(io);
      // As browsers do: the server then compresses every message per client.
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      c->ws.set_option(pmd);
      beast::get_lowest_layer(c->ws).connect(endpoint);
      c->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      // Only queues the read: no handler runs before io.run_for, so messages that arrive during
      // the remaining connects wait and are drained in the settling second.
      read_ws(*c, delays, measuring);
      clients.push_back(std::move(c));
    }
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::string get =
        "GET /api/camera/mjpeg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < kViewers; ++i) {
      auto v = std::make_unique<Viewer>(io);
      v->socket.connect(endpoint);
      asio::write(v->socket, asio::buffer(get));
      read_viewer(*v, measuring);
      viewers.push_back(std::move(v));
    }
    // One second to settle, then the measured stretch.
    io.run_for(std::chrono::seconds(1));
    // Flipped between two run_for calls, when no handler is running. Reading the CPU time only now
    // leaves start-up and handshakes out.
    measuring = true;
    double cpu0 = cpu_seconds(server);
    auto t0 = std::chrono::steady_clock::now();
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
    // Measured rather than taken from `seconds`, since run_for returns early once every connection
    // has closed and no work is left.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds(server) - cpu0;
    measuring = false;

    long long messages = 0, lost = 0, reordered = 0, dropped = 0, parts = 0;
    for (auto& c : clients) {
      messages += c->messages;
      lost += c->lost;
      reordered += c->reordered;
      dropped += c->closed ? 1 : 0;
    }
    long long viewers_dropped = 0;
    for (auto& v : viewers) {
      parts += v->parts;
      viewers_dropped += v->closed ? 1 : 0;
    }
    std::sort(delays.begin(), delays.end());
    // Needs `delays` sorted. The index is rounded down: for 90000 delays, p99 is 0.99 * 89999,
    // entry 89099.
    auto pct = [&](double p) {
      return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(p * (delays.size() - 1))];
    };
    // 3 s of CPU over 60 s gives 5; a server busy on several cores can pass 100.
    state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["delay_p50_ms"] = pct(0.50);
    state.counters["delay_p99_ms"] = pct(0.99);
    state.counters["delay_max_ms"] = delays.empty() ? 0.0 : delays.back();
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["reordered"] = static_cast<double>(reordered);
    state.counters["ws_dropped"] = static_cast<double>(dropped);
    state.counters["mjpeg_parts"] = static_cast<double>(parts);
    state.counters["viewers_dropped"] = static_cast<double>(viewers_dropped);
    state.counters["seconds"] = wall;
  }
  ::kill(server, SIGTERM);
  // Waiting reaps the child and makes sure it no longer uses the install tree when that is
  // deleted.
  int status = 0;
  ::waitpid(server, &status, 0);
  fs::remove_all(root);
}

// One iteration, because the body's length is set by the clock. Real time is reported, as this
// process mostly waits.
BENCHMARK(BM_ServerUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
