// The capture supervisor (thread CameraCapture, the only user of the capture
// handle): opening with back-off, reading, reopening after failures or on
// request, publishing each frame with its wall-clock stamp, pan/tilt/zoom
// after each frame, and the capture-mode probe.
#include <opencv2/videoio.hpp>

#include "edge/camera/camera_formats.h"
#include "edge/core/errors.h"
#include "edge/core/named_thread.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/media/thread_priority.h"
#include "edge/pipeline/capture_supervisor_internal.h"

namespace edge {

namespace {

std::string port_text(const std::optional<std::string>& port) { return port ? *port : "None"; }

// Takes the bytes lowest first, the order in which OpenCV packs a code: 0x47504A4D gives 4D 4A 50
// 47, which reads "MJPG". A code of 0 gives four NUL characters, not an empty string.
std::string fourcc_text(int code) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * i)) & 255);
  return s;
}

}  // namespace

// The thresholds, back-off and read timeout sit in the nested `supervisor` section; index, backend
// and mode are read from `camera` itself.
CaptureSettings CaptureSettings::from_section(const ojson& camera) {
  const SettingsReader cam(camera, "camera");
  const SettingsReader sup = cam.child("supervisor");
  CaptureSettings s;
  s.index = cam.integer("index");
  s.backend = cam.text("backend");
  s.read_fail_threshold = sup.integer("read_fail_threshold");
  s.failed_reopen_reset_threshold = sup.integer("failed_reopen_reset_threshold");
  s.open_backoff_initial_s = sup.number("open_backoff_initial_s");
  s.open_backoff_max_s = sup.number("open_backoff_max_s");
  s.read_timeout_ms = sup.integer("read_timeout_ms");
  s.mode = CaptureModeRequest{cam.integer("width"), cam.integer("height"), cam.number("fps")};
  return s;
}

// `_cam` has to be read before `_ptz` is built, because the pan/tilt/zoom control takes its
// backend from it. The members are declared in that order, with `_ptz` last.
CaptureSupervisor::CaptureSupervisor(const EdgeConfig& cfg, const PipelineEnv& env, StopEvent& stop,
                                     PtzControl::FollowHooks ptz_hooks, OnFrame on_frame)
    : _log(get_logger("edge.pipeline")),
      _env(env),
      _stop_event(stop),
      _on_frame(std::move(on_frame)),
      _camera_modes_path(cfg.project_path("data/config/camera_modes.json")),
      _cam(CaptureSettings::from_section(cfg.section("camera").get())),
      _ptz(cfg.section("ptz").get(), _cam.backend, cfg.raw_source(), std::move(ptz_hooks),
           env.monotonic) {
  // Both cells get a value before the thread can start: `_open_camera` and `read_back` dereference
  // what they load without a null check.
  _cam_mode.emplace(_cam.mode);
  _actual.emplace();
  // The idle state already has the keys of a finished probe, so a reader finds the same shape
  // before the first one, and `request_format_probe` can look up "status" with `at`.
  _format_probe = ojson{{"status", "idle"}, {"modes", ojson::array()}, {"progress", ""},
                        {"error", ""},      {"camera", nullptr},       {"ts_ms", 0}};
}

void CaptureSupervisor::start(std::shared_ptr<const void> owner) {
  // The body uses only `this`; `owner` rides along in the closure so that the object behind `this`
  // cannot go away while the loop runs.
  _capture_thread.start("CameraCapture", [this, owner = std::move(owner)] {
    // The frame loop waits for its frames: the capture goes before the rest of
    // a busy machine with it.
    run_this_thread_above_normal();
    _capture_loop();
  });
}

// Only raises a flag, since the handle belongs to the capture thread. Requests made before the
// loop looks at it merge into one reopen, and one made during a back-off wait is taken up after
// that wait.
void CaptureSupervisor::request_camera_reopen() {
  _camera_reopen_requested.store(true);
  _log->info("Camera reopen flag set");
}

void CaptureSupervisor::_capture_failed(spdlog::level::level_enum level, const std::string& why) {
  _log->log(level, "{}", why);
  _capture_error.emplace(why);
}

// Leaves `_cap` empty even when the device's release throws. The loop reads an empty `_cap` as
// "open the camera", and a second call does nothing.
void CaptureSupervisor::_release_cap() {
  if (!_cap) return;
  try {
    _cap->release();
  } catch (const std::exception& e) {
    _log->warn("Camera release raised (ignored): {}", e.what());
  }
  _cap.reset();
}

