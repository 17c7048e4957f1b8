/*
 * Turns reply values into JSON responses and reads the bodies of JSON requests.
 */
#include "edge/ops/route_support.h"

namespace edge::ops_routes {

web::Response json_answer(const JsonReply& reply) {
  return web::Response::json(reply.status, dump_wire(reply.body));
}

web::Task<std::string> read_json_text(web::Request& request) {
  // Checked before the body is read, so a refused request is answered without waiting for its
  // body.
  if (request.media_type() != "application/json") {
    throw web::HttpError(
        json_answer({415, ojson{{"error", "Content-Type must be application/json"}}}));
  }
  co_return co_await request.read_body();
}

}  // namespace edge::ops_routes
