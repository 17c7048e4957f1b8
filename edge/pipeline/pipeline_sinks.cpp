// The pipeline's pictures and readings for the outside: the Camera Setup
// picture and message, the measured rates, the health snapshot, the route
// getters and the recording hooks' frame side.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "edge/camera/ptz.h"
#include "edge/core/errors.h"
#include "edge/core/text.h"
#include "edge/media/mirror.h"
#include "edge/pipeline/pipeline_internal.h"
#include "edge/pipeline/setup_overlay.h"

namespace edge {

// The encoder can fail by returning false, throwing a cv::Exception or leaving the buffer empty.
// Each becomes nullopt, so callers need a single test and no OpenCV exception leaves here.
std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& picture, int quality) {
  std::vector<unsigned char> jpeg;
  try {
    if (!cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality})) {
      return std::nullopt;
    }
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

// Copies the published set, lets `change` edit the copy and publishes that, so a reader holding
// the old set never sees it half edited. The mutex keeps two wiring calls from copying the same
// set and losing one change. `change` runs under that mutex, so it must not call set_sinks itself.
void PipelineCore::set_sinks(const std::function<void(SinkSet&)>& change) {
  std::lock_guard<std::mutex> lock(_wiring_mutex);
  auto next = std::make_shared<SinkSet>(*_sinks.load());
  change(*next);
  _sinks.store(next);
}

void PipelineCore::_send_setup_frame(const cv::Mat& frame, const BodyResult& body,
                                     const HandResult& hand, const std::optional<RoiResult>& roi,
                                     std::int64_t ts) {
  // One snapshot serves both the tests and the call below, so rewiring in mid-pass cannot swap the
  // sink between them.
  const auto sinks = _sinks.load();
  if (!sinks->on_setup || !sinks->setup_has_consumers || !sinks->setup_has_consumers()) return;
  if (!_setup_profile.load()) return;
  if (ts - _setup_last_ts < _setup_interval_ms) return;
  // Stamped before encoding, so a picture that fails to encode still uses up its interval.
  _setup_last_ts = ts;
  const int frame_h = frame.rows;
  const int frame_w = frame.cols;
  const cv::Mat mirrored = mirror_horizontal(frame);
  // A picture that did not encode is skipped, and so is the message that
  // would describe it.
  const auto jpeg = encode_jpeg(mirrored, _setup_jpeg_quality);
  if (!jpeg) return;
  sinks->on_setup(*jpeg, ts);
  const std::optional<HandSide> active_hand = roi ? roi->active_hand : std::nullopt;
  // These local pointers keep the body thread's records alive while the builder works on the raw
  // pointers taken from them.
  const auto hands = _body_thread._body_hands.load();
  const auto face = _body_thread._body_face.load();
  _on_broadcast(_broadcaster.build_camera_setup_state(body, &hand, roi ? &*roi : nullptr,
                                                      active_hand, frame_w, frame_h, ts,
                                                      hands.get(), face.get()));
}

void PipelineCore::_send_diag_frame(const cv::Mat& frame, const FrameRecords& rec,
                                    std::int64_t ts) {
  if (!_diagnostics_enabled) return;
  const auto sinks = _sinks.load();
  if (!sinks->on_diag || !sinks->diag_has_consumers || !sinks->diag_has_consumers()) return;
  // Limits the costly drawing to once per interval: with the initial 100 ms and a last stamp of
  // 1000, a frame at 1099 is skipped and one at 1100 is drawn.
  if (ts - _diag_last_ts < _diag_interval_ms) return;
  _diag_last_ts = ts;
  const cv::Mat picture =
      diagnostic_overlay::draw(frame, rec.hand, rec.body, rec.roi, rec.pose, rec.cursor, rec.click,
                               rec.gesture, _body_thread._camera_horizon_rad.load(),
                               rec.hand_presented, ts, _frame_count.load(), _current_fps());
  // A picture that did not encode is skipped, never sent empty.
  if (auto jpeg = encode_jpeg(picture, 70)) sinks->on_diag(*jpeg, ts);
}

