// The cascade detectors on OpenCV's own cascade files, against
// cv::CascadeClassifier called directly.
#include "detector/cascade_face_detector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade_test_files.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace cascade_face_detector_test {

using engine_testing::cascadeFile;
using engine_testing::twoAstronautFaces;
using engine_testing::uldPicture;
using engine_testing::wrapPicture;
using vud::CascadeClassifierFaceDetector;
using vud::CascadeClassifierFaceDetector2;
using vud::VideoCascadeDetector;
using vud::testing::expectThrowText;
using Objects = std::vector<vud::VudFaceDetector::VudObject>;

const std::string kDefault = "haarcascade_frontalface_default.xml";
const std::string kAlt2 = "haarcascade_frontalface_alt2.xml";
const std::string kEye = "haarcascade_eye.xml";

// Keeps the order of the objects, so comparing the result with a vector from OpenCV checks the
// order as well as the rectangles. Identifiers, scores and flags are dropped.
std::vector<cv::Rect> rectsOf(const Objects& objects) {
  std::vector<cv::Rect> rects;
  for (const auto& object : objects) rects.push_back(object.rect);
  return rects;
}

// Pins one known face exactly, then repeats the search with OpenCV called directly, so a changed
// default in the detector shows up as a difference between the two.
TEST(CascadeClassifierFaceDetectorTest, FindsTheCascadesOwnFacesLargestFirst) {
  CascadeClassifierFaceDetector detector(cascadeFile(kDefault).c_str(), 40, 400);
  Objects objects;
  const cv::Mat astronaut = uldPicture("astronaut.png");
  ASSERT_TRUE(detector.detect(wrapPicture(astronaut), objects));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].rect, cv::Rect(177, 66, 95, 95));
  // This detector looks at each picture on its own, so no identifier is assigned and the object
  // keeps -1.
  EXPECT_EQ(objects[0].id, -1);
  EXPECT_EQ(objects[0].score, 1.0f);
  EXPECT_FALSE(objects[0].eyes_flag || objects[0].landmarks_flag || objects[0].angle_flag);

  cv::CascadeClassifier cascade(cascadeFile(kDefault));
  cv::Mat grey;
  cv::cvtColor(astronaut, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> direct;
  // The arguments must mirror the detector's own: 7 neighbours, sizes 40 to 400, and the factor as
  // the float 1.1f. Widened to double, 1.1f is slightly more than 1.1, and a different factor may
  // give other pyramid sizes and so other rectangles. The 2 is CASCADE_SCALE_IMAGE.
  cascade.detectMultiScale(grey, direct, 1.1f, 7, 2, cv::Size(40, 40), cv::Size(400, 400));
  EXPECT_EQ(rectsOf(objects), direct);

  // The vector still holds the astronaut's face here, so an empty result also proves that detect
  // clears it. True means that the search ran, not that it found something.
  ASSERT_TRUE(detector.detect(wrapPicture(uldPicture("chelsea.png")), objects));
  EXPECT_TRUE(objects.empty());

  // Both arrangements are needed: with just one, a detector that returned faces from left to
  // right, or from right to left, could pass by luck.
  for (const bool larger_left : {false, true}) {
    SCOPED_TRACE(larger_left ? "larger face at the left" : "larger face at the right");
    const cv::Mat picture = larger_left ? twoAstronautFaces(1.3, 1.0) : twoAstronautFaces(1.0, 1.3);
    ASSERT_TRUE(detector.detect(wrapPicture(picture), objects));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_GT(objects[0].rect.area(), objects[1].rect.area());
    // With the larger face at the left the first object must have the smaller x, otherwise the
    // greater one, so the comparison has to equal larger_left.
    EXPECT_EQ(objects[0].rect.x < objects[1].rect.x, larger_left);
  }
}

