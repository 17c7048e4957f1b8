/*
 * Serves the camera endpoints by combining three sources: the cameras attached now, the modes a
 * test stored earlier and the camera section of the configuration. Camera enumeration is sent
 * through run_blocking so that the event loop stays free, and handlers turn caught errors into
 * text that they answer or log afterwards. The mode switch is the one path here that writes
 * settings; it checks the request against the first two sources, saves, then restarts the
 * pipeline. The number helpers at the top decide which JSON values count as an index, a size or a
 * rate.
 */
#include "edge/api/camera_routes.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "edge/camera/camera_formats.h"
#include "edge/core/errors.h"
#include "edge/core/literal.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// Reads a whole text as one finite number, independent of the locale. " +30 " gives 30, while
// "30fps", "inf" and an empty or blank text give none.
std::optional<double> text_number(const std::string& raw) {
  std::string s = raw;
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0.0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing end with the end of the text rejects trailing characters, which from_chars would
  // otherwise just leave unread.
  if (s.empty() || err != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

bool fits_int(double v) {
  // The open bounds, one beyond each limit, admit the doubles whose truncated value is an int:
  // 2147483647.9 passes and 2147483648.0 does not. Converting a double outside that range to int
  // is undefined, so callers test here first.
  return std::isfinite(v) && v > std::numeric_limits<int>::min() - 1.0 &&
         v < std::numeric_limits<int>::max() + 1.0;
}

// The configured camera index: none when the section has no usable one.
std::optional<int> configured_index(const EdgeConfig& cfg) {
  const Section camera = cfg.section("camera");
  if (!camera.contains("index")) return std::nullopt;
  const ojson v = camera.at("index");
  // Stricter than whole_number: an index stored as 0.0 or as the text "0" counts as not
  // configured. The range test comes before get<int>, which would not report a value too large for
  // int.
  if (!v.is_number_integer() || !fits_int(v.get<double>())) return std::nullopt;
  return v.get<int>();
}

std::string camera_name(const CameraRow& row) {
  // A camera that reports no name is shown by its USB ids, for example "USB camera 046d:0825".
  return row.name.empty() ? "USB camera " + row.vid + ":" + row.pid : row.name;
}

}  // namespace

// Numbers are cut and texts are not: 29.97 gives 29 and -1.5 gives -1, but the text "29.97" gives
// none. Booleans, null, arrays and objects give none too.
std::optional<int> whole_number(const ojson& v) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    const double d = v.get<double>();
    if (!fits_int(d)) return std::nullopt;
    return static_cast<int>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const auto d = text_number(s);
    // The search for ".", "e" and "E" rejects texts whose value is whole but whose spelling is
    // not, such as "30.0" or "3e1".
    if (!d || std::trunc(*d) != *d || s.find_first_of(".eE") != std::string::npos || !fits_int(*d))
      return std::nullopt;
    return static_cast<int>(*d);
  }
  return std::nullopt;
}

// Rates are rounded where sizes are cut, so that 29.97 becomes 30 and "59.94" becomes 60. An exact
// half goes to the even neighbour: 30.5 gives 30 and 31.5 gives 32.
std::optional<int> nearest_rate(const ojson& v) {
  std::optional<double> d;
  if (v.is_number()) d = v.get<double>();
  if (v.is_string()) d = text_number(v.get<std::string>());
  if (!d || !fits_int(*d)) return std::nullopt;
  return static_cast<int>(round_half_even_int(*d));
}

