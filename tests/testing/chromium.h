// The real Chromium for integration tests: headless, fresh profile, no
// background traffic (the test machine's network is closed).
#pragma once

#include <gtest/gtest.h>

#include "cdp/browser.h"
#include "process/child.h"
#include "process/find.h"

namespace edge::testing {

inline bool chromium_present() { return process::find_executable("chromium").has_value(); }

inline cdp::LaunchOptions headless_options() {
  cdp::LaunchOptions o;
  o.headless = true;
  o.startup_window = false;
  o.timeout = process::seconds(20);
  return o;
}

}  // namespace edge::testing

#define QM_REQUIRE_CHROMIUM()                                                       \
  do {                                                                              \
    if (!edge::testing::chromium_present()) GTEST_SKIP() << "chromium not on PATH"; \
  } while (0)
