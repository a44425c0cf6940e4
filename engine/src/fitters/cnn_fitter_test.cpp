// The CNN landmark fitter on the generated FDA network and on probe networks
// that report which image point each network pixel sampled: loading and its
// refusals, the model cache, the head-angle search, the crop geometry of
// both models and the FDA decoding.
#include "fitters/cnn_fitter.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fitter_models_test.h"
#include "fitters/fda_params.h"
#include "image/image_t.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/head_directions.h"

namespace cnn_fitter_test {

using vud::fitter::CNNFitter;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::VudKeyPoints;
using KP = VudKeyPoints;

constexpr double kPi = 3.14159265358979323846;

// ---- head angles

TEST(HeadAngles, RestAndRolledDirections) {
  // The angles start at 1 so that the zero expectations below hold only if the call writes all
  // three.
  float yaw = 1, pitch = 1, roll = 1;
  cv::Point3f top, front;
  // The expected directions show the change of axes: a network vector (x, y, z) becomes (x, -z, y)
  // in the image, so up goes from (0, 0, 1) to (0, -1, 0) and front from (0, -1, 0) to (0, 0, -1).
  CNNFitter::directions2angles({0, 0, 1}, {0, -1, 0}, yaw, pitch, roll, top, front);
  EXPECT_EQ(yaw, 0.0f);
  EXPECT_EQ(pitch, 0.0f);
  EXPECT_EQ(roll, 0.0f);
  EXPECT_EQ(top, cv::Point3f(0, -1, 0));
  EXPECT_EQ(front, cv::Point3f(0, 0, -1));

  // The up direction is tilted by 0.3 radians in the network's x-z plane while front stays at
  // rest. That is a pure roll, so yaw and pitch have to stay at zero and the image's up direction
  // becomes (sin 0.3, -cos 0.3, 0).
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  CNNFitter::directions2angles({s, 0, c}, {0, -1, 0}, yaw, pitch, roll, top, front);
  EXPECT_NEAR(roll, 0.3f, 1e-6f);
  EXPECT_NEAR(yaw, 0.0f, 1e-6f);
  EXPECT_NEAR(pitch, 0.0f, 1e-6f);
  EXPECT_NEAR(top.x, s, 1e-5f);
  EXPECT_NEAR(top.y, -c, 1e-5f);
  EXPECT_NEAR(top.z, 0.0f, 1e-5f);
}

// Pins the stopping rule of the search through its count of evaluations, which a change to the
// step or to the improvement test would alter even where the resulting angles stay close.
TEST(HeadAngles, SearchLength) {
  struct Case {
    std::array<float, 3> top, front;
    int evaluations;
    const char* why;
  };
  // The three rows cover the three ways to stop: at the earliest iteration allowed, at a later one
  // that brings no gain, and at the budget. The last pair is neither of unit length nor
  // perpendicular, which keeps the search from settling.
  const Case cases[] = {
      {{0, 0, 1},
       {0, -1, 0},
       12,
       "at the optimum from the start: iterations 1 to 10 do not improve and it goes on, "
       "iteration 11 ends it"},
      {{0, 1, 0}, {1, 0, 0}, 64, "the first iteration from 11 on that does not improve ends it"},
      {{-1, -1, -1}, {-1, 0, 0}, 100, "still improving: the budget of 100 evaluations ends it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vud::utils::searchHeadAngles(c.top, c.front, 1, 0).evaluations, c.evaluations);
  }
}

// ---- pictures and probes

cv::Mat picture(const std::function<cv::Vec3b(int x, int y)>& value, int type = CV_8UC3) {
  // The side of 256 lets a coordinate from 0 to 255 be stored in one byte without scaling, so a
  // sampled value can be read directly as a position.
  cv::Mat out(256, 256, CV_8UC3);
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x) out.at<cv::Vec3b>(y, x) = value(x, y);
  if (type != CV_8UC1) return out;
  cv::Mat grey;
  // Takes channel 0 as it is instead of a weighted grey conversion, which would scale a value held
  // in one channel: x = 200 has to stay 200 for the probes to report a position.
  cv::extractChannel(out, grey, 0);
  return grey;
}

IFitter::ImagePtr image(const cv::Mat& mat) {
  return imaget::ImageT::makeFromMat(mat, false, false);
}

// Grey pictures whose value is each pixel's x, or y; a colour picture with
// red x and green y.
IFitter::ImagePtr xPicture() {
  // The coordinate goes into channel 0 because that is the one picture() extracts for a grey
  // picture.
  return image(picture([](int x, int) { return cv::Vec3b(x, 0, 0); }, CV_8UC1));
}
IFitter::ImagePtr yPicture() {
  return image(picture([](int, int y) { return cv::Vec3b(y, 0, 0); }, CV_8UC1));
}
IFitter::ImagePtr xyPicture() {
  // Channels are in OpenCV's blue, green, red order, so x sits last. One fit on this picture gives
  // both coordinates of a sample, where the grey pictures need a fit each.
  return image(picture([](int x, int y) { return cv::Vec3b(0, y, x); }));
}
IFitter::ImagePtr uniform(unsigned char value) {
  // All three channels are equal, so a grey conversion whose weights sum to one leaves the value
  // as it is, and the same picture serves grey and colour networks.
  return image(picture([&](int, int) { return cv::Vec3b(value, value, value); }));
}

// The network pixels the probes copy (make_fitter_models.py lists the same).
const cv::Point kFdaProbePixels[] = {{47, 47}, {48, 47}, {47, 48}, {48, 48}, {0, 47},  {95, 47},
                                     {47, 0},  {47, 95}, {0, 0},   {95, 0},  {0, 95},  {95, 95},
                                     {10, 20}, {80, 30}, {20, 70}, {60, 85}, {30, 40}, {70, 60},
                                     {5, 90},  {90, 5},  {40, 10}};
// The first four pixels surround the input's centre (95.5, 95.5), the next four are the ends of
// the middle row and column, the last four the corners. Pixel j feeds two mesh points: 2j carries
// its red value in the depth and 2j + 1 its green value, so the order here has to match the probe
// network.
const cv::Point kMeshProbePixels[] = {{95, 95}, {96, 95},  {95, 96}, {96, 96},
                                      {0, 95},  {191, 95}, {95, 0},  {95, 191},
                                      {0, 0},   {191, 0},  {0, 191}, {191, 191}};

// A crop by its side s, centre, horizontal stretch t and centre row hr: the
// image point of network pixel (u, v) is
// (cx, cy) + R(theta) (t q (u - hc), q (v - hr)), q = s / input_rr_size.
struct Crop {
  // With s = 150, t = 0.85 and an input of 192, one input row is 150 / 192 = 0.781 image pixels
  // and one column 0.85 × 0.781 = 0.664. The crop is therefore 127.5 image pixels wide and 150
  // high.
  double s, cx, cy, t, hr;
};

// Computes the expected position independently of the fitter's own matrix. For side 140 around
// (100, 100) and 70 input pixels, q is 2: pixel (0, 47) lies at (5, 99) with no turn and at (101,
// 5) when turned by 90 degrees.
cv::Point2d imagePoint(const Crop& crop, double degrees, double rr_size, double hc,
                       cv::Point pixel) {
  const double q = crop.s / rr_size, c = std::cos(degrees * kPi / 180),
               s = std::sin(degrees * kPi / 180);
  // The stretch acts along the crop's own columns, so it has to be applied before the turn; after
  // it, a turned crop would be skewed.
  const double a = crop.t * q * (pixel.x - hc), b = q * (pixel.y - crop.hr);
  return {crop.cx + c * a - s * b, crop.cy + s * a + c * b};
}

// The mesh crop repeats the picture's edge, so a sample from outside reads the coordinate of the
// nearest edge pixel: an expected x of -26.8 is read as 0.
double clampToPicture(double v) { return std::min(255.0, std::max(0.0, v)); }
// The half-pixel margin keeps a sample near the edge from being blended with the black border,
// which would pull its value away from the coordinate.
bool insidePicture(const cv::Point2d& p) {
  return p.x >= 0.5 && p.x <= 254.5 && p.y >= 0.5 && p.y <= 254.5;
}

// The input value an FDA probe copied into a visibility logit, as a byte.
double fdaSample(const CNNFitter::Shape& shape, int slot) {
  // Inverts the sigmoid: for p = 1 / (1 + e^-v), v is -ln(1 / p - 1), and v is the grey byte over
  // 255. Byte 128 gives v = 0.502 and p = 0.623, and comes back as 128; a black pixel gives p =
  // 0.5 and comes back as 0.
  return 255.0 * -std::log(1.0 / shape.points_visibility[static_cast<size_t>(slot)] - 1.0);
}
// The input value a mesh probe copied into a depth, as a byte.
double meshSample(const CNNFitter::Shape& shape, int point) {
  // Inverts the mesh input's scaling from bytes to -1..1: a depth of -1 is byte 0, -0.6 is byte 51
  // and 1 is byte 255.
  return (shape.points[static_cast<size_t>(point)].z + 1.0) * 127.5;
}

// One 8-bit step, and the warp's fixed-point position.
constexpr double kSampleTolerance = 0.6;

// ---- loading and the model cache

class CnnFitterModels : public engine_testing::FitterModelsTest {};

// Each row breaks one condition and expects the exact code and text of the check that catches it.
// The last three fail on a network size, which is compared after loading, so their files have to
// get past the mini_hash check first.
TEST_F(CnnFitterModels, LoadRefusals) {
  enum class Keys { fitter_blocks, no_fda_block, wrong_fda_block };
  struct Row {
    const char* why;
    // A plain int, so that rows can hold values outside the fitter ids; it is cast just before the
    // call.
    int id;
    std::string file;
    Keys keys;
    bool construct;  // through the constructor, else load_fitter_cnn alone
    uint32_t code;
    std::string text;
  };
  const std::string missing = fixture("missing.model");
  // The engine's FDA model cut short, as a damaged copy on a device is.
  vud::testing::TempDir damagedDir;
  const std::string damaged = damagedDir.file("fda.model");
  {
    std::ifstream in(fda(), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // rows below find the file complete. substr would copy a file of 100000 bytes or fewer whole,
    // so the cut relies on the model being longer.
    std::ofstream(damaged, std::ios::binary) << whole.substr(0, 100000);
  }
  const std::vector<Row> rows = {
      {"negative id", -1, fda(), Keys::fitter_blocks, false, 0xaa017b42,
       "Assertion 'id >= 0' failed, error code: 0xaa017b42."},
      {"id beyond the network fitters", 3, fda(), Keys::fitter_blocks, false, 0xadcc96bc,
       "Assertion 'id < int(FITTER_IDS_COUNT)' failed, error code: 0xadcc96bc."},
      {"missing file", 0, missing, Keys::fitter_blocks, false, 0x957d9994,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           missing + ". System error description: " + std::strerror(ENOENT) +
           ". \"\") Error code: 0x957d9994."},
      {"other weights", 0, fixture("fda_other_weights.model"), Keys::fitter_blocks, false,
       0x0b74444b,
       "Assertion 'result->mini_hash() == fitter_id_2_cnn_minihash[id]' failed, error code: "
       "0x0b74444b."},
      {"no key block", 0, fda(), Keys::no_fda_block, false, 0x957d9994,
       "Assertion 'key block' failed (no model key block 'landmark_fitter[0]' is loaded ) Error "
       "code: 0x957d9994."},
      {"wrong key block: the container reader refuses what it deciphers", 0, fda(),
       Keys::wrong_fda_block, false, 0,
       "the model file '" + fda() +
           "' does not load: Assertion 'start_label == (int32_t) labels::network_start' failed, "
           "error code: 0x00000000."},
      {"a damaged file: the reader's words with the file named", 0, damaged, Keys::fitter_blocks,
       true, 0x3b0e7d02,
       "the model file '" + damaged +
           "' does not load: Assertion 'length <= stream.remaining()' failed, error code: "
           "0x3b0e7d02."},
      {"mesh network under the FDA id", 0, fixture("mesh_as_fda.model"), Keys::fitter_blocks, true,
       0x98ec165d,
       "Assertion 'the_cnn.input_size().rows == fitter_params.cnn_input_size' failed, error "
       "code: 0x98ec165d."},
      {"three input channels", 0, fixture("fda_rgb.model"), Keys::fitter_blocks, true, 0x394d7df1,
       "Assertion 'the_cnn.input_size().channels == fitter_params.cnn_input_channels' failed, "
       "error code: 0x394d7df1."},
      {"71 outputs", 0, fixture("fda_71.model"), Keys::fitter_blocks, true, 0xc62b0b52,
       "Assertion 'the_cnn.output_size().channels == fitter_params.cnn_output_channels' failed, "
       "error code: 0xc62b0b52."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // This file needs the mesh network. The skip comes before any key block is touched, so it
    // leaves the key table as the next row expects it.
    if (row.file == fixture("mesh_as_fda.model") && !haveMesh()) continue;
    if (row.keys == Keys::no_fda_block) vud::modules::model_keys::clear();
    // Puts the key of fitter 1 under the name of fitter 0: the block is found, the stream
    // deciphers to wrong bytes, and the refusal comes from the container reader instead of from
    // the key lookup.
    if (row.keys == Keys::wrong_fda_block) {
      addBlock("landmark_fitter[0]", fixture("landmark_fitter[1].key"));
    }
    const auto id = static_cast<IFitter::FITTER_ID>(row.id);
    const auto [code, text] = vud::testing::rassertOf([&] {
      if (row.construct) {
        CNNFitter fitter(id, row.file, false, false);
      } else {
        CNNFitter::load_fitter_cnn({id, row.file, false});
      }
    });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, row.text);
    // Puts every block back after each row, since a row may have cleared the table or replaced a
    // block; without this the following rows would fail on their keys and not on their own
    // condition.
    for (const char* block : kBlocks) addBlock(block, fixture(std::string(block) + ".key"));
  }
}

// All four fitters live until the end of the test, so the addresses compared belong to networks
// that exist at the same time; a released network's address could be reused and make two loads
// look like one.
TEST_F(CnnFitterModels, FittersOfOneFileShareOneNetwork) {
  const CNNFitter a(IFitter::FITTER_FDA, fda(), false, false);
  const CNNFitter b(IFitter::FITTER_FDA, fda(), true, false);
  // The load flag is not part of the cache key, so this fitter gets the network that the first one
  // loaded with the flag off: whoever loads first decides.
  const CNNFitter flagged(IFitter::FITTER_FDA, fda(), false, true);
  // The engine root's file is a link to the build tree's: the same
  // network under another path.
  const CNNFitter other_path(IFitter::FITTER_FDA, fixture("fda.model"), false, false);
  EXPECT_EQ(&a.network(), &b.network());
  EXPECT_EQ(&flagged.network(), &a.network());
  EXPECT_NE(&other_path.network(), &a.network());
  EXPECT_EQ(a.getID(), IFitter::FITTER_FDA);
}

TEST_F(CnnFitterModels, LastFitterReleasesTheNetworkUnlessKept) {
  // The counter runs for the whole process and earlier tests have raised it, so every expectation
  // is relative to this value. The counts also assume that keeping is off on entry.
  const int64_t start = CNNFitter::loaded_networks();
  const auto make = [&] {
    return std::make_unique<CNNFitter>(IFitter::FITTER_FDA, fda(), false, false);
  };
  auto a = make();
  auto b = make();
  a.reset();
  b.reset();
  EXPECT_EQ(CNNFitter::loaded_networks(), start + 1);
  // The returned pointer is a temporary, so the fitter is gone at the end of the statement. A
  // second load here proves that the network went away with the last of a and b.
  make();
  EXPECT_EQ(CNNFitter::loaded_networks(), start + 2) << "released with keeping off";

  // From here an entry outlives its last fitter: the first make() loads for the third time and the
  // second finds the kept network. The checks in between do not end the test on failure, so
  // keeping is switched off again below either way.
  vud::utils::CacheKeepMechanics::enableCacheKeep();
  make();
  make();
  EXPECT_EQ(CNNFitter::loaded_networks(), start + 3) << "kept";
  vud::utils::CacheKeepMechanics::disableCacheKeep();
  make();
  EXPECT_EQ(CNNFitter::loaded_networks(), start + 4) << "released when keeping ends";
}

// The mini_hash the container tool prints for the top module of a model file.
std::string describedHash(const std::string& file, const std::string& key_file) {
  // The library path is set for the child process alone. The error stream is merged into the
  // output so that a failed run yields the tool's message instead of an empty line.
  const std::string command = "LD_LIBRARY_PATH='" + vud::testing::onnxRuntimeLinks() + "' '" +
                              vud::testing::testEnvironment("VUD_ENGINE_MODEL_WRITE") +
                              "' --describe '" + file + "' --key-file '" + key_file + "' 2>&1";
  const std::string text = vud::testing::firstLineOf(command);
  const size_t at = text.find("mini_hash ");
  // Without a hash the tool's own line is returned, so the failed comparison shows what went
  // wrong.
  if (at == std::string::npos) return text;
  // 10 is the length of "mini_hash " with its space. When the number ends the line the search
  // finds nothing and the length becomes huge, which substr cuts to the end of the text.
  return text.substr(at + 10, text.find_first_not_of("-0123456789", at + 10) - (at + 10));
}

TEST_F(CnnFitterModels, ModelFilesCarryTheBuiltInHashes) {
  struct Model {
    IFitter::FITTER_ID id;
    std::string file;
  };
  for (const Model& m : {Model{IFitter::FITTER_FDA, fda()}, Model{IFitter::FITTER_MESH, mesh()},
                         Model{IFitter::FITTER_IRIS, iris()}}) {
    // The mesh and iris networks come with the face attribute package.
    if (m.id != IFitter::FITTER_FDA && !haveMesh()) continue;
    // The block names are indexed by fitter id, so their order in kBlocks has to follow the ids.
    const std::string key = fixture(std::string(kBlocks[m.id]) + ".key");
    EXPECT_EQ(describedHash(m.file, key), std::to_string(CNNFitter::fitter_id_2_cnn_minihash[m.id]))
        << m.file << ": the file's mini_hash (left) differs from the fitter's table (right)";
  }
}

// ---- FDA on the generated network

class FdaFit : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up only returns from that function; this macro stops here
    // too, before a fitter is made without its files or keys.
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    fitter_ = std::make_unique<CNNFitter>(IFitter::FITTER_FDA, fda(), false, false);
  }
  std::shared_ptr<CNNFitter::Shape> fit(const IFitter::ImagePtr& picture,
                                        const cv::RotatedRect& rect) {
    // Calls fit_impl because it returns the concrete Shape, whose visibilities and directions
    // IShape does not offer. The empty key points and pose have no effect, as FDA ignores both.
    return fitter_->fit_impl(picture, rect, VudKeyPoints(), IShape::Pose());
  }
  // At two image pixels per input pixel, the untilted 96-pixel input reaches from 5 to 195 in both
  // directions, which is inside the picture, so no border gets into the crop. The unequal sides
  // would expose a fit that took 100 as the crop's side.
  const cv::RotatedRect face_{cv::Point2f(100, 100), cv::Size2f(140, 100), 0};
  std::unique_ptr<CNNFitter> fitter_;
};

