// The application factory on a temporary install: the route table and its
// precedence, the static trees with their no-store headers, the body limit,
// pages with their injected blocks, status routes, feature sets, the
// pipeline's callbacks and rebuilds, and both roads to shut-down.
#include <gtest/gtest.h>

#include <cstdlib>

#include "edge/server/json_route.h"
#include "tests/edge/server/server_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::ServerUnderTest;
using testing::write_file;
using web::testing::HttpClient;
using web::testing::Reply;
using web::testing::StreamReader;

// Polls about every 10 ms for roughly three seconds and returns false when the time is up, so
// callers wrap it in ASSERT_TRUE. The condition runs on the test's own thread; state that belongs
// to the server loop has to be fetched inside it through on_loop.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Holds QUILLMOTE_MAIN at a value for one scope; null removes the variable. The environment
// belongs to the whole process, so the object must be made before the server starts. The
// destructor unsets the variable and does not bring back a value it had before.
class MainEnv {
 public:
  explicit MainEnv(const char* value) {
    if (value) {
      ::setenv("QUILLMOTE_MAIN", value, 1);
    } else {
      ::unsetenv("QUILLMOTE_MAIN");
    }
  }
  ~MainEnv() { ::unsetenv("QUILLMOTE_MAIN"); }
};

TEST(App, EveryRouteOfTheTableIsRegisteredLaterOnesAnswer501) {
  MainEnv product(nullptr);
  ServerUnderTest s;
  s.start();
  HttpClient c(s.port());
  // These paths are registered but have no working handler in this set-up. The 501 with its fixed
  // body tells them from an unknown path, which gives 404, so a route dropped from the table fails
  // here.
  const std::vector<std::pair<std::string, std::string>> later = {
      {"GET", "/api/kiosk/content"},
      {"POST", "/api/kiosk/content-config"},
      {"GET", "/api/kiosk/content-presets"},
      {"POST", "/api/kiosk/content-presets"},
      {"GET", "/api/kiosk/user-folder"},
      {"POST", "/api/kiosk/user-folder/create"},
      {"POST", "/api/kiosk/open-folder/x"},
      {"GET", "/api/themes/list"},
      {"GET", "/api/themes/neon"},
      {"GET", "/api/themes/neon/fonts/a.woff2"},
      {"GET", "/api/themes/neon/images/a.png"},
      {"POST", "/api/kiosk/config"},
      {"GET", "/api/output/status"},
      {"POST", "/api/output/config"},
      {"GET", "/api/version"},
      {"POST", "/api/updates/download"},
      {"POST", "/api/updates/apply"},
      {"GET", "/api/feedback/status"},
      {"POST", "/api/feedback/submit"},
      {"POST", "/api/feedback/snooze"},
      {"POST", "/api/kiosk/launch"},
      {"POST", "/api/kiosk/exit"},
      {"POST", "/api/help"},
      {"POST", "/api/models/rtmw/download"},
      {"GET", "/api/models/rtmw/status"},
      {"GET", "/api/intro/videos"},
      {"GET", "/api/camera/status"},
      {"POST", "/api/browser/minimize"},
      {"POST", "/api/browser/show"},
      {"GET", "/api/browser/status"},
      {"GET", "/api/camera/detect"},
      {"POST", "/api/camera/reopen"},
      {"POST", "/api/camera/formats/probe"},
      {"GET", "/api/camera/formats"},
      {"POST", "/api/camera/mode"},
      {"GET", "/api/camera/setup/metrics"}};
  for (const auto& [method, path] : later) {
    Reply r = method == "GET" ? c.get(path) : c.post(path, "{}");
    EXPECT_EQ(r.status, 501) << method << " " << path;
    EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"not built yet\"}") << path;
  }
  // Not in the product feature set, and diagnostics are off in the shipped tuning.
  for (const char* path : {"/edge/test.html", "/api/diagnostic/mjpeg", "/api/recording/status"}) {
    EXPECT_EQ(c.get(path).status, 404) << path;
  }
  EXPECT_EQ(c.post("/api/test/save", "{}").status, 404);
  // Present in every case.
  for (const char* path : {"/api/status", "/api/health", "/api/kiosk/status", "/ui/kiosk.html",
                           "/edge/public.html", "/api/auth/status"}) {
    EXPECT_EQ(c.get(path).status, 200) << path;
  }
  // The client does not follow redirects, so the Location header itself can be compared. The query
  // of /kiosk?x=1 is not carried over to the target.
  EXPECT_EQ(c.get("/").header("Location").value_or(""), "/edge/public.html");
  EXPECT_EQ(c.get("/kiosk?x=1").header("Location").value_or(""), "/ui/kiosk.html");
  EXPECT_EQ(c.get("/kiosk").status, 302);
  EXPECT_EQ(c.post("/api/ptz/home", "").body, "{\"ok\": true}");
  // A group that exists answers for itself.
  EXPECT_EQ(c.post("/api/audio/settings", "{\"audio_enabled\": false}").status, 200);
  // The single POST to /api/ptz/home above must have reached the pipeline once; the reply body
  // alone would not show that.
  EXPECT_EQ(s.pipeline()->homes.load(), 1);
}

