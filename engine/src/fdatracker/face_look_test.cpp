// The look the FDA tracker keeps of a face: plain cases on drawn faces, and
// the face clip's three people as the tracker sees them (the real ULD
// detector and face mesh on views of their photographs), which set the
// tracker's bar between one person and another.
#include "fdatracker/face_look.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_test_files.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitter_models_test.h"
#include "quality_faces.h"
#include "vud/testing/test_models.h"

namespace face_look_test {

using vud::fdatracker::FaceLook;
using vud::fdatracker::FDATracker;
using vud::fdatracker::FDATrackerWithState;
namespace qf = engine_testing::quality_faces;

std::shared_ptr<imaget::ImageT> imageOf(const cv::Mat& bgr) {
  return imaget::ImageT::makeFromMat(bgr, false, true);
}

// An oval "face" of `skin` with darker eyes on mid-grey.
cv::Mat drawnFace(const cv::Scalar& skin) {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(128));
  cv::ellipse(image, cv::RotatedRect({160, 120}, {80, 100}, 0), skin, cv::FILLED);
  for (const int x : {142, 178}) cv::circle(image, {x, 105}, 6, skin * 0.4, cv::FILLED);
  return image;
}

const cv::RotatedRect kFace({160, 120}, {80, 100}, 0);

TEST(FaceLook, NothingToCompareWithoutColourOrArea) {
  EXPECT_EQ(FaceLook::of(nullptr, kFace), nullptr);
  const cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(90));
  EXPECT_EQ(FaceLook::of(imageOf(grey), kFace), nullptr);
  const auto face = imageOf(drawnFace({60, 110, 200}));
  EXPECT_EQ(FaceLook::of(face, cv::RotatedRect({160, 120}, {0, 100}, 0)), nullptr);
  EXPECT_EQ(FaceLook::of(face, cv::RotatedRect({160, 120}, {80, 0.5f}, 0)), nullptr);
  const cv::Mat dark(240, 320, CV_8UC3, cv::Scalar::all(5));
  EXPECT_EQ(FaceLook::of(imageOf(dark), kFace), nullptr) << "no pixel lit for a hue";
  EXPECT_NE(FaceLook::of(face, kFace), nullptr);
}

TEST(FaceLook, ColoursNotBrightnessOrPlaceTellFacesApart) {
  const cv::Mat face = drawnFace({60, 110, 200});
  const auto look = FaceLook::of(imageOf(face), kFace);
  ASSERT_NE(look, nullptr);
  EXPECT_NEAR(look->distance(*look), 0, 1e-6);

  cv::Mat darker;
  face.convertTo(darker, -1, 0.6, 0);
  cv::Mat moved(face.size(), face.type(), cv::Scalar::all(128));
  face(cv::Rect(0, 0, 300, 240)).copyTo(moved(cv::Rect(20, 0, 300, 240)));
  cv::Mat turned;
  cv::warpAffine(face, turned, cv::getRotationMatrix2D({160, 120}, 25, 1), face.size(),
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(128));
  const struct {
    cv::Mat image;
    cv::RotatedRect rect;
    bool same;
    const char* why;
  } kCases[] = {
      {darker, kFace, true, "less light: hue and saturation stay"},
      {moved, cv::RotatedRect({180, 120}, {80, 100}, 0), true, "moved with its rectangle"},
      {turned, cv::RotatedRect({160, 120}, {80, 100}, -25), true,
       "turned with its rectangle's angle"},
      {drawnFace({150, 120, 90}), kFace, false, "another skin colour"},
      {face, cv::RotatedRect({60, 60}, {80, 100}, 0), false, "the grey beside the face"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto other = FaceLook::of(imageOf(c.image), c.rect);
    ASSERT_NE(other, nullptr);
    const double d = look->distance(*other);
    EXPECT_NEAR(d, other->distance(*look), 1e-9) << "symmetric";
    if (c.same) {
      EXPECT_LT(d, FDATracker::kLookChangeDistance / 2);
    } else {
      EXPECT_GT(d, FDATracker::kLookChangeDistance);
    }
  }
}

// --- The face clip's people --------------------------------------------------------

class FaceLookOfThePeople : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
    useKeyTable(engine_testing::detectorModel("keys.json"));
    uld_ = cv::Ptr<vud::UldAdapter>(
        engine_testing::makeUld(engine_testing::uldParts(engine_testing::detectorModel("uld")),
                                engine_testing::detectorLoadParams())
            .release());
    pictures_ = vud::testing::testEnvironment("VUD_FACE_MODELS");
  }

  // The look the tracker keeps of the one face of `image`: found by the
  // detector on the first frame, followed onto the second, with the agent's
  // good threshold.
  std::shared_ptr<const FaceLook> trackedLook(const cv::Mat& image) {
    FDATrackerWithState tracker(1, mesh(), false, false);
    tracker.detector = uld_;
    tracker.detection_params.max_detection_period = 1;
    tracker.params.good_threshold = 0.6f;
    tracker.process(FDATracker::Frame{imageOf(image), 0, 0});
    std::vector<std::shared_ptr<const FaceLook>> looks;
    for (const auto& state : tracker.process(FDATracker::Frame{imageOf(image), 100000000, 1}))
      if (state.frame_id == 1) looks.push_back(state.look);
    EXPECT_EQ(looks.size(), 1u);
    return looks.empty() ? nullptr : looks[0];
  }

  cv::Ptr<vud::UldAdapter> uld_;
};

