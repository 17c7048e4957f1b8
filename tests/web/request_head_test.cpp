// What the framework refuses in a request's head and body before a handler
// sees it: two Host fields, transfer codings other than chunked, an
// absolute target (whose host becomes the Host), a broken chunked body, and
// a WebSocket handshake without a proper key.
#include <gtest/gtest.h>

#include "tests/testing/web_client.h"
#include "web/parse.h"
#include "web/websocket.h"

namespace web {
namespace {

using testing::HttpClient;
using testing::TestServer;

std::shared_ptr<App> probe_app() {
  auto app = std::make_shared<App>();
  app->add_get("/host", [](Request& req) -> Task<Response> {
    co_return Response::text(200, "host=" + req.header("Host").value_or("-"));
  });
  app->add_post("/echo", [](Request& req) -> Task<Response> {
    std::string body = co_await req.read_body();
    co_return Response::text(200, "body=" + body);
  });
  app->add_get("/ws", [](Request& req) -> Task<Response> {
    auto ws = co_await WebSocket::accept(req);
    while (co_await ws->receive()) {
    }
    Response closed(101);
    closed.mark_upgraded();
    co_return closed;
  });
  return app;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(RequestHead, RefusedHeadsAndBodiesAre400AndGoodOnesPass) {
  TestServer server(probe_app());
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // a part of the body, for the answers that pass
  };
  const Case cases[] = {
      {"GET /host HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /host HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /host HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "host=a"},
      // An absolute target names the host; the Host field sent with it is
      // not what the server goes by.
      {"GET http://evil.example/host HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "HTTP/1.1 200 OK",
       "host=evil.example"},
      {"GET http://localhost:8080/host?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK",
       "host=localhost:8080"},
      {"GET ftp://evil.example/host HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET http:/host HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      // Transfer codings: only a lone chunked frames a body.
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", ""},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "body=abc"},
      // A chunk size no integer holds is the client's fault.
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      // The handshake key: 16 bytes in base64, nothing else.
      {upgrade + "Sec-WebSocket-Key:\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {upgrade + "Sec-WebSocket-Key: abc\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {upgrade + "Sec-WebSocket-Key: ????????????????????????\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {upgrade + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const Case& c : cases) {
    const std::string reply =
        HttpClient(server.port()).raw(c.request, std::chrono::milliseconds(500));
    EXPECT_EQ(status_line(reply), c.status) << c.request;
    EXPECT_NE(reply.find(c.body), std::string::npos) << c.request << "\n" << reply;
  }
}

TEST(RequestHead, TheParserOfTheFuzzersRefusesTheSameHeads) {
  EXPECT_FALSE(parse_request("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 1000));
  EXPECT_FALSE(
      parse_request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 1000));
  auto absolute = parse_request("GET http://evil.example:81/x HTTP/1.1\r\nHost: a\r\n\r\n", 1000);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->header("Host"), "evil.example:81");
  EXPECT_EQ(absolute->path(), "/x");
  Headers two;
  two.add("Host", "a");
  two.add("Host", "b");
  EXPECT_THROW(Request::make("GET", "/", two), HttpError);
  EXPECT_NO_THROW(Request::make("GET", "/", Headers{}));
}

}  // namespace
}  // namespace web
