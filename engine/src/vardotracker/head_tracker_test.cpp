// The head tracker: its parameters, the frame step with the detection thread
// driven by detector stubs (every interleaving forced by events), detections
// applied through the frame history, head merging, the lost-head check,
// feedback, and tracking by points on drawn textures.
#include "vardotracker/head_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fda_detector_stubs.h"
#include "head_tracker_test_access.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace head_tracker_test {

using namespace vardotracker;
using engine_testing::StubFaceDetector;
using Internals = vardotracker::HeadTrackerInternals;
using Object = vud::detector::FaceDetector::Object;

using engine_testing::frameOf;
using engine_testing::headAt;
using engine_testing::shifted;
using engine_testing::texture;
using engine_testing::turned;

// Keeps the order of the heads, so a comparison with a list of ids also checks that erasing did
// not reorder them.
std::vector<int> idsOf(const std::vector<FaceHead>& heads) {
  std::vector<int> ids;
  for (const auto& h : heads) ids.push_back(h.getID());
  return ids;
}

using engine_testing::difference;
// A tracker with a stub detector, the mask off (the stub records it).
struct Rig {
  // The stub replaces whatever detector the parameters carried. No tracker exists yet, so a test
  // can still fill the stub's script or action before the detection thread can reach it.
  explicit Rig(TrackerParams p = {}, bool gated = false)
      : stub(std::make_shared<StubFaceDetector>()) {
    stub->gated = gated;
    p.faceDetector = stub;
    params = p;
  }
  // The first head gets the id after idStart: 7 for a start of 6, and 0 for the default of -1. A
  // second call replaces the earlier tracker.
  HeadTracker& make(int idStart = -1) {
    tracker = std::make_unique<HeadTracker>(params, idStart);
    return *tracker;
  }
  // A tracker that has seen `frame` and requested a detection on it once the
  // thread was idle; returns when that detection has started.
  HeadTracker& requested(const imaget::ImageT::Ptr& frame) {
    // The first update never requests a detection, so it takes a second one, made after the thread
    // is idle. With a gated stub the detection is still held when this returns.
    HeadTracker& t = make();
    t.update(frame, nullptr);
    HeadTrackerInternals::waitIdle(t);
    t.update(frame, nullptr);
    stub->waitStarted(1);
    return t;
  }
  // Releases whatever the gate still holds, so the tracker can end.
  ~Rig() {
    // The releases must come before the reset: destroying the tracker waits for a running
    // detection, and one still held by the gate would block it for good.
    if (stub->gated)
      for (int i = 0; i < 64; ++i) stub->release();
    tracker.reset();
  }
  TrackerParams params;
  std::shared_ptr<StubFaceDetector> stub;
  std::unique_ptr<HeadTracker> tracker;
};

// The longer side of 160 gives a largest move of 160 · 0.09375 = 15 pixels. The box (40, 20, 80,
// 80) used in many tests is centred in this frame, at (80, 60).
const cv::Size kSmall(160, 120);

// --- Parameters ---------------------------------------------------------------

