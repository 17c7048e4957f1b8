// JSON answers and bodies of the server's routes: answers are written with
// the wire separators (", ", ": ") and ASCII escapes; bodies are read only
// with Content-Type application/json (a page shown in the content window
// cannot then post a form or plain text to a JSON route).
#pragma once

#include <optional>
#include <string>

#include "edge/core/json_io.h"
#include "edge/core/json_values.h"  // json_truth and setting, which the routes read with
#include "web/http.h"

namespace edge {

web::Response json_response(const ojson& body, int status = 200);
// {"ok": false, "error": text} with `status`.
web::Response json_refusal(int status, const std::string& text);

// The body parsed as JSON; none when it is not JSON. Another Content-Type:
// HttpError 415 {"error": "Content-Type must be application/json"}. Routes
// that answer a malformed body with its reason read it with
// read_json_object (edge/ops/json_body.h).
web::Task<std::optional<ojson>> read_json_body(web::Request& request);

}  // namespace edge
