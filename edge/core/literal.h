// How values and names stand inside the program's texts: the literal
// form of a JSON value ('abc', True, None, 2.0, [1, 'a']), the plain form
// (text unchanged, anything else as its literal), sorted name lists, and the
// percent-encoding of addresses nested in a query or path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// 'abc' (py_repr quoting), True, False, None, 42, 2.0, [a, b], {'k': v}.
std::string py_literal(const ojson& value);
// A text as it stands, anything else as its literal.
std::string plain_text(const ojson& value);
// The names in ascending code-point order as ['a', 'b'].
std::string name_list(std::vector<std::string> names);
// Every byte of `text` as %XX (upper-case hex) except A-Z a-z 0-9 - . _ ~.
std::string percent_encode(std::string_view text);

}  // namespace edge
