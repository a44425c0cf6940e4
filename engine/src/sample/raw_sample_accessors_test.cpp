/*
 * Checks the read operations of RawSample and its Context form against values worked out
 * separately in the tests. Samples are mostly put together by hand: frontal() writes the members
 * through RawSampleTestAccess and leftProfile() derives from it, so a test can choose offset,
 * scale and points freely. Calls then usually go through run(), which turns a reported exception
 * into a plain code and text, while Floats records what a points callback received. Failure tests
 * compare exact codes, since a code tells which check refused the call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/data/context.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::accessors_test {

using KP = vud::fitter::VudKeyPoints;
using Access = RawSampleTestAccess;
using vud::data::context::v2::Context;

// The seed is fixed, so the same size gives the same pixels on each call. The upper bound of 256
// is exclusive.
cv::Mat picture(cv::Size size) {
  cv::Mat m(size, CV_8UC3);
  cv::RNG(84).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// FDA points of a face around (320, 240); point 7 is the left eye, 10 the right.
std::vector<cv::Point2f> fdaPoints() {
  std::vector<cv::Point2f> p;
  // Each point gets its own place, so a mix-up of indices shows: point 7 is at (308, 221) and
  // point 10 at (320, 230).
  for (int i = 0; i < 21; ++i) p.emplace_back(280.f + 4 * i, 200.f + 3 * i);
  return p;
}

// Builds a sample without running a detector. By default the working image is its own original;
// other offsets and scales change only the mapping, since points and rectangle are stored in
// working coordinates either way. The type is left as RawSample sets it, and the tests rely on
// that being frontal.
RawSample frontal(cv::Size image = {640, 480}, cv::Point offset = {0, 0}, double scale = 1) {
  RawSample s;
  Access::image(s) = imaget::ImageT::makeFromMat(picture(image), false, true);
  Access::keypoints(s) = vud::fitter::constructFdaKeyPoints(fdaPoints(), {});
  Access::rrect(s) = cv::RotatedRect({320.5f, 245.25f}, {101, 130}, 12);
  // These angles, like the score below, are exact in binary, so the tests can compare them for
  // equality after a conversion to float.
  Access::angles(s) = {10.5, -4.25, 2.125};
  Access::score(s) = 0.875f;
  Access::id(s) = 42;
  Access::offset(s) = offset;
  Access::scale(s) = scale;
  return s;
}

// Only the type and the points change. The angles of the frontal sample stay in place, so a
// refusal by getAngles comes from the type and not from missing data.
RawSample leftProfile() {
  RawSample s = frontal();
  Access::type(s) = RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE;
  Access::keypoints(s) = KP();
  return s;
}

// What a failed operation left behind: code and text, or 0.
struct Outcome {
  uint32_t code = 0;
  std::string text;
};

// Calls with the address of a null exception pointer, copies code and message, and only then
// destroys the exception. The Outcome owns its text, so it stays usable afterwards. A code of 0
// means that nothing was reported.
template <typename Call>
Outcome run(Call&& call) {
  apiException* e = nullptr;
  call(&e);
  Outcome o;
  if (e) o = {e->code, e->message};
  apiObject_destructor(e);
  return o;
}

// Receives points through the C-style callback: collect is static and finds its object again
// through the user pointer. The count starts at -1, which tells a callback that never ran from one
// that ran with 0 values.
struct Floats {
  static void collect(void* user, const float* data, int count) {
    auto* self = static_cast<Floats*>(user);
    ++self->calls;
    self->was_null = data == nullptr;
    // A null pointer must not be used as a range, so the values stay as they were and was_null
    // records the case.
    if (data) self->values.assign(data, data + count);
    self->count = count;
  }
  int calls = 0;
  int count = -1;
  bool was_null = false;
  std::vector<float> values;
};

TEST(RawSampleAccessors, CoordinatesComeOutOnTheOriginalImage) {
  // With scale 0.5 and offset (100, 50) a working position is doubled and then shifted, so a
  // swapped order or a forgotten step gives a different number.
  RawSample s = frontal({640, 480}, {100, 50}, 0.5);
  Access::rrect(s) = cv::RotatedRect({20, 30}, {40, 60}, 0);
  int x, y, w, h;
  EXPECT_EQ(run([&](auto e) { s.getRectangle(x, y, w, h, e); }).code, 0u);
  // The unrotated rectangle spans 0 to 40 by 0 to 60, which becomes 100 to 180 by 50 to 170.
  // Counting both end pixels gives 81 by 121.
  EXPECT_EQ(cv::Rect(x, y, w, h), cv::Rect(100, 50, 81, 121));

  // Turned by 30 degrees: the box of the four corners, computed here.
  Access::rrect(s) = cv::RotatedRect({20, 30}, {40, 60}, 30);
  const double c = std::cos(CV_PI / 6), sn = std::sin(CV_PI / 6);
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (double u : {-20.0, 20.0}) {
    for (double v : {-30.0, 30.0}) {
      // Turns the corner offset (u, v) about the centre (20, 30), then maps it to the original
      // image, in double and apart from the code under test.
      const double px = (20 + u * c - v * sn) / 0.5 + 100, py = (30 + u * sn + v * c) / 0.5 + 50;
      x0 = std::min(x0, px), y0 = std::min(y0, py), x1 = std::max(x1, px), y1 = std::max(y1, py);
    }
  }
  apiException* e = nullptr;
  s.getRectangle(x, y, w, h, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(x, static_cast<int>(std::floor(x0)));
  EXPECT_EQ(y, static_cast<int>(std::floor(y0)));
  EXPECT_EQ(w, static_cast<int>(std::ceil(x1) - std::floor(x0) + 1));
  EXPECT_EQ(h, static_cast<int>(std::ceil(y1) - std::floor(y0) + 1));

  KP& kp = Access::keypoints(s);
  // Point 7 is the left eye: 10 / 0.5 + 100 = 120 and 20 / 0.5 + 50 = 90. The right eye keeps its
  // x and y and only gets a depth, which is looked for in the landmarks below.
  kp.points[7].x = 10;
  kp.points[7].y = 20;
  kp.points[10].z = 1.5;
  float ex, ey;
  EXPECT_EQ(run([&](auto e) { s.getLeftEye(ex, ey, e); }).code, 0u);
  EXPECT_EQ(cv::Point2f(ex, ey), cv::Point2f(120, 90));
  EXPECT_EQ(run([&](auto e) { s.getRightEye(ex, ey, e); }).code, 0u);
  EXPECT_EQ(cv::Point2f(ex, ey),
            cv::Point2f(fdaPoints()[10].x * 2 + 100, fdaPoints()[10].y * 2 + 50));

  Floats landmarks;
  EXPECT_EQ(run([&](auto e) { s.getLandmarks(&landmarks, &Floats::collect, e); }).code, 0u);
  EXPECT_EQ(landmarks.calls, 1);
  // 21 points with three values each.
  ASSERT_EQ(landmarks.count, 63);
  // Point i starts at place 3i, so point 7 starts at 21 and the depth of point 10 is at 32.
  EXPECT_EQ(landmarks.values[21], 120);  // point 7: x, y, z
  EXPECT_EQ(landmarks.values[22], 90);
  EXPECT_EQ(landmarks.values[32], 1.5f);  // point 10's z stays

  float yaw, pitch, roll;
  EXPECT_EQ(run([&](auto e) { s.getAngles(yaw, pitch, roll, e); }).code, 0u);
  EXPECT_EQ(yaw, 10.5f);
  EXPECT_EQ(pitch, -4.25f);
  EXPECT_EQ(roll, 2.125f);
}

// Samples that no record can hold any more but an engine caller can still
// make: what an int cannot hold is reported, not converted.
TEST(RawSampleAccessors, PositionsBeyondTheIntRangeAreReported) {
  // Two ways to leave the range: here the rectangle itself is enormous, while in the next sample
  // an ordinary rectangle is carried away by the offset.
  RawSample wide = frontal();
  Access::rrect(wide) = cv::RotatedRect({320, 240}, {1e30f, 130}, 0);
  const RawSample far = frontal({640, 480}, {2147483647, 0});
  // The cast gives both list elements the same pointer type; without it the list's type could not
  // be deduced from one const and one non-const sample.
  for (const RawSample* s : {static_cast<const RawSample*>(&wide), &far}) {
    int x = -1, y = -1, width = -1, height = -1;
    const Outcome o = run([&](apiException** e) { s->getRectangle(x, y, width, height, e); });
    // The code is that of the inner range check, and the wrap code in the text shows that it came
    // through getRectangle.
    EXPECT_EQ(o.code, 0x36e1f9a4u) << o.text;
    EXPECT_NE(o.text.find("is beyond 2^30"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("wrap code: 0x5a524e58."), std::string::npos) << o.text;

    Context target;
    // toContext asks getRectangle for the box first, so the same error arrives through its own out
    // parameter.
    const Outcome c = run([&](apiException** e) { s->toContext(target, e); });
    EXPECT_EQ(c.code, 0x36e1f9a4u) << c.text;
  }
  // Just inside the range.
  const RawSample edge = frontal({640, 480}, {999999000, 0});
  int x = 0, y = 0, width = 0, height = 0;
  EXPECT_EQ(run([&](apiException** e) { edge.getRectangle(x, y, width, height, e); }).code, 0u);
  // Near 1e9 a float moves in steps of 64, so the test asks only that the face lies beyond the
  // offset.
  EXPECT_GT(x, 999999000);
  Context target;
  EXPECT_EQ(run([&](apiException** e) { edge.toContext(target, e); }).code, 0u);
}

TEST(RawSampleAccessors, ProfileSamplesHaveNoLandmarksOrAngles) {
  const RawSample s = leftProfile();
  float a, b, c;
  Floats f;
  // One refused operation: its name for the trace, what it reported, the code of the inner check
  // and the wrap code expected in the text.
  struct Row {
    const char* why;
    Outcome got;
    uint32_t code;
    const char* wrap;
  };
  // The calls are made while this table is being built; the loop below only compares.
  const Row rows[] = {
      {"getAngles", run([&](auto e) { s.getAngles(a, b, c, e); }), 0x09e19948, "0xef4fd2e0"},
      {"getLeftEye", run([&](auto e) { s.getLeftEye(a, b, e); }), 0xe9069113, "0xb0634f35"},
      {"getRightEye", run([&](auto e) { s.getRightEye(a, b, e); }), 0x987d3789, "0xa3594be1"},
      {"getLandmarks", run([&](auto e) { s.getLandmarks(&f, &Floats::collect, e); }), 0xabc18deb,
       "0xd7535900"},
      {"getIrisLandmarks", run([&](auto e) { s.getIrisLandmarks(&f, &Floats::collect, e); }),
       0x3d05d0a5, "0x7f8beb08"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.got.code, r.code);
    EXPECT_NE(r.got.text.find(std::string(" wrap code: ") + r.wrap + ". sdk version: 3.22.2."),
              std::string::npos)
        << r.got.text;
  }
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // message begins with the given text. Row 0 is getAngles.
  EXPECT_EQ(
      rows[0].got.text.rfind(
          "Assertion '_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL' failed (RawSample::getAngles "
          "error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles ), error code: "
          "0x09e19948.",
          0),
      0u)
      << rows[0].got.text;
  // The refusal has to come before the callback, so neither of the two points operations may have
  // reached it.
  EXPECT_EQ(f.calls, 0);

  int x, y, w, h;
  // Rectangle, id and score do not depend on the type and remain readable on a profile.
  EXPECT_EQ(run([&](auto e) { s.getRectangle(x, y, w, h, e); }).code, 0u);
  int id = 0;
  float score = 0;
  EXPECT_EQ(run([&](auto e) { id = s.getID(e); }).code, 0u);
  EXPECT_EQ(run([&](auto e) { score = s.getScore(e); }).code, 0u);
  EXPECT_EQ(id, 42);
  EXPECT_EQ(score, 0.875f);

  // A frontal sample whose fitter gave no eye points.
  RawSample blind = frontal();
  Access::keypoints(blind) = KP();
  // The set is not empty but holds no eyes, so these calls pass the type check and fail at the
  // availability check, with a different code for each eye.
  Access::keypoints(blind).setPoints(std::vector<KP::VudPoint>(5));
  EXPECT_EQ(run([&](auto e) { blind.getLeftEye(a, b, e); }).code, 0x83ec4b94u);
  EXPECT_EQ(run([&](auto e) { blind.getRightEye(a, b, e); }).code, 0x93ba8c98u);
  // Now the set is empty on a frontal sample, which takes getLandmarks past its type check to the
  // second one.
  Access::keypoints(blind) = KP();
  EXPECT_EQ(run([&](auto e) { blind.getLandmarks(&f, &Floats::collect, e); }).code, 0x8e66a97au);
}

TEST(RawSampleAccessors, IrisLandmarksCallBackOnceEvenWhenThereAreNone) {
  RawSample s = frontal({640, 480}, {10, 20}, 0.5);
  Floats none;
  // frontal() sets no iris points, so this is the empty case: success, one call, a null pointer
  // and 0.
  EXPECT_EQ(run([&](auto e) { s.getIrisLandmarks(&none, &Floats::collect, e); }).code, 0u);
  EXPECT_EQ(none.calls, 1);
  EXPECT_TRUE(none.was_null);
  EXPECT_EQ(none.count, 0);

  // 40 equal points give 120 floats. The first comes out as 5 / 0.5 + 10 = 20 and 6 / 0.5 + 20 =
  // 32.
  Access::iris(s) = vud::fitter::constructIrisKeyPoints(std::vector<cv::Point2f>(40, {5, 6}), {});
  Floats forty;
  EXPECT_EQ(run([&](auto e) { s.getIrisLandmarks(&forty, &Floats::collect, e); }).code, 0u);
  EXPECT_EQ(forty.calls, 1);
  ASSERT_EQ(forty.count, 120);
  EXPECT_EQ(forty.values[0], 20);
  EXPECT_EQ(forty.values[1], 32);
}

TEST(RawSampleAccessors, FaceCutCornersOnTheOriginalImage) {
  RawSample s = frontal({640, 480}, {100, 50}, 0.5);
  float corners[8];
  // Cut types 0 to 2 are accepted, so 3 is the first value past them.
  const Outcome wrong = run([&](auto e) { s.getFaceCutRectangle(3, corners, e); });
  EXPECT_EQ(wrong.code, 0xacff4729u);
  EXPECT_EQ(wrong.text.rfind(
                "Assertion 'cut_type == FACE_CUT_BASE || cut_type == FACE_CUT_FULL_FRONTAL || "
                "cut_type == FACE_CUT_TOKEN_FRONTAL' failed (wrong cut type ), error code: "
                "0xacff4729.",
                0),
            0u)
      << wrong.text;

  for (int type = 0; type < 3; ++type) {
    SCOPED_TRACE(type);
    cv::Matx<float, 2, 3> m;
    cv::Size size;
    // Asks for the same matrix and size that getFaceCutRectangle works with, so the test covers
    // the choice of corners and the mapping, not the cut itself.
    s.prepareFaceCut(type, m, size);
    ASSERT_EQ(run([&](auto e) { s.getFaceCutRectangle(type, corners, e); }).code, 0u);
    // The expected order, starting at the origin of the cut and going down first. Callers depend
    // on it, because the corners arrive as bare numbers.
    const cv::Point2f order[4] = {{0, 0},
                                  {0, float(size.height - 1)},
                                  {float(size.width - 1), float(size.height - 1)},
                                  {float(size.width - 1), 0}};
    for (int i = 0; i < 4; ++i) {
      const cv::Point2f p = order[i];
      // The affine matrix written out by hand, followed by the step to the original image. The
      // tolerance below allows for float rounding on the other side.
      const double x = (m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)) / 0.5 + 100;
      const double y = (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) / 0.5 + 50;
      EXPECT_NEAR(corners[2 * i], x, 1e-3) << i;
      EXPECT_NEAR(corners[2 * i + 1], y, 1e-3) << i;
    }
  }

  const RawSample profile = leftProfile();
  EXPECT_EQ(run([&](auto e) { profile.getFaceCutRectangle(0, corners, e); }).code, 0u);
  // Type 2 is a valid cut type, so the call gets past the first check. The different code shows
  // that prepareFaceCut refuses this cut for a profile, while type 0 above works.
  EXPECT_EQ(run([&](auto e) { profile.getFaceCutRectangle(2, corners, e); }).code, 0x84f9cf1bu);
}

TEST(RawSampleAccessors, OriginalImageOnlyOfASampleLoadedOntoAPicture) {
  RawSample s = frontal();
  std::ostringstream with_image, without_image;
  deze::stl_wraps::WrapOStreamImpl a(with_image), b(without_image);
  // The same sample is written twice, once with its image and once without, to be loaded back in
  // two ways.
  ASSERT_EQ(run([&](auto e) { s.save(a, 1, false, 0, 0, 1, e); }).code, 0u);
  ASSERT_EQ(run([&](auto e) { s.save(b, -1, true, 0, 0, 1, e); }).code, 0u);

  apiException* e = nullptr;
  std::istringstream in_a(with_image.str());
  deze::stl_wraps::WrapIStreamImpl ia(in_a);
  std::unique_ptr<RawSample> loaded(loadRawSample(ia, &e));
  ASSERT_EQ(e, nullptr);
  int rows = -1, cols = -1, format = -1;
  const void* data = nullptr;
  // A sample read together with its stored image has no original picture to hand out, and the call
  // says so instead of returning the stored one.
  const Outcome none = run([&](auto e) { loaded->getOriginalImage(rows, cols, format, data, e); });
  EXPECT_EQ(none.code, 0xe7964ca1u);
  EXPECT_EQ(
      none.text.rfind("Assertion '_original_image' failed (RawSample::getOriginalImage error: "
                      "original_image dosen't set ), error code: 0xe7964ca1.",
                      0),
      0u);
  // The failed call must leave its outputs alone.
  EXPECT_EQ(rows, -1);

  // NV21 keeps 480 rows of brightness followed by 240 rows of interleaved colour, so a 640 by 480
  // picture needs 720 rows of bytes.
  cv::Mat nv21(720, 640, CV_8UC1);
  cv::RNG(3).fill(nv21, cv::RNG::UNIFORM, 0, 256);
  std::istringstream in_b(without_image.str());
  deze::stl_wraps::WrapIStreamImpl ib(in_b);
  std::unique_ptr<RawSample> onto(loadRawSampleWithoutImage(
      ib, nv21.data, 640, 480, irawimage::FORMAT_YUV_NV21, false, 0, 0, 0, 0, 0, 0, 1, &e));
  // The message is read only if the assertion fails, so a null pointer is not followed here.
  ASSERT_EQ(e, nullptr) << e->message;
  EXPECT_EQ(run([&](auto e) { onto->getOriginalImage(rows, cols, format, data, e); }).code, 0u);
  // The height of the picture, not the 720 rows of the buffer.
  EXPECT_EQ(rows, 480);
  EXPECT_EQ(cols, 640);
  EXPECT_EQ(format, 3);
  // Asking again yields the same address, so the pointer leads to the sample's own pixels and not
  // to a temporary copy.
  EXPECT_EQ(data, Access::originalImage(*onto)->getOriginal().data);
  EXPECT_EQ(std::memcmp(data, nv21.data, nv21.total()), 0);
}

// The out parameter starts out pointing at a marker, so even a reset to null would be noticed. The
// marker lives on the stack and must not be destroyed through the pointer.
TEST(RawSampleAccessors, FaceVisibilityScoreLeavesTheOutParameterAlone) {
  RawSample s = frontal();
  Access::faceVisibility(s) = 0.625f;
  apiException marker(1, "untouched");
  apiException* e = &marker;
  EXPECT_EQ(s.getFaceVisibilityScore(&e), 0.625f);
  EXPECT_EQ(e, &marker);
}

double at(const Context& c, long i) { return c[i].get<double>(); }

TEST(RawSampleContext, FrontalSampleOnItsWorkingImage) {
  const RawSample s = frontal();
  Context c;
  apiException* e = nullptr;
  s.toContext(c, &e);
  EXPECT_EQ(e, nullptr);
  int x, y, w, h;
  s.getRectangle(x, y, w, h, &e);
  ASSERT_EQ(c["bbox"].size(), 4u);
  // The expected value is divided in float and then widened, as toContext does; a division in
  // double could differ in the last digits and fail the exact comparison.
  EXPECT_EQ(at(c["bbox"], 0), double{x / 640.f});
  EXPECT_EQ(at(c["bbox"], 1), double{y / 480.f});
  EXPECT_EQ(at(c["bbox"], 2), double{(x + w) / 640.f});
  EXPECT_EQ(at(c["bbox"], 3), double{(y + h) / 480.f});
  EXPECT_EQ(c["confidence"].get<double>(), 0.875);
  EXPECT_EQ(c["class"].get<std::string>(), "face");
  const Context& kp = c["keypoints"];
  EXPECT_EQ(kp["fitter_type"].get<std::string>(), "fda");
  ASSERT_EQ(kp["points"].size(), 21u);
  EXPECT_EQ(kp.size(), 23u);  // fitter_type, points and the 21 names
  for (long i = 0; i < 21; ++i) {
    // Points, unlike the box, are divided in double.
    EXPECT_EQ(at(kp["points"][i]["proj"], 0), double{fdaPoints()[i].x} / 640) << i;
    EXPECT_EQ(at(kp["points"][i]["proj"], 1), double{fdaPoints()[i].y} / 480) << i;
  }
  // The named entries must repeat the listed points at the same positions; first, last and a
  // middle one are tried.
  EXPECT_EQ(kp["chin"]["proj"], kp["points"][20]["proj"]);
  EXPECT_EQ(kp["left_eye_brow_left"]["proj"], kp["points"][0]["proj"]);
  EXPECT_EQ(kp["left_eye"]["proj"], kp["points"][7]["proj"]);
  EXPECT_EQ(c["pose"]["yaw"].get<double>(), 10.5);
  EXPECT_EQ(c["pose"]["pitch"].get<double>(), -4.25);
  EXPECT_EQ(c["pose"]["roll"].get<double>(), 2.125);
  EXPECT_EQ(c["id"].get<int64_t>(), 42);
}

TEST(RawSampleContext, NormalisedByTheOriginalSizeWhenKnown) {
  bool rejected = true;
  // A sample of two eye points on a 1280 by 960 picture, large enough to be scaled down.
  const RawSample full =
      RawSample::makeRawSample(imaget::ImageT::makeFromMat(picture({1280, 960}), false, true),
                               vud::fitter::constructEyesKeyPoints({500, 400}, {720, 400}),
                               cv::RotatedRect({610, 450}, {300, 360}, 0), 1,
                               RawSampleImpl::SAMPLE_TYPE_FRONTAL, {}, rejected, 1, KP(), -1);
  RawSample small = full.downscaleToPreferredSize();
  // Without a real reduction both sizes would be equal, and the test could not tell which one was
  // used as the divisor.
  ASSERT_LT(Access::scale(small), 1);
  Context c;
  apiException* e = nullptr;
  small.toContext(c, &e);
  // The expected fractions are those of the full picture, 500 / 1280 = 0.390625 and 400 / 960,
  // although the sample now holds a smaller image.
  EXPECT_NEAR(at(c["keypoints"]["points"][0]["proj"], 0), 500.0 / 1280, 1e-12);
  EXPECT_NEAR(at(c["keypoints"]["points"][0]["proj"], 1), 400.0 / 960, 1e-12);
  // Names go by position whatever the set: two eye points, two names.
  EXPECT_EQ(c["keypoints"].size(), 4u);
  // The second point is the right eye, yet it appears under the second name of the table.
  EXPECT_TRUE(c["keypoints"].contains("left_eye_brow_up"));

  // Loaded with its image: offset and scale but no original size.
  std::ostringstream os;
  deze::stl_wraps::WrapOStreamImpl out(os);
  small.save(out, 1, false, 0, 0, 1, &e);
  ASSERT_EQ(e, nullptr);
  std::istringstream is(os.str());
  deze::stl_wraps::WrapIStreamImpl in(is);
  std::unique_ptr<RawSample> loaded(loadRawSample(in, &e));
  ASSERT_EQ(e, nullptr);
  const auto working = loaded->getImage();
  Context d;
  loaded->toContext(d, &e);
  // The points are still 500 and 400 on the original image; only the divisor has changed, to the
  // size of the working image.
  EXPECT_NEAR(at(d["keypoints"]["points"][0]["proj"], 0), 500.0 / working->cols, 1e-12);
  EXPECT_NEAR(at(d["keypoints"]["points"][0]["proj"], 1), 400.0 / working->rows, 1e-12);
}

// 31 points against 21 names: the points at positions 21 to 30 appear in the list alone, and the
// keys stay at 21 names plus "fitter_type" and "points".
TEST(RawSampleContext, MoreThan21PointsAreListedButNotNamed) {
  RawSample s = frontal();
  std::vector<cv::Point2d> points(31, {300, 200});
  Access::keypoints(s) = vud::fitter::constructLbf29KeyPoints(points);
  ASSERT_TRUE(Access::keypoints(s).isAvailable(KP::FF_LEFT_EYE));
  Context c;
  apiException* e = nullptr;
  s.toContext(c, &e);
  EXPECT_EQ(c["keypoints"]["points"].size(), 31u);
  EXPECT_EQ(c["keypoints"].size(), 23u);
}

TEST(RawSampleContext, AProfileFailsAfterTheBoxIsWritten) {
  const RawSample s = leftProfile();
  Context c;
  apiException* e = nullptr;
  // This failure is thrown out of toContext and does not go through the out parameter, so it has
  // to be caught here, and e stays null.
  try {
    s.toContext(c, &e);
    ADD_FAILURE() << "no failure";
  } catch (const vud::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0x229242c5u);
  }
  EXPECT_EQ(e, nullptr);
  // What is present and what is missing fixes the order of the writes: everything up to the fitter
  // type comes before the failing step, while pose and id come after it.
  EXPECT_EQ(c["bbox"].size(), 4u);
  EXPECT_EQ(c["confidence"].get<double>(), 0.875);
  EXPECT_EQ(c["class"].get<std::string>(), "face");
  EXPECT_EQ(c["keypoints"]["fitter_type"].get<std::string>(), "fda");
  EXPECT_FALSE(c.contains("pose"));
  EXPECT_FALSE(c.contains("id"));
}

// Lets eight threads convert one shared sample at once. This reaches the first building of the
// name table only if no earlier conversion in the process has done so.
TEST(RawSampleContext, ConcurrentFirstConversionsAgree) {
  const RawSample s = frontal();
  constexpr int kThreads = 8;
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own slot, so no lock is needed.
  std::vector<Context> out(kThreads);
  std::vector<const void*> tables(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All start together, so that the first conversions race.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      apiException* e = nullptr;
      s.toContext(out[t], &e);
      // The address shows whether the threads got the same table, which equal contents alone would
      // not prove.
      tables[t] = &fdaStringMapping();
    });
  }
  // The results may be read only after all the threads have finished.
  for (auto& t : threads) t.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(out[t], out[0]) << t;
    EXPECT_EQ(tables[t], tables[0]) << t;
  }
  EXPECT_EQ(out[0]["keypoints"].size(), 23u);
}

}  // namespace deze::facerec::accessors_test
