// The classifier head stage, driven through a probe head whose class scores
// and deltas are the maxima of the pooled channels, over a pyramid level the
// tests fill with chosen values.
#include "mask_rcnn/classifier_head.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/core.hpp>

#include "mask_rcnn/backbone_and_rpn.h"
#include "mask_rcnn/mask_rcnn_test_support.h"

namespace vud::processing {

// The stage names this struct as a friend, so it has to stay in the stage's namespace under this
// exact name to reach the private steps.
struct ClassifierHeadTFLiteTestAccess {
  using Result = ClassifierHeadTFLite::ClassifierResult;
  // Takes the head without const because a run writes to its interpreter, unlike the suppression
  // step below.
  static Result run(ClassifierHeadTFLite& head, const cv::Rect_<float>& roi,
                    const cv::Rect_<float>& window, const std::vector<FPNTensor>& pyramid,
                    const std::shared_ptr<utils::TFLiteProxy>& backbone) {
    return head._runClassifierHead(roi, window, pyramid, backbone);
  }
  static std::vector<Result> perClassNMS(const ClassifierHeadTFLite& head,
                                         const std::vector<Result>& results) {
    return head._runPerClassNMS(results);
  }
};

}  // namespace vud::processing

namespace mask_rcnn_head_test {

using namespace mask_rcnn_testing;
using vud::processing::ClassifierHeadTFLite;
using vud::processing::Detection;
using vud::processing::FPNTensor;
using vud::processing::RegionProposals;
using vud::processing::StageTree;
using Access = vud::processing::ClassifierHeadTFLiteTestAccess;
using Result = ClassifierHeadTFLite::ClassifierResult;
using Box = cv::Rect_<float>;

// The names match the probe's three classes by index. A test that shortens the list makes the
// missing classes an error once they are detected.
struct Settings {
  std::vector<std::string> names = {"", "face", "other"};
  int max_detections = 10;
  float overlap = 0.3f;
  float min_score = 0.5f;
  bool replace = false;
  bool verbose = false;
};

// Every call loads the model again, so a test that wants several runs on one interpreter has to
// keep the returned stage.
ClassifierHeadTFLite head(const Settings& s = {}, const std::string& file = "head_probe.tflite") {
  return ClassifierHeadTFLite(fromPath(file), s.names, s.max_detections, s.overlap, s.min_score, 1,
                              false, s.replace, s.verbose);
}

// One 8 x 8 pyramid level of 15 channels, uniform: channels 0 .. 2 are the
// probe's class scores, channels 3 + 4 · class .. the class's deltas.
struct Level {
  // Shared ownership matters here: the pyramid below holds a plain pointer to a tensor of this
  // proxy, which must therefore live as long as the pyramid is used.
  std::shared_ptr<vud::processing::utils::TFLiteProxy> proxy = loadProxy("probe_level.tflite");
  std::vector<FPNTensor> pyramid;

  // Takes 3 scores and 12 deltas, together the 15 channels of one cell. Leaving out the deltas
  // gives boxes that stay where the proposal was.
  Level(std::vector<float> classes, std::vector<float> deltas = std::vector<float>(12, 0.0f)) {
    const tflite::TfLiteTensor* t = proxy->tensors.at("level");
    pyramid.push_back({proxy->indices.at("level"), t, 8, 8});
    std::vector<float> pixel = classes;
    pixel.insert(pixel.end(), deltas.begin(), deltas.end());
    std::vector<float> values;
    // Repeats the same 15 values for all 8 x 8 = 64 cells, 960 floats in all. With a uniform level
    // the pooled maxima do not depend on where the region lies.
    for (int i = 0; i < 64; ++i) values.insert(values.end(), pixel.begin(), pixel.end());
    proxy->fillTensor("level", values.data());
  }

