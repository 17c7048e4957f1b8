#include "process/stream.h"

#include <boost/asio/use_awaitable.hpp>

namespace process {

asio::awaitable<std::optional<std::string>> RecordReader::next() {
  for (;;) {
    std::size_t end = _buffer.find(_separator, _scan);
    if (end != std::string::npos && end <= _max) {
      std::string record = _buffer.substr(0, end);
      _buffer.erase(0, end + 1);
      _scan = 0;
      co_return record;
    }
    if (_buffer.size() >= _max) {
      std::string piece = _buffer.substr(0, _max);
      _buffer.erase(0, _max);
      _scan = 0;
      co_return piece;
    }
    _scan = _buffer.size();
    if (_eof) {
      if (_buffer.empty()) co_return std::nullopt;
      std::string last = std::move(_buffer);
      _buffer.clear();
      _scan = 0;
      co_return last;
    }
    char chunk[65536];
    std::size_t n = 0;
    try {
      n = co_await _stream->read_some(asio::buffer(chunk));
    } catch (const std::exception&) {
      n = 0;
    }
    if (n == 0) {
      _eof = true;
    } else {
      _buffer.append(chunk, n);
    }
  }
}

}  // namespace process
