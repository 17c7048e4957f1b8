/*
 * Pins the exception type and exact message that SettingsReader gives for JSON values that are
 * absent, of the wrong type or out of bounds. Each test builds a reader from one small document
 * plus a section name, and that name becomes the first part of the dotted path in every message.
 * Failing calls go through error_of, so type and wording are checked in a single comparison.
 */
#include "edge/core/settings_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "edge/core/errors.h"

namespace edge {
namespace {

// Catches only E. Another exception type escapes and fails the test, and a call that throws
// nothing yields a text that matches no expected message.
template <typename E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SettingsReader, ErrorsNameTheKeyAndWhatWasFound) {
  const SettingsReader r(ojson::parse(R"({"gain": "fast", "on": 1, "n": 2.5, "big": 1e300,
                                           "sub": {"x": null}, "name": 3})"),
                         "cursor");
  EXPECT_EQ(error_of<KeyError>([&] { r.number("missing"); }), "cursor.missing is missing");
  EXPECT_EQ(error_of<TypeError>([&] { r.number("gain"); }),
            "cursor.gain must be a number, found \"fast\"");
  EXPECT_EQ(error_of<TypeError>([&] { r.boolean("on"); }),
            "cursor.on must be true or false, found 1");
  EXPECT_EQ(error_of<TypeError>([&] { r.integer("n"); }),
            "cursor.n must be a whole number, found 2.5");
  // 1e300 has no fractional part, yet it lies far beyond 64-bit integers, so it is refused with
  // the same message as 2.5.
  EXPECT_EQ(error_of<TypeError>([&] { r.integer("big"); }),
            "cursor.big must be a whole number, found 1e+300");
  EXPECT_EQ(error_of<TypeError>([&] { r.text("name"); }), "cursor.name must be a string, found 3");
  EXPECT_EQ(error_of<TypeError>([&] { r.child("sub").number("x"); }),
            "cursor.sub.x must be a number, found null");
  EXPECT_EQ(error_of<TypeError>([&] { r.child("gain").number("x"); }),
            "cursor.gain is not a section, found \"fast\"");
}

TEST(SettingsReader, ValueChecks) {
  const SettingsReader r(
      ojson::parse(R"({"a": 0, "b": -1, "c": 2, "t": [], "u": "x", "v": "", "w": {}})"), "s");
  // The document holds the integer 0 but the message shows 0.0, because the bounds checks report
  // values as doubles.
  EXPECT_EQ(error_of<ValueError>([&] { r.positive("a"); }),
            "s.a must be greater than 0 (got 0.0)");
  EXPECT_EQ(error_of<ValueError>([&] { r.not_negative("b"); }),
            "s.b must not be negative (got -1.0)");
  EXPECT_EQ(error_of<ValueError>([&] { r.in_range("c", 0.0, 1.0); }),
            "s.c must be between 0.0 and 1.0 (got 2.0)");
  EXPECT_EQ(error_of<ValueError>([&] { r.require_below("c", "a"); }),
            "s.c (2.0) must be below s.a (0.0)");
  EXPECT_EQ(error_of<ValueError>([&] { r.require_not_above("c", "b"); }),
            "s.c (2.0) must not be above s.b (-1.0)");
  // Equality is allowed here: 0 is not above 0.
  EXPECT_NO_THROW(r.require_not_above("a", "a"));
  EXPECT_FALSE(r.truth("t"));
  EXPECT_TRUE(r.truth("u"));
  EXPECT_FALSE(r.truth("v"));
  EXPECT_FALSE(r.truth("w"));
  EXPECT_FALSE(r.truth("a"));
  EXPECT_EQ(r.integer("c"), 2);
}

}  // namespace
}  // namespace edge
