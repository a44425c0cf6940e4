/*
 * Pins the binary record of a raw sample, along with the getters that map working-image
 * coordinates back to the frame. Samples built by frontal and profile are saved into a string,
 * which is then read by a separate decoder into JSON or by the engine's loaders. Older versions,
 * false counts and out-of-range values come from body or from bytes overwritten in a good record.
 * Refusals are matched by code, and a change to the record's layout would shift the fixed byte
 * offsets that the tests use.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample_record_decoder.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::sample_test {

using KP = vud::fitter::VudKeyPoints;
using Access = RawSampleTestAccess;

// The test's own little-endian writer, independent of the engine's.
struct Bytes {
  std::string b;
  template <typename T>
  Bytes& put(T v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));  // the test hosts are little-endian
    b.append(raw, sizeof(T));
    return *this;
  }
  Bytes& u32(uint32_t v) { return put(v); }
  Bytes& i32(int32_t v) { return put(v); }
  Bytes& f32(float v) { return put(v); }
  Bytes& f64(double v) { return put(v); }
};

// The factors keep the channels within a byte: at most 252, 235 and 220. The first two alone
// identify a pixel's column and row, so a shifted or mirrored picture cannot compare equal.
cv::Mat testPicture() {
  cv::Mat m(48, 64, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 4, y * 5, (x + y) * 2);
  return m;
}

// The points run from (10, 12) and (11, 12.5) up to (30, 22). Halves are exact in binary, so
// coordinates can be compared for equality.
std::vector<cv::Point2f> fdaPoints() {
  std::vector<cv::Point2f> p;
  for (int i = 0; i < 21; ++i) p.emplace_back(10.f + i, 12.f + 0.5f * i);
  return p;
}

// The rectangle and points are coordinates on the 64 x 48 working image, so they stay the same
// whatever offset and scale are given; those two matter for the mapping to the frame.
RawSample frontal(cv::Point offset = {0, 0}, double scale = 1) {
  RawSample s;
  Access::id(s) = 7;
  Access::frameId(s) = 11;
  Access::type(s) = RawSampleImpl::SAMPLE_TYPE_FRONTAL;
  Access::angles(s) = {1.5, -2.25, 3.125};
  Access::score(s) = 0.9f;
  Access::image(s) = imaget::ImageT::makeFromMat(testPicture(), false, true);
  Access::offset(s) = offset;
  Access::scale(s) = scale;
  Access::keypoints(s) = vud::fitter::constructFdaKeyPoints(fdaPoints(), std::vector<float>(21, 0.75f));
  Access::keypoints(s).with_points_visibility = true;
  Access::rrect(s) = cv::RotatedRect({20, 30}, {40, 60}, 10);
  return s;
}

RawSample profile() {
  RawSample s = frontal();
  Access::type(s) = RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE;
  Access::keypoints(s) = KP();
  return s;
}

struct Saved {
  std::string bytes;
  uint32_t code = 0;  // 0: saved
};

Saved save(const RawSample& s, int format, bool without, double tx = 0, double ty = 0,
           double scale = 1) {
  std::ostringstream os;
  deze::stl_wraps::WrapOStreamImpl out(os);
  apiException* e = nullptr;
  s.save(out, format, without, tx, ty, scale, &e);
  // The code is copied before the exception is destroyed on the next line. The bytes are kept even
  // when the save was refused, so that a test can see whether anything was written.
  Saved r{os.str(), e ? e->code : 0};
  apiObject_destructor(e);
  return r;
}

// With no image the record has to carry its own picture; with one, the record must have been saved
// without. A mismatch either way is refused.
RawSample loadBytes(const std::string& bytes, const RawSample::ImagePtr& image = nullptr,
                    double tx = 0, double ty = 0, double scale = 1) {
  std::istringstream is(bytes);
  deze::stl_wraps::WrapIStreamImpl in(is);
  return RawSample::load(in, image, tx, ty, scale);
}

uint32_t loadCode(const std::string& bytes, const RawSample::ImagePtr& image = nullptr) {
  try {
    loadBytes(bytes, image);
  } catch (const vud::utils::rassert::Error& e) {
    return e.code;
  }
  return 0;
}


// Exact comparison is meant, since the record stores the numbers in binary and nothing may be
// rounded. The score and the pictures are not compared, and for the iris set only the number of
// points is.
void expectSameRecordedFields(RawSample& a, RawSample& b) {
  EXPECT_EQ(a.getID(), b.getID());
  EXPECT_EQ(a.getFrameID(), b.getFrameID());
  EXPECT_EQ(a.getType(), b.getType());
  EXPECT_EQ(a.getRRect().center, b.getRRect().center);
  EXPECT_EQ(a.getRRect().size, b.getRRect().size);
  EXPECT_EQ(a.getRRect().angle, b.getRRect().angle);
  EXPECT_EQ(a.getAngles().yaw, b.getAngles().yaw);
  EXPECT_EQ(a.getAngles().pitch, b.getAngles().pitch);
  EXPECT_EQ(a.getAngles().roll, b.getAngles().roll);
  EXPECT_EQ(Access::offset(a), Access::offset(b));
  EXPECT_EQ(Access::scale(a), Access::scale(b));
  const KP& ka = Access::keypoints(a);
  const KP& kb = Access::keypoints(b);
  // A fatal assertion in a helper returns from the helper alone. Here it keeps the loop from
  // indexing past the shorter set, while the calling test goes on.
  ASSERT_EQ(ka.points.size(), kb.points.size());
  for (size_t i = 0; i < ka.points.size(); ++i) {
    EXPECT_EQ(ka.points[i].feature, kb.points[i].feature);
    EXPECT_EQ(ka.points[i].x, kb.points[i].x);
    EXPECT_EQ(ka.points[i].y, kb.points[i].y);
    EXPECT_EQ(ka.points[i].z, kb.points[i].z);
    EXPECT_EQ(ka.points[i].visibility_score, kb.points[i].visibility_score);
  }
  EXPECT_EQ(ka.points_source, kb.points_source);
  EXPECT_EQ(ka.with_points_visibility, kb.with_points_visibility);
  EXPECT_EQ(ka.feature2index, kb.feature2index);
  EXPECT_EQ(Access::iris(a).points.size(), Access::iris(b).points.size());
}

TEST(RawSample, GettersMapWorkingImageOntoTheFrame) {
  // A coordinate p maps to p / scale + offset: the centre becomes (20 / 0.5 + 100, 30 / 0.5 + 50)
  // = (140, 110). The size is only divided, giving 80 x 120, and the angle, depth and visibility
  // are not touched.
  RawSample s = frontal({100, 50}, 0.5);
  const cv::RotatedRect on = s.getRRectOnOriginal();
  EXPECT_EQ(on.center, cv::Point2f(140, 110));
  EXPECT_EQ(on.size, cv::Size2f(80, 120));
  EXPECT_EQ(on.angle, 10);

  KP::VudPoint p;
  p.feature = KP::FF_NOSE;
  p.x = 10;
  p.y = 10;
  p.z = 3;
  p.visibility_score = 0.5f;
  Access::keypoints(s).points[14] = p;
  Access::keypoints(s).setPoints(Access::keypoints(s).points);
  const KP mapped = s.getKeypointsOnOriginal();
  EXPECT_EQ(mapped.points[14].x, 120);
  EXPECT_EQ(mapped.points[14].y, 70);
  EXPECT_EQ(mapped.points[14].z, 3);
  EXPECT_EQ(mapped.points[14].feature, KP::FF_NOSE);
  EXPECT_EQ(mapped.points[14].visibility_score, 0.5f);
  EXPECT_TRUE(s.getIrisKeypointsOnOriginal().empty());

  RawSample same = frontal();
  EXPECT_EQ(same.getRRectOnOriginal().center, same.getRRect().center);
  EXPECT_EQ(same.getRRectOnOriginal().size, same.getRRect().size);
  EXPECT_EQ(same.getKeypointsOnOriginal().getAllCvPoints3D(), same.getKeypoints().getAllCvPoints3D());

  // Copying a sample shares its picture and does not duplicate the pixels.
  const RawSample copy = s;
  EXPECT_EQ(copy.getImage().get(), s.getImage().get());
}

TEST(RawSample, RefusalsOfTheGetters) {
  struct Case {
    const char* name;
    std::function<void()> run;
    uint32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"profile landmarks", [] { profile().getKeypointsOnOriginal(); }, 0x229242c5,
       "Assertion '_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE) && "
       "_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE) && "
       "!_keypoints.empty()' failed (landmarks requested from raw sample without landmarks "
       "), error code: 0x229242c5."},
      {"no image", [] { RawSample().getImage(); }, 0xf0a62746,
       "Assertion '_image' failed (broken sample ), error code: 0xf0a62746."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Reached only when the getter did not throw. It records the failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(RawSample, CastRefusesAnotherImplementation) {
  ForeignSample foreign;
  try {
    RawSample::cast(foreign);
    FAIL() << "no failure";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x6001ae69u);
    EXPECT_EQ(std::string(e.what()),
              "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69.");
  }
  const RawSample s = frontal();
  EXPECT_EQ(&RawSample::cast(s), &s);
}

TEST(RawSampleRecord, FrontalWithoutImageIs816BytesAndDecodesAlike) {
  RawSample s = frontal();
  const Saved saved = save(s, -1, true);
  ASSERT_EQ(saved.code, 0u);
  // 88 bytes precede the points, 21 points take 32 bytes each, 44 bytes of further fields and 8
  // for the empty iris set follow, and the end label adds 4: 88 + 672 + 44 + 8 + 4 = 816.
  ASSERT_EQ(saved.bytes.size(), 816u);
  EXPECT_EQ(saved.bytes.substr(0, 4), std::string("\x0D\x49\x58\x49", 4));
  EXPECT_EQ(saved.bytes.substr(812), std::string("\x51\xF2\xF3\x31", 4));

  const nlohmann::json j = decodeSampleRecord(saved.bytes);
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j["version"], 3);
  // The image type is written even though no picture is stored and the byte count is 0.
  EXPECT_EQ(j["image_type"], CV_8UC3);
  EXPECT_EQ(j["image_size"], 0);
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["frame_id"], 11);
  EXPECT_EQ(j["type"], 0);
  EXPECT_EQ(j["rrect"], (std::vector<double>{20, 30, 40, 60, 10}));
  EXPECT_EQ(j["angles"], (std::vector<double>{1.5, -2.25, 3.125}));
  EXPECT_EQ(j["offset"], (std::vector<int>{0, 0}));
  EXPECT_EQ(j["scale"], 1.0);
  ASSERT_EQ(j["points"].size(), 21u);
  const KP& kp = Access::keypoints(s);
  for (size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(j["points"][i]["feature"], kp.points[i].feature);
    EXPECT_EQ(j["points"][i]["x"], kp.points[i].x);
    EXPECT_EQ(j["points"][i]["y"], kp.points[i].y);
    EXPECT_EQ(j["points"][i]["visibility"], 0.75);
  }
  EXPECT_EQ(j["points_source"], KP::PS_FDA);
  EXPECT_EQ(j["with_points_visibility"], 1);
  EXPECT_EQ(j["iris_points"].size(), 0u);
}

TEST(RawSampleRecord, WithImageLoadsBackEqual) {
  RawSample s = frontal({100, 50}, 0.5);
  Access::iris(s) = vud::fitter::constructIrisKeyPoints(std::vector<cv::Point2f>(40, {3, 4}), {});
  const Saved saved = save(s, 1, false);
  ASSERT_EQ(saved.code, 0u);
  const nlohmann::json j = decodeSampleRecord(saved.bytes);
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j["offset"], (std::vector<int>{100, 50}));
  EXPECT_EQ(j["scale"], 0.5);
  EXPECT_EQ(j["iris_points"].size(), 40u);
  // The decoded length has to equal the string's, so no stray bytes may follow the end label.
  EXPECT_EQ(j["length"], saved.bytes.size());

  apiException* e = nullptr;
  std::istringstream is(saved.bytes);
  deze::stl_wraps::WrapIStreamImpl in(is);
  std::unique_ptr<RawSample> back(loadRawSample(in, &e));
  ASSERT_EQ(e, nullptr) << e->message;
  expectSameRecordedFields(s, *back);
  // Iris points are recorded as feature, x, y and z without a visibility, so they come back with
  // -1.
  EXPECT_EQ(Access::iris(*back).points[0].visibility_score, -1);
  EXPECT_FALSE(back->hasOriginalImage(&e));
  EXPECT_EQ(cv::norm(back->getImage()->getOriginal(), testPicture(), cv::NORM_INF), 0);
}

TEST(RawSampleRecord, WithoutImageLoadsOntoTheSuppliedPicture) {
  RawSample s = frontal();
  const Saved saved = save(s, -1, true);
  std::vector<uint8_t> png;
  cv::imencode(".png", testPicture(), png);
  apiException* e = nullptr;
  std::istringstream is(saved.bytes);
  deze::stl_wraps::WrapIStreamImpl in(is);
  std::unique_ptr<RawSample> back(
      loadRawSampleWithoutImage(in, png.data(), static_cast<int>(png.size()), 0, 0, 1, &e));
  ASSERT_EQ(e, nullptr) << e->message;
  EXPECT_EQ(back->getRRectOnOriginal().center, s.getRRectOnOriginal().center);
  EXPECT_EQ(back->getRRectOnOriginal().size, s.getRRectOnOriginal().size);
  EXPECT_EQ(back->getKeypointsOnOriginal().getAllCvPoints3D(),
            s.getKeypointsOnOriginal().getAllCvPoints3D());
  // The supplied picture counts as the original image, whereas a sample loaded with the record's
  // own picture has none.
  EXPECT_TRUE(back->hasOriginalImage(&e));

  const cv::Mat raw = testPicture();
  std::istringstream is2(saved.bytes);
  deze::stl_wraps::WrapIStreamImpl in2(is2);
  std::unique_ptr<RawSample> back2(loadRawSampleWithoutImage(
      in2, raw.data, raw.cols, raw.rows, 2 /* BGR */, false, 0, 0, 0, 0, 0, 0, 1, &e));
  ASSERT_EQ(e, nullptr) << e->message;
  EXPECT_EQ(back2->getRRect().center, s.getRRect().center);
}

