// The shell's command line and its arithmetic.
#include <gtest/gtest.h>

#include <cmath>

#include "shell/options.h"
#include "shell/rules.h"

namespace {

shell::ParseResult parse(std::vector<std::string> args) { return shell::parse_command_line(args); }

// A missing or empty url, or a missing cache, gives the usage text, but a bad mode is named before
// that check and before the bad width beside it.
TEST(ShellOptions, RefusalsAndTheirTexts) {
  // 99999999999 is too large for a 32-bit int, and 4294967296 is 2^32, one past the largest 32-bit
  // unsigned value; both are refused, not wrapped around.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--url=http://a"}, shell::kUsage},
      {{"--cache=/c"}, shell::kUsage},
      {{"--url=", "--cache=/c"}, shell::kUsage},
      {{"--mode=Kiosk", "--width=abc"}, "bad --mode=Kiosk"},
      {{"--url=u", "--cache=c", "--placement=0,0,800,0"},
       "bad --placement=0,0,800,0 (want left,top,width,height)"},
      {{"--url=u", "--cache=c", "--placement=1,2,3"},
       "bad --placement=1,2,3 (want left,top,width,height)"},
      {{"--url=u", "--cache=c", "--placement=1,2,99999999999,4"},
       "bad --placement=1,2,99999999999,4 (want left,top,width,height)"},
      {{"--url=u", "--cache=c", "--width=abc"}, "bad --width=abc"},
      {{"--url=u", "--cache=c", "--height=0"}, "bad --height=0"},
      {{"--url=u", "--cache=c", "--x=99999999999", "--y=1"}, "bad --x=99999999999"},
      {{"--url=u", "--cache=c", "--scale=big"}, "bad --scale=big"},
      {{"--url=u", "--cache=c", "--fps=-1"}, "bad --fps=-1"},
      {{"--url=u", "--cache=c", "--parent-pid=-4"}, "bad --parent-pid=-4"},
      {{"--url=u", "--cache=c", "--parent-pid=4294967296"}, "bad --parent-pid=4294967296"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ShellOptions, ValuesAndDefaults) {
  auto d = parse({"--url=http://a", "--cache=/c"});
  ASSERT_TRUE(d.options);
  EXPECT_EQ(d.options->mode, shell::Mode::offscreen);
  EXPECT_EQ(d.options->width, 1920);
  EXPECT_EQ(d.options->height, 1080);
  EXPECT_EQ(d.options->fps, 60);
  EXPECT_EQ(d.options->sender, "Quillmote");
  EXPECT_FALSE(d.options->has_xy);
  // Numbers are read leniently: a leading space and a trailing unit pass, so " 800px" gives 800,
  // and a blank after a comma of the placement does no harm.
  auto o = parse({"--mode=window", "--url=http://a b", "--cache=/c", "--x=-1920", "--width= 800px",
                  "--placement=100, 50,1280,720", "--scale=1.25", "--shot", "--parent-pid=77",
                  "--state=maximized", "--app-id=A", "--relaunch-cmd=\"C:\\Q.exe\""})
               .options;
  ASSERT_TRUE(o);
  EXPECT_EQ(o->url, "http://a b");
  EXPECT_FALSE(o->has_xy);  // --x without --y is ignored
  EXPECT_EQ(o->width, 800);
  EXPECT_TRUE(o->has_placement);
  EXPECT_EQ(o->placement.top, 50);
  EXPECT_EQ(o->placement.height, 720);
  EXPECT_DOUBLE_EQ(o->scale, 1.25);
  EXPECT_TRUE(o->shot);
  EXPECT_EQ(o->parent_pid, 77u);
  EXPECT_EQ(o->relaunch_cmd, "\"C:\\Q.exe\"");
}

TEST(ShellRules, PointerGestureKeysAndNativeCodes) {
  EXPECT_EQ(shell::map_pointer(0.5, 1920), 960);
  // 0.99999 * 1920 is 1919.98 and is cut down to 1919, while 1.0 would give 1920, one past the
  // last pixel, and is held at 1919.
  EXPECT_EQ(shell::map_pointer(0.99999, 1920), 1919);
  EXPECT_EQ(shell::map_pointer(1.0, 1920), 1919);
  EXPECT_EQ(shell::map_pointer(-0.2, 1080), 0);
  // A huge value and NaN must be dealt with before the conversion to int, which C++ leaves
  // undefined for them; they end at the last pixel and at 0.
  EXPECT_EQ(shell::map_pointer(1e300, 1080), 1079);
  EXPECT_EQ(shell::map_pointer(std::nan(""), 1080), 0);
  struct Row {
    const char* action;
    int vk;
  } rows[] = {{"navigate_forward", 0x27}, {"navigate_back", 0x25}, {"next_slide", 0x27},
              {"prev_slide", 0x25},       {"escape", 0x1B},        {"dial_up", 0x26},
              {"dial_down", 0x28}};
  for (const auto& r : rows) EXPECT_EQ(shell::gesture_key(r.action)->virtual_key, r.vk);
  EXPECT_FALSE(shell::gesture_key("swipe"));
  EXPECT_FALSE(shell::gesture_key("Escape"));
  // Right arrow: scan code 0x4D, extended; Escape: scan code 0x01, not extended.
  EXPECT_EQ(shell::native_key_code(0x27, 0x4D, false), 0x014D0001u);
  // A release adds the two top bits to the press code: 0x014D0001 + 0xC0000000 = 0xC14D0001. The
  // low 1 is the repeat count, 4D the scan code, and the 01 above it marks an extended key.
  EXPECT_EQ(shell::native_key_code(0x27, 0x4D, true), 0xC14D0001u);
  EXPECT_EQ(shell::native_key_code(0x1B, 0x01, false), 0x00010001u);
  EXPECT_EQ(shell::native_key_code(0x1B, 0x01, true), 0xC0010001u);
}

TEST(ShellRules, ScalesWindowKindsAndChoicePoint) {
  // An explicit scale above 0 wins over the dpi. Otherwise the dpi counts against 96, so 144 / 96
  // = 1.5, and with no dpi the scale is 1.
  EXPECT_DOUBLE_EQ(shell::effective_scale(1.25, 192), 1.25);
  EXPECT_DOUBLE_EQ(shell::effective_scale(0, 144), 1.5);
  EXPECT_DOUBLE_EQ(shell::effective_scale(-2, std::nullopt), 1.0);
  EXPECT_EQ(shell::view_length(1919, 1.5), 1279);
  EXPECT_EQ(shell::round_half_away(2.5), 3);
  shell::Options o;
  o.mode = shell::Mode::kiosk;
  EXPECT_EQ(shell::window_kind(o, false), shell::WindowKind::monitor);
  EXPECT_EQ(shell::monitor_choice_point(o).x, 0);
  // The same options object is filled step by step to show the order of choice: the placement's
  // corner replaces the default 0, and x and y then win over the placement.
  o.has_placement = true;
  o.placement = {1920, 10, 800, 600};
  EXPECT_EQ(shell::monitor_choice_point(o).x, 1920);
  o.has_xy = true;
  o.x = -5;
  o.y = 7;
  EXPECT_EQ(shell::monitor_choice_point(o).x, -5);
  o.mode = shell::Mode::window;
  // With the placement still set, the second argument decides between placed and sized; the
  // fullscreen state below wins even over a usable placement.
  EXPECT_EQ(shell::window_kind(o, true), shell::WindowKind::placed);
  EXPECT_EQ(shell::window_kind(o, false), shell::WindowKind::sized);
  o.state = "fullscreen";
  EXPECT_EQ(shell::window_kind(o, true), shell::WindowKind::monitor);
}

TEST(ShellRules, EngineSwitchesFollowTheScale) {
  using Switches = std::vector<std::pair<std::string, std::string>>;
  // A scale of 0 or below leaves the factor switch out. 1.25 is written with six decimals, and the
  // order of the switches counts in the comparison.
  const std::pair<double, Switches> cases[] = {
      {0, {{"autoplay-policy", "no-user-gesture-required"}}},
      {-1, {{"autoplay-policy", "no-user-gesture-required"}}},
      {1.25,
       {{"autoplay-policy", "no-user-gesture-required"},
        {"force-device-scale-factor", "1.250000"}}},
  };
  for (const auto& [scale, switches] : cases) {
    shell::Options o;
    o.scale = scale;
    EXPECT_EQ(shell::engine_switches(o), switches) << scale;
  }
}

}  // namespace