cv::FileStorage storage(const std::string& yaml) {
  // The MEMORY flag makes the first argument the text itself instead of a file name. The header
  // line lets OpenCV recognise the text as YAML.
  return cv::FileStorage("%YAML:1.0\n" + yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

// Later tests lean on these values without setting them: the lost-head test on 2 s and 10 frames,
// the comparator test on 2 failures, the search region test on the move factor.
TEST(VarDoTrackerParams, Defaults) {
  const TrackerParams p;
  EXPECT_EQ(p.trackingMethod, 0);
  EXPECT_EQ(p.lostCheckMethod, 0);
  EXPECT_EQ(p.detectionHistoryStep, 1);
  EXPECT_EQ(p.detectionHistorySize, 10);
  EXPECT_TRUE(p.useMovementMask);
  EXPECT_EQ(p.moveDetectionThreshold, 8);
  EXPECT_EQ(p.minHeadSize, 25);
  EXPECT_FLOAT_EQ(p.maxMoveFactor, 0.09375f);
  EXPECT_FLOAT_EQ(p.searchFactor, 1.0f);
  EXPECT_FLOAT_EQ(p.maxHistogramMismatchTime, 1.0f);
  EXPECT_EQ(p.maxComparatorFailures, 2);
  EXPECT_FLOAT_EQ(p.maxOcclusionTimeWait, 2.0f);
  EXPECT_FALSE(p.offlineWork || p.holdHeads || p.synchronousDetection);
  EXPECT_EQ(p.maxHistogramMismatchCount, 10);
  EXPECT_EQ(p.maxOcclusionCountWait, 10);
}

TEST(VarDoTrackerParams, FillForBothBuilders) {
  // Each value differs from its default, so a key that is read shows up in the result and a key
  // that is ignored leaves the default standing. For example, scale_factor is 1.3 here against a
  // default of 1.2.
  const std::string common =
      "min_size: 30\nmax_size: 300\nmin_neighbors: 4\nmin_detection_period: 0.5\n"
      "max_detection_period: 7\nmove_detection_threshold: 12\nmax_occlusion_time_wait: 3.5\n"
      "max_occlusion_count_wait: 40\nscale_factor: 1.3\nlbf_original_size: 24\n";
  auto detector = std::make_shared<StubFaceDetector>();
  {
    SCOPED_TRACE("capturer: lbf_threshold taken when present, even 0; video worker keys unread");
    const cv::FileStorage file = storage(common +
                                         "lbf_threshold: 0\n"
                                         "tracking_offline_work_i_e_dont_use_time: 1\n");
    const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    const TrackerParams p = fillTrackerParams(config, detector, false);
    EXPECT_EQ(p.trackingMethod, 3);
    EXPECT_EQ(p.lostCheckMethod, 0);
    EXPECT_EQ(p.faceDetector, detector);
    EXPECT_EQ(p.detectParams.min_size, cv::Size(30, 30));
    EXPECT_EQ(p.detectParams.max_size, cv::Size(300, 300));
    EXPECT_EQ(p.detectParams.min_neighbors, 4);
    // Zero is a real threshold for this builder. The video worker case below gives the same key
    // and value and ends with 0.995.
    EXPECT_FLOAT_EQ(p.detectParams.threshold, 0.0f);
    EXPECT_FLOAT_EQ(p.detectParams.scale_factor, 1.2f) << "not the capturer's key";
    EXPECT_EQ(p.detectParams.original_size, cv::Size(22, 22)) << "not the capturer's key";
    EXPECT_FLOAT_EQ(p.minDetectionPeriod, 0.5f);
    EXPECT_EQ(p.maxDetectionPeriod, 7);
    EXPECT_EQ(p.moveDetectionThreshold, 12);
    // Neither the default of 25 nor the configured min_size of 30: the minimal head size is set by
    // the fill function itself.
    EXPECT_EQ(p.minHeadSize, 22);
    EXPECT_FALSE(p.offlineWork);
    EXPECT_FLOAT_EQ(p.maxOcclusionTimeWait, 3.5f);
    // The file says 40, but this builder leaves the count at its default and takes only the time
    // limit.
    EXPECT_EQ(p.maxOcclusionCountWait, 10);
  }
  {
    SCOPED_TRACE("capturer without lbf_threshold keeps the default");
    const cv::FileStorage file = storage(common);
    const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    EXPECT_FLOAT_EQ(fillTrackerParams(config, detector, false).detectParams.threshold, 0.995f);
  }
  {
    SCOPED_TRACE("video worker, online: threshold only above 0, time wait read");
    const cv::FileStorage file = storage(common + "lbf_threshold: 0\n");
    const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    const TrackerParams p = fillTrackerParams(config, detector, true);
    EXPECT_EQ(p.lostCheckMethod, 2);
    EXPECT_FLOAT_EQ(p.detectParams.threshold, 0.995f);
    EXPECT_FLOAT_EQ(p.detectParams.scale_factor, 1.3f);
    EXPECT_EQ(p.detectParams.original_size, cv::Size(24, 24));
    EXPECT_FALSE(p.offlineWork);
    EXPECT_FLOAT_EQ(p.maxOcclusionTimeWait, 3.5f);
    EXPECT_EQ(p.maxOcclusionCountWait, 10);
  }
  {
    SCOPED_TRACE("video worker, offline: the count wait replaces the time wait");
    const cv::FileStorage file = storage(common +
                                         "lbf_threshold: 0.9\n"
                                         "tracking_offline_work_i_e_dont_use_time: 1\n");
    const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    const TrackerParams p = fillTrackerParams(config, detector, true);
    EXPECT_FLOAT_EQ(p.detectParams.threshold, 0.9f);
    EXPECT_TRUE(p.offlineWork);
    // The file still holds 3.5, yet offline work leaves the time limit at its default and takes
    // the count of 40 instead. The online case above does the reverse.
    EXPECT_FLOAT_EQ(p.maxOcclusionTimeWait, 2.0f);
    EXPECT_EQ(p.maxOcclusionCountWait, 40);
  }
}

// --- Lifecycle and hand-over -----------------------------------------------------

TEST(VarDoTrackerHeadTracker, FirstFrameTracksNothingAndTheMethodIsChosen) {
  Rig rig;
  HeadTracker& t = rig.make();
  t.update(frameOf(texture(kSmall)), nullptr);
  // Three stale entries in each output show that getHeads replaces the contents; empty vectors
  // would pass even if it wrote nothing.
  std::vector<cv::RotatedRect> rects(3);
  std::vector<int> ids(3);
  std::vector<bool> lost(3);
  std::vector<vud::fitter::VudKeyPoints> points(3);
  t.getHeads(&rects, &ids, &lost, &points);
  EXPECT_TRUE(rects.empty() && ids.empty() && lost.empty() && points.empty());
  // Destroying the tracker ends its thread, so the count read next is final and cannot miss a
  // detection that starts late.
  rig.tracker.reset();
  EXPECT_EQ(rig.stub->started(), 0) << "no detection on the first frame";

  // The chosen method is compared as a member pointer, without running a frame. Numbers outside 0
  // to 3 do not fail but fall back to tracking by points.
  struct Case {
    int method;
    Internals::TrackMethod chosen;
    const char* why;
  };
  const Case cases[] = {
      {0, Internals::lk(), "points"},           {1, Internals::colorPattern(), "colour pattern"},
      {2, Internals::hybrid(), "hybrid"},       {3, Internals::hybridKalman(), "hybrid Kalman"},
      {-1, Internals::lk(), "below the range"}, {4, Internals::lk(), "above the range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrackerParams p;
    p.trackingMethod = c.method;
    p.synchronousDetection = true;
    const HeadTracker tracker(p, -1);
    EXPECT_TRUE(Internals::method(tracker) == c.chosen);
  }
}

TEST(VarDoTrackerHeadTracker, RequestsOnEveryIdleFrameWithBothPeriodsZero) {
  Rig rig;
  HeadTracker& t = rig.make();
  const cv::Mat image = texture(kSmall);
  t.update(frameOf(image), nullptr);
  for (int k = 1; k <= 5; ++k) {
    // An update that finds the thread busy makes no request. Waiting first makes each of the five
    // updates count, and the update before the loop adds none, so the total is exactly 5.
    Internals::waitIdle(t);
    t.update(frameOf(image), nullptr);
    rig.stub->waitStarted(k);
  }
  rig.tracker.reset();
  EXPECT_EQ(rig.stub->started(), 5);
  EXPECT_EQ(rig.stub->maskSize(0), cv::Size()) << "the first mask starts the reference";
  EXPECT_NE(rig.stub->maskSize(1), cv::Size()) << "then the motion mask";
}

TEST(VarDoTrackerHeadTracker, WaitsForTheDetectionAfterMaxDetectionPeriodFrames) {
  TrackerParams p;
  p.maxDetectionPeriod = 5;
  Rig rig(p, true);
  const auto frame = frameOf(texture(kSmall));
  HeadTracker& t = rig.requested(frame);
  // The detection is held by the gate all this time, so an update that waited too early would hang
  // the test here instead of failing an expectation.
  for (int k = 1; k < 5; ++k) t.update(frame, nullptr);  // frames 1 … 4 after it run on

  std::atomic<bool> released{false};
  std::atomic<bool> returnedEarly{false};
  std::chrono::steady_clock::time_point returned;
  // The fifth update blocks until the detection ends, so it needs its own thread while this one
  // opens the gate. The plain time point it writes is read only after the join.
  std::thread fifth([&] {
    t.update(frame, nullptr);
    returnedEarly = !released;
    returned = std::chrono::steady_clock::now();
  });
  // The flag must be set before the gate opens. In the other order the update could return
  // properly and still find the flag false, which would count as an early return.
  released = true;
  const auto release = std::chrono::steady_clock::now();
  rig.stub->release();
  fifth.join();
  EXPECT_FALSE(returnedEarly) << "the fifth frame after the request waits for the detection";
  // Not a measurement: a polling wait would take its 2 s period.
  EXPECT_LT(returned - release, std::chrono::milliseconds(1000));
  rig.stub->waitStarted(2);  // the waiting frame requests the next detection
}

TEST(VarDoTrackerHeadTracker, HistoryKeepsStepFramesAndThinsEvenly) {
  struct Case {
    int step;
    int size;
    int frames;  // updates after the request
    std::vector<int> ids;
    const char* why;
  };
  // An empty id list means that only the length and the two ends are checked. The first case makes
  // ids 0 to 7 and keeps the multiples of 3.
  const Case cases[] = {
      {3, 10, 8, {0, 3, 6}, "every third frame"},
      {0, 10, 8, {0}, "step 0: only the detected frame"},
      {1, 2, 5, {0, 2, 3, 4}, "ids 0 … 4 over a maximum of 4: id 1 has the closest neighbours"},
      {1, 10, 30, {}, "never more than 12"},
  };
  // All updates get the same picture, since only the bookkeeping of frame ids matters here. The
  // gate keeps the first detection running, so no result uses up the history in between.
  const auto frame = frameOf(texture(kSmall));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrackerParams p;
    p.detectionHistoryStep = c.step;
    p.detectionHistorySize = c.size;
    Rig rig(p, true);
    HeadTracker& t = rig.make();
    t.update(frame, nullptr);
    Internals::waitIdle(t);
    for (int k = 0; k < c.frames; ++k) {
      t.update(frame, nullptr);
      // Checked after every update, because the limit of size plus two must hold at each moment
      // and not only once the run is over. A size of 10 thus allows 12 entries.
      ASSERT_LE(Internals::historyIds(t).size(), static_cast<size_t>(c.size + 2));
    }
    EXPECT_EQ(Internals::historyIds(t).front(), 0);
    if (!c.ids.empty()) {
      EXPECT_EQ(Internals::historyIds(t), c.ids);
    }
    // The newest kept id is the last multiple of the step: 8 updates with step 3 give (8 - 1) / 3
    // · 3 = 6. Step 0 is split off because it would divide by zero.
    EXPECT_EQ(Internals::historyIds(t).back(), c.step == 0 ? 0 : (c.frames - 1) / c.step * c.step);
  }
}

TEST(VarDoTrackerHeadTracker, HistorySizeBelowZeroFailsOnTheFirstKeptFrame) {
  TrackerParams p;
  // With two added to the size, -1 gives a maximum of 1, just under the 2 that the tracker
  // asserts. A size of 0 would still pass.
  p.detectionHistorySize = -1;
  Rig rig(p);
  HeadTracker& t = rig.make();
  const auto frame = frameOf(texture(kSmall));
  // The first update keeps no frame for a detection, so the bad size goes unnoticed until the next
  // one. The error then reaches the caller of update.
  t.update(frame, nullptr);
  try {
    t.update(frame, nullptr);
    FAIL() << "no failure";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u);
    EXPECT_STREQ(e.what(),
                 "Error 'bjAssertion 'detectionHistoryMaxSize >= 2' failed, error code: "
                 "0x00000000.', error code: 0x00000000.");
  }
}

TEST(VarDoTrackerHeadTracker, SynchronousModeDetectsOnlyWithoutHeads) {
  TrackerParams p;
  p.synchronousDetection = true;
  // Method 2 does not drop a visible head for its looks, so the head can only disappear through
  // tracking or through the explicit deletion below.
  p.lostCheckMethod = 2;
  Rig rig(p);
  rig.stub->script.assign(3, {Object(cv::Rect(40, 20, 80, 80))});
  // Starting from 6 makes the first head 7, which tells an id taken from the counter apart from a
  // default of zero.
  HeadTracker& t = rig.make(6);
  const cv::Mat image = texture(kSmall);
  t.update(frameOf(image), nullptr);
  EXPECT_EQ(rig.stub->started(), 0);
  t.update(frameOf(image), nullptr);
  EXPECT_EQ(rig.stub->started(), 1);
  std::vector<int> ids;
  t.getHeads(nullptr, &ids, nullptr, nullptr);
  EXPECT_EQ(ids, std::vector<int>{7}) << "applied at once";
  t.update(frameOf(shifted(image, 2, 0)), nullptr);
  EXPECT_EQ(rig.stub->started(), 1) << "a tracked head: no detection";
  // With its only head gone, the tracker detects again within the next update. The new head gets
  // 8, because the deleted 7 is not given out a second time.
  t.deleteFace(7);
  t.update(frameOf(shifted(image, 4, 0)), nullptr);
  EXPECT_EQ(rig.stub->started(), 2);
  t.getHeads(nullptr, &ids, nullptr, nullptr);
  EXPECT_EQ(ids, std::vector<int>{8});
}

TEST(VarDoTrackerHeadTracker, ResultsApplyBeforeTheFrameIsTracked) {
  TrackerParams p;
  p.lostCheckMethod = 2;
  Rig rig(p, true);
  const cv::Rect box(40, 20, 80, 80);
  rig.stub->script = {{Object(box)}};
  // The detection runs on this unshifted picture, while its result is applied on a frame shifted
  // by 4 pixels. Were the result applied after tracking, the centre would stay at 80 instead of
  // 84.
  const cv::Mat image = texture(kSmall);
  HeadTracker& t = rig.requested(frameOf(image));
  rig.stub->release();
  // Without this wait the update could run before the result is ready, and the outcome would
  // depend on thread timing.
  Internals::waitIdle(t);
  t.update(frameOf(shifted(image, 4, 0)), nullptr);

  std::vector<cv::RotatedRect> rects;
  std::vector<int> ids;
  t.getHeads(&rects, &ids, nullptr, nullptr);
  ASSERT_EQ(ids, std::vector<int>{0});
  EXPECT_NEAR(rects[0].center.x, 80 + 4, 1) << "tracked onto the current frame";
  EXPECT_NEAR(rects[0].center.y, 60, 1);
  std::vector<int> ages;
  t.getHeadsFromDetection(&ages, nullptr, &ids, nullptr);
  // The head is reported for the detected frame, which lies one update behind the current one.
  EXPECT_EQ(ages, std::vector<int>{1});
  EXPECT_EQ(ids, std::vector<int>{0});
}

// The bounding box of the pixels of one colour, empty when there are none.
cv::Rect pixelsOf(const cv::Mat& image, cv::Vec3b colour) {
  cv::Mat mask;
  // Equal lower and upper bounds accept only the exact colour, so a pixel that differs by one in
  // any channel is left out.
  cv::inRange(image, cv::Scalar(colour), cv::Scalar(colour), mask);
  return cv::boundingRect(mask);
}

TEST(VarDoTrackerHeadTracker, DebugRectanglesShrinkByFourPixelsPerUpdate) {
  TrackerParams p;
  p.drawDetections = true;
  p.minDetectionPeriod = 10;  // seconds
  Rig rig(p, true);
  rig.stub->script = {{Object(cv::Rect(50, 50, 10, 10))}};
  const auto frame = frameOf(texture(kSmall));
  HeadTracker& t = rig.requested(frame);
  // A clock that stands still before the request's tick: no further request.
  t.setClockForTesting({[] { return int64_t{0}; }, 1000.0});
  rig.stub->release();
  Internals::waitIdle(t);
  // 10, 6 and 2 pixels wide; thickness 3 adds 2 pixels on every side.
  const std::vector<cv::Rect> drawn = {{48, 48, 14, 14}, {50, 50, 10, 10}, {52, 52, 6, 6}, {}, {}};
  for (size_t k = 0; k < drawn.size(); ++k) {
    SCOPED_TRACE(k);
    // A new black picture for each update, otherwise the larger rectangle of the update before
    // would still be found.
    cv::Mat debug(kSmall, CV_8UC3, cv::Scalar::all(0));
    t.update(frame, &debug);
    EXPECT_EQ(pixelsOf(debug, {128, 128, 128}), drawn[k]);
  }
  EXPECT_EQ(rig.stub->started(), 1);
}

TEST(VarDoTrackerHeadTracker, SearchRectangleAndBufferSlots) {
  // Converting to FreeRect and back adds one pixel to each side length: 6 by 4 becomes 7 by 5. The
  // expected search rectangles below start from this larger size.
  const FreeRect r(cv::Rect(10, 20, 6, 4));
  ASSERT_EQ(static_cast<cv::Rect>(r), cv::Rect(10, 20, 7, 5));
  FaceHead head = headAt(0, r);
  EXPECT_EQ(HeadTracker::getRectForSearch(head, 3, false, true), cv::Rect(10, 19, 8, 8));
  // A margin of 3 on every side: x is 10 - 3 = 7, y is 20 - 3 = 17, the width 7 + 6 = 13 and the
  // height 5 + 6 = 11.
  EXPECT_EQ(HeadTracker::getRectForSearch(head, 3, false, false), cv::Rect(7, 17, 13, 11));
  // The third column holds the shift, here 20 pixels to the right. Joined with the unmoved
  // rectangle, the width becomes 7 + 20 = 27.
  head.move = cv::Mat_<float>(cv::Matx33f(1, 0, 20, 0, 1, 0, 0, 0, 1));
  EXPECT_EQ(HeadTracker::getRectForSearch(head, 0, true, false), cv::Rect(10, 20, 27, 5))
      << "joined with the rectangle moved by the last motion";

  TrackerParams p;
  p.synchronousDetection = true;
  HeadTracker t(p, -1);
  EXPECT_TRUE(t.onceAlloc(-1, {640, 480}).empty());
  // Asking for slot 2 first makes slots 0 and 1 exist as well, still empty. The returned matrix
  // shares its pixels with the slot, so the value written below is seen by the next call.
  cv::Mat slot = t.onceAlloc(2, {640, 480});
  EXPECT_EQ(slot.rows, 480);
  EXPECT_EQ(slot.cols, 640);
  EXPECT_EQ(slot.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(slot), 0);
  slot.setTo(5);
  EXPECT_EQ(t.onceAlloc(2, {640, 480}).at<unsigned char>(0, 0), 5) << "the same buffer again";
  EXPECT_EQ(t.onceAlloc(0, {4, 4}).rows, 4) << "slot 0 was made empty";
  // 640 · 0.09375 = 60, taken from the longer side.
  EXPECT_EQ(t.getMaxMoveDistance({640, 480}), 60);
}

TEST(VarDoTrackerHeadTracker, BaseAngleChangedDuringADetectionReachesTheNext) {
  Rig rig({}, true);
  const auto frame = frameOf(texture(kSmall));
  HeadTracker& t = rig.requested(frame);
  // The detection already running got its parameters when it was requested, so it keeps angle 0
  // and only the next request carries 2.
  t.changeBaseAngle(2);
  rig.stub->release();
  Internals::waitIdle(t);
  t.update(frame, nullptr);
  rig.stub->waitStarted(2);
  EXPECT_EQ(rig.stub->params(0).base_angle, 0);
  EXPECT_EQ(rig.stub->params(1).base_angle, 2);
}

TEST(VarDoTrackerHeadTracker, DestructionWaitsForTheHeldDetection) {
  Rig rig({}, true);
  const auto frame = frameOf(texture(kSmall));
  rig.requested(frame);
  std::atomic<bool> destroyed{false};
  // The reset blocks while the gate holds the detection, so it runs on a second thread and this
  // one can release it. Joining before the release would deadlock.
  std::thread destroyer([&] {
    rig.tracker.reset();
    destroyed = true;
  });
  rig.stub->release();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(rig.stub->started(), 1);
}

TEST(VarDoTrackerHeadTracker, DetectionFailuresGoToTheConsoleAndAreCounted) {
  const std::string line = "detection thread exception!";
  const std::string blank(10, '\n');
  {
    SCOPED_TRACE("standard exception");
    Rig rig;
    // Only the first detection throws. The second one must then succeed and leave the failure
    // count at 1, which shows that the thread outlives an exception.
    rig.stub->act = [](int n) {
      if (n == 0) throw std::runtime_error("boom");
    };
    HeadTracker& t = rig.make();
    const auto frame = frameOf(texture(kSmall));
    t.update(frame, nullptr);
    Internals::waitIdle(t);
    // Capturing begins once the thread is idle and ends after it is idle again, so the text holds
    // all that the failed detection printed and nothing from before.
    testing::internal::CaptureStdout();
    t.update(frame, nullptr);
    rig.stub->waitStarted(1);
    Internals::waitIdle(t);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string each = line + ": 'boom'\n";
    // Ten newlines, the message three times, then ten newlines again.
    EXPECT_EQ(out, blank + each + each + each + blank);
    EXPECT_EQ(t.detectionFailures().count, 1);
    EXPECT_EQ(t.detectionFailures().lastText, "boom");
    t.update(frame, nullptr);  // tracking goes on, and so does detection
    rig.stub->waitStarted(2);
    Internals::waitIdle(t);
    EXPECT_EQ(t.detectionFailures().count, 1);
  }
  {
    SCOPED_TRACE("non-standard exception");
    Rig rig;
    // An int is not derived from std::exception, so it can only be caught by a handler for
    // everything, and there is no text to take from it.
    rig.stub->act = [](int) { throw 42; };
    HeadTracker& t = rig.make();
    const auto frame = frameOf(texture(kSmall));
    t.update(frame, nullptr);
    Internals::waitIdle(t);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    t.update(frame, nullptr);
    rig.stub->waitStarted(1);
    Internals::waitIdle(t);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, blank + line + "\n" + blank);
    EXPECT_EQ(err, line + "\n" + line + "\n") << "standard error and std::clog";
    EXPECT_EQ(t.detectionFailures().count, 1);
    EXPECT_EQ(t.detectionFailures().lastText, "non-standard exception");
  }
}

