/*
 * Checks the detection helpers against results worked out by hand or by OpenCV. Most tests walk a
 * table of cases whose why text is put on the trace, so a failure names its case. Images are small
 * or synthetic, and a recording detector stands in for a network, so no model is loaded. Helpers
 * that change their arguments are given copies, which keeps the tables usable for the comparison
 * afterwards.
 */
#include "detector/detection_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/testing/test_models.h"

namespace detection_utils_test {

using vud::detector::FaceDetector;
using namespace vud::detector::utils;

FaceDetector::DetectParams turn(int base_angle) {
  FaceDetector::DetectParams params;
  params.base_angle = base_angle;
  return params;
}

// Size and type are compared first because cv::norm throws on matrices that differ in either. A
// largest difference of 0 then means that every channel of every pixel is equal.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

struct Turn {
  int base_angle;
  int rotate;  // cv::rotate code, or -1 for none
  const char* why;
};
// Both 0 and 4 must behave as no turn, which covers the default branch from either side of the
// valid range 1 to 3.
const Turn kTurns[] = {
    {0, -1, "no turn, still a fresh image"},
    {1, cv::ROTATE_90_CLOCKWISE, "a quarter clockwise"},
    {2, cv::ROTATE_90_COUNTERCLOCKWISE, "a quarter counter-clockwise"},
    {3, cv::ROTATE_180, "a half turn"},
    {4, -1, "out of range: no turn"},
};

TEST(BaseAngle, TurnsLikeCvRotateAndLeavesTheInput) {
  cv::Mat colour(480, 640, CV_8UC3);
  cv::randu(colour, 0, 256);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& picture : {colour, grey}) {
    SCOPED_TRACE(picture.channels());
    const cv::Mat before = picture.clone();
    const imaget::ImageT::Ptr image = imaget::ImageT::makeFromMat(picture, false, true);
    for (const Turn& t : kTurns) {
      SCOPED_TRACE(t.why);
      const imaget::ImageT::Ptr turned = base_angle_apply(image, turn(t.base_angle));
      // This compares pointers: even without a turn the result must be another image object. The
      // check on the data pointers further down adds that the pixels are not shared either.
      ASSERT_NE(turned, image);
      EXPECT_EQ(turned->colored, picture.channels() == 3);
      cv::Mat expected;
      if (t.rotate >= 0)
        cv::rotate(picture, expected, t.rotate);
      else
        expected = picture;
      const cv::Mat got = turned->getBGRorGray();
      EXPECT_TRUE(same(got, expected));
      EXPECT_NE(got.data, picture.data);
    }
    // Compared after all the turns, so a turn that wrote into its source would show here.
    EXPECT_TRUE(same(picture, before));
  }
}

TEST(BaseAngle, RectangleComesBackToItsPlace) {
  // The mark is off centre and its sides differ, so swapped axes or a distance taken from the
  // wrong edge cannot give the right answer by chance. A quarter clockwise puts it at x 480 - 40 -
  // 30 = 410, y 100, with size 30x70; the way back gives x 100 and y 480 - 410 - 30 = 40.
  const cv::Rect marked(100, 40, 70, 30);
  cv::Mat picture = cv::Mat::zeros(480, 640, CV_8UC1);
  picture(marked).setTo(255);
  const imaget::ImageT::Ptr image = imaget::ImageT::makeFromMat(picture, false, true);
  for (const Turn& t : kTurns) {
    SCOPED_TRACE(t.why);
    const imaget::ImageT::Ptr turned = base_angle_apply(image, turn(t.base_angle));
    std::vector<cv::Point> lit;
    cv::findNonZero(turned->getGray(), lit);
    // For integer points boundingRect counts both end pixels, so the rectangle has the exact size
    // of the mark and can be compared without tolerance.
    const cv::Rect found = cv::boundingRect(lit);
    EXPECT_EQ(base_angle_apply(turned, found, turn(t.base_angle)), marked);
  }
}

// Finds one box at a fixed place of whatever it is given and keeps the
// image it was given.
class RecordingDetector : public vud::VudFaceDetector {
 public:
  using VudFaceDetector::detect;
  // The using declaration above keeps the base class's other overloads of detect visible, which
  // this override would otherwise hide.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override {
    seen = image;
    VudObject found(cv::Rect(10, 4, 30, 40));
    found.score = 0.9f;
    // Replaces whatever the list held, so there is exactly one object after each call.
    objects.assign(1, found);
    return true;
  }
  bool empty() override { return false; }
  void setMinNeighbors(int) override {}
  void setMinFaceSize(double) override {}
  void setMaxFaceSize(int) override {}
  void setScaleFactor(double) override {}
  void setDetectionThreshold(double) override {}

  imaget::ImageT::Ptr seen;
};

