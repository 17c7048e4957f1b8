/*
 * Recognises strokes of the palm centre by following its speed from frame to frame and judging the
 * whole path once the movement ends. Templates and the label-to-action map are read at
 * construction. After that, `update` collects positions from a fast onset until the palm slows or
 * time runs out, and `_validate_stroke` puts the path through each template's gates in turn until
 * one passes. A match starts a cooldown during which `update` returns early. With diagnostics on,
 * frames and judged strokes also go into two bounded logs behind one mutex.
 */
#include "edge/engines/gesture_detector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/secure_json.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSection = "gesture";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.gesture_detector");
  return log;
}

// Every template and action file goes through this one reader: plain JSON in
// a source checkout, encrypted in an installation. A plain file is parsed
// without fetching the installation's key.
ojson read_gesture_file(const fs::path& path) {
  // A file shorter than the marker compares as unequal and is therefore parsed as plain JSON.
  const std::string bytes = secure_json::read_bytes(path);
  if (bytes.compare(0, secure_json::MAGIC.size(), secure_json::MAGIC) != 0) {
    return secure_json::parse_json_bytes(bytes, path.string());
  }
  return secure_json::load(path, process_file_key());
}

double norm(GestureDetector::Point p) { return std::hypot(p.first, p.second); }

GestureDetector::Point sub(GestureDetector::Point a, GestureDetector::Point b) {
  return {a.first - b.first, a.second - b.second};
}

// Cosine between the stroke and the template. `direction` must already be of unit length or zero;
// the template vector is normalised here, so its length in the file does not matter: (3, 4)
// against (1, 0) gives 0.6. The floor on the length prevents a division by zero, and an all-zero
// vector scores 0.
double template_cos(const GestureTemplate& tpl, GestureDetector::Point direction) {
  const std::vector<double>& v = *tpl.direction_vector;
  const double len = std::max(std::hypot(v[0], v[1]), 1e-06);
  return direction.first * (v[0] / len) + direction.second * (v[1] / len);
}

// A template whose values cannot work is refused when it is loaded, not when a
// stroke first reaches the bad value.
GestureTemplate make_template(const ojson& data, const std::string& name) {
  // Builds the exception and leaves the throw to the caller, so each check reads as one statement.
  auto bad = [&name](const std::string& key, const std::string& what) {
    return ValueError("gesture template " + name + ": " + py_repr(key) + " " + what);
  };
  auto num = [&](const std::string& key) {
    const ojson& v = data.at(key);
    if (!v.is_number()) throw bad(key, "must be a number");
    return v.get<double>();
  };
  GestureTemplate t;
  const ojson& label = data.at("gesture_label");
  if (!label.is_string()) throw bad("gesture_label", "must be a string");
  t.label = label.get<std::string>();
  const ojson& dir = data.at("direction_vector");
  if (!dir.is_array() || dir.size() < 2 || !dir[0].is_number() || !dir[1].is_number()) {
    throw bad("direction_vector", "must be a list of at least two numbers");
  }
  std::vector<double> vec;
  // Entries after the first two are not checked and become 0.0 when they are not numbers;
  // `template_cos` reads only the first two.
  for (const ojson& x : dir) vec.push_back(x.is_number() ? x.get<double>() : 0.0);
  t.direction_vector = std::move(vec);
  t.direction_cos_min = num("direction_cos_min");
  t.min_displacement_pw = num("min_displacement_pw");
  t.max_displacement_pw = num("max_displacement_pw");
  t.path_efficiency_min = num("path_efficiency_min");
  t.max_off_axis_pw = num("max_off_axis_pw");
  t.max_palm_rotation_deg = num("max_palm_rotation_deg");
  t.stroke_duration_min_ms = num("stroke_duration_min_ms");
  t.stroke_duration_max_ms = num("stroke_duration_max_ms");
  return t;
}

std::map<std::string, std::string> make_actions(const ojson& data, const std::string& name) {
  if (!data.is_object()) throw ValueError("gesture action map " + name + " must be a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& [label, action] : data.items()) {
    if (!action.is_string()) {
      throw ValueError("gesture action map " + name + ": " + py_repr(label) +
                       " must map to an action name");
    }
    out[label] = action.get<std::string>();
  }
  return out;
}

ojson pair_json(GestureDetector::Point p) { return ojson::array({p.first, p.second}); }

}  // namespace

