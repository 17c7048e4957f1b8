/*
 * Builds the pipeline from its settings, runs the frame loop and shuts everything down in order.
 * `EdgePipeline` is a thin shell over a shared `PipelineCore`: the core starts the frame thread,
 * which in turn starts the capture and body threads, and each of them holds the core until it
 * ends. Every pass of the loop takes the newest published frame and gives it either to the
 * recording or to the processing. `stop` ends the frame loop first, then the pools, sinks and
 * other threads, and closes only what no unfinished thread may still use.
 */
#include "edge/pipeline/pipeline.h"

#include <chrono>
#include <opencv2/core/utility.hpp>
#include <thread>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/named_thread.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/media/thread_priority.h"
#include "edge/pipeline/fine_timer.h"
#include "edge/pipeline/pipeline_internal.h"

namespace edge {

namespace {

// Applies to each of the three joins in `stop` in turn, so together they can take 15 s. The
// warning there names the 5 s in its text and has to change with it.
constexpr auto kJoinTimeout = std::chrono::milliseconds(5000);
// How long `stop` lets an inference that came too late for its frame finish
// before it decides whether the model it uses may be closed.
constexpr auto kPoolDrainTimeout = std::chrono::milliseconds(1000);

// Waits without fetching the result, so a task that threw counts as ended and its exception is not
// raised here.
template <typename T>
bool ends_within(const std::shared_future<T>& fut, std::chrono::milliseconds limit) {
  return fut.wait_for(limit) == std::future_status::ready;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The configured height is the base for the settings given as fractions of the frame height, so it
// is needed before any camera has been opened.
int capture_height(const EdgeConfig& cfg) {
  return SettingsReader(cfg.section("camera").get(), "camera").integer("height");
}

// `gesture` is the one section that is converted on the way; the others are handed on as they
// stand in the settings.
EngineSettings engine_settings(const EdgeConfig& cfg, bool diagnostics_enabled) {
  EngineSettings s;
  s.pose_gate = cfg.section("pose_gate").get();
  s.cursor = cfg.section("cursor").get();
  s.click = cfg.section("click").get();
  s.gesture = convert_gesture_config(cfg.section("gesture").get(), capture_height(cfg));
  s.project_root = cfg.project_path("");
  s.diagnostics_enabled = diagnostics_enabled;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void RateWindow::append(double t) {
  // Keeps the newest `_capacity` stamps. `rate` takes the first and the last as the span, so
  // stamps have to be added in rising order.
  std::lock_guard<std::mutex> lock(_mutex);
  _stamps.push_back(t);
  while (_stamps.size() > _capacity) _stamps.pop_front();
}

std::vector<double> RateWindow::copy() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return {_stamps.begin(), _stamps.end()};
}

// Counts intervals and not stamps: 31 stamps over 1.0 s are 30 intervals, so 30 per second. Fewer
// than two stamps or a span of zero give 0. The current time plays no part, so the value stays
// where it was when stamps stop coming.
double RateWindow::rate() const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_stamps.size() < 2) return 0.0;
  const double span = _stamps.back() - _stamps.front();
  return span > 0.0 ? static_cast<double>(_stamps.size() - 1) / span : 0.0;
}

// Falls to 0 once stamps stop coming, unlike `rate`. A stamp exactly 1.0 s old still counts, and
// the result cannot exceed the capacity of the window.
double RateWindow::count_within_second(double now) const {
  std::lock_guard<std::mutex> lock(_mutex);
  double n = 0.0;
  for (double t : _stamps) {
    if (now - t <= 1.0) n += 1.0;
  }
  return n;
}

// The thread's own closure can hold the last reference to the slot's owner, and then this runs on
// that very thread. A thread cannot join itself, so it is detached in that case.
ThreadSlot::~ThreadSlot() {
  std::lock_guard<std::mutex> lock(_thread_mutex);
  if (!_thread.joinable()) return;
  if (_thread.get_id() == std::this_thread::get_id()) {
    _thread.detach();
  } else {
    _thread.join();
  }
}

void ThreadSlot::start(const std::string& name, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(_thread_mutex);
  // Set before the thread exists, so a `join_for` that follows does not take the slot for one that
  // was never started.
  _state.store(kRunning);
  // The mutex and the condition are shared with the thread, so they stay valid for its last
  // notification whatever happens to the slot.
  auto shared = _shared;
  auto* state = &_state;
  // The slot lives as long as the body's owner, which the body keeps alive.
  _thread = start_named_thread(name, [body = std::move(body), shared, state] {
    // The end is marked by a destructor, so it is also marked when an exception unwinds through
    // the body. It runs while the closure still holds the owner, which keeps the `state` pointer
    // valid.
    struct Ended {
      std::shared_ptr<Shared> shared;
      std::atomic<int>* state;
      ~Ended() {
        {
          // Taken around the store so that a `join_for` between its check and its wait cannot miss
          // the end.
          std::lock_guard<std::mutex> lock(shared->mutex);
          state->store(kEnded);
        }
        shared->cv.notify_all();
      }
    } ended{shared, state};
    body();
  });
}

// `std::thread` has no join with a time limit, so this waits for the end mark first and joins only
// once it is set. On a timeout the thread is detached and runs on with its hold on the owner;
// false tells the caller to leave alone what it uses.
bool ThreadSlot::join_for(std::chrono::milliseconds timeout) {
  if (_state.load() == kNone) return true;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(_shared->mutex);
    ended = _shared->cv.wait_for(lock, timeout, [this] { return _state.load() == kEnded; });
  }
  std::lock_guard<std::mutex> lock(_thread_mutex);
  // An earlier call has already joined or detached the thread, so only the state is reported.
  if (!_thread.joinable()) return ended;
  if (ended) {
    _thread.join();
  } else {
    _thread.detach();
  }
  return ended;
}

