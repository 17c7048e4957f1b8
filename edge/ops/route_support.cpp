#include "edge/ops/route_support.h"

#include <algorithm>
#include <cctype>

namespace edge::ops_routes {

web::Response json_answer(const JsonReply& reply) {
  return web::Response::json(reply.status, dump_wire(reply.body));
}

web::Task<std::string> read_json_text(web::Request& request) {
  std::string type = request.header("Content-Type").value_or("");
  type = type.substr(0, type.find(';'));
  type.erase(
      std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
      type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type != "application/json") {
    throw web::HttpError(
        json_answer({415, ojson{{"error", "Content-Type must be application/json"}}}));
  }
  co_return co_await request.read_body();
}

}  // namespace edge::ops_routes
