/*
 * Smooths a map of bone quaternions from one cycle to the next. Each call to apply drops bones
 * whose grace has run out, advances the clocks, repeats the last output of bones that are briefly
 * missing, and then aligns, limits and filters the bones that arrived. The state kept in _bones
 * ties the calls together, so one object must see a single stream with rising timestamps.
 */
#include "edge/output/bone_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "edge/core/settings_reader.h"

namespace edge {

namespace {

constexpr double kTiny = 1e-9;
constexpr double kMinArc = 1e-6;
constexpr double kDegToRad = std::numbers::pi / 180.0;

double dot4(const Quat& a, const Quat& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

std::optional<double> optional_number(const SettingsReader& r, const char* key) {
  if (!r.contains(key) || r.at(key).is_null()) return std::nullopt;
  return r.number(key);
}

}  // namespace

BoneFilterTuning BoneFilterTuning::from(const SettingsReader& r) {
  BoneFilterTuning t;
  t.enabled = r.truth("enabled");
  // A cutoff of 0 leaves the One Euro smoothing factor undefined.
  t.min_cutoff = r.positive("min_cutoff");
  t.beta = r.number("beta");
  t.d_cutoff = r.positive("d_cutoff");
  t.max_step_deg_per_s = optional_number(r, "max_step_deg_per_s");
  t.grace_ms = r.contains("grace_ms") ? r.number("grace_ms") : 0.0;
  t.max_dt_ms = optional_number(r, "max_dt_ms");
  return t;
}

BoneFilter::BoneFilter(const BoneFilterTuning& t)
    : _enabled(t.enabled), _min_cutoff(t.min_cutoff), _beta(t.beta), _d_cutoff(t.d_cutoff) {
  if (t.max_step_deg_per_s) _max_step_rad_s = *t.max_step_deg_per_s * kDegToRad;
  _grace_s = t.grace_ms / 1000.0;
  if (t.max_dt_ms) _max_dt = *t.max_dt_ms / 1000.0;
}

BoneFilter::BoneFilter(const ojson& cfg, std::string name)
    : BoneFilter(BoneFilterTuning::from(SettingsReader(cfg, std::move(name)))) {}

void BoneFilter::reset() {
  _bones.clear();
  _t_prev.reset();
  _t_filter = 0.0;
}

BoneFilter::BoneState* BoneFilter::_find(const std::string& name) {
  for (BoneState& b : _bones)
    if (b.name == name) return &b;
  return nullptr;
}

BoneMap BoneFilter::apply(BoneMap bones, std::int64_t timestamp_ms) {
  const double T = static_cast<double>(timestamp_ms) / 1000.0;
  if (!_enabled || bones.empty()) {
    // _t_prev is not advanced on this path, so the grace counts from the last map that had bones.
    // With 200 ms, empty maps 50 and 150 ms later repeat the old pose; one at 250 ms resets
    // everything.
    if (bones.empty() && _grace_s > 0 && _t_prev && T - *_t_prev <= _grace_s && !_bones.empty()) {
      BoneMap held;
      held.reserve(_bones.size());
      for (const BoneState& b : _bones) held.append(b.name, b.last);
      return held;
    }
    if (bones.empty()) reset();
    return bones;
  }

  std::erase_if(_bones, [&](const BoneState& b) {
    if (bones.contains(b.name)) return false;
    return !(_grace_s > 0 && T - b.seen <= _grace_s);
  });

  std::optional<double> dt;
  if (_t_prev) dt = T - *_t_prev;
  _t_prev = T;

  if (_max_dt) {
    // Caps how far one gap moves the filter clock: with a limit of 0.1 s, a 2 s pause counts as
    // 0.1 s, here and in the speed limit below. The first cycle has no gap and starts at the
    // limit.
    _t_filter += dt ? std::min(*dt, *_max_dt) : *_max_dt;
    if (dt) dt = std::min(*dt, *_max_dt);
  } else {
    _t_filter = T;
  }

  BoneMap out;
  out.reserve(_bones.size() + bones.size());
  if (_grace_s > 0) {
    for (const BoneState& b : _bones)
      if (!bones.contains(b.name)) out.append(b.name, b.last);
  }

  for (const auto& [name, q_in] : bones) {
    Quat q = q_in;
    BoneState* state = _find(name);
    if (state != nullptr) {
      state->seen = T;
      const Quat& prev = state->last;
      // q and -q are the same rotation, but the filters work on single components and would slide
      // through zero if the sign flipped.
      if (dot4(q, prev) < 0) {
        for (double& c : q) c = -c;
      }
      if (_max_step_rad_s && dt && *dt > 0) {
        const double d = dot4(q, prev);
        const double theta = std::acos(std::min(1.0, std::fabs(d)));
        // The angle between two unit quaternions is half the rotation between them. At 360 degrees
        // per second and 0.05 s the limit is 18 degrees; a turn of 90 gives f = 0.2, and the
        // spherical blend stops 18 degrees from the last output.
        const double step = 2.0 * theta;
        const double limit = *_max_step_rad_s * *dt;
        if (step > limit && step > kTiny && theta > kMinArc) {
          const double f = limit / step;
          const double wa = std::sin((1.0 - f) * theta) / std::sin(theta);
          const double wb = std::sin(f * theta) / std::sin(theta);
          Quat capped{};
          for (int i = 0; i < 4; ++i) capped[i] = wa * prev[i] + wb * q[i];
          const double n = std::sqrt(dot4(capped, capped));
          if (n > kTiny) {
            for (double& c : capped) c /= n;
          }
          q = capped;
        }
      }
    } else {
      _bones.push_back(BoneState{name,
                                 {OneEuroFilter(_min_cutoff, _beta, _d_cutoff),
                                  OneEuroFilter(_min_cutoff, _beta, _d_cutoff),
                                  OneEuroFilter(_min_cutoff, _beta, _d_cutoff),
                                  OneEuroFilter(_min_cutoff, _beta, _d_cutoff)},
                                 q,
                                 T});
      // push_back may move the vector's elements, so the pointer is taken afterwards and looked up
      // anew for each bone.
      state = &_bones.back();
    }
    Quat s{};
    for (int i = 0; i < 4; ++i) s[i] = state->filters[i].filter(q[i], _t_filter);
    const double n = std::sqrt(dot4(s, s));
    // Components that cancel out have no direction to normalise; the unfiltered rotation is used
    // instead of dividing by almost zero.
    if (n < kTiny) {
      state->last = q;
    } else {
      state->last = {s[0] / n, s[1] / n, s[2] / n, s[3] / n};
    }
    out.append(name, state->last);
  }
  return out;
}

}  // namespace edge
