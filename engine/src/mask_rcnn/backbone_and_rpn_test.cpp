// The backbone stage: what it refuses at construction, the pyramid it finds,
// the proposal step on chosen arrays, and calls on the generated backbone.
#include "mask_rcnn/backbone_and_rpn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "mask_rcnn/mask_rcnn_test_support.h"
#include "mask_rcnn/processing_utils.h"

namespace vud::processing {

// The private steps the tests drive directly.
struct BackboneAndRPNTFLiteTestAccess {
  // The reference points into the stage, so it may be used only while that stage is alive.
  static const std::vector<cv::Rect_<float>>& anchors(const BackboneAndRPNTFLite& stage) {
    return stage._anchors;
  }
  // Only the bare pointers are handed on, so the callee cannot check lengths. The tests must
  // supply two scores and four deltas for each anchor of the stage.
  static std::vector<cv::Rect_<float>> proposals(const BackboneAndRPNTFLite& stage,
                                                 const std::vector<float>& scores,
                                                 const std::vector<float>& deltas) {
    return stage._runRPNPostrprocessing(scores.data(), deltas.data());
  }
};

}  // namespace vud::processing

namespace mask_rcnn_backbone_test {

using namespace mask_rcnn_testing;
using vud::processing::BackboneAndRPNTFLite;
using vud::processing::FPNTensor;
using vud::processing::RegionProposals;
using vud::processing::StageTree;
using Access = vud::processing::BackboneAndRPNTFLiteTestAccess;
using Box = cv::Rect_<float>;

// The generated backbone's settings: 256 x 256 input, levels of 64, 32, 16
// and 8 cells, anchors of 16 · 2^level pixels in two ratios.
const std::vector<float> kScales = {16, 32, 64, 128};
// The number of ratios is also the number of anchors at each cell, so dropping one halves the
// anchor count and the model's outputs no longer fit.
const std::vector<float> kRatios = {1, 4};
// The cells add up to 4096 + 1024 + 256 + 64 = 5440, and two ratios make that 10880 anchors.
constexpr size_t kAnchors = (64 * 64 + 32 * 32 + 16 * 16 + 8 * 8) * 2;

// One set of constructor arguments with defaults, so that a test names just the values it is
// about. For both pre and post, 0 means no limit.
struct Settings {
  int pre = 1000;
  int post = 50;
  float overlap = 0.1f;
  bool dummy = false;
  bool verbose = false;
  std::vector<float> ratios = kRatios;
};

// Builds a new stage, and so loads the model again, on every call. The constructor takes a row of
// bare numbers and flags, and keeping their order in one place spares each test from repeating it.
BackboneAndRPNTFLite backbone(const Settings& s = {}, const std::string& file = "backbone.tflite") {
  return BackboneAndRPNTFLite(fromPath(file), kScales, s.ratios, 1, s.pre, s.post, s.overlap, 1,
                              false, s.dummy, s.verbose);
}

// Index of the ratio-1 anchor of level 1 (32 x 32 cells of 8 pixels) at a
// cell: far-apart cells give boxes that do not overlap.
size_t levelOneAnchor(int row, int column) {
  // Level 0 comes first with 4096 cells of two anchors, hence the offset of 8192. Cell (2, 20)
  // then gives 8192 + (2 * 32 + 20) * 2 = 8360, and adding 1 to that selects the second ratio at
  // the same cell.
  return 64 * 64 * 2 + static_cast<size_t>(row * 32 + column) * 2;
}

// Arrays for the proposal step: every object score -1 and every delta 0
// unless set.
struct Arrays {
  // Scores come in pairs per anchor, and the second of a pair is the object score. With -1 in
  // place, an anchor that a test leaves alone cannot become a proposal.
  std::vector<float> scores = std::vector<float>(2 * kAnchors, -1.0f);
  std::vector<float> deltas = std::vector<float>(4 * kAnchors, 0.0f);
  // Returns the object itself so that calls can be chained.
  Arrays& score(size_t anchor, float value) {
    scores[2 * anchor + 1] = value;
    return *this;
  }
};

// The proposal of an anchor without deltas: the anchor clipped to the input.
Box decoded(const BackboneAndRPNTFLite& stage, size_t anchor) {
  // Zero deltas leave the box in place whatever the four factors are, so only the clipping can
  // change it. The clip rectangle is x, y, width, height, which puts its far edges at 1. The
  // anchor goes through applyDeltas rather than being written out by hand because the tests
  // compare boxes with ==, where a difference in the last bit would count.
  const float zero[4] = {0, 0, 0, 0};
  return vud::processing::ops::applyDeltas(Access::anchors(stage)[anchor], zero, 0.1f, 0.1f, 0.2f,
                                           0.2f, {0.00001f, 0.00001f, 0.99999f, 0.99999f});
}

// Each case expects the exact message of a constructor that throws, so rewording a message in the
// stage means changing it here too.
TEST(MaskRcnnBackbone, RefusesModelsWithoutTheirTensorsOrAnchors) {
  struct Case {
    const char* file;
    Settings settings;
    std::string message;
  };
  // One ratio gives one anchor per cell, 5440 in all, while the model still scores 10880. The
  // mismatch has to be caught at construction, because the proposal step gets no array lengths.
  Settings one_ratio;
  one_ratio.ratios = {1};
  // Elsewhere a post limit of 0 means no limit, but dummy regions need a definite number to
  // produce, so this pair of settings is refused.
  Settings dummy_without_count;
  dummy_without_count.dummy = true;
  dummy_without_count.post = 0;
  const Case kCases[] = {
      {"backbone_no_image.tflite", {}, "Missing tensor Image in first stage model"},
      {"backbone_no_score.tflite", {}, "Missing tensor RPNScore in first stage model"},
      {"backbone_no_box.tflite", {}, "Missing tensor RPNBox in first stage model"},
      {"backbone_no_fpn.tflite", {}, "Missing tensor FPN in first stage model"},
      {"backbone.tflite", one_ratio,
       "Tensor RPNScore of first stage model is [1, 10880, 2], not 2 values for each of 5440 "
       "anchors"},
      {"backbone.tflite", dummy_without_count,
       "Can't use dummy rois when RPNPostNMSMaxProposals <= 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    // The stage is built and dropped inside the lambda, since the throw is expected from the
    // constructor.
    EXPECT_EQ(runtimeError([&] { backbone(c.settings, c.file); }), c.message);
  }
}

// Compares the pyramid with the known level sizes, then looks at the model's own outputs to show
// that they are not already in that order.
TEST(MaskRcnnBackbone, LevelsLargestFirstWhateverTheModelsOutputOrder) {
  BackboneAndRPNTFLite stage = backbone();
  StageTree tree = moldedScene("blank");
  stage(tree);
  const auto pyramid = tree.get<std::vector<FPNTensor>>("fpnTensors");
  const auto runner =
      tree.get<std::shared_ptr<vud::processing::utils::TFLiteProxy>>("firstStageTensors");
  // A fatal check, because the pointer is dereferenced in the loop below.
  ASSERT_NE(runner, nullptr);
  // The names carry FPN at the front, in the middle or at the end, so the levels cannot be found
  // by one fixed prefix or suffix.
  const std::pair<int, const char*> kLevels[] = {
      {64, "P2_FPN"}, {32, "top_FPN_p3"}, {16, "FPNp4"}, {8, "p5FPN_out"}};
  ASSERT_EQ(pyramid.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pyramid[k].width, kLevels[k].first);
    EXPECT_EQ(pyramid[k].height, kLevels[k].first);
    EXPECT_STREQ(pyramid[k].tensor->name, kLevels[k].second);
    // The id is a tensor index of the interpreter, not a position in its output list. It must lead
    // to the very same tensor object as the stored pointer.
    EXPECT_EQ(pyramid[k].tensor, runner->interpreter->tensor(pyramid[k].tfliteId));
  }
  // The model emits them as 16, 64, 8, 32 between its proposal outputs.
  const std::vector<int>& outputs = runner->interpreter->outputs();
  // Four pyramid levels and two proposal outputs. The 16-cell level sits at position 1 and the
  // 64-cell level at 3, so taking levels in output order would fail the size checks above.
  ASSERT_EQ(outputs.size(), 6u);
  EXPECT_STREQ(runner->interpreter->tensor(outputs[1])->name, "FPNp4");
  EXPECT_STREQ(runner->interpreter->tensor(outputs[3])->name, "P2_FPN");
  EXPECT_EQ(Access::anchors(stage).size(), kAnchors);
}

// Covers the four ways a pre limit can have no effect: zero, negative, equal to the anchor count
// and above it. A limit above the count must not read past the arrays or repeat an anchor.
TEST(MaskRcnnProposals, PreNmsLimitKeepsEachAnchorOnce) {
  // Anchors from the first to the last score, rising with the index;
  // nothing suppresses at overlap 1.
  std::vector<size_t> scored;
  // Indices 0, 97, ... 10864 are 113 anchors. The step is odd, so both ratios occur, and 10879 is
  // not a multiple of 97, so adding the last anchor below makes no duplicate.
  for (size_t i = 0; i < kAnchors; i += 97) scored.push_back(i);
  scored.push_back(kAnchors - 1);
  Arrays arrays;
  // Scores run from 1 for the first anchor to about 2.0879 for the last. The closest two, 10864
  // and 10879, still differ by 0.0015, so no ties blur the expected order.
  for (size_t i : scored) arrays.score(i, 1.0f + static_cast<float>(i) * 1e-4f);
  for (int pre : {0, -1, static_cast<int>(kAnchors), static_cast<int>(kAnchors) + 5}) {
    SCOPED_TRACE(pre);
    Settings s;
    s.pre = pre;
    s.post = 0;
    s.overlap = 1.0f;
    const BackboneAndRPNTFLite stage = backbone(s);
    std::vector<Box> expected;
    // Scores rise with the index, so walking backwards lists the proposals best first, the order
    // in which the step returns them.
    for (auto i = scored.rbegin(); i != scored.rend(); ++i) expected.push_back(decoded(stage, *i));
    EXPECT_EQ(Access::proposals(stage, arrays.scores, arrays.deltas), expected);
  }

  // A limit below the count keeps the best-scored ones only.
  Arrays few;
  // The scores are set out of order on purpose: the second and third win, at 0.9 and 0.7, so
  // keeping the first two anchors instead of the best two would fail.
  few.score(levelOneAnchor(2, 2), 0.5f).score(levelOneAnchor(2, 20), 0.9f);
  few.score(levelOneAnchor(20, 2), 0.7f).score(levelOneAnchor(20, 20), 0.3f);
  Settings s;
  s.pre = 2;
  const BackboneAndRPNTFLite stage = backbone(s);
  EXPECT_EQ(Access::proposals(stage, few.scores, few.deltas),
            (std::vector<Box>{decoded(stage, levelOneAnchor(2, 20)),
                              decoded(stage, levelOneAnchor(20, 2))}));
}

TEST(MaskRcnnProposals, PostNmsLimitSuppressionAndEmptyBoxes) {
  // These cells lie 18 apart along a row or column, which is 144 pixels, while the anchors are 32
  // pixels wide. Suppression can therefore take place only between a and a_wide.
  const size_t a = levelOneAnchor(2, 2), b = levelOneAnchor(2, 20), c = levelOneAnchor(20, 2);
  const size_t d = levelOneAnchor(20, 20);
  // The wide anchor at a's cell overlaps a.
  const size_t a_wide = a + 1;
  struct Case {
    int post;
    std::vector<std::pair<size_t, float>> scores;
    // Anchors listed here keep their score but lose their area, so they still take part in
    // ranking.
    std::vector<size_t> outside;  // decoded far to the right of the input
    std::vector<size_t> expected;
    const char* why;
  };
  // Every ordered comparison with NaN is false, so a NaN among the candidates would upset a sort
  // by score. The cases demand that it is dropped like a score of 0 or less.
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // In the fourth case a ranks first but is empty. It takes one of the two places, a_wide takes
  // the other, b at 0.7 no longer fits, and dropping a afterwards leaves one box. Removing empty
  // boxes before the limit would return a_wide and b instead.
  const Case kCases[] = {
      {0, {{a, 0.5f}, {b, 0.9f}, {c, 0.7f}, {d, 0.3f}}, {}, {b, c, a, d}, "no limit: all four"},
      {2, {{a, 0.5f}, {b, 0.9f}, {c, 0.7f}, {d, 0.3f}}, {}, {b, c}, "the two best"},
      {0, {{a, 0.9f}, {a_wide, 0.8f}}, {}, {a}, "the overlapping one is suppressed"},
      {2,
       {{a, 0.9f}, {a_wide, 0.8f}, {b, 0.7f}},
       {a},
       {a_wide},
       "an empty box suppresses nothing, counts toward the limit and is dropped"},
      {0, {{a, 0.0f}, {b, -0.5f}, {c, kNaN}}, {}, {}, "no score above 0"},
      {0, {{a, kNaN}, {b, 0.25f}}, {}, {b}, "a NaN score never proposes"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.why);
    Arrays arrays;
    for (const auto& [anchor, score] : k.scores) arrays.score(anchor, score);
    // Deltas are stored dy, dx, dh, dw, so offset 1 is dx. It is scaled by 0.1, so 100 moves a
    // 32-pixel anchor 320 pixels, past the right edge of a 256-pixel input, and clipping leaves no
    // width.
    for (size_t anchor : k.outside) arrays.deltas[4 * anchor + 1] = 100.0f;  // dx: 10 widths
    Settings s;
    s.post = k.post;
    s.overlap = 0.3f;
    const BackboneAndRPNTFLite stage = backbone(s);
    std::vector<Box> expected;
    for (size_t anchor : k.expected) expected.push_back(decoded(stage, anchor));
    // Vector equality covers the order as well as the boxes, so the expected lists must be written
    // best score first.
    EXPECT_EQ(Access::proposals(stage, arrays.scores, arrays.deltas), expected);
  }
}

TEST(MaskRcnnBackbone, GeneratedBackboneProposesTheSquaresAnchors) {
  // One stage serves all three scenes. With the blank scene last, proposals left over from an
  // earlier call would show up there.
  BackboneAndRPNTFLite stage = backbone();
  struct Case {
    const char* scene;
    std::vector<Box> expected;  // input pixels of 256, the normalised anchors
  };
  const Case kCases[] = {
      {"one", {{96, 96, 32, 32}}},
      {"two", {{96, 96, 32, 32}, {160, 128, 64, 64}}},
      {"blank", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scene);
    StageTree tree = moldedScene(c.scene);
    stage(tree);
    const std::vector<Box> got = tree.get<RegionProposals>("firstStageResults").rois;
    // Fatal, because the loop indexes both lists by the same k.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      Box want = c.expected[k];
      // The expected boxes are written in pixels, while the stage returns normalised ones, so they
      // go through the same conversion before the comparison.
      vud::processing::utils::normalize(want, 256, 256);
      EXPECT_NEAR(got[k].x, want.x, 1e-6);
      EXPECT_NEAR(got[k].y, want.y, 1e-6);
      EXPECT_NEAR(got[k].width, want.width, 1e-6);
      EXPECT_NEAR(got[k].height, want.height, 1e-6);
    }
  }
}

