// The server over real sockets on 127.0.0.1: bodies and their limit, static
// trees, streamed responses, hooks, the worker pool, graceful stop and the
// access log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"
#include "web/async.h"
#include "web/log.h"
#include "web/websocket.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::StreamReader;
using testing::TestServer;

// Captures the framework's log lines for one test.
class LogCapture {
 public:
  // The installed function holds `this`, so the object must stay where it is while installed, and
  // the destructor takes the function out again before the members go.
  LogCapture() {
    set_log_function([this](LogLevel, const std::string& logger, const std::string& msg) {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back(logger + ": " + msg);
    });
  }
  ~LogCapture() { set_log_function(nullptr); }
  // Returns a copy made under the lock, so callers can walk it while the server's thread goes on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }
  bool has(const std::string& text) {
    // Goes through lines() and takes no lock itself: the mutex is not recursive, and locking it
    // here as well would deadlock.
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

// /echo answers with the length of the body it read, not the body, which keeps the answer to a 64
// MiB post small. /ignore never touches its body, leaving the framework to deal with the unread
// bytes.
std::shared_ptr<App> echo_app() {
  auto app = std::make_shared<App>();
  app->add_post("/echo", [](Request& req) -> Task<Response> {
    std::string body = co_await req.read_body();
    co_return Response::text(200, std::to_string(body.size()));
  });
  app->add_post("/ignore", [](Request&) -> Task<Response> { co_return Response::text(200, "no"); });
  return app;
}

TEST(Server, BodyOfExactly64MiBIsReadWholeAndOneByteMoreIs413) {
  TestServer server(echo_app());
  HttpClient client(server.port());
  // 64 * 1024 * 1024 = 67108864, the number the handler answers below. The limit itself is still
  // allowed; only the byte pushed on later goes past it.
  std::string body(kDefaultBodyLimit, 'x');
  auto ok = client.post("/echo", body, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "67108864");
  // The same connection is still usable.
  EXPECT_EQ(client.post("/echo", "abc", {{"Content-Type", "text/plain"}}).body, "3");

  // A connection of its own, so that what the refusal does to it cannot disturb the checks on the
  // first one.
  HttpClient over(server.port());
  body.push_back('y');
  auto too_big = over.post("/echo", body, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(too_big.status, 413);
}

TEST(Server, ChunkedBodyOverTheLimitIs413) {
  // The app's own limit of 1000 bytes takes the place of the default. A chunked request declares
  // no total, so the limit can only be noticed while the chunks are read.
  auto app = std::make_shared<App>(1000);
  app->add_post("/echo", [](Request& req) -> Task<Response> {
    co_return Response::text(200, std::to_string((co_await req.read_body()).size()));
  });
  TestServer server(app);
  HttpClient small(server.port());
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 3e8 is 1000, just at the limit, and 3e9 further down is 1001, one
  // byte past it.
  std::string ok = small.raw(head + "3e8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n",
                             std::chrono::milliseconds(500));
  // The blank line that ends the head has to be followed directly by "1000", so a number in some
  // header cannot satisfy the check.
  EXPECT_NE(ok.find("\r\n\r\n1000"), std::string::npos) << ok;
  HttpClient big(server.port());
  std::string refused = big.raw(head + "3e9\r\n" + std::string(1001, 'a') + "\r\n0\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
}

TEST(Server, UnreadBodiesAreDroppedOrEndTheConnection) {
  TestServer server(echo_app());
  // A small body nobody read: dropped, and the connection serves on.
  HttpClient small(server.port());
  // The next post on this connection works only if all 100000 unread bytes were taken off it
  // first. Otherwise the server would read the rest of the body as the next request line.
  EXPECT_EQ(small.post("/ignore", std::string(100000, 'z'), {{"Content-Type", "text/plain"}}).body,
            "no");
  EXPECT_EQ(small.post("/echo", "abcd", {{"Content-Type", "text/plain"}}).body, "4");
  // A large one: answered, then the connection ends.
  HttpClient large(server.port());
  // 3000000 unread bytes are past what the server is willing to drain. The handler's 200 still has
  // to arrive, with Connection: close telling the client not to reuse the connection.
  std::string reply =
      large.raw("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" +
                std::string(3000000, 'z'));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
}

TEST(Server, MalformedRequestsAre400AndHugeHeadersAre431) {
  TestServer server(echo_app());
  EXPECT_EQ(HttpClient(server.port()).raw("NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // The request line is well formed here, but its target does not begin with a slash, which is
  // refused with the same status.
  EXPECT_EQ(HttpClient(server.port())
                .raw("GET nopath HTTP/1.1\r\nHost: x\r\n\r\n")
                .rfind("HTTP/1.1 400", 0),
            0u);
  // The one field of 40000 bytes is too large for the head, and this gets its own status, 431,
  // rather than the 400 of a malformed request.
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n";
  EXPECT_EQ(HttpClient(server.port()).raw(huge).rfind("HTTP/1.1 431", 0), 0u);
}

// Builds a fresh folder for each test, with links that stay inside their tree and links that leave
// it. The file outside holds the word "secret", so a leak can be found by searching any reply for
// it.
class StaticTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "ui" / "sub");
    fs::create_directories(tmp / "outside");
    edge::testing::write_file(tmp / "ui" / "page.css", "body{}");
    edge::testing::write_file(tmp / "ui" / "sub" / "a <b>.txt", "hello");
    edge::testing::write_file(tmp / "outside" / "secret.txt", "secret");
    edge::testing::write_file(tmp / "video.mp4", "0123456789");
    fs::create_symlink(tmp / "outside" / "secret.txt", tmp / "ui" / "link_out.txt");
    fs::create_symlink(tmp / "ui" / "page.css", tmp / "ui" / "link_in.css");
    fs::create_directories(tmp / "content" / "pages");
    fs::create_symlink(tmp / "outside" / "secret.txt", tmp / "content" / "shared.txt");
    fs::create_symlink(tmp / "outside", tmp / "content" / "outside_dir");
    // A relative link is resolved from the folder that holds it, so this one leads from content/
    // up and into outside/, while "pages" below stays inside content/.
    fs::create_symlink("../outside/secret.txt", tmp / "content" / "relative_out.txt");
    fs::create_symlink("pages", tmp / "content" / "alias");
    fs::copy_file(tmp / "video.mp4", tmp / "content" / "v.mp4");
    edge::testing::write_file(tmp / "content" / "pages" / "p.html", "<p>");
    app = std::make_shared<App>();
    app->add_static("/ui", tmp / "ui", {.show_index = true});
    // The same folder as /ui under a second prefix. Any difference between the two in the tests
    // comes from the listing option or from the hook below, not from the files.
    app->add_static("/data", tmp / "ui", {.show_index = false});
    app->add_static("/user/Content", tmp / "content", {.show_index = false});
    // The folder tmp/intro is not created here. Without must_exist set to false this registration
    // would throw, as the test of the missing folder shows for another path.
    app->add_static("/user/Intro Videos", tmp / "intro", {}, /*must_exist=*/false);
    // Limited to paths under /ui/, so that the same file fetched through /data can show that the
    // header comes from this hook.
    app->on_response_prepare([](const Request& req, Response& resp) {
      if (req.path().rfind("/ui/", 0) == 0) resp.headers.set("Cache-Control", "no-store");
    });
  }
  // Declared before `app`, so it is destroyed after it: the folder outlasts the app that serves
  // from it.
  edge::testing::TempFolder tmp;
  std::shared_ptr<App> app;
};

TEST_F(StaticTrees, ListingSymlinksAndTraversal) {
  TestServer server(app);
  HttpClient c(server.port());
  auto index = c.get("/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"/ui/sub/\""), std::string::npos) << index.body;
  EXPECT_NE(index.body.find(">page.css<"), std::string::npos);
  auto sub = c.get("/ui/sub/");
  // The file name needs two different escapes: percent-encoding in the link ("<" as %3C) and HTML
  // entities in the visible text ("<" as &lt;).
  EXPECT_NE(sub.body.find("href=\"/ui/sub/a%20%3Cb%3E.txt\">a &lt;b&gt;.txt<"), std::string::npos)
      << sub.body;
  // The tree is registered without listings, so the folder itself is 403, with or without the
  // final slash, while files in it are still served.
  EXPECT_EQ(c.get("/data/").status, 403);
  EXPECT_EQ(c.get("/data/sub").status, 403);
  EXPECT_EQ(c.get("/data/page.css").body, "body{}");

  auto css = c.get("/ui/page.css");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("Cache-Control").value_or(""), "no-store");
  EXPECT_FALSE(c.get("/data/page.css").header("Cache-Control"));
  EXPECT_EQ(c.get("/ui/sub/a%20%3Cb%3E.txt").body, "hello");

  // A link is followed only when it ends inside its tree: to a file, to a
  // folder, absolute or relative.
  EXPECT_EQ(c.get("/ui/link_in.css").body, "body{}");
  EXPECT_EQ(c.get("/user/Content/alias/p.html").body, "<p>");
  for (const char* target :
       {"/ui/link_out.txt", "/user/Content/shared.txt", "/user/Content/outside_dir/secret.txt",
        "/user/Content/relative_out.txt"}) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 404) << target;
    // The status alone would not show a reply that refuses and still carries the file's contents.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
  // The request path itself never leaves a tree, and names a file by one
  // spelling only.
  for (const char* target :
       {"/ui/../outside/secret.txt", "/ui/%2e%2e/outside/secret.txt",
        "/user/Content/../outside/secret.txt", "/ui/sub/..%2F..%2Foutside/secret.txt",
        "/ui//page.css", "/ui/./page.css", "/ui/sub/./a%20%3Cb%3E.txt", "/ui/page.css/",
        "/ui/page.css%2f", "/ui/sub%2fa%20%3Cb%3E.txt", "/ui/sub%2Fa%20%3Cb%3E.txt",
        "/ui/sub//a%20%3Cb%3E.txt", "/data//page.css", "/data/page.css/"}) {
    // The targets fall in two groups, both answered 404: those that climb out with "..", plain or
    // percent-encoded, and those that name an existing file by another spelling, such as a doubled
    // slash, a "." segment, an encoded slash or a slash after the file name.
    auto r = c.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
  EXPECT_EQ(c.get("/ui/nothing.txt").status, 404);
  // %00 decodes to a zero byte, which ends a C string: passed on to the system, the path would
  // stop short of what was asked for.
  EXPECT_EQ(c.get("/ui/%00").status, 404);
}

// The folder appears while the server runs, and the same request then succeeds without a new
// registration, so its absence at the start must not be remembered.
TEST_F(StaticTrees, MissingFolderServesNothingUntilItExists) {
  TestServer server(app);
  HttpClient c(server.port());
  EXPECT_EQ(c.get("/user/Intro%20Videos/a.mp4").status, 404);
  fs::create_directories(tmp / "intro");
  edge::testing::write_file(tmp / "intro" / "a.mp4", "movie");
  EXPECT_EQ(c.get("/user/Intro%20Videos/a.mp4").body, "movie");
  // With the default options a missing folder is an error at registration, before any request.
  EXPECT_THROW(App().add_static("/x", tmp / "absent", {}), std::invalid_argument);
}

TEST_F(StaticTrees, RangesHeadAndConditionalRequests) {
  TestServer server(app);
  HttpClient c(server.port());
  // The file holds the ten digits 0 to 9, so each byte equals its offset. Both ends of a range
  // count: 2-5 is the four bytes "2345". The forms -3 (the last three) and 7- (from 7 to the end)
  // both give "789", and 20- begins past the end, so it is 416.
  auto part = c.get("/user/Content/v.mp4", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.header("Content-Range").value_or(""), "bytes 2-5/10");
  EXPECT_EQ(c.get("/user/Content/v.mp4", {{"Range", "bytes=-3"}}).body, "789");
  EXPECT_EQ(c.get("/user/Content/v.mp4", {{"Range", "bytes=7-"}}).body, "789");
  EXPECT_EQ(c.get("/user/Content/v.mp4", {{"Range", "bytes=20-"}}).status, 416);
  auto whole = c.get("/user/Content/v.mp4");
  EXPECT_EQ(whole.header("Content-Type").value_or(""), "video/mp4");
  // A HEAD answer states the length the GET would have, 10, but sends no body.
  auto head = c.request("HEAD", "/user/Content/v.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length").value_or(""), "10");
  EXPECT_TRUE(head.body.empty());
  // Sends the server's own Last-Modified back to it. The file has not changed since that time, so
  // the answer is 304.
  auto again = c.get("/user/Content/v.mp4",
                     {{"If-Modified-Since", whole.header("Last-Modified").value_or("")}});
  EXPECT_EQ(again.status, 304);
}

