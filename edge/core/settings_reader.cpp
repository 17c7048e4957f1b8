/*
 * Looks up keys in one JSON object and returns each value as a checked C++ type, or throws an
 * error that says where in the settings the problem lies. The typed getters go through at() and
 * the range checks through number(), so a missing key or a wrong type is reported before a range
 * is tested. A reader holds shared ownership of the whole document plus a raw pointer to its
 * section; child() hands on the same ownership with a pointer further in.
 */
#include "edge/core/settings_reader.h"

#include <cmath>
#include <limits>
#include <utility>

#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

namespace {

// Takes the place of a null document pointer, so `_section` is never null: contains() then answers
// false and at() throws its TypeError. Static, because readers keep its address.
const ojson& null_json() {
  static const ojson null;
  return null;
}

}  // namespace

SettingsReader::SettingsReader(ojson section, std::string name)
    : SettingsReader(std::make_shared<const ojson>(std::move(section)), std::move(name)) {}

// `_section` is set from `_owner`, as `document` has already been moved from. This relies on
// `_owner` being declared before `_section` in the class.
SettingsReader::SettingsReader(std::shared_ptr<const ojson> document, std::string name)
    : _owner(std::move(document)),
      _section(_owner ? _owner.get() : &null_json()),
      _name(std::move(name)) {}

// `section` must point into the document that `owner` holds, since the raw pointer keeps nothing
// alive by itself.
SettingsReader::SettingsReader(std::shared_ptr<const ojson> owner, const ojson* section,
                               std::string name)
    : _owner(std::move(owner)), _section(section), _name(std::move(name)) {}

std::string SettingsReader::path(std::string_view key) const {
  if (_name.empty()) return std::string(key);
  return _name + "." + std::string(key);
}

// Does not throw when the section is not an object; a key holding null counts as present.
bool SettingsReader::contains(std::string_view key) const {
  return _section->is_object() && _section->contains(key);
}

const ojson& SettingsReader::at(std::string_view key) const {
  // Tested before the look-up, so that a section of the wrong type is not reported as a missing
  // key.
  if (!_section->is_object()) {
    throw TypeError((_name.empty() ? std::string("the settings") : _name) +
                    " is not a section, found " + found_text(*_section));
  }
  auto it = _section->find(key);
  if (it == _section->end()) throw KeyError(path(key) + " is missing");
  return *it;
}

double SettingsReader::number(std::string_view key) const {
  const ojson& v = at(key);
  if (!v.is_number()) throw TypeError(path(key) + " must be a number, found " + found_text(v));
  const double x = v.get<double>();
  if (!std::isfinite(x)) throw ValueError(path(key) + " must be finite, found " + found_text(v));
  return x;
}

// Reads through a double, so 3 and 3.0 both give 3 while 3.5 throws. NaN fails the floor test and
// infinity the range test. The range must be checked before the cast, because casting a double
// that does not fit an int is undefined.
int SettingsReader::integer(std::string_view key) const {
  const ojson& v = at(key);
  if (!v.is_number()) throw TypeError(path(key) + " must be a number, found " + found_text(v));
  const double x = v.get<double>();
  if (!(x == std::floor(x)) || x < std::numeric_limits<int>::min() ||
      x > std::numeric_limits<int>::max()) {
    throw TypeError(path(key) + " must be a whole number, found " + found_text(v));
  }
  return static_cast<int>(x);
}

bool SettingsReader::boolean(std::string_view key) const {
  const ojson& v = at(key);
  if (!v.is_boolean()) {
    throw TypeError(path(key) + " must be true or false, found " + found_text(v));
  }
  return v.get<bool>();
}

bool SettingsReader::truth(std::string_view key) const {
  const ojson& v = at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // The JSON library counts no text as empty, so a text is asked itself.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Null ends up here and gives false; a missing key has already thrown in at().
  return (v.is_array() || v.is_object()) && !v.empty();
}

std::string SettingsReader::text(std::string_view key) const {
  const ojson& v = at(key);
  if (!v.is_string()) throw TypeError(path(key) + " must be a string, found " + found_text(v));
  return v.get<std::string>();
}

// An empty list is valid and gives an empty vector. One bad item refuses the whole list, and a
// non-finite item is a TypeError here, not the ValueError of number().
std::vector<double> SettingsReader::numbers(std::string_view key) const {
  const ojson& v = at(key);
  std::vector<double> out;
  bool ok = v.is_array();
  if (ok) {
    for (const ojson& item : v) {
      if (!item.is_number() || !std::isfinite(item.get<double>())) {
        ok = false;
        break;
      }
      out.push_back(item.get<double>());
    }
  }
  if (!ok) throw TypeError(path(key) + " must be a list of numbers, found " + found_text(v));
  return out;
}

// The value's type is not checked here: if it is not an object, the first at() on the child
// throws. Under a reader named "a", child("b") reports its key "c" as "a.b.c".
SettingsReader SettingsReader::child(std::string_view key) const {
  return SettingsReader(_owner, &at(key), path(key));
}

double SettingsReader::positive(std::string_view key) const {
  const double v = number(key);
  if (!(v > 0.0)) throw ValueError(path(key) + " must be greater than 0 (got " + py_float(v) + ")");
  return v;
}

double SettingsReader::not_negative(std::string_view key) const {
  const double v = number(key);
  if (!(v >= 0.0)) throw ValueError(path(key) + " must not be negative (got " + py_float(v) + ")");
  return v;
}

double SettingsReader::at_most(std::string_view key, double limit) const {
  const double v = number(key);
  if (!(v <= limit)) {
    throw ValueError(path(key) + " must not be above " + py_float(limit) + " (got " + py_float(v) +
                     ")");
  }
  return v;
}

// Both ends are allowed. Written as a negated test, it also throws when a bound is NaN.
double SettingsReader::in_range(std::string_view key, double lo, double hi) const {
  const double v = number(key);
  if (!(v >= lo && v <= hi)) {
    throw ValueError(path(key) + " must be between " + py_float(lo) + " and " + py_float(hi) +
                     " (got " + py_float(v) + ")");
  }
  return v;
}

// Equal values pass here but not in require_below(): 5.0 and 5.0 are accepted by this check and
// refused by that one.
void SettingsReader::require_not_above(std::string_view low_key, std::string_view high_key) const {
  const double low = number(low_key), high = number(high_key);
  if (!(low <= high)) {
    throw ValueError(path(low_key) + " (" + py_float(low) + ") must not be above " +
                     path(high_key) + " (" + py_float(high) + ")");
  }
}

void SettingsReader::require_not_above(std::string_view low_key, std::string_view high_text,
                                       double high) const {
  const double low = number(low_key);
  if (!(low <= high)) {
    // path() puts the section name once, in front of the whole of `high_text`, even when that text
    // names several keys.
    throw ValueError(path(low_key) + " (" + py_float(low) + ") must not be above " +
                     path(high_text) + " (" + py_float(high) + ")");
  }
}

void SettingsReader::require_below(std::string_view low_key, std::string_view high_key) const {
  const double low = number(low_key), high = number(high_key);
  if (!(low < high)) {
    throw ValueError(path(low_key) + " (" + py_float(low) + ") must be below " + path(high_key) +
                     " (" + py_float(high) + ")");
  }
}

std::string found_text(const ojson& value) {
  // With the replace handler, text that is not valid UTF-8 does not make dump() throw, which would
  // hide the error being reported.
  std::string s = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  // The limit counts bytes: 40 stay whole, 41 become the first 37 and three dots.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

}  // namespace edge
