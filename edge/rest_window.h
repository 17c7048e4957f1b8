// Small helpers of the rest references that the recognisers learn from a
// sliding window of frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace edge::rest_window {

// Whether `n` samples stamped from `first_ms` to `last_ms` cover a window of
// `window_ms`. Each sample stands for one sampling interval, so frames every
// 33 ms cover a 1000 ms window once their span reaches about 967 ms: a window
// trimmed to the frames of the last `window_ms` can never span it exactly.
inline bool covers(std::int64_t first_ms, std::int64_t last_ms, std::size_t n, double window_ms) {
  if (n < 2) return false;
  const double span = static_cast<double>(last_ms - first_ms);
  return span * static_cast<double>(n) / static_cast<double>(n - 1) >= window_ms;
}

// The middle value, or the mean of the two middle values for an even count.
// `v` must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace edge::rest_window
