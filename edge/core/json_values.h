// Reading the settings JSON: the truth of a value, the way the settings
// files' switches are read, and a top-level setting that must be there.
#pragma once

#include <string>

#include "edge/core/json_io.h"

namespace edge {

// The truth of a JSON value: false, null, 0, "", [] and {} are false.
bool json_truth(const ojson& value);

// The value of a top-level setting; KeyError naming the key when absent.
const ojson& setting(const ojson& raw, const std::string& key);

}  // namespace edge
