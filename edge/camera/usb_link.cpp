/*
 * Works out how fast a USB camera is connected and how fast it could be, so that a slower link
 * than necessary can be shown. On Linux the facts come from sysfs text files; for a Windows hub
 * they come from two binary buffers, which are built, unpacked and decoded here without any system
 * call. Both paths end in `_result`, which gives them one JSON shape. The helpers throw on
 * malformed data, and `_checked_link` turns such exceptions into an error object.
 */
#include "edge/camera/usb_link.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "edge/core/errors.h"
#include "edge/core/logging.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// For attributes that must exist: a missing file becomes a FileError here, while `_read_attribute`
// reports it as nullopt. Stripping removes the newline that sysfs puts after a value.
std::string read_attr(const fs::path& p) {
  auto text = _read_attribute(p);
  if (!text) throw FileError("cannot read " + p.string(), {}, p.string());
  return _strip(*text);
}

int parse_whole(const std::string& text, const std::string& what) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text, since from_chars stops quietly at the first
  // character it cannot use: "480x" would otherwise pass as 480.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    throw ValueError(what + " is not a whole number: '" + text + "'");
  }
  return value;
}

// Assembles a little-endian number from its highest byte down: bytes 0x10 0x02 with width 2 give
// 0x0210. `at` throws when the offset runs past the buffer.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t offset, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(offset + static_cast<std::size_t>(i));
  return v;
}

void put_le32(std::vector<std::uint8_t>& b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + static_cast<std::size_t>(i)) = (v >> (8 * i)) & 0xFF;
}

}  // namespace

