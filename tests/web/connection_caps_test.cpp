// Connections that send nothing or take nothing: the short header time apart
// from the keep-alive time, the write time, the caps in all and per address
// and their fit to the descriptor limit, and the device's own callers
// answered while the caps hold (127.0.0.2 and up play callers from the
// network, as for the remote-access gate).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "tests/testing/web_client.h"

namespace web {
namespace {

using testing::HttpClient;
using testing::TestServer;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::shared_ptr<App> ok_app() {
  auto app = std::make_shared<App>();
  app->add_get("/ok", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  return app;
}

// A raw connection from `from` that can tell whether the server has closed it.
class Raw {
 public:
  Raw(unsigned short port, const char* from) : _socket(_io) {
    _socket.open(tcp::v4());
    _socket.bind({boost::asio::ip::make_address(from), 0});
    _socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& bytes) { boost::asio::write(_socket, boost::asio::buffer(bytes)); }
  // What the server sent until it closed the connection, or none when it
  // still holds it open after `wait`.
  std::optional<std::string> closed_within(std::chrono::milliseconds wait) {
    timeval limit{static_cast<long>(wait.count() / 1000),
                  static_cast<long>(wait.count() % 1000) * 1000};
    ::setsockopt(_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A plain recv: the socket's own time-out applies to it (asio's blocking
    // read would wait on past it).
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(_socket.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return got;
      return std::nullopt;
    }
  }

 private:
  boost::asio::io_context _io;
  tcp::socket _socket;
};

TEST(ConnectionCaps, ASilentOrSlowHeaderGetsTheHeaderTimeNotTheKeepAlive) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.keep_alive = 60s;
  TestServer server(ok_app(), options);
  for (const std::string sent : {"", "GET /ok HTTP/1.1\r\nHo"}) {
    Raw raw(server.port(), "127.0.0.2");
    raw.send(sent);
    EXPECT_TRUE(raw.closed_within(3000ms)) << "after sending \"" << sent << "\"";
  }
  // A kept-alive connection waits longer than the header time for its next
  // request.
  Raw kept(server.port(), "127.0.0.1");
  kept.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(700ms);
  kept.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto answers = kept.closed_within(3000ms);
  ASSERT_TRUE(answers);
  EXPECT_NE(answers->find("HTTP/1.1 200"), answers->rfind("HTTP/1.1 200")) << *answers;
}

TEST(ConnectionCaps, CapsRefuseTheNetworkAndKeepTheDeviceAnswered) {
  ServerOptions options;
  options.header_timeout = 30s;
  options.max_connections = 4;
  options.max_connections_per_peer = 2;
  options.loopback_reserve = 1;
  TestServer server(ok_app(), options);
  const auto settle = [] { std::this_thread::sleep_for(100ms); };
  // Two idle connections from one address stay; its third is closed at once.
  Raw a1(server.port(), "127.0.0.2");
  settle();
  Raw a2(server.port(), "127.0.0.2");
  Raw a3(server.port(), "127.0.0.2");
  EXPECT_TRUE(a3.closed_within(2000ms));
  EXPECT_FALSE(a1.closed_within(200ms));
  EXPECT_FALSE(a2.closed_within(200ms));
  // The total: two more from another address fill it, and a fifth caller
  // from the network is refused.
  Raw b1(server.port(), "127.0.0.3");
  Raw b2(server.port(), "127.0.0.3");
  settle();
  Raw c1(server.port(), "127.0.0.4");
  EXPECT_TRUE(c1.closed_within(2000ms));
  // The device is still answered: within the reserve, then by shedding the
  // connection idle longest (a1).
  Raw local(server.port(), "127.0.0.1");
  settle();
  EXPECT_EQ(HttpClient(server.port()).get("/ok").body, "ok");
  EXPECT_TRUE(a1.closed_within(2000ms));
  EXPECT_FALSE(b2.closed_within(200ms));
  local.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto answer = local.closed_within(2000ms);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("HTTP/1.1 200"), std::string::npos);
}

TEST(ConnectionCaps, FittedToTheDescriptorLimit) {
  ServerOptions shipped;
  ServerOptions small;
  small.max_connections = 4;
  small.max_connections_per_peer = 2;
  small.loopback_reserve = 1;
  struct Case {
    const ServerOptions& options;
    std::optional<std::uint64_t> limit;
    std::size_t total, per_peer, reserve;
  } cases[] = {
      {shipped, std::nullopt, 512, 64, 32},
      {shipped, 20000, 512, 64, 32},
      // 1024 - 256 kept leaves room for all of them.
      {shipped, 1024, 512, 64, 32},
      {shipped, 600, 312, 64, 32},
      // Below twice the descriptors kept, half the limit.
      {shipped, 256, 112, 64, 16},
      {shipped, 64, 28, 28, 4},
      {shipped, 1, 1, 1, 0},
      {small, 20000, 4, 2, 1},
  };
  for (const Case& c : cases) {
    const ConnectionCaps caps = fit_connection_caps(c.options, c.limit);
    const std::string limit = c.limit ? std::to_string(*c.limit) : "none";
    EXPECT_EQ(caps.total, c.total) << "limit " << limit;
    EXPECT_EQ(caps.per_peer, c.per_peer) << "limit " << limit;
    EXPECT_EQ(caps.loopback_reserve, c.reserve) << "limit " << limit;
  }
}

TEST(ConnectionCaps, ABurstFromTheDeviceShedsEachIdleConnectionOnce) {
  // All at once, faster than a shed connection ends: each newcomer past the
  // reserve closes another of the idle ones, so the newest three stay.
  ServerOptions options;
  options.header_timeout = 30s;
  options.max_connections = 2;
  options.loopback_reserve = 1;
  TestServer server(ok_app(), options);
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < 24; ++i) burst.push_back(std::make_unique<Raw>(server.port(), "127.0.0.1"));
  std::this_thread::sleep_for(300ms);
  std::size_t open = 0;
  for (auto& raw : burst) {
    if (!raw->closed_within(50ms)) ++open;
  }
  EXPECT_EQ(open, 3u);
  for (std::size_t i = burst.size() - 3; i < burst.size(); ++i) {
    EXPECT_FALSE(burst[i]->closed_within(10ms)) << "connection " << i;
  }
  EXPECT_EQ(HttpClient(server.port()).get("/ok").body, "ok");
}

TEST(ConnectionCaps, AClientThatTakesNothingIsClosedAtTheWriteTime) {
  ServerOptions options;
  options.write_timeout = 300ms;
  auto app = std::make_shared<App>();
  const std::string big(64 << 20, 'x');
  app->add_get("/big", [&big](Request&) -> Task<Response> { co_return Response::text(200, big); });
  // A stream that sends until a write fails.
  auto stream_ended = std::make_shared<std::atomic<bool>>(false);
  app->add_get("/stream", [stream_ended](Request& request) -> Task<Response> {
    Response resp(200);
    resp.headers.set("Content-Type", "application/octet-stream");
    co_await resp.prepare(request);
    const std::string part(1 << 16, 'y');
    while (co_await resp.write(part)) {
    }
    stream_ended->store(true);
    co_return resp;
  });
  app->add_get("/ok", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  TestServer server(app, options);
  for (const char* target : {"/big", "/stream"}) {
    Raw raw(server.port(), "127.0.0.1");
    raw.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    // What the kernels' buffers held and then the end, far short of the
    // whole body.
    auto got = raw.closed_within(3000ms);
    ASSERT_TRUE(got) << target << " still open";
    EXPECT_LT(got->size(), big.size() / 2) << target;
  }
  EXPECT_TRUE(stream_ended->load());
  EXPECT_EQ(HttpClient(server.port()).get("/ok").body, "ok");
}

}  // namespace
}  // namespace web
