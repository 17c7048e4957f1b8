// Route resolution: fixed paths first, then patterns and static trees in the
// order they were registered; 404, 405 and HEAD.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "web/app.h"

namespace web {
namespace {

Handler answer(std::string text) {
  // The coroutine reads `text` through the closure, so the stored Handler has to outlive the task
  // it returned. Here the App holds it until `run` is done.
  return [text](Request& req) -> Task<Response> {
    std::string body = text;
    for (const auto& [k, v] : req.match_info()) body += " " + k + "=" + v;
    co_return Response::text(200, body);
  };
}

// Takes one request through the whole app without a socket or a server. `req` lives in this frame
// and the coroutine refers to it, which holds because io.run() returns only once the coroutine has
// ended.
Response run(App& app, const std::string& method, const std::string& target) {
  boost::asio::io_context io;
  Request req = Request::make(method, target, {});
  // Nothing runs until io.run(), and this thread is the one that runs it, so f.get() before it
  // would wait forever. An exception that leaves handle() is kept in the future and thrown again
  // by get().
  auto f = boost::asio::co_spawn(io, app.handle(req), boost::asio::use_future);
  io.run();
  return f.get();
}

// The fixed routes are registered last on purpose: /api/themes/list also fits {theme_id}, and
// /ui/kiosk.html also falls under the static tree, yet the fixed answers are expected.
TEST(Router, FixedPathsBeatPatternsAndTreesWhateverTheOrder) {
  App app;
  app.add_get("/api/themes/{theme_id}", answer("theme"));
  app.add_get("/api/themes/{theme_id}/fonts/{filename}", answer("font"));
  app.add_static("/ui", QM_SOURCE_DIR "/web", {});
  app.add_get("/api/themes/list", answer("list"));
  app.add_get("/ui/kiosk.html", answer("kiosk page"));
  // Fits /api/themes/list too, but only /api/other/list gets here, as no fixed path and no earlier
  // pattern takes it.
  app.add_get("/api/{anything}/list", answer("late pattern"));

  // The rows that end in 404 show that a placeholder needs at least one character: neither
  // /api/themes/ nor /api/themes//fonts/a may match with an empty theme_id. The row with %20 shows
  // that captures arrive decoded.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/api/themes/list", "list", 200},
      {"GET", "/api/themes/neon", "theme theme_id=neon", 200},
      {"GET", "/api/themes/neon%20blue", "theme theme_id=neon blue", 200},
      {"GET", "/api/themes/neon/fonts/a.woff2", "font filename=a.woff2 theme_id=neon", 200},
      {"GET", "/ui/kiosk.html", "kiosk page", 200},
      {"GET", "/ui/kiosk.html?x=1", "kiosk page", 200},
      {"GET", "/api/other/list", "late pattern anything=other", 200},
      {"GET", "/api/themes/", "", 404},
      {"GET", "/api/themes//fonts/a", "", 404},
      {"GET", "/nowhere", "", 404},
  };
  for (const auto& c : cases) {
    Response r = run(app, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The body is compared only for a 200, as the empty body in the 404 rows is a filler and not
    // an expectation.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

// Both patterns fit /a/1. The name in the answer, x and not y, shows that the first one captured
// it as well as answered.
TEST(Router, PatternsAnswerInRegistrationOrder) {
  App app;
  app.add_get("/a/{x}", answer("first"));
  app.add_get("/a/{y}", answer("second"));
  EXPECT_EQ(run(app, "GET", "/a/1").body, "first x=1");
}

// Allow lists what the path does take, and a GET route counts for HEAD as well, though nothing
// registers HEAD: hence "GET, HEAD" for /api/status but "POST" alone for /api/ptz/home.
TEST(Router, WrongMethodIs405WithAllowAndHeadFollowsGet) {
  App app;
  app.add_post("/api/ptz/home", answer("home"));
  app.add_get("/api/status", answer("status"));
  Response r = run(app, "GET", "/api/ptz/home");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("Allow").value_or(""), "POST");
  EXPECT_EQ(run(app, "HEAD", "/api/status").status, 200);
  Response p = run(app, "POST", "/api/status");
  EXPECT_EQ(p.status, 405);
  EXPECT_EQ(p.headers.get("Allow").value_or(""), "GET, HEAD");
}

TEST(Router, MiddlewareWrapsEveryRequestInOrderAndHandlerErrorsBecomeAnswers) {
  App app;
  std::vector<std::string> seen;
  // Added first, so it is the outermost: it sees the request before the inner one and the response
  // after it.
  app.add_middleware([&](Request& r, const Handler& next) -> Task<Response> {
    seen.push_back("outer " + r.path());
    Response resp = co_await next(r);
    resp.headers.set("X-Outer", "1");
    co_return resp;
  });
  app.add_middleware([&](Request& r, const Handler& next) -> Task<Response> {
    seen.push_back("inner " + r.path());
    co_return co_await next(r);
  });
  // The co_return that is never reached makes this lambda a coroutine. Without it the throw would
  // leave the plain call instead of surfacing where the task is awaited.
  app.add_get("/boom", [](Request&) -> Task<Response> {
    throw std::runtime_error("kaput");
    co_return Response();
  });
  app.add_get("/teapot", [](Request&) -> Task<Response> {
    throw HttpError(418, "short and stout");
    co_return Response();
  });
  // No route fits /missing, yet `seen` below expects both middlewares to have run for it: the 404
  // is made inside the chain.
  EXPECT_EQ(run(app, "GET", "/missing").status, 404);
  EXPECT_EQ(run(app, "GET", "/boom").status, 500);
  Response t = run(app, "GET", "/teapot");
  EXPECT_EQ(t.status, 418);
  EXPECT_EQ(t.body, "short and stout");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer /missing", "inner /missing", "outer /boom",
                                            "inner /boom", "outer /teapot", "inner /teapot"}));
  // The app has handled requests by now, and adding a middleware at this point is expected to
  // throw.
  EXPECT_THROW(app.add_middleware([](Request& r, const Handler& n) { return n(r); }),
               std::logic_error);
}

