// The contrib cascade detector on an ffmpeg clip of a moving face, with the
// tracker's clock held so that one full-frame search feeds the whole clip.
#include "detector/cv_contrib_face_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade_test_files.h"
#include "tracker_seams.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace cv_contrib_face_detector_test {

using engine_testing::cascadeFile;
using engine_testing::HeldClock;
using engine_testing::WorkerGate;
using engine_testing::wrapPicture;
using vud::CvContribFaceDetector;
using Objects = std::vector<vud::VudFaceDetector::VudObject>;

// The detector and the reference search read the same file, so differences come from their
// settings and from tracking.
std::string faceCascade() { return cascadeFile("haarcascade_frontalface_default.xml"); }

// OpenCV's cascade called directly on a frame, with the detector's sizes.
std::vector<cv::Rect> referenceFaces(const cv::Mat& frame) {
  // Static, so the XML is parsed once and not for each frame of the clip.
  static cv::CascadeClassifier cascade(faceCascade());
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> faces;
  // Sizes and neighbours match the detector, but the factor is 1.1 where the detector uses 1.2,
  // and the detector smooths its rectangles. The results are therefore compared by their centres,
  // not for equality.
  cascade.detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(60, 60), cv::Size(400, 400));
  return faces;
}

// Used in both directions. A small rectangle in the corner of a large one passes one way, but does
// not hold the large one's centre.
bool holdsCentre(const cv::Rect& outer, const cv::Rect& inner) {
  return outer.contains((inner.tl() + inner.br()) / 2);
}

// A detector whose worker searched the first frame once; the clock stays
// held, so no other full-frame search follows.
class ContribDetectorTest : public ::testing::Test {
 protected:
  // Hands over the first frame and waits until the worker has stored its result, so the next
  // detect call is sure to collect it. The first call returns no faces, as there is no object yet.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<CvContribFaceDetector> started(const cv::Mat& first,
                                                 CvContribFaceDetector::Flags flags) {
    // The interval is 1000 ms and the held clock shows 0 ms passed, so the tracker sends no second
    // frame. This needs a held tick count above zero, because the tracker takes zero to mean that
    // nothing was sent yet.
    auto detector = std::make_unique<CvContribFaceDetector>(faceCascade().c_str(), 60, 400, 1000,
                                                            flags, gate_->seams(clock_));
    Objects objects;
    EXPECT_TRUE(detector->detect(wrapPicture(first), objects));
    EXPECT_TRUE(objects.empty());
    EXPECT_TRUE(gate_->waitStored(1));
    return detector;
  }

  // Declared before the gate. Both must outlive the detector, whose worker keeps the seams until
  // it is stopped; a detector local to the test body is gone before the fixture's members are.
  HeldClock clock_;
  // Replaced only after the detector that used it has gone.
  std::unique_ptr<WorkerGate> gate_ = std::make_unique<WorkerGate>();
};

