/*
 * Builds one table of setting rows at the first call and answers the other questions by walking
 * it. One walk picks rows by their report bits, the other follows the member pointer that some
 * rows carry into LiveSwitches. Both keep table order, so moving a row also moves it in the
 * reports.
 */
#include "edge/core/operator_settings.h"

#include "edge/core/settings_reader.h"

namespace edge {

namespace {

// An address longer than any browser takes in its address bar is no address.
constexpr std::size_t kLongestAddress = 2048;
// One file name on every file system the program runs on.
constexpr std::size_t kLongestFileName = 255;

// A switch of the interaction or the body layer: read every frame, announced
// to the pages, reported by the status and in "controls_changed".
OperatorSetting control_switch(std::string key, bool shipped, bool LiveSwitches::*live) {
  // The key is copied into both fields: a body writes the setting under the same name the record
  // stores it by.
  return {.key = key,
          .kind = SettingKind::flag,
          .body_keys = {key},
          .shipped = shipped,
          .takes = TakesEffect::next_frame,
          .announces = kControlsChanged,
          .reports = kKioskStatus | kControlsPayload,
          .live = live};
}

// A pan/tilt/zoom setting, read by the camera follower on every frame.
OperatorSetting ptz_setting(std::string key, SettingKind kind, ojson shipped) {
  // With no `announces` given, a change of such a row broadcasts nothing. `live` stays null too,
  // so a row that belongs in LiveSwitches has to set it afterwards.
  return {.key = key,
          .kind = kind,
          .body_keys = {key},
          .shipped = std::move(shipped),
          .takes = TakesEffect::next_frame,
          .reports = kKioskStatus};
}

// The shared row leaves `min` and `max` at 0.0, which would allow the value 0 alone, so the range
// is set here.
OperatorSetting ptz_number(std::string key, ojson shipped, double min, double max) {
  OperatorSetting row = ptz_setting(std::move(key), SettingKind::number, std::move(shipped));
  row.min = min;
  row.max = max;
  return row;
}

// Designated initialisers must follow the order in which the struct declares its fields, so
// `.announces` comes before `.reports` in each row that has both.
std::vector<OperatorSetting> make_table() {
  std::vector<OperatorSetting> rows;
  rows.push_back({.key = "startup_mode",
                  .kind = SettingKind::choice,
                  .body_keys = {"startup_mode"},
                  .shipped = "public",
                  .takes = TakesEffect::next_start,
                  .reports = kKioskStatus,
                  .choices = {"public", "kiosk"}});
  // Two body keys write this one record key. The last one given wins, so when a body holds both,
  // kiosk_content_url overrides content_url.
  rows.push_back({.key = "kiosk_content_url",
                  .kind = SettingKind::content_address,
                  .body_keys = {"content_url", "kiosk_content_url"},
                  .shipped = "",
                  .takes = TakesEffect::next_use,
                  .announces = kSpoutOutput,
                  .reports = kKioskStatus | kGreeting | kLeadsReports,
                  .reported_as = "content_url",
                  .longest = kLongestAddress});
  // The second leading row: it comes right after the content address in the status and the
  // greeting.
  rows.push_back({.key = "kiosk_visual_theme",
                  .kind = SettingKind::theme,
                  .body_keys = {"kiosk_visual_theme"},
                  .shipped = "default",
                  .takes = TakesEffect::next_use,
                  .announces = kThemeChanged,
                  .reports = kKioskStatus | kGreeting | kLeadsReports,
                  .reported_as = "visual_theme"});
  // Written by the audio settings route, which brings its values into range.
  rows.push_back({.key = "audio_enabled",
                  .kind = SettingKind::flag,
                  .shipped = true,
                  .takes = TakesEffect::next_use,
                  .reports = kKioskStatus | kGreeting});
  rows.push_back({.key = "audio_volume",
                  .kind = SettingKind::number,
                  .shipped = 0.8,
                  .takes = TakesEffect::next_use,
                  .reports = kKioskStatus | kGreeting,
                  .min = 0.0,
                  .max = 1.0});
  rows.push_back({.key = "intro_animation_enabled",
                  .kind = SettingKind::flag,
                  .body_keys = {"intro_animation_enabled"},
                  .shipped = true,
                  .takes = TakesEffect::next_use,
                  .reports = kKioskStatus | kGreeting});
  // Up to a day without a visitor before the attract loop; 0 starts it at
  // once.
  rows.push_back({.key = "idle_timeout_seconds",
                  .kind = SettingKind::number,
                  .body_keys = {"idle_timeout_seconds"},
                  .shipped = 60,
                  .takes = TakesEffect::next_use,
                  .reports = kKioskStatus,
                  .min = 0.0,
                  .max = 86400.0});
  // The limit counts bytes, not letters: 128 letters of two bytes each make 256 and are too long.
  rows.push_back({.key = "intro_video_file",
                  .kind = SettingKind::intro_video,
                  .body_keys = {"intro_video_file"},
                  .shipped = "",
                  .takes = TakesEffect::next_use,
                  .reports = kKioskStatus,
                  .longest = kLongestFileName});
  // Without body keys no kiosk settings body can reach this row.
  rows.push_back({.key = "intro_fade_ms",
                  .kind = SettingKind::factory,
                  .shipped = 600,
                  .takes = TakesEffect::next_start,
                  .reports = kKioskStatus});
  // The last argument ties the key to its switch. All members of LiveSwitches are bool, so a wrong
  // one would still compile and make this key turn another function on or off.
  rows.push_back(control_switch("gesture_cursor_enabled", true, &LiveSwitches::cursor));
  rows.push_back(control_switch("gesture_click_enabled", true, &LiveSwitches::click));
  rows.push_back(control_switch("gesture_wave_enabled", true, &LiveSwitches::wave));
  rows.push_back(control_switch("gesture_rotate_enabled", true, &LiveSwitches::rotate));
  // Announced like the switches around it but without a `live` member, as it holds a number.
  // `checked_first` puts its check ahead of rows that stand above it.
  rows.push_back({.key = "cursor_scale",
                  .kind = SettingKind::fraction,
                  .body_keys = {"cursor_scale"},
                  .shipped = 1.0,
                  .takes = TakesEffect::next_use,
                  .announces = kControlsChanged,
                  .reports = kKioskStatus | kControlsPayload,
                  .min = 0.25,
                  .max = 4.0,
                  .checked_first = true});
  rows.push_back(control_switch("body_landmarks_enabled", false, &LiveSwitches::body_landmarks));
  rows.push_back(control_switch("body_3d_enabled", false, &LiveSwitches::body_3d));
  rows.push_back(control_switch("body_hand_landmarks_enabled", false, &LiveSwitches::body_hands));
  rows.push_back(control_switch("body_face_landmarks_enabled", false, &LiveSwitches::body_face));
  // Made as a plain row and then given its member, the only pan/tilt/zoom row that has one.
  OperatorSetting follow = ptz_setting("ptz_follow_enabled", SettingKind::flag, false);
  follow.live = &LiveSwitches::ptz_follow;
  rows.push_back(follow);
  // The camera's own zoom units: a 16-bit value in the video-class control.
  rows.push_back(ptz_number("ptz_default_zoom", 100, 0.0, 65535.0));
  // A flag without a `live` member: read_live_switches passes over it.
  rows.push_back(ptz_setting("ptz_auto_framing", SettingKind::flag, false));
  // Fractions of the frame height: a shoulder width that fits the picture,
  // an aim point inside it.
  rows.push_back(ptz_number("ptz_framing_size", 0.3, 0.05, 1.0));
  rows.push_back(ptz_number("ptz_vertical_position", 0.35, 0.0, 1.0));
  // "body_" like the body switches, so a change is announced with them.
  rows.push_back({.key = "body_backend",
                  .kind = SettingKind::choice,
                  .body_keys = {"body_backend"},
                  .shipped = "mediapipe",
                  .takes = TakesEffect::next_frame,
                  .announces = kControlsChanged,
                  .reports = kKioskStatus,
                  .choices = {"mediapipe", "rtmw"},
                  .needs_gpu_backend = "rtmw",
                  .checked_first = true});
  return rows;
}

}  // namespace

// The static is built once, at the first call, even when several threads arrive together. The
// table is const from then on, so references and pointers to its rows stay good.
const std::vector<OperatorSetting>& operator_settings() {
  static const std::vector<OperatorSetting> rows = make_table();
  return rows;
}

// The pointers lead into the static table, so the caller neither owns nor frees them.
std::vector<const OperatorSetting*> reported_settings(unsigned reports) {
  std::vector<const OperatorSetting*> leading;
  std::vector<const OperatorSetting*> others;
  for (const OperatorSetting& row : operator_settings()) {
    // A row needs all the bits asked for, not just one of them. Asking for kKioskStatus |
    // kGreeting takes audio_enabled but not idle_timeout_seconds, which has the status bit alone;
    // asking for 0 takes every row.
    if ((row.reports & reports) != reports) continue;
    (row.reports & kLeadsReports ? leading : others).push_back(&row);
  }
  // For kKioskStatus this puts the content address and the theme before startup_mode, though that
  // is the first row of the table.
  leading.insert(leading.end(), others.begin(), others.end());
  return leading;
}

LiveSwitches read_live_switches(const std::shared_ptr<const ojson>& raw) {
  const SettingsReader live(raw, "");
  LiveSwitches on;
  for (const OperatorSetting& row : operator_settings()) {
    // The row's pointer picks the member to set: gesture_wave_enabled sets `on.wave`. A member
    // that no row points to would stay false, and a missing key throws before any result is
    // returned.
    if (row.live) on.*row.live = live.truth(row.key);
  }
  return on;
}

}  // namespace edge
