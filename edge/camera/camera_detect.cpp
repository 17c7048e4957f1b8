#include "edge/camera/camera_detect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("edge.camera_detect"); }

ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

bool all_digits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The USB device above a video node: (vid, pid, directory name), walking at
// most 8 directories up from the resolved "device" link.
struct UsbIdentity {
  std::optional<std::string> vid, pid;
  std::string port;
};

UsbIdentity walk_to_usb_device(fs::path dir) {
  UsbIdentity id;
  for (int looked = 0; looked < 8; ++looked) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "idVendor", ec) && fs::is_regular_file(dir / "idProduct", ec)) {
      id.port = dir.filename().string();
      auto v = _read_attribute(dir / "idVendor");
      if (!v) return id;
      id.vid = _lower(_strip(*v));
      auto p = _read_attribute(dir / "idProduct");
      if (p) id.pid = _lower(_strip(*p));
      return id;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent == "/") break;
    dir = parent;
  }
  return id;
}

const char* kSeparator = "\x1f";

// The fallback's lines end at a line feed, a carriage return or both.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

std::string_view to_text(DetectionStatus status) {
  return status == DetectionStatus::detected ? "detected" : "none";
}

std::string CaptureValue::text() const {
  if (_integer) return std::to_string(static_cast<long long>(_value));
  return py_float(_value);
}

int CaptureValue::truncated() const {
  double t = std::trunc(_value);
  if (!(t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max())) {
    throw ValueError("capture value out of range: " + text());
  }
  return static_cast<int>(t);
}

ojson CameraProfile::to_dict() const {
  ojson d = ojson::object();
  d["name"] = name;
  d["vid"] = vid;
  d["pid"] = pid;
  d["capture_width"] = capture_width;
  d["capture_height"] = capture_height;
  d["fps"] = fps;
  d["usb"] = usb ? *usb : ojson(nullptr);
  return d;
}

ojson DetectionResult::to_dict() const {
  ojson d = ojson::object();
  d["status"] = to_text(status);
  d["vid"] = opt(vid);
  d["pid"] = opt(pid);
  d["raw_name"] = opt(raw_name);
  d["device_index"] = device_index ? ojson(*device_index) : ojson(nullptr);
  d["error"] = opt(error);
  d["profile"] = profile ? profile->to_dict() : ojson(nullptr);
  return d;
}

DetectionResult detect_camera(std::optional<int> preferred_index, CaptureValue capture_width,
                              CaptureValue capture_height, CaptureValue capture_fps) {
  return detect_camera(preferred_index, capture_width, capture_height, capture_fps,
                       DetectSources{});
}

DetectionResult detect_camera(std::optional<int> preferred_index, CaptureValue capture_width,
                              CaptureValue capture_height, CaptureValue capture_fps,
                              const DetectSources& sources) {
  // "Not above zero" also refuses NaN, which no comparison with 0 catches.
  if (!(capture_width.value() > 0) || !(capture_height.value() > 0) || !(capture_fps.value() > 0)) {
    throw ValueError(
        "detect_camera requires the live capture settings (got width=" + capture_width.text() +
        ", height=" + capture_height.text() + ", fps=" + capture_fps.text() +
        "). Pass the camera config's width/height/fps \xE2\x80\x94 the profile's "
        "capture fields are live state, not table constants.");
  }
  std::vector<CameraRow> rows = sources.enumerate();
  if (rows.empty()) {
    DetectionResult none;
    none.status = DetectionStatus::none;
    none.error = "No USB cameras detected. Plug in a camera and reload.";
    return none;
  }
  const CameraRow* chosen = &rows.front();
  if (preferred_index) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const CameraRow& r) { return r.device_index == *preferred_index; });
    if (it != rows.end()) chosen = &*it;
  }

  ojson usb = sources.usb_link(chosen->vid, chosen->pid, chosen->usb_port);
  if (usb.contains("error")) {
    logger()->warn("USB link for {}: {}", chosen->name, usb["error"].get<std::string>());
  } else {
    logger()->info("USB link for {}: {} (capable {}){}", chosen->name,
                   usb.at("link").get<std::string>(), usb.at("capable").get<std::string>(),
                   usb.at("limited").get<bool>() ? " LIMITED" : "");
  }

  CameraProfile profile;
  profile.name =
      chosen->name.empty() ? "USB camera " + chosen->vid + ":" + chosen->pid : chosen->name;
  profile.vid = chosen->vid;
  profile.pid = chosen->pid;
  profile.capture_width = capture_width.truncated();
  profile.capture_height = capture_height.truncated();
  profile.fps = capture_fps.truncated();
  profile.usb = std::move(usb);

  DetectionResult r;
  r.status = DetectionStatus::detected;
  r.vid = chosen->vid;
  r.pid = chosen->pid;
  r.raw_name = chosen->name;
  r.device_index = chosen->device_index;
  r.profile = std::move(profile);
  return r;
}

