#include "detector/lbf_detector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fitters/lbf_utils.h"
#include "lbf_detector_test_files.h"
#include "vud/testing/test_models.h"

namespace {

using engine_testing::assertionRefusal;
using engine_testing::drawnSearch;
using engine_testing::drawPattern;
using engine_testing::inEyeDisc;
using engine_testing::lbfFile;
using vud::detector::FaceDetectionInfo;
using vud::detector::FaceDetector;
using vud::detector::LBFDetector;
using vud::testing::rassertOf;
using Refusal = std::pair<uint32_t, std::string>;

Refusal openFailure(const std::string& expression, const std::string& path, uint32_t code,
                    const std::string& code_text) {
  return {code, "Assertion '" + expression +
                    "' failed (An error occurred while opening the file: " + path +
                    ". System error description: " + std::strerror(ENOENT) +
                    ". \"\") Error code: " + code_text + "."};
}

std::unique_ptr<LBFDetector> loaded(const std::string& path = lbfFile("detector.bin")) {
  auto detector = std::make_unique<LBFDetector>();
  detector->load(path);
  return detector;
}

imaget::ImageT::Ptr greyImage(const cv::Mat& picture) {
  return imaget::ImageT::makeFromMat(picture.clone(), false, false);
}

// Two patterns at window sizes of the search (66 and 136 pixels).
struct TwoFaces {
  cv::Mat picture = engine_testing::backgroundPicture(640, 480);
  const cv::Point2f small{100, 100};
  const cv::Point2f large{350, 200};
  TwoFaces() {
    drawPattern(picture, small, 66);
    drawPattern(picture, large, 136);
  }
};

class LbfDetectorTest : public engine_testing::DetectorTest {
 protected:
  static void SetUpTestSuite() { shared_ = loaded().release(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static LBFDetector& detector() { return *shared_; }

  static std::vector<FaceDetector::Object> search(const cv::Mat& picture,
                                                  const FaceDetector::DetectParams& params,
                                                  LBFDetector::SearchStats* stats = nullptr,
                                                  const cv::Mat_<unsigned char>& mask = {}) {
    return detector().detect(greyImage(picture), params, mask, stats);
  }

 private:
  static LBFDetector* shared_;
};

LBFDetector* LbfDetectorTest::shared_ = nullptr;

TEST_F(LbfDetectorTest, DiffTableAndAngleLists) {
  LBFDetector fresh;
  EXPECT_FALSE(fresh.is_loaded);
  EXPECT_EQ(fresh.diff(0, 0), 0.0f);
  EXPECT_EQ(fresh.diff(7, 7), 0.0f);
  EXPECT_EQ(fresh.diff(255, 255), 0.0f);
  EXPECT_EQ(fresh.diff(255, 0), 1.0f);
  EXPECT_EQ(fresh.diff(0, 255), -1.0f);
  EXPECT_EQ(fresh.diff(30, 10), 0.5f);

  const LBFDetector::PreparedAngles seven(0.5f, -60, 60, 20);
  ASSERT_EQ(seven.angles.size(), 7u);
  EXPECT_FLOAT_EQ(seven.angles.front(), static_cast<float>(-CV_PI / 3 + 0.5));
  EXPECT_FLOAT_EQ(seven.angles.back(), static_cast<float>(CV_PI / 3 + 0.5));
  EXPECT_FLOAT_EQ(seven.sin_values[3], std::sin(0.5f));
  EXPECT_FLOAT_EQ(seven.cos_values[3], std::cos(0.5f));
  const LBFDetector::PreparedAngles one(1.5707964f, 0, 0, 20);
  ASSERT_EQ(one.angles.size(), 1u);
  EXPECT_EQ(one.angles[0], 1.5707964f);
}

TEST_F(LbfDetectorTest, DetectorFiles) {
  const std::string missing = path("missing.bin");
  const Refusal landmark = assertionRefusal("landmark >= 0 && landmark < points");
  const auto named = [](const std::string& message) {
    return Refusal(0, "Assertion failed (" + message + "), error code: 0x00000000.");
  };
  struct Case {
    std::string file;
    Refusal refusal;
    const char* why;
  };
  const Case cases[] = {
      {lbfFile("bad_label.bin"), assertionRefusal("start_label == detector_start_label"),
       "start label"},
      {missing,
       openFailure("input_detector.is_open() && input_detector.good()", missing, 0x8A5A6372,
                   "0x8a5a6372"),
       "no such file"},
      {lbfFile("zero_trees.bin"), assertionRefusal("rtrees.empty() == false"),
       "no trees, refused before the (absent) network"},
      {lbfFile("params_bad_start.bin"), assertionRefusal("start_label == params_start_label"),
       "parameter block start"},
      {lbfFile("params_bad_end.bin"), assertionRefusal("end_label == params_end_label"),
       "parameter block end"},
      {lbfFile("depth0.bin"), assertionRefusal("depth >= 1 && depth <= 20"), "depth 0"},
      {lbfFile("depth21.bin"), assertionRefusal("depth >= 1 && depth <= 20"),
       "depth 21 would allocate 2^21"},
      {lbfFile("trees_negative.bin"), assertionRefusal("num_trees >= 0"), "negative tree count"},
      {lbfFile("landmark_past.bin"), landmark, "landmark index equal to the point count"},
      // Whole files, which loaded and then gave the search's pixel
      // arithmetic NaN or values past int's range.
      {lbfFile("meanshape_far.bin"), named("meanshape[0].x = 1e+37 is not in -4 to 4"),
       "a mean-shape point far outside the unit box"},
      {lbfFile("offset_nan.bin"), named("tree 0 node 1 dx1 = nan is not in -4 to 4"),
       "a sample offset that is not a number"},
      {lbfFile("offset_far.bin"), named("tree 70 node 2 dy2 = 1e+30 is not in -4 to 4"),
       "a sample offset far outside the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LBFDetector detector;
    EXPECT_EQ(rassertOf([&] { detector.load(c.file); }), c.refusal);
    EXPECT_FALSE(detector.is_loaded);
    EXPECT_TRUE(detector.rtrees.empty());
  }

  // A refused file leaves nothing in the cache.
  const std::string copy = path("bad_label.bin");
  std::filesystem::copy_file(lbfFile("bad_label.bin"), copy);
  EXPECT_EQ(rassertOf([&] { vud::CascadeClassifierFaceDetector4 adapter(copy, {}); }),
            assertionRefusal("start_label == detector_start_label"));
  for (const auto& node : vud::lbf_detector_loader::Handle::cache) {
    if (node.params == copy) {
      EXPECT_EQ(node.object, nullptr);
    }
  }

  const auto good = loaded();
  EXPECT_TRUE(good->is_loaded);
  EXPECT_EQ(good->rtrees.size(), size_t(engine_testing::lbfExpected()["trees"]));
  EXPECT_EQ(good->params.meanshape.size(), size_t(engine_testing::lbfExpected()["points"]));
  EXPECT_EQ(good->verifier.inputSide(), 32);
}

TEST_F(LbfDetectorTest, TextTreesMatchTheBinaryOnes) {
  auto from_text = loaded();
  from_text->load_detector(lbfFile("trees.txt").c_str());
  ASSERT_EQ(from_text->rtrees.size(), detector().rtrees.size());
  for (size_t t = 0; t < detector().rtrees.size(); ++t) {
    const auto& a = from_text->rtrees[t];
    const auto& b = detector().rtrees[t];
    ASSERT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.leaves, b.leaves);
    EXPECT_EQ(a.reject_threshold, b.reject_threshold);
    for (int n = 1; n <= a.node_count; ++n) {
      EXPECT_NEAR(a.nodes[n].dx1, b.nodes[n].dx1, 1e-6);
      EXPECT_NEAR(a.nodes[n].dy2, b.nodes[n].dy2, 1e-6);
      EXPECT_EQ(a.nodes[n].landmark2, b.nodes[n].landmark2);
    }
  }
  const std::string missing = path("missing.txt");
  EXPECT_EQ(
      rassertOf([&] { from_text->load_detector(missing.c_str()); }),
      openFailure("in_rtree.is_open() && in_rtree.good()", missing, 0x2CE82D8D, "0x2ce82d8d"));
  std::ifstream closed;
  EXPECT_EQ(rassertOf([&] { from_text->load_detector(closed); }),
            assertionRefusal("in_rtree.is_open() && in_rtree.good()"));
}

TEST_F(LbfDetectorTest, SavedDetectorLoadsBackAndFindsTheSameFaces) {
  const std::string saved = path("saved.bin");
  {
    std::ofstream out(saved, std::ios::binary);
    detector().save_detector(out);
  }
  const auto again = loaded(saved);
  const TwoFaces two;
  const auto before = search(two.picture, drawnSearch());
  const auto after = again->detect(greyImage(two.picture), drawnSearch(), {}, nullptr);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].rect, before[i].rect);
    EXPECT_EQ(after[i].left_eye, before[i].left_eye);
    EXPECT_EQ(after[i].score, before[i].score);
  }

