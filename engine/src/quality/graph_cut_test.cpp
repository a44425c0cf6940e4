/*
 * Checks the segmentation pixel by pixel against a reference implementation on random input, then
 * on small scenes whose outcome follows from the weights, and on a seeded photo crop. Further
 * tests pin the weight functions at their truncation limits, the error code and text of each
 * refused argument, and the flow solver on a grid small enough to work out by hand. Result maps
 * are mostly prefilled with values that make an unexpected write, or a missing one, visible.
 */
#include "quality/graph_cut.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "graph_cut_reference.h"
#include "quality/grid_maxflow.h"
#include "vud/utils/rassert.h"

namespace vud::graphcut {
namespace {

TEST(GraphCut, MatchesBoostOnRandomCrops) {
  // A fixed seed makes the sizes and cues the same on each run; cv::randu draws from OpenCV's own
  // generator instead.
  std::mt19937 random(146);
  for (int round = 0; round < 50; ++round) {
    // Round 0 is a single pixel, the case in which no node has a neighbour and only the terminals
    // count.
    const int w = round == 0 ? 1 : std::uniform_int_distribution<int>(1, 64)(random);
    const int h = round == 0 ? 1 : std::uniform_int_distribution<int>(1, 48)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(w) + " x " +
                 std::to_string(h));
    cv::Mat image(h, w, CV_8UC3);
    if (round % 3 == 0) {
      cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    } else {
      // Few colours in smooth patches, so that the cuts follow edges.
      cv::Mat small(std::max(1, h / 8), std::max(1, w / 8), CV_8UC3);
      cv::randu(small, cv::Scalar::all(0), cv::Scalar::all(256));
      // Nearest-neighbour scaling keeps each patch flat. With noise of 0 to 3 per channel, two
      // neighbours in a patch differ by at most 27 squared, so their edge keeps at least 1024 / 28
      // = 36.
      cv::resize(small, image, image.size(), 0, 0, cv::INTER_NEAREST);
      cv::Mat noise(h, w, CV_8UC3);
      cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(4));
      image += noise;
    }
    cv::Mat cues(h, w, CV_8UC1);
    for (int i = 0; i < h * w; ++i) {
      // About one pixel in five is a seed; the cue range below includes 10, which matches no
      // label.
      const bool seed = std::uniform_int_distribution<int>(0, 9)(random) < 2;
      cues.at<unsigned char>(i) =
          seed ? static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 10)(random)) : 0;
    }
    cv::Mat fprob;
    // Odd rounds carry a probability map and even ones do not. As the image kind changes with a
    // period of three, both kinds are met with and without it.
    if (round % 2 == 1) {
      fprob.create(h, w, CV_8UC1);
      cv::randu(fprob, 0, 256);
    }
    // 200 is no label, so a pixel claimed by just one of the two implementations shows up as a
    // difference.
    cv::Mat got(h, w, CV_8UC1, cv::Scalar(200));
    cv::Mat expected = got.clone();
    GridSegmentator::process(image, cues, got, fprob);
    engine_testing::GraphCutReference::process(image, cues, expected, fprob);
    EXPECT_EQ(cv::countNonZero(got != expected), 0);
  }
}

