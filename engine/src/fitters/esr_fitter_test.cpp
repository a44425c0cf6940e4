// The ESR fitter, its model file and its fern mechanics, on the models that
// engine/testing/make_esr_models.py generates with known answers.
#include "fitters/esr_fitter.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_files.h"
#include "image/image_t.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace esr_fitter_test {

using engine_testing::Bytes;
using vud::fitter::EsrFitter;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::VudKeyPoints;
using vud::fitter::esr::ESRData;
using vud::fitter::esr::FPoint;
using vud::fitter::esr::random_func::RandomFunc;
using vud::utils::rassert::Error;
namespace compute_fern = vud::fitter::esr::compute_fern;

constexpr int kLandmarks = 47;

// The name includes its extension, since both models (.esr) and their text companions (.txt) are
// looked up here.
std::string esrFixture(const std::string& name) {
  return vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/esr/" + name;
}

IFitter::ImagePtr image(const cv::Mat& mat) {
  return imaget::ImageT::makeFromMat(mat, false, false);
}

// The picture, rectangle and points that the script writes beside a known
// model.
struct Known {
  cv::Mat picture;
  cv::RotatedRect rect;
  // In picture pixels and in landmark order, so entry i is compared with point i of a fit.
  std::vector<cv::Point2f> points;
};

// The text file holds ten numbers and then x y pairs. Columns 0 to edge − 1 of the picture are
// bright and the rest dark, so a fern test comparing samples from both sides of the edge has a
// predictable sign.
Known readKnown(const std::string& name) {
  std::ifstream in(esrFixture(name + ".txt"));
  int width = 0, height = 0, edge = 0, bright = 0, dark = 0;
  float cx = 0, cy = 0, w = 0, h = 0, angle = 0;
  in >> width >> height >> edge >> bright >> dark >> cx >> cy >> w >> h >> angle;
  Known known;
  known.picture = cv::Mat(height, width, CV_8U, cv::Scalar(dark));
  known.picture.colRange(0, edge).setTo(bright);
  known.rect = cv::RotatedRect({cx, cy}, {w, h}, angle);
  // Reading stops at the first pair that cannot be parsed, so a missing or shortened file shows up
  // in the count check that follows.
  for (float x, y; in >> x >> y;) known.points.emplace_back(x, y);
  EXPECT_EQ(known.points.size(), size_t{kLandmarks}) << name;
  return known;
}

// Runs `f` and returns the rassert error it throws, with what it wrote to
// standard error.
std::pair<Error, std::string> failure(const std::function<void()>& f) {
  // Both the throwing and the non-throwing path below collect the captured text, because gtest
  // allows one stderr capture at a time and the next call would abort on one left open.
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const Error& e) {
    return {e, testing::internal::GetCapturedStderr()};
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ADD_FAILURE() << "no rassert error; stderr: " << err;
  // This code equals none of those the callers expect, so their own checks fail as well instead of
  // passing on a default value.
  return {Error(0xffffffffu, ""), err};
}

// Compares the floats exactly, without a tolerance: a difference in the last bit counts, and so
// does a NaN coordinate, which is unequal even to itself.
bool samePoints(const IShape& a, const IShape& b) { return a.getPoints() == b.getPoints(); }

// --- Model file ---

class EsrModelFile : public engine_testing::TempDirTest {};

TEST_F(EsrModelFile, SavesTheGeneratorsBytesAndReadsThemBack) {
  ESRData data;
  ASSERT_EQ(data.Load(esrFixture("esr_known.esr")), 0);
  EXPECT_EQ(data.stage_count, 1);
  EXPECT_EQ(data.landmark_count, kLandmarks);
  EXPECT_EQ(data.model_points.rows, 8);
  // The fourth column is not in the file; Load fills it with 1 and Save writes three values per
  // row, so the byte comparison below could not notice a wrong value here.
  EXPECT_EQ(data.model_points.at<float>(0, 3), 1.0f);
  ASSERT_EQ(data.Save(path("saved.esr")), 0);
  const Bytes generated = readFile(esrFixture("esr_known.esr"));
  EXPECT_EQ(readFile(path("saved.esr")), generated);

  // A fresh object keeps anything left over from the first Load out of the second round trip.
  ESRData again;
  ASSERT_EQ(again.Load(path("saved.esr")), 0);
  ASSERT_EQ(again.Save(path("again.esr")), 0);
  EXPECT_EQ(readFile(path("again.esr")), generated);
}