// Replaces the three size fractions with pixel sizes for one frame height and keeps every other
// key. The given section is not changed.
ojson convert_roi_config(const ojson& roi, int frame_h) {
  SettingsReader s(roi, "roi");
  ojson out = roi;
  const auto px = [&](const char* key) {
    return static_cast<int>(frac_of_height_px(s.number(key), frame_h));
  };
  // The order matters: the smallest size is raised to `MIN_HAND_CROP_PX` first, and the largest is
  // then raised to the smallest. If the settings work out at a smallest size of 200 and a largest
  // of 150, both become 200, so the range is never reversed.
  const int acquiring = std::max(MIN_HAND_CROP_PX, px("acquiring_size_frac"));
  const int min_size = std::max(MIN_HAND_CROP_PX, px("min_size_frac"));
  const int max_size = std::max(min_size, px("max_size_frac"));
  out.erase("acquiring_size_frac");
  out.erase("min_size_frac");
  out.erase("max_size_frac");
  out["acquiring_size_px"] = acquiring;
  out["min_size_px"] = min_size;
  out["max_size_px"] = max_size;
  return out;
}

// Works like `convert_roi_config` for a single key, but the result stays a double, where the crop
// sizes are cut to whole pixels.
ojson convert_gesture_config(const ojson& gesture, int frame_h) {
  SettingsReader s(gesture, "gesture");
  ojson out = gesture;
  const double px_s = frac_of_height_px_f(s.number("wrist_descent_frac_s"), frame_h);
  out.erase("wrist_descent_frac_s");
  out["wrist_descent_px_s"] = px_s;
  return out;
}

// ---------------------------------------------------------------- construction

namespace {

// Fills only the hooks the caller left empty, so a test can replace the clock or the camera and
// keep the rest. `on_frame_done` is not filled in, which is why `_frame_pass` checks it before
// calling.
PipelineEnv complete(PipelineEnv env) {
  PipelineEnv product = PipelineEnv::from_environment();
  if (!env.open) env.open = product.open;
  if (!env.enumerate) env.enumerate = product.enumerate;
  if (!env.probe.open) env.probe.open = product.probe.open;
  if (!env.probe.monotonic) env.probe.monotonic = monotonic_seconds;
  if (!env.pose_factory) env.pose_factory = vision::tasks::default_pose_landmarker_factory();
  if (!env.hand_factory) env.hand_factory = vision::tasks::default_hand_landmarker_factory();
  if (!env.face_factory) env.face_factory = vision::tasks::default_face_landmarker_factory();
  if (!env.monotonic) env.monotonic = monotonic_seconds;
  if (!env.wall_ms) env.wall_ms = wall_clock_ms;
  if (!env.sleep) env.sleep = sleep_seconds;
  return env;
}

}  // namespace