TEST(Server, StreamedResponsesAreChunkedAndSeeTheClientGo) {
  auto writes_failed = std::make_shared<std::atomic<int>>(0);
  auto app = std::make_shared<App>();
  app->add_get("/stream", [writes_failed](Request& req) -> Task<Response> {
    Response resp(200);
    resp.headers.set("Content-Type", "text/plain");
    if (!co_await resp.prepare(req)) co_return resp;
    for (int i = 0;; ++i) {
      // The loop has no end of its own. A false from write() is the only sign that the client has
      // gone, and without this return the handler would run on.
      if (!co_await resp.write("part " + std::to_string(i) + "\n")) {
        ++*writes_failed;
        co_return resp;
      }
      // Gives the loop back between parts, so that other connections are served and the client's
      // close can be noticed.
      co_await sleep(std::chrono::milliseconds(5));
    }
  });
  app->add_get("/short", [](Request& req) -> Task<Response> {
    Response resp(200);
    co_await resp.prepare(req);
    co_await resp.write("one ");
    co_await resp.write("two");
    co_return resp;
  });
  TestServer server(app);
  {
    StreamReader s(server.port(), "/stream");
    EXPECT_EQ(s.header("Transfer-Encoding").value_or(""), "chunked");
    EXPECT_TRUE(s.read_until_count("\n", 3, std::chrono::seconds(5)));
    EXPECT_EQ(s.body().rfind("part 0\npart 1\npart 2\n", 0), 0u);
    s.close();
  }
  // The server learns of the close only through a later write, so the count is polled, for at most
  // 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && writes_failed->load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one: the handler must stop at the first failed write and not try again.
  EXPECT_EQ(writes_failed->load(), 1);
  // The handler's return ends the chunked body; the connection stays usable.
  HttpClient c(server.port());
  // The second request on the same connection would fail if the first answer had not been ended
  // properly, since the client would still be waiting for more chunks.
  EXPECT_EQ(c.get("/short").body, "one two");
  EXPECT_EQ(c.get("/short").body, "one two");
  // HTTP/1.0 has no chunks: the body ends with the connection.
  std::string old = HttpClient(server.port()).raw("GET /short HTTP/1.0\r\n\r\n");
  // "one two" is seven characters. Nothing may follow it, neither a chunk size nor a closing
  // chunk.
  EXPECT_EQ(old.substr(old.size() - 7), "one two") << old;
  EXPECT_EQ(old.find("chunked"), std::string::npos);
}

