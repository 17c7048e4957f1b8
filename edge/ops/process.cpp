/*
 * Builds the text saying that a command ran past its time limit, with its secret arguments masked.
 */
#include "edge/ops/process.h"

#include <algorithm>

#include "edge/core/text.h"

namespace edge {

std::string timeout_message(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            const std::vector<std::size_t>& secret_args) {
  std::string shown;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) shown += ' ';
    // The positions count from the program name, which is argv[0].
    bool secret = std::find(secret_args.begin(), secret_args.end(), i) != secret_args.end();
    shown += secret ? "********" : argv[i];
  }
  double seconds = static_cast<double>(limit.count()) / 1000.0;
  // 15000 ms is shown as 15, while 1500 ms goes to py_float as 1.5.
  std::string amount =
      limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) : py_float(seconds);
  return "Command '" + shown + "' timed out after " + amount + " seconds";
}

}  // namespace edge