// `_real_sleep` has to look at `env.sleep` before `complete` takes `env` over, because afterwards
// the hook is never empty. Missing callbacks become functions that do nothing, so the loop can
// call them unchecked, and a missing `wants_diagnostics` answers no.
PipelineCore::PipelineCore(const EdgeConfig& cfg, OnBroadcast on_broadcast, OnClick on_click,
                           OnGesture on_gesture, OnCursorMove on_cursor_move,
                           WantsDiagnostics wants_diagnostics, PipelineEnv env)
    : _log(get_logger("edge.pipeline")),
      _real_sleep(!env.sleep),
      _env(complete(std::move(env))),
      _cfg(cfg),
      _cfg_raw(cfg.raw_source()),
      _on_broadcast(on_broadcast ? std::move(on_broadcast) : OnBroadcast([](const ojson&) {})),
      _on_click(on_click ? std::move(on_click) : OnClick([](double, double) {})),
      _on_gesture(on_gesture ? std::move(on_gesture) : OnGesture([](const std::string&) {})),
      _on_cursor_move(on_cursor_move ? std::move(on_cursor_move)
                                     : OnCursorMove([](double, double) {})),
      _wants_diagnostics(wants_diagnostics ? std::move(wants_diagnostics)
                                           : WantsDiagnostics([] { return false; })),
      _diagnostics_enabled(
          SettingsReader(cfg.section("diagnostics").get(), "diagnostics").truth("enabled")),
      _roi_cfg(convert_roi_config(cfg.section("roi").get(), capture_height(cfg))),
      _hand_follow_cfg(cfg.section("hand_follow")),
      _face_cfg(cfg.section("face")),
      _setup_cfg(cfg.section("camera_setup")),
      _brightness_threshold(
          SettingsReader(*cfg.raw(), "settings").number("lighting_brightness_threshold")),
      _setup_interval_ms(
          static_cast<int>(SettingsReader(cfg.section("camera_setup").get(), "camera_setup")
                               .number("stream_throttle_ms"))),
      _setup_jpeg_quality(
          static_cast<int>(SettingsReader(cfg.section("camera_setup").get(), "camera_setup")
                               .number("jpeg_quality"))),
      _broadcast(
          BroadcastTuning::from(SettingsReader(cfg.section("broadcast").get(), "broadcast"))),
      _limits(PipelineTuning::from(SettingsReader(cfg.section("pipeline").get(), "pipeline"))),
      _roi_tuning(RoiTuning::from(SettingsReader(_roi_cfg, "roi"))),
      _roi(_roi_tuning),
      _face_follow(cfg.section("face").get()),
      _engines(engine_settings(cfg, _diagnostics_enabled)),
      _broadcaster(_broadcast, [this] { return _diagnostics_enabled && _wants_diagnostics(); }),
      _osc_output(_cfg_raw, _env.monotonic),
      _ptz_follower(cfg.section("ptz").get(), cfg.section("camera_intrinsics").get(), _cfg_raw),
      _capture(cfg, _env, _stop_event,
               PtzControl::FollowHooks{[this](double pan, double tilt, double zoom) {
                                         _ptz_follower.notify_moved(pan, tilt, zoom);
                                       },
                                       [this] { return _ptz_follower.last_reason(); }},
               [this](const cv::Mat& frame, std::int64_t ts) {
                 // Runs on the capture thread for every frame. Holding the loaded set keeps its
                 // worker alive through `submit` even if another thread swaps the sinks meanwhile,
                 // and asking for consumers first avoids encoding pictures nobody takes.
                 const auto sinks = _sinks.load();
                 if (sinks->camera_worker && sinks->camera_has_consumers &&
                     sinks->camera_has_consumers()) {
                   sinks->camera_worker->submit(frame, ts);
                 }
               }),
      _body_thread(BodyThread::Parts{_env, _cfg, _cfg_raw, _stop_event, _on_broadcast, _broadcaster,
                                     _osc_output, _sinks, _capture, _roi_cfg,
                                     [this] {
                                       // Loads the hand models on demand, for the case that
                                       // `_startup` left them out. `_load_hands` loads all
                                       // trackers together, so asking one of them is enough.
                                       if (!_hand->initialized()) _load_hands();
                                     }},
                   _limits) {
  // Objects in the order their settings are read; the body detector first
  // built is replaced by the GPU one when that backend is configured.
  const double cache_ms = _roi_tuning.crop.follow.ttl_ms;
  _hand = std::make_shared<HandTracker>(_env.hand_factory, cache_ms);
  // Each side gets its own tracker and crop follower, so what one hand leaves behind in them does
  // not mix with the other.
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    _hands_body[side] = std::make_shared<HandTracker>(_env.hand_factory, cache_ms);
    _hand_follow[side] = std::make_unique<CropFollower>(_roi_tuning.crop);
  }
  _hand_pool = std::make_unique<WorkerPool>("hand-inf", 2);
  _face_tracker = std::make_shared<FaceTracker>(_env.face_factory);
  // The install root is the working directory of the product; naming it
  // keeps tests and tools that run elsewhere on the same file.
  if (!_face_tracker->initialize(cfg.project_path("models/face_landmarker.task"))) {
    // A face model that does not load stops the construction, before any thread has been started.
    // The hand models are loaded later, on the frame thread.
    throw RuntimeError("face model failed to load: models/face_landmarker.task");
  }
  _face_pool = std::make_unique<WorkerPool>("face-inf", 1);
  _body_thread.build_configured_backend();
  // From here on `_sinks.load()` gives at least an empty set; the capture callback uses it without
  // a null check.
  _sinks.emplace();
}

