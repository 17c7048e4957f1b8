// The engine of the Linux shell: one Chromium driven over its DevTools pipe.
// Window and kiosk modes open a visible window (headless when no display
// server is reachable); offscreen mode renders headless at the view size,
// counts frames from the screencast and takes its shots as screenshots.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cdp/browser.h"
#include "shell/engine.h"
#include "shell/options.h"

namespace shell {

// The Chromium program: $QUILLMOTE_CHROMIUM when set, else "chromium" on PATH.
std::string chromium_program();

// The switches the shell adds for its options (the engine switches, the
// log file, the window's shape and place).
std::vector<std::string> chromium_switches(const Options& o, bool headless);

class CdpEngine : public Engine {
 public:
  CdpEngine(boost::asio::io_context& io, Options options);
  ~CdpEngine() override;
  void set_host(EngineHost* host) { _host = host; }

  // Starts Chromium; throws cdp::LaunchError.
  boost::asio::awaitable<void> initialize();
  // Ends Chromium if it still runs (blocking on the loop is not needed: the
  // process is killed and reaped).
  void shutdown();
  bool headless() const { return _headless; }

  void create_browser(const std::string& url) override;
  bool has_browser() const override { return _page && !_gone; }
  bool has_window() const override;
  void view_size(std::function<void(ViewSize)> done) override;
  void load_url(const std::string& url) override;
  void mouse_move(int x, int y, Done done) override;
  void mouse_click(int x, int y, Done done) override;
  void key_press(const GestureKey& key, Done done) override;
  void execute_js(const std::string& js, const std::string& script_url) override;
  void placement(std::function<void(std::optional<WindowPlacement>)> done) override;
  void show(ShowCommand command, Done done) override;
  void bring_to_front(std::function<void(bool)> done) override;
  void close_browser(bool force) override;
  void invalidate_view() override;
  void quit_message_loop() override;

 private:
  boost::asio::awaitable<void> make_page(std::string url);
  boost::asio::awaitable<ViewSize> measure();
  boost::asio::awaitable<void> fit_client_area(std::shared_ptr<cdp::Page> page);
  void hook_events();
  void browser_gone();
  template <typename F>
  void spawn(F f);

  boost::asio::io_context& _io;
  Options _options;
  EngineHost* _host = nullptr;
  bool _headless = false;
  std::shared_ptr<cdp::Browser> _browser;
  std::shared_ptr<cdp::Page> _page;
  bool _gone = false, _closing = false, _navigated = false;
  std::string _main_url;
  double _scale = 1.0;
  ViewSize _view;
  std::map<std::string, std::string> _document_requests;  // request id -> url (main frame)
};

}  // namespace shell
