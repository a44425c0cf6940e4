#include "vud/modules/detection/uad_no_rpn.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

void writeInts(const std::string& path, const std::vector<std::int32_t>& header,
               const std::vector<char>& body) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size() * 4));
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

template <typename T>
std::vector<char> bytesOf(const std::vector<T>& values) {
  const auto* p = reinterpret_cast<const char*>(values.data());
  return std::vector<char>(p, p + values.size() * sizeof(T));
}

// A head over D = 4 with prompt row r pointing along axis r (scaled by
// `scale[r]`) and labelled labels[r]; the classes are named by label.
struct Head {
  vud::testing::TempDir dir;
  Context config;

  explicit Head(std::vector<std::int32_t> labels = {0, 1, 2, 3},
                std::vector<float> scale = {1, 1, 1, 1}, double minArea = 1,
                std::vector<int> axis = {0, 1, 2, 3}) {
    std::vector<float> values(scale.size() * 4, 0.f);
    for (std::size_t r = 0; r < scale.size(); ++r) values[r * 4 + axis[r]] = scale[r];
    writeInts(dir.file("p.bin"), {static_cast<std::int32_t>(scale.size()), 4}, bytesOf(values));
    writeInts(dir.file("l.bin"), {static_cast<std::int32_t>(labels.size())}, bytesOf(labels));
    config["prompts"] = dir.file("p.bin");
    config["labels"] = dir.file("l.bin");
    config["filter_min_area"] = minArea;
    for (const char* name : {"background", "person", "car", "dog", "cat", "five"}) {
      config["provided_classes"].push_back(std::string(name));
    }
  }
  UadNoRpn make() const { return UadNoRpn(config); }
};

// A [4, H, W] feature map: a digit k in the picture is a unit vector along
// axis k, anything else along axis 0.
cv::Mat grid(const std::vector<std::string>& rows) {
  const int h = static_cast<int>(rows.size());
  const int w = static_cast<int>(rows[0].size());
  const int sizes[] = {4, h, w};
  cv::Mat m(3, sizes, CV_32F, cv::Scalar(0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const char c = rows[y][x];
      const int k = c >= '0' && c <= '3' ? c - '0' : 0;
      m.at<float>(k, y, x) = 2.f;  // length 2: the head normalises it
    }
  }
  return m;
}

// A picture of W x H cells with filled rectangles (x, y, w, h) of digit k.
std::vector<std::string> picture(int w, int h, const std::vector<std::vector<int>>& rects) {
  std::vector<std::string> rows(h, std::string(w, '.'));
  for (const auto& r : rects) {
    for (int y = r[1]; y < r[1] + r[3]; ++y) {
      for (int x = r[0]; x < r[0] + r[2]; ++x) rows[y][x] = static_cast<char>('0' + r[4]);
    }
  }
  return rows;
}

struct Found {
  std::string name;
  std::vector<double> box;
};

std::vector<Found> run(UadNoRpn& head, const cv::Mat& features) {
  Context data;
  data["feature_map"] = features;
  head(data);
  std::vector<Found> found;
  const Context& objects = data.at("objects");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& o = objects[static_cast<long>(i)];
    EXPECT_EQ(o.at("id").get<std::int64_t>(), static_cast<std::int64_t>(i));
    EXPECT_EQ(o.at("score").get<double>(), 0.9);
    EXPECT_EQ(o.at("confidence").get<double>(), 0.9);
    Found f{o.at("class").get<std::string>(), {}};
    for (long k = 0; k < 4; ++k) f.box.push_back(o.at("bbox")[k].get<double>());
    found.push_back(f);
  }
  return found;
}

// Box of cells x, y, w, h on a grid of gw x gh cells, as the head computes it.
std::vector<double> cells(int x, int y, int w, int h, int gw, int gh) {
  const float iw = 1.f / static_cast<float>(gw), ih = 1.f / static_cast<float>(gh);
  return {static_cast<float>(x) * iw, static_cast<float>(y) * ih, static_cast<float>(x + w) * iw,
          static_cast<float>(y + h) * ih};
}

