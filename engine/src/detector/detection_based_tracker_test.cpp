// The detection-based tracker: its update driven with given detections, and
// its worker ordered by a held clock and a gate on the worker's steps.
#include "detector/detection_based_tracker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade_test_files.h"
#include "tracker_seams.h"
#include "thread_count.h"
#include "vud/testing/temp_dir.h"

namespace detection_based_tracker_test {

using cv2::DetectionBasedTracker;
using engine_testing::cascadeFile;
using engine_testing::HeldClock;
using engine_testing::WorkerGate;
using deze::facerec::thread_count::threadCount;
using deze::facerec::thread_count::threadCountSettledAt;
using Params = DetectionBasedTracker::Parameters;

std::string faceCascade() { return cascadeFile("haarcascade_frontalface_default.xml"); }

// The size limits matter for the worker's full-frame search. kFace is 95 pixels wide, one less
// than the default minimum of 96, so the minimum is lowered to 60 here. maxTrackLifetime keeps its
// default of 5, which the miss counts in the tests below rely on.
Params faceParams(int interval_ms) {
  Params params;
  params.minObjectSize = 60;
  params.maxObjectSize = 400;
  params.minNeighbors = 3;
  params.minDetectionInterval = interval_ms;
  return params;
}

// Converts to one channel because process refuses any frame that is not CV_8UC1.
cv::Mat astronautGrey() {
  cv::Mat grey;
  cv::cvtColor(engine_testing::uldPicture("astronaut.png"), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// The astronaut's face as the cascade finds it.
const cv::Rect kFace(177, 66, 95, 95);

// Runs the action and returns a copy of the cv::Exception it throws. When nothing is thrown the
// result has code 0, so a caller that expects -215 or -5 fails on the code comparison. Exceptions
// of other types pass through to the test framework.
cv::Exception cvErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const cv::Exception& e) {
    return e;
  }
  return cv::Exception(0, "nothing thrown", "", "", 0);
}

// Compares the separate fields and not what(), which also carries the line number and OpenCV's own
// formatting.
void expectCvError(const cv::Exception& e, int code, const std::string& text,
                   const std::string& function) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.err, text);
  EXPECT_EQ(e.func, function);
  EXPECT_EQ(e.file, "detection_based_tracker");
}

// Calls the update steps directly. The constructor does not start the worker and no test here
// calls process, so every result depends only on the rectangles fed in.
class TrackerUpdateTest : public ::testing::Test {
 protected:
  // One update per character: 'D' the detection `at`, '-' none.
  void feed(const std::string& updates, const cv::Rect& at = {100, 100, 80, 80}) {
    // Each 'D' repeats the same rectangle, so it overlaps the existing object completely and
    // continues it. Only a 'D' that finds nothing tracked creates an object.
    for (const char update : updates) {
      tracker_.updateTrackedObjects(update == 'D' ? std::vector<cv::Rect>{at}
                                                  : std::vector<cv::Rect>{});
    }
  }
  std::vector<cv::Rect> shown() const {
    std::vector<cv::Rect> rects;
    tracker_.getObjects(rects);
    return rects;
  }

  DetectionBasedTracker tracker_{faceCascade(), faceParams(0)};
};