// A person's look as the clip shows them is what the tracker keeps; their
// views as a camera may show them a few seconds later (other light, size,
// roll and sharpness, coded worse) stay within the tracker's bar of it,
// any other person's views lie beyond it, also in light bright enough to
// wash the skin out. A person seen again in such light may become a new
// track: a second identification, never a wrong one.
TEST_F(FaceLookOfThePeople, OnePersonWithinTheBarAnotherBeyondIt) {
  const struct {
    qf::View view;
    bool within;
    const char* name;
  } kViews[] = {
      {{}, true, "as the clip shows it"},
      {{170, 0, false, 0.75}, true, "in less light"},
      {{170, 0, false, 1.15}, true, "in more light"},
      {{120}, true, "smaller"},
      {{230}, true, "larger"},
      {{170, 8}, true, "rolled by 8 degrees"},
      {{170, 0, true}, true, "mirrored"},
      {{170, 0, false, 1, 0, 1.5}, true, "blurred"},
      {{170, 0, false, 1, 0, 0, 6, 40}, true, "noisy, JPEG at 40"},
      {{170, 0, false, 1.2, 10}, false, "in light that washes the skin out"},
  };
  std::vector<std::vector<std::shared_ptr<const FaceLook>>> looks;
  for (const qf::FacePhoto& face : qf::facePhotos()) {
    const cv::Mat photo = cv::imread(pictures_ + "/" + face.file, cv::IMREAD_COLOR);
    if (photo.empty()) GTEST_SKIP() << "no " << face.file << ": run scripts/setup.sh";
    looks.emplace_back();
    for (const auto& v : kViews) {
      SCOPED_TRACE(std::string(face.name) + " " + v.name);
      cv::RNG rng(3);
      looks.back().push_back(trackedLook(qf::render(photo, face, v.view, rng).image));
      ASSERT_NE(looks.back().back(), nullptr);
    }
  }
  double within = 0;
  double across = 1;
  for (size_t p = 0; p < looks.size(); ++p) {
    const FaceLook& kept = *looks[p][0];
    for (size_t q = 0; q < looks.size(); ++q) {
      for (size_t v = 0; v < std::size(kViews); ++v) {
        const double d = kept.distance(*looks[q][v]);
        if (p != q) {
          across = std::min(across, d);
        } else if (kViews[v].within) {
          within = std::max(within, d);
        }
      }
    }
  }
  // Measured: within 0.27, beyond 0.35.
  EXPECT_LT(within, FDATracker::kLookChangeDistance);
  EXPECT_GT(across, FDATracker::kLookChangeDistance);
  std::printf("face looks: one person within %.3f, another %.3f apart or more\n", within,
              across);
}

}  // namespace face_look_test
