/*
 * Checks the geometry, pixels and refusals of three kinds of face cut made from a RawSample, plus
 * the variant that cuts from a caller's frame. Helpers build samples directly from key points, a
 * face rectangle and an optional picture, so expected numbers can be worked out by hand. The
 * geometry tests read the matrix and size from prepareFaceCut. The pixel tests then rebuild the
 * warp with that same matrix and compare it with what the cut calls write to a counting stream.
 * The last test runs a real photograph through downscaling, cutting and saving.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample_record_decoder.h"
#include "sample/raw_sample.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cut_test {

using KP = vud::fitter::VudKeyPoints;
using Access = RawSampleTestAccess;
using Matx23 = cv::Matx<float, 2, 3>;

constexpr int kBase = RawSampleImpl::FACE_CUT_BASE;
constexpr int kFull = RawSampleImpl::FACE_CUT_FULL_FRONTAL;
constexpr int kToken = RawSampleImpl::FACE_CUT_TOKEN_FRONTAL;
// The cut matrices lead from cut positions to image positions. WARP_INVERSE_MAP makes warpAffine
// use them as they are; without it OpenCV would invert the matrix first and the expected pictures
// would be wrong.
constexpr int kWarp = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;

// Counts the writes, so that "one write" is checked, not assumed.
struct Writes : deze::stl_wraps::WrapOStream {
  // Appends rather than replaces, so bytes holds the whole output even if a call writes in several
  // pieces; count then tells the pieces apart.
  void write(const char* data, size_t size) override {
    bytes.append(data, size);
    ++count;
  }
  std::string bytes;
  int count = 0;
};

// Blurred noise from a fixed seed: the same size and type give the same pixels on each call. The
// blur keeps neighbouring pixels close, so JPEG loss and resampling cause small differences, and
// the normalisation restores the contrast that the blur flattens.
cv::Mat smoothPicture(cv::Size size, int type = CV_8UC3) {
  cv::Mat m(size, type);
  cv::RNG(84).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 6);
  cv::normalize(m, m, 0, 255, cv::NORM_MINMAX);
  return m;
}

// A set with the given points, each naming a face feature (-1: none).
KP pointSet(const std::vector<std::pair<int, cv::Point2d>>& points) {
  std::vector<KP::VudPoint> list;
  for (const auto& [feature, at] : points) {
    KP::VudPoint p;
    p.feature = feature;
    p.x = at.x;
    p.y = at.y;
    list.push_back(p);
  }
  KP set;
  set.points_source = KP::PS_UNDEFINED;
  set.setPoints(list);
  return set;
}

// The two eyes come first and carry their features; the points in more have feature -1, so they
// influence the full frontal fit by position but are never found as an eye.
KP eyesAnd(cv::Point2d left, cv::Point2d right, std::vector<cv::Point2d> more = {}) {
  std::vector<std::pair<int, cv::Point2d>> points = {{KP::FF_LEFT_EYE, left},
                                                     {KP::FF_RIGHT_EYE, right}};
  for (const auto& p : more) points.emplace_back(-1, p);
  return pointSet(points);
}

// Fills the fields through the test access, with no detection or validation on the way. Points and
// rectangle are in working image coordinates; offset and scale lead back to the source frame as
// frame = working / scale + offset, so x = 150 at scale 0.5 and offset 200 is frame x = 500.
RawSample sampleOf(RawSample::ImagePtr image, KP kp, cv::RotatedRect rrect,
                   int type = RawSampleImpl::SAMPLE_TYPE_FRONTAL, cv::Point offset = {0, 0},
                   double scale = 1) {
  RawSample s;
  Access::image(s) = std::move(image);
  Access::keypoints(s) = std::move(kp);
  Access::rrect(s) = rrect;
  Access::type(s) = static_cast<RawSampleImpl::SampleType>(type);
  Access::offset(s) = offset;
  Access::scale(s) = scale;
  return s;
}

// The image is null, which suffices for tests that go no further than prepareFaceCut. The default
// rectangle is tilted by 17 degrees to show that the base cut stays upright.
RawSample geometryOnly(KP kp, cv::RotatedRect rrect = cv::RotatedRect({200, 150}, {100, 120}, 17),
                       int type = RawSampleImpl::SAMPLE_TYPE_FRONTAL) {
  return sampleOf(nullptr, std::move(kp), rrect, type);
}

// Maps a cut position to the working image, the direction in which prepareFaceCut gives its
// matrix.
cv::Point2d apply(const Matx23& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

struct Cut {
  Matx23 m;
  cv::Size size;
};

// Calls the geometry step directly, so a refusal leaves here as a thrown rassert Error, not as the
// wrapped apiException that cutFace records.
Cut cutOf(const RawSample& s, int type) {
  Cut c;
  s.prepareFaceCut(type, c.m, c.size);
  return c;
}

// Steps 6 and 7 of the full frontal fit, written out again: eight
// constraints on (H, b), a penalty descent of at most 20 evaluations.
cv::Point2d ownFullFrontalFit(double x, double a, double t) {
  // Each row {p, q, r} demands p * h + q * b <= r. The first row, for example, says h >= 3.64 * x,
  // and the fourth h <= 1.43 * a.
  const double rows[8][3] = {
      {-1, 0, -1.82 * 2 * x}, {1, 0, 2.6 * 2 * x}, {-1, 0, -1.25 * a}, {1, 0, 1.43 * a},
      {-1, 2, -2 * t},        {1, -2, 3.333 * t},  {0, -1, 0},         {-1, 1, a}};
  // The start height is 1.34 * a, and b is half of what exceeds a. With a = 171 this gives h =
  // 229.14 and b = 29.07.
  double h = 1.34 * a, b = 0.5 * (1.34 * a - a);
  double best = 1e9;
  cv::Point2d kept(h, b);
  for (int n = 0; n < 20; ++n) {
    double cost = 0, gh = 0, gb = 0;
    for (const auto& r : rows) {
      // A positive e is the amount by which a constraint is broken. Satisfied rows add neither
      // cost nor gradient, so the descent is pulled by broken ones alone.
      const double e = r[0] * h + r[1] * b - r[2];
      if (e > 0) {
        cost += e * e;
        gh += 2 * e * r[0];
        gb += 2 * e * r[1];
      }
    }
    // Keeps the cheapest point seen, not the last one. The comparison is strict, so on equal cost
    // the earlier point stays.
    if (cost < best) {
      best = cost;
      kept = {h, b};
    }
    // Zero cost means that no constraint is broken and the gradient is zero too, so further rounds
    // would change nothing.
    if (cost == 0) break;
    h -= 0.1 * gh;
    b -= 0.1 * gb;
  }
  return kept;
}

// Compares the matrix and size with numbers worked out by hand. Two landing points per cut pin
// shift, scale and tilt, as these matrices have no shear or mirroring.
TEST(FaceCut, GeometriesMatchTheirClosedForms) {
  struct Row {
    const char* why;
    RawSample sample;
    int type;
    cv::Size size;
    // Cut positions and where they must land in the working image.
    std::vector<std::pair<cv::Point2d, cv::Point2d>> lands;
  };
  const cv::RotatedRect face({200, 150}, {100, 120}, 17);  // the angle is not used
  // The base cut adds a quarter of the face width on each side: 100 x 120 becomes 150 x 170.
  // Around the centre (200, 150) it therefore runs from (200 - 75, 150 - 85) = (125, 65) to (275,
  // 235).
  const std::vector<std::pair<cv::Point2d, cv::Point2d>> base_lands = {{{0, 0}, {125, 65}},
                                                                       {{150, 170}, {275, 235}}};
  // Sizes are rounded to the nearest integer, then raised by one if odd. A token cut is 4 eye
  // distances wide and 4/3 of that high, with the eyes at 0.375 and 0.625 of the width and 0.6 of
  // the width down. Eyes 40 apart give 160 x 213.33, so 160 x 214, with the left eye at (60, 96).
  // The landing points follow the unrounded sizes, so rounding does not move the token eyes.
  std::vector<Row> rows = {
      {"base of 100 x 120, frontal",
       geometryOnly(eyesAnd({180, 140}, {220, 140})),
       kBase,
       {150, 170},
       base_lands},
      {"base of 100 x 120, left profile",
       geometryOnly(KP(), face, RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE),
       kBase,
       {150, 170},
       base_lands},
      {"base of 100 x 120, right profile",
       geometryOnly(KP(), face, RawSampleImpl::SAMPLE_TYPE_RIGHT_PROFILE),
       kBase,
       {150, 170},
       base_lands},
      {"base of 101 x 120: 151.5 x 170.5 rounds to 152 x 171, made even",
       geometryOnly(KP(), cv::RotatedRect({200, 150}, {101, 120}, 0),
                    RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE),
       kBase,
       {152, 172},
       {{{0, 0}, {124.25, 64.75}}, {{151.5, 170.5}, {275.75, 235.25}}}},
      {"token, eyes 40 apart and level",
       geometryOnly(eyesAnd({100, 100}, {140, 100})),
       kToken,
       {160, 214},
       {{{60, 96}, {100, 100}}, {{100, 96}, {140, 100}}}},
      {"token, eyes 50 apart and tilted",
       geometryOnly(eyesAnd({100, 100}, {140, 130})),
       kToken,
       {200, 268},
       {{{75, 120}, {100, 100}}, {{125, 120}, {140, 130}}}},
      {"full, start point inside every constraint",
       geometryOnly(eyesAnd({100, 100}, {140, 100}, {{120, 190}})),
       kFull,
       {176, 230},
       {{{68, 110.07}, {100, 100}}, {{108, 110.07}, {140, 100}}}},
  };

  // A point far to the side: the start point breaks the width constraints
  // and the descent has to move (d = 40, X = 80, Y = 90).
  const double a = 1.9 * 90, t = a - 90;
  // Here a = 171 and t = 81. The start height 229.14 is below the required 3.64 * 80 = 291.2,
  // while another row caps it at 1.43 * 171 = 244.53. Both cannot hold, so the cost never reaches
  // zero, all 20 evaluations run, and the height settles near 267.9, midway between the two
  // limits.
  const cv::Point2d fit = ownFullFrontalFit(80, a, t);
  EXPECT_GT(std::abs(fit.x - 1.34 * a), 1) << "the row below must leave the start point";
  // The width is 0.77 of the fitted height. Both are rounded before the even step in the row
  // below, and the eye positions there use the rounded but not yet evened width.
  const int width = static_cast<int>(std::floor(0.77 * fit.x + 0.5));
  const int height = static_cast<int>(std::floor(fit.x + 0.5));
  // The eyes are 40 apart, so they lie 20 on either side of the middle of the cut, at the height
  // fit.y + t.
  rows.push_back(
      {"full, start point violates a constraint",
       geometryOnly(eyesAnd({100, 100}, {140, 100}, {{200, 190}})),
       kFull,
       {width + width % 2, height + height % 2},
       {{{width / 2.0 - 20, fit.y + t}, {100, 100}}, {{width / 2.0 + 20, fit.y + t}, {140, 100}}}});

  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const Cut c = cutOf(r.sample, r.type);
    EXPECT_EQ(c.size, r.size);
    for (const auto& [on_cut, on_image] : r.lands) {
      const cv::Point2d got = apply(c.m, on_cut);
      // The tolerance covers the float matrix and the rounded constants in the table, such as
      // 110.07.
      EXPECT_NEAR(got.x, on_image.x, 2e-3) << on_cut;
      EXPECT_NEAR(got.y, on_image.y, 2e-3) << on_cut;
    }
  }
}

TEST(FaceCut, GeometryRefusals) {
  struct Row {
    const char* why;
    RawSample sample;
    int type;
    uint32_t code;
    const char* text;  // null: the code is enough
  };
  const RawSample left = geometryOnly(KP(), cv::RotatedRect({200, 150}, {100, 120}, 0),
                                      RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE);
  const RawSample right = geometryOnly(KP(), cv::RotatedRect({200, 150}, {100, 120}, 0),
                                       RawSampleImpl::SAMPLE_TYPE_RIGHT_PROFILE);
  // These two sets do have points, just not the eyes, so the refusal is about a missing feature
  // and not about an empty set. With both eyes missing, the code shows which eye is checked first.
  const RawSample no_eyes = geometryOnly(pointSet({{KP::FF_NOSE, {1, 2}}, {KP::FF_CHIN, {3, 4}}}));
  const RawSample no_right =
      geometryOnly(pointSet({{KP::FF_LEFT_EYE, {1, 2}}, {KP::FF_CHIN, {3, 4}}}));
  // Both eyes are present, so this sample passes the eye checks and reaches the check on the
  // number of points, which needs at least three.
  const RawSample two = geometryOnly(eyesAnd({100, 100}, {140, 100}));
  const Row rows[] = {
      {"token on a left profile", left, kToken, 0x84f9cf1b,
       "Assertion '_type == SAMPLE_TYPE_FRONTAL' failed (Token Frontal cut supports only Frontal "
       "samples ), error code: 0x84f9cf1b."},
      {"full on a right profile", right, kFull, 0xa6cbf4e4,
       "Assertion '_type == SAMPLE_TYPE_FRONTAL' failed (Full Frontal cut supports only Frontal "
       "samples ), error code: 0xa6cbf4e4."},
      {"token without either eye: the left one first", no_eyes, kToken, 0x83167a34,
       "Assertion '_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE)' failed, error "
       "code: 0x83167a34."},
      {"full without either eye: the left one first", no_eyes, kFull, 0x9cf8f676, nullptr},
      {"token without a right eye", no_right, kToken, 0x71654c0a, nullptr},
      {"full without a right eye", no_right, kFull, 0xf5d59d5e, nullptr},
      {"full with 2 key points", two, kFull, 0x23e4ebd2,
       "Assertion 'points.size() > 2' failed, error code: 0x23e4ebd2."},
      {"cut type 3", two, 3, 0x83eaad76, "Error 'wrong cut type', error code: 0x83eaad76."},
      {"cut type -1", left, -1, 0x83eaad76, nullptr},
  };
  // Codes are compared for each row and full texts where given, so a change to an assertion's
  // condition or wording shows up here as well.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    try {
      cutOf(r.sample, r.type);
      ADD_FAILURE() << "no failure";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, r.code);
      if (r.text) {
        EXPECT_STREQ(e.what(), r.text);
      }
    }
  }
}

// The size starts at -1 and the code at 0, so a test can tell a size that was never set from a
// reported one, and success from a refusal.
struct Produced {
  Writes out;
  int width = -1;
  int height = -1;
  uint32_t code = 0;
  std::string text;
};

// Copies the code and message out of the exception before destroying it, so the result stays
// usable afterwards.
Produced cutFace(const RawSample& s, int format, int color_model, int type) {
  Produced p;
  apiException* e = nullptr;
  s.cutFaceImage(p.out, p.width, p.height, format, color_model, type, &e);
  if (e) {
    p.code = e->code;
    p.text = e->message;
  }
  apiObject_destructor(e);
  return p;
}

// The first Mat merely points into the string and assumes tightly packed rows; clone gives the
// result its own pixels, so it may outlive the Produced it came from.
cv::Mat rawImage(const Produced& p, int type) {
  return cv::Mat(p.height, p.width, type, const_cast<char*>(p.out.bytes.data())).clone();
}

// IMREAD_UNCHANGED keeps the channel count of the encoded picture, so a wrong number of channels
// is not hidden by a conversion.
cv::Mat decoded(const std::string& bytes) {
  return cv::imdecode(
      cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())),
      cv::IMREAD_UNCHANGED);
}

TEST(FaceCut, CutFaceImageWritesTheWarpOfTheWorkingImage) {
  const cv::Mat picture = smoothPicture({640, 480});
  const RawSample s = sampleOf(imaget::ImageT::makeFromMat(picture, false, true),
                               eyesAnd({300, 200}, {340, 205}, {{320, 280}}),
                               cv::RotatedRect({320, 240}, {120, 150}, 8));
  for (int type : {kBase, kFull, kToken}) {
    SCOPED_TRACE(type);
    // Matrix and size come from the code under test, so this test checks the warp, the black
    // border and the output formats; the geometry itself is checked against closed forms above.
    const Cut c = cutOf(s, type);
    cv::Mat expected;
    cv::warpAffine(picture, expected, c.m, c.size, kWarp, cv::BORDER_CONSTANT, cv::Scalar::all(0));

    // Format -1 asks for raw pixels in the given colour model: 0 is grey, 1 is RGB and 2 is BGR.
    // Formats 0 and 1 are JPEG and PNG, here called with colour model -1.
    const Produced bgr = cutFace(s, -1, 2, type);
    ASSERT_EQ(bgr.code, 0u) << bgr.text;
    EXPECT_EQ(cv::Size(bgr.width, bgr.height), c.size);
    ASSERT_EQ(bgr.out.bytes.size(), c.size.area() * 3u);
    EXPECT_EQ(bgr.out.count, 1);
    // A zero infinity norm means that not a single channel value differs.
    EXPECT_EQ(cv::norm(rawImage(bgr, CV_8UC3), expected, cv::NORM_INF), 0);

    const Produced png = cutFace(s, 1, -1, type);
    EXPECT_EQ(png.out.count, 1);
    EXPECT_EQ(cv::norm(decoded(png.out.bytes), expected, cv::NORM_INF), 0);
  }

  const Cut c = cutOf(s, kBase);
  cv::Mat expected, grey, rgb;
  cv::warpAffine(picture, expected, c.m, c.size, kWarp, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::cvtColor(expected, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(expected, rgb, cv::COLOR_BGR2RGB);
  const Produced jpeg = cutFace(s, 0, -1, kBase);
  const cv::Mat from_jpeg = decoded(jpeg.out.bytes);
  ASSERT_EQ(from_jpeg.size(), c.size);
  // JPEG loses detail, so the test bounds the mean difference per channel value at 3 levels. The
  // L1 norm sums over all channels, hence the division by pixels and by 3.
  EXPECT_LT(cv::norm(from_jpeg, expected, cv::NORM_L1) / expected.total() / 3, 3.0);
  const Produced g = cutFace(s, -1, 0, kBase);
  ASSERT_EQ(g.out.bytes.size(), c.size.area() * 1u);
  EXPECT_EQ(cv::norm(rawImage(g, CV_8UC1), grey, cv::NORM_INF), 0);
  const Produced r = cutFace(s, -1, 1, kBase);
  EXPECT_EQ(cv::norm(rawImage(r, CV_8UC3), rgb, cv::NORM_INF), 0);
}

TEST(FaceCut, CutFaceImageRefusalsWriteNothing) {
  const auto colour = imaget::ImageT::makeFromMat(smoothPicture({320, 240}), false, true);
  const auto grey = imaget::ImageT::makeFromMat(smoothPicture({320, 240}, CV_8UC1), false, true);
  const KP kp = eyesAnd({150, 100}, {180, 100}, {{165, 160}});
  const cv::RotatedRect face({165, 120}, {60, 80}, 0);
  const RawSample on_colour = sampleOf(colour, kp, face);
  const RawSample on_grey = sampleOf(grey, kp, face);
  const RawSample profile = sampleOf(colour, KP(), face, RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE);
  const RawSample empty;
  struct Row {
    const char* why;
    // A reference, so the samples above must outlive the table.
    const RawSample& sample;
    int format;
    int color_model;
    int type;
    uint32_t code;
    bool sized;  // width and height already set when the refusal comes
  };
  // Colour model and encoder format are refused after the geometry is done, so the size is already
  // reported. A refusal by the geometry, or for want of a working image, comes earlier, and cutOf
  // is not asked for a size in those rows.
  const Row rows[] = {
      {"colour model 3 on a colour sample", on_colour, -1, 3, kBase, 0x95857e9a, true},
      {"colour model 4 on a colour sample", on_colour, -1, 4, kToken, 0x95857e9a, true},
      {"colour model 1 on a grey sample", on_grey, -1, 1, kBase, 0x89a01794, true},
      {"colour model 2 on a grey sample", on_grey, -1, 2, kBase, 0x89a01794, true},
      {"colour model 3 on a grey sample", on_grey, -1, 3, kBase, 0x89a01794, true},
      {"encoder format 7", on_colour, 7, -1, kBase, 0xe76f4117, true},
      {"token cut of a profile", profile, 1, -1, kToken, 0x84f9cf1b, false},
      {"cut type 3", on_colour, 1, -1, 3, 0x83eaad76, false},
      {"no working image", empty, 1, -1, kBase, 0xd644b16a, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const Produced p = cutFace(r.sample, r.format, r.color_model, r.type);
    EXPECT_EQ(p.code, r.code) << p.text;
    // The outer call appends its own wrap code to the message, while the exception's code stays
    // that of the inner failure.
    EXPECT_NE(p.text.find("wrap code: 0x14c54d8f."), std::string::npos) << p.text;
    EXPECT_EQ(p.out.count, 0);
    if (r.sized) {
      EXPECT_EQ(cv::Size(p.width, p.height), cutOf(r.sample, r.type).size);
    }
  }
  // The grey sample does accept colour model 0, so the refusals above are due to the colour models
  // and not to the sample.
  const Produced g = cutFace(on_grey, -1, 0, kBase);
  EXPECT_EQ(g.code, 0u) << g.text;
  EXPECT_EQ(g.out.bytes.size(), cutOf(on_grey, kBase).size.area() * 1u);

  // Nowhere to report: refused before anything is cut or written.
  Writes out;
  int width = -1, height = -1;
  try {
    on_colour.cutFaceImage(out, width, height, 1, -1, kBase, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xf5c088dbu);
  }
  EXPECT_EQ(out.count, 0);
  // The width still has its starting value, which shows that the null check comes before the
  // geometry.
  EXPECT_EQ(width, -1);
}

// A 64 x 48 picture (diagonal 80): a cut may span 640 pixels.
TEST(FaceCut, CutsOfAbsurdSizeAreRefusedBeforeTheWarpAllocates) {
  const cv::Mat frame = smoothPicture({64, 48});
  const auto picture = imaget::ImageT::makeFromMat(frame, false, true);
  const KP near_eyes = eyesAnd({25, 20}, {39, 20}, {{32, 35}});
  const cv::RotatedRect face({32, 24}, {30, 36}, 0);
  struct Row {
    const char* why;
    RawSample sample;
    int type;
    uint32_t code;
  };
  // The bound here is 8 * 80 = 640. A face width of 430 gives 1.5 * 430 = 645, just over it, and
  // eyes 2000 apart give a token width of 8000. A width of 1e30 cannot be held in an int, so it is
  // refused under a different code, before sizes are compared.
  const Row rows[] = {
      {"a base cut of a 40000 x 40000 rectangle",
       sampleOf(picture, near_eyes, cv::RotatedRect({32, 24}, {40000, 40000}, 0)), kBase,
       0xa47b2c5e},
      {"a base cut just over the bound",
       sampleOf(picture, near_eyes, cv::RotatedRect({32, 24}, {430, 30}, 0)), kBase, 0xa47b2c5e},
      {"a token cut of eyes 2000 pixels apart",
       sampleOf(picture, eyesAnd({25, 20}, {2025, 20}), face), kToken, 0xa47b2c5e},
      {"a full frontal cut past a key point at y = 28672",
       sampleOf(picture, eyesAnd({25, 20}, {39, 20}, {{32, 28672}}), face), kFull, 0xa47b2c5e},
      {"a rectangle width past the int range",
       sampleOf(picture, near_eyes, cv::RotatedRect({32, 24}, {1e30f, 36}, 0)), kBase, 0x36e1f9a4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const Produced p = cutFace(r.sample, 1, -1, r.type);
    EXPECT_EQ(p.code, r.code) << p.text;
    EXPECT_EQ(p.out.count, 0);
  }
  // A 40000 x 40000 face gives 1.5 * 40000 = 60000 wide and 40000 + 20000 = 60000 high, the size
  // named in the text. The whole message is compared, so it also changes with the SDK version.
  const Produced refused = cutFace(rows[0].sample, 1, -1, kBase);
  EXPECT_EQ(refused.text,
            "Assertion 'size.width > 0 && size.height > 0 && size.width <= bound && size.height "
            "<= bound' failed (RawSample: a face cut of 60000x60000 exceeds 16384 pixels or 8 "
            "diagonals of 64x48 ), error code: 0xa47b2c5e. wrap code: 0x14c54d8f. sdk version: "
            "3.22.2.");
  // The largest base cut within the bound is made.
  EXPECT_EQ(
      cutFace(sampleOf(picture, near_eyes, cv::RotatedRect({32, 24}, {426, 30}, 0)), 1, -1, kBase)
          .code,
      0u);

  // From the caller's frame a cut grows by 1 / scale: at 1/1024 a face cut
  // of the working image is far beyond the frame.
  const RawSample tiny =
      sampleOf(picture, near_eyes, face, RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0}, 1.0 / 1024);
  Writes out;
  apiException* e = nullptr;
  // The base cut of a 30 x 36 face is 45 x 51 before rounding; multiplied by 1024 it would span
  // more than 46000 pixels each way, against a bound of 640 for this frame.
  tiny.cutFaceImage2(frame.data, 64, 48, irawimage::FORMAT_BGR, false, -1, -1, -1, -1, out, 1,
                     kBase, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa47b2c5eu) << e->message;
  EXPECT_EQ(out.count, 0);
  apiObject_destructor(e);
}

// The small sample is a half-size crop of the frame, and the full one describes the same face on
// the frame itself. Cutting the frame through the small sample must give twice the small cut's
// size and the pixels of the original frame.
TEST(FaceCut, CutFaceImage2CutsTheCallersFrameAtItsResolution) {
  const cv::Mat frame = smoothPicture({1280, 960});
  cv::Mat working;
  cv::resize(frame(cv::Rect(200, 100, 800, 600)), working, {400, 300}, 0, 0, cv::INTER_AREA);
  const RawSample full = sampleOf(imaget::ImageT::makeFromMat(frame, false, true),
                                  eyesAnd({500, 300}, {580, 300}, {{540, 420}}),
                                  cv::RotatedRect({540, 340}, {100, 120}, 0));
  // Points and rectangle are those of the full sample carried over by (frame - offset) * scale:
  // the left eye (500, 300) becomes ((500 - 200) / 2, (300 - 100) / 2) = (150, 100).
  const RawSample small = sampleOf(imaget::ImageT::makeFromMat(working, false, true),
                                   eyesAnd({150, 100}, {190, 100}, {{170, 160}}),
                                   cv::RotatedRect({170, 120}, {50, 60}, 0),
                                   RawSampleImpl::SAMPLE_TYPE_FRONTAL, {200, 100}, 0.5);
  // The same frame as a window of a larger buffer.
  cv::Mat larger = smoothPicture({1300, 1000});
  frame.copyTo(larger(cv::Rect(20, 30, 1280, 960)));

  for (int type : {kBase, kFull, kToken}) {
    SCOPED_TRACE(type);
    const cv::Mat cut_small = decoded(cutFace(small, 1, -1, type).out.bytes);
    Writes out;
    apiException* e = nullptr;
    // The false flag goes with four values of -1: the buffer is the frame itself. The windowed
    // call further down passes true, the window's corner and the size of the whole buffer instead.
    small.cutFaceImage2(frame.data, 1280, 960, irawimage::FORMAT_BGR, false, -1, -1, -1, -1, out, 1,
                        type, &e);
    ASSERT_EQ(e, nullptr) << e->message;
    EXPECT_EQ(out.count, 1);
    const cv::Mat cut_big = decoded(out.bytes);
    ASSERT_EQ(cut_big.size(), cut_small.size() * 2);

    // At the matching place: the small cut's matrix with its shift taken
    // back to the frame.
    Matx23 m = cutOf(small, type).m;
    // A position q in the big cut is q / 2 in the small one, and the working image is half the
    // frame's size. The two factors cancel in the linear part, so just the shift is doubled and
    // moved by the crop offset.
    m(0, 2) = m(0, 2) * 2 + 200;
    m(1, 2) = m(1, 2) * 2 + 100;
    cv::Mat expected;
    cv::warpAffine(frame, expected, m, cut_big.size(), kWarp, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    EXPECT_EQ(cv::norm(cut_big, expected, cv::NORM_INF), 0);

    // Much the same picture as a cut of a sample that was never downscaled.
    const cv::Mat cut_full = decoded(cutFace(full, 1, -1, type).out.bytes);
    // The small size is rounded to even before it is doubled, so the two can differ slightly. For
    // the base cut, 75 x 85 becomes 76 x 86 and then 152 x 172, against 150 x 170 from the full
    // sample.
    EXPECT_LE(std::abs(cut_full.cols - cut_big.cols), 2);
    EXPECT_LE(std::abs(cut_full.rows - cut_big.rows), 2);
    const cv::Rect common(0, 0, std::min(cut_full.cols, cut_big.cols),
                          std::min(cut_full.rows, cut_big.rows));
    EXPECT_LT(cv::norm(cut_full(common), cut_big(common), cv::NORM_L1) / common.area() / 3, 3.0);

    Writes windowed;
    small.cutFaceImage2(larger.data, 1280, 960, irawimage::FORMAT_BGR, true, 20, 30, 1300, 1000,
                        windowed, 1, type, &e);
    ASSERT_EQ(e, nullptr) << e->message;
    // Identical bytes show that rows are read with the stride of the larger buffer and from the
    // window's corner.
    EXPECT_EQ(windowed.bytes, out.bytes);
  }

  Writes out;
  apiException* e = nullptr;
  small.cutFaceImage2(frame.data, 1280, 960, irawimage::FORMAT_BGR, false, -1, -1, -1, -1, out, 1,
                      3, &e);
  ASSERT_NE(e, nullptr);
  // The geometry's code is the same as through cutFaceImage; the wrap code in the message tells
  // which of the two calls failed.
  EXPECT_EQ(e->code, 0x83eaad76u);
  EXPECT_NE(e->message.find("wrap code: 0x9892118f."), std::string::npos) << e->message;
  EXPECT_EQ(out.count, 0);
  apiObject_destructor(e);
}


TEST(FaceCut, AstronautFaceInTheTokenCuts) {
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(picture.empty()) << "run scripts/setup.sh";
  // Eye centres, nose tip and mouth corners measured by hand; the other FDA
  // points repeat their nearest measured neighbour.
  const cv::Point2f le(203, 101), re(246, 103), nose(225, 126), ml(204, 141), mr(245, 141);
  // The list carries no labels, so the place of a point in it decides what it stands for; the
  // order must not change.
  const std::vector<cv::Point2f> fda = {le, le, le,   re,   re,   re, le, le,   le, re, re,
                                        re, ml, nose, nose, nose, mr, ml, nose, mr, ml};
  // Starts as true, so the check below passes only if makeRawSample clears it.
  bool rejected = true;
  const RawSample full = RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(picture, false, true),
      vud::fitter::constructFdaKeyPoints(fda, {}), cv::RotatedRect({225, 118}, {84, 100}, 2), 3,
      RawSampleImpl::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f, KP(), -1);
  ASSERT_FALSE(rejected);
  RawSample s = full.downscaleToPreferredSize();
  ASSERT_GT(Access::offset(s).x, 0);  // eyes 43 apart: cropped, not scaled
  const double scale = Access::scale(s);

  // The cut's frame from the corners it reports on the picture.
  apiException* e = nullptr;
  float corners[8];
  // The corners are x, y pairs: the first is the cut's origin, the second the end of its left side
  // and the fourth the end of its top side. They mark the first and last pixels, so a side of n
  // pixels spans n - 1 steps, hence the divisions below.
  s.getFaceCutRectangle(kToken, corners, &e);
  ASSERT_EQ(e, nullptr) << e->message;
  const cv::Size size = cutOf(s, kToken).size;
  const cv::Point2d origin(corners[0], corners[1]);
  const cv::Point2d along_x = (cv::Point2d(corners[6], corners[7]) - origin) / (size.width - 1);
  const cv::Point2d along_y = (cv::Point2d(corners[2], corners[3]) - origin) / (size.height - 1);
  const auto toCut = [&](cv::Point2d p) {  // the inverse of the corners' matrix
    const cv::Point2d d = p - origin;
    // Cramer's rule for p = origin + u * along_x + v * along_y; the determinant is not zero
    // because the two axes are perpendicular.
    const double det = along_x.x * along_y.y - along_x.y * along_y.x;
    return cv::Point2d((d.x * along_y.y - d.y * along_y.x) / det,
                       (along_x.x * d.y - along_x.y * d.x) / det);
  };
  // The eyes are about 43.05 pixels apart, so at scale 1 this is about 172.2, which puts the eyes
  // near x = 64.6 and x = 107.6 at y = 103.3.
  const double s4 = 4 * cv::norm(le - re) * scale;  // the token cut's width before rounding
  for (const auto& [eye, x_share] : {std::pair{le, 0.375}, std::pair{re, 0.625}}) {
    const cv::Point2d at = toCut(eye);
    EXPECT_NEAR(at.x, x_share * s4, 2);
    EXPECT_NEAR(at.y, 0.6 * s4, 2);
  }

  // The working-image cut and the cut from the full picture show the same face.
  const cv::Mat from_working = decoded(cutFace(s, 1, -1, kToken).out.bytes);
  Writes out;
  s.cutFaceImage2(picture.data, picture.cols, picture.rows, irawimage::FORMAT_BGR, false, -1, -1,
                  -1, -1, out, 1, kToken, &e);
  ASSERT_EQ(e, nullptr) << e->message;
  const cv::Mat from_picture = decoded(out.bytes);
  ASSERT_EQ(from_picture.size(), from_working.size());
  EXPECT_LT(cv::norm(from_working, from_picture, cv::NORM_L1) / from_working.total() / 3, 3.0);
  // Eyes darker than the skin between them.
  cv::Mat grey;
  cv::cvtColor(from_picture, grey, cv::COLOR_BGR2GRAY);
  const auto at = [&](double x, double y) {
    return grey.at<uint8_t>(cv::Point(cvRound(x), cvRound(y)));
  };
  EXPECT_LT(at(0.375 * s4, 0.6 * s4), at(0.5 * s4, 0.6 * s4));
  EXPECT_LT(at(0.625 * s4, 0.6 * s4), at(0.5 * s4, 0.6 * s4));

  // The saved record, read by the Python reader, holds the same rectangle.
  std::ostringstream os;
  deze::stl_wraps::WrapOStreamImpl record(os);
  s.save(record, -1, true, 0, 0, 1, &e);
  ASSERT_EQ(e, nullptr) << e->message;
  const nlohmann::json j = decodeSampleRecord(os.str());
  ASSERT_FALSE(j.contains("error")) << j.dump();
  // The stored rectangle is centre x, centre y, width, height and an angle in degrees, which is
  // converted to radians below.
  const double cx = j["rrect"][0], cy = j["rrect"][1], w = j["rrect"][2], h = j["rrect"][3],
               angle = j["rrect"][4];
  const double c = std::cos(angle * CV_PI / 180), sn = std::sin(angle * CV_PI / 180);
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  // Walks the four corners as signed halves of width and height, turns each by the angle and
  // collects the upright box around them.
  for (const auto& [u, v] :
       {std::pair{-0.5, -0.5}, std::pair{-0.5, 0.5}, std::pair{0.5, 0.5}, std::pair{0.5, -0.5}}) {
    const double x = cx + u * w * c - v * h * sn, y = cy + u * w * sn + v * h * c;
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
  int rx, ry, rw, rh;
  s.getRectangle(rx, ry, rw, rh, &e);
  // getRectangle rounds the box outwards and counts both end pixels: a span from 10.3 to 20.6
  // starts at 10 and is 21 - 10 + 1 = 12 wide.
  EXPECT_EQ(rx, static_cast<int>(std::floor(x0)));
  EXPECT_EQ(ry, static_cast<int>(std::floor(y0)));
  EXPECT_EQ(rw, static_cast<int>(std::ceil(x1) - std::floor(x0) + 1));
  EXPECT_EQ(rh, static_cast<int>(std::ceil(y1) - std::floor(y0) + 1));
}

}  // namespace deze::facerec::cut_test