TEST_F(EsrModelFile, SaveToAnUnwritablePathFails) {
  ESRData data;
  ASSERT_EQ(data.Load(esrFixture("esr_zero.esr")), 0);
  testing::internal::CaptureStderr();
  // An output stream creates no directories, so the open fails; with the stream's exceptions
  // enabled that throws inside Save, which prints the reason and returns 1.
  EXPECT_EQ(data.Save(path("missing/dir/model.esr")), 1);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with"; the rest of the message depends on the standard library.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("IO Exception: ", 0), 0u);
}

TEST_F(EsrModelFile, AMissingPathFailsWithTheFileText) {
  const std::string missing = path("absent.esr");
  // One failure yields two reports: Load writes its reason to standard error and returns 1, and
  // the constructor's assertion then throws with the path in its text.
  const auto [error, err] = failure([&] { EsrFitter fitter(missing); });
  EXPECT_EQ(error.code, 0x727ff182u);
  EXPECT_STREQ(error.what(),
               ("Assertion '_esr_data.Load(esr_database) == 0' failed (An error occurred while "
                "opening the file: " +
                missing +
                ". System error description: No such file or directory. \"\") Error code: "
                "0x727ff182.")
                   .c_str());
  EXPECT_EQ(err.rfind("IO Exception: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(EsrModelFile, EveryCutOfAFileIsRefused) {
  const Bytes whole = readFile(esrFixture("esr_known.esr"));
  // Every field is 4 bytes, so each cut falls on a field boundary: 0 leaves an empty file and the
  // last one drops only the final field. A cut is noticed either by a screen, when a count needs
  // more bytes than are left, or by a read that hits the end and makes the stream throw.
  for (size_t cut = 0; cut < whole.size(); cut += 4) {
    SCOPED_TRACE(cut);
    const std::string file =
        writeFile("cut.esr", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    const auto [error, err] = failure([&] { EsrFitter fitter(file); });
    EXPECT_EQ(error.code, 0x727ff182u);
    EXPECT_EQ(std::string(error.what()).rfind("Assertion '_esr_data.Load(esr_database) == 0'", 0),
              0u);
    EXPECT_EQ(err.rfind("IO Exception: ", 0), 0u) << err;
  }
}

TEST(EsrModelRefusal, BrokenFilesNameTheCheck) {
  struct Case {
    const char* file;
    // Only the start of the reason, so an entry can leave out trailing details such as the number
    // of bytes left.
    const char* names;
    const char* why;
  };
  // Load stops at its first failing check, so a file with several faults is listed under the
  // earliest one: depth 30 without landmarks reports the depth, not the empty shape. The byte
  // needs are computed in double and cannot wrap: 1073741824 stages × 4 bytes is 4294967296, which
  // would be 0 in 32 bits. The step case is 10001 × (1 + 10001 + 1 + 3) = 100070006, where the 3
  // is the single fern moving its single landmark at depth 0.
  const Case cases[] = {
      {"bad_landmark_count", "landmark_count = -1 is below 0", "a negative count"},
      {"bad_fern_depth", "fern_depth = 31 is not below 31", "2^D bins would overflow"},
      {"bad_stage_count",
       "stage_count = 1073741824 needs 4294967296 bytes, past the end of the file",
       "a count far beyond the file allocates nothing"},
      {"bad_group_count", "group_count = 536870912 needs", "ferns beyond the file"},
      {"bad_feature_count", "feature_count = 268435456 needs", "features beyond the file"},
      {"bad_fern_region", "fern_regions[1] = 2 is not below region_count 2 in stage 0",
       "a fern region equal to R"},
      {"bad_feature_index", "fern_tests[0][1] = 4 is not below feature_count 4 in stage 0",
       "a feature index equal to P"},
      {"bad_model_landmark", "model_landmarks[2] = 47 is not below landmark_count 47",
       "a model landmark equal to L"},
      {"bad_face_size", "face_size = 0 is not finite and above 0", "face_size 0"},
      {"bad_face_size_nan", "face_size = nan is not finite and above 0", "face_size NaN"},
      {"bad_face_size_huge", "face_size = 1.0000000150474662e+30 makes a crop side beyond",
       "a crop side that no int holds"},
      {"bad_landmark_region", "landmark_regions[5] = -1 is below 0", "a negative region"},
      {"bad_feature_landmark",
       "features[1].landmark2 = 47 is not below landmark_count 47 in stage 0",
       "a feature landmark equal to L"},
      {"bad_no_regions", "region_count = 0 is not above 0 while landmark_count = 47",
       "landmarks without a region"},
      {"bad_depth_without_landmarks",
       "fern_depth = 30 needs features, which landmark_count = 0 does not allow",
       "2^30 empty outputs that no byte of the file bounds"},
      {"bad_empty_groups",
       "ferns_per_group = 0 while stage_count = 1 and group_count = 1677721601 are not",
       "1.7 billion empty groups that every fit would loop over"},
      {"bad_no_groups", "group_count = 0 while stage_count = 1 and ferns_per_group = 2 are not",
       "ferns without a group"},
      {"bad_no_stages", "stage_count = 0 while group_count = 1 and ferns_per_group = 2 are not",
       "groups without a stage"},
      {"bad_fit_steps",
       "the counts stage_count = 10001, group_count = 1, ferns_per_group = 1, fern_depth = 0, "
       "landmark_count = 1, region_count = 10001 make 100070006 steps a fit, above 100000000",
       "10,001 regions weighed in each of 10,001 stages"},
      {"bad_no_landmarks", "landmark_count = 0 leaves nothing to fit",
       "an empty shape that every fit refused"},
      {"bad_face_size_100000", "face_size = 100000 makes a crop side beyond 4096 pixels: 160000",
       "a 25.6 GB crop every fit"},
      {"bad_face_size_20000", "face_size = 20000 makes a crop side beyond 4096 pixels: 32000",
       "a 1 GB crop every fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = esrFixture(std::string(c.file) + ".esr");
    const auto [error, err] = failure([&] { EsrFitter fitter(file); });
    EXPECT_EQ(error.code, 0x727ff182u);
    EXPECT_NE(std::string(error.what()).find("opening the file: " + file + "."), std::string::npos)
        << error.what();
    // The prefix must match, not just occur somewhere, so the named check has to be the reason
    // that was printed.
    EXPECT_EQ(err.rfind(std::string("IO Exception: ") + c.names, 0), 0u) << err;
  }
}

TEST_F(EsrModelFile, AFaceSizeLoadsWhileItsCropSideIsAtMost4096Pixels) {
  const Bytes zero = readFile(esrFixture("esr_zero.esr"));
  struct Case {
    float face_size;
    bool loads;
    const char* why;
  };
  // The limit itself is allowed: 1.6 × 2560 = 4096 is not above 4096, while 1.6 × 2561 = 4097.6
  // is.
  const Case cases[] = {
      {100.0f, true, "the generator's face"},
      {2560.0f, true, "a crop of 4096 pixels, the largest"},
      {2561.0f, false, "a crop of 4097.6 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case patches its own copy, so the files differ from the generated one in the face size
    // alone.
    Bytes bytes = zero;
    std::memcpy(&bytes[24], &c.face_size, 4);  // field 7, after the six counts
    const std::string file = writeFile("face_size.esr", bytes);
    if (c.loads) {
      testing::internal::CaptureStderr();
      const EsrFitter fitter(file);
      // Load prints only when it refuses a file, so an accepted one must leave standard error
      // empty.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      // The crop is the model's, whatever the rectangle.
      const cv::Mat picture(480, 640, CV_8U, cv::Scalar(128));
      // Runs a real fit, so the largest permitted crop is also allocated and warped, not just
      // accepted by Load.
      const auto shape = fitter.fit(image(picture), 0, cv::RotatedRect({320, 240}, {400, 400}, 0));
      EXPECT_EQ(shape->getPoints().size(), size_t{kLandmarks});
    } else {
      const auto [error, err] = failure([&] { EsrFitter fitter(file); });
      EXPECT_EQ(error.code, 0x727ff182u);
      EXPECT_EQ(err.rfind("IO Exception: face_size = 2561 makes a crop side beyond 4096", 0), 0u)
          << err;
    }
  }
}

// --- Fern mechanics ---

TEST(EsrRandom, FollowsTheKissSteps) {
  // The first values from the seed words, worked by the step formula
  // outside this code.
  RandomFunc random;
  // Each call advances all four state words, so these three checks depend on their order. In the
  // first call z goes from 362436069 to 36969 × 21989 + 5530 = 812916871, where 21989 and 5530 are
  // the low and high 16 bits of the seed.
  EXPECT_EQ(random.next(), 769445856u);
  EXPECT_EQ(random.next(), 742012328u);
  EXPECT_EQ(random.next(), 2121196314u);
}

TEST(EsrComputeFern, SamplesOutsideTheCropDrawRandomValues) {
  // Landmark 0 at (10, 5), landmark 1 at (x, 5) in a 20 × 20 crop whose
  // column 0 is 200, column 1 is 100 and the rest 150. Feature 0 lies on
  // landmark 1, feature 1 on landmark 0 (150); a test of the two with
  // threshold t sets the bit when sample − 150 − t > 0.
  cv::Mat crop(20, 20, CV_8U, cv::Scalar(150));
  crop.col(0).setTo(200);
  crop.col(1).setTo(100);
  // With u = 1 and v = 0 the position is P1 + (P2 − P1), which is landmark 1 itself; naming
  // landmark 0 twice makes the difference zero and stays on landmark 0.
  const std::vector<FPoint> features = {{0, 1, 1, 0}, {0, 0, 0, 0}};
  struct Case {
    float x;
    bool random;
    int blended;
    const char* why;
  };
  // A blend reads the column right of the truncated one, so x must stay below 20 − 1 = 19: 18.5
  // uses columns 18 and 19. The lower bound is strict, so −0.5 truncates to column 0 and −1 is
  // already outside. NaN fails every comparison and therefore takes the random path.
  const Case cases[] = {
      {-0.5f, false, 250, "blended from columns 0 and 1 (1.5 × 200 − 0.5 × 100)"},
      {-1.0f, true, 0, "x = -1 truncates to column -1"},
      {18.5f, false, 150, "the last blendable column"},
      {19.0f, true, 0, "no column right of the last"},
      {std::numeric_limits<float>::quiet_NaN(), true, 0, "a NaN position"},
      {3e9f, true, 0, "a position beyond the int range"},
      {-3e9f, true, 0, "a negative position beyond the int range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const cv::Mat shape = (cv::Mat_<float>(6, 1) << 10, 5, 0, c.x, 5, 0);
    // The two thresholds sit on either side of the strict "> 0". For a blended 250 they are 99 and
    // 100: 250 − 150 − 99 = 1 sets the bit, 250 − 150 − 100 = 0 does not.
    for (int t : {c.blended - 151, c.blended - 150}) {
      SCOPED_TRACE(t);
      const int test[3] = {0, 1, t};
      RandomFunc random;
      // Starts in the same state as the generator under test and advances only when a draw is
      // expected, so comparing the two afterwards reveals a surplus or absent draw.
      RandomFunc expected;
      const int bin = compute_fern::ComputeFern(shape, crop, test, features, 1, random);
      if (c.random) {
        // Mirrors the sampler, which keeps the low byte of the draw. The first draw from the
        // default seeds is 769445856, whose low byte is 224.
        const auto sample = static_cast<int>(expected.next() & 255u);
        EXPECT_EQ(bin, sample - 150 - t > 0 ? 1 : 0);
      } else {
        EXPECT_EQ(bin, t < c.blended - 150 ? 1 : 0);
      }
      // One draw for a random sample, none for a blended one.
      EXPECT_EQ(random.z, expected.z);
      EXPECT_EQ(random.jsr, expected.jsr);
    }
  }
  RandomFunc random;
  // At depth 0 the loop over the tests never runs, so neither the null test pointer nor the empty
  // feature list is touched and the bin is 0.
  EXPECT_EQ(
      compute_fern::ComputeFern(cv::Mat(6, 1, CV_32F, cv::Scalar(0)), crop, nullptr, {}, 0, random),
      0);
}

// --- Fits ---

TEST(EsrFitter, KnownFernsMoveTheShapeAsComputed) {
  for (const char* name : {"esr_known", "esr_groups"}) {
    SCOPED_TRACE(name);
    const EsrFitter fitter(esrFixture(std::string(name) + ".esr"));
    const Known known = readKnown(name);
    const auto shape = fitter.fit(image(known.picture), 0, known.rect);
    const std::vector<cv::Point2f> points = shape->getPoints();
    // Has to be an ASSERT: the loop below indexes the known points by the fit's count.
    ASSERT_EQ(points.size(), known.points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_NEAR(points[i].x, known.points[i].x, 1e-3) << i;
      EXPECT_NEAR(points[i].y, known.points[i].y, 1e-3) << i;
    }
  }
  // One group lets fern 1 see the mean shape (+3 + 1.5); two groups let it
  // see the moved one, where its feature has crossed the edge (+3 − 1.5).
  const Known known = readKnown("esr_known");
  const Known groups = readKnown("esr_groups");
  // Compares the two expected point lists, not fits: 4.5 − 1.5 = 3 confirms that the models really
  // tell one group of two ferns from two groups of one.
  EXPECT_NEAR(known.points[0].x - groups.points[0].x, 3, 1e-3);
}

TEST(EsrFitter, MapsTheCropBackThroughTheRectangle) {
  // The known picture drawn twice as large, in a rectangle twice as large:
  // the nearest-neighbour crop is the same, the points twice as far.
  const EsrFitter fitter(esrFixture("esr_known.esr"));
  const Known known = readKnown("esr_known");
  cv::Mat large;
  cv::resize(known.picture, large, {}, 2, 2, cv::INTER_NEAREST);
  // Doubling the width halves the image-to-crop scale, s / width, which cancels the enlargement;
  // the inverse map then doubles the distances on the way back.
  const cv::RotatedRect rect(known.rect.center * 2, known.rect.size * 2.0f, 0);
  const std::vector<cv::Point2f> points = fitter.fit(image(large), 0, rect)->getPoints();
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].x, 2 * known.points[i].x, 1e-3) << i;
    EXPECT_NEAR(points[i].y, 2 * known.points[i].y, 1e-3) << i;
  }
}

TEST(EsrFitter, FitsAreDeterministicAtTheCropEdge) {
  // esr_edge: fern 0 moves x by ±3 on a feature at crop x = -0.5 (blended:
  // 1.5 × 200 − 0.5 × 100 = 250 against the left eye's 240, so +3); fern 1
  // moves y by ±3 on two random samples at x = -1.0.
  const EsrFitter fitter(esrFixture("esr_edge.esr"));
  cv::Mat picture(160, 160, CV_8U, cv::Scalar(240));
  picture.col(0).setTo(200);
  picture.col(1).setTo(100);
  // For a face size of 100 the crop is the picture itself: the scale is 100 / 100 and the shift 80
  // − 80 = 0, so picture columns are crop columns.
  const cv::RotatedRect rect({80, 80}, {100, 100}, 0);
  const auto mean = fitter.getMeanShape()->getPoints();
  const auto moveOf = [&](const IShape& shape) {
    // The stored mean shape lies around (0, 0), so the rectangle's centre is added first; what
    // remains is the sum of the ferns' moves.
    return shape.getPoints()[0] - (mean[0] + cv::Point2f(80, 80));
  };
  // Takes the generator by value, so asking for the expected move does not advance the caller's
  // copy. Fern 0 blends both its samples and draws nothing, which leaves the first two draws to
  // fern 1. From the default seeds their low bytes are 224 and 168, so the move is +3.
  const auto expectedY = [](RandomFunc random) {
    const uint32_t a = random.next() & 255u;
    const uint32_t b = random.next() & 255u;
    return a > b ? 3.0f : -3.0f;
  };

  const auto first = fitter.fit(image(picture), 0, rect);
  const auto second = fitter.fit(image(picture), 0, rect);
  EXPECT_TRUE(samePoints(*first, *second));
  EXPECT_EQ(moveOf(*first), cv::Point2f(3, expectedY(RandomFunc{})));

  // Other seed words change only the random samples' fern.
  RandomFunc other;
  // The loop starts with the default seeds, for which the moves agree, and ends at the first seed
  // that flips fern 1. Counting from 1 matters because a jsr word of 0 would stay 0 in every step.
  for (uint32_t seed = 1; expectedY(other) == expectedY(RandomFunc{}); ++seed) {
    other = RandomFunc{seed, seed * 7, seed * 13, seed * 29};
  }
  const auto seeded = fitter.fitSeeded(image(picture), 0, rect, other);
  EXPECT_EQ(moveOf(*seeded), cv::Point2f(3, expectedY(other)));
}

TEST(EsrFitter, PoseOnlyWithAFocalLength) {
  const EsrFitter fitter(esrFixture("esr_zero.esr"));
  const cv::Mat picture(480, 640, CV_8U, cv::Scalar(90));
  const cv::RotatedRect rect({300, 220}, {120, 120}, 10);
  // The pose is solved only for a focal length above 0, so zero and a negative value must both
  // leave it at its zero default.
  for (float focal : {0.0f, -1.0f}) {
    SCOPED_TRACE(focal);
    const IShape::Pose pose = fitter.fit(image(picture), focal, rect)->getPose();
    EXPECT_EQ(pose.x, 0);
    EXPECT_EQ(pose.y, 0);
    EXPECT_EQ(pose.z, 0);
    EXPECT_EQ(pose.roll, 0);
    EXPECT_EQ(pose.yaw, 0);
    EXPECT_EQ(pose.pitch, 0);
  }
  const auto shape = fitter.fit(image(picture), 800, rect);
  const std::vector<cv::Point2f> points = shape->getPoints();
  const ESRData& model = fitter.model();
  // Repeats the fitter's own steps from the returned points: the same landmark order and the
  // middle of the 640 × 480 picture, (320, 240), as the principal point. Equal inputs give equal
  // results, hence the exact comparisons below.
  cv::Mat landmarks(static_cast<int>(model.model_landmarks.size()), 2, CV_32F);
  for (int i = 0; i < landmarks.rows; ++i) {
    landmarks.at<float>(i, 0) = points[model.model_landmarks[i]].x;
    landmarks.at<float>(i, 1) = points[model.model_landmarks[i]].y;
  }
  vud::fitter::esr::Pose solved;
  fitter.posit().Posit(landmarks, solved, {800, 320, 240});
  const IShape::Pose pose = shape->getPose();
  EXPECT_EQ(pose.x, solved.x);
  EXPECT_EQ(pose.y, solved.y);
  EXPECT_EQ(pose.z, solved.z);
  EXPECT_EQ(pose.roll, solved.roll);
  EXPECT_EQ(pose.yaw, solved.yaw);
  // The offset is subtracted as a float, as the fitter does; a double 0.15 would give a slightly
  // different value and break the exact comparison.
  EXPECT_EQ(pose.pitch, solved.pitch - 0.15f);
}

TEST(EsrFitter, MeanShapeIsStoredWithoutTheCropOffset) {
  const EsrFitter fitter(esrFixture("esr_zero.esr"));
  const auto mean = fitter.getMeanShape();
  const std::vector<cv::Point2f> points = mean->getPoints();
  ASSERT_EQ(points.size(), size_t{kLandmarks});
  const float* stored = fitter.model().mean_shape.ptr<float>();
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i], cv::Point2f(stored[3 * i], stored[3 * i + 1])) << i;
  }
  // Landmark 16 is the left eye, so the stored shape has it 16 left of and 15 above the face
  // centre.
  EXPECT_EQ(points[16], cv::Point2f(-16, -15));
  const cv::RotatedRect rect = mean->getRRect();
  EXPECT_EQ(rect.center, cv::Point2f(0, 0));
  // The side equals the model's face size, which puts the rectangle and the stored points on the
  // same scale.
  EXPECT_EQ(rect.size, cv::Size2f(100, 100));
  EXPECT_EQ(rect.angle, 0);
  EXPECT_EQ(fitter.getID(), IFitter::FITTER_ESR);
  // Pins the number as well as the name, so renumbering the enum shows up here.
  EXPECT_EQ(static_cast<int>(fitter.getID()), -2);
}