TEST(DetectTurned, AnUnturnedFrameIsReadInPlaceATurnedOneFromItsTurnedCopy) {
  // The frame is 64 wide and 48 high, and the recorded box ends at x 40 and y 44, so it lies
  // inside both the frame and its 48x64 quarter turn.
  cv::Mat colour(48, 64, CV_8UC3);
  cv::randu(colour, 0, 256);
  const imaget::ImageT::Ptr image = imaget::ImageT::makeFromMat(colour, false, true);
  struct Case {
    int base_angle;
    bool in_place;
    cv::Rect expected;
    const char* why;
  };
  // The expected rectangles are written as the subtractions that lead to them: the quarter turn
  // gives (4, 8) with 40x30, the half turn (24, 4) with the size unchanged.
  const Case cases[] = {
      {0, true, {10, 4, 30, 40}, "no turn: the frame itself, no copy"},
      {4, true, {10, 4, 30, 40}, "out of range is no turn either"},
      {1, false, {4, 48 - 10 - 30, 40, 30}, "a quarter turn needs its turned copy"},
      {3, false, {64 - 10 - 30, 48 - 4 - 40, 30, 40}, "a half turn too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingDetector detector;
    const std::vector<FaceDetector::Object> objects =
        detect_turned(detector, image, turn(c.base_angle), false, 0x1);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].rect, c.expected);
    EXPECT_FLOAT_EQ(objects[0].score, 0.9f);
    // Pointer equality tells whether the detector was handed the caller's own image or a turned
    // copy.
    EXPECT_EQ(detector.seen == image, c.in_place);
  }
}

FaceInfo face(float x1, float y1, float x2, float y2, float score) {
  return FaceInfo{BBox(x1, y1, x2, y2), score};
}

TEST(BoxOverlap, EdgesIdenticalAndInvalidBoxes) {
  struct Case {
    BBox a, b;
    bool intersects;
    float overlap;
    const char* why;
  };
  // Touching boxes intersect with an area of zero, so the two answers differ there on purpose. For
  // half of each, the common part is 5 x 10 = 50 and the union 100 + 100 - 50 = 150, hence a
  // third.
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, true, 0.0f, "a shared edge"},
      {{0, 0, 10, 10}, {10, 10, 20, 20}, true, 0.0f, "a shared corner"},
      {{0, 0, 10, 10}, {0, 0, 10, 10}, true, 1.0f, "identical"},
      {{0, 0, 10, 10}, {5, 0, 15, 10}, true, 1.0f / 3, "half of each"},
      {{0, 0, 10, 10}, {10.5f, 0, 20, 10}, false, 0.0f, "apart"},
      {{10, 0, 0, 10}, {0, 0, 10, 10}, false, 0.0f, "first inverted across"},
      {{0, 0, 10, 10}, {0, 10, 10, 0}, false, 0.0f, "second inverted down"},
      {{5, 5, 4, 4}, {5, 5, 4, 4}, false, 0.0f, "the same invalid box twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BoxesIntersects(c.a, c.b), c.intersects);
    // Intersection has to be symmetric, so the pair is also asked in the other order.
    EXPECT_EQ(BoxesIntersects(c.b, c.a), c.intersects);
    EXPECT_FLOAT_EQ(Overlap(c.a, c.b), c.overlap);
  }
}

void expectFaces(const std::vector<FaceInfo>& got, const std::vector<FaceInfo>& expected,
                 float tolerance) {
  // A fatal failure leaves only this helper, but that is enough to keep the loop from indexing
  // past the shorter list.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(got[i].box.x1, expected[i].box.x1, tolerance);
    EXPECT_NEAR(got[i].box.y1, expected[i].box.y1, tolerance);
    EXPECT_NEAR(got[i].box.x2, expected[i].box.x2, tolerance);
    EXPECT_NEAR(got[i].box.y2, expected[i].box.y2, tolerance);
    EXPECT_NEAR(got[i].score, expected[i].score, tolerance);
  }
}

