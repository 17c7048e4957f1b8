/*
 * Drives a browser over the DevTools protocol, with Browser, Context and Page as layers that share
 * one Connection. Commands go out as coroutines through a Session, while events come back through
 * handlers registered on the connection, which update the page's state and wake whoever waits on
 * it. Those handlers hold weak references, and coroutines that must outlive a suspension hold a
 * strong one to their own object. Closing flows through mark_closed, which runs the close handlers
 * once, whether the close was asked for here or reported by the browser. No locks guard this
 * state, so handlers and coroutines must not run at the same time.
 */
#include "cdp/browser.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "cdp/errors.h"

namespace cdp {

namespace {

// Picks the most exact form the remote object offers. A string value comes back bare, any other
// value as JSON, so 42 gives "42". NaN and Infinity have no JSON form and arrive as
// unserializableValue; objects passed by reference have just a description, and undefined falls
// through to its type.
std::string text_of_remote(const json& arg) {
  if (arg.contains("value")) {
    const json& v = arg["value"];
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
  }
  if (arg.contains("unserializableValue")) return arg["unserializableValue"].get<std::string>();
  if (arg.contains("description")) return arg["description"].get<std::string>();
  return arg.value("type", std::string("undefined"));
}

// A thrown Error carries a description, usually with its stack, while `throw "x"` has only a
// value, hence the two steps. The generic text of the details is used when neither is present.
std::string exception_text(const json& details) {
  if (details.contains("exception")) {
    const json& ex = details["exception"];
    if (ex.contains("description") && ex["description"].is_string()) {
      return ex["description"].get<std::string>();
    }
    if (ex.contains("value")) return text_of_remote(ex);
  }
  return details.value("text", std::string("script error"));
}

// Frames in other processes (and their frames) attach to the page's session
// paused, so the page's scripts are in place before their documents start.
json auto_attach_params() {
  // With flatten, child sessions share this connection and are told apart by session id, which is
  // what Page::ours relies on. The setting reaches only direct children, so adopt_child sends it
  // again to each frame for nested ones.
  return json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

// Hands co_spawn the callable itself, not the awaitable it returns, so the lambda's captures live
// as long as the coroutine does. An exception that leaves the coroutine is dropped.
template <typename F>
void spawn_detached(const asio::any_io_executor& ex, F f) {
  asio::co_spawn(ex, std::move(f), asio::detached);
}

}  // namespace

// --- Page ---

Page::Page(std::shared_ptr<Browser> browser, std::shared_ptr<Context> context,
           std::string target_id)
    : _browser(browser),
      _context(context),
      _conn(browser->connection()),
      _target_id(std::move(target_id)),
      _load_event(std::make_unique<process::Event>(browser->connection()->executor())) {}

// The connection can outlive the page, so handlers still registered are removed here.
Page::~Page() {
  for (int t : _tokens) _conn->off(t);
}

// True for the page's own session and for those of its out-of-process frames at any depth, since a
// nested frame's attach event arrives on a session already in _children.
bool Page::ours(const std::string& session_id) const {
  return session_id == _session.id() || _children.count(session_id) > 0;
}

asio::awaitable<std::shared_ptr<Page>> Page::attach(std::shared_ptr<Browser> browser,
                                                    std::shared_ptr<Context> context,
                                                    std::string target_id) {
  // The session must be set before the handlers are registered, as they compare against its id,
  // and the handlers must be in place before setup turns on the events they serve. Strong captures
  // would keep the page alive through the connection, and its destructor would never unregister
  // them.
  json attach_params{{"targetId", target_id}, {"flatten", true}};
  json res = co_await browser->session().send("Target.attachToTarget", attach_params);
  std::shared_ptr<Page> page(new Page(browser, context, target_id));
  page->_session = Session(browser->connection(), res.at("sessionId").get<std::string>());
  std::weak_ptr<Page> weak = page;
  auto& conn = page->_conn;
  page->_tokens.push_back(
      conn->on("Target.detachedFromTarget", [weak](const json& p, const std::string& sid) {
        auto self = weak.lock();
        if (!self) return;
        std::string detached = p.value("sessionId", std::string());
        // An empty session id means the browser's own session reported the detach, so this is the
        // page itself going. A child's detach is reported on its parent's session and only shrinks
        // _children; erasing an id that is not there does nothing.
        if (sid.empty() && detached == self->_session.id()) self->mark_closed();
        if (self->ours(sid)) self->_children.erase(detached);
      }));
  page->_tokens.push_back(conn->on(
      "Target.targetDestroyed",
      [weak](const json& p, const std::string&) {
        auto self = weak.lock();
        if (self && p.value("targetId", std::string()) == self->_target_id) self->mark_closed();
      },
      ""));
  page->_tokens.push_back(
      conn->on("Target.attachedToTarget", [weak](const json& p, const std::string& sid) {
        auto self = weak.lock();
        if (!self || !self->ours(sid)) return;
        // An event handler cannot await, so the child is set up in a coroutine of its own, and the
        // strong self keeps the page alive until that ends.
        spawn_detached(self->_conn->executor(), [self, p, sid]() -> asio::awaitable<void> {
          co_await self->adopt_child(p, sid);
        });
      }));
  page->_tokens.push_back(conn->on(
      "Page.lifecycleEvent",
      [weak](const json& p, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        // The main frame's id equals the target id, so loads of subframes are ignored. The loader
        // is recorded as well as signalled, because the load may finish before navigate gets to
        // wait for it.
        if (p.value("name", std::string()) == "load" &&
            p.value("frameId", std::string()) == self->_target_id) {
          self->_loaded_loaders.insert(p.value("loaderId", std::string()));
          self->_load_event->set();
        }
      },
      page->_session.id()));
  page->_tokens.push_back(conn->on_close([weak] {
    if (auto self = weak.lock()) self->mark_closed();
  }));
  // Copied, since the context's list may grow while setup is suspended.
  std::vector<std::string> scripts;
  if (context) scripts = context->_scripts;
  co_await page->setup(scripts);
  // Listed only once setup has succeeded; if it throws, the page is dropped and its handlers go
  // with it.
  if (context) context->_pages.push_back(page);
  co_return page;
}

// Auto-attach comes last: it can bring in child frames at once, and adopt_child gives them what
// _scripts holds by then. Turned on earlier, it would let a frame start without some of the
// scripts.
asio::awaitable<void> Page::setup(std::vector<std::string> scripts) {
  co_await _session.send("Page.enable");
  json lifecycle{{"enabled", true}};
  co_await _session.send("Page.setLifecycleEventsEnabled", lifecycle);
  co_await _session.send("Runtime.enable");
  for (auto& s : scripts) co_await add_init_script(std::move(s));
  json auto_attach = auto_attach_params();
  co_await _session.send("Target.setAutoAttach", auto_attach);
}

// Prepares a target that attached paused, then lets it run. Only iframes join _children and get
// the scripts; other types, such as workers, are just resumed.
asio::awaitable<void> Page::adopt_child(json params, std::string parent_session) {
  (void)parent_session;
  auto self = shared_from_this();
  std::string sid = params.value("sessionId", std::string());
  std::string type;
  if (params.contains("targetInfo")) type = params["targetInfo"].value("type", std::string());
  Session child(_conn, sid);
  if (type == "iframe") {
    // Inserted before the first send, so events the child emits during its setup, nested attaches
    // among them, already pass ours().
    _children.insert(sid);
    try {
      co_await child.send("Page.enable");
      co_await child.send("Runtime.enable");
      for (const auto& s : _scripts) {
        json script{{"source", s}};
        co_await child.send("Page.addScriptToEvaluateOnNewDocument", script);
      }
      json auto_attach = auto_attach_params();
      co_await child.send("Target.setAutoAttach", auto_attach);
    } catch (const std::exception&) {
      // The frame went away while we set it up.
    }
  }
  // Runs for every type and also after a failed setup, since a target left paused would hang. The
  // reply is not awaited.
  child.post("Runtime.runIfWaitingForDebugger");
}

// Safe to reach more than once, as one close may be reported by a detach, a destroyed target and
// the connection; only the first call runs the handlers.
void Page::mark_closed() {
  if (_closed) return;
  _closed = true;
  // Wakes a navigate that is waiting, which then sees _closed and throws ClosedError instead of
  // sitting out its timeout.
  _load_event->set();
  // Moved out first, so a handler that calls on_close does not change the list being walked; as
  // _closed is already set, its new handler runs at once. One handler's exception does not stop
  // the rest.
  auto handlers = std::move(_close_handlers);
  _close_handlers.clear();
  for (auto& h : handlers) {
    try {
      h();
    } catch (const std::exception&) {
    }
  }
}

// On a page already closed the handler runs right here, before on_close returns, and its
// exceptions reach the caller.
void Page::on_close(std::function<void()> handler) {
  if (_closed) {
    handler();
    return;
  }
  _close_handlers.push_back(std::move(handler));
}

// Passes on events from the page and its child frames, with the session each came from, so the
// handler can answer in the right frame. The token is also kept in _tokens, so the destructor
// unregisters the handler if the caller does not.
int Page::on_event(std::string method, std::function<void(const json&, const Session&)> handler) {
  std::weak_ptr<Page> weak = weak_from_this();
  int token = _conn->on(std::move(method), [weak, handler](const json& p, const std::string& sid) {
    auto self = weak.lock();
    if (self && self->ours(sid)) handler(p, Session(self->_conn, sid));
  });
  _tokens.push_back(token);
  return token;
}

void Page::off_event(int token) { _conn->off(token); }

// Arguments are joined by single spaces, so console.log("a", 1) gives "a 1". The source is the
// innermost call frame's.
int Page::on_console(std::function<void(const ConsoleMessage&)> handler) {
  return on_event("Runtime.consoleAPICalled", [handler](const json& p, const Session&) {
    ConsoleMessage m;
    m.type = p.value("type", std::string("log"));
    if (p.contains("args") && p["args"].is_array()) {
      bool first = true;
      for (const auto& a : p["args"]) {
        if (!first) m.text += " ";
        m.text += text_of_remote(a);
        first = false;
      }
    }
    if (p.contains("stackTrace") && p["stackTrace"].contains("callFrames") &&
        !p["stackTrace"]["callFrames"].empty()) {
      const json& f = p["stackTrace"]["callFrames"][0];
      m.source = f.value("url", std::string());
      // The protocol counts lines from 0: 11 becomes 12, and a missing number gives -1 + 1 = 0.
      m.line = f.value("lineNumber", -1) + 1;
    }
    handler(m);
  });
}

// Waits for the load event of the very document this call started, matched by loader id, so a late
// load of an earlier page does not end the wait. The timeout starts once the browser has answered
// Page.navigate.
asio::awaitable<void> Page::navigate(std::string url, process::Clock::duration timeout) {
  if (_closed) throw ClosedError("page closed");
  auto self = shared_from_this();
  json nav{{"url", url}};
  json res = co_await _session.send("Page.navigate", nav);
  if (res.contains("errorText") && res["errorText"].is_string() &&
      !res["errorText"].get<std::string>().empty()) {
    throw PageError(res["errorText"].get<std::string>() + " at " + url);
  }
  if (!res.contains("loaderId")) co_return;  // a move within the same document
  std::string loader = res["loaderId"].get<std::string>();
  auto deadline = process::Clock::now() + timeout;
  while (!_loaded_loaders.count(loader)) {
    if (_closed) throw ClosedError("page closed while loading " + url);
    // Cleared after the check and before the wait with no suspension between, so a load cannot
    // slip through unseen. The event also fires for other loaders, hence the loop.
    _load_event->clear();
    auto left = deadline - process::Clock::now();
    if (left <= process::Clock::duration::zero() || !(co_await _load_event->wait(left))) {
      // A load that was recorded just as the time ran out still counts as success.
      if (!_loaded_loaders.count(loader)) throw process::TimeoutError();
    }
  }
  _loaded_loaders.clear();
}

// Promises are awaited and the result comes back as a JSON copy. NaN comes back as the string
// "NaN", and undefined as null.
asio::awaitable<json> Page::evaluate(std::string expression) {
  json params{
      {"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  json res = co_await _session.send("Runtime.evaluate", params);
  if (res.contains("exceptionDetails")) throw PageError(exception_text(res["exceptionDetails"]));
  const json& r = res.contains("result") ? res["result"] : json::object();
  if (r.contains("value")) co_return r["value"];
  if (r.contains("unserializableValue")) co_return r["unserializableValue"];
  co_return json();
}

// The argument is pasted in as a JSON literal: "x => x + 1" with 41 evaluates "(x => x + 1)(41)"
// and gives 42.
asio::awaitable<json> Page::call(const std::string& function, const json& arg) {
  co_return co_await evaluate("(" + function + ")(" + arg.dump() + ")");
}

asio::awaitable<void> Page::bring_to_front() { co_await _session.send("Page.bringToFront"); }

// Affects documents created from now on, not the one already loaded. The script is stored before
// the first suspension, so a frame adopted meanwhile finds it in _scripts.
asio::awaitable<void> Page::add_init_script(std::string source) {
  auto self = shared_from_this();
  _scripts.push_back(source);
  json script{{"source", source}};
  co_await _session.send("Page.addScriptToEvaluateOnNewDocument", script);
  // Walks a copy, because frames can attach or detach during each send. A frame that has gone
  // makes its send fail, which must not keep the script from the others.
  for (const std::string& sid : std::vector<std::string>(_children.begin(), _children.end())) {
    try {
      co_await Session(_conn, sid).send("Page.addScriptToEvaluateOnNewDocument", script);
    } catch (const std::exception&) {
    }
  }
}

// With the browser gone or disconnected there is nothing to send, and the page is only marked
// closed.
asio::awaitable<void> Page::close() {
  auto self = shared_from_this();
  if (!_closed) {
    auto browser = _browser.lock();
    if (browser && browser->connected()) {
      json target{{"targetId", _target_id}};
      co_await browser->session().send("Target.closeTarget", target);
    }
  }
  mark_closed();
}

// --- Context ---

Context::Context(std::shared_ptr<Browser> browser, std::string id)
    : _browser(browser), _id(std::move(id)) {}

// The target starts on a blank document, so attach can install the init scripts before the caller
// navigates anywhere. The default context has an empty id and leaves browserContextId out.
asio::awaitable<std::shared_ptr<Page>> Context::new_page() {
  auto self = shared_from_this();
  auto browser = _browser.lock();
  if (!browser || _closed) throw ClosedError("browsing context closed");
  json params{{"url", "about:blank"}};
  if (!_id.empty()) params["browserContextId"] = _id;
  json res = co_await browser->session().send("Target.createTarget", params);
  co_return co_await Page::attach(browser, self, res.at("targetId").get<std::string>());
}

// Lists the browser's current page targets, including ones not opened through new_page, and
// attaches to those not yet known.
asio::awaitable<std::vector<std::shared_ptr<Page>>> Context::pages() {
  auto self = shared_from_this();
  auto browser = _browser.lock();
  if (!browser || _closed) throw ClosedError("browsing context closed");
  json res = co_await browser->session().send("Target.getTargets");
  std::vector<std::shared_ptr<Page>> out;
  for (const auto& t : res.value("targetInfos", json::array())) {
    if (t.value("type", std::string()) != "page") continue;
    std::string ctx = t.value("browserContextId", std::string());
    // The default context has no id to compare, so it takes each page whose context is not one
    // held in the browser's map.
    bool mine = _id.empty() ? !browser->context_by_id(ctx) : ctx == _id;
    if (!mine) continue;
    std::string target = t.value("targetId", std::string());
    std::shared_ptr<Page> known;
    // An open Page for the target is reused, so callers get the same object with its handlers and
    // no second session is attached.
    for (auto& w : _pages) {
      auto p = w.lock();
      if (p && !p->closed() && p->target_id() == target) known = p;
    }
    // (GCC 12 miscompiles a co_await inside a conditional expression.)
    if (!known) known = co_await Page::attach(browser, self, target);
    out.push_back(known);
  }
  co_return out;
}

// Stored for pages attached later, then sent to the open ones. The list is copied because a page
// attached during a send would grow it.
asio::awaitable<void> Context::add_init_script(std::string source) {
  auto self = shared_from_this();
  _scripts.push_back(source);
  for (auto& w : std::vector<std::weak_ptr<Page>>(_pages)) {
    if (auto p = w.lock(); p && !p->closed()) co_await p->add_init_script(source);
  }
}

// The default context cannot be disposed of on its own, so closing it closes the whole browser.
asio::awaitable<void> Context::close() {
  auto self = shared_from_this();
  auto browser = _browser.lock();
  if (!_closed && browser && browser->connected()) {
    if (_id.empty()) {
      co_await browser->close();
    } else {
      json dispose{{"browserContextId", _id}};
      co_await browser->session().send("Target.disposeBrowserContext", dispose);
    }
  }
  mark_closed();
}

void Context::on_close(std::function<void()> handler) {
  if (_closed) {
    handler();
    return;
  }
  _close_handlers.push_back(std::move(handler));
}

// Same rules as Page::mark_closed: handlers run once, and from a moved list. Pages are not touched
// here; they learn of their end from their own events.
void Context::mark_closed() {
  if (_closed) return;
  _closed = true;
  auto handlers = std::move(_close_handlers);
  _close_handlers.clear();
  for (auto& h : handlers) {
    try {
      h();
    } catch (const std::exception&) {
    }
  }
}

// --- Browser ---

Browser::Browser(std::shared_ptr<Connection> connection) : _conn(std::move(connection)) {}

std::shared_ptr<Browser> Browser::over(std::shared_ptr<Connection> connection) {
  std::shared_ptr<Browser> b(new Browser(std::move(connection)));
  std::weak_ptr<Browser> weak = b;
  b->_conn->on_close([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->_default) self->_default->mark_closed();
    // Iterates over a copy, since the close handlers run inside this loop and may add contexts.
    // Pages need no call, having registered with the connection themselves.
    for (auto& [id, w] : std::map<std::string, std::weak_ptr<Context>>(self->_contexts)) {
      if (auto c = w.lock()) c->mark_closed();
    }
  });
  return b;
}

Browser::~Browser() {
  // A browser that still runs is ended (killed and reaped) by its process
  // handle once its last holder lets go; only then can a fresh profile go.
  if (_process.use_count() == 1) _process.reset();
  remove_temp_profile();
}

// Gives -1 when this object holds no process, as when it was made over an existing connection.
int Browser::pid() const { return _process ? _process->pid() : -1; }

// Created on first use and then kept. The context refers back to the browser weakly, so the two do
// not keep each other alive.
std::shared_ptr<Context> Browser::default_context() {
  if (!_default) _default = std::make_shared<Context>(shared_from_this(), "");
  return _default;
}

std::shared_ptr<Context> Browser::context_by_id(const std::string& id) {
  auto it = _contexts.find(id);
  return it == _contexts.end() ? nullptr : it->second.lock();
}

// The map holds the context weakly, so the caller must keep it; after that context_by_id returns
// null for its id.
asio::awaitable<std::shared_ptr<Context>> Browser::new_context() {
  auto self = shared_from_this();
  json res = co_await session().send("Target.createBrowserContext");
  auto ctx = std::make_shared<Context>(self, res.at("browserContextId").get<std::string>());
  _contexts[ctx->id()] = ctx;
  co_return ctx;
}

// Opens a further session to the browser target on the same connection; detach ends it.
asio::awaitable<Session> Browser::new_browser_session() {
  json res = co_await session().send("Target.attachToBrowserTarget");
  co_return Session(_conn, res.at("sessionId").get<std::string>());
}

asio::awaitable<void> Browser::detach(const Session& s) {
  json detach_params{{"sessionId", s.id()}};
  co_await session().send("Target.detachFromTarget", detach_params);
}

// Polls until the context has a page, using the same ownership rule as Context::pages. The targets
// are checked before the deadline, so a zero timeout still gets one look. With quick replies and
// 120 ms, the looks fall near 0, 50, 100 and 150 ms, and only the last returns false.
asio::awaitable<bool> Browser::wait_for_page(const std::shared_ptr<Context>& context,
                                             process::Clock::duration timeout) {
  auto self = shared_from_this();
  auto deadline = process::Clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    json res = co_await session().send("Target.getTargets");
    for (const auto& t : res.value("targetInfos", json::array())) {
      if (t.value("type", std::string()) != "page") continue;
      std::string ctx = t.value("browserContextId", std::string());
      bool mine = context->id().empty() ? !context_by_id(ctx) : ctx == context->id();
      if (mine) co_return true;
    }
    if (process::Clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Asks politely, then kills. The grace applies to the command and again to the exit, so a hung
// browser can take about twice that before the kill. The last wait has no limit and sees the
// process gone before its profile is removed. Without a process, only the connection is closed and
// the profile step run.
asio::awaitable<void> Browser::close(process::Clock::duration grace) {
  auto self = shared_from_this();
  if (_process && _process->running()) {
    try {
      if (connected()) co_await session().send("Browser.close", json::object(), grace);
    } catch (const std::exception&) {
    }
    if (!(co_await _process->wait(grace))) {
      _process->kill();
      co_await _process->wait();
    }
  }
  _conn->close();
  remove_temp_profile();
}

void Browser::on_disconnected(std::function<void()> handler) {
  _conn->on_close(std::move(handler));
}

}  // namespace cdp