TEST(RawSampleRecord, SpaceTranslationAndScaleOnSave) {
  RawSample s = frontal({100, 50}, 0.5);
  // Coordinates are first mapped to the frame, then translated, then scaled. The centre goes from
  // (20, 30) to (140, 110) and on to ((140 - 100) * 2, (110 - 50) * 2) = (80, 120). The size
  // ignores the translation: 40 / 0.5 * 2 = 160.
  const Saved saved = save(s, -1, true, -100, -50, 2);
  ASSERT_EQ(saved.code, 0u);
  const nlohmann::json j = decodeSampleRecord(saved.bytes);
  EXPECT_EQ(j["rrect"], (std::vector<double>{80, 120, 160, 240, 10}));
  // Point 0 lies at (10, 12) on the working image: (120, 74) on the frame.
  EXPECT_EQ(j["points"][0]["x"], 40.0);
  EXPECT_EQ(j["points"][0]["y"], 48.0);
}

// A version-3 body of a frontal sample whose main set the caller chooses.
Bytes body(uint32_t label, uint32_t image_type, uint32_t k, int version = 3, uint32_t m = 0,
           uint32_t end = 0) {
  Bytes r;
  r.u32(label).u32(image_type).u32(0).i32(5);
  if (version >= 1) r.i32(9);
  r.i32(0).f32(20).f32(30).f32(40).f32(60).f32(0).f64(0).f64(0).f64(0).i32(0).i32(0).f64(1);
  r.u32(k);
  // The count k is written as given but at most 21 points follow, so k = 1000 makes a record that
  // claims more than it holds.
  for (uint32_t i = 0; i < k && i < 21; ++i) {
    const int feature[] = {-1, -1, -1, -1, -1, -1, 0, 10, 1, 6, 11, 7, 16, 8, 12, 9, 17, 2, 19, 3, 18};
    r.i32(feature[i]).f64(10 + i).f64(20 + i);
    // Depth is present from version 2 and visibility from version 1, so a point takes 20 bytes in
    // version 0, 24 in version 1 and 32 after that.
    if (version >= 2) r.f64(0.5);
    if (version >= 1) r.f32(0.25f);
  }
  if (version >= 1) {
    r.i32(4).u32(0).f32(0).f32(0).f32(0).f32(0).f32(0).f32(0).u32(0).f32(-1).u32(1);
  }
  // Only version 3 has the iris set; its points take 28 bytes, with no visibility.
  if (version == 3) {
    r.i32(-2).u32(m);
    for (uint32_t i = 0; i < m; ++i) r.i32(-1).f64(1).f64(2).f64(3);
  }
  const uint32_t ends[] = {0x929BF916, 0x9E58C767, 0x2A8D3904, 0x31F3F251};
  // With end left at 0 the end label follows the version argument and not the start label, which
  // lets a test put one version's start label on another version's body.
  r.u32(end ? end : ends[version]);
  return r;
}