// Returns true with `_cap` open, or false with the reason stored and the handle released. A bad
// backend name throws instead; `_capture_loop` catches that and backs off as it does for false.
bool CaptureSupervisor::_open_camera() {
  const std::vector<std::string> names = sorted_backend_names();
  const std::optional<int> api = backend_api(_cam.backend);
  if (!api) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + py_repr(n);
    throw ValueError("camera.backend " + py_repr(_cam.backend) +
                     " is not a valid backend. Must be one of [" + list + "].");
  }
#ifdef _WIN32
  if (_cam.backend == "v4l2") {
    throw ValueError("camera.backend " + py_repr(_cam.backend) +
                     " is not valid on Windows. Must be 'msmf' or 'dshow'.");
  }
#endif
  int target_index = _cam.index;
  std::optional<std::string> target_usb_port;
  try {
    const std::vector<CameraRow> rows = _env.enumerate();
    if (rows.empty()) {
      _capture_failed(spdlog::level::info, "No cameras enumerated; will retry");
      return false;
    }
    // Starts from the first listed camera and moves to the configured one if it is listed. With
    // index 2 configured and only 0 and 1 present, camera 0 is opened.
    const CameraRow* chosen = &rows.front();
    for (const CameraRow& row : rows) {
      if (row.device_index == target_index) {
        chosen = &row;
        break;
      }
    }
    if (chosen->device_index != target_index) {
      _log->info("Camera index {} not enumerated; falling back to {} ({})", _cam.index,
                 chosen->device_index, chosen->name);
    }
    target_index = chosen->device_index;
    target_usb_port = chosen->usb_port;
  } catch (const std::exception& e) {
    // `target_index` still holds the configured index here, so the open is tried without the list
    // and the port is logged as "None".
    _log->warn("Camera enumeration failed (continuing with configured index): {}", e.what());
  }

  try {
    _cap = _env.open(target_index, *api);
  } catch (const std::exception& e) {
    _capture_failed(spdlog::level::warn,
                    std::string("cv2.VideoCapture construction raised: ") + e.what());
    _release_cap();
    return false;
  }
  // A factory that returns null and a device that does not open are treated alike; the handle is
  // dropped so that the next attempt starts clean.
  if (!_cap || !_cap->is_opened()) {
    _capture_failed(spdlog::level::warn, "Camera at index " + std::to_string(target_index) +
                                             " not openable (busy, missing, or permission)");
    _release_cap();
    return false;
  }

  // Loaded once, so the size asked for and the size checked below belong to the same mode even if
  // another thread swaps `_cam_mode` in between.
  const auto mode = _cam_mode.load();
  try {
    // With DirectShow the pixel format is requested ahead of size and rate, so those are asked for
    // with motion JPEG already selected.
    if (_cam.backend == "dshow") {
      _cap->set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    }
    // The results of these calls are not looked at. A driver may ignore or round a property, so
    // the read-back below decides whether the size is acceptable.
    _cap->set(cv::CAP_PROP_FRAME_WIDTH, mode->width);
    _cap->set(cv::CAP_PROP_FRAME_HEIGHT, mode->height);
    _cap->set(cv::CAP_PROP_FPS, mode->fps);
    // A short device queue keeps the frames read close to the present; a long one would hand out
    // old pictures after any delay in the loop.
    _cap->set(cv::CAP_PROP_BUFFERSIZE, 2);
    _cap->set(cv::CAP_PROP_READ_TIMEOUT_MSEC, _cam.read_timeout_ms);
  } catch (const std::exception& e) {
    _log->warn("Camera property setup raised (continuing): {}", e.what());
  }

  try {
    const int actual_w = static_cast<int>(_cap->get(cv::CAP_PROP_FRAME_WIDTH));
    const int actual_h = static_cast<int>(_cap->get(cv::CAP_PROP_FRAME_HEIGHT));
    const double actual_fps = _cap->get(cv::CAP_PROP_FPS);
    const std::string fourcc = fourcc_text(static_cast<int>(_cap->get(cv::CAP_PROP_FOURCC)));
    // Stored before the size check, so `read_back` also shows what the camera offered when the
    // open is refused below.
    _actual.emplace(ReadBack{actual_w, actual_h, fourcc});
    _log->info(
        "Camera opened: index={} port={} {}x{} @ {}fps requested (delivery is measured in "
        "TIMING) [{}]",
        target_index, port_text(target_usb_port), actual_w, actual_h, fixed(actual_fps, 0), fourcc);
    // A reported width of 0 says nothing about the geometry and is let through. With 1280x720
    // requested, a camera that reports 640x480 is refused, and one that reports 0x0 is used. The
    // frame rate is logged but not compared.
    if (actual_w > 0 && (actual_w != mode->width || actual_h != mode->height)) {
      _capture_failed(spdlog::level::err,
                      "Camera negotiated " + std::to_string(actual_w) + "x" +
                          std::to_string(actual_h) + " but config expects " +
                          std::to_string(mode->width) + "x" + std::to_string(mode->height) +
                          " - refusing to run with mismatched geometry. Set camera.width/height "
                          "to a mode this camera supports (Camera Setup -> Capture Format -> "
                          "Probe camera).");
      _release_cap();
      return false;
    }
  } catch (const std::exception&) {
    // A failed read-back does not fail the open: the stored values go back to 0x0 with an empty
    // code, and the camera is used without the size check.
    _actual.emplace(ReadBack{});
    _log->info("Camera opened: index={} port={} (props readback failed)", target_index,
               port_text(target_usb_port));
  }
  return true;
}