TEST(EsrFitter, EyeFitUsesTheSquareBelowTheEyes) {
  const EsrFitter fitter(esrFixture("esr_zero.esr"));
  const auto picture = image(cv::Mat(240, 240, CV_8U, cv::Scalar(128)));
  const auto shape = fitter.fit(picture, 0, cv::Point2f(100, 100), cv::Point2f(140, 100));
  const cv::RotatedRect rect = shape->getRRect();
  // With dx = 40 and dy = 0 the centre is ((240 − 0) / 2, (200 + 40) / 2) = (120, 120), half an
  // eye distance below the eyes, and the side is 2.5 × 40 = 100.
  EXPECT_EQ(rect.center, cv::Point2f(120, 120));
  EXPECT_EQ(rect.size, cv::Size2f(100, 100));
  EXPECT_EQ(rect.angle, 0);
  // The eye overload only builds the rectangle and passes it on, so fitting that rectangle
  // directly must give identical points.
  EXPECT_TRUE(samePoints(*shape, *fitter.fit(picture, 0, rect)));
  // The zero model places the mean shape: the eyes 32 apart at side 100.
  cv::Point2f left;
  cv::Point2f right;
  shape->getEyes(left, right);
  EXPECT_NEAR(left.x, 120 - 16, 1e-4);
  EXPECT_NEAR(right.x, 120 + 16, 1e-4);
}

