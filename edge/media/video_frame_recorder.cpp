#include "edge/media/video_frame_recorder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/core/named_thread.h"

namespace edge {
namespace {

constexpr const char* kLogger = "edge.video_frame_recorder";
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::shared_ptr<spdlog::logger> logger() { return get_logger(kLogger); }

}  // namespace

// One take's file and queue, shared by the recorder and its writer thread.
// The queue closes when the take stops: a frame either got in before that,
// and so is written, or is refused.
struct VideoFrameRecorder::Take {
  cv::VideoWriter writer;
  FrameWriter write;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<cv::Mat> queue;
  bool closed = false;
  // The writer thread has ended.
  bool thread_done = false;
  // `stop` gave up waiting: the writer thread finishes the file itself.
  bool abandoned = false;

  enum class Put { queued, full, closed };
  Put put(cv::Mat frame) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return Put::closed;
      if (queue.size() >= MAX_QUEUE_SIZE) return Put::full;
      queue.push_back(std::move(frame));
    }
    cv.notify_one();
    return Put::queued;
  }

  // The next frame, waiting at most `timeout`; none on time-out or once closed.
  std::optional<cv::Mat> take_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, timeout, [this] { return closed || !queue.empty(); });
    if (closed || queue.empty()) return std::nullopt;
    cv::Mat frame = std::move(queue.front());
    queue.pop_front();
    return frame;
  }

  bool is_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }

  std::deque<cv::Mat> take_all() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(queue, {});
  }

  // Writes what is left in the queue, oldest first, and finishes the file.
  void finish() {
    std::deque<cv::Mat> rest = take_all();
    std::size_t written = 0;
    try {
      for (; written < rest.size(); ++written) write(writer, rest[written]);
    } catch (const std::exception& e) {
      logger()->error("Could not write the last {} queued frames: {}", rest.size() - written,
                      e.what());
    }
    writer.release();
  }
};

VideoFrameRecorder::VideoFrameRecorder()
    : VideoFrameRecorder(
          [](cv::VideoWriter& writer, const cv::Mat& frame) { writer.write(frame); }) {}

VideoFrameRecorder::VideoFrameRecorder(FrameWriter write, std::chrono::milliseconds join_timeout)
    : _write(std::move(write)), _join_timeout(join_timeout) {}

VideoFrameRecorder::~VideoFrameRecorder() { stop(); }

bool VideoFrameRecorder::is_recording() const { return _writer_open.load() && !_stop_event.load(); }

void VideoFrameRecorder::start(const std::string& path, double fps, int width, int height) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_writer_open.load()) throw RuntimeError("VideoFrameRecorder already recording");
  _path = path;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      _path.reset();
      throw FileError(ec.message() + ": '" + parent.string() + "'", ec, parent.string());
    }
  }
  auto take = std::make_shared<Take>();
  take->write = _write;
  take->writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                    cv::Size(width, height), true);
  if (!take->writer.isOpened()) {
    _path.reset();
    throw RuntimeError("Failed to open VideoWriter: " + path);
  }
  _take = take;
  _stop_event.store(false);
  _frame_count.store(0);
  _dropped_count.store(0);
  _writer_open.store(true);
  _thread = start_named_thread("VideoFrameRecorder", [take] { _write_loop(take); }, kLogger);
  logger()->info("Started: {} ({}x{} @ {}fps)", path, width, height, static_cast<long long>(fps));
}

bool VideoFrameRecorder::write_frame(const cv::Mat& frame) {
  std::shared_ptr<Take> take;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    take = _take;
  }
  if (!take || _stop_event.load()) return false;
  switch (take->put(frame.clone())) {
    case Take::Put::queued:
      _frame_count.fetch_add(1);
      return true;
    case Take::Put::full:
      _dropped_count.fetch_add(1);
      return false;
    case Take::Put::closed:
      break;
  }
  return false;
}

void VideoFrameRecorder::_write_loop(const std::shared_ptr<Take>& take) {
  try {
    while (true) {
      if (auto frame = take->take_for(kPollInterval)) {
        take->write(take->writer, *frame);
      } else if (take->is_closed()) {
        break;
      }
    }
  } catch (const std::exception& e) {
    // Frames now collect in the queue until the take stops; past its
    // capacity they are dropped and counted.
    logger()->error("Writer thread stopped writing: {}", e.what());
  }
  bool finish_here = false;
  {
    std::lock_guard<std::mutex> lock(take->mutex);
    take->thread_done = true;
    finish_here = take->abandoned;
  }
  take->cv.notify_all();
  // Once `stop` has given up waiting, the file is this thread's to finish.
  if (finish_here) take->finish();
}

std::optional<std::string> VideoFrameRecorder::stop() {
  std::lock_guard<std::mutex> whole_stop(_stop_mutex);
  std::shared_ptr<Take> take;
  std::thread thread;
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_take) return std::nullopt;
    take = _take;
    thread = std::move(_thread);
    path = _path;
  }
  _stop_event.store(true);
  take->close();

  bool ended = true;
  if (thread.joinable()) {
    std::unique_lock<std::mutex> lock(take->mutex);
    ended = take->cv.wait_for(lock, _join_timeout, [&] { return take->thread_done; });
    if (!ended) take->abandoned = true;
  }
  if (ended) {
    if (thread.joinable()) thread.join();
    take->finish();
  } else {
    // The writer may still be inside a write: neither the rest of the queue
    // nor the release can happen here while it uses the writer.
    thread.detach();
    logger()->error("Writer thread did not end within {} s; it finishes {} when it does",
                    py_float(_join_timeout.count() / 1000.0), path.value_or(""));
  }

  if (_dropped_count.load() != 0) {
    logger()->info("Stopped: {} frames written, {} dropped", _frame_count.load(),
                   _dropped_count.load());
  } else {
    logger()->info("Stopped: {} frames written", _frame_count.load());
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _take.reset();
    _path.reset();
    _writer_open.store(false);
  }
  return path;
}

}  // namespace edge
