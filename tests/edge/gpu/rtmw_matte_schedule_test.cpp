/*
 * Checks when the detector runs its matting model and what it reports about that work. Each test
 * drives a Rig whose clock is a plain number of seconds: it switches the mask, sets the time,
 * calls update or _note_matte, then reads the scripted matte's counters and matte_stats. Those
 * stats pair the number of mattes in the last second with the longest gap in milliseconds, and
 * they exist only while the mask is on. Log text is captured from the point where a LogCapture is
 * created, so its place in a test matters.
 */
#include <gtest/gtest.h>

#include "edge/gpu/rtmw_backend.h"
#include "tests/edge/gpu/rtmw_test_support.h"

namespace edge {
namespace {

using gpu_testing::LogCapture;
using rtmw_testing::frame;
using rtmw_testing::pose_of;
using rtmw_testing::Rig;
using rtmw_testing::rtmw_cfg;
using rtmw_testing::standing;

using Stats = std::optional<std::pair<int, double>>;

// The Rig lives on the heap because its factories and clock capture its address. EXPECT_TRUE is
// used since the ASSERT macros cannot return from a function with a result. The pose is set after
// initialize because rig->model is null until the model factory has run.
std::unique_ptr<Rig> loaded(ojson cfg = rtmw_cfg()) {
  auto rig = std::make_unique<Rig>(std::move(cfg));
  EXPECT_TRUE(rig->det->initialize());
  rig->model->last = pose_of({standing(640, 100, 560)});
  return rig;
}

TEST(MatteSwitch, OnOffOnBuildsTheModelOnceAndResetsItOnEveryTransition) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  LogCapture log("edge.rtmw_backend");
  // The result tells whether the state changed, not whether the mask is on, so turning it off
  // while it is already off gives false.
  EXPECT_FALSE(rig.det->set_segmentation(false));  // never had the mask
  EXPECT_TRUE(rig.det->set_segmentation(true));
  EXPECT_FALSE(rig.det->set_segmentation(true));
  EXPECT_TRUE(rig.det->set_segmentation(false));
  EXPECT_TRUE(rig.det->set_segmentation(true));
  EXPECT_EQ(rig.matte_log->built, 1);
  // One reset each for on, off and on; the two calls that changed nothing add none.
  EXPECT_EQ(rig.matte_log->resets, 3);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info|Body silhouette mask ON (Robust Video Matting)",
                                      "info|Body silhouette mask off (Robust Video Matting)",
                                      "info|Body silhouette mask ON (Robust Video Matting)"}));
}

TEST(MatteSwitch, AMattingModelThatDoesNotLoadLeavesTheMaskOffAndIsTriedAgain) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  rig.matte_log->load_ok = false;
  LogCapture log("edge.rtmw_backend");
  EXPECT_FALSE(rig.det->set_segmentation(true));
  EXPECT_FALSE(rig.det->segmentation_on());
  EXPECT_EQ(log.count("error|Body mask stays OFF: the matting model did not load (see above). "
                      "Body tracking is unaffected."),
            1u);
  rig.matte_log->load_ok = true;
  EXPECT_TRUE(rig.det->set_segmentation(true));
  // A model that failed to load is not kept: the second request builds another. After a successful
  // load, the same model is reused across switches.
  EXPECT_EQ(rig.matte_log->built, 2);
}

TEST(MatteSwitch, AskedAtInitializeTheMaskIsOnBeforeTheReadyLine) {
  Rig rig;
  LogCapture log("edge.rtmw_backend");
  ASSERT_TRUE(rig.det->initialize({}, true));
  EXPECT_TRUE(rig.det->segmentation_on());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "info|Body silhouette mask ON (Robust Video Matting)",
                "info|RTMW3D detector initialized (mode=balanced device=cuda hands=off)"}));
}

TEST(MatteSchedule, CadenceFollowsMatteIntervalFrames) {
  struct Case {
    ojson interval;
    std::vector<bool> masks;
  };
  // A null interval leaves the key out of the settings. Both that and 0 give a matte on every
  // frame, while 2 gives one on the second and fourth frames, so the first frame has no mask.
  const Case cases[] = {
      {ojson(), {true, true, true, true}},
      {0, {true, true, true, true}},
      {2, {false, true, false, true}},
  };
  for (const Case& c : cases) {
    ojson cfg = rtmw_cfg();
    if (!c.interval.is_null()) cfg["matte_interval_frames"] = c.interval;
    auto rig_rig = loaded(cfg);
    Rig& rig = *rig_rig;
    rig.det->set_segmentation(true);
    std::vector<bool> got;
    for (int i = 0; i < 4; ++i) {
      rig.now += 0.033;
      got.push_back(rig.det->update(frame(), 1000 + 33 * i).segmentation_mask != nullptr);
    }
    EXPECT_EQ(got, c.masks) << c.interval.dump();
    // The four updates span about 0.1 s, so every matte that ran is still inside the one-second
    // window.
    EXPECT_EQ(rig.det->matte_stats()->first, c.interval == 2 ? 2 : 4);
  }
}