TEST(EsrFitter, ShapeHandsOutEsrKeyPoints) {
  const EsrFitter fitter(esrFixture("esr_zero.esr"));
  const auto shape = fitter.fit(image(cv::Mat(200, 200, CV_8U, cv::Scalar(60))), 0,
                                cv::RotatedRect({100, 100}, {80, 80}, -20));
  const VudKeyPoints key_points = shape->getKeyPoints();
  EXPECT_EQ(key_points.points_source, VudKeyPoints::PS_ESR);
  ASSERT_EQ(key_points.points.size(), size_t{kLandmarks});
  const std::vector<cv::Point2f> points = shape->getPoints();
  const std::vector<cv::Point3f> points3d = shape->getPoints3D();
  ASSERT_EQ(points3d.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points3d[i], cv::Point3f(points[i].x, points[i].y, 0));
    // Widening a float to double is exact, so the key points can be compared without a tolerance.
    EXPECT_EQ(key_points.points[i].x, static_cast<double>(points[i].x));
  }
  cv::Point2f left;
  cv::Point2f right;
  shape->getEyes(left, right);
  // The eyes pass from float to double and back without loss, so they equal landmarks 16 and 17
  // exactly.
  EXPECT_EQ(left, points[16]);
  EXPECT_EQ(right, points[17]);
}

