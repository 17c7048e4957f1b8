#include "edge/server/app_context.h"

#include "edge/core/logging.h"

namespace edge {

namespace {

// A frame sink: one copy of the picture on the pipeline thread, one queue
// hop, and the buffer's set runs as the queued call itself. Dropped once the
// loop has closed.
PictureSink frame_sink(web::Poster poster, std::shared_ptr<DiagnosticJPEG> buffer) {
  return [poster, buffer](const std::vector<unsigned char>& bytes, std::int64_t ts_ms) {
    auto picture = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    poster.post([buffer, picture = std::move(picture), ts_ms]() mutable {
      buffer->set(std::move(picture), static_cast<double>(ts_ms) / 1000.0);
    });
  };
}

}  // namespace

std::shared_ptr<ServerPipeline> AppContext::build_pipeline() {
  auto p = deps.pipeline_factory(*cfg, callbacks);
  if (diag_jpeg) {
    p->set_diag_callbacks(frame_sink(poster, diag_jpeg),
                          [b = diag_jpeg] { return b->has_consumers(); });
  }
  p->set_setup_callbacks(frame_sink(poster, setup_jpeg),
                         [b = setup_jpeg] { return b->has_consumers(); });
  Section cam = cfg->section("camera_setup");
  p->set_camera_callbacks(
      frame_sink(poster, camera_jpeg), [b = camera_jpeg] { return b->has_consumers(); },
      cam.value<int>("content_stream_width"), cam.value<int>("content_stream_jpeg_quality"));
  p->set_mask_callbacks(
      frame_sink(poster, mask_png), [b = mask_png] { return b->has_consumers(); },
      [m = mask_mode] { return m->text(); });
  return p;
}

web::Task<void> AppContext::restart_pipeline() {
  // Restarts never overlap: one pipeline runs, and none is stopped twice.
  auto guard = co_await restart_lock->lock();
  auto old = pipeline;
  auto stop_old = [old] { old->stop(); };
  co_await loop->run_blocking(std::move(stop_old));
  auto fresh = build_pipeline();
  pipeline = fresh;
  fresh->start();
  Section camera = cfg->section("camera");
  get_logger("edge.server")
      ->info("Pipeline restarted (capture {}x{} @ {} fps)", camera.at("width").dump(),
             camera.at("height").dump(), camera.at("fps").dump());
}

}  // namespace edge
