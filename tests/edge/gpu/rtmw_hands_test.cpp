/*
 * Drives the detector through a scripted whole-body model and checks when hand jobs start, which
 * crops they get and what hands() publishes afterwards. Hand crops are steered by the body of an
 * earlier cycle, so most tests call update() twice with rising timestamps: the first stores a
 * body, the second submits the hands. HandRig adds a scripted hand landmarker that records its
 * calls and plays back queued results. The last test swaps in the real landmarker and compares its
 * output with reference landmarks for a photo.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "edge/gpu/rtmw_backend.h"
#include "tests/edge/gpu/rtmw_test_support.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using rtmw_testing::frame;
using rtmw_testing::pose_of;
using rtmw_testing::Rig;
using rtmw_testing::standing;
using rtmw_testing::WbPerson;

ojson hands_on() {
  ojson cfg = rtmw_testing::rtmw_cfg();
  cfg["hand"]["enabled"] = true;
  return cfg;
}

// A hand the scripted landmarker reports, filling its crop.
vision::tasks::HandLandmarkerResult one_hand() {
  // The three result lists run in parallel, one entry per hand, so each gets exactly one entry
  // here.
  vision::tasks::HandLandmarkerResult r;
  vision::tasks::NormalizedLandmarks lm;
  // Lays the 21 points out in rows of five, starting at 0.3. Point 7, for example, has i % 5 = 2
  // and i / 5 = 1, which puts it at (0.34, 0.32).
  for (int i = 0; i < 21; ++i)
    lm.push_back({0.3f + 0.02f * static_cast<float>(i % 5),
                  0.3f + 0.02f * static_cast<float>(i / 5),
                  0.0f,
                  {},
                  {}});
  r.hand_landmarks.push_back(lm);
  r.hand_world_landmarks.push_back(vision::tasks::Landmarks(21));
  r.handedness.push_back({{0, 0.97f, "Right", "Right"}});
  return r;
}

// A rig with hands enabled and already initialized. The script is shared with the factory, so a
// test can queue results and read the recorded calls after the detector has its landmarker.
struct HandRig {
  std::shared_ptr<vision::tasks::HandLandmarkerScript> script =
      std::make_shared<vision::tasks::HandLandmarkerScript>();
  Rig rig{hands_on()};
  HandRig() {
    // The factory has to be in place before initialize(), so that the detector starts with the
    // scripted landmarker.
    rig.hand_factory = vision::tasks::fake_hand_landmarker_factory(script);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(rig.det->initialize());
  }
  // Sizes of the crops the hand landmarker was given, in call order.
  std::vector<cv::Size> crops() const {
    std::vector<cv::Size> out;
    for (const auto& c : script->calls()) out.push_back(c.image.size());
    return out;
  }
};

TEST(RtmwHands, HandsOffStartsNothingAndPublishesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  rig.model->last = pose_of({standing(640, 100, 560)});
  for (int i = 0; i < 3; ++i) rig.det->update(frame(), 1000 + 33 * i);
  // Calls the submit step directly, with a body already tracked by three cycles, so that the
  // disabled setting is what stops the jobs. The collect step below must also accept the missing
  // job handle.
  const auto [jobs, unused] = rig.det->_submit_hands(frame(), 1280, 720, 2000);
  EXPECT_FALSE(jobs);
  EXPECT_TRUE(unused.empty());
  EXPECT_TRUE(rig.det->hands()->empty());
  EXPECT_TRUE(rig.det->_collect_hand_results(std::nullopt, {}, 1280, 720, 2000).empty());
}

TEST(RtmwHands, FirstCycleFeedsTheWholeBodyPalmSoTheNextCropsFollowTheHands) {
  HandRig h;
  h.rig.model->last = pose_of({standing(640, 100, 560)});
  h.rig.det->update(frame(), 1000);
  EXPECT_TRUE(h.crops().empty());  // no previous body, no hand job
  h.rig.det->update(frame(), 1033);
  // The fed palm (about 20 px wide) steers a window at the GPU floor of 224
  // px, not the 300 px acquiring net.
  EXPECT_EQ(h.crops(), (std::vector<cv::Size>{{224, 224}, {224, 224}}));

  HandRig faint;
  WbPerson p = standing(640, 100, 560);
  // Scores of 0.29 make the hand points too weak to yield a palm, while the wrists stay usable.
  // Jobs therefore still start, but with the wider acquiring window.
  for (int i = LEFT_HAND_BASE; i < NUM_WHOLEBODY; ++i) p.score[static_cast<std::size_t>(i)] = 0.29;
  faint.rig.model->last = pose_of({p});
  faint.rig.det->update(frame(), 1000);
  faint.rig.det->update(frame(), 1033);
  EXPECT_EQ(faint.crops(), (std::vector<cv::Size>{{300, 300}, {300, 300}}));
}

TEST(RtmwHands, AWristBelowTheVisibilityCutStartsNoJobForItsSide) {
  HandRig h;
  WbPerson p = standing(640, 100, 560);
  // Lowers the left wrist alone. One queued result is then enough, since the second cycle should
  // make a single call, for the right side.
  p.lm_score(LEFT_WRIST) = 0.45;
  h.rig.model->last = pose_of({p});
  h.script->push_result(one_hand());
  h.rig.det->update(frame(), 1000);
  const BodyResult r = h.rig.det->update(frame(), 1033);
  EXPECT_EQ(h.script->calls().size(), 1u);
  const auto hands = h.rig.det->hands();
  EXPECT_EQ(hands->count(HandSide::Left), 0u);
  ASSERT_EQ(hands->count(HandSide::Right), 1u);
  EXPECT_TRUE(hands->at(HandSide::Right).hand_present);
  EXPECT_EQ(hands->at(HandSide::Right).handedness, "Right");
  EXPECT_TRUE(r.detected_this_frame);
}

TEST(RtmwHands, AHandNotFoundIsNotPublished) {
  HandRig h;
  h.rig.model->last = pose_of({standing(640, 100, 560)});
  h.rig.det->update(frame(), 1000);
  // No result was queued, so both calls come back without a hand. The jobs ran, yet neither side
  // may appear in the published map.
  h.rig.det->update(frame(), 1033);
  EXPECT_EQ(h.script->calls().size(), 2u);
  EXPECT_TRUE(h.rig.det->hands()->empty());
}

TEST(RtmwHands, HandsHoldAcrossAHoldAndVanishWithThePerson) {
  HandRig h;
  h.rig.model->last = pose_of({standing(640, 100, 560)});
  h.script->push_result(one_hand());
  h.script->push_result(one_hand());
  h.rig.det->update(frame(), 1000);
  h.rig.det->update(frame(), 1033);
  const auto before = h.rig.det->hands();
  EXPECT_EQ(before->size(), 2u);
  // Makes the next detection fail. The check below compares the handles from hands(), so the
  // failed cycle must leave the published object itself in place, not an equal copy.
  h.rig.model->fail_next = "lost the GPU";
  h.rig.det->update(frame(), 1066);
  EXPECT_EQ(h.rig.det->hands(), before);  // a failed cycle leaves them
  h.rig.model->on_detect = [] { return std::nullopt; };
  // An empty pose is a successful cycle with nobody in it, unlike the failure above, and it must
  // clear the hands.
  h.rig.model->last = pose_of({});
  h.rig.det->update(frame(), 1133);
  EXPECT_TRUE(h.rig.det->hands()->empty());
}

TEST(RtmwHands, WholeBodyPalmInMirroredFractionsAndTheTrackersWidth) {
  ojson cfg = rtmw_testing::rtmw_cfg();
  cfg["min_keypoint_score"] = 0.25;  // a gate the mean can equal exactly
  Rig rig(cfg);
  // Puts all points on one spot and then moves the two knuckles, so the width depends on those two
  // alone. They differ by (40, 30) px, a distance of 50 px, and the expected 66.67 is that
  // distance divided by 0.75.
  std::vector<std::array<double, 2>> px(21, {320.0, 360.0});
  std::vector<double> sc(21, 0.25);
  px[H_INDEX_MCP] = {600, 300};
  px[H_PINKY_MCP] = {640, 330};
  auto palm = rig.det->_wholebody_palm(px, sc, 1280, 720);
  ASSERT_TRUE(palm);
  EXPECT_TRUE(palm->hand_present);
  EXPECT_NEAR(palm->palm_width_px, 66.67, 0.005);
  EXPECT_FALSE(palm->landmarks);
  EXPECT_EQ(palm->confidence, 0.0);

  // With every point at x = 320 the mirrored centre is 1 - 320 / 1280 = 0.75. The knuckles
  // coincide here, and a palm must still be returned.
  std::vector<std::array<double, 2>> column(21, {320.0, 100.0});
  palm = rig.det->_wholebody_palm(column, sc, 1280, 720);
  ASSERT_TRUE(palm);
  EXPECT_DOUBLE_EQ((*palm->palm_center_norm)[0], 0.75);
  // Taking 21e-9 off one of 21 scores lowers their mean by about 1e-9. The mean of exactly 0.25
  // passed above, so the gate is inclusive and this one falls just under it.
  sc[0] = 0.25 - 21 * 1e-9;  // the mean just below the score gate
  EXPECT_FALSE(rig.det->_wholebody_palm(column, sc, 1280, 720));
}

// The real hand landmarker on wrist crops of a photo: the scripted whole-body
// model puts the wrists and hand blocks where the reference hands are.
TEST(RtmwHands, RealHandLandmarkerFindsBothHandsOnTheWristCrops) {
  const fs::path shared = QM_SHARED_DIR;
  const fs::path image = shared / "testdata/images/business_person_waist_up.png";
  const fs::path ref = shared / "testdata/mediapipe_js_reference/business_person_waist_up.json";
  const fs::path model = fs::path(QM_SOURCE_DIR) / "models/hand_landmarker.task";
  if (!fs::exists(image) || !fs::exists(ref) || !fs::exists(model))
    GTEST_SKIP() << "needs ../shared/testdata and models/hand_landmarker.task";
  const cv::Mat photo = cv::imread(image.string());
  ASSERT_FALSE(photo.empty());
  const int W = photo.cols, H = photo.rows;
  std::ifstream in(ref);
  const ojson j = ojson::parse(in);

  WbPerson p = standing(W / 2.0, 100, 1200);
  const ojson& lm = j.at("pose").at("landmarks");
  for (int k = 0; k < 33; ++k) {
    const ojson& l = lm.at(static_cast<std::size_t>(MP_EMIT[static_cast<std::size_t>(k)]));
    // Reference landmarks are fractions of the image, while the scripted person is in pixels.
    // MP_EMIT gives the reference index for each emitted landmark k.
    p.lm(k) = {l.at("x").get<double>() * W, l.at("y").get<double>() * H};
  }
  // The solution's labels name the opposite hand on an unmirrored photo.
  for (const ojson& hand : j.at("hands").at("hands")) {
    const bool person_left = hand.at("handedness_label") == "Right";
    const int base = person_left ? LEFT_HAND_BASE : RIGHT_HAND_BASE;
    for (int i = 0; i < HAND_POINTS; ++i) {
      const ojson& l = hand.at("landmarks").at(static_cast<std::size_t>(i));
      p.px[static_cast<std::size_t>(base + i)] = {l.at("x").get<double>() * W,
                                                  l.at("y").get<double>() * H};
    }
    // Point 0 of a hand block is its wrist. Copying it over the body wrist makes both sources
    // agree on where the crop belongs.
    p.lm(person_left ? LEFT_WRIST : RIGHT_WRIST) = p.px[static_cast<std::size_t>(base)];
  }

  Rig rig(hands_on());
  rig.hand_factory = vision::tasks::default_hand_landmarker_factory();
  ASSERT_TRUE(rig.det->initialize());
  rig.model->last = pose_of({p});
  rig.det->update(photo, 1000);
  // The second cycle on the same photo is the one that runs the landmarker, using the body stored
  // by the first.
  rig.det->update(photo, 1033);
  const auto hands = rig.det->hands();
  ASSERT_EQ(hands->size(), 2u);
  for (const HandSide side : {HandSide::Left, HandSide::Right}) {
    const HandResult& hr = hands->at(side);
    ASSERT_TRUE(hr.landmarks) << to_text(side);
    const int base = side == HandSide::Left ? LEFT_HAND_BASE : RIGHT_HAND_BASE;
    const auto& wrist = p.px[static_cast<std::size_t>(base)];
    // Screen space: x mirrored.
    EXPECT_NEAR((*hr.landmarks)[0][0], 1.0 - wrist[0] / W, 0.03) << to_text(side);
    EXPECT_NEAR((*hr.landmarks)[0][1], wrist[1] / H, 0.03) << to_text(side);
  }
}

}  // namespace
}  // namespace edge