TEST(App, AProvidedGroupAnswersItsPathsAndOneThatStraysStopsStartUp) {
  const web::Handler ok = [](web::Request&) -> web::Task<web::Response> {
    co_return json_response(ojson{{"ok", true}});
  };
  const web::RoutePath status{"GET", "/api/output/status"};
  const web::RoutePath config{"POST", "/api/output/config"};
  {
    ServerUnderTest s;
    s.deps.output_routes = [&](AppContext&) {
      return web::Routes().add(status, ok).add(config, ok);
    };
    s.start();
    HttpClient c(s.port());
    EXPECT_EQ(c.get("/api/output/status").body, "{\"ok\": true}");
    EXPECT_EQ(c.post("/api/output/config", "{}").body, "{\"ok\": true}");
  }
  // The provided list must equal the declared one in number, method, path and order. The third row
  // holds the right two routes and is refused just for being reversed; the last differs from the
  // declaration in nothing but GET for POST.
  const std::vector<std::pair<const char*, std::vector<web::RoutePath>>> strays = {
      {"one missing", {status}},
      {"one more", {status, config, {"GET", "/api/output/extra"}}},
      {"out of order", {config, status}},
      {"another method", {status, {"GET", "/api/output/config"}}},
  };
  for (const auto& [what, paths] : strays) {
    ServerUnderTest s;
    s.deps.output_routes = [&, paths = paths](AppContext&) {
      web::Routes routes;
      for (const auto& at : paths) routes.add(at, ok);
      return routes;
    };
    try {
      s.start();
      // ADD_FAILURE records the failure without throwing, so the catch below sees nothing but what
      // start() threw.
      ADD_FAILURE() << "started with " << what;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "The output routes are not the ones their group declares")
          << what;
    }
  }
}

