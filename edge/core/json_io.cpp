#include "edge/core/json_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

namespace {

// The key path of the value being written, for error messages.
class Path {
 public:
  void push_key(const std::string& key) { _parts.push_back((_parts.empty() ? "" : ".") + key); }
  void push_index(std::size_t i) {
    // Appended in place: GCC 12 at -O3 misreads "[" + text + "]" as an
    // overlapping copy (-Wrestrict).
    std::string part = "[";
    part += std::to_string(i);
    part += ']';
    _parts.push_back(std::move(part));
  }
  void pop() { _parts.pop_back(); }
  std::string text() const {
    std::string out;
    for (const auto& p : _parts) out += p;
    return out.empty() ? "the document" : out;
  }

 private:
  std::vector<std::string> _parts;
};

struct Writer {
  int indent;  // < 0: one line
  NonFinite non_finite;
  std::string out;
  Path path;

  [[noreturn]] void refuse(const std::string& why) const {
    throw ValueError(path.text() + " " + why);
  }

  // The code point of the UTF-8 sequence at s[i] and its length; none for a
  // sequence that is not well formed (overlong, a surrogate, beyond U+10FFFF,
  // cut short).
  static bool decode(const std::string& s, std::size_t i, unsigned& cp, std::size_t& len) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned c = byte(0);
    unsigned min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(k) & 0x3F);
    }
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  }

  void text(const std::string& s, const char* what) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            if (c < 0x20 || c == 0x7f) {
              char buf[8];
              std::snprintf(buf, sizeof buf, "\\u%04x", c);
              out += buf;
            } else {
              out += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      unsigned cp = 0;
      std::size_t len = 0;
      if (!decode(s, i, cp, len)) {
        char at[64];
        std::snprintf(at, sizeof at, " (byte 0x%02x at offset %zu)", c, i);
        refuse(std::string(what) + " not valid UTF-8" + at);
      }
      char buf[16];
      if (cp >= 0x10000) {
        const unsigned v = cp - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      }
      out += buf;
      i += len;
    }
    out += '"';
  }

  void number(double d) {
    if (std::isfinite(d)) {
      out += py_float(d);
    } else if (non_finite == NonFinite::null) {
      out += "null";
    } else {
      refuse("is not a finite number (" + py_float(d) + "), which JSON cannot hold");
    }
  }

  void newline(int depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  }

  void value(const ojson& j, int depth) {
    const char* item_sep = indent < 0 ? ", " : ",";
    switch (j.type()) {
      case ojson::value_t::object: {
        if (j.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!first) out += item_sep;
          first = false;
          newline(depth + 1);
          text(it.key(), "has a key that is");
          out += ": ";
          path.push_key(it.key());
          value(it.value(), depth + 1);
          path.pop();
        }
        newline(depth);
        out += '}';
        return;
      }
      case ojson::value_t::array: {
        if (j.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        for (std::size_t i = 0; i < j.size(); ++i) {
          if (i) out += item_sep;
          newline(depth + 1);
          path.push_index(i);
          value(j[i], depth + 1);
          path.pop();
        }
        newline(depth);
        out += ']';
        return;
      }
      case ojson::value_t::string:
        text(j.get_ref<const std::string&>(), "is");
        return;
      case ojson::value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        return;
      case ojson::value_t::number_integer:
        out += std::to_string(j.get<long long>());
        return;
      case ojson::value_t::number_unsigned:
        out += std::to_string(j.get<unsigned long long>());
        return;
      case ojson::value_t::number_float:
        number(j.get<double>());
        return;
      case ojson::value_t::null:
      case ojson::value_t::discarded:
      case ojson::value_t::binary:
        out += "null";
        return;
    }
  }
};

// The deepest nesting of arrays and objects in JSON text, counted without
// parsing (brackets inside strings do not count); stops once past `limit`.
std::size_t nesting_depth(const std::string& text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string dump_file_text(const ojson& j) {
  Writer w{2, NonFinite::refuse, {}, {}};
  w.value(j, 0);
  return std::move(w.out);
}

std::string dump_wire(const ojson& j, NonFinite non_finite) {
  Writer w{-1, non_finite, {}, {}};
  w.value(j, 0);
  return std::move(w.out);
}

ojson parse_json(const std::string& text, const std::string& what) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    throw ValueError(what + " is not valid JSON: it nests deeper than " +
                     std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return ojson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors and numbers beyond a double (1e400) alike.
    throw ValueError(what + " is not valid JSON: " + e.what());
  }
}

}  // namespace edge
