#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <system_error>

#include "process/async.h"
#include "process/stream.h"

namespace process {

namespace {

class PosixStream : public Stream {
 public:
  PosixStream(asio::any_io_executor ex, int fd) : _sd(ex, fd), _write_lock(ex) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n =
        co_await _sd.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw std::system_error(ec);
    co_return n;
  }

  asio::awaitable<void> write_all(std::string data) override {
    // One writer at a time, in the order of the calls, so records written by
    // coroutines that overlap never interleave on the pipe.
    auto guard = co_await _write_lock.lock();
    if (!_sd.is_open()) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    co_await asio::async_write(_sd, asio::buffer(data), asio::use_awaitable);
  }

  bool is_open() const override { return _sd.is_open(); }

  void close() override {
    boost::system::error_code ec;
    _sd.close(ec);
  }

 private:
  asio::posix::stream_descriptor _sd;
  AsyncLock _write_lock;
};

}  // namespace

std::shared_ptr<Stream> stream_from_native(asio::any_io_executor ex, std::intptr_t native) {
  // A write to a pipe whose reader has gone must come back as an error
  // (EPIPE), not end the whole program with SIGPIPE.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
  int fd = static_cast<int>(native);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<PosixStream>(std::move(ex), fd);
}

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(asio::any_io_executor ex) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {stream_from_native(ex, fds[0]), stream_from_native(ex, fds[1])};
}

}  // namespace process
