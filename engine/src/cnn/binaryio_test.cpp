/*
 * Saves each kind of record to a temporary file, compares the bytes with a layout built by hand
 * and loads them back in the same order. Damaged, short or unsupported records must end in an
 * Error whose code and whole text match, so rewording a check breaks these tests. The keyed tests
 * decipher a file made by the openssl program, which checks the cipher against an independent
 * implementation. The final test sends the same values through the serializer over string streams
 * and expects the model files' bytes.
 */
#include "cnn/binaryio.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/integrity.h"
#include "deze/stl_wraps.h"
#include "engine_test_files.h"
#include "vud/utils/rassert.h"

namespace binaryio_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using vud::utils::rassert::Error;
namespace bio = vud::utils::binaryio;

// Text of the check made after a transfer. Reading exactly to the end leaves a stream good, so the
// next load passes the check before its transfer and fails only here.
const char kFileGood[] = "Assertion 'file.good()' failed, error code: 0x00000000.";

// Passes only when f throws Error with this code and this exact text. Other exception types are
// not caught here and fail the test through gtest. The failures recorded are non-fatal, so a table
// loop goes on to its next case.
template <class F>
void expectError(F&& f, uint32_t code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

class RecordsTest : public engine_testing::TempDirTest {
 protected:
  // Returns the bytes that save produces. The inner scope closes the file first, since buffered
  // bytes might otherwise be missing from the read. Opening truncates, so repeated calls within
  // one test don't mix.
  Bytes written(const std::function<void(std::ofstream&)>& save) {
    const std::string where = path("out.bin");
    {
      std::ofstream out(where, std::ios::binary);
      save(out);
    }
    return readFile(where);
  }
};

// Literal bytes catch a byte swap made alike in save and load, which a round trip would miss.
TEST_F(RecordsTest, ValuesAreWrittenLittleEndianByteByByte) {
  struct Case {
    std::function<void(std::ofstream&)> save;
    Bytes bytes;
    const char* why;
  };
  // For example, 1.0f has the bit pattern 0x3F800000, so the file holds 00 00 80 3F; -2 is
  // 0xFFFFFFFE and starts with FE.
  const Case kCases[] = {
      {[](auto& f) { bio::saveIntBin(1, f); }, {0x01, 0, 0, 0}, "int 1"},
      {[](auto& f) { bio::saveIntBin(-2, f); }, {0xFE, 0xFF, 0xFF, 0xFF}, "two's complement"},
      {[](auto& f) { bio::saveFloatBin(1.0f, f); }, {0, 0, 0x80, 0x3F}, "float 1.0"},
      {[](auto& f) { bio::saveFloatBin(-1.23456e32f, f); }, {0x7B, 0xC7, 0xC2, 0xF4}, "reference float"},
      {[](auto& f) { bio::saveDoubleBin(-1.23456789876543e287, f); },
       {0x11, 0xBB, 0xCD, 0x96, 0xD9, 0xF1, 0x89, 0xFB}, "reference double"},
      {[](auto& f) { bio::saveStringBin("ab", f); }, {2, 0, 0, 0, 'a', 'b'}, "length, no terminator"},
      {[](auto& f) { bio::saveCharBin('z', f); }, {'z'}, "char"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(written(c.save), c.bytes);
  }
}

TEST_F(RecordsTest, ValuesRoundTrip) {
  const std::string where = path("values.bin");
  // Some of these values, such as 1.0 / 3, are not exact in binary, yet plain equality holds
  // because the bits are stored, not a decimal text.
  const std::vector<float> floats = {0.5f, -3.25f, 1e-30f};
  const std::vector<double> doubles = {1.0 / 3, -2e300};
  {
    std::ofstream out(where, std::ios::binary);
    bio::saveIntBin(-123456, out);
    bio::saveStringBin("", out);
    bio::saveStringBin("model", out);
    bio::saveFloats(floats.data(), 3, out);
    bio::saveDoubles(doubles.data(), 2, out);
  }
  std::ifstream in(where, std::ios::binary);
  EXPECT_EQ(bio::loadIntBin(in), -123456);
  // The empty string must consume its length of 0 and nothing more, or "model" would be misread.
  EXPECT_EQ(bio::loadStringBin(in), "");
  EXPECT_EQ(bio::loadStringBin(in), "model");
  std::vector<float> f(3);
  bio::loadFloats(f.data(), 3, in);
  EXPECT_EQ(f, floats);
  std::vector<double> d(2);
  bio::loadDoubles(d.data(), 2, in);
  EXPECT_EQ(d, doubles);
  // The end of the file: the next record fails after its transfer.
  expectError([&] { bio::loadIntBin(in); }, 0, kFileGood);
}

TEST_F(RecordsTest, NegativeStringLengthIsRefused) {
  // The length is the whole file. Turned into an unsigned size, -1 would ask for an enormous
  // buffer, so the sign is checked first.
  std::ifstream in(writeFile("s.bin", ByteWriter().i32(-1).bytes), std::ios::binary);
  expectError([&] { bio::loadStringBin(in); }, 0, "Assertion 'length >= 0' failed, error code: 0x00000000.");
}

TEST_F(RecordsTest, ClosedOrFailedStreamIsRefusedBeforeTransfer) {
  // Opening a missing file leaves the stream both closed and failed. The text differs from
  // kFileGood, which shows that the refusal came before the transfer.
  std::ifstream missing(path("absent.bin"), std::ios::binary);
  expectError([&] { bio::loadIntBin(missing); }, 0,
              "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000.");
}

TEST_F(RecordsTest, ImageRecords) {
  // 2 x 3 doubles: rows, cols, type 6, 48 bytes of values.
  cv::Mat image(2, 3, CV_64FC1);
  // Fills row by row: i = 4 lands in row 1, column 1 with the value 4.5.
  for (int i = 0; i < 6; ++i) image.at<double>(i / 3, i % 3) = i + 0.5;
  const Bytes bytes = written([&](auto& f) { bio::saveImageBin(image, f); });
  ASSERT_EQ(bytes.size(), 12u + 48u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), ByteWriter().i32(2).i32(3).i32(6).bytes);

  // Read into a matrix of the same shape and type: its storage is kept.
  cv::Mat target(2, 3, CV_64FC1, cv::Scalar(0));
  // Kept to detect a reallocation, which would leave other headers of this matrix looking at the
  // old values.
  const uchar* storage = target.data;
  {
    std::ifstream in(writeFile("image.bin", bytes), std::ios::binary);
    bio::loadImageBin(target, in);
  }
  EXPECT_EQ(target.data, storage);
  EXPECT_EQ(cv::norm(target, image, cv::NORM_INF), 0.0);

  // 0, 0 empties a filled matrix; 0, 5 is refused.
  {
    // The file ends after cols, so a load that went on to read a type for an empty matrix would
    // fail here.
    std::ifstream in(writeFile("empty.bin", ByteWriter().i32(0).i32(0).bytes), std::ios::binary);
    bio::loadImageBin(target, in);
    EXPECT_TRUE(target.empty());
  }
  {
    std::ifstream in(writeFile("half.bin", ByteWriter().i32(0).i32(5).bytes), std::ios::binary);
    expectError([&] { bio::loadImageBin(target, in); }, 0,
                "Assertion 'rows == 0 && cols == 0' failed, error code: 0x00000000.");
  }
  // An empty matrix is written as its rows and cols alone.
  EXPECT_EQ(written([](auto& f) { bio::saveImageBin(cv::Mat(), f); }), ByteWriter().i32(0).i32(0).bytes);
}

TEST_F(RecordsTest, ImageRefusals) {
  // The check's condition appears with OpenCV's macros expanded: (5 & 7) + (0 << 3) is 5, and the
  // other side is 6. A change in how OpenCV spells those macros changes this text.
  const std::string type_text =
      "Assertion 'image_type == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image_type == (((6) & "
      "((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000.";
  // A CV_8U matrix is refused after rows and cols were written.
  const std::string where = path("u8.bin");
  {
    std::ofstream out(where, std::ios::binary);
    expectError([&] { bio::saveImageBin(cv::Mat(2, 2, CV_8UC1), out); }, 0, type_text);
  }
  EXPECT_EQ(readFile(where), ByteWriter().i32(2).i32(2).bytes);

  struct Case {
    Bytes bytes;
    std::string text;
    const char* why;
  };
  // 1000000 * 1000000 equals the limit and is refused, before a type is read, as that file has
  // none. 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits; at 8 bytes each it needs 2^35
  // bytes while 64 remain.
  const Case kCases[] = {
      {ByteWriter().i32(2).i32(2).i32(0).bytes, type_text, "type not 5 or 6"},
      {ByteWriter().i32(1000000).i32(1000000).bytes,
       "Assertion 'rows * cols < 1e12' failed, error code: 0x00000000.", "10^12 elements"},
      {ByteWriter().i32(65536).i32(65536).i32(6).raw(Bytes(64)).bytes,
       "Assertion 'needed <= stream.remaining()' failed, error code: 0x00000000.",
       "32 GB asked of a short file, refused before the matrix is made"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::ifstream in(writeFile("bad.bin", c.bytes), std::ios::binary);
    cv::Mat target;
    expectError([&] { bio::loadImageBin(target, in); }, 0, c.text);
    EXPECT_TRUE(target.empty());
  }
}

TEST_F(RecordsTest, FileRecords) {
  // The zero byte and 0xff show that the content is copied by length, not as text that stops at a
  // terminator.
  const Bytes content = {'<', 'x', '/', '>', 0, 0xff};
  const std::string source = writeFile("embedded.xml", content);
  const std::string where = path("model.bin");
  {
    std::ofstream out(where, std::ios::binary);
    bio::saveFileBin(source, out);
    bio::saveIntBin(7, out);
  }
  std::ifstream in(where, std::ios::binary);
  bio::loadFileBin(path("extracted.xml"), in);
  EXPECT_EQ(readFile(path("extracted.xml")), content);
  // The 7 is found only if the load consumed exactly the length and its six bytes.
  EXPECT_EQ(bio::loadIntBin(in), 7);

  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case kCases[] = {
      {ByteWriter().i32(0).bytes, "Assertion 'buff_size > 0' failed, error code: 0x00000000."},
      {ByteWriter().i32(1 << 30).raw(Bytes(10)).bytes,
       "Assertion 'buff_size <= stream.remaining()' failed, error code: 0x00000000."},
  };
  for (const auto& c : kCases) {
    std::ifstream bad(writeFile("bad.bin", c.bytes), std::ios::binary);
    expectError([&] { bio::loadFileBin(path("never.xml"), bad); }, 0, c.text);
  }
  // Both refusals come before the output file is created, so a bad record leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(path("never.xml")));
  std::ofstream out(path("x.bin"), std::ios::binary);
  // Refusing an empty file on save matches the load, which rejects a length of 0.
  expectError([&] { bio::saveFileBin(writeFile("empty.xml", {}), out); }, 0,
              "Assertion 'xml_file_size > 0' failed, error code: 0x00000000.");
}

TEST_F(RecordsTest, FloatDigest) {
  const std::vector<float> values = {1.0f, -2.5f, 3e10f};
  ByteWriter bytes;
  for (float v : values) bytes.f32(v);
  bytes.i32(0);
  std::ifstream in(writeFile("floats.bin", bytes.bytes), std::ios::binary);

  // Starts at -1 so that the 0 expected next must have been written by the load.
  int digest = -1;
  bio::loadFloats(nullptr, 0, in, digest);
  EXPECT_EQ(digest, 0);

  std::vector<float> read(3);
  bio::loadFloats(read.data(), 3, in, digest);
  EXPECT_EQ(read, values);
  // The fold computed here by hand: d = (d * 257 + byte) mod (2^31 - 1).
  uint64_t expected = 0;
  // The first four bytes, 00 00 80 3F, give 0, 0, 128 and 128 * 257 + 63 = 32959. A remainder
  // below 2^31 times 257 stays far inside 64 bits.
  for (size_t i = 0; i < 12; ++i) expected = (expected * 257 + bytes.bytes[i]) % 2147483647u;
  EXPECT_EQ(digest, static_cast<int>(expected));

  // Every length, with the largest bytes and a start next to the modulus:
  // the same fold, byte by byte.
  for (const unsigned char fill : {0x00, 0x5a, 0xff}) {
    // Lengths just around 4, 8 and 4096 expose mistakes at the edges of any multi-byte step.
    for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 4096, 4099}) {
      std::vector<unsigned char> data(length, fill);
      // Varies every third byte, since bytes swapped within a constant fill would go unnoticed; i
      // = 9 gives 333, cut to 77.
      for (size_t i = 0; i < length; i += 3) data[i] = static_cast<unsigned char>(i * 37);
      for (uint64_t start : {uint64_t{0}, uint64_t{2147483646}}) {
        uint64_t fold = start;
        for (unsigned char b : data) fold = (fold * 257 + b) % 2147483647u;
        EXPECT_EQ(vud::cnn::integrity::digestBytes(data.data(), length, start),
                  static_cast<int32_t>(fold))
            << length << " bytes of " << int(fill);
      }
    }
  }
}