TEST(App, PagesCarryTheirBlocksAndTreesTheirCacheHeaders) {
  // The width is set here so that it can be recognised as w:1280 in the script block of the kiosk
  // page.
  ServerUnderTest s([](ojson& d) { d["kiosk_manager_design_width_px"] = 1280; });
  s.start();
  HttpClient c(s.port());
  Reply kiosk = c.get("/ui/kiosk.html");
  EXPECT_EQ(kiosk.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(kiosk.header("Cache-Control").value_or(""), "no-store, must-revalidate");
  // The block goes in after the first "<head>" and no other: the page has a second one in its
  // body, which must come out unchanged.
  EXPECT_EQ(kiosk.body,
            "<html>\n<head>\n  <script>window.__KIOSK_FIT={w:1280,h:900};</script><style>:root{"
            "--cso-text-scale:1.0;}</style>\n<title>K</title></head><body><head>x</head></body>"
            "</html>\n");
  Reply pub = c.get("/edge/public.html");
  EXPECT_EQ(pub.body,
            "<html><head>\n  <style id=\"kiosk-zoom\">html{zoom:1.0;}</style></head><body>public"
            "</body></html>");
  EXPECT_FALSE(pub.header("Cache-Control"));
  // The tree serves the rest of /ui with its listing; /data has none.
  EXPECT_EQ(c.get("/ui/css/kiosk.css").header("Cache-Control").value_or(""),
            "no-store, must-revalidate");
  EXPECT_NE(c.get("/ui/").body.find("kiosk.html"), std::string::npos);
  write_file(s.dir / "data" / "ui-tests" / "note.txt", "data");
  // Of the data folder just ui-tests is reachable: a file in it is served, its listing is refused
  // with 403, and a path directly under /data gives 404.
  EXPECT_EQ(c.get("/data/ui-tests/note.txt").body, "data");
  EXPECT_FALSE(c.get("/data/ui-tests/note.txt").header("Cache-Control"));
  EXPECT_EQ(c.get("/data/ui-tests/").status, 403);
  EXPECT_EQ(c.get("/data/note.txt").status, 404);
  // The customer trees: missing folders serve nothing until they exist.
  EXPECT_EQ(c.get("/user/Intro%20Videos/a.mp4").status, 404);
  // The folder is made while the server runs, and the next request finds the file. The tree must
  // therefore look at the disk per request and not settle at start-up that the folder is absent.
  fs::create_directories(s.paths.user_intro);
  write_file(s.paths.user_intro / "a.mp4", "movie");
  Reply intro = c.get("/user/Intro%20Videos/a.mp4");
  EXPECT_EQ(intro.body, "movie");
  EXPECT_EQ(intro.header("Cache-Control").value_or(""), "no-store, must-revalidate");
  // A page without "<head>" is served as it is; a page that is not UTF-8 fails.
  write_file(s.dir / "edge" / "public.html", "plain\r\ntext\r");
  // Both "\r\n" and a lone "\r" come out as "\n". The file was rewritten after start-up, so the
  // page is also read anew for the request.
  EXPECT_EQ(c.get("/edge/public.html").body, "plain\ntext\n");
  write_file(s.dir / "edge" / "public.html", "bad \xff byte");
  // The byte 0xff cannot occur in UTF-8, so decoding the page fails and the request ends in a 500
  // instead of sending the broken text.
  EXPECT_EQ(c.get("/edge/public.html").status, 500);
}

TEST(App, StatusHealthAndKioskStatus) {
  ServerUnderTest s;
  s.start();
  HttpClient c(s.port());
  // Whole bodies are compared as text, so the order of the keys and the space after each colon and
  // comma are part of what clients are promised.
  EXPECT_EQ(c.get("/api/status").body,
            "{\"status\": \"running\", \"mode\": \"ziza-d5\", \"clients\": 0}");
  EXPECT_EQ(
      c.get("/api/health").body,
      "{\"status\": \"running\", \"pipeline\": {\"threads\": {\"capture\": {\"age_ms\": 12.5, "
      "\"alive\": true}}, \"frames_processed\": 0, \"measured_fps\": 30.0, \"camera_ok\": "
      "false}, \"clients\": 0, \"slow_clients_closed\": 0}");
  ojson status = ojson::parse(c.get("/api/kiosk/status").body);
  // The keys are collected in the order they arrive and compared as a vector, so a key that is
  // moved, added or lost fails the test.
  std::vector<std::string> keys;
  for (auto& [k, v] : status["config"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content_url",
                                            "visual_theme",
                                            "startup_mode",
                                            "audio_enabled",
                                            "audio_volume",
                                            "intro_animation_enabled",
                                            "idle_timeout_seconds",
                                            "intro_video_file",
                                            "intro_fade_ms",
                                            "gesture_cursor_enabled",
                                            "gesture_click_enabled",
                                            "gesture_wave_enabled",
                                            "gesture_rotate_enabled",
                                            "cursor_scale",
                                            "body_landmarks_enabled",
                                            "body_3d_enabled",
                                            "body_hand_landmarks_enabled",
                                            "body_face_landmarks_enabled",
                                            "ptz_follow_enabled",
                                            "ptz_default_zoom",
                                            "ptz_auto_framing",
                                            "ptz_framing_size",
                                            "ptz_vertical_position",
                                            "body_backend",
                                            "body_backend_available",
                                            "body_backend_reason"}));
  EXPECT_EQ(status["config"]["body_backend_reason"],
            "no CUDA execution provider in this onnxruntime build");
  // A removed setting makes the route fail.
  s.on_loop(
      [&] { s.ctx->cfg->update([](ojson& raw) { raw.erase(std::string("cursor_scale")); }); });
  EXPECT_EQ(c.get("/api/kiosk/status").status, 500);
}