TEST(UadNoRpn, MatchingThresholdAndPromptRows) {
  const auto square = picture(20, 20, {{5, 5, 4, 4, 1}});
  {
    // Similarity exactly the threshold (0.6 x unit vector) is no match, and
    // nothing found leaves "objects" an empty value, not an array.
    Head h({0, 1, 2, 3}, {1, 0.6f, 1, 1});
    UadNoRpn head = h.make();
    Context data;
    data["objects"].push_back(1);
    data["feature_map"] = grid(square);
    head(data);
    EXPECT_TRUE(data.at("objects").empty());
    EXPECT_FALSE(data.at("objects").isArray());
  }
  {
    // Rows 1 and 2 match equally: the lower row wins, so only label 1.
    Head h({0, 1, 2, 3}, {1, 1, 1, 1}, 1, {0, 1, 1, 3});
    UadNoRpn head = h.make();
    const auto found = run(head, grid(square));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "person");
    EXPECT_EQ(found[0].box, cells(5, 5, 4, 4, 20, 20));
  }
  {
    // A label on row 0: every unmatched cell belongs to it, and the cells
    // of row 1 (label 1) are a region of their own.
    Head h({4, 1, 2, 3});
    UadNoRpn head = h.make();
    const auto found = run(head, grid(picture(20, 20, {{5, 5, 4, 4, 1}})));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "person");
    EXPECT_EQ(found[1].name, "cat");
    EXPECT_EQ(found[1].box, cells(0, 0, 20, 20, 20, 20));
  }
}

TEST(UadNoRpn, AreaFilterRunsOnTruncatedMinimum) {
  // 20 cells (4 x 5) and 19 cells (4 x 5 less a corner), far apart.
  auto rows = picture(40, 20, {{5, 5, 4, 5, 1}, {30, 10, 4, 5, 1}});
  rows[14][33] = '.';
  Head h({0, 1, 2, 3}, {1, 1, 1, 1}, 20.9);
  UadNoRpn head = h.make();
  const auto found = run(head, grid(rows));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].box, cells(5, 5, 4, 5, 40, 20));
}

TEST(UadNoRpn, RegionsWithCloseCentroidsMerge) {
  struct Case {
    int dx, dy;
    std::size_t boxes;
  };
  // Centroid distances sqrt(97) (just under 10), 10 across and 10 on a
  // diagonal; the gaps are too wide for the closing to join the squares.
  // (Regions keep 3 cells from the edges: the closing treats the outside as
  // set while eroding, so a region that close grows to the edge.)
  for (const Case c : {Case{9, 4, 1}, Case{10, 0, 2}, Case{6, 8, 2}}) {
    Head h;
    UadNoRpn head = h.make();
    const auto found = run(head, grid(picture(30, 30, {{5, 5, 3, 3, 2}, {5 + c.dx, 5 + c.dy, 3, 3, 2}})));
    ASSERT_EQ(found.size(), c.boxes) << c.dx << "," << c.dy;
    if (c.boxes == 1) {
      EXPECT_EQ(found[0].box, cells(5, 5, 3 + c.dx, 3 + c.dy, 30, 30));
    } else {
      EXPECT_EQ(found[0].box, cells(5, 5, 3, 3, 30, 30));
      EXPECT_EQ(found[1].box, cells(5 + c.dx, 5 + c.dy, 3, 3, 30, 30));
    }
  }
}

TEST(UadNoRpn, MergingIsPairwiseNotTransitive) {
  // Centroids 8 apart in a row: 1-2 and 2-3 are close, 1-3 are not. Region 2
  // joins 1, region 3 takes region 2's old label and stays alone.
  Head h;
  UadNoRpn head = h.make();
  const auto found =
      run(head, grid(picture(30, 10, {{4, 3, 3, 3, 1}, {12, 3, 3, 3, 1}, {20, 3, 3, 3, 1}})));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].box, cells(4, 3, 11, 3, 30, 10));
  EXPECT_EQ(found[1].box, cells(20, 3, 3, 3, 30, 10));
}

TEST(UadNoRpn, IdsRunAcrossLabelsInLabelOrder) {
  Head h;
  UadNoRpn head = h.make();
  const auto found = run(
      head, grid(picture(40, 20, {{30, 4, 3, 3, 3}, {4, 4, 3, 3, 1}, {20, 12, 3, 3, 1}})));
  ASSERT_EQ(found.size(), 3u);  // ids are checked by run()
  EXPECT_EQ(found[0].name, "person");
  EXPECT_EQ(found[1].name, "person");
  EXPECT_EQ(found[2].name, "dog");
  EXPECT_EQ(found[2].box, cells(30, 4, 3, 3, 40, 20));
}

TEST(UadNoRpn, WholeGridEdges) {
  Head h;
  UadNoRpn head = h.make();
  auto found = run(head, grid(picture(14, 14, {{0, 0, 14, 14, 1}})));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].box, (std::vector<double>{0, 0, 1, 1}));
  // 41 x (1/41 in single precision) is the largest float below 1.
  found = run(head, grid(picture(41, 6, {{0, 0, 41, 6, 1}})));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].box[2], static_cast<double>(std::nextafter(1.f, 0.f)));
  EXPECT_EQ(found[0].box[3], 1.0);
}