TEST_F(FdaFit, MeanShapeOnAUniformPicture) {
  // A uniform crop's brightness centroid is its centre: no shift.
  const auto shape = fit(uniform(128), face_);
  ASSERT_EQ(shape->points.size(), 21u);
  EXPECT_NEAR(shape->points[14].x, 100.0f, 1e-3f);
  // In input pixels this is row 47.5 + 3.238 / 2 = 49.119, a little below the centre.
  EXPECT_NEAR(shape->points[14].y, 103.238f, 1e-3f);
  for (const cv::Point3f& p : shape->points) EXPECT_EQ(p.z, 0.0f);
  // 0.880797 is the sigmoid of 2, so the probabilities show that the logits are converted exactly
  // once.
  for (float v : shape->points_visibility) EXPECT_NEAR(v, 0.880797f, 1e-6f);

  // The pose's position is the plain mean of the 21 points, with z left at 0.
  cv::Point2d sum;
  for (const cv::Point3f& p : shape->points) sum += cv::Point2d(p.x, p.y);
  EXPECT_NEAR(shape->pose.x, sum.x / 21, 1e-3);
  EXPECT_NEAR(shape->pose.y, sum.y / 21, 1e-3);
  EXPECT_EQ(shape->pose.z, 0.0f);
  EXPECT_EQ(shape->getRRect().center, face_.center);
  EXPECT_EQ(shape->id, IFitter::FITTER_FDA);

  const VudKeyPoints kp = shape->getKeyPoints();
  EXPECT_NO_THROW(kp.assertCorrect());
  EXPECT_EQ(kp.points_source, KP::PS_FDA);
  EXPECT_TRUE(kp.with_directions && kp.with_face_visibility && kp.with_points_visibility);
  EXPECT_NEAR(cv::norm(kp.top_direction), 1.0, 1e-5);
  EXPECT_NEAR(cv::norm(kp.front_direction), 1.0, 1e-5);
  EXPECT_EQ(kp.face_visibility_score, shape->face_visibility_score);
  cv::Point2f left, right;
  shape->getEyes(left, right);
  EXPECT_EQ(left, cv::Point2f(shape->points[7].x, shape->points[7].y));
  EXPECT_EQ(right, cv::Point2f(shape->points[10].x, shape->points[10].y));
}

