// The Recording Studio: raw camera takes for tuning gestures offline. While a
// take is live the pipeline reopens the camera at the take's size and hands
// every raw frame of that size to a video writer instead of running
// inference; when the take ends, a JSON file describing it is written beside
// its MP4 video, marked as waiting for analysis. At most one take is live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "edge/camera/camera_detect.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/snapshot_cell.h"
#include "edge/media/video_frame_recorder.h"

namespace edge {

class ServerPipeline;

// What the Recording Studio uses of a frame pipeline: its recording hooks
// and the camera profile bound to it.
class RecordingPipeline {
 public:
  virtual ~RecordingPipeline() = default;
  // RuntimeError "pipeline already in recording mode".
  virtual void start_recording(std::shared_ptr<VideoFrameRecorder> recorder,
                               const std::string& path, int width, int height, double fps) = 0;
  // {"video_path", "frames_written", "frames_dropped", "frame_ts_ms"};
  // RuntimeError "pipeline not in recording mode".
  virtual ojson stop_recording() = 0;
  // {"recording", "frames_written", "frames_dropped", "writer_open"}.
  virtual ojson get_recording_state() const = 0;
  virtual std::optional<CameraProfile> get_setup_camera_profile() const = 0;
};

// The recording hooks of a frame pipeline.
std::shared_ptr<RecordingPipeline> recording_hooks(std::shared_ptr<ServerPipeline> pipeline);

// The pipeline in service at the moment of the call (a capture-mode change
// replaces it); null when that pipeline cannot record.
using PipelineSource = std::function<std::shared_ptr<RecordingPipeline>()>;

// What the manager uses of the machine; tests replace it.
struct RecordingEnv {
  // Whole wall-clock milliseconds since the epoch.
  std::function<std::int64_t()> wall_ms;
  // Free bytes on the volume of a folder; std::filesystem::filesystem_error
  // when they cannot be read.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_bytes;
  static RecordingEnv system();
};

// The label rule: 1 to 64 ASCII letters, digits, underscores or hyphens, so
// that every label folder sits directly inside the takes folder.
bool valid_label(const std::string& label);

class RecordingManager : public std::enable_shared_from_this<RecordingManager> {
 public:
  static constexpr const char* kRecorder = "ziza-d5-recording-studio";

  // Reads the section `recording` once (every key required: the settings
  // record's missing-key error names it); the takes folder is
  // data/gestures/takes under `project_root`. `current` gives the pipeline of
  // each new take; without it every take uses `pipeline`.
  static std::shared_ptr<RecordingManager> create(const EdgeConfig& cfg,
                                                  std::shared_ptr<RecordingPipeline> pipeline,
                                                  const std::filesystem::path& project_root,
                                                  PipelineSource current = {},
                                                  RecordingEnv env = RecordingEnv::system());
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Starts a take and returns the status record. ValueError for a label that
  // breaks the rule; RuntimeError "already recording take <id>", "only <n>
  // MB free on disk, need <m> MB", or the pipeline's refusal. Blocking.
  ojson start(const std::string& label);
  // Ends the take, writes its JSON file and returns the status record.
  // RuntimeError "not recording", or the pipeline's refusal. Blocking.
  ojson stop(const std::string& reason = "operator");
  // Never waits for a start or a stop.
  ojson status() const;
  // {"label", "take_id", "video_mb"} for every stored take JSON file.
  ojson list_takes() const;

  const std::filesystem::path& takes_dir() const { return _takes_dir; }

 private:
  struct ActiveTake {
    std::string take_id;
    std::string label;
    std::int64_t start_ms = 0;
    std::string video_path;
    std::filesystem::path json_path;
  };
  class CapTimer;

  RecordingManager(const EdgeConfig& cfg, std::shared_ptr<RecordingPipeline> pipeline,
                   const std::filesystem::path& project_root, PipelineSource current,
                   RecordingEnv env);

  ojson _stop_locked(const std::string& reason);
  void _auto_stop(const std::string& take_id);
  std::shared_ptr<RecordingPipeline> pipeline() const;
  std::optional<long long> free_disk_mb() const;

  int _width;
  int _height;
  double _fps;
  double _max_duration_s;
  long long _min_free_mb;
  std::string _bench_geometry;
  std::filesystem::path _takes_dir;
  PipelineSource _current;
  RecordingEnv _env;

  // Held by every start and stop of a take, the automatic one included.
  std::mutex _lock;
  std::unique_ptr<CapTimer> _timer;  // under _lock
  // Read by `status` without `_lock`; each replaced whole.
  mutable std::mutex _pipeline_mutex;
  std::shared_ptr<RecordingPipeline> _pipeline;
  SnapshotCell<ActiveTake> _active;
  SnapshotCell<ojson> _last_take;
  SnapshotCell<std::string> _last_error;
};

}  // namespace edge
