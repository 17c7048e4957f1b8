#include "edge/core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace edge {

namespace {

// Decimal digits and exponent of the shortest round-trip form of |x| > 0.
struct ShortestDigits {
  std::string digits;  // no leading zeros, at least one digit
  int exponent;        // value = 0.digits * 10^exponent
};

ShortestDigits shortest(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp10 = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp10 + 1};
}

}  // namespace

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Exact decimal expansion of the stored double decides ties, as the
  // formatted text with enough digits is exact for binary doubles.
  // Past this many places every double is already exact (the bound Python uses).
  if (ndigits > 323) return x;
  if (ndigits >= 0) {
    // Room for the largest double's 309 integer digits and 323 places, so the
    // text is never cut short.
    char buf[700];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);  // glibc rounds the exact value half-even
    return std::strtod(buf, nullptr);
  }
  double scale = std::pow(10.0, -ndigits);
  double q = x / scale;
  double r = std::nearbyint(q);  // default rounding mode: ties to even
  return r * scale;
}

long long round_half_even_int(double x) { return static_cast<long long>(std::nearbyint(x)); }

std::string py_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  ShortestDigits d = shortest(x);
  std::string out = std::signbit(x) ? "-" : "";
  int decpt = d.exponent;  // position of the decimal point relative to digits
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
  // "literal" + std::string temporaries.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += d.digits;
    } else if (static_cast<size_t>(decpt) >= d.digits.size()) {
      out += d.digits;
      out.append(decpt - d.digits.size(), '0');
      out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<size_t>(decpt));
      out += '.';
      out.append(d.digits, static_cast<size_t>(decpt));
    }
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int e = decpt - 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
  return out + buf;
}

std::string fixed(double x, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::string fixed_signed(double x, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%+.*f", decimals, x);
  return buf;
}

std::string py_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

}  // namespace edge
