// The diagnostic overlay, pixel by pixel. Where a mark's geometry is given by
// worked numbers, the expected picture is drawn with the drawing library's
// primitives at those literal numbers and compared whole, so a mark one pixel
// off, in the wrong colour, thickness or line type, fails.
#include "edge/media/diagnostic_overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "edge/core/errors.h"

namespace edge::diagnostic_overlay {
namespace {

// OpenCV wants blue, green, red. S gives the form the drawing calls take, V the form a stored
// pixel has.
cv::Scalar S(const Colour& c) { return cv::Scalar(c.b, c.g, c.r); }
cv::Vec3b V(const Colour& c) {
  return cv::Vec3b(static_cast<uchar>(c.b), static_cast<uchar>(c.g), static_cast<uchar>(c.r));
}

// Takes width first, like the overlay's functions, and swaps the two for cv::Mat.
cv::Mat canvas(int w = 1280, int h = 720, cv::Scalar fill = cv::Scalar(0, 0, 0)) {
  return cv::Mat(h, w, CV_8UC3, fill);
}

// In random content a shifted or unmirrored picture shows up at once, which a plain fill would
// hide. The upper bound 256 is exclusive.
cv::Mat noise(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  cv::randu(m, 0, 256);
  return m;
}

// Counts pixels, not channels: the three differences are added into one, because countNonZero
// takes a single channel. They are never negative and the sum saturates, so a difference cannot
// cancel out.
int differing_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat grey;
  cv::transform(diff, grey, cv::Matx13f(1, 1, 1));
  return cv::countNonZero(grey);
}

// `p` is `c` drawn at nearly full strength (anti-aliased strokes rarely
// cover a pixel whole).
bool tinted(const cv::Vec3b& p, const Colour& c) {
  // k is the strength at which c fits p best, by projection. For c = (0, 200, 0) a pixel (0, 190,
  // 0) gives 0.95 and passes, while (0, 170, 0) gives 0.85 and fails. The colour must not be
  // black, since cc would be 0.
  const double cc = c.b * c.b + c.g * c.g + c.r * c.r;
  const double k = (p[0] * c.b + p[1] * c.g + p[2] * c.r) / cc;
  return k >= 0.9 && std::abs(p[0] - k * c.b) <= 3 && std::abs(p[1] - k * c.g) <= 3 &&
         std::abs(p[2] - k * c.r) <= 3;
}

// A macro and not a function, so that a failure is reported at the line of the test that used it.
#define EXPECT_SAME_IMAGE(actual, expected) EXPECT_EQ(differing_pixels(actual, expected), 0)

cv::Mat draw_empty(const cv::Mat& frame, const std::optional<RoiResult>& roi = std::nullopt,
                   double fps = 0.0) {
  return draw(frame, HandResult{}, BodyResult{}, roi, PoseResult{}, CursorResult{}, ClickResult{},
              GestureResult{}, 0.0, false, 0, 0, fps);
}

// Measures with the overlay's own font constants, so the expected panel width follows them if they
// change.
int text_width(const std::string& s) {
  int baseline = 0;
  return cv::getTextSize(s, FONT, FONT_SCALE, FONT_THICK, &baseline).width;
}

// Spacers carry no text worth comparing, so a marker stands for them and their position is checked
// along with the lines.
std::vector<std::string> texts(const std::vector<PanelLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.kind == LineKind::spacer ? "<spacer>" : l.text);
  return out;
}

// ---- composition ----

TEST(OverlayDraw, LeavesTheFrameAloneAndMirrorsWhatNoMarkCovers) {
  const cv::Mat frame = noise(1280, 720);
  const cv::Mat before = frame.clone();
  const cv::Mat out = draw_empty(frame);
  EXPECT_SAME_IMAGE(frame, before);
  ASSERT_EQ(out.size(), frame.size());
  ASSERT_EQ(out.type(), frame.type());
  // The result must have its own pixel buffer, or later drawing on it would change the caller's
  // frame.
  EXPECT_NE(out.data, frame.data);

  // The panel's width depends on its text, so the box is computed from the same empty readings
  // that draw_empty() shows.
  const PanelBox box =
      _panel_box(_panel_lines({}, std::nullopt, {}, {}, {}, {}, 0.0, false, 0.0), 1280, 720);
  int checked = 0;
  for (int r = 0; r < 720; ++r) {
    for (int c = 0; c < 1280; ++c) {
      // Both ends are inclusive, because the panel also paints row y2 and column x2.
      const bool under_panel = c >= box.x1 && c <= box.x2 && r >= box.y1 && r <= box.y2;
      if (under_panel) continue;
      ASSERT_EQ(out.at<cv::Vec3b>(r, c), frame.at<cv::Vec3b>(r, 1279 - c)) << r << "," << c;
      ++checked;
    }
  }
  // Guards the loop itself: if the box came out far too large, almost nothing would be compared
  // and the test would pass without meaning.
  EXPECT_GT(checked, 1280 * 720 / 2);
}

