/*
 * Writes JSON values as responses and reads JSON request bodies, refusing a wrong media type
 * before the body is read.
 */
#include "edge/server/json_route.h"

#include "edge/core/errors.h"
#include "edge/ops/json_body.h"

namespace edge {

web::Response json_response(const ojson& body, int status) {
  return web::Response::json(status, dump_wire(body));
}

web::Response json_refusal(int status, const std::string& text) { return refusal(status, text); }

web::Task<std::optional<ojson>> read_json_body(web::Request& request) {
  if (request.media_type() != "application/json") {
    throw web::HttpError(
        json_response(ojson{{"error", "Content-Type must be application/json"}}, 415));
  }
  // Read outside the try block, so a failed read reaches the caller and is not taken for malformed
  // JSON.
  std::string body = co_await request.read_body();
  // The program's reader, which also refuses documents nested too deep.
  try {
    co_return parse_json(body, "request body");
  } catch (const ValueError&) {
    co_return std::nullopt;
  }
}

}  // namespace edge
