// The answers of the operations routes as plain values: a status and a JSON
// body, so that the route handlers are thin wrappers around tested functions.
#pragma once

#include "edge/core/json_io.h"

namespace edge {

struct JsonReply {
  int status = 200;
  ojson body;
};

// The truth of a JSON value: null, false, 0, 0.0, "", [] and {} are false.
inline bool truthy(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The value of `key` in an object, or null when it is absent.
inline ojson json_get(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? ojson(nullptr) : *it;
}

}  // namespace edge
