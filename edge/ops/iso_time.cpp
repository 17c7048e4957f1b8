#include "edge/ops/iso_time.h"

#include <cctype>
#include <cstdio>

namespace edge {

namespace {

using namespace std::chrono;

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// HH[:MM[:SS[.ffffff]]] as microseconds of the day; `allow_fraction` off for
// offsets, which carry whole seconds at most here.
bool read_time(std::string_view s, std::size_t& pos, long long& micros, bool allow_fraction) {
  int h = 0, m = 0, sec = 0;
  if (!digits(s, pos, 2, h) || h > 23) return false;
  long long us = 0;
  if (take(s, pos, ':')) {
    if (!digits(s, pos, 2, m) || m > 59) return false;
    if (take(s, pos, ':')) {
      if (!digits(s, pos, 2, sec) || sec > 59) return false;
      if (allow_fraction && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        int count = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && count < 6) {
          us = us * 10 + (s[pos] - '0');
          ++pos;
          ++count;
        }
        if (count == 0) return false;
        for (; count < 6; ++count) us *= 10;
      }
    }
  }
  micros = ((h * 60LL + m) * 60LL + sec) * 1000000LL + us;
  return true;
}

}  // namespace

UtcTime utc_now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string utc_stamp(UtcTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                        static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  long long us = tod.subseconds().count();
  if (us != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", us);
    out += buffer;
  }
  return out + "+00:00";
}

std::optional<ParsedStamp> parse_iso_stamp(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, pos, 4, y) || !take(s, pos, '-') || !digits(s, pos, 2, mo) || !take(s, pos, '-') ||
      !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || y < 1) return std::nullopt;
  long long micros = 0;
  ParsedStamp out;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_time(s, pos, micros, true)) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z') {
        ++pos;
        out.has_offset = true;
      } else if (s[pos] == '+' || s[pos] == '-') {
        long long sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        long long offset = 0;
        if (!read_time(s, pos, offset, false)) return std::nullopt;
        micros -= sign * offset;
        out.has_offset = true;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  out.instant = UtcTime{sys_days{ymd}.time_since_epoch()} + microseconds{micros};
  return out;
}

}  // namespace edge
