#include "edge/server/app_factory.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <stdexcept>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/ops/audio.h"
#include "edge/server/hooks.h"
#include "edge/server/json_route.h"
#include "edge/server/pages.h"
#include "web/log.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

constexpr std::size_t kBodyLimit = 67108864;

// The folders of data/ served under /data. The pages themselves load
// nothing from data/; the browser tests serve their sample content page
// from data/ui-tests. Everything else there (the settings key and the
// settings, logs, the browser profiles, the shell cache, recordings) is
// never served.
constexpr std::array<const char*, 1> kDataServed = {"ui-tests"};

// The framework's own lines (the access log among them) go to loggers of
// the same names as every other module's.
void route_framework_log() {
  web::set_log_function([](web::LogLevel level, const std::string& name, const std::string& msg) {
    auto logger = get_logger(name);
    switch (level) {
      case web::LogLevel::debug:
        logger->debug("{}", msg);
        break;
      case web::LogLevel::info:
        logger->info("{}", msg);
        break;
      case web::LogLevel::warning:
        logger->warn("{}", msg);
        break;
      case web::LogLevel::error:
        logger->error("{}", msg);
        break;
    }
  });
}

web::Task<web::Response> answer_not_built(web::Request&) { co_return not_built_yet(); }

// Mounts a declared group in the feature sets that have it: the routes the
// program provides for it, or, built without it, a 501 answer at each of its
// paths. Routes that stray from their declaration are the program's fault.
void mount(AppContext& ctx, const RouteGroupDecl& decl, const RouteGroup& group) {
  if (decl.mounted_in == MountedIn::main_set && !ctx.main_app) return;
  if (decl.mounted_in == MountedIn::test_suite && !ctx.test_suite_present) return;
  web::Routes routes;
  if (!group) {
    for (const web::RoutePath& at : decl.paths) routes.add(at, answer_not_built);
  } else {
    routes = group(ctx);
    if (!std::ranges::equal(routes.entries(), decl.paths, {}, &web::Routes::Entry::at)) {
      throw std::logic_error("The " + std::string(decl.name) +
                             " routes are not the ones their group declares");
    }
  }
  ctx.app->add_routes(routes);
}

// The server's own routes, each group beside the handlers it makes.
web::Routes hub_and_manager_page(const std::shared_ptr<AppContext>& ctx) {
  return web::Routes()
      .add({"GET", "/ws"}, [hub = ctx->hub](web::Request& r) { return hub->handle(r); })
      .add({"GET", "/ui/kiosk.html"}, kiosk_ui_handler(ctx));
}

web::Routes status_routes(const std::shared_ptr<AppContext>& ctx) {
  return web::Routes()
      .add({"GET", "/"}, index_handler())
      .add({"GET", "/kiosk"}, kiosk_handler())
      .add({"GET", "/api/status"}, status_handler(ctx))
      .add({"GET", "/api/health"}, health_handler(ctx))
      .add({"GET", "/api/kiosk/status"}, kiosk_status_handler(ctx))
      .add({"POST", "/api/ptz/home"}, ptz_home_handler(ctx));
}

web::Routes diagnostic_stream(const AppContext& ctx) {
  web::Routes routes;
  if (ctx.diag_jpeg) {
    routes.add({"GET", "/api/diagnostic/mjpeg"},
               stream_handler(StreamKind::diagnostic, ctx.diag_jpeg));
  }
  return routes;
}

web::Routes frame_streams(const AppContext& ctx) {
  return web::Routes()
      .add({"GET", "/api/camera/setup/mjpeg"},
           stream_handler(StreamKind::camera_setup, ctx.setup_jpeg))
      .add({"GET", "/api/camera/mjpeg"},
           stream_handler(StreamKind::content_camera, ctx.camera_jpeg))
      .add({"GET", "/api/body/mask/mjpeg"},
           stream_handler(StreamKind::body_mask, ctx.mask_png, ctx.mask_mode));
}

// The feature sets: Main only with QUILLMOTE_MAIN exactly "1", and then only
// with the test page in the install.
void decide_feature_sets(AppContext& ctx) {
  const char* main_env = std::getenv("QUILLMOTE_MAIN");
  ctx.main_app = main_env && std::string(main_env) == "1";
  std::error_code ec;
  ctx.test_suite_present =
      ctx.main_app && fs::is_regular_file(ctx.paths.project_root / "edge" / "test.html", ec);
  if (ctx.main_app && !ctx.test_suite_present) {
    throw FileError(
        "QUILLMOTE_MAIN=1 but edge/test.html is missing \u2014 this tree does not contain the "
        "Test Suite. Run without QUILLMOTE_MAIN for the product feature set, or restore the "
        "file.");
  }
  if (ctx.test_suite_present) {
    log()->info("Quillmote Main: /edge/test.html and /api/test/* registered");
  } else {
    log()->info("Product feature set: Test Suite not registered");
  }
}