TEST_F(FdaFit, FaceVisibilityFollowsTheBrightnessAndPointsTheBlob) {
  const auto blob = [](cv::Point centre) {
    return image(picture([=](int x, int y) {
      const bool in = std::abs(x - centre.x) < 50 && std::abs(y - centre.y) < 50;
      return cv::Vec3b::all(in ? 255 : 0);
    }));
  };
  struct Case {
    IFitter::ImagePtr picture;
    float face_visibility;
    const char* why;
  };
  // 1 / (1 + e^-(8 (mean of the central crop - 0.35))).
  const Case cases[] = {
      {blob({100, 100}), 0.994514f, "a bright face-sized blob fills the central crop"},
      {uniform(128), 0.771292f, "mid grey"},
      {uniform(0), 0.0573241f, "black"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The means of the central crop are 1, 128 / 255 = 0.502 and 0, so the exponents are 8 × 0.65
    // = 5.2, 8 × 0.152 = 1.216 and 8 × -0.35 = -2.8, which give the three expected values.
    EXPECT_NEAR(fit(c.picture, face_)->face_visibility_score, c.face_visibility, 1e-4f);
  }
  // The points follow the blob's centroid.
  const auto here = fit(blob({100, 100}), face_);
  // The blob moves by (10, -5). Comparing two fits cancels the fixed distance between the points'
  // mean and the blob's centre, so only the shift is tested, to within a quarter of an input
  // pixel.
  const auto moved = fit(blob({110, 95}), face_);
  EXPECT_NEAR(moved->pose.x - here->pose.x, 10.0f, 0.5f);
  EXPECT_NEAR(moved->pose.y - here->pose.y, -5.0f, 0.5f);
}

// A uniform picture leaves the network at its rest directions, which are relative to the crop. The
// roll can then only come from the rectangle's angle: 30 degrees is 0.5236 radians, and up becomes
// (0.5, -0.866, 0) in the image.
TEST_F(FdaFit, RestDirectionsOfATurnedCropGiveItsRoll) {
  const cv::RotatedRect turned(face_.center, face_.size, 30);
  const auto shape = fit(uniform(128), turned);
  EXPECT_NEAR(shape->pose.roll, 30 * kPi / 180, 1e-5);
  EXPECT_NEAR(shape->pose.yaw, 0.0f, 1e-5f);
  EXPECT_NEAR(shape->pose.pitch, 0.0f, 1e-5f);
  const float s = std::sin(static_cast<float>(30 * kPi / 180)),
              c = std::cos(static_cast<float>(30 * kPi / 180));
  EXPECT_NEAR(shape->top_direction[0], s, 1e-4f);
  EXPECT_NEAR(shape->top_direction[1], -c, 1e-4f);
  EXPECT_NEAR(shape->top_direction[2], 0.0f, 1e-4f);
  EXPECT_NO_THROW(shape->getKeyPoints().assertCorrect());
}

TEST_F(FdaFit, MeanShapeEyesAndRefusals) {
  const IFitter::ShapePtr mean = fitter_->getMeanShape();
  const auto means = CNNFitter::get_fitter_params(IFitter::FITTER_FDA)
                         .additional_params.at("mean_points")
                         .get<vud::fitter::MeanPoints>();
  const std::vector<cv::Point2f> points = mean->getPoints();
  ASSERT_EQ(points.size(), 21u);
  for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i], means[i][0]) << i;
  // 47.5 is the middle of pixels 0 to 95, and 70 is the part of the input that a face rectangle
  // spans, not the full 96.
  EXPECT_EQ(mean->getRRect().center, cv::Point2f(47.5f, 47.5f));
  EXPECT_EQ(mean->getRRect().size, cv::Size2f(70, 70));
  EXPECT_EQ(mean->getRRect().angle, 0.0f);
  EXPECT_NO_THROW(mean->getKeyPoints().assertCorrect());

  const IFitter::ShapePtr by_eyes =
      fitter_->fit(uniform(128), 1.0f, cv::Point2f(10, 10), cv::Point2f(30, 10));
  // The eyes are 20 apart, so the side is 2.5 × 20 = 50. The centre lies 10 below their midpoint
  // (20, 10), which puts the eyes 15 below the square's top edge.
  EXPECT_EQ(by_eyes->getRRect().center, cv::Point2f(20, 20));
  EXPECT_EQ(by_eyes->getRRect().size, cv::Size2f(50, 50));
  EXPECT_EQ(by_eyes->getRRect().angle, 0.0f);

  const auto [code, text] = vud::testing::rassertOf([&] { fitter_->fit(nullptr, 1.0f, face_); });
  EXPECT_EQ(code, 0x384c47d2u);
  EXPECT_EQ(text, "Assertion 'image' failed, error code: 0x384c47d2.");
}