TEST(Server, HooksRunInOrderAndStopIsGraceful) {
  // Filled by hooks and handlers while the server runs and read here only after stop() has
  // returned, which is why it has no lock.
  auto events = std::make_shared<std::vector<std::string>>();
  auto app = std::make_shared<App>();
  app->on_startup([events](App&) -> Task<void> {
    events->push_back("startup");
    co_return;
  });
  app->on_shutdown([events](App&) -> Task<void> {
    events->push_back("shutdown");
    co_return;
  });
  app->on_cleanup([events](App&) -> Task<void> {
    events->push_back("cleanup");
    co_return;
  });
  app->add_get("/stream", [events](Request& req) -> Task<Response> {
    Response resp(200);
    co_await resp.prepare(req);
    try {
      while (true) co_await sleep(std::chrono::seconds(1));
    } catch (...) {
      // Stopping reaches the sleeping handler as an exception out of its co_await. It is noted and
      // thrown on, so that the coroutine still ends as cancelled.
      events->push_back("stream cancelled");
      throw;
    }
  });
  app->add_get("/ws", [events](Request& req) -> Task<Response> {
    auto ws = co_await WebSocket::accept(req);
    for (;;) {
      auto message = co_await ws->receive();
      // An empty result means that the socket is closed. The handler then ends normally, without
      // an exception, unlike the stream above.
      if (!message) break;
    }
    events->push_back("websocket closed");
    Response r(101);
    r.mark_upgraded();
    co_return r;
  });
  auto server = std::make_unique<TestServer>(app);
  StreamReader stream(server->port(), "/stream");
  testing::WsClient ws(server->port());
  // A kept-alive connection with no request under way. It stays open across the stop, which must
  // not wait for it to go idle or time out.
  HttpClient idle(server->port());
  EXPECT_EQ(idle.get("/nothing").status, 404);
  // The client reads, as a browser would, so it answers the close at once.
  std::thread reader([&] { EXPECT_FALSE(ws.read(std::chrono::seconds(5))); });
  auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The reader thread uses `ws` until it ends, so the close reason is read only after the join.
  reader.join();
  // 1001 is the WebSocket code for "going away", which a server sends when it shuts down.
  EXPECT_EQ(ws.stream().reason().code, 1001);
  // An ASSERT, because the lines below index into the vector. The five are startup, shutdown, the
  // two handlers' entries and cleanup. The order of the two handlers is not fixed, so they are
  // searched for rather than indexed.
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ((*events)[0], "startup");
  EXPECT_EQ((*events)[1], "shutdown");
  EXPECT_EQ(events->back(), "cleanup");
  EXPECT_NE(std::find(events->begin(), events->end(), "stream cancelled"), events->end());
  EXPECT_NE(std::find(events->begin(), events->end(), "websocket closed"), events->end());
}