// Starts `make()` as a task nobody awaits; its failure is logged.
template <typename Make>
void spawn_detached(const boost::asio::any_io_executor& ex, Make make) {
  boost::asio::co_spawn(ex, make(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log()->error("Task exception was never retrieved: {}", err.what());
    } catch (...) {
      log()->error("Task exception was never retrieved");
    }
  });
}

// The route table, in its order, with the settings lock and the shutdown
// event made where its groups come to need them.
void mount_route_table(const std::shared_ptr<AppContext>& ctx) {
  web::App& app = *ctx->app;
  app.add_routes(hub_and_manager_page(ctx));
  app.on_response_prepare(no_store);
  app.add_static("/ui", ctx->paths.project_root / "ui", {.show_index = true});
  for (const char* folder : kDataServed) {
    app.add_static(std::string("/data/") + folder, ctx->paths.project_root / "data" / folder,
                   {.show_index = false}, /*must_exist=*/false);
  }
  app.add_routes(web::Routes().add({"GET", "/edge/public.html"}, edge_public_handler(ctx)));
  decide_feature_sets(*ctx);
  if (ctx->test_suite_present) {
    app.add_routes(web::Routes().add({"GET", "/edge/test.html"}, edge_test_handler(ctx)));
  }
  std::error_code ec;
  fs::create_directories(ctx->paths.user_root, ec);
  if (ec)
    throw FileError("Cannot create " + ctx->paths.user_root.string(), ec,
                    ctx->paths.user_root.string());
  app.add_static("/user/Content", ctx->paths.user_content, {.show_index = false},
                 /*must_exist=*/false);
  app.add_static("/user/Intro Videos", ctx->paths.user_intro, {.show_index = false},
                 /*must_exist=*/false);
  app.on_response_prepare(no_store_content);
  app.add_routes(status_routes(ctx));
  ctx->kiosk_config_lock = std::make_shared<web::AsyncMutex>(ctx->loop->executor());
  mount(*ctx, kKioskGroup, ctx->deps.kiosk_routes);
  app.add_routes(audio_routes(
      ctx->cfg, [hub = ctx->hub](ojson message) { return hub->broadcast(std::move(message)); },
      ctx->deps.wall_ms));
  mount(*ctx, kOutputGroup, ctx->deps.output_routes);
  ctx->remote_access = setup_auth_routes(app, ctx->cfg, ctx->deps.auth);
  mount(*ctx, kUpdateGroup, ctx->deps.update_routes);
  mount(*ctx, kFeedbackGroup, ctx->deps.feedback_routes);
  if (ctx->main_app && (!ctx->deps.recording_present || !ctx->deps.recording_present(ctx->paths))) {
    throw FileError(
        "QUILLMOTE_MAIN=1 but edge/recording is missing \u2014 this tree does not contain the "
        "Recording Studio. Run without QUILLMOTE_MAIN for the product feature set, or restore "
        "it.");
  }
  mount(*ctx, kRecordingGroup, ctx->deps.recording_routes);
  log()->info(ctx->main_app ? "Quillmote Main: Recording Studio routes registered"
                            : "Product feature set: Recording Studio not registered");
  // The shutdown event and the Kiosk Manager's close handler.
  ctx->shutdown_event = std::make_shared<web::AsyncEvent>(ctx->loop->executor());
  if (json_truth(setting(*ctx->cfg->raw(), "exit_on_browser_close")) && ctx->dashboard_ctrl) {
    ctx->dashboard_ctrl->set_user_close_handler([ev = ctx->shutdown_event] { ev->set(); });
  }
  mount(*ctx, kLaunchGroup, ctx->deps.launch_routes);
  mount(*ctx, kTestGroup, ctx->deps.test_routes);
  mount(*ctx, kManagerGroup, ctx->deps.manager_routes);
  app.add_routes(diagnostic_stream(*ctx));
  mount(*ctx, kCameraGroup, ctx->deps.camera_routes);
  app.add_routes(frame_streams(*ctx));
}

}  // namespace

web::Response not_built_yet() {
  return json_response(ojson{{"ok", false}, {"error", "not built yet"}}, 501);
}