PipelineCore::~PipelineCore() = default;

// ---------------------------------------------------------------- lifecycle

void PipelineCore::start() {
  // The pipeline's own image steps (a colour conversion of a frame or a crop,
  // a mirror, a resize) take a millisecond or two on one core. Split over
  // OpenCV's pool they wait for its slowest worker, and on a busy machine
  // that is one that lost its core for a whole timeslice.
  cv::setNumThreads(1);
  _fine_timer = request_fine_timer(*_log);
  _stop_event.clear();
  // The heartbeats start at the present. Left at 0, the first frame would see a body age equal to
  // the whole monotonic time and report a stall.
  const double now = _env.monotonic();
  _capture._hb_capture.store(now);
  _body_thread._hb_body.store(now);
  _hb_main.store(now);
  _started_s.store(now);
  _started.store(true);
  // The thread holds the core until `_run` returns, so the core must be owned by a shared pointer;
  // `EdgePipeline` creates it with `make_shared`.
  auto self = shared_from_this();
  _thread.start("EdgePipeline", [self] { self->_run(); });
  _log->info("Edge pipeline started");
}

void PipelineCore::stop() {
  // Only the first call does the work. The destructor of `EdgePipeline` calls this too, so an
  // explicit stop before it is fine.
  if (_stopped.exchange(true)) return;
  // True from the outset, so a pipeline that was never started counts as ended and still closes
  // its models below.
  bool main_done = true, capture_done = true, body_done = true;
  if (_started.load()) {
    _stop_event.set();
    // The frame loop goes first, because it hands tasks to the pools and starts the capture and
    // body threads in `_startup`.
    main_done = _thread.join_for(kJoinTimeout);
  }
  // With the frame loop ended no new task reaches the pools; a task still in
  // progress finishes on its own.
  _hand_pool->shutdown();
  _face_pool->shutdown();
  {
    std::lock_guard<std::mutex> lock(_wiring_mutex);
    std::shared_ptr<const SinkSet> sinks = _sinks.load();
    if (sinks->mask_worker) sinks->mask_worker->stop();
    if (sinks->camera_worker) sinks->camera_worker->stop();
    // Other threads may hold the published set, so it is not edited. A copy without the workers
    // takes its place, and a thread still using the old set keeps those workers alive until it
    // lets go.
    auto next = std::make_shared<SinkSet>(*sinks);
    next->mask_worker.reset();
    next->camera_worker.reset();
    _sinks.store(next);
  }
  if (_started.load()) {
    capture_done = _capture.join_for(kJoinTimeout);
    body_done = _body_thread.join_for(kJoinTimeout);
  }
  if (_fine_timer) release_fine_timer(*_log);
  // With the frame loop ended, the only tasks that may still run are those
  // whose results came too late for their frames.
  bool hands_idle = main_done;
  if (main_done) {
    // The future lists belong to the frame thread and are read only after it has ended. `&=` does
    // not short-circuit, so every late task gets its own wait of up to 1 s, even after one has
    // failed to finish.
    for (const auto& [side, fut] : _late_hands) hands_idle &= ends_within(fut, kPoolDrainTimeout);
  }
  const bool face_idle = main_done && (!_late_face || ends_within(*_late_face, kPoolDrainTimeout));

  // What a thread that did not end still uses stays with it (and goes with
  // the core when that thread lets go of it).
  if (capture_done) _capture._release_cap();
  // Needs both threads to have ended: the frame thread initializes the detector in `_startup`, and
  // the body thread uses it afterwards.
  if (main_done && body_done) _body_thread.close_detector();
  if (hands_idle) {
    _hand->close();
    for (auto& [side, tracker] : _hands_body) tracker->close();
  }
  if (face_idle) _face_tracker->close();
  std::string stuck;
  for (const auto& [done, name] :
       {std::pair{main_done, "EdgePipeline"}, std::pair{capture_done, "CameraCapture"},
        std::pair{body_done, "BodyDetector"}}) {
    // Joins the names of the threads that did not end, for example "EdgePipeline, CameraCapture".
    if (!done) stuck += (stuck.empty() ? "" : ", ") + std::string(name);
  }
  if (!stuck.empty()) {
    _log->warn(
        "Edge pipeline stop: {} did not end within 5 s; its camera and models are left to it",
        stuck);
  }
  _log->info("Edge pipeline stopped");
}