const std::vector<uint32_t> kStarts = {0xB07242E8, 0x407E9D71, 0xBE0AEF55, 0x4958490D};

RawSample::ImagePtr picture() { return imaget::ImageT::makeFromMat(testPicture(), false, true); }

TEST(RawSampleRecord, OlderVersionsLoad) {
  // Fields that a version lacks get fixed values on loading: frame id 0, z 0 and visibility -1 for
  // version 0, and z 0 for version 1.
  const RawSample v0 = loadBytes(body(kStarts[0], 16, 21, 0).b, picture());
  EXPECT_EQ(v0.getKeypoints().points_source, KP::PS_FDA);
  EXPECT_EQ(v0.getFrameID(), 0);
  EXPECT_EQ(v0.getID(), 5);
  for (const auto& p : v0.getKeypoints().points) {
    EXPECT_EQ(p.z, 0);
    EXPECT_EQ(p.visibility_score, -1);
  }
  const RawSample v1 = loadBytes(body(kStarts[1], 16, 21, 1).b, picture());
  EXPECT_EQ(v1.getFrameID(), 9);
  EXPECT_EQ(v1.getKeypoints().points[3].visibility_score, 0.25f);
  EXPECT_EQ(v1.getKeypoints().points[3].z, 0);
  const RawSample v2 = loadBytes(body(kStarts[2], 16, 21, 2).b, picture());
  EXPECT_EQ(v2.getKeypoints().points[3].z, 0.5);
  EXPECT_TRUE(v2.getIrisKeypoints().empty());
  for (int v = 0; v < 4; ++v) {
    const nlohmann::json j = decodeSampleRecord(body(kStarts[v], 16, 21, v).b);
    EXPECT_EQ(j["version"], v);
    EXPECT_EQ(j["points"].size(), 21u);
  }
}

