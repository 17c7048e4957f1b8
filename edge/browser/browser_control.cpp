/*
 * Runs one Chromium window over the DevTools protocol. A start closes any earlier browser,
 * launches a new one with switches and profile chosen by window kind, then opens, zooms and
 * measures the page; a stop cancels a start under way and drops the handles. The launch lock keeps
 * the two apart, _running gates the page operations, and _stopping marks closes that are not the
 * operator's. Kiosk launches fill _browser, app windows fill _context, and both fill _automation.
 * Mouse, key and window-state errors are logged, while those of start and the zoom calls reach the
 * caller.
 */
#include "edge/browser/browser_control.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "cdp/errors.h"
#include "cdp/page_keys.h"
#include "edge/browser/monitors.h"
#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"

namespace edge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = get_logger("edge.browser_control");
  return l;
}

// Python's repr of a JSON value, as the GPU report lines show them.
std::string py_value(const ojson& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return py_repr(v.get<std::string>());
  if (v.is_boolean()) return py_bool(v.get<bool>());
  // Floats must be tested before is_number(), which is true for them too. Lists and objects
  // recurse, so {"a":[1,true]} comes out as {'a': [1, True]}.
  if (v.is_number_float()) return py_float(v.get<double>());
  if (v.is_number()) return v.dump();
  std::string out;
  if (v.is_array()) {
    out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      out += py_value(e);
      first = false;
    }
    return out + "]";
  }
  out = "{";
  bool first = true;
  for (const auto& [k, e] : v.items()) {
    if (!first) out += ", ";
    out += py_repr(k) + ": " + py_value(e);
    first = false;
  }
  return out + "}";
}

// `key` of `obj` as an object; empty when missing or empty.
ojson object_at(const ojson& obj, const char* key) {
  // The contains() test has to come first: operator[] on a const object requires the key to exist.
  if (obj.is_object() && obj.contains(key) && obj[key].is_object()) return obj[key];
  return ojson::object();
}

// Sets the CSS zoom of the whole document, but clears it on the manager page, which keeps its own
// size. The path is read inside the page at each call, so the result follows wherever the window
// has navigated.
const char* const kZoomFunction =
    "(z) => {  const p = location.pathname;  const manager = p === '/kiosk' || p === '/kiosk/'"
    "                  || p === '/ui/kiosk.html';  document.documentElement.style.zoom = manager "
    "? '' : z;}";

// Calls f inside the document of the contentFrame iframe and yields true, or false when the frame
// or the function is absent, so that the caller can fall back to a key press. f is pasted into the
// script as it is, so it must be a plain function name; the caller passes only nextPage or
// prevPage.
std::string page_turn_script(const std::string& f) {
  return "(() => {  const cf = document.getElementById('contentFrame');  if (cf?.contentWindow?." +
         f + ") { cf.contentWindow." + f + "(); return true; }  return false;})()";
}

struct ViewportPoint {
  int x, y;
};

// Maps a 0..1 position to a pixel inside the viewport. At width 1920, 0.5 gives 960, 1.0 gives
// 1920 and is clamped to 1919, and -0.2 gives -384 and is clamped to 0.
ViewportPoint map_viewport(double norm_x, double norm_y, int w, int h) {
  // NaN would slip through both comparisons in axis and reach the integer cast, which is undefined
  // for it.
  if (!std::isfinite(norm_x) || !std::isfinite(norm_y)) {
    throw ValueError("cannot map a position that is not a finite number");
  }
  auto axis = [](double n, int size) {
    double v = std::trunc(n * size);
    // Limited before the cast, because converting a double outside the range of long long is
    // undefined.
    long long px = v > 1e15    ? 1000000000000000LL
                   : v < -1e15 ? -1000000000000000LL
                               : static_cast<long long>(v);
    px = std::min<long long>(px, size - 1);
    // The lower bound is applied last, so a size of 0 yields 0 and not -1.
    return static_cast<int>(std::max<long long>(px, 0));
  };
  return {axis(norm_x, w), axis(norm_y, h)};
}