// `_load_templates` walks this list to find missing keys, so the error names them in this order. A
// key that `make_template` reads belongs here too, or its absence surfaces as the JSON library's
// own error.
const std::vector<std::string> GestureDetector::REQUIRED_KEYS = {
    "gesture_label",          "direction_vector",      "direction_cos_min", "min_displacement_pw",
    "max_displacement_pw",    "path_efficiency_min",   "max_off_axis_pw",   "max_palm_rotation_deg",
    "stroke_duration_min_ms", "stroke_duration_max_ms"};

StrokeTuning StrokeTuning::from(const SettingsReader& cfg) {
  StrokeTuning t;
  t.cooldown_ms = cfg.number("cooldown_ms");
  t.min_motion_energy = cfg.number("min_motion_energy");
  t.onset_speed_pw_s = cfg.number("onset_speed_pw_s");
  t.stop_ratio = cfg.number("stop_ratio");
  // A stroke ends below onset * stop_ratio: a ratio above 1 would end it at once.
  cfg.not_negative("stop_ratio");
  // With an onset of 4 and a ratio of 0.5, a stroke starts above 4 and ends below 2 palm widths
  // per second. A ratio of 0 puts the end speed at 0, which no speed is below, so only the time
  // limit in `update` would bring a stroke to judgement.
  cfg.at_most("stop_ratio", 1.0);
  t.templates_dir = cfg.text("templates_dir");
  t.actions_path = cfg.text("actions_path");
  return t;
}

GestureDetector::GestureDetector(const StrokeTuning& tuning, const std::string& project_root,
                                 bool diagnostics_enabled)
    : _tuning(tuning), _diagnostics_enabled(diagnostics_enabled) {
  _load_templates(project_root);
}

GestureDetector::GestureDetector(const ojson& cfg, const std::string& project_root,
                                 bool diagnostics_enabled)
    : GestureDetector(StrokeTuning::from(SettingsReader(cfg, kSection)), project_root,
                      diagnostics_enabled) {}

// Fills `_actions` and `_templates`. Neither path has to exist: without the map, matches carry an
// empty action, and without the folder no stroke can match. A file that is there but malformed
// throws out of the constructor.
void GestureDetector::_load_templates(const std::string& project_root) {
  const fs::path root(project_root);
  // `operator/` drops the left side when the right side is absolute, so an absolute path in the
  // settings overrides the project root.
  const fs::path templates_dir = root / _tuning.templates_dir;
  const fs::path actions_path = root / _tuning.actions_path;

  std::error_code ec;
  // The `error_code` overload reports a failed lookup as false instead of throwing, so an
  // unreachable path is treated like an absent one.
  if (fs::exists(actions_path, ec)) {
    _actions = make_actions(read_gesture_file(actions_path), actions_path.filename().string());
  }
  if (!fs::is_directory(templates_dir, ec)) return;

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(templates_dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no guaranteed order, and `_validate_stroke` takes the first template
  // that passes. Sorting by file name makes the winner the same on every run, and makes the names
  // decide priority.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The length test comes first because `name.size() - 5` would wrap around for a shorter name.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (name == "gesture_actions.json") continue;
    ojson data = read_gesture_file(templates_dir / name);
    // JSON without a direction is passed over silently as not being a motion template; once the
    // key is present, all the others become mandatory.
    if (!data.is_object() || !data.contains("direction_vector")) continue;
    std::vector<std::string> missing;
    for (const std::string& key : REQUIRED_KEYS) {
      if (!data.contains(key)) missing.push_back(key);
    }
    if (!missing.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) list += ", ";
        list += py_repr(missing[i]);
      }
      list += "]";
      throw KeyError("gesture template " + name + " missing required keys: " + list +
                     ". Every motion template must declare all tuning parameters explicitly — "
                     "no hardcoded defaults.");
    }
    _templates.push_back(make_template(data, name));
  }
  logger()->info("Loaded {} gesture templates, {} actions", _templates.size(), _actions.size());
}

GestureDetector::Point GestureDetector::_palm_center(LandmarkView landmarks) const {
  return palm_center(landmarks);
}

// Rotates a direction by the negative camera tilt, so that it is measured against the horizon
// instead of the frame edge. With a tilt of 0.1 rad, (cos 0.1, sin 0.1) becomes (1, 0). Tilts
// under 0.01 rad, about half a degree, are ignored.
GestureDetector::Point GestureDetector::_correct_direction(Point direction) const {
  const double angle = -_camera_horizon_rad;
  if (std::fabs(angle) < 0.01) return direction;
  const auto [dx, dy] = direction;
  return {dx * std::cos(angle) - dy * std::sin(angle), dx * std::sin(angle) + dy * std::cos(angle)};
}

