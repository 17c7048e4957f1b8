// OSC 1.0 bytes for the output streams: strings, messages of float, integer
// and text arguments, bundles with the immediate time tag, and the packing of
// a long message list into bundles that each fit one unfragmented datagram.
// Pure functions; every multi-byte number is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// The OSC time tag that means "immediately": receivers apply a bundle's
// messages on arrival.
inline constexpr std::array<char, 8> TIMETAG_IMMEDIATE = {0, 0, 0, 0, 0, 0, 0, 1};

// The length of a text as an OSC string: its bytes, one NUL, padding to 4.
constexpr std::size_t osc_str_size(std::string_view text) { return (text.size() / 4 + 1) * 4; }

// "#bundle" as an OSC string plus the time tag.
inline constexpr std::size_t BUNDLE_OVERHEAD = osc_str_size("#bundle") + TIMETAG_IMMEDIATE.size();

// The largest UDP payload an IPv4 datagram carries in a 1500-byte Ethernet
// frame without fragmentation.
inline constexpr std::size_t MTU_SAFE_BYTES = 1472;

// One message argument: a float (`f`), an integer (`i`) or a text (`s`).
// Booleans are refused: at compile time for typed code, with a TypeError for
// values that arrive as JSON.
class OscArg {
 public:
  enum class Kind { f, i, s };

  OscArg(double v) : _kind(Kind::f), _f(v) {}
  OscArg(float v) : _kind(Kind::f), _f(v) {}
  OscArg(int v) : _kind(Kind::i), _i(v) {}
  OscArg(long v) : _kind(Kind::i), _i(v) {}
  OscArg(long long v) : _kind(Kind::i), _i(v) {}
  OscArg(std::string v) : _kind(Kind::s), _s(std::move(v)) {}
  OscArg(std::string_view v) : _kind(Kind::s), _s(v) {}
  OscArg(const char* v) : _kind(Kind::s), _s(v) {}
  OscArg(bool) = delete;

  // The argument of a JSON value: TypeError "pass ints, not bools, to
  // osc_message" for a boolean, "unsupported OSC argument type: <type>" for
  // anything but a number or a text.
  static OscArg from_json(const ojson& value);

  Kind kind() const { return _kind; }
  double as_float() const { return _f; }
  long long as_int() const { return _i; }
  const std::string& as_text() const { return _s; }

 private:
  Kind _kind;
  double _f = 0.0;
  long long _i = 0;
  std::string _s;
};

// NULs up to the next multiple of four bytes.
std::string _pad4(std::string bytes);
// The text's UTF-8 bytes, one NUL, padding.
std::string _osc_str(std::string_view text);

// One message. ValueError when an integer leaves the 32-bit signed range or a
// finite float is too large for single precision; nothing partial is returned.
std::string osc_message(std::string_view address, std::span<const OscArg> args);
std::string osc_message(std::string_view address, std::initializer_list<OscArg> args = {});
// The common one-float message of the OSC stream, without building an OscArg.
std::string osc_message_f(std::string_view address, double value);

// One bundle of whole messages, however large.
std::string osc_bundle(std::span<const std::string> messages);

// The messages in order, greedily packed into bundles of at most `limit`
// bytes; a message too long for any bundle goes alone into one larger bundle.
std::vector<std::string> osc_bundles_within_mtu(std::span<const std::string> messages,
                                                std::size_t limit = MTU_SAFE_BYTES);

}  // namespace edge
