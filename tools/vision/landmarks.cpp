// landmarks pose|hand|face FILE [--num N] [--min-detection C] [--threads T] [--model BUNDLE]
//
// Runs one landmarker on an image (image mode) or on every frame of a video (video mode) and
// prints one JSON object per image or frame, x and y as fractions of the picture:
//   pose  {"poses": [[[x, y, z, visibility, presence], ... 33], ...]}
//   hand  {"hands": [{"handedness": "Left", "score": s, "landmarks": [[x, y, z], ... 21]}, ...]}
//   face  {"faces": [[[x, y, z], ...], ...], "blendshapes": [{name: score, ...}, ...]}
// The bundle defaults to models/<bundle>.task in the source tree.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>

#include "vision/tasks/bundle.h"
#include "vision/tasks/landmarkers.h"

namespace {

using nlohmann::ordered_json;
using namespace vision::tasks;

// The parsed command line. An empty model exists only during parsing: parse fills in the default
// bundle for the task before it returns.
struct Args {
  std::string task;
  std::string file;
  std::string model;
  int num = 1;
  float min_detection = 0.5f;
  int threads = 1;
};

// Ends the process with status 2 through std::exit instead of throwing, so the catch in parse
// cannot swallow it and callers need no path for going on afterwards.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "landmarks: " << problem << "\n"
            << "usage: landmarks pose|hand|face FILE [--num N] [--min-detection C] "
               "[--threads T] [--model BUNDLE]\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current option. It moves the loop's own i forward, so the loop
    // does not see the value again: with "--num 2 pose", i stands on "2" afterwards and the next
    // round reads "pose".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    // std::stoi and std::stof throw invalid_argument for text such as "abc" and out_of_range for a
    // number too large for the type. Both derive from logic_error, so one handler turns them into
    // a usage message naming the option.
    try {
      if (arg == "--num") {
        a.num = std::stoi(value());
      } else if (arg == "--min-detection") {
        a.min_detection = std::stof(value());
      } else if (arg == "--threads") {
        a.threads = std::stoi(value());
      } else if (arg == "--model") {
        a.model = value();
      } else if (arg.rfind("--", 0) == 0) {
        // Tested after the known options, so only unrecognised names starting with two dashes get
        // here; anything else counts as positional.
        usage("unknown option " + arg);
      } else {
        positional.push_back(arg);
      }
    } catch (const std::logic_error&) {
      usage("bad value for " + arg);
    }
  }
  // Counted after the whole line is read, so options may stand before, between or after the task
  // and the file.
  if (positional.size() != 2) usage("expected a task and a file");
  a.task = positional[0];
  a.file = positional[1];
  if (a.task != "pose" && a.task != "hand" && a.task != "face") usage("unknown task " + a.task);
  // Chosen only now, because the default depends on the task, which may come after the options.
  if (a.model.empty()) {
    const char* bundle = a.task == "pose"   ? "pose_landmarker_lite.task"
                         : a.task == "hand" ? "hand_landmarker.task"
                                            : "face_landmarker.task";
    a.model = std::string(QM_SOURCE_DIR) + "/models/" + bundle;
  }
  return a;
}

ordered_json point(const NormalizedLandmark& lm) { return ordered_json::array({lm.x, lm.y, lm.z}); }

ordered_json pose_json(const PoseLandmarkerResult& r) {
  ordered_json poses = ordered_json::array();
  for (const auto& person : r.pose_landmarks) {
    ordered_json pts = ordered_json::array();
    for (const auto& lm : person) {
      // Visibility and presence are optional in the result; a missing one is written as 0, so each
      // point keeps five numbers.
      pts.push_back({lm.x, lm.y, lm.z, lm.visibility.value_or(0.0f), lm.presence.value_or(0.0f)});
    }
    poses.push_back(std::move(pts));
  }
  return {{"poses", std::move(poses)}};
}

ordered_json hand_json(const HandLandmarkerResult& r) {
  ordered_json hands = ordered_json::array();
  for (size_t i = 0; i < r.hand_landmarks.size(); ++i) {
    ordered_json hand;
    // The handedness list may be shorter than the landmark list, or hold an empty entry. Such a
    // hand is still printed, with an empty label and score 0.
    const Categories* side = i < r.handedness.size() ? &r.handedness[i] : nullptr;
    hand["handedness"] = side && !side->empty() ? side->front().category_name : "";
    hand["score"] = side && !side->empty() ? side->front().score : 0.0f;
    ordered_json pts = ordered_json::array();
    for (const auto& lm : r.hand_landmarks[i]) pts.push_back(point(lm));
    hand["landmarks"] = std::move(pts);
    hands.push_back(std::move(hand));
  }
  return {{"hands", std::move(hands)}};
}

