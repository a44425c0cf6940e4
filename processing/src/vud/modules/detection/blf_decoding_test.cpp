#include "vud/modules/detection/blf_decoding.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"

namespace vud::modules::BLFDetection {
namespace {

using vud::data::context::v2::Context;

std::vector<unsigned char> modelFile(std::uint32_t network, std::int32_t count, std::size_t anchors,
                                     std::uint32_t signature = 0x8034DBE2) {
  std::vector<unsigned char> bytes;
  const auto put = [&bytes](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(signature);
  put(network);
  bytes.resize(bytes.size() + network, 0x55);
  put(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < anchors; ++i) {
    for (float f : {0.5f + i, 0.25f, 1.f, 2.f}) {
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put(bits);
    }
  }
  return bytes;
}

TEST(BlfAnchors, ReadsTheTableAfterTheNetwork) {
  const auto file = modelFile(5, 2, 2);
  const auto anchors = readAnchors(file.data(), file.size());
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[1].x_center, 1.5f);
  EXPECT_EQ(anchors[1].y_center, 0.25f);
  EXPECT_EQ(anchors[1].h, 1.f);
  EXPECT_EQ(anchors[1].w, 2.f);
  // Bytes after the table are left alone.
  auto longer = modelFile(5, 1, 2);
  EXPECT_EQ(readAnchors(longer.data(), longer.size()).size(), 1u);
}

TEST(BlfAnchors, RefusesFilesWithoutACompleteTable) {
  using vud::testing::runtimeErrorOf;
  EXPECT_EQ(runtimeErrorOf([] { readAnchors(nullptr, 0); }),
            "the face detector reads its anchors from the model file, which this back-end does "
            "not keep");
  const auto plain = modelFile(5, 1, 1, 0x12345678);
  EXPECT_EQ(runtimeErrorOf([&] { readAnchors(plain.data(), plain.size()); }),
            "the face detector's model file carries no anchor table");
  auto file = modelFile(5, 3, 2);  // 12 + 5 + 32 bytes for a table of 48
  EXPECT_EQ(runtimeErrorOf([&] { readAnchors(file.data(), file.size()); }),
            "the face detector's model file holds 49 bytes, its anchor table needs 65");
  file = modelFile(5, -1, 0);
  EXPECT_EQ(runtimeErrorOf([&] { readAnchors(file.data(), file.size()); }),
            "the face detector's anchor count is negative");
  // A network length that runs past the end.
  file = modelFile(5, 0, 0);
  file[4] = 200;
  EXPECT_EQ(runtimeErrorOf([&] { readAnchors(file.data(), file.size()); }),
            "the face detector's model file ends before its anchor count");
}

// Outputs of one anchor per candidate, every anchor at (0.5, 0.5) with
// scales 1 (so a candidate is placed exactly where asked).
struct Outputs {
  DecodeParameters parameters;
  std::vector<Anchor> anchors;
  std::vector<float> scores;
  std::vector<float> boxes;

