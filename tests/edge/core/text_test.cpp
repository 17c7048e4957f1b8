#include "edge/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "edge/core/json_io.h"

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
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
}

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
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("abc"), "'abc'");
}

TEST(JsonWriter, FileAndWireForms) {
  ojson j = ojson::object();
  j["b"] = 1;
  j["a"] = {{"x", 5.0}, {"y", ojson::array({1, 2})}};
  j["s"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  j["e"] = ojson::object();
  EXPECT_EQ(dump_wire(j),
            "{\"b\": 1, \"a\": {\"x\": 5.0, \"y\": [1, 2]}, \"s\": \"caf\\u00e9 \\ud83d\\ude00\", "
            "\"e\": {}}");
  EXPECT_EQ(dump_file_text(ojson{{"k", ojson::array({true, nullptr})}}),
            "{\n  \"k\": [\n    true,\n    null\n  ]\n}");
  EXPECT_THROW(parse_json("{bad", "x.json"), std::runtime_error);
}

}  // namespace
}  // namespace edge