// Covers the defaults, the conversions in the setters, the refused threshold and the state that
// load leaves behind. The steps share one detector, so their order matters.
TEST(CascadeClassifierFaceDetectorTest, SettingsAndRefusedThreshold) {
  CascadeClassifierFaceDetector single(cascadeFile(kDefault).c_str(), 40, 400);
  CascadeClassifierFaceDetector2 verified(cascadeFile(kDefault).c_str(), cascadeFile(kAlt2).c_str(),
                                          40, 400);
  EXPECT_EQ(single.minNeighbors(), 7);
  EXPECT_EQ(single.scaleFactor(), 1.1f);
  EXPECT_EQ(verified.minNeighbors(), 3);
  EXPECT_EQ(verified.scaleFactor(), 1.1f);
  // The size arrives as a double and is cut, not rounded: 47.9 becomes 47.
  single.setMinFaceSize(47.9);
  EXPECT_EQ(single.minFaceSize(), 47);
  // 1.25 has an exact float form, so the value can be compared for equality.
  single.setScaleFactor(1.25);
  EXPECT_EQ(single.scaleFactor(), 1.25f);

  const std::string text =
      "Error 'threshold changing is not supported for this capturer', error code: 0x68514ee2.";
  // Called through the base class, so the overrides are what gets tested. Both detectors must give
  // the same code and the same text.
  vud::VudFaceDetector* detectors[] = {&single, &verified};
  for (vud::VudFaceDetector* detector : detectors) {
    EXPECT_EQ(vud::testing::rassertOf([&] { detector->setDetectionThreshold(0.5); }),
              std::make_pair(0x68514ee2u, text));
  }
  Objects objects;
  // The refusal is checked again after a detection, to show that it does not depend on whether the
  // detector has been used.
  single.detect(wrapPicture(uldPicture("astronaut.png")), objects);
  EXPECT_EQ(vud::testing::rassertOf([&] { single.setDetectionThreshold(0.5); }).second, text);

  // Another cascade answers; a file that is none leaves the detector empty.
  EXPECT_TRUE(single.load(cascadeFile("lbpcascade_frontalface_improved.xml")));
  EXPECT_FALSE(single.empty());
  // A failed load does not fall back on the cascade that was loaded before: the detector becomes
  // empty, and detect then returns false and clears the vector it is given.
  EXPECT_FALSE(single.load(cascadeFile("no_such_cascade.xml")));
  EXPECT_TRUE(single.empty());
  EXPECT_FALSE(single.detect(wrapPicture(uldPicture("astronaut.png")), objects));
  EXPECT_TRUE(objects.empty());
}

