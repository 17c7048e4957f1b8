// The operator settings table: the shipped files agree with it, its rows fit
// together, and the frame loop's switches are read from one snapshot.
#include "edge/core/operator_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "edge/core/config.h"
#include "edge/core/errors.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

ojson shipped_file(const char* name) {
  std::ifstream in(fs::path(QM_SOURCE_DIR) / "edge" / "config" / name);
  return ojson::parse(in);
}

TEST(OperatorSettings, ShippedFilesHoldEveryRowsValue) {
  const ojson settings = shipped_file("edge_settings.json");
  const ojson tuning = shipped_file("tuning.json");
  for (const OperatorSetting& row : operator_settings()) {
    const ojson& file = row.kind == SettingKind::factory ? tuning : settings;
    ASSERT_TRUE(file.contains(row.key)) << row.key;
    // As written: 1.0 is not 1.
    EXPECT_EQ(file.at(row.key).dump(), row.shipped.dump()) << row.key;
  }
}

TEST(OperatorSettings, RowsFitTogether) {
  std::set<std::string> keys;
  std::set<std::string> body_keys;
  std::vector<bool LiveSwitches::*> switches;
  for (const OperatorSetting& row : operator_settings()) {
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    for (const std::string& body_key : row.body_keys) {
      EXPECT_TRUE(body_keys.insert(body_key).second) << body_key;
    }
    // The frame loop's switches are flags read every frame, one a key.
    if (row.live) {
      EXPECT_TRUE(row.kind == SettingKind::flag && row.takes == TakesEffect::next_frame)
          << row.key;
      EXPECT_EQ(std::count(switches.begin(), switches.end(), row.live), 0) << row.key;
      switches.push_back(row.live);
    }
    // Writing a key of the interaction or body layers, or the cursor scale,
    // tells the pages.
    if (!row.body_keys.empty()) {
      const bool controls = row.key.rfind("gesture_", 0) == 0 || row.key.rfind("body_", 0) == 0 ||
                            row.key == "cursor_scale";
      EXPECT_EQ(controls, (row.announces & kControlsChanged) != 0) << row.key;
    } else {
      EXPECT_EQ(row.announces, kAnnouncesNothing) << row.key;
    }
    EXPECT_EQ(row.kind == SettingKind::choice, !row.choices.empty()) << row.key;
    EXPECT_EQ(row.longest != 0, row.kind == SettingKind::content_address ||
                                    row.kind == SettingKind::intro_video)
        << row.key;
    if (row.kind == SettingKind::number || row.kind == SettingKind::fraction) {
      EXPECT_LT(row.min, row.max) << row.key;
    }
  }
  EXPECT_EQ(switches.size(), sizeof(LiveSwitches) / sizeof(bool));
  EXPECT_EQ(body_keys.size(), 22u);
}

// An operator file of the first release holds these keys; any other key of
// the table is seeded into older files when they load, and the factory
// tuning is moved out of them.
TEST(OperatorSettings, TheMigrationsKnowEveryKeyAFileMayLack) {
  const std::set<std::string> first_release = {
      "startup_mode",           "kiosk_content_url",      "kiosk_visual_theme",
      "audio_enabled",          "audio_volume",           "intro_animation_enabled",
      "idle_timeout_seconds",   "intro_video_file",       "gesture_cursor_enabled",
      "gesture_click_enabled",  "gesture_wave_enabled",   "gesture_rotate_enabled",
      "body_landmarks_enabled", "body_3d_enabled",        "ptz_follow_enabled"};
  auto listed = [](const std::vector<std::string>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  for (const OperatorSetting& row : operator_settings()) {
    if (row.kind == SettingKind::factory) {
      EXPECT_TRUE(listed(TUNING_KEYS, row.key)) << row.key;
    } else {
      EXPECT_NE(first_release.count(row.key) != 0, listed(KEYS_ADDED_AFTER_SHIP, row.key))
          << row.key;
    }
  }
}

TEST(OperatorSettings, LiveSwitchesAreTruthValuesOfTheirKeys) {
  const struct {
    const char* key;
    bool LiveSwitches::*field;
  } switches[] = {
      {"gesture_cursor_enabled", &LiveSwitches::cursor},
      {"gesture_click_enabled", &LiveSwitches::click},
      {"gesture_wave_enabled", &LiveSwitches::wave},
      {"gesture_rotate_enabled", &LiveSwitches::rotate},
      {"body_landmarks_enabled", &LiveSwitches::body_landmarks},
      {"body_3d_enabled", &LiveSwitches::body_3d},
      {"body_hand_landmarks_enabled", &LiveSwitches::body_hands},
      {"body_face_landmarks_enabled", &LiveSwitches::body_face},
      {"ptz_follow_enabled", &LiveSwitches::ptz_follow},
  };
  ojson off = shipped_file("edge_settings.json");
  for (const auto& s : switches) off[s.key] = false;
  // Each key turns its own switch on and no other; values stored as received
  // by older releases count by their truth value.
  for (const ojson& on : {ojson(true), ojson(2), ojson("no"), ojson::array({0})}) {
    for (const auto& s : switches) {
      ojson raw = off;
      raw[s.key] = on;
      const LiveSwitches read = read_live_switches(std::make_shared<const ojson>(raw));
      for (const auto& other : switches) {
        EXPECT_EQ(read.*other.field, other.field == s.field) << s.key << " " << other.key;
      }
    }
  }
  for (const ojson& no : {ojson(0), ojson(""), ojson(nullptr), ojson::object()}) {
    ojson raw = off;
    raw["gesture_click_enabled"] = no;
    EXPECT_FALSE(read_live_switches(std::make_shared<const ojson>(raw)).click) << no;
  }

  off.erase("body_face_landmarks_enabled");
  try {
    read_live_switches(std::make_shared<const ojson>(off));
    ADD_FAILURE() << "a missing switch was read";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "body_face_landmarks_enabled is missing");
  }
}

}  // namespace
}  // namespace edge