TEST(VarDoTrackerHeadTracker, FrameSizeChangeStartsOverAndIdsGoOn) {
  TrackerParams p;
  p.lostCheckMethod = 2;
  Rig rig(p, true);
  // One scripted result per detection: the first is applied, the second is dropped because the
  // frame size changes, the third is applied on the new size.
  rig.stub->script = {{Object(cv::Rect(40, 20, 80, 80))},
                      {Object(cv::Rect(40, 20, 80, 80))},
                      {Object(cv::Rect(60, 40, 80, 80))}};
  const cv::Mat small = texture(kSmall);
  const cv::Mat large = texture({200, 160}, 9);
  // A head from the first detection.
  HeadTracker& t = rig.requested(frameOf(small));
  rig.stub->release();
  Internals::waitIdle(t);
  t.update(frameOf(small), nullptr);  // applies the first, requests the second
  std::vector<int> ids;
  t.getHeads(nullptr, &ids, nullptr, nullptr);
  ASSERT_EQ(ids, std::vector<int>{0});
  rig.stub->waitStarted(2);

  // The size changes while the second detection, on a small frame, runs.
  t.update(frameOf(large), nullptr);
  // The heads, the frame history and the heads kept for the detection must all be emptied, since
  // their coordinates and pictures belong to the old size.
  t.getHeads(nullptr, &ids, nullptr, nullptr);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(Internals::historyIds(t).empty());
  EXPECT_TRUE(Internals::headsAtDetection(t).empty());
  rig.stub->release();
  Internals::waitIdle(t);
  t.update(frameOf(large), nullptr);  // drops the second, requests the third
  t.getHeads(nullptr, &ids, nullptr, nullptr);
  EXPECT_TRUE(ids.empty()) << "a detection of the old size is not applied";
  rig.stub->waitStarted(3);
  rig.stub->release();
  Internals::waitIdle(t);
  t.update(frameOf(large), nullptr);
  t.getHeads(nullptr, &ids, nullptr, nullptr);
  // The dropped detection used up no id, and the counter was not reset with the size, so the next
  // head after 0 is 1.
  EXPECT_EQ(ids, std::vector<int>{1});
}

