/*
 * Pins the text forms of numbers, strings and JSON documents, and the errors for content that
 * cannot be written or read. Rounding and number formatting are tested first, since messages are
 * built from them. The JSON tests then cover the two writers, dump_file_text and dump_wire, and
 * last the reader, parse_json. Errors are compared as whole strings where the wording is fixed, so
 * a change of message has to be made here too.
 */
#include "edge/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/json_io.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

TEST(RoundHalfEven, TiesGoToEvenOnTheStoredDouble) {
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {
      {2.5, 0, 2.0},        {7.5, 0, 8.0},        {0.125, 2, 0.12}, {2.675, 2, 2.67},
      {-2.5, 0, -2.0},      {1.005, 2, 1.0},      {0.375, 2, 0.38}, {12345.5, 0, 12346.0},
      {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {7.6, 1, 7.6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.x, c.n), c.want) << c.x << " to " << c.n;
  }
  EXPECT_EQ(round_half_even_int(2.5), 2);
  EXPECT_EQ(round_half_even_int(3.5), 4);
  // NaN compares unequal to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
}

// Whole values keep ".0", and the sign of negative zero survives. Exponent form starts at 1e16 on
// the large side, and 0.0001 is still written out while 1e-05 is not.
TEST(PyFloat, MatchesTheFormsMessagesShow) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-0.8, "-0.8"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e16, "1.5e+16"},
      {1e16, "1e+16"},
      {123456789.0, "123456789.0"},
      {2.675, "2.675"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float(c.x), c.want);
  EXPECT_EQ(fixed(2.675, 2), "2.67");
  EXPECT_EQ(fixed_signed(7.6, 1), "+7.6");
  // Single quotes are the default; text that contains one is wrapped in double quotes instead of
  // being escaped.
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("abc"), "'abc'");
}

TEST(JsonWriter, FileAndWireForms) {
  ojson j = ojson::object();
  // "b" is inserted before "a" on purpose: the output must keep insertion order, not sort the
  // keys.
  j["b"] = 1;
  j["a"] = {{"x", 5.0}, {"y", ojson::array({1, 2})}};
  // These bytes are UTF-8 for U+00E9 and U+1F600. The wire form is pure ASCII, so the second,
  // being above U+FFFF, becomes the surrogate pair d83d de00.
  j["s"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  j["e"] = ojson::object();
  EXPECT_EQ(dump_wire(j),
            "{\"b\": 1, \"a\": {\"x\": 5.0, \"y\": [1, 2]}, \"s\": \"caf\\u00e9 \\ud83d\\ude00\", "
            "\"e\": {}}");
  EXPECT_EQ(dump_file_text(ojson{{"k", ojson::array({true, nullptr})}}),
            "{\n  \"k\": [\n    true,\n    null\n  ]\n}");
  EXPECT_THROW(parse_json("{bad", "x.json"), std::runtime_error);
}

TEST(JsonWriter, RefusesWhatJsonCannotHoldNamingTheKey) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string no_number = " is not a finite number (";
  const std::string cannot = "), which JSON cannot hold";
  struct Case {
    const char* name;
    ojson doc;
    std::string error;
    bool number = false;  // a message writes null in its place
  };
  // Paths use dots for keys and zero-based brackets for list items, so the second mode is
  // modes[1]. Offsets count bytes from the start of the string and point at the first byte of the
  // bad sequence: in "x\xe2\x82" that is 1, not the end where the missing byte would be.
  const Case cases[] = {
      {"infinite", {{"cursor_scale", inf}}, "cursor_scale" + no_number + "inf" + cannot, true},
      {"nested in a list",
       {{"modes", ojson::array({{{"fps", 30.0}}, {{"fps", nan}}})}},
       "modes[1].fps" + no_number + "nan" + cannot,
       true},
      {"the whole document", -inf, "the document" + no_number + "-inf" + cannot, true},
      {"a stray byte", {{"name", "caf\xff"}}, "name is not valid UTF-8 (byte 0xff at offset 3)"},
      {"overlong", {{"a", {{"b", "\xc0\xaf"}}}}, "a.b is not valid UTF-8 (byte 0xc0 at offset 0)"},
      {"a surrogate", {{"s", "\xed\xa0\x80"}}, "s is not valid UTF-8 (byte 0xed at offset 0)"},
      {"beyond U+10FFFF",
       {{"s", "\xf4\x90\x80\x80"}},
       "s is not valid UTF-8 (byte 0xf4 at offset 0)"},
      {"cut short", {{"s", "x\xe2\x82"}}, "s is not valid UTF-8 (byte 0xe2 at offset 1)"},
      {"a lone continuation", {{"s", "\x80"}}, "s is not valid UTF-8 (byte 0x80 at offset 0)"},
      {"a key",
       {{"k\xfe", 1}},
       "the document has a key that is not valid UTF-8 (byte 0xfe at "
       "offset 1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::error_of([&] { dump_file_text(c.doc); }), c.error) << c.name;
    EXPECT_EQ(testing::error_of([&] { dump_wire(c.doc, NonFinite::refuse); }), c.error) << c.name;
    // Invalid UTF-8 is refused in both modes of dump_wire. Non-finite numbers are left out here
    // because the default mode writes them as null, as checked after the loop.
    if (!c.number) {
      EXPECT_EQ(testing::error_of([&] { dump_wire(c.doc); }), c.error) << c.name;
    }
  }
  EXPECT_EQ(dump_wire({{"v", nan}, {"w", ojson::array({-inf, 1.5})}}),
            "{\"v\": null, \"w\": [null, 1.5]}");
  // The last code points of three and four bytes are still written.
  EXPECT_EQ(dump_wire("\xef\xbf\xbf\xf4\x8f\xbf\xbf"), "\"\\uffff\\udbff\\udfff\"");
}

TEST(JsonReader, RefusesDeepNestingAndNumbersNoDoubleHolds) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is accepted and one level more is refused.
  EXPECT_NO_THROW(parse_json(nested(kMaxJsonDepth), "x.json"));
  const std::string deep = "x.json is not valid JSON: it nests deeper than 512 levels";
  EXPECT_EQ(testing::error_of([&] { parse_json(nested(kMaxJsonDepth + 1), "x.json"); }), deep);
  // Such depth must give the ordinary error; a parser that recursed once per level could exhaust
  // the stack first.
  EXPECT_EQ(testing::error_of([&] { parse_json(nested(100000), "x.json"); }), deep);
  // Brackets inside strings are text.
  EXPECT_NO_THROW(parse_json("[\"" + std::string(600, '[') + "\\\"{\"]", "x.json"));
  // The largest double is about 1.8e308, so 1e400 and a 400-digit integer both overflow.
  for (const std::string& number :
       std::vector<std::string>{"1e400", "-1e400", "[" + std::string(400, '9') + "]"}) {
    try {
      parse_json(number, "x.json");
      ADD_FAILURE() << number;
    } catch (const ValueError& e) {
      // rfind with position 0 is a starts-with test; the rest of the message is left open.
      EXPECT_EQ(std::string(e.what()).rfind("x.json is not valid JSON: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace edge