class KeyedStreamTest : public engine_testing::TempDirTest {};

// RC4 in the openssl program takes a 16-byte key.
const unsigned char kKey[] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST_F(KeyedStreamTest, ReadsAFileEncipheredByTheOpensslProgram) {
  ByteWriter plain;
  plain.i32(1).f32(2.5f).i32(-7);
  // Together 1212 bytes, more than RC4's 256-byte state, so its index wraps several times.
  for (int i = 0; i < 300; ++i) plain.i32(i * 1000);
  const std::string in_path = writeFile("plain.bin", plain.bytes);
  const std::string out_path = path("keyed.bin");
  // The -K digits are kKey's bytes in order, so change both together. OpenSSL 3 keeps RC4 in its
  // legacy provider, and naming that one means the default must be named too.
  const std::string command = "openssl enc -rc4 -nosalt -K 1032547698badcfe0123456789abcdef -provider legacy "
                              "-provider default -in '" + in_path + "' -out '" + out_path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Without this, a command and a stream that both left the bytes alone would pass.
  ASSERT_NE(readFile(out_path), plain.bytes);

  std::ifstream file(out_path, std::ios::binary);
  bio::bifstream stream(file, sizeof kKey, kKey);
  EXPECT_EQ(bio::loadIntBin(stream), 1);
  EXPECT_EQ(bio::loadFloatBin(stream), 2.5f);
  // A read of 0 bytes leaves the key stream where it was.
  stream.read(nullptr, 0);
  EXPECT_EQ(bio::loadIntBin(stream), -7);
  // Eight bytes at once equal two reads of four.
  char whole[8];
  stream.read(whole, 8);
  // The three records took 12 bytes, so these eight are the ints 0 and 1000.
  EXPECT_EQ(Bytes(whole, whole + 8), Bytes(plain.bytes.begin() + 12, plain.bytes.begin() + 20));
  char a[4], b[4];
  stream.read(a, 4);
  stream.read(b, 4);
  EXPECT_EQ(Bytes(a, a + 4), Bytes(plain.bytes.begin() + 20, plain.bytes.begin() + 24));
  EXPECT_EQ(Bytes(b, b + 4), Bytes(plain.bytes.begin() + 24, plain.bytes.begin() + 28));
  std::vector<char> rest(plain.bytes.size() - 28);
  stream.read(rest.data(), static_cast<int64_t>(rest.size()));
  // The last read ends exactly at the end of the file, which does not set eofbit.
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(plain.bytes.begin() + 28, plain.bytes.end()));
}