// ---- crop geometry, on the probes

class FdaCrop : public engine_testing::FitterModelsTest {};

TEST_F(FdaCrop, NetworkPixelsSampleTheTurnedRectangle) {
  const CNNFitter probe(IFitter::FITTER_FDA, fixture("probe_fda.model"), false, false);
  // The network takes one grey channel, so x and y each need a picture and a fit of their own.
  const IFitter::ImagePtr xs = xPicture(), ys = yPicture();
  for (const float angle : {0.0f, 90.0f, -30.0f}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    const cv::RotatedRect rect(cv::Point2f(100, 100), cv::Size2f(140, 100), angle);
    const auto sx = probe.fit_impl(xs, rect, VudKeyPoints(), IShape::Pose());
    const auto sy = probe.fit_impl(ys, rect, VudKeyPoints(), IShape::Pose());
    // 140 pixels onto 70: two image pixels per network pixel.
    const Crop crop{140, 100, 100, 1, 47.5};
    for (int slot = 0; slot < 21; ++slot) {
      SCOPED_TRACE(::testing::Message() << "network pixel " << kFdaProbePixels[slot]);
      const cv::Point2d expected = imagePoint(crop, angle, 70, 47.5, kFdaProbePixels[slot]);
      // The points test the matrix that maps results back into the image, while the samples
      // further down test the warp that cut the crop. Both have to agree with the same formula, or
      // points would land beside the features the network saw.
      EXPECT_NEAR(sx->points[static_cast<size_t>(slot)].x, expected.x, 1e-3);
      EXPECT_NEAR(sx->points[static_cast<size_t>(slot)].y, expected.y, 1e-3);
      // Outside the picture the crop is black, so the sample holds no coordinate to compare.
      if (!insidePicture(expected)) continue;
      EXPECT_NEAR(fdaSample(*sx, slot), expected.x, kSampleTolerance);
      EXPECT_NEAR(fdaSample(*sy, slot), expected.y, kSampleTolerance);
    }
    if (angle == 0.0f) {
      // The centre (47.5, 47.5) between the first four pixels.
      double x = 0, y = 0;
      for (int slot = 0; slot < 4; ++slot)
        x += fdaSample(*sx, slot) / 4, y += fdaSample(*sy, slot) / 4;
      EXPECT_NEAR(x, 100.0, 0.3);
      EXPECT_NEAR(y, 100.0, 0.3);
      // Slots 4 and 5 are columns 0 and 95 of one row, 95 input pixels apart at two image pixels
      // each: 5 to 195. The next line checks the same for rows with slots 6 and 7.
      EXPECT_NEAR(fdaSample(*sx, 5) - fdaSample(*sx, 4), 2 * 95, 0.6);
      EXPECT_NEAR(fdaSample(*sy, 7) - fdaSample(*sy, 6), 2 * 95, 0.6);
    }
  }
}

