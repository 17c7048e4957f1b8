#include "edge/server/frame_buffer.h"

#include <chrono>

namespace edge {

DiagnosticJPEG::DiagnosticJPEG(boost::asio::any_io_executor executor)
    : _event(std::move(executor)) {}

void DiagnosticJPEG::set(Picture bytes, double ts) {
  _jpeg = std::move(bytes);
  _ts = ts;
  _event.set();
}

web::Task<std::pair<DiagnosticJPEG::Picture, double>> DiagnosticJPEG::get(double last_ts,
                                                                          double timeout) {
  if (_jpeg && _ts > last_ts) co_return std::make_pair(_jpeg, _ts);
  // Cleared first, so that a wake-up left from an earlier set cannot end
  // this wait; nothing else runs between the test above and the wait.
  _event.clear();
  auto wait = std::chrono::duration_cast<web::Duration>(std::chrono::duration<double>(timeout));
  bool woken = co_await _event.wait(wait);
  if (!woken) co_return std::make_pair(Picture{}, last_ts);
  co_return std::make_pair(_jpeg, _ts);
}

}  // namespace edge
