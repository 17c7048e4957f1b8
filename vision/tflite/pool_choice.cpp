#include "vision/tflite/pool_choice.h"

#include <algorithm>

namespace vision::tflite {

void PoolChoice::Recent::add(double v) {
  // Oldest first: the new time replaces the oldest.
  std::rotate(ms.begin(), ms.begin() + 1, ms.end());
  ms.back() = v;
  n = std::min(n + 1, ms.size());
}

double PoolChoice::Recent::typical() const {
  // The newest n values are at the end.
  const double a = ms[2], b = ms[1], c = ms[0];
  if (n == 0) return 0;
  if (n == 1) return a;
  if (n == 2) return std::max(a, b);  // the slower of two: no lucky run decides
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

bool PoolChoice::look_due() const {
  if (_since_look < _gap) return false;
  // On the pool, only while it is slower than it can be.
  return !_pool || _on_pool.typical() > kSlowdown * _pool_best;
}

bool PoolChoice::use_pool() const { return look_due() ? !_pool : _pool; }

void PoolChoice::ran(bool pooled, double ms) {
  if (pooled) {
    _on_pool.add(ms);
    if (_pool_best == 0 || ms < _pool_best) _pool_best = ms;
  } else {
    _alone.add(ms);
  }
  if (pooled == _pool) {
    ++_since_look;
    return;
  }
  // A look the other way.
  _since_look = 0;
  const double current = _pool ? _on_pool.typical() : _alone.typical();
  if (ms <= kWinShare * current) {
    _pool = pooled;
    _gap = kMinGap;
  } else {
    _gap = std::min(2 * _gap, kMaxGap);
  }
}

}  // namespace vision::tflite