  // A tree as the backbone leaves it, the input `input` large.
  StageTree tree(const std::vector<Box>& proposals, const Box& window_pixels,
                 cv::Size input = {256, 256}) const {
    StageTree tree;
    tree.put("window", window_pixels);
    // The pixel values play no part, as the stage reads just the size to normalise the window.
    tree.put("image@in", cv::Mat(input, CV_32FC3, cv::Scalar::all(0)));
    tree.put("firstStageResults", RegionProposals{proposals});
    tree.put("fpnTensors", pyramid);
    // Must be the proxy that owns the tensor in the pyramid, since the two entries are used
    // together.
    tree.put("firstStageTensors", proxy);
    return tree;
  }
};

// The whole input in normalised coordinates. Used as the window it clips only what leaves the
// input.
const Box kWhole(0, 0, 1, 1);
const Box kRoi(0.25f, 0.25f, 0.25f, 0.25f);

TEST(MaskRcnnHead, BestClassAndItsDeltas) {
  ClassifierHeadTFLite stage = head();
  // Class 1 moves down by a tenth of the height, class 2 right by a tenth of
  // the width, class 0 not at all.
  const std::vector<float> deltas = {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  // A delta of 1 is scaled by 0.1 and then by the box size of 0.25, a shift of 0.025 from 0.25 to
  // 0.275. The two directions differ, so reading the deltas of the wrong class, or dx for dy,
  // would show.
  const Box down(0.25f, 0.275f, 0.25f, 0.25f), right(0.275f, 0.25f, 0.25f, 0.25f);
  struct Case {
    std::vector<float> scores;
    int expected_class;
    float expected_score;
    Box expected_box;
    const char* why;
  };
  const Case kCases[] = {
      {{0.2f, 0.5f, 0.5f}, 1, 0.5f, down, "the first of equal foreground scores"},
      {{0.5f, 0.5f, 0.4f}, 1, 0.5f, down, "background equal to the best: foreground"},
      {{0.6f, 0.5f, 0.3f}, 0, 0.6f, kRoi, "background above every foreground score"},
      {{0.1f, 0.3f, 0.7f}, 2, 0.7f, right, "the best foreground score"},
      {{-0.2f, -0.5f, -0.1f}, 0, 0.0f, kRoi, "all negative: background with 0"},
      {{0.0f, 0.0f, 0.0f}, 0, 0.0f, kRoi, "all 0: background with 0"},
  };
  // All cases run on one stage, so each also depends on its own level being pooled anew and not on
  // outputs left by the case before.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Level level(c.scores, deltas);
    const Result got = Access::run(stage, kRoi, kWhole, level.pyramid, level.proxy);
    EXPECT_EQ(got.classId, c.expected_class);
    // Scores are compared exactly, since they should pass through unchanged, while the boxes below
    // come out of arithmetic and get a tolerance.
    EXPECT_EQ(got.score, c.expected_score);
    EXPECT_NEAR(got.rect.x, c.expected_box.x, 1e-6);
    EXPECT_NEAR(got.rect.y, c.expected_box.y, 1e-6);
    EXPECT_NEAR(got.rect.width, c.expected_box.width, 1e-6);
    EXPECT_NEAR(got.rect.height, c.expected_box.height, 1e-6);
  }
}

TEST(MaskRcnnHead, PerClassSuppression) {
  const Box a(0.1f, 0.1f, 0.2f, 0.2f), b(0.6f, 0.6f, 0.2f, 0.2f), empty(0, 0, 0, 0);
  struct Case {
    int max_detections;
    std::vector<Result> results;
    std::vector<Result> expected;  // in any order
    const char* why;
  };
  // In the third case each class keeps its one box, which makes three against a limit of 2, so the
  // cut across classes has to drop the 0.8. In the fourth, the box at 0.7 falls to the one at 0.9
  // of its own class, but the identical box of class 2 stays.
  const Case kCases[] = {
      {10, {{a, 0.5f, 1}}, {}, "a score equal to HeadMinScore does not survive"},
      {10, {{a, 0.5001f, 1}}, {{a, 0.5001f, 1}}, "just above it does"},
      {2,
       {{a, 0.8f, 1}, {b, 0.95f, 2}, {a, 0.9f, 3}},
       {{b, 0.95f, 2}, {a, 0.9f, 3}},
       "a limit of 2 over three classes keeps the two best"},
      {0,
       {{a, 0.9f, 1}, {a, 0.8f, 2}, {a, 0.7f, 1}},
       {{a, 0.9f, 1}, {a, 0.8f, 2}},
       "classes never suppress each other, even with identical boxes"},
      {10,
       {{empty, 0.9f, 1}, {a, 0.9f, 0}, {b, 0.6f, 2}},
       {{b, 0.6f, 2}},
       "empty boxes and background never enter"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Settings s;
    s.max_detections = c.max_detections;
    const ClassifierHeadTFLite stage = head(s);
    std::vector<Result> got = Access::perClassNMS(stage, c.results);
    // The step promises no order once it has cut across classes, so both lists are sorted by class
    // and score first. No case expects two results equal in both, which makes the order definite.
    auto key = [](const Result& r) { return std::make_pair(r.classId, r.score); };
    std::sort(got.begin(), got.end(), [&](auto& x, auto& y) { return key(x) < key(y); });
    std::vector<Result> want = c.expected;
    std::sort(want.begin(), want.end(), [&](auto& x, auto& y) { return key(x) < key(y); });
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].classId, want[k].classId);
      EXPECT_EQ(got[k].score, want[k].score);
      EXPECT_EQ(got[k].rect, want[k].rect);
    }
  }
}