TEST(OverlayDraw, StampAndFrameCountDoNotChangeThePicture) {
  const cv::Mat frame = noise(640, 480);
  HandResult hand;
  hand.hand_present = true;
  // The two calls differ only in the stamp (1000 against 99999) and the frame count (1 against
  // 777).
  const cv::Mat a = draw(frame, hand, {}, std::nullopt, {}, {}, {}, {}, 0.1, true, 1000, 1, 30.0);
  const cv::Mat b =
      draw(frame, hand, {}, std::nullopt, {}, {}, {}, {}, 0.1, true, 99999, 777, 30.0);
  EXPECT_SAME_IMAGE(a, b);
}

TEST(OverlayDraw, NoRoiAndAnEmptyRoiDrawTheSame) {
  const cv::Mat frame = noise(640, 480);
  const cv::Mat none = draw_empty(frame, std::nullopt);
  const cv::Mat empty = draw_empty(frame, RoiResult{});
  // Only the panel's ROI line differs ("NONE" both times: "none" upper-cased).
  EXPECT_SAME_IMAGE(none, empty);
}

// The hand, the right wrist and the cursor all fall on (384, 432), inside the mirrored crop that
// spans x 280 to 480 and y 300 to 500. Since the marks cover each other, a changed order gives a
// different picture.
TEST(OverlayDraw, RunsTheStepsInStackingOrderWithThePanelLast) {
  const cv::Mat frame = canvas(1280, 720, cv::Scalar(40, 80, 120));
  HandResult hand;
  HandLandmarks lm{};
  for (auto& p : lm) p = {0.3, 0.6, 0.0};
  hand.landmarks = lm;
  BodyResult body;
  body.camera_angles_valid = true;
  body.right_wrist_px = PointPx{384.0, 432.0};
  body.right_wrist_vis = 0.9;
  RoiResult roi;
  roi.mode = RoiMode::tracking;
  roi.crop_x1 = 800;
  roi.crop_y1 = 300;
  roi.crop_w = 200;
  roi.crop_h = 200;
  CursorResult cursor;
  cursor.visible = true;
  cursor.engaged = true;
  cursor.x = 0.3;
  cursor.y = 0.6;
  const double angle = 0.05;

  const cv::Mat out = draw(frame, hand, body, roi, {}, cursor, {}, {}, angle, false, 0, 0, 25.0);

  cv::Mat expected;
  // Mirroring comes first. The marks are drawn on the mirrored picture afterwards, so their text
  // stays readable.
  cv::flip(frame, expected, 1);
  _draw_roi(expected, roi, 1280, 720);
  _draw_body_skeleton(expected, body);
  _draw_body_wrists(expected, body, 1280);
  _draw_hand_skeleton(expected, hand, 1280, 720);
  _draw_cursor_crosshair(expected, cursor, 1280, 720);
  // Draws only because camera_angles_valid was set above; its line starts at x = 520, right of the
  // other marks.
  _draw_horizon_indicator(expected, angle, body, 1280, 720);
  _draw_text_panel(expected, hand, roi, {}, cursor, {}, {}, angle, false, 25.0, 1280, 720);
  EXPECT_SAME_IMAGE(out, expected);
}

TEST(OverlayDraw, AMarkUnderThePanelIsDrawnThenDimmed) {
  const cv::Mat frame = canvas(1280, 720);
  CursorResult cursor;
  cursor.visible = true;
  cursor.engaged = true;
  cursor.x = 0.9765625;  // column 1250
  cursor.y = 0.171875;   // row 123, between two lines of text
  const cv::Mat out = draw(frame, {}, {}, std::nullopt, {}, cursor, {}, {}, 0.0, false, 0, 0, 0.0);
  cv::Mat plain = canvas(1280, 720);
  _draw_cursor_crosshair(plain, cursor, 1280, 720);
  // 13 columns right of the centre lies on the horizontal arm, which reaches 15, but outside the
  // circle of radius 10, so only one stroke covers this pixel.
  const cv::Vec3b mark = plain.at<cv::Vec3b>(123, 1263);
  ASSERT_TRUE(tinted(mark, COL_GREEN)) << mark;
  // The panel's background keeps 15 percent of what lies under it. This holds only if the
  // crosshair was drawn before the panel.
  EXPECT_EQ(out.at<cv::Vec3b>(123, 1263), cv::Vec3b(0, cvRound(0.15 * mark[1]), 0));
}

TEST(OverlayDraw, EmptyRecordsDrawWithoutFailing) { EXPECT_NO_THROW(draw_empty(canvas(64, 48))); }

