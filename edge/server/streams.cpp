/*
 * Serves a latest-frame buffer as an endless multipart response. stream_handler binds a stream
 * kind to its buffer, and run_stream then loops for one connection: wait for a picture newer than
 * the last one sent, put part_head before it, write it, yield. The buffer's connection count is
 * raised once the response head is out and lowered when the loop ends.
 */
#include "edge/server/streams.h"

#include <cmath>

#include "edge/core/text.h"
#include "web/async.h"

namespace edge {

namespace {

constexpr double kLongestWait = 2.0;
constexpr auto kPauseAfterEmptyWait = std::chrono::milliseconds(10);

}  // namespace

std::string part_head(StreamKind kind, const std::string& picture, double ts) {
  std::string head;
  switch (kind) {
    case StreamKind::diagnostic:
      head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
      break;
    case StreamKind::camera_setup:
    case StreamKind::content_camera:
      head = "--frame\r\nContent-Type: image/jpeg\r\nX-Timestamp: ";
      break;
    case StreamKind::body_mask:
      head = "--frame\r\nContent-Type: image/png\r\nX-Timestamp: ";
      break;
  }
  if (kind != StreamKind::diagnostic) {
    // The stamp goes out in whole milliseconds: a ts of 12.3456 s becomes 12346.
    head += std::to_string(std::llround(ts * 1000.0));
    head += "\r\nContent-Length: ";
  }
  // The length covers the picture's bytes alone, not the CR LF that follows them.
  head += std::to_string(picture.size());
  head += "\r\n\r\n";
  return head;
}

namespace {

web::Task<web::Response> run_stream(web::Request& request, StreamKind kind,
                                    std::shared_ptr<DiagnosticJPEG> buffer,
                                    std::shared_ptr<MaskMode> mask_mode) {
  if (kind == StreamKind::body_mask) {
    std::string mode = request.query_value("mode").value_or("clean");
    if (mode != "clean" && mode != "raw") {
      co_return web::Response::text(400, "mode must be clean or raw, not " + py_repr(mode));
    }
    // The mode is shared by the mask viewers, so the newest request changes it for those already
    // connected too.
    mask_mode->set(mode == "raw" ? MaskMode::Value::raw : MaskMode::Value::clean);
  }
  web::Response resp(200);
  resp.headers.set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
  resp.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  resp.headers.set("Connection", "keep-alive");
  bool started = co_await resp.prepare(request);
  if (!started) co_return resp;

  // Counted from the head on; uncounted exactly once however the loop ends
  // (a failed write, an error, a cancellation, or a loop torn down).
  buffer->add_connection();
  struct Uncount {
    DiagnosticJPEG* buffer;
    ~Uncount() {
      if (buffer) buffer->remove_connection();
    }
  } uncount{buffer.get()};

  double last_ts = 0.0;
  for (;;) {
    auto [picture, ts] = co_await buffer->get(last_ts, kLongestWait);
    // An empty wait sends nothing and keeps last_ts; the short pause stops the loop from spinning
    // if get() returns at once.
    if (!picture) {
      co_await web::sleep(kPauseAfterEmptyWait);
      continue;
    }
    last_ts = ts;
    std::string part = part_head(kind, *picture, ts);
    part.reserve(part.size() + picture->size() + 2);
    part += *picture;
    part += "\r\n";
    bool written = co_await resp.write(part);
    if (!written) break;
    co_await web::yield();
  }
  buffer->remove_connection();
  // Disarms the guard, which would otherwise lower the count a second time when the coroutine
  // ends.
  uncount.buffer = nullptr;
  co_await resp.write_eof();
  co_return resp;
}

}  // namespace

web::Handler stream_handler(StreamKind kind, std::shared_ptr<DiagnosticJPEG> buffer,
                            std::shared_ptr<MaskMode> mask_mode) {
  return [kind, buffer = std::move(buffer),
          mask_mode = std::move(mask_mode)](web::Request& request) -> web::Task<web::Response> {
    co_return co_await run_stream(request, kind, buffer, mask_mode);
  };
}

}  // namespace edge
