// What the operator routes use of the Spout output: bring it in line with the
// saved output settings, read its statistics, record the last failure, stop
// it. The Spout sender exists only on Windows; the stand-in used where the
// program has no Spout output reports it unavailable and does nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "edge/core/json_io.h"
#include "edge/media/spout_output.h"

namespace edge {

class SpoutPort {
 public:
  virtual ~SpoutPort() = default;
  // Starts, restarts or stops the offscreen renderer to match; throws when
  // it cannot be started.
  virtual void apply(bool enabled, const std::string& url, const std::string& size, int fps) = 0;
  // {"spout_available", "spout_running", "spout_fps", "spout_error"}.
  virtual ojson stats() const = 0;
  virtual void set_error(std::optional<std::string> text) = 0;
  virtual void stop() = 0;
};

// The Spout output of a build without one: never available, never running.
std::shared_ptr<SpoutPort> unavailable_spout();

// The program's Spout output (the offscreen shell that the factory made),
// seen through this seam; where the platform has no Spout sender it reports
// itself unavailable and says so in its error.
std::shared_ptr<SpoutPort> spout_output_port(std::shared_ptr<SpoutOutput> output);

}  // namespace edge