TEST(OverlayDraw, ALandmarkThatIsNotANumberThrowsAndLeavesTheFrame) {
  const cv::Mat frame = noise(320, 240);
  const cv::Mat before = frame.clone();
  HandResult hand;
  HandLandmarks lm{};
  // One bad coordinate in one landmark is enough to make the whole call throw.
  lm[3][0] = std::nan("");
  hand.landmarks = lm;
  EXPECT_THROW(draw(frame, hand, {}, std::nullopt, {}, {}, {}, {}, 0.0, false, 0, 0, 0.0),
               ValueError);
  EXPECT_SAME_IMAGE(frame, before);
}

// ---- text panel ----

TEST(OverlayPanel, EmptyRecordsReadTheDefaults) {
  const auto lines = _panel_lines({}, std::nullopt, {}, {}, {}, {}, 0.0, false, 0.0);
  // With no hand present the Confidence and Handedness lines are left out, which leaves 19 lines
  // and 5 spacers.
  const std::vector<std::string> want = {
      "-- Pipeline --", "FPS: 0.0",      "Horizon: 0.0 deg", "ROI: NONE",    "<spacer>",
      "-- Hand --",     "Presented: no", "<spacer>",         "-- Pose --",   "State: NONE",
      "Index: 0.00",    "Curl: 0.00",    "<spacer>",         "-- Cursor --", "Pos: (0.50, 0.50)",
      "Shape: circle",  "Engaged: no",   "<spacer>",         "-- Click --",  "State: disabled",
      "Pitch: 0.0 deg", "<spacer>",      "-- Gesture --",    "Last: -"};
  EXPECT_EQ(texts(lines), want);
  for (const auto& l : lines) {
    // rfind with position 0 can only match at the start, so this is a "starts with" test.
    const bool heading = l.text.rfind("--", 0) == 0;
    if (l.kind == LineKind::spacer) continue;
    EXPECT_EQ(l.kind, heading ? LineKind::section : LineKind::value) << l.text;
  }
}

TEST(OverlayPanel, ReadingsFollowTheRecords) {
  HandResult hand;
  hand.hand_present = true;
  hand.confidence = 0.876;
  hand.handedness = "Left";
  RoiResult roi;
  roi.mode = RoiMode::tracking;
  PoseResult pose;
  pose.hand_state = HandState::pointing;
  pose.index_extended_score = 0.915;
  CursorResult cursor;
  cursor.engaged = true;
  cursor.cursor_shape = CursorShape::square;
  cursor.x = 0.125;
  ClickResult click;
  click.state = ClickState::triggered;
  click.pitch_deg = -12.25;
  GestureResult gesture;
  gesture.recognized = true;
  gesture.label = "swipe_left";
  const auto lines = _panel_lines(hand, roi, pose, cursor, click, gesture, -0.05, true, 29.97);
  // The numbers test conversion and rounding: -0.05 rad is -2.86 degrees and reads -2.9. The
  // values 0.125 and -12.25 are exact ties in binary and go to the even digit, 0.12 and -12.2.
  const std::vector<std::string> want = {
      "-- Pipeline --",    "FPS: 30.0",        "Horizon: -2.9 deg", "ROI: TRACKING",
      "<spacer>",          "-- Hand --",       "Presented: YES",    "Confidence: 0.88",
      "Handedness: Left",  "<spacer>",         "-- Pose --",        "State: POINTING",
      "Index: 0.92",       "Curl: 0.00",       "<spacer>",          "-- Cursor --",
      "Pos: (0.12, 0.50)", "Shape: square",    "Engaged: YES",      "<spacer>",
      "-- Click --",       "State: triggered", "Pitch: -12.2 deg",  "<spacer>",
      "-- Gesture --",     "Last: swipe_left"};
  EXPECT_EQ(texts(lines), want);
  auto kind_of = [&](const std::string& text) {
    for (const auto& l : lines)
      if (l.text == text) return l.kind;
    // A missing text is reported as a failure; the returned spacer is neither of the kinds the
    // callers expect.
    ADD_FAILURE() << text;
    return LineKind::spacer;
  };
  for (const char* t : {"Presented: YES", "State: POINTING", "Engaged: YES", "State: triggered",
                        "Last: swipe_left"}) {
    EXPECT_EQ(kind_of(t), LineKind::active) << t;
  }
  EXPECT_EQ(kind_of("Confidence: 0.88"), LineKind::value);

  // Only a triggered click is highlighted. In cooldown the same line falls back to the ordinary
  // kind.
  click.state = ClickState::cooldown;
  gesture = {};
  const auto next = _panel_lines(hand, roi, pose, cursor, click, gesture, 0.0, true, 30.0);
  // Index 21 counts the two extra hand lines; without a hand the click state would sit at 19.
  EXPECT_EQ(next[21].text, "State: cooldown");
  EXPECT_EQ(next[21].kind, LineKind::value);
  EXPECT_EQ(next.back().text, "Last: -");
  EXPECT_EQ(next.back().kind, LineKind::value);
}

