// Which capture modes a camera really delivers through the configured back
// end, asked of the device itself, and the table that keeps the answers per
// camera (data/config/camera_modes.json).
//
// The probe opens its own capture handles, one per candidate size, so the
// pipeline must have released its handle first; it runs on the capture thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/camera/capture_device.h"
#include "edge/core/json_io.h"

namespace edge {

inline const std::vector<std::pair<std::string, int>>& BACKENDS = capture_backends();
extern const std::vector<std::pair<int, int>> CANDIDATE_RESOLUTIONS;
extern const std::vector<int> CANDIDATE_FPS;
constexpr double FIRST_FRAME_TIMEOUT_S = 3.0;

// One working mode, as the handle read it back.
struct CaptureMode {
  int width = 0;
  int height = 0;
  double fps = 0.0;  // to the nearest hundredth; 0.0 when the driver reports none
  std::string fourcc;

  bool operator==(const CaptureMode&) const = default;
  // {"width", "height", "fps", "fps_measured": null, "fourcc"}
  ojson to_json() const;
};

// (message, done, total): done counts the sizes already finished.
using ProbeProgress = std::function<void(const std::string& message, int done, int total)>;

// What the probe uses of the system, replaceable in tests.
struct ProbeEnv {
  CaptureOpener open = open_capture;
  std::function<double()> monotonic = monotonic_seconds;
};

// The distinct working modes, sorted by (width, height, fps), never empty.
// Throws ValueError for a back-end name outside BACKENDS (nothing opened),
// RuntimeError when no mode works, and passes on a back-end error after
// releasing the handle it came from.
std::vector<CaptureMode> probe_formats(int index, const std::string& backend_name,
                                       const ProbeProgress& progress_cb = {},
                                       const ProbeEnv& env = {});

// The store document: camera key -> {"name", "ts_ms", "modes"}; an empty
// object when the file does not exist. Throws when it cannot be read or parsed.
ojson load_modes_store(const std::filesystem::path& path);

// Records one camera's probe result, keeping every other camera's entry, and
// replaces the file whole (through <file>.tmp and a rename). Throws when the
// existing store cannot be read or parsed, or the file cannot be written.
// `ts_ms` defaults to the wall clock now.
void save_camera_modes(const std::filesystem::path& path, const std::string& key,
                       const std::string& name, const std::vector<CaptureMode>& modes,
                       std::optional<long long> ts_ms = std::nullopt);

// What the bench command line prints after a probe: an empty line, the count
// line and one line per mode ("  1280x720 @ 29.97 fps  [MJPG]").
std::string _bench_report(const std::vector<CaptureMode>& modes, int index,
                          const std::string& backend_name);

// The FOURCC property as text: four printable ASCII characters with NULs and
// blanks trimmed, or empty text for anything else.
std::string _fourcc_str(double value);

// True when the handle delivers a real frame within FIRST_FRAME_TIMEOUT_S.
bool _first_frame_arrives(CaptureDevice& capture,
                          const std::function<double()>& monotonic = monotonic_seconds);

}  // namespace edge
