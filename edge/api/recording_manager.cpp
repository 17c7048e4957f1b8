#include "edge/api/recording_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/server/pipeline_port.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogger = "edge.recording";
constexpr double kBytesPerMb = 1048576.0;
// A wait beyond this (about ten years) is no different from waiting forever
// and would overflow the clock's arithmetic.
constexpr double kLongestCapS = 3.0e8;

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger(kLogger);
  return logger;
}

std::string os_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  return a.lexically_normal().make_preferred().string();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The file is replaced whole, so a reader never finds half a take record.
void write_take_file(const fs::path& path, const ojson& take) {
  std::string text = dump_file_text(take);
#ifdef _WIN32
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text = std::move(crlf);
#endif
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      throw FileError("cannot write " + tmp.string(),
                      std::error_code(errno, std::generic_category()), tmp.string());
    out << text;
    out.flush();
    if (!out)
      throw FileError("cannot write " + tmp.string(),
                      std::error_code(errno, std::generic_category()), tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw FileError("cannot write " + path.string(), ec, path.string());
  }
}

// Keeps the pipeline alive while a take uses it.
class PortRecordingHooks : public RecordingPipeline {
 public:
  explicit PortRecordingHooks(std::shared_ptr<ServerPipeline> pipeline)
      : _pipeline(std::move(pipeline)) {}
  void start_recording(std::shared_ptr<VideoFrameRecorder> recorder, const std::string& path,
                       int width, int height, double fps) override {
    _pipeline->start_recording(std::move(recorder), path, width, height, fps);
  }
  ojson stop_recording() override { return _pipeline->stop_recording(); }
  ojson get_recording_state() const override { return _pipeline->get_recording_state(); }
  std::optional<CameraProfile> get_setup_camera_profile() const override {
    return _pipeline->get_setup_camera_profile();
  }

 private:
  std::shared_ptr<ServerPipeline> _pipeline;
};

}  // namespace

// The duration cap of one take: a one-shot wait on a thread of its own.
// Cancelling never waits for that thread, which may at that moment be
// waiting for the manager's lock held by the canceller.
class RecordingManager::CapTimer {
 public:
  CapTimer(double seconds, std::function<void()> fire) : _state(std::make_shared<State>()) {
    seconds = std::clamp(seconds, 0.0, kLongestCapS);
    auto state = _state;
    std::thread t = start_named_thread(
        "recording-cap",
        [state, seconds, fire = std::move(fire)] {
          {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return state->cancelled; })) {
              return;
            }
          }
          fire();
        },
        kLogger);
    t.detach();
  }
  ~CapTimer() { cancel(); }
  void cancel() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->cancelled = true;
    _state->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> _state;
};

std::shared_ptr<RecordingPipeline> recording_hooks(std::shared_ptr<ServerPipeline> pipeline) {
  return std::make_shared<PortRecordingHooks>(std::move(pipeline));
}

RecordingEnv RecordingEnv::system() {
  RecordingEnv env;
  env.wall_ms = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  env.free_bytes = [](const fs::path& folder) { return fs::space(folder).available; };
  return env;
}

