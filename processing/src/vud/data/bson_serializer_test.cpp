/*
 * Compares the serialiser's output byte for byte with BSON documents built by hand. Small builders
 * nest from the inside out: values go into elements, elements into documents, and one last step
 * puts the leading byte in front, so a wrong length, type code or member order shows as a
 * mismatch. Expected pictures and LZMA blobs come from the same encoders the serialiser relies on,
 * so those comparisons pin the layout around them rather than the streams. The last test closes
 * that gap by having a Python script decode written files and comparing what it prints.
 */
#include "vud/data/bson_serializer.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/base64.h"
#include "vud/testing/expect_throw.h"

namespace bson_serializer_test {

using vud::testing::runtimeErrorOf;
using vud::data::cvMatToBsm;
using vud::data::RawBlobData;
using vud::data::context::v2::BSONSerializer;
using vud::data::context::v2::compress;
using vud::data::context::v2::compressLzma;
using vud::data::context::v2::Context;
using vud::data::context::v2::strMatType;
using Bytes = std::vector<unsigned char>;

// --- Expected bytes, built field by field ---------------------------------------

Bytes cat(std::initializer_list<Bytes> parts) {
  // Parts are joined in argument order with nothing between them, so the order in an expectation
  // is the order demanded of the serialiser. An empty part adds nothing, which lets an element be
  // built without its value.
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies the bytes in host order, which matches BSON on a little-endian host: 7 becomes 07 00 00
// 00 and -1 becomes FF FF FF FF.
Bytes le32(std::int32_t v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}
// Host order again. -1 gives eight FF bytes, the same as the largest unsigned long, which is how
// that case is expected below.
Bytes le64(std::int64_t v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
// Takes the bit pattern, so doubles are compared exactly and not within a tolerance.
Bytes f64(double v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
// In a key this zero is the only end mark, since no length precedes it. In a string value a length
// does, so zeros inside the text are harmless there.
Bytes cstring(const std::string& s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}
// Type code, key, value.
Bytes element(unsigned char type, const std::string& key, const Bytes& value) {
  // The value may be empty: a null element is just its type code and key.
  return cat({Bytes{type}, cstring(key), value});
}
// Total length, elements, terminating zero.
Bytes document(std::initializer_list<Bytes> elements) {
  // The length counts itself (4 bytes) and the closing zero (1), hence the 5. An empty document is
  // 05 00 00 00 00; one holding "k" as int32 has a body of 1 + 2 + 4 = 7 bytes and so a length of
  // 12.
  const Bytes body = cat(elements);
  return cat({le32(static_cast<std::int32_t>(body.size() + 5)), body, Bytes{0}});
}
// Length with the zero, bytes, zero.
Bytes string(const std::string& s) {
  // Unlike a binary's, this length includes the closing zero: "s" is written as 02 00 00 00 73 00.
  return cat({le32(static_cast<std::int32_t>(s.size() + 1)), cstring(s)});
}
// Length, subtype 0, bytes.
Bytes binary(const Bytes& b) {
  // The subtype byte is not counted: {1, 2} gives 02 00 00 00, then 00, then 01 02.
  return cat({le32(static_cast<std::int32_t>(b.size())), Bytes{0}, b});
}
// The serialiser's output: the byte 1, then the document.
Bytes framed(const Bytes& doc) { return cat({Bytes{1}, doc}); }

// A BSON array is a document whose keys are "0", "1" and so on. The body is gathered in a loop
// because document() takes a braced list, whose length is fixed where it is written. No values
// give the five-byte empty array, as expected for an empty matrix.
Bytes int32Array(std::initializer_list<std::int32_t> values) {
  Bytes body;
  int i = 0;
  for (const std::int32_t v : values) {
    const Bytes e = element(0x10, std::to_string(i++), le32(v));
    body.insert(body.end(), e.begin(), e.end());
  }
  return cat({le32(static_cast<std::int32_t>(body.size() + 5)), body, Bytes{0}});
}

// The array matrix document.
Bytes ndarray(const std::string& dtype, std::initializer_list<std::int32_t> shape,
              const std::string& encoding, const std::string& compression, const Bytes& blob) {
  // These members stand in a fixed order, not in key order as the members of a map do. The blob
  // arrives as a finished element because its type varies: 0x05 for binary, 0x02 for base64 text.
  return document({element(0x02, "format", string("NDARRAY")), element(0x02, "dtype", string(dtype)),
                   element(0x04, "shape", int32Array(shape)),
                   element(0x02, "encoding", string(encoding)),
                   element(0x02, "compression", string(compression)), blob});
}

// Calls the compressor under test, so an expectation built with it proves which bytes were
// compressed, not that the stream can be read. The Python test covers the latter.
Bytes lzma(const Bytes& raw) {
  Bytes out;
  compressLzma(out, raw);
  return out;
}

// Relies on the encoder giving the same file for the same pixels and default settings.
Bytes png(const cv::Mat& m) {
  Bytes out;
  cv::imencode(".png", m, out);
  return out;
}

// Rows of a window lie apart in memory, while total() * elemSize() counts elements only. Cloning
// first closes the gaps, so that one straight copy takes the right bytes.
Bytes matBytes(const cv::Mat& m) {
  const cv::Mat dense = m.isContinuous() ? m : m.clone();
  return Bytes(dense.data, dense.data + dense.total() * dense.elemSize());
}

// --- Calls ----------------------------------------------------------------------------

// The callers' arguments: pictures as PNG, no compression.
Bytes asCallersDo(const Context& root) {
  // The quality of 100 has no effect here, as it applies to the JPEG extensions only.
  return BSONSerializer::serialize(root, "IMAGE", ".png", "__force_no_compression", "", 100);
}

// A leaf holding `value`; values derived from Context are only assigned.
template <typename T>
Context leafOf(T value) {
  Context c;
  c = std::move(value);
  return c;
}

// --- Tests ----------------------------------------------------------------------------

TEST(BSONSerializer, WorkedExample) {
  // The members are added out of key order on purpose: "b" comes before "a" here, but after it in
  // the expected bytes.
  const cv::Mat img = (cv::Mat_<unsigned char>(2, 2) << 10, 20, 30, 40);
  const cv::Mat m = (cv::Mat_<short>(1, 2) << 1, -2);
  Context root;
  root["b"] = 7;
  root["a"]["y"] = true;
  // Adding a member and erasing it leaves a map without members. A Context never given a member
  // would be written as null instead of {}.
  root["a"]["x"]["gone"];
  root["a"]["x"].erase("gone");
  root["img"] = img;
  root["list"] = Context{1.5, "s", Context()};
  root["list"][2]["k"];
  root["list"][2].erase("k");
  root["m"] = m;

  // Matrices are placed by their own key, before the "$" is added: "$img" stands between "b" and
  // "list". Sorted by the written name it would come first, since "$" is below the letters.
  const Bytes expected = framed(document({
      // "a": {"x": {}, "y": true}
      element(0x03, "a", document({element(0x03, "x", document({})), element(0x08, "y", {1})})),
      // "b": int32 7
      element(0x10, "b", le32(7)),
      // "$img": {"format": "IMAGE", "blob": the PNG file}, where img stands
      element(0x03, "$img",
              document({element(0x02, "format", string("IMAGE")),
                        element(0x05, "blob", binary(png(img)))})),
      // "list": [1.5, "s", {}]
      element(0x04, "list",
              document({element(0x01, "0", f64(1.5)), element(0x02, "1", string("s")),
                        element(0x03, "2", document({}))})),
      // "$m": signed 16-bit is no picture: a raw array, big-endian
      element(0x03, "$m",
              ndarray("int16", {1, 2}, "", "", element(0x05, "blob", binary({0x00, 0x01, 0xFF, 0xFE})))),
  }));
  const Bytes written = asCallersDo(root);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(asCallersDo(root), written) << "the same tree gives the same bytes";
}

TEST(BSONSerializer, ScalarMapping) {
  // The vector holds four bytes but the span made from it covers three, so a 10 in the output
  // would betray the vector's length being used. It stays alive until the test ends, which keeps
  // the span's pointer valid.
  auto span = std::make_shared<Bytes>(Bytes{7, 8, 9, 10});
  struct Case {
    Context value;
    Bytes element;  // type code and value of the member "v"
    const char* why;
  };
  // The narrow integers show the two ways of widening: short -1 becomes FF FF FF FF, while
  // unsigned short 65535 becomes FF FF 00 00. The float is expected as its exact decimal value,
  // because the double 0.1 has other bits.
  const Case kCases[] = {
      {Context(), cat({{0x0A}}), "empty is null"},
      {Context(nullptr), cat({{0x0A}}), "nullptr is null"},
      {Context(1.5), cat({{0x01}, f64(1.5)}), "double"},
      {Context(0.1f), cat({{0x01}, f64(0.100000001490116119384765625)}),
       "float, converted exactly"},
      {Context(-2L), cat({{0x12}, le64(-2)}), "long"},
      {Context(std::numeric_limits<unsigned long>::max()), cat({{0x12}, le64(-1)}),
       "unsigned long keeps its 64 bits"},
      {Context(7), cat({{0x10}, le32(7)}), "int"},
      {Context(4294967295u), cat({{0x10}, le32(-1)}), "unsigned int keeps its 32 bits"},
      {Context(static_cast<short>(-1)), cat({{0x10}, le32(-1)}), "short, sign-extended"},
      {Context(static_cast<unsigned short>(65535)), cat({{0x10}, le32(65535)}),
       "unsigned short, zero-extended"},
      {Context(static_cast<signed char>(-1)), cat({{0x10}, le32(-1)}), "signed char"},
      {Context(static_cast<unsigned char>(255)), cat({{0x10}, le32(255)}), "unsigned char"},
      {Context(true), cat({{0x08, 0x01}}), "bool"},
      {Context(std::string("a\0b", 3)), cat({{0x02}, le32(4), {'a', 0, 'b', 0}}),
       "a string as held, zero byte included"},
      {Context(5LL), cat({{0x0A}}), "long long has no BSON form"},
      {Context('c'), cat({{0x0A}}), "nor has plain char"},
      {Context(std::make_shared<int>(1)), cat({{0x0A}}), "nor other shared pointers"},
      {Context(std::make_shared<Bytes>(Bytes{1, 2})), cat({{0x05}, binary({1, 2})}),
       "a shared byte vector is binary"},
      {Context(std::shared_ptr<Bytes>()), cat({{0x0A}}), "a null byte vector is null"},
      {leafOf(vud::data::SharedSpanPtr<unsigned char>(span->data(), 3)),
       cat({{0x05}, binary({7, 8, 9})}), "a span is binary of its own length"},
      {Context::makeLazy<Context>([] { return Context{{"k", 1}}; }),
       cat({{0x03}, document({element(0x10, "k", le32(1))})}), "a lazy leaf is made and walked"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context root;
    root["v"] = c.value;
    const Bytes& e = c.element;
    // The first byte of each expectation is the type code, which goes before the key; the rest
    // follows the key. For null nothing is left, so the value is empty.
    const Bytes value(e.begin() + 1, e.end());
    EXPECT_EQ(asCallersDo(root), framed(document({element(e[0], "v", value)})));
  }
}

TEST(BSONSerializer, RootsAndKeys) {
  // The leading 1, then the length 5 and the closing zero.
  const Bytes emptyDocument = {1, 5, 0, 0, 0, 0};
  EXPECT_EQ(asCallersDo(Context()), emptyDocument);
  Context emptyMap;
  emptyMap["x"];
  emptyMap.erase("x");
  EXPECT_EQ(asCallersDo(emptyMap), emptyDocument);

  // Byte-wise key order: capitals first; a matrix stands where its key does.
  Context ordered;
  // The expected order is "", "B" (0x42), "Z" (0x5A), "a" (0x61). Sorting on "$Z" (0x24) would put
  // the matrix ahead of "B".
  ordered["a"] = 1;
  ordered["B"] = 2;
  ordered["Z"] = cv::Mat(1, 1, CV_32FC1, cv::Scalar(0));
  ordered[""] = 3;
  const Bytes written = asCallersDo(ordered);
  const Bytes expected = framed(document({
      element(0x10, "", le32(3)),
      element(0x10, "B", le32(2)),
      element(0x03, "$Z", ndarray("float32", {1, 1}, "", "", element(0x05, "blob", binary({0, 0, 0, 0})))),
      element(0x10, "a", le32(1)),
  }));
  EXPECT_EQ(written, expected);

  const std::string kNotAMap = "Only an empty Context or a map can be written as a BSON document";
  // An array is refused as a root although it could be written as a member; the two scalars below
  // fail the same check.
  EXPECT_EQ(runtimeErrorOf([] { asCallersDo(Context{1L, 2L}); }), kNotAMap);
  EXPECT_EQ(runtimeErrorOf([] { asCallersDo(Context(5)); }), kNotAMap);
  EXPECT_EQ(runtimeErrorOf([] { asCallersDo(Context("text")); }), kNotAMap);

  Context zeroInKey;
  // The zero is added as a one-character string because a literal passed as a C string would end
  // at it. The key lies one level down, so the check must hold for nested maps as well as for the
  // root.
  zeroInKey["ok"]["a" + std::string(1, '\0') + "b"] = 1;
  EXPECT_EQ(runtimeErrorOf([&] { asCallersDo(zeroInKey); }),
            "A key holding a zero byte cannot be written to BSON");
}

TEST(BSONSerializer, MatricesInArrays) {
  // One channel of 8 bits makes this a picture, so it is written as a PNG file.
  const cv::Mat img = (cv::Mat_<unsigned char>(1, 2) << 1, 2);
  Context root;
  root["list"].push_back(Context{{"k", 1}});
  root["list"].push_back(img);
  // The braces make an array holding the matrix, not the matrix itself, so element "2" is expected
  // as an array whose element "0" is the wrapped picture.
  root["list"].push_back(Context{img});
  const Bytes picture = document({element(0x02, "format", string("IMAGE")),
                                  element(0x05, "blob", binary(png(img)))});
  // Array keys must stay plain indices, so the "$" mark cannot be put in front of them. It goes
  // into a small document around the matrix instead.
  const Bytes expected = framed(document({element(
      0x04, "list",
      document({
          element(0x03, "0", document({element(0x10, "k", le32(1))})),
          // an element matrix: {"$": matrix document}
          element(0x03, "1", document({element(0x03, "$", picture)})),
          element(0x04, "2", document({element(0x03, "0", document({element(0x03, "$", picture)}))})),
      }))}));
  EXPECT_EQ(asCallersDo(root), expected);
}

TEST(BSONSerializer, NdarrayBlobs) {
  const cv::Mat one = (cv::Mat_<int>(1, 1) << 1);
  const cv::Mat floats = (cv::Mat_<float>(1, 2) << 1.0f, -2.5f);
  const cv::Mat twoChannels(1, 2, CV_8UC2, cv::Scalar(3, 4));
  const int sizes4[] = {1, 1, 1, 2};
  const cv::Mat fourDims(4, sizes4, CV_8UC1, cv::Scalar(5));
  // The digits are picked to show byte order: big-endian gives 1, 2, 3, 4, little-endian would
  // give 2, 1, 4, 3.
  const cv::Mat wide = (cv::Mat_<unsigned short>(1, 2) << 0x0102, 0x0304);
  const cv::Mat big = (cv::Mat_<unsigned char>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
  // Rows of this window start three bytes apart. Its elements are 5, 6, 8, 9; copying four bytes
  // in one run would give 5, 6, 7, 8.
  const cv::Mat window = big(cv::Rect(1, 1, 2, 2));
  // In groups of six bits these bytes are 62, 63, 60 and 0, which is "+/8A" in base64. The first
  // two characters tell the standard alphabet from the URL one, and three bytes need no padding.
  const cv::Mat bytes = (cv::Mat_<unsigned char>(1, 3) << 0xFB, 0xFF, 0x00);

  struct Case {
    cv::Mat m;
    const char* format;
    const char* compression;
    const char* encoding;
    Bytes matrixDocument;
    const char* why;
  };
  // The recorded compression is the one applied, not the one asked for: with "IMAGE", both "" and
  // "zip" are recorded as "lzma". Byte order follows it too, so the int32 1 is 0, 0, 0, 1 when raw
  // but 1, 0, 0, 0 before LZMA.
  const Case kCases[] = {
      {one, "IMAGE", "__force_no_compression", "",
       ndarray("int32", {1, 1}, "", "", element(0x05, "blob", binary({0, 0, 0, 1}))),
       "a raw int32 is big-endian"},
      {one, "IMAGE", "", "",
       ndarray("int32", {1, 1}, "", "lzma", element(0x05, "blob", binary(lzma({1, 0, 0, 0})))),
       "no picture and no forced plainness: LZMA of the little-endian bytes"},
      {one, "IMAGE", "zip", "",
       ndarray("int32", {1, 1}, "", "lzma", element(0x05, "blob", binary(lzma({1, 0, 0, 0})))),
       "any other compression name falls back to lzma too"},
      {floats, "IMAGE", "__force_no_compression", "",
       ndarray("float32", {1, 2}, "", "", element(0x05, "blob", binary(matBytes(floats)))),
       "floats stay little-endian when raw"},
      {wide, "NDARRAY", "", "",
       ndarray("uint16", {1, 2}, "", "", element(0x05, "blob", binary({1, 2, 3, 4}))),
       "asked as an array, a picture type is an array too"},
      {wide, "NDARRAY", "__force_no_compression", "",
       ndarray("uint16", {1, 2}, "", "", element(0x05, "blob", binary({1, 2, 3, 4}))),
       "forced plainness with the array format is plain"},
      {twoChannels, "IMAGE", "__force_no_compression", "",
       ndarray("uint8", {1, 2, 2}, "", "", element(0x05, "blob", binary({3, 4, 3, 4}))),
       "two channels are no picture; the channel count ends the shape"},
      {fourDims, "IMAGE", "__force_no_compression", "",
       ndarray("uint8", {1, 1, 1, 2}, "", "", element(0x05, "blob", binary({5, 5}))),
       "four dimensions are no picture"},
      {cv::Mat(), "IMAGE", "__force_no_compression", "",
       ndarray("uint8", {}, "", "", element(0x05, "blob", binary({}))),
       "an empty matrix (a crop outside the frame) is an empty array, not a failed picture"},
      {window, "NDARRAY", "", "",
       ndarray("uint8", {2, 2}, "", "", element(0x05, "blob", binary({5, 6, 8, 9}))),
       "a window is written densely, row by row"},
      {bytes, "NDARRAY", "", "base64",
       ndarray("uint8", {1, 3}, "base64", "", element(0x02, "blob", string("+/8A"))),
       "base64 without compression is a string"},
      {bytes, "NDARRAY", "lzma", "base64",
       ndarray("uint8", {1, 3}, "base64", "lzma",
               element(0x05, "blob", binary(lzma({'+', '/', '8', 'A'})))),
       "base64 with compression compresses the text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context root;
    root["m"] = c.m;
    EXPECT_EQ(BSONSerializer::serialize(root, c.format, ".png", c.compression, c.encoding, 100),
              framed(document({element(0x03, "$m", c.matrixDocument)})));
  }
  // Copies of a cv::Mat share their pixels, so swapping bytes in place for the big-endian blob
  // would have altered this matrix as well.
  EXPECT_EQ(matBytes(one), (Bytes{1, 0, 0, 0})) << "the matrix itself is not changed";
}

TEST(BSONSerializer, JpegQuality) {
  cv::Mat picture(16, 16, CV_8UC3);
  // Noise makes the JPEG bytes depend strongly on the quality, which a flat picture might not.
  cv::randu(picture, 0, 255);
  Context root;
  root["p"] = picture;
  const auto blobOf = [&](const char* extension) {
    const Bytes doc = BSONSerializer::serialize(root, "IMAGE", extension, "", "", 90);
    // Built only for its size, so zeros stand in for the real lengths. It counts 1 + 4 + 4 + 4 +
    // 18 + 6 + 4 + 1 = 42 bytes before the JPEG data.
    const Bytes header = cat({{1}, le32(0), element(0x03, "$p", {}), le32(0),
                              element(0x02, "format", string("IMAGE")), element(0x05, "blob", {}),
                              le32(0), {0}});
    // The two bytes dropped at the end are the closing zeros of the matrix document and of the
    // root.
    return Bytes(doc.begin() + static_cast<long>(header.size()), doc.end() - 2);
  };
  Bytes q90;
  cv::imencode(".jpg", picture, q90, {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_LUMA_QUALITY, 90});
  Bytes defaults;
  cv::imencode(".JPG", picture, defaults);
  // If both files were equal, the checks below could not tell whether the quality was passed on.
  ASSERT_NE(q90, defaults);
  EXPECT_EQ(blobOf(".jpg"), q90);
  EXPECT_EQ(blobOf(".jpeg"), q90);
  // OpenCV still encodes a JPEG for this extension, but the 90 is not applied.
  EXPECT_EQ(blobOf(".JPG"), defaults) << "the extension is compared exactly";
}

TEST(BSONSerializer, BlobTreesCarryTheirBytes) {
  const cv::Mat m = (cv::Mat_<unsigned char>(2, 2) << 1, 2, 3, 4);
  Context root;
  cvMatToBsm(root["free"], m, false);
  root["raw"] = RawBlobData(m, false);
  // Like int32Array, but with int64 elements (type 0x12), as these trees hold their sizes as
  // 64-bit numbers.
  const auto shapeOf = [](std::initializer_list<std::int64_t> values) {
    Bytes body;
    int i = 0;
    for (const std::int64_t v : values) {
      const Bytes e = element(0x12, std::to_string(i++), le64(v));
      body.insert(body.end(), e.begin(), e.end());
    }
    return cat({le32(static_cast<std::int32_t>(body.size() + 5)), body, Bytes{0}});
  };
  // Blob trees are written as ordinary maps, so their members come in key order, their keys get no
  // "$" and the dtype reads "uint8_t". The two shapes differ: the first ends with the channel
  // count even though it is 1, the second has the two sizes only.
  const Bytes expected = framed(document({
      element(0x03, "free",
              document({element(0x05, "blob", binary({1, 2, 3, 4})),
                        element(0x02, "dtype", string("uint8_t")),
                        element(0x02, "format", string("NDARRAY")),
                        element(0x04, "shape", shapeOf({2, 2, 1}))})),
      element(0x03, "raw",
              document({element(0x05, "blob", binary({1, 2, 3, 4})),
                        element(0x02, "dtype", string("uint8_t")),
                        element(0x02, "format", string("NDARRAY")),
                        element(0x04, "shape", shapeOf({2, 2}))})),
  }));
  EXPECT_EQ(asCallersDo(root), expected);
}

TEST(BSONSerializer, Refusals) {
  // 2^32 - 2 bytes behind a header over three real bytes: refused before a
  // byte is read.
  unsigned char three[3] = {1, 2, 3};
  // A matrix laid over given memory allocates nothing, so the size is merely claimed: 2147483647 *
  // 2 = 4294967294 bytes. Two channels keep it from being a picture, so it takes the array path
  // and not the image encoder.
  const cv::Mat huge(1, INT_MAX, CV_8UC2, three);
  Context hugeRoot;
  hugeRoot["h"] = huge;

  Context picture;
  picture["p"] = cv::Mat(2, 2, CV_8UC1, cv::Scalar(0));
  struct Case {
    // The call is wrapped so that it runs, and throws, inside runtimeErrorOf and not while the
    // table is built.
    std::function<Bytes()> write;
    const char* message;
    const char* why;
  };
  const Case kCases[] = {
      {[&] { return asCallersDo(hugeRoot); },
       "A value of 4294967294 bytes does not fit BSON's 32-bit lengths",
       "a matrix past the 32-bit length fields"},
      {[&] { return BSONSerializer::serialize(picture, "PNG", ".png", "", "", 100); },
       "Unknown matrix format \"PNG\": \"IMAGE\" or \"NDARRAY\" expected",
       "an unknown format would drop the matrix"},
      {[&] { return BSONSerializer::serialize(picture, "NDARRAY", ".png", "zip", "", 100); },
       "Unknown compression \"zip\": \"lzma\" or \"\" expected",
       "an unknown compression would leave the blob empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(runtimeErrorOf([&] { c.write(); }), c.message);
  }
  // Tree without matrices: the settings are not looked at.
  EXPECT_EQ(BSONSerializer::serialize(Context{{"n", 1}}, "PNG", "", "zip", "", 0).size(), 13u);
}

TEST(BSONSerializer, Helpers) {
  struct Case {
    int type;
    const char* name;
  };
  // Only the depth decides the name; the channel counts vary to show that they are ignored. Half
  // floats have no name and give an empty text.
  const Case kCases[] = {{CV_8UC3, "uint8"},   {CV_8SC1, "int8"},     {CV_16UC1, "uint16"},
                         {CV_16SC2, "int16"},  {CV_32SC1, "int32"},   {CV_32FC4, "float32"},
                         {CV_64FC1, "float64"}, {CV_16FC1, ""}};
  for (const Case& c : kCases) EXPECT_EQ(strMatType(c.type), c.name) << c.type;

  const Bytes input(1000, 'x');
  Bytes packed;
  compress("lzma", packed, input);
  ASSERT_GE(packed.size(), 5u);
  // The first byte packs the three settings as (pb * 5 + lp) * 9 + lc = (2 * 5 + 0) * 9 + 3 = 93 =
  // 0x5D. The other four are the dictionary size, little-endian: 0x00010000 = 65536.
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 5), (Bytes{0x5D, 0x00, 0x00, 0x01, 0x00}))
      << "lc 3, lp 0, pb 2, 64 KiB dictionary";
  EXPECT_LT(packed.size(), 100u);
  // The output still holds the previous result here, so finding it empty shows that an unknown
  // name clears it.
  compress("gzip", packed, input);
  EXPECT_TRUE(packed.empty());
}

// --- An independent reader ------------------------------------------------------------

// An interpreter with the bson and lzma modules: the first python3 in PATH,
// else Debian's own, where python3-bson installs. Empty when none has them.
std::string pythonWithBson(const vud::testing::TempDir& dir) {
  for (const std::string& candidate : {std::string("python3"), std::string("/usr/bin/python3")}) {
    try {
      // An interpreter that runs but lacks a module ends with another status, and the loop goes on
      // to the next candidate just as it does for one that cannot be started.
      if (vud::testing::runProgram({candidate, "-c", "import bson, lzma"}, dir.file("probe.log")) == 0) {
        return candidate;
      }
    } catch (const std::runtime_error&) {
      // not installed
    }
  }
  return {};
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty text, so the caller's comparison fails and
  // prints what it got.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BSONSerializer, ReadByPythonsBsonModule) {
  const char* source = std::getenv("VUD_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VUD_SOURCE_DIR is not set (ctest sets it)";
  const vud::testing::TempDir dir;
  const std::string python = pythonWithBson(dir);
  if (python.empty()) GTEST_SKIP() << "no python3 with the bson and lzma modules (python3-bson)";

  cv::Mat frame(8, 12, CV_8UC3);
  cv::randu(frame, 0, 255);
  // As 16-bit values these are 0001, FFFE, 012C and FED4, which the raw blob shows in this order
  // and the compressed one with each pair of bytes swapped.
  const cv::Mat depth = (cv::Mat_<short>(2, 2) << 1, -2, 300, -300);
  const cv::Mat mask(2, 3, CV_8UC2, cv::Scalar(9, 1));
  Context root;
  root["camera"] = "cam-1";
  root["frame"] = frame;
  root["depth"] = depth;
  root["objects"].push_back(Context{{"score", 0.5}, {"id", 12L}, {"mask", mask}});
  root["ok"] = true;
  root["none"] = Context();
  const Bytes plain = asCallersDo(root);
  // The empty compression means LZMA for the two arrays; the frame is a picture and stays a PNG
  // file in both runs.
  const Bytes packed = BSONSerializer::serialize(root, "IMAGE", ".png", "", "", 100);
  EXPECT_EQ(plain[0], 1) << "the leading byte";

  // Only the compression name and the two blobs differ between the runs. The frame's pixels are
  // random, so just its size and first sixteen bytes are compared, and those sixteen are the same
  // for any PNG file.
  const auto expected = [&](const char* compression, const char* depthBlob, const char* maskBlob) {
    const std::string ndarrayHead = "{\"format\": s:\"NDARRAY\", ";
    const std::string codec = "\"encoding\": s:\"\", \"compression\": s:\"" +
                              std::string(compression) + "\", \"blob\": ";
    return "{\"camera\": s:\"cam-1\", \"$depth\": " + ndarrayHead +
           "\"dtype\": s:\"int16\", \"shape\": [i32:2, i32:2], " + codec + depthBlob +
           "}, \"$frame\": {\"format\": s:\"IMAGE\", \"blob\": bin[" +
           std::to_string(png(frame).size()) +
           "]:89504e470d0a1a0a0000000d49484452...}, \"none\": null, \"objects\": [{\"id\": "
           "i64:12, \"$mask\": " + ndarrayHead +
           "\"dtype\": s:\"uint8\", \"shape\": [i32:2, i32:3, i32:2], " + codec + maskBlob +
           "}, \"score\": d:0.5}], \"ok\": true}";
  };
  // Raw 16-bit values are big-endian; compressed ones little-endian.
  const std::string expectedPlain =
      expected("", "bin:0001fffe012cfed4", "bin:090109010901090109010901");
  const std::string expectedPacked =
      expected("lzma", "lzma:0100feff2c01d4fe", "lzma:090109010901090109010901");

  const std::string script = std::string(source) + "/tests/data/bson_decode.py";
  struct Case {
    // The cases refer to the vectors and texts above without copying them, so those must outlive
    // the table.
    const Bytes& bytes;
    const std::string& expected;
    const char* why;
  };
  const Case kCases[] = {{plain, expectedPlain, "raw blobs, pictures as PNG"},
                         {packed, expectedPacked, "LZMA blobs"}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string file = dir.file("doc" + std::to_string(n) + ".bin");
    // The number is raised only here, after both names have used it, so doc0.bin pairs with
    // doc0.txt.
    const std::string log = dir.file("doc" + std::to_string(n++) + ".txt");
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the script opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<long>(c.bytes.size()));
    const int status = vud::testing::runProgram({python, "-W", "ignore", script, file}, log);
    const std::string printed = readFile(log);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed, c.expected + "\n");
  }
}

}  // namespace bson_serializer_test
