// The whole pipeline on a recorded clip through the video-file capture
// source, with the real models, in real time: how long after a frame is
// published its stages are done (and its cursor move dispatched), how many
// frames a second go through, how many the frame loop never took because a
// newer one had replaced them, and the CPU the process and each of its
// threads used meanwhile (in cores, from /proc).
//
//   build/bench/pipeline_bench [--benchmark_filter=...]
//
// bench/pipeline_load.sh runs it on an idle machine and beside a CPU hog.
//
// The clip is the 1280x720 thumbs-up clip (195 frames), or the test video
// that QM_BENCH_CLIP names (for example raised_hand_signs_pointing_up.mp4,
// whose pointing index finger engages the cursor on the same frames in
// every run). Each case measures two plays of the clip from the first frame
// of one, so every run sees the same frames. "at_30fps" cases play it 1.2
// times faster (25 -> 30 frames a second) by running the source's clock
// faster.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edge/camera/capture_device_video.h"
#include "edge/core/config.h"
#include "edge/core/logging.h"
#include "edge/pipeline/pipeline.h"
#include "edge/pipeline/pipeline_internal.h"

namespace {

namespace fs = std::filesystem;
using edge::ojson;

const fs::path kVideos = fs::path(QM_SHARED_DIR) / "testdata/videos";

// The clip as the camera: the thumbs-up clip unless QM_BENCH_CLIP names
// another of the test videos; the settings' capture size is the clip's.
struct Clip {
  fs::path path;
  long frames = 0;  // it plays them all, one after another, and starts over
  int width = 0;
  int height = 0;
};

Clip bench_clip() {
  const char* name = std::getenv("QM_BENCH_CLIP");
  Clip c;
  c.path = kVideos / (name ? name : "person_raises_hand_thumbs_up_720p.mp4");
  cv::VideoCapture cap(c.path.string());
  c.frames = static_cast<long>(cap.get(cv::CAP_PROP_FRAME_COUNT));
  c.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
  c.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
  return c;
}

ojson read_json(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return edge::parse_json(s.str(), p.string());
}

ojson settings(bool body_path, bool diagnostics, const Clip& clip) {
  const fs::path root = QM_SOURCE_DIR;
  ojson raw = read_json(root / "edge/config/edge_settings.json");
  ojson tuning = read_json(root / "edge/config/tuning.json");
  for (auto& item : tuning.items()) raw[item.key()] = item.value();
  if (diagnostics) raw["diagnostics"]["enabled"] = true;
  raw["camera"]["width"] = clip.width;
  raw["camera"]["height"] = clip.height;
  raw["body_landmarks_enabled"] = body_path;
  raw["body_hand_landmarks_enabled"] = body_path;
  raw["body_face_landmarks_enabled"] = body_path;
  return raw;
}

// The measured window: this many plays of the clip from the first frame of
// one, so every run sees the same frames whatever the start-up took.
constexpr long kPlays = 2;

// The clip as a camera: counts the frames it handed over and notes when it
// handed each over, so a frame's publication time tells which frame of the
// clip it was.
class CountingCapture : public edge::CaptureDevice {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<double> read_at;  // monotonic seconds, one per frame handed over
    long reads() {
      std::lock_guard<std::mutex> lock(mutex);
      return static_cast<long>(read_at.size());
    }
    // The number (from 0) of the last frame handed over at or before `t`.
    long frame_at(double t) {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = std::upper_bound(read_at.begin(), read_at.end(), t);
      return static_cast<long>(it - read_at.begin()) - 1;
    }
  };

  CountingCapture(std::unique_ptr<edge::CaptureDevice> inner, Log* log)
      : _inner(std::move(inner)), _log(log) {}
  bool is_opened() const override { return _inner->is_opened(); }
  bool read(cv::Mat& frame) override {
    const bool ok = _inner->read(frame);
    if (ok) {
      std::lock_guard<std::mutex> lock(_log->mutex);
      _log->read_at.push_back(edge::monotonic_seconds());
    }
    return ok;
  }
  double get(int prop) override { return _inner->get(prop); }
  bool set(int prop, double value) override { return _inner->set(prop, value); }
  void release() override { _inner->release(); }

