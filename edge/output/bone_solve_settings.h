// The bone_solve tuning section as the skeleton solve reads it: a key is read
// when the solve first needs it, so a key the cycle never reaches may be
// missing, and a missing key that is reached is the error of that cycle.
#pragma once

#include <string_view>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"

namespace edge {

class BoneSolveSettings {
 public:
  // A copy of the section (the base section, or the GPU backend's copy with
  // its overrides laid over it).
  explicit BoneSolveSettings(ojson section);

  // True for a section with no keys (the solve then uses its own thresholds).
  bool empty() const { return _empty; }
  bool contains(std::string_view key) const { return _reader.contains(key); }
  // KeyError "bone_solve.<key> is missing"; TypeError for a value that is not a number.
  double number(std::string_view key) const { return _reader.number(key); }

 private:
  bool _empty;
  SettingsReader _reader;
};

}  // namespace edge
