// The body of a JSON route, read the one way every route shares: whatever a
// client can get wrong in a body (nothing at all, text that is not JSON,
// trailing text, nesting too deep, a number no double holds, bytes that are
// not UTF-8, a lone surrogate, a value that is not an object) is a bad
// request, answered 400 {"ok": false, "error": reason} with a reason the
// pages can show. Faults the server does not expect stay the server's 500.
#pragma once

#include <string>

#include "edge/core/json_io.h"
#include "web/http.h"

namespace edge {

// {"ok": false, "error": reason} with `status`.
web::Response refusal(int status, const std::string& reason);

// A failure the server anticipates: thrown anywhere below a handler, it
// answers {"ok": false, "error": reason} with its status.
class Refusal : public web::HttpError {
 public:
  Refusal(int status, const std::string& reason);
  const std::string& reason() const { return _reason; }

 private:
  std::string _reason;
};

// A request the server refuses as bad: 400.
class BadRequest : public Refusal {
 public:
  explicit BadRequest(const std::string& reason) : Refusal(400, reason) {}
};

// The text of a body as one JSON object; BadRequest naming what is wrong.
ojson parse_json_object(const std::string& text);

// The request's body as one JSON object. Another Content-Type than
// application/json: 415 {"error": "Content-Type must be application/json"}
// (a page in the content window cannot then post a form or plain text to a
// JSON route without the browser asking first). A body over the limit: 413.
// A chunked body whose framing is broken: BadRequest.
web::Task<ojson> read_json_object(web::Request& request);

}  // namespace edge
