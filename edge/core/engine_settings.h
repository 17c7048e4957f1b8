// Reading the tuning sections of the pointer and gesture engines: every key is
// required, and values the engines divide by or compare in pairs are checked
// once, when an engine is built, so a bad tuning file fails at start-up with a
// message that names the key instead of misbehaving frame after frame.
#pragma once

#include <string>
#include <string_view>

#include "edge/core/json_io.h"

namespace edge::engine_settings {

// The number under `key`. KeyError with the key as text when it is missing;
// TypeError "<section>.<key> must be a number" when it is not a number.
double number(const ojson& cfg, std::string_view section, const std::string& key);

// The text under `key`; KeyError when missing, TypeError when not a string.
std::string text(const ojson& cfg, std::string_view section, const std::string& key);

// ValueError "<section>.<key> must be greater than 0 (got <value>)".
void require_positive(std::string_view section, const std::string& key, double value);

// ValueError "<section>.<key> must not be negative (got <value>)".
void require_not_negative(std::string_view section, const std::string& key, double value);

// ValueError "<section>.<key> must not be above <limit> (got <value>)".
void require_at_most(std::string_view section, const std::string& key, double value, double limit);

// ValueError "<section>.<low_key> (<low>) must not be above <section>.<high_key> (<high>)".
void require_not_above(std::string_view section, const std::string& low_key, double low,
                       const std::string& high_key, double high);

// ValueError "<section>.<low_key> (<low>) must be below <section>.<high_key> (<high>)".
void require_below(std::string_view section, const std::string& low_key, double low,
                   const std::string& high_key, double high);

}  // namespace edge::engine_settings