TEST(MatteSchedule, SilhouetteOffRunsNoMatteAndReportsNone) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.det->update(frame(), 1000 + i).segmentation_mask);
  EXPECT_EQ(rig.matte_log->mattes, 0);
  EXPECT_EQ(rig.det->matte_stats(), Stats());
  rig.det->set_segmentation(true);
  // Switched on but not yet run reads as zero mattes and no gap, which differs from the empty
  // result while the mask is off.
  EXPECT_EQ(rig.det->matte_stats(), Stats({0, 0.0}));
}

TEST(MatteSchedule, CountsTheLastSecondAndTheLongestGapSinceAsked) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  rig.det->set_segmentation(true);
  // Mattes at 10.0, 10.1 and 10.5 leave gaps of 100 and 400 ms, so the longest is 400.
  for (double t : {0.0, 0.1, 0.5}) {
    rig.now = 10.0 + t;
    rig.det->_note_matte(true);
  }
  rig.det->_note_matte(false);  // a missing matte is no end of a gap
  rig.now = 10.6;
  const auto first = rig.det->matte_stats();
  EXPECT_EQ(first->first, 3);
  EXPECT_NEAR(first->second, 400.0, 1e-9);
  rig.now = 10.65;
  // Reading the stats restarts the longest gap but not the count: at 10.65 all three mattes are
  // still under a second old.
  EXPECT_EQ(rig.det->matte_stats(), Stats({3, 0.0}));

  auto edge_rig = loaded();
  Rig& edge = *edge_rig;
  edge.det->set_segmentation(true);
  edge.now = 10.0;
  edge.det->_note_matte(true);
  edge.now = 11.0;
  EXPECT_EQ(edge.det->matte_stats()->first, 1);  // exactly one second old still counts
  edge.det->_note_matte(true);
  const auto stats = edge.det->matte_stats();
  EXPECT_EQ(stats->first, 2);  // and is kept by a new matte
  EXPECT_DOUBLE_EQ(stats->second, 1000.0);
}

TEST(MatteSchedule, AFailedMatteIsLoggedPublishesNothingAndTheGapSpansIt) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  rig.det->set_segmentation(true);
  rig.now = 20.0;
  EXPECT_TRUE(rig.det->update(frame(), 1000).segmentation_mask);
  rig.matte_log->throw_next = true;
  LogCapture log("edge.rtmw_backend");
  rig.now = 20.1;
  EXPECT_FALSE(rig.det->update(frame(), 1100).segmentation_mask);
  EXPECT_EQ(log.count("error|Matte failed for this frame: matte broke"), 1u);
  rig.now = 20.2;
  EXPECT_TRUE(rig.det->update(frame(), 1200).segmentation_mask);
  // The failure at 20.1 does not end the gap, so it runs from 20.0 to 20.2, which is 200 ms.
  EXPECT_NEAR(rig.det->matte_stats()->second, 200.0, 1e-9);
}

TEST(MatteSchedule, SwitchingClearsTheRecordSoTheFirstMatteHasNoGap) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  rig.det->set_segmentation(true);
  rig.now = 30.0;
  rig.det->update(frame(), 1000);
  rig.det->set_segmentation(false);
  EXPECT_EQ(rig.det->matte_stats(), Stats());
  rig.det->set_segmentation(true);
  // Had the matte at 30.0 survived the switch, this one would report a gap of 5000 ms.
  rig.now = 35.0;
  rig.det->update(frame(), 1033);
  EXPECT_EQ(rig.det->matte_stats(), Stats({1, 0.0}));
}

TEST(MatteSchedule, ANoPersonCycleStillPublishesItsMatte) {
  auto rig_rig = loaded();
  Rig& rig = *rig_rig;
  rig.det->set_segmentation(true);
  // The detector finds no box and the pose model returns nobody, so neither route can supply a
  // person.
  rig.model->on_detect = [] { return std::nullopt; };
  rig.model->last = pose_of({});
  const BodyResult r = rig.det->update(frame(), 1000);
  EXPECT_FALSE(r.detected_this_frame);
  ASSERT_TRUE(r.segmentation_mask);
  EXPECT_EQ(r.segmentation_mask->size(), cv::Size(1280, 720));
}

}  // namespace
}  // namespace edge
