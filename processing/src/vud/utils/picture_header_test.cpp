/*
 * Runs encoded pictures through readPictureHeader and judgePicture and compares the sides, flags
 * and refusals with what each picture was built to state. The bytes come from OpenCV's encoders,
 * from the small builders below and from vud::testing. The two table tests hold a picture and its
 * expected results in one row, whose text SCOPED_TRACE prints when a check fails. The cut test
 * instead tries each shorter length of a whole JPEG, and the last test keeps the pictures that
 * claim huge sides small in bytes.
 */
#include "vud/utils/picture_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/testing/oversized_pictures.h"

namespace picture_header_test {

using vud::utils::judgePicture;
using vud::utils::PictureFormat;
using vud::utils::PictureHeader;
using vud::utils::PictureRefusal;
using vud::utils::readPictureHeader;
using Bytes = std::vector<unsigned char>;

// An empty vector may hand over a null pointer; the reader takes it because the size is then 0.
PictureHeader headerOf(const Bytes& bytes) { return readPictureHeader(bytes.data(), bytes.size()); }

// `x` counts bytes of a line, not pixels, so `type` must have 8-bit samples. The cast keeps the
// value modulo 256: at y = 22 and x = 110 the sum 770 + 286 = 1056 is stored as 32.
cv::Mat pattern(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols * m.channels(); ++x) m.ptr(y)[x] = static_cast<uchar>(x * 7 + y * 13);
  }
  return m;
}

Bytes encoded(const char* extension, const cv::Mat& picture, const std::vector<int>& params = {}) {
  Bytes bytes;
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failed encode
  // the test goes on with whatever `bytes` holds.
  EXPECT_TRUE(cv::imencode(extension, picture, bytes, params)) << extension;
  return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A TIFF's byte-order mark, first directory and one entry per side; the
// sides as SHORT (type 3) or LONG (type 4) in the file's byte order.
Bytes tiff(bool bigEndian, uint16_t type, uint32_t width, uint32_t height) {
  Bytes b;
  auto put = [&](uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
      // The value 37 in two bytes takes the shifts 8 and 0 in big-endian order (00 25) and 0 and 8
      // in little-endian order (25 00).
      const int shift = bigEndian ? 8 * (count - 1 - i) : 8 * i;
      b.push_back(static_cast<unsigned char>(value >> shift));
    }
  };
  b.push_back(bigEndian ? 'M' : 'I');
  b.push_back(bigEndian ? 'M' : 'I');
  // 42 is '*', the byte the reader's signature check expects after the byte-order mark: 2A 00
  // after II, 00 2A after MM.
  put(42, 2);
  // The directory follows at once: two bytes of mark, two of the 42 and these four make 8.
  put(8, 4);
  put(2, 2);
  for (const auto& [tag, value] : {std::pair<int, uint32_t>{256, width}, {257, height}}) {
    put(static_cast<uint64_t>(tag), 2);
    put(type, 2);
    put(1, 4);
    // A SHORT sits in the first two bytes of the four-byte value field in either byte order. The
    // two zero bytes fill the field up; without them the entry would have 10 bytes instead of 12
    // and the reader would look for the second tag in the wrong place.
    if (type == 3) {
      put(value, 2);
      put(0, 2);
    } else {
      put(value, 4);
    }
  }
  // The offset of the next directory, 0 for none; the reader stops before it.
  put(0, 4);
  return b;
}

