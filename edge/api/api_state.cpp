#include "edge/api/api_state.h"

namespace edge {

std::shared_ptr<ApiState> api_state(AppContext& ctx) {
  return ctx.app->state().get<std::shared_ptr<ApiState>>(kApiStateKey);
}

std::shared_ptr<AppContext> shared_context(AppContext& ctx) {
  return ctx.app->state().get<std::shared_ptr<AppContext>>("context");
}

}  // namespace edge
