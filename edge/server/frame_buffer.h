// The latest-frame buffer behind one multipart stream: the newest encoded
// picture with its stamp, a wake-up for the stream connections waiting for a
// newer one, and the count of open connections that the pipeline reads to
// produce pictures only while someone watches.
//
// Everything but `has_consumers` runs on the event loop.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "web/async.h"

namespace edge {

class DiagnosticJPEG {
 public:
  using Picture = std::shared_ptr<const std::string>;

  explicit DiagnosticJPEG(boost::asio::any_io_executor executor);

  // Stores the picture (never copied again) with its stamp in seconds and
  // releases every reader waiting at this moment.
  void set(Picture bytes, double ts);
  // A picture newer than `last_ts` at once when one is held; otherwise waits
  // up to `timeout` seconds for the next `set` and returns what the buffer
  // holds then. On time-out: (none, last_ts).
  web::Task<std::pair<Picture, double>> get(double last_ts, double timeout = 2.0);

  // The stream handlers count themselves in and out.
  void add_connection() { _active_connections.fetch_add(1); }
  void remove_connection() { _active_connections.fetch_sub(1); }
  int active_connections() const { return _active_connections.load(); }
  // Any thread: true while a stream connection is open.
  bool has_consumers() const { return _active_connections.load() > 0; }

 private:
  Picture _jpeg;
  double _ts = 0.0;
  web::AsyncEvent _event;
  std::atomic<int> _active_connections{0};
};

}  // namespace edge