TEST(PictureHeader, SidesOfEveryFormatTheDecoderReads) {
  const cv::Mat colour = pattern(23, 37, CV_8UC3);
  const cv::Mat grey = pattern(23, 37, CV_8UC1);
  Bytes pngStart = encoded(".png", colour);
  // 20 bytes hold the signature (8), the chunk's length (4), IHDR (4) and the width (4), but not
  // the height. The reader wants 24 bytes and so gives neither side.
  pngStart.resize(20);
  struct Case {
    const char* why;
    Bytes bytes;
    PictureFormat format;
    uint64_t width;
    uint64_t height;
    bool endsEarly;
  };
  // The sides 37 and 23 differ, so a reader that swaps width and height fails. 70000 does not fit
  // a SHORT and needs the LONG entry. The directory "beyond the data" is at offset 65535 of a file
  // of 8 bytes. A cut or malformed header keeps its format but has sides of 0, while an unknown
  // signature gives kUnknown.
  const Case cases[] = {
      {"baseline JPEG", encoded(".jpg", colour), PictureFormat::kJpeg, 37, 23, false},
      {"progressive JPEG, many scans", encoded(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       PictureFormat::kJpeg, 37, 23, false},
      {"JPEG with restart markers in its scan",
       encoded(".jpg", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), PictureFormat::kJpeg, 37, 23,
       false},
      {"grey JPEG", encoded(".jpg", grey), PictureFormat::kJpeg, 37, 23, false},
      {"PNG", encoded(".png", colour), PictureFormat::kPng, 37, 23, false},
      {"BMP", encoded(".bmp", colour), PictureFormat::kBmp, 37, 23, false},
      {"TIFF", encoded(".tif", colour), PictureFormat::kTiff, 37, 23, false},
      {"binary PPM", encoded(".ppm", colour), PictureFormat::kPnm, 37, 23, false},
      {"binary PGM", encoded(".pgm", grey), PictureFormat::kPnm, 37, 23, false},
      {"plain PGM with a comment", text("P2\n# made by hand\n 37\t23\n255\n"), PictureFormat::kPnm,
       37, 23, false},
      {"lossy WebP", encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80}), PictureFormat::kWebp,
       37, 23, false},
      {"lossless WebP", encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101}),
       PictureFormat::kWebp, 37, 23, false},
      {"big-endian TIFF, sides as SHORT", tiff(true, 3, 37, 23), PictureFormat::kTiff, 37, 23,
       false},
      {"little-endian TIFF, sides as LONG", tiff(false, 4, 70000, 3), PictureFormat::kTiff, 70000,
       3, false},
      {"the oversized JPEG: sides of its frame header, data cut after the scan header",
       vud::testing::oversizedJpeg(), PictureFormat::kJpeg, 32768, 32768, true},
      {"the oversized PNG", vud::testing::oversizedPng(), PictureFormat::kPng, 32768, 32768, false},
      {"a JPEG cut in its scan", vud::testing::cutJpeg(), PictureFormat::kJpeg, 64, 48, true},
      {"no known signature", text("GIF89a\x10\x00\x10\x00"), PictureFormat::kUnknown, 0, 0, false},
      {"empty", {}, PictureFormat::kUnknown, 0, 0, false},
      {"PNG signature without its header", pngStart, PictureFormat::kPng, 0, 0, false},
      {"JPEG without a frame header", {0xFF, 0xD8, 0xFF, 0xD9}, PictureFormat::kJpeg, 0, 0, false},
      {"TIFF whose width is 0", tiff(false, 4, 0, 23), PictureFormat::kTiff, 0, 0, false},
      {"TIFF whose directory lies beyond the data",
       {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0},
       PictureFormat::kTiff,
       0,
       0,
       false},
      {"PNM side of eleven digits", text("P5 12345678901 2\n255\n"), PictureFormat::kPnm, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const PictureHeader header = headerOf(c.bytes);
    EXPECT_EQ(header.format, c.format);
    EXPECT_EQ(header.width, c.width);
    EXPECT_EQ(header.height, c.height);
    EXPECT_EQ(header.endsEarly, c.endsEarly);
  }
  // A null pointer overrides the stated size: the reader sets it to 0 and touches no byte.
  EXPECT_EQ(readPictureHeader(nullptr, 10).format, PictureFormat::kUnknown);
}

