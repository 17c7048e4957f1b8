/*
 * Opens web addresses by handing them to xdg-open in a child process, and reports folder opening
 * as unavailable on this platform.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "edge/api/desktop.h"
#include "edge/core/errors.h"
#include "process/child.h"
#include "process/find.h"

namespace edge {

void open_in_default_browser(const boost::asio::any_io_executor& ex, const std::string& url) {
  // Looked up before anything is spawned, so a computer without xdg-open gets an error that names
  // the missing program.
  const auto opener = process::find_executable("xdg-open");
  if (!opener) {
    throw RuntimeError("no program to open web addresses with (xdg-open) is installed");
  }
  process::SpawnOptions options;
  // The address is an argument of its own, so an & or a space in it does not split it.
  options.argv = {opener->string(), url};
  options.output_file = "/dev/null";
  auto child = process::ChildProcess::spawn(ex, options);
  // The handle lives until the opener ends, so it is reaped and never killed.
  auto keep = [child]() -> boost::asio::awaitable<void> { co_await child->wait(); };
  boost::asio::co_spawn(ex, keep(), boost::asio::detached);
}

bool folder_explorer_available() { return false; }

void open_in_file_explorer(const boost::asio::any_io_executor&, const std::filesystem::path&) {
  throw RuntimeError("Opening a folder in the file explorer is not available on this platform");
}

}  // namespace edge
