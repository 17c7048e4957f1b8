// The diagnostic picture: a mirrored copy of one camera frame with every
// engine's result of that frame drawn on it (hand crop, body and hand
// skeletons, wrist markers, cursor, camera horizon and a panel of readings).
// Pure functions: no state, the input frame is never changed, and every call
// returns a new image. Positions are drawn in screen space, the mirrored
// picture the user sees.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge/engines/click_detector.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/pose_gate.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/hand_result.h"
#include "edge/tracking/roi_pipeline.h"

namespace edge::diagnostic_overlay {

// The one source of the overlay's look. Colours are (blue, green, red), the
// channel order of the camera frames; sizes are pixels of the result image.
using Connection = std::array<int, 2>;

inline constexpr std::array<Connection, 21> HAND_CONNECTIONS = {{
    {0, 1},   {1, 2},   {2, 3},   {3, 4},             // thumb
    {0, 5},   {5, 6},   {6, 7},   {7, 8},             // index
    {5, 9},   {9, 10},  {10, 11}, {11, 12},           // middle
    {9, 13},  {13, 14}, {14, 15}, {15, 16},           // ring
    {13, 17}, {17, 18}, {18, 19}, {19, 20}, {0, 17},  // little finger, palm edge
}};

// Shoulders, arms and hips, as body-landmark indices.
inline constexpr std::array<Connection, 8> BODY_CONNECTIONS = {{
    {5, 6},
    {5, 7},
    {7, 9},
    {6, 8},
    {8, 10},
    {5, 11},
    {6, 12},
    {11, 12},
}};

inline constexpr int FONT = cv::FONT_HERSHEY_SIMPLEX;
inline constexpr double FONT_SCALE = 0.65;
inline constexpr int FONT_THICK = 1;
inline constexpr int LINE_HEIGHT = 24;
inline constexpr int PANEL_MARGIN = 10;
inline constexpr int PANEL_PAD = 10;
// Share of the picture under the panel that stays visible.
inline constexpr double PANEL_ALPHA = 0.15;

struct Colour {
  int b, g, r;
};

inline constexpr Colour COL_BODY_LINE{255, 200, 0};
inline constexpr Colour COL_BODY_DOT{255, 100, 0};
inline constexpr Colour COL_HAND_LINE{0, 255, 0};
inline constexpr Colour COL_HAND_DOT{0, 0, 255};
inline constexpr Colour COL_ROI{0, 255, 255};
inline constexpr Colour COL_HORIZON{255, 200, 0};
inline constexpr Colour COL_HORIZON_REF{80, 80, 80};
inline constexpr Colour COL_WHITE{255, 255, 255};
inline constexpr Colour COL_GREEN{0, 255, 0};
inline constexpr Colour COL_GRAY{140, 140, 140};
inline constexpr Colour COL_SECTION{0, 200, 255};

// The diagnostic picture of one frame. `frame` is the captured 8-bit BGR frame
// (unmirrored); `roi` may be none; `timestamp_ms` and `frame_count` do not
// change the picture. Nothing is caught: a landmark that cannot be turned into
// a pixel (not finite) throws ValueError, and the caller's frame stays as it
// was.
cv::Mat draw(const cv::Mat& frame, const HandResult& hand, const BodyResult& body,
             const std::optional<RoiResult>& roi, const PoseResult& pose,
             const CursorResult& cursor, const ClickResult& click, const GestureResult& gesture,
             double camera_horizon_rad, bool hand_presented, std::int64_t timestamp_ms,
             std::int64_t frame_count, double fps);

// The drawing steps `draw` runs, in its order. Each draws in place on the
// mirrored result image and decides from its records whether there is
// anything to draw; `w` and `h` are the image's width and height.
void _draw_roi(cv::Mat& frame, const std::optional<RoiResult>& roi, int w, int h);
void _draw_body_skeleton(cv::Mat& frame, const BodyResult& body);
void _draw_body_wrists(cv::Mat& frame, const BodyResult& body, int w);
void _draw_hand_skeleton(cv::Mat& frame, const HandResult& hand, int w, int h);
void _draw_cursor_crosshair(cv::Mat& frame, const CursorResult& cursor, int w, int h);
void _draw_horizon_indicator(cv::Mat& frame, double camera_horizon_rad, const BodyResult& body,
                             int w, int h);
void _draw_text_panel(cv::Mat& frame, const HandResult& hand, const std::optional<RoiResult>& roi,
                      const PoseResult& pose, const CursorResult& cursor, const ClickResult& click,
                      const GestureResult& gesture, double camera_horizon_rad, bool hand_presented,
                      double fps, int w, int h);

// One line of the text panel.
enum class LineKind { section, value, active, spacer };
struct PanelLine {
  LineKind kind;
  std::string text;
};

// The panel's lines for one frame, in order.
std::vector<PanelLine> _panel_lines(const HandResult& hand, const std::optional<RoiResult>& roi,
                                    const PoseResult& pose, const CursorResult& cursor,
                                    const ClickResult& click, const GestureResult& gesture,
                                    double camera_horizon_rad, bool hand_presented, double fps);

// The panel's corners for `lines` on an image of `w` x `h`: x1 and y2
// clamped to the image, x2 and y1 not.
struct PanelBox {
  int x1, y1, x2, y2;
};
PanelBox _panel_box(const std::vector<PanelLine>& lines, int w, int h);

}  // namespace edge::diagnostic_overlay