TEST(App, BodyLimitIs64MiBOnEveryRoute) {
  ServerUnderTest s;
  s.start();
  HttpClient c(s.port());
  // 67108864 is 64 * 1024 * 1024. Spaces between the braces are legal JSON, so the body is a valid
  // empty object of exactly the largest size allowed, and the 400 comes from the route and not
  // from the limit.
  std::string body(67108864, ' ');
  body[0] = '{';
  body[body.size() - 1] = '}';
  // A route that reads its body gets it whole (the toggle then refuses the
  // empty object); one byte more is 413.
  EXPECT_EQ(c.post("/api/auth/remote_toggle", body).status, 400);
  // The extra space leaves the JSON valid, so the size of 67108865 bytes is the one thing left to
  // refuse.
  body.insert(1, " ");
  EXPECT_EQ(HttpClient(s.port()).post("/api/auth/remote_toggle", body).status, 413);
}

TEST(App, FeatureSetsFollowQuillmoteMain) {
  // Only the exact text "1" switches the larger set on. Another number, a word or a leading space
  // leaves the product set, in which the test page does not exist.
  for (const char* value : {"0", "true", " 1"}) {
    MainEnv env(value);
    ServerUnderTest s;
    s.start();
    EXPECT_EQ(HttpClient(s.port()).get("/edge/test.html").status, 404) << value;
  }
  {
    // Neither the test page nor the recording folder exists here, and the error names the page.
    // The next block adds the page and gets the error about the folder, which pins the order of
    // the two checks.
    MainEnv env("1");
    ServerUnderTest s;
    try {
      s.start();
      ADD_FAILURE() << "started without the test page";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("QUILLMOTE_MAIN=1 but edge/test.html is missing"),
                std::string::npos);
    }
  }
  {
    MainEnv env("1");
    ServerUnderTest s;
    // The page has to be on disk before start(), which is where its presence is checked.
    write_file(s.dir / "edge" / "test.html", "<head></head>test");
    try {
      s.start();
      ADD_FAILURE() << "started without the Recording Studio";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("QUILLMOTE_MAIN=1 but edge/recording is missing"),
                std::string::npos);
    }
  }
  MainEnv env("1");
  ServerUnderTest s;
  write_file(s.dir / "edge" / "test.html", "<head></head>test");
  // Replaces the check for the recording part with one that says yes, so start-up goes on without
  // an edge/recording folder. The routes of that part are then registered but unanswered, hence
  // the 501 below.
  s.deps.recording_present = [](const InstallPaths&) { return true; };
  s.start();
  HttpClient c(s.port());
  EXPECT_EQ(c.get("/edge/test.html").status, 200);
  EXPECT_EQ(c.post("/api/test/save", "{}").status, 501);
  EXPECT_EQ(c.get("/api/recording/status").status, 501);
}