TEST(Server, ProgramsItStartsKeepNoneOfItsSockets) {
  auto app = std::make_shared<App>();
  app->add_get("/", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  auto server = std::make_unique<TestServer>(app);
  const unsigned short port = server->port();
  HttpClient client(port);
  EXPECT_EQ(client.get("/").status, 200);
  // A child started while the server listens and holds a connection, as the
  // browser windows are.
  pid_t child = 0;
  // The sleep itself, not a shell around it: a shell's own child would
  // outlive the kill below and hold the test's output open for its 30 s.
  char sleep_path[] = "/bin/sleep", seconds[] = "30";
  // posix_spawn wants an array of writable strings that ends in a null pointer, hence the char
  // arrays in place of literals.
  char* argv[] = {sleep_path, seconds, nullptr};
  // With no file actions and no attributes given, the child inherits every descriptor that is not
  // marked close-on-exec. That makes it a test of how the server opens its sockets.
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // The server stops while the child still runs. A copy of the listener in the child would keep
  // the port open beyond this point.
  server->stop();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  // Uses the form with an error code, because failure is the expected result. If a copy of the
  // listener were left, the kernel would complete this connect and `ec` would be clear.
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused) << "the child kept the listener";
  ::kill(child, SIGKILL);
  // Collects the killed child, so that it does not stay behind as a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Marks the moment the loop's I/O context destroys its services (what was
// still queued there has been dropped by then).
struct ContextWatch : boost::asio::execution_context::service {
  using key_type = ContextWatch;
  // Asio finds a service by the address of this static id, so the type needs one of its own.
  static inline boost::asio::execution_context::id id;
  ContextWatch(boost::asio::execution_context& ctx, std::shared_ptr<std::atomic<bool>> gone)
      : service(ctx), gone(std::move(gone)) {}
  // The flag is set here and not in shutdown(): a context first shuts down all its services,
  // dropping queued handlers as it does, and only then destroys them. Set any earlier, it would
  // count objects that such handlers still rightly held.
  ~ContextWatch() override { *gone = true; }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> gone;
};

// Stands for what an application keeps of the loop (a child's pipe, a timer):
// it must be destroyed while the context that owns those objects exists.
struct LoopObject {
  // Two shared counters rather than members of the test, as the object may be destroyed at any
  // point of the teardown, from the app or from a dropped coroutine.
  LoopObject(boost::asio::io_context& io, std::shared_ptr<std::atomic<bool>> context_gone,
             std::shared_ptr<std::atomic<int>> destroyed_after)
      : timer(io),
        context_gone(std::move(context_gone)),
        destroyed_after(std::move(destroyed_after)) {}
  // The timer member is destroyed right after this body and reaches into its context to do so.
  // With the context gone that would touch freed memory, so the test counts such a case.
  ~LoopObject() {
    if (*context_gone) ++*destroyed_after;
  }
  boost::asio::steady_timer timer;
  std::shared_ptr<std::atomic<bool>> context_gone;
  std::shared_ptr<std::atomic<int>> destroyed_after;
};

TEST(Server, TheApplicationGoesBeforeTheLoopItUsed) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto destroyed_after = std::make_shared<std::atomic<int>>(0);
  // The same order has to hold for both ways a server ends: stopped by its owner, and stopped by a
  // signal.
  for (bool through_signal : {false, true}) {
    *gone = false;
    auto factory = [gone, destroyed_after](Loop& loop) -> Task<std::shared_ptr<App>> {
      // The context takes ownership of the service, so the watch is destroyed together with it and
      // needs no cleanup here.
      boost::asio::make_service<ContextWatch>(loop.context(), gone);
      auto app = std::make_shared<App>();
      // Held twice, by the handler in the app and by the waiting coroutine. It goes only when the
      // later of the two lets go, which is the coroutine.
      auto held = std::make_shared<LoopObject>(loop.context(), gone, destroyed_after);
      app->add_get("/held", [held](Request&) -> Task<Response> { co_return Response(); });
      // A task left waiting on the loop that holds what the application
      // holds: it is dropped with the loop, after the application.
      boost::asio::co_spawn(
          loop.executor(),
          [held]() -> Task<void> {
            // An hour never passes in the test, so the wait can only end by the loop being torn
            // down.
            held->timer.expires_after(std::chrono::hours(1));
            co_await held->timer.async_wait(boost::asio::use_awaitable);
          },
          boost::asio::detached);
      co_return app;
    };
    // In the signal branch the signals have to be held before the raise, since SIGTERM would by
    // default end the test program itself. In both branches the server is gone by the closing
    // brace, so the checks below see a finished teardown.
    if (!through_signal) {
      TestServer server(factory);
      EXPECT_EQ(HttpClient(server.port()).get("/nothing").status, 404);
    } else {
      // A stop signal that came before the server ran stops it once it has
      // started.
      hold_stop_signals();
      ::raise(SIGTERM);
      ServerOptions options;
      // Port 0 lets the system choose a free one.
      options.port = 0;
      options.notice = [](const std::string&) {};
      Server(factory, options).run();
    }
    EXPECT_TRUE(*gone);
    EXPECT_EQ(destroyed_after->load(), 0) << (through_signal ? "after a signal" : "after stop");
  }
  // The signal raised above was used up by run(). One left pending would stop the next server in
  // this process that handles signals.
  EXPECT_EQ(take_stop_signal(), 0);
}

