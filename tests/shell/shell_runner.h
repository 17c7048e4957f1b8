// Runs the built quillmote-shell with pipes on its standard input and its
// joined standard output and error, and collects what it writes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/child.h"
#include "process/stream.h"

namespace shell_testing {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

// Starts the built shell as a child process, writes commands to its input line by line and gathers
// its output for tests to search. The reading coroutine started in the constructor advances only
// while a method pumps the io_context, so output is collected during sends and waits, on the
// caller's thread. Lines that parse as JSON objects also go to `seen`, which each wait scans from
// the start, so an event that came earlier still matches.
inline std::string shell_binary() { return std::string(QM_BINARY_DIR) + "/shell/quillmote-shell"; }

class ShellRunner {
 public:
  explicit ShellRunner(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.argv.push_back(shell_binary());
    for (auto& a : args) o.argv.push_back(a);
    o.stdin_pipe = o.stdout_pipe = o.merge_stderr = true;
    proc = process::ChildProcess::spawn(io.get_executor(), o);
    reader = std::make_unique<process::RecordReader>(proc->stdout_stream(), '\n');
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          while (auto line = co_await reader->next()) {
            raw.push_back(*line);
            // With exceptions off, a line that is not JSON comes back discarded; it stays in `raw`
            // for saw_line but is not added to `seen`.
            json j = json::parse(*line, nullptr, false);
            if (!j.is_discarded() && j.is_object()) seen.push_back(j);
          }
          ended = true;
        },
        asio::detached);
  }

  ~ShellRunner() {
    if (proc->running()) {
      send(json{{"op", "quit"}});
      wait_exit(10);
    }
  }

  void send(const json& cmd) { send_line(cmd.dump()); }
  void send_line(const std::string& line) {
    // The coroutine sets this local by reference, so the pump loop must not end before it is true;
    // a failed write is swallowed and sets it too.
    bool done = false;
    asio::co_spawn(
        io,
        [this, line, &done]() -> asio::awaitable<void> {
          try {
            co_await proc->stdin_stream()->write_all(line + "\n");
          } catch (const std::exception&) {
          }
          done = true;
        },
        asio::detached);
    while (!done) pump();
  }

  // The first object seen (from `from` on) that `pred` accepts, or null.
  json wait_for(const std::function<bool(const json&)>& pred, double seconds = 15) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t i = 0;;) {
      for (; i < seen.size(); ++i) {
        if (pred(seen[i])) return seen[i];
      }
      // Checked after the scan, so a match already collected is returned even with `seconds` at 0.
      // Once the output has ended and all of it is scanned, waiting longer is pointless.
      if (std::chrono::steady_clock::now() > deadline || (ended && i >= seen.size())) return json();
      pump();
    }
  }
  json wait_event(const std::string& name, double seconds = 15) {
    return wait_for([&](const json& j) { return j.value("event", std::string()) == name; },
                    seconds);
  }
  json reply(long long id, double seconds = 15) {
    return wait_for([&](const json& j) { return j.contains("id") && j["id"] == id; }, seconds);
  }
  json call(json cmd, double seconds = 15) {
    // `cmd` needs an integer id, otherwise get throws. Reusing an id on one runner would return
    // the first answer again.
    long long id = cmd["id"].get<long long>();
    send(cmd);
    return reply(id, seconds);
  }
  // The console event whose text begins with `prefix`.
  json console(const std::string& prefix, double seconds = 10) {
    return wait_for(
        [&](const json& j) {
          return j.value("event", std::string()) == "console" &&
                 j.value("text", std::string()).rfind(prefix, 0) == 0;
        },
        seconds);
  }
  bool saw_line(const std::string& text) const {
    for (const auto& l : raw) {
      if (l == text) return true;
    }
    return false;
  }
  std::optional<int> wait_exit(double seconds = 15) {
    // One deadline covers both loops: the exit, then the end of the output, so that the last lines
    // are collected too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (proc->running() && std::chrono::steady_clock::now() < deadline) pump();
    while (!ended && std::chrono::steady_clock::now() < deadline) pump();
    return proc->exit_code();
  }
  int count_events(const std::string& name) const {
    int n = 0;
    for (const auto& j : seen) n += j.value("event", std::string()) == name;
    return n;
  }

  asio::io_context io;
  std::shared_ptr<process::ChildProcess> proc;
  std::unique_ptr<process::RecordReader> reader;
  std::vector<std::string> raw;
  std::vector<json> seen;
  bool ended = false;

 private:
  void pump() {
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
};

}  // namespace shell_testing
