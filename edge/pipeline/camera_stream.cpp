#include "edge/pipeline/camera_stream.h"

#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// libjpeg's headers need <cstdio> before them, and jerror.h needs jpeglib.h.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/text.h"
#include "edge/media/mirror.h"
#include "edge/media/thread_priority.h"

namespace edge {

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// libjpeg reports an error by calling error_exit, which must not return.
// Ours jumps back to the setjmp in compress_picture; nothing between the two
// has a destructor, so the jump skips none, and the caller turns the message
// into an exception.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void trap_error(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  std::longjmp(trap->jump, 1);
}

// Warnings (a corrupt input cannot happen on the compress side) stay quiet
// rather than go to stderr.
void quiet_message(j_common_ptr) {}

// The compressed bytes go into a vector that keeps its capacity from frame
// to frame; it grows by doubling when a picture needs more.
struct VectorDestination {
  jpeg_destination_mgr mgr;
  std::vector<unsigned char>* bytes;
};

constexpr std::size_t kFirstBufferBytes = 64 * 1024;

bool resize_bytes(std::vector<unsigned char>& bytes, std::size_t n) noexcept {
  try {
    bytes.resize(n);
    return true;
  } catch (...) {
    return false;
  }
}

VectorDestination& destination_of(j_compress_ptr cinfo) {
  return *reinterpret_cast<VectorDestination*>(cinfo->dest);
}

void start_bytes(j_compress_ptr cinfo) {
  VectorDestination& d = destination_of(cinfo);
  const std::size_t n =
      d.bytes->capacity() > kFirstBufferBytes ? d.bytes->capacity() : kFirstBufferBytes;
  if (!resize_bytes(*d.bytes, n)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d.mgr.next_output_byte = d.bytes->data();
  d.mgr.free_in_buffer = d.bytes->size();
}

// Called when the whole buffer is full.
boolean more_bytes(j_compress_ptr cinfo) {
  VectorDestination& d = destination_of(cinfo);
  const std::size_t used = d.bytes->size();
  if (!resize_bytes(*d.bytes, used * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d.mgr.next_output_byte = d.bytes->data() + used;
  d.mgr.free_in_buffer = d.bytes->size() - used;
  return TRUE;
}

void finish_bytes(j_compress_ptr cinfo) {
  VectorDestination& d = destination_of(cinfo);
  d.bytes->resize(d.bytes->size() - d.mgr.free_in_buffer);
}

// One compress object for the worker's life, with its row buffer, its
// scaled picture and its output bytes, each reused from frame to frame.
class StreamEncoder {
 public:
  explicit StreamEncoder(int quality) : _quality(quality) {
    _cinfo.err = jpeg_std_error(&_trap.mgr);
    _trap.mgr.error_exit = trap_error;
    _trap.mgr.output_message = quiet_message;
    _dest.mgr.init_destination = start_bytes;
    _dest.mgr.empty_output_buffer = more_bytes;
    _dest.mgr.term_destination = finish_bytes;
    _dest.bytes = &_bytes;
  }
  ~StreamEncoder() {
    if (_created) jpeg_destroy_compress(&_cinfo);
  }
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // The frame scaled to `width` (see stream_picture_size), mirrored and
  // compressed: baseline, 4:2:0, the standard tables at the quality given.
  const std::vector<unsigned char>& encode(const cv::Mat& frame, int width) {
    if (frame.type() != CV_8UC3 || frame.dims != 2) {
      throw RuntimeError("the camera frame is not an 8-bit three-channel picture");
    }
    const cv::Size size = stream_picture_size(frame.size(), width);
    const cv::Mat* picture = &frame;
    if (size != frame.size()) {
      cv::resize(frame, _scaled, size, 0, 0, cv::INTER_AREA);
      picture = &_scaled;
    }
    _row.resize(static_cast<std::size_t>(picture->cols) * 3);
    if (!compress_picture(picture->data, picture->step[0], picture->cols, picture->rows)) {
      // The text operators know from the stream's earlier encoder; libjpeg's
      // own words follow it.
      throw RuntimeError(std::string("cv2.imencode failed on the camera frame (") + _trap.message +
                         ")");
    }
    return _bytes;
  }

 private:
  // False after a libjpeg error, its text in _trap.message. Only plain data
  // lives in this frame and in the callbacks libjpeg makes from it.
  bool compress_picture(const unsigned char* data, std::size_t step, int cols, int rows) {
    if (setjmp(_trap.jump)) {
      if (_created) jpeg_abort_compress(&_cinfo);
      return false;
    }
    if (!_created) {
      jpeg_create_compress(&_cinfo);
      _created = true;
    }
    _cinfo.dest = &_dest.mgr;
    _cinfo.image_width = static_cast<JDIMENSION>(cols);
    _cinfo.image_height = static_cast<JDIMENSION>(rows);
    _cinfo.input_components = 3;
    _cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&_cinfo);
    jpeg_set_quality(&_cinfo, _quality, TRUE);
    jpeg_start_compress(&_cinfo, TRUE);
    JSAMPROW row = _row.data();
    while (_cinfo.next_scanline < _cinfo.image_height) {
      mirror_row_bgr(data + step * _cinfo.next_scanline, row, cols);
      jpeg_write_scanlines(&_cinfo, &row, 1);
    }
    jpeg_finish_compress(&_cinfo);
    return true;
  }

  int _quality;
  ErrorTrap _trap{};
  jpeg_compress_struct _cinfo{};
  VectorDestination _dest{};
  bool _created = false;
  std::vector<unsigned char> _bytes;
  std::vector<unsigned char> _row;
  cv::Mat _scaled;
};

}  // namespace

cv::Size stream_picture_size(cv::Size frame, int width) {
  if (width <= 0 || width >= frame.width) return frame;
  const auto height = static_cast<int>(round_half_even_int(
      static_cast<double>(frame.height) * width / static_cast<double>(frame.width)));
  return {width, height};
}

CameraStreamWorker::CameraStreamWorker(FrameSink on_frame, int stream_width, int quality)
    : _on_frame(std::move(on_frame)), _width(stream_width), _quality(quality) {
  _thread = start_named_thread("CameraStreamEncode", [this] { run(); });
}

CameraStreamWorker::~CameraStreamWorker() {
  stop();
  if (_thread.joinable()) _thread.join();
}

void CameraStreamWorker::submit(const cv::Mat& frame, std::int64_t ts_ms) {
  if (_failed.load()) return;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pending) _dropped.fetch_add(1);
    _pending.emplace(frame, ts_ms);
  }
  _cv.notify_one();
}

void CameraStreamWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _running.store(false);
  }
  _cv.notify_all();
}

void CameraStreamWorker::run() {
  run_this_thread_below_normal();
  StreamEncoder encoder(_quality);
  while (true) {
    std::pair<cv::Mat, std::int64_t> item;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cv.wait(lock, [this] { return _pending.has_value() || !_running.load(); });
      if (!_running.load()) return;
      item = std::move(*_pending);
      _pending.reset();
    }
    try {
      const double t0 = now_s();
      const std::vector<unsigned char>& jpeg = encoder.encode(item.first, _width);
      _last_ms.store((now_s() - t0) * 1000.0);
      _on_frame(jpeg, item.second);
    } catch (...) {
      _failed.store(true);
      _running.store(false);
      get_logger("edge.camera_stream")
          ->error(
              "Camera stream worker stopped: {}. The camera stream will deliver no more frames "
              "until the app restarts.\n{}",
              exception_message(std::current_exception()),
              describe_exception(std::current_exception()));
      return;
    }
  }
}

}  // namespace edge
