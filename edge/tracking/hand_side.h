// The person's own side of a hand or wrist. The texts differ by where they
// are written: "Left"/"Right" as the hand model and the bone sides name them,
// "left"/"right" (and "none" for no side) as the presented-hand choice does.
#pragma once

#include <optional>
#include <string_view>

namespace edge {

enum class HandSide { Left, Right };

// "Left" or "Right".
constexpr std::string_view to_text(HandSide side) {
  return side == HandSide::Left ? "Left" : "Right";
}

// "left" or "right".
constexpr std::string_view lower_text(HandSide side) {
  return side == HandSide::Left ? "left" : "right";
}

// "left", "right", or "none" for no side.
constexpr std::string_view lower_text(std::optional<HandSide> side) {
  return side ? lower_text(*side) : "none";
}

}  // namespace edge
