// The shell's application object on Windows (run under Wine), with the
// engine's command line played by a recorder.
#include "shell/shell_app_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace shell {
namespace {

using Switches = std::vector<std::pair<std::string, std::string>>;

class RecordedCommandLine : public cef::CommandLine {
 public:
  void AppendSwitchWithValue(const std::string& name, const std::string& value) override {
    switches.emplace_back(name, value);
  }
  // Held by the test for its whole life.
  void AddRef() const override { ++_refs; }
  bool Release() const override { return --_refs == 0; }

  Switches switches;

 private:
  mutable int _refs = 1;
};

TEST(ShellAppWindows, OnlyTheBrowserProcessTakesTheEngineSwitches) {
  Options o;
  o.scale = 1.25;
  ShellApp app(&o);
  RecordedCommandLine browser;
  app.OnBeforeCommandLineProcessing("", &browser);
  EXPECT_EQ(browser.switches, (Switches{{"autoplay-policy", "no-user-gesture-required"},
                                        {"force-device-scale-factor", "1.250000"}}));

  RecordedCommandLine renderer;
  app.OnBeforeCommandLineProcessing("renderer", &renderer);
  EXPECT_TRUE(renderer.switches.empty());

  // A sub-process run has read no options yet.
  ShellApp sub_process(nullptr);
  RecordedCommandLine early;
  sub_process.OnBeforeCommandLineProcessing("", &early);
  EXPECT_TRUE(early.switches.empty());
}

}  // namespace
}  // namespace shell
