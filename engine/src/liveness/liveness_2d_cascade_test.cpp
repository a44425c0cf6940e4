// "cascade" over the generated networks of the test engine root: the
// constant liveness pair (live class 0.6) and constant quality networks
// whose lighting and noise classes are known; blur and flare come from
// edited copies of the astronaut.
//
// The test face is astronaut.png dimmed to kDimming: the picture as it is
// shines in the face centre that the version-1 quality model looks at, so
// that it would stop at the flare stage.
#include "liveness/liveness_2d_cascade.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "image/image_t.h"
#include "liveness_2d_test_root.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::liveness_2d_cascade_test {
namespace {

using Access = RawSampleTestAccess;
using Liveness = CascadeLivenessEstimator::Liveness;

constexpr double kDimming = 0.65;

// Starts with the very mark that FailuresThroughTheInterface searches for. The first match must
// lie exactly this string's length before the end, so a wrap code left in the text by a sample
// getter would be found earlier and fail the test.
const std::string kEnding = " wrap code: 0xb9d3bf4c. sdk version: 3.22.2.";
// The complete text, since expectRefused compares for equality. The condition covers both model
// names, so a quality file that lacks just one of them gives the same message as a file that is
// not there.
const std::string kParamsNotSpecified =
    "Assertion '(!qm_fne.empty()) && (!qm_ill.empty())' failed (error creating "
    "QualityEstimatorISO: params not specified ), error code: 0x6a778eb8.";

// The keys of the test root's cascade file, with the quality file and the
// network data given.
std::string cascadeMembers(const std::string& quality_file,
                           const std::string& data = "share/liveness_2d/constant.bin") {
  return "<liveness_2d_impl_name>cascade</liveness_2d_impl_name>\n<liveness_2d_data>" + data +
         "</liveness_2d_data>\n<liveness_2d_impl>liveness_2d_v2</liveness_2d_impl>\n"
         "<liveness_2d_score_threshold>0.5</liveness_2d_score_threshold>\n"
         "<quality_estimator_config>" +
         quality_file + "</quality_estimator_config>\n";
}

// A version-1 ISO file over the constant networks c200_<fne> and c200_<ill>.
std::string qualityMembers(const std::string& fne, const std::string& ill,
                           const std::string& version = "1") {
  // The arguments become parts of file names: fne "0.4" selects share/quality_model/c200_0.4.bin.
  // They stay strings so that the name is spelled exactly as the generated file's.
  return "<quality_estimator_iso_v>" + version +
         "</quality_estimator_iso_v>\n<qm_fne>share/quality_model/c200_" + fne +
         ".bin</qm_fne>\n<qm_ill>share/quality_model/c200_" + ill + ".bin</qm_ill>\n";
}

using engine_testing::throughTheInterface;
using Result = engine_testing::InterfaceResult;

// The sample with the face rectangle spanning columns [left, right] and
// rows [top, bottom] (corner coordinates, so that getRectangle gives x =
// left and width = right - left + 1).
RawSample placed(RawSample sample, float left, float top, float right, float bottom) {
  // Columns 400 to 511 give centre 455.5 and width 111, which getRectangle reports as x = 400 and
  // width = 112. The sum, 512, just fits a picture of 512 columns.
  Access::rrect(sample) =
      cv::RotatedRect({(left + right) / 2, (top + bottom) / 2}, {right - left, bottom - top}, 0);
  return sample;
}

// The same with its own picture as the original image.
RawSample framed(RawSample sample, float left, float top, float right, float bottom) {
  // With an original image set, checkFacePresence takes the picture's size from getOriginalImage;
  // without one it falls back to getOriginalSize. framed and placed thus drive the two branches
  // with the same rectangles.
  sample.setOriginalImage(sample.getImage());
  return placed(std::move(sample), left, top, right, bottom);
}

// Changes its own copy, so one face can serve many cases. The angles are set directly, in degrees,
// which lets a case sit exactly on a stage limit whatever the picture shows.
RawSample turned(RawSample sample, double yaw, double pitch) {
  Access::angles(sample) = {yaw, pitch, 0};
  return sample;
}

// Holds the dimmed picture and builds cascades from config files written into the test root. judge
// calls estimate directly, so a failure there is thrown; the C form is tested apart, through
// throughTheInterface.
class CascadeLiveness : public engine_testing::Liveness2DTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp only leaves that function. The macro makes it end
    // this one as well, before the picture is used.
    ASSERT_NO_FATAL_FAILURE(Liveness2DTest::SetUp());
    const cv::Mat picture = engine_testing::astronautPicture();
    // The rectangles in the tests are laid out for this size: 511 is the last column and row that
    // pass.
    ASSERT_EQ(picture.size(), cv::Size(512, 512)) << "astronaut.png: run scripts/setup.sh";
    // Type -1 keeps the source's 8-bit depth, so a channel value of 200 becomes 130.
    picture.convertTo(picture_, -1, kDimming);
  }

  RawSample face() const { return engine_testing::astronautSampleOf(picture_); }

  // A cascade over the quality file of `quality` (members) beside it.
  std::unique_ptr<Liveness2DEstimatorImpl> cascade(const std::string& quality) const {
    // The quality file has to be written before make runs, because the cascade's constructor opens
    // it at once.
    write("quality.xml", quality);
    return make(write("cascade.xml", cascadeMembers("conf/facerec/quality.xml")));
  }

  static std::pair<int, float> judge(const Liveness2DEstimatorImpl& estimator,
                                     const RawSample& sample) {
    // estimate is not part of the C interface's class, hence the cast. On a reference it throws
    // std::bad_cast for an estimator of another kind instead of yielding null.
    const auto [verdict, score] =
        dynamic_cast<const CascadeLivenessEstimator&>(estimator).estimate(sample);
    return {verdict, score};
  }

  // Constructing `path` fails with `code` and `text`.
  static void expectRefused(const std::string& path, uint32_t code, const std::string& text) {
    try {
      // If make returns, the next line records a failure. An exception of another type than Error
      // is not caught here and fails the test by itself.
      make(path);
      ADD_FAILURE() << "built";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, code);
      EXPECT_EQ(std::string(e.what()), text);
    }
  }

  // Empty until SetUp has run. The tests only read it: the blurred and shiny variants are matrices
  // of their own.
  cv::Mat picture_;
};

