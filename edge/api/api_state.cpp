#include "edge/api/api_state.h"

#include "edge/core/logging.h"
#include "edge/server/json_route.h"

namespace edge {

std::shared_ptr<ApiState> api_state(AppContext& ctx) {
  return ctx.app->state().get<std::shared_ptr<ApiState>>(kApiStateKey);
}

std::shared_ptr<AppContext> shared_context(AppContext& ctx) {
  return ctx.app->state().get<std::shared_ptr<AppContext>>("context");
}

web::Response anticipated_failure(const std::string& what, const std::string& text) {
  static auto logger = get_logger("edge.server");
  logger->error("{}: {}", what, text);
  return json_refusal(500, text);
}

}  // namespace edge
