/*
 * Checks the pose helpers on small inputs whose results can be worked out by hand. The label-file
 * tests write JSON into a temporary directory and read it back, covering odd keys as well as
 * refused files. The geometry tests compare boxes, borders and crops with fixed numbers, and the
 * blob tests look at the raw plane memory and at the two refusals. Helpers that work in place are
 * given a copy or a local image, which is then inspected too.
 */
#include "vud/modules/pose/pose_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace pose_utils_test {

using vud::data::context::v2::Context;

// The type's name depends on the compiler, so the expected text is built from typeid instead of
// being written out.
const std::string kTypeMismatch =
    std::string("Context type mismatch: ") + typeid(std::string).name() + " was requested";
const std::string kNotAMap = "kvbegin() is not applicable for the called Context";

TEST(ReadLabelMap, ReadsIndexedNames) {
  struct Case {
    const char* text;
    std::map<int, std::string> labels;
    const char* why;
  };
  const Case cases[] = {
      {R"({"0": "nose", "1": "left_eye"})", {{0, "nose"}, {1, "left_eye"}}, "plain"},
      {R"({" 2ab": "right_eye"})", {{2, "right_eye"}}, "a blank, the digit, then letters"},
      {R"({"01": "first", "1": "second"})", {{1, "second"}}, "one index twice: the later key"},
      {R"({"-3": "minus"})", {{-3, "minus"}}, "a sign"},
  };
  vud::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it. Opening truncates, so the cases can share one file name.
    std::ofstream(dir.file("labels.txt")) << c.text;
    EXPECT_EQ(read_label_map(dir.file("labels.txt")), c.labels);
  }
}

TEST(ReadLabelMap, RefusesWhatIsNotALabelFile) {
  vud::testing::TempDir dir;
  // Writes the text and returns the path; the stream is already closed when the path is handed
  // out.
  const auto withText = [&](const char* text) {
    std::ofstream(dir.file("labels.txt")) << text;
    return dir.file("labels.txt");
  };
  using vud::testing::expectThrowText;
  {
    SCOPED_TRACE("missing file");
    expectThrowText<std::runtime_error>([&] { read_label_map(dir.file("none.txt")); }, kNotAMap);
  }
  {
    SCOPED_TRACE("empty file");
    const std::string path = withText("");
    expectThrowText<std::runtime_error>([&] { read_label_map(path); }, kNotAMap);
  }
  {
    SCOPED_TRACE("an array");
    const std::string path = withText(R"(["nose"])");
    expectThrowText<std::runtime_error>([&] { read_label_map(path); }, kNotAMap);
  }
  {
    SCOPED_TRACE("a name that is not a string");
    const std::string path = withText(R"({"0": 5})");
    expectThrowText<std::runtime_error>([&] { read_label_map(path); }, kTypeMismatch);
  }
  {
    SCOPED_TRACE("a key without a number");
    const std::string path = withText(R"({"nose": "nose"})");
    expectThrowText<std::invalid_argument>([&] { read_label_map(path); }, "stoi");
  }
  {
    SCOPED_TRACE("a key beyond 32 bits");
    // 99999999999 is above 2147483647, the largest 32-bit int, so the conversion itself fails
    // rather than wrapping to another index.
    const std::string path = withText(R"({"99999999999": "far"})");
    expectThrowText<std::out_of_range>([&] { read_label_map(path); }, "stoi");
  }
  const std::string broken = withText(R"({"0": )");
  // Only the exception type is checked, as the wording belongs to the JSON reader.
  EXPECT_THROW(read_label_map(broken), std::runtime_error) << "not JSON";
}

TEST(PoseVectorToContext, NamesNormalisedPointsAndAddsMissingLabels) {
  std::map<int, std::string> labels = {{0, "nose"}};
  const std::vector<std::vector<float>> points = {{64, 24, 0.75F}, {32, 48, 0.5F}};
  const Context tree = pose_vector2normalizedCtx(points, labels, {480, 640});
  ASSERT_EQ(tree.size(), 2u);
  // The division is done in float and then widened, as in the function; the double 0.1 would not
  // compare equal.
  EXPECT_EQ(tree.at("nose").at("proj")[0L].get<double>(), static_cast<double>(64.0F / 640.0F));
  EXPECT_EQ(tree.at("nose").at("proj")[1L].get<double>(), static_cast<double>(24.0F / 480.0F));
  EXPECT_EQ(tree.at("nose").at("confidence").get<double>(), 0.75);
  EXPECT_EQ(tree.at("").at("confidence").get<double>(), 0.5) << "index 1 under the empty name";
  // The lookup for index 1 has added an entry to the caller's map.
  EXPECT_EQ(labels, (std::map<int, std::string>{{0, "nose"}, {1, ""}}));
  EXPECT_TRUE(pose_vector2normalizedCtx({}, labels, {1, 1}).empty());
}