TEST(GraphCut, SeedsDecideWhatIsLabelled) {
  // A bright background on the left, a darker face on the right: the edges
  // from the background into the face are weak, so the face side wins.
  cv::Mat image(12, 16, CV_8UC3, cv::Scalar(200, 180, 220));
  // The step at column 8 is 170² + 150² + 190² = 87500, so the edge from bright to dark gets 1024
  // / 87501 = 0. The opposite difference saturates to 0 and gives 1024.
  image(cv::Rect(8, 0, 8, 12)).setTo(cv::Scalar::all(30));
  cv::Mat before(image.size(), CV_8UC1);
  cv::randu(before, 0, 256);

  {
    SCOPED_TRACE("no seeds, no probability: nothing changes");
    cv::Mat resmap = before.clone();
    // Without terminal capacities neither tree has a root, no node joins the sink side, and no cut
    // writes anything.
    GridSegmentator::process(image, cv::Mat::zeros(image.size(), CV_8UC1), resmap, cv::Mat());
    EXPECT_EQ(cv::countNonZero(resmap != before), 0);
  }
  {
    SCOPED_TRACE("cue 1 on the left, cue 2 on the right, zero-filled result");
    cv::Mat cues = cv::Mat::zeros(image.size(), CV_8UC1);
    cues(cv::Rect(1, 5, 2, 2)).setTo(1);
    cues(cv::Rect(12, 5, 2, 2)).setTo(2);
    cv::Mat resmap = cv::Mat::zeros(image.size(), CV_8UC1);
    GridSegmentator::process(image, cues, resmap, cv::Mat());
    // Label 0 and an untouched pixel look alike here, so this shows that label 1 did not cross
    // column 8, not that cut 0 claimed the left side.
    EXPECT_EQ(cv::countNonZero(resmap(cv::Rect(0, 0, 8, 12))), 0);
    EXPECT_EQ(cv::countNonZero(resmap(cv::Rect(8, 0, 8, 12)) != 1), 0);
  }
  {
    SCOPED_TRACE("cue 10 pulls towards the source in every cut");
    cv::Mat cues(image.size(), CV_8UC1);
    // Cycles through the cues 0 to 10; the width of 16 is no multiple of 11, so the pattern shifts
    // from row to row.
    for (int i = 0; i < cues.rows * cues.cols; ++i) cues.at<unsigned char>(i) = i % 11;
    cv::Mat resmap(image.size(), CV_8UC1, cv::Scalar(99));
    GridSegmentator::process(image, cues, resmap, cv::Mat());
    // A pixel with cue 10 is tied to the source in all nine cuts, so it should still hold the 99
    // it started with.
    EXPECT_EQ(cv::countNonZero((cues == 10) & (resmap != 99)), 0);
    cv::Mat expected(image.size(), CV_8UC1, cv::Scalar(99));
    engine_testing::GraphCutReference::process(image, cues, expected, cv::Mat());
    EXPECT_EQ(cv::countNonZero(resmap != expected), 0);
  }
}

TEST(GraphCut, NeighbourWeights) {
  const cv::Vec3b dark(10, 10, 10), bright(20, 20, 20);
  EXPECT_EQ(weight(cv::Vec3b(bright - dark)), 3) << "1024 / 301";
  EXPECT_EQ(weight(cv::Vec3b(dark - bright)), 1024) << "saturated to 0";
  // This and the next line bracket the limit: 31² + 1 = 962 still leaves 1, 32² + 1 = 1025 leaves
  // nothing.
  EXPECT_EQ(weight(cv::Vec3b(0, 0, 31)), 1) << "1024 / 962";
  EXPECT_EQ(weight(cv::Vec3b(0, 0, 32)), 0) << "1024 / 1025";
  EXPECT_EQ(weight(0), 1025);
  EXPECT_EQ(weight(1), 927) << "1024 e^-0.1 + 1";
  // The exponent is -1000, so the exponential underflows to 0 and just the added 1 remains.
  EXPECT_EQ(weight(100), 1);
}

