// The shell's application object on Windows: what it adds to the engine's
// command line and what it runs in every new script context.
#pragma once

#include <string>

#include "shell/cef_api_win32.h"
#include "shell/options.h"

namespace shell {

class ShellApp : public cef::AppHandlers {
 public:
  // `options` none in a sub-process run, before any option is read.
  explicit ShellApp(const Options* options) : _options(options) {}
  // The browser process takes the shell's engine switches; sub-processes
  // get nothing added.
  void OnBeforeCommandLineProcessing(const std::string& process_type,
                                     cef::RefPtr<cef::CommandLine> command_line) override;
  // The key script, in every document of every frame.
  void OnContextCreated(cef::RefPtr<cef::Frame> frame) override;

 private:
  const Options* _options;
};

}  // namespace shell