// Gives the DOM key name for an action, or nullptr for an unknown one, which the caller must
// check. The slide actions share the arrow keys with the navigate actions.
const char* key_for(const std::string& action) {
  if (action == "navigate_forward" || action == "next_slide") return "ArrowRight";
  if (action == "navigate_back" || action == "prev_slide") return "ArrowLeft";
  if (action == "escape") return "Escape";
  if (action == "dial_up") return "ArrowUp";
  if (action == "dial_down") return "ArrowDown";
  return nullptr;
}

// Wording for the log only. The last return stands for ArrowDown, the one key of key_for not
// tested above it; a new key there needs its own line here.
const char* direction_label(const std::string& key) {
  if (key == "ArrowRight") return "NEXT page";
  if (key == "ArrowLeft") return "PREV page";
  if (key == "Escape") return "close content";
  if (key == "ArrowUp") return "dial up";
  return "dial down";
}

}  // namespace

BrowserSetup BrowserSetup::from_install() {
  BrowserSetup s;
  s.project_root = paths().project_root;
#ifdef __linux__
  s.is_linux = true;
#else
  s.is_linux = false;
#endif
  return s;
}

BrowserControl::BrowserControl(asio::any_io_executor ex, std::string profile_name,
                               BrowserSetup setup)
    : _ex(ex), _profile_name(std::move(profile_name)), _setup(std::move(setup)), _launch_lock(ex) {}

BrowserControl::~BrowserControl() {
  // A controller destroyed with its browser still up ends the process
  // (the process handle kills and reaps it).
  _page.reset();
  _context.reset();
  _browser.reset();
  _automation.reset();
}

void BrowserControl::set_user_close_handler(std::function<void()> callback) {
  _on_user_close = std::move(callback);
}

// An explicit setting wins; otherwise the display is looked up at each call, so the answer can
// change between starts.
bool BrowserControl::headless() const {
  if (_setup.headless) return *_setup.headless;
  return !cdp::display_available();
}

std::vector<std::string> BrowserControl::switches(const StartArgs& a) const {
  std::vector<std::string> s = {
      "--disable-infobars",
      "--noerrdialogs",
      "--disable-translate",
      "--no-first-run",
      "--disable-features=TranslateUI,SigninFlow,ChromeSignIn,ChromeWhatsNewUI",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-default-apps",
      "--no-default-browser-check",
      "--autoplay-policy=no-user-gesture-required",
      "--password-store=basic",
  };
  if (_setup.is_linux) {
    s.push_back("--ozone-platform=wayland");
    s.push_back("--use-angle=gl");
  }
  if (a.screen_position) {
    s.push_back("--window-position=" + std::to_string(a.screen_position->first) + "," +
                std::to_string(a.screen_position->second));
  }
  if (a.device_scale) s.push_back("--force-device-scale-factor=" + py_float(*a.device_scale));
  // Without a size the kiosk window asks for 1920x1080. A given position was already added above,
  // so 0,0 is added only when there is none and the switch never appears twice.
  if (a.kiosk_mode) {
    int w = a.window_size ? a.window_size->first : 1920;
    int h = a.window_size ? a.window_size->second : 1080;
    s.push_back("--kiosk");
    s.push_back("--start-fullscreen");
    s.push_back("--window-size=" + std::to_string(w) + "," + std::to_string(h));
    if (!a.screen_position) s.push_back("--window-position=0,0");
  } else {
    if (a.window_size) {
      s.push_back("--window-size=" + std::to_string(a.window_size->first) + "," +
                  std::to_string(a.window_size->second));
    }
    // Any other state, such as "normal", adds no switch.
    if (a.window_state == "maximized") {
      s.push_back("--start-maximized");
    } else if (a.window_state == "fullscreen") {
      s.push_back("--start-fullscreen");
    }
    s.push_back("--app=" + a.content_url);
    s.push_back("--load-extension=" + (_setup.project_root / "ui" / "chrome_theme").string());
  }
  return s;
}