// Each pass does one thing, a probe, an open or a read, and returns to the top, where the stop
// event and the request flags are checked. An empty `_cap` is the only state that leads to an open
// without a request, so every path that wants a fresh handle just releases the old one.
void CaptureSupervisor::_capture_loop() {
  const int read_fail_threshold = _cam.read_fail_threshold;
  const int failed_reopen_threshold = _cam.failed_reopen_reset_threshold;
  const double backoff_initial = _cam.open_backoff_initial_s;
  const double backoff_max = _cam.open_backoff_max_s;
  int consecutive_read_fails = 0;
  double open_backoff_s = backoff_initial;
  long long frames_seen_since_open = 0;

  while (!_stop_event.is_set()) {
    // Shows that the loop still turns. It ages while an open or a read blocks, which is why the
    // longer waits below refresh it themselves.
    _hb_capture.store(_env.monotonic());

    // Comes before the open, so that a camera is not opened just to be released for the probe. The
    // probe leaves `_cap` empty and the next pass opens the camera again.
    if (_format_probe_requested.exchange(false)) {
      _run_format_probe();
      continue;
    }

    if (!_cap || _camera_reopen_requested.load()) {
      // The flag is cleared before the open starts, so a request that arrives while the camera is
      // opening leads to another reopen and is not lost.
      if (_camera_reopen_requested.exchange(false)) _log->info("Manual camera reopen requested");
      _camera_ok.store(false);
      _release_cap();
      bool opened = false;
      try {
        opened = _open_camera();
      } catch (const std::exception& e) {
        // Also catches the ValueError for a bad backend, so a wrong setting shows as the capture
        // error and is retried with back-off instead of ending the thread.
        _capture_failed(spdlog::level::warn,
                        std::string("Camera open raised unexpectedly: ") + e.what());
      }
      if (!opened) {
        // Waits in slices of 0.2 s, so a stop is noticed within about one slice and the heartbeat
        // stays fresh however long the back-off has grown.
        const double deadline = _env.monotonic() + open_backoff_s;
        while (_env.monotonic() < deadline && !_stop_event.is_set()) {
          _hb_capture.store(_env.monotonic());
          _env.sleep(0.2);
        }
        // Grows by half each time up to the limit: starting at 1 s with a limit of 5 s, the waits
        // are 1, 1.5, 2.25, 3.375 and then 5 s.
        open_backoff_s = std::min(open_backoff_s * 1.5, backoff_max);
        continue;
      }
      // An open resets the back-off even though no frame has come yet. `_failed_reopens_in_a_row`
      // is left alone, because it counts the opens that succeed and then deliver nothing; only a
      // frame clears it.
      consecutive_read_fails = 0;
      open_backoff_s = backoff_initial;
      frames_seen_since_open = 0;
      continue;
    }

    // The device reads into a buffer no one else holds: the frame published
    // last is shared with the other threads and is not written while any of
    // them still has it.
    cv::Mat frame;
    bool ok = false;
    try {
      ok = _cap->read(frame);
    } catch (const std::exception& e) {
      _log->warn("cv2.read raised: {}", e.what());
      ok = false;
    }

    // A read can report success and still leave the picture empty; that counts as a failed read.
    if (ok && !frame.empty()) {
      consecutive_read_fails = 0;
      ++frames_seen_since_open;
      _failed_reopens_in_a_row = 0;
      _camera_ok.store(true);
      _capture_error.store(nullptr);
      // Taken after the read returns, so the stamp is the time of delivery and not of exposure.
      // The wall clock goes out with the data, while the monotonic time serves for measuring ages
      // and delays.
      const std::int64_t ts = _env.wall_ms();
      const double published = _env.monotonic();
      _delivered_s.store(published);
      // Stored before the notification below, so that a waiter woken by it finds the new frame
      // when it checks again.
      _latest.store(std::make_shared<const StampedFrame>(StampedFrame{frame, ts, published}));
      {
        // Under the lock, so a waiter between its check and its wait is told.
        std::lock_guard<std::mutex> lock(_published_mutex);
      }
      _published.notify_all();
      // Runs on this thread after publication: a slow callback delays the next read, but not the
      // frame loop's access to this frame.
      _on_frame(frame, ts);
      _delivered_ts.append(_env.monotonic());
      // Pan, tilt and zoom go through the same handle as the reads, so they are driven here,
      // between two reads and after the frame is out.
      _ptz.apply_ptz(_cap.get());
      _ptz.sample_ptz(_cap.get());
      continue;
    }

    // Below the threshold the loop pauses about one frame time at 30 Hz and tries again. With a
    // threshold of 30 that is 29 pauses of 33 ms, close to 1 s plus the time of the reads, before
    // the camera is reopened.
    ++consecutive_read_fails;
    if (consecutive_read_fails >= read_fail_threshold) {
      // The unplug advice says more than the read count logged beside it.
      bool advised = false;
      // Only an open that never gave a frame counts towards the unplug advice; a camera that ran
      // and then failed does not. With a threshold of 3, the third frameless open in a row gives
      // the advice and the count starts again, so it is repeated after three more.
      if (frames_seen_since_open == 0) {
        ++_failed_reopens_in_a_row;
        if (_failed_reopens_in_a_row >= failed_reopen_threshold) {
          _capture_failed(spdlog::level::warn,
                          "Camera has produced no frames across " +
                              std::to_string(_failed_reopens_in_a_row) +
                              " reopens. Unplug and replug it - there is no programmatic reset "
                              "on Windows.");
          _failed_reopens_in_a_row = 0;
          advised = true;
        }
      }
      const std::string why = "Camera read failed " + std::to_string(consecutive_read_fails) +
                              " consecutive times — reopening";
      if (advised) {
        _log->info("{}", why);
      } else {
        _capture_failed(spdlog::level::info, why);
      }
      _camera_ok.store(false);
      // The next pass finds `_cap` empty and opens the camera at once; the back-off applies only
      // when an open fails.
      _release_cap();
      consecutive_read_fails = 0;
    } else {
      _env.sleep(0.033);
    }
  }
}

