// The FDA tracker's detection worker and its hand-over, driven by detector
// stubs (fda_detector_stubs.h) on uniform frames of the generated FDA
// network, whose fits are good on white frames.
#include "fdatracker/detector_workstate.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fda_detector_stubs.h"
#include "fitter_models_test.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace detector_workstate_test {

using engine_testing::StubFaceDetector;
using vud::fdatracker::FDATracker;
using Workstate = FDATracker::DetectorWorkstate;
using FaceState = FDATracker::FaceState;
using Frame = FDATracker::Frame;
using Object = vud::detector::FaceDetector::Object;
using vud::utils::rassert::Error;

// The boxes are centred at (160, 120) and (50, 50), far enough apart that a face in one is no
// duplicate of a face in the other.
const cv::Rect kNewBox(110, 70, 100, 100);
const cv::Rect kKnownBox(20, 20, 60, 60);

Frame frame(int id, int cols = 320, int rows = 240) {
  return {
      imaget::ImageT::makeFromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(255)), false, true),
      1000 * static_cast<int64_t>(id), id};
}

// Waits until the worker finished its detection (or failed or ended).
void waitIdle(Workstate& ws) {
  std::unique_lock<std::mutex> lock(ws.mutex);
  // The same condition as the waiting branch of workWithDetector. `busy` is set during the
  // hand-over itself, so this cannot return before the worker has even woken up.
  ws.work_done.wait(lock, [&] { return !ws.busy || !ws.errors.empty() || ws.ended; });
}

std::pair<uint32_t, std::string> errorOf(const std::function<void()>& call) {
  return vud::testing::rassertOf(call);
}

// --- History -------------------------------------------------------------------------