asio::awaitable<void> BrowserControl::start(StartArgs args) {
  _zoom_level = round_half_even(args.zoom_level, 2);
  _kiosk_mode = args.kiosk_mode;
  // One launch at a time; a window still up is closed first, so a relaunch
  // never leaves the previous Chromium behind.
  auto guard = co_await _launch_lock.lock();
  // _automation is set on both launch paths, so it is the test for a leftover browser. It also
  // catches a start that failed after the launch: the catch below clears only _running and leaves
  // the handles for this line, or a stop, to close.
  if (_automation) co_await stop_unlocked();
  // Published only once the lock is held, so a stop cancels the start that is really under way.
  // _start_run is weak and expires when this start ends.
  auto run = std::make_shared<process::CancellableRun>(_ex);
  _start_run = run;
  try {
    co_await process::CancellableRun::run(run, start_unlocked(std::move(args)));
  } catch (const std::exception& e) {
    logger()->error("Browser start failed: {}", e.what());
    // The failure may come after open_page has already set the flag, for instance in the
    // navigation.
    _running = false;
    throw;
  }
}

cdp::LaunchOptions BrowserControl::launch_options(const StartArgs& args) const {
  cdp::LaunchOptions launch;
  launch.executable = _setup.chromium_path;
  launch.headless = headless();
  // Warns only when the missing display decided it; a headless mode set explicitly is not
  // reported.
  if (launch.headless && !_setup.headless) {
    logger()->warn(
        "No display server (DISPLAY and WAYLAND_DISPLAY are unset): the {} window runs headless, "
        "nobody sees it",
        _profile_name);
  }
  launch.log_file = _setup.log_file;
  launch.args = switches(args);
  // A kiosk start names no profile directory and asks for no startup window, since open_page makes
  // a new context and page for it. The app window does the opposite: its startup window is the one
  // open_page waits for.
  if (args.kiosk_mode) {
    launch.startup_window = false;
    return launch;
  }
  // The directory carries the profile name, so controllers with different names keep separate
  // profiles. create_directories accepts an existing directory and throws when it cannot make one.
  fs::path profile = _setup.project_root / "data" / _profile_name;
  fs::create_directories(profile);
  fs::path theme = _setup.project_root / "ui" / "chrome_theme";
  std::error_code ec;
  // With the error_code overload an unreadable path counts as missing and gets the message below.
  // The check runs before the launch, so no Chromium is left behind when it throws.
  if (!fs::is_regular_file(theme / "manifest.json", ec)) {
    throw RuntimeError("Title bar theme missing: " + theme.string() +
                       ". It is listed in deploy/windows/manifest.txt; a package without it "
                       "opens with a grey title bar.");
  }
  launch.user_data_dir = profile.string();
  launch.startup_window = true;
  launch.ignore_default_args.push_back("--disable-extensions");
  return launch;
}

asio::awaitable<void> BrowserControl::start_unlocked(StartArgs args) {
  cdp::LaunchOptions launch = launch_options(args);
  _automation = co_await cdp::Browser::launch(_ex, std::move(launch));
  if (args.kiosk_mode) {
    // Here _browser and _automation are the same object. Exactly one of _browser and _context is
    // set after a launch, and report_gpu, open_page and stop_unlocked branch on which one it is.
    _browser = _automation;
  } else {
    _context = _automation->default_context();
  }
  co_await report_gpu();
  co_await open_page(std::move(args));
}