// Every construction must throw std::logic_error with an exact text. The text names the file at
// fault, so inputs with two faults reveal which check comes first.
TEST(CascadeClassifierFaceDetectorTest, ConstructionFailuresInOrder) {
  const vud::testing::TempDir dir;
  const std::string missing = dir.file("missing.xml");
  const std::string plain = dir.file("plain.xml");
  // The stream is a temporary that closes at the end of the statement, so the content is on disk
  // before a detector opens the file.
  std::ofstream(plain) << "<?xml version=\"1.0\"?>\n<opencv_storage><a>1</a></opencv_storage>\n";
  const std::string text = dir.file("text.xml");
  std::ofstream(text) << "not a cascade at all\n";
  const std::string cut = dir.file("cut.xml");
  std::ofstream(cut) << "<?xml version=";
  const std::string face = cascadeFile(kDefault);

  // The paths are raw pointers into the strings above, which must outlive the tables. The tail is
  // what follows the class name in the message, so one row serves several classes.
  struct Case {
    const char* first;
    const char* second;  // unused by the single detectors
    std::string tail;
    const char* why;
  };
  const Case kCases[] = {
      {nullptr, face.c_str(), ": null INI pointer", "null path"},
      {missing.c_str(), face.c_str(), ": '" + missing + "' not exists", "missing path"},
      {plain.c_str(), face.c_str(), ": error loading '" + plain + "'", "XML without a cascade"},
      {text.c_str(), face.c_str(), ": error loading '" + text + "'", "not even XML"},
      {cut.c_str(), face.c_str(), ": error loading '" + cut + "'",
       "cut after the declaration's '=': OpenCV's reader would read null"},
  };
  // The second path is a good cascade in each of these rows, so a failure of the two-cascade
  // detector can come from the first path alone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    expectThrowText<std::logic_error>([&] { CascadeClassifierFaceDetector(c.first, 40, 400); },
                                      "CascadeClassifierFaceDetector" + c.tail);
    // The video detector reports its failures under the name CascadeClassifierFaceDetector, not
    // under its own.
    expectThrowText<std::logic_error>([&] { VideoCascadeDetector(c.first, 40, 400); },
                                      "CascadeClassifierFaceDetector" + c.tail);
    expectThrowText<std::logic_error>(
        [&] { CascadeClassifierFaceDetector2(c.first, c.second, 40, 400); },
        "CascadeClassifierFaceDetector2" + c.tail);
  }

  // Rows with two faults fix the order: the existence of the first path, the existence of the
  // second, loading the first, loading the second. With plain.xml first and missing.xml second,
  // the message names missing.xml, although plain.xml could not be loaded either.
  const Case kPairs[] = {
      {face.c_str(), nullptr, ": null INI pointer", "null verifier"},
      {missing.c_str(), plain.c_str(), ": '" + missing + "' not exists",
       "a missing face cascade is named before a broken verifier"},
      {face.c_str(), missing.c_str(), ": '" + missing + "' not exists", "missing verifier"},
      {plain.c_str(), missing.c_str(), ": '" + missing + "' not exists",
       "both paths are checked before either is loaded"},
      {plain.c_str(), text.c_str(), ": error loading '" + plain + "'", "face cascade loads first"},
      {face.c_str(), text.c_str(), ": error loading '" + text + "'", "broken verifier"},
  };
  for (const auto& c : kPairs) {
    SCOPED_TRACE(c.why);
    expectThrowText<std::logic_error>(
        [&] { CascadeClassifierFaceDetector2(c.first, c.second, 40, 400); },
        "CascadeClassifierFaceDetector2" + c.tail);
  }
}

// Runs the same face cascade with two verifiers, one that agrees on the face and one that finds
// something much smaller.
TEST(CascadeClassifierFaceDetector2Test, VerifierMustAnswerWithAFaceSizedHit) {
  const auto astronaut = wrapPicture(uldPicture("astronaut.png"));
  Objects objects;
  CascadeClassifierFaceDetector2 faces(cascadeFile(kDefault).c_str(), cascadeFile(kAlt2).c_str(),
                                       40, 400);
  ASSERT_TRUE(faces.detect(astronaut, objects));
  ASSERT_EQ(objects.size(), 1u);
  // The corner is checked to within 12 pixels of the one that the single detector reports, so the
  // test does not pin the exact rectangle.
  EXPECT_NEAR(objects[0].rect.x, 177, 12);
  EXPECT_NEAR(objects[0].rect.y, 66, 12);

  // The eye cascade is a valid file and detect still returns true, so the empty result comes from
  // the comparison of hit and face, not from a failed load.
  CascadeClassifierFaceDetector2 eyes(cascadeFile(kDefault).c_str(), cascadeFile(kEye).c_str(), 40,
                                      400);
  ASSERT_TRUE(eyes.detect(astronaut, objects));
  EXPECT_TRUE(objects.empty()) << "an eye is never face-sized";
}

TEST(CascadeClassifierFaceDetector2Test, CornerRule) {
  const cv::Rect face(20, 30, 60, 60);  // limit 60 / 8 = 7 pixels
  struct Case {
    cv::Rect hit;
    bool passes;
    const char* why;
  };
  // Distances are Euclidean. The shift (6, 3) is sqrt(45) = 6.7 and passes; (5, 5) is sqrt(50) =
  // 7.07 and fails, although neither axis reaches 7. The last three rows move one corner and keep
  // the other, so each corner is shown to count by itself.
  const Case kCases[] = {
      {face, true, "the same corners"},
      {face + cv::Point(6, 3), true, "both corners 6.7 pixels away"},
      {face + cv::Point(7, 0), false, "7 pixels is the limit itself"},
      {face + cv::Point(5, 5), false, "7.07 pixels away"},
      {cv::Rect(20, 30, 66, 63), true, "bottom-right corner alone 6.7 pixels away"},
      {cv::Rect(20, 30, 67, 60), false, "bottom-right corner alone 7 pixels away"},
      {cv::Rect(27, 30, 53, 60), false, "top-left corner alone 7 pixels away"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CascadeClassifierFaceDetector2::cornersMatch(face, c.hit), c.passes);
  }
}

