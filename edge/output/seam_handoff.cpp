#include "edge/output/seam_handoff.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("edge.seam_handoff");
  return log;
}

double dot4(const Quat& a, const Quat& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// The rotations of `names` that `bones` holds, in that order.
BoneMap pick(const BoneMap& bones, const std::vector<std::string>& names) {
  BoneMap out;
  for (const std::string& n : names)
    if (const Quat* q = bones.find(n)) out.append(n, *q);
  return out;
}

}  // namespace

std::string_view to_text(SeamHandoff::Reason reason) {
  switch (reason) {
    case SeamHandoff::Reason::acquired:
      return "acquired";
    case SeamHandoff::Reason::held:
      return "held";
    case SeamHandoff::Reason::lost:
      return "lost";
    case SeamHandoff::Reason::steady:
      return "steady";
    case SeamHandoff::Reason::glitch:
      return "glitch";
    case SeamHandoff::Reason::absent:
      break;
  }
  return "absent";
}

Quat _slerp(const Quat& a, const Quat& b_in, double t) {
  Quat b = b_in;
  double dot = dot4(a, b);
  if (dot < 0.0) {
    for (double& c : b) c = -c;
    dot = -dot;
  }
  Quat out{};
  if (dot > 0.9995) {
    for (int i = 0; i < 4; ++i) out[i] = a[i] + t * (b[i] - a[i]);
    const double n = std::sqrt(dot4(out, out));
    for (double& c : out) c /= n;
    return out;
  }
  const double th = std::acos(dot);
  const double sn = std::sin(th);
  const double sa = std::sin((1 - t) * th) / sn;
  const double sb = std::sin(t * th) / sn;
  for (int i = 0; i < 4; ++i) out[i] = a[i] * sa + b[i] * sb;
  return out;
}

double _angle_deg(const Quat& a, const Quat& b) {
  const double d = std::fabs(dot4(a, b));
  return 2.0 * std::acos(std::min(1.0, d)) * (180.0 / std::numbers::pi);
}

SeamHandoffTuning SeamHandoffTuning::from(const SettingsReader& r) {
  SeamHandoffTuning t;
  // The crossfade and the rate clamp both divide by the blend time.
  t.handoff_blend_ms = r.positive("handoff_blend_ms");
  t.handoff_hysteresis_ms = r.number("handoff_hysteresis_ms");
  t.handoff_reappear_ms = r.number("handoff_reappear_ms");
  t.forearm_roll_split = r.number("forearm_roll_split");
  return t;
}

SeamHandoff::SeamHandoff(const SeamHandoffTuning& t)
    : _blend_ms(t.handoff_blend_ms),
      _hyst_ms(t.handoff_hysteresis_ms),
      _reappear_ms(t.handoff_reappear_ms),
      _split(t.forearm_roll_split) {
  reset();
}

SeamHandoff::SeamHandoff(const ojson& cfg)
    : SeamHandoff(SeamHandoffTuning::from(SettingsReader(cfg, "bone_solve"))) {}

void SeamHandoff::reset() {
  _left = SideState{};
  _right = SideState{};
}

std::vector<std::string> SeamHandoff::_bones_for(HandSide side) const {
  const std::string s(to_text(side));
  if (_split != 0.0) return {s + "Hand", s + "LowerArm"};
  return {s + "Hand"};
}

BoneMap& SeamHandoff::apply(BoneMap& bones, const HandSources& sources, std::int64_t timestamp_ms) {
  if (bones.empty()) {
    reset();
    return bones;
  }
  _apply_side(HandSide::Left, _left, bones, sources.left, timestamp_ms);
  _apply_side(HandSide::Right, _right, bones, sources.right, timestamp_ms);
  return bones;
}

