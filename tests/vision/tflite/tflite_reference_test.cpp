// Every model of the TFLite reference set loads and reproduces the reference
// outputs on the reference inputs: |error| <= 2e-3 * (1 + |reference|) for
// every element (see the note on the reference builds' own spread below).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "vision/tflite/interpreter.h"

namespace fs = std::filesystem;
using vision::tflite::Interpreter;
using vision::tflite::ModelError;

namespace {

// Root of the reference data, one folder per model stem. `QM_SHARED_DIR` has to be a string the
// build defines.
const fs::path kRef = fs::path(QM_SHARED_DIR) / "testdata" / "tflite_reference";

// Every model of the reference folder.
const std::string kModelStems[] = {"pose_detection",
                                   "pose_landmark_lite",
                                   "pose_landmark_full",
                                   "pose_landmark_heavy",
                                   "palm_detection_full",
                                   "palm_detection_lite",
                                   "hand_landmark_full",
                                   "hand_landmark_lite",
                                   "face_detection_short_range",
                                   "face_landmark",
                                   "face_landmark_with_attention",
                                   "face_bundle_face_detector",
                                   "face_bundle_face_landmarks_detector",
                                   "face_bundle_face_blendshapes"};
// The manifest's "model" entry is joined to this path, so a model's file name need not equal its
// stem.
const fs::path kModels = fs::path(QM_SOURCE_DIR) / "models" / "tflite";

// Reads raw 32-bit floats in the host's byte order. The division drops an incomplete last value
// (10 bytes give 2 floats) and an empty file gives an empty vector, so callers compare the size
// with the tensor's element count before using the data.
std::vector<float> read_f32(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + p.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The ordered type keeps object keys in file order; plain `nlohmann::json` would sort them by
// name, and the tests pair the k-th key with the k-th tensor. A file that cannot be opened ends in
// a parse exception.
nlohmann::ordered_json read_json(const fs::path& p) {
  std::ifstream f(p);
  return nlohmann::ordered_json::parse(f);
}

// The parameter is a stem from `kModelStems`: it selects the reference folder and also becomes the
// test's name suffix, so it may hold only letters, digits and underscores.
class TfliteReference : public ::testing::TestWithParam<std::string> {};

TEST_P(TfliteReference, MatchesReferenceOutputs) {
  const std::string name = GetParam();
  const fs::path dir = kRef / name;
  if (!fs::exists(dir / "manifest.json")) GTEST_SKIP() << "no reference data in " << dir;
  const auto manifest = read_json(dir / "manifest.json");
  const fs::path model = kModels / manifest.at("model").get<std::string>();
  if (!fs::exists(model)) {
    GTEST_SKIP() << model << " is absent (run scripts/setup to fetch the model files)";
  }
  if (manifest.at("status") != "ok") {
    // The reference runtime could not run it either (custom operators): loading
    // must fail early, naming the operator.
    try {
      // Only a `ModelError` counts as the expected refusal; any other exception type leaves the
      // handler and fails the test.
      Interpreter::from_file(model.string());
      FAIL() << name << " loaded, but it holds operators we do not run";
    } catch (const ModelError& e) {
      // The opening quote is part of the text searched for, so a message that merely mentions
      // custom operators does not pass.
      EXPECT_NE(std::string(e.what()).find("custom operator '"), std::string::npos) << e.what();
    }
    return;
  }
  auto interp = Interpreter::from_file(model.string());
  const auto& outs = manifest.at("outputs");
  // These counts are fatal checks because the loops below use the manifest's positions as
  // interpreter indices.
  ASSERT_EQ(interp->input_count(), manifest.at("inputs").size());
  ASSERT_EQ(interp->output_count(), outs.size());
  for (size_t k = 0; k < outs.size(); ++k) {
    EXPECT_EQ(interp->output_info(k).name, outs[k].at("name").get<std::string>());
    EXPECT_EQ(interp->output_info(k).shape, outs[k].at("shape").get<std::vector<int>>());
  }
  // One interpreter serves all cases, so anything an earlier run left behind that changes results
  // would show up in a later case.
  for (const auto& c : manifest.at("cases")) {
    const std::string case_id = c.at("id");
    size_t k = 0;
    for (const auto& [in_name, file] : c.at("files").at("inputs").items()) {
      ASSERT_LT(k, interp->input_count());
      EXPECT_EQ(interp->input_info(k).name, in_name);
      std::vector<float> v = read_f32(dir / file.get<std::string>());
      // Must stop the test on a mismatch: the copy below writes `v.size()` floats into the input
      // tensor without a bound of its own.
      ASSERT_EQ(v.size(), interp->input_info(k).element_count()) << name << " input " << in_name;
      std::copy(v.begin(), v.end(), interp->input_data(k));
      ++k;
    }
    interp->invoke();
    k = 0;
    for (const auto& [out_name, file] : c.at("files").at("outputs").items()) {
      const std::vector<float> ref = read_f32(dir / file.get<std::string>());
      ASSERT_EQ(ref.size(), interp->output_info(k).element_count()) << name << " " << out_name;
      const float* got = interp->output_data(k);
      // Where the reference runtime's own SIMD and scalar builds already
      // differ by more than the tolerance allows (the pose segmentation
      // logits on the synthetic input), an element may instead lie within
      // that measured spread; such elements are counted and printed.
      double spread = 0;
      // `value` returns a temporary; binding it to a const reference keeps it alive for the rest
      // of this loop body. A case without the entry gives an empty object.
      const auto& diffs = c.value("simd_vs_non_simd_wasm_diff", nlohmann::ordered_json::object());
      // `contains` has to come first, since indexing a const object with a missing key is not
      // allowed. If the builds agree within 2e-3, `spread` stays 0 and excuses nothing, as an
      // error that reaches that check is already above 2e-3.
      if (diffs.contains(out_name) &&
          diffs[out_name].value("max_rel_where_abs_gt_1e_3", 0.0) > 2e-3) {
        spread = diffs[out_name].value("max_abs", 0.0);
      }
      size_t bad = 0, in_spread = 0;
      double worst = 0;
      for (size_t i = 0; i < ref.size(); ++i) {
        const double err = std::fabs(double(got[i]) - ref[i]);
        // Absolute near zero and relative for large values: a reference of 0 allows 0.002, one of
        // -4 allows 0.01, one of 99 allows 0.2.
        const double tol = 2e-3 * (1.0 + std::fabs(double(ref[i])));
        // In units of the tolerance, so 1 is the limit. Elements excused by the spread count here
        // too, so a passing output can print more than 1.
        worst = std::max(worst, err / tol);
        if (err <= tol) continue;
        // A NaN fails both this comparison and the one above, and so is counted as bad.
        if (err <= spread) {
          ++in_spread;
          continue;
        }
        // Only the first five bad elements are printed, but `bad` goes on counting for the summary
        // below.
        if (++bad <= 5) {
          ADD_FAILURE() << name << " case " << case_id << " output '" << out_name << "' element "
                        << i << ": got " << got[i] << ", reference " << ref[i];
        }
      }
      std::cout << "  " << name << " " << case_id << " " << out_name << ": worst error / tolerance "
                << worst;
      if (in_spread) {
        std::cout << "; " << in_spread << " of " << ref.size()
                  << " elements only within the reference builds' own spread " << spread;
      }
      std::cout << "\n";
      EXPECT_EQ(bad, 0u) << name << " case " << case_id << " output '" << out_name << "': " << bad
                         << " of " << ref.size() << " elements outside the tolerance";
      ++k;
    }
  }
}

// Names each instance after its stem instead of a running number.
INSTANTIATE_TEST_SUITE_P(Models, TfliteReference, ::testing::ValuesIn(kModelStems),
                         [](const auto& info) { return info.param; });

// The model list must cover every model of the reference folder.
TEST(TfliteReferenceIndex, ListsEveryModel) {
  if (!fs::exists(kRef / "index.json")) GTEST_SKIP() << "no reference index in " << kRef;
  const std::set<std::string> known(std::begin(kModelStems), std::end(kModelStems));
  const auto index = read_json(kRef / "index.json");  // outlives the loop over its member
  for (const auto& m : index.at("models")) {
    // Checks one direction only: a stem in `kModelStems` that the index lacks is not reported
    // here.
    EXPECT_TRUE(known.count(m.at("model").get<std::string>())) << m.at("model");
  }
}

// The pose landmark model without its segmentation output runs fewer operators and gives the
// other outputs unchanged, bit for bit; asking for the mask again needs no reload.
TEST(TfliteSelectedOutputs, PoseLandmarksWithoutTheMaskAreUnchanged) {
  const fs::path model = kModels / "pose_landmark_lite.tflite";
  const fs::path input = kRef / "pose_landmark_lite" / "synthetic" / "input_0_input_1.f32";
  if (!fs::exists(model) || !fs::exists(input)) GTEST_SKIP() << "no " << model << " or " << input;
  auto m = Interpreter::from_file(model.string());
  const std::vector<float> x = read_f32(input);
  ASSERT_EQ(x.size(), m->input_info(0).element_count());
  std::copy(x.begin(), x.end(), m->input_data(0));
  // Copies the values out, so that one run's results can still be compared after a later `invoke`.
  auto outputs = [&] {
    std::vector<std::vector<float>> v;
    for (size_t k = 0; k < m->output_count(); ++k) {
      v.emplace_back(m->output_data(k), m->output_data(k) + m->output_info(k).element_count());
    }
    return v;
  };
  m->invoke();
  const auto all = outputs();
  // Read before the selection changes, as the count is expected to drop with the operators left
  // out.
  const uint64_t all_macs = m->macs();
  const size_t mask = static_cast<size_t>(m->output_index("Identity_2"));
  std::vector<size_t> others;
  for (size_t k = 0; k < m->output_count(); ++k) {
    if (k != mask) others.push_back(k);
  }
  m->select_outputs(others);
  m->invoke();
  const auto some = outputs();
  // Exact equality without a tolerance; the mask's own entry in `some` is left out of the
  // comparison.
  for (size_t k : others) EXPECT_EQ(some[k], all[k]) << "output " << k;
  std::cout << "  pose_landmark_lite: " << all_macs << " multiply-adds, " << m->macs()
            << " without the mask\n";
  // The mask must account for more than a tenth of the work: with 1000 multiply-adds in full, 899
  // passes and 900 does not.
  EXPECT_LT(m->macs(), all_macs * 9 / 10);
  // Selection does not renumber the outputs: `mask` is still the index from the full list. The
  // input is not written again either, so it has to survive the earlier runs.
  m->select_outputs({mask});
  m->invoke();
  EXPECT_EQ(outputs()[mask], all[mask]);
}

}  // namespace