TEST(OverlayPanel, SizeComesFromTheTextMetrics) {
  const auto lines = _panel_lines({}, std::nullopt, {}, {}, {}, {}, 0.0, false, 0.0);
  int widest = 0;
  for (const auto& l : lines)
    if (l.kind != LineKind::spacer) widest = std::max(widest, text_width(l.text));
  const PanelBox box = _panel_box(lines, 1280, 720);
  // The panel is the widest line plus 10 pixels of padding on each side, and ends 10 pixels from
  // the right edge.
  EXPECT_EQ(box.x1, 1280 - (widest + 20) - 10);
  EXPECT_EQ(box.y1, 10);
  EXPECT_EQ(box.x2, 1270);
  EXPECT_EQ(box.y2, 10 + 506);  // 19 lines x 24 + 5 spacers x 6 + 20

  HandResult hand;
  hand.hand_present = true;
  const auto with_hand = _panel_lines(hand, std::nullopt, {}, {}, {}, {}, 0.0, false, 0.0);
  // A present hand adds two lines of 24 pixels: 506 + 48 = 554.
  EXPECT_EQ(_panel_box(with_hand, 1280, 720).y2, 10 + 554);
  // The box would end at 516, but it is cut to the image height.
  EXPECT_EQ(_panel_box(lines, 1280, 480).y2, 480);
  // On an image 100 pixels wide the left edge would be negative, so it is held at 0.
  EXPECT_EQ(_panel_box(lines, 100, 720).x1, 0);
}

TEST(OverlayPanel, BackgroundKeepsFifteenPercentAndItsLastRowAndColumnAreBlack) {
  const cv::Mat frame = canvas(1280, 720, cv::Scalar(100, 200, 40));
  const cv::Mat out = draw_empty(frame);
  const PanelBox box =
      _panel_box(_panel_lines({}, std::nullopt, {}, {}, {}, {}, 0.0, false, 0.0), 1280, 720);
  // 15 percent of the fill (100, 200, 40).
  const cv::Vec3b dimmed(15, 30, 6);
  // Row 10 and column x1 carry no text; rows 10..515 are the region.
  EXPECT_EQ(out.at<cv::Vec3b>(10, box.x1), dimmed);
  EXPECT_EQ(out.at<cv::Vec3b>(515, box.x1 + 5), dimmed);
  EXPECT_EQ(out.at<cv::Vec3b>(300, 1269), dimmed);
  // The dimmed area ends one pixel before the box's far edges, while the black background includes
  // them. That leaves row 516 and column 1270 fully black.
  EXPECT_EQ(out.at<cv::Vec3b>(516, box.x1 + 5), cv::Vec3b(0, 0, 0));  // row y2
  EXPECT_EQ(out.at<cv::Vec3b>(300, 1270), cv::Vec3b(0, 0, 0));        // column x2
  // One pixel further out on each of the four sides the frame must be untouched.
  EXPECT_EQ(out.at<cv::Vec3b>(517, box.x1 + 5), cv::Vec3b(100, 200, 40));
  EXPECT_EQ(out.at<cv::Vec3b>(300, 1271), cv::Vec3b(100, 200, 40));
  EXPECT_EQ(out.at<cv::Vec3b>(9, box.x1 + 5), cv::Vec3b(100, 200, 40));
  EXPECT_EQ(out.at<cv::Vec3b>(300, box.x1 - 1), cv::Vec3b(100, 200, 40));
}

// The colour of the brightest pixel of the text band whose baseline is `ty`.
cv::Vec3b brightest_in_band(const cv::Mat& img, int ty, int x1, int x2) {
  cv::Vec3b best(0, 0, 0);
  int best_sum = -1;
  for (int r = ty - 14; r <= ty + 2; ++r) {
    for (int c = x1; c < x2; ++c) {
      const cv::Vec3b p = img.at<cv::Vec3b>(r, c);
      const int sum = p[0] + p[1] + p[2];
      // Strictly greater, so the first of several equally bright pixels is kept.
      if (sum > best_sum) best_sum = sum, best = p;
    }
  }
  return best;
}