  LBFDetector empty;
  std::ofstream out(path("empty.bin"), std::ios::binary);
  EXPECT_EQ(rassertOf([&] { empty.save_detector(out); }), assertionRefusal("!rtrees.empty()"));
  std::ofstream closed;
  EXPECT_EQ(rassertOf([&] { detector().save_detector(closed); }),
            assertionRefusal("out.is_open() && out.good()"));
}

TEST_F(LbfDetectorTest, DrawnFacesAtTwoSizes) {
  const TwoFaces two;
  const auto faces = search(two.picture, drawnSearch());
  ASSERT_EQ(faces.size(), 2u);
  int small = 0;
  int large = 0;
  for (const auto& face : faces) {
    const bool is_small = face.rect.width < 120;
    const cv::Point2f corner = is_small ? two.small : two.large;
    const float side = is_small ? 66.0f : 136.0f;
    (is_small ? small : large) += 1;
    EXPECT_TRUE(face.eyes_flag && face.score_flag && face.direction_flag);
    EXPECT_TRUE(inEyeDisc(face.left_eye, corner, side, 0, 0)) << face.left_eye;
    EXPECT_TRUE(inEyeDisc(face.right_eye, corner, side, 0, 1)) << face.right_eye;
    EXPECT_EQ(face.direction, cv::Point2f(-0.0f, -1.0f));
    EXPECT_GT(face.score, drawnSearch().threshold);
    EXPECT_LE(face.score, 1.0f);
  }
  EXPECT_EQ(small, 1);
  EXPECT_EQ(large, 1);
}

