/*
 * Runs one GET as a coroutine on a private event loop and blocks the calling thread until it ends.
 * Failures inside the coroutine travel through a future and come out as one kind of exception.
 */
#include "web/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <stdexcept>

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

Task<ClientResponse> get(std::string host, unsigned short port, std::string target,
                         std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream stream(co_await boost::asio::this_coro::executor);
  // Parses a numeric IP address and does no name lookup, so a host name such as "localhost" throws
  // here.
  tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
  // The deadline is a fixed point in time shared by all steps: with a 5 s timeout, a connect that
  // takes 2 s leaves 3 s for sending and reading.
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoint, boost::asio::use_awaitable);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  req.set(http::field::accept, "application/json");
  req.keep_alive(false);
  stream.expires_at(deadline);
  co_await http::async_write(stream, req, boost::asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 1 MiB (1,048,576 bytes) makes the read fail instead of being cut short.
  parser.body_limit(1 << 20);
  stream.expires_at(deadline);
  co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
  ClientResponse out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    out.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = std::move(parser.get().body());
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace

ClientResponse http_get(const std::string& host, unsigned short port, const std::string& target,
                        std::chrono::steady_clock::duration timeout) {
  boost::asio::io_context context(1);
  auto future = boost::asio::co_spawn(
      context, get(host, port, target, std::chrono::steady_clock::now() + timeout),
      boost::asio::use_future);
  // Returns once the coroutine has finished, so the future is ready below. An HTTP error status
  // such as 404 is a normal result, not an exception.
  context.run();
  try {
    return future.get();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("HTTP GET ") + target + " failed: " + e.what());
  }
}

}  // namespace web
