// The shell's command line: --name=value options read by name, in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

enum class Mode { window, kiosk, offscreen };

const char* mode_name(Mode m);

struct Placement {
  int left = 0, top = 0, width = 0, height = 0;
};

struct Options {
  Mode mode = Mode::offscreen;
  std::string url, cache, sender = "Quillmote", state = "normal";
  std::string app_id, relaunch_cmd, relaunch_name, relaunch_icon;
  int width = 1920, height = 1080;
  int x = 0, y = 0;
  bool has_xy = false;  // both --x and --y were given
  Placement placement;
  bool has_placement = false;
  bool shot = false;
  double scale = 0.0;
  int fps = 60;
  int seconds = 0;
  std::uint32_t parent_pid = 0;
};

// The usage line written when --url or --cache is missing.
extern const char* const kUsage;

struct ParseResult {
  std::optional<Options> options;
  // The line for standard error (without its line feed) when options is none.
  std::string error;
};

// Reads the options from the arguments after the program name. Refuses a bad
// --mode ("bad --mode=%s"), a bad --placement, a numeric option that does not
// start with a number or lies outside its range ("bad --width=%s"), and a
// missing --url or --cache (the usage line). Every refusal ends the shell
// with exit status 1.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The value of --name=value among `args`; none when the switch is absent
// (a bare --name counts as present with an empty value).
std::optional<std::string> switch_value(const std::vector<std::string>& args,
                                        const std::string& name);

}  // namespace shell
