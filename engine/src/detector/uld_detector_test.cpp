// The ULD detector on constant networks that the build writes: each part's
// face network gives one face at a place of its own, its mask network
// another (uld_const/faces.json), so a result tells which parts and networks
// ran. Then loading, refusals and the model cache.
#include "detector/uld_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "detector_test_files.h"
#include "keep_switch_stress.h"
#include "util/load_cnn_params.h"

namespace uld_detector_test {

using engine_testing::detectorLoadParams;
using engine_testing::detectorModel;
using engine_testing::makeUld;
using engine_testing::Triple;
using engine_testing::uldKeyNames;
using engine_testing::uldParts;
using engine_testing::UldSettings;
using vud::UldAdapter;
using vud::cnn::LoadCNNParams;
using vud::detector::UldCNNDetector;
using vud::detector::utils::FaceInfo;
using vud::testing::rassertOf;
using vud::utils::CacheKeepMechanics;

// A face of faces.json: fractions of the part's input and the score.
struct Expected {
  double x1, y1, x2, y2;
  float score;
};

Expected expectedFace(int part, const char* network) {
  static const nlohmann::json faces = [] {
    std::ifstream in(detectorModel("uld_const/faces.json"));
    return nlohmann::json::parse(in);
  }();
  const auto& f = faces.at("part" + std::to_string(part)).at(network);
  return {f[0], f[1], f[2], f[3], f[4]};
}

imaget::ImageT::Ptr blank(int cols, int rows) {
  return imaget::ImageT::makeFromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 120, 150)), false,
                                     true);
}

// The face of an input-frame box on a picture letterboxed into that frame:
// input pixels, less the border, over the content's scale on each axis.
cv::Rect2d inPicture(const Expected& face, cv::Size input, cv::Size picture) {
  const double scale =
      std::min(double(input.width) / picture.width, double(input.height) / picture.height);
  const double content_w = std::round(picture.width * scale);
  const double content_h = std::round(picture.height * scale);
  const double left = std::floor((input.width - content_w) / 2);
  const double top = std::floor((input.height - content_h) / 2);
  const double x1 = (face.x1 * input.width - left) * picture.width / content_w;
  const double y1 = (face.y1 * input.height - top) * picture.height / content_h;
  const double x2 = (face.x2 * input.width - left) * picture.width / content_w;
  const double y2 = (face.y2 * input.height - top) * picture.height / content_h;
  return {x1, y1, x2 - x1, y2 - y1};
}

const cv::Size kInputs[] = {{}, {320, 240}, {640, 480}, {1280, 960}};

// Rectangles within a pixel of the expected ones (the adapter truncates),
// in the same order, with the expected scores.
void expectRects(const std::vector<vud::VudFaceDetector::VudObject>& got,
                 const std::vector<std::pair<cv::Rect2d, float>>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const cv::Rect2d& e = expected[i].first;
    EXPECT_NEAR(got[i].rect.x, e.x, 1.0);
    EXPECT_NEAR(got[i].rect.y, e.y, 1.0);
    EXPECT_NEAR(got[i].rect.width, e.width, 1.0);
    EXPECT_NEAR(got[i].rect.height, e.height, 1.0);
    EXPECT_FLOAT_EQ(got[i].score, expected[i].second);
    EXPECT_EQ(got[i].id, -1);
    EXPECT_FALSE(got[i].eyes_flag || got[i].landmarks_flag || got[i].angle_flag);
  }
}

using Face = std::pair<int, const char*>;  // part, network

std::vector<std::pair<cv::Rect2d, float>> facesOn(const std::vector<Face>& faces,
                                                  cv::Size picture) {
  std::vector<std::pair<cv::Rect2d, float>> out;
  for (const auto& [part, network] : faces) {
    const Expected e = expectedFace(part, network);
    out.emplace_back(inPicture(e, kInputs[part], picture), e.score);
  }
  return out;
}

class UldConstTest : public engine_testing::UldSuite {
 protected:
  static void SetUpTestSuite() { holdParts("uld_const"); }
  static void TearDownTestSuite() { releaseParts(); }
  static Triple parts() { return uldParts(detectorModel("uld_const")); }
};