TEST_F(CascadeLiveness, TheFirstFailingStageDecides) {
  // The test root's own file: lighting and noise class 2.
  const auto good = make(testConf("liveness_2d_cascade.xml"));
  // framed and turned take their sample by value, so neither astronaut nor bare ever gains an
  // original image in this test.
  const RawSample astronaut = face();
  const RawSample bare = astronaut;

  cv::Mat blurred;
  // With an empty size, OpenCV derives the kernel from the sigma, here 3.
  cv::GaussianBlur(picture_, blurred, cv::Size(), 3);
  // A bright spot on her forehead.
  cv::Mat spot(picture_.size(), CV_8UC3, cv::Scalar::all(0));
  // Thickness -1 fills the circle. The centre is given as x, y: column 225, row 72.
  cv::circle(spot, cv::Point(225, 72), 9, cv::Scalar::all(255), -1);
  cv::GaussianBlur(spot, spot, cv::Size(), 2);
  // The per-channel maximum leaves the picture as it is wherever the spot image is black, so
  // nothing but the forehead changes and the earlier stages still pass.
  const cv::Mat shiny = cv::max(picture_, spot);

  struct Case {
    const char* why;
    // Called when the case's turn comes. The closures capture the local samples and pictures by
    // reference, so these must be declared before the table and outlive the loop.
    std::function<RawSample()> sample;
    int verdict;
  };
  // The cases follow the order of the stages and probe both sides of each limit. A right edge of
  // 512 gives 400 + 113 = 513, one column too many. An x of -0.5 must come out below 0, not be cut
  // to 0. Limits are exclusive: 20 degrees passes and 20.5 does not. Pitch -30.5 is adjusted to
  // -20.5 and fails, while -30 becomes -20 and passes.
  const Case kCases[] = {
      {"right edge on the picture's last column",
       [&] { return framed(astronaut, 400, 40, 511, 200); }, Liveness::REAL},
      {"one pixel wider", [&] { return framed(astronaut, 400, 40, 512, 200); },
       Liveness::FACE_NOT_FULLY_FRAMED},
      {"bottom edge on the last row", [&] { return framed(astronaut, 100, 400, 300, 511); },
       Liveness::REAL},
      {"one row lower", [&] { return framed(astronaut, 100, 400, 300, 512); },
       Liveness::FACE_NOT_FULLY_FRAMED},
      {"negative x", [&] { return framed(astronaut, -0.5f, 40, 200, 200); },
       Liveness::FACE_NOT_FULLY_FRAMED},
      {"negative y", [&] { return framed(astronaut, 100, -3, 200, 200); },
       Liveness::FACE_NOT_FULLY_FRAMED},
      {"no original image: right edge on the last column of the frame it was made from",
       [&] { return placed(bare, 400, 40, 511, 200); }, Liveness::REAL},
      {"no original image: one pixel wider than that frame",
       [&] { return placed(bare, 400, 40, 512, 200); }, Liveness::FACE_NOT_FULLY_FRAMED},
      {"downscaled: held against the frame, not against its crop",
       [&] { return bare.downscaleToPreferredSize(); }, Liveness::REAL},
      {"a picture of unknown size, as a sample loaded with its own image",
       [&] {
         RawSample s = bare;
         // With neither an original image nor a size there is nothing to hold the rectangle
         // against, so the first stage ends the estimate before angles or quality are looked at.
         Access::originalSize(s).reset();
         return s;
       },
       Liveness::NOT_COMPUTED},
      {"yaw 20", [&] { return turned(astronaut, 20, 0); }, Liveness::REAL},
      {"yaw -20", [&] { return turned(astronaut, -20, 0); }, Liveness::REAL},
      {"yaw 25 with pitch 40: yaw first", [&] { return turned(astronaut, 25, 40); },
       Liveness::FACE_TURNED_LEFT},
      {"yaw -25", [&] { return turned(astronaut, -25, 0); }, Liveness::FACE_TURNED_RIGHT},
      {"pitch -25, adjusted -15", [&] { return turned(astronaut, 0, -25); }, Liveness::REAL},
      {"pitch -30, adjusted -20", [&] { return turned(astronaut, 0, -30); }, Liveness::REAL},
      {"pitch -30.5", [&] { return turned(astronaut, 0, -30.5); }, Liveness::FACE_TURNED_DOWN},
      {"pitch 20", [&] { return turned(astronaut, 0, 20); }, Liveness::REAL},
      {"pitch 20.5", [&] { return turned(astronaut, 0, 20.5); }, Liveness::FACE_TURNED_UP},
      {"the blurred copy", [&] { return engine_testing::astronautSampleOf(blurred); },
       Liveness::BAD_IMAGE_BLUR},
      {"the copy with the specular spot", [&] { return engine_testing::astronautSampleOf(shiny); },
       Liveness::BAD_IMAGE_FLARE},
      {"astronaut.png as it is", [] { return engine_testing::astronautSample(); },
       Liveness::BAD_IMAGE_FLARE},
      {"a good frontal face", [&] { return astronaut; }, Liveness::REAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto [verdict, score] = judge(*good, c.sample());
    EXPECT_EQ(verdict, c.verdict);
    // A stage failure scores 0; the inner estimate's score passes unchanged.
    EXPECT_EQ(score, c.verdict == Liveness::REAL ? 0.6f : 0.f);
  }

  // Through the inner estimator's pair alone.
  CascadeLivenessEstimator::Verdict inner;
  // Goes past the three stages. inner starts as NOT_COMPUTED, so the REAL expected below can only
  // have been written by this call.
  EXPECT_FLOAT_EQ(
      dynamic_cast<const CascadeLivenessEstimator&>(*good).getLivenessScore(astronaut, inner),
      0.6f);
  EXPECT_EQ(inner.value, Liveness::REAL);
}

TEST_F(CascadeLiveness, QualityClassesInTheirOrder) {
  // A class fails above kWorstPassingClass, 4, so 5 is the first to fail. Row one has two failing
  // classes and shows that lighting is asked before noise. Row two differs from it only in ill,
  // and row three from row two only in fne, so each change of verdict has one cause.
  const struct {
    const char* fne;
    const char* ill;
    int verdict;
    const char* why;
  } kCases[] = {
      {"0.7", "-0.1", Liveness::BAD_IMAGE_LIGHTING, "lighting 5 with noise 5: the first wins"},
      {"0.7", "0.7", Liveness::BAD_IMAGE_NOISE, "noise 5"},
      {"0.4", "0.7", Liveness::REAL, "noise 4 passes"},
  };
  const RawSample astronaut = face();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The quality networks are fixed at construction, so each pair needs a cascade of its own.
    const auto estimator = cascade(qualityMembers(c.fne, c.ill));
    const auto [verdict, score] = judge(*estimator, astronaut);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(score, c.verdict == Liveness::REAL ? 0.6f : 0.f);
  }
}

