// Regions of interest: the rotated rectangles the landmark models look at, how they come from
// detections and landmarks, and how model outputs are mapped back to the image.
#pragma once

#include <cmath>
#include <opencv2/core/types.hpp>
#include <vector>

#include "vision/tasks/detection.h"
#include "vision/tasks/landmarkers.h"

namespace vision::tasks {

// Centre, width and height as fractions of the image; rotation in radians, clockwise in image
// coordinates (y down).
struct NormRect {
  float x_center = 0.5f;
  float y_center = 0.5f;
  float width = 1.0f;
  float height = 1.0f;
  float rotation = 0.0f;
};

// Padding a keep-aspect crop adds, as fractions of the tensor: left, top, right, bottom.
struct Letterbox {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

// Into [-pi, pi).
float normalize_angle(float a);

// Rotation that turns the direction from p0 to p1 (image fractions) to target_angle.
float rotation_from_points(cv::Point2f p0, cv::Point2f p1, int image_w, int image_h,
                           float target_angle);

struct RectTransform {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float shift_x = 0.0f;
  float shift_y = 0.0f;
  bool square_long = false;
};

NormRect transform_rect(NormRect rect, int image_w, int image_h, const RectTransform& t);

// A square region centred on `center` whose side is twice the distance to `scale_point`.
NormRect rect_from_alignment_points(cv::Point2f center, cv::Point2f scale_point, int image_w,
                                    int image_h, float target_angle);

// The detection's box (unrotated) with the rotation from two of its keypoints.
NormRect rect_from_detection_box(const Detection& d, size_t kp_from, size_t kp_to, int image_w,
                                 int image_h, float target_angle);

// Axis-aligned IoU of two rects (rotation ignored).
float rect_iou(const NormRect& a, const NormRect& b);

// Maps detector output in letterboxed tensor fractions back to image fractions.
Detection remove_letterbox(Detection d, const Letterbox& pad);

enum class DepthScale {
  RECT_WIDTH,   // z times the rect's width fraction
  ROTATED_AXES  // z times the rect's pixel width over the image extent along the rotated x axis
};

// Maps landmarks in crop fractions (x, y in 0..1 of the crop, z on the scale of x) to image
// fractions through the rect.
void project_landmarks(NormalizedLandmarks& lms, const NormRect& rect, int image_w, int image_h,
                       DepthScale depth);
// Rotates world landmarks by the rect's rotation.
void rotate_world_landmarks(Landmarks& lms, float rotation);

// The tight rotated rect around the hand's palm and finger bases, rotated along the hand.
NormRect hand_landmarks_to_rect(const NormalizedLandmarks& lms, int image_w, int image_h);

// The axis-aligned box of all landmarks, rotated by the line from landmark i0 to i1.
NormRect landmarks_box_rect(const NormalizedLandmarks& lms, size_t i0, size_t i1, int image_w,
                            int image_h, float target_angle);

}  // namespace vision::tasks
