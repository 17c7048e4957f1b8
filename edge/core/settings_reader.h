// The one reader of settings sections. Objects read their tuning once, when
// they are built; a missing or mistyped key fails there with an error that
// names `section.key` and what was found, never with the JSON library's own
// message. The same reader serves the live operator switches read on every
// frame: over a published snapshot it copies nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

class SettingsReader {
 public:
  // Keeps a copy of `section`; `name` is the dotted path shown in errors
  // ("cursor", "body_detection.primary_selection"). An empty name reads a
  // whole document: its keys are named alone ("ptz_follow_enabled").
  SettingsReader(ojson section, std::string name);
  // Reads `document` in place, sharing it (a settings snapshot).
  SettingsReader(std::shared_ptr<const ojson> document, std::string name);

  const std::string& name() const { return _name; }
  bool contains(std::string_view key) const;
  // The section as it stands.
  const ojson& section() const { return *_section; }

  // KeyError "<name>.<key> is missing" (and TypeError "<name> is not a
  // section, found <value>" when the section itself is not an object).
  const ojson& at(std::string_view key) const;
  // TypeError "<name>.<key> must be a number, found <value>" (booleans are
  // not numbers); ValueError when the number is not finite.
  double number(std::string_view key) const;
  // A whole number that fits an int: TypeError as above, "must be a whole
  // number" for fractions and out-of-range values.
  int integer(std::string_view key) const;
  // A JSON boolean: TypeError "<name>.<key> must be true or false, found <value>".
  bool boolean(std::string_view key) const;
  // Python's truth value: false, 0, "", [], {} and null are off, anything else on.
  bool truth(std::string_view key) const;
  // TypeError "<name>.<key> must be a string, found <value>".
  std::string text(std::string_view key) const;
  // TypeError "<name>.<key> must be a list of numbers, found <value>".
  std::vector<double> numbers(std::string_view key) const;
  // The nested section under `key`, named "<name>.<key>" (sharing this
  // reader's document).
  SettingsReader child(std::string_view key) const;

  // Value checks, each a ValueError naming the key and the value:
  // "<name>.<key> must be greater than 0 (got <v>)".
  double positive(std::string_view key) const;
  // "<name>.<key> must not be negative (got <v>)".
  double not_negative(std::string_view key) const;
  // "<name>.<key> must not be above <limit> (got <v>)".
  double at_most(std::string_view key, double limit) const;
  // "<name>.<key> must be between <lo> and <hi> (got <v>)".
  double in_range(std::string_view key, double lo, double hi) const;
  // "<name>.<low_key> (<low>) must not be above <name>.<high_key> (<high>)".
  void require_not_above(std::string_view low_key, std::string_view high_key) const;
  // The same against a value derived from other keys, `high_text` naming it
  // ("threshold_template_deg + threshold_adjust_deg").
  void require_not_above(std::string_view low_key, std::string_view high_text, double high) const;
  // "<name>.<low_key> (<low>) must be below <name>.<high_key> (<high>)".
  void require_below(std::string_view low_key, std::string_view high_key) const;

  // "<name>.<key>", or the key alone for a reader without a name.
  std::string path(std::string_view key) const;

 private:
  SettingsReader(std::shared_ptr<const ojson> owner, const ojson* section, std::string name);

  std::shared_ptr<const ojson> _owner;
  const ojson* _section;
  std::string _name;
};

// A short text of a found value for error messages: the JSON text, cut to 40
// characters.
std::string found_text(const ojson& value);

}  // namespace edge