// --- Applying detections and cleaning heads --------------------------------------

// A synchronous tracker whose state the tests set directly.
HeadTracker plainTracker(TrackerParams p = {}) {
  // Set whatever the caller passed, so that no detection thread changes the state while a test
  // reads or writes it. The ids start at 0.
  p.synchronousDetection = true;
  return HeadTracker(p, -1);
}

TEST(VarDoTrackerDetections, MatchingMovesTheHeadOrAddsANewOne) {
  // A width of 100 turns shares into pixels: a detection shifted by 0.35 starts at 135 and covers
  // 65 % of this rectangle.
  const FreeRect atDetection(cv::Rect(100, 100, 100, 100));
  const cv::Point2f motion(10, 0);  // of the head since the detected frame
  struct Case {
    float shift;  // of the detection to the right, share of the width
    bool headTracked;
    const char* result;  // "moved", "blended", "kept", "new"
    const char* why;
  };
  // In the first case the detection at 135 is carried 10 further to 145 and replaces the head at
  // 110. In the second it goes from 110 to 120 and is blended 7:1, giving (7 · 110 + 120) / 8 =
  // 111.25.
  const Case cases[] = {
      {0.35f, true, "moved", "65 % inside: replaces the rectangle"},
      {0.10f, true, "blended", "90 % inside: both shares above 0.7, blended 7:1"},
      {0.40f, true, "kept", "exactly 60 %: no match, already followed"},
      {0.35f, false, "kept", "its head was deleted, both overlaps at least 0.5"},
      {0.55f, false, "new", "its head was deleted, overlaps of 0.45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrackerParams p;
    HeadTracker t(plainTracker(p));
    Internals::headsAtDetection(t) = {headAt(0, atDetection)};
    FreeRect now = atDetection;
    now.move(motion.x, motion.y);
    // For a deleted head the list holds an unrelated one far away, which the detection cannot
    // overlap. Id 9 was set by hand and does not advance the id counter.
    if (c.headTracked)
      Internals::heads(t) = {headAt(0, now)};
    else
      Internals::heads(t) = {headAt(9, FreeRect(cv::Rect(400, 400, 50, 50)))};
    FreeRect d = atDetection;
    d.move(c.shift * 100, 0);
    // The cases depend on this premise: the share inside must really be one minus the shift, or
    // they would test other branches than they name.
    ASSERT_NEAR(atDetection.containsFactor(d), 1 - c.shift, 1e-4);
    Internals::apply(t, {d});

    FreeRect moved = d;
    moved.move(motion.x, motion.y);
    const auto& heads = Internals::heads(t);
    const std::string result = c.result;
    if (result == "new") {
      ASSERT_EQ(heads.size(), 2u);
      EXPECT_EQ(heads[1].getID(), 0) << "the first id of the counter";
      // No followed head lends it a motion, so the new head stays where it was detected, without
      // the 10 pixels added to a matched one.
      EXPECT_LT(difference(heads[1].rect, d), 1e-4);
      continue;
    }
    ASSERT_EQ(heads.size(), 1u);
    // The result named kept stands for two things: a followed head that stays at its current
    // place, or the unrelated head when the detection adds nothing.
    const FreeRect expected = result == "moved"     ? moved
                              : result == "blended" ? combineFreeRects(now, moved, 7, 1)
                              : c.headTracked       ? now
                                                    : FreeRect(cv::Rect(400, 400, 50, 50));
    EXPECT_LT(difference(heads[0].rect, expected), 1e-3);
  }
}

TEST(VarDoTrackerDetections, MovedDetectionTakesTheHeadsTurnBelowThirtyDegrees) {
  // The head has turned about its centre since the upright detected frame;
  // the detection, carried by that turn, lies exactly on the head.
  const cv::Point2f centre(200, 200);
  const FreeRect upright = turned(centre, 100, 100, 0);
  struct Case {
    float degrees;
    float resultDegrees;
    const char* why;
  };
  // Carried by the head's turn, the detection lies at 20 degrees and is turned by 20 again to 40;
  // the blend gives (7 · 20 + 40) / 8 = 22.5. At 40 degrees that second turn is left out and both
  // are equal.
  const Case cases[] = {
      {20, 22.5f, "turned 20 degrees more, then blended 7:1 into the head"},
      {40, 40, "not turned again: blended into the head it equals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HeadTracker t(plainTracker());
    const FreeRect head = turned(centre, 100, 100, c.degrees * static_cast<float>(CV_PI) / 180);
    Internals::headsAtDetection(t) = {headAt(0, upright)};
    Internals::heads(t) = {headAt(0, head)};
    Internals::apply(t, {upright});
    ASSERT_EQ(Internals::heads(t).size(), 1u);
    EXPECT_NEAR(static_cast<cv::RotatedRect>(Internals::heads(t)[0].rect).angle, c.resultDegrees,
                0.5);
  }
}

TEST(VarDoTrackerDetections, OverlappingHeadsMergeOrOneIsRemoved) {
  struct Case {
    cv::Rect i;
    cv::Rect j;
    std::vector<int> ids;
    const char* why;
  };
  // The shares come from the overlap in x. In the second case it is 60 pixels, which is 60 of 100
  // for i but 60 of 200 for j, so the head that lies further inside the other one goes.
  const Case cases[] = {
      {{0, 0, 100, 100}, {55, 0, 100, 100}, {1}, "0.45 and 0.45: merged, the smaller id kept"},
      {{0, 0, 100, 100}, {40, 0, 200, 100}, {2}, "0.6 of i inside j, 0.3 of j inside i: i goes"},
      {{40, 0, 200, 100}, {0, 0, 100, 100}, {1}, "0.3 and 0.6: j goes"},
      {{0, 0, 100, 100}, {70, 0, 100, 100}, {1, 2}, "0.3 and 0.3: both stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HeadTracker t(plainTracker());
    Internals::heads(t) = {headAt(1, FreeRect(c.i)), headAt(2, FreeRect(c.j))};
    const auto pairs = Internals::checkAllHeads(t);
    EXPECT_EQ(idsOf(Internals::heads(t)), c.ids);
    // Two cases end with id 1 alone, but only the first is a merge; the left edge of i at 0 tells
    // them apart. A merge reports the vanished id and then the kept one, a plain removal reports
    // nothing.
    if (c.ids == std::vector<int>{1} && c.i.x == 0) {
      EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{2, 1}}));
      EXPECT_LT(difference(Internals::heads(t)[0].rect,
                           combineFreeRects(FreeRect(c.i), FreeRect(c.j), 1, 1)),
                1e-4);
    } else {
      EXPECT_TRUE(pairs.empty());
    }
  }
  {
    SCOPED_TRACE("a lost head takes no part");
    HeadTracker t(plainTracker());
    Internals::heads(t) = {headAt(1, FreeRect(cv::Rect(0, 0, 100, 100))),
                           headAt(2, FreeRect(cv::Rect(0, 0, 100, 100)))};
    // One occluded frame is enough to count as lost. The two rectangles are identical, so visible
    // heads would have been merged here.
    Internals::heads(t)[1].occludedFrames = 1;
    Internals::checkAllHeads(t);
    EXPECT_EQ(idsOf(Internals::heads(t)), (std::vector<int>{1, 2}));
  }
  {
    SCOPED_TRACE("a degenerate head does not remove its neighbour");
    // Both orders are tried, because the two heads of a pair are compared in different roles.
    for (bool degenerateFirst : {true, false}) {
      HeadTracker t(plainTracker());
      // The first two columns stay zero, so width and height collapse and the whole rectangle is
      // the point (50, 50) inside the neighbour. Its area is zero, so a share of that area has no
      // usable value.
      cv::Mat_<float> point = cv::Mat_<float>::zeros(3, 3);
      point(0, 2) = 50;
      point(1, 2) = 50;
      point(2, 2) = 1;
      const FaceHead degenerate = headAt(1, FreeRect(point));
      const FaceHead neighbour = headAt(2, FreeRect(cv::Rect(0, 0, 100, 100)));
      Internals::heads(t) = degenerateFirst ? std::vector<FaceHead>{degenerate, neighbour}
                                            : std::vector<FaceHead>{neighbour, degenerate};
      Internals::checkAllHeads(t);
      EXPECT_EQ(idsOf(Internals::heads(t)), std::vector<int>{2});
    }
  }
}