// A plus sign differs by place: in the path %2B becomes "+", while in the query a bare "+" becomes
// a blank, so x=a+b reads "a b". Of two values for `mode` the first is returned, and `flag`
// without "=" is present but empty, which value_or("none") tells from absent.
TEST(Router, RequestTargetsDecodeAndQueriesKeepOrder) {
  Request r =
      Request::make("GET", "/user/Intro%20Videos/a%2Bb.mp4?mode=raw&mode=clean&x=a+b&flag", {});
  EXPECT_EQ(r.path(), "/user/Intro Videos/a+b.mp4");
  EXPECT_EQ(r.query_value("mode").value_or(""), "raw");
  EXPECT_EQ(r.query_value("x").value_or(""), "a b");
  EXPECT_EQ(r.query_value("flag").value_or("none"), "");
  EXPECT_FALSE(r.query_value("absent"));
  EXPECT_THROW(Request::make("GET", "no-slash", {}), HttpError);
}

// Blanks go from inside the type too, not just from its ends: " application / json ;x" becomes
// "application/json". A request without the field has the empty type.
TEST(Router, MediaTypeDropsParametersBlanksAndCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {" application / json ;x", "application/json"},
      {"text/plain", "text/plain"},
  };
  for (const auto& [sent, type] : cases) {
    Headers h;
    h.set("Content-Type", sent);
    EXPECT_EQ(Request::make("POST", "/", h).media_type(), type) << sent;
  }
  EXPECT_EQ(Request::make("POST", "/", {}).media_type(), "");
}

TEST(Cookies, ParseAndWrite) {
  // One header with the awkward cases: a repeated name keeps its first value (a is "1", not "2"),
  // quotes around a value are dropped, blanks around name and value are trimmed, and a pair with
  // an empty name is left out.
  auto c = parse_cookie_header("a=1; qm_session=\"tok\"; a=2;bad; =x; b = two ");
  EXPECT_EQ(c.at("a"), "1");
  EXPECT_EQ(c.at("qm_session"), "tok");
  EXPECT_EQ(c.at("b"), "two");
  EXPECT_EQ(c.count(""), 0u);
  Cookie s;
  s.name = "qm_session";
  s.value = "abc";
  s.max_age = 3600;
  s.http_only = true;
  s.same_site = "Strict";
  EXPECT_EQ(s.header_value(), "qm_session=abc; HttpOnly; Max-Age=3600; Path=/; SameSite=Strict");
  Response r;
  // Deleting sends a cookie of the same name with an empty value that has already expired. The
  // browser matches it by path as well, so Path=/ has to agree with the cookie that was set.
  r.delete_cookie("qm_session");
  EXPECT_EQ(r.cookies().at(0).header_value(),
            "qm_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
}

}  // namespace
}  // namespace web
