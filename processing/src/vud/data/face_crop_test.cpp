#include "vud/data/face_crop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/utils/recognizer_utils.h"

namespace face_crop_test {

using vud::data::keypointsBasedCrop;
using vud::data::context::v2::Context;
namespace ru = vud::utils::recognizer_utils;
using Points = std::vector<cv::Point_<float>>;

// Landmark i at (i / 1000, 1 - i / 1000): every landmark tells its index.
Context numberedKeypoints(const std::string& type, int count) {
  Context kp;
  kp["fitter_type"] = type;
  for (int i = 0; i < count; ++i) {
    Context point;
    point["proj"] = Context{i / 1000.0, 1 - i / 1000.0};
    kp["points"].push_back(point);
  }
  return kp;
}

cv::Point_<float> numbered(double index, int width, int height) {
  return {static_cast<float>(width * (index / 1000.0)),
          static_cast<float>(height * (1 - index / 1000.0))};
}

// The mean index of a list of numbered landmarks stands for their centre.
double meanIndex(std::initializer_list<int> indices) {
  double sum = 0;
  for (int i : indices) sum += i;
  return sum / static_cast<double>(indices.size());
}

TEST(FaceCropTest, FacePointsPerFitter) {
  struct Case {
    const char* type;
    int count;
    std::vector<double> landmark;  // per position, the (mean) landmark index
    const char* why;
  };
  const Case kCases[] = {
      {"fda", 21, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       "the fitter's own 21 points, in order"},
      {"mesh", 468,
       {70, 105, 107, 336, 334, 300, 33, meanIndex({160, 158, 144, 153}), 133, 362,
        meanIndex({385, 387, 380, 373}), 263, 93, 218, 1, 294, 361, 78, meanIndex({13, 14}), 308, 152},
       "mesh: eyes and mouth are centres of the lids and lips"},
      {"tddfa", 68,
       {17, 19, 21, 22, 24, 26, 36, meanIndex({36, 37, 38, 39, 40}), 39, 42,
        meanIndex({42, 43, 44, 45, 46}), 45, 2, 31, 30, 35, 14, 48,
        meanIndex({48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67}),
        54, 8},
       "tddfa: the mouth is the mean of the 20 lip points, not point 62"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Context kp = numberedKeypoints(c.type, c.count);
    Points points;
    ru::construct_fda_points(kp, points, 640, 480);
    ASSERT_EQ(points.size(), 21u);
    for (size_t pos = 0; pos < 21; ++pos) {
      SCOPED_TRACE(ru::fda_string_mapping()[pos]);
      const cv::Point_<float> want = numbered(c.landmark[pos], 640, 480);
      EXPECT_NEAR(points[pos].x, want.x, 1e-3);
      EXPECT_NEAR(points[pos].y, want.y, 1e-3);
    }
  }
}

TEST(FaceCropTest, FacePointNames) {
  const auto& names = ru::fda_string_mapping();
  ASSERT_EQ(names.size(), 21u);
  EXPECT_EQ(names.front(), "left_eye_brow_left");
  EXPECT_EQ(names[7], "left_eye");
  EXPECT_EQ(names[10], "right_eye");
  EXPECT_EQ(names[14], "nose");
  EXPECT_EQ(names[18], "mouth");
  EXPECT_EQ(names.back(), "chin");
  EXPECT_EQ(&names, &ru::fda_string_mapping()) << "made once";
}

TEST(FaceCropTest, FacePointsWrittenIntoTheKeypoints) {
  Context kp = numberedKeypoints("tddfa", 68);
  ru::constructFdaPoints2Context(kp);
  const Context& nose = kp.at("nose").at("proj");
  EXPECT_DOUBLE_EQ(nose[0L].get<double>(), static_cast<double>(0.030f));
  EXPECT_DOUBLE_EQ(nose[1L].get<double>(), static_cast<double>(0.970f));
  const Context& mouth = kp.at("mouth").at("proj");
  EXPECT_NEAR(mouth[0L].get<double>(), 0.0575, 1e-6);
  EXPECT_EQ(kp.size(), 2u + 21u) << "fitter_type, points and the 21 names";

  // placePoint2Ctx replaces an existing "proj" and keeps its neighbours.
  kp["chin"]["score"] = 0.5;
  ru::placePoint2Ctx(kp, {0.25f, 0.75f}, "chin");
  EXPECT_TRUE(kp["chin"]["proj"].compare(Context{0.25, 0.75}));
  EXPECT_EQ(kp["chin"]["score"].get<double>(), 0.5);
}

TEST(FaceCropTest, BadKeypointsThrowAndChangeNothing) {
  struct Case {
    Context kp;
    std::string message;
    const char* why;
  };
  Context short_points = numberedKeypoints("tddfa", 68);
  short_points["points"][60L]["proj"] = Context{0.5f, 0.5f};
  Context no_type = numberedKeypoints("fda", 21);
  no_type.erase("fitter_type");
  Context numeric_type = numberedKeypoints("fda", 21);
  numeric_type["fitter_type"] = 3;
  Case cases[] = {
      {numberedKeypoints("dlib", 68), "Unknown fitter type: dlib", "a scheme no fitter writes"},
      {short_points, "Context type mismatch: d was requested", "coordinates stored as floats"},
      {numeric_type, "Context type mismatch: NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE was requested",
       "fitter type not a string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Context before = c.kp;
    try {
      ru::constructFdaPoints2Context(c.kp);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(c.kp.compare(before));
  }
  EXPECT_THROW(ru::constructFdaPoints2Context(no_type), std::out_of_range);
  Context too_few = numberedKeypoints("fda", 20);
  EXPECT_THROW(ru::constructFdaPoints2Context(too_few), std::out_of_range);
}

// "fda" keypoints whose eyes, nose and mouth corners are the reference face
// of a crop of `side` pixels moved by `m` into a width x height frame.
Context alignedFace(const cv::Matx<float, 2, 3>& m, int side, int width, int height) {
  const Points reference = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f},
                            {70.73f, 92.2f}};
  const int positions[] = {7, 10, 14, 17, 19};
  Context kp = numberedKeypoints("fda", 21);
  for (int i = 0; i < 5; ++i) {
    const float x = reference[i].x * side / 112.0f, y = reference[i].y * side / 112.0f;
    const float fx = m(0, 0) * x + m(0, 1) * y + m(0, 2);
    const float fy = m(1, 0) * x + m(1, 1) * y + m(1, 2);
    kp["points"][static_cast<long>(positions[i])]["proj"] =
        Context{static_cast<double>(fx) / width, static_cast<double>(fy) / height};
  }
  return kp;
}

TEST(FaceCropTest, AlignedCropMatrixAndEdges) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  struct Case {
    cv::Matx<float, 2, 3> m;
    const char* why;
  };
  const Case kCases[] = {
      {cv::Matx<float, 2, 3>(1.5f, 0.2f, 300, -0.2f, 1.5f, 200), "face inside the frame"},
      {cv::Matx<float, 2, 3>(2, 0, 560, 0, 2, 380), "face across the right and bottom edges"},
      {cv::Matx<float, 2, 3>(1, 0, -60, 0, 1, -50), "face across the left and top edges"},
      {cv::Matx<float, 2, 3>(3, 0, 500, 0, 3, 350), "large face, supersampled, across the edges"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Context kp = alignedFace(c.m, 112, frame.cols, frame.rows);
    const cv::Matx<float, 2, 3> got = ru::makeCrop2ImageByPoints(kp, frame, 112);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got.val[i], c.m.val[i], i % 3 == 2 ? 0.05 : 1e-3);

    cv::Mat crop;
    ru::warpAffine(frame, crop, got, cv::Size(112, 112));
    ASSERT_EQ(crop.size(), cv::Size(112, 112));
    // Where a corner of the crop falls inside the frame it shows the frame;
    // outside, it is black.
    for (const cv::Point corner : {cv::Point(0, 0), cv::Point(111, 111)}) {
      SCOPED_TRACE(corner);
      const float x = got(0, 0) * corner.x + got(0, 1) * corner.y + got(0, 2);
      const float y = got(1, 0) * corner.x + got(1, 1) * corner.y + got(1, 2);
      const bool inside = x >= 2 && y >= 2 && x <= frame.cols - 3 && y <= frame.rows - 3;
      EXPECT_EQ(crop.at<cv::Vec3b>(corner) == cv::Vec3b(40, 80, 120), inside);
      if (!inside) {
        EXPECT_EQ(crop.at<cv::Vec3b>(corner), cv::Vec3b(0, 0, 0));
      }
    }
  }
}

TEST(FaceCropTest, AlignedCropSideScalesTheReference) {
  cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(0));
  const cv::Matx<float, 2, 3> m(1, 0, 100, 0, 1, 100);
  const Context kp = alignedFace(m, 224, frame.cols, frame.rows);
  const cv::Matx<float, 2, 3> half = ru::makeCrop2ImageByPoints(kp, frame, 112);
  EXPECT_NEAR(half(0, 0), 2, 1e-3) << "a crop of half the side covers the face at twice the step";
  EXPECT_NEAR(half(0, 1), 0, 1e-3);
}

