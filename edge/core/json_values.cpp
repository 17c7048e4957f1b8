#include "edge/core/json_values.h"

#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

bool json_truth(const ojson& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

const ojson& setting(const ojson& raw, const std::string& key) {
  if (!raw.is_object() || !raw.contains(key)) throw KeyError(py_repr(key));
  return raw[key];
}

}  // namespace edge
