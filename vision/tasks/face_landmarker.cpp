/*
 * Finds face landmarks in image regions and, on request, scores facial expressions from them. The
 * constructor loads the models from one bundle and refuses options or models that cannot work
 * together, so those errors appear at creation and not on a frame. After that,
 * region_from_detection turns a detector box into a region, merge joins tracked and detected
 * regions, and landmarks runs the landmark model on each region. For every face it keeps,
 * landmarks also appends to next a region computed from the new points, which is how a face can be
 * followed without detecting it again.
 */
#include <array>
#include <cmath>

#include "vision/tasks/pipelines.h"

namespace vision::tasks {

namespace {

constexpr RectTransform kDetectionTransform{1.5f, 1.5f, 0.0f, 0.0f, false};
constexpr RectTransform kTrackingTransform{1.5f, 1.5f, 0.0f, 0.0f, true};
constexpr size_t kRightEyeOuter = 33;  // the eye line that turns the next region
constexpr size_t kLeftEyeOuter = 263;
constexpr size_t kMeshLandmarks = 468;
// The ten points beyond the plain mesh have indexes 468 to 477, and kBlendshapeInputs ends with
// exactly these.
constexpr size_t kMeshWithIrises = 478;

// The landmarks the blendshape model reads, in its input order.
constexpr std::array<int, 146> kBlendshapeInputs = {
    0,   1,   4,   5,   6,   7,   8,   10,  13,  14,  17,  21,  33,  37,  39,  40,  46,  52,  53,
    54,  55,  58,  61,  63,  65,  66,  67,  70,  78,  80,  81,  82,  84,  87,  88,  91,  93,  95,
    103, 105, 107, 109, 127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153, 154, 155, 157,
    158, 159, 160, 161, 162, 163, 168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249,
    251, 263, 267, 269, 270, 276, 282, 283, 284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310,
    311, 312, 314, 317, 318, 321, 323, 324, 332, 334, 336, 338, 356, 361, 362, 365, 373, 374, 375,
    377, 378, 379, 380, 381, 382, 384, 385, 386, 387, 388, 389, 390, 397, 398, 400, 402, 405, 409,
    415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477};

// Entry k names score k of the blendshape model, and k is also the index reported in the category.
// Reordering the list would mislabel scores without any error.
constexpr std::array<const char*, 52> kBlendshapeNames = {
    "_neutral",         "browDownLeft",      "browDownRight",      "browInnerUp",
    "browOuterUpLeft",  "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",
    "cheekSquintRight", "eyeBlinkLeft",      "eyeBlinkRight",      "eyeLookDownLeft",
    "eyeLookDownRight", "eyeLookInLeft",     "eyeLookInRight",     "eyeLookOutLeft",
    "eyeLookOutRight",  "eyeLookUpLeft",     "eyeLookUpRight",     "eyeSquintLeft",
    "eyeSquintRight",   "eyeWideLeft",       "eyeWideRight",       "jawForward",
    "jawLeft",          "jawOpen",           "jawRight",           "mouthClose",
    "mouthDimpleLeft",  "mouthDimpleRight",  "mouthFrownLeft",     "mouthFrownRight",
    "mouthFunnel",      "mouthLeft",         "mouthLowerDownLeft", "mouthLowerDownRight",
    "mouthPressLeft",   "mouthPressRight",   "mouthPucker",        "mouthRight",
    "mouthRollLower",   "mouthRollUpper",    "mouthShrugLower",    "mouthShrugUpper",
    "mouthSmileLeft",   "mouthSmileRight",   "mouthStretchLeft",   "mouthStretchRight",
    "mouthUpperUpLeft", "mouthUpperUpRight", "noseSneerLeft",      "noseSneerRight"};

// The landmark output: 478 or 468 points of (x, y, z).
size_t find_landmark_output(const Model& model) {
  // The larger mesh is tried first over all outputs, so a model offering both sizes is read with
  // its irises. The sizes looked for are 1434 and 1404 values.
  for (size_t n : {kMeshWithIrises, kMeshLandmarks}) {
    for (size_t i = 0; i < model.output_count(); ++i) {
      if (model.output_size(i) == n * 3) return i;
    }
  }
  throw TaskError("model " + model.label() +
                  " has no output of 478 or 468 face landmarks; this face landmark model is not "
                  "supported");
}

}  // namespace

DetectorConfig face_detector_config() {
  DetectorConfig c;
  c.anchors.strides = {8, 16, 16, 16};
  // Each row has 16 values: 4 for the box and 6 keypoints of 2. The four scales equal the input
  // side, so they must change together with the tensor size in the spec below.
  c.decode = BoxDecodeOptions{16, 6, 128, 128, 128, 128, 100.0f, 0.5f};
  // Byte 0 maps to -1 and byte 255 to 1. The aspect is kept by padding, and samples outside the
  // image read as 0, which also becomes -1.
  c.spec = TensorSpec{128, 128, -1.0f, 1.0f, true, BorderMode::ZERO};
  c.nms_threshold = 0.5f;
  return c;
}

FacePipeline::FacePipeline(const FaceLandmarkerOptions& options)
    : TrackedLandmarker("face landmarker", options.running_mode, options.num_faces,
                        options.min_face_detection_confidence),
      _options(options) {
  // Option errors are raised before the model bundle is opened.
  check_common_options("face landmarker", options.base_options, options.num_faces, "num_faces",
                       {{"min_face_detection_confidence", options.min_face_detection_confidence},
                        {"min_face_presence_confidence", options.min_face_presence_confidence},
                        {"min_tracking_confidence", options.min_tracking_confidence}});
  if (options.output_facial_transformation_matrixes) {
    throw TaskError(
        "face landmarker: facial transformation matrixes are not supported by this face "
        "landmarker; set output_facial_transformation_matrixes to false");
  }
  const std::string& path = options.base_options.model_asset_path;
  const ModelBundle bundle = ModelBundle::open(path);
  const int threads = options.base_options.num_threads;
  _detector = std::make_unique<DetectorStage>(
      std::make_unique<Model>(bundle, "face_detector.tflite", threads), face_detector_config());
  _landmarks = std::make_unique<Model>(bundle, "face_landmarks_detector.tflite", threads);
  _landmarks->input_height();
  _out_landmarks = find_landmark_output(*_landmarks);
  // The count follows the model that was loaded: 1434 / 3 = 478 or 1404 / 3 = 468. The code below
  // sizes its landmark lists from it.
  _num_landmarks = _landmarks->output_size(_out_landmarks) / 3;
  _out_flag = _landmarks->output_sized(1);
  _landmarks->select_outputs({_out_landmarks, _out_flag});
  // _blendshapes stays null unless it was asked for, and landmarks() tests that pointer, not the
  // option.
  if (options.output_face_blendshapes) {
    if (!bundle.has("face_blendshapes.tflite")) {
      throw TaskError("face landmarker: model bundle " + path +
                      " has no blendshape model (face_blendshapes.tflite), so "
                      "output_face_blendshapes cannot be served");
    }
    // The inputs reach index 477, so with 468 points the at() in blendshapes() would throw on
    // every face. Refusing here moves that failure to creation.
    if (_num_landmarks != kMeshWithIrises) {
      throw TaskError("face landmarker: model bundle " + path + " gives " +
                      std::to_string(_num_landmarks) +
                      " face landmarks; its blendshape model needs 478");
    }
    // A small network: more threads do not make it faster, and a second busy pool beside the
    // landmark model's slows both down.
    _blendshapes = std::make_unique<Model>(bundle, "face_blendshapes.tflite", 1);
    // The model takes x and y of each point without depth: 146 * 2 = 292 values.
    if (_blendshapes->input_size() != kBlendshapeInputs.size() * 2) {
      throw TaskError("model " + _blendshapes->label() + " does not take 146 landmarks");
    }
    _blendshapes->output_sized(kBlendshapeNames.size());
  }
}

NormRect FacePipeline::region_from_detection(const Detection& d, int W, int H) const {
  return transform_rect(rect_from_detection_box(d, 0, 1, W, H, 0.0f), W, H, kDetectionTransform);
}

// min_tracking_confidence takes effect here, where tracked regions meet detected ones; landmarks()
// judges a face by min_face_presence_confidence instead.
std::vector<NormRect> FacePipeline::merge(const std::vector<NormRect>& tracked,
                                          const std::vector<NormRect>& detected) const {
  return merge_replacing(tracked, detected, _options.min_tracking_confidence);
}

// Needs a loaded _blendshapes model and 478 landmarks already projected to fractions of the whole
// image.
Categories FacePipeline::blendshapes(const NormalizedLandmarks& lms, int W, int H) {
  float* in = _blendshapes->input();
  for (size_t k = 0; k < kBlendshapeInputs.size(); ++k) {
    const NormalizedLandmark& lm = lms.at(static_cast<size_t>(kBlendshapeInputs[k]));
    // Pixels give x and y the same unit; fractions would distort the face on an image that is not
    // square. An x of 0.5 in a 640-pixel-wide image is passed as 320.
    in[2 * k] = lm.x * static_cast<float>(W);
    in[2 * k + 1] = lm.y * static_cast<float>(H);
  }
  _blendshapes->invoke();
  const float* scores = _blendshapes->output(_blendshapes->output_sized(kBlendshapeNames.size()));
  Categories shapes;
  for (size_t k = 0; k < kBlendshapeNames.size(); ++k) {
    shapes.push_back(
        Category{static_cast<int>(k), scores[k], kBlendshapeNames[k], kBlendshapeNames[k]});
  }
  return shapes;
}

// Handles the regions one by one. A region without a face adds nothing to the result or to next,
// so entry k of face_landmarks, of face_blendshapes when filled, and of what this call appends to
// next belong to the same face.
FaceLandmarkerResult FacePipeline::landmarks(const Image& image,
                                             const std::vector<NormRect>& regions,
                                             std::vector<NormRect>& next) {
  const int W = image.cols, H = image.rows;
  const int in_w = _landmarks->input_width(), in_h = _landmarks->input_height();
  // The aspect is not kept: the region is stretched over the whole tensor, so there is no padding
  // to undo afterwards. Samples beyond the image repeat its edge pixels.
  const TensorSpec spec{in_w, in_h, 0.0f, 1.0f, false, BorderMode::REPLICATE};
  FaceLandmarkerResult result;
  for (const NormRect& rect : regions) {
    image_to_tensor(image, rect, spec, _landmarks->input());
    _landmarks->invoke();
    // The flag is a raw logit, hence the sigmoid. The score must exceed the limit, so a logit of 0
    // fails at 0.5, and the negated test drops NaN as well.
    if (!(sigmoid(_landmarks->output(_out_flag)[0]) > _options.min_face_presence_confidence)) {
      continue;
    }
    const float* raw = _landmarks->output(_out_landmarks);
    NormalizedLandmarks lms(_num_landmarks);
    for (size_t i = 0; i < lms.size(); ++i) {
      // The model answers in tensor pixels; these become fractions of the region. Depth has no
      // side of its own and is divided by the width, like x.
      lms[i].x = raw[i * 3] / in_w;
      lms[i].y = raw[i * 3 + 1] / in_h;
      lms[i].z = raw[i * 3 + 2] / in_w;
    }
    // From here on the points are fractions of the image. Both the blendshapes and the next region
    // rely on that, so this step has to come before them.
    project_landmarks(lms, rect, W, H, DepthScale::ROTATED_AXES);

    if (_blendshapes) result.face_blendshapes.push_back(blendshapes(lms, W, H));

    // The next region is taken from the landmarks just found, with the outer eye corners giving
    // its turn. It must be computed before lms is moved into the result below.
    NormRect following = landmarks_box_rect(lms, kRightEyeOuter, kLeftEyeOuter, W, H, 0.0f);
    next.push_back(transform_rect(following, W, H, kTrackingTransform));
    result.face_landmarks.push_back(std::move(lms));
  }
  return result;
}

std::unique_ptr<FaceLandmarker> FaceLandmarker::create_from_options(
    const FaceLandmarkerOptions& options) {
  return std::make_unique<FacePipeline>(options);
}

}  // namespace vision::tasks