// This scene yields a single real proposal, so seven regions can come only from the dummy setting.
// The test fixes their number and their far corner and leaves their start open apart from its
// lower bound.
TEST(MaskRcnnBackbone, DummyRegionsReachTheBottomRightCorner) {
  Settings s;
  s.dummy = true;
  s.post = 7;
  BackboneAndRPNTFLite stage = backbone(s);
  StageTree tree = moldedScene("one");
  stage(tree);
  const std::vector<Box> got = tree.get<RegionProposals>("firstStageResults").rois;
  ASSERT_EQ(got.size(), 7u);
  for (const Box& box : got) {
    EXPECT_GE(box.x, 0.0f);
    EXPECT_GE(box.y, 0.0f);
    EXPECT_NEAR(box.x + box.width, 1.0f, 1e-6);
    EXPECT_NEAR(box.y + box.height, 1.0f, 1e-6);
  }
}

// The three keys are looked up after each failure so that a later stage cannot pick up a
// half-written result.
TEST(MaskRcnnBackbone, FailedCallsWriteNothing) {
  struct Case {
    const char* file;
    cv::Mat input;
    std::string message;
  };
  const cv::Mat good = moldedScene("one").get<cv::Mat>("image@in");
  // The type numbers are OpenCV's codes for the element type and channel count: CV_32FC3 is 5 + 2
  // * 8 = 21 and CV_8UC3 is 0 + 2 * 8 = 16. Sizes are printed rows first, so the half-height image
  // reads 128 x 256.
  const Case kCases[] = {
      {"backbone_failing.tflite", good, "Failed to predict first stage"},
      {"backbone.tflite", cv::Mat(128, 256, CV_32FC3, cv::Scalar::all(0)),
       "image@in of 128 x 256 x 3 (type 21) does not fit tensor Image [1, 256, 256, 3] of first "
       "stage model"},
      {"backbone.tflite", cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(0)),
       "image@in of 256 x 256 x 3 (type 16) does not fit tensor Image [1, 256, 256, 3] of first "
       "stage model"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    BackboneAndRPNTFLite stage = backbone({}, c.file);
    // The tree starts with the input alone, so any of the keys checked below could have come only
    // from the failed call.
    StageTree tree;
    tree.put("image@in", c.input);
    EXPECT_EQ(runtimeError([&] { stage(tree); }), c.message);
    EXPECT_FALSE(tree.get_child_optional("firstStageResults"));
    EXPECT_FALSE(tree.get_child_optional("fpnTensors"));
    EXPECT_FALSE(tree.get_child_optional("firstStageTensors"));
  }
}

TEST(MaskRcnnBackbone, VerboseLinesFollowTheSteps) {
  // Must exist before the stage is built, because the first expected line is written while the
  // model loads.
  ClogCapture clog;
  Settings s;
  s.verbose = true;
  BackboneAndRPNTFLite stage = backbone(s);
  StageTree tree = moldedScene("one");
  stage(tree);
  const std::string text = clog.text();
  // Each string must occur as one unbroken piece, so lines joined in a literal are also checked
  // for their order and for nothing being printed between them. Separate strings may stand
  // anywhere in the log.
  for (const char* line :
       {"Loading first stage model\n", "Generating anchors...finished\n",
        "Filling backbone input tensors...finished\nStarting first stage prediction...finished\n",
        "Filtering ROIs by score to obtain 1000 hypothesis...finished with 1000\n"
        "Applying deltas to anchors...finished\nGathering scores for top anchors...finished\n"
        "RPN NMS to get 50...drop zero area boxes...finished with 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

}  // namespace mask_rcnn_backbone_test