asio::awaitable<void> BrowserControl::open_page(StartArgs args) {
  std::shared_ptr<cdp::Context> context = _context;
  // Empty only on the kiosk path. The local pointer lets the rest of the method treat both kinds
  // alike, while _context stays empty to mark the kiosk case.
  if (!context) {
    context = co_await _browser->new_context();
    _page_context = context;
  }
  // Must be added before the navigation below, because an init script runs in documents loaded
  // after it was registered.
  co_await context->add_init_script(cdp::page_key_script(_setup.is_linux));
  // The app window opens its own page at launch, and this waits up to five seconds to adopt it. If
  // none appears, _page is still empty and the next step opens one.
  if (_context && co_await _automation->wait_for_page(_context, process::seconds(5))) {
    auto pages = co_await _context->pages();
    if (!pages.empty()) _page = pages.front();
  }
  if (!_page) _page = co_await context->new_page();
  _cdp = _page->session();
  // Closing a window can raise both events. The first call of the handler clears _running, so the
  // second returns at once.
  _page->on_close([this] { _handle_page_close(); });
  context->on_close([this] { _handle_page_close(); });
  // Has to be set before fullscreen and apply_zoom, which do nothing while it is false. From here
  // on a closed page also counts as closed by the operator.
  _running = true;
  if (args.kiosk_mode) co_await fullscreen();
  co_await _page->navigate(args.content_url);
  asio::steady_timer pause(_ex, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::use_awaitable);
  co_await _page->bring_to_front();
  co_await apply_zoom();
  // Clicks are mapped with this size, so it is read once the page is loaded. A failure here or in
  // the zoom fails the whole start, whereas a failed fullscreen above is only logged.
  co_await measure_viewport();
  logger()->info("Browser started: {} (viewport {}x{})", args.content_url, _viewport_w.load(),
                 _viewport_h.load());
}

asio::awaitable<void> BrowserControl::report_gpu() {
  try {
    // Caught at the end of this method, so an app window start logs one warning and goes on. No
    // failure of the GPU query stops a launch.
    if (!_browser) throw RuntimeError("skip GPU probe on the app-window path");
    cdp::Session s = co_await _browser->new_browser_session();
    ojson info = co_await s.send("SystemInfo.getInfo");
    ojson gpu = object_at(info, "gpu");
    logger()->info("GPU featureStatus: {}", py_value(object_at(gpu, "featureStatus")));
    ojson aux = object_at(gpu, "auxAttributes");
    auto attr = [&](const char* k) { return aux.contains(k) ? py_value(aux[k]) : "None"; };
    logger()->info("GPU renderer: gl_renderer={} gl_vendor={} gl_version={}", attr("glRenderer"),
                   attr("glVendor"), attr("glVersion"));
    std::string devices = "[";
    if (gpu.contains("devices") && gpu["devices"].is_array()) {
      bool first = true;
      for (const auto& d : gpu["devices"]) {
        if (!first) devices += ", ";
        // A missing field is passed on as JSON null and printed as None, so a device with only a
        // vendor shows as ('vendor', None).
        devices += "(" + py_value(d.contains("vendorString") ? d["vendorString"] : ojson()) + ", " +
                   py_value(d.contains("deviceString") ? d["deviceString"] : ojson()) + ")";
        first = false;
      }
    }
    logger()->info("GPU devices: {}", devices + "]");
    co_await _browser->detach(s);
  } catch (const std::exception& e) {
    logger()->warn("GPU info query failed: {}", e.what());
  }
}

// Reads the page's inner size in CSS pixels, the unit that the mouse events of the protocol use.
// An answer that is not a pair of integers throws to the caller.
asio::awaitable<void> BrowserControl::measure_viewport() {
  ojson size = co_await _page->evaluate("[window.innerWidth, window.innerHeight]");
  _viewport_w = size.at(0).get<int>();
  _viewport_h = size.at(1).get<int>();
}

asio::awaitable<void> BrowserControl::stop() {
  // A start under way ends first, cancelled where it waits, so that the
  // stop never closes the browser under it.
  _running = false;
  // Yields nothing when no start is under way; the stop then only waits for the lock. Clearing
  // _running beforehand makes page operations return early in the meantime.
  if (auto run = _start_run.lock()) run->cancel();
  auto guard = co_await _launch_lock.lock();
  co_await stop_unlocked();
}