 private:
  std::unique_ptr<edge::CaptureDevice> _inner;
  Log* _log;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// CPU seconds each thread of this process has used, summed by the group its
// name belongs to (a pool's workers are one group).
std::map<std::string, double> cpu_by_group() {
  static const std::vector<std::pair<std::string, std::string>> kGroups = {
      {"EdgePipeline", "frame_loop"}, {"CameraCapture", "capture"},
      {"BodyDetector", "body"},       {"hand-inf", "hand_pool"},
      {"face-inf", "face_pool"},      {"CameraStreamEnc", "stream_encode"},
      {"MaskEncode", "mask_encode"}};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm_in(task.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    std::ifstream stat_in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then fields 4.. ; utime and stime are 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 13) continue;
    const double cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;
    std::string group = "other";
    for (const auto& [prefix, name] : kGroups) {
      if (comm.rfind(prefix, 0) == 0) group = name;
    }
    out[group] += cpu_s;
    out["total"] += cpu_s;
  }
  return out;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run_pipeline(benchmark::State& state, const std::string& label, bool body_path, double speed) {
  const int threads = static_cast<int>(state.range(0));
  const Clip the_clip = bench_clip();
  if (the_clip.frames <= 0) {
    state.SkipWithError(("cannot read " + the_clip.path.string()).c_str());
    return;
  }
  const long kClipFrames = the_clip.frames;
  // QM_BENCH_TIMING=1 keeps the pipeline's own TIMING and BODY TIMING lines.
  const char* timing = std::getenv("QM_BENCH_TIMING");
  edge::get_logger("edge.pipeline")
      ->set_level(timing && std::string(timing) == "1" ? spdlog::level::info : spdlog::level::warn);
  const fs::path root =
      fs::temp_directory_path() / ("qm_pipeline_bench_" + std::to_string(getpid()));
  fs::create_directories(root);
  if (!fs::exists(root / "models"))
    fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "models", root / "models");
  // QM_BENCH_TRACE=DIR writes DIR/<case>.trace: one line per live pointer
  // message up to the window's end (frame from the window's start, hand, pose, cursor and the
  // wrist-choice diagnostics), to see why a run moved the cursor where
  // another did not.
  const char* trace_dir = std::getenv("QM_BENCH_TRACE");
  auto cfg = edge::EdgeConfig::from_json(settings(body_path, trace_dir != nullptr, the_clip),
                                         edge::compute_paths(root, false, true, false, root));