  // A box of centre (cx, cy) and size (w, h) in input fractions, scored p;
  // key points default to the centre.
  void add(float p, float cx, float cy, float w, float h, std::vector<float> points = {}) {
    const auto iw = static_cast<float>(parameters.inputWidth);
    const auto ih = static_cast<float>(parameters.inputHeight);
    anchors.push_back({0.5f, 0.5f, 1.f, 1.f});
    scores.push_back(std::log(p / (1 - p)));
    boxes.insert(boxes.end(), {(cx - 0.5f) * iw, (cy - 0.5f) * ih, w * iw, h * ih});
    if (points.empty()) {
      for (int k = 0; k < 6; ++k) points.insert(points.end(), {cx, cy});
    }
    for (int k = 0; k < 6; ++k) {
      boxes.push_back((points[2 * k] - 0.5f) * iw);
      boxes.push_back((points[2 * k + 1] - 0.5f) * ih);
    }
  }
  std::vector<float> decodedScores() const {
    std::vector<float> out;
    for (const Candidate& c : decodeCandidates(scores.data(), boxes.data(), anchors, parameters)) {
      out.push_back(std::round(c[0] * 100) / 100);
    }
    return out;
  }
};

Outputs square() {
  Outputs o;
  o.parameters = {128, 128, 128, 128, 0.3f, 0.5f};
  return o;
}

TEST(BlfDecoding, OnlineSuppression) {
  {
    // Equal scores: the first in anchor order stays.
    Outputs o = square();
    o.add(0.8f, 0.3f, 0.3f, 0.2f, 0.2f);
    o.add(0.8f, 0.31f, 0.3f, 0.2f, 0.2f);
    o.add(0.7f, 0.8f, 0.8f, 0.1f, 0.1f);
    EXPECT_EQ(o.decodedScores(), (std::vector<float>{0.8f, 0.7f}));
  }
  {
    // A later, better candidate removes two kept ones that it overlaps and
    // goes to the end; an unrelated one keeps its place.
    Outputs o = square();
    o.add(0.6f, 0.25f, 0.3f, 0.2f, 0.2f);
    o.add(0.7f, 0.8f, 0.8f, 0.1f, 0.1f);
    o.add(0.65f, 0.41f, 0.3f, 0.2f, 0.2f);  // IoU 0.11 with the first
    o.add(0.9f, 0.33f, 0.3f, 0.2f, 0.2f);   // IoU 0.43 with both
    EXPECT_EQ(o.decodedScores(), (std::vector<float>{0.7f, 0.9f}));
  }
  {
    // "iou_threshold" below zero: every candidate above the threshold, in
    // anchor order; exactly the confidence threshold is not reported.
    Outputs o = square();
    o.parameters.iouThreshold = -1;
    o.add(0.6f, 0.3f, 0.3f, 0.2f, 0.2f);
    o.add(0.9f, 0.3f, 0.3f, 0.2f, 0.2f);
    o.add(0.5f, 0.5f, 0.5f, 0.2f, 0.2f);
    o.add(0.7f, 0.31f, 0.3f, 0.2f, 0.2f);
    EXPECT_EQ(o.decodedScores(), (std::vector<float>{0.6f, 0.9f, 0.7f}));
  }
}

TEST(BlfDecoding, SkipsEmptyBoxesAndClampsEdges) {
  Outputs o = square();
  o.add(0.9f, 0.5f, 0.5f, 0.f, 0.2f);   // no width
  o.add(0.9f, 1.5f, 0.5f, 0.2f, 0.2f);  // wholly beyond the right edge
  o.add(0.9f, 0.05f, 0.5f, 0.2f, 0.2f);
  const auto kept = decodeCandidates(o.scores.data(), o.boxes.data(), o.anchors, o.parameters);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0][1], 0.f);
  EXPECT_NEAR(kept[0][3], 0.15f, 1e-6);
}