TEST(UadNoRpn, RefusesBadTemplateFiles) {
  using vud::testing::runtimeErrorOf;
  Head h;
  const std::string bad = h.dir.file("bad.bin");
  const std::string prompts = "prompt file " + bad, labels = "label file " + bad;
  const std::vector<char> fourFloats = bytesOf(std::vector<float>(4, 1.f));
  struct Case {
    const char* key;
    std::vector<std::int32_t> header;
    std::vector<char> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"prompts", {-1, 4}, fourFloats, prompts + ": sizes -1 x 4 are not positive"},
      {"prompts", {1, 0}, {}, prompts + ": sizes 1 x 0 are not positive"},
      // 65536 x 65536 is 0 in 32 bits.
      {"prompts", {65536, 65536}, fourFloats, prompts + " holds 24 bytes, its header gives 17179869192"},
      {"prompts", {2, 4}, fourFloats, prompts + " holds 24 bytes, its header gives 40"},
      {"prompts", {1, 2}, fourFloats, prompts + " holds 24 bytes, its header gives 16"},
      {"prompts", {1}, {}, prompts + " holds 4 bytes, its header gives 8"},
      {"labels", {0}, {}, labels + ": count 0 is not positive"},
      {"labels", {3}, bytesOf(std::vector<std::int32_t>{0, 1}), labels + " holds 12 bytes, its header gives 16"},
      {"labels", {2}, bytesOf(std::vector<std::int32_t>{0, -1}), labels + ": label -1 of row 1 is negative"},
      // Six classes are provided (0 to 5).
      {"labels", {4}, bytesOf(std::vector<std::int32_t>{0, 5, 6, 1}),
       labels + ": label 6 of row 2 has no class in \"provided_classes\" (it holds 6 classes)"},
  };
  for (const Case& c : cases) {
    Context config = h.config;
    config[c.key] = bad;
    writeInts(bad, c.header, c.body);
    EXPECT_EQ(runtimeErrorOf([&] { UadNoRpn head(config); }), c.error);
  }
  for (const char* key : {"prompts", "labels"}) {
    Context config = h.config;
    config[key] = h.dir.file("missing.bin");
    vud::testing::expectThrowText<std::runtime_error>([&] { UadNoRpn head(config); },
                                                      "Error opening file: " + h.dir.file("missing.bin"));
  }
}

TEST(UadNoRpn, RefusesSettingsOutOfRange) {
  using vud::testing::runtimeErrorOf;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string area = "\"filter_min_area\" must be a finite number from -2147483648 to 2147483647, got ";
  const std::string similarity =
      "\"similarity_threshold\" must be a finite number from -3.402823466e+38 to 3.402823466e+38, got ";
  struct Case {
    const char* key;
    double value;
    std::string error;
  };
  const Case cases[] = {
      {"filter_min_area", 1e300, area + "1e+300"},
      {"filter_min_area", -1e300, area + "-1e+300"},
      {"filter_min_area", 2147483648.0, area + "2147483648"},
      {"filter_min_area", inf, area + "inf"},
      {"filter_min_area", nan, area + "nan"},
      {"similarity_threshold", 1e300, similarity + "1e+300"},
      {"similarity_threshold", -inf, similarity + "-inf"},
      {"similarity_threshold", nan, similarity + "nan"},
  };
  Head h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Context config = h.config;
    config[c.key] = c.value;
    EXPECT_EQ(runtimeErrorOf([&] { UadNoRpn head(config); }), c.error);
  }
  // The edges of the ranges are taken.
  Context config = h.config;
  config["filter_min_area"] = 2147483647.0;
  config["similarity_threshold"] = -1e30;
  EXPECT_NO_THROW(UadNoRpn head(config));
  // Classes that are no array name nothing.
  config = h.config;
  config["provided_classes"] = std::string("person");
  EXPECT_EQ(runtimeErrorOf([&] { UadNoRpn head(config); }),
            "label file " + h.dir.file("l.bin") +
                ": label 1 of row 1 has no class in \"provided_classes\" (it is not an array)");
}

TEST(UadNoRpn, RefusesFeatureMapsOfOtherShapes) {
  using vud::testing::expectThrowText;
  Head h;
  UadNoRpn head = h.make();
  Context data;
  data["feature_map"] = cv::Mat(4, 16, CV_32F, cv::Scalar(1));
  expectThrowText<std::runtime_error>([&] { head(data); },
                                      "\"feature_map\" must be a three-dimensional float matrix");
  const int sizes[] = {3, 4, 4};
  data["feature_map"] = cv::Mat(3, sizes, CV_32F, cv::Scalar(1));
  expectThrowText<std::runtime_error>([&] { head(data); },
                                      "\"feature_map\" holds 3 values per position, the prompts 4");
  EXPECT_FALSE(data.contains("objects"));
  Context none;
  expectThrowText<std::runtime_error>([&] { head(none); },
                                      "Context type mismatch: N2cv3MatE was requested");
}

}  // namespace
}  // namespace vud::modules