TEST(OverlayPanel, LinesAreDrawnAtTheirBaselinesInTheirKindsColours) {
  HandResult hand;  // no hand lines: the baselines below follow the empty layout
  // The presented flag is passed as true while the hand record says no hand. Presented reads YES
  // from the flag, but the Confidence and Handedness lines stay away, so the baselines do not
  // move.
  const cv::Mat out =
      draw(canvas(1280, 720), hand, {}, std::nullopt, {}, {}, {}, {}, 0.0, true, 0, 0, 0.0);
  const PanelBox box =
      _panel_box(_panel_lines(hand, std::nullopt, {}, {}, {}, {}, 0.0, true, 0.0), 1280, 720);
  // Baselines: 40 (heading), 64, 88, 112, spacer, 142 (heading), 166 (Presented: YES).
  EXPECT_TRUE(tinted(brightest_in_band(out, 40, box.x1, box.x2), COL_SECTION));
  EXPECT_TRUE(tinted(brightest_in_band(out, 64, box.x1, box.x2), COL_WHITE));
  EXPECT_TRUE(tinted(brightest_in_band(out, 142, box.x1, box.x2), COL_SECTION));
  // Presented: YES is an active line, and active lines are green.
  EXPECT_TRUE(tinted(brightest_in_band(out, 166, box.x1, box.x2), COL_GREEN));
  // The text starts _PANEL_PAD right of x1: nothing lit left of it.
  cv::Mat left = out(cv::Rect(box.x1, 10, PANEL_PAD, 500));
  // countNonZero takes one channel only, so the picture is viewed as a single channel three times
  // as wide.
  EXPECT_EQ(cv::countNonZero(left.reshape(1)), 0);
  // The last baseline (Last: -) lies 14 px above the panel's bottom edge.
  EXPECT_TRUE(tinted(brightest_in_band(out, 516 - 14, box.x1, box.x2), COL_WHITE));
}

TEST(OverlayPanel, NarrowImageStartsTheBackgroundAtColumnZero) {
  const cv::Mat out = draw_empty(canvas(120, 720, cv::Scalar(200, 200, 200)));
  // The fill of 200 dimmed to 15 percent is 30, and it reaches column 0.
  EXPECT_EQ(out.at<cv::Vec3b>(10, 0), cv::Vec3b(30, 30, 30));
  cv::Mat margin = out(cv::Rect(0, 11, PANEL_PAD, 500));
  // The comparison marks each channel that differs from 30, so a count of zero means the whole
  // margin is evenly dimmed and free of text.
  EXPECT_EQ(cv::countNonZero(cv::Mat(margin != cv::Scalar(30, 30, 30)).reshape(1)), 0);
  // Text runs from column 10 on (every line is wider than the image).
  EXPECT_NE(brightest_in_band(out, 40, 10, 120), cv::Vec3b(30, 30, 30));
}

TEST(OverlayPanel, ShortImageStopsTheBackgroundAtTheBottomEdge) {
  const cv::Mat out = draw_empty(canvas(1280, 480, cv::Scalar(200, 200, 200)));
  const PanelBox box =
      _panel_box(_panel_lines({}, std::nullopt, {}, {}, {}, {}, 0.0, false, 0.0), 1280, 480);
  // The box ends at row 480, which is outside the image. The black edge row is therefore not
  // visible, and the last row is still dimmed frame.
  EXPECT_EQ(out.at<cv::Vec3b>(479, box.x1), cv::Vec3b(30, 30, 30));
}

// ---- skeletons and wrist markers ----

BodyResult body_with(std::size_t n, double vis = 1.0) {
  BodyResult b;
  for (std::size_t i = 0; i < n; ++i) {
    // Points are 60 pixels apart on three alternating heights, so bones and joints can be told
    // apart. Landmark 13, for example, lies at (100 + 780, 200 + 15) = (880, 215).
    b.keypoints_px.push_back({100.0 + 60.0 * static_cast<double>(i), 200.0 + 15.0 * (i % 3), vis});
  }
  return b;
}

TEST(OverlaySkeleton, NeedsThirteenLandmarksAndDrawsOnlyTheFirstThirteenJoints) {
  cv::Mat img = canvas();
  // Twelve landmarks are one too few, and the skeleton must then be skipped as a whole, not drawn
  // in part.
  _draw_body_skeleton(img, body_with(12));
  _draw_body_wrists(img, body_with(12), 1280);
  EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);

  const BodyResult body = body_with(33);
  _draw_body_skeleton(img, body);
  cv::Mat expected = canvas();
  // Takes the bone list from the overlay itself, so this checks how bones are drawn, not which
  // ones exist. Bones come before joints because the dots cover the line ends.
  for (const auto& [a, b] : BODY_CONNECTIONS) {
    const auto& pa = body.keypoints_px[static_cast<std::size_t>(a)];
    const auto& pb = body.keypoints_px[static_cast<std::size_t>(b)];
    cv::line(expected, cv::Point(static_cast<int>(pa[0]), static_cast<int>(pa[1])),
             cv::Point(static_cast<int>(pb[0]), static_cast<int>(pb[1])), S(COL_BODY_LINE), 2,
             cv::LINE_AA);
  }
  for (std::size_t i = 0; i < 13; ++i) {
    const auto& p = body.keypoints_px[i];
    cv::circle(expected, cv::Point(static_cast<int>(p[0]), static_cast<int>(p[1])), 5,
               S(COL_BODY_DOT), cv::FILLED, cv::LINE_8);
  }
  EXPECT_SAME_IMAGE(img, expected);
  // Landmark 13 at x = 880 gets nothing.
  EXPECT_EQ(img.at<cv::Vec3b>(215, 880), cv::Vec3b(0, 0, 0));
}