// Runs on the frame thread, so `start` returns without waiting for the models. The capture starts
// first, and the camera can open while the models are still loading.
void PipelineCore::_startup() {
  _stage = "start-up";
  _capture.start(shared_from_this());
  _log->info("Capture thread started");

  _body_thread.initialize();
  // With the rtmw backend the hand models stay unloaded until the body thread's hook asks for
  // them.
  if (!_body_thread.rtmw()) _load_hands();
  // Loading can take a while; a stop that came in the meantime must not start the body thread any
  // more.
  if (_stop_event.is_set()) return;
  _body_thread.start(shared_from_this());
  const auto mode = _capture._cam_mode.load();
  _log->info("Edge pipeline running — camera {} @ {}x{}", _capture.camera_index(), mode->width,
             mode->height);
}

// Every tracker is initialized from the same file, the common one and the one for each side.
void PipelineCore::_load_hands() {
  const std::string model = _cfg.project_path("models/hand_landmarker.task");
  _hand->initialize(model);
  for (auto& [side, tracker] : _hands_body) tracker->initialize(model);
}

void PipelineCore::_run() {
  try {
    _startup();
  } catch (...) {
    // A failed start-up is not retried. The reason is stored before the exception goes on and ends
    // the loop's thread.
    _main_error.emplace(describe_exception(std::current_exception()));
    throw;
  }
  // The cursor's own work goes before the rest of a busy machine; raised only
  // now, so the threads started above (the body thread, the models' pools)
  // keep their normal priority.
  if (run_this_thread_above_normal()) {
    _log->info("Frame loop and capture run above normal priority");
  } else {
    _log->info("Frame loop and capture run at normal priority (raising it is not permitted)");
  }
  // The starting point for the first loop interval. The two stamps at 0 mean that no frame has
  // been processed and no status sent yet, so the first pass sends a status at once.
  double last_loop = _env.monotonic();
  std::int64_t last_processed_ts = 0;
  std::int64_t last_status_ts = 0;
  while (!_stop_event.is_set()) {
    try {
      _frame_pass(last_processed_ts, last_loop, last_status_ts);
    } catch (...) {
      // Single failures are survived and a processed frame resets the count. With a limit of 3,
      // two failures and a good frame start again from 0, while three failures without a good
      // frame between them end the loop. A pass that finds no new frame leaves the count as it is.
      ++_failed_passes;
      const std::string why = describe_exception(std::current_exception());
      _main_error.emplace(why);
      _log->error("Frame loop pass failed at {}: {}", _stage, why);
      if (_failed_passes >= _limits.max_failed_passes) {
        _log->error("Frame loop failed on {} passes in a row; it ends", _failed_passes);
        throw;
      }
    }
  }
}