// Palm speed in palm widths per second. Moving 0.05 of a 1280 px frame is 64 px; with a 128 px
// palm that is half a palm width, and over 50 ms it gives 10. A missing previous point or a
// timestamp that did not advance gives 0. The caller must rule out a zero palm width.
double GestureDetector::_motion_energy(Point c, const std::optional<Point>& prev,
                                       const std::optional<std::int64_t>& prev_ts, std::int64_t t,
                                       double palm_width_px) const {
  if (!prev || !prev_ts) return 0.0;
  const double dt = static_cast<double>(t - *prev_ts) / 1000.0;
  if (dt <= 0) return 0.0;
  return norm(sub(c, *prev)) * _frame_w / palm_width_px / std::max(dt, 0.001);
}

// Leaves the previous palm position and the cooldown alone, so the next frame still has a speed
// and can start a new stroke. `_stroke_start_ms` keeps its old value, which the next onset
// overwrites.
void GestureDetector::_end_stroke() {
  _in_stroke = false;
  _stroke_positions.clear();
  _stroke_palm_widths.clear();
}

// Forgets motion and cooldown but keeps templates, actions and both logs, so recorded entries
// survive until they are taken.
void GestureDetector::reset() {
  _end_stroke();
  _prev_palm_center.reset();
  _prev_ts.reset();
  // The cooldown now counts from timestamp 0: frames stamped below `cooldown_ms` are still treated
  // as cooling down.
  _last_gesture_ms = 0;
  _diag_prev_palm.reset();
  _diag_prev_ts.reset();
}

void GestureDetector::_append(std::deque<ojson>& log, ojson entry, std::size_t cap) {
  std::lock_guard<std::mutex> lock(_log_mutex);
  if (log.size() >= cap) log.pop_front();
  log.push_back(std::move(entry));
}

