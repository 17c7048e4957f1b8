// The exception family of the program. Messages are the system's own texts.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace edge {

// A missing key or name.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the right kind with an unusable content.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An index outside its sequence.
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure with no better kind.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A division whose divisor is zero (checked explicitly: C++ floats do not raise).
class ZeroDivisionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file-system failure; carries the OS error and the path it concerns.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, std::error_code code = {}, std::string path = {})
      : std::runtime_error(message), code_(code), path_(std::move(path)) {}
  const std::error_code& code() const noexcept { return code_; }
  const std::string& path() const noexcept { return path_; }

 private:
  std::error_code code_;
  std::string path_;
};

}  // namespace edge
