// Placing the whole-body model's skeleton in metres. The model gives pixels
// plus depths relative to the hips; one root depth per cycle pins the body on
// the optical axis (solved in closed form per rigid span, reduced by the
// median), the five head points get depths from the head's measured turn and
// nod, and the world skeleton is the back-projection re-centred on the hips.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core/matx.hpp>
#include <optional>
#include <vector>

#include "edge/core/one_euro_filter.h"
#include "edge/tracking/body_landmarks.h"

namespace edge {

// One value per body landmark, in LANDMARK_NAMES order.
using LandmarkRow = std::array<double, kNumLandmarks>;

// A rigid span between two landmarks with its nominal length.
struct RootSpan {
  int i = 0;
  int j = 0;
  double length_m = 0.0;
};

// How the root solves fared since the counters were last read.
struct RootCounters {
  long long root_ok = 0;
  long long root_fail = 0;
  long long span_used = 0;
  long long span_reject_score = 0;
  long long span_reject_degenerate = 0;
  long long span_reject_no_root = 0;
};

// The distance in metres from the camera to the hip midpoint along the
// optical axis, or none when no span gives a positive root. A span whose
// joints score below `min_score`, whose length does not change with the
// distance, or whose equation has no real root is skipped and counted; a
// span's larger root that is not positive is dropped uncounted. `cam` is the
// pinhole matrix of the frame.
std::optional<double> solve_root_depth(const std::vector<RootSpan>& spans, double min_score,
                                       const LandmarkRow& u, const LandmarkRow& v,
                                       const LandmarkRow& z_rel, const LandmarkRow& score,
                                       const cv::Matx33d& cam, RootCounters& counters);

// The landmark index of each head-model row: nose, left eye, right eye, left
// ear, right ear.
inline constexpr std::array<int, 5> HEAD_IDX = {0, 1, 2, 3, 4};
// The rigid head in metres, body world axes (+x the person's left, +y down,
// +z away from the face), nose at the origin.
inline constexpr std::array<std::array<double, 3>, 5> HEAD_MODEL = {{
    {0.0, 0.0, 0.0},
    {0.032, -0.035, 0.065},
    {-0.032, -0.035, 0.065},
    {0.077, -0.02, 0.11},
    {-0.077, -0.02, 0.11},
}};

// The head's depths from its orientation in the image: the nose's offset from
// the ear midpoint, normalised by the ear spacing, gives yaw and pitch with no
// camera intrinsics. The two angles may be smoothed (filters made on the
// first accepted measurement and kept for the object's life).
class HeadDepths {
 public:
  struct Smoothing {
    bool enabled = true;
    double min_cutoff = 1.5;
    double beta = 0.3;
    double d_cutoff = 1.0;
  };
  HeadDepths(double ear_half_span_m, double nose_lever_m, Smoothing smoothing);

  // Depths in metres relative to the nose, in HEAD_IDX order (the first is 0),
  // positive away from the camera; none when the head cannot be measured (a
  // head score below 0.2, ears under 8 px apart, an unsolvable ratio, an angle
  // beyond 70 degrees). A refusal changes nothing.
  std::optional<std::array<double, 5>> measure(const LandmarkRow& u, const LandmarkRow& v,
                                               const LandmarkRow& score, std::int64_t timestamp_ms);
  // The smoothing filters made so far: 0, or 2 (pitch, yaw).
  std::size_t filter_count() const { return _filters.size(); }

 private:
  double _half_span_m;
  double _nose_lever_m;
  Smoothing _smoothing;
  std::vector<OneEuroFilter> _filters;
};

// The 33 world rows [x, y, z, score]: each landmark back-projected at
// root_m + z_rel, then re-centred on the mean of the two hips. Hip-centred
// camera space from unmirrored pixels is body world space: no axis flips.
std::vector<WorldPoint> reconstruct_world(const LandmarkRow& u, const LandmarkRow& v,
                                          const LandmarkRow& z_rel, const LandmarkRow& score,
                                          const cv::Matx33d& cam, double root_m);

}  // namespace edge
