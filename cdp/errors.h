// Failures of the DevTools client and of the browser it starts (a wait that
// ran out of time is process::TimeoutError, process/async.h).
#pragma once

#include <stdexcept>
#include <string>

namespace cdp {

// The browser answered a command with an error object.
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(const std::string& method, int code, const std::string& message)
      : std::runtime_error(method + ": " + message), _code(code) {}
  int code() const { return _code; }

 private:
  int _code;
};

// The connection to the browser is gone (the browser exited, was killed or
// closed its pipe) or the object the command was meant for was closed.
class ClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The browser could not be started.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A script threw inside the page, or a navigation failed.
class PageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cdp
