/*
 * Small helpers shared by route groups: access to the operator state, an owning handle to the
 * context and a logged 500 answer.
 */
#include "edge/api/api_state.h"

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/server/json_route.h"

namespace edge {

std::shared_ptr<ApiState> api_state(AppContext& ctx) {
  if (!ctx.operator_api) throw RuntimeError("the operator API is not part of this application");
  return ctx.operator_api;
}

// Needs a context already owned by a shared_ptr; otherwise shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<AppContext> shared_context(AppContext& ctx) { return ctx.shared_from_this(); }

web::Response anticipated_failure(const std::string& what, const std::string& text) {
  static auto logger = get_logger("edge.server");
  logger->error("{}: {}", what, text);
  return json_refusal(500, text);
}

}  // namespace edge