TEST_F(LbfDetectorTest, TurnedFaceNeedsTheAngles) {
  cv::Mat picture = engine_testing::backgroundPicture(640, 480);
  const cv::Point2f corner(250, 150);
  drawPattern(picture, corner, 136, 40);
  EXPECT_TRUE(search(picture, drawnSearch()).empty());
  auto params = drawnSearch();
  params.with_angles = true;
  const auto faces = search(picture, params);
  ASSERT_EQ(faces.size(), 1u);
  const float a = static_cast<float>(40 * CV_PI / 180);
  EXPECT_NEAR(faces[0].direction.x, -std::sin(a), 1e-5);
  EXPECT_NEAR(faces[0].direction.y, -std::cos(a), 1e-5);
  EXPECT_TRUE(inEyeDisc(faces[0].left_eye, corner, 136, 40, 0)) << faces[0].left_eye;
  EXPECT_TRUE(inEyeDisc(faces[0].right_eye, corner, 136, 40, 1)) << faces[0].right_eye;
}

TEST_F(LbfDetectorTest, BaseAngleOneFindsTheFacesOfAQuarterTurnedPicture) {
  const TwoFaces two;
  cv::Mat turned;
  cv::rotate(two.picture, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  auto params = drawnSearch();
  params.base_angle = 1;
  const auto faces = search(turned, params);
  ASSERT_EQ(faces.size(), 2u);
  // A picture point (x, y) is at (y, cols - 1 - x) after the turn.
  auto turn = [&](cv::Point2f p) { return cv::Point2f(p.y, 640.0f - p.x); };
  for (const auto& face : faces) {
    const bool is_small = face.rect.width < 120;
    const cv::Point2f corner = is_small ? two.small : two.large;
    const float side = is_small ? 66.0f : 136.0f;
    const auto& eyes = engine_testing::lbfExpected()["pattern"]["eyes"];
    for (int e = 0; e < 2; ++e) {
      const cv::Point2f expected =
          turn(engine_testing::patternPoint(corner, side, 0, eyes[e][0], eyes[e][1]));
      const cv::Point2f found = e == 0 ? face.left_eye : face.right_eye;
      EXPECT_LT(cv::norm(found - expected), 0.1 * side) << found << " " << expected;
    }
    EXPECT_NEAR(face.direction.x, -1.0f, 1e-6);
    EXPECT_NEAR(face.direction.y, 0.0f, 1e-6);
  }
}

TEST_F(LbfDetectorTest, NoiseAndPlainPicturesGiveNoFace) {
  cv::Mat noise(480, 640, CV_8UC1);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  auto params = drawnSearch();
  LBFDetector::SearchStats stats;
  EXPECT_TRUE(search(noise, params, &stats).empty());
  EXPECT_GT(stats.windows, 10000);
  // Every angle on a smaller piece: noise passes the first trees, so this
  // is the slow case.
  params.with_angles = true;
  EXPECT_TRUE(search(noise(cv::Rect(0, 0, 200, 150)), params).empty());
  EXPECT_TRUE(search(engine_testing::backgroundPicture(640, 480), params).empty());
}

TEST_F(LbfDetectorTest, BaseAngleOutsideTheTableIsRefusedBeforeScanning) {
  for (const int base : {4, -1}) {
    SCOPED_TRACE(base);
    auto params = drawnSearch();
    params.base_angle = base;
    LBFDetector::SearchStats stats;
    EXPECT_EQ(rassertOf([&] { search(TwoFaces().picture, params, &stats); }),
              assertionRefusal("int(baseAngle) >= 0 && int(baseAngle) < base_angles_size"));
    EXPECT_EQ(stats.windows, 0);
  }
  EXPECT_EQ(rassertOf([&] { detector().detect(nullptr, drawnSearch(), {}); }),
            assertionRefusal("image"));
}

TEST_F(LbfDetectorTest, ScalesAndPositionsScanned) {
  struct Case {
    int cols;
    int rows;
    int min_width;
    int max_width;
    int64_t scales;
    int64_t windows;
    const char* why;
  };
  const int kDefault = FaceDetector::DetectParams().max_size.width;
  const Case cases[] = {
      {22, 22, 20, kDefault, 1, 1, "one position at scale 1"},
      {21, 22, 20, kDefault, 0, 0, "a window wider than the picture"},
      {22, 22, 48, kDefault, 0, 0, "the default minimum size skips scale 1"},
      // Windows 22 26 32 38 46 55 66 79 95: from 55 on.
      {100, 100, 48, kDefault, 4, 0, "min_size 48 skips windows below 48"},
      {100, 100, 48, 70, 2, 0, "the scan stops at the first window above max_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto params = drawnSearch();
    params.min_size = {c.min_width, 1000};
    params.max_size = {c.max_width, 1};
    LBFDetector::SearchStats stats;
    const cv::Mat plain_picture = engine_testing::backgroundPicture(c.cols, c.rows);
    EXPECT_TRUE(search(plain_picture, params, &stats).empty());
    EXPECT_EQ(stats.scales, c.scales);
    if (c.scales == 0 || c.windows > 0) {
      EXPECT_EQ(stats.windows, c.windows);
    }
  }
}

TEST_F(LbfDetectorTest, MaskLimitsTheWindows) {
  cv::Mat picture = engine_testing::backgroundPicture(640, 480);
  drawPattern(picture, {60, 150}, 136);
  drawPattern(picture, {420, 150}, 136);
  LBFDetector::SearchStats stats;
  ASSERT_EQ(search(picture, drawnSearch()).size(), 2u);
  EXPECT_TRUE(search(picture, drawnSearch(), &stats,
                     cv::Mat_<unsigned char>(480, 640, static_cast<unsigned char>(0)))
                  .empty());
  EXPECT_EQ(stats.windows, 0);
  // Half the picture's size, open on its left half: only the left face.
  cv::Mat_<unsigned char> half(240, 320, static_cast<unsigned char>(0));
  half(cv::Rect(0, 0, 160, 240)).setTo(1);
  const auto faces = search(picture, drawnSearch(), nullptr, half);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_LT(faces[0].left_eye.x, 320);
}

TEST_F(LbfDetectorTest, OneFaceVerifiesTheCentreBoxWhenNothingIsScanned) {
  const int side = 200;
  cv::Mat picture = engine_testing::backgroundPicture(side, side);
  const cv::RotatedRect box = vud::lbfutils::getRotatedRectFromEyes(
      detector().params, {0.375f * side, 0.6f * side}, {0.625f * side, 0.6f * side}, side, side);
  const cv::Rect centre(int(box.center.x - box.size.width / 2),
                        int(box.center.y - box.size.height / 2), int(box.size.width),
                        int(box.size.height));
  drawPattern(picture, centre.tl(), static_cast<float>(centre.width));
  auto params = drawnSearch();
  params.min_size = {1000, 1000};  // no window is scanned
  LBFDetector::SearchStats stats;
  EXPECT_TRUE(search(picture, params, &stats).empty());
  EXPECT_EQ(stats.windows, 0);
  params.one_face = true;
  const auto faces = search(picture, params);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].rect, vud::detector::faceRect(centre));
}