BuiltApp build_app(ServerDeps deps, web::Loop& loop) {
  auto ctx = std::make_shared<AppContext>();
  ctx->deps = std::move(deps);
  // The settings, then logging; every later step logs through it.
  std::unique_ptr<EdgeConfig> loaded = ctx->deps.load_config();
  ctx->cfg = std::shared_ptr<EdgeConfig>(std::move(loaded));
  ctx->paths = ctx->cfg->install_paths();
  configure_logging(*ctx->cfg);
  route_framework_log();
  auto app = std::make_shared<web::App>(kBodyLimit);
  ctx->app = app.get();
  ctx->hub = std::make_shared<WebSocketHub>(ctx->cfg, ctx->deps.wall_ms);
  ctx->loop = &loop;
  ctx->poster = loop.poster();
  // The window controllers; constructing them starts nothing.
  if (ctx->deps.window_factory) {
    ctx->dashboard_ctrl = ctx->deps.window_factory(loop.executor(), *ctx->cfg, "dashboard_profile");
    ctx->content_ctrl = ctx->deps.window_factory(loop.executor(), *ctx->cfg, "content_profile");
  } else {
    log()->warn(
        "Browser window control is not part of this build: no Kiosk Manager or content window "
        "opens, and clicks, cursor moves and gestures reach no window");
  }
  // The Spout output; constructing it starts nothing. It follows the
  // output settings once the content page's address is known.
  ctx->spout = std::make_shared<SpoutOutput>();
  if (!ctx->deps.apply_spout && ctx->deps.content_public_url) {
    std::weak_ptr<AppContext> weak = ctx;
    ctx->deps.apply_spout = [weak] {
      if (auto c = weak.lock()) {
        apply_spout_settings(*c->spout, c->cfg->section("output").get(),
                             c->deps.content_public_url());
      }
    };
  }
  if (!ctx->deps.stop_spout) ctx->deps.stop_spout = [spout = ctx->spout] { spout->stop(); };
  // The pipeline's result callbacks (the hand-off to the loop).
  {
    auto poster = ctx->poster;
    auto hub = ctx->hub;
    auto content = ctx->content_ctrl;
    auto ex = loop.executor();
    ctx->callbacks.on_broadcast = [poster, hub, ex](const ojson& msg) {
      poster.post([hub, ex, msg = ojson(msg)]() mutable {
        spawn_detached(
            ex, [hub, msg = std::move(msg)]() mutable { return hub->broadcast(std::move(msg)); });
      });
    };
    auto pointer = [poster, content, ex](auto operation) {
      if (!content || !content->is_running()) return;
      poster.post([content, ex, operation]() {
        spawn_detached(ex, [content, operation] { return operation(*content); });
      });
    };
    ctx->callbacks.on_click = [pointer](double x, double y) {
      pointer([x, y](WindowController& c) { return c.click(x, y); });
    };
    ctx->callbacks.on_cursor_move = [pointer](double x, double y) {
      pointer([x, y](WindowController& c) { return c.move_cursor(x, y); });
    };
    ctx->callbacks.on_gesture = [pointer](const std::string& action) {
      pointer([action](WindowController& c) { return c.execute_gesture_action(action); });
    };
    ctx->callbacks.wants_diagnostics = [hub] { return hub->wants_diagnostics(); };
  }
  // The frame buffers.
  ctx->diagnostics_enabled = json_truth(ctx->cfg->section("diagnostics").at("enabled"));
  if (ctx->diagnostics_enabled) ctx->diag_jpeg = std::make_shared<DiagnosticJPEG>(loop.executor());
  ctx->setup_jpeg = std::make_shared<DiagnosticJPEG>(loop.executor());
  ctx->camera_jpeg = std::make_shared<DiagnosticJPEG>(loop.executor());
  ctx->mask_png = std::make_shared<DiagnosticJPEG>(loop.executor());
  ctx->mask_mode = std::make_shared<MaskMode>();
  ctx->restart_lock = std::make_shared<web::AsyncMutex>(loop.executor());
  ctx->pipeline = ctx->build_pipeline();
  if (ctx->diag_jpeg) log()->info("Diagnostic MJPEG enabled at /api/diagnostic/mjpeg");
  log()->info("Camera Setup MJPEG wired at /api/camera/setup/mjpeg");
  log()->info("Content camera stream wired at /api/camera/mjpeg (on demand, off the main loop)");
  log()->info("Body mask stream wired at /api/body/mask/mjpeg (on demand)");

  mount_route_table(ctx);
  // The start-up and shut-down hooks.
  app->on_startup([ctx](web::App&) { return on_startup(ctx); });
  app->on_shutdown([ctx](web::App&) { return on_shutdown(ctx); });
  return BuiltApp{app, ctx};
}

web::AppFactory create_app(ServerDeps deps) {
  return [deps = std::move(deps)](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
    co_return build_app(deps, loop).app;
  };
}

}  // namespace edge
