// The motion gauge and the mask cleaner on small synthetic masks. Patches are
// placed on whole 4 x 4 blocks of a 960 x 540 mask, so the default quarter-size
// working copy sees them as exact working pixels.
#include "edge/media/mask_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "edge/core/errors.h"

namespace edge {
namespace {

// ---- motion gauge ----

std::vector<KeypointPx> points(std::initializer_list<std::array<double, 2>> xy, double vis = 1.0) {
  std::vector<KeypointPx> out;
  for (const auto& p : xy) out.push_back({p[0], p[1], vis});
  return out;
}

TEST(MotionGauge, ReferenceIsTheNewestEntryAWindowOld) {
  MotionGauge gauge;
  // One landmark at x = t_ms^2 / 100: each reading names its reference.
  auto x_at = [](int t_ms) { return t_ms * t_ms / 100.0; };
  auto feed = [&](int t_ms) { return gauge.update(t_ms / 1000.0, points({{x_at(t_ms), 5.0}})); };
  EXPECT_FALSE(feed(0));
  EXPECT_FALSE(feed(30));
  struct Step {
    int t_ms, ref_ms;
  };
  for (const Step& s :
       std::vector<Step>{{60, 0}, {90, 0}, {120, 0}, {150, 30}, {180, 60}, {210, 90}}) {
    const auto v = feed(s.t_ms);
    ASSERT_TRUE(v) << s.t_ms;
    const double dt = (s.t_ms - s.ref_ms) / 1000.0;
    EXPECT_NEAR(*v, (x_at(s.t_ms) - x_at(s.ref_ms)) / dt, 1e-3 * *v) << s.t_ms;
  }
}

TEST(MotionGauge, FastestSingleLandmarkCounts) {
  struct Case {
    const char* name;
    std::vector<KeypointPx> later;
  };
  const auto start = points({{100, 100}, {200, 100}, {300, 100}});
  for (const Case& c :
       std::vector<Case>{{"one moves 10 px", points({{100, 100}, {200, 110}, {300, 100}})},
                         {"all shift 10 px", points({{110, 100}, {210, 100}, {310, 100}})},
                         {"an unseen one jumps", [] {
                            auto p = points({{100, 100}, {200, 100}, {306, 108}});
                            p[2][2] = 0.0;
                            return p;
                          }()}}) {
    MotionGauge gauge;
    EXPECT_FALSE(gauge.update(1.0, start));
    const auto v = gauge.update(1.1, c.later);
    ASSERT_TRUE(v) << c.name;
    EXPECT_NEAR(*v, 100.0, 1e-3) << c.name;
  }
}

TEST(MotionGauge, UnknownWithoutLandmarksOrAcrossACountChangeOrBackwards) {
  const auto three = points({{0, 0}, {10, 0}, {20, 0}});
  const auto two = points({{0, 0}, {10, 0}});

  MotionGauge gauge;
  gauge.update(0.00, three);
  ASSERT_TRUE(gauge.update(0.06, three));
  EXPECT_FALSE(gauge.update(0.09, {}));  // empties the history
  EXPECT_FALSE(gauge.update(0.12, three));
  EXPECT_FALSE(gauge.update(0.15, three));  // 30 ms of fresh history: under half a window
  EXPECT_TRUE(gauge.update(0.18, three));

  MotionGauge counts;
  for (int t = 0; t <= 90; t += 30) counts.update(t / 1000.0, three);
  EXPECT_FALSE(counts.update(0.120, two));
  EXPECT_FALSE(counts.update(0.150, two));
  EXPECT_FALSE(counts.update(0.180, two));  // reference still the 90 ms entry with three
  EXPECT_FALSE(counts.update(0.210, two));  // 120 ms entry is 90 ms old: the 90 ms one stays
  EXPECT_TRUE(counts.update(0.240, two));   // now the 120 ms entry, with two

  MotionGauge back;
  back.update(1.0, three);
  back.update(1.1, three);
  EXPECT_FALSE(back.update(0.5, three));
}

// ---- mask cleaner ----

constexpr int kW = 960;
constexpr int kH = 540;

cv::Mat mask(float background = 0.0f, int w = kW, int h = kH) {
  return cv::Mat(h, w, CV_32FC1, cv::Scalar(background));
}

// Fills the working pixels [wx, wx + ww) x [wy, wy + wh) (4 x 4 blocks).
void work_block(cv::Mat& m, int wx, int wy, int ww, int wh, float value) {
  m(cv::Rect(wx * 4, wy * 4, ww * 4, wh * 4)).setTo(value);
}

// A person of 60 x 60 working pixels in the middle of the frame.
cv::Mat person(float inside = 0.9f, float outside = 0.05f) {
  cv::Mat m = mask(outside);
  work_block(m, 90, 40, 60, 60, inside);
  return m;
}

uchar at(const cv::Mat& out, int wx, int wy) { return out.at<uchar>(wy * 4 + 1, wx * 4 + 1); }

TEST(MaskFilter, DefaultsScaleAreasToTheWorkingCopy) {
  // 960 x 540 -> 240 x 135: specks up to 25 working pixels, anomalies up to 37.
  struct Case {
    int extra;  // working pixels beside a 5 x 5 blob
    bool stays;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}}) {
    MaskFilter filter;
    cv::Mat m = person();
    work_block(m, 10, 10, 5, 5, 0.8f);
    if (c.extra) work_block(m, 15, 14, 1, 1, 0.8f);
    const cv::Mat out = filter.process(m);
    EXPECT_EQ(at(out, 12, 12), c.stays ? 204 : 127) << 25 + c.extra;  // 0.8 x 255
    EXPECT_EQ(at(out, 100, 50), 230);                                 // 0.9 x 255
  }
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}}) {
    MaskFilter filter;
    cv::Mat m = person();
    work_block(m, 100, 50, 5, 5, 0.2f);  // a hole
    if (c.extra) work_block(m, 105, 54, 1, 1, 0.2f);
    const cv::Mat out = filter.process(m);
    EXPECT_EQ(at(out, 102, 52), c.stays ? 51 : 128) << "hole of " << 25 + c.extra;
  }
}

