// The iris fitter with the real iris network and the generated fixtures
// beside it (engine/testing/make_fitter_models.py); the tests that need the
// face attribute package skip without it.
#include "fitters/iris_fitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "preprocessing/face_alignment.h"
#include "util/load_cnn_params.h"
#include "vud/testing/face_reference.h"
#include "vud/utils/rassert.h"

namespace iris_fitter_test {

using vud::fitter::CNNFitter;
using vud::fitter::IFitter;
using vud::fitter::IrisFitter;
using vud::fitter::VudKeyPoints;
using KP = VudKeyPoints;

// The code and text of what `action` throws; code 0 and "" when nothing is.
std::pair<uint32_t, std::string> failure(const std::function<void()>& action) {
  // Only the engine's own error type is caught; another exception passes through and fails the
  // test that called this.
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  // An error may itself carry code 0, so an empty text, not the code, is what shows that nothing
  // was thrown.
  return {0, ""};
}

// With the MEMORY flag the first argument is the document itself, not a file name. The storage has
// no entries, so it names no setting. Each call builds a separate settings object, which the
// sharing test depends on.
vud::cnn::LoadCNNParams usualParams() {
  return vud::cnn::utils::makeLoadCNNParams(
      cv::FileStorage("<?xml version=\"1.0\"?>\n<opencv_storage></opencv_storage>\n",
                      cv::FileStorage::READ | cv::FileStorage::MEMORY));
}

TEST(IrisParams, RecordAndOtherIds) {
  // The expected numbers are written out instead of taken from the fitter's constants, so a
  // changed constant fails here.
  const vud::fitter::FitterParams p = IrisFitter::get_fitter_params(IFitter::FITTER_IRIS);
  EXPECT_EQ(p.points_count, 40);
  EXPECT_EQ(p.cnn_input_size, 64);
  EXPECT_EQ(p.cnn_input_channels, 3);
  EXPECT_EQ(p.cnn_output_channels, 228);
  EXPECT_EQ(p.input_rr_size, -1.0f);
  EXPECT_EQ(p.additional_params.at("iris_points").get<int>(), 5);
  EXPECT_EQ(p.additional_params.at("eye_contour_points").get<int>(), 15);
  EXPECT_EQ(p.additional_params.at("eye_points_count").get<int>(), 20);
  for (const auto id : {IFitter::FITTER_FDA, IFitter::FITTER_MESH}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failure([id] { IrisFitter::get_fitter_params(id); }),
              std::make_pair(0x46389452u, std::string("Assertion 'false' failed, error code: "
                                                      "0x46389452.")));
  }
}

// Prepares one real chain for each test: picture, detected face, mesh fit, and the mesh's key
// points as input to the iris fitter.
class IrisFit : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here to stop this one as well.
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    if (!haveMesh()) GTEST_SKIP() << "no face mesh and iris networks: run scripts/setup.sh";
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
    image_ = imaget::ImageT::makeFromMat(astronaut_, false, false);
    const std::vector<cv::Rect> faces = vud::testing::cascadeFaces(astronaut_);
    // Exactly one face is required, so faces[0] cannot be a false detection standing beside the
    // real one.
    ASSERT_EQ(faces.size(), 1u);
    face_ = faces[0];
    const CNNFitter mesh_fitter(IFitter::FITTER_MESH, mesh(), false, false);
    // fit returns the interface type, but the tests also read the mesh shape's own points member,
    // hence the cast and the null check.
    mesh_ = std::dynamic_pointer_cast<CNNFitter::Shape>(
        mesh_fitter.fit(image_, 1.0f, face_, VudKeyPoints()));
    ASSERT_NE(mesh_, nullptr);
    mesh_points_ = mesh_->getKeyPoints();
    fitter_ = std::make_unique<IrisFitter>(IFitter::FITTER_IRIS, iris(), usualParams(), false);
  }

  // The mesh key points with the visibility of one eye's point changed.
  VudKeyPoints withEyeVisibility(int feature, float visibility) const {
    // Works on a copy, so mesh_points_ stays as SetUp left it. feature2index leads from the
    // feature to its place in the points.
    VudKeyPoints kp = mesh_points_;
    kp.points[static_cast<size_t>(kp.feature2index[feature])].visibility_score = visibility;
    return kp;
  }
  std::vector<cv::Point3f> fit(const VudKeyPoints& kp, const IrisFitter& fitter) const {
    return fitter.fit(image_, 1.0f, face_, kp)->getPoints3D();
  }
  // Exact comparison is right here: an eye that is not fitted keeps the zeros the result was
  // filled with, and no arithmetic touches them. Block 1 covers points 20 to 39.
  static bool blockIsZero(const std::vector<cv::Point3f>& points, int block) {
    for (int i = 20 * block; i < 20 * block + 20; ++i)
      if (points[static_cast<size_t>(i)] != cv::Point3f(0, 0, 0)) return false;
    return true;
  }

  cv::Mat astronaut_;
  IFitter::ImagePtr image_;
  cv::Rect face_;
  std::shared_ptr<CNNFitter::Shape> mesh_;
  VudKeyPoints mesh_points_;
  std::unique_ptr<IrisFitter> fitter_;
};