TEST(MaskRcnnHead, DetectionsAreRelativeToTheWindow) {
  ClassifierHeadTFLite stage = head();
  // With no deltas given, the detection box depends on the proposal and the window alone.
  const Level level({0.1f, 0.9f, 0.2f});
  // An input 257 x 101 with the picture in its left 129 columns: the
  // normalised window is (0, 0, 0.5, 1).
  StageTree tree = level.tree({{0.25f, 0.5f, 0.25f, 0.25f}}, {0, 0, 129, 101}, {257, 101});
  stage(tree);
  const auto results = tree.get<std::vector<Detection>>("results");
  ASSERT_EQ(results.size(), 1u);
  const Detection& d = results[0];
  // Dividing by the window gives 0.25 / 0.5 = 0.5 for both x and width and leaves y and height as
  // they were. These values are exact in binary, so == is fine here.
  EXPECT_EQ(d.box, Box(0.5f, 0.5f, 0.5f, 0.25f));
  EXPECT_EQ(d.class_id, 1);
  EXPECT_EQ(d.class_name, "face");
  EXPECT_EQ(d.score, 0.9f);
  EXPECT_EQ(d.aux_a, (std::array<int32_t, 3>{}));
  EXPECT_EQ(d.aux_b, (std::array<int32_t, 3>{}));
  EXPECT_TRUE(d.aux_a_flag);
  EXPECT_TRUE(d.aux_b_flag);
  EXPECT_FALSE(d.aux_handle_a);
  EXPECT_FALSE(d.aux_handle_b);
}