TEST(VarDoTrackerDetections, ChainedMergesRewriteTheDetectionHeads) {
  HeadTracker t(plainTracker());
  // Five calls hand out 0 to 4, so the detection applied below becomes head 5 and does not clash
  // with the ids set by hand.
  for (int id = 0; id <= 4; ++id) t.getNewFaceID();  // ids up to 4 given out
  // Head 3 meets the new head 5 first; their mean then covers head 2.
  Internals::heads(t) = {headAt(3, FreeRect(cv::Rect(0, 0, 100, 100))),
                         headAt(2, FreeRect(cv::Rect(70, 0, 100, 100)))};
  // Heads 3 and 2 share only 30 pixels and stay apart. Head 5 covers half of head 3, and their
  // mean spans 25 to 125, which shares 55 pixels with head 2 and merges into it.
  Internals::apply(t, {FreeRect(cv::Rect(50, 0, 100, 100))});
  EXPECT_EQ(idsOf(Internals::heads(t)), std::vector<int>{2});
  // The detection's own list must follow both renamings, one after the other. Applying only the
  // first would leave it naming head 3, which no longer exists.
  EXPECT_EQ(idsOf(Internals::detectionHeads(t)), std::vector<int>{2}) << "5 became 3, then 2";
  std::vector<int> ages;
  t.getHeadsFromDetection(&ages, nullptr, nullptr, nullptr);
  EXPECT_EQ(ages, std::vector<int>{0});
}

