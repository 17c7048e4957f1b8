// Which USB link a camera runs on now, which it could run on, and whether it
// is therefore limited. A USB 3 camera behind a USB 2 port opens and accepts
// every mode, then delivers a fraction of the frames; only the bus can tell.
//
// The result is a JSON mapping, one of two forms:
//   success: link_mbps, link, capable_mbps, capable, bcd_usb, status, limited,
//            source ("hub" on Windows, "sysfs" on Linux), and on Windows also
//            instance_id, hub and port;
//   error:   {"error": <why the link could not be measured>}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// Measures one camera's link; never throws. `vid` and `pid` are the four-digit
// lower-case hex texts of the camera enumeration; `usb_port` is the sysfs
// device name found there (Linux only; Windows ignores it). A failure of the
// platform source is logged on "quillmote.usb_link" and returned in the error
// form.
ojson usb_link(const std::string& vid, const std::string& pid,
               const std::optional<std::string>& usb_port = std::nullopt);

// Runs a platform source and turns any failure into the logged error form.
ojson _checked_link(const std::string& vid, const std::string& pid,
                    const std::function<ojson()>& source);

// The link name of a rate ("USB 2.0 High speed", or "<n> Mbit/s").
std::string _link_name(int mbps);

// Text helpers of the device sources: white space trimmed at both ends, and
// ASCII letters in lower or upper case.
inline constexpr const char* kAsciiSpace = " \t\n\r\v\f";
std::string _strip(const std::string& s, const char* chars = kAsciiSpace);
std::string _lower(std::string s);
// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> _read_attribute(const std::filesystem::path& p);
std::string _upper(std::string s);

// Mbit/s of a hub speed code (0 Low .. 3 SuperSpeed); 0 for any other code.
int _speed_mbps(int code);

// The success form; the only constructor of it.
ojson _result(int link_mbps, int capable_mbps, std::optional<int> bcd_usb,
              const std::string& status, const std::string& source);

// --- Linux source ---

inline const std::filesystem::path kUsbDevicesRoot = "/sys/bus/usb/devices";

// Reads the link from a sysfs USB devices folder (`root`, the real one by
// default). Throws on a listing or parse failure; returns the error form when
// no device matches.
ojson _usb_link_linux(const std::string& vid, const std::string& pid,
                      const std::optional<std::string>& usb_port,
                      const std::filesystem::path& root = kUsbDevicesRoot);

// --- Windows hub query: buffer layouts and decoding ---

// Size of the first node-connection query buffer (the packed
// USB_NODE_CONNECTION_INFORMATION_EX structure with its pipe list).
constexpr std::size_t EX_SIZE = 755;
// Size of the second query's structure (USB_NODE_CONNECTION_INFORMATION_EX_V2).
constexpr std::size_t EX_V2_SIZE = 16;
constexpr std::uint32_t IOCTL_NODE_CONNECTION_INFORMATION_EX = 0x220448;
constexpr std::uint32_t IOCTL_NODE_CONNECTION_INFORMATION_EX_V2 = 0x22045C;
constexpr std::uint32_t STATUS_CONNECTED = 1;

// The raw fields of one hub port query.
struct PortFields {
  std::uint32_t status = 0;  // ConnectionStatus
  std::uint32_t speed = 0;   // hub speed code
  std::uint32_t bcd_usb = 0;
  std::uint32_t vid = 0;
  std::uint32_t pid = 0;
  std::uint32_t flags = 0;  // the V2 query's flags
};

// The zero-filled input of the first query for `port`.
std::vector<std::uint8_t> _ex_request(std::uint32_t port);
// The input of the second query for `port` (protocols Usb110|Usb200|Usb300).
std::vector<std::uint8_t> _ex_v2_request(std::uint32_t port);
// Reads the raw fields from the two returned buffers (little-endian). Throws
// ValueError when a buffer is shorter than its structure.
PortFields _port_fields(const std::vector<std::uint8_t>& ex, const std::vector<std::uint8_t>& v2);
// A success-form record with source "hub" from raw port fields.
ojson _decode(const PortFields& q);

// The instance-id prefix of a camera: "USB\VID_<VID>&PID_<PID>\".
std::string _instance_prefix(const std::string& vid, const std::string& pid);
// The ids (in their order) that name the device itself: they begin with the
// prefix, compared in upper case, and are no interface child ("&MI_").
std::vector<std::string> _matching_instance_ids(const std::vector<std::string>& ids,
                                                const std::string& vid, const std::string& pid);
// Splits a NUL-separated list, dropping empty pieces.
std::vector<std::string> _split_nul_list(const std::string& list);

// The hub scan over given hub paths: prints each path, then one line per
// occupied port 1..32. A query failing with FileError (an OS failure) ends that
// hub; any other failure ends the scan.
void _scan_hubs(const std::vector<std::string>& hub_paths,
                const std::function<PortFields(const std::string&, std::uint32_t)>& query,
                std::ostream& out);

#ifdef _WIN32
// UTF-8 from and to the wide texts of the Windows interfaces.
std::string _utf8(const std::wstring& w);
std::wstring _wide(const std::string& s);

// Windows source: the camera's parent hub, asked about the camera's port.
ojson _usb_link_windows(const std::string& vid, const std::string& pid);
// Developer diagnostic: every occupied port on every hub, to standard output.
void _scan_all_hubs();
#endif

}  // namespace edge
