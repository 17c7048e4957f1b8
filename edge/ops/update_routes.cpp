// The update routes on the web application: the version answer and the
// download run on the loop's worker pool, the apply on the loop itself
// (it asks for the program's shut-down).
#include <filesystem>
#include <stdexcept>

#include "edge/core/logging.h"
#include "edge/core/version.h"
#include "edge/ops/device_id.h"
#include "edge/ops/route_support.h"
#include "edge/ops/updates.h"

namespace edge {

// Builds the service on the real installation paths, the version folder and the system's temporary
// folder, then leaves the routes to the overload below. The device id goes in as a callable, so it
// is not read here.
web::Routes update_routes(const EdgeConfig& cfg, std::function<void()> request_shutdown) {
  auto service = std::make_shared<UpdateService>(
      UpdatePaths{cfg.install_paths().project_root, version_config_dir(),
                  std::filesystem::temp_directory_path()},
      [] { return get_device_id(); });
  return update_routes(service, std::move(request_shutdown));
}

web::Routes update_routes(std::shared_ptr<UpdateService> service,
                          std::function<void()> request_shutdown) {
  using ops_routes::json_answer;
  // An empty std::function would throw only when called, so it is refused at set-up instead of
  // during an apply.
  if (!request_shutdown) throw std::invalid_argument("the update routes need a shutdown request");
  web::Routes routes;
  routes.add(route::kVersion, [service](web::Request& r) -> web::Task<web::Response> {
    // The job holds its own share of the service, which therefore lives until the work on the pool
    // is done.
    auto job = [service] { return service->version_answer(); };
    ojson answer = co_await ops_routes::off_loop(r, std::move(job));
    co_return json_answer(JsonReply{200, std::move(answer)});
  });
  routes.add(route::kUpdatesDownload, [service](web::Request& r) -> web::Task<web::Response> {
    std::string text = co_await ops_routes::read_json_text(r);
    // The body is read on the loop first; the job then carries its own copy of the text to the
    // worker.
    auto job = [service, text] { return service->download(text); };
    JsonReply reply = co_await ops_routes::off_loop(r, std::move(job));
    co_return json_answer(reply);
  });
  routes.add(route::kUpdatesApply,
             [service, request_shutdown](web::Request& r) -> web::Task<web::Response> {
               std::string text = co_await ops_routes::read_json_text(r);
               // Called without off_loop, so the loop handles nothing else until apply returns.
               JsonReply reply = service->apply(text, request_shutdown);
               co_return json_answer(reply);
             });
  get_logger("edge.updates")->info("Update routes registered");
  return routes;
}

}  // namespace edge
