// Shared fixtures of the hand tracking tests: a log sink that captures one
// module's lines, body records with chosen landmarks, and the crop settings.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edge/body_detector.h"
#include "edge/json_io.h"
#include "edge/logging.h"

namespace edge::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return _lines;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    _lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> _lines;
};

// Attaches a capturing sink to a module's logger for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : _logger(get_logger(logger_name)), _sink(std::make_shared<CaptureSink>()) {
    _logger->sinks().push_back(_sink);
  }
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == _sink) {
        sinks.erase(it);
        break;
      }
    }
  }
  std::vector<std::string> texts() { return _sink->texts(); }
  std::vector<LogLine> lines() { return _sink->lines(); }

 private:
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<CaptureSink> _sink;
};

// A body record with all 33 raw landmarks at (0, 0, 1.0) and the given ones
// placed; `controls_cursor` true.
struct Landmark {
  int index;
  double x, y, vis = 1.0;
};

inline BodyResult body_with(std::int64_t capture_ts_ms, const std::vector<Landmark>& placed,
                            bool controls = true) {
  BodyResult body;
  body.keypoints_raw_px.assign(NUM_LANDMARKS, KeypointPx{0.0, 0.0, 1.0});
  for (const auto& p : placed) body.keypoints_raw_px.at(p.index) = {p.x, p.y, p.vis};
  body.controls_cursor = controls;
  body.capture_ts_ms = capture_ts_ms;
  return body;
}

// The crop settings of the worked examples (sizes in pixels).
inline ojson crop_settings() {
  return ojson{{"acquiring_size_px", 300}, {"tracking_scale_pw", 5.0},
               {"min_size_px", 224},       {"max_size_px", 720},
               {"smoothing_tau_ms", 100},  {"hand_result_cache_ms", 500}};
}

}  // namespace edge::testing
