// Where the landmarker tests find their bundles and pictures.
#pragma once

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "vision/tasks/landmarkers.h"

namespace vision::tasks::testing {

inline std::filesystem::path shared_dir() { return QM_SHARED_DIR; }
inline std::filesystem::path models_dir() {
  return std::filesystem::path(QM_SOURCE_DIR) / "models";
}

inline std::string bundle(const std::string& name) { return (models_dir() / name).string(); }

inline Image load_rgb(const std::filesystem::path& path) {
  cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  cv::Mat rgb;
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

template <class Options>
Options options_for(const std::string& bundle_name, RunningMode mode) {
  Options o;
  o.base_options.model_asset_path = bundle(bundle_name);
  o.running_mode = mode;
  return o;
}

}  // namespace vision::tasks::testing

// Skips the test when a bundle or a shared folder is missing, naming it.
#define QM_REQUIRE_PATH(path)                                                 \
  do {                                                                        \
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing " << (path); \
  } while (0)
