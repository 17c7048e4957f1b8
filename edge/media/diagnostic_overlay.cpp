/*
 * Mirrors the frame first and then draws each result onto that copy, so later steps cover earlier
 * ones and the text panel lies on top. Body joints and wrists arrive as pixels, hand landmarks and
 * the cursor as fractions scaled by the image size; only the crop box has its x mirrored here.
 * Real coordinates pass through to_px before they reach OpenCV. For the panel, _panel_lines builds
 * the text, _panel_box measures it and _draw_text_panel puts both on the image.
 */
#include "edge/media/diagnostic_overlay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <opencv2/core.hpp>
#include <string_view>

#include "edge/core/errors.h"
#include "edge/core/text.h"
#include "edge/media/mirror.h"

namespace edge::diagnostic_overlay {
namespace {

cv::Scalar bgr(const Colour& c) { return cv::Scalar(c.b, c.g, c.r); }

// A real coordinate as a pixel, truncated toward zero. Coordinates far off
// the image are held to a range the drawing library clips exactly, since a
// double beyond int's range has no integer value in C++.
int to_px(double v) {
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw ValueError("cannot convert float infinity to integer");
  // Far below int's limit of about 2.1e9, so the small offsets added to a pixel later cannot
  // overflow. 12.9 becomes 12, -0.5 becomes 0 and 1e12 becomes 100000000.
  constexpr double kFar = 1e8;
  return static_cast<int>(std::clamp(v, -kFar, kFar));
}

std::string upper(std::string_view text) {
  std::string s(text);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

double degrees(double rad) { return rad * (180.0 / std::numbers::pi); }

constexpr int kSpacerH = 6;
// A joint or wrist must be strictly above this visibility to be drawn.
constexpr double kVisThreshold = 0.3;
// Joints 0 to 12 are drawn, and 12 is also the highest index in BODY_CONNECTIONS, so the two must
// change together.
constexpr int kBodyJoints = 13;
constexpr Colour kLeftWristColour{200, 0, 255};

void draw_wrist(cv::Mat& frame, const std::optional<PointPx>& point, double vis,
                const Colour& colour, const char* label) {
  // Written as a negated test so that a NaN visibility draws nothing either.
  if (!point || !(vis > kVisThreshold)) return;
  const int x = to_px((*point)[0]);
  const int y = to_px((*point)[1]);
  cv::circle(frame, {x, y}, 8, bgr(colour), 2, cv::LINE_8);
  cv::putText(frame, label, {x + 10, y - 4}, FONT, 0.4, bgr(colour), 1, cv::LINE_AA);
}

}  // namespace

cv::Mat draw(const cv::Mat& frame, const HandResult& hand, const BodyResult& body,
             const std::optional<RoiResult>& roi, const PoseResult& pose,
             const CursorResult& cursor, const ClickResult& click, const GestureResult& gesture,
             double camera_horizon_rad, bool hand_presented, std::int64_t /*timestamp_ms*/,
             std::int64_t /*frame_count*/, double fps) {
  // Mirroring has to come before the drawing, or the labels and the panel would read backwards.
  cv::Mat annotated = mirror_horizontal(frame);
  const int h = annotated.rows;
  const int w = annotated.cols;
  _draw_roi(annotated, roi, w, h);
  _draw_body_skeleton(annotated, body);
  _draw_body_wrists(annotated, body, w);
  _draw_hand_skeleton(annotated, hand, w, h);
  _draw_cursor_crosshair(annotated, cursor, w, h);
  _draw_horizon_indicator(annotated, camera_horizon_rad, body, w, h);
  _draw_text_panel(annotated, hand, roi, pose, cursor, click, gesture, camera_horizon_rad,
                   hand_presented, fps, w, h);
  return annotated;
}

void _draw_roi(cv::Mat& frame, const std::optional<RoiResult>& roi, int w, int /*h*/) {
  // A crop of zero width counts as no crop.
  if (!roi || roi->mode == RoiMode::none || roi->crop_w == 0) return;
  // Screen space mirrors x as w - x, so the box's right edge of a crop at the
  // raw frame's left edge lands on column w, just outside the picture.
  const int x1_mirror = w - (roi->crop_x1 + roi->crop_w);
  // On a 640 wide image a crop at x 100 with width 200 spans 340 to 540: the raw right edge
  // becomes the left one on screen.
  const int x2_mirror = w - roi->crop_x1;
  const int y1 = roi->crop_y1;
  const int y2 = roi->crop_y1 + roi->crop_h;
  cv::rectangle(frame, {x1_mirror, y1}, {x2_mirror, y2}, bgr(COL_ROI), 2, cv::LINE_8);
  cv::putText(frame, upper(to_text(roi->mode)), {x1_mirror + 4, y1 + 16}, FONT, 0.45, bgr(COL_ROI),
              1, cv::LINE_AA);
}

void _draw_body_skeleton(cv::Mat& frame, const BodyResult& body) {
  const auto& kps = body.keypoints_px;
  // Too short a list skips the whole skeleton; the indexing below is unchecked and relies on this.
  if (kps.size() < static_cast<std::size_t>(kBodyJoints)) return;
  for (const auto& [a, b] : BODY_CONNECTIONS) {
    const auto& [ax, ay, av] = kps[static_cast<std::size_t>(a)];
    const auto& [bx, by, bv] = kps[static_cast<std::size_t>(b)];
    // Both ends must be visible. Hidden joints never reach to_px, so a non-finite coordinate on
    // one of them does not throw.
    if (av > kVisThreshold && bv > kVisThreshold) {
      cv::line(frame, {to_px(ax), to_px(ay)}, {to_px(bx), to_px(by)}, bgr(COL_BODY_LINE), 2,
               cv::LINE_AA);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(kBodyJoints); ++i) {
    const auto& [x, y, v] = kps[i];
    if (v > kVisThreshold) {
      cv::circle(frame, {to_px(x), to_px(y)}, 5, bgr(COL_BODY_DOT), cv::FILLED, cv::LINE_8);
    }
  }
}

// Reads the separate wrist fields, not keypoints_px, so the markers can appear even when the
// skeleton was skipped.
void _draw_body_wrists(cv::Mat& frame, const BodyResult& body, int /*w*/) {
  draw_wrist(frame, body.right_wrist_px, body.right_wrist_vis, COL_BODY_LINE, "R");
  draw_wrist(frame, body.left_wrist_px, body.left_wrist_vis, kLeftWristColour, "L");
}

void _draw_hand_skeleton(cv::Mat& frame, const HandResult& hand, int w, int h) {
  if (!hand.landmarks) return;
  std::array<cv::Point, kHandLandmarkCount> pts;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const auto& p = (*hand.landmarks)[i];
    // All points are converted before the first line is drawn, so a non-finite landmark throws
    // with none of the hand on the image. The fractions are already in screen space and only need
    // scaling: 0.5 of 640 is 320.
    pts[i] = {to_px(p[0] * w), to_px(p[1] * h)};
  }
  for (const auto& [a, b] : HAND_CONNECTIONS) {
    cv::line(frame, pts[static_cast<std::size_t>(a)], pts[static_cast<std::size_t>(b)],
             bgr(COL_HAND_LINE), 2, cv::LINE_8);
  }
  for (const auto& p : pts) cv::circle(frame, p, 4, bgr(COL_HAND_DOT), cv::FILLED, cv::LINE_8);
}

void _draw_cursor_crosshair(cv::Mat& frame, const CursorResult& cursor, int w, int h) {
  if (!cursor.visible) return;
  const int cx = to_px(cursor.x * w);
  const int cy = to_px(cursor.y * h);
  // The colour carries the engaged state and the outline carries the shape, so the two can be read
  // independently.
  const cv::Scalar colour = bgr(cursor.engaged ? COL_GREEN : COL_GRAY);
  constexpr int kArm = 15;
  cv::line(frame, {cx - kArm, cy}, {cx + kArm, cy}, colour, 1, cv::LINE_AA);
  cv::line(frame, {cx, cy - kArm}, {cx, cy + kArm}, colour, 1, cv::LINE_AA);
  if (cursor.cursor_shape == CursorShape::circle) {
    cv::circle(frame, {cx, cy}, 10, colour, 1, cv::LINE_AA);
  } else {
    // Every shape other than circle gets this square, reaching 8 pixels each way from the centre.
    cv::rectangle(frame, {cx - 8, cy - 8}, {cx + 8, cy + 8}, colour, 1, cv::LINE_AA);
  }
}

void _draw_horizon_indicator(cv::Mat& frame, double camera_horizon_rad, const BodyResult& body,
                             int w, int h) {
  // Without valid camera angles neither line is drawn, though the panel still prints the horizon
  // angle it was given.
  if (!body.camera_angles_valid) return;
  const int cx = w / 2;
  const int cy = h / 2;
  constexpr int kHalfLen = 120;
  cv::line(frame, {cx - kHalfLen, cy}, {cx + kHalfLen, cy}, bgr(COL_HORIZON_REF), 1, cv::LINE_AA);
  // Image y grows downward, so a positive angle lowers the right end: 0.1 rad gives dx 119 and dy
  // 11. Using the same offsets on both sides keeps the line centred on the image.
  const int dx = to_px(kHalfLen * std::cos(camera_horizon_rad));
  const int dy = to_px(kHalfLen * std::sin(camera_horizon_rad));
  cv::line(frame, {cx - dx, cy - dy}, {cx + dx, cy + dy}, bgr(COL_HORIZON), 2, cv::LINE_AA);
  const std::string label = fixed_signed(degrees(camera_horizon_rad), 1) + " deg";
  cv::putText(frame, label, {cx + kHalfLen + 8, cy + 5}, FONT, 0.4, bgr(COL_HORIZON), 1,
              cv::LINE_AA);
}

std::vector<PanelLine> _panel_lines(const HandResult& hand, const std::optional<RoiResult>& roi,
                                    const PoseResult& pose, const CursorResult& cursor,
                                    const ClickResult& click, const GestureResult& gesture,
                                    double camera_horizon_rad, bool hand_presented, double fps) {
  using K = LineKind;
  // Chooses how a reading is shown: the panel draws active lines in green and plain values in
  // white.
  auto active_if = [](bool on) { return on ? K::active : K::value; };
  std::vector<PanelLine> lines;
  lines.push_back({K::section, "-- Pipeline --"});
  lines.push_back({K::value, "FPS: " + fixed(fps, 1)});
  lines.push_back({K::value, "Horizon: " + fixed(degrees(camera_horizon_rad), 1) + " deg"});
  lines.push_back({K::value, "ROI: " + (roi ? upper(to_text(roi->mode)) : std::string("NONE"))});
  lines.push_back({K::spacer, ""});

  lines.push_back({K::section, "-- Hand --"});
  lines.push_back(
      {active_if(hand_presented), std::string("Presented: ") + (hand_presented ? "YES" : "no")});
  // This flag is separate from hand_presented, so the panel can say "no" above and still list a
  // confidence. The two extra lines also make the panel taller while a hand is present.
  if (hand.hand_present) {
    lines.push_back({K::value, "Confidence: " + fixed(hand.confidence, 2)});
    lines.push_back({K::value, "Handedness: " + hand.handedness});
  }
  lines.push_back({K::spacer, ""});

  lines.push_back({K::section, "-- Pose --"});
  lines.push_back(
      {active_if(pose.hand_state != HandState::none), "State: " + upper(to_text(pose.hand_state))});
  lines.push_back({K::value, "Index: " + fixed(pose.index_extended_score, 2)});
  lines.push_back({K::value, "Curl: " + fixed(pose.other_curled_score, 2)});
  lines.push_back({K::spacer, ""});

  lines.push_back({K::section, "-- Cursor --"});
  lines.push_back({K::value, "Pos: (" + fixed(cursor.x, 2) + ", " + fixed(cursor.y, 2) + ")"});
  lines.push_back({K::value, "Shape: " + std::string(to_text(cursor.cursor_shape))});
  lines.push_back(
      {active_if(cursor.engaged), std::string("Engaged: ") + (cursor.engaged ? "YES" : "no")});
  lines.push_back({K::spacer, ""});

  lines.push_back({K::section, "-- Click --"});
  lines.push_back({active_if(click.state == ClickState::triggered),
                   "State: " + std::string(to_text(click.state))});
  lines.push_back({K::value, "Pitch: " + fixed(click.pitch_deg, 1) + " deg"});
  lines.push_back({K::spacer, ""});

  lines.push_back({K::section, "-- Gesture --"});
  // The label is shown only for a recognised gesture; otherwise a dash keeps the line in place.
  lines.push_back({active_if(gesture.recognized),
                   gesture.recognized ? "Last: " + gesture.label : std::string("Last: -")});
  return lines;
}

// Anchors the panel to the top right corner, as wide as its longest line and as tall as its lines
// and spacers need.
PanelBox _panel_box(const std::vector<PanelLine>& lines, int w, int h) {
  int max_text_w = 0;
  int content_lines = 0;
  int spacer_count = 0;
  for (const auto& line : lines) {
    if (line.kind == LineKind::spacer) {
      ++spacer_count;
      continue;
    }
    ++content_lines;
    int baseline = 0;
    // Measured with the same font, scale and thickness that _draw_text_panel writes with; if they
    // differed, the text would no longer fit the box.
    max_text_w = std::max(
        max_text_w, cv::getTextSize(line.text, FONT, FONT_SCALE, FONT_THICK, &baseline).width);
  }
  const int panel_w = max_text_w + 2 * PANEL_PAD;
  // Without a hand there are 19 text lines and 5 spacers: 19 * 24 + 5 * 6 + 20 = 506. The two
  // extra hand lines make it 554.
  const int panel_h = content_lines * LINE_HEIGHT + spacer_count * kSpacerH + 2 * PANEL_PAD;
  PanelBox box{w - panel_w - PANEL_MARGIN, PANEL_MARGIN, w - PANEL_MARGIN, PANEL_MARGIN + panel_h};
  // A panel wider than the image starts at column 0, so the text keeps its beginning and loses its
  // right end.
  box.x1 = std::max(box.x1, 0);
  // On an image 480 high the 506 high panel would end at 516 and is cut to 480; the lines below
  // that are still written but fall outside the picture.
  box.y2 = std::min(box.y2, h);
  return box;
}

void _draw_text_panel(cv::Mat& frame, const HandResult& hand, const std::optional<RoiResult>& roi,
                      const PoseResult& pose, const CursorResult& cursor, const ClickResult& click,
                      const GestureResult& gesture, double camera_horizon_rad, bool hand_presented,
                      double fps, int w, int h) {
  const auto lines = _panel_lines(hand, roi, pose, cursor, click, gesture, camera_horizon_rad,
                                  hand_presented, fps);
  const PanelBox box = _panel_box(lines, w, h);

  // Only the panel's own rectangle is blended, never the whole image. The
  // region stops one short of x2 and y2, which the filled rectangle covers
  // too, so that last column and row stay black.
  const cv::Rect region =
      cv::Rect(cv::Point(box.x1, box.y1), cv::Point(box.x2, box.y2)) & cv::Rect(0, 0, w, h);
  // On a very small image x2 or y2 can end up before x1 or y1. cv::Rect would swap such corners
  // into a valid rectangle, so they are compared here too.
  if (box.x2 > box.x1 && box.y2 > box.y1 && !region.empty()) {
    // frame(region) is only a view of the same pixels, so without the clone the black rectangle
    // would wipe out the picture before it is blended back.
    const cv::Mat overlay = frame(region).clone();
    cv::rectangle(frame, {box.x1, box.y1}, {box.x2, box.y2}, cv::Scalar(0, 0, 0), cv::FILLED);
    cv::Mat target = frame(region);
    // target is a view into frame, so the result lands in the image directly. The other input is
    // black and adds nothing: a value of 200 becomes 200 * 0.15 = 30.
    cv::addWeighted(overlay, PANEL_ALPHA, target, 1.0 - PANEL_ALPHA, 0.0, target);
  }

  const int tx = box.x1 + PANEL_PAD;
  // putText places text by its baseline, not its top, so the first line starts almost a full line
  // down: 10 + 10 + 24 - 4 = 40.
  int ty = box.y1 + PANEL_PAD + LINE_HEIGHT - 4;
  for (const auto& line : lines) {
    // The steps here must match the heights counted in _panel_box, or the text and its background
    // drift apart.
    if (line.kind == LineKind::spacer) {
      ty += kSpacerH;
      continue;
    }
    const Colour& colour = line.kind == LineKind::section  ? COL_SECTION
                           : line.kind == LineKind::active ? COL_GREEN
                                                           : COL_WHITE;
    cv::putText(frame, line.text, {tx, ty}, FONT, FONT_SCALE, bgr(colour), FONT_THICK, cv::LINE_AA);
    ty += LINE_HEIGHT;
  }
}

}  // namespace edge::diagnostic_overlay
