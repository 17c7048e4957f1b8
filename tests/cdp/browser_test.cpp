// The launcher, contexts and pages against the real headless Chromium and a
// page served by the test.
#include "cdp/browser.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "cdp/errors.h"
#include "tests/testing/asio_run.h"
#include "tests/testing/chromium.h"
#include "tests/testing/http_server.h"

namespace {

namespace asio = boost::asio;
using cdp::json;
using edge::testing::run_coro;

// Compares the whole list, so the order of the switches is fixed here as well as their presence.
// The third argument decides whether --no-sandbox appears.
TEST(LauncherSwitches, PipeProfileQuietStartAndRoot) {
  cdp::LaunchOptions o;
  o.headless = true;
  o.startup_window = false;
  o.ignore_default_args = {"--disable-extensions"};
  auto s = cdp::launcher_switches(o, "/tmp/p", true);
  EXPECT_EQ(s, (std::vector<std::string>{"--remote-debugging-pipe", "--user-data-dir=/tmp/p",
                                         "--no-first-run", "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--no-sandbox", "--headless", "--no-startup-window"}));
  auto plain = cdp::launcher_switches(cdp::LaunchOptions{}, "/p", false);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--no-sandbox"), 0);
  // The default list does contain this switch, which proves that ignore_default_args took it out
  // of the first list.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--disable-extensions"), 1);
}

// The launch error must come out of the coroutine through run_coro and name the path that was
// tried.
TEST(Launcher, MissingProgramIsALaunchError) {
  asio::io_context io;
  auto o = edge::testing::headless_options();
  o.executable = "/nonexistent/chromium";
  try {
    run_coro(io, cdp::Browser::launch(io.get_executor(), o));
    FAIL() << "launched";
  } catch (const cdp::LaunchError& e) {
    EXPECT_NE(std::string(e.what()).find("Chromium not found (/nonexistent/chromium)"),
              std::string::npos);
  }
}

// Gives each test its own browser, event loop and server. io is declared first and so destroyed
// last, after the browser that was launched on its executor.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_CHROMIUM();
    browser =
        run_coro(io, cdp::Browser::launch(io.get_executor(), edge::testing::headless_options()));
  }
  void TearDown() override {
    // browser is null when the launch threw in SetUp or when the test has already closed and reset
    // it.
    if (browser) run_coro(io, browser->close());
  }
  asio::io_context io;
  edge::testing::HttpServer server;
  std::shared_ptr<cdp::Browser> browser;
};

// The inner page is served under the host name localhost to give the iframe an origin of its own,
// so the init script has to reach a frame outside the top page's origin.
TEST_F(BrowserTest, InitScriptsRunInEveryFrameAlsoAcrossOrigins) {
  server.page("/top.html", "<html><body><iframe id=f src='" +
                               server.url("/inner.html", "localhost") +
                               "'></iframe></body></html>");
  server.page("/inner.html", "<html><body>inner</body></html>");
  auto ctx = run_coro(io, browser->new_context());
  // One script plays both parts: in the iframe it posts its origin to the top window, and in the
  // top window it collects what arrives.
  run_coro(io, ctx->add_init_script(
                   "window.__seen = window.__seen || [];"
                   "if (window !== window.top) window.top.postMessage(location.origin, '*');"
                   "else addEventListener('message', e => window.__seen.push(e.data));"));
  auto page = run_coro(io, ctx->new_page());
  run_coro(io, page->navigate(server.url("/top.html")));
  json seen;
  // The message may arrive after navigate returns, so the test polls up to 100 times with 20 ms
  // between tries, about two seconds.
  for (int i = 0; i < 100; ++i) {
    seen = run_coro(io, page->evaluate("window.__seen"));
    if (!seen.empty()) break;
    edge::testing::run_for(io, std::chrono::milliseconds(20));
  }
  // Exactly one entry means the script ran once in the iframe and the top window did not report
  // itself.
  EXPECT_EQ(seen, json::array({server.url("", "localhost")}));
  EXPECT_EQ(run_coro(io, page->call("(a) => a.x * 2", json{{"x", 21}})), 42);
  EXPECT_THROW(run_coro(io, page->evaluate("nope()")), cdp::PageError);
}

TEST_F(BrowserTest, FailedNavigationNamesTheNetError) {
  auto page = run_coro(io, browser->default_context()->new_page());
  // Nothing is expected to listen on this port, so the connection is refused at once and no server
  // is needed.
  std::string url = "http://127.0.0.1:" + std::to_string(edge::testing::dead_port()) + "/x";
  try {
    run_coro(io, page->navigate(url));
    FAIL() << "loaded";
  } catch (const cdp::PageError& e) {
    EXPECT_EQ(e.what(), "net::ERR_CONNECTION_REFUSED at " + url);
  }
}

// The process dies without a close request, so the connection has to notice the loss by itself and
// pass it on to the context and the page.
TEST_F(BrowserTest, KilledBrowserClosesPagesAndIsReaped) {
  auto ctx = run_coro(io, browser->new_context());
  auto page = run_coro(io, ctx->new_page());
  int page_closes = 0, ctx_closes = 0;
  page->on_close([&] { ++page_closes; });
  ctx->on_close([&] { ++ctx_closes; });
  auto process = browser->process();
  process->kill();
  auto code = run_coro(io, process->wait(process::seconds(10)));
  ASSERT_TRUE(code.has_value());
  // Death by a signal is reported as the negated signal number, so SIGKILL, 9, gives -9.
  EXPECT_EQ(*code, -9);
  // The process can be reaped before the loop has seen the end of the pipe, so this allows up to
  // 50 steps of 20 ms.
  for (int i = 0; i < 50 && !browser->connection()->closed(); ++i) {
    edge::testing::run_for(io, std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(browser->connection()->closed());
  // Both handlers must run once, not once for the page and again for its context.
  EXPECT_EQ(page_closes, 1);
  EXPECT_EQ(ctx_closes, 1);
  EXPECT_THROW(run_coro(io, page->evaluate("1")), cdp::ClosedError);
}

TEST_F(BrowserTest, CloseEndsAndReapsTheProcess) {
  auto process = browser->process();
  run_coro(io, browser->close());
  // Checked with no further wait: close() may not return before the process has ended and its exit
  // code has been collected.
  EXPECT_FALSE(process->running());
  EXPECT_TRUE(process->exit_code().has_value());
  // Leaves TearDown nothing to close a second time.
  browser.reset();
}

}  // namespace
