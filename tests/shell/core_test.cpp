// The shell's core against a fake engine: every reply and error text of the
// protocol, the marks, the console convention, the quit paths, shots and
// frame statistics.
#include "shell/core.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/scripts.h"
#include "tests/testing/temp_folder.h"

namespace {

using shell::json;

// Keeps the shell's output lines in memory. take() hands over what has gathered and leaves the
// list empty, so an assertion sees only the lines written since the last take().
struct Lines : shell::LineWriter {
  void write_line(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

// Plays the browser engine without one. Each callback runs before the method returns, so the reply
// to a command is in the output by the time on_input_line is back. Actions leave a short text in
// calls, which the tests compare in order.
struct FakeEngine : shell::Engine {
  bool browser = true, window = true;
  shell::ViewSize view{1920, 1080};
  // The numbers are two corners, not a corner and a size: the bounds reply gives width 1380 - 100
  // = 1280 and height 770 - 50 = 720.
  std::optional<shell::WindowPlacement> place = shell::WindowPlacement{100, 50, 1380, 770};
  bool front = true;
  std::vector<std::string> calls;

  void create_browser(const std::string& url) override { calls.push_back("create " + url); }
  bool has_browser() const override { return browser; }
  bool has_window() const override { return window; }
  void view_size(std::function<void(shell::ViewSize)> done) override { done(view); }
  void load_url(const std::string& url) override { calls.push_back("load " + url); }
  void mouse_move(int x, int y, shell::Done done) override {
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    done();
  }
  void mouse_click(int x, int y, shell::Done done) override {
    calls.push_back("click " + std::to_string(x) + "," + std::to_string(y));
    done();
  }
  void key_press(const shell::GestureKey& key, shell::Done done) override {
    calls.push_back(std::string("key ") + key.dom_key);
    done();
  }
  void execute_js(const std::string& js, const std::string& url) override {
    calls.push_back("js " + url + " " + js);
  }
  void placement(std::function<void(std::optional<shell::WindowPlacement>)> done) override {
    done(place);
  }
  void show(shell::ShowCommand c, shell::Done done) override {
    calls.push_back(c == shell::ShowCommand::minimize ? "minimize" : "restore");
    done();
  }
  void bring_to_front(std::function<void(bool)> done) override { done(front); }
  // After this has_browser() answers no at once. on_before_close is not called from here; a test
  // calls it by hand when it wants the end of the close.
  void close_browser(bool force) override {
    calls.push_back(force ? "close force" : "close");
    browser = false;
  }
  void invalidate_view() override { calls.push_back("invalidate"); }
  void quit_message_loop() override { calls.push_back("quit loop"); }
};

shell::Options base_options() {
  shell::Options o;
  o.mode = shell::Mode::window;
  o.url = "http://127.0.0.1/x";
  o.cache = "/tmp/c";
  return o;
}

// One shell core wired to the fakes. core must stay the last member: it is built with engine and
// out, and its platform functions reach now and delayed, so these must be alive before it and
// after it. The lambdas hold this, so a Fixture must stay where it was built.
struct Fixture {
  explicit Fixture(shell::Options o = base_options()) : core(o, engine, out, platform(), 4242) {}
  shell::Platform platform() {
    shell::Platform p;
    // Runs the task inside the call, so post_quit shows its effect on the engine when it returns.
    p.post_ui = [](std::function<void()> f) { f(); };
    // Keeps the delay and the task instead of waiting; a test reads the milliseconds and runs the
    // task itself.
    p.post_ui_delayed = [this](int ms, std::function<void()> f) {
      delayed.emplace_back(ms, std::move(f));
    };
    p.now_ms = [this] { return now; };
    return p;
  }
  // Feeds one input line and gives back the last line it produced, dropping earlier ones. An empty
  // result means that no reply has been written, as for a shot that waits for a paint.
  std::string send(const std::string& line) {
    core.on_input_line(line);
    auto l = out.take();
    return l.empty() ? "" : l.back();
  }
  FakeEngine engine;
  Lines out;
  std::uint64_t now = 1;
  std::vector<std::pair<int, std::function<void()>>> delayed;
  shell::ShellCore core;
};

TEST(ShellProtocol, RepliesAndErrorTexts) {
  // Replies are compared as whole text, so field order counts too. A missing or negative id is
  // left out of the reply, and a line that is no JSON object gets an error without one.
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"hello", R"({"ok":false,"error":"not a JSON object"})"},
      {"[1,2]", R"({"ok":false,"error":"not a JSON object"})"},
      {"5", R"({"ok":false,"error":"not a JSON object"})"},
      {R"({"op":"ping"})", R"({"ok":true,"loaded":false})"},
      {R"({"id":-5,"op":"ping"})", R"({"ok":true,"loaded":false})"},
      {R"({"id":1,"op":"move","x":0.5,"y":0.5})", R"({"id":1,"ok":true,"x":960,"y":540})"},
      {R"({"id":2,"op":"move","x":1.0,"y":1.0})", R"({"id":2,"ok":true,"x":1919,"y":1079})"},
      {R"({"id":3,"op":"click","x":-0.2,"y":2})", R"({"id":3,"ok":true,"x":0,"y":1079})"},
      {R"({"id":4,"op":"move","x":2,"y":"a"})", R"({"id":4,"ok":true,"x":1919,"y":0})"},
      {R"({"id":5,"op":"gesture","action":"swipe"})",
       R"({"id":5,"ok":false,"error":"unknown gesture action: swipe"})"},
      {R"({"id":6,"op":"gesture"})", R"({"id":6,"ok":false,"error":"unknown gesture action: "})"},
      {R"({"id":7,"op":"Navigate","url":"x"})",
       R"({"id":7,"ok":false,"error":"unknown op: Navigate"})"},
      {R"({"id":8})", R"({"id":8,"ok":false,"error":"unknown op: "})"},
      {R"({"id":9,"op":"eval","js":"1+1"})", R"({"id":9,"ok":true})"},
      {R"({"id":10,"op":"shot","path":"/tmp/x.png"})",
       R"({"id":10,"ok":false,"error":"not started with --shot"})"},
      {R"({"id":11,"op":"bounds"})",
       R"({"id":11,"ok":true,"left":100,"top":50,"width":1280,"height":720,"windowState":"normal"})"},
      {R"({"id":12,"op":"front"})", R"({"id":12,"ok":true,"front":true})"},
      {R"({"id":13,"op":"minimize"})", R"({"id":13,"ok":true})"},
      {R"({"id":14,"op":"restore"})", R"({"id":14,"ok":true})"},
      {R"({"id":15,"op":"gesture","action":"dial_down"})", R"({"id":15,"ok":true,"via":"key"})"},
  };
  Fixture f;
  // One fixture serves the whole table, so the cases share state and their order fixes the indexes
  // used below: two moves come first, then the click at index 2.
  for (const auto& c : cases) EXPECT_EQ(f.send(c.line), c.reply) << c.line;
  f.core.on_input_line("");
  EXPECT_TRUE(f.out.take().empty());
  EXPECT_EQ(f.engine.calls[0], "move 960,540");
  EXPECT_EQ(f.engine.calls[2], "click 0,1079");
}

TEST(ShellProtocol, WithoutBrowserEveryCommandAnswersNoBrowser) {
  Fixture f;
  f.engine.browser = false;
  EXPECT_EQ(f.send(R"({"id":1,"op":"quit"})"), R"({"id":1,"ok":false,"error":"no browser"})");
  // The browser check comes before the lookup of the op: even an unknown op gets the same text.
  EXPECT_EQ(f.send(R"({"id":2,"op":"unknown"})"), R"({"id":2,"ok":false,"error":"no browser"})");
  EXPECT_TRUE(f.engine.calls.empty());  // the shell keeps running
}

TEST(ShellProtocol, WithoutWindowTheWindowCommandsFail) {
  shell::Options o = base_options();
  o.mode = shell::Mode::offscreen;
  Fixture f(o);
  f.engine.window = false;
  EXPECT_EQ(f.send(R"({"id":1,"op":"minimize"})"), R"({"id":1,"ok":false})");
  EXPECT_EQ(f.send(R"({"id":2,"op":"restore"})"), R"({"id":2,"ok":false})");
  EXPECT_EQ(f.send(R"({"id":3,"op":"bounds"})"), R"({"id":3,"ok":false,"error":"no window"})");
  EXPECT_EQ(f.send(R"({"id":4,"op":"front"})"), R"({"id":4,"ok":false,"error":"no window"})");
}

TEST(ShellProtocol, BoundsStateFollowsTheWindow) {
  // iconic outranks the rest: with zoomed also set the third case still says minimized, and so
  // does the last in kiosk mode. The state option alone can also give fullscreen, as the fifth
  // case shows in window mode.
  struct Case {
    shell::Mode mode;
    std::string state;
    bool iconic, zoomed;
    std::string expect;
  } cases[] = {
      {shell::Mode::window, "normal", false, false, "normal"},
      {shell::Mode::window, "normal", false, true, "maximized"},
      {shell::Mode::window, "normal", true, true, "minimized"},
      {shell::Mode::kiosk, "normal", false, false, "fullscreen"},
      {shell::Mode::window, "fullscreen", false, false, "fullscreen"},
      {shell::Mode::kiosk, "maximized", true, false, "minimized"},
  };
  for (const auto& c : cases) {
    shell::Options o = base_options();
    o.mode = c.mode;
    o.state = c.state;
    Fixture f(o);
    f.engine.place->iconic = c.iconic;
    f.engine.place->zoomed = c.zoomed;
    json r = json::parse(f.send(R"({"id":1,"op":"bounds"})"));
    EXPECT_EQ(r["windowState"], c.expect);
  }
}

TEST(ShellProtocol, PageTurnFollowsTheCapabilityMark) {
  Fixture f;
  EXPECT_EQ(json::parse(f.send(R"({"id":1,"op":"gesture","action":"navigate_forward"})"))["via"],
            "key");
  // The page reports its abilities through a console line with a prefix. True means the core took
  // the line for itself: a capabilities event comes out, and no console event.
  EXPECT_TRUE(f.core.on_console(2, "__qm:caps pdf=1", "quillmote-shell://probe", 1));
  EXPECT_EQ(f.out.take(), std::vector<std::string>{R"({"event":"capabilities","pdf":true})"});
  EXPECT_EQ(json::parse(f.send(R"({"id":2,"op":"gesture","action":"navigate_forward"})"))["via"],
            "pdf");
  EXPECT_EQ(f.engine.calls.back(),
            "js quillmote-shell://gesture "
            "document.getElementById('contentFrame').contentWindow.nextPage()");
  EXPECT_EQ(json::parse(f.send(R"({"id":3,"op":"gesture","action":"navigate_back"})"))["via"],
            "pdf");
  // next_slide never turns a page.
  EXPECT_EQ(json::parse(f.send(R"({"id":4,"op":"gesture","action":"next_slide"})"))["via"], "key");
  EXPECT_EQ(f.engine.calls.back(), "key ArrowRight");
  // navigate clears the mark until the next probe.
  EXPECT_EQ(f.send(R"({"id":5,"op":"navigate","url":"http://a/b"})"), R"({"id":5,"ok":true})");
  EXPECT_EQ(f.engine.calls.back(), "load http://a/b");
  EXPECT_EQ(json::parse(f.send(R"({"id":6,"op":"gesture","action":"navigate_back"})"))["via"],
            "key");
  EXPECT_EQ(f.engine.calls.back(), "key ArrowLeft");
}

TEST(ShellProtocol, ConsoleConventionAndLoadEvents) {
  Fixture f;
  EXPECT_TRUE(f.core.on_console(2, "__qm:gpu ", "s", 1));
  // xpdf=1y still counts as a yes: pdf=1 is looked for inside the text, not as a whole word.
  EXPECT_TRUE(f.core.on_console(2, "__qm:caps xpdf=1y", "s", 1));
  EXPECT_FALSE(f.core.on_console(3, "hello", "http://p/x.js", 7));
  EXPECT_TRUE(f.core.on_console(2, "__qm:caps pdf=0", "s", 1));
  EXPECT_EQ(f.out.take(),
            (std::vector<std::string>{
                R"({"event":"gpu","renderer":""})", R"({"event":"capabilities","pdf":true})",
                R"({"event":"console","level":3,"text":"hello","source":"http://p/x.js","line":7})",
                R"({"event":"capabilities","pdf":false})"}));
  // Of these three errors only the last is reported: the first is an aborted load, which a new
  // navigation can also cause, and the second is not in the main frame.
  f.core.on_load_error(true, -3, "net::ERR_ABORTED", "http://a");
  f.core.on_load_error(false, -102, "net::ERR_CONNECTION_REFUSED", "http://frame");
  f.core.on_load_error(true, -102, "net::ERR_CONNECTION_REFUSED", "http://a");
  EXPECT_EQ(
      f.out.take(),
      std::vector<std::string>{
          R"({"event":"load_error","code":-102,"error":"net::ERR_CONNECTION_REFUSED","url":"http://a"})"});
  // The GPU line arrived, so a main-frame load end runs only the probe.
  f.engine.calls.clear();
  f.core.on_load_end(false, "http://a", {800, 600}, 1.0);
  EXPECT_TRUE(f.out.take().empty());
  f.core.on_load_end(true, "http://a", {800, 600}, 1.25);
  EXPECT_EQ(f.out.take(),
            std::vector<std::string>{
                R"({"event":"ready","width":800,"height":600,"scale":1.25,"url":"http://a"})"});
  // Both load ends together made two engine calls, and the probe is the second of them.
  ASSERT_EQ(f.engine.calls.size(), 2u);
  EXPECT_EQ(f.engine.calls[1].substr(0, 26), "js quillmote-shell://probe");
  EXPECT_EQ(json::parse(f.send(R"({"op":"ping"})"))["loaded"], true);
  // After a navigate the GPU script runs again at the next main-frame load end.
  f.send(R"({"op":"navigate","url":"http://b"})");
  f.engine.calls.clear();
  f.core.on_load_end(true, "http://b", {800, 600}, 1.0);
  EXPECT_EQ(f.engine.calls.back().substr(0, 24), "js quillmote-shell://gpu");
}

TEST(ShellProtocol, QuitPathsAndTheClosedEvent) {
  {
    Fixture f;  // the user closes the window
    f.core.on_user_close();
    EXPECT_EQ(f.out.take(), std::vector<std::string>{R"({"event":"closed"})"});
    EXPECT_EQ(f.engine.calls.back(), "close");
  }
  {
    Fixture f;  // quit: reply first, then a forced close, never "closed"
    EXPECT_EQ(f.send(R"({"id":3,"op":"quit"})"), R"({"id":3,"ok":true})");
    EXPECT_EQ(f.engine.calls.back(), "close force");
    // A window close that follows a quit stays silent, so the closed event is kept for ends that
    // no command asked for.
    f.core.on_user_close();
    EXPECT_TRUE(f.out.take().empty());
    // The message loop ends only once the browser is gone, which the core learns through
    // on_before_close.
    f.core.on_before_close();
    EXPECT_EQ(f.engine.calls.back(), "quit loop");
  }
  {
    Fixture f;  // the parent watch or console control
    f.core.post_quit();
    EXPECT_EQ(f.engine.calls.back(), "close force");
    // With no browser left there is no close to wait for, so post_quit ends the message loop
    // directly.
    f.engine.browser = false;
    f.core.post_quit();
    EXPECT_EQ(f.engine.calls.back(), "quit loop");
  }
  {
    shell::Options o = base_options();
    o.seconds = 3;
    Fixture f(o);  // --seconds
    f.core.on_after_created();
    ASSERT_EQ(f.delayed.size(), 1u);
    // 3 seconds become 3 * 1000 = 3000 milliseconds. The close made by the task counts as a quit,
    // so no closed event follows.
    EXPECT_EQ(f.delayed[0].first, 3000);
    f.delayed[0].second();
    EXPECT_EQ(f.engine.calls.back(), "close force");
    f.core.on_user_close();
    EXPECT_TRUE(f.out.take().empty());
  }
}

TEST(ShellProtocol, StartedEvent) {
  shell::Options o = base_options();
  Fixture plain(o);
  plain.core.write_started();
  EXPECT_EQ(plain.out.take(),
            std::vector<std::string>{
                R"({"event":"started","mode":"window","url":"http://127.0.0.1/x","pid":4242})"});
  o.app_id = "HalveryInteractive.Quillmote";
  Fixture with_id(o);
  with_id.core.write_started();
  EXPECT_EQ(
      with_id.out.take(),
      std::vector<std::string>{
          R"({"event":"started","mode":"window","url":"http://127.0.0.1/x","pid":4242,"app_id":"HalveryInteractive.Quillmote","relaunch":""})"});
}

// Builds only as much PNG as a size reader needs: 8 signature bytes, 4 of chunk length, the name
// IHDR, then width and height, plus 13 filler bytes. 16 + 8 + 13 = 37, the bytes value in the shot
// reply.
std::string fake_png(int w, int h) {
  // The length is given because the text has zero bytes inside, where a plain conversion would
  // stop.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int v : {w, h}) {
    // PNG numbers are big-endian, so the highest byte goes first: 320 is 0x140 and becomes 00 00
    // 01 40.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  return b + std::string(13, 'x');
}

TEST(ShellShots, PendingShotIsWrittenByTheNextPaint) {
  edge::testing::TempFolder tmp;
  shell::Options o = base_options();
  o.mode = shell::Mode::offscreen;
  o.shot = true;
  Fixture f(o);
  EXPECT_EQ(f.send(R"({"id":1,"op":"shot"})"),
            R"({"id":1,"ok":false,"error":"shot needs a path"})");
  std::string path = (tmp / "a.png").string();
  // No reply yet: the core keeps the request and asks for a paint. The path is pasted into the
  // JSON as it is, so it must hold no quote or backslash.
  EXPECT_EQ(f.send(R"({"id":2,"op":"shot","path":")" + path + "\"}"), "");
  EXPECT_EQ(f.engine.calls.back(), "invalidate");
  std::string png = fake_png(320, 200);
  // The image comes from a callable, so it is made when the core asks for it. The reply, with the
  // id of the waiting command, comes out of this paint.
  f.core.on_view_paint(shell::Paint{false, [&] {
                                      shell::PngImage i;
                                      i.ok = true;
                                      i.bytes = png;
                                      i.width = 320;
                                      i.height = 200;
                                      return i;
                                    }});
  EXPECT_EQ(f.out.take(),
            std::vector<std::string>{R"({"id":2,"ok":true,"width":320,"height":200,"bytes":37})"});
  EXPECT_EQ(edge::testing::read_file(path), png);
  // A folder that does not exist; the next paint does not retry.
  f.send(R"({"id":3,"op":"shot","path":")" + (tmp / "no/such/b.png").string() + "\"}");
  shell::Paint paint{false, [&] {
                       shell::PngImage i;
                       i.ok = true;
                       i.bytes = png;
                       return i;
                     }};
  f.core.on_view_paint(paint);
  // The first paint used up the request although the write failed, so the second one adds no line.
  f.core.on_view_paint(paint);
  EXPECT_EQ(f.out.take(), std::vector<std::string>{
                              R"({"id":3,"ok":false,"error":"cannot open the output file"})"});
  f.send(R"({"id":4,"op":"shot","path":"x"})");
  shell::PngImage bad;
  bad.error = "AddBitmap failed";
  f.core.on_view_paint(shell::Paint{false, [&] { return bad; }});
  EXPECT_EQ(f.out.take(),
            std::vector<std::string>{R"({"id":4,"ok":false,"error":"AddBitmap failed"})"});
  EXPECT_EQ(shell::png_size(png), std::make_pair(320, 200));
  // This text has 28 characters, more than the 24 that reach the end of the height field, so it is
  // refused for its content and not for its length.
  EXPECT_FALSE(shell::png_size("not a png at all, not at all").has_value());
}

TEST(FrameCounter, OneStatsLinePerSecondOfPainting) {
  shell::FrameCounter c;
  int lines = 0;
  std::optional<shell::FrameCounter::Stats> last;
  for (int i = 0; i <= 120; ++i) {
    // 60 frames a second from 1000 ms on. The first frame opens the period and is not counted: at
    // i = 60 the time is 2000, which gives 60 * 1000 / 1000 = 60, and i = 120 at 3000 gives the
    // second line.
    if (auto s = c.count(true, 1000 + static_cast<std::uint64_t>(i) * 1000 / 60)) {
      ++lines;
      last = s;
    }
  }
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(last->fps, 60u);
  EXPECT_STREQ(last->path, "gpu");
  // One frame every 5 s: 1 * 1000 / 5000 truncates to 0; memory frames say "cpu".
  shell::FrameCounter slow;
  EXPECT_FALSE(slow.count(false, 10000).has_value());
  auto s = slow.count(false, 15000);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fps, 0u);
  EXPECT_STREQ(s->path, "cpu");
}

}  // namespace