// The condition is checked before waiting, so a frame already published returns immediately, and a
// wake-up without a new frame goes back to waiting. The stamps are compared for difference and not
// for order, so a wall clock set back does not hide a new frame.
void CaptureSupervisor::wait_for_frame_after(std::int64_t ts_ms, double seconds) const {
  std::unique_lock<std::mutex> lock(_published_mutex);
  _published.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    const auto frame = _latest.load();
    return frame && frame->ts_ms != ts_ms;
  });
}

// ---------------------------------------------------------------- probe

bool CaptureSupervisor::request_format_probe(std::optional<int> index) {
  {
    // The check and the change to "running" happen under one lock, so of two callers at the same
    // time only one gets true. The status changes here and not when the probe starts, so a reader
    // who asks right after the request does not see the previous result.
    std::lock_guard<std::mutex> lock(_probe_mutex);
    if (_format_probe.at("status") == "running" || _format_probe_requested.load()) return false;
    _format_probe =
        ojson{{"status", "running"}, {"modes", ojson::array()}, {"progress", "starting"},
              {"error", ""},         {"camera", nullptr},       {"ts_ms", _env.wall_ms()}};
    // Stored before the flag is raised, so the capture thread finds the index that belongs to this
    // request. No index means the configured camera.
    _format_probe_index = index;
    _format_probe_requested.store(true);
  }
  _log->info("Format probe requested (index={})", index ? std::to_string(*index) : "None");
  return true;
}