// Text made up entirely of `chars` gives an empty string.
std::string _strip(const std::string& s, const char* chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> _read_attribute(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string _lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string _upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string _link_name(int mbps) {
  switch (mbps) {
    case 12:
      return "USB 1.1 Full speed";
    case 480:
      return "USB 2.0 High speed";
    case 5000:
      return "USB 3 Gen 1";
    case 10000:
      return "USB 3 Gen 2";
    case 20000:
      return "USB 3 Gen 2x2";
    default:
      return std::to_string(mbps) + " Mbit/s";
  }
}

// A code outside the table gives 0, which `_link_name` then shows as "0 Mbit/s".
int _speed_mbps(int code) {
  switch (code) {
    case 0:
      return 2;
    case 1:
      return 12;
    case 2:
      return 480;
    case 3:
      return 5000;
    default:
      return 0;
  }
}

ojson _result(int link_mbps, int capable_mbps, std::optional<int> bcd_usb,
              const std::string& status, const std::string& source) {
  ojson r = ojson::object();
  r["link_mbps"] = link_mbps;
  r["link"] = _link_name(link_mbps);
  r["capable_mbps"] = capable_mbps;
  r["capable"] = _link_name(capable_mbps);
  r["bcd_usb"] = bcd_usb ? ojson(*bcd_usb) : ojson(nullptr);
  r["status"] = status;
  // Equal speeds are not limited: 5000 capable on a 480 link gives true, 480 on 480 gives false.
  r["limited"] = capable_mbps > link_mbps;
  r["source"] = source;
  return r;
}

// No exception from `source` gets past this function. Callers tell failure from success by the
// "error" key, which `_result` does not set.
ojson _checked_link(const std::string& vid, const std::string& pid,
                    const std::function<ojson()>& source) {
  std::string reason;
  try {
    return source();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  get_logger("quillmote.usb_link")->warn("USB link query failed for {}:{}: {}", vid, pid, reason);
  return ojson{{"error", reason}};
}

ojson _usb_link_linux(const std::string& vid, const std::string& pid,
                      const std::optional<std::string>& usb_port, const fs::path& root) {
  std::optional<fs::path> device;
  // An existing port directory is taken as it is, without comparing its ids; the search by id runs
  // only when no usable port is given.
  if (usb_port && !usb_port->empty() && fs::is_directory(root / *usb_port)) {
    device = root / *usb_port;
  } else {
    for (const auto& entry : fs::directory_iterator(root)) {
      auto v = _read_attribute(entry.path() / "idVendor");
      auto p = _read_attribute(entry.path() / "idProduct");
      // Entries without both id files are passed over, as sysfs lists interfaces beside devices.
      if (!v || !p) continue;
      // Only the file's text is lowered, so `vid` and `pid` must arrive in lower case. With two
      // identical cameras the first one listed wins, and directory order is unspecified.
      if (_lower(_strip(*v)) == vid && _lower(_strip(*p)) == pid) {
        device = entry.path();
        break;
      }
    }
  }
  if (!device) {
    return ojson{{"error", "no USB device " + vid + ":" + pid + " under " + root.string()}};
  }
  int link_mbps = parse_whole(read_attr(*device / "speed"), "speed of " + device->string());

  std::string version = read_attr(*device / "version");
  auto dot = version.find('.');
  if (dot == std::string::npos || version.find('.', dot + 1) != std::string::npos) {
    throw ValueError("version of " + device->string() + " is not major.minor: '" + version + "'");
  }
  std::string minor = version.substr(dot + 1);
  // The digits are checked before the arithmetic below, which would turn other characters into
  // nonsense values. Digits after the second are ignored.
  if (minor.size() < 2 || !std::isdigit(static_cast<unsigned char>(minor[0])) ||
      !std::isdigit(static_cast<unsigned char>(minor[1]))) {
    throw ValueError("version of " + device->string() + " has no two-digit minor part: '" +
                     version + "'");
  }
  int major = parse_whole(version.substr(0, dot), "version of " + device->string());
  // Packs the version as binary-coded decimal, one digit per four bits for the minor part: "2.10"
  // becomes 0x0210.
  int bcd_usb = (major << 8) | ((minor[0] - '0') << 4) | (minor[1] - '0');

  // The version gives only a lower bound for the device's speed. A device with version 3.20 on a
  // 10000 link has 5000 of its own, and the maximum raises it to 10000, so capable never falls
  // below the link.
  int own = major >= 3 ? 5000 : (bcd_usb >= 0x0200 ? 480 : 12);
  return _result(link_mbps, std::max(own, link_mbps), bcd_usb, "connected", "sysfs");
}

std::vector<std::uint8_t> _ex_request(std::uint32_t port) {
  std::vector<std::uint8_t> b(EX_SIZE, 0);
  put_le32(b, 0, port);
  return b;
}

std::vector<std::uint8_t> _ex_v2_request(std::uint32_t port) {
  std::vector<std::uint8_t> b(EX_V2_SIZE, 0);
  put_le32(b, 0, port);
  // The structure carries its own length in its second field.
  put_le32(b, 4, static_cast<std::uint32_t>(EX_V2_SIZE));
  put_le32(b, 8, 7);  // Usb110 | Usb200 | Usb300; without them the hub refuses the query
  return b;
}

PortFields _port_fields(const std::vector<std::uint8_t>& ex, const std::vector<std::uint8_t>& v2) {
  // The last field read from `ex` is four bytes at offset 31, hence 35 bytes at least. The offsets
  // are those of a packed structure, with the 18-byte device descriptor starting at byte 4.
  if (ex.size() < 35 || v2.size() < EX_V2_SIZE) {
    throw ValueError("hub query returned a short buffer");
  }
  PortFields q;
  q.status = le(ex, 31, 4);
  q.speed = le(ex, 23, 1);
  q.bcd_usb = le(ex, 6, 2);
  q.vid = le(ex, 12, 2);
  q.pid = le(ex, 14, 2);
  q.flags = le(v2, 12, 4);
  return q;
}

ojson _decode(const PortFields& q) {
  // The flags are tested from the fastest down, because a faster link may set the slower bit too;
  // the older speed code counts only when neither is set. Flags of 2 with speed code 2 give link
  // 480 and capable 5000, which is a limited link.
  int link = (q.flags & 4) ? 10000 : (q.flags & 1) ? 5000 : _speed_mbps(static_cast<int>(q.speed));
  int capable = (q.flags & 8) ? 10000 : (q.flags & 2) ? 5000 : link;
  return _result(link, capable, static_cast<int>(q.bcd_usb),
                 q.status == STATUS_CONNECTED ? "connected" : "failed", "hub");
}

std::string _instance_prefix(const std::string& vid, const std::string& pid) {
  return "USB\\VID_" + _upper(vid) + "&PID_" + _upper(pid) + "\\";
}

// Compares in upper case but returns the ids as they were given. The prefix ends in a backslash,
// so a longer product id cannot match.
std::vector<std::string> _matching_instance_ids(const std::vector<std::string>& ids,
                                                const std::string& vid, const std::string& pid) {
  const std::string prefix = _instance_prefix(vid, pid);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string u = _upper(id);
    // "&MI_" marks the interface children of a composite device.
    if (u.starts_with(prefix) && u.find("&MI_") == std::string::npos) out.push_back(id);
  }
  return out;
}

std::vector<std::string> _split_nul_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are dropped, including those from the closing double NUL: "A", NUL, "B", NUL, NUL
  // gives A and B. A last piece without a NUL is kept too.
  while (start <= list.size()) {
    auto end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void _scan_hubs(const std::vector<std::string>& hub_paths,
                const std::function<PortFields(const std::string&, std::uint32_t)>& query,
                std::ostream& out) {
  for (const auto& path : hub_paths) {
    out << path << "\n";
    for (std::uint32_t port = 1; port <= 32; ++port) {
      PortFields q;
      try {
        q = query(path, port);
      } catch (const FileError&) {
        // Only FileError ends a hub, and the scan goes on with the next one; other exceptions
        // leave the function.
        break;  // the ports past a hub's last one fail
      }
      // Status 0 means that nothing is plugged in, so the port gets no line.
      if (q.status == 0) continue;
      ojson d = _decode(q);
      char ids[64];
      std::snprintf(ids, sizeof ids, "  port %2u  VID_%04X&PID_%04X  bcdUSB 0x%04x", port, q.vid,
                    q.pid, q.bcd_usb);
      out << ids << "  link " << d["link"].get<std::string>() << "  capable "
          << d["capable"].get<std::string>() << "  " << d["status"].get<std::string>()
          << (d["limited"].get<bool>() ? "  LIMITED" : "") << "\n";
    }
  }
}

}  // namespace edge
