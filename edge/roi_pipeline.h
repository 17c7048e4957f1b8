// The presented-wrist choice and the hand-tracker crop window of the
// interaction path: once per frame it decides which of the controlling
// person's wrists is raised toward the camera and where the hand tracker must
// look for that hand.
#pragma once

#include <array>
#include <string>

namespace edge {

// One frame's crop for the hand tracker. The corners index the captured frame
// directly (raw, unmirrored pixels; x right, y down). A record at its defaults
// means there is no crop for this frame.
struct RoiResult {
  int crop_x1 = 0;
  int crop_y1 = 0;
  int crop_w = 0;
  int crop_h = 0;
  // The state that made the crop: "acquiring" or "tracking" ("none" only at
  // the defaults).
  std::string mode = "none";
  // The person's own side of the selected wrist: "left" or "right".
  std::string active_hand = "none";
  // Presented-height scores of the two wrists, 0..1.
  double left_score = 0.0;
  double right_score = 0.0;

  // (crop_x1, crop_y1, crop_w, crop_h).
  std::array<int, 4> crop_bounds() const { return {crop_x1, crop_y1, crop_w, crop_h}; }
};

}  // namespace edge
