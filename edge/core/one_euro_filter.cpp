/*
 * Smooths a signal in two low-pass stages per sample: its speed first, at a fixed cutoff, then its
 * value, at a cutoff that rises with the smoothed speed. Both stages get their weight from one
 * helper, and the history is written only after both weights exist.
 */
#include "edge/core/one_euro_filter.h"

#include <cmath>
#include <numbers>

#include "edge/core/errors.h"

namespace edge {

OneEuroFilter::OneEuroFilter(double min_cutoff, double beta, double d_cutoff)
    : _min_cutoff(min_cutoff), _beta(beta), _d_cutoff(d_cutoff) {}

double OneEuroFilter::_smoothing_alpha(double dt, double cutoff) {
  double denom = 2 * std::numbers::pi * cutoff;
  if (denom == 0.0) throw ZeroDivisionError("float division by zero");
  double tau = 1.0 / denom;
  if (dt == 0.0) throw ZeroDivisionError("float division by zero");
  // A cutoff of 1 with dt 0.1 gives a tau of about 0.159 and a weight of about 0.386.
  return 1.0 / (1.0 + tau / dt);
}

double OneEuroFilter::filter(double x, double t) {
  if (!_t_prev) {
    _x_prev = x;
    _t_prev = t;
    return x;
  }
  double dt = t - *_t_prev;
  if (dt <= 0) return *_x_prev;
  double dx = (x - *_x_prev) / dt;
  double alpha_d = _smoothing_alpha(dt, _d_cutoff);
  double dx_hat = alpha_d * dx + (1 - alpha_d) * _dx_prev;
  double cutoff = _min_cutoff + _beta * std::fabs(dx_hat);
  double alpha = _smoothing_alpha(dt, cutoff);
  double x_hat = alpha * x + (1 - alpha) * *_x_prev;
  _x_prev = x_hat;
  _dx_prev = dx_hat;
  _t_prev = t;
  return x_hat;
}

void OneEuroFilter::reset() {
  _x_prev.reset();
  _dx_prev = 0.0;
  _t_prev.reset();
}

}  // namespace edge
