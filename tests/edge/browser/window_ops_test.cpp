// The window functions' own arithmetic: the content window's render scale and
// the windowed size setting.
#include "edge/browser/window_ops.h"

#include <gtest/gtest.h>

namespace edge {
namespace {

// The hd scale is the short side divided by 1080, rounded to four decimals and never below 1: 1440
// / 1080 gives 1.3333, while 768 / 1080 = 0.71 becomes 1.0.
TEST(RenderScaleTest, HdFollowsTheShortSide) {
  EXPECT_EQ(render_scale("hd", 3840, 2160), 2.0);
  EXPECT_EQ(render_scale("hd", 2560, 1440), 1.3333);
  EXPECT_EQ(render_scale("hd", 1920, 1080), 1.0);
  EXPECT_EQ(render_scale("hd", 1366, 768), 1.0);
  EXPECT_EQ(render_scale("hd", 1080, 1920), 1.0);
  EXPECT_EQ(render_scale("hd", 2160, 3840), 2.0);
  EXPECT_EQ(render_scale("native", 3840, 2160), 1.0);
}

TEST(WindowSizeTest, WidthLowerCaseXHeight) {
  EXPECT_EQ(parse_window_size(ojson("1280x720")), std::make_pair(1280, 720));
  EXPECT_EQ(parse_window_size(ojson(" 1280 x 720 ")), std::make_pair(1280, 720));
  // Malformed text and JSON values that are not strings give an empty result, not an exception.
  for (const ojson& bad : {ojson("1280X720"), ojson("1280x720x1"), ojson("1280"), ojson("x720"),
                           ojson("axb"), ojson(1280), ojson(nullptr)}) {
    EXPECT_FALSE(parse_window_size(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace edge