TEST_F(UldConstTest, PriorsOfEachPart) {
  struct Case {
    int part;
    size_t priors;
    const char* why;
  };
  const Case cases[] = {{1, 4420, "320 x 240"}, {2, 17640, "640 x 480"}, {3, 70500, "1280 x 960"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const UldCNNDetector* detector = &heldPart(c.part);
    EXPECT_EQ(detector->priors().size(), c.priors);
    EXPECT_EQ(detector->inputWidth(), kInputs[c.part].width);
    EXPECT_EQ(detector->inputHeight(), kInputs[c.part].height);
    const auto& p = detector->priors();
    const float w = float(kInputs[c.part].width), h = float(kInputs[c.part].height);
    // The first three share their centre and have the sizes 10, 16 and 24.
    const float kSmallest[] = {10, 16, 24};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p[i][0], p[0][0]);
      EXPECT_EQ(p[i][1], p[0][1]);
      EXPECT_FLOAT_EQ(p[i][2] * w, kSmallest[i]);
      EXPECT_FLOAT_EQ(p[i][3] * h, kSmallest[i]);
    }
    if (c.part == 1) {
      EXPECT_EQ(p[0], (UldCNNDetector::Prior{0.0125f, 0.016666668f, 0.03125f, 0.041666668f}));
    }
    // The last prior: the largest box of the coarsest map's last cell,
    // clipped to the frame.
    EXPECT_EQ(p.back()[2], std::min(256 / w, 1.0f));
    EXPECT_EQ(p.back()[3], std::min(256 / h, 1.0f));
  }
}

TEST_F(UldConstTest, TheSmallestFaceChoosesTheParts) {
  const cv::Size picture(1000, 750);  // the inputs' aspect: no border
  struct Case {
    float min_size;
    std::vector<Face> faces;
    const char* why;
  };
  const Case cases[] = {
      {1.0f, {{1, "face"}}, "a fraction of 1: the picture's width, part 1 only"},
      {0.1f, {{1, "face"}, {2, "face"}}, "0.1 of 1000 pixels is 100: parts 1 and 2"},
      {121, {{1, "face"}}, "121 pixels: part 1 only"},
      {120, {{1, "face"}, {2, "face"}}, "exactly 120: part 2 runs"},
      {61, {{1, "face"}, {2, "face"}}, "61 pixels: not part 3"},
      {60, {{1, "face"}, {2, "face"}, {3, "face"}}, "exactly 60: part 3 runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UldSettings s;
    s.min_size = c.min_size;
    const auto uld = makeUld(parts(), shared(), s);
    std::vector<vud::VudFaceDetector::VudObject> objects(3);
    EXPECT_TRUE(uld->detect(blank(picture.width, picture.height), objects));
    expectRects(objects, facesOn(c.faces, picture));
  }
}

TEST_F(UldConstTest, SettersTakeEffectOnTheNextCall) {
  const auto uld = makeUld(parts(), shared());
  const imaget::ImageT::Ptr image = blank(1000, 750);
  std::vector<vud::VudFaceDetector::VudObject> objects;
  uld->detect(image, objects);
  const std::vector<vud::VudFaceDetector::VudObject> before = objects;
  ASSERT_EQ(before.size(), 1u);
  EXPECT_FALSE(uld->empty());

  uld->setMaxFaceSize(10);
  uld->setMinNeighbors(100);
  uld->setScaleFactor(3.0);
  uld->resetHistory();
  uld->detect(image, objects);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].rect, before[0].rect) << "maximum size, neighbours, scale: no effect";

  uld->setMinFaceSize(60);
  uld->detect(image, objects);
  EXPECT_EQ(objects.size(), 3u);
  uld->setDetectionThreshold(0.8);
  uld->detect(image, objects);
  EXPECT_TRUE(objects.empty()) << "faces score 0.75";
}

