// The Wi-Fi routes on the web application. Every blocking job goes to the
// group's own pool of two "nmcli" threads, behind a lock of the event loop
// that admits one job at a time, first come first served.
#include <latch>

#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/ops/network.h"
#include "edge/ops/route_support.h"
#include "web/async.h"

namespace edge {

namespace {

struct NetworkRoutes {
  explicit NetworkRoutes(std::shared_ptr<NetworkGroup> g) : group(std::move(g)) {
    // One naming job per thread, queued before any other job: each waits
    // for the other, so both threads take one. The latch is shared, as a
    // thread may still be leaving its wait after the other has gone on.
    auto both = std::make_shared<std::latch>(2);
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(pool, [both, i] {
        set_current_thread_name("nmcli_" + std::to_string(i));
        both->arrive_and_wait();
      });
    }
  }

  // One job at a time across all requests.
  template <typename F>
  web::Task<std::invoke_result_t<F>> run_off_loop(web::Request& request, F fn) {
    auto loop = request.app()->loop()->executor();
    if (!lock) lock = std::make_unique<web::AsyncMutex>(loop);
    auto guard = co_await lock->lock();
    auto result = co_await ops_routes::run_on(pool, loop, std::move(fn));
    co_return result;
  }

  std::shared_ptr<NetworkGroup> group;
  boost::asio::thread_pool pool{2};
  // Made on the first request, on the loop.
  std::unique_ptr<web::AsyncMutex> lock;
};

// A route whose JSON body goes to `work` on the nmcli threads; without nmcli
// it answers `unavailable` at once, before the body is read.
web::Handler body_route(std::shared_ptr<NetworkRoutes> routes, ojson (*unavailable)(),
                        JsonReply (NetworkGroup::*work)(const std::string&)) {
  return [routes, unavailable, work](web::Request& r) -> web::Task<web::Response> {
    auto g = routes->group;
    JsonReply reply{200, unavailable()};
    if (g->available()) {
      std::string text = co_await ops_routes::read_json_text(r);
      auto job = [g, work, text] { return ((*g).*work)(text); };
      reply = co_await routes->run_off_loop(r, std::move(job));
    }
    co_return ops_routes::json_answer(reply);
  };
}

}  // namespace

web::Routes network_routes(const EdgeConfig&) {
  static const NetworkEnvironment env = NetworkEnvironment::detect();
  return network_routes(std::make_shared<NetworkGroup>(env));
}

web::Routes network_routes(std::shared_ptr<NetworkGroup> group) {
  using ops_routes::json_answer;
  auto routes = std::make_shared<NetworkRoutes>(group);
  web::Routes table;
  table.add({"GET", "/api/network/status"}, [routes](web::Request& r) -> web::Task<web::Response> {
    auto g = routes->group;
    auto job = [g] { return g->status(); };
    ojson status = co_await routes->run_off_loop(r, std::move(job));
    JsonReply reply{200, std::move(status)};
    co_return json_answer(reply);
  });
  table.add({"POST", "/api/network/scan"}, [routes](web::Request& r) -> web::Task<web::Response> {
    auto g = routes->group;
    JsonReply reply{200, NetworkGroup::scan_unavailable()};
    if (g->available()) {
      auto job = [g] { return g->scan(); };
      reply.body = co_await routes->run_off_loop(r, std::move(job));
    }
    co_return json_answer(reply);
  });
  table.add({"POST", "/api/network/connect"},
            body_route(routes, NetworkGroup::connect_unavailable, &NetworkGroup::connect));
  table.add({"POST", "/api/network/wifi_radio"},
            body_route(routes, NetworkGroup::radio_unavailable, &NetworkGroup::radio));
  get_logger("edge.network")
      ->info("Network routes registered (nmcli {})",
             group->available() ? "available" : "NOT available");
  return table;
}

}  // namespace edge