TEST(Nms, GroupsOfOneAndThreeAndTheOrderOfEqualScores) {
  const FaceInfo a = face(0, 0, 10, 10, 0.9f);
  const FaceInfo b = face(1, 1, 11, 11, 0.8f);  // IoU with a: 81 / 119
  const FaceInfo c = face(0, 1, 10, 11, 0.7f);  // IoU with a: 90 / 110
  const FaceInfo apart = face(50, 50, 60, 60, 0.8f);
  // Blend of a, b, c: weights e^0.9, e^0.8, e^0.7 over their sum.
  const double ea = std::exp(0.9), eb = std::exp(0.8), ec = std::exp(0.7), sum = ea + eb + ec;
  // Computed in double and narrowed once at the end. The weights are about 2.460, 2.226 and 2.014
  // with sum 6.699, so blend(0, 1, 0) is about 0.332.
  const auto blend = [&](float va, float vb, float vc) {
    return static_cast<float>((va * ea + vb * eb + vc * ec) / sum);
  };
  // The arguments follow the box's order x1, y1, x2, y2 and then the score, each taken from a, b
  // and c. The score is blended with the same weights, giving about 0.807 and not the best score
  // 0.9.
  const FaceInfo blended = face(blend(0, 1, 0), blend(0, 1, 1), blend(10, 11, 10),
                                blend(10, 11, 11), blend(0.9f, 0.8f, 0.7f));
  // More than a sort's small-range limit, each box apart from the others.
  std::vector<FaceInfo> ties;
  for (int i = 0; i < 40; ++i) ties.push_back(face(20.0f * i, 0, 20.0f * i + 10, 10, 0.5f));
  const FaceInfo tie1 = ties.front();
  // Overlaps the first tie box with 90 / 110, about 0.82, and has the same score, so only its
  // place in the input decides which of the two is kept.
  const FaceInfo tie_overlapping = face(1, 0, 11, 10, 0.5f);
  struct Case {
    std::vector<FaceInfo> input;
    float threshold;
    int type;
    std::vector<FaceInfo> expected;
    const char* why;
  };
  // The largest overlap among a, b and c is 90 / 110, so a threshold of 0.9 separates them all.
  // Identical boxes have overlap 1, which is not strictly above a threshold of 1, so both stay.
  const Case cases[] = {
      {{b}, 0.3f, 1, {b}, "type 1, a group of one"},
      {{c, apart, b, a}, 0.3f, 1, {a, apart}, "type 1, a group of three and one apart"},
      {{a, b, c}, 0.9f, 1, {a, b, c}, "threshold above every overlap: three groups of one"},
      {{a, a}, 1.0f, 1, {a, a}, "identical boxes at threshold 1 are not merged"},
      {{c, a, b}, 0.3f, 2, {blended}, "type 2, a group of three blended"},
      {ties, 0.3f, 1, ties, "equal scores keep their input order"},
      {{tie_overlapping, tie1}, 0.3f, 1, {tie_overlapping}, "an equal score: the earlier leads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // NMS sorts its input in place and the cases are const, so it works on a copy.
    std::vector<FaceInfo> input = c.input;
    // This earlier entry has the lowest score of all, yet must still come first afterwards: only
    // the new faces are ordered, and they go behind what is there.
    std::vector<FaceInfo> output = {face(7, 7, 8, 8, 0.1f)};
    vud::detector::utils::NMS(input, output, c.threshold, c.type);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.front().score, 0.1f) << "the output is appended to";
    output.erase(output.begin());
    expectFaces(output, c.expected, 1e-5f);
  }
}

TEST(Nms, BlendOfOneIsTheFaceUnchanged) {
  for (const FaceInfo& one :
       {face(0.1f, 0.2f, 0.3f, 0.4f, 0.6f), face(13, 17, 301, 233, 0.75f),
        face(0.25f, 0.1f, 0.4f, 0.3f, 1.0f), face(1e-3f, 2e-3f, 0.7f, 0.9f, 0.333f)}) {
    SCOPED_TRACE(one.score);
    std::vector<FaceInfo> input = {one};
    std::vector<FaceInfo> output;
    vud::detector::utils::NMS(input, output, 0.2f, 2);
    expectFaces(output, {one}, 0.0f);
  }
}

TEST(Nms, WrongTypeFailsWhenTheFirstGroupCloses) {
  for (int type : {0, 3}) {
    SCOPED_TRACE(type);
    std::vector<FaceInfo> nothing;
    std::vector<FaceInfo> output;
    // Without input no group closes, so an unknown type goes unnoticed.
    EXPECT_NO_THROW(vud::detector::utils::NMS(nothing, output, 0.2f, type));
    std::vector<FaceInfo> input = {face(0, 0, 1, 1, 0.5f)};
    EXPECT_EQ(
        vud::testing::rassertOf([&] { vud::detector::utils::NMS(input, output, 0.2f, type); }),
        std::make_pair(0x51e2d84du, std::string("Assertion failed (Wrong nms_type), error code: "
                                                "0x51e2d84d.")));
    // The failure comes before anything is appended.
    EXPECT_TRUE(output.empty());
  }
}

// A record of the shape the network detectors keep: score first, then the
// box, then what travels along.
struct Detection {
  // NMS_v2 finds score and box by name, so their position in the record is free.
  float score;
  BBox box;
  // Identifies an entry in the expected lists, which shows both who survived and in what order.
  int tag;
};

