/*
 * Runs the application's background work on the event loop and takes it down again. on_startup
 * starts the pipeline and spawns the tasks, each kept in the context as a LoopTask so that a later
 * step can cancel it and wait for its end. Shut-down comes by two roads: the watcher, woken by the
 * shutdown event, stops everything and then calls exit_process, while on_shutdown cancels the
 * watcher and makes the same stops without ending the process.
 */
#include "edge/server/hooks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/server/json_route.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// 600 attempts with a pause of 50 ms after each failed one make the auto-launch wait at least 30 s
// for the listener.
constexpr int kListenerAttempts = 600;
constexpr auto kAttemptPause = std::chrono::milliseconds(50);
constexpr auto kJoinLimit = std::chrono::seconds(10);

}  // namespace

// A task of the loop that another step may cancel and wait for.
struct LoopTask {
  explicit LoopTask(const boost::asio::any_io_executor& ex) : ended(ex) {}
  boost::asio::cancellation_signal cancel;
  bool done = false;
  web::AsyncEvent ended;

  // Cancels the task where it waits and returns once it has ended (or
  // after `limit`, with a warning: a task that does not end on cancellation
  // must not hold the shut-down for ever).
  web::Task<void> cancel_and_join(const char* name, web::Duration limit) {
    // A task that has already ended needs neither the signal nor the wait.
    if (done) co_return;
    // The signal only asks: it aborts the operation the task is waiting on, the task unwinds from
    // there, and its completion handler sets `ended`.
    cancel.emit(boost::asio::cancellation_type::terminal);
    const bool ended_in_time = co_await ended.wait(limit);
    if (!ended_in_time) log()->warn("{} did not end when cancelled", name);
  }
};

namespace {

template <typename Make>
std::shared_ptr<LoopTask> create_task(const boost::asio::any_io_executor& ex, const char* name,
                                      Make make) {
  // The completion handler below holds the task as well, so the cancellation signal outlives the
  // coroutine bound to its slot even if the context lets go of its pointer.
  auto task = std::make_shared<LoopTask>(ex);
  boost::asio::co_spawn(
      ex, make(),
      boost::asio::bind_cancellation_slot(task->cancel.slot(), [task, name](std::exception_ptr e) {
        // Set before the event, so that whoever is woken, or calls cancel_and_join later, finds
        // the task done.
        task->done = true;
        task->ended.set();
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          // An aborted wait is the expected end of a cancelled task and is not logged as a
          // failure.
          if (err.code() == boost::asio::error::operation_aborted) return;
          log()->error("{} failed: {}", name, err.what());
        } catch (const std::exception& err) {
          log()->error("{} failed: {}", name, err.what());
        }
      }));
  return task;
}

// The start-up task may still be opening a window and the placement
// watcher may be reading one: both end, where they wait, before anything
// they use is stopped.
web::Task<void> end_startup_tasks(AppContext& ctx) {
  // Plain names and a plain loop: g++ 12 keeps neither structured bindings
  // nor the temporaries of a co_await expression right across the wait.
  static const char* const names[] = {"Auto-launch", "Window-placement watcher"};
  const std::shared_ptr<LoopTask> tasks[] = {ctx.auto_launch, ctx.dashboard_window_watcher};
  for (std::size_t i = 0; i < 2; ++i) {
    // Null when start-up failed before creating the task, or when no function to remember the
    // window placement was supplied.
    if (!tasks[i]) continue;
    std::shared_ptr<LoopTask> task = tasks[i];
    co_await task->cancel_and_join(names[i], kJoinLimit);
  }
}

// Stops the content window before the dashboard window. Each stop has its own try block, so a
// failure in the first still lets the second be stopped. `log_failures` only selects the wording:
// both branches log an error.
web::Task<void> stop_windows(std::shared_ptr<AppContext> ctx, bool log_failures) {
  std::vector<std::shared_ptr<WindowController>> order = {ctx->content_ctrl, ctx->dashboard_ctrl};
  for (const auto& ctrl : order) {
    if (!ctrl || !ctrl->is_running()) continue;
    try {
      co_await ctrl->stop();
    } catch (const std::exception& e) {
      if (log_failures) {
        log()->error("Browser did not close cleanly; exiting anyway\n{}", e.what());
      } else {
        log()->error("Window stop failed: {}", e.what());
      }
    }
  }
}