// One turn of the loop: a status when due, then the newest frame if there is one. The three
// references carry the state from one turn to the next; they are updated before the work that may
// throw, so a failed pass is not repeated with the same frame.
void PipelineCore::_frame_pass(std::int64_t& last_processed_ts, double& last_loop,
                               std::int64_t& last_status_ts) {
  _stage = "frame read";
  _hb_main.store(_env.monotonic());
  const std::int64_t now_ms = _env.wall_ms();
  // Stands before the check for a frame, so the status goes out about once a second even when the
  // camera delivers nothing. The time is noted before the callback, so one that throws is tried
  // again a second later and not on the next pass.
  if (now_ms - last_status_ts >= 1000) {
    _stage = "status";
    last_status_ts = now_ms;
    _on_broadcast(_broadcaster.build_status_direct(_capture.camera_ok(), _lighting_ok.load(),
                                                   _capture.ptz().state() != nullptr, now_ms));
  }
  const double t_pre_read = _env.monotonic();
  std::shared_ptr<const StampedFrame> snap = _capture.latest();
  if (!snap || snap->ts_ms == last_processed_ts) {
    // At most 2 ms, ended by the next frame.
    if (_real_sleep) {
      // Wakes as soon as a frame is published. An injected sleep is used instead when there is
      // one, because this wait runs on real time and would bypass a simulated clock.
      _capture.wait_for_frame_after(last_processed_ts, 0.002);
    } else {
      _env.sleep(0.002);
    }
    return;
  }
  // Marked as processed before the work starts: a frame that makes the processing throw is
  // skipped, not tried again.
  last_processed_ts = snap->ts_ms;
  const double t_post_read = _env.monotonic();
  // Measures how long it took to pick up the published frame, not the read from the device, which
  // happens on the capture thread.
  const double cam_read_ms = (t_post_read - t_pre_read) * 1000.0;

  const double body_age = t_post_read - _body_thread._hb_body.load();
  const bool stalled = body_age > 3.0;
  // The flag makes this one message when the stall begins and one when it ends; without it every
  // frame would repeat the error.
  if (stalled && !_body_stall_logged) {
    _body_stall_logged = true;
    _log->error(
        "BODY THREAD STALLED: no cycle for {}s on backend {}. The body data, the avatar stream "
        "and the silhouette are all stopped.",
        fixed(body_age, 1), _body_thread.backend());
  } else if (!stalled && _body_stall_logged) {
    _body_stall_logged = false;
    _log->info("Body thread running again on backend {}", _body_thread.backend());
  }

  // `last_loop` moves only on passes that have a frame, so this is the time between processed
  // frames and includes the short waits between them.
  const double loop_interval_ms = (t_pre_read - last_loop) * 1000.0;
  last_loop = t_pre_read;
  std::int64_t ts = snap->ts_ms;
  // Landmark models that run on video need stamps that rise strictly, and the wall clock can be
  // set back. After 1000, a frame stamped 990 is passed on as 1001; its own stamp travels beside
  // it as `snap->ts_ms`.
  if (ts <= _last_mp_ts) ts = _last_mp_ts + 1;
  _last_mp_ts = ts;
  _processing_published_s = snap->published_s;

  // Read once, so a recording that starts or stops during the pass cannot change how this frame is
  // treated.
  const bool recording = _recording_mode.on();
  if (recording) {
    _stage = "recording";
    _handle_recording_frame(snap->frame, snap->ts_ms);
  } else {
    // Frames of a recording skip this step, so nothing is tracked from them.
    _process_frame(snap->frame, ts, cam_read_ms, loop_interval_ms, snap->ts_ms);
  }
  // Reached only when the frame went through without an exception, so the count, the rate and the
  // time of the last processed frame leave failed passes out.
  _frame_count.fetch_add(1);
  const double done = _env.monotonic();
  _fps_timestamps.append(done);
  _processed_s.store(done);
  // A good frame clears the stored error, and the cell is written only if there was a failure to
  // clear.
  if (_failed_passes != 0) _main_error.store(nullptr);
  _failed_passes = 0;
  // Receives the time of publication and the present, so the difference is the frame's whole delay
  // in the pipeline. Recorded frames are left out, as they are not processed.
  if (!recording && _env.on_frame_done) _env.on_frame_done(snap->published_s, _env.monotonic());
}

// ---------------------------------------------------------------- EdgePipeline

EdgePipeline::EdgePipeline(const EdgeConfig& cfg, OnBroadcast on_broadcast, OnClick on_click,
                           OnGesture on_gesture, OnCursorMove on_cursor_move,
                           WantsDiagnostics wants_diagnostics, PipelineEnv env)
    : _core(std::make_shared<PipelineCore>(cfg, std::move(on_broadcast), std::move(on_click),
                                           std::move(on_gesture), std::move(on_cursor_move),
                                           std::move(wants_diagnostics), std::move(env))) {}

// Needed for the threads to end: they hold the core themselves, so dropping `_core` alone would
// leave it running.
EdgePipeline::~EdgePipeline() { _core->stop(); }

