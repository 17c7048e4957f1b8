/*
 * Switches the pipeline in and out of a recording take and writes the take's frames. Starting
 * stores the take's settings, swaps the capture mode and asks for a reopen; the writer itself
 * opens only at the first frame of the right size. Stopping detaches the recorder, closes it and
 * puts the saved mode back. One mutex guards the take's fields throughout, while the recording
 * flag can be read without it.
 */
#include "edge/core/errors.h"
#include "edge/core/text.h"
#include "edge/pipeline/recording_mode_internal.h"

namespace edge {

RecordingMode::RecordingMode(std::shared_ptr<spdlog::logger> log,
                             SnapshotCell<CaptureModeRequest>& cam_mode, std::atomic<bool>& reopen,
                             std::function<void()> drop_body_frame)
    : _log(std::move(log)),
      _cam_mode(cam_mode),
      _reopen(reopen),
      _drop_body_frame(std::move(drop_body_frame)) {}

void RecordingMode::start(std::shared_ptr<VideoFrameRecorder> recorder, const std::string& path,
                          int width, int height, double fps) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_recording.load()) throw RuntimeError("pipeline already in recording mode");
    _path = path;
    _width = width;
    _height = height;
    _fps = fps;
    // A new vector for each take, so the stamps an earlier stop is still copying out are not
    // touched.
    _frame_ts = std::make_shared<std::vector<std::int64_t>>();
    auto mode = _cam_mode.load();
    _saved_cam = *mode;
    // The camera is asked for whole frames per second, 29.97 becoming 29.0, while `_fps` keeps the
    // exact rate for the writer.
    _cam_mode.emplace(
        CaptureModeRequest{width, height, static_cast<double>(static_cast<int>(fps))});
    _recorder = std::move(recorder);
    _drop_body_frame();
    // Raised once the recorder and settings are in place, because on() reads it without the lock.
    _recording.store(true);
    _reopen.store(true);
  }
  _log->info("Recording mode ON: USB reset + first-open at {}x{} @ {}fps", width, height,
             fixed(fps, 0));
}

ojson RecordingMode::stop() {
  std::shared_ptr<VideoFrameRecorder> rec;
  std::shared_ptr<std::vector<std::int64_t>> stamps;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_recording.load()) throw RuntimeError("pipeline not in recording mode");
    _recording.store(false);
    rec = std::move(_recorder);
    _recorder.reset();
    stamps = _frame_ts;
  }
  // The recorder is detached under the lock the frame loop writes under, so
  // no frame reaches it once its stop has begun.
  const long long written = rec ? rec->frame_count() : 0;
  const long long dropped = rec ? rec->dropped_count() : 0;
  // Runs outside the lock, so closing the recorder does not hold up a frame waiting in write().
  // With no recorder left, the path is null and both counts are 0.
  const std::optional<std::string> video = rec ? rec->stop() : std::nullopt;
  CaptureModeRequest restored;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_saved_cam) {
      _cam_mode.emplace(*_saved_cam);
      _saved_cam.reset();
    }
    restored = *_cam_mode.load();
    _reopen.store(true);
  }
  _log->info("Recording mode OFF: {} frames written ({} dropped), camera back to {}x{}", written,
             dropped, restored.width, restored.height);
  ojson out = ojson::object();
  out["video_path"] = video ? ojson(*video) : ojson(nullptr);
  out["frames_written"] = written;
  out["frames_dropped"] = dropped;
  out["frame_ts_ms"] = *stamps;
  return out;
}

ojson RecordingMode::state() const {
  std::lock_guard<std::mutex> lock(_mutex);
  ojson out = ojson::object();
  out["recording"] = _recording.load();
  out["frames_written"] = _recorder ? _recorder->frame_count() : 0;
  out["frames_dropped"] = _recorder ? _recorder->dropped_count() : 0;
  out["writer_open"] = _recorder ? _recorder->is_recording() : false;
  return out;
}

bool RecordingMode::write(const cv::Mat& frame, std::int64_t capture_ts_ms) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_recorder) return false;
  if (frame.cols != _width || frame.rows != _height) return false;
  if (!_recorder->is_recording()) {
    try {
      _recorder->start(_path, _fps, frame.cols, frame.rows);
    } catch (const std::exception& e) {
      _log->error("Recording writer failed to open: {}", e.what());
      // Later frames now return at the first test instead of retrying the open, but the take stays
      // on until stop() is called.
      _recorder.reset();
      return false;
    }
  }
  // Only frames the recorder accepts get a stamp. A refused one still returns true, so the setup
  // picture carries on.
  if (_recorder->write_frame(frame)) _frame_ts->push_back(capture_ts_ms);
  return true;
}

}  // namespace edge
