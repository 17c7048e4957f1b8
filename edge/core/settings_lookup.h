// Plain look-ups into a settings mapping for objects that read their tuning
// once when they are built: a missing key throws KeyError naming it.
#pragma once

#include "edge/core/errors.h"
#include "edge/core/json_io.h"

namespace edge {

inline const ojson& setting(const ojson& cfg, const char* key) {
  if (!cfg.is_object() || !cfg.contains(key)) throw KeyError(key);
  return cfg.at(key);
}

inline double setting_number(const ojson& cfg, const char* key) {
  return setting(cfg, key).get<double>();
}

// The truth value of a setting: false, 0, "" and empty containers are off,
// anything else on.
inline bool setting_truth(const ojson& cfg, const char* key) {
  const ojson& v = setting(cfg, key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return (v.is_string() || v.is_array() || v.is_object()) && !v.empty();
}

}  // namespace edge
