// Small fixtures shared by the camera-device tests: a temp folder per test
// and a capture of one module logger's records.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/logging.h"
#include "tests/testing/log_capture.h"
#include "edge/core/snapshot_cell.h"
#include "tests/testing/temp_folder.h"

namespace edge::testing {

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("qm_") + (info ? info->name() : "test") + "_" +
                       std::to_string(rd()) + std::to_string(rd());
    _path = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& rel) const { return _path / rel; }

 private:
  std::filesystem::path _path;
};

// Collects "LEVEL: message" lines of one logger, at its own level, while it lives.
class ColonLogCapture : public LogCapture {
 public:
  explicit ColonLogCapture(const std::string& logger) : LogCapture(logger, {": ", false}) {}
};

// The pan/tilt/zoom tuning the tests start from (the follower's keys and
// the homing keys), and camera intrinsics of 900 px at 720 rows.
inline ojson ptz_section() {
  return ojson::parse(R"({
    "position_sample_ms": 500, "center_on_start": true, "home_pan_deg": 0.0,
    "home_tilt_deg": 0.0, "tracking_enabled": true, "update_ms": 250, "deadband_deg": 1.0,
    "gain": 0.5, "max_step_deg": 8.0, "min_visibility": 0.5, "pan_limit_deg": 145.0,
    "tilt_limit_deg": 80.0, "pan_sign": 1.0, "tilt_sign": 1.0,
    "hold_while_hand_present": true, "zoom_tolerance_frac": 0.15, "zoom_min": 100.0,
    "zoom_max": 400.0})");
}

inline ojson intrinsics_section() {
  return ojson::parse(R"({"fx_px": 900.0, "fy_px": 900.0, "reference_height_px": 720})");
}

// Live operator settings a test can change between calls.
class LiveSettings {
 public:
  LiveSettings()
      : LiveSettings(ojson::parse(R"({"ptz_follow_enabled": true, "ptz_default_zoom": 100,
          "ptz_auto_framing": false, "ptz_framing_size": 0.3, "ptz_vertical_position": 0.35})")) {}
  explicit LiveSettings(ojson raw) : _raw(std::make_shared<SnapshotCell<ojson>>()) {
    _raw->emplace(std::move(raw));
  }
  void set(const std::string& key, ojson value) {
    ojson next = *_raw->load();
    next[key] = std::move(value);
    _raw->emplace(std::move(next));
  }
  void erase(const std::string& key) {
    ojson next = *_raw->load();
    next.erase(key);
    _raw->emplace(std::move(next));
  }
  std::function<RawSnapshot()> source() const {
    auto raw = _raw;
    return [raw] { return raw->load(); };
  }

 private:
  std::shared_ptr<SnapshotCell<ojson>> _raw;
};

}  // namespace edge::testing
