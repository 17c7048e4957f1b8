/*
 * Finds the modes a camera delivers by trying them, and keeps the results in a JSON file.
 * probe_formats opens a fresh handle for each candidate size, waits for a real frame, then asks
 * for each candidate rate and records what the handle reads back rather than what was requested.
 * save_camera_modes merges one camera's modes into the store that load_modes_store reads, then
 * replaces the file. The two halves meet only in the CaptureMode list, so the caller probes first
 * and saves afterwards.
 */
#include "edge/camera/camera_formats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <opencv2/videoio.hpp>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/secure_json.h"
#include "edge/core/text.h"

namespace edge {

namespace fs = std::filesystem;

// The table length is also the progress total. Seven sizes with three rates each give at most 21
// modes before duplicates are dropped.
const std::vector<std::pair<int, int>> CANDIDATE_RESOLUTIONS = {
    {320, 240}, {640, 480}, {800, 600}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
const std::vector<int> CANDIDATE_FPS = {24, 30, 60};

namespace {

auto logger() { return get_logger("edge.camera_formats"); }

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The integer part of a read-back size; a value no integer holds is a
// back-end failure, not a size.
int integer_part(double v, const char* what) {
  // Cuts toward zero, so 640.9 becomes 640. The range is tested before the cast because casting an
  // unrepresentable double is undefined; the test is negated so that NaN, which fails every
  // comparison, is rejected as well.
  double t = std::trunc(v);
  if (!(t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max())) {
    throw ValueError(std::string(what) + " read back as " + py_float(v));
  }
  return static_cast<int>(t);
}

// Releases a probe handle on every way out of its resolution's test.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(CaptureDevice& cap) : _cap(cap) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    // An exception leaving a destructor would end the program, so none may get out of here.
    try {
      _cap.release();
    } catch (...) {
      // The error that ends the test (if any) is the one the caller sees.
    }
  }

 private:
  CaptureDevice& _cap;
};

}  // namespace

ojson CaptureMode::to_json() const {
  ojson j = ojson::object();
  j["width"] = width;
  j["height"] = height;
  j["fps"] = fps;
  // The probe does not time frames, so the key is written as null beside the rate the driver
  // reports.
  j["fps_measured"] = nullptr;
  j["fourcc"] = fourcc;
  return j;
}

// Unpacks the code lowest byte first: 1196444237 is 0x47504A4D, whose bytes 4D 4A 50 47 read
// "MJPG". Zero is all NULs and gives empty text; -1 gives four FF bytes, which are not printable,
// and so empty text too.
std::string _fourcc_str(double value) {
  double t = std::trunc(value);
  // The upper bound is strict because the int64 maximum rounds up to 2^63 as a double, which no
  // longer fits. NaN fails the test and returns empty text.
  if (!(t >= static_cast<double>(std::numeric_limits<std::int64_t>::min()) &&
        t < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
    return "";
  }
  auto v = static_cast<std::int64_t>(t);  // negative values give two's-complement bytes
  std::string chars;
  for (int shift = 0; shift < 32; shift += 8) chars += static_cast<char>((v >> shift) & 0xFF);
  // The explicit length 2 keeps the NUL in the set, since a plain literal would end at it.
  // Trimming touches the ends only; a NUL between letters stays and fails the printable test.
  auto b = chars.find_first_not_of(std::string("\0 ", 2));
  if (b == std::string::npos) return "";
  auto e = chars.find_last_not_of(std::string("\0 ", 2));
  chars = chars.substr(b, e - b + 1);
  bool printable = std::all_of(chars.begin(), chars.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
  });
  return printable ? chars : "";
}

bool _first_frame_arrives(CaptureDevice& capture, const std::function<double()>& monotonic) {
  // The clock is checked between reads, so a read that blocks is allowed to finish, and a frame it
  // brings counts even if the deadline has passed meanwhile.
  const double deadline = monotonic() + FIRST_FRAME_TIMEOUT_S;
  cv::Mat frame;
  while (monotonic() < deadline) {
    if (capture.read(frame) && !frame.empty()) return true;
  }
  return false;
}

