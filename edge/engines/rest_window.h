// Small helpers of the sliding windows of recent frames that the engines keep:
// rest references and speeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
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

// Appends (t, value) to `history`, drops the entries stamped more than
// `window_ms` before t (the newest always stays) and returns the change per
// second from the oldest kept entry to this one; nothing when a single entry
// is left or no time has passed since the oldest.
inline std::optional<double> windowed_rate(std::deque<std::pair<std::int64_t, double>>& history,
                                           std::int64_t t, double value, double window_ms) {
  history.emplace_back(t, value);
  const double cutoff = static_cast<double>(t) - window_ms;
  while (history.size() > 1 && static_cast<double>(history.front().first) < cutoff) {
    history.pop_front();
  }
  if (history.size() < 2) return std::nullopt;
  const auto& [t_old, v_old] = history.front();
  const double span = static_cast<double>(t - t_old) / 1000.0;
  if (!(span > 0)) return std::nullopt;
  return (value - v_old) / span;
}

}  // namespace edge::rest_window
