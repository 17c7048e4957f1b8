// The pipeline's recording mode: while a Recording Studio take runs, every
// camera frame of the take's size goes to its writer instead of the stages,
// with its capture stamp kept for the take's record. Entering and leaving
// swap the capture mode the supervisor opens the camera with and ask it to
// reopen; entering also takes the body thread's frame away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/logging.h"
#include "edge/core/snapshot_cell.h"
#include "edge/media/video_frame_recorder.h"
#include "edge/pipeline/pipeline_shared_internal.h"

namespace edge {

class RecordingMode {
 public:
  // `cam_mode` and `reopen` are the capture supervisor's request fields;
  // `drop_body_frame` takes the body thread's pending frame away.
  RecordingMode(std::shared_ptr<spdlog::logger> log, SnapshotCell<CaptureModeRequest>& cam_mode,
                std::atomic<bool>& reopen, std::function<void()> drop_body_frame);

  // RuntimeError "pipeline already in recording mode" when a take runs.
  void start(std::shared_ptr<VideoFrameRecorder> recorder, const std::string& path, int width,
             int height, double fps);
  // The take's statistics; RuntimeError "pipeline not in recording mode".
  ojson stop();
  ojson state() const;
  bool on() const { return _recording.load(); }

  // Hands a frame of the take's size to the writer (opening it on the first
  // one); true when the frame belongs to the take and so goes on to the
  // Camera Setup stream.
  bool write(const cv::Mat& frame, std::int64_t capture_ts_ms);

 private:
  std::shared_ptr<spdlog::logger> _log;
  SnapshotCell<CaptureModeRequest>& _cam_mode;
  std::atomic<bool>& _reopen;
  std::function<void()> _drop_body_frame;

  std::atomic<bool> _recording{false};
  // Guards the take's fields against the frame loop writing under them.
  mutable std::mutex _mutex;
  std::shared_ptr<VideoFrameRecorder> _recorder;
  int _width = 0;
  int _height = 0;
  double _fps = 0.0;
  std::string _path;
  std::shared_ptr<std::vector<std::int64_t>> _frame_ts =
      std::make_shared<std::vector<std::int64_t>>();
  std::optional<CaptureModeRequest> _saved_cam;
};

}  // namespace edge
