// The stroke gesture recogniser: a quick, nearly straight movement of the palm
// centre, measured in palm widths and compared with motion templates read from
// the installation's template folder. Also the record every gesture
// recogniser returns, `GestureResult`, and the template record.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/hand_angles.h"

namespace edge {

struct GestureResult {
  bool recognized = false;
  std::string label;
  std::string action;
  double confidence = 0.0;

  bool operator==(const GestureResult&) const = default;
};

// One motion template, as its file declares it.
struct GestureTemplate {
  std::string label;
  std::optional<std::vector<double>> direction_vector;
  double direction_cos_min = 0.85;
  double min_displacement_pw = 0.5;
  double max_displacement_pw = 3.0;
  double path_efficiency_min = 0.45;
  double max_off_axis_pw = 0.5;
  double max_palm_rotation_deg = 25.0;
  double stroke_duration_min_ms = 100;
  double stroke_duration_max_ms = 1500;

  bool operator==(const GestureTemplate&) const = default;
};

// The motion-stroke keys of the `gesture` tuning section.
struct StrokeTuning {
  double cooldown_ms = 0.0;
  double min_motion_energy = 0.0;
  double onset_speed_pw_s = 0.0;
  double stop_ratio = 0.0;    // between 0 and 1
  std::string templates_dir;  // relative to the project root
  std::string actions_path;   // relative to the project root

  // Every key is required.
  static StrokeTuning from(const SettingsReader& section);
};

class GestureDetector {
 public:
  static constexpr std::size_t WRIST = 0, THUMB_MCP = 2, INDEX_MCP = 5, MIDDLE_MCP = 9,
                               RING_MCP = 13, PINKY_MCP = 17;
  // The ten keys every template file declares, in this order.
  static const std::vector<std::string> REQUIRED_KEYS;
  // The diagnostic logs keep at most this many entries; the oldest go first.
  static constexpr std::size_t kMaxStrokeLog = 500;
  static constexpr std::size_t kMaxWaveFrameLog = 9000;

  using Point = std::pair<double, double>;

  // The template folder and the action map are read here, relative to
  // `project_root`.
  GestureDetector(const StrokeTuning& tuning, const std::string& project_root,
                  bool diagnostics_enabled = false);
  // `cfg` is the `gesture` section.
  GestureDetector(const ojson& cfg, const std::string& project_root,
                  bool diagnostics_enabled = false);

  // `landmarks` empty means none this frame.
  GestureResult update(LandmarkView landmarks, bool hand_present, double palm_width_px,
                       bool click_priming, double camera_horizon_angle_rad, int frame_w,
                       std::int64_t timestamp_ms);
  void reset();

  // Hand over the entries gathered so far, oldest first, and empty the log,
  // as one step (safe against the frame loop appending meanwhile).
  std::vector<ojson> get_and_clear_stroke_log();
  std::vector<ojson> get_and_clear_wave_frame_log();

  const std::vector<GestureTemplate>& templates() const { return _templates; }
  const std::map<std::string, std::string>& actions() const { return _actions; }

  Point _palm_center(LandmarkView landmarks) const;
  Point _correct_direction(Point direction) const;

 private:
  void _load_templates(const std::string& project_root);
  GestureResult _validate_stroke(std::int64_t timestamp_ms);
  void _end_stroke();
  double _motion_energy(Point c, const std::optional<Point>& prev,
                        const std::optional<std::int64_t>& prev_ts, std::int64_t t,
                        double palm_width_px) const;
  void _append(std::deque<ojson>& log, ojson entry, std::size_t cap);
  std::vector<ojson> _take(std::deque<ojson>& log);

  StrokeTuning _tuning;
  std::vector<GestureTemplate> _templates;
  std::map<std::string, std::string> _actions;

  bool _in_stroke = false;
  std::vector<Point> _stroke_positions;
  std::vector<double> _stroke_palm_widths;
  std::int64_t _stroke_start_ms = 0;
  std::optional<Point> _prev_palm_center;
  std::optional<std::int64_t> _prev_ts;
  double _camera_horizon_rad = 0.0;
  int _frame_w = 1280;
  std::int64_t _last_gesture_ms = 0;
  bool _diagnostics_enabled;
  std::optional<Point> _diag_prev_palm;
  std::optional<std::int64_t> _diag_prev_ts;

  // Guards both logs: the test recording takes them from another thread.
  std::mutex _log_mutex;
  std::deque<ojson> _stroke_log;
  std::deque<ojson> _wave_frame_log;
};

}  // namespace edge