TEST(EsrFitter, RefusesANullImageAndAnEmptyRectangle) {
  const EsrFitter fitter(esrFixture("esr_zero.esr"));
  const std::string null_text = "Assertion 'image' failed, error code: 0xbbf34f1c.";
  // Both overloads must end in the same assertion: the eye version uses the image only by passing
  // it on, so the null is caught in fitSeeded.
  const std::vector<std::function<void()>> null_fits = {
      [&] {
        fitter.fit(nullptr, 0, cv::RotatedRect({50, 50}, {40, 40}, 0));
      },
      [&] { fitter.fit(nullptr, 0, cv::Point2f(10, 10), cv::Point2f(30, 10)); },
  };
  for (const auto& fit : null_fits) {
    const auto [error, err] = failure(fit);
    EXPECT_EQ(error.code, 0xbbf34f1cu);
    EXPECT_EQ(error.what(), null_text);
  }
  const auto picture = image(cv::Mat(100, 100, CV_8U, cv::Scalar(0)));
  // Infinity is above 0 and is refused only by the finiteness test. The height stays at 40 because
  // the fit reads the width alone.
  for (float width : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(width);
    const auto [error, err] = failure([&] {
      fitter.fit(picture, 0, cv::RotatedRect({50, 50}, {width, 40}, 0));
    });
    EXPECT_EQ(error.code, 0u);
    EXPECT_STREQ(error.what(), "Assertion 'rect.size.width > 0' failed, error code: 0x00000000.");
  }
  // Coincident eyes give width 0.
  const auto [error, err] =
      failure([&] { fitter.fit(picture, 0, cv::Point2f(10, 10), cv::Point2f(10, 10)); });
  EXPECT_EQ(error.code, 0u);
}