  CountingCapture::Log reads;
  const auto t_origin = std::chrono::steady_clock::now();
  const auto scaled_now = [t_origin, speed] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_origin).count() *
           speed;
  };
  edge::PipelineEnv env;
  const std::string clip = the_clip.path.string();
  env.open = [&, clip](int, int) -> std::unique_ptr<edge::CaptureDevice> {
    auto inner = std::make_unique<edge::VideoFileCapture>(clip, scaled_now, [speed](double s) {
      std::this_thread::sleep_for(std::chrono::duration<double>(s / speed));
    });
    return std::make_unique<CountingCapture>(std::move(inner), &reads);
  };
  env.enumerate = [clip] { return edge::video_file_cameras(clip); };
  env.pose_factory = [threads](vision::tasks::PoseLandmarkerOptions o) {
    o.base_options.num_threads = threads;
    return vision::tasks::PoseLandmarker::create_from_options(o);
  };
  env.hand_factory = [threads](vision::tasks::HandLandmarkerOptions o) {
    o.base_options.num_threads = threads;
    return vision::tasks::HandLandmarker::create_from_options(o);
  };
  env.face_factory = [threads](vision::tasks::FaceLandmarkerOptions o) {
    o.base_options.num_threads = threads;
    return vision::tasks::FaceLandmarker::create_from_options(o);
  };
  // (publication time, milliseconds to the frame's end or to its cursor move)
  using Samples = std::vector<std::pair<double, double>>;
  std::mutex mutex;
  Samples frame_samples, cursor_samples;
  env.on_frame_done = [&](double published, double done) {
    std::lock_guard<std::mutex> lock(mutex);
    frame_samples.emplace_back(published, (done - published) * 1000.0);
  };

  edge::EdgePipeline* self = nullptr;
  std::vector<std::pair<double, ojson>> trace;  // (publication time, message)
  const auto on_broadcast = [&](const ojson& m) {
    if (!trace_dir || m.value("type", "") != "pointer_fast") return;
    const double published = self->core().processing_frame_published_s();
    std::lock_guard<std::mutex> lock(mutex);
    trace.emplace_back(published, m);
  };
  edge::EdgePipeline pipeline(
      *cfg, on_broadcast, [](double, double) {}, [](const std::string&) {},
      [&](double, double) {
        // Called on the frame loop while it processes the frame.
        const double published = self->core().processing_frame_published_s();
        const double ms = (edge::monotonic_seconds() - published) * 1000.0;
        std::lock_guard<std::mutex> lock(mutex);
        cursor_samples.emplace_back(published, ms);
      },
      [trace_dir] { return trace_dir != nullptr; }, env);
  self = &pipeline;

  for (auto _ : state) {
    pipeline.start();
    // Let the models load and the first frames pass before counting.
    while (pipeline.get_health()["frames_processed"].get<long>() < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The window opens on the first frame of a play of the clip and closes
    // on the first frame after kPlays plays.
    const long first = (reads.reads() / kClipFrames + 1) * kClipFrames;
    const long last = first + kPlays * kClipFrames;
    while (reads.reads() <= first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long frames0 = pipeline.core()._frame_count.load();
    const auto cpu0 = cpu_by_group();
    const auto t0 = std::chrono::steady_clock::now();
    while (reads.reads() <= last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long delivered = last - first;
    const long processed = pipeline.core()._frame_count.load() - frames0;
    const double body_fps = pipeline.core()._current_body_fps();
    auto cpu = cpu_by_group();
    pipeline.stop();

    // The samples of the window's frames, and which of its frames moved the
    // cursor (one character each).
    std::vector<double> frame_ms, cursor_ms;
    std::string moved(static_cast<std::size_t>(last - first), '0');
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [published, ms] : frame_samples) {
        const long frame = reads.frame_at(published);
        if (frame >= first && frame < last) frame_ms.push_back(ms);
      }
      for (const auto& [published, ms] : cursor_samples) {
        const long frame = reads.frame_at(published);
        if (frame < first || frame >= last) continue;
        cursor_ms.push_back(ms);
        moved[static_cast<std::size_t>(frame - first)] = '1';
      }
    }
    // QM_BENCH_MOVES=DIR writes them to DIR/<case>.moves (bench/pipeline_load.sh
    // compares a run under load with an idle one frame by frame).
    if (const char* dir = std::getenv("QM_BENCH_MOVES")) {
      std::ofstream(fs::path(dir) / (label + "_" + std::to_string(threads) + ".moves"))
          << moved << "\n";
    }
    const long moved_frames = std::count(moved.begin(), moved.end(), '1');
    if (trace_dir) {
      std::ofstream out(fs::path(trace_dir) / (label + "_" + std::to_string(threads) + ".trace"));
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [published, m] : trace) {
        // The frames before the window too: what they left decides its start.
        const long frame = reads.frame_at(published);
        if (frame >= last) continue;
        const ojson& p = m["payload"];
        const ojson& d = p.value("diagnostics", ojson::object());
        ojson row = ojson::object();
        row["frame"] = frame - first;
        row["ts"] = m["ts"];
        row["person"] = p["person_present"];
        row["hand"] = p["hand"]["present"];
        row["pose"] = p["landmark"]["pose_active"];
        row["engaged"] = p["pointer"]["engaged"];
        row["handedness"] = p["hand"]["handedness"];
        row["hand_confidence"] = p["hand"]["confidence"];
        row["palm_width_px"] = p["hand"]["palm_width_px"];
        row["landmark"] = p["landmark"];
        for (const char* k : {"hand_presented", "detected_this_frame", "roi_mode", "active_hand",
                              "left_score", "right_score", "wrist_d", "num_candidates",
                              "body_infer_ms", "candidates", "roi_x1", "roi_y1", "roi_w", "roi_h",
                              "palm_norm_x", "palm_norm_y", "hand_xyz"})
          if (d.contains(k)) row[k] = d[k];
        out << row.dump() << "\n";
      }
    }

    state.counters["frame_median_ms"] = quantile(frame_ms, 0.5);
    state.counters["frame_p99_ms"] = quantile(frame_ms, 0.99);
    state.counters["cursor_moves"] = static_cast<double>(moved_frames);
    state.counters["cursor_median_ms"] = quantile(cursor_ms, 0.5);
    state.counters["cursor_p99_ms"] = quantile(cursor_ms, 0.99);
    state.counters["delivered_fps"] = static_cast<double>(delivered) / elapsed;
    state.counters["processed_fps"] = static_cast<double>(processed) / elapsed;
    // A delivered frame the frame loop never took (one may be in flight).
    state.counters["dropped"] = static_cast<double>(std::max(0L, delivered - processed - 1));
    state.counters["body_fps"] = body_fps;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    // Cores used over the window; a thread that ended within it is not seen.
    for (auto& [group, cpu_s] : cpu) {
      const auto before = cpu0.find(group);
      cpu_s -= before != cpu0.end() ? before->second : 0.0;
      state.counters["cpu_" + group] = cpu_s / elapsed;
    }
    const double fps = static_cast<double>(processed) / elapsed;
    state.counters["cpu_per_30fps"] = fps > 0 ? cpu["total"] / elapsed * 30.0 / fps : 0.0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_InteractionPath(benchmark::State& state) {
  run_pipeline(state, "InteractionPath", false, 1.0);
}
void BM_InteractionPath_at_30fps(benchmark::State& state) {
  run_pipeline(state, "InteractionPath_at_30fps", false, 1.2);
}
void BM_BodyTrackingPath_at_30fps(benchmark::State& state) {
  run_pipeline(state, "BodyTrackingPath_at_30fps", true, 1.2);
}

// The argument is the number of inference threads of each model.
BENCHMARK(BM_InteractionPath)
    ->Arg(4)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_InteractionPath_at_30fps)
    ->Arg(4)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_BodyTrackingPath_at_30fps)
    ->Arg(4)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
