// Numbers and texts that leave the program: rounding and the number forms the
// messages, logs and files show.
#pragma once

#include <string>
#include <string_view>

namespace edge {

// Rounds to `ndigits` decimal places; an exact tie on the stored double goes
// to the even digit (2.5 -> 2, 0.125 -> 0.12, 2.675 -> 2.67). Negative
// `ndigits` rounds to tens, hundreds and so on. Non-finite values pass through.
double round_half_even(double x, int ndigits = 0);

// Rounds to an integer with ties to even.
long long round_half_even_int(double x);

// The shortest text that reads back to the same double, in the form a float is
// shown in messages: "5.0", "0.1", "1e-05", "1.5e+16", "inf", "-inf", "nan".
std::string py_float(double x);

// A fixed-point text with exactly `decimals` places, rounded half to even on
// the stored double ("%.2f" as the messages show it).
std::string fixed(double x, int decimals);

// A fixed-point text with a sign (+7.6, -0.8): "%+.<decimals>f".
std::string fixed_signed(double x, int decimals);

// A quoted text as it shows inside a message about a value ('abc').
std::string py_repr(std::string_view s);

// Python's "%s" of a boolean.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace edge
