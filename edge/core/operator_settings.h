// The kiosk settings an operator reads and writes, one row a key: what the
// key holds and the rule its value follows, its shipped default, when a new
// value takes effect, which route writes it, and what a write announces and
// where the key is reported. The kiosk settings route checks and writes by
// these rows, the kiosk status and the hub's greeting report by them, and the
// frame loop reads its switches through them; adding a key is adding a row
// (and its default to the shipped settings file).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// The operator switches the frame loop and the body cycle read afresh on
// every frame, read together from one settings snapshot. (The camera follower
// reads its own framing settings from the live snapshot as it aims.)
struct LiveSwitches {
  bool cursor = false;
  bool click = false;
  bool wave = false;
  bool rotate = false;
  bool body_landmarks = false;
  bool body_3d = false;
  bool body_hands = false;
  bool body_face = false;
  bool ptz_follow = false;
};

// What a key holds, and so the rule a written value must follow.
enum class SettingKind {
  flag,             // true or false
  number,           // a finite number from `min` to `max`, both included; stored as received
  fraction,         // the same, stored as a fractional number (2 is stored as 2.0)
  choice,           // one of `choices`, as text
  content_address,  // an http(s) address, a /user/... page or nothing; at most `longest` bytes
  theme,            // the id of a theme package that loads
  intro_video,      // nothing or one .webm file of the intro videos folder; at most `longest` bytes
  factory,          // factory tuning: reported, never written by an operator
};

// When a written value is in force.
enum class TakesEffect {
  next_frame,  // the frame loop or the body cycle reads it on every frame
  next_use,    // its user reads it when it next needs it (the pages, windows, the camera control)
  next_start,  // read once when the program starts
};

// What writing the key makes the kiosk settings route do (bits).
enum Announces : unsigned {
  kAnnouncesNothing = 0,
  kControlsChanged = 1u << 0,  // broadcast "controls_changed"
  kThemeChanged = 1u << 1,     // broadcast "theme_changed" (and answer with its payload)
  kSpoutOutput = 1u << 2,      // bring the Spout output in line with the content address
};

// Where the key's current value is reported (bits).
enum Reports : unsigned {
  kReportedNowhere = 0,
  kKioskStatus = 1u << 0,      // the "config" object of GET /api/kiosk/status
  kGreeting = 1u << 1,         // the "kiosk" block of the hub's "status" greeting
  kControlsPayload = 1u << 2,  // the payload of "controls_changed"
  kLeadsReports = 1u << 3,     // placed before the other keys of the status and the greeting
};

struct OperatorSetting {
  // The top-level key of the settings record.
  std::string key;
  SettingKind kind;
  // The keys of a kiosk settings body that write it, in writing order (the
  // last one given wins); none when another route writes it.
  std::vector<std::string> body_keys = {};
  // The value the shipped settings hold (the factory tuning for `factory`).
  ojson shipped;
  TakesEffect takes;
  unsigned announces = kAnnouncesNothing;
  unsigned reports = kReportedNowhere;
  // The name in the status and the greeting when it is not the key's own.
  std::string reported_as = {};
  // number and fraction: the range, both ends included.
  double min = 0.0;
  double max = 0.0;
  // content_address and intro_video: the longest text, in bytes.
  std::size_t longest = 0;
  // choice: the texts it takes.
  std::vector<std::string> choices = {};
  // choice: the one value that needs the GPU whole-body backend here.
  std::string needs_gpu_backend = {};
  // Checked before the other values of a body (the route has refused these
  // first since it first checked anything).
  bool checked_first = false;
  // A flag the frame loop or the body cycle reads: its place in their
  // switches.
  bool LiveSwitches::*live = nullptr;

  // The name the status and the greeting give it.
  const std::string& report_name() const { return reported_as.empty() ? key : reported_as; }
};

// Every row, in the order the kiosk settings route checks and writes them.
const std::vector<OperatorSetting>& operator_settings();

// The keys that `reports` bits name, as their reports order them: the
// leading rows first, then the others, each group in table order.
std::vector<const OperatorSetting*> reported_settings(unsigned reports);

// The frame loop's switches from one settings snapshot: each is the truth
// value of its key (false, 0, "", [], {} and null are off); KeyError
// "<key> is missing" when a key is absent.
LiveSwitches read_live_switches(const std::shared_ptr<const ojson>& raw);

}  // namespace edge
