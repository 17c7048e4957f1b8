// Checks shared by the tests of objects that read tuning: every key is
// required, and values that cannot work are refused with a message naming the
// key.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "edge/core/errors.h"
#include "edge/core/json_io.h"

namespace edge::testing {

// Builds with each key of `full` left out in turn: the KeyError
// "<section>.<key> is missing".
template <typename Build>
void expect_every_key_required(const ojson& full, const std::string& section, Build build) {
  for (const auto& [key, value] : full.items()) {
    ojson cfg = full;
    cfg.erase(key);
    try {
      build(cfg);
      ADD_FAILURE() << "built without " << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.what(), section + "." + key + " is missing");
    }
  }
}

// Building with `cfg` fails with a ValueError whose message is `message`.
template <typename Build>
void expect_refused(const ojson& cfg, Build build, const std::string& message) {
  try {
    build(cfg);
    ADD_FAILURE() << "built: " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace edge::testing