ordered_json face_json(const FaceLandmarkerResult& r) {
  ordered_json faces = ordered_json::array();
  for (const auto& face : r.face_landmarks) {
    ordered_json pts = ordered_json::array();
    for (const auto& lm : face) pts.push_back(point(lm));
    faces.push_back(std::move(pts));
  }
  // Filled from its own list, so the key is present with an empty array when no blendshapes were
  // computed.
  ordered_json shapes = ordered_json::array();
  for (const auto& face : r.face_blendshapes) {
    ordered_json scores = ordered_json::object();
    for (const auto& c : face) scores[c.category_name] = c.score;
    shapes.push_back(std::move(scores));
  }
  return {{"faces", std::move(faces)}, {"blendshapes", std::move(shapes)}};
}

// One landmarker of the asked kind behind a frame -> JSON call.
class Runner {
 public:
  // Creates exactly one of the three landmarkers and leaves the other pointers null; run relies on
  // that to tell which task was asked for.
  Runner(const Args& a, RunningMode mode) {
    BaseOptions base{a.model, a.threads};
    if (a.task == "pose") {
      PoseLandmarkerOptions o;
      o.base_options = base;
      o.running_mode = mode;
      o.num_poses = a.num;
      o.min_pose_detection_confidence = a.min_detection;
      _pose = PoseLandmarker::create_from_options(o);
    } else if (a.task == "hand") {
      HandLandmarkerOptions o;
      o.base_options = base;
      o.running_mode = mode;
      o.num_hands = a.num;
      o.min_hand_detection_confidence = a.min_detection;
      _hand = HandLandmarker::create_from_options(o);
    } else {
      FaceLandmarkerOptions o;
      o.base_options = base;
      o.running_mode = mode;
      o.num_faces = a.num;
      o.min_face_detection_confidence = a.min_detection;
      // Blendshapes are requested only when the bundle carries their model, so a face bundle
      // without it can still be used for landmarks.
      o.output_face_blendshapes = ModelBundle::open(a.model).has("face_blendshapes.tflite");
      _face = FaceLandmarker::create_from_options(o);
    }
  }

  // A stamp selects the video call and its absence the image call, so the caller has to pass one
  // exactly when the Runner was built with RunningMode::VIDEO. With neither pose nor hand set, the
  // face landmarker must be the one that exists.
  ordered_json run(const Image& rgb, std::optional<int64_t> stamp) {
    if (_pose) return pose_json(stamp ? _pose->detect_for_video(rgb, *stamp) : _pose->detect(rgb));
    if (_hand) return hand_json(stamp ? _hand->detect_for_video(rgb, *stamp) : _hand->detect(rgb));
    return face_json(stamp ? _face->detect_for_video(rgb, *stamp) : _face->detect(rgb));
  }

 private:
  std::unique_ptr<PoseLandmarker> _pose;
  std::unique_ptr<HandLandmarker> _hand;
  std::unique_ptr<FaceLandmarker> _face;
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (!std::filesystem::is_regular_file(args.file)) {
    std::cerr << "landmarks: " << args.file << " not found\n";
    return 1;
  }
  // Damaged or foreign files often open (a decoder accepts the header) and
  // then give no frame: a file is readable once it gave one.
  const std::string unreadable =
      args.file + " cannot be read: it is not an image or a video that can be decoded";
  try {
    // imread gives an empty Mat, not an exception, for a file it cannot decode as an image; that
    // is the cue to try the file as a video.
    cv::Mat bgr = cv::imread(args.file, cv::IMREAD_COLOR);
    if (!bgr.empty()) {
      Runner runner(args, RunningMode::IMAGE);
      cv::Mat rgb;
      // OpenCV decodes to BGR order, while the landmarkers are given RGB.
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      std::cout << runner.run(rgb, std::nullopt).dump() << "\n";
      return 0;
    }
    cv::VideoCapture video(args.file);
    // The first frame is read here, before any model is loaded, and is then processed by the first
    // pass of the do loop, which reads the following frame only at its end.
    if (!video.isOpened() || !video.read(bgr) || bgr.empty()) {
      std::cerr << "landmarks: " << unreadable << "\n";
      return 1;
    }
    Runner runner(args, RunningMode::VIDEO);
    double fps = video.get(cv::CAP_PROP_FPS);
    // Written as a negation so that a NaN rate also falls back to 30, as zero and negative ones
    // do.
    if (!(fps > 0.0)) fps = 30.0;
    cv::Mat rgb;
    int64_t frame = 0;
    do {
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      // Adding the frame number makes every stamp larger than the last, even when truncation to
      // milliseconds gives two frames the same time. At 30 fps frames 0, 1, 2 get 0, 34, 68; at
      // 2000 fps they get 0, 1, 3 where the times alone would be 0, 0, 1.
      const auto stamp = static_cast<int64_t>(static_cast<double>(frame) * 1000.0 / fps) + frame;
      std::cout << runner.run(rgb, stamp).dump() << "\n";
      ++frame;
    } while (video.read(bgr) && !bgr.empty());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "landmarks: " << e.what() << "\n";
    return 1;
  }
}