TEST(OverlaySkeleton, VisibilityGateIsStrictlyAboveThreeTenths) {
  for (const auto& [vis, drawn] :
       std::vector<std::pair<double, bool>>{{0.3, false}, {0.31, true}}) {
    // All other landmarks have visibility 0, so the shoulder and the elbow are the only candidates
    // for a bone.
    BodyResult body = body_with(13, 0.0);
    body.keypoints_px[5] = {300.0, 300.0, 1.0};  // left shoulder
    body.keypoints_px[7] = {300.0, 400.0, vis};  // left elbow
    cv::Mat img = canvas();
    _draw_body_skeleton(img, body);
    EXPECT_EQ(img.at<cv::Vec3b>(400, 300) == V(COL_BODY_DOT), drawn) << vis;
    // Row 350 is halfway between the two joints, well outside their dots of radius 5, so only the
    // bone can light this pixel.
    EXPECT_EQ(img.at<cv::Vec3b>(350, 300) != cv::Vec3b(0, 0, 0), drawn) << vis;  // bone 2
    EXPECT_EQ(img.at<cv::Vec3b>(300, 300), V(COL_BODY_DOT));
  }
}

TEST(OverlaySkeleton, OnlyLeftShoulderAndElbowSeenDrawBoneTwoAndTwoJoints) {
  BodyResult body = body_with(13, 0.0);
  body.keypoints_px[5] = {300.9, 300.2, 0.9};
  body.keypoints_px[7] = {340.0, 420.7, 0.9};
  cv::Mat img = canvas();
  _draw_body_skeleton(img, body);
  cv::Mat expected = canvas();
  // Coordinates are cut, not rounded: 300.9 becomes 300 and 420.7 becomes 420.
  cv::line(expected, {300, 300}, {340, 420}, S(COL_BODY_LINE), 2, cv::LINE_AA);
  cv::circle(expected, {300, 300}, 5, S(COL_BODY_DOT), cv::FILLED, cv::LINE_8);
  cv::circle(expected, {340, 420}, 5, S(COL_BODY_DOT), cv::FILLED, cv::LINE_8);
  EXPECT_SAME_IMAGE(img, expected);
}

TEST(OverlayWrists, RingsAndLabelsReadOnlyTheWristFields) {
  BodyResult body;  // no keypoints at all
  body.right_wrist_px = PointPx{400.6, 300.2};
  body.right_wrist_vis = 0.8;
  body.left_wrist_px = PointPx{410.0, 305.0};
  body.left_wrist_vis = 0.9;
  cv::Mat img = canvas();
  // Draws nothing, as there are no keypoints. The wrist markers must work without them.
  _draw_body_skeleton(img, body);
  _draw_body_wrists(img, body, 1280);
  cv::Mat expected = canvas();
  cv::circle(expected, {400, 300}, 8, S(COL_BODY_LINE), 2, cv::LINE_8);
  // The label sits 10 pixels right of the ring's centre and 4 above it.
  cv::putText(expected, "R", {410, 296}, FONT, 0.4, S(COL_BODY_LINE), 1, cv::LINE_AA);
  const cv::Scalar left(200, 0, 255);
  // The wrists are only 10 pixels apart and their rings of radius 8 overlap, so the left one must
  // be drawn after the right one to match.
  cv::circle(expected, {410, 305}, 8, left, 2, cv::LINE_8);
  cv::putText(expected, "L", {420, 301}, FONT, 0.4, left, 1, cv::LINE_AA);
  EXPECT_SAME_IMAGE(img, expected);

  // Both ways to be skipped: the right wrist is exactly at the limit of 0.3, which is not enough,
  // and the left one has no position although its visibility is high.
  body.right_wrist_vis = 0.3;
  body.left_wrist_px.reset();
  body.left_wrist_vis = 0.9;
  cv::Mat none = canvas();
  _draw_body_wrists(none, body, 1280);
  EXPECT_EQ(cv::countNonZero(none.reshape(1)), 0);
}

