// The library-path shim and the process runner on Windows.
#include <windows.h>

#include <cstdlib>
#include <mutex>

#include "edge/core/errors.h"
#include "edge/gpu/rtmw_runtime_internal.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

class WindowsLibraryShim : public ProcessLibraryShim {
 public:
  void add_dll_directory(const fs::path& folder) override {
    if (::AddDllDirectory(folder.wstring().c_str()) == nullptr) {
      const DWORD err = ::GetLastError();
      throw FileError("could not add the DLL directory " + folder.string(),
                      std::error_code(static_cast<int>(err), std::system_category()),
                      folder.string());
    }
  }
};

// One argument quoted as the C runtime splits a command line.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

class WindowsProcessRunner : public ProcessRunner {
 public:
  ProcessOutcome run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) override {
    ProcessOutcome out;
    if (argv.empty()) return out;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return out;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd;
    for (const std::string& a : argv) {
      if (!cmd.empty()) cmd.push_back(L' ');
      cmd += quote_argument(fs::path(a).wstring());
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end;
    si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                     nullptr, nullptr, &si, &pi);
    ::CloseHandle(write_end);
    if (!ok) {
      ::CloseHandle(read_end);
      return out;
    }
    out.started = true;
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    char buf[4096];
    while (true) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr)) break;
      if (avail > 0) {
        DWORD n = 0;
        if (!::ReadFile(read_end, buf, sizeof buf, &n, nullptr) || n == 0) break;
        out.stdout_text.append(buf, n);
        continue;
      }
      if (::GetTickCount64() >= deadline) {
        out.timed_out = true;
        ::TerminateProcess(pi.hProcess, 1);
        break;
      }
      ::WaitForSingleObject(pi.hProcess, 20);
    }
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    out.exit_status = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(read_end);
    return out;
  }
};

}  // namespace

void set_process_env(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

std::shared_ptr<LibraryShim> platform_library_shim() {
  static const auto shim = std::make_shared<WindowsLibraryShim>();
  return shim;
}

std::shared_ptr<ProcessRunner> platform_process_runner() {
  return std::make_shared<WindowsProcessRunner>();
}

const char* path_list_separator() { return ";"; }

}  // namespace edge