TEST(VarDoTrackerDetections, HoldHeadsAddsNothingAndDropsNothing) {
  TrackerParams p;
  p.holdHeads = true;
  HeadTracker t(plainTracker(p));
  // Both halves of the rule are tried: this head of 20 pixels is under the default minimum of 25
  // and must stay, and the detection below overlaps no head and must not be added.
  t.addNewFace(cv::Rect(0, 0, 20, 20));  // below the minimal head size
  Internals::apply(t, {FreeRect(cv::Rect(100, 100, 60, 60))});
  EXPECT_EQ(idsOf(Internals::heads(t)), std::vector<int>{0});
  Internals::checkLostFaces(t, frameOf(texture(kSmall)));
  EXPECT_EQ(idsOf(Internals::heads(t)), std::vector<int>{0});
}

TEST(VarDoTrackerDetections, LostHeadsByOcclusionCountOrTime) {
  struct Case {
    bool offline;
    int occluded;
    double secondsLost;
    bool kept;
    const char* why;
  };
  // In each mode the other measure is set to mislead: 100 seconds do not matter offline, and 50
  // frames, far over the limit of 10, do not matter in time mode.
  const Case cases[] = {
      {true, 10, 100, true, "offline: 10 frames of 10 allowed"},
      {true, 11, 0, false, "offline: 11 frames"},
      {false, 50, 1.9, true, "time mode: under 2 s"},
      {false, 1, 2.1, false, "time mode: over 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrackerParams p;
    p.lostCheckMethod = 2;
    p.offlineWork = c.offline;
    HeadTracker t(plainTracker(p));
    // 10000 ticks at 1000 per second put the clock at 10 s, so a head lost for 1.9 s has its
    // occlusion start at 8.1.
    t.setClockForTesting({[] { return int64_t{10000}; }, 1000.0});  // 10 s
    t.addNewFace(cv::Rect(10, 10, 60, 60));
    t.addNewFace(cv::Rect(80, 10, 60, 60));
    Internals::heads(t)[0].occludedFrames = c.occluded;
    Internals::heads(t)[0].occlusionStart = 10 - c.secondsLost;
    Internals::checkLostFaces(t, frameOf(texture(kSmall)));
    EXPECT_EQ(idsOf(Internals::heads(t)), (c.kept ? std::vector<int>{0, 1} : std::vector<int>{1}))
        << "a visible head is never dropped for its looks with method 2";
  }
}

TEST(VarDoTrackerDetections, HistogramMismatchDropsAHeadAfterItsTimeLimit) {
  const cv::Mat grey(kSmall, CV_8UC3, cv::Scalar(128, 128, 128));
  const cv::Mat red(kSmall, CV_8UC3, cv::Scalar(0, 0, 255));
  int64_t now = 5000;  // ms
  HeadTracker t(plainTracker());
  // The clock reads the variable by reference, so each assignment to it below moves the tracker's
  // time.
  t.setClockForTesting({[&now] { return now; }, 1000.0});
  t.addNewFace(cv::Rect(40, 20, 80, 80));
  Internals::checkLostFaces(t, frameOf(grey));  // the first check fills the histogram
  ASSERT_FALSE(Internals::heads(t)[0].histogram.invalid);
  // The second runs from the last matching check at 5000, not from the first mismatch at 5500. At
  // 6000 exactly one second has passed, which is still allowed, and 6001 is over it.
  for (const int64_t at : {5500, 6000}) {
    now = at;
    Internals::checkLostFaces(t, frameOf(red));
    EXPECT_EQ(Internals::heads(t).size(), 1u) << "no longer than a second: " << at;
  }
  now = 6001;
  Internals::checkLostFaces(t, frameOf(red));
  EXPECT_TRUE(Internals::heads(t).empty());
}

TEST(VarDoTrackerDetections, FaceComparatorLearnsThenChecks) {
  TrackerParams p;
  p.lostCheckMethod = 1;
  HeadTracker t(plainTracker(p));
  const cv::Mat face = texture(kSmall, 3);
  const cv::Mat other(kSmall, CV_8UC3, cv::Scalar(20, 200, 40));
  t.addNewFace(cv::Rect(40, 20, 80, 80));
  // The first check has nothing to compare with, so it learns from the frame. The second, on the
  // same picture, must pass without a failure.
  Internals::checkLostFaces(t, frameOf(face));
  ASSERT_TRUE(Internals::heads(t)[0].faceComparator.learned());
  Internals::checkLostFaces(t, frameOf(face));
  EXPECT_EQ(Internals::heads(t)[0].comparatorFailures, 0);
  // The limit is a number of failures that is still tolerated, so the head survives the first and
  // the second and goes with the third.
  for (int failures = 1; failures <= 2; ++failures) {
    Internals::checkLostFaces(t, frameOf(other));
    ASSERT_EQ(Internals::heads(t).size(), 1u);
    EXPECT_EQ(Internals::heads(t)[0].comparatorFailures, failures);
  }
  Internals::checkLostFaces(t, frameOf(other));
  EXPECT_TRUE(Internals::heads(t).empty()) << "the third failure passes the limit of 2";
}

TEST(VarDoTrackerDetections, UnknownLostCheckMethodFailsAtTheFirstVisibleHead) {
  TrackerParams p;
  // The number is not checked when the tracker is built, nor on the first update, which has no
  // heads. The second update detects a head at once and only then reaches the check.
  p.lostCheckMethod = 7;
  p.synchronousDetection = true;
  Rig rig(p);
  rig.stub->script = {{Object(cv::Rect(40, 20, 80, 80))}};
  HeadTracker& t = rig.make();
  const auto frame = frameOf(texture(kSmall));
  t.update(frame, nullptr);
  try {
    t.update(frame, nullptr);
    FAIL() << "no failure";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Error 'bjHeadTracker::checkLostFaces error: bad lostCheckMethod id', error code: "
                 "0x00000000.");
  }
}

