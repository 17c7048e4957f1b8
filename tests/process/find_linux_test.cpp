// The program search on Linux, over a small tree of folders made per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "process/find.h"
#include "tests/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using process::find_executable;

class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"a", "b", "c"}) fs::create_directory(tmp / dir);
    // a/tool is not executable, a/sub is a folder; b/tool and c/tool are
    // programs.
    plant("a/tool", false);
    fs::create_directory(tmp / "a" / "sub");
    plant("b/tool", true);
    plant("c/tool", true);
    plant("c/sub", true);
  }
  void plant(const std::string& rel, bool executable) {
    std::ofstream(tmp / rel) << "#!/bin/sh\n";
    fs::permissions(tmp / rel, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }
  std::string dir(const char* name) const { return (tmp / name).string(); }
  edge::testing::TempFolder tmp;
};

TEST_F(FindExecutable, FirstExecutableFileOnTheSearchPath) {
  struct Case {
    std::string name;
    std::string search;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      // Not executable, then a folder: both passed over.
      {"tool", dir("a") + ":" + dir("b") + ":" + dir("c"), tmp / "b" / "tool"},
      {"sub", dir("a") + ":" + dir("c"), tmp / "c" / "sub"},
      // Empty entries are skipped, never read as the current folder.
      {"tool", "::" + dir("c") + ":", tmp / "c" / "tool"},
      {"tool", dir("a"), std::nullopt},
      {"tool", "", std::nullopt},
      {"", dir("b"), std::nullopt},
      // A name with a folder is taken as it is, whatever the search path.
      {dir("c") + "/tool", dir("a"), tmp / "c" / "tool"},
      {dir("a") + "/tool", dir("b"), std::nullopt},
      {dir("a") + "/sub", dir("c"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_executable(c.name, c.search), c.found) << c.name << " on " << c.search;
  }
}

TEST_F(FindExecutable, EmptyEntryIsNotTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(tmp / "b");
  const auto found = find_executable("tool", ":");
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
}

TEST_F(FindExecutable, ProcessPathWhenNoSearchPathIsGiven) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir("a") + ":" + dir("c")).c_str(), 1);
  const auto found = find_executable("tool");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, tmp / "c" / "tool");
}

}  // namespace
