// What the server uses of the frame pipeline: its construction with the
// result callbacks, the frame sinks, start and stop, and the status queries.
// The program's pipeline and the fakes of the tests both come through this
// one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/json_io.h"

namespace edge {

// The callbacks handed to a pipeline's constructor, called from its threads.
struct PipelineCallbacks {
  std::function<void(const ojson& message)> on_broadcast;
  std::function<void(double norm_x, double norm_y)> on_click;
  std::function<void(const std::string& action)> on_gesture;
  std::function<void(double norm_x, double norm_y)> on_cursor_move;
  std::function<bool()> wants_diagnostics;
};

// A frame sink: the encoded picture and its capture stamp in wall-clock ms.
using PictureSink =
    std::function<void(const std::vector<unsigned char>& bytes, std::int64_t ts_ms)>;
using ConsumersPredicate = std::function<bool()>;

class ServerPipeline {
 public:
  virtual ~ServerPipeline() = default;
  virtual void set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) = 0;
  virtual void set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) = 0;
  virtual void set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                    int stream_width, int quality) = 0;
  virtual void set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                  std::function<std::string()> mode) = 0;
  // Starts the threads and returns at once.
  virtual void start() = 0;
  // Blocking: joins the threads and releases the camera.
  virtual void stop() = 0;
  // Plain values only: never blocks, never fails.
  virtual ojson get_health() const = 0;
  virtual void request_home() = 0;
};

// Builds a pipeline against the settings record (constructed, not started).
using PipelineFactory =
    std::function<std::shared_ptr<ServerPipeline>(const EdgeConfig& cfg, PipelineCallbacks)>;

}  // namespace edge