Context frameWithFace(double left_x, double left_y, double right_x, double right_y, double mouth_y) {
  Context kp;
  kp["left_eye"]["proj"] = Context{left_x, left_y};
  kp["right_eye"]["proj"] = Context{right_x, right_y};
  kp["mouth"]["proj"] = Context{(left_x + right_x) / 2, mouth_y};
  Context object;
  object["keypoints"] = kp;
  Context frame;
  frame["objects@current_id"] = 1;
  frame["objects"].push_back(Context(Context::MapContextBase()));
  frame["objects"].push_back(object);
  return frame;
}

TEST(FaceCropTest, KeypointsBasedCropRegions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const cv::Rect whole(0, 0, 200, 100);
  struct Case {
    Context frame;
    cv::Rect region;
    const char* why;
  };
  const Case kCases[] = {
      {frameWithFace(0.4, 0.4, 0.6, 0.4, 0.7), {58, 7, 84, 84}, "face in the middle: square"},
      {frameWithFace(0.85, 0.4, 0.95, 0.4, 0.7), {143, 13, 54, 73},
       "near the right edge: width W - 2 - X"},
      {frameWithFace(0.4, 0.8, 0.6, 0.8, 0.95), {58, 42, 84, 55},
       "near the bottom edge: height H - 2 - Y"},
      {frameWithFace(0.05, 0.1, 0.15, 0.1, 0.4), {0, 0, 73, 73},
       "across the left and top edges: moved in, not shrunk"},
      {frameWithFace(1.2, 0.4, 1.3, 0.4, 0.7), whole, "past the right edge: nothing left"},
      {frameWithFace(0.4, 1.6, 0.6, 1.6, 1.8), whole, "past the bottom edge: nothing left"},
      {frameWithFace(0.4, 1.3, 0.6, 1.3, 1.5), {58, 94, 84, 3}, "just past the bottom: a sliver"},
      {frameWithFace(0.6, 0.4, 0.4, 0.4, 0.7), {63, 13, 73, 73}, "eyes swapped: mirrored, same square"},
      {frameWithFace(0.6, 0.4, 0.4, 0.4, 0.1), whole, "eyes swapped, mouth above: negative size"},
      {frameWithFace(0.4, 0.4, 0.4, 0.4, 0.4), whole, "all landmarks on one point"},
      {frameWithFace(nan, 0.4, 0.6, 0.4, 0.7), whole, "non-finite landmark"},
      {frameWithFace(0.4, 0.4, 1e300, 0.4, 0.7), {0, 0, 198, 98}, "one eye far out: clamped"},
      {frameWithFace(1e300, 0.4, 2e300, 0.4, 0.7), whole, "face beyond any integer range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat frame(100, 200, CV_8UC1, cv::Scalar(9));
    const uchar* pixels = frame.data;
    cv::Mat image = frame;
    keypointsBasedCrop(image, c.frame);
    cv::Size whole_size;
    cv::Point offset;
    image.locateROI(whole_size, offset);
    EXPECT_EQ(cv::Rect(offset, image.size()), c.region);
    EXPECT_EQ(image.datastart, pixels) << "a view, not a copy";
  }
}

TEST(FaceCropTest, KeypointsBasedCropReadErrors) {
  Context frame = frameWithFace(0.4, 0.4, 0.6, 0.4, 0.7);
  cv::Mat image(100, 200, CV_8UC1);
  struct Case {
    void (*spoil)(Context&);
    std::string message;
    const char* why;
  };
  const Case kCases[] = {
      {[](Context& f) { f["objects@current_id"] = 1L; }, "Context type mismatch: i was requested",
       "current id stored as a long"},
      {[](Context& f) { f["objects"][1L]["keypoints"]["mouth"]["proj"] = Context{0.5f, 0.7}; },
       "Context type mismatch: d was requested", "mouth x is read too"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context spoilt = frame;
    c.spoil(spoilt);
    cv::Mat view = image;
    try {
      keypointsBasedCrop(view, spoilt);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(view.size(), image.size());
  }
  Context no_mouth = frame;
  no_mouth["objects"][1L]["keypoints"].erase("mouth");
  EXPECT_THROW(keypointsBasedCrop(image, no_mouth), std::out_of_range);
}

}  // namespace face_crop_test
