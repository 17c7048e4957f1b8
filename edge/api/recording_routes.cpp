#include "edge/api/recording_routes.h"

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/server/json_route.h"
#include "edge/server/pipeline_port.h"
#include "edge/server/route_groups.h"
#include "web/loop.h"

namespace edge {

namespace {

using Manager = std::shared_ptr<RecordingManager>;

web::Response refusal(const std::exception& e, int status) {
  return json_response(ojson{{"ok", false}, {"error", e.what()}}, status);
}

web::Response with_status(ojson status) {
  return json_response(ojson{{"ok", true}, {"status", std::move(status)}});
}

// The label member as text: a missing, null, false, zero or empty value is
// the empty text, a number its decimal form; then the white space around it
// goes.
std::string label_text(const ojson& body) {
  auto it = body.find("label");
  if (it == body.end() || !json_truth(*it)) return "";
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_boolean()) {
    text = "True";
  } else if (it->is_number_float()) {
    text = py_float(it->get<double>());
  } else {
    text = dump_wire(*it);
  }
  const char* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

web::Loop& loop_of(web::Request& request) {
  web::Loop* loop = request.app() ? request.app()->loop() : nullptr;
  if (!loop) throw RuntimeError("the recording routes run only on a served application");
  return *loop;
}

web::Task<web::Response> start_handler(Manager manager, web::Request& request) {
  std::optional<ojson> body = co_await read_json_body(request);
  if (!body) co_return json_response(ojson{{"ok", false}, {"error", "JSON body required"}}, 400);
  if (!body->is_object()) throw TypeError("the start body must be a JSON object");
  std::string label = label_text(*body);
  auto start = [manager, label] { return manager->start(label); };
  try {
    co_return with_status(co_await loop_of(request).run_blocking(std::move(start)));
  } catch (const ValueError& e) {
    co_return refusal(e, 409);
  } catch (const RuntimeError& e) {
    co_return refusal(e, 409);
  }
}

web::Task<web::Response> stop_handler(Manager manager, web::Request& request) {
  auto stop = [manager] { return manager->stop("operator"); };
  try {
    co_return with_status(co_await loop_of(request).run_blocking(std::move(stop)));
  } catch (const RuntimeError& e) {
    co_return refusal(e, 409);
  }
}

}  // namespace

web::Routes recording_routes(const EdgeConfig& cfg, std::shared_ptr<RecordingPipeline> pipeline,
                             const std::filesystem::path& project_root, PipelineSource current,
                             RecordingEnv env) {
  Manager manager = RecordingManager::create(cfg, std::move(pipeline), project_root,
                                             std::move(current), std::move(env));
  web::Routes routes;
  routes.add(route::kRecordingStart,
             [manager](web::Request& r) { return start_handler(manager, r); });
  routes.add(route::kRecordingStop,
             [manager](web::Request& r) { return stop_handler(manager, r); });
  routes.add(route::kRecordingStatus, [manager](web::Request&) -> web::Task<web::Response> {
    co_return with_status(manager->status());
  });
  routes.add(route::kRecordingTakes, [manager](web::Request&) -> web::Task<web::Response> {
    co_return json_response(ojson{{"ok", true}, {"takes", manager->list_takes()}});
  });
  get_logger("edge.recording")->info("Recording Studio routes registered (unit-scoped feature)");
  return routes;
}

std::shared_ptr<RecordingPipeline> recording_pipeline_of(const AppContext& ctx) {
  return ctx.pipeline ? recording_hooks(ctx.pipeline) : nullptr;
}

RouteGroup recording_route_group(RecordingEnv env) {
  return [env](AppContext& ctx) {
    std::weak_ptr<const AppContext> weak = ctx.weak_from_this();
    auto current = [weak]() -> std::shared_ptr<RecordingPipeline> {
      auto c = weak.lock();
      return c ? recording_pipeline_of(*c) : nullptr;
    };
    return recording_routes(*ctx.cfg, recording_pipeline_of(ctx), ctx.paths.project_root,
                            std::move(current), env);
  };
}

}  // namespace edge