std::vector<ojson> GestureDetector::_take(std::deque<ojson>& log) {
  std::deque<ojson> taken;
  {
    std::lock_guard<std::mutex> lock(_log_mutex);
    // Only the swap happens under the lock; moving the entries into the vector comes afterwards,
    // so a long log does not hold up an append from the frame loop.
    taken.swap(log);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<ojson> GestureDetector::get_and_clear_stroke_log() { return _take(_stroke_log); }

std::vector<ojson> GestureDetector::get_and_clear_wave_frame_log() {
  return _take(_wave_frame_log);
}

// Returns a recognised result only on the frame that ends a stroke; every other frame returns the
// default. The order of the early exits matters, since each leaves different state behind.
GestureResult GestureDetector::update(LandmarkView landmarks, bool hand_present,
                                      double palm_width_px, bool click_priming,
                                      double camera_horizon_angle_rad, int frame_w,
                                      std::int64_t timestamp_ms) {
  GestureResult result;
  _camera_horizon_rad = camera_horizon_angle_rad;
  _frame_w = frame_w;
  // The palm width limit keeps the speed calculation from dividing by zero or by a tiny value.
  const bool usable = hand_present && !landmarks.empty() && palm_width_px >= 0.001;

  if (_diagnostics_enabled && usable) {
    const Point palm = _palm_center(landmarks);
    // Diagnostics keep their own previous point because the one used for recognition stands still
    // during the cooldown. The row is written before the exits below, so those frames are logged
    // too, and `in_stroke` is the state before this frame is processed.
    const double energy =
        _motion_energy(palm, _diag_prev_palm, _diag_prev_ts, timestamp_ms, palm_width_px);
    _diag_prev_palm = palm;
    _diag_prev_ts = timestamp_ms;
    ojson row = ojson::object();
    row["ts"] = timestamp_ms;
    row["energy_pw_s"] = energy;
    row["palm"] = pair_json(palm);
    row["pw_px"] = palm_width_px;
    row["in_stroke"] = _in_stroke;
    row["in_cooldown"] = static_cast<double>(timestamp_ms - _last_gesture_ms) < _tuning.cooldown_ms;
    row["horizon_rad"] = camera_horizon_angle_rad;
    _append(_wave_frame_log, std::move(row), kMaxWaveFrameLog);
  }

  // Returns before the previous position is updated. After a match at 5000 with a cooldown of
  // 1000, frames up to 5999 are skipped, and the speed at 6000 is the average since the matching
  // frame.
  if (static_cast<double>(timestamp_ms - _last_gesture_ms) < _tuning.cooldown_ms) return result;
  if (click_priming) {
    // Discards the movement collected so far, so motion that belongs to a click cannot finish as a
    // stroke.
    _end_stroke();
    return result;
  }
  if (!usable) {
    _end_stroke();
    // Without this, the hand's return would be measured against where it vanished, and the jump
    // could pass for an onset. The first usable frame afterwards has speed 0.
    _prev_palm_center.reset();
    _prev_ts.reset();
    return result;
  }

  const Point palm_center = _palm_center(landmarks);
  const double energy =
      _motion_energy(palm_center, _prev_palm_center, _prev_ts, timestamp_ms, palm_width_px);
  _prev_palm_center = palm_center;
  _prev_ts = timestamp_ms;

  if (!_in_stroke) {
    if (energy > _tuning.onset_speed_pw_s) {
      _in_stroke = true;
      // The path begins at the frame that crossed the onset speed; the slower position before it
      // is not part of the stroke.
      _stroke_positions.assign(1, palm_center);
      _stroke_palm_widths.assign(1, palm_width_px);
      _stroke_start_ms = timestamp_ms;
    }
    return result;
  }

  _stroke_positions.push_back(palm_center);
  _stroke_palm_widths.push_back(palm_width_px);
  const std::int64_t duration = timestamp_ms - _stroke_start_ms;
  // The slow frame itself has already been added to the path. The time limit forces a judgement on
  // a hand that keeps moving; such a stroke is still compared with the templates.
  if (energy < _tuning.onset_speed_pw_s * _tuning.stop_ratio || duration > 2000) {
    // Must run before `_end_stroke`, which clears the positions and widths it reads.
    result = _validate_stroke(timestamp_ms);
    _end_stroke();
  }
  return result;
}

// Judges the collected path and returns the first template that passes all gates. Only a match
// touches the cooldown; after a failure the next onset can start a stroke straight away.
GestureResult GestureDetector::_validate_stroke(std::int64_t timestamp_ms) {
  GestureResult result;
  const std::vector<Point>& positions = _stroke_positions;
  // The onset plus at least two more frames are needed; shorter strokes are dropped without a log
  // entry.
  if (positions.size() < 3) return result;

  double pw_sum = 0.0;
  for (double w : _stroke_palm_widths) pw_sum += w;
  const double avg_pw = pw_sum / static_cast<double>(_stroke_palm_widths.size());
  // Positions are fractions of the frame, so the mean palm width is brought to a fraction of the
  // frame width. A 128 px palm in a 1280 px frame is 0.1, and a displacement of 0.15 then counts
  // as 1.5 palm widths.
  const double pw_norm = avg_pw / _frame_w;
  const double pw_div = std::max(pw_norm, 1e-06);

  const Point start = positions.front();
  const Point stroke_vector = sub(positions.back(), start);
  const double displacement = norm(stroke_vector);
  const double displacement_pw = displacement / pw_div;
  const std::int64_t duration_ms = timestamp_ms - _stroke_start_ms;
  double path_length = 0.0;
  for (std::size_t i = 1; i < positions.size(); ++i) {
    path_length += norm(sub(positions[i], positions[i - 1]));
  }
  // Net distance over distance travelled: a straight path gives 1, while 0.3 out and 0.1 back
  // gives 0.2 / 0.4 = 0.5.
  const double path_efficiency = displacement / std::max(path_length, 1e-06);

  Point direction_raw{0.0, 0.0};
  Point direction{0.0, 0.0};
  // A stroke that ends where it began has no direction; both vectors then stay zero instead of
  // being divided by nothing.
  if (displacement > 1e-06) {
    direction_raw = {stroke_vector.first / displacement, stroke_vector.second / displacement};
    direction = _correct_direction(direction_raw);
  }

  logger()->info("STROKE: dir=({:.2f},{:.2f}) disp={:.1f}pw dur={}ms eff={:.2f}", direction.first,
                 direction.second, displacement_pw, duration_ms, path_efficiency);

  // Empty when diagnostics are off, so later uses test it first. It starts out as "no_match" and
  // is rewritten only on a match.
  std::optional<ojson> entry;
  if (_diagnostics_enabled) {
    entry = ojson::object();
    (*entry)["ts"] = timestamp_ms;
    (*entry)["direction"] = pair_json(direction);
    (*entry)["direction_raw"] = pair_json(direction_raw);
    (*entry)["horizon_rad"] = _camera_horizon_rad;
    (*entry)["disp_pw"] = displacement_pw;
    (*entry)["duration_ms"] = duration_ms;
    (*entry)["efficiency"] = path_efficiency;
    (*entry)["num_positions"] = positions.size();
    (*entry)["result"] = "no_match";
    (*entry)["matched"] = "";
    (*entry)["templates"] = ojson::object();
  }

  const double duration = static_cast<double>(duration_ms);
  for (const GestureTemplate& tpl : _templates) {
    // The gates run in sequence and the first failure is the one reported; later gates are
    // skipped, so `off_axis_pw` stays 0 in the log unless the last gate was reached.
    const char* failed_gate = nullptr;
    double cos_sim = 0.0;
    double off_axis_pw = 0.0;
    if (!(tpl.min_displacement_pw <= displacement_pw &&
          displacement_pw <= tpl.max_displacement_pw)) {
      failed_gate = "displacement";
    }
    if (!failed_gate) {
      // Needed for a template whose minimum displacement is 0, which lets a motionless stroke
      // through the gate above.
      if (displacement < 1e-06) {
        failed_gate = "direction";
      } else {
        cos_sim = template_cos(tpl, direction);
        if (cos_sim < tpl.direction_cos_min) failed_gate = "direction";
      }
    }
    if (!failed_gate &&
        !(tpl.stroke_duration_min_ms <= duration && duration <= tpl.stroke_duration_max_ms)) {
      failed_gate = "duration";
    }
    if (!failed_gate && path_efficiency < tpl.path_efficiency_min) failed_gate = "path_efficiency";
    if (!failed_gate) {
      double max_off_axis = 0.0;
      for (const Point& p : positions) {
        const Point rel = sub(p, start);
        // Projects the point onto the line through the start along `direction`; what remains is
        // its sideways distance. With start (0, 0) and direction (1, 0), the point (0.1, 0.03) is
        // 0.03 off, or 0.3 palm widths for a palm of 0.1.
        const double proj = rel.first * direction.first + rel.second * direction.second;
        const Point on_axis{start.first + proj * direction.first,
                            start.second + proj * direction.second};
        max_off_axis = std::max(max_off_axis, norm(sub(p, on_axis)));
      }
      off_axis_pw = max_off_axis / pw_div;
      if (off_axis_pw > tpl.max_off_axis_pw) failed_gate = "off_axis";
    }
    const bool passed = failed_gate == nullptr;

    std::string verdict = passed ? "PASS" : std::string("FAIL(") + failed_gate + ")";
    std::string cos_part = cos_sim != 0.0 ? fmt::format(" cos={:.3f}", cos_sim) : std::string();
    logger()->info("  vs {}: {}{}", tpl.label, verdict, cos_part);

    if (entry) {
      // Fills in the cosine for a template that failed on displacement before it was computed. The
      // verdict is already settled, so this affects only the log.
      if (cos_sim == 0.0 && displacement > 1e-06) cos_sim = template_cos(tpl, direction);
      ojson v = ojson::object();
      v["passed"] = passed;
      v["failed_gate"] = failed_gate ? ojson(failed_gate) : ojson(nullptr);
      v["cos"] = cos_sim;
      v["cos_min"] = tpl.direction_cos_min;
      v["disp_pw"] = displacement_pw;
      v["disp_min"] = tpl.min_displacement_pw;
      v["disp_max"] = tpl.max_displacement_pw;
      v["duration_ms"] = duration_ms;
      v["dur_min"] = tpl.stroke_duration_min_ms;
      v["dur_max"] = tpl.stroke_duration_max_ms;
      v["efficiency"] = path_efficiency;
      v["eff_min"] = tpl.path_efficiency_min;
      v["off_axis_pw"] = off_axis_pw;
      v["off_axis_max"] = tpl.max_off_axis_pw;
      (*entry)["templates"][tpl.label] = std::move(v);
    }

    if (passed) {
      auto it = _actions.find(tpl.label);
      // A label without an entry in the action map is still recognised, with an empty action.
      const std::string action = it != _actions.end() ? it->second : std::string();
      result.recognized = true;
      result.label = tpl.label;
      result.action = action;
      result.confidence = cos_sim;
      // The cooldown runs from the frame that ended the stroke, not from its onset.
      _last_gesture_ms = timestamp_ms;
      logger()->info("GESTURE: {} (action={}, cos={:.2f}, disp={:.1f}pw, dur={}ms)", tpl.label,
                     action, cos_sim, displacement_pw, duration_ms);
      if (entry) {
        (*entry)["result"] = "matched";
        (*entry)["matched"] = tpl.label;
        _append(_stroke_log, std::move(*entry), kMaxStrokeLog);
      }
      // Templates after the winner are not evaluated, so a matched entry has no verdicts for them.
      return result;
    }
  }
  if (entry) _append(_stroke_log, std::move(*entry), kMaxStrokeLog);
  return result;
}

}  // namespace edge
