// The body thread (BodyDetector): its construction and start, the live swap
// of the body backend, the cycle and its timing window, and the frozen pose.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/named_thread.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/gpu/rtmw_backend.h"
#include "edge/media/thread_priority.h"
#include "edge/pipeline/body_thread_internal.h"

namespace edge {

namespace {

// min_size is only a lower bound. Extra entries are returned as well and must also be numbers, so
// a caller can look at the size of the result to find an optional value, as the visibility in
// parse_frozen_pose.
std::vector<double> numbers(const ojson& point, std::size_t min_size, const std::string& what) {
  if (!point.is_array() || point.size() < min_size) {
    throw ValueError(what + " needs at least " + std::to_string(min_size) + " numbers");
  }
  std::vector<double> out;
  for (const ojson& v : point) {
    if (!v.is_number()) throw ValueError(what + " holds something that is not a number");
    out.push_back(v.get<double>());
  }
  return out;
}

// A key that is absent, null or empty means the pose has no such hand. Anything else must be a
// complete hand: one wrong row throws, and no partly filled hand is returned.
std::optional<HandLandmarks> frozen_hand(const ojson& d, const char* key) {
  if (!d.contains(key) || d.at(key).is_null() || d.at(key).empty()) return std::nullopt;
  const ojson& rows = d.at(key);
  if (!rows.is_array() || rows.size() != kHandLandmarkCount) {
    throw ValueError(std::string(key) + " must hold 21 landmarks");
  }
  HandLandmarks lm{};
  for (std::size_t i = 0; i < lm.size(); ++i) {
    const auto v = numbers(rows[i], 3, std::string(key) + " landmark " + std::to_string(i));
    lm[i] = {v[0], v[1], v[2]};
  }
  return lm;
}

// A setting that is not a string becomes its JSON text, so a body_backend of 3 turns into "3" and
// is reported by _ensure_backend as an unknown name.
std::string backend_text(const ojson& v) {
  return v.is_string() ? v.get<std::string>() : dump_wire(v);
}

// The list must not be empty: front() and the division both need an element. The callers in
// _body_timing_window check this first.
template <typename T>
std::pair<double, double> mean_max(const std::vector<T>& v) {
  double sum = 0.0, max = v.front();
  for (double x : v) {
    sum += x;
    max = std::max(max, x);
  }
  return {sum / static_cast<double>(v.size()), max};
}

}  // namespace

FrozenPose parse_frozen_pose(const std::string& text) {
  const ojson d = parse_json(text, "the frozen pose");
  FrozenPose pose;
  // Tested before the required keys, which an empty object would fail. The pose goes back with
  // empty still true, and _apply_frozen_pose then leaves the live result alone.
  if (d.is_object() && d.empty()) return pose;
  if (!d.is_object()) throw ValueError("the frozen pose is not a JSON object");
  pose.empty = false;
  for (const char* key : {"body_world", "body_px"}) {
    if (!d.contains(key) || !d.at(key).is_array()) {
      throw ValueError(std::string("the frozen pose has no list \"") + key + "\"");
    }
  }
  for (const ojson& p : d.at("body_world")) {
    const auto v = numbers(p, 3, "a body_world point");
    // A saved world point without a visibility counts as seen.
    pose.body_world.push_back({v[0], v[1], v[2], v.size() > 3 ? v[3] : 1.0});
  }
  for (const ojson& p : d.at("body_px")) {
    const auto v = numbers(p, 3, "a body_px point");
    pose.body_px.push_back({v[0], v[1], v[2]});
  }
  // Optional, with null treated as absent. _apply_frozen_pose needs a width to mirror the pixel
  // points and takes the camera's when this one is missing.
  if (d.contains("frame_w") && !d.at("frame_w").is_null()) {
    if (!d.at("frame_w").is_number()) throw ValueError("frame_w is not a number");
    pose.frame_w = d.at("frame_w").get<double>();
  }
  pose.hand_right = frozen_hand(d, "hand_right");
  pose.hand_left = frozen_hand(d, "hand_left");
  return pose;
}

// ---------------------------------------------------------------- construction

namespace {

// The fallback covers only an absent key; a key that is present is read through section.number.
double number_or(const SettingsReader& section, const char* key, double fallback) {
  return section.contains(key) ? section.number(key) : fallback;
}

}  // namespace

// The initializers read _parts and not the parameter, which has been moved from by then. This
// relies on _parts being declared ahead of _seam_handoff and _pnp in the class, since members are
// built in declaration order.
BodyThread::BodyThread(Parts parts, const PipelineTuning& limits)
    : _log(get_logger("edge.pipeline")),
      _parts(std::move(parts)),
      _max_failed_cycles(limits.max_failed_passes),
      _backend_retry_initial_s(limits.backend_retry_initial_s),
      _backend_retry_max_s(limits.backend_retry_max_s),
      _seam_handoff(_parts.cfg.section("bone_solve").get()),
      _pnp(_parts.cfg.section("camera_intrinsics").get(), _parts.cfg.section("body_3d").get()) {
  const ojson body_cfg = resolve_config(
      _parts.cfg.section("body_detection").get(),
      SettingsReader(_parts.cfg.section("camera").get(), "camera").integer("height"));
  _body_tuning = BodyDetectionTuning::from(SettingsReader(body_cfg, "body_detection"));
  // Cadences are divided by (rates, targets): zero or less is refused here.
  const SettingsReader body(body_cfg, "body_detection");
  // Settings hold milliseconds, the loop works in seconds: 50 becomes 0.05.
  _interval_by_backend["mediapipe"] = body.positive("update_interval_ms") / 1000.0;
  _body_interval_s.store(_interval_by_backend["mediapipe"]);
  const ojson rtmw = _parts.cfg.section("rtmw").get();
  SettingsReader rtmw_s(rtmw, "rtmw");
  // Without this key the table gets no "rtmw" entry, and _backend_interval_s then throws a
  // KeyError instead of borrowing the other backend's cadence.
  if (rtmw_s.contains("body_interval_ms")) {
    _interval_by_backend["rtmw"] = rtmw_s.positive("body_interval_ms") / 1000.0;
  }
  _bone_smoothing["mediapipe"] = body.at("bone_smoothing");
  _bone_smoothing["rtmw"] = rtmw_s.at("bone_smoothing");
  const ojson bone_solve = _parts.cfg.section("bone_solve").get();
  _bone_solve_by_backend["mediapipe"] = std::make_shared<const BoneSolveSettings>(bone_solve);
  // The overrides go into a copy, key by key, so the "mediapipe" settings built above stay as
  // configured. An override replaces the whole value under its key; nested objects are not merged.
  ojson solve_rtmw = bone_solve;
  if (rtmw_s.contains("bone_solve_overrides")) {
    for (const auto& item : rtmw_s.child("bone_solve_overrides").section().items()) {
      solve_rtmw[item.key()] = item.value();
    }
  }
  _bone_solve_by_backend["rtmw"] = std::make_shared<const BoneSolveSettings>(solve_rtmw);
  // Until a live swap installs another backend, the pose landmarker's entries
  // are in force, whatever body_backend says.
  _bone_filter =
      std::make_unique<BoneFilter>(_bone_smoothing["mediapipe"], "body_detection.bone_smoothing");
  _bone_solve = _bone_solve_by_backend["mediapipe"];
  // The solver holds body_3d's min_visibility until a backend swap sets one.
  _pnp_min_vis_by_backend["mediapipe"] = _pnp.min_visibility();
  _pnp_min_vis_by_backend["rtmw"] = number_or(rtmw_s, "pnp_min_visibility", 0.1);
  _pnp_hold_by_backend["mediapipe"] = 0.0;
  _pnp_hold_by_backend["rtmw"] = number_or(rtmw_s, "pnp_hold_ms", 250.0);

  const std::string backend = SettingsReader(*_parts.cfg.raw(), "settings").text("body_backend");
  _backend.emplace(backend);
  _rtmw.store(backend == "rtmw");
  // This detector is built even when _rtmw is already true; build_configured_backend exchanges it
  // before anything is loaded.
  _body = std::make_shared<BodyDetector>(_body_tuning, _parts.env.pose_factory);

  // Gives readers an empty record to load before the first inference. _body_frame gets none, which
  // is why _body_cycle tests it for null.
  _body_result.emplace();
  _body_hands.emplace();
  _body_timing.emplace();
}

// Has to run before initialize, which loads whatever detector _body holds at that moment under the
// configured name.
void BodyThread::build_configured_backend() {
  if (_rtmw.load()) _body = _make_backend("rtmw");
}

// A failed load is fatal here because no working detector exists to carry on with. Once the loop
// runs, _ensure_backend handles the same failure by keeping the old backend and trying again.
void BodyThread::initialize() {
  const std::string backend = *_backend.load();
  if (!_init_backend(*_body, backend)) {
    throw RuntimeError("the '" + backend +
                       "' body backend failed to initialize -- see the error above. Change "
                       "body_backend on the Control page, or in data/config/edge_settings.json, "
                       "to recover.");
  }
  _body_interval_s.store(_backend_interval_s(backend));
  _log->info("Body backend: {}, cadence {} ms", backend, fixed(_body_interval_s.load() * 1000, 0));
}

void BodyThread::start(std::shared_ptr<const void> owner) {
  // The loop itself never touches owner. The lambda holds it so that the object behind the raw
  // this pointer is not destroyed while the thread still runs.
  _thread.start("BodyDetector", [this, owner = std::move(owner)] { _body_loop(); });
}

void BodyThread::_send_mask_frame(const BodyResult& body, std::int64_t ts) {
  const auto sinks = _parts.sinks.load();
  const std::shared_ptr<MaskWorker> worker = sinks->mask_worker;
  if (!sinks->on_mask || !worker) return;
  // The motion belongs to the inference that made the mask, so it is taken
  // here rather than when the worker reaches the mask.
  const std::optional<double> motion =
      _mask_motion.update(static_cast<double>(ts) / 1000.0, body.keypoints_px);
  // Tested after the motion update, so an inference that brought no mask still moves the gauge
  // forward and the next motion value is measured from the latest keypoints.
  if (!body.segmentation_mask) return;
  worker->submit(body.segmentation_mask, motion, ts);
}

// ---------------------------------------------------------------- backends

std::shared_ptr<BodyDetector> BodyThread::_make_backend(const std::string& name) {
  if (name == "rtmw") {
    RtmwServices services;
    services.hand_factory = _parts.env.hand_factory;
    services.models_dir = _parts.cfg.project_path("models");
    services.clock = _parts.env.monotonic;
    return std::make_shared<RtmwDetector>(_body_tuning, _parts.cfg.section("rtmw"), _pnp,
                                          _parts.roi_cfg, std::move(services));
  }
  return std::make_shared<BodyDetector>(_body_tuning, _parts.env.pose_factory);
}

bool BodyThread::_init_backend(BodyDetector& det, const std::string& name) {
  // The GPU detector was given its models directory when it was made; the pose landmarker takes
  // its model file here.
  if (name == "rtmw") return det.initialize();
  return det.initialize(_parts.cfg.project_path(_body_tuning.model_path));
}

double BodyThread::_backend_interval_s(const std::string& name) const {
  if (name == "rtmw") {
    auto it = _interval_by_backend.find("rtmw");
    if (it == _interval_by_backend.end()) throw KeyError("rtmw.body_interval_ms is missing");
    return it->second;
  }
  return _interval_by_backend.at("mediapipe");
}

// Exchanges the detector together with everything tuned to it. The plain fields are used by the
// body loop without a lock, so this belongs on the body thread; the name, flag and cadence go
// through cells and atomics for other readers. A backend without its own table entry gets the
// "mediapipe" one, except for the cadence. The held 3-D pose is dropped because the old detector's
// points produced it.
void BodyThread::_set_backend(std::shared_ptr<BodyDetector> det, const std::string& name) {
  const auto entry = [&name](const std::map<std::string, double>& table) {
    auto it = table.find(name);
    return it != table.end() ? it->second : table.at("mediapipe");
  };
  _body = std::move(det);
  _backend.emplace(name);
  _rtmw.store(name == "rtmw");
  _body_interval_s.store(_backend_interval_s(name));
  const bool own_smoothing = _bone_smoothing.count(name) != 0;
  _bone_filter = std::make_unique<BoneFilter>(
      _bone_smoothing.at(own_smoothing ? name : "mediapipe"),
      name == "rtmw" ? "rtmw.bone_smoothing" : "body_detection.bone_smoothing");
  _bone_solve = _bone_solve_by_backend.count(name) ? _bone_solve_by_backend.at(name)
                                                   : _bone_solve_by_backend.at("mediapipe");
  _pnp.set_min_visibility(entry(_pnp_min_vis_by_backend));
  _pnp_hold_ms = entry(_pnp_hold_by_backend);
  _pnp_last_valid.reset();
  _pnp_last_valid_ts = 0;
}

void BodyThread::_ensure_backend() {
  // Read from the live settings on every cycle, so a changed body_backend takes effect without a
  // restart.
  const std::string want = backend_text(SettingsReader(_parts.cfg_raw(), "").at("body_backend"));
  const std::string backend = *_backend.load();
  // Asking for the running backend also forgets the logged bad name and the back-off, so the next
  // wrong name is logged again and the next swap is tried without waiting.
  if (want == backend) {
    _bad_backend_logged.clear();
    _retry_backend.clear();
    return;
  }
  if (want != "mediapipe" && want != "rtmw") {
    // Logged once per distinct value, not on every body cycle.
    if (want != _bad_backend_logged) {
      _log->error("body_backend {} is not a backend; staying on {}", py_repr(want), backend);
      _bad_backend_logged = want;
    }
    return;
  }
  _bad_backend_logged.clear();
  // While the back-off lasts, cycles go on with the old backend.
  if (want == _retry_backend && _parts.env.monotonic() < _retry_after) return;

  _log->info("Body backend: {} -> {} (loading models, the body loop pauses)", backend, want);
  const double t0 = _parts.env.monotonic();
  std::shared_ptr<BodyDetector> det;
  try {
    // The new detector is built and loaded before any field changes, so a throw or a refused
    // initialize leaves the old one in use.
    det = _make_backend(want);
    if (!_init_backend(*det, want)) throw RuntimeError("the detector reported initialize() failed");
  } catch (const std::exception& e) {
    _log->error("Body backend {} failed to load, staying on {}: {}", want, backend, e.what());
    // The wait doubles while the same backend keeps failing, up to the maximum. With an initial 5
    // s and a maximum of 60 s the waits are 5, 10, 20, 40, 60 and then 60 again.
    _retry_wait_s = want == _retry_backend ? std::min(_retry_wait_s * 2.0, _backend_retry_max_s)
                                           : _backend_retry_initial_s;
    _retry_backend = want;
    _retry_after = _parts.env.monotonic() + _retry_wait_s;
    _log->info("Body backend {} will be tried again in {} s", want, fixed(_retry_wait_s, 0));
    return;
  }
  _retry_backend.clear();
  // Started on the GPU backend, which carries its own hands, the frame loop
  // leaves the pose landmarker's hand trackers alone until the swap below
  // installs this backend.
  if (want == "mediapipe") _parts.ensure_hands();
  // Keeps the old detector alive past the swap, so it is closed only once the new one is
  // installed. An exception from its close is logged and does not undo the swap.
  std::shared_ptr<BodyDetector> old = _body;
  _set_backend(std::move(det), want);
  // Hands, hand followers, solver smoothing and the bone gate all carry state from the previous
  // detector's points. They are emptied together so that the first result of the new one is not
  // blended with it. The followers belong to the frame loop, hence a request flag for them.
  _body_hands.store(std::make_shared<const HandsMap>());
  _reset_followers_requested.store(true);
  _pnp.reset_smoothing();
  _bone_gate.clear();
  try {
    old->close();
  } catch (const std::exception& e) {
    _log->warn("closing the previous body backend: {}", e.what());
  }
  _log->info("Body backend now {} ({} ms, cadence {} ms)", want,
             fixed((_parts.env.monotonic() - t0) * 1000.0, 0),
             fixed(_body_interval_s.load() * 1000.0, 0));
}

// ---------------------------------------------------------------- body loop

void BodyThread::_body_loop() {
  // The wrist choice of the cursor waits for the body result, so on a busy
  // machine the body cycle goes before the rest of it, as the frame loop
  // does (the face, the silhouette and the encoders stay below normal).
  if (run_this_thread_above_normal()) {
    _log->info("Body thread runs above normal priority");
  } else {
    _log->info("Body thread runs at normal priority (raising it is not permitted)");
  }
  BodyLoopState st;
  while (!_parts.stop.is_set()) {
    const double t_start = _parts.env.monotonic();
    // Read before the cycle so that a cycle that throws is still paced; otherwise the failures
    // would follow each other without a pause.
    double interval_s = _body_interval_s.load();
    try {
      interval_s = _body_cycle(st, t_start);
      // Clears the published reason only when the previous cycle failed. Any cycle that returns,
      // even one without a new frame, sets the count back to zero, so the limit applies to
      // failures in a row.
      if (_body_failed_cycles != 0) _body_error.store(nullptr);
      _body_failed_cycles = 0;
    } catch (...) {
      ++_body_failed_cycles;
      const std::string why = describe_exception(std::current_exception());
      _body_error.emplace(why);
      _log->error("Body cycle failed at {}: {}", _stage_body, why);
      // Rethrowing leaves the loop and ends the thread. With a limit of 5, four failures and one
      // good cycle start the count over, while a fifth failure in a row ends it.
      if (_body_failed_cycles >= _max_failed_cycles) {
        _log->error("Body thread failed on {} cycles in a row; it ends", _body_failed_cycles);
        throw;
      }
    }
    // The cadence runs from start to start: at 50 ms, a cycle of 30 ms waits 20 ms, and one of 70
    // ms is followed at once by the next. Waiting on the stop event lets a stop cut the pause
    // short.
    const double remaining = interval_s - (_parts.env.monotonic() - t_start);
    if (remaining > 0) _parts.stop.wait_for(remaining);
  }
}

double BodyThread::_body_cycle(BodyLoopState& st, double t_start) {
  _stage_body = "backend check";
  {
    // Counts a cycle that finds the frame it has already used. The tally joins _body_dupes_skipped
    // only when a new frame comes, so a stalled camera adds nothing to the log until it delivers
    // again.
    const auto waiting = _body_frame.load();
    if (waiting && waiting->ts_ms == _body_last_frame_ts) ++st.dupes_since;
  }
  _ensure_backend();
  // Taken after the backend check, so a swap paces this very cycle by the new cadence.
  const double interval_s = _body_interval_s.load();
  // The heartbeat beats even on cycles without a new frame and shows that the loop runs;
  // _inferred_s below shows that it delivers.
  _hb_body.store(t_start);
  // Measured between cycle starts, skipped cycles included, so a window can hold more intervals
  // than inferences.
  if (st.prev_start) st.interval_samples.push_back((t_start - *st.prev_start) * 1000.0);
  st.prev_start = t_start;

  const auto snap = _body_frame.load();
  if (!snap || snap->ts_ms == _body_last_frame_ts) {
    _body_timing_window(st);
    return interval_s;
  }
  // The frame's own stamp is kept apart from the adjusted ts below; comparing against an adjusted
  // value would make the same frame look new.
  _body_last_frame_ts = snap->ts_ms;
  _body_dupes_skipped += st.dupes_since;
  st.dupes_since = 0;
  // ts must rise on every inference, as the detector, the filters and the pose hold all measure by
  // it. A stamp of 0 takes the wall clock. If the last ts was 1000, a frame stamped 990 gets 1001.
  std::int64_t ts = snap->ts_ms != 0 ? snap->ts_ms : _parts.env.wall_ms();
  if (ts <= _body_last_ts) ts = _body_last_ts + 1;
  _body_last_ts = ts;
  const LiveSwitches on = read_live_switches(_parts.cfg_raw());
  // The GPU backend takes the solve and output steps regardless of the body_landmarks switch.
  // Without this path the cycle still infers, publishes the result and feeds the mask worker.
  const bool body_path = _rtmw.load() || on.body_landmarks;

  // The person mask is made only while somebody watches the silhouette.
  _stage_body = "silhouette demand";
  const auto sinks = _parts.sinks.load();
  const bool want_mask = sinks->mask_has_consumers && sinks->mask_has_consumers();
  // Passed on only when the demand changes, and before the inference that should follow it.
  if (want_mask != _body->segmentation_on()) _body->set_segmentation(want_mask);

  _stage_body = "inference";
  const double t_infer = _parts.env.monotonic();
  BodyResult result = _body->update(snap->frame, ts);
  const double infer_ms = (_parts.env.monotonic() - t_infer) * 1000.0;
  _stage_body = "silhouette";
  _send_mask_frame(result, ts);
  // The GPU detector finds hands itself, so they are published from here. When it has none, an
  // empty map is stored, which keeps the previous hands from lingering.
  if (_rtmw.load()) {
    if (auto* gpu = dynamic_cast<RtmwDetector*>(_body.get())) {
      HandsMap hands;
      if (const auto found = gpu->hands()) {
        for (const auto& [side, hand] : *found) hands.push_back(SideHand{side, hand});
      }
      _body_hands.store(std::make_shared<const HandsMap>(std::move(hands)));
    }
  }
  st.infer_samples.push_back(infer_ms);
  if (const auto worker = _parts.sinks.load()->mask_worker)
    st.mask_samples.push_back(worker->last_ms());
  _body_timing.emplace(
      BodyTiming{infer_ms, st.interval_samples.empty() ? 0.0 : st.interval_samples.back()});
  const double inferred = _parts.env.monotonic();
  _body_fps_timestamps.append(inferred);
  _inferred_s.store(inferred);

  // The saved pose replaces the detected one before anyone can see it.
  _stage_body = "frozen pose";
  // Has to come after the GPU hands were stored, or they would overwrite the saved ones, and
  // before the result is published.
  _apply_frozen_pose(result);
  // Copied out first because result is moved into the shared record on the next step and must not
  // be read afterwards.
  const bool angles_valid = result.camera_angles_valid;
  const double horizon = result.camera_horizon_angle_rad;
  auto published = std::make_shared<const BodyResult>(std::move(result));
  _body_result.store(published);
  // An inference without valid angles leaves the last good horizon in place.
  if (angles_valid) _camera_horizon_rad.store(horizon);

  if (body_path) {
    const int fh = snap->frame.rows;
    const int fw = snap->frame.cols;
    _stage_body = "3-D solve";
    Pose3DResult pose3d;
    if (on.body_3d) {
      pose3d = _pnp.solve_body(*published, fw, fh);
    } else {
      // A switched-off solve still publishes a result, with its reason, so readers do not keep
      // seeing an old pose.
      pose3d.fail_reason = Pose3DFail::disabled;
    }
    _body_pose3d.emplace(pose3d);

    // A valid solve stands in for invalid ones for the hold time.
    const Pose3DResult* pose_for_bones = &pose3d;
    // Only the bones use the held pose; the messages carry the real outcome. With a hold of 250 ms
    // and a valid solve at 1000, a failure at 1200 reuses it and one at 1300 does not. A hold of 0
    // never reuses, since ts has moved on by at least 1.
    if (pose3d.valid) {
      _pnp_last_valid = pose3d;
      _pnp_last_valid_ts = ts;
    } else if (_pnp_last_valid && static_cast<double>(ts - _pnp_last_valid_ts) <= _pnp_hold_ms) {
      pose_for_bones = &*_pnp_last_valid;
    }
    _stage_body = "bone solve";
    HandSources sources;
    BoneMap bones;
    // With no world points the bones stay empty, yet the hand-off and the filter below still run
    // with this ts.
    if (!published->keypoints_world_m.empty()) {
      const auto hands = _body_hands.load();
      bones = vmc_bone_rotations(published->keypoints_world_m, pose_for_bones, hands.get(),
                                 static_cast<double>(fw) / static_cast<double>(fh),
                                 _bone_solve.get(), &sources, &_bone_gate);
    }
    // Works on the unfiltered bones, using the hand sources the solve filled in, so the filter
    // afterwards also smooths what the hand-off changes.
    _seam_handoff.apply(bones, sources, ts);
    bones = _bone_filter->apply(std::move(bones), ts);

    _stage_body = "body_state";
    // These locals keep both records alive through the call below, which gets raw pointers, even
    // if another thread stores newer ones meanwhile.
    const auto hands = _body_hands.load();
    const auto face = _body_face.load();
    _parts.on_broadcast(_parts.broadcaster.build_body_state(*published, pose3d, fw, fh, ts, &bones,
                                                            hands.get(), face.get()));
    _stage_body = "OSC/VMC output";
    _parts.osc_output.send_body(*published, &pose3d, fw, fh, ts, &bones, _body_hands.load().get());
  }
  _body_timing_window(st);
  return interval_s;
}

void BodyThread::_body_timing_window(BodyLoopState& st) {
  // The window is counted in inferences, not in time: 100 of them take about 5 s at a 50 ms
  // cadence. Cycles without a new frame also call this but add no inference sample.
  if (st.infer_samples.size() < 100) return;
  const auto [infer_mean, infer_max] = mean_max(st.infer_samples);
  // Null on the pose landmarker, which drops the matte note and the root depth warning.
  auto* gpu = dynamic_cast<RtmwDetector*>(_body.get());
  if (!st.interval_samples.empty()) {
    const auto [iv_mean, iv_max] = mean_max(st.interval_samples);
    // Cycles per second from the mean interval: 40 ms gives 25.0 Hz. The test avoids dividing by a
    // zero mean.
    const double rate = iv_mean > 0 ? 1000.0 / iv_mean : 0.0;
    std::string mask_clause;
    if (!st.mask_samples.empty()) {
      std::string matte_note;
      if (gpu) {
        if (const auto matte = gpu->matte_stats()) {
          matte_note = "  matte=" + std::to_string(matte->first) + "/s, longest gap " +
                       fixed(matte->second, 0) + "ms";
        }
      }
      std::string dropped;
      if (const auto worker = _parts.sinks.load()->mask_worker) {
        if (worker->dropped() != 0) dropped = ", " + std::to_string(worker->dropped()) + " dropped";
      }
      mask_clause = "  mask=" + fixed(mean_max(st.mask_samples).first, 1) + "ms on its own thread" +
                    matte_note + dropped;
    }
    _log->info("BODY TIMING ({} cycles): infer={}/{}ms  interval={}/{}ms  {} Hz{}",
               st.infer_samples.size(), fixed(infer_mean, 1), fixed(infer_max, 0),
               fixed(iv_mean, 1), fixed(iv_max, 0), fixed(rate, 1), mask_clause);
  } else {
    _log->info("BODY TIMING ({} cycles): infer={}/{}ms", st.infer_samples.size(),
               fixed(infer_mean, 1), fixed(infer_max, 0));
  }
  if (gpu) {
    const ojson roots = gpu->root_stats();
    const long long ok = roots.at("ok").get<long long>();
    const long long fail = roots.at("fail").get<long long>();
    const long long total = ok + fail;
    // Silent unless something failed. With 190 good and 10 failed frames the warning says 10 of
    // 200 (5%), and 600 spans used read as 3.0 per frame.
    if (total != 0 && fail != 0) {
      _log->warn(
          "ROOT DEPTH failed on {} of {} frames ({}%) -- no skeleton on those. spans used "
          "{}/frame, rejected: low score {}, degenerate {}, no real root {}",
          fail, total, fixed(100.0 * static_cast<double>(fail) / static_cast<double>(total), 0),
          fixed(roots.at("spans_used").get<double>() / static_cast<double>(total), 1),
          roots.at("rej_score").get<long long>(), roots.at("rej_degenerate").get<long long>(),
          roots.at("rej_no_root").get<long long>());
    }
  }
  // The cadence is shown as a rate, so 0.05 s reads as 20 Hz; the floor under the divisor keeps a
  // zero interval from dividing by zero.
  if (_body_dupes_skipped != 0) {
    _log->info(
        "BODY: {} cycles had no new camera frame (cadence {} Hz vs camera {}/s) -- skipped, not "
        "re-inferred",
        _body_dupes_skipped, fixed(1.0 / std::max(_body_interval_s.load(), 0.000001), 0),
        fixed(_parts.capture.delivered_fps(), 1));
    _body_dupes_skipped = 0;
  }
  // All three are emptied together, so the next line's means and maxima describe one window.
  st.infer_samples.clear();
  st.interval_samples.clear();
  st.mask_samples.clear();
}

// ---------------------------------------------------------------- frozen pose

void BodyThread::_apply_frozen_pose(BodyResult& result) {
  // The file's presence is the switch. It is looked up on every inference, so saving or deleting
  // it works while the thread runs.
  const std::string path = _parts.cfg.project_path("data/frozen_pose/ACTIVE.json");
  std::error_code ec;
  std::optional<std::filesystem::file_time_type> mtime;
  if (std::filesystem::exists(path, ec)) {
    const auto t = std::filesystem::last_write_time(path, ec);
    if (!ec) mtime = t;
  }
  // Deleting the file, or failing to read its time, returns to the live pose. The mark of a bad
  // file goes too, so the same file put back is tried and reported afresh.
  if (!mtime) {
    _frozen.reset();
    _frozen_mtime.reset();
    _frozen_bad_mtime.reset();
    return;
  }
  // The file is parsed only when its modification time differs from the loaded one; otherwise the
  // pose in memory is reused.
  if (mtime != _frozen_mtime) {
    if (mtime == _frozen_bad_mtime) return;  // already reported; stays disarmed
    try {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw FileError("cannot be read");
      std::stringstream text;
      text << in.rdbuf();
      _frozen = parse_frozen_pose(text.str());
      _frozen_mtime = mtime;
      _frozen_bad_mtime.reset();
      _log->info("FROZEN POSE armed from {}", path);
    } catch (const std::exception& e) {
      // A bad edit also drops the pose that was armed before it. Remembering the time of the bad
      // file stops it from being parsed and logged on every inference until it is saved again.
      _frozen.reset();
      _frozen_mtime.reset();
      _frozen_bad_mtime = mtime;
      _log->warn("FROZEN POSE in {} is not usable ({}); the live pose is used", path, e.what());
      return;
    }
  }
  // Holds a value here: _frozen_mtime is set only together with _frozen, and every path that
  // clears one clears the other.
  const FrozenPose& d = *_frozen;
  if (d.empty) return;
  // The saved person counts as present and steers the cursor, whatever the detector found in this
  // frame.
  result.person_present = true;
  result.controls_cursor = true;
  result.keypoints_world_m = d.body_world;
  result.keypoints_px = d.body_px;
  // The pixel points must be mirrored within the width they were saved at. A missing or zero
  // frame_w falls back to the width of the current camera mode.
  const int fw = d.frame_w && *d.frame_w != 0.0 ? static_cast<int>(*d.frame_w)
                                                : _parts.capture._cam_mode.load()->width;
  result.keypoints_raw_px.clear();
  for (const KeypointPx& p : d.body_px) {
    result.keypoints_raw_px.push_back({mirror_x_px(p[0], fw), p[1], p[2]});
  }
  // One flag for each saved pixel point, none occluded, so the list matches the new keypoints in
  // length and not the live ones.
  result.keypoints_occluded.assign(d.body_px.size(), false);

  HandsMap hands;
  for (const auto& [side, lm] :
       {std::pair{HandSide::Right, &d.hand_right}, std::pair{HandSide::Left, &d.hand_left}}) {
    if (!*lm) continue;
    HandResult h;
    h.hand_present = true;
    h.confidence = 1.0;
    h.handedness = std::string(to_text(side));
    h.landmarks = **lm;
    hands.emplace_back(side, std::move(h));
  }
  // A pose saved without hands leaves the stored hands alone, so live hands can appear with a
  // frozen body.
  if (!hands.empty()) _body_hands.store(std::make_shared<const HandsMap>(std::move(hands)));
}

}  // namespace edge
