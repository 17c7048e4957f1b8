// Windows camera enumeration: DirectShow's device order, which is the index
// the DirectShow capture back end opens, with a PowerShell fallback.
#include <windows.h>
// windows.h first
#include <dshow.h>
#include <oleauto.h>

#include <chrono>
#include <cstdio>

#include "edge/camera/camera_detect.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "process/run.h"

namespace edge {

namespace {

auto logger() { return get_logger("edge.camera_detect"); }

const GUID kClsidSystemDeviceEnum = {
    0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const GUID kIidICreateDevEnum = {
    0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const GUID kClsidVideoInputDeviceCategory = {
    0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const GUID kIidIPropertyBag = {
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

constexpr DWORD kPnpTimeoutMs = 10000;

// The code is printed as eight upper-case hex digits, so E_FAIL from CoInitialize reads
// "CoInitialize failed: HRESULT 0x80004005"; snprintf cuts text that would overrun the buffer.
std::string hresult_text(const char* call, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s failed: HRESULT 0x%08lX", call,
                static_cast<unsigned long>(hr));
  return buf;
}

// Releases a COM interface when the scope ends.
template <typename T>
struct Released {
  // COM calls fill p through its address, which overwrites the pointer without releasing it, so
  // one wrapper takes one interface. A p left null is skipped by the destructor.
  T* p = nullptr;
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (p) p->Release();
  }
};

// Uninitialises COM when the scope ends, after every interface declared
// later in the same scope was released.
struct ComApartment {
  ComApartment() {
    HRESULT hr = CoInitialize(nullptr);
    // Throwing from the constructor means the destructor does not run, so CoUninitialize stays
    // paired with successful calls. S_FALSE (already initialised on this thread) passes as success
    // and still needs its CoUninitialize.
    if (FAILED(hr)) throw RuntimeError(hresult_text("CoInitialize", hr));
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() { CoUninitialize(); }
};

// Gives nothing when the property is missing, is not a string or holds a null string, so the
// caller can treat an unreadable property like an absent one.
std::optional<std::string> read_property(IPropertyBag* bag, const wchar_t* name) {
  VARIANT var;
  VariantInit(&var);
  // Setting the type before the read asks the bag for the value as a string.
  var.vt = VT_BSTR;
  var.bstrVal = nullptr;
  HRESULT hr = bag->Read(name, &var, nullptr);
  std::optional<std::string> value;
  if (hr == S_OK && var.vt == VT_BSTR && var.bstrVal) {
    value = _utf8(std::wstring(var.bstrVal, SysStringLen(var.bstrVal)));
  }
  // A string that was read belongs to this function; it is freed here, after the copy into value
  // was made.
  if (hr == S_OK) VariantClear(&var);
  return value;
}

// Walks the video input category and makes one row per moniker, numbered from 0. COM setup
// failures throw, while an empty category returns no rows; _directshow_devices turns the former
// into an empty list too. The apartment is declared first so that it is closed last, after the
// interfaces below it are released.
std::vector<DirectShowRow> list_directshow() {
  ComApartment com;
  Released<ICreateDevEnum> dev_enum;
  HRESULT hr = CoCreateInstance(kClsidSystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                kIidICreateDevEnum, reinterpret_cast<void**>(&dev_enum.p));
  if (FAILED(hr)) throw RuntimeError(hresult_text("CoCreateInstance", hr));

  Released<IEnumMoniker> monikers;
  // S_FALSE means the category is empty.
  hr = dev_enum.p->CreateClassEnumerator(kClsidVideoInputDeviceCategory, &monikers.p, 0);
  if (hr != S_OK || !monikers.p) return {};

  std::vector<DirectShowRow> rows;
  for (int index = 0;; ++index) {
    // Declared inside the loop so that each pass starts with a null pointer and the previous
    // device is released before the next is fetched.
    Released<IMoniker> moniker;
    ULONG fetched = 0;
    hr = monikers.p->Next(1, &moniker.p, &fetched);
    if (hr != S_OK || fetched == 0) break;
    std::optional<std::string> name, path;
    {
      Released<IPropertyBag> bag;
      // When binding fails, name and path stay empty but the row is still added. If device 0 is
      // unreadable, the next device therefore keeps index 1 instead of sliding down to 0.
      hr = moniker.p->BindToStorage(nullptr, nullptr, kIidIPropertyBag,
                                    reinterpret_cast<void**>(&bag.p));
      if (hr == S_OK && bag.p) {
        name = read_property(bag.p, L"FriendlyName");
        path = read_property(bag.p, L"DevicePath");
      }
    }
    // Every device takes an index, readable or not: it is the back end's.
    rows.push_back(_directshow_row(index, name, path));
  }
  return rows;
}

// Text in the system's default code page, as UTF-8.
std::string from_ansi(const std::string& bytes) {
  // MultiByteToWideChar returns 0 for a zero-length input, which the check below would take for a
  // decoding failure.
  if (bytes.empty()) return {};
  // The first call measures and the second fills. The byte count is passed explicitly, so n
  // includes no terminating NUL and the wide string has exactly n units.
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) throw RuntimeError("cannot decode the output of powershell");
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      w.data(), n);
  return _utf8(w);
}

// The command is missing or ran out of time: the fallback gives up quietly.
struct CommandNotRun : RuntimeError {
  using RuntimeError::RuntimeError;
};

// Runs the command (argument vector, no shell) with captured output.
ProcessOutput run_captured(const std::vector<std::string>& argv, DWORD timeout_ms) {
  process::ProcessResult run;
  try {
    run = process::run_process(argv, std::chrono::milliseconds(timeout_ms));
  } catch (const process::ProcessStartError& e) {
    const int code = e.error_number();
    std::string what = "cannot start " + argv.front() + ": error " + std::to_string(code);
    // A missing program becomes CommandNotRun, which _enumerate_windows_pnp catches; another start
    // error stays a plain RuntimeError and passes through it to the caller.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) throw CommandNotRun(what);
    throw RuntimeError(what);
  } catch (const process::ProcessTimeout&) {
    throw CommandNotRun(argv.front() + " timed out after " + std::to_string(timeout_ms / 1000) +
                        " seconds");
  }
  ProcessOutput result;
  result.exit_status = run.exit_code;
  // Both streams are decoded whatever the exit status, so undecodable bytes in either one throw
  // before _pnp_rows sees the result.
  result.out = from_ansi(run.out);
  result.err = from_ansi(run.err);
  return result;
}

}  // namespace

// Any standard exception ends in an empty list, and rows gathered before it are lost with it.
// _windows_rows then has nothing from DirectShow to use and turns to the fallback.
std::vector<DirectShowRow> _directshow_devices() {
  try {
    return list_directshow();
  } catch (const std::exception& e) {
    logger()->warn(
        "DirectShow enumeration failed ({}); camera indices will fall back to Get-PnpDevice "
        "order, which is NOT OpenCV's and can open the wrong camera",
        e.what());
    return {};
  }
}

std::vector<CameraRow> _enumerate_windows_pnp() {
  ProcessOutput result;
  try {
    // The catch below covers just a command that was not found or ran out of time; a command that
    // ran and failed is left to _pnp_rows, which looks at the exit status.
    result = run_captured(_pnp_command(), kPnpTimeoutMs);
  } catch (const CommandNotRun& e) {
    logger()->warn("Windows camera enumeration failed: {}", e.what());
    return {};
  }
  return _pnp_rows(result);
}

std::vector<CameraRow> _enumerate_windows() {
  // The fallback is handed over as a function, not as a result, so PowerShell is started only if
  // _windows_rows calls it.
  return _windows_rows(_directshow_devices(), _enumerate_windows_pnp);
}

std::vector<CameraRow> enumerate_cameras() { return _enumerate_windows(); }

}  // namespace edge
