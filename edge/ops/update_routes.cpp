// The update routes on the web application: the version answer and the
// download run on the loop's worker pool, the apply on the loop itself
// (it sets the loop's shutdown event).
#include <filesystem>

#include "edge/core/logging.h"
#include "edge/core/version.h"
#include "edge/ops/device_id.h"
#include "edge/ops/route_support.h"
#include "edge/ops/updates.h"
#include "web/async.h"

namespace edge {

void setup_update_routes(web::App& app, const EdgeConfig& cfg) {
  auto service = std::make_shared<UpdateService>(
      UpdatePaths{cfg.install_paths().PROJECT_ROOT, version_config_dir(),
                  std::filesystem::temp_directory_path()},
      [] { return get_device_id(); });
  setup_update_routes(app, service);
}

void setup_update_routes(web::App& app, std::shared_ptr<UpdateService> service) {
  using ops_routes::json_answer;
  app.add_get("/api/version", [service](web::Request& r) -> web::Task<web::Response> {
    auto job = [service] { return service->version_answer(); };
    ojson answer = co_await ops_routes::off_loop(r, std::move(job));
    co_return json_answer(JsonReply{200, std::move(answer)});
  });
  app.add_post("/api/updates/download", [service](web::Request& r) -> web::Task<web::Response> {
    std::string text = co_await ops_routes::read_json_text(r);
    auto job = [service, text] { return service->download(text); };
    JsonReply reply = co_await ops_routes::off_loop(r, std::move(job));
    co_return json_answer(reply);
  });
  app.add_post("/api/updates/apply", [service](web::Request& r) -> web::Task<web::Response> {
    std::string text = co_await ops_routes::read_json_text(r);
    // Found before anything starts: an updater must never run while this
    // program stays up.
    auto shutdown = r.app()->state().get<std::shared_ptr<web::AsyncEvent>>("shutdown_event");
    JsonReply reply = service->apply(text, [shutdown] { shutdown->set(); });
    co_return json_answer(reply);
  });
  get_logger("edge.updates")->info("Update routes registered");
}

}  // namespace edge