// Returns a copy made under the lock, so the caller sees one whole state while the probe goes on
// changing its own.
ojson CaptureSupervisor::get_format_probe() const {
  std::lock_guard<std::mutex> lock(_probe_mutex);
  return _format_probe;
}

// Runs on the capture thread in place of reading. The camera is released first, because the probe
// opens the device itself and many drivers allow one user at a time; no frames are published until
// it is over.
void CaptureSupervisor::_run_format_probe() {
  _camera_ok.store(false);
  _release_cap();
  std::optional<int> requested;
  {
    std::lock_guard<std::mutex> lock(_probe_mutex);
    // Taken out and cleared under the lock, so an index does not carry over into a later request
    // that names none.
    requested = _format_probe_index;
    _format_probe_index.reset();
  }
  std::vector<CameraRow> rows;
  try {
    rows = _env.enumerate();
  } catch (const std::exception& e) {
    _log->warn("Probe enumeration failed (using configured index): {}", e.what());
  }
  int target_index;
  // Without a requested index the choice is the one `_open_camera` makes: the configured camera if
  // listed, otherwise the first one. A requested index is kept even when it is not listed, and an
  // empty list keeps the configured index.
  if (!requested) {
    target_index = _cam.index;
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const CameraRow& r) {
      return r.device_index == target_index;
    });
    if (!rows.empty() && !listed) target_index = rows.front().device_index;
  } else {
    target_index = *requested;
  }
  // Points into `rows`, which must therefore stay unchanged until the result has been built.
  const CameraRow* entry = nullptr;
  for (const CameraRow& r : rows) {
    if (r.device_index == target_index) {
      entry = &r;
      break;
    }
  }

  // The loop does not turn during a probe, so each progress report refreshes the heartbeat in its
  // place. The two count keys exist only while the probe runs, as the final result replaces the
  // whole object.
  const auto progress = [this](const std::string& message, int done, int total) {
    _hb_capture.store(_env.monotonic());
    std::lock_guard<std::mutex> lock(_probe_mutex);
    _format_probe["progress"] = message;
    _format_probe["progress_done"] = done;
    _format_probe["progress_total"] = total;
  };
  try {
    const std::vector<CaptureMode> modes =
        probe_formats(target_index, _cam.backend, progress, _env.probe);
    // Stays null when the camera was not enumerated. Its modes are still returned, but they cannot
    // be saved, because the saved entry is keyed by the vendor and product ids, such as
    // "1234:abcd".
    ojson camera = nullptr;
    if (entry) {
      const std::string name =
          entry->name.empty() ? "USB camera " + entry->vid + ":" + entry->pid : entry->name;
      camera =
          ojson{{"index", target_index}, {"vid", entry->vid}, {"pid", entry->pid}, {"name", name}};
      save_camera_modes(_camera_modes_path, entry->vid + ":" + entry->pid, name, modes);
    } else {
      _log->warn("Probe camera at index {} not in enumeration; result not persisted", target_index);
    }
    // Starts as an array so that a camera with no modes gives [] and not null, and is built
    // outside the lock, which then covers only the swap of the result.
    ojson list = ojson::array();
    for (const CaptureMode& m : modes) list.push_back(m.to_json());
    {
      std::lock_guard<std::mutex> lock(_probe_mutex);
      _format_probe =
          ojson{{"status", "done"}, {"modes", std::move(list)},    {"progress", "done"},
                {"error", ""},      {"camera", std::move(camera)}, {"ts_ms", _env.wall_ms()}};
    }
    // An exception from the probing or from saving the modes ends in the handler below as
    // "failed". It does not leave this method, so the capture loop goes on and opens the camera
    // again.
    _log->info("Format probe done: {} distinct mode(s)", modes.size());
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(_probe_mutex);
      _format_probe =
          ojson{{"status", "failed"}, {"modes", ojson::array()}, {"progress", ""},
                {"error", e.what()},  {"camera", nullptr},       {"ts_ms", _env.wall_ms()}};
    }
    _log->warn("Format probe failed: {}", e.what());
  }
}

}  // namespace edge
