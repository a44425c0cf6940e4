/*
 * Checks the stream record of the camera parameters byte by byte, with a memory block standing
 * behind the stream callbacks. Records are built from simple parameters, saved, and then either
 * compared with hand-written bytes, loaded back, or damaged and cut short to see which check
 * refuses them. The refusal tests look at the error code and also at what the failure leaves
 * behind, in the stream or in the parameters.
 */
#include "calibration/camera_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/functional_streams.h"
#include "deze/stl_wraps.h"
#include "vud/utils/rassert.h"

namespace camera_parameters_test {

using deze::facerec::FunctionalWrapIStream;
using deze::facerec::FunctionalWrapOStream;
using vud::calibration::CameraParameters;
using vud::utils::binaryio::BinarySerializer;
using Bytes = std::vector<unsigned char>;

// A caller's memory behind the C callbacks. A read past the end delivers
// what is left and leaves the rest of the caller's buffer as it was.
struct Memory {
  Bytes bytes;
  // Position of the next read; it moves by the bytes delivered, not by the bytes asked for.
  size_t at = 0;
  // Counts calls, not bytes, which lets a test see how the record is split into writes.
  int writes = 0;
  int reads = 0;
};

void writeTo(void* memory, const void* data, size_t size) {
  auto& m = *static_cast<Memory*>(memory);
  const auto* p = static_cast<const unsigned char*>(data);
  m.bytes.insert(m.bytes.end(), p, p + size);
  ++m.writes;
}

void readFrom(void* memory, void* buffer, size_t size) {
  auto& m = *static_cast<Memory*>(memory);
  // `at` never passes the end, because it grows by at most what is left, so this unsigned
  // subtraction cannot wrap. Once the data is used up, n is 0 and the buffer stays untouched.
  const size_t n = std::min(size, m.bytes.size() - m.at);
  if (n > 0) std::memcpy(buffer, m.bytes.data() + m.at, n);
  m.at += n;
  ++m.reads;
}

// Returns the whole memory, not just the bytes, so the number of write calls can be checked too.
// An error from saving passes through to the caller.
Memory save(const CameraParameters& p) {
  Memory m;
  FunctionalWrapOStream out(&m, writeTo);
  BinarySerializer serializer;
  vud::calibration::saveCameraParameters(p, out, serializer);
  return m;
}

// Works on its own copy of the bytes, so one record can be loaded many times. When loading throws,
// `p` keeps whatever was set before the failure.
void load(CameraParameters& p, Bytes bytes) {
  Memory m{std::move(bytes)};
  FunctionalWrapIStream in(&m, readFrom);
  BinarySerializer serializer;
  vud::calibration::loadCameraParameters(p, in, serializer);
}

// The code and text of what `f` throws; 0 and "" when nothing.
template <class F>
std::pair<uint32_t, std::string> failure(F&& f) {
  // Only the project's Error is turned into a value; another exception type goes on to the test
  // framework.
  try {
    f();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  return {0, ""};
}

// The values 0.5, 1, 2 and -2 are exact in binary, which keeps their bytes easy to write by hand.
// The number of coefficients is not checked, so a refused count such as 3 can be built as well.
CameraParameters simple(size_t coefficients) {
  CameraParameters p;
  p.empty = false;
  p.reprojection_error = 0.5f;
  p.calibration_image_size = {1280, 720};
  p.camera_matrix = cv::Matx33f(1, 0, 2, 0, 1, 2, 0, 0, 1);
  for (size_t k = 0; k < coefficients; ++k) p.distortion_coeffs.push_back(-2.f);
  return p;
}

TEST(CameraParametersStream, WritesTheRecordValueByValue) {
  const Memory m = save(simple(8));
  // Floats with their lowest byte first: 1 is 0x3F800000, so it is stored as 00 00 80 3F, and -2
  // is 0xC0000000, so it ends in C0.
  const Bytes one = {0x00, 0x00, 0x80, 0x3F}, two = {0x00, 0x00, 0x00, 0x40}, zero = {0, 0, 0, 0},
              minus_two = {0x00, 0x00, 0x00, 0xC0};
  Bytes expected = {0xB0, 0x9F, 0x36, 0xCC,   // begin label
                    0x00, 0x00, 0x00, 0x3F,   // error 0.5
                    0x00, 0x05, 0x00, 0x00,   // width 1280
                    0xD0, 0x02, 0x00, 0x00};  // height 720
  for (const Bytes* value : {&one, &zero, &two, &zero, &one, &two, &zero, &zero, &one})
    expected.insert(expected.end(), value->begin(), value->end());  // matrix row by row
  // Before the count come the label, the error, two sizes and nine matrix values: 4 + 4 + 8 + 36 =
  // 52 bytes.
  expected.insert(expected.end(), {0x08, 0x00, 0x00, 0x00});        // count, at 52
  for (int k = 0; k < 8; ++k) expected.insert(expected.end(), minus_two.begin(), minus_two.end());
  expected.insert(expected.end(), {0x2F, 0xF6, 0xCC, 0xF7});  // end label
  EXPECT_EQ(m.bytes, expected);
  EXPECT_EQ(m.bytes.size(), 92u);
  // 15 fixed values and 8 coefficients make 23 writes; at four bytes each that is the 92 above.
  EXPECT_EQ(m.writes, 23) << "one call a value";

  for (const size_t count : {0u, 4u, 5u}) {
    SCOPED_TRACE(count);
    // Gives 60, 76 and 80 bytes: an empty list still writes its count of 0.
    EXPECT_EQ(save(simple(count)).bytes.size(), 60u + 4 * count);
  }
}

TEST(CameraParametersStream, ReadsBackBitForBit) {
  CameraParameters p = simple(8);
  p.reprojection_error = 0.3183099f;
  // Mixes large, tiny, negative and zero values, many of them not exact in binary, so a detour
  // through text or a rounding step would show.
  p.camera_matrix = cv::Matx33f(901.25f, 1e-7f, 640.5f, 0, 899.75f, 359.125f, 0, 0, 1);
  p.distortion_coeffs = {-0.2f, 0.05f, 1e-4f, -3e-5f, 0.001f, -1e-9f, 2.5f, -7.f};
  const Bytes bytes = save(p).bytes;
  for (const size_t count : {0u, 4u, 5u, 8u}) {
    SCOPED_TRACE(count);
    CameraParameters shorter = p;
    shorter.distortion_coeffs.resize(count);
    CameraParameters back;
    load(back, save(shorter).bytes);
    EXPECT_FALSE(back.empty);
    EXPECT_EQ(std::memcmp(&back.reprojection_error, &shorter.reprojection_error, 4), 0);
    EXPECT_EQ(back.calibration_image_size, shorter.calibration_image_size);
    // Compares the 36 bytes of the nine floats, which is stricter than ==: a zero that changed its
    // sign would be noticed.
    EXPECT_EQ(std::memcmp(back.camera_matrix.val, shorter.camera_matrix.val, 36), 0);
    EXPECT_EQ(back.distortion_coeffs, shorter.distortion_coeffs);
  }
}

TEST(CameraParametersStream, WritingRefusesIncompleteParameters) {
  CameraParameters wide = simple(8), tall = simple(8), three = simple(3);
  // One side is zero and the other negative, so between them the two cases cover both kinds of bad
  // size.
  wide.calibration_image_size.width = 0;
  tall.calibration_image_size.height = -1;
  const struct {
    CameraParameters p;
    uint32_t code;
    std::string text;
  } cases[] = {
      {CameraParameters(), 0xf9207ec8,
       "Assertion '!_camera_parameters.empty' failed (CameraCalibrator::saveCameraParameters "
       "called with uninitialized camera parameters ), error code: 0xf9207ec8."},
      {wide, 0xff674f16,
       "Assertion '_camera_parameters.calibration_image_size.width > 0' failed, error code: "
       "0xff674f16."},
      {tall, 0x89b77ed8,
       "Assertion '_camera_parameters.calibration_image_size.height > 0' failed, error code: "
       "0x89b77ed8."},
      {three, 0x1b930e6b,
       "Assertion '_camera_parameters.distortion_coeffs.size() == 0 || "
       "_camera_parameters.distortion_coeffs.size() == 4 || "
       "_camera_parameters.distortion_coeffs.size() == 5 || "
       "_camera_parameters.distortion_coeffs.size() == 8' failed, error code: 0x1b930e6b."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Memory m;
    FunctionalWrapOStream out(&m, writeTo);
    BinarySerializer serializer;
    EXPECT_EQ(failure([&] { vud::calibration::saveCameraParameters(c.p, out, serializer); }),
              std::make_pair(c.code, c.text));
    // Each refusal must come before the first write, or the stream would be left with the start of
    // a record.
    EXPECT_TRUE(m.bytes.empty());
  }
}

void putU32(Bytes& bytes, size_t at, uint32_t value) {
  // Byte k takes bits 8k to 8k + 7, lowest first, as in the record: 3 becomes 03 00 00 00.
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
}

TEST(CameraParametersStream, ReadingRefusesDamagedRecords) {
  const Bytes good = save(simple(8)).bytes;
  Bytes begin = good, count = good, end = good, wide = good, tall = good;
  // One flipped bit is enough: the first byte goes from B0 to B1.
  begin[0] ^= 1;
  // Offset 52 is the coefficient count; further down, 8 is the width and 12 the height.
  putU32(count, 52, 3);
  // Byte 91 is the last of the 92, so all fields before it are read correctly.
  end[91] ^= 0x80;
  putU32(wide, 8, 0);
  // As unsigned this is 0xFFFFFD30, which the reader takes back as the signed value -720.
  putU32(tall, 12, static_cast<uint32_t>(-720));
  const struct {
    Bytes bytes;
    uint32_t code;
    std::string expression;
    bool fields_read;
    const char* why;
  } cases[] = {
      {begin, 0x42424f5e,
       "_serializer.load_uint32_t(binary_stream) == camera_parameters_begin_label", false,
       "begin label"},
      {count, 0x8ef0547d,
       "distortion_coeffs_count == 0 || distortion_coeffs_count == 4 || "
       "distortion_coeffs_count == 5 || distortion_coeffs_count == 8",
       true, "count 3"},
      {end, 0xf7d8b8d2, "_serializer.load_uint32_t(binary_stream) == camera_parameters_end_label",
       true, "end label, after every other field"},
      {wide, 0xff674f16, "_camera_parameters.calibration_image_size.width > 0", true,
       "width 0: undistortion would divide by it"},
      {tall, 0x89b77ed8, "_camera_parameters.calibration_image_size.height > 0", true,
       "negative height"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CameraParameters p = simple(4);
    // The target starts as valid parameters with an error of 9, while the record holds 0.5. The
    // value found afterwards tells whether the failure came before or after the fields were read.
    p.reprojection_error = 9.f;
    EXPECT_EQ(failure([&] { load(p, c.bytes); }),
              std::make_pair(c.code, "Assertion '" + c.expression + "' failed, error code: " +
                                         vud::utils::rassert::codeText(c.code) + "."));
    EXPECT_TRUE(p.empty);
    EXPECT_EQ(p.reprojection_error, c.fields_read ? 0.5f : 9.f);
  }
}

TEST(CameraParametersStream, EveryTruncationFailsAndNeverLoads) {
  // A record whose last coefficient carries the end label's bytes: cut
  // before its end label, a read that kept stale bytes would find the label.
  CameraParameters labelled = simple(8);
  const uint32_t label = vud::calibration::camera_parameters_end_label;
  // Copies the bits instead of converting the number. As a float they form a finite value, so they
  // go through the record unchanged.
  std::memcpy(&labelled.distortion_coeffs[7], &label, 4);
  for (const auto& p : {simple(8), labelled}) {
    const Bytes whole = save(p).bytes;
    ASSERT_EQ(whole.size(), 92u);
    // Tries all lengths from 0 to 91, so cuts inside a value are covered as well as cuts between
    // values.
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(length);
      CameraParameters loaded;
      const uint32_t code =
          failure([&] { load(loaded, Bytes(whole.begin(), whole.begin() + length)); }).first;
      // Which check fails depends on where the cut falls, so three codes are accepted. The codes
      // for a bad size are not among them, because that check runs only after the end label was
      // found.
      EXPECT_TRUE(code == 0x42424f5e || code == 0x8ef0547d || code == 0xf7d8b8d2)
          << std::hex << code;
      EXPECT_TRUE(loaded.empty);
    }
  }
}

}  // namespace camera_parameters_test
