// The adaptive low-pass filter every smoothed signal of the program goes
// through: slow motion is smoothed strongly, fast motion passes with little
// lag, because the cutoff rises with the signal's own smoothed speed.
#pragma once

#include <optional>

namespace edge {

class OneEuroFilter {
 public:
  OneEuroFilter(double min_cutoff, double beta, double d_cutoff);

  // Feeds sample `x` taken at `t` seconds and returns the smoothed value. The
  // first sample passes through; a time not later than the last accepted one
  // returns the previous output and changes nothing. A zero cutoff throws
  // ZeroDivisionError and leaves the state as it was.
  double filter(double x, double t);
  // Forgets the history; the parameters stay.
  void reset();

  static double _smoothing_alpha(double dt, double cutoff);

  bool primed() const { return _t_prev.has_value(); }

 private:
  double _min_cutoff;
  double _beta;
  double _d_cutoff;
  std::optional<double> _x_prev;
  double _dx_prev = 0.0;
  std::optional<double> _t_prev;
};

}  // namespace edge