TEST_F(KeyedStreamTest, UnkeyedStreamReadsTheFileAsItIs) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  std::ifstream file(writeFile("plain.bin", bytes), std::ios::binary);
  bio::bifstream stream(file);
  ASSERT_TRUE(stream.is_open());
  char got[5];
  stream.read(got, 5);
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(Bytes(got, got + 5), bytes);
  stream.read(got, 1);
  // One byte past the end fails the stream without an exception; the caller has to ask good().
  EXPECT_FALSE(stream.good());
}

// Each call breaks one condition only, so each reaches its own code. These texts carry no
// condition, unlike those of the record checks.
TEST_F(KeyedStreamTest, KeyIsRequired) {
  std::ifstream file(writeFile("k.bin", {1, 2}), std::ios::binary);
  expectError([&] { bio::bifstream stream(file, 0, kKey); }, 0x9223a66b,
              "Assertion failed, error code: 0x9223a66b.");
  expectError([&] { bio::bifstream stream(file, 4, nullptr); }, 0xb35f447e,
              "Assertion failed, error code: 0xb35f447e.");
}

}  // namespace binaryio_test

namespace binaryio_test {

// The serializer's records are the model files' records.
TEST(BinarySerializerTest, WritesAndReadsTheRecordLayout) {
  std::ostringstream out;
  deze::stl_wraps::WrapOStreamImpl sink(out);
  bio::BinarySerializer writer;
  // Four different bytes make any ordering mistake visible: 04 comes first.
  writer.write_uint32_t(sink, 0x01020304u);
  writer.write_int32_t(sink, -2);
  writer.write_float(sink, -1.23456e32f);
  writer.write_double(sink, -1.23456789876543e287);
  const std::string bytes = out.str();
  // 4 + 4 + 4 + 8 = 20 bytes, with no tag or padding between values.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x7B, 0xC7, 0xC2, 0xF4, 0x11,
                   0xBB, 0xCD, 0x96, 0xD9, 0xF1, 0x89, 0xFB}));

  std::istringstream in(bytes);
  deze::stl_wraps::WrapIStreamImpl source(in);
  // A separate serializer reads, so nothing can carry over from the writer.
  bio::BinarySerializer reader;
  EXPECT_EQ(reader.load_uint32_t(source), 0x01020304u);
  EXPECT_EQ(reader.load_int32_t(source), -2);
  EXPECT_EQ(reader.load_float(source), -1.23456e32f);
  EXPECT_EQ(reader.load_double(source), -1.23456789876543e287);
}

}  // namespace binaryio_test