TEST_F(FdaCrop, BorderIsBlack) {
  const CNNFitter probe(IFitter::FITTER_FDA, fixture("probe_fda.model"), false, false);
  const cv::RotatedRect rect(cv::Point2f(100, 100), cv::Size2f(140, 100), -30);
  // On a white picture a repeated edge would read 255, so a zero outside can only come from a
  // black border.
  const auto shape = probe.fit_impl(uniform(255), rect, VudKeyPoints(), IShape::Pose());
  // Makes sure the test looks where it means to: turned by -30 degrees, input pixel (0, 0) falls
  // at about (-29.8, 65.2), left of the picture.
  ASSERT_FALSE(
      insidePicture(imagePoint({140, 100, 100, 1, 47.5}, -30, 70, 47.5, kFdaProbePixels[8])));
  EXPECT_NEAR(fdaSample(*shape, 8), 0.0, 1e-3) << "outside the picture";
  EXPECT_NEAR(fdaSample(*shape, 0), 255.0, 1e-3) << "inside";
}

class MeshCrop : public engine_testing::FitterModelsTest {};

TEST_F(MeshCrop, CropRules) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const CNNFitter probe(IFitter::FITTER_MESH, fixture("probe_mesh.model"), false, false);

  // A previous mesh inside (60, 50) - (140, 150), lips 10 apart: its integer
  // box is (60, 50, 81, 101).
  std::vector<cv::Point3f> previous(470, cv::Point3f(100, 100, 0));
  // Points 0 and 1 alone span the box, counted with both ends: 140 - 60 + 1 = 81 and 150 - 50 + 1
  // = 101. Points 13 and 14 give the lip gap of 10, and the last two are the eye centres; the rest
  // sit inside and change nothing.
  previous[0] = {60, 50, 0};
  previous[1] = {140, 150, 0};
  previous[13] = {100, 110, 0};
  previous[14] = {100, 120, 0};
  previous[468] = {85, 90, 0};
  previous[469] = {115, 90, 0};
  VudKeyPoints seen = vud::fitter::constructMeshKeyPoints(previous, std::vector<float>(470, 0.5f));
  seen.with_face_visibility = true;
  seen.face_visibility_score = 0.5f;  // v = min(0.5 + 0.4, 0.9)
  VudKeyPoints unsure = seen;
  unsure.with_face_visibility = false;  // v = 0

  const auto pose = [](double yaw_degrees) {
    IShape::Pose p;
    p.yaw = static_cast<float>(yaw_degrees * kPi / 180);
    return p;
  };
  const cv::RotatedRect upright(cv::Point2f(100, 100), cv::Size2f(100, 80), 0);
  // Its centre differs from the previous mesh's (100, 100), so the expected centre shows how much
  // weight each of the two got.
  const cv::RotatedRect off_centre(cv::Point2f(90, 110), cv::Size2f(100, 100), 0);
  struct Case {
    const char* why;
    cv::RotatedRect rect;
    VudKeyPoints key_points;
    IShape::Pose pose;
    Crop crop;
  };
  // For k = 1.5, W is int(121.5) = 121 and H is 151 + 1 = 152; the corner is (40, int(24.5) = 24)
  // and the box centre (100, 100). Mixing gives side 146.8 around (99, 101). The row centre 105.05
  // is 1.1 × 95.5, which puts the crop's centre below the input's middle.
  const Case cases[] = {
      {"no key points: 1.5 times wider, narrowed, centre raised",
       upright,
       VudKeyPoints(),
       {},
       {150, 100, 90, 0.85, 95.5}},
      {"no key points, turned",
       cv::RotatedRect(upright.center, upright.size, 20),
       VudKeyPoints(),
       {},
       {150, 100, 90, 0.85, 95.5}},
      {"eyes close together: 1.5 times the side",
       upright,
       vud::fitter::constructEyesKeyPoints({90, 95}, {110, 95}),
       {},
       {150, 100, 100, 0.85, 95.5}},
      {"eyes far apart: 3 times their distance; the border repeats the edge",
       upright,
       vud::fitter::constructEyesKeyPoints({50, 100}, {150, 100}),
       {},
       {300, 100, 100, 0.85, 95.5}},
      // W = int(81 k), H = int(int(101 k) + 0.1 × 10), corner at
      // (int(60 - (W - 81) / 2), int(50 - (H - 101) / 2)); s, cx, cy mixed
      // 0.1 : 0.9 with the rectangle's.
      {"previous mesh, head straight: k = 1.5",
       off_centre,
       seen,
       pose(0),
       {0.1 * 100 + 0.9 * 152, 0.1 * 90 + 0.9 * (40 + 60), 0.1 * 110 + 0.9 * (24 + 76), 1, 105.05}},
      {"previous mesh, yaw 30: k = 1.5 + 0.05 / 3",
       off_centre,
       seen,
       pose(30),
       {0.1 * 100 + 0.9 * 154, 0.1 * 90 + 0.9 * (39 + 61), 0.1 * 110 + 0.9 * (23 + 77), 1, 105.05}},
      {"previous mesh, yaw 70: a turn from 60 degrees counts as 2/3",
       off_centre,
       seen,
       pose(70),
       {0.1 * 100 + 0.9 * 155, 0.1 * 90 + 0.9 * (38 + 62), 0.1 * 110 + 0.9 * (23 + 77), 1, 105.05}},
      {"previous mesh without a face visibility: the rectangle, rows stretched",
       off_centre,
       unsure,
       pose(0),
       {100, 90, 110, 1, 105.05}},
  };
  const IFitter::ImagePtr xy = xyPicture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto shape = probe.fit_impl(xy, c.rect, c.key_points, c.pose);
    for (int j = 0; j < 12; ++j) {
      SCOPED_TRACE(::testing::Message() << "network pixel " << kMeshProbePixels[j]);
      const cv::Point2d expected = imagePoint(c.crop, c.rect.angle, 192, 95.5, kMeshProbePixels[j]);
      // Both points of a pair come from the same input pixel and so share x and y; they differ in
      // depth, where one holds the red and the other the green value.
      for (const int point : {2 * j, 2 * j + 1}) {
        EXPECT_NEAR(shape->points[static_cast<size_t>(point)].x, expected.x, 1e-3);
        EXPECT_NEAR(shape->points[static_cast<size_t>(point)].y, expected.y, 1e-3);
      }
      // No pixel is skipped here, unlike in the FDA test, because a repeated edge still gives a
      // known value after clamping.
      EXPECT_NEAR(meshSample(*shape, 2 * j), clampToPicture(expected.x), kSampleTolerance);
      EXPECT_NEAR(meshSample(*shape, 2 * j + 1), clampToPicture(expected.y), kSampleTolerance);
    }
    EXPECT_EQ(shape->getRRect().center, c.rect.center) << "the rectangle as given";
  }

  // The rectangle and picture are ones the mesh fitter accepted above, so the refusal comes from
  // the FDA key points: the mesh crop takes eyes, a previous mesh or none.
  std::vector<cv::Point2f> fda_points(21, cv::Point2f(100, 100));
  const auto [code, text] = vud::testing::rassertOf([&] {
    probe.fit_impl(xy, upright, vud::fitter::constructFdaKeyPoints(fda_points, {}), IShape::Pose());
  });
  EXPECT_EQ(code, 0x7a9ea39eu);
  EXPECT_EQ(text, "Assertion failed (Needs verification), error code: 0x7a9ea39e.");
}

}  // namespace cnn_fitter_test