TEST(EsrFitter, ThreadsShareOneFitter) {
  const EsrFitter fitter(esrFixture("esr_bench.esr"));
  cv::Mat picture(480, 640, CV_8U);
  // A fixed seed makes the noise repeatable; the upper bound is exclusive, so the bytes range from
  // 0 to 255.
  cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
  const auto shared_picture = image(picture);
  const cv::RotatedRect rect({320, 240}, {150, 150}, 5);
  const auto reference = fitter.fit(shared_picture, 800, rect);
  constexpr int kThreads = 4;
  constexpr int kFits = 20;
  // Each thread writes only its own element, so no lock is needed. A vector of bool would pack
  // neighbouring flags into shared words and lose that property.
  std::vector<int> same(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run;
    // everything else outlives them, as they are joined before the end of the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFits; ++i) {
        const auto shape = fitter.fit(shared_picture, 800, rect);
        const IShape::Pose a = shape->getPose();
        const IShape::Pose b = reference->getPose();
        // The whole && chain is evaluated first and then added as 0 or 1, so a thread whose fits
        // all match ends at 20.
        same[t] += samePoints(*shape, *reference) && a.z == b.z && a.roll == b.roll;
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(same[t], kFits) << "thread " << t;
}

}  // namespace esr_fitter_test