// Every cut of a whole JPEG either loses the frame header or is known to
// end early: no cut passes for a whole picture.
TEST(PictureHeader, NoCutOfAJpegPassesForWhole) {
  for (const Bytes& whole :
       {encoded(".jpg", pattern(40, 56, CV_8UC3)),
        encoded(".jpg", pattern(40, 56, CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
        encoded(".jpg", pattern(40, 56, CV_8UC3), {cv::IMWRITE_JPEG_RST_INTERVAL, 2})}) {
    // Without this check a reader that called every JPEG cut would pass the loop below.
    ASSERT_FALSE(headerOf(whole).endsEarly);
    // The full length is left out, as it is no cut. The longest cut lacks just the final 0xD9: the
    // walk skips the 0xFF before it, meets the end of the data and sets endsEarly.
    for (size_t size = 0; size < whole.size(); ++size) {
      const PictureHeader cut = readPictureHeader(whole.data(), size);
      // Below three bytes the signature is incomplete, and up to the frame header no sides are
      // known, so the width is 0; later cuts must set endsEarly.
      EXPECT_TRUE(cut.width == 0 || cut.endsEarly) << "cut at " << size << " of " << whole.size();
    }
  }
}

// The cost of a decode beyond its pixels: a pass over the picture per JPEG
// scan, and a TIFF tile allocated whole. The walk counts what the decoder
// reads, and the verdict lets through what encoders write.
TEST(PictureHeader, VerdictBoundsScansAndTiles) {
  const cv::Mat colour = pattern(23, 37, CV_8UC3);
  const cv::Mat grey = pattern(23, 37, CV_8UC1);
  struct Case {
    const char* why;
    Bytes bytes;
    uint64_t scans;
    uint64_t tileWidth;
    uint64_t tileLength;
    PictureRefusal refusal;
    std::string reason;
  };
  // The tile bound is the larger of the rounded picture and 1048576 pixels. For 1100 x 1100 it is
  // 1104 x 1104 = 1218816; a tile 1120 wide may then be 1218816 / 1120 = 1088 long, so 1104 is
  // refused. For 16 x 16 the bound stays 1048576, and a tile 16 wide may be 65536 long. A tile
  // 4294967280 wide is refused by its width alone, with no product to overflow. 8192 x 8192 just
  // meets the pixel bound, so its scans are judged, while 8200 x 8192 is refused first.
  const Case cases[] = {
      {"baseline JPEG: one scan", encoded(".jpg", colour), 1, 0, 0, PictureRefusal::kNone, ""},
      {"the encoder's progressive colour script",
       encoded(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 10, 0, 0, PictureRefusal::kNone,
       ""},
      {"the encoder's progressive grey script",
       encoded(".jpg", grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 6, 0, 0, PictureRefusal::kNone,
       ""},
      {"restart markers in a scan are no scans",
       encoded(".jpg", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), 1, 0, 0, PictureRefusal::kNone,
       ""},
      {"as many scans as the bound", vud::testing::manyScansJpeg(16, 16, 100), 100, 0, 0,
       PictureRefusal::kNone, ""},
      {"one scan beyond the bound", vud::testing::manyScansJpeg(16, 16, 101), 101, 0, 0,
       PictureRefusal::kTooManyScans,
       "the JPEG picture of 16 x 16 pixels has 101 scans, more than the 100 any encoder writes"},
      {"300 scans of the whole largest picture", vud::testing::manyScansJpeg(8192, 8192, 300), 300,
       0, 0, PictureRefusal::kTooManyScans,
       "the JPEG picture of 8192 x 8192 pixels has 300 scans, more than the 100 any encoder "
       "writes"},
      {"strips say nothing of tiles, whatever their rows",
       vud::testing::stripTiff(16, 16, 0xFFFFFFFF), 0, 0, 0, PictureRefusal::kNone, ""},
      {"tiles smaller than the picture", vud::testing::tiledTiff(80, 48, 32, 32), 0, 32, 32,
       PictureRefusal::kNone, ""},
      {"a small picture in a tile of the usual 256 x 256",
       vud::testing::tiledTiff(16, 16, 256, 256, false), 0, 256, 256, PictureRefusal::kNone, ""},
      {"one tile of the picture rounded up to 16, above the least bound",
       vud::testing::tiledTiff(1100, 1100, 1104, 1104, false), 0, 1104, 1104, PictureRefusal::kNone,
       ""},
      {"a tile 16 beyond that", vud::testing::tiledTiff(1100, 1100, 1120, 1104, false), 0, 1120,
       1104, PictureRefusal::kTileTooLarge,
       "the TIFF picture of 1100 x 1100 pixels has tiles of 1120 x 1104 pixels, above both the "
       "picture and 1048576 pixels"},
      {"a tile whose sides multiply beyond 64 bits",
       vud::testing::tiledTiff(16, 16, 0xFFFFFFF0, 0xFFFFFFF0, false), 0, 0xFFFFFFF0, 0xFFFFFFF0,
       PictureRefusal::kTileTooLarge,
       "the TIFF picture of 16 x 16 pixels has tiles of 4294967280 x 4294967280 pixels, above "
       "both the picture and 1048576 pixels"},
      {"a thin tile as long as the bound allows", vud::testing::tiledTiff(16, 16, 16, 65536, false),
       0, 16, 65536, PictureRefusal::kNone, ""},
      {"a thin tile one row of 16 longer", vud::testing::tiledTiff(16, 16, 16, 65552, false), 0, 16,
       65552, PictureRefusal::kTileTooLarge,
       "the TIFF picture of 16 x 16 pixels has tiles of 16 x 65552 pixels, above both the picture "
       "and 1048576 pixels"},
      {"the decoder takes the first of sides given twice: unreadable",
       vud::testing::repeatedSidesTiff(), 0, 0, 0, PictureRefusal::kUnreadable, ""},
      {"pixels are judged before scans", vud::testing::manyScansJpeg(8200, 8192, 300), 300, 0, 0,
       PictureRefusal::kTooManyPixels,
       "the header gives a JPEG picture of 8200 x 8192 pixels, above the bound of 67108864 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const PictureHeader header = headerOf(c.bytes);
    EXPECT_EQ(header.scans, c.scans);
    EXPECT_EQ(header.tileWidth, c.tileWidth);
    EXPECT_EQ(header.tileLength, c.tileLength);
    const auto verdict = judgePicture(header);
    EXPECT_EQ(verdict.refusal, c.refusal);
    // The whole text is compared, so a change of wording or of a bound in judgePicture needs a
    // change in the table too.
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST(PictureHeader, TheOversizedPicturesAreSmall) {
  EXPECT_LT(vud::testing::oversizedJpeg().size(), 400u);
  EXPECT_LT(vud::testing::oversizedPng().size(), 200u * 1024);
  EXPECT_LT(vud::testing::manyScansJpeg(64, 48, 300).size(), 40u * 1024);
  // The header asks for a tile of 16384 x 16384 = 268435456 pixels, yet the file must stay below
  // 400 bytes.
  EXPECT_LT(vud::testing::tiledTiff(16, 16, 16384, 16384, false).size(), 400u);
  // The PNG is whole: its last chunk is IEND.
  const Bytes png = vud::testing::oversizedPng();
  // A PNG chunk ends with its type, its data and a CRC of four bytes. IEND has no data, so its
  // name lies 8 to 4 bytes before the end.
  EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
}

}  // namespace picture_header_test
