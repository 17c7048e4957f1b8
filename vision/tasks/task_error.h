// The one error of the landmarkers, in a header of its own so that the bundle reader and the
// pipelines can throw it without the landmarker interfaces.
#pragma once

#include <stdexcept>

namespace vision::tasks {

// Every error of the landmarkers: a missing or damaged bundle (the text names the file), a
// refused option, a refused stamp, a frame of the wrong kind, a call after `close`.
class TaskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vision::tasks