TEST_F(ContribDetectorTest, FollowsTheFaceThroughTheClip) {
  const vud::testing::TempDir dir;
  const std::vector<cv::Mat> frames = engine_testing::movingFaceClip(dir.path());
  // Fixes the length and size of the clip first, so a faulty clip is not mistaken for a tracking
  // error.
  ASSERT_EQ(frames.size(), 40u);
  ASSERT_EQ(frames[0].size(), cv::Size(640, 480));
  auto detector = started(frames[0], CvContribFaceDetector::BIGGER_FIRST);
  EXPECT_FALSE(detector->empty());

  // The worker's result creates the object with frame 1; it is returned from
  // the 6th update after that one, always under one identifier.
  int id = -1;
  // Frame 0 went to the worker in started, so the loop begins at 1. Frame 1 creates the object and
  // frames 2 to 7 are its six updates, which makes k = 7 the first frame that returns it.
  for (size_t k = 1; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    Objects objects;
    ASSERT_TRUE(detector->detect(wrapPicture(frames[k]), objects));
    if (k < 7) {
      EXPECT_TRUE(objects.empty());
      // The object exists from frame 1 on and is merely held back, which tells a hidden object
      // from a lost one.
      EXPECT_EQ(detector->tracker().trackedObjects().size(), 1u);
      continue;
    }
    ASSERT_EQ(objects.size(), 1u);
    // Identifiers come from a counter shared by all trackers in the process, so the test takes the
    // first one it sees and demands that it stays.
    if (id < 0) id = objects[0].id;
    EXPECT_EQ(objects[0].id, id);
    EXPECT_EQ(objects[0].score, 1.0f);
    const std::vector<cv::Rect> reference = referenceFaces(frames[k]);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_TRUE(holdsCentre(objects[0].rect, reference[0])) << objects[0].rect << reference[0];
    EXPECT_TRUE(holdsCentre(reference[0], objects[0].rect)) << objects[0].rect << reference[0];
  }
  EXPECT_EQ(gate_->stored(), 1) << "one full-frame search";

  // Nothing happens without an image.
  const int age = detector->tracker().trackedObjects()[0].age;
  // Starts with an object inside, so that the empty vector afterwards proves the clearing. The
  // unchanged age proves that the tracker was not stepped, since each step adds one to it.
  Objects objects{vud::VudFaceDetector::VudObject()};
  EXPECT_FALSE(detector->detect(nullptr, objects));
  EXPECT_TRUE(objects.empty());
  EXPECT_EQ(detector->tracker().trackedObjects()[0].age, age);

  // Resetting the detector's history leaves the tracker's objects alone.
  detector->resetHistory();
  EXPECT_EQ(detector->tracker().trackedObjects().size(), 1u);

  // Cut through the face: the tracker still shows its last rectangle, which
  // now reaches the border, so the detector leaves it out.
  const cv::Mat& last = frames.back();
  // This is the newest raw position, not the smoothed rectangle that is shown. The picture is cut
  // at half of its width, so the face's right half lies outside the new frame.
  const cv::Rect face = detector->tracker().trackedObjects()[0].positions.back();
  const cv::Mat cut = last(cv::Rect(0, 0, face.x + face.width / 2, last.rows));
  ASSERT_TRUE(detector->detect(wrapPicture(cut), objects));
  EXPECT_TRUE(objects.empty());
  std::vector<cv::Rect> shown;
  // The tracker still reports the object, so it was the detector's border test that removed it.
  detector->tracker().getObjects(shown);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(ContribDetectorTest, OrdersTwoFacesByFlagsWithGrowingIdentifiers) {
  const cv::Mat picture = engine_testing::twoAstronautFaces(1.0, 1.3);
  struct Case {
    CvContribFaceDetector::Flags flags;
    const char* why;
  };
  const Case kCases[] = {
      {CvContribFaceDetector::BIGGER_FIRST, "widest first"},
      {CvContribFaceDetector::OLDER_FIRST, "smallest identifier first"},
      {CvContribFaceDetector::YOUNGER_FIRST, "largest identifier first"},
  };
  // Identifiers begin at 0, so -1 lies below the first one.
  int previous_max_id = -1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The detector of the previous round is local to the loop body and has been destroyed by now,
    // worker included. Each round needs a new gate because started waits for the first stored
    // result.
    gate_ = std::make_unique<WorkerGate>();
    auto detector = started(picture, c.flags);
    Objects objects;
    // The seventh call after the start is the first that returns the objects, as in the clip test.
    for (int k = 1; k <= 7; ++k) ASSERT_TRUE(detector->detect(wrapPicture(picture), objects));
    ASSERT_EQ(objects.size(), 2u);
    const auto& [first, second] = std::tie(objects[0], objects[1]);
    EXPECT_NE(first.id, second.id);
    if (c.flags == CvContribFaceDetector::BIGGER_FIRST) {
      EXPECT_GT(first.rect.width, second.rect.width);
    }
    if (c.flags == CvContribFaceDetector::OLDER_FIRST) {
      EXPECT_LT(first.id, second.id);
    }
    if (c.flags == CvContribFaceDetector::YOUNGER_FIRST) {
      EXPECT_GT(first.id, second.id);
    }
    // Even the smaller identifier of this round must exceed the larger of the last: a new detector
    // goes on counting and does not start again at 0.
    EXPECT_GT(std::min(first.id, second.id), previous_max_id) << "a later detector's faces";
    previous_max_id = std::max(first.id, second.id);
  }
}

