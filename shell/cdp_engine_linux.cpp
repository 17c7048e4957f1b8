/*
 * Runs the shell's one Chromium page over DevTools and reports what happens there to the
 * EngineHost. initialize launches the process; create_browser then prepares the page, hooks its
 * events, announces it to the host and loads the first address. Calls that need an answer run as
 * detached coroutines on the io_context and end in a callback, while the others post a command and
 * return. Coroutines and event handlers share _page, _navigated, _main_url and _gone. The end of
 * the page or the process goes through browser_gone, which acts on the first report and ignores
 * later ones.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>

#include "cdp/errors.h"
#include "shell/cdp_engine.h"
#include "shell/core.h"
#include "shell/scripts.h"

namespace shell {

namespace asio = boost::asio;
using cdp::json;

namespace {

// The network error numbers of the error texts Chromium reports for a page.
int net_error_code(const std::string& text) {
  static const struct {
    const char* name;
    int code;
  } table[] = {
      {"net::ERR_IO_PENDING", -1},
      {"net::ERR_FAILED", -2},
      {"net::ERR_ABORTED", -3},
      {"net::ERR_INVALID_ARGUMENT", -4},
      {"net::ERR_FILE_NOT_FOUND", -6},
      {"net::ERR_TIMED_OUT", -7},
      {"net::ERR_ACCESS_DENIED", -10},
      {"net::ERR_BLOCKED_BY_CLIENT", -20},
      {"net::ERR_BLOCKED_BY_RESPONSE", -27},
      {"net::ERR_CONNECTION_CLOSED", -100},
      {"net::ERR_CONNECTION_RESET", -101},
      {"net::ERR_CONNECTION_REFUSED", -102},
      {"net::ERR_CONNECTION_ABORTED", -103},
      {"net::ERR_CONNECTION_FAILED", -104},
      {"net::ERR_NAME_NOT_RESOLVED", -105},
      {"net::ERR_INTERNET_DISCONNECTED", -106},
      {"net::ERR_ADDRESS_INVALID", -108},
      {"net::ERR_ADDRESS_UNREACHABLE", -109},
      {"net::ERR_CONNECTION_TIMED_OUT", -118},
      {"net::ERR_NAME_RESOLUTION_FAILED", -137},
      {"net::ERR_CERT_COMMON_NAME_INVALID", -200},
      {"net::ERR_CERT_DATE_INVALID", -201},
      {"net::ERR_CERT_AUTHORITY_INVALID", -202},
      {"net::ERR_INVALID_URL", -300},
      {"net::ERR_DISALLOWED_URL_SCHEME", -301},
      {"net::ERR_UNKNOWN_URL_SCHEME", -302},
      {"net::ERR_TOO_MANY_REDIRECTS", -310},
      {"net::ERR_UNSAFE_PORT", -312},
      {"net::ERR_EMPTY_RESPONSE", -324},
      {"net::ERR_INVALID_RESPONSE", -320},
      {"net::ERR_HTTP_RESPONSE_CODE_FAILURE", -379},
  };
  for (const auto& row : table) {
    // The whole text has to match, so a name with anything added to it falls through to the
    // default below.
    if (text == row.name) return row.code;
  }
  // An unknown text counts as net::ERR_FAILED, so a failed load does not reach the host with code
  // 0.
  return -2;
}

// The log severities of the embedded framework's console messages.
int console_level(const std::string& type) {
  if (type == "debug") return 1;
  if (type == "warning") return 3;
  if (type == "error" || type == "assert") return 4;
  // "log", "info" and other types not named above all end up here.
  return 2;
}

// A page cannot open a context menu in the shell.
const char* const kNoContextMenuScript =
    "window.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);";

// Collects six bits per character and takes a byte out whenever eight are there. "TWFu": T (19)
// and W (22) make 1238 with 12 bits; shifted right by 4 that is 77, "M", and the 4 bits left over
// begin the next byte, "a".
std::string base64_decode(const std::string& in) {
  static int table[256];
  static bool ready = false;
  // The reverse table is built on the first call and kept; -1 marks characters outside the
  // alphabet.
  if (!ready) {
    for (int& v : table) v = -1;
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(chars[i])] = i;
    ready = true;
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  int bits = 0, acc = 0;
  for (unsigned char c : in) {
    int v = table[c];
    // Skips "=" padding and line breaks. "TQ==" gives 12 bits, so one byte goes out and the last 4
    // bits are dropped.
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc is not cleared between bytes, so bits already written out still sit above the wanted
      // ones; the mask removes them.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A frame the browser sent as base64 PNG.
PngImage png_image(const std::string& base64) {
  PngImage img;
  img.bytes = base64_decode(base64);
  // Only bytes in which png_size finds a size count as an image. Otherwise the bytes stay in the
  // result beside the error text.
  if (auto size = png_size(img.bytes)) {
    img.ok = true;
    img.width = size->first;
    img.height = size->second;
  } else {
    img.error = "GetAsPNG failed";
  }
  return img;
}

std::string pair_text(int a, int b) { return std::to_string(a) + "," + std::to_string(b); }

}  // namespace

std::string chromium_program() {
  const char* env = std::getenv("QUILLMOTE_CHROMIUM");
  // A variable that is set but empty counts as not set.
  return env && *env ? env : "chromium";
}

std::vector<std::string> chromium_switches(const Options& o, bool headless) {
  std::vector<std::string> s;
  for (const auto& [name, value] : engine_switches(o)) s.push_back("--" + name + "=" + value);
  // The engine's own log: warnings and worse, into the cache folder's cef.log.
  s.push_back("--enable-logging=stderr");
  s.push_back("--log-level=1");
  // Offscreen there is no window to place, so the window kinds below are not looked at.
  if (o.mode == Mode::offscreen) {
    s.push_back("--window-size=" + pair_text(o.width, o.height));
    s.push_back("--hide-scrollbars");
    return s;
  }
  switch (window_kind(o, true)) {
    case WindowKind::monitor: {
      // No monitor list here: the window manager puts the full-screen window
      // on the monitor that holds the choice point.
      Point p = monitor_choice_point(o);
      s.push_back("--window-position=" + pair_text(p.x, p.y));
      if (o.mode == Mode::kiosk) s.push_back("--kiosk");
      s.push_back("--start-fullscreen");
      break;
    }
    case WindowKind::placed:
      s.push_back("--window-position=" + pair_text(o.placement.left, o.placement.top));
      s.push_back("--window-size=" + pair_text(o.placement.width, o.placement.height));
      if (o.state == "maximized") s.push_back("--start-maximized");
      break;
    case WindowKind::sized:
      // Without a given position the switch is left out, and the place is not chosen here.
      if (o.has_xy) s.push_back("--window-position=" + pair_text(o.x, o.y));
      s.push_back("--window-size=" + pair_text(o.width, o.height));
      if (o.state == "maximized") s.push_back("--start-maximized");
      break;
  }
  // --app opens a window without tabs or an address bar. It starts blank because make_page has to
  // install its scripts before the real address loads.
  if (o.mode == Mode::window && !headless) s.push_back("--app=about:blank");
  return s;
}

CdpEngine::CdpEngine(asio::io_context& io, Options options)
    : _io(io), _options(std::move(options)) {}

// shutdown may already have run; a second call finds both pointers empty and does nothing.
CdpEngine::~CdpEngine() { shutdown(); }

template <typename F>
void CdpEngine::spawn(F f) {
  // co_spawn keeps the callable itself, so a lambda's captures stay valid across its co_awaits.
  // Nobody receives an exception that leaves the coroutine, so bodies that owe a callback catch
  // their own errors first.
  asio::co_spawn(_io, std::move(f), asio::detached);
}

asio::awaitable<void> CdpEngine::initialize() {
  // Window and kiosk modes also go headless without a display, so _headless does not imply
  // offscreen mode.
  _headless = _options.mode == Mode::offscreen || !cdp::display_available();
  cdp::LaunchOptions lo;
  lo.executable = chromium_program();
  lo.user_data_dir = _options.cache;
  lo.headless = _headless;
  lo.startup_window = _options.mode != Mode::offscreen && !_headless;
  lo.args = chromium_switches(_options, _headless);
  // Kiosk mode gets no --app switch, so its blank start page is passed as a plain address.
  if (lo.startup_window && _options.mode == Mode::kiosk) lo.args.push_back("about:blank");
  lo.log_file = _options.cache + "/cef.log";
  // When the launch throws, _browser stays empty and the error goes to the caller.
  _browser = co_await cdp::Browser::launch(_io.get_executor(), lo);
}

void CdpEngine::shutdown() {
  _page.reset();
  // The process is killed while _browser still gives access to it; the reset comes after.
  if (_browser && _browser->process()) _browser->process()->kill();
  _browser.reset();
}

void CdpEngine::create_browser(const std::string& url) {
  spawn([this, url]() -> asio::awaitable<void> {
    try {
      co_await make_page(url);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "browser creation failed: %s\n", e.what());
      // The host learns of a failed creation the same way as of a browser that ended, and
      // has_browser stays false from then on.
      browser_gone();
    }
  });
}

asio::awaitable<void> CdpEngine::make_page(std::string url) {
  auto context = _browser->default_context();
  std::shared_ptr<cdp::Page> page;
  bool window_opened = _options.mode != Mode::offscreen && !_headless;
  // The window Chromium opened at launch may show up late, so its page gets five seconds. Without
  // one, a new page is made below.
  if (window_opened && co_await _browser->wait_for_page(context, process::seconds(5))) {
    auto pages = co_await context->pages();
    if (!pages.empty()) page = pages.front();
  }
  if (!page) page = co_await context->new_page();
  // Init scripts run in documents created after they are added, so both have to be in place before
  // load_url.
  co_await page->add_init_script(key_script());
  co_await page->add_init_script(kNoContextMenuScript);
  const cdp::Session& s = page->session();
  // Chromium sends the Network events that hook_events relies on only after this.
  co_await s.send("Network.enable");
  // Alpha 0 keeps offscreen pages transparent where they paint nothing; the other modes get opaque
  // black.
  json background{{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}};
  if (_options.mode != Mode::offscreen) background["color"]["a"] = 1;
  co_await s.send("Emulation.setDefaultBackgroundColorOverride", background);
  if (_options.mode == Mode::offscreen) {
    // Fixes the page at the view size. A scale of 0 or less means none was given, and 1.0 is used.
    json metrics{{"width", _options.width},
                 {"height", _options.height},
                 {"deviceScaleFactor", _options.scale > 0 ? _options.scale : 1.0},
                 {"mobile", false}};
    co_await s.send("Emulation.setDeviceMetricsOverride", metrics);
  }
  // Only a sized window names the page's size. Placed windows keep their outer bounds, and a
  // maximized one is not resized.
  if (_options.mode == Mode::window && window_kind(_options, true) == WindowKind::sized &&
      _options.state != "maximized") {
    co_await fit_client_area(page);
  }
  // Until here has_browser is false, so load_url and execute_js do nothing while the page is being
  // prepared.
  _page = page;
  // The handlers come before the screencast and the first navigation, so the first frame and the
  // first load events find them in place.
  hook_events();
  if (_options.mode == Mode::offscreen) {
    json screencast{{"format", "png"}, {"everyNthFrame", 1}};
    co_await s.send("Page.startScreencast", screencast);
  }
  // The host hears of the browser before any event of the first address can arrive.
  _host->on_after_created();
  load_url(url);
}

void CdpEngine::hook_events() {
  auto page = _page;
  const std::string target = page->target_id();
  // Handlers also get the session an event came from; the copied ids let them tell the main frame
  // from frames in other sessions.
  const std::string main_session = page->session().id();
  page->on_event("Page.frameNavigated", [this, main_session](const json& p, const cdp::Session& s) {
    const json& f = p.at("frame");
    // A frame in a session of its own may come without a parentId too, so the session is compared
    // as well.
    if (s.id() == main_session && !f.contains("parentId")) {
      _main_url = f.value("url", std::string());
      _navigated = true;
    }
  });
  page->on_event("Page.frameStoppedLoading", [this, target, main_session](const json& p,
                                                                          const cdp::Session& s) {
    // Chromium gives a page's main frame the same id as its target.
    bool main = s.id() == main_session && p.value("frameId", std::string()) == target;
    // load_url clears _navigated and frameNavigated sets it, so a main-frame stop in between
    // belongs to the document being left.
    if (main && !_navigated) return;  // the blank page the window opened with
    spawn([this, main]() -> asio::awaitable<void> {
      ViewSize view = co_await measure();
      // The browser may have gone while measure waited, so _gone is checked after it, not before.
      if (!_gone && _host) _host->on_load_end(main, _main_url, view, _scale);
    });
  });
  page->on_event("Network.requestWillBeSent", [this, target, main_session](const json& p,
                                                                           const cdp::Session& s) {
    // Subframe documents have type "Document" too; the frame id keeps them out. A redirect keeps
    // its request id, so the entry then holds the newest address.
    if (s.id() == main_session && p.value("type", std::string()) == "Document" &&
        p.value("frameId", std::string()) == target) {
      _document_requests[p.value("requestId", std::string())] =
          p.contains("request") ? p["request"].value("url", std::string()) : std::string();
    }
  });
  page->on_event("Network.loadingFailed",
                 [this, main_session](const json& p, const cdp::Session& s) {
                   if (s.id() != main_session || p.value("type", std::string()) != "Document")
                     return;
                   // loadingFailed carries no address, so it is looked up by request id. An id not
                   // recorded above belongs to a subframe document and is not reported.
                   auto it = _document_requests.find(p.value("requestId", std::string()));
                   if (it == _document_requests.end()) return;
                   // Copied first, because erase destroys the string the iterator points to.
                   std::string url = it->second;
                   _document_requests.erase(it);
                   std::string text = p.value("errorText", std::string());
                   // A cancelled load is -3 whatever its text says; otherwise
                   // "net::ERR_NAME_NOT_RESOLVED", for example, gives -105.
                   int code = p.value("canceled", false) ? -3 : net_error_code(text);
                   if (_host) _host->on_load_error(true, code, text, url);
                 });
  page->on_console([this](const cdp::ConsoleMessage& m) {
    if (_host && !_gone) _host->on_console(console_level(m.type), m.text, m.source, m.line);
  });
  // A page that opens a window loads that address in the shell's one page.
  page->on_event("Page.windowOpen", [this](const json& p, const cdp::Session&) {
    std::string url = p.value("url", std::string());
    if (!url.empty()) load_url(url);
  });
  auto browser = _browser;
  // The connection keeps its handlers, and the browser keeps the connection:
  // a handler that held the browser would keep both alive for good.
  std::weak_ptr<cdp::Browser> weak_browser = browser;
  browser->connection()->on(
      "Target.targetCreated",
      [weak_browser, target](const json& p, const std::string&) {
        auto browser = weak_browser.lock();
        if (!browser) return;
        const json& info = p.at("targetInfo");
        // Closes the extra page when this page is its opener; its address is loaded by the
        // windowOpen handler above.
        if (info.value("openerId", std::string()) == target &&
            info.value("type", std::string()) == "page") {
          browser->session().post("Target.closeTarget",
                                  json{{"targetId", info.value("targetId", std::string())}});
        }
      },
      "");
  if (_options.mode == Mode::offscreen) {
    page->on_event("Page.screencastFrame", [this](const json& p, const cdp::Session& s) {
      // Chromium holds back further frames until earlier ones are acknowledged, so this goes out
      // even when the host takes no frame.
      s.post("Page.screencastFrameAck", json{{"sessionId", p.value("sessionId", 0)}});
      std::string data = p.value("data", std::string());
      // The lambda keeps the base64 text and decodes it only when the image is asked for, so a
      // frame that is merely counted costs no decoding.
      if (_host && !_gone) _host->on_view_paint(Paint{false, [data] { return png_image(data); }});
    });
  }
  // One ending can trigger both handlers; browser_gone lets only the first through.
  page->on_close([this] { browser_gone(); });
  browser->on_disconnected([this] { browser_gone(); });
}

void CdpEngine::browser_gone() {
  if (_gone) return;
  // Set before the host is called, so a close_browser call made from inside the callback already
  // sees the browser as gone.
  _gone = true;
  if (!_host) return;
  if (_closing) {
    _host->on_before_close();
  } else {
    // Nobody asked for this close: the window was closed or the browser died.
    _host->on_user_close();
  }
}

asio::awaitable<void> CdpEngine::fit_client_area(std::shared_ptr<cdp::Page> page) {
  // --width and --height name the page's size; the window around it is
  // larger by its frame.
  try {
    json w = co_await page->session().send("Browser.getWindowForTarget");
    json inner = co_await page->evaluate("[window.innerWidth, window.innerHeight]");
    // The missing page size is added to the outer size. With 1280 wanted and 1264 measured, dw is
    // 16, and a window 1280 wide becomes 1296.
    int dw = _options.width - inner.at(0).get<int>();
    int dh = _options.height - inner.at(1).get<int>();
    if (dw != 0 || dh != 0) {
      json bounds{{"windowId", w.at("windowId")},
                  {"bounds",
                   {{"width", w.at("bounds").value("width", 0) + dw},
                    {"height", w.at("bounds").value("height", 0) + dh}}}};
      co_await page->session().send("Browser.setWindowBounds", bounds);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<ViewSize> CdpEngine::measure() {
  if (_options.mode == Mode::offscreen) {
    // Offscreen the size was fixed in make_page, so the page need not be asked.
    _scale = effective_scale(_options.scale, std::nullopt);
    co_return ViewSize{_options.width, _options.height};
  }
  try {
    json v = co_await _page->evaluate(
        "[window.innerWidth, window.innerHeight, window.devicePixelRatio]");
    // Kept in _view, so that when a later evaluate fails the last measured size is returned.
    _view = ViewSize{v.at(0).get<int>(), v.at(1).get<int>()};
    double dpr = v.at(2).get<double>();
    // A positive scale option wins over the page's own devicePixelRatio.
    _scale = _options.scale > 0 ? _options.scale : dpr;
  } catch (const std::exception&) {
  }
  co_return _view;
}

// Window and kiosk modes answer true even when they run headless.
bool CdpEngine::has_window() const { return _options.mode != Mode::offscreen && has_browser(); }

void CdpEngine::view_size(std::function<void(ViewSize)> done) {
  spawn([this, done]() -> asio::awaitable<void> { done(co_await measure()); });
}

void CdpEngine::load_url(const std::string& url) {
  if (!has_browser()) return;
  // Cleared before the command goes out, so that only a navigation reported after this call
  // counts. The reply is not awaited; failures come through Network.loadingFailed.
  _navigated = false;
  _page->session().post("Page.navigate", json{{"url", url}});
}

// Pointer events go out as the embedded framework sends them: without
// waiting for the browser to finish a move (Chromium holds moves for its next
// frame); a press after a move still reaches the page after it, since input
// events keep their order.
void CdpEngine::mouse_move(int x, int y, Done done) {
  _page->session().post("Input.dispatchMouseEvent",
                        json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  done();
}

void CdpEngine::mouse_click(int x, int y, Done done) {
  // The move goes first so the page sees the pointer arrive before the button goes down.
  _page->session().post("Input.dispatchMouseEvent",
                        json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  spawn([this, x, y, done]() -> asio::awaitable<void> {
    json press{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
    json release = press;
    release["type"] = "mouseReleased";
    try {
      // Press and release are each awaited, so done runs after Chromium has answered both, or
      // after one has failed.
      co_await _page->session().send("Input.dispatchMouseEvent", press);
      co_await _page->session().send("Input.dispatchMouseEvent", release);
    } catch (const std::exception&) {
    }
    done();
  });
}

void CdpEngine::key_press(const GestureKey& key, Done done) {
  spawn([this, key, done]() -> asio::awaitable<void> {
    // rawKeyDown carries no text, so the page gets a key press without a typed character.
    json down{{"type", "rawKeyDown"},
              {"key", key.dom_key},
              {"code", key.dom_key},
              {"windowsVirtualKeyCode", key.virtual_key}};
    json up = down;
    up["type"] = "keyUp";
    try {
      co_await _page->session().send("Input.dispatchKeyEvent", down);
      co_await _page->session().send("Input.dispatchKeyEvent", up);
    } catch (const std::exception&) {
    }
    done();
  });
}

void CdpEngine::execute_js(const std::string& js, const std::string& script_url) {
  if (!has_browser()) return;
  // The line break keeps a script that ends in a // comment from swallowing the sourceURL line.
  // That line names the script in console messages and stack traces.
  _page->session().post("Runtime.evaluate",
                        json{{"expression", js + "\n//# sourceURL=" + script_url}});
}

void CdpEngine::placement(std::function<void(std::optional<WindowPlacement>)> done) {
  spawn([this, done]() -> asio::awaitable<void> {
    // Stays empty when the window cannot be queried, and done still gets it.
    std::optional<WindowPlacement> out;
    try {
      json w = co_await _page->session().send("Browser.getWindowForTarget");
      json b = w.at("bounds");
      WindowPlacement p;
      p.left = b.value("left", 0);
      p.top = b.value("top", 0);
      // DevTools gives a size, the placement wants edges: left 100 and width 800 give right 900.
      p.right = p.left + b.value("width", 0);
      p.bottom = p.top + b.value("height", 0);
      // A "fullscreen" window sets neither flag below.
      std::string state = b.value("windowState", std::string("normal"));
      p.iconic = state == "minimized";
      p.zoomed = state == "maximized";
      out = p;
    } catch (const std::exception&) {
    }
    done(out);
  });
}

void CdpEngine::show(ShowCommand command, Done done) {
  spawn([this, command, done]() -> asio::awaitable<void> {
    try {
      // Window bounds are set by window id, which has to be asked for first.
      json w = co_await _page->session().send("Browser.getWindowForTarget");
      json bounds{
          {"windowId", w.at("windowId")},
          {"bounds", {{"windowState", command == ShowCommand::minimize ? "minimized" : "normal"}}}};
      co_await _page->session().send("Browser.setWindowBounds", bounds);
    } catch (const std::exception&) {
    }
    done();
  });
}

void CdpEngine::bring_to_front(std::function<void(bool)> done) {
  spawn([this, done]() -> asio::awaitable<void> {
    bool front = false;
    try {
      json w = co_await _page->session().send("Browser.getWindowForTarget");
      // Only a minimized window is restored; setting "normal" on a maximized one would shrink it.
      if (w.at("bounds").value("windowState", std::string()) == "minimized") {
        json restore{{"windowId", w.at("windowId")}, {"bounds", {{"windowState", "normal"}}}};
        co_await _page->session().send("Browser.setWindowBounds", restore);
      }
      co_await _page->bring_to_front();
      // The window manager may refuse the focus, so the page is asked whether it has it. An error
      // on the way leaves the answer false.
      front = co_await _page->evaluate("document.hasFocus()") == json(true);
    } catch (const std::exception&) {
    }
    done(front);
  });
}

void CdpEngine::close_browser(bool force) {
  (void)force;  // the browser's own unload prompts do not exist here
  if (_closing) return;
  // Set before the close begins, so browser_gone reports on_before_close and not a close by the
  // user.
  _closing = true;
  if (_gone) {
    // The browser ended earlier, so no event will follow. The answer is posted so that the host is
    // not called back from inside its own call.
    if (_host) asio::post(_io, [this] { _host->on_before_close(); });
    return;
  }
  spawn([this]() -> asio::awaitable<void> {
    // This copy keeps the browser alive through the wait even if shutdown clears _browser.
    auto browser = _browser;
    co_await browser->close();
    // Does nothing if the disconnect handler was quicker.
    browser_gone();
  });
}

void CdpEngine::invalidate_view() {
  if (_options.mode != Mode::offscreen || !has_browser()) return;
  spawn([this]() -> asio::awaitable<void> {
    PngImage img;
    try {
      json shot{{"format", "png"}};
      json r = co_await _page->session().send("Page.captureScreenshot", shot);
      img = png_image(r.value("data", std::string()));
    } catch (const std::exception&) {
      // A failed shot is still delivered as a paint, with the error in it, so the host is not left
      // waiting.
      img.error = "GetAsPNG failed";
    }
    if (_host && !_gone) _host->on_view_paint(Paint{false, [img] { return img; }});
  });
}

// Makes the io_context's run return as soon as it can; handlers still queued are not run by it.
void CdpEngine::quit_message_loop() { _io.stop(); }

}  // namespace shell
