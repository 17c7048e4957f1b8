#include "edge/core/literal.h"

#include <algorithm>

#include "edge/core/text.h"

namespace edge {

std::string py_literal(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::null:
      return "None";
    case ojson::value_t::boolean:
      return py_bool(value.get<bool>());
    case ojson::value_t::string:
      return py_repr(value.get_ref<const std::string&>());
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return value.dump();
    case ojson::value_t::number_float:
      return py_float(value.get<double>());
    case ojson::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const ojson& item : value) {
        if (!first) out += ", ";
        first = false;
        out += py_literal(item);
      }
      return out + "]";
    }
    case ojson::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item.key()) + ": " + py_literal(item.value());
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

std::string plain_text(const ojson& value) {
  return value.is_string() ? value.get<std::string>() : py_literal(value);
}

std::string name_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(names[i]);
  }
  return out + "]";
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace edge
