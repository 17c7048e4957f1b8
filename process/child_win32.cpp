// Child processes on Windows: CreateProcessW with a command line quoted by
// the standard rules from the argument vector, pipes as overlapped named
// pipes (the event loop needs overlapped handles), the exit awaited on the
// process handle.
#include <windows.h>

#include <atomic>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <system_error>

#include "process/child.h"
#include "process/command_line.h"
#include "process/wide_win32.h"

namespace process {

namespace {

std::system_error win_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A pipe whose parent end is overlapped; `parent_reads` picks the direction.
void overlapped_pipe(bool parent_reads, HANDLE& parent, HANDLE& child) {
  static std::atomic<unsigned> serial{0};
  wchar_t name[128];
  std::swprintf(name, 128, L"\\\\.\\pipe\\quillmote-%lu-%u", GetCurrentProcessId(), ++serial);
  DWORD access = parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  parent = CreateNamedPipeW(name, access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (parent == INVALID_HANDLE_VALUE) throw win_error("CreateNamedPipeW");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  child = CreateFileW(name, parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (child == INVALID_HANDLE_VALUE) {
    CloseHandle(parent);
    throw win_error("CreateFileW");
  }
}

class HandleStream : public Stream {
 public:
  HandleStream(asio::any_io_executor ex, HANDLE h) : _h(ex, h), _lock(ex) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n =
        co_await _h.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return 0;
    if (ec) throw std::system_error(ec);
    co_return n;
  }
  asio::awaitable<void> write_all(std::string data) override {
    auto guard = co_await _lock.lock();
    co_await asio::async_write(_h, asio::buffer(data), asio::use_awaitable);
  }
  bool is_open() const override { return _h.is_open(); }
  void close() override {
    boost::system::error_code ec;
    _h.close(ec);
  }

 private:
  asio::windows::stream_handle _h;
  AsyncLock _lock;
};

class WinChild : public ChildProcess {
 public:
  WinChild(asio::any_io_executor ex, PROCESS_INFORMATION pi)
      : _pid(static_cast<int>(pi.dwProcessId)), _process(ex, pi.hProcess), _exited(ex) {
    CloseHandle(pi.hThread);
  }
  ~WinChild() override {
    if (!_status && _process.is_open()) {
      TerminateProcess(_process.native_handle(), 1);
      WaitForSingleObject(_process.native_handle(), INFINITE);
    }
  }
  void watch() {
    std::weak_ptr<ChildProcess> weak = weak_from_this();
    _process.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto* me = static_cast<WinChild*>(self.get());
      DWORD code = 0;
      GetExitCodeProcess(me->_process.native_handle(), &code);
      me->_status = static_cast<int>(code);
      me->_exited.set();
    });
  }
  int pid() const override { return _pid; }
  bool running() const override { return !_status.has_value(); }
  std::optional<int> exit_code() const override { return _status; }
  asio::awaitable<std::optional<int>> wait(Clock::duration timeout) override {
    auto self = shared_from_this();
    if (!_status) co_await _exited.wait(timeout);
    co_return _status;
  }
  void terminate() override {
    if (!_status) TerminateProcess(_process.native_handle(), 1);
  }
  void kill() override { terminate(); }
  std::shared_ptr<Stream> stdin_stream() const override { return _stdin; }
  std::shared_ptr<Stream> stdout_stream() const override { return _stdout; }
  std::shared_ptr<Stream> devtools_in() const override { return nullptr; }
  std::shared_ptr<Stream> devtools_out() const override { return nullptr; }

  std::shared_ptr<Stream> _stdin, _stdout;

 private:
  int _pid;
  asio::windows::object_handle _process;
  Event _exited;
  std::optional<int> _status;
};

}  // namespace

std::shared_ptr<Stream> stream_from_native(asio::any_io_executor ex, std::intptr_t native) {
  return std::make_shared<HandleStream>(std::move(ex), reinterpret_cast<HANDLE>(native));
}

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(asio::any_io_executor ex) {
  HANDLE read_end = nullptr, write_end = nullptr;
  overlapped_pipe(true, read_end, write_end);
  return {stream_from_native(ex, reinterpret_cast<std::intptr_t>(read_end)),
          stream_from_native(ex, reinterpret_cast<std::intptr_t>(write_end))};
}

std::shared_ptr<ChildProcess> ChildProcess::spawn(asio::any_io_executor ex,
                                                  const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("spawn: empty argument vector");
  if (options.devtools_pipe) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "the DevTools pipe needs Linux");
  }
  std::wstring cmd = wide(windows_command_line(options.argv));
  HANDLE in_parent = nullptr, in_child = nullptr, out_parent = nullptr, out_child = nullptr;
  if (options.stdin_pipe) overlapped_pipe(false, in_parent, in_child);
  if (options.stdout_pipe) overlapped_pipe(true, out_parent, out_child);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_child ? in_child : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out_child ? out_child : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = out_child && options.merge_stderr ? out_child : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cwd = wide(options.cwd);
  DWORD flags = options.no_window ? CREATE_NO_WINDOW : 0;
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  DWORD err = GetLastError();
  if (in_child) CloseHandle(in_child);
  if (out_child) CloseHandle(out_child);
  if (!ok) {
    if (in_parent) CloseHandle(in_parent);
    if (out_parent) CloseHandle(out_parent);
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "cannot start " + options.argv[0]);
  }
  auto child = std::make_shared<WinChild>(ex, pi);
  if (in_parent) child->_stdin = stream_from_native(ex, reinterpret_cast<std::intptr_t>(in_parent));
  if (out_parent) {
    child->_stdout = stream_from_native(ex, reinterpret_cast<std::intptr_t>(out_parent));
  }
  child->watch();
  return child;
}

}  // namespace process
