#include "edge/ops/json_body.h"

#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "edge/core/errors.h"

namespace edge {

namespace {

constexpr std::size_t kLongestReason = 200;

// The parser's message without the JSON library's own tag, in printable
// ASCII and of a length a page can show: the text a client sent may hold
// any bytes, and the answer must stay valid JSON.
std::string reason_of(const std::string& message) {
  std::string text = message;
  const std::size_t tag = text.find("[json.exception.");
  if (tag != std::string::npos) {
    const std::size_t end = text.find("] ", tag);
    if (end != std::string::npos) text.erase(tag, end + 2 - tag);
  }
  std::string out;
  for (unsigned char c : text) {
    if (out.size() == kLongestReason) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return out;
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

web::Response refusal(int status, const std::string& reason) {
  return web::Response::json(status, dump_wire(ojson{{"ok", false}, {"error", reason}}));
}

Refusal::Refusal(int status, const std::string& reason)
    : web::HttpError(refusal(status, reason)), _reason(reason) {}

ojson parse_json_object(const std::string& text) {
  if (blank(text)) throw BadRequest("the request body is empty; a JSON object is expected");
  ojson body;
  try {
    body = parse_json(text, "the request body");
  } catch (const ValueError& e) {
    throw BadRequest(reason_of(e.what()));
  }
  if (!body.is_object()) throw BadRequest("request body must be a JSON object");
  return body;
}

web::Task<ojson> read_json_object(web::Request& request) {
  if (request.media_type() != "application/json") {
    throw web::HttpError(web::Response::json(
        415, dump_wire(ojson{{"error", "Content-Type must be application/json"}})));
  }
  std::string text;
  try {
    text = co_await request.read_body();
  } catch (const boost::system::system_error& e) {
    namespace http = boost::beast::http;
    if (e.code().category() != http::make_error_code(http::error::bad_chunk).category()) throw;
    throw BadRequest("the request body is not well framed: " + e.code().message());
  }
  co_return parse_json_object(text);
}

}  // namespace edge
