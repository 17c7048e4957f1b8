#include "edge/core/one_euro_filter.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"

namespace edge {
namespace {

TEST(OneEuroFilter, WorkedExamples) {
  OneEuroFilter f(1.0, 0.0, 1.0);
  EXPECT_EQ(f.filter(0.0, 0.0), 0.0);
  EXPECT_NEAR(f.filter(1.0, 0.1), 0.3858695, 1e-7);
  EXPECT_NEAR(f.filter(1.0, 0.1), 0.3858695, 1e-7);   // same time: unchanged
  EXPECT_NEAR(f.filter(5.0, 0.05), 0.3858695, 1e-7);  // earlier time: unchanged
  EXPECT_NEAR(f.filter(1.0, 0.2), 0.6228438, 1e-7);

  OneEuroFilter g(1.0, 1.0, 1.0);
  g.filter(0.0, 0.0);
  EXPECT_NEAR(g.filter(1.0, 0.1), 0.7532575, 1e-7);
  g.reset();
  EXPECT_EQ(g.filter(9.0, 5.0), 9.0);
  EXPECT_NEAR(g.filter(9.0, 1e6), 9.0, 1e-9);
}

TEST(OneEuroFilter, SmoothsItsDerivativeStepAfterStep) {
  // With beta > 0 the cutoff follows the smoothed speed, so every step after
  // the first depends on the derivative carried over: a raw derivative (used
  // or stored) moves each of these values.
  OneEuroFilter f(1.0, 1.0, 1.0);
  const struct {
    double x, t, want;
  } steps[] = {{0.0, 0.0, 0.0},
               {1.0, 0.1, 0.7532575},
               {1.0, 0.2, 0.9335910},
               {1.0, 0.3, 0.9783763},
               {2.0, 0.4, 1.7953194}};
  for (const auto& s : steps) EXPECT_NEAR(f.filter(s.x, s.t), s.want, 1e-7) << "t=" << s.t;
}

TEST(OneEuroFilter, ZeroCutoffFailsAndKeepsState) {
  OneEuroFilter f(1.0, 0.0, 0.0);
  EXPECT_EQ(f.filter(2.0, 0.0), 2.0);
  EXPECT_THROW(f.filter(3.0, 0.1), ZeroDivisionError);
  EXPECT_THROW(f.filter(3.0, 0.1), ZeroDivisionError);
  OneEuroFilter ok(1.0, 0.0, 1.0);
  ok.filter(2.0, 0.0);
  EXPECT_GT(ok.filter(3.0, 0.1), 2.0);
}

}  // namespace
}  // namespace edge
