// The one JSON writer of the program. Files: indent 2, ASCII only (other
// characters as \u escapes), keys in mapping order. Wire messages: one line
// with ", " and ": " separators. Numbers are written in the forms the texts
// show (5.0 for a whole float, 1e-05 for a small one).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace edge {

using ojson = nlohmann::ordered_json;

// Text for a file, without a final line feed (callers add it where the file's
// format has one).
std::string dump_file_text(const ojson& j);

// One wire message: {"type": "status", "ok": true}.
std::string dump_wire(const ojson& j);

// Parses JSON text keeping key order; throws edge::ValueError naming `what`
// (a file name or a message kind) when the text is not JSON.
ojson parse_json(const std::string& text, const std::string& what);

}  // namespace edge
