// The shut-down road of the server hooks while the start-up task is still
// at work: the task is cancelled where it waits and has ended before the
// pipeline, the Spout output and the windows are stopped; nothing it would
// have done after that (the Spout output) happens.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "tests/edge/server/server_fixture.h"
#include "tests/testing/log_capture.h"
#include "web/async.h"

namespace edge::testing {
namespace {

TEST(Shutdown, AStartUpTaskStillOpeningAWindowEndsFirst) {
  ServerUnderTest s;
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
      std::lock_guard<std::mutex> lock(mutex);
      steps.push_back(std::move(step));
    }
  };
  auto seen = std::make_shared<Seen>();
  auto pipeline_stops = [&s] { return s.pipeline()->stops.load(); };
  s.deps.launch_dashboard = [seen, pipeline_stops]() -> web::Task<void> {
    seen->add("launch begins");
    try {
      co_await web::sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      seen->add("launch cancelled, pipeline stops " + std::to_string(pipeline_stops()));
      throw;
    }
  };
  s.deps.apply_spout = [seen] { seen->add("spout applied"); };
  s.deps.stop_spout = [seen] { seen->add("spout stopped"); };
  LogCapture server_log("edge.server");
  s.start();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      if (!seen->steps.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.stop();
  EXPECT_EQ(seen->steps,
            (std::vector<std::string>{"launch begins", "launch cancelled, pipeline stops 0",
                                      "spout stopped"}));
  EXPECT_EQ(s.pipeline()->stops.load(), 1);
  for (const auto& line : server_log.lines()) {
    EXPECT_EQ(line.find("Auto-launch browser failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("Auto-launch failed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace edge::testing
