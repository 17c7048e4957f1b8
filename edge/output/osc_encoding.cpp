/*
 * Builds OSC packets by appending to one string: small helpers write padded texts and
 * range-checked big-endian numbers, messages are made from these, and bundles wrap finished
 * messages with a length before each. Texts and numbers each fill a multiple of four bytes, so a
 * message needs no padding at its end. Range errors are thrown while the output is still local, so
 * a caller gets a whole result or an exception.
 */
#include "edge/output/osc_encoding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

// The fill is one to four NULs, never none: "abc" takes one and fills 4 bytes, "abcd" takes four
// and fills 8.
void put_str(std::string& out, std::string_view text) {
  out.append(text);
  out.append(osc_str_size(text) - text.size(), '\0');
}

std::uint32_t float_bits(double v) {
  const float f = static_cast<float>(v);
  // A value that arrives as infinity or NaN passes through; only a finite one that the narrowing
  // turned into infinity is refused.
  if (std::isinf(f) && std::isfinite(v)) {
    throw ValueError("OSC float argument too large for single precision: " + py_float(v));
  }
  return std::bit_cast<std::uint32_t>(f);
}

std::uint32_t int_bits(long long v) {
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    throw ValueError("OSC integer argument outside the 32-bit range: " + std::to_string(v));
  }
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

void put_element_size(std::string& out, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw ValueError("OSC bundle element too large: " + std::to_string(size) + " bytes");
  }
  put_u32(out, static_cast<std::uint32_t>(size));
}

void open_bundle(std::string& out) {
  put_str(out, "#bundle");
  out.append(TIMETAG_IMMEDIATE.data(), TIMETAG_IMMEDIATE.size());
}

}  // namespace

OscArg OscArg::from_json(const ojson& value) {
  if (value.is_boolean()) throw TypeError("pass ints, not bools, to osc_message");
  if (value.is_number_float()) return OscArg(value.get<double>());
  // is_number_integer is also true for unsigned values, so these are tested first; above the long
  // long maximum a conversion would turn negative. 3000000000 passes here and is refused later by
  // int_bits.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      throw ValueError("OSC integer argument outside the 32-bit range: " + std::to_string(u));
    }
    return OscArg(static_cast<long long>(u));
  }
  if (value.is_number_integer()) return OscArg(value.get<long long>());
  if (value.is_string()) return OscArg(value.get<std::string>());
  throw TypeError(std::string("unsupported OSC argument type: ") + value.type_name());
}

std::string _pad4(std::string bytes) {
  // Unlike put_str, this adds nothing to a length already divisible by four: the outer % 4 turns a
  // fill of 4 into 0.
  bytes.append((4 - bytes.size() % 4) % 4, '\0');
  return bytes;
}

std::string _osc_str(std::string_view text) {
  std::string out;
  out.reserve(osc_str_size(text));
  put_str(out, text);
  return out;
}

std::string osc_message(std::string_view address, std::span<const OscArg> args) {
  // The first pass collects the type tags, which precede the arguments in the message, and the
  // exact size for a single allocation.
  std::string tags = ",";
  std::size_t arg_bytes = 0;
  for (const OscArg& a : args) {
    switch (a.kind()) {
      case OscArg::Kind::f:
        tags += 'f';
        arg_bytes += 4;
        break;
      case OscArg::Kind::i:
        tags += 'i';
        arg_bytes += 4;
        break;
      case OscArg::Kind::s:
        tags += 's';
        arg_bytes += osc_str_size(a.as_text());
        break;
    }
  }
  std::string out;
  out.reserve(osc_str_size(address) + osc_str_size(tags) + arg_bytes);
  put_str(out, address);
  put_str(out, tags);
  for (const OscArg& a : args) {
    switch (a.kind()) {
      case OscArg::Kind::f:
        put_u32(out, float_bits(a.as_float()));
        break;
      case OscArg::Kind::i:
        put_u32(out, int_bits(a.as_int()));
        break;
      case OscArg::Kind::s:
        put_str(out, a.as_text());
        break;
    }
  }
  return out;
}

std::string osc_message(std::string_view address, std::initializer_list<OscArg> args) {
  return osc_message(address, std::span<const OscArg>(args.begin(), args.size()));
}

std::string osc_message_f(std::string_view address, double value) {
  const std::uint32_t bits = float_bits(value);
  std::string out;
  // The 8 is ",f" padded to 4 bytes plus the 4-byte float.
  out.reserve(osc_str_size(address) + 8);
  put_str(out, address);
  put_str(out, ",f");
  put_u32(out, bits);
  return out;
}

std::string osc_bundle(std::span<const std::string> messages) {
  std::size_t size = BUNDLE_OVERHEAD;
  for (const std::string& m : messages) size += 4 + m.size();
  std::string out;
  out.reserve(size);
  open_bundle(out);
  for (const std::string& m : messages) {
    put_element_size(out, m.size());
    out.append(m);
  }
  return out;
}

std::vector<std::string> osc_bundles_within_mtu(std::span<const std::string> messages,
                                                std::size_t limit) {
  std::vector<std::string> bundles;
  std::size_t first = 0;
  std::size_t size = BUNDLE_OVERHEAD;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::size_t need = messages[i].size() + 4;
    // The i > first test keeps a bundle from being empty, so an oversized message still goes out
    // alone. 28-byte messages need 32 each: 45 of them bring a bundle to 16 + 1440 = 1456, and the
    // 46th would make 1488, past 1472, so it opens the next.
    if (i > first && size + need > limit) {
      bundles.push_back(osc_bundle(messages.subspan(first, i - first)));
      first = i;
      size = BUNDLE_OVERHEAD;
    }
    size += need;
  }
  // An empty message list gives no bundle at all.
  if (messages.size() > first) bundles.push_back(osc_bundle(messages.subspan(first)));
  return bundles;
}

}  // namespace edge