namespace {

// A loop that has not cycled, or has delivered nothing, for this long counts
// as faulty (the frame loop's body-stall watchdog waits as long).
constexpr double kHealthFaultS = 3.0;

std::optional<std::string> text_of(const std::shared_ptr<const std::string>& p) {
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

// Reads atomics and snapshots that the loops keep updating, so the entries are not one consistent
// instant. Faults are raised only between start and stop; outside that span `fault` is null,
// though `last_error` may still be filled.
ojson PipelineCore::get_health() const {
  const double now = _env.monotonic();
  const bool running = _started.load() && !_stopped.load();
  const double started_s = _started_s.load();
  const bool frame_loop_ended = _thread.exists() && !_thread.alive();
  // One loop's entry: its heartbeat's age, whether it runs, what is wrong
  // with it (none while nothing is) and why it delivers nothing.
  const auto entry = [&](const std::atomic<double>& hb, const ThreadSlot& slot,
                         const std::atomic<double>& delivered_s, const char* idle_fault,
                         const std::optional<std::string>& error) {
    const double stamp = hb.load();
    ojson e = ojson::object();
    // A stamp of 0.0 means no heartbeat yet and gives null rather than a huge age. Otherwise
    // seconds become milliseconds: now 12.5 and stamp 12.25 give 250.0.
    e["age_ms"] = stamp == 0.0 ? ojson(nullptr) : ojson(round_half_even((now - stamp) * 1000.0, 1));
    e["alive"] = slot.alive();
    std::optional<std::string> fault;
    // The first match wins: ended, never started, stalled, then cycling without delivering. A loop
    // that has ended is thus not also reported as stalled.
    if (running && slot.exists() && !slot.alive()) {
      fault = "The loop has ended" + (error ? ": " + *error : "");
    } else if (running && !slot.exists() && frame_loop_ended) {
      // A missing thread counts as a fault only once the frame loop is gone; while that loop
      // lives, it may still be starting the others.
      fault = "Not started: the frame loop ended before starting it";
    } else if (running && slot.alive() && now - stamp > kHealthFaultS) {
      fault = "No cycle for " + fixed(now - stamp, 1) + " s";
    } else if (running && slot.alive() && idle_fault &&
               now - std::max(delivered_s.load(), started_s) > kHealthFaultS) {
      // Counting from the later of last delivery and start gives a new loop time to deliver:
      // started at 100.0 with nothing delivered, it passes at 102.0 and is faulted at 103.5. A
      // null `idle_fault` turns this test off.
      fault = idle_fault + (error ? ": " + *error : "");
    }
    e["fault"] = fault ? ojson(*fault) : ojson(nullptr);
    e["last_error"] = error ? ojson(*error) : ojson(nullptr);
    return e;
  };
  ojson threads = ojson::object();
  threads["capture"] =
      entry(_capture._hb_capture, _capture._capture_thread, _capture._delivered_s,
            "The camera delivers no frames", text_of(_capture._capture_error.load()));
  // The body thread idles by design while a recording takes the frames.
  threads["body"] = entry(_body_thread._hb_body, _body_thread._thread, _body_thread._inferred_s,
                          _recording_mode.on() ? nullptr : "No frames to infer on",
                          text_of(_body_thread._body_error.load()));
  threads["main"] = entry(_hb_main, _thread, _processed_s, "No camera frames to process",
                          text_of(_main_error.load()));
  ojson out = ojson::object();
  out["threads"] = std::move(threads);
  out["frames_processed"] = _frame_count.load();
  out["measured_fps"] = round_half_even(_current_fps(), 1);
  out["camera_ok"] = _capture.camera_ok();
  return out;
}

LiveCapture PipelineCore::get_live_capture() const {
  const ReadBack actual = _capture.read_back();
  // Size and format come from the camera's read-back, but the rate is the one measured from the
  // frame loop's stamps.
  return LiveCapture{actual.width, actual.height, _current_fps(), actual.fourcc};
}

// Gives only `ready: false` until both a setup profile and a captured frame exist, so callers must
// test that key before reading the others.
ojson PipelineCore::get_setup_metrics() const {
  if (!_setup_profile.load()) return ojson{{"ready", false}};
  const auto body = _body_thread._body_result.load();
  const auto held_hand = _last_hand_for_setup.load();
  // With no hand stored yet, a default record takes its place so that the metrics can still be
  // computed.
  const HandResult hand = held_hand ? *held_hand : HandResult{};
  const auto latest = _capture.latest();
  if (!latest) return ojson{{"ready", false}};
  const int h = latest->frame.rows;
  const int w = latest->frame.cols;
  const SetupMetrics metrics =
      compute_metrics(*body, hand, _center_brightness.load(), w, h, _setup_cfg.get());
  ojson out = metrics.to_dict();
  const RawSnapshot raw = _cfg_raw();
  const SettingsReader live(raw, "");
  const bool follow_on = live.truth("ptz_follow_enabled");
  const double framing = live.number("ptz_framing_size");
  const auto state = _capture.ptz().state();
  const auto [sent_pan, sent_tilt] = _ptz_follower.last_sent();
  const auto [err_pan, err_tilt] = _ptz_follower.last_error();
  const std::string reason = _ptz_follower.last_reason();

  out["ready"] = true;
  out["measured_fps"] = round_half_even(_current_fps(), 1);
  out["measured_body_fps"] = round_half_even(_current_body_fps(), 1);
  // The two factors of 1000 cancel, leaving one over the interval in seconds: 0.04 gives 25.0.
  out["body_fps_target"] =
      round_half_even(1000.0 / (_body_thread._body_interval_s.load() * 1000.0), 1);
  out["capture_width"] = w;
  out["capture_height"] = h;
  out["capture_fourcc"] = _capture.read_back().fourcc;
  out["ptz_available"] = is_available(_capture.backend());
  out["ptz"] =
      state
          ? ojson{{"pan_deg", state->pan_deg}, {"tilt_deg", state->tilt_deg}, {"zoom", state->zoom}}
          : ojson(nullptr);
  // `ptz_frozen` mirrors the operator's setting alone, while tracking also needs the follower
  // enabled. Both are false when following is switched on but the follower is not enabled.
  out["ptz_tracking"] = follow_on ? _ptz_follower.enabled() : false;
  out["ptz_frozen"] = !follow_on;
  out["ptz_reason"] = reason;
  out["ptz_commanded"] = ojson{{"pan_deg", sent_pan}, {"tilt_deg", sent_tilt}};
  out["ptz_error"] =
      ojson{{"pan_deg", round_half_even(err_pan, 2)}, {"tilt_deg", round_half_even(err_tilt, 2)}};
  out["ptz_zoom_framing"] = _ptz_follower.zoom_enabled();
  out["ptz_zoom_reason"] = reason;
  out["ptz_shoulder_px"] = round_half_even(_ptz_follower.last_shoulder_px(), 1);
  // The framing setting is a fraction of the frame's height: 0.25 on a 1080-row frame gives 270.0.
  out["ptz_shoulder_target_px"] = round_half_even(h * framing, 1);
  return out;
}

// ---------------------------------------------------------------- recording

void PipelineCore::_handle_recording_frame(const cv::Mat& frame, std::int64_t capture_ts_ms) {
  // Frames the take does not accept, such as those of another size, stop here and are not shown
  // either.
  if (!_recording_mode.write(frame, capture_ts_ms)) return;
  // No stage has run on this frame, so empty records go along with it; the capture stamp also
  // drives the setup interval.
  _send_setup_frame(frame, BodyResult{}, HandResult{}, std::nullopt, capture_ts_ms);
}

}  // namespace edge
