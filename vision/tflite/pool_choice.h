// Whether a model's next run goes on the thread pool or on the calling
// thread alone, from how long its recent runs took each way.
//
// On a busy machine a pool's worker loses its core for a whole timeslice
// now and then; every phase that needs its rows waits for it, so a run on
// four threads can take several times as long as on one. The results are
// the same bits either way, so the choice follows the clock alone: the pool
// while it is faster, the calling thread while the pool is slower, with an
// occasional run the other way to see whether that has changed.
#pragma once

#include <array>
#include <cstddef>

namespace vision::tflite {

class PoolChoice {
 public:
  // Runs on the pool between looks at the other way: the first look comes
  // this many runs after the pool was seen slowing down, later ones twice
  // as far apart each time the look finds no gain, up to kMaxGap (some four
  // seconds of a 30 frames/s loop: beside a hog a look at the pool costs a
  // frame five to ten times as long as on the calling thread).
  static constexpr unsigned kMinGap = 4;
  static constexpr unsigned kMaxGap = 128;
  // The pool counts as slowing down once its recent runs take this many
  // times its fastest one (on an idle machine they stay within a few per
  // cent, so no run on the calling thread is made there).
  static constexpr double kSlowdown = 1.3;
  // A look the other way wins where it takes at most this share of the
  // current way's recent time (a margin against one lucky run).
  static constexpr double kWinShare = 0.8;

  // Whether the next run should use the pool.
  bool use_pool() const;
  // A run took `ms` milliseconds, on the pool or not.
  void ran(bool pooled, double ms);
  // Forget every time (the work of a run has changed).
  void reset() { *this = PoolChoice(); }
  // The way runs go between looks.
  bool pool_mode() const { return _pool; }

 private:
  // The last runs of one way, and their typical time.
  struct Recent {
    std::array<double, 3> ms{};
    size_t n = 0;  // runs recorded (all of the array once it is full)
    void add(double v);
    double typical() const;  // the median of the three (of two, the slower); 0: none
  };
  bool look_due() const;
  bool _pool = true;
  Recent _on_pool, _alone;
  double _pool_best = 0;  // fastest pooled run (0: none yet)
  unsigned _since_look = 0, _gap = kMinGap;
};

}  // namespace vision::tflite
