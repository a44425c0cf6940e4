// The 1:N search on real faces (tools/make_face_models.py): a gallery of the
// 100 LFW crops and two photographs; a changed picture of each photograph
// finds its own person first. Skipped when setup.sh has not made the
// networks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/face_recognizer_module.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/matcher_module.h"
#include "vud/modules/recognition/template_index.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace matcher_faces_test {

using vud::data::context::v2::Context;

// An unset variable gives an empty string, on which SetUp skips the test.
std::string faceModels() {
  const char* dir = std::getenv("VUD_FACE_MODELS");
  return dir == nullptr ? "" : dir;
}

std::string engineRoot() { return vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT"); }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// What the factory completes for each unit type, plus the block's keys.
Context factorySettings(const std::string& folder) {
  Context settings;
  settings["template_extractor_method"] = "1000_1";
  settings["model_path"] = engineRoot() + "/share/processing_block/" + folder;
  settings["model_version"] = std::int64_t{1};
  settings["backend"] = "ONNXRuntime";
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

class MatcherFacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: with no models folder the test is skipped before engineRoot() asks for
    // its environment variable.
    if (faceModels().empty() || !exists(faceModels() + "/complete") || !exists(engineRoot() + "/keys.json")) {
      GTEST_SKIP() << "no face template networks: run scripts/setup.sh";
    }
    model_keys::loadFile(engineRoot() + "/keys.json");
  }
  // GoogleTest calls this after a skipped SetUp too, so clear() also runs when no keys were
  // loaded.
  void TearDown() override { model_keys::clear(); }
};

// A picture and its key points in the order eyes, nose, mouth corners, with the one further left
// in the picture first in each pair. The mirrored query below relies on this order.
struct Photo {
  const char* file;
  face_test::FivePoints points;  // measured by hand, pixels
};

const Photo kAstronaut = {"astronaut.png", {{{203, 101}, {246, 103}, {225, 126}, {204, 141}, {245, 141}}}};
const Photo kHopper = {"grace_hopper.jpg", {{{221, 190}, {305, 187}, {266, 243}, {230, 280}, {304, 278}}}};

// The "template" map of one face given by its key points.
Context templateOf(FaceRecognizerModule& extractor, const cv::Mat& picture, const face_test::FivePoints& points) {
  Context data = vud::testing::pictureData(picture);
  Context face;
  face["class"] = "face";
  face["keypoints"] = face_test::fdaKeypoints(points, picture.cols, picture.rows);
  data["objects"].push_back(face);
  extractor(data);
  return data["objects"][0L]["template"];
}