TEST(BboxScaler, GrowsOneSideToTheAspectRatioAndScales) {
  struct Case {
    std::vector<double> box;
    double scale;
    std::vector<double> expected;
    const char* why;
  };
  // All cases use the ratio 3 : 4. In the wide one, 40 / 0.75 = 53.33 is the new height; half of
  // it on either side of the centre 5 gives -21.67 and 31.67.
  const Case cases[] = {
      {{0, 0, 10, 40}, 1, {-10, 0, 20, 40}, "tall: the width grows"},
      {{0, 0, 40, 10}, 1, {0, -21.666666666666668, 40, 31.666666666666668}, "wide: the height"},
      {{0, 0, 30, 40}, 2, {-15, -20, 45, 60}, "already 3:4, doubled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<double> box = c.box;
    bboxScaler(box, {3, 4}, c.scale);
    ASSERT_EQ(box.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(box[i], c.expected[i], 1e-12) << i;
  }
}

TEST(ResizeWithPad, LetterboxesIntoTheTarget) {
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  // The width decides: 640 / 320 = 2 against 480 / 320 = 1.5. The picture becomes 320 x 240, and
  // the 80 spare rows split into 40 above and 40 below.
  EXPECT_EQ(resizeWithPad(image, 320, 320), (std::vector<double>{0, 40, 2}));
  ASSERT_EQ(image.size(), cv::Size(320, 320));
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 0, 0)) << "border above";
  // Rows 39 and 40, and further down 279 and 280, lie on either side of the two edges, so a shift
  // by one row would show.
  EXPECT_EQ(image.at<cv::Vec3b>(39, 160), cv::Vec3b(200, 0, 0));
  EXPECT_EQ(image.at<cv::Vec3b>(40, 160), cv::Vec3b(10, 20, 30)) << "the picture";
  EXPECT_EQ(image.at<cv::Vec3b>(279, 0), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(image.at<cv::Vec3b>(280, 319), cv::Vec3b(200, 0, 0)) << "border below";
}

TEST(GetPaddedRoi, OutsideTheImageStaysZero) {
  // Every pixel gets a different value above zero, so a zero in the crop can only be filling, and
  // any other value tells its source position.
  cv::Mat image(4, 6, CV_8UC1);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c)
      image.at<unsigned char>(r, c) = static_cast<unsigned char>(1 + 10 * r + c);

  // The corners truncate toward zero to (3, 2) and (-2, -1), hence 5 x 3 pixels with two empty
  // columns at the left and one empty row at the top.
  const cv::Mat crop = getPaddedROI(image, {3.9, 2.2, -2, -1});  // corners in either order
  ASSERT_EQ(crop.size(), cv::Size(5, 3));
  const unsigned char expected[3][5] = {{0, 0, 0, 0, 0}, {0, 0, 1, 2, 3}, {0, 0, 11, 12, 13}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c)
      EXPECT_EQ(crop.at<unsigned char>(r, c), expected[r][c]) << r << "," << c;

  // The overlap width is min(6, 13) - 10 = -4, so nothing is copied, yet the crop keeps the box's
  // size.
  const cv::Mat outside = getPaddedROI(image, {10, 10, 13, 12});
  EXPECT_EQ(outside.size(), cv::Size(3, 2));
  EXPECT_EQ(cv::countNonZero(outside), 0);
}

TEST(BlobFromImage, PlanesOfTheChannels) {
  cv::Mat grey(2, 3, CV_8UC1);
  for (int i = 0; i < 6; ++i) grey.data[i] = static_cast<unsigned char>(i * 40);
  // The function converts its argument in place, so it works on a clone.
  cv::Mat image = grey.clone();
  const cv::Mat blob = blobFromImage(image, 3, CV_32F);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 2, 3}));
  EXPECT_EQ(blob.type(), CV_32F);
  EXPECT_EQ(image.type(), CV_32FC3) << "converted in place";
  const auto* values = reinterpret_cast<const float*>(blob.data);
  // The planes follow each other without gaps, six floats apiece, so plane c starts at c * 6.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(values[c * 6 + i], i * 40.0F) << "plane " << c;

  cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat two = blobFromImage(colour, 2, CV_8U);
  EXPECT_EQ(two.size[1], 2) << "surplus channels dropped";
  EXPECT_EQ(two.ptr<unsigned char>(0, 1)[3], 2);
}

TEST(BlobFromImage, RefusesPlanesItCannotFill) {
  // The pixels may stay unset, because the channel count is refused before any of them is read.
  cv::Mat colour(2, 2, CV_8UC3);
  vud::testing::expectThrowText<std::invalid_argument>(
      [&] { blobFromImage(colour, 4, CV_8U); },
      "blobFromImage: 4 planes asked of an image of 3 channels");
  // Conversion goes only from 8-bit to float, so a float image asked for as CV_8U is refused. The
  // 5 and 0 in the text are OpenCV's depth codes for CV_32F and CV_8U.
  cv::Mat floats(2, 2, CV_32FC3);
  vud::testing::expectThrowText<std::invalid_argument>(
      [&] { blobFromImage(floats, 3, CV_8U); },
      "blobFromImage: the image's elements are of type 5, the blob's of 0");
}

}  // namespace pose_utils_test
