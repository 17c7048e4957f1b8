// The records the skeleton solve passes along a body cycle: vectors and
// quaternions, the bone rotation map, the per-side hands and the per-side
// source of each Hand bone.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge/tracking/hand_side.h"

#include "edge/tracking/hand_tracker.h"

namespace edge {

// A 3-vector (x, y, z).
using Vec3 = std::array<double, 3>;
// A rotation (x, y, z, w), the vector part first; q and -q are the same rotation.
using Quat = std::array<double, 4>;

inline constexpr Quat kIdentityQuat = {0.0, 0.0, 0.0, 1.0};

// Bone name to parent-relative rotation, in the order the bones were entered.
// A bone keeps its place when its rotation is replaced. A few dozen bones at
// most, so a flat list searched in order beats any tree.
class BoneMap {
 public:
  using Entry = std::pair<std::string, Quat>;
  using const_iterator = std::vector<Entry>::const_iterator;

  BoneMap() = default;
  BoneMap(std::initializer_list<Entry> entries) : _entries(entries) {}

  const Quat* find(std::string_view name) const {
    for (const Entry& e : _entries)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  Quat* find(std::string_view name) {
    for (Entry& e : _entries)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Enters `name` at the end, or replaces its rotation where it stands.
  void set(std::string_view name, const Quat& q) {
    if (Quat* have = find(name)) {
      *have = q;
    } else {
      _entries.emplace_back(std::string(name), q);
    }
  }
  // Enters a bone known to be new.
  void append(std::string name, const Quat& q) { _entries.emplace_back(std::move(name), q); }

  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  void reserve(std::size_t n) { _entries.reserve(n); }
  // The storage, so a caller can tell the very map from a copy.
  const Entry* data() const { return _entries.data(); }

  bool operator==(const BoneMap&) const = default;

 private:
  std::vector<Entry> _entries;
};

// Where a side's Hand bone came from this cycle; texts "absent", "hand", "body".
enum class HandSource { absent, hand, body };
std::string_view to_text(HandSource source);

// Per-side Hand-bone sources; a side nobody wrote reads absent.
struct HandSources {
  HandSource left = HandSource::absent;
  HandSource right = HandSource::absent;
  HandSource& operator[](HandSide s) { return s == HandSide::Left ? left : right; }
  HandSource operator[](HandSide s) const { return s == HandSide::Left ? left : right; }
  bool operator==(const HandSources&) const = default;
};

// The per-side hands of one body cycle, in the mapping's own order (each
// side at most once; a side may be missing or hold no landmarks).
struct SideHand {
  HandSide side;
  HandResult result;
};
using HandsMap = std::vector<SideHand>;

}  // namespace edge
