// The two short addresses: "/" leads to the public page with the query it
// was given (the public page reads its content address there), "/kiosk" to
// the Kiosk Manager without one.
#include <gtest/gtest.h>

#include "tests/edge/server/server_fixture.h"

namespace edge {
namespace {

using testing::ServerUnderTest;
using web::testing::HttpClient;

TEST(Pages, TheShortAddressOfThePublicPageKeepsItsQuery) {
  ServerUnderTest s;
  s.start();
  HttpClient c(s.port());
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/edge/public.html"},
      {"/?", "/edge/public.html"},
      {"/?content_url=%2Fuser%2FContent%2FDemo%2Findex.html",
       "/edge/public.html?content_url=%2Fuser%2FContent%2FDemo%2Findex.html"},
      {"/?content_url=https%3A%2F%2Fexample.org%2F&x=1",
       "/edge/public.html?content_url=https%3A%2F%2Fexample.org%2F&x=1"},
      {"/kiosk?x=1", "/ui/kiosk.html"},
  };
  for (const auto& [target, location] : cases) {
    const auto r = c.get(target);
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.header("Location").value_or(""), location) << target;
  }
}

}  // namespace
}  // namespace edge
