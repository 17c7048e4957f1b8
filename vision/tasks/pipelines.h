// The landmarkers behind create_from_options. Tests and benchmarks use these classes directly
// to see how often the detector ran.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vision/tasks/call_guard.h"
#include "vision/tasks/landmarkers.h"
#include "vision/tasks/pipeline.h"

namespace vision::tasks {

struct PipelineStats {
  int frames = 0;         // detect calls that ran
  int detector_runs = 0;  // frames on which the detector ran
};

// The detector settings of the three landmarkers.
DetectorConfig pose_detector_config();
DetectorConfig palm_detector_config();
DetectorConfig face_detector_config();

// The frame flow the three landmarkers share. In video mode the regions the landmarks of one
// frame give are carried to the next; the detector runs only while fewer than `max_results`
// regions are carried (at the cadence set_detector_interval gives while some are). In image
// mode every frame starts from the detector.
template <class Interface, class Result>
class TrackedLandmarker : public Interface {
 public:
  Result detect(const Image& image) override {
    _guard.check_image();
    return frame(image, false);
  }
  Result detect_for_video(const Image& image, int64_t timestamp_ms) override {
    _guard.check_video(timestamp_ms);
    return frame(image, true);
  }
  void close() override {
    _guard.close();
    _tracked.clear();
    _detector.reset();
    release();
  }
  const PipelineStats& stats() const { return _stats; }

 protected:
  TrackedLandmarker(const std::string& task, RunningMode mode, int max_results, float min_detection)
      : _guard(task, mode), _max(static_cast<size_t>(max_results)), _min_detection(min_detection) {}

  // The landmark model's region for one detection.
  virtual NormRect region_from_detection(const Detection& d, int image_w, int image_h) const = 0;
  // Carried regions and fresh ones into one list.
  virtual std::vector<NormRect> merge(const std::vector<NormRect>& tracked,
                                      const std::vector<NormRect>& detected) const = 0;
  // Runs the landmark model on each region; for every result kept, adds the region it hands
  // on to the next frame to `next`.
  virtual Result landmarks(const Image& image, const std::vector<NormRect>& regions,
                           std::vector<NormRect>& next) = 0;
  // Drops the landmark models.
  virtual void release() = 0;

  // Video mode, while some but fewer than the most results are tracked: the detector looks
  // for more on every n-th frame only (n >= 1). A frame that tracks nothing always runs it.
  void set_detector_interval(size_t n) { _interval = n; }

  std::unique_ptr<DetectorStage> _detector;

 private:
  Result frame(const Image& image, bool track) {
    check_frame(image);
    std::vector<NormRect> regions;
    if (track) regions.swap(_tracked);  // an error on this frame restarts from the detector
    ++_stats.frames;
    ++_since_detector;
    if (regions.size() < _max && (regions.empty() || _since_detector >= _interval)) {
      _since_detector = 0;
      ++_stats.detector_runs;
      std::vector<NormRect> detected;
      for (const Detection& d : _detector->detect(image, _min_detection)) {
        if (detected.size() == _max) break;
        detected.push_back(region_from_detection(d, image.cols, image.rows));
      }
      regions = merge(regions, detected);
    }
    if (regions.size() > _max) regions.resize(_max);
    std::erase_if(regions, unusable_rect);
    std::vector<NormRect> next;
    Result result = landmarks(image, regions, next);
    if (track) _tracked = std::move(next);
    return result;
  }

  CallGuard _guard;
  size_t _max;
  float _min_detection;
  std::vector<NormRect> _tracked;
  size_t _interval = 1;
  size_t _since_detector = 0;  // frames since the detector last ran
  PipelineStats _stats;
};

class PosePipeline : public TrackedLandmarker<PoseLandmarker, PoseLandmarkerResult> {
 public:
  explicit PosePipeline(const PoseLandmarkerOptions& options);
  // The landmark model computes its mask output only while masks are on.
  bool set_output_segmentation_masks(bool on) override;

 private:
  NormRect region_from_detection(const Detection& d, int image_w, int image_h) const override;
  std::vector<NormRect> merge(const std::vector<NormRect>& tracked,
                              const std::vector<NormRect>& detected) const override;
  PoseLandmarkerResult landmarks(const Image& image, const std::vector<NormRect>& regions,
                                 std::vector<NormRect>& next) override;
  void release() override { _landmarks.reset(); }

  PoseLandmarkerOptions _options;
  std::unique_ptr<Model> _landmarks;
  size_t _out_landmarks = 0, _out_presence = 0, _out_mask = 0, _out_heatmap = 0, _out_world = 0;
  int _heatmap_side = 0;
};

class HandPipeline : public TrackedLandmarker<HandLandmarker, HandLandmarkerResult> {
 public:
  explicit HandPipeline(const HandLandmarkerOptions& options);

 private:
  NormRect region_from_detection(const Detection& d, int image_w, int image_h) const override;
  std::vector<NormRect> merge(const std::vector<NormRect>& tracked,
                              const std::vector<NormRect>& detected) const override;
  HandLandmarkerResult landmarks(const Image& image, const std::vector<NormRect>& regions,
                                 std::vector<NormRect>& next) override;
  void release() override { _landmarks.reset(); }

  HandLandmarkerOptions _options;
  std::unique_ptr<Model> _landmarks;
  size_t _out_landmarks = 0, _out_presence = 0, _out_handedness = 0, _out_world = 0;
};

class FacePipeline : public TrackedLandmarker<FaceLandmarker, FaceLandmarkerResult> {
 public:
  explicit FacePipeline(const FaceLandmarkerOptions& options);
  size_t landmark_count() const { return _num_landmarks; }

 private:
  NormRect region_from_detection(const Detection& d, int image_w, int image_h) const override;
  std::vector<NormRect> merge(const std::vector<NormRect>& tracked,
                              const std::vector<NormRect>& detected) const override;
  FaceLandmarkerResult landmarks(const Image& image, const std::vector<NormRect>& regions,
                                 std::vector<NormRect>& next) override;
  void release() override {
    _landmarks.reset();
    _blendshapes.reset();
  }
  Categories blendshapes(const NormalizedLandmarks& lms, int image_w, int image_h);

  FaceLandmarkerOptions _options;
  std::unique_ptr<Model> _landmarks;
  std::unique_ptr<Model> _blendshapes;
  size_t _out_landmarks = 0, _out_flag = 0, _num_landmarks = 0;
};

}  // namespace vision::tasks