TEST_F(UldConstTest, Thresholds) {
  const cv::Size picture(1000, 750);
  struct Case {
    float coarse, score, mask;
    std::vector<Face> faces;
    const char* why;
  };
  // Faces score 0.75, masked faces 1 (clipped from 1.25).
  const Case cases[] = {
      {0.75f, 0.5f, 1.0f, {}, "a candidate scoring exactly the coarse threshold is dropped"},
      {0.74f, 0.75f, 1.0f, {{1, "face"}}, "a face scoring exactly the threshold is kept"},
      {0.5f, 0.76f, 1.0f, {}, "below the threshold"},
      {0.5f, 0.5f, 0.99f, {{1, "mask"}, {1, "face"}}, "the mask network runs below 1"},
      {0.5f, 1.0f, 0.5f, {{1, "mask"}}, "a masked face of score 1 at threshold 1"},
      {0.5f, 1.01f, 0.5f, {}, "above 1 nothing is reported"},
      {0.5f, 1.0f, 1.0f, {}, "both at 1: nothing runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UldSettings s;
    s.coarse_score_threshold = c.coarse;
    s.score_threshold = c.score;
    s.mask_score_threshold = c.mask;
    s.min_size = 1.0f;
    const auto uld = makeUld(parts(), shared(), s);
    std::vector<vud::VudFaceDetector::VudObject> objects;
    uld->detect(blank(picture.width, picture.height), objects);
    expectRects(objects, facesOn(c.faces, picture));
  }
}

TEST_F(UldConstTest, ThresholdsOfOneKeepTheNetworksFromRunning) {
  // The part's own detect returns every merged candidate, whatever its
  // score, so a face there shows that its network ran.
  const UldCNNDetector& part1 = heldPart(1);
  const cv::Size picture(1000, 750);
  struct Case {
    float score, mask;
    std::vector<Face> faces;
    const char* why;
  };
  const Case cases[] = {
      {1.0f, 0.5f, {{1, "mask"}}, "score threshold 1: the face network does not run"},
      {0.5f, 1.0f, {{1, "face"}}, "mask threshold 1: the mask network does not run"},
      {0.99f, 0.99f, {{1, "mask"}, {1, "face"}}, "both run"},
      {2.0f, 3.0f, {}, "neither runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<FaceInfo> faces =
        part1.detect(blank(picture.width, picture.height), 0.5f, 0.2f, c.score, c.mask);
    const auto expected = facesOn(c.faces, picture);
    ASSERT_EQ(faces.size(), expected.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      SCOPED_TRACE(i);
      const cv::Rect2d& e = expected[i].first;
      EXPECT_NEAR(faces[i].box.x1, e.x, 0.01);
      EXPECT_NEAR(faces[i].box.y1, e.y, 0.01);
      EXPECT_NEAR(faces[i].box.x2, e.br().x, 0.01);
      EXPECT_NEAR(faces[i].box.y2, e.br().y, 0.01);
      EXPECT_EQ(faces[i].score, expected[i].second);
    }
  }
}

TEST_F(UldConstTest, OtherAspectRatiosArePaddedAndFacesComeBackInThePicture) {
  struct Case {
    cv::Size picture;
    const char* why;
  };
  const Case cases[] = {
      {{1000, 800}, "taller than 4:3: columns of border left and right"},
      {{1000, 700}, "wider than 4:3: rows of border above and below"},
      {{997, 750}, "content 319 wide: one column of border, at the right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UldSettings s;
    s.min_size = 1.0f;
    s.mask_score_threshold = 0.5f;
    s.score_threshold = 0.5f;
    const auto uld = makeUld(parts(), shared(), s);
    std::vector<vud::VudFaceDetector::VudObject> objects;
    uld->detect(blank(c.picture.width, c.picture.height), objects);
    expectRects(objects, facesOn({{1, "mask"}, {1, "face"}}, c.picture));
  }
}

// Pictures that scale to no row or no column of the input hold no face; a
// resize to nothing would fail. Part 1 alone runs (smallest face 200 px):
// the larger inputs keep a row or column of these pictures.
TEST_F(UldConstTest, PicturesTooThinForTheInputGiveNoFace) {
  UldSettings s;
  s.min_size = 200;
  s.mask_score_threshold = 0.5f;
  s.score_threshold = 0.5f;
  const auto uld = makeUld(parts(), shared(), s);
  for (const cv::Size size : {cv::Size(2000, 3), cv::Size(3, 1500)}) {
    SCOPED_TRACE(size);
    std::vector<vud::VudFaceDetector::VudObject> objects(1);
    ASSERT_NO_THROW(EXPECT_TRUE(uld->detect(blank(size.width, size.height), objects)));
    EXPECT_TRUE(objects.empty());
  }
}

TEST_F(UldConstTest, MissingImageIsRefusedBeforeItsWidthIsRead) {
  const auto uld = makeUld(parts(), shared());  // a fractional minimum size
  const auto missing = std::make_pair(0x75ac89a9u, std::string("Assertion failed, error code: "
                                                               "0x75ac89a9."));
  std::vector<vud::VudFaceDetector::VudObject> objects;
  EXPECT_EQ(rassertOf([&] { uld->detect(nullptr, objects); }), missing);
  vud::detector::FaceDetector& lower = *uld;
  EXPECT_EQ(rassertOf([&] { lower.detect(nullptr, {}, cv::Mat_<unsigned char>()); }), missing);
  EXPECT_EQ(rassertOf([&] { uld->part(1).get().detect(nullptr, 0.5f, 0.2f, 0.5f, 1.0f); }),
            missing);
}

TEST_F(UldConstTest, LoadFailures) {
  const std::string missing = path("missing.enc");
  const std::string bad = detectorModel("uld_bad/");
  const std::string good = std::get<0>(parts());
  struct Case {
    std::string file;
    std::string key;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {missing, "uld-part1", 0xbca0be1d,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           missing +
           ". System error description: No such file or directory. \"\") "
           "Error code: 0xbca0be1d.",
       "a missing file, before the key name is looked at"},
      {good, "uld-part4", 0x7683120c, "Assertion failed, error code: 0x7683120c.",
       "a key name outside the three"},
      {good, "", 0x7683120c, "Assertion failed, error code: 0x7683120c.", "no key name"},
      {bad + "other_key.enc", "uld-part1", 0,
       "Assertion 'start_label == (int32_t) labels::network_start' failed, error code: "
       "0x00000000.",
       "another key: the first label is wrong"},
      {bad + "short_face.enc", "uld-part1", 0,
       "Assertion failed (ULD face network output holds 26514 values, 6 for each of 4420 "
       "priors are 26520), error code: 0x00000000.",
       "a face network one prior short"},
      {bad + "short_mask.enc", "uld-part1", 0,
       "Assertion failed (ULD mask network output holds 26514 values, 6 for each of 4420 "
       "priors are 26520), error code: 0x00000000.",
       "a mask network one prior short"},
      {bad + "two_sizes.enc", "uld-part1", 0,
       "Assertion failed (ULD mask network input 3x480x640 differs from the face network's "
       "3x240x320), error code: 0x00000000.",
       "networks of two input sizes"},
      {bad + "width300.enc", "uld-part1", 0,
       "Assertion failed (ULD face network input 3x240x300: 3 channels of width 320, 640 or "
       "1280 wanted), error code: 0x00000000.",
       "an input width without a prior table"},
      {bad + "grey.enc", "uld-part1", 0,
       "Assertion failed (ULD face network input 1x240x320: 3 channels of width 320, 640 or "
       "1280 wanted), error code: 0x00000000.",
       "one input channel: the input would not hold the picture's three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rassertOf([&] {
                UldCNNDetector::cachedLoad({c.file, c.key, detectorLoadParams()});
              }),
              std::make_pair(c.code, c.text));
  }
}

TEST_F(UldConstTest, KeyBlocksComeFromTheTableAlone) {
  uint64_t length = 0;
  const unsigned char* key = nullptr;
  UldCNNDetector::getEncriptionKey("uld-part3", length, key);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(key, vud::modules::model_keys::findBlock("uld-part3"));

  vud::modules::model_keys::clear();
  const auto failure =
      rassertOf([&] { UldCNNDetector::getEncriptionKey("uld-part2", length, key); });
  EXPECT_EQ(failure,
            std::make_pair(0x7683120cu, std::string("Assertion failed (no key block 'uld-part2' is "
                                                    "loaded), error code: 0x7683120c.")));
  EXPECT_EQ(rassertOf([&] { makeUld(parts(), detectorLoadParams()); }).first, 0x7683120cu)
      << "settings of their own: the held parts are not theirs";
}

// Entries of the part cache for a path: (holding an object, users).
std::vector<std::pair<bool, int>> entriesOf(const std::string& where) {
  std::lock_guard<std::mutex> lock(UldAdapter::Part::cache_mutex);
  std::vector<std::pair<bool, int>> found;
  for (const auto& node : UldAdapter::Part::cache)
    if (node.params.model_path == where) found.emplace_back(node.object != nullptr, node.users);
  return found;
}

using Entries = std::vector<std::pair<bool, int>>;

TEST_F(UldConstTest, FailedLoadLeavesNoAdapterAndALaterLoadWorks) {
  const Triple copied = copyParts("uld_const", "a");
  const LoadCNNParams params = detectorLoadParams();
  const std::string part2 = std::get<1>(copied);
  std::filesystem::rename(part2, path("aside.enc"));
  EXPECT_EQ(rassertOf([&] { makeUld(copied, params); }).first, 0xbca0be1du);
  EXPECT_EQ(entriesOf(std::get<0>(copied)), (Entries{{false, 0}})) << "part 1 released";
  EXPECT_TRUE(entriesOf(part2).empty()) << "a failed load leaves no entry";
  EXPECT_TRUE(entriesOf(std::get<2>(copied)).empty()) << "part 3 never asked for";

  std::filesystem::rename(path("aside.enc"), part2);
  const auto uld = makeUld(copied, params);
  EXPECT_EQ(entriesOf(part2), (Entries{{true, 1}})) << "loaded this time";
}

TEST_F(UldConstTest, EqualParametersShareEachPartUntilTheLastAdapterGoes) {
  const Triple copied = copyParts("uld_const", "a");
  const LoadCNNParams params = detectorLoadParams();
  auto first = makeUld(copied, params);
  auto second = makeUld(copied, params);
  for (int part : {1, 2, 3}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(&first->part(part).get(), &second->part(part).get());
  }
  const std::string paths[] = {std::get<0>(copied), std::get<1>(copied), std::get<2>(copied)};
  for (const std::string& p : paths) EXPECT_EQ(entriesOf(p), (Entries{{true, 2}})) << p;
  first.reset();
  for (const std::string& p : paths) EXPECT_EQ(entriesOf(p), (Entries{{true, 1}})) << p;
  second.reset();
  for (const std::string& p : paths) EXPECT_EQ(entriesOf(p), (Entries{{false, 0}})) << p;
  const auto third = makeUld(copied, params);
  for (const std::string& p : paths) EXPECT_EQ(entriesOf(p), (Entries{{true, 1}})) << p;
}

TEST_F(UldConstTest, SharingNeedsNoSecondRead) {
  const Triple copied = copyParts("uld_const", "a");
  const LoadCNNParams params = detectorLoadParams();
  auto first = makeUld(copied, params);
  for (const std::string& p : {std::get<0>(copied), std::get<1>(copied), std::get<2>(copied)})
    std::filesystem::remove(p);

  const LoadCNNParams copy = params;
  auto second = makeUld(copied, copy);
  LoadCNNParams threads = params;
  threads.num_threads = 2;
  EXPECT_EQ(rassertOf([&] { makeUld(copied, threads); }).first, 0xbca0be1du);
  LoadCNNParams fresh = detectorLoadParams();
  EXPECT_EQ(rassertOf([&] { makeUld(copied, fresh); }).first, 0xbca0be1du)
      << "another settings object that does not allow sharing";

  CacheKeepMechanics::enableCacheKeep();
  first.reset();
  second.reset();
  EXPECT_NO_THROW(makeUld(copied, params)) << "kept after both are gone";
  CacheKeepMechanics::disableCacheKeep();
  EXPECT_EQ(rassertOf([&] { makeUld(copied, params); }).first, 0xbca0be1du);
}

TEST(UldCachedLoadParams, Comparison) {
  using Key = UldCNNDetector::CachedLoadParams;
  const LoadCNNParams settings;
  LoadCNNParams shared;
  shared.no_advanced_multithreading = true;
  LoadCNNParams other_threads = settings;
  other_threads.num_threads = 4;
  LoadCNNParams legacy = settings;
  legacy.use_legacy = true;
  struct Case {
    Key a, b;
    bool equal;
    const char* why;
  };
  const Case cases[] = {
      {{"p", "uld-part1", settings}, {"p", "uld-part1", settings}, true, "one settings object"},
      {{"p", "uld-part1", settings}, {"q", "uld-part1", settings}, false, "another path"},
      {{"p", "uld-part1", settings}, {"p", "uld-part2", settings}, false, "another key name"},
      {{"p", "uld-part1", settings}, {"p", "uld-part1", other_threads}, false, "another setting"},
      {{"p", "uld-part1", settings}, {"p", "uld-part1", legacy}, true, "use_legacy is not a key"},
      {{"p", "uld-part1", settings},
       {"p", "uld-part1", LoadCNNParams()},
       false,
       "separately made settings"},
      {{"p", "uld-part1", settings}, {"p", "uld-part1", shared}, true, "one side shares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST_F(UldConstTest, BuildingDroppingAndTheKeepSwitchUnderStress) {
  const Triple copied = copyParts("uld_const", "s");
  LoadCNNParams shareable = detectorLoadParams();
  shareable.no_advanced_multithreading = true;
  const LoadCNNParams kinds[] = {shareable, detectorLoadParams()};

  const int made = engine_testing::churnUnderKeepSwitch(
      8, 3, 1, std::chrono::seconds(3), [&](std::mt19937& random) {
        return std::shared_ptr<UldAdapter>(makeUld(copied, kinds[random() % 2]));
      });
  EXPECT_GT(made, 0);
  for (const std::string& p : {std::get<0>(copied), std::get<1>(copied), std::get<2>(copied)}) {
    SCOPED_TRACE(p);
    const Entries entries = entriesOf(p);
    EXPECT_FALSE(entries.empty());
    for (const auto& [object, users] : entries) {
      EXPECT_FALSE(object);
      EXPECT_EQ(users, 0);
    }
  }
}

}  // namespace uld_detector_test
