/*
 * Runs the sysfs measurement inside _checked_link, so its exceptions become the logged error form.
 */
#include "edge/camera/usb_link.h"

namespace edge {

ojson usb_link(const std::string& vid, const std::string& pid,
               const std::optional<std::string>& usb_port) {
  return _checked_link(vid, pid, [&] { return _usb_link_linux(vid, pid, usb_port); });
}

}  // namespace edge