// The window is the face grown on all four sides by a sixth of its width and height, then cut to
// the picture. For 60 x 66 at (100, 100) the margins are 10 and 11, which gives (90, 89) and 80 x
// 88.
TEST(CascadeClassifierFaceDetector2Test, WindowIsClippedToThePicture) {
  const cv::Size picture(640, 480);
  struct Case {
    cv::Rect face;
    cv::Rect window;
    const char* why;
  };
  // At the bottom right the grown window (590, 430, 80, 80) passes the 640 x 480 picture, and 50 x
  // 50 remains. A face wholly outside must give the zero rectangle, which is what {} stands for.
  const Case kCases[] = {
      {{100, 100, 60, 66}, {90, 89, 80, 88}, "grown by a sixth of each side"},
      {{0, 0, 60, 60}, {0, 0, 70, 70}, "top-left corner clipped"},
      {{600, 440, 60, 60}, {590, 430, 50, 50}, "bottom-right corner clipped"},
      {{700, 100, 60, 60}, {}, "wholly right of the picture"},
      {{-100, -100, 60, 60}, {}, "wholly above and left of the picture"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CascadeClassifierFaceDetector2::verificationWindow(c.face, picture), c.window);
  }
}

TEST(VideoCascadeDetectorTest, RemembersTheLastFacesThrough21Misses) {
  VideoCascadeDetector detector(cascadeFile(kDefault).c_str(), 40, 400);
  const cv::Mat astronaut = uldPicture("astronaut.png");
  const cv::Mat black(astronaut.size(), CV_8UC3, cv::Scalar::all(0));
  Objects objects;

  // A 16-bit frame is refused with false. It comes before any face was found, so there is nothing
  // remembered that could be returned.
  EXPECT_FALSE(detector.detect(cv::Mat(astronaut.size(), CV_16UC1, cv::Scalar(0)), objects));
  EXPECT_TRUE(objects.empty());

  ASSERT_TRUE(detector.detect(astronaut, objects));
  ASSERT_EQ(objects.size(), 1u);
  const cv::Rect face = objects[0].rect;
  EXPECT_EQ(face, cv::Rect(177, 66, 95, 95));
  // The black frame has no face, so whatever comes back is the remembered rectangle, unchanged and
  // reported with true. Misses 1 to 21 repeat it and the 22nd returns an empty list, still with
  // true.
  for (int miss = 1; miss <= 21; ++miss) {
    SCOPED_TRACE(miss);
    ASSERT_TRUE(detector.detect(black, objects));
    ASSERT_EQ(rectsOf(objects), std::vector<cv::Rect>{face});
  }
  ASSERT_TRUE(detector.detect(black, objects));
  EXPECT_TRUE(objects.empty()) << "the 22nd miss forgets";

  // A grey frame finds the face again and a reset forgets it at once.
  cv::Mat grey;
  cv::cvtColor(astronaut, grey, cv::COLOR_BGR2GRAY);
  ASSERT_TRUE(detector.detect(grey, objects));
  EXPECT_EQ(rectsOf(objects), std::vector<cv::Rect>{face});
  // Without the reset this black frame would be the first miss and would return the face again.
  detector.resetHistory();
  ASSERT_TRUE(detector.detect(black, objects));
  EXPECT_TRUE(objects.empty());

  // The interface form keeps no memory.
  ASSERT_TRUE(detector.detect(wrapPicture(astronaut), objects));
  EXPECT_EQ(rectsOf(objects), std::vector<cv::Rect>{face});
  // The face was found one call earlier, yet the first black picture returns nothing: this
  // overload neither shows nor fills a history.
  ASSERT_TRUE(detector.detect(wrapPicture(black), objects));
  EXPECT_TRUE(objects.empty());
}

}  // namespace cascade_face_detector_test