// The caller must hold _launch_lock; start calls this directly because it already has the lock,
// and going through stop would wait on itself.
asio::awaitable<void> BrowserControl::stop_unlocked() {
  // Cleared again here, since a start that was still finishing may have set it after stop cleared
  // it.
  _running = false;
  // Stays set until all the closes are done, so the close events they raise do not reach the
  // user-close handler.
  _stopping = true;
  try {
    if (_context) co_await _context->close();
    if (_browser) co_await _browser->close();
    if (_automation) co_await _automation->close();
    logger()->info("Browser stopped");
  } catch (const std::exception& e) {
    logger()->error("Browser stop error: {}", e.what());
  }
  // Runs whether or not the closes succeeded, so the next start finds no old page or session. The
  // empty session is what the operations test with !_cdp.
  _page.reset();
  _cdp = cdp::Session();
  _page_context.reset();
  _context.reset();
  _browser.reset();
  _automation.reset();
  _stopping = false;
}

asio::awaitable<bool> BrowserControl::navigate(std::string url) {
  if (!_page || !_running) co_return false;
  try {
    co_await _page->navigate(url);
    // The zoom is a style on the document and is lost with each load, so it is set again after
    // each navigation. If this or the measurement fails, the result is false although the page
    // itself was loaded.
    co_await apply_zoom();
    co_await measure_viewport();
    logger()->info("Browser navigated: {} (viewport {}x{})", url, _viewport_w.load(),
                   _viewport_h.load());
    co_return true;
  } catch (const std::exception& e) {
    logger()->error("Navigate failed: {}", e.what());
  }
  co_return false;
}

asio::awaitable<std::optional<long>> BrowserControl::browser_pid() {
  if (!_page || !_running) co_return std::nullopt;
  try {
    auto context = _page->context();
    auto browser = context ? context->browser() : nullptr;
    if (!browser) co_return std::nullopt;
    cdp::Session s = co_await browser->new_browser_session();
    ojson info = co_await s.send("SystemInfo.getProcessInfo");
    co_await browser->detach(s);
    // The list also names helper processes such as the GPU process and the renderers; only the
    // entry of type "browser" is wanted. A missing list counts as empty and ends in the throw
    // below, which is logged and returned as none.
    for (const auto& p : info.value("processInfo", ojson::array())) {
      if (p.value("type", std::string()) == "browser") co_return p.at("id").get<long>();
    }
    throw RuntimeError("no browser process in SystemInfo.getProcessInfo");
  } catch (const std::exception& e) {
    logger()->warn("Could not read the browser process id: {}", e.what());
  }
  co_return std::nullopt;
}

void BrowserControl::_handle_page_close() {
  // Lets through only the first close event of a running window that nobody asked to stop.
  if (_stopping || !_running) return;
  // Cleared before the callback, so the handler already sees the window as not running.
  _running = false;
  if (!_on_user_close) {
    logger()->info("Browser window closed by operator (server keeps running)");
    return;
  }
  logger()->info("Browser window closed by operator - shutting down");
  try {
    _on_user_close();
  } catch (const std::exception& e) {
    logger()->error("User-close handler failed: {}", e.what());
  }
}

// --- operations ---

asio::awaitable<void> BrowserControl::click(double norm_x, double norm_y) {
  if (!_cdp || !_running) co_return;
  ViewportPoint p{};
  try {
    // A position that is not finite is logged and ends the click before any event is sent.
    p = map_viewport(norm_x, norm_y, _viewport_w, _viewport_h);
  } catch (const std::exception& e) {
    logger()->error("Click dispatch error: {}", e.what());
    co_return;
  }
  try {
    ojson move{{"type", "mouseMoved"}, {"x", p.x}, {"y", p.y}};
    ojson press{
        {"type", "mousePressed"}, {"x", p.x}, {"y", p.y}, {"button", "left"}, {"clickCount", 1}};
    ojson release{
        {"type", "mouseReleased"}, {"x", p.x}, {"y", p.y}, {"button", "left"}, {"clickCount", 1}};
    // The pointer is moved to the spot first, then pressed and released at the same point, which
    // the page sees as one left click.
    co_await _cdp.send("Input.dispatchMouseEvent", move);
    co_await _cdp.send("Input.dispatchMouseEvent", press);
    co_await _cdp.send("Input.dispatchMouseEvent", release);
    logger()->info("Click at ({}, {}) [norm: {:.3f}, {:.3f}]", p.x, p.y, norm_x, norm_y);
  } catch (const std::exception& e) {
    logger()->error("Click dispatch error: {}", e.what());
  }
}

