// The four multipart picture streams: one endless
// "multipart/x-mixed-replace; boundary=frame" response per connection, each
// part the newest picture of the stream's latest-frame buffer.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "edge/server/frame_buffer.h"
#include "web/http.h"

namespace edge {

enum class StreamKind { diagnostic, camera_setup, content_camera, body_mask };

// The silhouette mode the newest mask viewer asked for; written on the loop,
// read whole by the mask encoder thread.
class MaskMode {
 public:
  enum class Value { clean, raw };
  void set(Value v) { _value.store(v); }
  Value get() const { return _value.load(); }
  // "clean" or "raw".
  std::string text() const { return get() == Value::raw ? "raw" : "clean"; }

 private:
  std::atomic<Value> _value{Value::clean};
};

// The head of one part: "--frame", the type, the stamp (not for the
// diagnostic stream) and the length, each line ended by CR LF, then the empty
// line; the picture and a CR LF follow it.
std::string part_head(StreamKind kind, const std::string& picture, double ts);

// The handler of one stream. `mask_mode` only for the body mask.
web::Handler stream_handler(StreamKind kind, std::shared_ptr<DiagnosticJPEG> buffer,
                            std::shared_ptr<MaskMode> mask_mode = nullptr);

}  // namespace edge