TEST(FdaTrackerHistory, KeepsEndsAndDropsTheFrameWhoseNeighboursAreClosest) {
  struct Case {
    int32_t max_history_frames;
    std::vector<int64_t> timestamps;
    std::vector<int64_t> kept;
    const char* why;
  };
  // The fifth case drops twice with a limit of 4. The spans 2, 2, 2 and 97 remove the 1; in 0, 2,
  // 3, 4, 100 the spans 3, 2 and 97 then remove the 3. The second choice depends on the first, as
  // removing a frame widens the spans beside it.
  const Case kCases[] = {
      {2, {0, 10, 20}, {0, 10, 20}, "within the limit"},
      {2, {0, 10, 20, 30}, {0, 10, 20, 30}, "exactly max + 2"},
      {2, {0, 10, 20, 30, 40}, {0, 20, 30, 40}, "equal spans: the lowest index goes"},
      {2, {0, 20, 29, 30, 100}, {0, 20, 30, 100}, "29 lies between the closest neighbours"},
      {2, {0, 1, 2, 3, 4, 100}, {0, 2, 4, 100}, "two to drop, one after the other"},
      {2, {0, 50, 60, 70, 80}, {0, 50, 70, 80}, "never the first even when its gap is wide"},
      {-1, {0, 5, 10}, {0, 10}, "a negative maximum counts as 0"},
      {0, {0, 5, 6, 10}, {0, 10}, "only the two ends"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FDATracker::DetectionParams params;
    params.max_history_frames = c.max_history_frames;
    std::vector<FDATracker::FrameWithFaces> history;
    // Images can be null because the thinning reads timestamps only.
    for (size_t i = 0; i < c.timestamps.size(); ++i)
      history.push_back({{nullptr, c.timestamps[i], static_cast<int32_t>(i)}, {}});
    FDATracker::filterFramesHistory(params, history);
    std::vector<int64_t> kept;
    for (const auto& entry : history) kept.push_back(entry.frame.timestamp);
    EXPECT_EQ(kept, c.kept);
  }
}

// Known face: centre (100, 100), height 100, upright.
TEST(FdaTrackerHistory, FiltersStatesThatCoincideWithKnownFaces) {
  // The matching face is passed second, behind one that matches no candidate, so the search has to
  // go past the first known face.
  FaceState known;
  known.rrect = cv::RotatedRect({100, 100}, {80, 100}, 0);
  FaceState elsewhere;
  elsewhere.rrect = cv::RotatedRect({300, 300}, {80, 100}, 0);
  struct Case {
    cv::Point2f centre;
    float height;
    float angle;
    bool dropped;
    const char* why;
  };
  // Each limit is approached from both sides. The larger face is the measure: 66 of 166 is 0.398
  // and still a duplicate, 67 of 167 is 0.401 and no longer one, although 66 is well over 40
  // percent of the known height of 100.
  const Case kCases[] = {
      {{100, 100}, 100, 0, true, "the same face"},
      {{100, 100}, 61, 0, true, "smaller by 39 of 100"},
      {{100, 100}, 60, 0, false, "smaller by 40 of 100"},
      {{100, 100}, 166, 0, true, "larger by 66 of 166"},
      {{100, 100}, 167, 0, false, "larger by 67 of 167"},
      {{100, 100}, 100, 36, true, "turned by 36 degrees: cosine 0.809"},
      {{100, 100}, 100, -37, false, "turned by 37 degrees: cosine 0.799"},
      {{139, 100}, 100, 0, true, "39 to the side"},
      {{140, 100}, 100, 0, false, "40 to the side"},
      {{100, 61}, 100, 0, true, "39 above"},
      {{100, 160}, 100, 0, false, "60 below"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FaceState candidate;
    candidate.id = 7;
    candidate.rrect = cv::RotatedRect(c.centre, {0.8f * c.height, c.height}, c.angle);
    const auto kept = FDATracker::filterWithHistory(
        FDATracker::Params(), std::vector<FaceState>{candidate}, {elsewhere, known});
    EXPECT_EQ(kept.empty(), c.dropped);
  }
  // No candidates give an empty result even though a face is known.
  EXPECT_TRUE(FDATracker::filterWithHistory(FDATracker::Params(), std::vector<FaceState>(), {known})
                  .empty());
}

TEST(FdaTrackerHistory, FiltersDetectionsThatCoincideWithKnownFaces) {
  FaceState known;
  known.rrect = cv::RotatedRect({100, 100}, {80, 100}, 0);
  struct Case {
    cv::Rect rect;
    float angle;
    bool dropped;
    const char* why;
  };
  // A detection has a box instead of a rotated rectangle, so size and centre are derived: (50, 70,
  // 100, 60) has size 100 and centre (100, 100) and matches in spite of its lower height, while
  // (89, 50, 100, 100) is centred at (139, 100).
  const Case kCases[] = {
      {{50, 50, 100, 100}, 0, true, "the same face"},
      {{50, 70, 100, 60}, 0, true, "the larger side is the size"},
      {{70, 70, 61, 61}, 0, true, "smaller by 39 (centre 100.5 off by 0.7)"},
      {{70, 70, 60, 60}, 0, false, "smaller by 40"},
      {{17, 17, 166, 166}, 0, true, "larger by 66 of 166"},
      {{17, 17, 167, 167}, 0, false, "larger by 67 of 167"},
      {{50, 50, 100, 100}, 36, true, "turned by 36 degrees"},
      {{50, 50, 100, 100}, 37, false, "turned by 37 degrees"},
      {{89, 50, 100, 100}, 0, true, "centre 39 to the side"},
      {{90, 50, 100, 100}, 0, false, "centre 40 to the side"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Object detection(c.rect);
    detection.angle = c.angle;
    const auto kept = FDATracker::filterWithHistory(FDATracker::Params(),
                                                    std::vector<Object>{detection}, {known});
    EXPECT_EQ(kept.empty(), c.dropped);
  }
}

// --- The worker and its hand-over ----------------------------------------------------

class FdaTrackerWorker : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    // A fatal failure returns only from the function it happens in, so without this wrapper the
    // setup would go on after the base class had failed.
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    tracker_ = std::make_unique<FDATracker>(0, fda(), false, false);
    stub_ = cv::makePtr<StubFaceDetector>();
  }
  void TearDown() override {
    // The hook is static and would otherwise reach the workers of later tests.
    Workstate::setRecordErrorHookForTesting(nullptr);
    FitterModelsTest::TearDown();
  }

  // By default neither periods nor waiting are used, so a call takes the try-lock path and may be
  // skipped. Tests that expect results call waitIdle first.
  std::vector<FaceState> work(const Frame& f, const std::vector<FaceState>& faces = {},
                              bool periods = false, bool wait = false) {
    return tracker_->workWithDetector(next_id_, params_, detection_params_, f, faces, stub_,
                                      periods, wait, *ws_);
  }
  // Takes an id from the shared counter, so with one known face made first, that face has id 0 and
  // the first new face gets 1.
  FaceState known(const Frame& f) {
    return tracker_->makeStateFromDetection(next_id_, params_, Object(kKnownBox), f);
  }

  std::unique_ptr<FDATracker> tracker_;
  cv::Ptr<StubFaceDetector> stub_;
  // Declared after the tracker and the stub and therefore destroyed, with its thread joined,
  // before them.
  std::unique_ptr<Workstate> ws_ = std::make_unique<Workstate>();
  FDATracker::Params params_;
  FDATracker::DetectionParams detection_params_;
  int32_t next_id_ = 0;
};

TEST_F(FdaTrackerWorker, ResultsComeOnTheFirstCallAfterTheWorkerFinished) {
  stub_->script = {{Object(kNewBox)}};
  const FaceState k0 = known(frame(0));
  EXPECT_EQ(next_id_, 1);
  // The first call starts a detection and returns the faces passed in.
  const auto first = work(frame(0), {k0});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, k0.id);
  // Without this wait the next call might find the worker still detecting and return no results.
  waitIdle(*ws_);
  EXPECT_EQ(stub_->started(), 1);

  // The fixture does no tracking of its own, so the known face is carried to the next frame by
  // hand.
  FaceState k1 = k0;
  k1.frame_id = 1;
  const auto second = work(frame(1), {k1});
  // The new face at frame 0 and at frame 1, then the face passed in.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].frame_id, 0);
  EXPECT_EQ(second[1].frame_id, 1);
  EXPECT_EQ(second[0].id, 1);
  EXPECT_EQ(second[1].id, 1);
  EXPECT_NEAR(second[1].rrect.center.x, 160, 1);
  EXPECT_EQ(second[2].id, k0.id);
  // The next detection started at once; the new face is now known at the
  // current frame.
  stub_->waitStarted(2);
  ASSERT_EQ(ws_->history.size(), 1u);
  EXPECT_EQ(ws_->history[0].faces.size(), 2u);
}