std::vector<CameraRow> _enumerate_linux(const fs::path& root) {
  if (!fs::is_directory(root)) return {};
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());  // as text: video10 before video2

  std::vector<CameraRow> rows;
  for (const auto& node : names) {
    if (!node.starts_with("video") || !all_digits(node.substr(5))) continue;
    int index = 0;
    try {
      index = std::stoi(node.substr(5));
    } catch (const std::exception&) {
      continue;
    }
    std::error_code ec;
    fs::path link = root / node / "device";
    if (!fs::exists(link, ec)) continue;
    fs::path resolved = fs::canonical(link, ec);
    if (ec) continue;
    UsbIdentity id = walk_to_usb_device(resolved);
    if (!id.vid || !id.pid) continue;
    std::string name = node;
    if (auto text = _read_attribute(root / node / "name")) name = _strip(*text);
    rows.push_back({*id.vid, *id.pid, name, index, id.port});
  }
  return rows;
}

DirectShowRow _directshow_row(int index, const std::optional<std::string>& friendly_name,
                              const std::optional<std::string>& device_path) {
  static const std::regex usb_id("vid_([0-9a-f]{4}).*?pid_([0-9a-f]{4})", std::regex::icase);
  DirectShowRow row;
  row.index = index;
  row.name =
      friendly_name && !friendly_name->empty() ? *friendly_name : "Camera " + std::to_string(index);
  std::smatch m;
  std::string path = device_path.value_or("");
  if (std::regex_search(path, m, usb_id)) {
    row.vid = _lower(m[1].str());
    row.pid = _lower(m[2].str());
  }
  return row;
}

std::vector<CameraRow> _windows_rows(const std::vector<DirectShowRow>& directshow,
                                     const std::function<std::vector<CameraRow>()>& pnp) {
  if (!directshow.empty()) {
    std::vector<CameraRow> rows;
    for (const auto& d : directshow) {
      if (d.vid && d.pid) rows.push_back({*d.vid, *d.pid, d.name, d.index, std::nullopt});
    }
    if (!rows.empty()) return rows;
    logger()->warn(
        "DirectShow enumerated {} device(s) but none had a USB identity; falling back to "
        "Get-PnpDevice",
        directshow.size());
  }
  return pnp();
}

std::vector<std::string> _pnp_command() {
  const std::string script =
      "Get-PnpDevice -PresentOnly | Where-Object { $_.Class -eq 'Camera' -or $_.Class -eq "
      "'Image' } | ForEach-Object {   $id = (Get-PnpDeviceProperty -InstanceId $_.InstanceId     "
      "-KeyName 'DEVPKEY_Device_HardwareIds').Data;   if ($id -is [array]) { $id = $id[0] };   "
      "Write-Output (\"$($_.FriendlyName)" +
      std::string(kSeparator) + "$id\") }";
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
}

std::vector<CameraRow> _pnp_rows(const ProcessOutput& result) {
  if (result.exit_status != 0) {
    logger()->warn("Get-PnpDevice returned {}: {}", result.exit_status, result.err);
    return {};
  }
  // Upper-case VID_ and PID_ only; the hex digits in either case.
  static const std::regex usb_id("VID_([0-9A-Fa-f]{4}).*?PID_([0-9A-Fa-f]{4})");
  std::vector<CameraRow> rows;
  int index = 0;
  for (const auto& raw : split_lines(result.out)) {
    // The unit separator counts as white space, so an empty name loses it here.
    std::string line = _strip(raw, " \t\n\r\v\f\x1c\x1d\x1e\x1f");
    auto sep = line.find(kSeparator);
    if (line.empty() || sep == std::string::npos) continue;
    std::string name = line.substr(0, sep);
    std::string hwid = line.substr(sep + 1);
    std::smatch m;
    if (!std::regex_search(hwid, m, usb_id)) continue;
    rows.push_back({_lower(m[1].str()), _lower(m[2].str()), name, index, std::nullopt});
    ++index;
  }
  return rows;
}

}  // namespace edge