void EdgePipeline::start() { _core->start(); }
void EdgePipeline::stop() { _core->stop(); }

void EdgePipeline::set_diag_callbacks(FrameSink on_diag_frame, HasConsumers has_consumers) {
  // The sink and the question whether anyone takes its pictures are replaced in the same edit, so
  // they stay a pair.
  _core->set_sinks([&](SinkSet& s) {
    s.on_diag = std::move(on_diag_frame);
    s.diag_has_consumers = std::move(has_consumers);
  });
}

void EdgePipeline::set_setup_callbacks(FrameSink on_setup_frame, HasConsumers has_consumers) {
  _core->set_sinks([&](SinkSet& s) {
    s.on_setup = std::move(on_setup_frame);
    s.setup_has_consumers = std::move(has_consumers);
  });
}

void EdgePipeline::set_camera_callbacks(FrameSink on_camera_frame, HasConsumers has_consumers,
                                        int stream_width, int quality) {
  _core->set_sinks([&](SinkSet& s) {
    s.camera_has_consumers = std::move(has_consumers);
    // `stop` only asks the old worker to end and returns at once; its thread is waited for when
    // the last reference to it goes. The new worker starts its thread as it is constructed.
    if (s.camera_worker) s.camera_worker->stop();
    s.camera_worker =
        std::make_shared<CameraStreamWorker>(std::move(on_camera_frame), stream_width, quality);
  });
}

void EdgePipeline::set_mask_callbacks(FrameSink on_mask_frame, HasConsumers has_consumers,
                                      MaskModeGetter mode) {
  PipelineCore& core = *_core;
  core.set_sinks([&](SinkSet& s) {
    // Copied here because the same sink is moved into the new worker a few lines below.
    s.on_mask = on_mask_frame;
    if (s.mask_worker) s.mask_worker->stop();
    // The new worker uses the core's own mask filter, so replacing the callbacks does not replace
    // the filter. Without a mode getter the mask is sent in "clean" mode.
    s.mask_worker = std::make_shared<MaskWorker>(
        std::move(on_mask_frame), core._mask_filter,
        mode ? std::move(mode) : MaskModeGetter([] { return std::string("clean"); }),
        core._broadcast.mask_stream_scale);
    s.mask_has_consumers = std::move(has_consumers);
  });
}

ojson EdgePipeline::get_health() const { return _core->get_health(); }
ojson EdgePipeline::get_setup_metrics() const { return _core->get_setup_metrics(); }
LiveCapture EdgePipeline::get_live_capture() const { return _core->get_live_capture(); }
double EdgePipeline::delivered_fps() const { return _core->delivered_fps(); }
void EdgePipeline::request_home() { _core->_capture.ptz().request_home(); }
void EdgePipeline::request_camera_reopen() { _core->_capture.request_camera_reopen(); }
bool EdgePipeline::request_format_probe(std::optional<int> index) {
  return _core->_capture.request_format_probe(index);
}
ojson EdgePipeline::get_format_probe() const { return _core->_capture.get_format_probe(); }
void EdgePipeline::set_setup_profile(std::optional<CameraProfile> profile) {
  // Stores a copy of its own, so readers keep the profile they loaded while a new one is set; no
  // profile clears the cell.
  _core->_setup_profile.store(profile ? std::make_shared<const CameraProfile>(*profile) : nullptr);
}
std::optional<CameraProfile> EdgePipeline::get_setup_camera_profile() const {
  auto p = _core->_setup_profile.load();
  if (!p) return std::nullopt;
  return *p;
}
// The reference points into the core, so it must not be kept longer than this pipeline.
GestureDetector& EdgePipeline::gesture_detector() { return _core->_engines.strokes(); }
ojson EdgePipeline::get_output_stats() const { return _core->get_output_stats(); }

void EdgePipeline::start_recording(std::shared_ptr<VideoFrameRecorder> recorder,
                                   const std::string& path, int width, int height, double fps) {
  // Once the mode is on, the frame loop gives its frames to the recording and leaves the
  // processing out until `stop_recording`.
  _core->_recording_mode.start(std::move(recorder), path, width, height, fps);
}
ojson EdgePipeline::stop_recording() { return _core->_recording_mode.stop(); }
ojson EdgePipeline::get_recording_state() const { return _core->_recording_mode.state(); }

}  // namespace edge