TEST_F(FdaTrackerWorker, ABusyWorkerIsSkippedWithoutBlocking) {
  stub_->gated = true;
  stub_->script = {{Object(kNewBox)}};
  EXPECT_TRUE(work(frame(0)).empty());
  stub_->waitStarted(1);
  // The stub holds the detection: these calls return only because they
  // do not wait for it.
  for (int id = 1; id <= 3; ++id) EXPECT_TRUE(work(frame(id)).empty());
  EXPECT_EQ(stub_->started(), 1);
  stub_->release();
  waitIdle(*ws_);
  // No faces were passed in, so all five states are the new one: found at frame 0 and tracked
  // through the three skipped frames to frame 4.
  EXPECT_EQ(work(frame(4)).size(), 5u) << "the face at frames 0 to 4";
  // The call above handed over another frame, which the gated stub holds. It must be let go or the
  // worker could not be joined.
  stub_->release();
}

TEST_F(FdaTrackerWorker, LateDetectionIsReplayedThroughTheKeptFrames) {
  stub_->gated = true;
  stub_->script = {{Object(kNewBox)}};
  const FaceState k0 = known(frame(0));
  auto at = [&](int id) {
    FaceState k = k0;
    k.frame_id = id;
    return k;
  };
  EXPECT_EQ(work(frame(0), {at(0)}).size(), 1u);
  stub_->waitStarted(1);
  // These calls are skipped by the busy worker but still add their frames to the history, which is
  // what makes the replay below gapless.
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(work(frame(id), {at(id)}).size(), 1u);
  stub_->release();
  waitIdle(*ws_);

  const auto out = work(frame(5), {at(5)});
  // Six states of the new face, for frames 0 to 5, and the one face passed in.
  ASSERT_EQ(out.size(), 7u);
  for (int id = 0; id <= 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(out[id].frame_id, id) << "one state per frame, oldest first";
    EXPECT_EQ(out[id].id, 1);
    EXPECT_TRUE(out[id].good);
  }
  EXPECT_EQ(out[6].id, k0.id);
  EXPECT_EQ(out[6].frame_id, 5);
  stub_->release();
}

TEST_F(FdaTrackerWorker, AFaceAlreadyFollowedAtTheDetectionFrameAddsNothing) {
  // The detector reports the very box from which the known face was made.
  stub_->script = {{Object(kKnownBox)}};
  const FaceState k0 = known(frame(0));
  work(frame(0), {k0});
  waitIdle(*ws_);
  FaceState k1 = k0;
  k1.frame_id = 1;
  const auto out = work(frame(1), {k1});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, k0.id);
  EXPECT_EQ(next_id_, 1) << "no state was made for the duplicate";
}