TEST_F(LbfDetectorTest, OneFaceKeepsTheBestOfSeveral) {
  auto params = drawnSearch();
  params.one_face = true;
  const auto faces = search(TwoFaces().picture, params);
  ASSERT_EQ(faces.size(), 1u);
  const auto all = search(TwoFaces().picture, drawnSearch());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(faces[0].score, std::max(all[0].score, all[1].score));
}

TEST(LbfSelection, DuplicatesThresholdAndOrder) {
  auto info = [](float score, cv::Point2f left, cv::Point2f right) {
    FaceDetectionInfo i;
    i.score = score;
    i.l_points = {left, right};
    return i;
  };
  struct Case {
    std::vector<FaceDetectionInfo> infos;
    std::vector<size_t> kept;
    const char* why;
  };
  const Case cases[] = {
      {{info(0.997f, {0, 0}, {40, 0}), info(0.999f, {19, 0}, {59, 0})},
       {1},
       "eyes within half the eye distance: the higher score"},
      {{info(0.999f, {0, 0}, {40, 0}), info(0.998f, {20, 0}, {60, 0})},
       {0, 1},
       "half the eye distance apart is not a duplicate"},
      {{info(0.999f, {0, 0}, {40, 0}), info(0.999f, {1, 0}, {41, 0})},
       {1},
       "equal scores: the later candidate"},
      {{info(0.995f, {0, 0}, {40, 0}), info(0.9951f, {100, 0}, {140, 0})},
       {1},
       "a score equal to the threshold is dropped"},
      {{info(0.999f, {0, 0}, {40, 0}), info(0.998f, {3, 0}, {37, 0})},
       {0},
       "both eyes within half the eye distance"},
      {{info(0.999f, {0, 0}, {40, 0}), info(0.998f, {8, 0}, {28, 0})},
       {0, 1},
       "the smaller eye distance decides: 12 is not within 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vud::detector::selectFaces(c.infos, 0.995f), c.kept);
  }
  EXPECT_EQ(rassertOf([&] {
              vud::detector::selectFaces({FaceDetectionInfo{{{1, 1}}, 1.0f, 0.0f}}, 0.5f);
            }),
            assertionRefusal("faceDetectionInfo[i].l_points.size() >= 2"));
  EXPECT_EQ(vud::detector::faceRect({200, 100, 100, 100}), cv::Rect(177, 77, 145, 145));
}

TEST_F(LbfDetectorTest, CheckFace) {
  const TwoFaces two;
  const auto& eyes = engine_testing::lbfExpected()["pattern"]["eyes"];
  const cv::Point2f left = engine_testing::patternPoint(two.large, 136, 0, eyes[0][0], eyes[0][1]);
  const cv::Point2f right = engine_testing::patternPoint(two.large, 136, 0, eyes[1][0], eyes[1][1]);
  const auto picture = greyImage(two.picture);
  // The box from the eyes is the mean shape's, which the drawn pattern does
  // not follow: the response is whatever the verifier makes of it.
  const float response = detector().checkFaceResponse(picture, left, right);
  EXPECT_GT(response, 0.0f);
  auto params = drawnSearch();
  params.threshold = response - 1e-3f;
  EXPECT_TRUE(detector().checkFace(picture, left, right, params));
  params.threshold = response;
  EXPECT_FALSE(detector().checkFace(picture, left, right, params));
  params.threshold = 1.0f;
  EXPECT_FALSE(detector().checkFace(picture, left, right, params));
  // Plain background at the same place.
  EXPECT_FLOAT_EQ(detector().checkFaceResponse(
                      greyImage(engine_testing::backgroundPicture(640, 480)), left, right),
                  0.5f);
}

TEST_F(LbfDetectorTest, ConcurrentSearchesOnOneCachedDetector) {
  vud::CascadeClassifierFaceDetector4 adapter(lbfFile("detector.bin"), drawnSearch());
  FaceDetector& shared = *adapter.getImpl();
  const auto params = drawnSearch();
  cv::Mat drawn = engine_testing::backgroundPicture(320, 240);
  drawPattern(drawn, {100, 60}, 66);
  drawPattern(drawn, {200, 140}, 38);
  const auto picture = greyImage(drawn);
  const auto reference = shared.detect(picture, params, {});
  ASSERT_EQ(reference.size(), 2u);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto found = shared.detect(picture, params, {});
        bool same = found.size() == reference.size();
        for (size_t k = 0; same && k < found.size(); ++k) {
          same = found[k].rect == reference[k].rect && found[k].left_eye == reference[k].left_eye &&
                 found[k].score == reference[k].score;
        }
        if (!same) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(LbfDetectorTest, AdapterSharesTheCachedDetector) {
  const std::string file = path("shared.bin");
  std::filesystem::copy_file(lbfFile("detector.bin"), file);
  FaceDetector::DetectParams given = drawnSearch();
  given.min_neighbors = 2;
  vud::CascadeClassifierFaceDetector4 first(file, given);
  std::filesystem::rename(file, path("moved.bin"));
  vud::CascadeClassifierFaceDetector4 second(file, drawnSearch());
  EXPECT_EQ(first.getImpl(), second.getImpl());
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first.getParams().min_neighbors, 2);

  second.setMinNeighbors(5);
  second.setMinFaceSize(30.9);
  second.setMaxFaceSize(300);
  second.setScaleFactor(1.25);
  second.setDetectionThreshold(0.9);
  const auto p = second.getParams();
  EXPECT_EQ(p.min_neighbors, 5);
  EXPECT_EQ(p.min_size, cv::Size(30, 30));
  EXPECT_EQ(p.max_size, cv::Size(300, 300));
  EXPECT_EQ(p.scale_factor, 1.25f);
  EXPECT_EQ(p.threshold, 0.9f);

  const TwoFaces two;
  const auto lower = first.getImpl()->detect(greyImage(two.picture), first.getParams(), {});
  std::vector<vud::VudFaceDetector::VudObject> objects(5);
  objects[0].score = 0.25f;
  ASSERT_TRUE(first.detect(greyImage(two.picture), objects));
  ASSERT_EQ(objects.size(), lower.size());
  ASSERT_EQ(objects.size(), 2u);
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].id, -1);
    EXPECT_EQ(objects[i].rect, lower[i].rect);
    EXPECT_TRUE(objects[i].eyes_flag);
    EXPECT_EQ(objects[i].points[0], lower[i].left_eye);
    EXPECT_EQ(objects[i].points[1], lower[i].right_eye);
    EXPECT_FALSE(objects[i].angle_flag);
  }
  // Neither score nor direction is carried: an element's own score stays.
  EXPECT_EQ(objects[0].score, 0.25f);
  EXPECT_EQ(objects[1].score, 1.0f);

  EXPECT_EQ(rassertOf([] { vud::CascadeClassifierFaceDetector4 none("", {}); }),
            openFailure("input_detector.is_open() && input_detector.good()", "", 0x8A5A6372,
                        "0x8a5a6372"));
  EXPECT_EQ(rassertOf([] { vud::lbf_detector_loader::cachedDetector(nullptr); }),
            Refusal(0x85D781B8, "Assertion failed, error code: 0x85d781b8."));
}

}  // namespace