TEST(RawSampleRecord, RefusalsCarryTheirCodesAndRefusedSavesWriteNothing) {
  struct SaveCase {
    const char* name;
    RawSample sample;
    int format;
    bool without;
    double tx;
    uint32_t code;
  };
  const std::vector<SaveCase> saves = {
      {"format 4", frontal(), 4, false, 0, 0xe76f4117},
      {"translation with image", frontal(), 1, false, 1, 0x033c491a},
      {"profile without image", profile(), -1, true, 0, 0x229242c5},
      {"no image", RawSample(), 1, false, 0, 0xbc453917},
  };
  for (const auto& c : saves) {
    SCOPED_TRACE(c.name);
    const Saved s = save(c.sample, c.format, c.without, c.tx);
    EXPECT_EQ(s.code, c.code);
    // A refused save must leave the stream empty, so its checks have to come before the first byte
    // is written.
    EXPECT_EQ(s.bytes.size(), 0u);
  }

  const std::string with_image = save(frontal(), 1, false).bytes;
  const std::string without_image = save(frontal(), -1, true).bytes;
  struct LoadCase {
    const char* name;
    std::string bytes;
    bool supply;
    uint32_t code;
  };
  // Under a version-2 label the version-3 body has its iris set where the end label is expected,
  // so the label does not match. The short record lacks just its last 4 bytes and gives the same
  // code. 67108865 is 64 * 1024 * 1024 + 1, and no picture bytes follow it, so the count has to be
  // refused on its own.
  const std::vector<LoadCase> loads = {
      {"with-image record onto a picture", with_image, true, 0x38a1f41f},
      {"image-less record without a picture", without_image, false, 0x2d9f12a5},
      {"frontal K = 0", body(kStarts[3], 16, 0).b, true, 0xffb3435f},
      {"K = 1000", body(kStarts[3], 16, 1000).b, true, 0xb35abeab},
      {"M = 21", body(kStarts[3], 16, 21, 3, 21).b, true, 0xbd1a4f8f},
      {"unknown start label", body(0x12345678, 16, 21).b, true, 0xa72af9a0},
      {"image type 8", body(kStarts[3], 8, 21).b, true, 0x49835b14},
      {"version-3 body under the version-2 label", body(kStarts[2], 16, 21, 3).b, true, 0x616dad03},
      {"short record", without_image.substr(0, 812), true, 0x616dad03},
      {"image count above 64 MiB", Bytes().u32(kStarts[3]).u32(16).u32(67108865).b, false, 0},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.name);
    try {
      loadBytes(c.bytes, c.supply ? picture() : nullptr);
      ADD_FAILURE() << "loaded";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      // Code 0 names no particular check, so for that case the message is compared too.
      if (c.code == 0) {
        EXPECT_STREQ(e.what(), "Assertion 'image_size <= 67108864' failed, error code: 0x00000000.");
      }
    }
  }
}