TEST(MaskFilter, MovingAboveTheHeightFractionGoesOutUntouched) {
  cv::Mat m = person();
  work_block(m, 10, 10, 2, 2, 0.8f);  // a speck the still path removes
  const cv::Mat raw = MaskFilter::to_u8(m);
  struct Case {
    std::optional<double> motion;
    bool moving;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {0.06 * kH, false},  // 32.4 px/s: still
                                         {32.5, true}}) {
    MaskFilter filter;
    filter.process(person());  // a history in which the speck never was
    const cv::Mat out = filter.process(m, c.motion);
    EXPECT_EQ(cv::countNonZero(out != raw) == 0, c.moving);
    EXPECT_EQ(at(out, 10, 10), c.moving ? 204 : 127);
  }
}

TEST(MaskFilter, HysteresisHoldsPixelsNearTheThreshold) {
  struct Step {
    float conf;
    int out;  // the output at that confidence
  };
  // Uniform frames: the decision is the whole frame's, far above any area.
  const std::vector<Step> from_below = {
      {0.45f, 115},  // first frame: the state is this frame's 0.5 decision
      {0.59f, 127},  // under 0.6: still background, capped
      {0.60f, 153},  // exactly 0.5 + margin: on
      {0.45f, 128},  // a person at 0.45 stays a person, raised to 128
      {0.40f, 128},  // exactly 0.5 - margin: keeps its state
      {0.39f, 99},   // below it: off
  };
  MaskFilter filter({.work_scale = 1.0});
  for (const Step& s : from_below) {
    EXPECT_EQ(filter.process(mask(s.conf, 64, 64)).at<uchar>(10, 10), s.out) << s.conf;
  }
  MaskFilter fresh({.work_scale = 1.0});
  EXPECT_EQ(fresh.process(mask(0.55f, 64, 64)).at<uchar>(10, 10), 140);
}

TEST(MaskFilter, MajorityOfThePastDecisionsCorrectsASmallPatch) {
  // Patch P (8 x 8) over three frames, then the opposite of the majority.
  struct Case {
    std::array<bool, 3> past;
    bool now;
    uchar out;
  };
  for (const Case& c : std::vector<Case>{{{true, true, false}, false, 128},
                                         {{true, false, false}, true, 127},
                                         {{true, true, true}, false, 128},
                                         {{false, true, true}, true, 230}}) {
    MaskFilter filter({.anomaly_area = 1000, .speck_area = 0, .work_scale = 1.0});
    auto frame = [](bool on) {
      cv::Mat m = mask(0.1f, 64, 64);
      m(cv::Rect(20, 20, 8, 8)).setTo(on ? 0.9f : 0.1f);
      return m;
    };
    for (bool p : c.past) filter.process(frame(p));
    EXPECT_EQ(filter.process(frame(c.now)).at<uchar>(24, 24), c.out)
        << c.past[0] << c.past[1] << c.past[2] << " then " << c.now;
  }
}

TEST(MaskFilter, AnomalyUpToItsAreaTakesTheMajorityLargerIsMotion) {
  // Defaults at 960 x 540: an isolated patch of 37 working pixels that the
  // last three frames did not have is an anomaly; 38 is real.
  for (const auto& [extra, kept] : std::vector<std::pair<int, bool>>{{1, false}, {2, true}}) {
    MaskFilter filter;
    for (int i = 0; i < 3; ++i) filter.process(person());
    cv::Mat m = person();
    work_block(m, 10, 10, 6, 6, 0.9f);
    work_block(m, 16, 15, extra, 1, 0.9f);
    const cv::Mat out = filter.process(m);
    EXPECT_EQ(at(out, 12, 12), kept ? 230 : 127) << 36 + extra;
    EXPECT_EQ(at(out, 100, 50), 230);
  }
}

