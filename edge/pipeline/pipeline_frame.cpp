// The stages of one camera frame on the frame loop: lighting, the body
// hand-off, the pan/tilt/zoom follow, then the interaction path (one presented
// hand through the engines, dispatch to the callbacks) or the body-tracking
// path (both hands and the face on the pools, engines held reset), then the
// frame's messages, frame sinks and stage timing.
#include <algorithm>
#include <chrono>
#include <opencv2/imgproc.hpp>

#include "edge/core/text.h"
#include "edge/media/thread_priority.h"
#include "edge/pipeline/pipeline_internal.h"

namespace edge {

namespace {

// The view is built on the result's own landmark storage, so the hand must stay alive and
// unchanged while the engines read it. Without a present hand it is empty.
LandmarkView landmarks_of(const HandResult& hand) {
  if (!hand.hand_present || !hand.landmarks) return {};
  return LandmarkView(hand.landmarks->data(), hand.landmarks->size());
}

using Clock = std::chrono::steady_clock;

// Takes a point in time, not a duration, so several futures can be waited for in turn on one
// shared budget.
template <typename T>
bool ready_by(const std::shared_future<T>& fut, Clock::time_point deadline) {
  return fut.wait_until(deadline) == std::future_status::ready;
}

// A zero wait only polls, so the frame loop never blocks here.
template <typename T>
bool ready_now(const std::shared_future<T>& fut) {
  return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

EngineSwitches engine_switches(const LiveSwitches& on) {
  EngineSwitches engines;
  engines.cursor = on.cursor;
  engines.click = on.click;
  engines.wave = on.wave;
  engines.rotate = on.rotate;
  return engines;
}

}  // namespace

// Mean grey level of a centred square whose side is half the frame's shorter side. For 640x480, s
// is 120 and the patch covers rows 120 to 360 and columns 200 to 440. A side under 4 pixels gives
// s = 0 and returns 0.0, since cvtColor rejects an empty patch.
double center_brightness(const cv::Mat& frame_bgr) {
  const int h = frame_bgr.rows;
  const int w = frame_bgr.cols;
  const int s = std::min(h, w) / 4;
  if (s <= 0) return 0.0;
  const cv::Mat patch = frame_bgr(cv::Range(h / 2 - s, h / 2 + s), cv::Range(w / 2 - s, w / 2 + s));
  cv::Mat grey;
  cv::cvtColor(patch, grey, cv::COLOR_BGR2GRAY);
  return cv::mean(grey)[0];
}

void PipelineCore::_process_frame(const cv::Mat& frame, std::int64_t ts, double cam_read_ms,
                                  double loop_interval_ms, std::int64_t capture_ts_ms) {
  const int h = frame.rows;
  const int w = frame.cols;

  _stage = "lighting check";
  const double brightness = center_brightness(frame);
  _center_brightness.store(brightness);
  _lighting_ok.store(brightness >= _brightness_threshold);
  // Taken after the lighting check, so that check is in none of the stage times.
  const double t0 = _env.monotonic();

  _stage = "body hand-off";
  _body_thread._body_frame.store(
      std::make_shared<const StampedFrame>(StampedFrame{frame, capture_ts_ms, 0.0}));
  FrameRecords rec;
  // The hand-off does not wait, so this is the newest published result and may belong to an
  // earlier frame. The copy keeps every later stage on the same body even if a new one is
  // published meanwhile.
  rec.body = *_body_thread._body_result.load();
  const double t_body = _env.monotonic();

  // A body-backend swap on the body thread asks for these resets; they are
  // the frame loop's objects, so the frame loop makes them.
  if (_body_thread._reset_followers_requested.exchange(false)) {
    _roi.reset();
    for (auto& [side, follower] : _hand_follow) follower->reset();
  }

  // One snapshot per frame, so a switch changed halfway cannot make two stages disagree.
  const LiveSwitches on = read_live_switches(_cfg_raw());
  _stage = "pan/tilt/zoom follow";
  if (on.ptz_follow) {
    PtzControl& ptz = _capture.ptz();
    const auto state = ptz.state();
    // The presented flag is still the one an earlier frame left, because _roi.update runs later,
    // in the interaction path.
    if (auto cmd = _ptz_follower.update(rec.body, _roi.hand_presented(), w, h, state.get())) {
      ptz.put_pan_tilt(cmd->pan_deg, cmd->tilt_deg);
      if (cmd->zoom) ptz.put_zoom(*cmd->zoom);
    }
  }

  if (_body_thread.rtmw() || on.body_landmarks) {
    _body_tracking_path(frame, ts, capture_ts_ms, rec, t0, t_body, cam_read_ms, loop_interval_ms,
                        on);
  } else {
    _interaction_path(frame, ts, capture_ts_ms, rec, t0, t_body, cam_read_ms, loop_interval_ms,
                      on);
  }
}

void PipelineCore::_interaction_path(const cv::Mat& frame, std::int64_t ts,
                                     std::int64_t capture_ts_ms, FrameRecords& rec, double t0,
                                     double t_body, double cam_read_ms, double loop_interval_ms,
                                     const LiveSwitches& on) {
  const int h = frame.rows;
  const int w = frame.cols;

  _stage = "wrist choice";
  // The order matters: the region steers the hand tracker, the tracker's result is fed back to
  // _roi, and only then is hand_presented read, so the flag takes this frame's detection into
  // account.
  rec.roi = _roi.update(rec.body, ts, w, h);
  const double t_roi = _env.monotonic();

  _stage = "hand tracker";
  rec.hand = _hand->update(frame, rec.roi, ts);
  _last_hand_for_setup.store(std::make_shared<const HandResult>(rec.hand));
  const double t_hand = _env.monotonic();
  _roi.feed_detection(rec.hand, ts);
  rec.hand_presented = _roi.hand_presented();

  // With no presented hand the engines are reset, so nothing gathered from one hand carries over
  // to the next. Messages and sinks still run, with pose, cursor, click and gesture left at their
  // defaults. Passing t_hand three times records 0 for engines and broadcast.
  if (!rec.hand_presented) {
    _stage = "engine reset";
    _engines.reset();
    _stage = "messages";
    _send_messages(rec, ts, capture_ts_ms);
    _stage = "frame sinks";
    _send_diag_frame(frame, rec, ts);
    _send_setup_frame(frame, rec.body, rec.hand, rec.roi, ts);
    _record_timing(t0, t_body, t_roi, t_hand, t_hand, t_hand, cam_read_ms, loop_interval_ms);
    return;
  }

  _stage = "engines";
  EngineFrame in;
  in.landmarks = landmarks_of(rec.hand);
  in.hand_present = rec.hand.hand_present;
  in.palm_width_px = rec.hand.palm_width_px;
  in.active_hand = rec.roi ? rec.roi->active_hand : std::nullopt;
  // Only the wrist on the active hand's side counts; with no active hand, or no such wrist in the
  // body result, wrist_y_px stays unset.
  std::optional<PointPx> active_wrist;
  if (in.active_hand == HandSide::Left) active_wrist = rec.body.left_wrist_px;
  if (in.active_hand == HandSide::Right) active_wrist = rec.body.right_wrist_px;
  if (active_wrist) in.wrist_y_px = (*active_wrist)[1];
  // Height over width: 480 by 640 gives 0.75.
  in.aspect_hw = static_cast<double>(h) / static_cast<double>(w);
  in.camera_horizon_rad = _body_thread._camera_horizon_rad.load();
  in.frame_w = w;
  in.ts = ts;
  EngineResults out = _engines.update(in, engine_switches(on));
  rec.pose = out.pose;
  rec.cursor = out.cursor;
  rec.click = std::move(out.click);
  rec.gesture = std::move(out.gesture);
  const double t_engines = _env.monotonic();

  _stage = "dispatch";
  // The callbacks run on this thread before any message is built, so actions do not wait for the
  // messages, but a slow callback delays the whole frame.
  if (rec.click.click_active && rec.click.click_position) {
    _on_click(rec.click.click_position->first, rec.click.click_position->second);
  }
  if (rec.gesture.recognized && !rec.gesture.action.empty()) _on_gesture(rec.gesture.action);
  if (rec.cursor.visible && rec.cursor.engaged) _on_cursor_move(rec.cursor.x, rec.cursor.y);

  _stage = "messages";
  _send_messages(rec, ts, capture_ts_ms);
  _stage = "frame sinks";
  _send_diag_frame(frame, rec, ts);
  _send_setup_frame(frame, rec.body, rec.hand, rec.roi, ts);
  const double t_end = _env.monotonic();
  _record_timing(t0, t_body, t_roi, t_hand, t_engines, t_end, cam_read_ms, loop_interval_ms);
}

void PipelineCore::_body_tracking_path(const cv::Mat& frame, std::int64_t ts,
                                       std::int64_t capture_ts_ms, FrameRecords& rec, double t0,
                                       double t_body, double cam_read_ms, double loop_interval_ms,
                                       const LiveSwitches& on) {
  const int h = frame.rows;
  const int w = frame.cols;
  // Set to an empty region rather than left unset, because the branches below write through
  // rec.roi. The member _roi is not updated on this path.
  rec.roi = RoiResult{};
  rec.hand = HandResult{};

  if (_body_thread.rtmw()) {
    _stage = "body-model hands";
    for (const auto& [side, hand] : *_body_thread._body_hands.load()) {
      rec.hand = hand;
      rec.roi->active_hand = side;
    }
    _stage = "face";
    auto face = _submit_face(rec.body, frame, w, h, ts, on.body_face);
    _collect_face(std::move(face), ts);
  } else if (on.body_hands) {
    _stage = "per-side hands";
    struct Pending {
      HandSide side;
      std::shared_future<HandResult> fut;
      RoiResult roi;
    };
    // Both sides and the face are submitted before any result is awaited, so they can run side by
    // side.
    std::vector<Pending> pending;
    for (HandSide side : {HandSide::Left, HandSide::Right}) {
      const auto box = _hand_follow[side]->crop(rec.body, side, w, h, ts);
      if (!box) continue;
      // A tracker whose last inference came too late is still busy with it;
      // its side sits this frame out rather than run twice at once.
      auto late = _late_hands.find(side);
      if (late != _late_hands.end()) {
        if (!ready_now(late->second)) continue;
        // The finished late result is dropped unread, as it belongs to an older frame; the tracker
        // is free again for this one.
        _late_hands.erase(late);
      }
      RoiResult r;
      r.crop_x1 = (*box)[0];
      r.crop_y1 = (*box)[1];
      r.crop_w = (*box)[2];
      r.crop_h = (*box)[3];
      r.active_hand = side;
      // The job can outlive this call when it misses the deadline. Its own shared_ptr keeps the
      // tracker alive, and its cv::Mat copy shares the pixels, so the frame must not be written to
      // in place.
      std::shared_ptr<HandTracker> tracker = _hands_body[side];
      auto fut =
          _hand_pool->submit([tracker, frame, r, ts] { return tracker->update(frame, r, ts); })
              .share();
      pending.push_back(Pending{side, std::move(fut), r});
    }
    _stage = "face";
    auto face = _submit_face(rec.body, frame, w, h, ts, on.body_face);

    _stage = "per-side hands";
    const double fresh_ms = _hand_follow_cfg.at("fresh_max_ms").get<double>();
    // One deadline serves both sides. With a wait of 20 ms, a left hand that takes 15 leaves the
    // right only 5 more.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(_limits.result_wait_ms));
    HandsMap new_hands;
    for (Pending& p : pending) {
      // A late side is parked, which keeps its tracker from being given a second job, and is
      // absent from this frame's hands.
      if (!ready_by(p.fut, deadline)) {
        _late_hands[p.side] = p.fut;
        continue;
      }
      HandResult res = p.fut.get();
      // The follower is fed before the presence and freshness tests, so it also learns of misses.
      _hand_follow[p.side]->feed(res, ts);
      // A tracker may return a result older than this frame. With a limit of 100 ms, ts 5000 and
      // an inference at 4880 give 120, and the hand is left out. When both sides pass, the right
      // one ends up in rec.hand, since it is collected last.
      if (res.hand_present && static_cast<double>(ts - res.inference_ts_ms) <= fresh_ms) {
        rec.hand = res;
        rec.roi = p.roi;
        new_hands.emplace_back(p.side, std::move(res));
      }
    }
    // The whole map is replaced, so a side that was late, stale or without a crop disappears from
    // what readers see.
    _body_thread._body_hands.store(std::make_shared<const HandsMap>(std::move(new_hands)));
    _stage = "face";
    _collect_face(std::move(face), ts);
  } else {
    // An empty map is published so that hands from before the switch went off do not linger.
    _body_thread._body_hands.store(std::make_shared<const HandsMap>());
    _stage = "face";
    auto face = _submit_face(rec.body, frame, w, h, ts, on.body_face);
    _collect_face(std::move(face), ts);
  }
  _last_hand_for_setup.store(std::make_shared<const HandResult>(rec.hand));

  _stage = "engine reset";
  // No engine runs on this path, so clicks, gestures and cursor moves are not dispatched; the
  // reset makes the interaction path start afresh when it returns.
  _engines.reset();

  _stage = "messages";
  _send_messages(rec, ts, capture_ts_ms);
  _stage = "frame sinks";
  _send_diag_frame(frame, rec, ts);
  _send_setup_frame(frame, rec.body, rec.hand, rec.roi, ts);
  // Repeating t_body makes the region, hand, engine and broadcast columns 0 and the pipeline total
  // equal to the body time on this path.
  _record_timing(t0, t_body, t_body, t_body, t_body, t_body, cam_read_ms, loop_interval_ms);
}

// Returns nothing in three cases. With the face switched off or no crop, the published face is
// cleared at once. With the tracker still busy on an older frame, it is kept, and _collect_face
// decides when it has aged out.
std::optional<std::shared_future<FaceResult>> PipelineCore::_submit_face(const BodyResult& body,
                                                                         const cv::Mat& frame,
                                                                         int w, int h,
                                                                         std::int64_t ts,
                                                                         bool face_on) {
  if (!face_on) {
    _body_thread._body_face.store(nullptr);
    return std::nullopt;
  }
  const auto box = _face_follow.crop(body, w, h, ts);
  if (!box) {
    _body_thread._body_face.store(nullptr);
    return std::nullopt;
  }
  if (_late_face) {
    if (!ready_now(*_late_face)) return std::nullopt;
    _late_face.reset();
  }
  std::shared_ptr<FaceTracker> tracker = _face_tracker;
  return _face_pool
      ->submit([tracker, frame, box, ts] {
        // The face and its blendshapes wait for the cursor's threads.
        thread_local const bool below_normal = run_this_thread_below_normal();
        (void)below_normal;
        return tracker->update(frame, box, ts);
      })
      .share();
}

// Publishes this frame's face, or withdraws the held one. A face that misses the deadline leaves
// the earlier one visible until it is older than fresh_max_ms, so short delays do not make it
// flicker.
void PipelineCore::_collect_face(std::optional<std::shared_future<FaceResult>> fut,
                                 std::int64_t ts) {
  const double fresh_ms = _face_cfg.at("fresh_max_ms").get<double>();
  if (!fut) {
    // A face still being inferred for an older frame is not fresh forever.
    auto held = _body_thread._body_face.load();
    if (_late_face && held && static_cast<double>(ts - held->inference_ts_ms) > fresh_ms) {
      _body_thread._body_face.store(nullptr);
    }
    return;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::milli>(_limits.result_wait_ms));
  if (!ready_by(*fut, deadline)) {
    // Parked so that _submit_face starts no second job on this tracker until this one has ended.
    _late_face = *fut;
    auto held = _body_thread._body_face.load();
    if (held && static_cast<double>(ts - held->inference_ts_ms) > fresh_ms) {
      _body_thread._body_face.store(nullptr);
    }
    return;
  }
  FaceResult res = fut->get();
  _face_follow.feed(res, ts);
  if (res.face_present && static_cast<double>(ts - res.inference_ts_ms) <= fresh_ms) {
    _body_thread._body_face.store(std::make_shared<const FaceResult>(std::move(res)));
  } else {
    // A finished inference that found no face, or an outdated one, clears the published face
    // immediately, without the grace given to a late result.
    _body_thread._body_face.store(nullptr);
  }
}

void PipelineCore::_send_messages(const FrameRecords& rec, std::int64_t ts,
                                  std::int64_t capture_ts_ms) {
  const ojson rotate_tel = _engines.rotate_telemetry();
  const ojson wave_tel = _engines.wave_telemetry();
  const auto pose3d = _body_thread._body_pose3d.load();
  const auto timing = _body_thread._body_timing.load();
  const auto ptz = _capture.ptz().ptz_telemetry();
  // FastInputs holds plain pointers into the locals above and into rec, so those must live until
  // build_fast returns. A null pointer marks a part that is absent this frame.
  FastInputs in;
  in.pose = &rec.pose;
  in.roi = rec.roi ? &*rec.roi : nullptr;
  in.hand_presented = rec.hand_presented;
  in.capture_ts_ms = capture_ts_ms;
  in.rotate_tel = &rotate_tel;
  in.wave_tel = &wave_tel;
  in.pose3d = pose3d.get();
  in.body_timing = timing.get();
  in.ptz = ptz ? &*ptz : nullptr;
  if (auto m = _broadcaster.build_fast(rec.body, rec.hand, rec.cursor, rec.click, ts, in)) {
    _on_broadcast(*m);
  }
  // Each builder returns an empty optional when it has nothing to send, so a frame may broadcast
  // anywhere from no message to five.
  if (auto m = _broadcaster.build_slow(rec.cursor, rec.click, rec.gesture, ts)) _on_broadcast(*m);
  if (auto m = _broadcaster.build_click_event(rec.click, ts)) _on_broadcast(*m);
  if (auto m = _broadcaster.build_gesture_command(rec.gesture, ts)) _on_broadcast(*m);
  if (auto m = _broadcaster.build_welcome_event(rec.body, ts)) _on_broadcast(*m);
}

void PipelineCore::_record_timing(double t0, double t_body, double t_roi, double t_hand,
                                  double t_engines, double t_end, double cam_read_ms,
                                  double loop_interval_ms) {
  const auto ms = [](double a, double b) { return (b - a) * 1000.0; };
  // The order must match kNames below. The inputs t0 to t_end are in seconds: 10.000 to 10.002
  // becomes 2.0 ms. The pipeline column spans t0 to t_end, so the camera read is not part of it.
  _timing_samples.push_back({cam_read_ms, ms(t0, t_body), ms(t_body, t_roi), ms(t_roi, t_hand),
                             ms(t_hand, t_engines), ms(t_engines, t_end), ms(t0, t_end),
                             loop_interval_ms});
  // One line is logged per 100 frames, about every 3.3 s at 30 fps. The swap empties the member,
  // so the next batch starts from zero.
  if (_timing_samples.size() < 100) return;
  std::vector<std::array<double, 8>> samples;
  samples.swap(_timing_samples);
  static constexpr const char* kNames[8] = {"cam_read", "body",  "roi",      "hand",
                                            "engines",  "bcast", "pipeline", "loop"};
  std::string parts;
  for (std::size_t i = 0; i < 8; ++i) {
    double sum = 0.0;
    double max = samples[0][i];
    for (const auto& s : samples) {
      sum += s[i];
      max = std::max(max, s[i]);
    }
    if (i) parts += " | ";
    // Average with one decimal, then the maximum rounded to whole milliseconds: an average of 6.3
    // and a maximum of 12 read "hand=6.3/12".
    parts += std::string(kNames[i]) + "=" + fixed(sum / static_cast<double>(samples.size()), 1) +
             "/" + fixed(max, 0);
  }
  _log->info("TIMING (avg/max ms, {} frames, {} fps, cam {}/s delivered): {}", samples.size(),
             fixed(_current_fps(), 1), fixed(delivered_fps(), 1), parts);
}

}  // namespace edge
