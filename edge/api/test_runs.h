// The test-run routes of the Main feature set: start sampling the machine's
// load and temperatures when a run begins, and write the run's record when
// it ends (the page's results, the samples, the engine and camera settings,
// the bound camera profile, the stroke templates and the gesture logs).
#pragma once

#include <memory>
#include <string>

#include "edge/api/api_state.h"

namespace edge {

// The local time as "%Y%m%d_%H%M%S".
std::string local_file_stamp();

// POST /api/test/metrics/start, POST /api/test/save.
web::Routes test_run_routes(const std::shared_ptr<AppContext>& ctx,
                            const std::shared_ptr<ApiState>& state);

}  // namespace edge
