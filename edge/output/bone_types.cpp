/*
 * Turns hand sources into text and sets up the tuning section.
 */
#include "edge/output/bone_types.h"

#include "edge/output/bone_solve_settings.h"

namespace edge {


std::string_view to_text(HandSource source) {
  switch (source) {
    case HandSource::hand:
      return "hand";
    case HandSource::body:
      return "body";
    case HandSource::absent:
      break;
  }
  return "absent";
}

// _empty is declared before _reader, so it inspects the section before the move takes its
// contents.
BoneSolveSettings::BoneSolveSettings(ojson section)
    : _empty(section.is_null() || (section.is_object() && section.empty())),
      _reader(std::move(section), "bone_solve") {}

}  // namespace edge