TEST_F(MatcherFacesTest, QueryFindsItsOwnPersonFirst) {
  // This extractor takes a picture that is already a face crop, so no key points are given. The
  // template is still read from the first object.
  FaceRecognizerModule crops([] {
    Context s = factorySettings("face_template_extractor/1000/1/");
    s["without_objects"] = true;
    return s;
  }());
  FaceRecognizerModule aligned(factorySettings("face_template_extractor/1000/1/"));
  TemplateIndexModule2 indexBlock(factorySettings("template_index/1000/1.enc"));
  Context settings = factorySettings("matcher_module/1000/1.enc");
  settings["threads_count"] = std::int64_t{2};
  MatcherModule matcher(settings);

  // The gallery: 100 LFW crops as whole pictures, then the two photographs.
  Context enrol;
  enrol["templates"] = Context({});
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/lfw_%03d.png", i);
    const cv::Mat crop = cv::imread(faceModels() + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(crop.empty()) << name;
    Context data = vud::testing::pictureData(crop);
    crops(data);
    // The position in this array becomes the index the matcher reports, so the crops are 0 to 99,
    // the astronaut 100 and Grace Hopper 101.
    enrol["templates"].push_back(data["objects"][0L]["template"]);
  }
  const cv::Mat astronaut = cv::imread(faceModels() + "/" + kAstronaut.file, cv::IMREAD_COLOR);
  const cv::Mat hopper = cv::imread(faceModels() + "/" + kHopper.file, cv::IMREAD_COLOR);
  enrol["templates"].push_back(templateOf(aligned, astronaut, kAstronaut.points));
  enrol["templates"].push_back(templateOf(aligned, hopper, kHopper.points));
  indexBlock(enrol);
  ASSERT_EQ(indexBlock.ownIndex()->size(), 102u);

  // The queries: the astronaut mirrored, Grace Hopper turned by 12 degrees.
  cv::Mat mirrored;
  cv::flip(astronaut, mirrored, 1);
  // Column 0 becomes column cols - 1 and the row stays, as cv::flip does to the pixels with code
  // 1.
  const auto flip = [&](cv::Point2f p) { return cv::Point2f(static_cast<float>(astronaut.cols - 1) - p.x, p.y); };
  const auto& a = kAstronaut.points;
  // Mirroring swaps left and right, so the eyes change places and so do the mouth corners; the
  // nose keeps its place in the list. Without the swap the face would be aligned by crossed
  // points.
  const face_test::FivePoints mirroredPoints = {{flip(a[1]), flip(a[0]), flip(a[2]), flip(a[4]), flip(a[3])}};
  const auto& h = kHopper.points;
  // The turn is about the nose, which therefore keeps its position. OpenCV takes a positive angle
  // as counter-clockwise.
  const cv::Mat r = cv::getRotationMatrix2D(h[2], 12, 1.0);
  cv::Mat rotated;
  // Without WARP_INVERSE_MAP warpAffine takes the matrix as source to destination, so the same
  // matrix moves the key points forward in the loop below.
  cv::warpAffine(hopper, rotated, r, hopper.size(), cv::INTER_LINEAR);
  face_test::FivePoints turned;
  for (std::size_t k = 0; k < 5; ++k) {
    // The matrix is 2 x 3 doubles: x' = r00 x + r01 y + r02, and y' the same from the second row.
    turned[k] = cv::Point2f(static_cast<float>(r.at<double>(0, 0) * h[k].x + r.at<double>(0, 1) * h[k].y + r.at<double>(0, 2)),
                            static_cast<float>(r.at<double>(1, 0) * h[k].x + r.at<double>(1, 1) * h[k].y + r.at<double>(1, 2)));
  }

  Context request;
  request["template_index"] = enrol["template_index"];
  Context query;
  query["template"] = templateOf(aligned, mirrored, mirroredPoints);
  request["queries"].push_back(query);
  query["template"] = templateOf(aligned, rotated, turned);
  request["queries"].push_back(query);
  // Three results for each of the two queries, hence the 6 expected below.
  request["knn"] = std::int64_t{3};
  matcher(request);

  const Context& results = request["results"];
  ASSERT_EQ(results.size(), 6u);
  const char* names[] = {"mirrored astronaut", "rotated Grace Hopper"};
  for (long q = 0; q < 2; ++q) {
    for (long j = 0; j < 3; ++j) {
      // Results lie query after query, best first: rank j of query q is at 3q + j, so the second
      // query begins at 3.
      const Context& r3 = results[q * 3 + j];
      std::cout << names[q] << " rank " << j + 1 << ": index " << r3.at("index").get<std::int64_t>() << " distance "
                << r3.at("distance").get<double>() << " far " << r3.at("far").get<double>() << " frr "
                << r3.at("frr").get<double>() << " score " << r3.at("score").get<double>() << "\n";
    }
    SCOPED_TRACE(names[q]);
    // The first query must find gallery entry 100 and the second 101.
    EXPECT_EQ(results[q * 3]["index"].get<std::int64_t>(), 100 + q);
    // The distances and rates printed above are for the reader; besides the index, the test checks
    // just that the best score is not below the next one.
    EXPECT_GE(results[q * 3]["score"].get<double>(), results[q * 3 + 1]["score"].get<double>());
  }
}

}  // namespace matcher_faces_test
}  // namespace vud::modules