TEST(GraphCut, RefusesWrongMapsAndLeavesTheResultAlone) {
  const cv::Mat image(6, 5, CV_8UC3, cv::Scalar::all(9));
  const cv::Mat cues(6, 5, CV_8UC1, cv::Scalar(1));
  const cv::Mat small(5, 5, CV_8UC1, cv::Scalar(1));
  const cv::Mat narrow(6, 4, CV_8UC1, cv::Scalar(1));
  struct Case {
    cv::Mat image, cues, resmap, fprob;
    uint32_t code;
    const char* text;
  };
  // Each case breaks exactly one check, so the code and text identify it. The result maps are
  // clones because cues is shared between the cases.
  const std::vector<Case> cases = {
      {cv::Mat(6, 5, CV_8UC1), cues, cues.clone(), cv::Mat(), 0x13de711a,
       "Assertion 'image.type() == CV_8UC3' failed, error code: 0x13de711a."},
      {image, cv::Mat(6, 5, CV_16UC1), cues.clone(), cv::Mat(), 0x13de711b,
       "Assertion 'cuemap.type() == CV_8UC1' failed, error code: 0x13de711b."},
      {image, cues, cv::Mat(6, 5, CV_8UC3, cv::Scalar::all(7)), cv::Mat(), 0x13de711c,
       "Assertion 'resmap.type() == CV_8UC1' failed, error code: 0x13de711c."},
      {image, cues, cues.clone(), cv::Mat(6, 5, CV_32FC1), 0x13de711d,
       "Assertion 'fprob.type() == CV_8UC1' failed, error code: 0x13de711d."},
      {image, small, cues.clone(), cv::Mat(), 0x13de711e,
       "Assertion 'cuemap.rows >= image.rows && cuemap.cols >= image.cols' failed, error code: "
       "0x13de711e."},
      {image, cues, narrow.clone(), cv::Mat(), 0x13de711f,
       "Assertion 'resmap.rows >= image.rows && resmap.cols >= image.cols' failed, error code: "
       "0x13de711f."},
      {image, cues, cues.clone(), small, 0x13de7120,
       "Assertion 'fprob.rows >= image.rows && fprob.cols >= image.cols' failed, error code: "
       "0x13de7120."},
  };
  // Taken by value because process needs a non-const resmap; the copied header still refers to the
  // pixels of the case.
  for (Case c : cases) {
    SCOPED_TRACE(c.text);
    const cv::Mat before = c.resmap.clone();
    try {
      GridSegmentator::process(c.image, c.cues, c.resmap, c.fprob);
      ADD_FAILURE() << "accepted";
    } catch (const utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
    // Viewing the data as one channel lets the same comparison serve the three-channel result map;
    // a maximum difference of 0 means no byte changed.
    EXPECT_EQ(cv::norm(c.resmap.reshape(1), before.reshape(1), cv::NORM_INF), 0);
  }

  // Larger maps and an empty probability of any type are fine.
  cv::Mat larger(8, 7, CV_8UC1, cv::Scalar(5));
  GridSegmentator::process(image, cv::Mat(8, 7, CV_8UC1, cv::Scalar(1)), larger,
                           cv::Mat(0, 0, CV_32FC1));
  EXPECT_EQ(cv::countNonZero(larger(cv::Rect(0, 0, 5, 6))), 0) << "all seeds of label 0";
  EXPECT_EQ(larger.at<unsigned char>(7, 6), 5) << "outside the image";
}

TEST(GraphCut, AstronautFaceSeparatesFromTheBorder) {
  const engine_testing::SeededCrop crop =
      engine_testing::seededAstronautCrop(engine_testing::astronautPicture());
  ASSERT_EQ(crop.image.size(), cv::Size(205, 205));
  cv::Mat resmap = cv::Mat::zeros(crop.image.size(), CV_8UC1);
  GridSegmentator::process(crop.image, crop.cues, resmap, cv::Mat());
  EXPECT_EQ(cv::countNonZero((crop.cues == 2) & (resmap != 1)), 0);
  EXPECT_EQ(cv::countNonZero((crop.cues == 1) & (resmap != 0)), 0);
  const int face = cv::countNonZero(resmap == 1);
  // The face must grow beyond its own seeds yet stay under half of the crop, 21012 pixels, which
  // rules out a cut that merely echoes the seeds or floods the picture.
  EXPECT_GT(face, cv::countNonZero(crop.cues == 2));
  EXPECT_LT(face, 205 * 205 / 2);
}

TEST(GridMaxflow, FlowOfASmallGrid) {
  // 3 × 1: source → a → b → c → sink, the middle edge the bottleneck.
  GridGraph_2D_4C graph(3, 1);
  graph.set_terminal_cap(0, 10, 0);
  graph.set_terminal_cap(2, 0, 7);
  graph.set_neighbor_cap(0, 1, 0, 9);
  graph.set_neighbor_cap(1, 1, 0, 4);
  // This edge points against the flow, so its large capacity must not raise the result.
  graph.set_neighbor_cap(1, -1, 0, 100);
  graph.set_terminal_cap(1, 3, 3);  // 3 straight through
  // 3 pass straight through the middle node, and min(10, 9, 4, 7) = 4 cross the grid.
  EXPECT_EQ(graph.compute_maxflow(), 7);
  EXPECT_EQ(graph.get_segment(0), 0);
  // The first edge has 9 - 4 = 5 left, so the middle node is still reached from the source; the
  // edge after it is full.
  EXPECT_EQ(graph.get_segment(1), 0);
  EXPECT_EQ(graph.get_segment(2), 1);
}

}  // namespace
}  // namespace vud::graphcut