void SeamHandoff::_apply_side(HandSide side, SideState& st, BoneMap& bones, HandSource live,
                              std::int64_t ts) {
  const std::vector<std::string> names = _bones_for(side);
  const std::string_view side_name = to_text(side);

  if (live == HandSource::absent || !bones.contains(names.front())) {
    if (st.owner != HandSource::absent) {
      logger()->info("Hand seam {}: {} -> absent", side_name, to_text(st.owner));
      st.absent_since = ts;
    }
    st.owner = HandSource::absent;
    st.hand_since.reset();
    st.blend_t0.reset();
    st.anchor = BoneMap{};
    st.tel = Telemetry{};
    return;
  }

  if (st.owner == HandSource::absent) {
    const bool bridged = st.absent_since && !st.last.empty() &&
                         static_cast<double>(ts - *st.absent_since) <= _reappear_ms;
    logger()->info("Hand seam {}: absent -> {}{}", side_name, to_text(live),
                   bridged ? " (bridged)" : "");
    st.owner = live;
    st.hand_since = live == HandSource::hand ? std::optional<std::int64_t>(ts) : std::nullopt;
    st.absent_since.reset();
    if (bridged) {
      // Emit the pose the receiver held through the gap, then fade from it.
      st.blend_t0 = ts;
      st.anchor = st.last;
      for (const std::string& n : names) {
        Quat* q = bones.find(n);
        const Quat* a = st.anchor.find(n);
        if (q != nullptr && a != nullptr) *q = *a;
      }
      st.tel = Telemetry{live, 0.0, Reason::acquired};
    } else {
      st.blend_t0.reset();
      st.anchor = BoneMap{};
      st.tel = Telemetry{live, std::nullopt, Reason::acquired};
    }
    st.last = pick(bones, names);
    st.last_ts = ts;
    return;
  }

  bool holding = false;
  if (live == HandSource::hand && st.owner == HandSource::body) {
    if (!st.hand_since) st.hand_since = ts;
    if (static_cast<double>(ts - *st.hand_since) < _hyst_ms) {
      // The body candidate no longer exists once the solve chose the hand, so
      // the last emitted rotation stands in for it until the hand has lasted.
      holding = true;
      for (const std::string& n : names) {
        Quat* q = bones.find(n);
        const Quat* l = st.last.find(n);
        if (q != nullptr && l != nullptr) *q = *l;
      }
      st.blend_t0.reset();
      st.anchor = BoneMap{};
      st.tel = Telemetry{HandSource::body, std::nullopt, Reason::held};
    } else {
      logger()->info("Hand seam {}: body -> hand (acquired)", side_name);
      st.owner = HandSource::hand;
      st.blend_t0 = ts;
      st.anchor = st.last;
    }
  } else if (live == HandSource::body && st.owner == HandSource::hand) {
    logger()->info("Hand seam {}: hand -> body (lost)", side_name);
    st.owner = HandSource::body;
    st.hand_since.reset();
    st.blend_t0 = ts;
    st.anchor = st.last;
  } else if (live != HandSource::hand) {
    if (st.hand_since && !st.blend_t0) {
      // A hand that did not last out the hysteresis: fade the body in from
      // the held pose.
      st.blend_t0 = ts;
      st.anchor = st.last;
    }
    st.hand_since.reset();
  }

  if (!holding) {
    if (!st.blend_t0) {
      st.tel = Telemetry{st.owner, std::nullopt, Reason::steady};
    } else {
      const double t = static_cast<double>(ts - *st.blend_t0) / _blend_ms;
      if (t >= 1.0) {
        st.blend_t0.reset();
        st.anchor = BoneMap{};
        st.tel = Telemetry{st.owner, std::nullopt, Reason::steady};
      } else {
        for (const std::string& n : names) {
          Quat* q = bones.find(n);
          const Quat* a = st.anchor.find(n);
          if (q != nullptr && a != nullptr) *q = _slerp(*a, *q, t);
        }
        st.tel = Telemetry{st.owner, round_half_even(t, 3),
                           st.owner == HandSource::hand ? Reason::acquired : Reason::lost};
      }
    }
  }

  if (st.last_ts && ts > *st.last_ts) {
    // Never faster than a half turn per blend time: catches the hand model
    // flipping its own frame mid-roll and crossfade targets that jump.
    const double max_step = 180.0 * static_cast<double>(ts - *st.last_ts) / _blend_ms;
    bool clamped = false;
    for (const std::string& n : names) {
      Quat* q = bones.find(n);
      const Quat* l = st.last.find(n);
      if (q == nullptr || l == nullptr) continue;
      const double step = _angle_deg(*l, *q);
      if (step > max_step) {
        *q = _slerp(*l, *q, max_step / step);
        clamped = true;
      }
    }
    if (clamped && !st.blend_t0) st.tel = Telemetry{st.owner, std::nullopt, Reason::glitch};
  }

  st.last = pick(bones, names);
  st.last_ts = ts;
}

SeamHandoff::Telemetry SeamHandoff::telemetry(HandSide side) const {
  return side == HandSide::Left ? _left.tel : _right.tel;
}

ojson SeamHandoff::telemetry() const {
  ojson out = ojson::object();
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    const Telemetry t = telemetry(side);
    ojson rec = ojson::object();
    rec["source"] = to_text(t.source);
    rec["blend"] = t.blend ? ojson(*t.blend) : ojson(nullptr);
    rec["reason"] = to_text(t.reason);
    out[std::string(to_text(side))] = std::move(rec);
  }
  return out;
}

}  // namespace edge