TEST(App, DiagnosticsOnAddTheStreamAndItsSink) {
  ServerUnderTest off;
  off.start();
  // With diagnostics off the pipeline is handed an empty function, so it can test the sink itself
  // before doing any work for it.
  EXPECT_FALSE(off.pipeline()->diag);
  // The third argument edits the tuning, where the diagnostics switch lives; the first edits the
  // settings and is left empty.
  ServerUnderTest on({}, true, [](ojson& t) { t["diagnostics"]["enabled"] = true; });
  on.start();
  ASSERT_TRUE(on.pipeline()->diag);
  StreamReader r(on.port(), "/api/diagnostic/mjpeg");
  // The frame must not be pushed before the reader is registered as a consumer, or there would be
  // nobody to deliver it to.
  ASSERT_TRUE(wait_for([&] { return on.pipeline()->diag_consumers(); }));
  on.pipeline()->diag({'J', 'P', 'G'}, 1700000000123);
  EXPECT_TRUE(r.read_until_count("Content-Length: 3\r\n\r\nJPG\r\n", 1, std::chrono::seconds(5)));
  // The sink gets a time stamp as the camera one does, but this stream does not write it out.
  EXPECT_EQ(r.body().find("X-Timestamp"), std::string::npos);
}

TEST(App, PipelineCallbacksHandOffToTheLoopAndStopAtItsEnd) {
  ServerUnderTest s;
  s.start();
  // The shared pointer keeps the pipeline usable after s.stop(), for the late callbacks at the end
  // of the test.
  auto p = s.pipeline();
  EXPECT_EQ(p->stream_width, 1280);
  EXPECT_EQ(p->quality, 80);
  EXPECT_EQ(p->starts.load(), 1);
  // The content window is not running: pointer events are dropped at once.
  p->callbacks.on_click(0.25, 0.5);
  s.content->running = true;
  p->callbacks.on_click(0.25, 0.5);
  p->callbacks.on_gesture("next_slide");
  p->callbacks.on_cursor_move(0.1, 0.1);
  // The callbacks return before the loop has done the work, so the test has to wait. Three calls
  // follow the switch to running, and a count of exactly three shows that the first click was
  // dropped and not kept for later. The size is read on the loop, where the log is written.
  ASSERT_TRUE(wait_for([&] { return s.on_loop([&] { return s.window_log->size(); }) == 3; }));
  EXPECT_EQ(*s.window_log,
            (std::vector<std::string>{"content click 0.250000,0.500000",
                                      "content gesture next_slide", "content move"}));
  // A camera frame stamped 1,700,000,000,123 ms reaches its stream with that stamp.
  StreamReader camera(s.port(), "/api/camera/mjpeg");
  ASSERT_TRUE(wait_for([&] { return p->camera_consumers(); }));
  p->camera({'a', 'b'}, 1700000000123);
  EXPECT_TRUE(camera.read_until_count("X-Timestamp: 1700000000123\r\nContent-Length: 2\r\n\r\nab",
                                      1, std::chrono::seconds(5)));
  camera.close();
  EXPECT_EQ(p->mask_mode(), "clean");
  s.stop();
  EXPECT_EQ(p->stops.load(), 1);
  // Stopping adds one entry, for the content window. The dashboard was never marked as running, so
  // it gets no stop.
  EXPECT_EQ(*s.window_log, (std::vector<std::string>{"content click 0.250000,0.500000",
                                                     "content gesture next_slide", "content move",
                                                     "content stop"}));
  // After the loop closed every callback returns and does nothing.
  p->callbacks.on_broadcast(ojson{{"type", "late"}});
  p->callbacks.on_click(0.5, 0.5);
  p->camera({'x'}, 1);
  p->mask({'x'}, 1);
  // This callback has to return something even with no loop to ask, and the answer is then no.
  EXPECT_FALSE(p->callbacks.wants_diagnostics());
}