web::Task<void> shutdown_watcher(std::shared_ptr<AppContext> ctx) {
  co_await ctx->shutdown_event->wait();
  log()->info("Shutdown event received, stopping server...");
  // The watcher is not among the tasks ended here, so it never waits for itself.
  co_await end_startup_tasks(*ctx);
  ctx->pipeline->stop();
  if (ctx->deps.stop_spout) ctx->deps.stop_spout();
  co_await stop_windows(ctx, true);
  log()->info("Stopped. Exiting.");
  // Flushed while the loggers still exist, since exit_process may end the process without running
  // their destructors.
  spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
  ctx->deps.exit_process(0);
}

// True once something accepts on the listener's port.
web::Task<bool> listener_answers(unsigned short port) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  // redirect_error puts a refused connection into `ec`, so a listener that is not up yet gives
  // false and not an exception.
  co_await socket.async_connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
  co_return true;
}

// Waits for the listener, then opens the dashboard window and, in "public" mode only, the content
// window after it. A port of 0 is not probed but still uses up an attempt. Once the attempts run
// out the launch goes ahead with an error in the log.
web::Task<void> auto_launch(std::shared_ptr<AppContext> ctx, std::string startup_mode) {
  bool listening = false;
  for (int attempt = 0; attempt < kListenerAttempts && !listening; ++attempt) {
    unsigned short port = ctx->app->port();
    if (port != 0) listening = co_await listener_answers(port);
    if (!listening) co_await web::sleep(kAttemptPause);
  }
  if (!listening)
    log()->error("HTTP server not listening on :8080 after wait; launching browser anyway");
  try {
    if (!ctx->deps.launch_dashboard) {
      throw RuntimeError("the window launch of the operator API is not built yet");
    }
    co_await ctx->deps.launch_dashboard();
    log()->info("Auto-launched dashboard window");
    if (startup_mode == "public") {
      if (!ctx->deps.launch_content || !ctx->deps.content_public_url) {
        throw RuntimeError("the content window launch of the operator API is not built yet");
      }
      co_await ctx->deps.launch_content(ctx->deps.content_public_url());
      log()->info("Auto Start Output: content window launched");
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled by the shut-down: nothing more is opened.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log()->error("Auto-launch browser failed: {}", e.what());
  } catch (const std::exception& e) {
    log()->error("Auto-launch browser failed: {}", e.what());
  }
  // Outside the launch's try block, so the Spout output is applied even when no window could be
  // opened; a cancelled launch has already left by its rethrow.
  try {
    if (ctx->deps.apply_spout) ctx->deps.apply_spout();
  } catch (const std::exception& e) {
    log()->error("Spout output at startup: {}", e.what());
  }
}

}  // namespace

web::Task<void> on_startup(std::shared_ptr<AppContext> ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  ctx->pipeline->start();
  // The lambda is called once, inside create_task, and then gone; the coroutine takes `ctx` by
  // value and so keeps the context alive itself.
  ctx->shutdown_watcher =
      create_task(ex, "Shutdown watcher", [ctx] { return shutdown_watcher(ctx); });
  log()->info("Server ready. Open http://localhost:8080 for public UI, /kiosk for config.");
  const ojson& mode = setting(*ctx->cfg->raw(), "startup_mode");
  // A wrong mode fails the start-up after the pipeline and the watcher have started, but before
  // any window is opened. A string is shown quoted and another value as JSON: the number 5 gives
  // "startup_mode=5 must be ...".
  if (!mode.is_string() || (mode != "public" && mode != "kiosk")) {
    std::string shown = mode.is_string() ? py_repr(mode.get<std::string>()) : dump_wire(mode);
    throw ValueError("startup_mode=" + shown +
                     " must be 'public' or 'kiosk'. Edit data/config/edge_settings.json or use "
                     "the Auto Start Output toggle.");
  }
  std::string startup_mode = mode.get<std::string>();
  ctx->auto_launch = create_task(ex, "Auto-launch",
                                 [ctx, startup_mode] { return auto_launch(ctx, startup_mode); });
  if (ctx->deps.remember_dashboard_window) {
    ctx->dashboard_window_watcher = create_task(
        ex, "Window-placement watcher", [ctx] { return ctx->deps.remember_dashboard_window(); });
  }
}

web::Task<void> on_shutdown(std::shared_ptr<AppContext> ctx) {
  // A watcher that has not ended is cancelled first, so that a shutdown event arriving during the
  // waits below does not begin the same stops again. It is not waited for.
  if (auto watcher = ctx->shutdown_watcher; watcher && !watcher->done) {
    watcher->cancel.emit(boost::asio::cancellation_type::terminal);
  }
  co_await end_startup_tasks(*ctx);
  ctx->pipeline->stop();
  if (ctx->deps.stop_spout) ctx->deps.stop_spout();
  co_await stop_windows(ctx, false);
}

}  // namespace edge
