#include "edge/server/json_route.h"

#include "edge/core/errors.h"
#include "edge/core/text.h"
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
  std::string body = co_await request.read_body();
  // The program's reader, which also refuses documents nested too deep.
  try {
    co_return parse_json(body, "request body");
  } catch (const ValueError&) {
    co_return std::nullopt;
  }
}

bool json_truth(const ojson& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

const ojson& setting(const ojson& raw, const std::string& key) {
  if (!raw.is_object() || !raw.contains(key)) throw KeyError(py_repr(key));
  return raw[key];
}

}  // namespace edge
