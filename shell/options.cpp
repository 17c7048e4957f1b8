/*
 * Turns the argument list into an Options value or a single error line. parse_command_line() looks
 * up each switch by name through switch_value(), converts numbers with the strict-start, loose-end
 * readers below, and fills a local Options that starts from the defaults. It stops at the first
 * refusal, and the result receives its options only after every check has passed, so callers can
 * test that field alone.
 */
#include "shell/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace shell {

const char* const kUsage =
    "usage: quillmote-shell.exe --mode=window|kiosk|offscreen --url=<page> --cache=<dir> "
    "[--x= --y=] [--width= --height=] [--placement=l,t,w,h] [--shot] [--scale=] [--state=] "
    "[--fps=] [--sender=] [--parent-pid=] [--seconds=]";

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::window:
      return "window";
    case Mode::kiosk:
      return "kiosk";
    case Mode::offscreen:
      return "offscreen";
  }
  return "offscreen";
}

std::optional<std::string> switch_value(const std::vector<std::string>& args,
                                        const std::string& name) {
  std::optional<std::string> found;
  const std::string flag = "--" + name;
  for (const auto& a : args) {
    // There is no early exit, so the last occurrence wins: --fps=30 --fps=60 yields "60".
    // Requiring '=' right after the name keeps a lookup of "x" from matching a longer switch that
    // begins with the same letters.
    if (a == flag) {
      found = std::string();
    } else if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 &&
               a[flag.size()] == '=') {
      found = a.substr(flag.size() + 1);
    }
  }
  return found;
}

namespace {

// Decimal digits after optional blanks and a sign; the rest of the text is
// ignored. None when no digit starts the value or it leaves [lo, hi].
std::optional<long long> leading_integer(const std::string& text, long long lo, long long hi) {
  const char* s = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
  // strtoll returns 0 for text without digits, which would look like a real zero; this test tells
  // them apart. Base 10 with a loose end reads "12px" as 12 and "0x10" as 0.
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
  // strtoll clamps an overflowing value and reports it just through errno, which it does not reset
  // on success, so errno must be cleared first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (errno == ERANGE || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<double> leading_double(const std::string& text) {
  const char* s = text.c_str();
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // strtod accepts "inf" and "nan", hence the finite check. Trailing text is ignored, so "1.5x"
  // reads as 1.5.
  if (end == s || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Four integers separated by commas, each after optional blanks (what
// follows the fourth is ignored); each must fit an int.
std::optional<Placement> read_placement(const std::string& text) {
  int values[4];
  const char* s = text.c_str();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // The comma must directly follow the previous number, while blanks may follow the comma:
      // "10, 20,800,600" is read, "10 ,20,800,600" is refused. Signs are allowed here; the caller
      // demands a positive width and height.
      if (*s != ',') return std::nullopt;
      ++s;
    }
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
    values[i] = static_cast<int>(v);
    s = end;
  }
  return Placement{values[0], values[1], values[2], values[3]};
}

std::string bad(const std::string& name, const std::string& value) {
  return "bad --" + name + "=" + value;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  ParseResult r;
  Options o;
  std::string mode = switch_value(args, "mode").value_or("offscreen");
  if (mode == "window") {
    o.mode = Mode::window;
  } else if (mode == "kiosk") {
    o.mode = Mode::kiosk;
  } else if (mode == "offscreen") {
    o.mode = Mode::offscreen;
  } else {
    r.error = bad("mode", mode);
    return r;
  }
  struct Text {
    const char* name;
    std::string* field;
  } texts[] = {{"url", &o.url},
               {"cache", &o.cache},
               {"sender", &o.sender},
               {"state", &o.state},
               {"app-id", &o.app_id},
               {"relaunch-cmd", &o.relaunch_cmd},
               {"relaunch-name", &o.relaunch_name},
               {"relaunch-icon", &o.relaunch_icon}};
  for (const auto& t : texts) {
    // An absent switch keeps the default, but a bare one stores an empty string: --state replaces
    // "normal" with nothing.
    if (auto v = switch_value(args, t.name)) *t.field = *v;
  }
  // Numbers the main program always passes well formed; anything else is
  // refused here instead of becoming a size or a process id by accident.
  auto integer = [&](const char* name, long long lo, long long hi, auto& field) -> bool {
    auto v = switch_value(args, name);
    if (!v) return true;
    auto n = leading_integer(*v, lo, hi);
    if (!n) {
      r.error = bad(name, *v);
      return false;
    }
    field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
    return true;
  };
  if (!integer("width", 1, INT_MAX, o.width) || !integer("height", 1, INT_MAX, o.height)) return r;
  // Position counts as a pair. A lone --x is ignored without even being checked, and has_xy stays
  // false.
  if (switch_value(args, "x") && switch_value(args, "y")) {
    if (!integer("x", INT_MIN, INT_MAX, o.x) || !integer("y", INT_MIN, INT_MAX, o.y)) return r;
    o.has_xy = true;
  }
  if (auto v = switch_value(args, "placement")) {
    auto p = read_placement(*v);
    if (!p || p->width <= 0 || p->height <= 0) {
      r.error = "bad --placement=" + *v + " (want left,top,width,height)";
      return r;
    }
    o.placement = *p;
    o.has_placement = true;
  }
  // Presence alone turns this on, so --shot=0 enables it as well.
  if (switch_value(args, "shot")) o.shot = true;
  if (auto v = switch_value(args, "scale")) {
    auto d = leading_double(*v);
    if (!d) {
      r.error = bad("scale", *v);
      return r;
    }
    o.scale = *d;
  }
  // fps starts at 1, seconds may be zero or negative, and parent-pid spans the full unsigned
  // 32-bit range of its field.
  if (!integer("fps", 1, INT_MAX, o.fps) || !integer("seconds", INT_MIN, INT_MAX, o.seconds) ||
      !integer("parent-pid", 0, UINT32_MAX, o.parent_pid)) {
    return r;
  }
  // Tested last, so a malformed number is reported in preference to the usage line. An empty value
  // counts as missing.
  if (o.url.empty() || o.cache.empty()) {
    r.error = kUsage;
    return r;
  }
  r.options = o;
  return r;
}

}  // namespace shell
