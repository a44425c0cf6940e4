/*
 * Checks how a detection becomes a sample over the full frame, and how that sample is cropped and
 * scaled to the preferred face size. The main path passes a detection through makeRawSample and
 * then downscaleToPreferredSize, and compares offset, scale, pixels and coordinates with values
 * worked out by hand. Where makeRawSample would turn the input away, the fields are written
 * directly through the test access class, so that the checks inside the downscaling are reached.
 * Refusals are compared by their numeric codes, and some by the complete message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::make_test {

using KP = vud::fitter::VudKeyPoints;
using Access = RawSampleTestAccess;

cv::Mat noise(cv::Size size, int type = CV_8UC3) {
  cv::Mat m(size, type);
  // The fixed seed gives the same pixels on every run for a given size and type. The upper bound
  // is exclusive, so bytes cover 0 to 255.
  cv::RNG(84).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

KP eyes(cv::Point2f left, cv::Point2f right) {
  return vud::fitter::constructEyesKeyPoints(left, right);
}

// A set with points only for the given features.
KP featuresOnly(std::initializer_list<int> features) {
  std::vector<KP::VudPoint> points;
  for (int f : features) {
    KP::VudPoint p;
    p.feature = f;
    p.x = 100 + 10 * f;
    p.y = 100;
    points.push_back(p);
  }
  KP set;
  set.points_source = KP::PS_UNDEFINED;
  set.setPoints(points);
  return set;
}

struct Detection {
  RawSample::ImagePtr image;
  KP keypoints;
  cv::RotatedRect rrect;
  int type = RawSampleImpl::SAMPLE_TYPE_FRONTAL;
};

// The id 21 and the face visibility 0.5 are looked for again after downscaling, to see that such
// fields are carried over. The iris set is empty, so moving it into the crop has no points to
// move.
RawSample make(const Detection& d, bool& rejected) {
  return RawSample::makeRawSample(d.image, d.keypoints, d.rrect, 21, d.type, {1, 2, 3}, rejected,
                                  0.75f, KP(), 0.5f);
}

// The same detection as a sample over the whole frame, whatever the rule says.
RawSample wholeFrame(const Detection& d) {
  // The offset and scale keep their defaults, (0, 0) and 1, so downscaling takes the sample for
  // one not yet cropped. The frame is shared rather than cloned, and none of makeRawSample's
  // checks run on this path.
  RawSample s;
  Access::image(s) = d.image;
  Access::keypoints(s) = d.keypoints;
  Access::rrect(s) = d.rrect;
  Access::type(s) = static_cast<RawSampleImpl::SampleType>(d.type);
  return s;
}

// Turns a refusal into its code, so that cases can be kept in tables. 0 means that nothing was
// thrown, and text is then left as it was; an exception of another type passes through and fails
// the test.
uint32_t codeOf(const std::function<void()>& run, std::string* text = nullptr) {
  try {
    run();
  } catch (const vud::utils::rassert::Error& e) {
    if (text) *text = e.what();
    return e.code;
  }
  return 0;
}

TEST(RawSampleMake, KeepsTheDetectionOverAClonedFrame) {
  const cv::Mat frame = noise({640, 480});
  // The pixels go through a buffer of 640 * 480 * 3 bytes that the test owns, so that it can wipe
  // them once the sample is made. The comparison with frame then shows that the sample holds its
  // own copy.
  std::vector<uint8_t> buffer(frame.data, frame.data + frame.total() * 3);
  const auto borrowed = imaget::ImageT::makeFromIRawImage_no_crop(
      buffer.data(), 640, 480, irawimage::FORMAT_BGR, true, "test");
  KP iris = vud::fitter::constructIrisKeyPoints(std::vector<cv::Point2f>(40, {310, 205}), {});
  bool rejected = true;
  RawSample s = RawSample::makeRawSample(
      borrowed, eyes({300, 200}, {340, 200}), cv::RotatedRect({320, 230}, {80, 100}, 5), 21,
      RawSampleImpl::SAMPLE_TYPE_FRONTAL, {1, 2, 3}, rejected, 0.75f, iris, 0.5f);
  ASSERT_FALSE(rejected);
  std::fill(buffer.begin(), buffer.end(), 0);  // the caller reuses its buffer

  EXPECT_EQ(cv::norm(s.getImage()->getOriginal(), frame, cv::NORM_INF), 0);
  EXPECT_EQ(s.getID(), 21);
  EXPECT_EQ(s.getType(), RawSampleImpl::SAMPLE_TYPE_FRONTAL);
  EXPECT_EQ(s.getAngles().pitch, 2);
  EXPECT_EQ(Access::score(s), 0.75f);
  EXPECT_EQ(Access::faceVisibility(s), 0.5f);
  EXPECT_EQ(Access::offset(s), cv::Point(0, 0));
  EXPECT_EQ(Access::scale(s), 1);
  EXPECT_EQ(s.getRRect().center, cv::Point2f(320, 230));
  EXPECT_EQ(s.getRRect().angle, 5);
  EXPECT_EQ(s.getKeypoints().getAllCvPoints(), eyes({300, 200}, {340, 200}).getAllCvPoints());
  EXPECT_EQ(s.getIrisKeypoints().points.size(), 40u);
  EXPECT_EQ(s.getFrameID(), 0);
  EXPECT_FALSE(Access::originalImage(s));
  EXPECT_EQ(s.getOriginalSize(), std::make_pair(int64_t{640}, int64_t{480}));
}

TEST(RawSampleMake, DownscalingCropsAndScalesByTheFaceSize) {
  struct Case {
    const char* why;
    cv::Size frame;
    int type;
    KP keypoints;
    cv::RotatedRect rrect;
    // The cut on the frame, both ends included. For the square turned by 45 degrees the corners
    // reach 70.71 from the centre, so the box is 429..571 in x; with t = 40 the margin is 100,
    // giving 329..671, or 343 columns.
    cv::Rect crop;
    // At most 1: eyes 220 apart give 0.5, but eyes 80 apart would give 110 / 80, which is cut to
    // 1, so small faces are not enlarged.
    double scale;
    cv::Size image;
  };
  // The box around points and corners is widened by 2.5 face sizes and clamped to the frame. In
  // the first case the rectangle spans x 760..1060 and y 470..830; with margin 550 that becomes
  // 210..1610 and -80..1380, the top clamped to 0. This makes 1401 by 1381, and half of it, 700.5
  // by 690.5, is stored as 701 by 691.
  const Case cases[] = {
      {"eyes 220 apart: scale 0.5, margin 550, clamped at the top",
       {2000, 1500},
       RawSampleImpl::SAMPLE_TYPE_FRONTAL,
       eyes({800, 600}, {1020, 600}),
       cv::RotatedRect({910, 650}, {300, 360}, 0),
       {210, 0, 1401, 1381},
       0.5,
       {701, 691}},
      {"eyes 80 apart: scale 1, still cropped",
       {640, 480},
       RawSampleImpl::SAMPLE_TYPE_FRONTAL,
       eyes({300, 200}, {380, 200}),
       cv::RotatedRect({340, 230}, {100, 120}, 0),
       {90, 0, 501, 480},
       1,
       {501, 480}},
      {"left profile 150 wide: t = 60, margin 150",
       {1000, 800},
       RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE,
       KP(),
       cv::RotatedRect({500, 400}, {150, 180}, 0),
       {275, 160, 451, 481},
       1,
       {451, 481}},
      {"the rectangle's corners are taken with its angle",
       {1000, 800},
       RawSampleImpl::SAMPLE_TYPE_RIGHT_PROFILE,
       KP(),
       cv::RotatedRect({500, 400}, {100, 100}, 45),
       {329, 229, 343, 343},
       1,
       {343, 343}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const cv::Mat frame = noise(c.frame);
    bool rejected = true;
    const RawSample full = make(
        {imaget::ImageT::makeFromMat(frame, false, true), c.keypoints, c.rrect, c.type}, rejected);
    ASSERT_FALSE(rejected);
    RawSample small = full.downscaleToPreferredSize();
    EXPECT_EQ(Access::offset(small), c.crop.tl());
    EXPECT_EQ(Access::scale(small), c.scale);
    ASSERT_TRUE(Access::originalSize(small));
    EXPECT_EQ(Access::originalSize(small)->first, c.frame.width);
    EXPECT_EQ(Access::originalSize(small)->second, c.frame.height);
    cv::Mat expected;
    cv::resize(frame(c.crop), expected, c.image, 0, 0, cv::INTER_AREA);
    const cv::Mat got = small.getImage()->getOriginal();
    // The sizes have to agree before cv::norm, which refuses matrices of different sizes.
    ASSERT_EQ(got.size(), c.image);
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);

    // The points moved into the crop map back onto the frame.
    const cv::RotatedRect back = small.getRRectOnOriginal();
    EXPECT_NEAR(back.center.x, c.rrect.center.x, 1e-3);
    EXPECT_NEAR(back.center.y, c.rrect.center.y, 1e-3);
    EXPECT_NEAR(back.size.width, c.rrect.size.width, 1e-3);
    EXPECT_EQ(back.angle, c.rrect.angle);
    if (c.type == RawSampleImpl::SAMPLE_TYPE_FRONTAL) {
      const KP on = small.getKeypointsOnOriginal();
      const std::vector<cv::Point2d> expected_points = c.keypoints.getAllCvPoints();
      for (size_t i = 0; i < expected_points.size(); ++i) {
        EXPECT_NEAR(on.points[i].x, expected_points[i].x, 1e-9);
        EXPECT_NEAR(on.points[i].y, expected_points[i].y, 1e-9);
      }
      EXPECT_EQ(Access::keypoints(small).points_source, c.keypoints.points_source);
    }
    EXPECT_EQ(small.getID(), 21);
    EXPECT_EQ(Access::faceVisibility(small), 0.5f);
  }
}

TEST(RawSampleMake, AFaceAtTheCornerIsRejectedWhenItsCropIsTooSmall) {
  // A profile 5 wide: t = 2, margin 5. Centre 1.5: the clamped box spans
  // columns 0..9 (x1 − x0 = 9); centre 2.5: columns 0..10.
  const auto frame = imaget::ImageT::makeFromMat(noise({640, 480}), false, true);
  const Detection tiny{frame, KP(), cv::RotatedRect({1.5f, 1.5f}, {5, 5}, 0),
                       RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE};
  bool rejected = false;
  RawSample none = make(tiny, rejected);
  EXPECT_TRUE(rejected);
  EXPECT_FALSE(Access::image(none));
  EXPECT_EQ(none.getRRect().size, cv::Size2f(0, 0));

  std::string text;
  // Built around makeRawSample's rejection, the same detection fails inside the downscaling
  // instead, where a crop that is too small is an error and not a flag.
  EXPECT_EQ(codeOf([&] { wholeFrame(tiny).downscaleToPreferredSize(); }, &text), 0xf62d47e4u);
  EXPECT_EQ(
      text,
      "Assertion '!downscale_params.fail_low_size' failed (RawSample::downscaleToPreferredSize "
      "error: the resulting image is too small ), error code: 0xf62d47e4.");

  apiException* e = nullptr;
  // The pointer overload returns null and hands over an apiException. The inner code stays in its
  // code field, while the overload's own code is looked for in the message.
  EXPECT_EQ(wholeFrame(tiny).downscaleToPreferredSize(&e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf62d47e4u);
  EXPECT_NE(e->message.find("wrap code: 0x948a78f8."), std::string::npos) << e->message;
  apiObject_destructor(e);

  const Detection just{frame, KP(), cv::RotatedRect({2.5f, 2.5f}, {5, 5}, 0),
                       RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE};
  RawSample kept = make(just, rejected);
  EXPECT_FALSE(rejected);
  EXPECT_EQ(Access::image(kept)->cols, 640);
  std::unique_ptr<RawSampleImpl> small(kept.downscaleToPreferredSize(&e));
  ASSERT_EQ(e, nullptr) << e->message;
  EXPECT_EQ(RawSample::cast(*small).getImage()->cols, 11);
  EXPECT_EQ(RawSample::cast(*small).getImage()->rows, 11);
}

TEST(RawSampleMake, OnNv21TheCropIsEvenAndStaysNv21) {
  const cv::Mat planes = noise({640, 720}, CV_8UC1);  // 480 luma rows and 240 chroma rows
  const auto frame = imaget::ImageT::makeFromIRawImage_no_crop(
      planes.data, 640, 480, irawimage::FORMAT_YUV_NV21, true, "test");
  bool rejected = true;
  // Box 290..352 × 195..267, margin 100: 190..452 × 95..367 before evening.
  const RawSample full = make(
      {frame, eyes({301, 201}, {341, 201}), cv::RotatedRect({321, 231}, {61, 71}, 0)}, rejected);
  ASSERT_FALSE(rejected);
  RawSample small = full.downscaleToPreferredSize();
  // Evening moves y0 from 95 to 94 and leaves x0 at 190. The ends become odd: x1 = 452 + 0 - 1 =
  // 451 and y1 = 367 + 1 - 1 = 367, so the sides are 262 and 274, both even.
  EXPECT_EQ(Access::offset(small), cv::Point(190, 94));
  const auto image = small.getImage();
  EXPECT_EQ(image->original_format, irawimage::FORMAT_YUV_NV21);
  EXPECT_EQ(image->cols, 262);
  EXPECT_EQ(image->rows, 274);
  // The first 274 rows are luma and match a direct cut of the luma plane at scale 1; the chroma
  // rows below them are not compared here.
  EXPECT_EQ(cv::norm(image->getOriginal().rowRange(0, 274), planes(cv::Rect(190, 94, 262, 274)),
                     cv::NORM_INF),
            0);
}

TEST(RawSampleMake, ASampleIsDownscaledOnce) {
  const auto frame = imaget::ImageT::makeFromMat(noise({2000, 1500}), false, true);
  bool rejected = true;
  RawSample full = make(
      {frame, eyes({800, 600}, {1020, 600}), cv::RotatedRect({910, 650}, {300, 360}, 0)}, rejected);
  Access::originalImage(full) = frame;
  RawSample once = full.downscaleToPreferredSize();
  EXPECT_FALSE(Access::originalImage(once));
  // Planted again because the early return for an already scaled sample has to drop it too.
  Access::originalImage(once) = frame;
  RawSample twice = once.downscaleToPreferredSize();
  // With scale 0.5 the second call returns a copy of the sample before any cropping, so both hold
  // the very same picture object.
  EXPECT_EQ(twice.getImage().get(), once.getImage().get());
  EXPECT_EQ(Access::offset(twice), Access::offset(once));
  EXPECT_EQ(Access::scale(twice), Access::scale(once));
  EXPECT_EQ(Access::originalSize(twice), Access::originalSize(once));
  EXPECT_EQ(twice.getKeypoints().getAllCvPoints(), once.getKeypoints().getAllCvPoints());
  EXPECT_EQ(twice.getRRect().center, once.getRRect().center);
  EXPECT_FALSE(Access::originalImage(twice));

  // A crop that started at (0, 0) with scale 1 looks undownscaled: the rule
  // runs again, on the crop, and the size of the frame stays.
  RawSample corner = make({frame, KP(), cv::RotatedRect({2.5f, 2.5f}, {5, 5}, 0),
                           RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE},
                          rejected);
  RawSample first = corner.downscaleToPreferredSize();
  EXPECT_EQ(Access::originalSize(first), std::make_pair(int64_t{2000}, int64_t{1500}));
  // On the 11 x 11 picture the clamped box is 0..10 again, which still clears the size check.
  RawSample again = first.downscaleToPreferredSize();
  EXPECT_EQ(Access::offset(again), cv::Point(0, 0));
  EXPECT_EQ(Access::originalSize(again), std::make_pair(int64_t{2000}, int64_t{1500}));
}

// The size of the picture a sample's coordinates are on, which a sample
// knows unless its record brought its own image.
TEST(RawSampleMake, TheOriginalSizeIsThatOfThePictureTheSampleCameFrom) {
  using Size = std::optional<std::pair<int64_t, int64_t>>;
  const auto frame = imaget::ImageT::makeFromMat(noise({640, 480}), false, true);
  bool rejected = true;
  const RawSample made = make(
      {frame, eyes({300, 200}, {380, 200}), cv::RotatedRect({340, 230}, {100, 120}, 0)}, rejected);
  ASSERT_FALSE(rejected);
  RawSample small = made.downscaleToPreferredSize();
  // Makes sure that the sample really is a crop, 501 wide, so that the 640 expected below cannot
  // come from its own picture.
  ASSERT_EQ(Access::offset(small), cv::Point(90, 0));
  RawSample shown = made;
  shown.setOriginalImage(imaget::ImageT::makeFromMat(noise({700, 500}), false, true));

  // Saves and loads back in one step. When the record is written without the picture, the sample's
  // own picture is supplied at load; otherwise null is passed and the record's picture is used.
  const auto reloaded = [](const RawSample& s, bool with_image) {
    std::ostringstream os;
    deze::stl_wraps::WrapOStreamImpl out(os);
    apiException* e = nullptr;
    s.save(out, 1, !with_image, 0, 0, 1, &e);
    EXPECT_EQ(e, nullptr);
    apiObject_destructor(e);
    std::istringstream is(os.str());
    deze::stl_wraps::WrapIStreamImpl in(is);
    return RawSample::load(in, with_image ? nullptr : s.getImage(), 0, 0, 1);
  };

  // A record with its own picture does not tell the size of the frame behind it, so the result is
  // empty even for a sample that covered the frame in full.
  const struct {
    const char* why;
    RawSample sample;
    Size size;
  } kCases[] = {
      {"made from a frame", made, std::make_pair(int64_t{640}, int64_t{480})},
      {"downscaled: the frame's, not the crop's", small,
       std::make_pair(int64_t{640}, int64_t{480})},
      {"an original image given: its size", shown, std::make_pair(int64_t{700}, int64_t{500})},
      {"loaded without image onto the frame", reloaded(made, false),
       std::make_pair(int64_t{640}, int64_t{480})},
      {"loaded with its image: the record does not say", reloaded(made, true), std::nullopt},
      {"a downscaled one loaded with its crop", reloaded(small, true), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.sample.getOriginalSize(), c.size);
  }
}

TEST(RawSampleMake, RefusalsOfMalformedDetectionsAndMappings) {
  const auto frame = imaget::ImageT::makeFromMat(noise({640, 480}), false, true);
  const cv::RotatedRect face({320, 240}, {80, 100}, 0);
  const auto detection = [&](RawSample::ImagePtr image, KP kp, int type) {
    return [=] {
      bool rejected = false;
      make({image, kp, face, type}, rejected);
    };
  };
  // Builds a sample with a mapping that downscaling must refuse. A negative offset or a scale
  // above 1 gets past the early return, which looks for a scale below 1 or an offset above 0, and
  // meets the assertions behind it.
  const auto mapped = [&](cv::Point offset, double scale) {
    return [=] {
      RawSample s = wholeFrame({frame, KP(), face, RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE});
      Access::offset(s) = offset;
      Access::scale(s) = scale;
      s.downscaleToPreferredSize();
    };
  };
  const auto front = RawSampleImpl::SAMPLE_TYPE_FRONTAL;
  const auto left = RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE;
  struct Case {
    const char* why;
    std::function<void()> run;
    uint32_t code;
  };
  // The checks run in a fixed order: image, type, then key points. Type 3 with an empty set
  // therefore reports the type, and a frontal set without feature 10 or 11 reports the left or the
  // right eye. Profiles must come with no key points at all.
  const Case cases[] = {
      {"no image", detection(nullptr, KP(), left), 0x658a917a},
      {"type 3", detection(frame, KP(), 3), 0x2abd4848},
      {"frontal without points", detection(frame, KP(), front), 0xbcdb45ce},
      {"frontal without a left eye", detection(frame, featuresOnly({11, 12}), front), 0xfa5ac433},
      {"frontal without a right eye", detection(frame, featuresOnly({10, 12}), front), 0xab3184bf},
      {"left profile with key points", detection(frame, featuresOnly({10, 11}), left), 0x23d44664},
      {"scale 1, offset (-3, 0)", mapped({-3, 0}, 1), 0xffdb492e},
      {"scale 2", mapped({0, 0}, 2), 0xbe001f7a},
      {"scale 1, offset (0, -1)", mapped({0, -1}, 1), 0x3aa0fe5c},
      {"downscaling a sample without image", [] { RawSample().downscaleToPreferredSize(); },
       0xda1941b6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(codeOf(c.run), c.code);
  }
  // The message quotes the asserted expression from the source, with the line break inside it
  // reduced to one space. Rewriting the condition changes these texts, even if the code stays the
  // same.
  std::string text;
  codeOf(detection(frame, featuresOnly({10, 11}), left), &text);
  EXPECT_EQ(text, "Assertion 'keypoints.empty()' failed, error code: 0x23d44664.");
  codeOf(detection(frame, KP(), 3), &text);
  EXPECT_EQ(text,
            "Assertion 'type == RawSample::SAMPLE_TYPE_FRONTAL || type == "
            "RawSample::SAMPLE_TYPE_LEFT_PROFILE || type == RawSample::SAMPLE_TYPE_RIGHT_PROFILE' "
            "failed, error code: 0x2abd4848.");
}

}  // namespace deze::facerec::make_test