namespace {

web::Task<web::Response> camera_detect(std::shared_ptr<AppContext> ctx, CameraSources sources) {
  const std::optional<int> index = configured_index(*ctx->cfg);
  // The local shared_ptr keeps this pipeline alive across the wait below. The profile is then set
  // on the pipeline whose geometry was read, even if ctx->pipeline has been replaced meanwhile.
  const std::shared_ptr<ServerPipeline> pipeline = ctx->pipeline;
  const LiveCapture live = pipeline->get_live_capture();
  // Without a live picture size there is nothing to compare the camera with, so the request ends
  // here, before the blocking work starts.
  if (live.width <= 0 || live.height <= 0) {
    co_return json_refusal(
        409,
        "Camera is not open \xE2\x80\x94 no live capture geometry to report. Check "
        "the camera connection, then reload.");
  }
  // The enumeration and the USB link query block; they run off the loop.
  auto detect = [index, live, sources] {
    return detect_camera(index, CaptureValue(live.width), CaptureValue(live.height),
                         CaptureValue(live.fps), sources.detect);
  };
  DetectionResult result;
  std::string failure;
  try {
    result = co_await ctx->loop->run_blocking(std::move(detect));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log()->error("camera_detect failed\n{}", failure);
    co_return json_refusal(500, failure);
  }
  // For a status other than detected the pipeline is given no profile, even if the result carries
  // one.
  pipeline->set_setup_profile(result.status == DetectionStatus::detected ? result.profile
                                                                         : std::nullopt);
  co_return json_response(ojson{{"ok", true}, {"detection", result.to_dict()}});
}

// The checks run from cheap to costly: body, attached cameras, stored test results; only then are
// settings saved and the pipeline restarted. The two shared_ptr parameters are held in the
// coroutine frame and outlive its suspensions, but request is a reference that the caller must
// keep alive.
web::Task<web::Response> camera_mode(std::shared_ptr<AppContext> ctx,
                                     std::shared_ptr<ApiState> state, CameraSources sources,
                                     fs::path store_path, web::Request& request) {
  // One switch at a time: a second one would rebuild over the first and
  // open the camera twice.
  if (state->mode_switch_running) {
    co_return json_refusal(409, "A capture-mode switch is already running.");
  }
  // There is no suspension between the test above and this line, so two requests served on the
  // same loop cannot both get past it.
  state->mode_switch_running = true;
  // The destructor clears the flag on each way out, refusals and exceptions included. Without it,
  // one early return would block mode switches until the program restarts.
  struct Release {
    ApiState* s;
    ~Release() { s->mode_switch_running = false; }
  } release{state.get()};

  std::optional<ojson> parsed = co_await read_json_body(request);
  if (!parsed) co_return json_refusal(400, "The request body is not JSON.");
  const ojson& body = *parsed;
  const char* numeric = "Body must carry numeric width, height and fps.";
  if (!body.is_object() || !body.contains("width") || !body.contains("height") ||
      !body.contains("fps")) {
    co_return json_refusal(400, numeric);
  }
  // Width and height are cut and the rate is rounded, so a body with 1280, 720 and 29.97 asks for
  // "1280x720 @ 30".
  const auto width = whole_number(body.at("width"));
  const auto height = whole_number(body.at("height"));
  const auto fps = nearest_rate(body.at("fps"));
  if (!width || !height || !fps) co_return json_refusal(400, numeric);
  const std::string mode_text =
      std::to_string(*width) + "x" + std::to_string(*height) + " @ " + std::to_string(*fps);
  if (*width <= 0 || *height <= 0 || *fps <= 0) {
    co_return json_refusal(400, mode_text +
                                    " fps is not an applicable mode (the driver reported no "
                                    "frame rate for it).");
  }
  std::optional<int> index;
  if (body.contains("index")) {
    // A missing index means the configured camera, but one that is present and unusable, null
    // included, is refused instead of falling back.
    index = whole_number(body.at("index"));
    if (!index) co_return json_refusal(400, "index must be a number.");
  }

  std::vector<CameraRow> rows;
  std::string failure;
  auto enumerate = sources.enumerate;
  try {
    rows = co_await ctx->loop->run_blocking(std::move(enumerate));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return json_refusal(500, "Camera enumeration failed: " + failure);
  const std::optional<int> target_index = index ? index : configured_index(*ctx->cfg);
  // Points into rows, so rows must not change while target is in use.
  const CameraRow* target = nullptr;
  for (const CameraRow& row : rows) {
    if (target_index && row.device_index == *target_index) {
      target = &row;
      break;
    }
  }
  // The refusal lists what is attached, for example "0: Front, 1: Desk", so the operator can pick
  // a valid index.
  if (!target) {
    std::string attached;
    for (const CameraRow& row : rows) {
      attached +=
          (attached.empty() ? "" : ", ") + std::to_string(row.device_index) + ": " + row.name;
    }
    const std::string shown = target_index ? std::to_string(*target_index) : "None";
    co_return json_refusal(400, "No camera at index " + shown + ". Attached: " +
                                    (attached.empty() ? std::string("none") : attached));
  }
  // Results are stored by USB ids and not by index, so they still apply when a camera moves to
  // another index. Two cameras with the same ids share one entry.
  const std::string key = target->vid + ":" + target->pid;
  ojson store;
  try {
    store = load_modes_store(store_path);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return json_refusal(500, "camera_modes.json unreadable: " + failure);
  if (!store.is_object() || !store.contains(key) || !json_truth(store.at(key))) {
    co_return json_refusal(
        409, "Camera " + py_repr(target->name) + " has not been tested. Press Test Camera first.");
  }
  const ojson entry = store.at(key);
  // An entry without a modes list yields an empty one, so the request ends in the "not a mode the
  // test found" refusal below.
  const ojson modes =
      entry.is_object() && entry.contains("modes") ? entry.at("modes") : ojson::array();
  bool found = false;
  // The conditional produces a temporary array that the range-for keeps alive for the whole loop;
  // a modes value that is not an array is treated as empty.
  for (const ojson& m : modes.is_array() ? modes : ojson::array()) {
    if (!m.is_object()) continue;
    const auto w = m.contains("width") ? whole_number(m.at("width")) : std::nullopt;
    const auto h = m.contains("height") ? whole_number(m.at("height")) : std::nullopt;
    // The stored rate passes through the same rounding as the requested one, so a stored 29.97
    // matches a request for 30. A missing or non-numeric stored value becomes nullopt, which
    // cannot equal the requested values, as those are known to be set here.
    const auto r =
        m.contains("fps") && m.at("fps").is_number() ? nearest_rate(m.at("fps")) : std::nullopt;
    if (w == width && h == height && r == fps) found = true;
  }
  if (!found) {
    co_return json_response(ojson{{"ok", false},
                                  {"error", mode_text + " fps is not a mode the test found on " +
                                                py_repr(target->name) + "."},
                                  {"modes", modes}},
                            400);
  }
  {
    // The inner braces release the lock once the settings are saved, so it is not held during the
    // pipeline restart.
    auto guard = co_await ctx->kiosk_config_lock->lock();
    ctx->cfg->update_and_save([&](ojson& raw) {
      // operator[] creates the camera section if it is missing, and the other keys of an existing
      // section are kept. The index is written only when the request named one.
      ojson& camera = raw["camera"];
      camera["width"] = *width;
      camera["height"] = *height;
      camera["fps"] = *fps;
      if (index) camera["index"] = *index;
    });
  }
  // Must follow the save, so that the new settings are in place when the pipeline is rebuilt.
  co_await ctx->restart_pipeline();
  // Read back from the configuration, since a request without an index leaves the earlier one in
  // force; null is answered when there is none.
  const ojson applied_index = ctx->cfg->section("camera").contains("index")
                                  ? ctx->cfg->section("camera").at("index")
                                  : ojson(nullptr);
  co_return json_response(ojson{
      {"ok", true},
      {"applied",
       ojson{{"width", *width}, {"height", *height}, {"fps", *fps}, {"index", applied_index}}},
      {"restarted", true}});
}

}  // namespace

CameraSources CameraSources::from(const ApiDeps& deps) {
  CameraSources s;
  s.enumerate = deps.enumerate_cameras;
  // Detection and the mode switch share one enumeration source, so an index means the same camera
  // in both.
  s.detect.enumerate = deps.enumerate_cameras;
  s.detect.usb_link = deps.usb_link;
  return s;
}

web::Routes camera_routes(const std::shared_ptr<AppContext>& ctx,
                          const std::shared_ptr<ApiState>& state) {
  web::Routes routes;
  // Copied when the routes are registered: replacing a function in state->deps afterwards does not
  // reach these handlers.
  const CameraSources sources = CameraSources::from(state->deps);
  const fs::path store_path = ctx->cfg->project_path("data/config/camera_modes.json");

  routes.add(route::kCameraDetect,
             [ctx, sources](web::Request&) { return camera_detect(ctx, sources); });

  routes.add(route::kCameraReopen, [ctx](web::Request&) -> web::Task<web::Response> {
    std::string failure;
    try {
      ctx->pipeline->request_camera_reopen();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log()->error("camera reopen failed\n{}", failure);
      co_return json_refusal(500, failure);
    }
    co_return json_response(ojson{{"ok", true}});
  });

  // This lambda is itself a coroutine, so its captures live in the closure object and not in the
  // coroutine frame. The closure must outlive a running request, because ctx is used again after
  // the wait for the body.
  routes.add(route::kCameraFormatsProbe, [ctx](web::Request& request) -> web::Task<web::Response> {
    std::optional<int> index;
    try {
      std::optional<ojson> body = co_await read_json_body(request);
      if (body && body->is_object() && body->contains("index")) {
        index = whole_number(body->at("index"));
      }
    } catch (const std::exception&) {
      // The body is optional here: one that is missing, malformed or without a usable index starts
      // the probe with no index instead of being refused.
      index.reset();
    }
    if (!ctx->pipeline->request_format_probe(index)) {
      co_return json_refusal(409, "A camera test is already running.");
    }
    co_return json_response(ojson{{"ok", true}, {"started", true}});
  });

  routes.add(route::kCameraFormats,
             [ctx, sources, store_path](web::Request&) -> web::Task<web::Response> {
               std::vector<CameraRow> rows;
               auto enumerate = sources.enumerate;
               std::string failure;
               try {
                 rows = co_await ctx->loop->run_blocking(std::move(enumerate));
               } catch (const std::exception& e) {
                 failure = e.what();
               }
               // A failed enumeration is only logged. The answer then has an empty camera list but
               // still carries the probe state and the stored results.
               if (!failure.empty()) log()->warn("Camera enumeration failed: {}", failure);
               const std::optional<int> index = configured_index(*ctx->cfg);
               ojson cameras = ojson::array();
               for (const CameraRow& row : rows) {
                 cameras.push_back(ojson{{"index", row.device_index},
                                         {"vid", row.vid},
                                         {"pid", row.pid},
                                         {"name", camera_name(row)},
                                         {"current", index && *index == row.device_index}});
               }
               ojson stored;
               try {
                 stored = load_modes_store(store_path);
               } catch (const std::exception& e) {
                 log()->error("camera_modes.json unreadable: {}", e.what());
                 // An unreadable store does not fail the request either; its reason travels in the
                 // "_error" member, in place of the results.
                 stored = ojson{{"_error", e.what()}};
               }
               co_return json_response(ojson{{"ok", true},
                                             {"probe", ctx->pipeline->get_format_probe()},
                                             {"cameras", std::move(cameras)},
                                             {"stored", std::move(stored)}});
             });

  routes.add(route::kCameraMode, [ctx, state, sources, store_path](web::Request& request) {
    return camera_mode(ctx, state, sources, store_path, request);
  });

  routes.add(route::kCameraSetupMetrics, [ctx](web::Request&) -> web::Task<web::Response> {
    ojson metrics;
    std::string failure;
    try {
      metrics = ctx->pipeline->get_setup_metrics();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log()->error("get_setup_metrics failed\n{}", failure);
      co_return json_refusal(500, failure);
    }
    co_return json_response(ojson{{"ok", true}, {"metrics", std::move(metrics)}});
  });
  return routes;
}

web::Routes camera_status_routes(const std::shared_ptr<AppContext>& ctx) {
  web::Routes routes;
  routes.add(route::kCameraStatus, [ctx](web::Request&) -> web::Task<web::Response> {
    // Health and delivered rate are read through one handle, so both describe the same pipeline.
    const std::shared_ptr<ServerPipeline> pipeline = ctx->pipeline;
    const bool camera_ok = json_truth(pipeline->get_health().at("camera_ok"));
    const Section camera = ctx->cfg->section("camera");
    // Both fps and fps_requested carry the configured rate; the measured one is fps_delivered,
    // rounded to one decimal, so 29.94 is answered as 29.9.
    co_return json_response(
        ojson{{"ok", true},
              {"camera_ok", camera_ok},
              {"width", camera.at("width")},
              {"height", camera.at("height")},
              {"fps", camera.at("fps")},
              {"fps_requested", camera.at("fps")},
              {"fps_delivered", round_half_even(pipeline->delivered_fps(), 1)}});
  });
  return routes;
}

}  // namespace edge
