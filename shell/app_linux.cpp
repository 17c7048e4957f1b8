#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/app.h"
#include "shell/cdp_engine.h"
#include "shell/core.h"
#include "shell/parent_watch.h"

namespace shell {

namespace asio = boost::asio;

namespace {

// What other threads (the reader, the parent watch) may reach, cleared
// before the core goes away.
struct Gate {
  std::mutex mutex;
  ShellCore* core = nullptr;
  template <typename F>
  void with_core(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    if (core) f(*core);
  }
};

void read_commands(std::shared_ptr<Gate> gate) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the end of input does not end the shell
    buffer.append(chunk, static_cast<size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = buffer.find('\n', start)) != std::string::npos) {
      std::string line = buffer.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      gate->with_core([&](ShellCore& core) { core.on_input_line(line); });
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
}

void arm_signals(asio::signal_set& signals, std::shared_ptr<Gate> gate) {
  signals.async_wait([&signals, gate](const boost::system::error_code& ec, int) {
    if (ec) return;
    gate->with_core([](ShellCore& core) { core.post_quit(); });
    arm_signals(signals, gate);
  });
}

}  // namespace

int run_shell(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parse_command_line(args);
  if (!parsed.options) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  const Options options = *parsed.options;
  asio::io_context io;
  CdpEngine engine(io, options);
  FdLineWriter out(1);
  Platform platform;
  platform.post_ui = [&io](std::function<void()> task) { asio::post(io, std::move(task)); };
  platform.post_ui_delayed = [&io](int ms, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(ms));
    timer->async_wait([timer, task](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  };
  platform.now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  ShellCore core(options, engine, out, platform, static_cast<long>(::getpid()));
  engine.set_host(&core);
  auto gate = std::make_shared<Gate>();
  gate->core = &core;

  std::string failure;
  bool started = false;
  asio::co_spawn(io, engine.initialize(), [&](std::exception_ptr e) {
    started = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  while (!started && io.run_one()) {
  }
  if (!failure.empty() || !started) {
    std::fprintf(stderr, "FATAL: Chromium did not start: %s\n", failure.c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  arm_signals(signals, gate);
  if (options.parent_pid != 0) {
    watch_parent_process(options.parent_pid,
                         [gate] { gate->with_core([](ShellCore& c) { c.post_quit(); }); });
  }
  core.write_started();
  if (options.mode == Mode::offscreen && !options.shot) {
    // Off-screen frames are published only through a Spout sender, which
    // needs Direct3D 11 on Windows.
    std::fprintf(stderr, "FATAL: Spout sender is not available on this system\n");
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->core = nullptr;
    engine.shutdown();
    return 2;
  }
  engine.create_browser(options.url);
  std::thread(read_commands, gate).detach();
  io.restart();
  io.run();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->core = nullptr;
  }
  engine.shutdown();
  return 0;
}

}  // namespace shell