asio::awaitable<void> BrowserControl::move_cursor(double norm_x, double norm_y) {
  if (!_cdp || !_running) co_return;
  // Dropped without a log line. The test must stay ahead of map_viewport, which throws for such
  // values and is called outside the try.
  if (!std::isfinite(norm_x) || !std::isfinite(norm_y)) co_return;
  ViewportPoint p = map_viewport(norm_x, norm_y, _viewport_w, _viewport_h);
  try {
    ojson move{{"type", "mouseMoved"}, {"x", p.x}, {"y", p.y}};
    co_await _cdp.send("Input.dispatchMouseEvent", move);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> BrowserControl::execute_gesture_action(std::string action) {
  if (!_cdp || !_running) co_return;
  // Only the two navigate actions have a page function to try first; the slide, dial and escape
  // actions go straight to the key press.
  std::string function = action == "navigate_forward" ? "nextPage"
                         : action == "navigate_back"  ? "prevPage"
                                                      : "";
  if (!function.empty()) {
    try {
      ojson turned = co_await _page->evaluate(page_turn_script(function));
      // Returning here keeps one gesture from turning the page twice. False or an exception falls
      // through to the arrow key instead.
      if (turned == ojson(true)) {
        logger()->info("PDF {}() (action={})", function, action);
        co_return;
      }
    } catch (const std::exception& e) {
      logger()->debug("PDF {} not available: {}", function, e.what());
    }
  }
  const char* key = key_for(action);
  if (!key) {
    logger()->warn("Unknown gesture action: {}", action);
    co_return;
  }
  try {
    ojson down{{"type", "keyDown"}, {"key", key}};
    ojson up{{"type", "keyUp"}, {"key", key}};
    co_await _cdp.send("Input.dispatchKeyEvent", down);
    co_await _cdp.send("Input.dispatchKeyEvent", up);
    logger()->info("Key press: {} ({})", key, direction_label(key));
  } catch (const std::exception& e) {
    logger()->error("Key press error: {}", e.what());
  }
}

asio::awaitable<std::optional<ojson>> BrowserControl::window_bounds() {
  if (!_cdp || !_running) co_return std::nullopt;
  try {
    // The protocol addresses windows by id, so the window of this page's target is looked up
    // first. Any failure gives none with a debug line only.
    ojson w = co_await _cdp.send("Browser.getWindowForTarget");
    ojson id{{"windowId", w.at("windowId")}};
    ojson b = co_await _cdp.send("Browser.getWindowBounds", id);
    co_return b.at("bounds");
  } catch (const std::exception& e) {
    logger()->debug("Could not read window bounds: {}", e.what());
  }
  co_return std::nullopt;
}

// Passes through "normal" first, because Chromium refuses some direct changes between special
// states: a minimized window becomes normal and then fullscreen. Errors go to the callers, which
// log them. state is a reference, so the call must be awaited in the same expression when it is
// given a literal, as both callers do.
asio::awaitable<void> BrowserControl::set_window_state(const std::string& state) {
  ojson w = co_await _cdp.send("Browser.getWindowForTarget");
  ojson normal{{"windowId", w.at("windowId")}, {"bounds", {{"windowState", "normal"}}}};
  co_await _cdp.send("Browser.setWindowBounds", normal);
  ojson target{{"windowId", w.at("windowId")}, {"bounds", {{"windowState", state}}}};
  co_await _cdp.send("Browser.setWindowBounds", target);
}

asio::awaitable<void> BrowserControl::minimize() {
  if (!_cdp || !_running) co_return;
  try {
    co_await set_window_state("minimized");
    logger()->info("Browser minimized");
  } catch (const std::exception& e) {
    logger()->error("Minimize error: {}", e.what());
  }
}

asio::awaitable<void> BrowserControl::fullscreen() {
  if (!_cdp || !_running) co_return;
  try {
    co_await set_window_state("fullscreen");
    logger()->info("Browser fullscreen");
  } catch (const std::exception& e) {
    logger()->error("Fullscreen error: {}", e.what());
  }
}

asio::awaitable<std::optional<std::string>> BrowserControl::window_monitor() {
  if (!_page || !_running) co_return std::nullopt;
  try {
    auto context = _page->context();
    auto browser = context ? context->browser() : nullptr;
    if (!browser) {
      logger()->warn("No browser object; cannot tell which screen the window is on");
      co_return std::nullopt;
    }
    cdp::Session s = co_await browser->new_browser_session();
    ojson info = co_await s.send("SystemInfo.getProcessInfo");
    co_await browser->detach(s);
    for (const auto& p : info.value("processInfo", ojson::array())) {
      if (p.value("type", std::string()) == "browser") {
        co_return monitor_for_pid(p.at("id").get<long>());
      }
    }
    // Thrown only to reach the catch below, so a missing browser entry is logged and returned as
    // none like any other failure.
    throw KeyError("'browser'");
  } catch (const std::exception& e) {
    logger()->warn("Could not read which screen the window is on: {}", e.what());
  }
  co_return std::nullopt;
}

// Works on the operating system's window through the browser's process id, unlike minimize, which
// asks Chromium over DevTools. False also covers a browser that is not running or whose id could
// not be read.
asio::awaitable<bool> BrowserControl::minimize_os_window() {
  auto pid = co_await browser_pid();
  if (!pid) co_return false;
  co_return minimize_window_for_pid(*pid);
}

asio::awaitable<bool> BrowserControl::restore_os_window() {
  auto pid = co_await browser_pid();
  if (!pid) co_return false;
  co_return restore_window_for_pid(*pid);
}

asio::awaitable<void> BrowserControl::bring_to_front() {
  if (!_page || !_running) co_return;
  try {
    co_await _page->bring_to_front();
  } catch (const std::exception& e) {
    logger()->error("Bring to front error: {}", e.what());
    co_return;
  }
  logger()->info("Browser brought to front");
}

asio::awaitable<void> BrowserControl::apply_zoom() {
  // Without a running page this does nothing and raises no error; _zoom_level keeps its value.
  if (!_page || !_running) co_return;
  ojson level = _zoom_level;
  co_await _page->call(kZoomFunction, level);
}

asio::awaitable<double> BrowserControl::zoom_in() {
  // The new level is stored before the page is told. If apply_zoom throws, the level stays changed
  // and the next navigate applies it. Without a page the level still moves and is returned, until
  // a start replaces it.
  _zoom_level = zoom_step_in(_zoom_level);
  co_await apply_zoom();
  co_return _zoom_level;
}

asio::awaitable<double> BrowserControl::zoom_out() {
  _zoom_level = zoom_step_out(_zoom_level);
  co_await apply_zoom();
  co_return _zoom_level;
}

asio::awaitable<bool> BrowserControl::is_healthy() {
  if (!_running || !_page) co_return false;
  try {
    // A trivial script needs a full round trip, so an answer shows that both the connection and
    // the page respond.
    co_await _page->evaluate("1+1");
    co_return true;
  } catch (const std::exception&) {
  }
  // After a failed check the operations do nothing until the next start, and a later close event
  // no longer calls the user-close handler. The handles stay, so that start can close the old
  // browser first.
  _running = false;
  co_return false;
}

}  // namespace edge