TEST(OverlayHand, FractionsScaleToPixelsTruncatedAndClip) {
  HandResult hand;
  HandLandmarks lm{};
  for (std::size_t i = 0; i < lm.size(); ++i) {
    lm[i] = {0.3 + 0.01 * static_cast<double>(i), 0.4 + 0.013 * static_cast<double>(i), -0.1};
  }
  lm[8] = {0.5, 0.25, 0.0};
  // The fraction 1.0 gives column 1280, one past the last. The dot is clipped at the edge and must
  // not fail or move inwards.
  lm[20] = {1.0, 0.5, 0.0};
  hand.landmarks = lm;
  // Only the landmarks decide whether the hand is drawn; the presence flag is not consulted.
  hand.hand_present = false;  // drawn all the same
  cv::Mat img = canvas();
  _draw_hand_skeleton(img, hand, 1280, 720);

  cv::Mat expected = canvas();
  std::vector<cv::Point> pts;
  for (const auto& p : lm)
    pts.emplace_back(static_cast<int>(p[0] * 1280), static_cast<int>(p[1] * 720));
  // All lines come first and all dots after them, so no line crosses a dot.
  for (const auto& [a, b] : HAND_CONNECTIONS) {
    cv::line(expected, pts[static_cast<std::size_t>(a)], pts[static_cast<std::size_t>(b)],
             S(COL_HAND_LINE), 2, cv::LINE_8);
  }
  for (const auto& p : pts) cv::circle(expected, p, 4, S(COL_HAND_DOT), cv::FILLED, cv::LINE_8);
  EXPECT_SAME_IMAGE(img, expected);
  EXPECT_EQ(pts[8], cv::Point(640, 180));
  EXPECT_EQ(img.at<cv::Vec3b>(180, 640), V(COL_HAND_DOT));
  EXPECT_EQ(img.at<cv::Vec3b>(360, 1279), V(COL_HAND_DOT));  // centre on column 1280, clipped

  cv::Mat none = canvas();
  _draw_hand_skeleton(none, HandResult{}, 1280, 720);
  EXPECT_EQ(cv::countNonZero(none.reshape(1)), 0);
}

// ---- crop, cursor and horizon ----

TEST(OverlayRoi, NoCropDrawsNothing) {
  RoiResult tracking_without_width;
  tracking_without_width.mode = RoiMode::tracking;
  // The mode says tracking and there is a height, but the width is still 0, and that counts as no
  // crop.
  tracking_without_width.crop_h = 100;
  for (const std::optional<RoiResult>& roi :
       {std::optional<RoiResult>{}, std::optional<RoiResult>{RoiResult{}},
        std::optional<RoiResult>{tracking_without_width}}) {
    cv::Mat img = canvas();
    _draw_roi(img, roi, 1280, 720);
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
  }
}

TEST(OverlayRoi, BoxIsMirroredAsWidthMinusX) {
  RoiResult roi;
  roi.mode = RoiMode::tracking;
  roi.crop_x1 = 100;
  roi.crop_y1 = 50;
  roi.crop_w = 200;
  roi.crop_h = 200;
  cv::Mat img = canvas();
  _draw_roi(img, roi, 1280, 720);
  cv::Mat expected = canvas();
  // The left edge is 1280 - 100 - 200 = 980 and the right edge 1280 - 100 = 1180. The y values are
  // not mirrored.
  cv::rectangle(expected, {980, 50}, {1180, 250}, S(COL_ROI), 2, cv::LINE_8);
  // The label's baseline starts 4 pixels right of the box's corner and 16 below it.
  cv::putText(expected, "TRACKING", {984, 66}, FONT, 0.45, S(COL_ROI), 1, cv::LINE_AA);
  EXPECT_SAME_IMAGE(img, expected);

  roi.mode = RoiMode::acquiring;
  roi.crop_x1 = 0;
  roi.crop_w = 1280;
  cv::Mat whole = canvas();
  _draw_roi(whole, roi, 1280, 720);
  expected = canvas();
  cv::rectangle(expected, {0, 50}, {1280, 250}, S(COL_ROI), 2, cv::LINE_8);
  cv::putText(expected, "ACQUIRING", {4, 66}, FONT, 0.45, S(COL_ROI), 1, cv::LINE_AA);
  EXPECT_SAME_IMAGE(whole, expected);
  // The right side is drawn at column 1280, outside the image, but a stroke 2 pixels thick still
  // shows at 1279.
  EXPECT_EQ(whole.at<cv::Vec3b>(150, 1279), V(COL_ROI));  // the right side's inner pixel
}