// `bytes` with the value at `at` replaced.
template <typename T>
std::string patched(std::string bytes, size_t at, T value) {
  // The type of the value sets how many bytes are overwritten: 4 for 1e30f, 8 for 28672.0. It has
  // to match the field's width, and the bytes from `at` on must lie within the record. The length
  // does not change.
  std::memcpy(&bytes[at], &value, sizeof value);
  return bytes;
}

// The records load onto (or carry) the 64 x 48 test picture, whose diagonal
// is 80: a rectangle or key point may reach 320 pixels beyond it.
TEST(RawSampleRecord, ValuesBeyondTheirPictureAreRefused) {
  const std::string onto = body(kStarts[3], 16, 21).b;
  // Offsets in `onto`: rectangle centre x 24, width 32, height 36, yaw 44;
  // key point i at 88 + 32 i (x + 4, y + 12, z + 20). Point 7 is the left eye.
  const std::string with_image = save(frontal(), 1, false).bytes;
  // Bytes 8 to 11 hold the picture's byte count N. The picture follows right after the count, so
  // the later fields stand N bytes further on than in a record without one.
  uint32_t n = 0;
  std::memcpy(&n, &with_image[8], 4);
  // In `with_image`: offset x at 68 + N, offset y at 72 + N, scale at 76 + N.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string bytes;
    uint32_t code;  // 0: loads
    const char* why;
  };
  // The reach is 4 * 80 = 320 and the bound itself is allowed: a height of 320 loads and 321 does
  // not, and on the right a centre may lie at 64 + 320 = 384. Values that are not finite have a
  // code of their own. The order of the cases matters, since cases[0] and cases[8] are used again
  // below.
  const Case cases[] = {
      {patched(onto, 32, 1e30f), 0x7c2d5a18, "a width of 1e30"},
      {patched(patched(onto, 32, 40000.f), 36, 40000.f), 0x7c2d5a18, "a 40000 x 40000 rectangle"},
      {patched(onto, 36, 321.f), 0x7c2d5a18, "a height just over four diagonals"},
      {patched(onto, 36, 320.f), 0, "a height of four diagonals"},
      {patched(onto, 24, -321.f), 0x7c2d5a18, "a centre just beyond the reach on the left"},
      {patched(onto, 24, 64 + 320.f), 0, "a centre at the reach on the right"},
      {patched(onto, 24, std::numeric_limits<float>::quiet_NaN()), 0x1f6b9e43, "a NaN centre"},
      {patched(onto, 44, std::numeric_limits<double>::infinity()), 0x1f6b9e43, "an infinite yaw"},
      {patched(onto, 88 + 32 * 7 + 12, 28672.0), 0x7c2d5a18, "a key point at y = 28672"},
      {patched(onto, 88 + 32 * 3 + 4, -1e300), 0x7c2d5a18, "a key point far to the left"},
      {patched(onto, 88 + 32 * 3 + 20, nan), 0x1f6b9e43, "a NaN depth"},
      {patched(with_image, 76 + n, 1e-300), 0x4a93e6b1, "an image scale of 1e-300"},
      {patched(with_image, 76 + n, 2048.0), 0x4a93e6b1, "an image scale of 2048"},
      {patched(with_image, 76 + n, 1.0 / 1024), 0, "an image scale of 1/1024"},
      {patched(with_image, 68 + n, int32_t{2147483647}), 0xd2586c0f, "an offset x of 2^31 - 1"},
      {patched(with_image, 72 + n, int32_t{-2147483647 - 1}), 0xd2586c0f, "an offset y of -2^31"},
      {patched(with_image, 68 + n, int32_t{-536000000}), 0, "an offset x of -536000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Only the records made from `onto` need the picture supplied.
    const bool carries_image = c.bytes.size() != onto.size();
    try {
      loadBytes(c.bytes, carries_image ? nullptr : picture());
      EXPECT_EQ(c.code, 0u) << "loaded";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
    }
  }
  try {
    loadBytes(cases[0].bytes, picture());
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion 'value <= _reach' failed (RorurudAreravo::loadRawSample: rectangle "
                 "width is larger than 4 diagonals of the picture ), error code: 0x7c2d5a18.");
  }
  try {
    // The message counts key points from 0 and names the axis: the patched offset 88 + 32 * 7 + 12
    // = 324 is the y of point 7.
    loadBytes(cases[8].bytes, picture());
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion 'value >= -_reach && value <= length + _reach' failed "
                 "(RorurudAreravo::loadRawSample: main key point 7 y lies beyond 4 diagonals of "
                 "the picture ), error code: 0x7c2d5a18.");
  }
}