TEST(App, RestartReplacesThePipelineEverywhere) {
  ServerUnderTest s;
  s.start();
  StreamReader camera(s.port(), "/api/camera/mjpeg");
  ASSERT_TRUE(wait_for([&] { return s.pipeline()->camera_consumers(); }));
  // The context is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object, which could be gone before the coroutine
  // resumes.
  auto restart = [](std::shared_ptr<AppContext> ctx) -> web::Task<int> {
    co_await ctx->restart_pipeline();
    co_return 0;
  };
  s.run_task(restart(s.ctx));
  // The number picks a pipeline by the order in which they were made, 0 being the one from
  // start-up.
  auto old = s.pipeline(0), fresh = s.pipeline(1);
  EXPECT_EQ(old->stops.load(), 1);
  EXPECT_EQ(fresh->starts.load(), 1);
  // The first pipeline reports 0 frames in the health test above, so a 1 here shows that the route
  // asked the replacement.
  EXPECT_EQ(
      ojson::parse(HttpClient(s.port()).get("/api/health").body)["pipeline"]["frames_processed"],
      1);
  HttpClient(s.port()).post("/api/ptz/home", "");
  EXPECT_EQ(fresh->homes.load(), 1);
  // Handlers must look up the current pipeline for each request; one that held on to the first
  // would raise this count.
  EXPECT_EQ(old->homes.load(), 0);
  // The stream opened before the restart goes on with the new pipeline's frames.
  EXPECT_TRUE(fresh->camera_consumers());
  fresh->camera({'n', 'e', 'w'}, 5000);
  EXPECT_TRUE(camera.read_until_count("X-Timestamp: 5000", 1, std::chrono::seconds(5)));
  // Two restarts at once: each pipeline stopped exactly once, one left running.
  std::thread a([&] { s.run_task(restart(s.ctx)); });
  std::thread b([&] { s.run_task(restart(s.ctx)); });
  a.join();
  b.join();
  // Start-up and three restarts make pipelines 0 to 3. If the two restarts at once both took
  // pipeline 1 as the running one, it would be stopped twice and one of the new ones would be left
  // running beside the other.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.pipeline(i)->stops.load(), 1) << i;
  EXPECT_EQ(s.pipeline(3)->stops.load(), 0);
  EXPECT_EQ(s.pipeline(3)->starts.load(), 1);
}

TEST(App, StartupModeIsCheckedAndTheShutdownEventEndsTheProcess) {
  {
    ServerUnderTest bad([](ojson& d) { d["startup_mode"] = "both"; });
    try {
      bad.start();
      ADD_FAILURE() << "started with a bad startup_mode";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(),
                   "startup_mode='both' must be 'public' or 'kiosk'. Edit "
                   "data/config/edge_settings.json or use the Auto Start Output toggle.");
    }
  }
  ServerUnderTest s;
  s.start();
  // Both windows are marked as running so that shut-down has two to close; the log then shows the
  // content window going first.
  s.dashboard->running = true;
  s.content->running = true;
  // Closing the Kiosk Manager window while exit_on_browser_close is on.
  ASSERT_TRUE(s.dashboard->close_handler);
  // Called on the loop, as the close of a real window would be handed over; the handler starts the
  // shut-down, which goes on after this call returns.
  s.on_loop([&] { s.dashboard->close_handler(); });
  // The status is -1 until the process is told to end, as the next test shows, so 0 can come from
  // this road alone.
  ASSERT_TRUE(wait_for([&] { return s.exit_status.load() == 0; }));
  EXPECT_EQ(s.pipeline()->stops.load(), 1);
  EXPECT_EQ(*s.window_log, (std::vector<std::string>{"content stop", "dashboard stop"}));
}

TEST(App, WithoutExitOnBrowserCloseTheCloseHandlerIsNotGiven) {
  ServerUnderTest s([](ojson& d) { d["exit_on_browser_close"] = false; });
  s.start();
  EXPECT_FALSE(s.dashboard->close_handler);
  s.stop();
  // stop() ends the server without asking for the process to exit, so the status keeps its first
  // value, though the pipeline is still stopped once.
  EXPECT_EQ(s.exit_status.load(), -1);
  EXPECT_EQ(s.pipeline()->stops.load(), 1);
}

}  // namespace
}  // namespace edge
