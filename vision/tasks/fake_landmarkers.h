// Scripted landmarkers for unit tests of the trackers.
//
// A test builds a script, queues results or errors on it, and hands the tracker the factory
// made from it. Every landmarker the factory creates plays the script's queue and records into
// it, so the test can inspect the options, frames and stamps after the tracker has taken the
// landmarker. The fakes keep the real calling contract (running mode, strictly increasing
// stamps, nothing after close) with the same error texts.
//
//   auto script = std::make_shared<vision::tasks::HandLandmarkerScript>();
//   script->push_result(result_with_one_hand);
//   script->push_error("inference failed");
//   HandTracker tracker(vision::tasks::fake_hand_landmarker_factory(script));
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vision/tasks/call_guard.h"
#include "vision/tasks/landmarkers.h"

namespace vision::tasks {

template <class Options, class Result>
class LandmarkerScript {
 public:
  struct Call {
    Image image;                          // a copy of the frame as it was passed
    std::optional<int64_t> timestamp_ms;  // empty for detect()
  };

  // Queues the outcome of one later detect call; with the queue empty a call returns an empty
  // result.
  void push_result(Result result) {
    std::lock_guard lock(_mutex);
    _queue.emplace_back(std::move(result));
  }
  void push_error(std::string message) {
    std::lock_guard lock(_mutex);
    _queue.emplace_back(Failure{std::move(message)});
  }
  // The next create call throws TaskError with this text (once).
  void fail_next_create(std::string message) {
    std::lock_guard lock(_mutex);
    _create_error = std::move(message);
  }
  // Every later close call throws TaskError with this text (after closing).
  void fail_close(std::string message) {
    std::lock_guard lock(_mutex);
    _close_error = std::move(message);
  }

  // Options of every create call, the failed ones included, in order.
  std::vector<Options> created() const {
    std::lock_guard lock(_mutex);
    return _created;
  }
  // Every detect call that reached a landmarker, refused ones included, in order.
  std::vector<Call> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  std::vector<int64_t> timestamps() const {
    std::lock_guard lock(_mutex);
    std::vector<int64_t> out;
    for (const Call& c : _calls) {
      if (c.timestamp_ms) out.push_back(*c.timestamp_ms);
    }
    return out;
  }
  int close_count() const {
    std::lock_guard lock(_mutex);
    return _close_count;
  }
  size_t pending() const {
    std::lock_guard lock(_mutex);
    return _queue.size();
  }

  // ---- used by the scripted landmarker ----

  void on_create(const Options& options) {
    std::lock_guard lock(_mutex);
    _created.push_back(options);
    if (_create_error) {
      std::string message = std::move(*_create_error);
      _create_error.reset();
      throw TaskError(message);
    }
  }
  void on_call(const Image& image, std::optional<int64_t> timestamp_ms) {
    std::lock_guard lock(_mutex);
    _calls.push_back(Call{image.clone(), timestamp_ms});
  }
  Result next() {
    std::lock_guard lock(_mutex);
    if (_queue.empty()) return Result{};
    Outcome outcome = std::move(_queue.front());
    _queue.pop_front();
    if (auto* failure = std::get_if<Failure>(&outcome)) throw TaskError(failure->message);
    return std::get<Result>(std::move(outcome));
  }
  void on_close() {
    std::lock_guard lock(_mutex);
    ++_close_count;
    if (_close_error) throw TaskError(*_close_error);
  }

 private:
  struct Failure {
    std::string message;
  };
  using Outcome = std::variant<Result, Failure>;

  mutable std::mutex _mutex;
  std::deque<Outcome> _queue;
  std::optional<std::string> _create_error;
  std::optional<std::string> _close_error;
  std::vector<Options> _created;
  std::vector<Call> _calls;
  int _close_count = 0;
};

template <class Base, class Options, class Result>
class ScriptedLandmarker : public Base {
 public:
  using Script = LandmarkerScript<Options, Result>;

  // Records the options on the script; throws when the script says creation fails.
  ScriptedLandmarker(std::shared_ptr<Script> script, const Options& options, std::string task)
      : _script(std::move(script)), _guard(std::move(task), options.running_mode) {
    _script->on_create(options);
  }

  Result detect(const Image& image) override {
    _script->on_call(image, std::nullopt);
    _guard.check_image();
    return _script->next();
  }
  Result detect_for_video(const Image& image, int64_t timestamp_ms) override {
    _script->on_call(image, timestamp_ms);
    _guard.check_video(timestamp_ms);
    return _script->next();
  }
  void close() override {
    _guard.close();
    _script->on_close();
  }

 private:
  std::shared_ptr<Script> _script;
  CallGuard _guard;
};

using PoseLandmarkerScript = LandmarkerScript<PoseLandmarkerOptions, PoseLandmarkerResult>;
using HandLandmarkerScript = LandmarkerScript<HandLandmarkerOptions, HandLandmarkerResult>;
using FaceLandmarkerScript = LandmarkerScript<FaceLandmarkerOptions, FaceLandmarkerResult>;

using FakePoseLandmarker =
    ScriptedLandmarker<PoseLandmarker, PoseLandmarkerOptions, PoseLandmarkerResult>;
using FakeHandLandmarker =
    ScriptedLandmarker<HandLandmarker, HandLandmarkerOptions, HandLandmarkerResult>;
using FakeFaceLandmarker =
    ScriptedLandmarker<FaceLandmarker, FaceLandmarkerOptions, FaceLandmarkerResult>;

inline PoseLandmarkerFactory fake_pose_landmarker_factory(
    std::shared_ptr<PoseLandmarkerScript> script) {
  return [script](const PoseLandmarkerOptions& options) -> std::unique_ptr<PoseLandmarker> {
    return std::make_unique<FakePoseLandmarker>(script, options, "pose landmarker");
  };
}
inline HandLandmarkerFactory fake_hand_landmarker_factory(
    std::shared_ptr<HandLandmarkerScript> script) {
  return [script](const HandLandmarkerOptions& options) -> std::unique_ptr<HandLandmarker> {
    return std::make_unique<FakeHandLandmarker>(script, options, "hand landmarker");
  };
}
inline FaceLandmarkerFactory fake_face_landmarker_factory(
    std::shared_ptr<FaceLandmarkerScript> script) {
  return [script](const FaceLandmarkerOptions& options) -> std::unique_ptr<FaceLandmarker> {
    return std::make_unique<FakeFaceLandmarker>(script, options, "face landmarker");
  };
}

}  // namespace vision::tasks
