/*
 * Provides the two implementations of the Spout interface: one forwards to a real output object,
 * the other stands in where there is none. Callers hold either through the same base pointer and
 * need not know which they have.
 */
#include "edge/api/spout_port.h"

#include <mutex>

namespace edge {

namespace {

// Its only state is the last error, guarded by a mutex so that stats() and set_error() may run on
// different threads.
class UnavailableSpout : public SpoutPort {
 public:
  // Ignores even an enabling request without throwing, so callers learn that nothing runs only
  // from stats().
  void apply(bool, const std::string&, const std::string&, int) override {}
  ojson stats() const override {
    std::lock_guard<std::mutex> lock(_mutex);
    return ojson{{"spout_available", false},
                 {"spout_running", false},
                 {"spout_fps", nullptr},
                 {"spout_error", _error ? ojson(*_error) : ojson(nullptr)}};
  }
  // Passing no text clears the error here, unlike in OutputPort, where such a call changes
  // nothing.
  void set_error(std::optional<std::string> text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _error = std::move(text);
  }
  void stop() override {}

 private:
  mutable std::mutex _mutex;
  std::optional<std::string> _error;
};

// Shares ownership of the output, which must not be null because every call goes straight through
// the pointer.
class OutputPort : public SpoutPort {
 public:
  explicit OutputPort(std::shared_ptr<SpoutOutput> output) : _output(std::move(output)) {}
  void apply(bool enabled, const std::string& url, const std::string& size, int fps) override {
    _output->apply(enabled, url, size, fps);
  }
  ojson stats() const override { return _output->stats(); }
  // The output keeps its last failure until its next start clears it.
  void set_error(std::optional<std::string> text) override {
    if (text) _output->set_error(*text);
  }
  void stop() override { _output->stop(); }

 private:
  std::shared_ptr<SpoutOutput> _output;
};

}  // namespace

std::shared_ptr<SpoutPort> spout_output_port(std::shared_ptr<SpoutOutput> output) {
  return std::make_shared<OutputPort>(std::move(output));
}

std::shared_ptr<SpoutPort> unavailable_spout() { return std::make_shared<UnavailableSpout>(); }

}  // namespace edge