TEST(MaskRcnnHead, WhatReachesTheResults) {
  const std::vector<Box> three = {{0.1f, 0.1f, 0.2f, 0.2f}, {0.5f, 0.5f, 0.3f, 0.3f}, kRoi};
  struct Case {
    Settings settings;
    std::vector<float> deltas;
    std::vector<Box> proposals;
    std::vector<Box> expected;
    const char* why;
  };
  std::vector<float> still(12, 0.0f), far_right(12, 0.0f);
  // Entry 5 is dx of class 1. Scaled by 0.1 it moves a box of width 0.25 by 2.5, far beyond the
  // window's right edge at 1, so clipping leaves no width.
  far_right[4 + 1] = 100.0f;  // class 1's dx: ten widths
  Settings replace;
  replace.replace = true;
  // The last case uses deltas that would empty every box, so its one result must come from the
  // replacement. Three identical window boxes of class 1 enter suppression and one is left, and
  // relative to itself the window is (0, 0, 1, 1).
  const Case kCases[] = {
      {{}, still, {kRoi}, {kRoi}, "a proposal of class 1"},
      {{}, far_right, {kRoi}, {}, "its refined box clipped to nothing"},
      {{}, still, {}, {}, "no proposals"},
      {replace, far_right, three, {kWhole}, "each proposal replaced by the window"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ClassifierHeadTFLite stage = head(c.settings);
    const Level level({0.1f, 0.9f, 0.2f}, c.deltas);
    StageTree tree = level.tree(c.proposals, {0, 0, 256, 256});
    stage(tree);
    const auto results = tree.get<std::vector<Detection>>("results");
    ASSERT_EQ(results.size(), c.expected.size());
    for (size_t k = 0; k < results.size(); ++k) {
      EXPECT_EQ(results[k].box, c.expected[k]);
      EXPECT_EQ(results[k].class_id, 1);
      // The replacement sets its own score, so 0.99 shows that the network's 0.9 was overridden.
      EXPECT_EQ(results[k].score, c.settings.replace ? 0.99f : 0.9f);
    }
  }

  // With no proposals nothing else is read.
  ClassifierHeadTFLite stage = head();
  // Leaves out the pyramid and the backbone, so reading either one before the loop over proposals
  // would make this call fail.
  StageTree bare;
  bare.put("window", Box(0, 0, 256, 256));
  bare.put("image@in", cv::Mat(256, 256, CV_32FC3));
  bare.put("firstStageResults", RegionProposals{});
  stage(bare);
  // The key has to exist even when nothing was found, so a reader can tell an empty result from a
  // stage that did not run.
  EXPECT_TRUE(bare.get<std::vector<Detection>>("results").empty());
}

TEST(MaskRcnnHead, RefusesModelsWithoutTheirTensorsAndClassesWithoutNames) {
  const std::pair<const char*, const char*> kRefused[] = {
      {"head_no_class.tflite", "Missing tensor MaskRCNNClass in classifier head model"},
      {"head_no_box.tflite", "Missing tensor MaskRCNNBox in classifier head model"}};
  for (const auto& refused : kRefused) {
    SCOPED_TRACE(refused.first);
    EXPECT_EQ(runtimeError([&] { head({}, refused.first); }), refused.second);
  }
  // The class count comes from the model and not from the names, which are three by default here
  // as well.
  EXPECT_EQ(head().classCount(), 3);
  EXPECT_EQ(head({}, "head.tflite").classCount(), 3);

  // Too few names are accepted at construction. The error appears only when a class beyond the
  // list is among the final results.
  Settings one_name;
  one_name.names = {""};
  ClassifierHeadTFLite stage = head(one_name);
  const Level level({0.1f, 0.9f, 0.2f});
  StageTree tree = level.tree({kRoi}, {0, 0, 256, 256});
  EXPECT_EQ(runtimeError([&] { stage(tree); }),
            "Class 1 of the classifier head model has no name; 1 names are given");
  // The throw comes while detections are still being gathered, before anything is stored.
  EXPECT_FALSE(tree.get_child_optional("results"));
}

TEST(MaskRcnnHead, VerboseNamesSkippedBoxes) {
  Settings s;
  s.verbose = true;
  ClogCapture clog;
  const ClassifierHeadTFLite stage = head(s);
  // An empty box of a foreground class: the class alone would let it in, so it is skipped for its
  // missing area. Its score of 0.75 is exact in binary and prints without extra digits.
  Access::perClassNMS(stage, {{{0, 0, 0, 0}, 0.75f, 1}});
  // Looks for a part of the log, since the lines about loading the model come first. The line
  // break after the skipped box is part of the expected text.
  EXPECT_NE(clog.text().find("Run per class NMS...group boxes by class...Skipping box [0 x 0 from "
                             "(0, 0)] with cls 1and  score 0.75\nfinished...NMS to get 10 "
                             "boxes...Per class NMS finished with 0 boxes."),
            std::string::npos)
      << clog.text();
}

}  // namespace mask_rcnn_head_test
