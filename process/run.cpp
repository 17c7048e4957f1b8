#include "process/run.h"

#include <algorithm>

namespace process {

namespace {

// The limit in seconds as Python writes the float: whole seconds without a
// point ("600"), others with the places they need ("0.3", "1.25"). A count of
// milliseconds never needs more than three places, nor the exponent form.
std::string seconds_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  const unsigned long long size =
      ms < 0 ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms);
  std::string places = std::to_string(size % 1000);
  places.insert(0, 3 - places.size(), '0');
  places.erase(places.find_last_not_of('0') + 1);
  return (ms < 0 ? "-" : "") + std::to_string(size / 1000) + "." + places;
}

}  // namespace

std::string timeout_message(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            const std::vector<std::size_t>& secret_args) {
  std::string shown;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) shown += ' ';
    bool secret = std::find(secret_args.begin(), secret_args.end(), i) != secret_args.end();
    shown += secret ? "********" : argv[i];
  }
  return "Command '" + shown + "' timed out after " + seconds_text(limit) + " seconds";
}

}  // namespace process
