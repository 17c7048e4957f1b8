/*
 * Each landmarker factory here ends in a TaskError: it opens the bundle named in its options and
 * then reports that the inference runtime is absent, so no caller gets an object back.
 */
#include "vision/tasks/landmarkers.h"

#include "vision/tasks/bundle.h"

namespace vision::tasks {

namespace {

[[noreturn]] void not_ready(const std::string& task, const std::string& path) {
  // Opened only for its errors, which thus reach the caller before the runtime message.
  ModelBundle::open(path);
  throw TaskError(task + ": the inference runtime is not in this build yet (" + path + ")");
}

}  // namespace

std::unique_ptr<PoseLandmarker> PoseLandmarker::create_from_options(
    const PoseLandmarkerOptions& options) {
  not_ready("pose landmarker", options.base_options.model_asset_path);
}

std::unique_ptr<HandLandmarker> HandLandmarker::create_from_options(
    const HandLandmarkerOptions& options) {
  not_ready("hand landmarker", options.base_options.model_asset_path);
}

std::unique_ptr<FaceLandmarker> FaceLandmarker::create_from_options(
    const FaceLandmarkerOptions& options) {
  not_ready("face landmarker", options.base_options.model_asset_path);
}

}  // namespace vision::tasks