TEST(Server, FailuresOfFactoryStartupAndBindReachTheCaller) {
  auto failing_factory = [](Loop&) -> Task<std::shared_ptr<App>> {
    // The co_return after the throw makes the lambda a coroutine, so the failure comes out of the
    // awaited factory and not out of the call that creates the task.
    throw std::runtime_error("factory failed");
    co_return nullptr;
  };
  // The inner try checks the message and throws on, as EXPECT_THROW checks only the type. Together
  // they show that the exception arrives unchanged.
  EXPECT_THROW(
      {
        try {
          TestServer s(failing_factory);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "factory failed");
          throw;
        }
      },
      std::runtime_error);
  auto app = std::make_shared<App>();
  app->on_startup([](App&) -> Task<void> {
    throw std::invalid_argument("bad startup_mode");
    co_return;
  });
  // Its type is kept as well: invalid_argument is not a runtime_error, so wrapping it in one would
  // fail here.
  EXPECT_THROW(TestServer s(app), std::invalid_argument);

  // Keeps a port in use until the end of the test, so that the second server's bind to the same
  // port must fail.
  TestServer holder(echo_app());
  ServerOptions taken;
  taken.port = holder.port();
  taken.handle_signals = false;
  taken.notice = [](const std::string&) {};
  Server second([](Loop&) -> Task<std::shared_ptr<App>> { co_return std::make_shared<App>(); },
                taken);
  // The bind happens in run(), not in the constructor, so this is where the error reaches the
  // caller.
  EXPECT_THROW(second.run(), boost::system::system_error);
}