TEST(OverlayCursor, ColourFromEngagementShapeFromItsField) {
  CursorResult cursor;
  cv::Mat img = canvas();
  // An invisible cursor leaves the canvas black, which is why the next drawing can reuse it.
  _draw_cursor_crosshair(img, cursor, 1280, 720);
  EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);

  cursor.visible = true;
  cursor.engaged = true;
  _draw_cursor_crosshair(img, cursor, 1280, 720);
  cv::Mat expected = canvas();
  // The default position of 0.5 gives (640, 360). The arms reach 15 pixels each way, and the
  // circle has radius 10.
  cv::line(expected, {625, 360}, {655, 360}, S(COL_GREEN), 1, cv::LINE_AA);
  cv::line(expected, {640, 345}, {640, 375}, S(COL_GREEN), 1, cv::LINE_AA);
  cv::circle(expected, {640, 360}, 10, S(COL_GREEN), 1, cv::LINE_AA);
  EXPECT_SAME_IMAGE(img, expected);

  cursor.engaged = false;
  cursor.cursor_shape = CursorShape::square;
  img = canvas();
  _draw_cursor_crosshair(img, cursor, 1280, 720);
  expected = canvas();
  cv::line(expected, {625, 360}, {655, 360}, S(COL_GRAY), 1, cv::LINE_AA);
  cv::line(expected, {640, 345}, {640, 375}, S(COL_GRAY), 1, cv::LINE_AA);
  // The square extends 8 pixels from the centre on each side.
  cv::rectangle(expected, {632, 352}, {648, 368}, S(COL_GRAY), 1, cv::LINE_AA);
  EXPECT_SAME_IMAGE(img, expected);

  // 0.999 * 1280 = 1278.72 is cut to 1278. The right arm then ends at 1293, beyond the image, and
  // is clipped there.
  cursor.x = 0.999;
  img = canvas();
  _draw_cursor_crosshair(img, cursor, 1280, 720);
  expected = canvas();
  cv::line(expected, {1263, 360}, {1293, 360}, S(COL_GRAY), 1, cv::LINE_AA);
  cv::line(expected, {1278, 345}, {1278, 375}, S(COL_GRAY), 1, cv::LINE_AA);
  cv::rectangle(expected, {1270, 352}, {1286, 368}, S(COL_GRAY), 1, cv::LINE_AA);
  EXPECT_SAME_IMAGE(img, expected);
}

// dx and dy are the tilted line's half extents in whole pixels, written out by each case rather
// than computed from the angle.
cv::Mat expected_horizon(int w, int h, int cx, int cy, int dx, int dy, const std::string& label) {
  cv::Mat e = canvas(w, h);
  // The level reference is drawn first, so the tilted line covers it where they meet.
  cv::line(e, {cx - 120, cy}, {cx + 120, cy}, S(COL_HORIZON_REF), 1, cv::LINE_AA);
  cv::line(e, {cx - dx, cy - dy}, {cx + dx, cy + dy}, S(COL_HORIZON), 2, cv::LINE_AA);
  cv::putText(e, label, {cx + 128, cy + 5}, FONT, 0.4, S(COL_HORIZON), 1, cv::LINE_AA);
  return e;
}

TEST(OverlayHorizon, TiltedLineOverALevelReferenceWithASignedLabel) {
  BodyResult body;
  cv::Mat img = canvas();
  // The angle is not zero, but the body record does not mark the camera angles as valid, so
  // nothing may appear.
  _draw_horizon_indicator(img, 0.3, body, 1280, 720);
  EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);

  body.camera_angles_valid = true;
  struct Case {
    double rad;
    int w, h, cx, cy, dx, dy;
    const char* label;
  };
  // The half length is 120 and offsets are cut towards zero: at 0.1 rad, 119.4 and 11.98 become
  // 119 and 11. At -0.0005 rad the cosine is just under 1, so dx is already 119 while dy is 0. The
  // label keeps the sign of a tiny negative angle and even of -0.0. The odd size 1281x721 shows
  // that the centre is cut to whole pixels too.
  for (const Case& c : std::vector<Case>{
           {0.0, 1280, 720, 640, 360, 120, 0, "+0.0 deg"},
           {0.1, 1280, 720, 640, 360, 119, 11, "+5.7 deg"},
           {-0.1, 1280, 720, 640, 360, 119, -11, "-5.7 deg"},
           {-0.0005, 1280, 720, 640, 360, 119, 0, "-0.0 deg"},
           {-0.0, 1280, 720, 640, 360, 120, 0, "-0.0 deg"},
           {0.0, 1281, 721, 640, 360, 120, 0, "+0.0 deg"},
       }) {
    cv::Mat out = canvas(c.w, c.h);
    _draw_horizon_indicator(out, c.rad, body, c.w, c.h);
    EXPECT_SAME_IMAGE(out, expected_horizon(c.w, c.h, c.cx, c.cy, c.dx, c.dy, c.label))
        << c.rad << " on " << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace edge::diagnostic_overlay
