// The one JSON writer and reader of the program. Files: indent 2, ASCII only
// (other characters as \u escapes), keys in mapping order. Wire messages: one
// line with ", " and ": " separators. Numbers are written in the forms the
// texts show (5.0 for a whole float, 1e-05 for a small one).
//
// JSON has no form for a number that is not finite and carries text only as
// Unicode: a file is never written with either (the writer refuses before
// anything is opened, naming the key), and a message writes a non-finite
// number as null unless its caller asks for a refusal.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace edge {

using ojson = nlohmann::ordered_json;

// Documents nested deeper than this are refused when they are read: the
// copies and the writer of the program recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Text for a file, without a final line feed (callers add it where the file's
// format has one). ValueError naming the key path ("output.osc_port",
// "modes[2].fps") for a number that is not finite or text that is not valid
// UTF-8.
std::string dump_file_text(const ojson& j);

// What a wire message does with a number that is not finite.
enum class NonFinite {
  null,    // writes null: a live message still goes out, and every reader takes it
  refuse,  // ValueError naming the key path, as for files
};

// One wire message: {"type": "status", "ok": true}. Text that is not valid
// UTF-8 is refused (ValueError naming the key path).
std::string dump_wire(const ojson& j, NonFinite non_finite = NonFinite::null);

// Parses JSON text keeping key order; throws edge::ValueError naming `what`
// (a file name or a message kind) when the text is not JSON, holds a number
// no double can hold (1e400) or nests deeper than kMaxJsonDepth.
ojson parse_json(const std::string& text, const std::string& what);

}  // namespace edge
