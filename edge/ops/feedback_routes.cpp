// The feedback routes on the web application. The state file's
// read-change-write steps run on the loop without a pause between them; the
// device identifier and the exchange with the support service run on the
// loop's worker pool.
#include "edge/core/logging.h"
#include "edge/core/version.h"
#include "edge/ops/device_id.h"
#include "edge/ops/feedback.h"
#include "edge/ops/route_support.h"

namespace edge {

web::Routes feedback_routes(std::shared_ptr<EdgeConfig> cfg) {
  const InstallPaths& p = cfg->install_paths();
  FeedbackParts parts;
  parts.survey =
      std::make_shared<FeedbackSurvey>(p.project_root / "data" / "config" / "feedback_state.json",
                                       secure_json::installation_key(p.project_root, p.compiled));
  parts.device_id = [] { return get_device_id(); };
  parts.version = [] { return get_version(); };
  return feedback_routes(std::move(cfg), std::move(parts));
}

web::Routes feedback_routes(std::shared_ptr<EdgeConfig> cfg, FeedbackParts parts) {
  using ops_routes::json_answer;
  auto survey = parts.survey;
  web::Routes routes;
  routes.add(route::kFeedbackStatus, [survey](web::Request&) -> web::Task<web::Response> {
    JsonReply reply{200, survey->status()};
    co_return json_answer(reply);
  });
  routes.add(
      route::kFeedbackSubmit, [survey, parts, cfg](web::Request& r) -> web::Task<web::Response> {
        std::string text = co_await ops_routes::read_json_text(r);
        ojson body = parse_json(text, "The survey");
        auto settings = cfg->raw();
        auto prepare = [body, settings, parts] {
          return FeedbackSurvey::prepare_submit(body, *settings, parts.device_id, parts.version);
        };
        SurveyRequest request = co_await ops_routes::off_loop(r, std::move(prepare));
        auto exchange = [request, limit = parts.submit_limit] {
          return FeedbackSurvey::exchange(request, limit);
        };
        SupportAnswer answer = co_await ops_routes::off_loop(r, std::move(exchange));
        JsonReply reply = survey->finish_submit(answer);
        co_return json_answer(reply);
      });
  routes.add(route::kFeedbackSnooze, [survey](web::Request&) -> web::Task<web::Response> {
    JsonReply reply{200, survey->snooze()};
    co_return json_answer(reply);
  });
  get_logger("edge.feedback")->info("Feedback routes registered");
  return routes;
}

}  // namespace edge
