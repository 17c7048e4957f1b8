/*
 * Answers camera enumeration on this platform through _enumerate_linux with its default sysfs
 * root.
 */
#include "edge/camera/camera_detect.h"

namespace edge {

std::vector<CameraRow> enumerate_cameras() { return _enumerate_linux(); }

}  // namespace edge