bool valid_label(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::shared_ptr<RecordingManager> RecordingManager::create(
    const EdgeConfig& cfg, std::shared_ptr<RecordingPipeline> pipeline,
    const fs::path& project_root, PipelineSource current, RecordingEnv env) {
  return std::shared_ptr<RecordingManager>(new RecordingManager(
      cfg, std::move(pipeline), project_root, std::move(current), std::move(env)));
}

RecordingManager::RecordingManager(const EdgeConfig& cfg,
                                   std::shared_ptr<RecordingPipeline> pipeline,
                                   const fs::path& project_root, PipelineSource current,
                                   RecordingEnv env)
    : _current(std::move(current)), _env(std::move(env)), _pipeline(std::move(pipeline)) {
  SettingsReader s(cfg.section("recording").get(), "recording");
  _width = s.integer("width");
  _height = s.integer("height");
  _fps = s.number("fps");
  _max_duration_s = s.number("max_duration_s");
  _min_free_mb = s.integer("min_free_disk_mb");
  _bench_geometry = s.text("bench_geometry");
  // Absolute, so that the free-space probe's walk up ends at the volume root.
  _takes_dir = fs::path(os_path(project_root / "data" / "gestures" / "takes"));
}

RecordingManager::~RecordingManager() {
  if (_timer) _timer->cancel();
}

std::shared_ptr<RecordingPipeline> RecordingManager::pipeline() const {
  std::lock_guard<std::mutex> lock(_pipeline_mutex);
  return _pipeline;
}

ojson RecordingManager::start(const std::string& label) {
  if (!valid_label(label)) {
    throw ValueError("label must be 1-64 chars of letters/digits/underscore/hyphen");
  }
  std::lock_guard<std::mutex> guard(_lock);
  if (auto active = _active.load()) throw RuntimeError("already recording take " + active->take_id);
  fs::create_directories(_takes_dir);
  const auto free_mb = static_cast<long long>(_env.free_bytes(_takes_dir) / 1048576u);
  if (free_mb < _min_free_mb) {
    throw RuntimeError("only " + std::to_string(free_mb) + " MB free on disk, need " +
                       std::to_string(_min_free_mb) + " MB");
  }
  const std::string take_id = "take_" + std::to_string(_env.wall_ms());
  const fs::path label_dir = _takes_dir / label;
  fs::create_directories(label_dir);
  const std::string video_path = os_path(label_dir / (take_id + ".mp4"));
  const fs::path json_path = label_dir / (take_id + ".json");
  auto recorder = std::make_shared<VideoFrameRecorder>();
  std::shared_ptr<RecordingPipeline> target = _current ? _current() : pipeline();
  if (!target) throw RuntimeError("the frame pipeline in service cannot record takes");
  {
    std::lock_guard<std::mutex> lock(_pipeline_mutex);
    _pipeline = target;
  }
  target->start_recording(recorder, video_path, _width, _height, _fps);
  auto take = std::make_shared<const ActiveTake>(
      ActiveTake{take_id, label, _env.wall_ms(), video_path, json_path});
  _active.store(take);
  _last_error.store(nullptr);
  std::weak_ptr<RecordingManager> weak = weak_from_this();
  _timer = std::make_unique<CapTimer>(_max_duration_s, [weak, take_id] {
    if (auto self = weak.lock()) self->_auto_stop(take_id);
  });
  log()->info("Recording take {} label={} -> {}", take_id, label, video_path);
  return status();
}

ojson RecordingManager::stop(const std::string& reason) {
  std::lock_guard<std::mutex> guard(_lock);
  return _stop_locked(reason);
}

ojson RecordingManager::_stop_locked(const std::string& reason) {
  auto take = _active.load();
  if (!take) throw RuntimeError("not recording");
  _active.store(nullptr);
  if (_timer) {
    _timer->cancel();
    _timer.reset();
  }
  auto target = pipeline();
  ojson result = target->stop_recording();
  const std::int64_t end_ms = _env.wall_ms();
  std::optional<CameraProfile> profile = target->get_setup_camera_profile();
  const double duration_s =
      round_half_even(static_cast<double>(end_ms - take->start_ms) / 1000.0, 2);
  const long long frames = result.at("frames_written").get<long long>();
  const long long dropped = result.at("frames_dropped").get<long long>();

  ojson record = ojson::object();
  record["id"] = take->take_id;
  record["label"] = take->label;
  record["command"] = "";
  record["gesture_type"] = "video_first";
  record["start_ms"] = take->start_ms;
  record["end_ms"] = end_ms;
  record["duration_s"] = duration_s;
  record["stop_reason"] = reason;
  record["video_path"] = take->video_path;
  record["video_frames"] = frames;
  record["frames_dropped"] = dropped;
  record["frame_ts_ms"] = result.at("frame_ts_ms");
  record["recording"] =
      ojson{{"width", _width}, {"height", _height}, {"fps", _fps}, {"recorder", kRecorder}};
  record["camera_profile"] = profile ? profile->to_dict() : ojson(nullptr);
  record["bench_geometry"] = _bench_geometry;
  record["frames"] = ojson::array();
  record["needs_analysis"] = true;
  write_take_file(take->json_path, record);

  ojson summary = ojson::object();
  summary["take_id"] = take->take_id;
  summary["label"] = take->label;
  summary["video_frames"] = frames;
  summary["frames_dropped"] = dropped;
  summary["duration_s"] = duration_s;
  summary["stop_reason"] = reason;
  _last_take.store(std::make_shared<const ojson>(std::move(summary)));
  log()->info("Take {} saved: {} frames ({} dropped), {}s, reason={}", take->take_id, frames,
              dropped, fixed(duration_s, 1), reason);
  return status();
}

void RecordingManager::_auto_stop(const std::string& take_id) {
  std::lock_guard<std::mutex> guard(_lock);
  // A stop may have won the race for the lock, and another take may even
  // have started since: only the take this timer belongs to is ended.
  auto active = _active.load();
  if (!active || active->take_id != take_id) return;
  try {
    _stop_locked("max_duration");
  } catch (const std::exception& e) {
    _last_error.emplace(std::string("auto-stop failed: ") + e.what());
    log()->error("Recording auto-stop failed: {}", e.what());
  }
}

std::optional<long long> RecordingManager::free_disk_mb() const {
  fs::path folder = _takes_dir;
  std::error_code ec;
  while (!fs::exists(folder, ec) && folder.has_parent_path() && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  try {
    return static_cast<long long>(_env.free_bytes(folder) / 1048576u);
  } catch (const fs::filesystem_error& e) {
    log()->warn("Disk-free probe failed on {}: {}", folder.string(), e.what());
    return std::nullopt;
  }
}

ojson RecordingManager::status() const {
  auto target = pipeline();
  ojson state = target ? target->get_recording_state()
                       : ojson{{"recording", false},
                               {"frames_written", 0},
                               {"frames_dropped", 0},
                               {"writer_open", false}};
  auto active = _active.load();
  auto last = _last_take.load();
  auto error = _last_error.load();
  const std::optional<long long> free_mb = free_disk_mb();
  ojson out = ojson::object();
  out["recording"] = active != nullptr;
  out["take_id"] = active ? ojson(active->take_id) : ojson(nullptr);
  out["label"] = active ? ojson(active->label) : ojson(nullptr);
  out["elapsed_s"] =
      active ? round_half_even(static_cast<double>(_env.wall_ms() - active->start_ms) / 1000.0, 1)
             : 0.0;
  out["max_duration_s"] = _max_duration_s;
  out["frames_written"] = state.at("frames_written");
  out["frames_dropped"] = state.at("frames_dropped");
  out["writer_open"] = state.at("writer_open");
  out["width"] = _width;
  out["height"] = _height;
  out["fps"] = _fps;
  out["free_disk_mb"] = free_mb ? ojson(*free_mb) : ojson(nullptr);
  out["last_take"] = last ? *last : ojson(nullptr);
  out["error"] = error ? ojson(*error) : ojson(nullptr);
  return out;
}

ojson RecordingManager::list_takes() const {
  ojson out = ojson::array();
  std::error_code ec;
  if (!fs::is_directory(_takes_dir, ec)) return out;
  std::vector<fs::path> labels;
  for (const auto& entry : fs::directory_iterator(_takes_dir, ec)) {
    std::error_code kind;
    if (entry.is_directory(kind)) labels.push_back(entry.path());
  }
  std::sort(labels.begin(), labels.end(), [](const fs::path& a, const fs::path& b) {
    const std::string la = lower(a.filename().string()), lb = lower(b.filename().string());
    return la != lb ? la < lb : a.filename() < b.filename();
  });
  for (const auto& label : labels) {
    std::vector<fs::path> takes;
    for (const auto& entry : fs::directory_iterator(label, ec)) {
      const std::string name = entry.path().filename().string();
      std::error_code kind;
      if (name.size() >= 10 && name.rfind("take_", 0) == 0 &&
          name.compare(name.size() - 5, 5, ".json") == 0 && !entry.is_directory(kind)) {
        takes.push_back(entry.path());
      }
    }
    std::sort(takes.begin(), takes.end());
    for (const auto& take : takes) {
      fs::path video = take;
      video.replace_extension(".mp4");
      std::error_code size_ec;
      const auto bytes = fs::file_size(video, size_ec);
      ojson item = ojson::object();
      item["label"] = label.filename().string();
      item["take_id"] = take.stem().string();
      item["video_mb"] =
          size_ec ? 0.0 : round_half_even(static_cast<double>(bytes) / kBytesPerMb, 1);
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace edge
