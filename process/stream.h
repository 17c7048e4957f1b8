// One end of a pipe, read or written from the event loop, and a reader that
// cuts what arrives into lines or NUL-separated messages.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace process {

namespace asio = boost::asio;

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes; 0 at the end of the stream. Throws on a read error.
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
  // All the bytes, in one write as far as the pipe takes them. Throws
  // std::system_error when the other end is gone.
  virtual asio::awaitable<void> write_all(std::string data) = 0;
  virtual bool is_open() const = 0;
  // Ends the stream; pending reads and writes finish with an error.
  virtual void close() = 0;
};

// A stream over a file descriptor (Linux) or a pipe handle (Windows) that the
// stream then owns.
std::shared_ptr<Stream> stream_from_native(asio::any_io_executor ex, std::intptr_t native);

// An in-process pipe: first the reading end, then the writing end (tests).
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(asio::any_io_executor ex);

// Cuts a stream into records ended by `separator`. A record longer than
// `max_record` is delivered in pieces of that size, so an endless line never
// stops the reader or loses what follows it.
class RecordReader {
 public:
  RecordReader(std::shared_ptr<Stream> stream, char separator,
               std::size_t max_record = std::size_t{1} << 20)
      : _stream(std::move(stream)), _separator(separator), _max(max_record) {}

  // The next record without its separator; none at the end of the stream
  // (a last record without a separator is delivered first). A read error
  // counts as the end.
  asio::awaitable<std::optional<std::string>> next();

 private:
  std::shared_ptr<Stream> _stream;
  char _separator;
  std::size_t _max;
  std::string _buffer;
  std::size_t _scan = 0;
  bool _eof = false;
};

}  // namespace process