TEST(MaskFilter, ANewSizeStartsAFreshHistory) {
  // 480 x 272 -> 120 x 68 working pixels; anomalies up to 37, specks up to 25.
  auto small_person = [](bool patch) {
    cv::Mat m = mask(0.05f, 480, 272);
    work_block(m, 50, 20, 30, 30, 0.9f);
    if (patch) work_block(m, 5, 5, 5, 6, 0.9f);  // 30: no speck, but an anomaly
    return m;
  };
  MaskFilter same;
  for (int i = 0; i < 3; ++i) same.process(small_person(false));
  EXPECT_EQ(at(same.process(small_person(true)), 7, 7), 127);

  MaskFilter resized;
  for (int i = 0; i < 3; ++i) resized.process(person());
  EXPECT_EQ(at(resized.process(small_person(true)), 7, 7), 230);
}

TEST(MaskFilter, WholeSizeWorkUsesTheAreasUnscaled) {
  for (const auto& [extra, stays] : std::vector<std::pair<int, bool>>{{0, false}, {1, true}}) {
    MaskFilter filter({.work_scale = 1.0});
    cv::Mat m = mask(0.05f, 128, 128);
    m(cv::Rect(10, 10, 20, 20)).setTo(0.9f);  // 400 pixels
    if (extra) m.at<float>(30, 30) = 0.9f;
    EXPECT_EQ(filter.process(m).at<uchar>(20, 20), stays ? 230 : 127) << 400 + extra;
  }
}

TEST(MaskFilter, BackgroundNeverReaches128AndTheSizeIsKept) {
  MaskFilter filter;
  cv::Mat lone = mask(0.3f);
  work_block(lone, 10, 10, 5, 5, 0.95f);
  const cv::Mat out = filter.process(lone);
  ASSERT_EQ(out.size(), lone.size());
  ASSERT_EQ(out.type(), CV_8UC1);
  cv::Mat capped;
  cv::min(MaskFilter::to_u8(lone), 127, capped);
  EXPECT_EQ(cv::countNonZero(out != capped), 0);

  // Sides under 128 get a working copy of 32, larger than the mask itself.
  for (const cv::Size& size : {cv::Size(100, 60), cv::Size(20, 20)}) {
    MaskFilter tiny;
    cv::Mat m = mask(0.0f, size.width, size.height);
    m(cv::Rect(2, 2, size.width / 2, size.height / 2)).setTo(0.9f);
    const cv::Mat t = tiny.process(m);
    EXPECT_EQ(t.size(), size);
  }
}

TEST(MaskFilter, ToU8ScalesRoundsAndSaturates) {
  const cv::Mat conf = (cv::Mat_<float>(1, 5) << 0.0f, 0.6f, 1.0f, 1.5f, -0.2f);
  const cv::Mat u8 = MaskFilter::to_u8(conf);
  const std::vector<int> want = {0, 153, 255, 255, 51};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(u8.at<uchar>(0, i), want[static_cast<std::size_t>(i)]);
  const cv::Mat doubles = (cv::Mat_<double>(1, 2) << 0.2, 0.8);
  EXPECT_EQ(MaskFilter::to_u8(doubles).at<uchar>(0, 1), 204);
}

TEST(MaskFilter, RefusesAMaskThatIsNotTwoDimensional) {
  MaskFilter filter;
  EXPECT_THROW(filter.process(cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(0.5))), ValueError);
  EXPECT_THROW(filter.process(cv::Mat()), ValueError);
  EXPECT_THROW(MaskFilter({.history = -1}), ValueError);
}

TEST(MaskFilter, RemoveSmallKeepsOnlyRegionsLargerThanTheArea) {
  cv::Mat m = cv::Mat::zeros(20, 20, CV_8UC1);
  m(cv::Rect(0, 0, 2, 2)).setTo(255);    // 4
  m(cv::Rect(10, 10, 3, 2)).setTo(255);  // 6
  m.at<uchar>(12, 13) = 255;             // diagonal neighbour: 7
  const cv::Mat out = MaskFilter::_remove_small(m, 6);
  EXPECT_EQ(out.at<uchar>(0, 0), 0);
  EXPECT_NE(out.at<uchar>(10, 10), 0);
  EXPECT_EQ(cv::countNonZero(out), 7);
  EXPECT_EQ(MaskFilter::_remove_small(m, 0).data, m.data);
}

}  // namespace
}  // namespace edge
