// A web application on a loopback port with operations routes registered by
// the test, over a temporary install that carries the shipped settings.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "edge/core/config.h"
#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"
#include "web/app.h"
#include "web/loop.h"

namespace edge::testing {

// An install under `root` with the shipped operator defaults, tuning and
// version record.
inline InstallPaths shipped_install(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  ::unsetenv(secure_json::kKeyPathEnv);
  InstallPaths p = compute_paths(root, false, true, false, root / "home");
  fs::create_directories(p.code_config.parent_path());
  for (const char* name : {"edge_settings.json", "tuning.json", "version.json"}) {
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config" / name,
                  p.code_config.parent_path() / name, fs::copy_options::overwrite_existing);
  }
  fs::create_directories(root / "data/config");
  return p;
}

struct OpsServer {
  TempFolder dir;
  InstallPaths paths = shipped_install(dir.path());
  std::shared_ptr<EdgeConfig> cfg = std::make_shared<EdgeConfig>(paths);
  std::unique_ptr<web::testing::TestServer> server;

  using Setup = std::function<void(web::App&, web::Loop&)>;
  void start(Setup setup) {
    server = std::make_unique<web::testing::TestServer>(
        [setup](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
          auto app = std::make_shared<web::App>();
          setup(*app, loop);
          co_return app;
        });
  }
  unsigned short port() const { return server->port(); }
  // The operator settings as a fresh record reads them from the files.
  ojson saved() const { return *EdgeConfig(paths).raw(); }
};

}  // namespace edge::testing
