#include "edge/api/spout_port.h"

#include <mutex>

namespace edge {

namespace {

class UnavailableSpout : public SpoutPort {
 public:
  void apply(bool, const std::string&, const std::string&, int) override {}
  ojson stats() const override {
    std::lock_guard<std::mutex> lock(_mutex);
    return ojson{{"spout_available", false},
                 {"spout_running", false},
                 {"spout_fps", nullptr},
                 {"spout_error", _error ? ojson(*_error) : ojson(nullptr)}};
  }
  void set_error(std::optional<std::string> text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _error = std::move(text);
  }
  void stop() override {}

 private:
  mutable std::mutex _mutex;
  std::optional<std::string> _error;
};

}  // namespace

std::shared_ptr<SpoutPort> unavailable_spout() { return std::make_shared<UnavailableSpout>(); }

}  // namespace edge