TEST_F(FdaTrackerWorker, ADueDetectionWaitsForTheRunningOne) {
  stub_->gated = true;
  stub_->script = {{Object(kNewBox)}};
  // The count restarts at a hand-over. Frame 0 is handed over and sets it to 0, frames 1 to 4
  // bring it to 4, and frame 5 reaches the period.
  detection_params_.max_detection_period = 5;
  work(frame(0), {}, true);
  stub_->waitStarted(1);
  for (int id = 1; id <= 4; ++id) EXPECT_TRUE(work(frame(id), {}, true).empty());
  // The fifth call is due: it waits, takes the results and starts the next.
  auto fifth = std::async(std::launch::async, [&] { return work(frame(5), {}, true); });
  // The call above blocks while the stub holds the detection, so it runs on a thread of its own
  // and this one opens the gate. The result is the same whichever comes first.
  stub_->release();
  const auto out = fifth.get();
  EXPECT_EQ(out.size(), 6u) << "the face at frames 0 to 5";
  stub_->waitStarted(2);
  // The fifth call started a second detection, which needs its own release before the fixture can
  // be destroyed.
  stub_->release();
}

TEST_F(FdaTrackerWorker, NoDetectionBeforeTheMinimumPeriod) {
  detection_params_.min_detection_period = 30;  // seconds; far beyond the test
  work(frame(0), {}, true);
  waitIdle(*ws_);
  // The worker is idle here, so it is the period and not the try-lock that turns these calls away.
  for (int id = 1; id <= 3; ++id) work(frame(id), {}, true);
  EXPECT_EQ(stub_->started(), 1) << "the idle worker got no work";
  // Without the periods the worker is reached again.
  work(frame(4), {}, false);
  stub_->waitStarted(2);
}

TEST_F(FdaTrackerWorker, ErrorsComeBackOnePerCallBeforeNewWork) {
  // The argument counts detections from 0. The three throws cover the worker's three handlers: its
  // own error type, a standard exception and a value of another type.
  stub_->act = [](int n) {
    if (n == 0) throw Error(0x1234abcd, "detector broke");
    if (n == 1) throw std::runtime_error("out of range");
    if (n == 2) throw 42;
  };
  struct Case {
    uint32_t code;
    std::string text;
  };
  // Only the first case keeps the thrown code; the others get the worker's fixed codes, and the
  // last has no message to quote.
  const Case kCases[] = {{0x1234abcd, "0xdcb966c6: detector broke"},
                         {0x65134d2e, "0x65134d2e: out of range"},
                         {0xb55f096a, "0xb55f096a: ..."}};
  int id = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Each round takes two calls. The first hands over a frame and the second throws the queued
    // error before handing anything over, so a round makes one detection and the call after the
    // loop starts the fourth.
    work(frame(id++));
    waitIdle(*ws_);
    EXPECT_EQ(errorOf([&] { work(frame(id++)); }), std::make_pair(c.code, c.text));
  }
  // The worker goes on.
  work(frame(id++));
  stub_->waitStarted(4);
}

TEST_F(FdaTrackerWorker, ScalesSizesAndTurnsResultsIntoAngles) {
  detection_params_.max_processed_size[0] = 640;
  // One detection for each source of the angle: an up direction pointing right gives 90, eyes on a
  // diagonal give 45, and the plain box falls back to the base angle, here 0.
  Object up(kNewBox);
  up.direction_flag = true;
  up.direction = {1, 0};
  Object eyes(kNewBox);
  eyes.eyes_flag = true;
  eyes.left_eye = {0, 0};
  eyes.right_eye = {10, 10};
  stub_->script = {{up, eyes, Object(kNewBox)}};
  work(frame(0, 1280, 720));
  waitIdle(*ws_);
  const auto p = stub_->params(0);
  // 1280 / 640 = 2 doubles both limits, 48 to 96 and 1000000 to 2000000.
  EXPECT_EQ(p.min_size, cv::Size(96, 96));
  EXPECT_EQ(p.max_size, cv::Size(2000000, 2000000));
  {
    // The results are read directly from the workstate, where they stay until a later call takes
    // them, so the mutex is needed.
    std::lock_guard<std::mutex> lock(ws_->mutex);
    ASSERT_EQ(ws_->results.size(), 3u);
    EXPECT_FLOAT_EQ(ws_->results[0].angle, 90);
    EXPECT_FLOAT_EQ(ws_->results[1].angle, 45);
    EXPECT_TRUE(ws_->results[1].eyes_flag);
    EXPECT_FLOAT_EQ(ws_->results[2].angle, 0);
  }

  struct Case {
    int32_t base_angle;
    float angle;
  };
  // 7 stands for the values without a case of their own, which give 0.
  const Case kCases[] = {{0, 0}, {1, -90}, {2, 90}, {3, 180}, {7, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base_angle);
    // Replacing the workstate joins the old worker and drops its results, so each case starts with
    // a first hand-over.
    ws_ = std::make_unique<Workstate>();
    stub_ = cv::makePtr<StubFaceDetector>();
    stub_->script = {{Object(kNewBox)}};
    detection_params_.detect_params.base_angle = c.base_angle;
    work(frame(0));
    waitIdle(*ws_);
    // Held to the end of the iteration and released before the next one replaces the workstate,
    // whose destructor takes the same mutex.
    std::lock_guard<std::mutex> lock(ws_->mutex);
    ASSERT_EQ(ws_->results.size(), 1u);
    EXPECT_FLOAT_EQ(ws_->results[0].angle, c.angle);
  }
}

