// Windows source of the USB link check: the negotiated speed lives in the
// camera's parent hub, so the check walks to the parent with the device
// configuration functions and asks the hub about the camera's port.
#include <windows.h>
// windows.h first
#include <cfgmgr32.h>
#include <devpropdef.h>

#include <iostream>

#include "edge/camera/usb_link.h"
#include "edge/core/errors.h"

namespace edge {

namespace {

// The interface class that USB hubs register under. Listing it yields device paths that
// CreateFileW can open, which an instance id is not.
const GUID kGuidDevinterfaceUsbHub = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};

// DEVPKEY_Device_Address: a USB device's port number on its parent hub.
const DEVPROPKEY kDevpkeyDeviceAddress = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 30};

// Configuration manager calls return their status instead of setting the thread's last error, so
// the code is put into the text here.
RuntimeError cr_error(const std::string& call, CONFIGRET cr) {
  return RuntimeError(call + " failed: CR " + std::to_string(cr));
}

// For calls that report through GetLastError. The type matters to _scan_hubs: a FileError ends
// only the hub being queried, while a RuntimeError would end the whole scan.
FileError os_error(const std::string& what) {
  DWORD code = GetLastError();
  return FileError(what + ": error " + std::to_string(code),
                   std::error_code(static_cast<int>(code), std::system_category()));
}

// Lists the instance ids under the USB enumerator. The present filter leaves out devices that
// Windows remembers but that are not plugged in. The first call gives the length in characters,
// terminators included, and the second fills a buffer of that length.
std::vector<std::string> _usb_device_ids() {
  const ULONG flags = CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT;
  ULONG len = 0;
  CONFIGRET cr = CM_Get_Device_ID_List_SizeW(&len, L"USB", flags);
  if (cr != CR_SUCCESS) throw cr_error("CM_Get_Device_ID_List_SizeW", cr);
  std::wstring buf(len, L'\0');
  cr = CM_Get_Device_ID_ListW(L"USB", buf.data(), len, flags);
  if (cr != CR_SUCCESS) throw cr_error("CM_Get_Device_ID_ListW", cr);
  return _split_nul_list(_utf8(buf));
}

// Turns an instance id into the handle that the property and parent calls need. With flags 0 only
// a device present now is found, so a camera unplugged since the listing throws here.
DEVINST _devnode(const std::string& instance_id) {
  std::wstring id = _wide(instance_id);
  DEVINST dn = 0;
  CONFIGRET cr = CM_Locate_DevNodeW(&dn, id.data(), 0);
  if (cr != CR_SUCCESS) throw cr_error("CM_Locate_DevNodeW(" + instance_id + ")", cr);
  return dn;
}

std::uint32_t _port_number(DEVINST dn) {
  ULONG value = 0;
  // Passed in as the room available in bytes and overwritten with the size of the property.
  ULONG size = sizeof value;
  DEVPROPTYPE type = 0;  // the type that comes back is not checked
  CONFIGRET cr = CM_Get_DevNode_PropertyW(dn, &kDevpkeyDeviceAddress, &type,
                                          reinterpret_cast<PBYTE>(&value), &size, 0);
  if (cr != CR_SUCCESS) {
    throw RuntimeError("DEVPKEY_Device_Address unreadable: CR " + std::to_string(cr));
  }
  return value;
}

std::string _device_id(DEVINST dn) {
  WCHAR buf[512] = {};
  CONFIGRET cr = CM_Get_Device_IDW(dn, buf, 512, 0);
  if (cr != CR_SUCCESS) throw cr_error("CM_Get_Device_IDW", cr);
  // The conversion to std::wstring stops at the first NUL, so the unused, zeroed rest of the
  // buffer does not end up in the id.
  return _utf8(buf);
}