TEST(VarDoTrackerDetections, NewHeadIsCarriedThroughTheHistory) {
  TrackerParams p;
  p.lostCheckMethod = 2;
  Rig rig(p, true);
  const cv::Rect box(40, 20, 80, 80);
  rig.stub->script = {{Object(box)}};
  HeadTracker& t = rig.make();
  const cv::Mat image = texture(kSmall);
  t.update(frameOf(image), nullptr);
  Internals::waitIdle(t);
  // The first of these updates requests the detection on the unshifted picture and gets id 0. The
  // next four move by 2 pixels each and are kept as history while the gate holds the result.
  for (int k = 0; k < 5; ++k) t.update(frameOf(shifted(image, 2.0f * k, 0)), nullptr);
  EXPECT_EQ(Internals::historyIds(t), (std::vector<int>{0, 1, 2, 3, 4}));
  rig.stub->release();
  Internals::waitIdle(t);
  t.update(frameOf(shifted(image, 10, 0)), nullptr);
  std::vector<int> ages;
  std::vector<int> ids;
  std::vector<cv::RotatedRect> rects;
  t.getHeadsFromDetection(&ages, &rects, &ids, nullptr);
  // One entry for each kept frame, oldest first. The head is followed from the detected frame
  // through all of them, with centres at 80, 82, 84, 86 and 88, and then to 90 on the current one.
  EXPECT_EQ(ages, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(ids, (std::vector<int>(5, 0)));
  for (size_t k = 0; k < rects.size(); ++k)
    EXPECT_NEAR(rects[k].center.x, 80 + 2.0f * static_cast<float>(k), 1) << k;
  t.getHeads(&rects, &ids, nullptr, nullptr);
  ASSERT_EQ(ids, std::vector<int>{0});
  EXPECT_NEAR(rects[0].center.x, 90, 1);
}

TEST(VarDoTrackerDetections, FeedbackUsesTheFirstInfoOfAnId) {
  const cv::Rect reference(0, 0, 100, 100);
  const std::vector<cv::Point2f> shape = {{30, 40}, {70, 40}, {50, 60}, {35, 80}, {65, 80}};
  // The head's landmarks moved by `by` pixels.
  const auto info = [&](int id, cv::Point2f by) {
    HeadTracker::FeedBackInfo f{id, {}};
    for (const auto& s : shape) f.points.push_back({s + cv::Point2f(100, 100) + by, 1.0f});
    return f;
  };
  // The head the landmarks imply before they move.
  FreeRect head(cv::Rect(100, 100, 100, 100));
  FaceHead::correctDetectedFace(head, 0);
  // A new tracker for each call, so that one feedback cannot influence the next and the resulting
  // rectangles can be compared.
  const auto fedBack = [&](const std::vector<HeadTracker::FeedBackInfo>& infos) {
    HeadTracker t(plainTracker());
    Internals::heads(t) = {headAt(0, head)};
    t.feedback(infos, shape, reference, false);
    return Internals::heads(t)[0].rect;
  };
  const FreeRect first = fedBack({info(0, {4, 0})});
  const FreeRect second = fedBack({info(0, {-4, 0})});
  // If both infos gave the same rectangle, the next check could not tell which of them had been
  // used.
  ASSERT_GT(difference(first, second), 1) << "the two infos move the head apart";
  EXPECT_LT(difference(fedBack({info(0, {4, 0}), info(0, {-4, 0})}), first), 1e-4);
  EXPECT_LT(difference(fedBack({info(3, {-4, 0})}), head), 1e-4)
      << "an info without its head is left alone";
}

TEST(VarDoTrackerDetections, AddAndDeleteFaces) {
  HeadTracker t(plainTracker());
  EXPECT_EQ(t.addNewFace({0, 0, 50, 50}), 0);
  EXPECT_EQ(t.addNewFace({60, 0, 50, 50}), 1);
  // Deleting an id that no head has changes nothing and does not fail.
  t.deleteFace(7);
  EXPECT_EQ(idsOf(Internals::heads(t)), (std::vector<int>{0, 1}));
  t.deleteFace(0);
  EXPECT_EQ(idsOf(Internals::heads(t)), std::vector<int>{1});
  EXPECT_EQ(t.addNewFace({0, 0, 50, 50}), 2) << "ids are never reused";
  EXPECT_EQ(t.getHeads().size(), 2u);
}

// --- Tracking by points ----------------------------------------------------------------

TEST(VarDoTrackerPoints, BandsOrderThePoints) {
  struct Case {
    cv::Point2f a;
    cv::Point2f b;
    bool less;
    const char* why;
  };
  // A border between bands lies at 8, while 9 and 20 share one band, so within a band a difference
  // in y does not count. Equal keys must give false both ways, because std::sort needs a strict
  // ordering.
  const Case cases[] = {
      {{100, 7.9f}, {5, 8.1f}, true, "bands 0 and 1"},
      {{5, 8.1f}, {100, 7.9f}, false, "bands 1 and 0"},
      {{5, 9}, {100, 20}, true, "one band, by x"},
      {{100, 9}, {100, 20}, false, "equal keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pointToTrackLess({c.a, 0}, {c.b, 1}), c.less);
  }
}

// Small bright squares on a flat picture: each gives one feature point (its
// corners lie closer together than two features may) and nothing else does.
cv::Mat squares(const std::vector<cv::Point>& centres, cv::Size size) {
  // Each square reaches from 3 pixels before its centre to 2 after it and must fit in the picture,
  // since a sub-matrix that leaves it throws.
  cv::Mat image(size, CV_8UC3, cv::Scalar::all(60));
  for (const auto& c : centres)
    image(cv::Rect(c - cv::Point(3, 3), cv::Size(6, 6))).setTo(cv::Scalar::all(230));
  cv::GaussianBlur(image, image, {3, 3}, 0.8);
  return image;
}

TEST(VarDoTrackerPoints, AHeadWithFourFeaturesIsErased) {
  const cv::Mat prev = squares({{80, 40}, {105, 60}, {80, 85}, {55, 60}}, kSmall);
  TrackerParams p;
  p.synchronousDetection = true;
  HeadTracker t(p, -1);
  std::vector<FaceHead> heads = {headAt(0, FreeRect(cv::Rect(40, 20, 80, 80)))};
  std::vector<cv::Point2f> features;
  heads[0].getFeatures(prev, &features);
  // The test means something only with a few features that are still too few; with none at all it
  // would check a different situation.
  ASSERT_EQ(features.size(), 4u);
  // The only head is under the minimum, so no points are collected and the optical flow call is
  // skipped. The head must be erased all the same.
  Internals::trackLK(t, prev, shifted(prev, 2, 1), &heads, nullptr);
  EXPECT_TRUE(heads.empty());
}

TEST(VarDoTrackerPoints, HeadsThatCannotBeFollowedAreErasedInOrder) {
  // Heads 1 and 3 on texture, head 2 on a flat patch without features.
  cv::Mat prev = texture({120, 240});
  // The flat band covers rows 80 to 159 and the second head rows 90 to 149, so 10 pixels on either
  // side keep the texture away from its edges.
  prev(cv::Rect(0, 80, 120, 80)).setTo(cv::Scalar::all(90));
  const cv::Mat next = shifted(prev, 3, 0);
  TrackerParams p;
  p.synchronousDetection = true;
  HeadTracker t(p, -1);
  std::vector<FaceHead> heads = {headAt(1, FreeRect(cv::Rect(20, 10, 60, 60))),
                                 headAt(2, FreeRect(cv::Rect(20, 90, 60, 60))),
                                 headAt(3, FreeRect(cv::Rect(20, 170, 60, 60)))};
  Internals::trackLK(t, prev, next, &heads, nullptr);
  // The erased head lies in the middle, so the points of head 3 must still be credited to it by
  // its position before the erasing.
  EXPECT_EQ(idsOf(heads), (std::vector<int>{1, 3}));
  for (const auto& h : heads)
    EXPECT_NEAR(static_cast<cv::RotatedRect>(h.rect).center.x, 50 + 3, 0.5);
}

TEST(VarDoTrackerPoints, OneSearchRegionCroppedToTheFrame) {
  const cv::Mat prev = texture({320, 240});
  const cv::Mat next = shifted(prev, 2, 0);
  TrackerParams p;
  p.synchronousDetection = true;
  HeadTracker t(p, -1);
  {
    SCOPED_TRACE("no heads: nothing drawn");
    std::vector<FaceHead> none;
    cv::Mat debug(prev.size(), CV_8UC3, cv::Scalar::all(0));
    Internals::trackLK(t, prev, next, &none, &debug);
    // countNonZero takes a single channel, so the three colour channels are laid out side by side
    // first.
    EXPECT_EQ(cv::countNonZero(debug.reshape(1)), 0);
  }
  // The first head lies partly outside the frame, so the joined region has negative coordinates
  // and needs the cropping.
  std::vector<FaceHead> heads = {headAt(0, FreeRect(cv::Rect(-20, -10, 60, 60))),
                                 headAt(1, FreeRect(cv::Rect(150, 120, 60, 60)))};
  cv::Mat debug(prev.size(), CV_8UC3, cv::Scalar::all(0));
  Internals::trackLK(t, prev, next, &heads, &debug);
  // Margin 320 · 0.09375 = 30: the union (-50, -40) … (241, 211), cropped.
  const cv::Rect region(0, 0, 241, 211);
  // This colour is drawn after the other region rectangle and over it, so it is the one that can
  // be measured reliably.
  const cv::Rect green = pixelsOf(debug, {64, 255, 64});
  EXPECT_EQ(green, cv::Rect(region.x, region.y, region.width + 1, region.height + 1))
      << "thickness 2 widens it by one on the far sides";
  EXPECT_EQ(heads.size(), 2u);
}

}  // namespace head_tracker_test