TEST_F(FdaTrackerWorker, ImagesWithinTheLimitAreNotScaled) {
  struct Case {
    int cols, rows, max_w, max_h, factor;
    const char* why;
  };
  // With both limits exceeded, 1280 / 640 = 2 and 1440 / 360 = 4, and the larger counts. 1000 /
  // 640 is cut to 1, so an image over the limit can still go unscaled.
  const Case kCases[] = {
      {640, 480, 640, 0, 1, "at the limit"},
      {1280, 720, 0, 360, 2, "by the height alone"},
      {1280, 1440, 640, 360, 4, "the height's factor is larger"},
      {1000, 480, 640, 0, 1, "integer division"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ws_ = std::make_unique<Workstate>();
    stub_ = cv::makePtr<StubFaceDetector>();
    detection_params_.max_processed_size[0] = c.max_w;
    detection_params_.max_processed_size[1] = c.max_h;
    work(frame(0, c.cols, c.rows));
    waitIdle(*ws_);
    // 48 is the side of the smallest face before scaling, so the quotient shows the factor used.
    EXPECT_EQ(stub_->params(0).min_size, cv::Size(48 * c.factor, 48 * c.factor));
  }
}

// The recording of an error fails: the worker ends for good.
TEST_F(FdaTrackerWorker, AnEndedWorkerFailsEveryCallWithoutWaiting) {
  // The hook throws inside recordError, before the detector's own error is queued. That error is
  // therefore lost and the hook's is the one reported.
  Workstate::setRecordErrorHookForTesting([] { throw Error(0x0bad0bad, "no room"); });
  stub_->act = [](int) { throw std::runtime_error("detector broke"); };
  work(frame(0));
  waitIdle(*ws_);
  const auto fatal = std::make_pair(0x0bad0badu, std::string("fatal 0x25c996de: no room"));
  // The first call gets the error from the queue and the second from the stored fatal one; both
  // have to read the same.
  EXPECT_EQ(errorOf([&] { work(frame(1)); }), fatal);
  EXPECT_EQ(errorOf([&] { work(frame(2)); }), fatal) << "and again";
  // Waiting has to return at once because the condition includes an ended worker.
  EXPECT_EQ(errorOf([&] { work(frame(3), {}, false, true); }), fatal) << "no wait";
  // With a period of 1 every call is due, which takes the other way into the waiting branch.
  detection_params_.max_detection_period = 1;
  EXPECT_EQ(errorOf([&] { work(frame(4), {}, true); }), fatal) << "a due detection";
  EXPECT_EQ(stub_->started(), 1);
  // Destruction joins the ended thread.
  ws_.reset();
}

TEST_F(FdaTrackerWorker, DestructionDropsAHeldDetection) {
  stub_->gated = true;
  work(frame(0));
  stub_->waitStarted(1);
  // The destructor needs the mutex that the worker holds during the detection, so it blocks until
  // the stub is released and has to run on another thread.
  auto destroyed = std::async(std::launch::async, [&] { ws_.reset(); });
  stub_->release();
  destroyed.get();
  EXPECT_EQ(ws_, nullptr);
}

TEST_F(FdaTrackerWorker, RefusesCallsWithoutImageOrDetector) {
  // A default frame has no image and is refused by the first check, before the history is touched.
  EXPECT_EQ(errorOf([&] { work(Frame()); }),
            std::make_pair(0x9c5f8d67u,
                           std::string("Assertion 'frame.image' failed, error code: 0x9c5f8d67.")));
  EXPECT_EQ(errorOf([&] {
              // Called directly because the helper always passes the stub. The frame is valid
              // here, so the check on the detector is the one reached.
              tracker_->workWithDetector(next_id_, params_, detection_params_, frame(0), {},
                                         nullptr, false, false, *ws_);
            }),
            std::make_pair(0x86472092u,
                           std::string("Assertion 'detector' failed, error code: 0x86472092.")));
}

}  // namespace detector_workstate_test
