/*
 * Serves the two requests that frame a test run. The first starts the metrics sampler held in the
 * shared state; the second collects from that same sampler, adds settings, camera profile,
 * templates and gesture logs to the page's JSON, and writes the result as one file. Exceptions
 * inside the handlers are turned into a text, then logged and answered with 500, while an unusable
 * testId gets 400.
 */
#include "edge/api/test_runs.h"

#include <ctime>

#include "edge/api/safe_files.h"
#include "edge/core/errors.h"
#include "edge/core/literal.h"
#include "edge/core/logging.h"
#include "edge/core/portable.h"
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

// The stroke templates of `folder` in its listing order, by file stem; a
// file that is not plain JSON (an encrypted one among them) is left out.
ojson read_templates(const fs::path& folder) {
  // A missing folder, like one that cannot be opened, yields an empty object, so a run can be
  // saved without templates.
  ojson templates = ojson::object();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return templates;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json" || name == "gesture_actions.json") continue;
    try {
      // The right side of an assignment is evaluated first, so when reading or parsing throws, no
      // empty entry is left under the file's stem.
      templates[entry.path().stem().string()] =
          parse_json(read_file_bytes(entry.path()), entry.path().string());
    } catch (const std::exception&) {
    }
  }
  return templates;
}

// Turns any JSON value into text for the file name: a string goes in without quotes, the integer 7
// becomes "7", and booleans, null and containers go through py_literal.
std::string test_id_text(const ojson& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_float()) return py_float(id.get<double>());
  if (id.is_number()) return id.dump();
  return py_literal(id);
}

}  // namespace

std::string local_file_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local = local_calendar_time(now);
  char buf[32];
  // Each field is zero-padded, so five past nine and two seconds gives "090502" and stamps sort by
  // time as text. The result has 15 characters and fits the buffer with its terminator.
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

web::Routes test_run_routes(const std::shared_ptr<AppContext>& ctx,
                            const std::shared_ptr<ApiState>& state) {
  web::Routes routes;
  // Made once when the routes are built and kept in the shared state, so the save handler collects
  // from the very sampler that the start handler started.
  state->metrics_sampler = state->deps.make_sampler(1.0, 40.0);
  routes.add(route::kTestMetricsStart, [state](web::Request&) -> web::Task<web::Response> {
    std::string failure;
    try {
      state->metrics_sampler->start();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log()->error("System metrics start failed: {}", failure);
      co_return json_refusal(500, failure);
    }
    co_return json_response(ojson{{"ok", true}});
  });
  routes.add(route::kTestSave, [ctx, state](web::Request& request) -> web::Task<web::Response> {
    std::optional<ojson> parsed;
    std::string failure;
    try {
      parsed = co_await read_json_body(request);
      // A body that is not JSON takes the failure path below and is answered with 500, not 400.
      if (!parsed) throw ValueError("the request body is not JSON");
    } catch (const web::HttpError&) {
      // An HttpError must pass on untouched; the next handler would otherwise turn it into a 500.
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ojson reply;
    int status = 200;
    if (failure.empty()) {
      try {
        ojson record = std::move(*parsed);
        ojson metrics = state->metrics_sampler->collect();
        if (!record.is_object()) throw TypeError("the request body is not a JSON object");
        // A missing count is treated as zero. The run is still saved, with a note in its metrics
        // explaining why they are empty.
        if (metrics.value("sample_count", 0) == 0) {
          metrics["error"] =
              "no samples \xE2\x80\x94 /api/test/metrics/start was not called for this run";
        }
        // This key and the three set further down replace any values the page sent under the same
        // names; its other fields stay as they came.
        record["system_metrics"] = std::move(metrics);
        ojson snapshot = ojson::object();
        for (const char* name :
             {"click", "cursor", "gesture", "pose_gate", "roi", "body_detection", "camera"}) {
          snapshot[name] = ctx->cfg->section(name).get();
        }
        // A local shared pointer keeps one pipeline alive throughout, so the camera profile and
        // both logs come from the same object.
        const std::shared_ptr<ServerPipeline> pipeline = ctx->pipeline;
        const auto profile = pipeline->get_setup_camera_profile();
        snapshot["camera_profile"] = profile ? profile->to_dict() : ojson(nullptr);
        const ojson dir = ctx->cfg->section("gesture").at("templates_dir");
        if (!dir.is_string()) throw TypeError("gesture.templates_dir is not text");
        snapshot["templates"] =
            read_templates(fs::path(ctx->cfg->project_path(dir.get<std::string>())));
        record["config_snapshot"] = std::move(snapshot);
        record["stroke_log"] = pipeline->get_and_clear_stroke_log();
        record["wave_frame_log"] = pipeline->get_and_clear_wave_frame_log();
        if (!record.contains("testId")) {
          reply = ojson{{"ok", false}, {"error", "request body must include 'testId'"}};
          status = 400;
        } else {
          const std::string id = test_id_text(record.at("testId"));
          const std::string filename = id + "_" + state->deps.local_stamp() + ".json";
          // Separators are tested here because unsafe_name_reason does not look for them; an id
          // such as "../x" would otherwise lead out of the tests folder.
          if (id.find_first_of("/\\:") != std::string::npos) {
            reply = ojson{{"ok", false},
                          {"error", "testId must not hold '/', '\\' or ':', got " + py_repr(id)}};
            status = 400;
          } else if (auto why = unsafe_name_reason(filename)) {
            reply = ojson{{"ok", false},
                          {"error", "testId " + py_repr(id) + " cannot name a file: " + *why}};
            status = 400;
          } else {
            const fs::path folder = ctx->paths.project_root / "data" / "tests";
            // write_file_replacing does not create folders, so this has to come first; a folder
            // that already exists is no error.
            fs::create_directories(folder);
            const fs::path path = folder / filename;
            write_file_replacing(path, platform_line_ends(dump_file_text(record)));
            log()->info("Test saved: {} ({} stroke log entries, {} wave frames)", path.string(),
                        record["stroke_log"].size(), record["wave_frame_log"].size());
            reply = ojson{{"ok", true}, {"filename", filename}, {"path", path.string()}};
          }
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      log()->error("Test save failed: {}", failure);
      co_return json_refusal(500, failure);
    }
    co_return json_response(reply, status);
  });
  return routes;
}

}  // namespace edge
