// The calling contract every landmarker keeps, real or scripted: the running mode decides which
// detect call is allowed, video stamps must grow strictly, and nothing runs after close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vision/tasks/landmarkers.h"

namespace vision::tasks {

class CallGuard {
 public:
  CallGuard(std::string task, RunningMode mode) : _task(std::move(task)), _mode(mode) {}

  void check_image() const {
    check_open();
    if (_mode != RunningMode::IMAGE) {
      throw TaskError(_task + ": detect() needs running mode IMAGE; this one runs in VIDEO mode");
    }
  }

  // Accepts the stamp and remembers it; a refused stamp leaves the last one in place.
  void check_video(int64_t timestamp_ms) {
    check_open();
    if (_mode != RunningMode::VIDEO) {
      throw TaskError(_task +
                      ": detect_for_video() needs running mode VIDEO; this one runs in IMAGE mode");
    }
    if (_last_ms && timestamp_ms <= *_last_ms) {
      throw TaskError(_task + ": timestamp " + std::to_string(timestamp_ms) +
                      " ms is not larger than the previous one, " + std::to_string(*_last_ms) +
                      " ms; video mode needs strictly increasing timestamps");
    }
    _last_ms = timestamp_ms;
  }

  void close() { _closed = true; }
  bool closed() const { return _closed; }

 private:
  void check_open() const {
    if (_closed) throw TaskError(_task + " is closed");
  }

  std::string _task;
  RunningMode _mode;
  std::optional<int64_t> _last_ms;
  bool _closed = false;
};

}  // namespace vision::tasks