TEST_F(ContribDetectorTest, SettersAndFailures) {
  auto detector =
      started(engine_testing::uldPicture("astronaut.png"), CvContribFaceDetector::BIGGER_FIRST);
  // Bound as a reference to the tracker's own set, so the expectations after the setters read the
  // current values. A copy would still show the old ones.
  const auto& params = detector->tracker().getParameters();
  EXPECT_EQ(params.minObjectSize, 60);
  EXPECT_EQ(params.maxObjectSize, 400);
  EXPECT_EQ(params.scaleFactor, 1.2);
  EXPECT_EQ(params.minNeighbors, 3);
  // The detector does not set this one; it is the tracker's default.
  EXPECT_EQ(params.maxTrackLifetime, 5);
  EXPECT_EQ(params.minDetectionInterval, 1000);

  // A factor has to be above 1.0, and 0.5 is cut to 0 where the smallest size has to be above 0,
  // so both calls change nothing.
  detector->setScaleFactor(1.0);
  detector->setMinFaceSize(0.5);
  EXPECT_EQ(params.scaleFactor, 1.2) << "refused silently";
  EXPECT_EQ(params.minObjectSize, 60) << "refused silently";
  detector->setScaleFactor(1.3);
  detector->setMinFaceSize(80.7);
  detector->setMaxFaceSize(300);
  detector->setMinNeighbors(4);
  EXPECT_EQ(params.scaleFactor, 1.3);
  EXPECT_EQ(params.minObjectSize, 80);
  EXPECT_EQ(params.maxObjectSize, 300);
  EXPECT_EQ(params.minNeighbors, 4);

  EXPECT_EQ(
      vud::testing::rassertOf([&] { detector->setDetectionThreshold(0.5); }),
      std::make_pair(0x22bf1d7fu, std::string("Error 'threshold changing is not supported "
                                              "for this capturer', error code: 0x22bf1d7f.")));

  const std::string cascade = faceCascade();
  // The flags are plain integers, so that a row can hold values outside the enumeration; they are
  // cast when the detector is built.
  struct Case {
    const char* path;
    int flags;
    const char* text;
    const char* why;
  };
  const Case kCases[] = {
      {nullptr, 0, "CvContribFaceDetector: null INI pointer", "null path"},
      {cascade.c_str(), 3, "CvContribFaceDetector: invalid flag", "flag above 2"},
      {cascade.c_str(), -1, "CvContribFaceDetector: invalid flag", "negative flag"},
      {nullptr, 3, "CvContribFaceDetector: null INI pointer", "the path is checked first"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    vud::testing::expectThrowText<std::logic_error>(
        [&] {
          CvContribFaceDetector(c.path, 60, 400, 1000,
                                static_cast<CvContribFaceDetector::Flags>(c.flags));
        },
        c.text);
  }
  // The size is checked by the tracker, not by the detector, so this failure is a cv::Exception
  // and not a std::logic_error. The cascade is good, which leaves the zero size as the cause; -215
  // is OpenCV's code for a failed assertion.
  try {
    CvContribFaceDetector(cascade.c_str(), 0, 400, 1000, CvContribFaceDetector::BIGGER_FIRST);
    ADD_FAILURE() << "a zero minimum size was taken";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -215);
    EXPECT_EQ(e.func, "DetectionBasedTracker");
  }
}

}  // namespace cv_contrib_face_detector_test
