// UTC stamps as the state files and reports store them:
// 2026-12-15T05:05:48.123456+00:00 (the fraction left out when it is zero).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace edge {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

UtcTime utc_now();

std::string utc_stamp(UtcTime t);

// An ISO-8601 stamp read back: its instant and whether it carried an offset
// (one without an offset cannot be ordered against a UTC time).
struct ParsedStamp {
  UtcTime instant;
  bool has_offset = false;
};

// Reads the extended forms: a date (YYYY-MM-DD), optionally followed by "T"
// or a blank and a time (HH, HH:MM, HH:MM:SS, with a fraction of up to six
// digits after "." or ","), optionally followed by "Z" or an offset +HH:MM
// (with optional seconds). None for any other text.
std::optional<ParsedStamp> parse_iso_stamp(std::string_view text);

}  // namespace edge
