// Click command -> page event latency through each window controller, on a
// page served locally and headless Chromium: CefControl with the real
// quillmote-shell, and BrowserControl over DevTools. Each run makes 500
// clicks, one at a time, and reports the median and the 99th percentile in
// milliseconds. The page answers each click with a console line, which
// comes back as the shell's "console" event (CefControl) or as a DevTools
// console event (BrowserControl).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "edge/browser/browser_control.h"
#include "edge/browser/cef_control.h"
#include "edge/core/logging.h"
#include "process/child.h"
#include "process/find.h"
#include "tests/testing/asio_run.h"
#include "tests/testing/http_server.h"
#include "tests/testing/temp_folder.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// With 500 samples the 99th percentile below is element 495 of the sorted list, so four slower
// clicks lie above it.
constexpr int kClicks = 500;

// The body fills the whole window without a margin, so a click at any position lands on the page.
// Both benchmarks look for the text clk, so it has to change here and in their two checks
// together.
const char* const kPage = R"(<html><body style="margin:0;height:100vh">
<script>addEventListener('click', () => console.log('clk'));</script></body></html>)";

// Counts the page's "clk" lines as the controller logs them.
struct ClickSink : spdlog::sinks::base_sink<std::mutex> {
  int seen = 0;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a pointer and a length with no terminating zero, so the view is built from
    // both.
    std::string_view text(msg.payload.data(), msg.payload.size());
    // The bracket and parenthesis around clk tie the match to the shape of the controller's log
    // line; if that format changes, the count stands still.
    if (text.find("] clk (") != std::string_view::npos) ++seen;
  }
  // base_sink declares this pure virtual; a sink that only counts has nothing to flush.
  void flush_() override {}
};

// Takes the samples by value because it sorts them. The list must not be empty, since the median
// is read by index.
void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[static_cast<std::size_t>(ms.size() * 0.99)];
  state.counters["clicks"] = static_cast<double>(ms.size());
}

// Seen is any callable that returns the running count of page events. The next click starts only
// after that count has moved, so clicks never overlap.
template <typename Seen>
std::vector<double> click_many(asio::io_context& io, edge::WindowController& c, Seen seen) {
  std::vector<double> ms;
  for (int i = 0; i < kClicks; ++i) {
    int before = seen();
    auto t0 = Clock::now();
    // x steps through 0.1, 0.18 and so on up to 0.82, then starts again after ten clicks.
    double x = 0.1 + 0.8 * (i % 10) / 10.0;
    // The click's own completion is dropped; only the page's event ends the measurement.
    asio::co_spawn(io, c.click(x, 0.5), asio::detached);
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running a handler.
    io.restart();
    while (seen() == before) io.run_one_for(std::chrono::seconds(5));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

void BM_CefControlClick(benchmark::State& state) {
  if (!process::find_executable("chromium")) {
    state.SkipWithError("chromium not on PATH");
    return;
  }
  edge::testing::HttpServer server;
  server.page("/page.html", kPage);
  edge::testing::TempFolder tmp;
  asio::io_context io;
  auto logger = edge::get_logger("edge.cef_control");
  auto sink = std::make_shared<ClickSink>();
  // Attached before the start, so the sink is in place for the first click.
  logger->sinks().push_back(sink);
  // Lines below warn are dropped before they reach the sink, so the page's console line must be
  // logged at warn or higher to be counted.
  logger->set_level(spdlog::level::warn);
  edge::ShellSetup setup;
  // build/bench/browser_bench -> build/shell/quillmote-shell
  setup.shell_exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                    "shell" / "quillmote-shell";
  setup.shell_cache = tmp / "cache";
  setup.project_root = tmp.path();
  edge::CefControl c(io.get_executor(), "bench", setup);
  edge::StartArgs a;
  a.content_url = server.url("/page.html");
  a.kiosk_mode = false;
  a.window_size = std::make_pair(800, 600);
  edge::testing::run_coro(io, c.start(a));
  for (auto _ : state) report(state, click_many(io, c, [&] { return sink->seen; }));
  edge::testing::run_coro(io, c.stop());
  // The logger is found by name and outlives this function, so the sink comes off again. pop_back
  // fits only while ours is the last one added.
  logger->sinks().pop_back();
}

void BM_BrowserControlClick(benchmark::State& state) {
  if (!process::find_executable("chromium")) {
    state.SkipWithError("chromium not on PATH");
    return;
  }
  edge::testing::HttpServer server;
  server.page("/page.html", kPage);
  edge::testing::TempFolder tmp;
  asio::io_context io;
  edge::get_logger("edge.browser_control")->set_level(spdlog::level::warn);
  edge::BrowserSetup setup;
  setup.project_root = tmp.path();
  setup.headless = true;
  edge::BrowserControl c(io.get_executor(), "bench", setup);
  edge::StartArgs a;
  a.content_url = server.url("/page.html");
  a.window_size = std::make_pair(800, 600);
  edge::testing::run_coro(io, c.start(a));
  int seen = 0;
  // Here the event carries the bare console text, so the comparison is exact; a match adds 1,
  // anything else 0.
  c.page()->on_console([&](const cdp::ConsoleMessage& m) { seen += m.text == "clk"; });
  for (auto _ : state) report(state, click_many(io, c, [&] { return seen; }));
  edge::testing::run_coro(io, c.stop());
}

// One iteration already makes all the clicks. The time column therefore covers the whole batch,
// and the per-click figures are in the counters.
BENCHMARK(BM_CefControlClick)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowserControlClick)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
