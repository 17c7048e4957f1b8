// The process layer on Windows: CreateProcessW with an explicit list of
// inherited handles, a job object that takes a timed-out program's children
// with it, and OpenProcess/GetExitCodeProcess for the running check.
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "process/command_line.h"
#include "process/find.h"
#include "process/run.h"
#include "process/wide_win32.h"

namespace process {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kDetachedFlags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;  // 0x08000200

// The path as UTF-8 text (its own string() is in the system's code page).
std::string utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string system_error_text(DWORD code) {
  char* buffer = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? std::string(buffer, n) : "error " + std::to_string(code);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

[[noreturn]] void throw_start_error(const std::string& program, DWORD code) {
  throw ProcessStartError("Cannot start " + program + ": " + system_error_text(code),
                          static_cast<int>(code));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : _h(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return _h; }
  void reset(HANDLE h = nullptr) {
    if (_h && _h != INVALID_HANDLE_VALUE) ::CloseHandle(_h);
    _h = h;
  }

 private:
  HANDLE _h = nullptr;
};

// A start-up record whose child inherits exactly `handles`.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : _handles(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    _storage.resize(size);
    _list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.data());
    if (!::InitializeProcThreadAttributeList(_list, 1, 0, &size)) {
      throw std::runtime_error("InitializeProcThreadAttributeList: " +
                               system_error_text(::GetLastError()));
    }
    if (!::UpdateProcThreadAttribute(_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, _handles.data(),
                                     _handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(_list);
      throw std::runtime_error("UpdateProcThreadAttribute: " + system_error_text(::GetLastError()));
    }
  }
  ~InheritList() { ::DeleteProcThreadAttributeList(_list); }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return _list; }

 private:
  std::vector<HANDLE> _handles;
  std::vector<char> _storage;
  LPPROC_THREAD_ATTRIBUTE_LIST _list = nullptr;
};

HANDLE open_null_inheritable() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &sa, OPEN_EXISTING, 0, nullptr);
}

void read_all(HANDLE pipe, std::string* sink) {
  char buffer[8192];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    sink->append(buffer, got);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: no program");
  auto program = find_executable(argv[0], options.search_path);
  if (!program) throw_start_error(argv[0], ERROR_FILE_NOT_FOUND);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r_raw = nullptr, out_w_raw = nullptr, err_r_raw = nullptr, err_w_raw = nullptr;
  if (!::CreatePipe(&out_r_raw, &out_w_raw, &sa, 0) ||
      !::CreatePipe(&err_r_raw, &err_w_raw, &sa, 0)) {
    throw std::runtime_error("CreatePipe: " + system_error_text(::GetLastError()));
  }
  Handle out_r(out_r_raw), out_w(out_w_raw), err_r(err_r_raw), err_w(err_w_raw);
  ::SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(open_null_inheritable());
  InheritList inherit({null_in.get(), out_w.get(), err_w.get()});

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = inherit.get();

  std::vector<std::string> shown = argv;
  shown[0] = utf8(*program);
  std::wstring line = wide(windows_command_line(shown));
  std::wstring app = program->wstring();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
    throw_start_error(argv[0], ::GetLastError());
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // The job takes every process the program starts, so a time-out ends them all.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get()) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  std::thread out_reader(read_all, out_r.get(), &result.out);
  std::thread err_reader(read_all, err_r.get(), &result.err);
  DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  if (waited != WAIT_OBJECT_0) {
    if (job.get()) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    // Every holder of the pipes' write ends was in the job, so both readers
    // see the end of their stream now.
    out_reader.join();
    err_reader.join();
    throw ProcessTimeout(timeout_message(argv, limit, options.secret_args), limit);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

long spawn_detached(const std::vector<std::string>& argv, const fs::path& working_dir,
                    const std::optional<std::string>& search_path) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: no program");
  auto program = find_executable(argv[0], search_path);
  if (!program) throw_start_error(argv[0], ERROR_FILE_NOT_FOUND);
  Handle null_dev(open_null_inheritable());
  InheritList inherit({null_dev.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_dev.get();
  si.StartupInfo.hStdOutput = null_dev.get();
  si.StartupInfo.hStdError = null_dev.get();
  si.lpAttributeList = inherit.get();
  std::vector<std::string> shown = argv;
  shown[0] = utf8(*program);
  std::wstring line = wide(windows_command_line(shown));
  std::wstring app = program->wstring();
  std::wstring dir = working_dir.wstring();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        kDetachedFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    throw_start_error(argv[0], ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

bool process_is_running(long pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

std::string executable_name(const std::string& stem) { return stem + ".exe"; }

}  // namespace process