// Three limits interact here. An object is shown once its age is above 6 and while its misses are
// at most 3. It is dropped when its misses exceed maxTrackLifetime (5), or already when they
// exceed 3 while its age is still 6 or less. "DD----" ends at age 6 with 4 misses and goes;
// "DDD----" ends at age 7 with 4 misses and stays, hidden.
TEST_F(TrackerUpdateTest, ShownAfterSixUpdatesDroppedAfterMisses) {
  struct Case {
    const char* updates;
    bool tracked;
    bool shown;
    const char* why;
  };
  const Case kCases[] = {
      {"DDDDDD", true, false, "age 6 is not above framesBeforeShow"},
      {"DDDDDDD", true, true, "shown from the 6th update after creation"},
      {"DDDDDDD---", true, true, "three misses are still shown"},
      {"DDDDDDD----", true, false, "four misses hide the object"},
      {"DDDDDDD-----", true, false, "five misses keep it tracked"},
      {"DDDDDDD------", false, false, "six misses drop it"},
      {"DDDDDDD----D", true, true, "a hit after misses shows it again"},
      {"D---", true, false, "a young object survives three misses"},
      {"D----", false, false, "a never-shown object goes after four misses"},
      {"DD----", false, false, "age 6 with four misses: never shown"},
      {"DDD----", true, false, "age 7 with four misses: past the unshown rule"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The cases share one tracker, so each must start without objects, or the ages and misses of
    // the previous case would carry over.
    tracker_.resetTracking();
    feed(c.updates);
    ASSERT_EQ(tracker_.trackedObjects().size(), c.tracked ? 1u : 0u);
    EXPECT_EQ(shown().size(), c.shown ? 1u : 0u);
    if (c.tracked) {
      // Creation gives age 1 and each later update adds one, whether it hits or misses. The age of
      // a surviving object is therefore the length of the string: "DDDDDDD---" gives 10.
      EXPECT_EQ(tracker_.trackedObjects()[0].age, static_cast<int>(std::string(c.updates).size()));
    }
  }
}

// a covers x from 0 to 100 and b from 150 to 250, so they start as two objects with a gap of 50.
// In the first case the detection spans 90 to 190: it shares 10 columns with a and 40 with b, yet
// a takes it because objects choose in tracking order. In the third case the small detection
// starts at 105, touching neither object but overlapping the matched detection, which reaches 110.
TEST_F(TrackerUpdateTest, AssignsDetectionsToObjects) {
  const cv::Rect a(0, 0, 100, 100);
  const cv::Rect b(150, 0, 100, 100);
  struct Case {
    std::vector<cv::Rect> detections;
    cv::Rect a_last;
    cv::Rect b_last;
    size_t objects;
    const char* why;
  };
  const Case kCases[] = {
      {{{90, 0, 100, 100}},
       {90, 0, 100, 100},
       b,
       2,
       "overlapping both, it goes to the first object though it overlaps the second more"},
      {{{50, 0, 100, 100}, {10, 0, 100, 100}},
       {10, 0, 100, 100},
       b,
       2,
       "the larger intersection wins; the other overlaps it and is discarded"},
      {{{10, 0, 100, 100}, {105, 50, 40, 40}},
       {10, 0, 100, 100},
       b,
       2,
       "a detection overlapping only the matched one is discarded, not made new"},
      {{{0, 10, 100, 100}, {0, -10, 100, 100}},
       {0, 10, 100, 100},
       b,
       2,
       "equal intersections: the detection met first wins"},
      {{{10, 0, 100, 100}, {160, 0, 100, 100}},
       {10, 0, 100, 100},
       {160, 0, 100, 100},
       2,
       "one detection each"},
      {{{400, 300, 50, 50}}, a, b, 3, "overlapping nothing, a new object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    tracker_.resetTracking();
    tracker_.updateTrackedObjects({a, b});
    // Identifiers come from a process-wide counter that resetTracking does not rewind, so the
    // checks below are relative to the first one of this case.
    const int first_id = tracker_.trackedObjects()[0].id;
    tracker_.updateTrackedObjects(c.detections);
    const auto& objects = tracker_.trackedObjects();
    ASSERT_EQ(objects.size(), c.objects);
    EXPECT_EQ(objects[0].positions.back(), c.a_last);
    EXPECT_EQ(objects[1].positions.back(), c.b_last);
    // No detection in the table equals a or b, so an unchanged last position means that the object
    // got no detection and must have counted one miss.
    EXPECT_EQ(objects[0].missedFrames, c.a_last == a ? 1 : 0);
    EXPECT_EQ(objects[1].missedFrames, c.b_last == b ? 1 : 0);
    EXPECT_EQ(objects[1].id, first_id + 1);
    if (c.objects == 3) {
      EXPECT_EQ(objects[2].id, first_id + 2);
    }
  }
}

// Worked numbers for sizes 60, 80 and 100, newest first: 0.5 * 60 + 0.3 * 80 + 0.2 * 100 = 74.
// Around the newest centre (50, 50) the corner is 50 - 37 = 13. The prediction keeps the newest
// size and adds 0.8 of the last movement of the centre: (10, 4) gives (8, 3.2), used as (8, 3).
TEST_F(TrackerUpdateTest, DisplayedRectangleAndPrediction) {
  const cv::Rect kA(0, 0, 1000, 1000);
  const cv::Rect kB(0, 0, 100, 100);
  const cv::Rect kC(10, 10, 80, 80);
  const cv::Rect kD(20, 20, 60, 60);
  struct Case {
    std::vector<cv::Rect> positions;  // oldest first
    cv::Rect shown;
    cv::Rect predicted;
    const char* why;
  };
  const Case kCases[] = {
      {{kB}, kB, kB, "one position is shown and searched as it is"},
      {{kB, kC, kD},
       {13, 13, 74, 74},
       kD,
       "size 0.5, 0.3, 0.2 over the newest three around the newest centre; centres unmoved"},
      {{kA, kB, kC, kD}, {13, 13, 74, 74}, kD, "a fourth position weighs nothing"},
      {{kB, {10, 4, 100, 100}},
       {10, 4, 100, 100},
       {18, 7, 100, 100},
       "a movement of (10, 4) moves the window on by (8, 3)"},
      {{kB, {15, 6, 80, 80}},
       {10, 1, 90, 90},
       {19, 3, 80, 80},
       "sizes 80, 100, 100 give 90 around the centre (55, 46); (5, -4) predicts (4, -3)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    tracker_.resetTracking();
    // Seven updates, the oldest position repeated first: age 7, no misses.
    for (size_t i = c.positions.size(); i <= 7; ++i)
      tracker_.updateTrackedObjects({c.positions[0]});
    // With n positions the loop above makes 8 - n updates and this one n - 1, which is seven for
    // any n. Age 7 is the first at which a rectangle is shown. Successive rectangles in a case
    // must overlap, or a second object would appear.
    for (size_t i = 1; i < c.positions.size(); ++i) tracker_.updateTrackedObjects({c.positions[i]});
    ASSERT_EQ(tracker_.trackedObjects().size(), 1u);
    ASSERT_EQ(tracker_.trackedObjects()[0].age, 7);
    EXPECT_EQ(tracker_.calcTrackedObjectPositionToShow(0), c.shown);
    EXPECT_EQ(tracker_.predictedRegions(), std::vector<cv::Rect>{c.predicted});
  }
  // One object is left from the last case, so index 1 is the first past the end. Such an index
  // gives the zero rectangle, the same answer as for a hidden object.
  EXPECT_EQ(tracker_.calcTrackedObjectPositionToShow(1), cv::Rect()) << "out of range";
  EXPECT_EQ(tracker_.calcTrackedObjectPositionToShow(-1), cv::Rect()) << "out of range";
}

TEST(DetectionBasedTrackerTest, ParametersAndFailures) {
  DetectionBasedTracker tracker(faceCascade(), faceParams(250));
  struct Case {
    std::function<void(Params&)> change;
    bool accepted;
    const char* why;
  };
  const Case kCases[] = {
      {[](Params& p) { p.scaleFactor = 1.0; }, false, "scale factor 1.0"},
      {[](Params& p) { p.minObjectSize = 0; }, false, "min size 0"},
      {[](Params& p) { p.maxObjectSize = -1; }, false, "negative max size"},
      {[](Params& p) { p.maxTrackLifetime = -1; }, false, "negative lifetime"},
      {[](Params& p) { p.minNeighbors = 5; }, true, "a neighbour count"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // This has to be a copy: getParameters returns a reference to the tracker's own parameters,
    // which would change along with an accepted setParameters.
    const Params before = tracker.getParameters();
    Params changed = before;
    c.change(changed);
    EXPECT_EQ(tracker.setParameters(changed), c.accepted);
    const Params& now = tracker.getParameters();
    const Params& expected = c.accepted ? changed : before;
    EXPECT_EQ(now.minObjectSize, expected.minObjectSize);
    EXPECT_EQ(now.maxObjectSize, expected.maxObjectSize);
    EXPECT_EQ(now.scaleFactor, expected.scaleFactor);
    EXPECT_EQ(now.maxTrackLifetime, expected.maxTrackLifetime);
    EXPECT_EQ(now.minNeighbors, expected.minNeighbors);
    EXPECT_EQ(now.minDetectionInterval, expected.minDetectionInterval);
  }

  Params zero = faceParams(0);
  zero.minObjectSize = 0;
  expectCvError(cvErrorOf([&] { DetectionBasedTracker(faceCascade(), zero); }), -215,
                "( params.minObjectSize > 0 ) && ( params.maxObjectSize >= 0 ) && "
                "( params.scaleFactor > 1.0 ) && ( params.maxTrackLifetime >= 0 )",
                "DetectionBasedTracker");
  const vud::testing::TempDir dir;
  const std::string text = dir.file("text.xml");
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // cascade is loaded from it.
  std::ofstream(text) << "not a cascade at all\n";
  // Cut after the declaration's '=': OpenCV's reader would read null.
  const std::string cut = dir.file("cut.xml");
  std::ofstream(cut) << "<?xml version=";
  for (const std::string& file : {faceCascade() + ".missing", text, cut}) {
    SCOPED_TRACE(file);
    expectCvError(cvErrorOf([&] { DetectionBasedTracker(file, faceParams(0)); }), -5,
                  "DetectionBasedTracker::DetectionBasedTracker: Cannot load a cascade from the "
                  "file '" +
                      file + "'",
                  "DetectionBasedTracker");
    // The worker object is built directly because a tracker given the same file fails with its own
    // message first, and the worker's error would not be seen.
    expectCvError(cvErrorOf([&] { cv2::SeparateDetectionWork(tracker, file, {}); }), -5,
                  "SeparateDetectionWork::SeparateDetectionWork: Cannot load a cascade from the "
                  "file '" +
                      file + "'",
                  "SeparateDetectionWork");
  }

  // Places an object by hand so that the refused frame has something it could have aged or marked
  // as missed. The type check must come before both the update and the exchange with the worker.
  tracker.updateTrackedObjects({kFace});
  cv::Mat colour(480, 640, CV_8UC3, cv::Scalar::all(0));
  expectCvError(cvErrorOf([&] { tracker.process(colour); }), -215, "imageGray.type()==CV_8UC1",
                "process");
  ASSERT_EQ(tracker.trackedObjects().size(), 1u);
  EXPECT_EQ(tracker.trackedObjects()[0].age, 1) << "the object was not updated";
  EXPECT_EQ(tracker.handOvers(), 0) << "no frame reached the worker";
}

TEST(DetectionBasedTrackerTest, WorkerHandsOverOnlyWhileSleepingAndOncePerInterval) {
  // The clock and the gate are declared before the tracker so that they are destroyed after it.
  // The worker uses both until the tracker's destructor has joined it.
  HeldClock clock;
  WorkerGate gate;
  DetectionBasedTracker tracker(faceCascade(), faceParams(1000), gate.seams(clock));
  const cv::Mat face = astronautGrey();
  const cv::Mat black(face.size(), CV_8UC1, cv::Scalar(0));

  // The first frame starts the worker and goes to it; nothing is tracked,
  // so nothing is searched.
  gate.hold();
  // The gate is already held, so the worker will stop after its search and before its result is
  // kept. The clock has not moved, yet this frame is handed over: the interval counts only from an
  // earlier hand-over.
  tracker.process(face);
  EXPECT_EQ(tracker.handOvers(), 1);
  EXPECT_TRUE(tracker.trackedObjects().empty());

  // While it searches, frames pass without an exchange.
  ASSERT_TRUE(gate.waitDetected(1));
  // The worker is stopped at the gate and counts as busy. These calls return all the same, which
  // shows that process does not wait for a search.
  for (int i = 0; i < 3; ++i) tracker.process(face);
  EXPECT_TRUE(tracker.trackedObjects().empty());
  EXPECT_EQ(tracker.handOvers(), 1);

  // Its result arrives with the next frame and is searched in that frame.
  gate.release();
  // Without this wait the next frame could arrive before the result is kept, and the outcome would
  // depend on thread timing.
  ASSERT_TRUE(gate.waitStored(1));
  tracker.process(face);
  ASSERT_EQ(tracker.trackedObjects().size(), 1u);
  const cv::Rect found = tracker.trackedObjects()[0].positions.back();
  EXPECT_NEAR(found.x, kFace.x, 10);
  EXPECT_NEAR(found.y, kFace.y, 10);

  // With the clock held, no further search however many frames pass.
  for (int i = 0; i < 10; ++i) tracker.process(face);
  EXPECT_EQ(tracker.handOvers(), 1);
  EXPECT_EQ(tracker.trackedObjects()[0].missedFrames, 0) << "followed by window searches";

  // One interval later the next frame (a black one) goes to the worker.
  clock.advanceMs(1000);
  // This call does two things: it hands the black frame over and searches the predicted window in
  // it. The window search finds nothing, hence the first miss below.
  tracker.process(black);
  EXPECT_EQ(tracker.handOvers(), 2);
  ASSERT_TRUE(gate.waitStored(2));
  EXPECT_EQ(tracker.trackedObjects()[0].missedFrames, 1);

  // Its empty result is all that is searched when it arrives, even though the
  // face is back where the object is: a miss. The frame after searches the
  // predicted window and finds it again.
  tracker.process(face);
  EXPECT_EQ(tracker.trackedObjects()[0].missedFrames, 2);
  tracker.process(face);
  EXPECT_EQ(tracker.trackedObjects()[0].missedFrames, 0);
  EXPECT_EQ(tracker.handOvers(), 2);

  // With interval 0 a sleeping worker takes every frame.
  ASSERT_TRUE(tracker.setParameters(faceParams(0)));
  // Hand-overs and stored results are both counted from the start of the test, and two of each
  // came before, so the count goes on at 3. Waiting for each result ensures that the worker sleeps
  // before the next frame.
  for (int i = 3; i <= 5; ++i) {
    tracker.process(face);
    EXPECT_EQ(tracker.handOvers(), i);
    ASSERT_TRUE(gate.waitStored(i));
  }
}

TEST(DetectionBasedTrackerTest, ResetDuringASearchDropsItsResult) {
  HeldClock clock;
  WorkerGate gate;
  DetectionBasedTracker tracker(faceCascade(), faceParams(1000), gate.seams(clock));
  const cv::Mat face = astronautGrey();

  gate.hold();
  tracker.process(face);
  ASSERT_TRUE(gate.waitDetected(1));
  // The gate fixes the moment of the reset: the faces have been found but not yet kept. The worker
  // still reaches its Stored step afterwards, with the result dropped.
  tracker.resetTracking();
  gate.release();
  ASSERT_TRUE(gate.waitStored(1));
  tracker.process(face);
  EXPECT_TRUE(tracker.trackedObjects().empty()) << "the dropped result was searched";
  // The reset does not restart the interval: the clock has not moved since the first hand-over, so
  // this frame stays with the caller.
  EXPECT_EQ(tracker.handOvers(), 1);
}

// Owners destroyed without stop, as on an error path: every worker thread is
// joined, none outlives its tracker.
TEST(DetectionBasedTrackerTest, DestroyedWithoutStopJoinsTheWorker) {
  // The LBP cascade loads and searches fastest.
  const std::string cascade = cascadeFile("lbpcascade_frontalface_improved.xml");
  const cv::Mat face = astronautGrey();
  // A cascade's first search starts OpenCV's worker pool, which lives as
  // long as the process: start it before counting, so that a run where this
  // test comes first counts only the trackers' threads.
  {
    cv::CascadeClassifier warm(cascade);
    std::vector<cv::Rect> found;
    warm.detectMultiScale(face, found);
  }
  // The baseline is taken while no tracker of this test exists. One thread left behind per cycle
  // would raise the final count by 20.
  const int threads = threadCount();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    HeldClock clock;
    WorkerGate gate;
    DetectionBasedTracker tracker(cascade, faceParams(0), gate.seams(clock));
    ASSERT_TRUE(tracker.run());
    EXPECT_FALSE(tracker.run()) << "already running";
    tracker.process(face);
    ASSERT_TRUE(gate.waitStored(1));
    // With interval 0 this frame goes to the worker as well, and nothing waits for its result, so
    // the tracker can be destroyed in the middle of a search.
    tracker.process(face);
    if (cycle % 4 == 3) tracker.stop();  // a stopped tracker is unaffected
  }
  EXPECT_EQ(threadCountSettledAt(threads), threads);
}

TEST(DetectionBasedTrackerTest, StoppedWorkerRestartsWithTheNextFrame) {
  HeldClock clock;
  WorkerGate gate;
  DetectionBasedTracker tracker(faceCascade(), faceParams(0), gate.seams(clock));
  const cv::Mat face = astronautGrey();
  tracker.process(face);
  ASSERT_TRUE(gate.waitStored(1));
  tracker.stop();
  // A second stop finds no running worker and must simply return.
  tracker.stop();
  tracker.process(face);  // joins the ended thread, starts a new one
  // The hand-over count belongs to the tracker's worker object and not to one thread, so it
  // continues across the restart.
  EXPECT_EQ(tracker.handOvers(), 2);
  // The first result was stored but never taken. Had it outlived stop, this frame would have
  // searched it and found the face.
  EXPECT_TRUE(tracker.trackedObjects().empty()) << "the first result ended with its worker";
  ASSERT_TRUE(gate.waitStored(2));
}

}  // namespace detection_based_tracker_test
