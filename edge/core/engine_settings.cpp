#include "edge/core/engine_settings.h"

#include "edge/core/errors.h"
#include "edge/core/settings_lookup.h"
#include "edge/core/text.h"

namespace edge::engine_settings {

namespace {

std::string dotted(std::string_view section, const std::string& key) {
  return std::string(section) + "." + key;
}

}  // namespace

double number(const ojson& cfg, std::string_view section, const std::string& key) {
  const ojson& v = setting(cfg, key.c_str());
  if (!v.is_number()) throw TypeError(dotted(section, key) + " must be a number");
  return v.get<double>();
}

std::string text(const ojson& cfg, std::string_view section, const std::string& key) {
  const ojson& v = setting(cfg, key.c_str());
  if (!v.is_string()) throw TypeError(dotted(section, key) + " must be a string");
  return v.get<std::string>();
}

void require_positive(std::string_view section, const std::string& key, double value) {
  if (!(value > 0.0)) {
    throw ValueError(dotted(section, key) + " must be greater than 0 (got " + py_float(value) +
                     ")");
  }
}

void require_not_negative(std::string_view section, const std::string& key, double value) {
  if (!(value >= 0.0)) {
    throw ValueError(dotted(section, key) + " must not be negative (got " + py_float(value) + ")");
  }
}

void require_at_most(std::string_view section, const std::string& key, double value, double limit) {
  if (!(value <= limit)) {
    throw ValueError(dotted(section, key) + " must not be above " + py_float(limit) + " (got " +
                     py_float(value) + ")");
  }
}

void require_not_above(std::string_view section, const std::string& low_key, double low,
                       const std::string& high_key, double high) {
  if (!(low <= high)) {
    throw ValueError(dotted(section, low_key) + " (" + py_float(low) + ") must not be above " +
                     dotted(section, high_key) + " (" + py_float(high) + ")");
  }
}

void require_below(std::string_view section, const std::string& low_key, double low,
                   const std::string& high_key, double high) {
  if (!(low < high)) {
    throw ValueError(dotted(section, low_key) + " (" + py_float(low) + ") must be below " +
                     dotted(section, high_key) + " (" + py_float(high) + ")");
  }
}

}  // namespace edge::engine_settings
