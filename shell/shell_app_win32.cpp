/*
 * Connects the engine's start-up and script-context callbacks to the shared switch list and key
 * script.
 */
#include "shell/shell_app_win32.h"

#include "shell/rules.h"
#include "shell/scripts.h"

namespace shell {

void ShellApp::OnBeforeCommandLineProcessing(const std::string& process_type,
                                             cef::RefPtr<cef::CommandLine> command_line) {
  // The process type is empty for the browser process; _options is tested because it may be null.
  if (!process_type.empty() || !_options) return;
  for (const auto& [name, value] : engine_switches(*_options)) {
    command_line->AppendSwitchWithValue(name, value);
  }
}

void ShellApp::OnContextCreated(cef::RefPtr<cef::Frame> frame) {
  frame->ExecuteJavaScript(key_script(), kInitScriptUrl, 0);
}

}  // namespace shell