// The present hub interface paths of one device, or of every device when
// `device_id` is absent. With `strict`, a failing call throws; the scan
// ignores failures and lists nothing.
std::vector<std::string> hub_interfaces(const std::wstring* device_id, bool strict) {
  // The calls below take non-const pointers, so they get local copies of the class GUID and the
  // id.
  GUID guid = kGuidDevinterfaceUsbHub;
  std::wstring id = device_id ? *device_id : std::wstring();
  // A null id widens the query to every device of the class. Otherwise the pointer refers to the
  // local id, which must outlive both calls.
  DEVINSTID_W pid = device_id ? id.data() : nullptr;
  ULONG len = 0;
  CONFIGRET cr =
      CM_Get_Device_Interface_List_SizeW(&len, &guid, pid, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  if (cr != CR_SUCCESS) {
    if (strict) throw cr_error("CM_Get_Device_Interface_List_SizeW", cr);
    return {};
  }
  std::wstring buf(len, L'\0');
  cr = CM_Get_Device_Interface_ListW(&guid, pid, buf.data(), len,
                                     CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  if (cr != CR_SUCCESS) {
    if (strict) throw cr_error("CM_Get_Device_Interface_ListW", cr);
    return {};
  }
  return _split_nul_list(_utf8(buf));
}

// A device without a hub interface is no failure of the listing calls: the list is then just
// empty, and the missing path is reported here. If there are several paths, the first is used.
std::string _hub_interface_path(const std::string& hub_instance_id) {
  std::wstring id = _wide(hub_instance_id);
  auto paths = hub_interfaces(&id, true);
  if (paths.empty()) {
    throw RuntimeError(hub_instance_id + " exposes no USB hub interface (the parent is not a hub)");
  }
  return paths.front();
}

// Closes the hub handle on every way out of _query_port, including the throws. It must be given a
// valid handle, and copying is deleted because two copies would close the same handle twice.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE h) : _h(h) {}
  ~HandleCloser() { CloseHandle(_h); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE _h;
};

// Opens the hub anew for each port and asks it twice. Each request buffer is both input and
// output: it goes in carrying the port number and comes back overwritten with the answer. The
// second query supplies the flags, the first the other fields of PortFields.
PortFields _query_port(const std::string& hub_path, std::uint32_t port) {
  std::wstring path = _wide(hub_path);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error("cannot open hub " + hub_path);
  HandleCloser closer(h);

  std::vector<std::uint8_t> ex = _ex_request(port);
  DWORD returned = 0;  // the counts are not checked: the layouts are fixed
  if (!DeviceIoControl(h, IOCTL_NODE_CONNECTION_INFORMATION_EX, ex.data(),
                       static_cast<DWORD>(ex.size()), ex.data(), static_cast<DWORD>(ex.size()),
                       &returned, nullptr)) {
    // The error code is read while the exception is being built, before unwinding closes the
    // handle, so CloseHandle cannot replace it.
    throw os_error("NODE_CONNECTION_INFORMATION_EX port " + std::to_string(port));
  }
  std::vector<std::uint8_t> v2 = _ex_v2_request(port);
  if (!DeviceIoControl(h, IOCTL_NODE_CONNECTION_INFORMATION_EX_V2, v2.data(),
                       static_cast<DWORD>(v2.size()), v2.data(), static_cast<DWORD>(v2.size()),
                       &returned, nullptr)) {
    throw os_error("NODE_CONNECTION_INFORMATION_EX_V2 port " + std::to_string(port));
  }
  return _port_fields(ex, v2);
}

}  // namespace

// Converts by explicit length, not up to a NUL, so the separators inside a device list survive for
// _split_nul_list. The first call only measures: a single L"é" gives n = 2, and the second call
// fills those two bytes. Empty text returns early because the Windows call rejects a length of 0.
std::string _utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The reverse of _utf8, with the same measuring call and the same early return for empty text.
std::wstring _wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

ojson _usb_link_windows(const std::string& vid, const std::string& pid) {
  // Interface children are filtered out because the parent of an "&MI_" node is the camera itself,
  // not the hub.
  auto kept = _matching_instance_ids(_usb_device_ids(), vid, pid);
  if (kept.empty()) return ojson{{"error", "no present USB device " + vid + ":" + pid}};
  // Two cameras with the same ids cannot be told apart: the first listed wins.
  const std::string& instance_id = kept.front();
  DEVINST dn = _devnode(instance_id);
  // The port number is a property of the camera's node, but it only has meaning on the parent hub,
  // so both are taken from the same dn.
  std::uint32_t port = _port_number(dn);
  DEVINST parent = 0;
  CONFIGRET cr = CM_Get_Parent(&parent, dn, 0);
  if (cr != CR_SUCCESS) throw cr_error("CM_Get_Parent", cr);
  // The parent handle is turned into an id, and the id into an interface path, because only the
  // path can be opened for the query.
  std::string hub_id = _device_id(parent);
  std::string hub_path = _hub_interface_path(hub_id);
  ojson r = _decode(_query_port(hub_path, port));
  r["instance_id"] = instance_id;
  r["hub"] = hub_id;
  r["port"] = port;
  return r;
}

// Passing no device lists all hubs. Without strict, a failed listing gives an empty list and the
// scan has nothing to query.
void _scan_all_hubs() { _scan_hubs(hub_interfaces(nullptr, false), _query_port, std::cout); }

ojson usb_link(const std::string& vid, const std::string& pid, const std::optional<std::string>&) {
  return _checked_link(vid, pid, [&] { return _usb_link_windows(vid, pid); });
}

}  // namespace edge