TEST(RawSampleRecord, LeftProfileKeepsAnEmptyMainSet) {
  // Zero points are valid for a profile, although the same count is refused for a frontal sample.
  const Saved saved = save(profile(), 0, false);
  ASSERT_EQ(saved.code, 0u);
  const nlohmann::json j = decodeSampleRecord(saved.bytes);
  EXPECT_EQ(j["points"].size(), 0u);
  EXPECT_EQ(j["type"], 1);
  RawSample back = loadBytes(saved.bytes);
  EXPECT_EQ(back.getType(), RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE);
  EXPECT_TRUE(Access::keypoints(back).empty());
}

TEST(RawSampleRecord, ServiceLoadersReportThroughTheOutParameter) {
  // A record of just a wrong label fails with the same inner code in the three loaders; what tells
  // them apart is the wrap code in the message.
  const std::string bad = Bytes().u32(1).b;
  std::vector<uint8_t> png;
  cv::imencode(".png", testPicture(), png);
  const cv::Mat raw = testPicture();
  using Loader = std::function<RawSample*(deze::stl_wraps::WrapIStream&, apiException**)>;
  const std::vector<std::pair<Loader, uint32_t>> loaders = {
      {[](auto& in, auto** e) { return loadRawSample(in, e); }, 0xbaaeef1b},
      {[&](auto& in, auto** e) {
         return loadRawSampleWithoutImage(in, raw.data, raw.cols, raw.rows, 2, false, 0, 0, 0, 0,
                                          0, 0, 1, e);
       },
       0x5c6fb21d},
      {[&](auto& in, auto** e) {
         return loadRawSampleWithoutImage(in, png.data(), static_cast<int>(png.size()), 0, 0, 1, e);
       },
       0xfd154c6d},
  };
  for (const auto& [load, wrap] : loaders) {
    std::istringstream is(bad);
    deze::stl_wraps::WrapIStreamImpl in(is);
    apiException* e = nullptr;
    EXPECT_EQ(load(in, &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0xa72af9a0u);
    EXPECT_NE(e->message.find(" wrap code: " + vud::utils::rassert::codeText(wrap) +
                              ". sdk version: 3.22.2."),
              std::string::npos)
        << e->message;
    apiObject_destructor(e);
  }
}

TEST(RawSampleRecord, TruncatedAndMutatedRecordsFailCleanly) {
  const std::vector<std::string> records = {save(frontal(), 1, false).bytes,
                                            save(frontal(), -1, true).bytes};
  // std::mt19937 gives the same sequence for a seed on any platform, so a failing mutation can be
  // repeated.
  std::mt19937 rng(83);
  int loaded = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    for (int i = 0; i < 2000; ++i) {
      std::string bytes = records[r];
      // Even rounds cut the record to a shorter length, possibly to 0; odd rounds overwrite one to
      // four bytes and keep the length.
      if (i % 2 == 0) {
        bytes.resize(rng() % bytes.size());
      } else {
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
          bytes[rng() % bytes.size()] = static_cast<char>(rng());
      }
      try {
        // Loading may succeed or be refused through the assertion error. An exception of another
        // type is not caught here and fails the test.
        loadBytes(bytes, r == 0 ? nullptr : picture());
        ++loaded;
      } catch (const vud::utils::rassert::Error&) {
      }
    }
  }
  EXPECT_GT(loaded, 0);  // some mutations only touch values no check looks at
}

TEST(RawSampleRecord, ConcurrentSavesWriteIdenticalBytes) {
  const RawSample s = frontal();
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  // The vector has its final size before the threads start and each thread writes to its own
  // element, so the results need no lock. The sample itself is shared, so saving must not change
  // it.
  for (size_t t = 0; t < out.size(); ++t)
    threads.emplace_back([&, t] { out[t] = save(s, 0, false).bytes; });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, out[0]);
  EXPECT_GT(out[0].size(), 816u);
}

}  // namespace deze::facerec::sample_test
