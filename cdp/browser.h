// A Chromium started by us and driven over its DevTools pipe: the browser,
// its browsing contexts and their pages, each page with its own flat session.
// Everything runs on one asio event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cdp/connection.h"
#include "process/async.h"
#include "process/child.h"

namespace cdp {

struct LaunchOptions {
  // The browser program; empty looks for "chromium" on PATH.
  std::string executable;
  // The caller's switches, after the launcher's own.
  std::vector<std::string> args;
  // The profile folder; empty makes a fresh one that is removed when the
  // browser has ended.
  std::string user_data_dir;
  bool headless = false;
  // False adds --no-startup-window: the browser opens no window of its own
  // until a page is made.
  bool startup_window = true;
  // Launcher switches to leave out ("--disable-extensions").
  std::vector<std::string> ignore_default_args;
  // Where the browser's own standard output and error go; empty discards them.
  std::string log_file;
  // Longest wait for the browser's first answer.
  process::Clock::duration timeout = process::seconds(30);
};

// The launcher's own switches, before the caller's: the DevTools pipe, the
// profile folder, no first-run or background traffic (the kiosk's network may
// be closed), no sandbox when running as root (Chromium refuses to start as
// root with it), headless when asked.
std::vector<std::string> launcher_switches(const LaunchOptions& options,
                                           const std::string& user_data_dir, bool is_root);

// Whether a display server is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool display_available();

class Browser;
class Context;

struct ConsoleMessage {
  std::string type;  // "log", "warning", "error", ...
  std::string text;  // the arguments joined by blanks
  std::string source;
  int line = 0;  // 1-based, 0 when unknown
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  const std::string& target_id() const { return _target_id; }
  // The page's own flat session (its main frame and the frames in its process).
  const Session& session() const { return _session; }
  std::shared_ptr<Context> context() const { return _context.lock(); }
  bool closed() const { return _closed; }

  // Loads `url` in the main frame and waits for its load event. Throws
  // PageError "<net error> at <url>" when the navigation fails, TimeoutError
  // when the load does not end within `timeout`.
  asio::awaitable<void> navigate(std::string url,
                                 process::Clock::duration timeout = process::seconds(30));
  // The value of `expression` (returned by value); PageError when it throws.
  asio::awaitable<json> evaluate(std::string expression);
  // Calls the function text `function` with `arg` and returns its value.
  asio::awaitable<json> call(const std::string& function, const json& arg);
  asio::awaitable<void> bring_to_front();
  // Runs `source` at document start in every document of this page: the main
  // frame, its frames and frames in other processes, also after navigations.
  asio::awaitable<void> add_init_script(std::string source);
  asio::awaitable<void> close();

  // Runs `handler` once when the page closes (whatever closed it) or the
  // browser goes away.
  void on_close(std::function<void()> handler);
  // Events of the page's session and of its frames in other processes; the
  // handler gets the session the event came on.
  int on_event(std::string method, std::function<void(const json&, const Session&)> handler);
  void off_event(int token);
  // Console messages of every frame.
  int on_console(std::function<void(const ConsoleMessage&)> handler);

  // Attaches to an existing page target (made by Browser and Context).
  static asio::awaitable<std::shared_ptr<Page>> attach(std::shared_ptr<Browser> browser,
                                                       std::shared_ptr<Context> context,
                                                       std::string target_id);
  ~Page();

 private:
  Page(std::shared_ptr<Browser> browser, std::shared_ptr<Context> context, std::string target_id);
  asio::awaitable<void> setup(std::vector<std::string> scripts);
  asio::awaitable<void> adopt_child(json params, std::string parent_session);
  void mark_closed();
  bool ours(const std::string& session_id) const;

  std::weak_ptr<Browser> _browser;
  std::weak_ptr<Context> _context;
  std::shared_ptr<Connection> _conn;
  std::string _target_id;
  Session _session;
  std::set<std::string> _children;  // frame sessions in other processes
  std::vector<std::string> _scripts;
  std::vector<int> _tokens;
  std::vector<std::function<void()>> _close_handlers;
  bool _closed = false;
  std::set<std::string> _loaded_loaders;
  std::unique_ptr<process::Event> _load_event;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The default context has an empty id.
  const std::string& id() const { return _id; }
  std::shared_ptr<Browser> browser() const { return _browser.lock(); }

  // A new page (about:blank) in this context.
  asio::awaitable<std::shared_ptr<Page>> new_page();
  // The open pages of this context in the order the browser lists them.
  asio::awaitable<std::vector<std::shared_ptr<Page>>> pages();
  // The script runs at document start in every document of every page of
  // this context opened from now on, and in the pages already handed out.
  asio::awaitable<void> add_init_script(std::string source);
  // Disposes of a made context; closing the default context closes the browser.
  asio::awaitable<void> close();
  void on_close(std::function<void()> handler);
  bool closed() const { return _closed; }

  Context(std::shared_ptr<Browser> browser, std::string id);

 private:
  friend class Browser;
  friend class Page;
  void mark_closed();
  std::weak_ptr<Browser> _browser;
  std::string _id;
  std::vector<std::string> _scripts;
  std::vector<std::weak_ptr<Page>> _pages;
  std::vector<std::function<void()>> _close_handlers;
  bool _closed = false;
};

class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // Starts the browser and waits for its first answer. Throws LaunchError.
  static asio::awaitable<std::shared_ptr<Browser>> launch(asio::any_io_executor ex,
                                                          LaunchOptions options);
  // A browser over a connection that is already open (tests with a scripted
  // peer); it owns no process.
  static std::shared_ptr<Browser> over(std::shared_ptr<Connection> connection);
  ~Browser();

  const std::shared_ptr<Connection>& connection() const { return _conn; }
  // The browser's own target, addressed without a session.
  Session session() const { return Session(_conn, ""); }
  int pid() const;
  bool connected() const { return _conn && !_conn->closed(); }
  const std::shared_ptr<process::ChildProcess>& process() const { return _process; }

  // A browser-level flat session of its own (Target.attachToBrowserTarget).
  asio::awaitable<Session> new_browser_session();
  asio::awaitable<void> detach(const Session& session);

  std::shared_ptr<Context> default_context();
  asio::awaitable<std::shared_ptr<Context>> new_context();
  // Waits up to `timeout` until the context has a page (a browser started
  // with a window opens its first page a moment after it answers).
  asio::awaitable<bool> wait_for_page(const std::shared_ptr<Context>& context,
                                      process::Clock::duration timeout);

  // Asks the browser to close, waits up to `grace` for it to end and kills it
  // after that; removes a fresh profile folder. Never throws.
  asio::awaitable<void> close(process::Clock::duration grace = process::seconds(5));
  void on_disconnected(std::function<void()> handler);

 private:
  friend class Context;
  friend class Page;
  explicit Browser(std::shared_ptr<Connection> connection);
  void remove_temp_profile();
  std::shared_ptr<Context> context_by_id(const std::string& id);

  std::shared_ptr<Connection> _conn;
  std::shared_ptr<process::ChildProcess> _process;
  std::string _temp_profile;
  std::shared_ptr<Context> _default;
  std::map<std::string, std::weak_ptr<Context>> _contexts;
};

}  // namespace cdp