// The cases follow the order of the checks: id range, opening the file, hash, then sizes. The mesh
// network carries the iris hash, so it gets past the loader and fails in the constructor, while
// the network with other weights is already refused by the loader.
TEST_F(IrisFit, LoadRefusals) {
  const std::string missing = fixture("no_such_iris.model");
  const struct {
    int id;
    std::string path;
    bool construct;  // through the constructor, else the loader alone
    uint32_t code;
    std::string text;  // empty: not checked
    const char* why;
  } cases[] = {
      {-1, iris(), false, 0xe5d882f2, "Assertion 'id >= 0' failed, error code: 0xe5d882f2.",
       "id below 0"},
      {3, iris(), false, 0xb2053430,
       "Assertion 'id < int(FITTER_IDS_COUNT)' failed, error code: 0xb2053430.",
       "id past the network fitters"},
      {2, missing, true, 0x695f1cf3,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           missing +
           ". System error description: No such file or directory. \"\") Error code: "
           "0x695f1cf3.",
       "missing file"},
      {2, fixture("mesh_as_iris.model"), true, 0x5eea4819,
       "Assertion 'the_cnn.input_size().rows == fitter_params.cnn_input_size' failed, error "
       "code: 0x5eea4819.",
       "the mesh network under the iris key and hash"},
      {2, fixture("iris_other_weights.model"), true, 0x8718bcee,
       "Assertion 'result->mini_hash() == fitter_id_2_cnn_minihash[id]' failed, error code: "
       "0x8718bcee.",
       "another network of the iris shapes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto id = static_cast<IFitter::FITTER_ID>(c.id);
    const auto result = failure([&] {
      // The ids out of range go straight to the loader, which tests its own range checks without
      // the constructor around it.
      if (c.construct)
        IrisFitter(id, c.path, usualParams(), false);
      else
        IrisFitter::load_fitter_cnn({id, c.path, usualParams()});
    });
    EXPECT_EQ(result.first, c.code) << result.second;
    EXPECT_EQ(result.second, c.text);
  }
}

TEST_F(IrisFit, FittersWithSeparateUsualSettingsShareOneNetwork) {
  const IrisFitter other(IFitter::FITTER_IRIS, iris(), usualParams(), false);
  // Comparing addresses proves that one network object is shared; two equal copies would fail.
  EXPECT_EQ(&other.network(), &fitter_->network());

  // The key's rule: with advanced multithreading on both sides, separate
  // settings objects do not match; another path or id never does.
  using Key = IrisFitter::FitterCnnLoadParams;
  // Default-made settings stand for advanced multithreading here. This one object is copied into
  // both keys of a case that must match, while a second default-made object must not match it.
  const vud::cnn::LoadCNNParams advanced;
  vud::cnn::LoadCNNParams legacy = usualParams();
  legacy.use_legacy = true;
  vud::cnn::LoadCNNParams threads = usualParams();
  threads.num_threads = 2;
  const struct {
    Key a, b;
    bool equal;
    const char* why;
  } cases[] = {
      {{IFitter::FITTER_IRIS, "a", usualParams()},
       {IFitter::FITTER_IRIS, "a", usualParams()},
       true,
       "usual settings, separately made"},
      {{IFitter::FITTER_IRIS, "a", usualParams()},
       {IFitter::FITTER_IRIS, "a", legacy},
       true,
       "use_legacy is not compared"},
      {{IFitter::FITTER_IRIS, "a", advanced},
       {IFitter::FITTER_IRIS, "a", advanced},
       true,
       "one settings object"},
      {{IFitter::FITTER_IRIS, "a", advanced},
       {IFitter::FITTER_IRIS, "a", vud::cnn::LoadCNNParams()},
       false,
       "advanced multithreading on both sides, two settings objects"},
      {{IFitter::FITTER_IRIS, "a", usualParams()},
       {IFitter::FITTER_IRIS, "a", threads},
       false,
       "other settings"},
      {{IFitter::FITTER_IRIS, "a", usualParams()},
       {IFitter::FITTER_IRIS, "b", usualParams()},
       false,
       "another path"},
      {{IFitter::FITTER_IRIS, "a", usualParams()},
       {IFitter::FITTER_MESH, "a", usualParams()},
       false,
       "another id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Compared both ways round, because a cache key's equality has to be symmetric.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST_F(IrisFit, WrappedNetworkKeepsTheOriginalArithmetic) {
  const std::vector<float> input = engine_testing::readFloats(fixture("iris_crop.input.bin"));
  const std::vector<float> expected = engine_testing::readFloats(fixture("iris_crop.expected.bin"));
  // 64 * 64 * 3 = 12288 floats, the size of one eye crop as the network receives it.
  ASSERT_EQ(input.size(), 64u * 64 * 3);
  ASSERT_EQ(expected.size(), 228u);
  // The output's header: 211 contour values and 15 iris values, which with the two header values
  // make up the 228.
  EXPECT_EQ(expected[0], 211);
  EXPECT_EQ(expected[1], 15);
  vud::cnn::Data in, out;
  // Runs the network directly with a null allocator, so the fitter's own buffers and its cropping
  // and scaling play no part in the result.
  in.resize(fitter_->network().input_size(), nullptr);
  std::copy(input.begin(), input.end(), in.ptr());
  fitter_->network().forward(in, out, nullptr);
  ASSERT_EQ(out.size().total(), 228u);
  // Compares each value with a small tolerance, since floating-point results may differ slightly
  // in their last digits.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.ptr()[i], expected[i], 1e-4) << i;
}

TEST_F(IrisFit, AstronautsIrisesLieInHerEyes) {
  const IFitter::ShapePtr shape = fitter_->fit(image_, 1.0f, face_, mesh_points_);
  const std::vector<cv::Point3f> points = shape->getPoints3D();
  ASSERT_EQ(points.size(), 40u);
  const VudKeyPoints kp = shape->getKeyPoints();
  EXPECT_EQ(kp.points_source, KP::PS_IRIS);
  EXPECT_EQ(kp.points.size(), 40u);

  // Mesh points 468 and 469 serve as the reference positions of the left and right eye.
  const cv::Point2f mesh_left(mesh_->points[468].x, mesh_->points[468].y);
  const cv::Point2f mesh_right(mesh_->points[469].x, mesh_->points[469].y);
  // The bounds below are fractions of the eye distance, so they do not depend on how large the
  // face is in the picture.
  const double eyes = cv::norm(mesh_right - mesh_left);
  cv::Point2f left, right;
  shape->getEyes(left, right);
  // Exact equality holds because getEyes returns the same floats, copied from points 0 and 20.
  EXPECT_EQ(left, cv::Point2f(points[0].x, points[0].y));
  EXPECT_EQ(right, cv::Point2f(points[20].x, points[20].y));
  EXPECT_LT(cv::norm(left - mesh_left), 0.15 * eyes) << left << " " << mesh_left;
  // The network was trained on left eyes; the right one is not mirrored.
  EXPECT_LT(cv::norm(right - mesh_right), 0.3 * eyes) << right << " " << mesh_right;

  // Each eye's contour inside that eye's cascade rectangle, widened by half
  // its size.
  const std::vector<cv::Rect> found = vud::testing::cascadeEyes(astronaut_, face_);
  ASSERT_EQ(found.size(), 2u);
  for (int block = 0; block < 2; ++block) {
    const cv::Point2f centre = block == 0 ? left : right;
    const cv::Rect* eye = nullptr;
    // The rectangle is chosen by the iris centre it contains, so the order in which the cascade
    // reports the eyes does not matter.
    for (const cv::Rect& r : found)
      if (r.contains(centre)) eye = &r;
    ASSERT_NE(eye, nullptr) << "iris centre " << centre << " in no cascade eye";
    // A quarter of the size is added on each side: a rectangle 40 wide at x = 100 becomes 60 wide
    // from x = 90.
    const cv::Rect2f widened(eye->x - eye->width / 4.f, eye->y - eye->height / 4.f,
                             eye->width * 1.5f, eye->height * 1.5f);
    // Points 0 to 4 of a block are the iris, so the contour runs from 5 to 19.
    for (int i = 5; i < 20; ++i) {
      const cv::Point3f& p = points[static_cast<size_t>(20 * block + i)];
      EXPECT_TRUE(widened.contains({p.x, p.y})) << "block " << block << " point " << i << " " << p;
    }
  }

  // The fitter was given a face rectangle, but the shape reports an empty one at the origin.
  EXPECT_EQ(shape->getRRect().center, cv::Point2f(0, 0));
  EXPECT_EQ(shape->getRRect().size, cv::Size2f(0, 0));
  EXPECT_EQ(shape->getRRect().angle, 0);
  EXPECT_EQ(fitter_->getMeanShape(), nullptr);
  EXPECT_EQ(fitter_->getID(), IFitter::FITTER_IRIS);
}

TEST_F(IrisFit, EyesThatAreNotVisibleEnoughStayAtZero) {
  // left and right tell which blocks must be fitted. The threshold is tested from both sides: 0.29
  // is dropped, while 0.3 is kept because the fitter skips only smaller values.
  const struct {
    VudKeyPoints kp;
    bool left, right;
    const char* why;
  } cases[] = {
      {withEyeVisibility(KP::FF_RIGHT_EYE, 0.29f), true, false, "only the left eye usable"},
      {withEyeVisibility(KP::FF_RIGHT_EYE, 0.3f), true, true, "exactly 0.3 is taken"},
      {withEyeVisibility(KP::FF_LEFT_EYE, -1.f), false, true, "no visibility"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<cv::Point3f> points = fit(c.kp, *fitter_);
    EXPECT_EQ(blockIsZero(points, 0), !c.left);
    EXPECT_EQ(blockIsZero(points, 1), !c.right);
  }
  VudKeyPoints none = mesh_points_;
  // Only the visibilities are cleared and the positions stay, so alignment still works and the fit
  // returns a result with both blocks at zero instead of an error.
  for (auto& p : none.points) p.visibility_score = -1;
  none.with_points_visibility = false;
  const std::vector<cv::Point3f> points = fit(none, *fitter_);
  EXPECT_TRUE(blockIsZero(points, 0) && blockIsZero(points, 1)) << "a set without visibilities";
}

TEST_F(IrisFit, EyeRegionsInTheFaceCrop) {
  // One flat colour is enough, since only the sizes and the matrix are checked, not the pixels.
  const cv::Mat face_crop(300, 300, CV_8UC3, cv::Scalar(10, 20, 30));
  const struct {
    float x, y;
    float side;  // 0: no crop
    const char* why;
  } cases[] = {
      {150, 150, 135, "the centre: the cap"},
      {10, 150, 20, "10 pixels from the edge"},
      {150, 289, 20, "10 pixels from the bottom edge"},
      {298.8f, 150, 0, "within half a pixel of the border: no region (the fit leaves it zero)"},
      {299.5f, 150, 0, "outside the face crop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    KP::VudPoint eye;
    eye.x = c.x;
    eye.y = c.y;
    cv::Mat transform;
    const cv::Mat crop = fitter_->getEyeCrop(eye, face_crop, transform);
    // At x = 298.8 the border at 299 is 0.2 away, so the side is 0.4 and the region's width
    // truncates to 0. At 299.5 the side is -1. Both must come back as an empty crop.
    if (c.side == 0) {
      EXPECT_TRUE(crop.empty());
      continue;
    }
    ASSERT_EQ(crop.size(), cv::Size(64, 64));
    ASSERT_EQ(transform.size(), cv::Size(3, 3));
    // Eye-crop pixels to face-crop pixels: scaled by side / 64.
    EXPECT_NEAR(transform.at<float>(0, 0), c.side / 64, 1e-5);
    EXPECT_NEAR(transform.at<float>(1, 1), c.side / 64, 1e-5);
    // The offset is the region's left edge cut to a whole pixel: at the centre 150 - 67.5 = 82.5
    // becomes 82.
    EXPECT_NEAR(transform.at<float>(0, 2), static_cast<int>(c.x - c.side / 2), 1e-3);
  }
  // The height is right and the width one pixel short, so it is the width check that must refuse
  // it.
  const cv::Mat wrong(300, 299, CV_8UC3);
  cv::Mat transform;
  EXPECT_EQ(failure([&] { fitter_->getEyeCrop({}, wrong, transform); }).first, 0xc8eaeb43u);
}

TEST_F(IrisFit, ContourOrderAndHeaderCheckOnGeneratedNetworks) {
  // Contour triple k is (20 + k, 30), iris triple j (32 + j, 33 + j): the
  // image positions of the contour are affine in k.
  const IrisFitter probe(IFitter::FITTER_IRIS, fixture("probe_iris.model"), usualParams(), false);
  const std::vector<cv::Point3f> points = fit(mesh_points_, probe);
  // Each eye has its own transform, so the order is checked separately in the block at 0 and the
  // block at 20.
  for (int base : {0, 20}) {
    SCOPED_TRACE(base);
    const auto at = [&](int i) {
      const cv::Point3f& p = points[static_cast<size_t>(base + i)];
      return cv::Point2f(p.x, p.y);
    };
    // Slots 5 and 6 hold contour points 0 and 1, which are stored in order. An affine map keeps
    // equal spacing, so their difference predicts where every other contour point k must lie.
    const cv::Point2f c0 = at(5), step = at(6) - at(5);
    const auto contour = [&](int k) { return c0 + k * step; };
    // k = 9 is stored in contour slot 14, hence block point 5 + 14 = 19. In the same way k = 14
    // lands in slot 9, block point 14.
    EXPECT_LT(cv::norm(at(19) - contour(9)), 1e-3) << "contour point 9 at base + 19";
    EXPECT_LT(cv::norm(at(14) - contour(14)), 1e-3) << "contour point 14 at base + 14";
    EXPECT_LT(cv::norm(at(13) - contour(8)), 1e-3) << "contour point 8 keeps its place";
    // With a zero step all contour points would coincide, and the checks above would pass for any
    // order.
    EXPECT_GT(cv::norm(step), 0);
  }

  const IrisFitter header(IFitter::FITTER_IRIS, fixture("iris_header_300.model"), usualParams(),
                          false);
  // The lengths claim 2 + 300 + 15 = 317 values where the output has 228, so the fit must end
  // before it reads any point.
  EXPECT_EQ(failure([&] { fit(mesh_points_, header); }),
            std::make_pair(0x4b629f4du, std::string("Assertion 'iris output header' failed "
                                                    "(contour 300, iris 15 do not fit 228 "
                                                    "values ), error code: 0x4b629f4d.")));
}

TEST_F(IrisFit, WithoutKeyPointsTheAlignmentsErrorEndsTheFit) {
  cv::Mat matrix;
  // The expected failure comes from calling face alignment itself with an empty set, so this test
  // need not repeat the wording of its error.
  const auto expected = failure([&] {
    vud::preprocessing_utils::face_alignment(astronaut_, VudKeyPoints(), 300,
                                             vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix, true,
                                             false);
  });
  // A check of the conversion, whose code is 0.
  ASSERT_FALSE(expected.second.empty()) << "face alignment took an empty set";
  // Three ways to arrive without key points: the rotated rectangle and the two eyes, which take
  // none, and the upright rectangle with an empty set.
  const std::function<void()> overloads[] = {
      [&] {
        fitter_->fit(image_, 1.0f, cv::RotatedRect({224, 118}, {90, 110}, 0));
      },
      [&] { fitter_->fit(image_, 1.0f, cv::Point2f(203, 101), cv::Point2f(246, 103)); },
      [&] { fitter_->fit(image_, 1.0f, face_, VudKeyPoints()); },
  };
  // Code and text must both match, which shows that the fitter passes the error on without
  // wrapping it or failing earlier for another reason.
  for (const auto& overload : overloads) EXPECT_EQ(failure(overload), expected);
}

}  // namespace iris_fitter_test