TEST(BlfDecoding, NonSquareInputUsesWidthForXAndHeightForY) {
  Outputs o;
  o.parameters = {256, 128, 640, 480, 0.3f, 0.5f};
  // Eyes, nose, mouth and ears of a face centred at (0.4, 0.6).
  const std::vector<float> points = {0.37f, 0.55f, 0.43f, 0.55f, 0.4f, 0.6f,
                                     0.4f,  0.65f, 0.34f, 0.57f, 0.46f, 0.57f};
  o.add(0.9f, 0.4f, 0.6f, 0.2f, 0.3f, points);
  const auto kept = decodeCandidates(o.scores.data(), o.boxes.data(), o.anchors, o.parameters);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(kept[0][1], 0.3f, 1e-6);
  EXPECT_NEAR(kept[0][2], 0.45f, 1e-6);
  EXPECT_NEAR(kept[0][3], 0.5f, 1e-6);
  EXPECT_NEAR(kept[0][4], 0.75f, 1e-6);
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(kept[0][5 + k], points[k], 1e-6) << k;

  // The face box from the key points, in image pixels (640 x 480).
  const double d1 = 0.1 * 480;  // eye centre to mouth
  const double d2 = 0.12 * 640;  // ear to ear
  const double d3 = std::hypot(0.06 * 640, 0.03 * 480);  // nose to left ear
  const double left = std::min(0.37 * 640 - 0.25 * d2, 0.46 * 640);
  const double top = 0.55 * 480 - 0.75 * d1;
  const Context objects = faceObjects(kept, o.parameters);
  ASSERT_EQ(objects.size(), 1u);
  const Context& face = objects[0];
  EXPECT_EQ(face.at("id").get<std::int64_t>(), 0);
  EXPECT_EQ(face.at("class").get<std::string>(), "face");
  EXPECT_EQ(face.at("score").get<double>(), static_cast<double>(kept[0][0]));
  EXPECT_EQ(face.at("confidence").get<double>(), static_cast<double>(kept[0][0]));
  const std::vector<double> expected = {left / 640, top / 480, (left + std::max(d2, d3)) / 640,
                                        (top + 2.15 * d1) / 480};
  for (long k = 0; k < 4; ++k) EXPECT_NEAR(face.at("bbox")[k].get<double>(), expected[k], 1e-5) << k;
}

TEST(BlfDecoding, NonFiniteCandidatesAreDropped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* why;
    std::function<void(Outputs&)> spoil;  // spoils the first of two faces
  };
  const Case kCases[] = {
      {"NaN anchor centre", [&](Outputs& o) { o.anchors[0].x_center = nan; }},
      {"NaN anchor scale", [&](Outputs& o) { o.anchors[0].h = nan; }},
      {"infinite anchor scale", [&](Outputs& o) { o.anchors[0].w = inf; }},
      {"NaN box offset", [&](Outputs& o) { o.boxes[0] = nan; }},
      {"NaN box size", [&](Outputs& o) { o.boxes[3] = nan; }},
      {"NaN key point", [&](Outputs& o) { o.boxes[9] = nan; }},
      {"infinite key point", [&](Outputs& o) { o.boxes[15] = -inf; }},
      {"NaN score", [&](Outputs& o) { o.scores[0] = nan; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    for (const float iou : {0.3f, -1.f}) {
      Outputs o = square();
      o.parameters.iouThreshold = iou;
      o.add(0.9f, 0.3f, 0.3f, 0.2f, 0.2f);
      // Overlaps the first: a spoiled first face must not suppress it.
      o.add(0.8f, 0.32f, 0.3f, 0.2f, 0.2f);
      c.spoil(o);
      EXPECT_EQ(o.decodedScores(), (std::vector<float>{0.8f}));
    }
  }
}

TEST(BlfDecoding, FacesWhoseBoxOverflowsAreLeftOut) {
  Outputs o = square();
  o.parameters.iouThreshold = -1;
  o.add(0.9f, 0.3f, 0.3f, 0.2f, 0.2f);
  o.add(0.8f, 0.7f, 0.7f, 0.2f, 0.2f);
  auto kept = decodeCandidates(o.scores.data(), o.boxes.data(), o.anchors, o.parameters);
  ASSERT_EQ(kept.size(), 2u);
  kept[0][6] = 1e38f;  // finite, but beyond a float once in pixels
  const Context objects = faceObjects(kept, o.parameters);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("id").get<std::int64_t>(), 0);
  EXPECT_EQ(objects[0].at("score").get<double>(), static_cast<double>(kept[1][0]));
}

TEST(BlfDecoding, NoFaceIsAnEmptyArray) {
  const Context objects = faceObjects({}, square().parameters);
  EXPECT_TRUE(objects.isArray());
  EXPECT_EQ(objects.size(), 0u);
}

}  // namespace
}  // namespace vud::modules::BLFDetection