std::vector<CaptureMode> probe_formats(int index, const std::string& backend_name,
                                       const ProbeProgress& progress_cb, const ProbeEnv& env) {
  // Resolved before the loop so that an unknown name throws while no handle exists.
  const int api = require_backend(backend_name);
  const int total = static_cast<int>(CANDIDATE_RESOLUTIONS.size());
  auto report = [&](const std::string& message, int done) {
    logger()->info("format probe: {}", message);
    if (progress_cb) progress_cb(message, done, total);
  };

  std::vector<CaptureMode> found;  // distinct (width, height, fps, fourcc), in found order
  int failed_opens = 0;
  for (int i = 0; i < total; ++i) {
    const auto [req_w, req_h] = CANDIDATE_RESOLUTIONS[static_cast<std::size_t>(i)];
    const std::string size = size_text(req_w, req_h);
    report("testing " + size + " (" + std::to_string(i + 1) + "/" + std::to_string(total) + ")", i);
    // The handle lives for one pass of the loop, so it is gone before the next size opens the same
    // device.
    std::unique_ptr<CaptureDevice> cap = env.open(index, api);
    if (!cap || !cap->is_opened()) {
      // Counted for the final error text, where 7 of 7 points at the device or back end and 0 of 7
      // at sizes that opened but gave no usable mode.
      ++failed_opens;
      continue;
    }
    // Declared after cap and so destroyed before it: the release runs while the handle still
    // exists, on continue and on a throw alike.
    ReleaseOnExit release(*cap);
    // Only the size and the frame rate are asked for: the pixel format is
    // left to the back end's own negotiation.
    cap->set(cv::CAP_PROP_FRAME_WIDTH, req_w);
    cap->set(cv::CAP_PROP_FRAME_HEIGHT, req_h);
    if (!_first_frame_arrives(*cap, env.monotonic)) {
      report(size + ": no frames delivered, skipped", i);
      continue;
    }
    report(size + ": delivering", i);
    for (int fps : CANDIDATE_FPS) {
      // The result of set is not consulted; the read-back below decides. A driver that stays at 30
      // for all three requests yields the same mode three times, which is stored once.
      cap->set(cv::CAP_PROP_FPS, fps);
      CaptureMode mode;
      mode.width = integer_part(cap->get(cv::CAP_PROP_FRAME_WIDTH), "frame width");
      mode.height = integer_part(cap->get(cv::CAP_PROP_FRAME_HEIGHT), "frame height");
      // A rate that is no number counts as none: the store must stay JSON.
      const double rate = cap->get(cv::CAP_PROP_FPS);
      // Rounding comes before the duplicate search, so 29.97003 and 29.97 count as one rate.
      mode.fps = std::isfinite(rate) ? round_half_even(rate, 2) : 0.0;
      mode.fourcc = _fourcc_str(cap->get(cv::CAP_PROP_FOURCC));
      if (mode.width <= 0 || mode.height <= 0) continue;
      if (std::find(found.begin(), found.end(), mode) == found.end()) found.push_back(mode);
    }
  }
  if (found.empty()) {
    throw RuntimeError("Format probe found no working mode on camera index " +
                       std::to_string(index) + " backend " + py_repr(backend_name) + " (" +
                       std::to_string(failed_opens) + " of " + std::to_string(total) +
                       " opens failed). The camera may be unplugged, held open by another "
                       "process, or refusing this backend.");
  }
  // The pixel format is not part of the order; being stable, the sort leaves modes that differ
  // only there in the order they were found.
  std::stable_sort(found.begin(), found.end(), [](const CaptureMode& a, const CaptureMode& b) {
    return std::tie(a.width, a.height, a.fps) < std::tie(b.width, b.height, b.fps);
  });
  report("done: " + std::to_string(found.size()) + " distinct mode(s)", total);
  return found;
}

std::string _bench_report(const std::vector<CaptureMode>& modes, int index,
                          const std::string& backend_name) {
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
  // "literal" + std::string temporaries.
  std::string out = "\n";
  out += std::to_string(modes.size());
  out += " distinct mode(s) on index ";
  out += std::to_string(index);
  out += " (" + backend_name + "):\n";
  for (const auto& m : modes) {
    char rate[32];
    // Six significant digits need at most 13 characters, as in -1.79769e+308, so the buffer is
    // large enough for any double.
    std::snprintf(rate, sizeof rate, "%g", m.fps);  // 30, 29.97, 0
    out += "  " + size_text(m.width, m.height) + " @ " + rate + " fps  [" + m.fourcc + "]\n";
  }
  return out;
}

ojson load_modes_store(const fs::path& path) {
  // A missing file counts as an empty store, which lets the first save create it. The parsed
  // document may be of any JSON type; save_camera_modes checks that it is an object.
  if (!fs::exists(path)) return ojson::object();
  return parse_json(secure_json::read_bytes(path), path.string());
}

void save_camera_modes(const fs::path& path, const std::string& key, const std::string& name,
                       const std::vector<CaptureMode>& modes, std::optional<long long> ts_ms) {
  // The whole store is read, changed in memory and written back, so two saves to one path must not
  // overlap, or the later write drops the earlier entry.
  ojson store = load_modes_store(path);
  if (!store.is_object()) {
    throw ValueError(path.string() + " does not hold a JSON object; not overwriting it");
  }
  ojson entry = ojson::object();
  entry["name"] = name;
  entry["ts_ms"] = ts_ms ? *ts_ms
                         : std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  entry["modes"] = ojson::array();
  for (const auto& m : modes) entry["modes"].push_back(m.to_json());
  store[key] = std::move(entry);  // an existing camera keeps its place
  std::string text;
  try {
    // The text is built before the disk is touched, so a value that cannot be written as JSON
    // leaves the existing file as it was.
    text = dump_file_text(store);
  } catch (const ValueError& e) {
    throw ValueError(path.string() + " was not written: " + e.what());
  }
  // A bare file name has an empty parent, for which there is no directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  secure_json::write_bytes_atomic(path, text);
}

}  // namespace edge