TEST_F(CascadeLiveness, IsNoLiveness2DEstimator) {
  const auto estimator = make(testConf("liveness_2d_cascade.xml"));
  // On pointers a failed dynamic_cast yields null, so both checks can be made without an
  // exception.
  EXPECT_NE(dynamic_cast<CascadeLivenessEstimator*>(estimator.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Liveness2DEstimator*>(estimator.get()), nullptr);
}

// The C form: a failure leaves verdict 0 and the caller's score, and the
// sample getters' own errors come back as they were raised.
TEST_F(CascadeLiveness, FailuresThroughTheInterface) {
  const auto estimator = make(testConf("liveness_2d_cascade.xml"));
  const RawSample astronaut = face();

  RawSample no_landmarks = astronaut;
  Access::keypoints(no_landmarks) = vud::fitter::VudKeyPoints();
  RawSample huge = framed(astronaut, 0, 0, 100, 100);
  // A width of 1e30 is far beyond an int's maximum of about 2.1e9. The presence stage gets
  // getRectangle's error before it compares anything.
  Access::rrect(huge) = cv::RotatedRect({200, 200}, {1e30f, 100}, 0);
  // An original image that is a window of a larger one.
  RawSample windowed = astronaut;
  const auto window = imaget::ImageT::make(100, 100, true, false, irawimage::FORMAT_BGR, true);
  // A row of the window takes 300 bytes but rows lie 360 apart, so the matrix is not continuous.
  // The window shares ownership of the 120 x 120 buffer, which therefore outlives the temporary.
  window->bgr_data.m = cv::Mat(120, 120, CV_8UC3, cv::Scalar::all(90))(cv::Rect(0, 0, 100, 100));
  window->bgr_data.set = true;
  Access::originalImage(windowed) = window;

  const struct {
    const char* why;
    // A reference, so the samples above must live as long as the table.
    const RawSample& sample;
    uint32_t code;
    const char* text;  // how the error's text begins
  } kCases[] = {
      {"no landmarks", no_landmarks, 0x229242c5,
       "(landmarks requested from raw sample without landmarks ), error code: 0x229242c5."},
      {"a rectangle beyond the int range", huge, 0x36e1f9a4, "RawSample::getRectangle: x"},
      {"an original image that is not continuous", windowed, 0xc7de8eab,
       "Assertion 'cv_original_image.isContinuous()' failed (RawSample::getOriginalImage error: "
       "the image must be continuous ), error code: 0xc7de8eab."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The call starts with a verdict of REAL and a score of 0.25. Getting 0 and 0.25 back shows
    // that the verdict was cleared and the score was not touched.
    const Result r = throughTheInterface(*estimator, c.sample, 0.25f, Liveness::REAL);
    EXPECT_EQ(r.verdict, 0);
    EXPECT_EQ(r.score, 0.25f);
    EXPECT_EQ(r.code, c.code) << r.text;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    // Only the estimate's own wrap code ends the text.
    EXPECT_EQ(r.text.find(" wrap code: "), r.text.size() - kEnding.size()) << r.text;
    EXPECT_EQ(r.text.substr(r.text.size() - kEnding.size()), kEnding);
  }

  // The same starting score must this time be replaced, by the inner estimate's 0.6.
  const Result ok = throughTheInterface(*estimator, astronaut, 0.25f, 9);
  EXPECT_EQ(ok.code, 0u) << ok.text;
  EXPECT_EQ(ok.verdict, Liveness::REAL);
  EXPECT_EQ(ok.score, 0.6f);
}

TEST_F(CascadeLiveness, ConstructionErrors) {
  write("no_ill.xml",
        "<quality_estimator_iso_v>1</quality_estimator_iso_v>\n"
        "<qm_fne>share/quality_model/c200_0.4.bin</qm_fne>\n");
  // Both networks are named here, so the version is the one thing left to refuse.
  write("version4.xml", qualityMembers("0.4", "0.7", "4"));
  // Lets construction get past the quality estimator to the inner one. Its quality classes do not
  // matter, as no sample is judged in this test.
  write("good.xml", qualityMembers("0.25", "0.7"));
  const std::string wrong_version =
      "Error 'error creating QualityEstimator: wrong version quality_estimator_iso_v', error "
      "code: 0xa2a849fb.";
  const struct {
    const char* why;
    std::string members;
    uint32_t code;
    std::string text;
  } kCases[] = {
      {"a quality file that is not there", cascadeMembers("conf/facerec/absent.xml"), 0x6a778eb8,
       kParamsNotSpecified},
      {"no quality file named", cascadeMembers(""), 0x6a778eb8, kParamsNotSpecified},
      {"a quality file without qm_ill", cascadeMembers("conf/facerec/no_ill.xml"), 0x6a778eb8,
       kParamsNotSpecified},
      {"the quality file is built first", cascadeMembers("conf/facerec/no_ill.xml", ""), 0x6a778eb8,
       kParamsNotSpecified},
      {"quality version 4", cascadeMembers("conf/facerec/version4.xml"), 0xa2a849fb, wrong_version},
      {"then the inner estimator's checks", cascadeMembers("conf/facerec/good.xml", ""), 0xac3e46c1,
       engine_testing::configCheckText("!filepath.empty()", "liveness_2d_data", "non-empty.",
                                       "0xac3e46c1")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // cascade.xml is written anew for each case, before expectRefused constructs from the path
    // that write returns.
    expectRefused(write("cascade.xml", c.members), c.code, c.text);
  }
}

}  // namespace
}  // namespace deze::facerec::liveness_2d_cascade_test