TEST(Server, WorkerPoolRunsBlockingWorkOffTheLoop) {
  auto app = std::make_shared<App>();
  app->add_get("/work", [](Request& req) -> Task<Response> {
    // A handler runs on the loop's thread, so this is the thread the blocking work must not use.
    auto loop_thread = std::this_thread::get_id();
    auto worker_thread =
        co_await req.app()->loop()->run_blocking([] { return std::this_thread::get_id(); });
    bool threw = false;
    try {
      // Thrown on a worker, yet caught here: the exception is carried back and thrown again where
      // the result is awaited.
      co_await req.app()->loop()->run_blocking([] { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return Response::text(
        200, std::string(worker_thread != loop_thread ? "off" : "on") + (threw ? " threw" : ""));
  });
  TestServer server(app);
  EXPECT_EQ(HttpClient(server.port()).get("/work").body, "off threw");
}

TEST(Server, PostsAfterTheLoopClosedAreDropped) {
  // Lives outside the server's scope, so that it can be used once the loop behind it has closed.
  std::optional<Poster> poster;
  auto app = std::make_shared<App>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    TestServer server([&](Loop& loop) -> Task<std::shared_ptr<App>> {
      poster = loop.poster();
      co_return app;
    });
    // A true result says only that the post was accepted. The work runs later on the loop, hence
    // the wait of up to 100 * 5 ms below.
    EXPECT_TRUE(poster->post([ran] { ++*ran; }));
    for (int i = 0; i < 100 && ran->load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(ran->load(), 1);
  EXPECT_TRUE(poster->closed());
  // The refusal is reported by the result and not by an exception, and the count stays at 1
  // because the function is never run.
  EXPECT_FALSE(poster->post([ran] { ++*ran; }));
  EXPECT_EQ(ran->load(), 1);
}

TEST(Server, CookiesStateAndTheAccessLog) {
  // Declared before the server, so it is installed before the first log line and removed only
  // after the server has been destroyed.
  LogCapture log;
  auto app = std::make_shared<App>();
  auto count = std::make_shared<int>(0);
  app->add_get("/visit", [count](Request& req) -> Task<Response> {
    int& n = *count;
    ++n;
    Response r = Response::text(200, req.cookie("seen").value_or("new") + " " + std::to_string(n));
    Cookie c;
    c.name = "seen";
    c.value = "yes";
    c.http_only = true;
    r.set_cookie(c);
    co_return r;
  });
  TestServer server(app);
  HttpClient c(server.port());
  auto first = c.get("/visit", {{"User-Agent", "tester"}});
  EXPECT_EQ(first.body, "new 1");
  EXPECT_EQ(first.header("Set-Cookie").value_or(""), "seen=yes; HttpOnly; Path=/");
  // The cookie is passed by hand, and the count of 2 shows that it is the same handler state as in
  // the first request.
  EXPECT_EQ(c.get("/visit", {{"Cookie", "seen=yes"}}).body, "yes 2");
  // Stopping first makes sure that the access lines have been written before they are searched.
  server.stop();
  // After the status comes the size of the body: "new 1" is 5 bytes. The "-" stands for a Referer
  // that was not sent, and the last field is the User-Agent given above.
  EXPECT_TRUE(log.has("web.access: 127.0.0.1 \"GET /visit HTTP/1.1\" 200 5 \"-\" \"tester\""));
}

}  // namespace
}  // namespace web