TEST(NmsV2, OneCandidateAgainstTheKeptList) {
  const Detection kept_high{0.9f, {0, 0, 10, 10}, 1};
  const Detection kept_low{0.5f, {20, 0, 30, 10}, 2};
  const Detection kept_apart{0.3f, {100, 100, 110, 110}, 3};
  struct Case {
    std::vector<Detection> kept;
    Detection candidate;
    float threshold;
    std::vector<int> expected_tags;
    const char* why;
  };
  // In the case that touches both, the candidate shares only an edge with each neighbour, so the
  // overlap is 0 and the threshold must be negative for it to count. The entry with tag 3 is still
  // left alone, because boxes that do not intersect are ruled out before the threshold is looked
  // at.
  const Case cases[] = {
      {{}, {0.1f, {0, 0, 1, 1}, 9}, 0.3f, {9}, "an empty list takes the candidate"},
      {{kept_high, kept_apart},
       {0.9f, {0, 0, 10, 10}, 9},
       0.3f,
       {1, 3},
       "equal score on the same box: the kept entry wins, the list is unchanged"},
      {{kept_low, kept_apart},
       {0.7f, {21, 0, 31, 10}, 9},
       0.3f,
       {3, 9},
       "outscores the one it overlaps: that goes, the candidate is appended"},
      {{kept_low, kept_apart, kept_high},
       {0.7f, {10, 0, 20, 10}, 9},
       -0.1f,
       {3, 1},
       "touches both: drops the lower, is suppressed by the higher, order kept"},
      {{kept_high, kept_low}, {0.7f, {40, 0, 50, 10}, 9}, 0.3f, {1, 2, 9}, "overlaps nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Detection> kept = c.kept;
    NMS_v2(c.candidate, c.threshold, kept);
    std::vector<int> tags;
    for (const Detection& d : kept) tags.push_back(d.tag);
    EXPECT_EQ(tags, c.expected_tags);
  }
}

TEST(ResizeWithAspectRatio, CentresTheContentInAConstantBorder) {
  struct Case {
    cv::Size image;  // cols x rows
    cv::Size target;
    cv::Rect2f placement;
    const char* why;
  };
  // For 94x200 the factor is min(100 / 94, 100 / 200) = 0.5, so the content is 47x100 and 53
  // columns remain: 26 at the left and 27 at the right. The empty image has nothing to scale, so
  // the whole 100x80 is border, split at 50 and 40.
  const Case cases[] = {
      {{200, 100}, {100, 100}, {0, 25, 100, 50}, "wide: 25 rows above and below"},
      {{200, 94}, {100, 100}, {0, 26, 100, 47}, "an odd border: the extra row at the bottom"},
      {{94, 200}, {100, 100}, {26, 0, 47, 100}, "an odd border: the extra column at the right"},
      {{320, 240}, {320, 240}, {0, 0, 320, 240}, "already the target"},
      {{0, 0}, {100, 80}, {50, 40, 0, 0}, "an empty image is bordered as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cv::Mat image(c.image, CV_8UC3, cv::Scalar(200, 150, 100));
    const ResizedImage r = resizeWithAspectRatio(image, c.target, 7);
    EXPECT_EQ(r.placement, c.placement);
    ASSERT_EQ(r.image.size(), c.target);
    // Resizing a plain picture keeps its colour.
    cv::Mat expected(c.target, CV_8UC3, cv::Scalar(7, 0, 0));
    // The placement holds whole numbers, so turning it into an integer rectangle loses nothing.
    // For the empty image the region has no pixels and the expected picture stays all border.
    expected(cv::Rect(r.placement)).setTo(cv::Scalar(200, 150, 100));
    EXPECT_EQ(cv::norm(r.image, expected, cv::NORM_INF), 0);
  }
}

TEST(ReorderDestructive, MovesEachValueToItsPlace) {
  struct Case {
    std::vector<int> order;
    std::vector<std::string> expected;
    const char* why;
  };
  // In the last case a goes to 2 and c to 0, while b goes to 3, d to 4 and e to 1, which reads c,
  // e, a, b, d.
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, {"a", "b", "c", "d", "e"}, "the identity"},
      {{1, 2, 3, 4, 0}, {"e", "a", "b", "c", "d"}, "one cycle of five"},
      {{2, 3, 0, 4, 1}, {"c", "e", "a", "b", "d"}, "two cycles: 0-2 and 1-3-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The reordering overwrites the entries it visits with -1, so it gets a copy and the check
    // below reads the untouched order.
    std::vector<int> order = c.order;
    std::vector<std::string> values = {"a", "b", "c", "d", "e"};
    reorder_destructive(order.begin(), order.end(), values.begin());
    EXPECT_EQ(values, c.expected);
    for (size_t i = 0; i < c.order.size(); ++i) {
      SCOPED_TRACE(i);
      // States the rule itself, independent of the hand-written expectation: the value that began
      // at i now stands at order[i].
      EXPECT_EQ(values[static_cast<size_t>(c.order[i])], std::string(1, char('a' + i)));
    }
  }
}

}  // namespace detection_utils_test
