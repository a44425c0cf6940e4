/*
 * Tests the EXIF reader on JPEGs built in memory, on image files from the test directory and on
 * randomly damaged segments. Tiff lays out a segment in either byte order, app1 adds the marker
 * and length, and spliced puts the result into a JPEG. Some tests call the segment reader directly
 * to control the exact bytes and length it sees, and others decode the whole file through ImageT
 * to check that the orientation reaches the pixels.
 */
#include "image/exif.h"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image/image_t.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vud::easyexif::EXIFInfo;

Bytes readFile(const std::string& name) {
  std::ifstream in(std::string(VUD_ENGINE_TEST_IMAGES) + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One directory entry to be written. The count goes out as given and is not derived from value, so
// a test can announce a length that does not match the data.
struct Entry {
  uint16_t tag, format;
  uint32_t count;
  Bytes value;  // already in the file's byte order; empty for a raw data field
  uint32_t rawData = 0;
};

// A TIFF structure written byte by byte, so every offset and count is exact.
class Tiff {
 public:
  explicit Tiff(bool intel) : intel_(intel) {}
  Bytes u16(uint32_t v) const {
    return intel_ ? Bytes{uint8_t(v), uint8_t(v >> 8)} : Bytes{uint8_t(v >> 8), uint8_t(v)};
  }
  Bytes u32(uint32_t v) const {
    return intel_ ? Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}
                  : Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  Entry shortEntry(uint16_t tag, uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  // The count includes the terminating NUL: "Maker" becomes 6 bytes and so goes to the data area,
  // not into the 4-byte field.
  Entry text(uint16_t tag, const std::string& s) const {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return {tag, 2, uint32_t(b.size()), b};
  }
  Entry rationals(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values, uint16_t format = 5) const {
    Bytes b;
    for (auto [n, d] : values) {
      append(b, u32(n));
      append(b, u32(d));
    }
    return {tag, format, uint32_t(values.size()), b};
  }
  // The letter and its NUL fit the 4-byte field, which is where the GPS reader looks for the
  // reference.
  Entry ref(uint16_t tag, char c) const { return {tag, 2, 2, Bytes{uint8_t(c), 0}}; }

  // "Exif\0\0" and the TIFF data: IFD0, then the EXIF and GPS directories,
  // then the values that do not fit in a data field.
  Bytes segment(std::vector<Entry> ifd0, const std::vector<Entry>& exif = {},
                const std::vector<Entry>& gps = {}) const {
    // An entry count of 2 bytes, 12 bytes per entry and a 4-byte link to the next directory: 18
    // bytes for one entry.
    const auto ifdSize = [](size_t n) { return uint32_t(2 + 12 * n + 4); };
    // The pointer entries are counted before they are appended, because the offsets they hold
    // depend on the final size of IFD0.
    const size_t n0 = ifd0.size() + (exif.empty() ? 0 : 1) + (gps.empty() ? 0 : 1);
    // Offsets count from the byte-order mark, and the 8 bytes before IFD0 are the TIFF header.
    // With one entry in IFD0 and no other directory, the data area starts at 8 + 18 = 26.
    const uint32_t exifAt = 8 + ifdSize(n0);
    const uint32_t gpsAt = exifAt + (exif.empty() ? 0 : ifdSize(exif.size()));
    uint32_t dataAt = gpsAt + (gps.empty() ? 0 : ifdSize(gps.size()));
    if (!exif.empty()) ifd0.push_back({0x8769, 4, 1, {}, exifAt});
    if (!gps.empty()) ifd0.push_back({0x8825, 4, 1, {}, gpsAt});
    Bytes tiff = intel_ ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    append(tiff, u16(42));
    append(tiff, u32(8));
    Bytes data;
    const auto directory = [&](const std::vector<Entry>& entries) {
      append(tiff, u16(uint32_t(entries.size())));
      for (const Entry& e : entries) {
        append(tiff, u16(e.tag));
        append(tiff, u16(e.format));
        append(tiff, u32(e.count));
        // An empty value writes rawData as it stands, which serves directory pointers, zero counts
        // and offsets chosen to be out of range.
        if (e.value.empty()) {
          append(tiff, u32(e.rawData));
        } else if (e.value.size() <= 4 && e.format != 5) {
          Bytes field = e.value;
          // A short value fills the field from its first byte in both byte orders; zeros follow.
          field.resize(4, 0);
          append(tiff, field);
        } else {
          // The data area is appended after all directories, so its current size is this value's
          // distance from dataAt.
          append(tiff, u32(dataAt + uint32_t(data.size())));
          append(data, e.value);
        }
      }
      append(tiff, u32(0));
    };
    // This order must match exifAt and gpsAt, which were computed for IFD0, then EXIF, then GPS.
    directory(ifd0);
    if (!exif.empty()) directory(exif);
    if (!gps.empty()) directory(gps);
    append(tiff, data);
    Bytes out{'E', 'x', 'i', 'f', 0, 0};
    append(out, tiff);
    return out;
  }
  static void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

 private:
  bool intel_;
};

Bytes app1(const Bytes& payload) {
  // The length is big-endian whatever the TIFF byte order, and it counts its own two bytes: a
  // 32-byte payload is announced as 34.
  Bytes out{0xFF, 0xE1, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  Tiff::append(out, payload);
  return out;
}

// A JPEG with the given APP1 segments spliced in right after its start marker.
Bytes spliced(const Bytes& jpeg, const std::vector<Bytes>& segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& s : segments) Tiff::append(out, app1(s));
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes smallJpeg() {
  cv::Mat picture(30, 40, CV_8UC3);
  for (int r = 0; r < 30; ++r) {
    // The colour differs at every position, so mirrored and turned results can be told apart. The
    // channels peak at 234, 232 and 204 and do not wrap.
    for (int c = 0; c < 40; ++c) picture.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(6 * c), uchar(8 * r), uchar(3 * (r + c)));
  }
  Bytes jpeg;
  cv::imencode(".jpg", picture, jpeg);
  return jpeg;
}

int parse(EXIFInfo& info, const Bytes& bytes) { return info.parseFrom(bytes.data(), unsigned(bytes.size())); }

// Reference result for each orientation value. 1 gives an unchanged copy, and 5 to 8 swap width
// and height.
cv::Mat turned(cv::Mat m, int orientation) {
  cv::Mat out = m.clone();
  switch (orientation) {
    case 2: cv::flip(m, out, 1); break;
    case 3: cv::flip(m, out, -1); break;
    case 4: cv::flip(m, out, 0); break;
    case 5: cv::transpose(m, out); break;
    case 6: cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE); break;
    // A transpose followed by a half turn mirrors the image across its other diagonal.
    case 7: cv::transpose(m, out); cv::flip(out, out, -1); break;
    case 8: cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
  }
  return out;
}

cv::Mat decodeTurned(const Bytes& file) {
  return imaget::ImageT::makeFromEncodedImage(file.data(), int(file.size()), true, "T")->getBGRorGray();
}

TEST(Exif, OrientationsInBothByteOrdersTurnTheDecodedPixels) {
  const Bytes jpeg = smallJpeg();
  // JPEG is lossy, so the reference pixels come from decoding the same file and not from the
  // picture that was drawn.
  const cv::Mat pixels = cv::imdecode(jpeg, cv::IMREAD_UNCHANGED);
  for (const bool intel : {true, false}) {
    const Tiff t(intel);
    for (int o = 1; o <= 8; ++o) {
      const Bytes file = spliced(jpeg, {t.segment({t.shortEntry(0x0112, uint16_t(o))})});
      EXIFInfo info;
      EXPECT_EQ(parse(info, file), 0);
      EXPECT_EQ(info.Orientation, o);
      EXPECT_EQ(info.IntelByteOrder, intel ? 1 : 0);
      const cv::Mat image = decodeTurned(file);
      const cv::Mat expected = turned(pixels, o);
      // cv::norm needs equal sizes, so the size is asserted first; orientations 5 to 8 turn 40 ×
      // 30 into 30 × 40.
      ASSERT_EQ(image.size(), expected.size()) << o;
      EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0) << "orientation " << o << " intel " << intel;
    }
  }
}

TEST(Exif, ExiftoolFilesAgreeWithSplicedOnes) {
  const Bytes plain = readFile("plain.jpg");
  for (const int o : {6, 8}) {
    const Bytes tool = readFile("orientation_" + std::to_string(o) + ".jpg");
    const cv::Mat fromTool = decodeTurned(tool);
    // cv::Size takes the width first: both orientations are quarter turns, and the result is
    // upright, 480 wide and 640 high.
    EXPECT_EQ(fromTool.size(), cv::Size(480, 640));
    const Tiff t(false);
    const cv::Mat fromSplice = decodeTurned(spliced(plain, {t.segment({t.shortEntry(0x0112, uint16_t(o))})}));
    EXPECT_EQ(cv::norm(fromTool, fromSplice, cv::NORM_INF), 0) << o;
  }

  // Every field of the full record as exiftool prints it with -n.
  EXIFInfo info;
  ASSERT_EQ(parse(info, readFile("full.jpg")), 0);
  const Bytes printed = readFile("full.txt");
  std::stringstream line(std::string(printed.begin(), printed.end()));
  std::vector<std::string> f;
  for (std::string item; std::getline(line, item, '\t');) f.push_back(item);
  // Ends the test before the indexed reads below if the line does not hold exactly 11
  // tab-separated fields.
  ASSERT_EQ(f.size(), 11u);
  if (!f[10].empty() && f[10].back() == '\n') f[10].pop_back();
  EXPECT_EQ(info.Make, f[0]);
  EXPECT_EQ(info.Model, f[1]);
  EXPECT_EQ(info.DateTime, f[2]);
  EXPECT_DOUBLE_EQ(info.FNumber, std::stod(f[3]));
  EXPECT_DOUBLE_EQ(info.ExposureTime, std::stod(f[4]));
  EXPECT_EQ(info.ISOSpeedRatings, std::stoi(f[5]));
  EXPECT_DOUBLE_EQ(info.FocalLength, std::stod(f[6]));
  EXPECT_EQ(info.FocalLengthIn35mmFilm, std::stoi(f[7]));
  // A tolerance of 1e-6 degrees is about 0.1 m on the ground.
  EXPECT_NEAR(info.GPSLatitude, std::stod(f[8]), 1e-6);
  EXPECT_NEAR(info.GPSLongitude, std::stod(f[9]), 1e-6);
  EXPECT_NEAR(info.GPSAltitude, std::stod(f[10]), 1e-9);
}

TEST(Exif, SegmentsThatAreNotExifAndBytesAfterTheEnd) {
  const Bytes jpeg = smallJpeg();
  const Tiff t(true);
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  Bytes xmpSegment(xmp.begin(), xmp.end());
  xmpSegment.resize(40, ' ');
  // The reader looks only at the first APP1 segment, so orientation 6 in the second one is not
  // seen. The first announces a length of 42, which passes the size check, and is then refused for
  // its header with 1983.
  const Bytes file = spliced(jpeg, {xmpSegment, t.segment({t.shortEntry(0x0112, 6)})});
  EXIFInfo info;
  EXPECT_EQ(parse(info, file), 1983);
  EXPECT_EQ(info.Orientation, 0);
  EXPECT_EQ(decodeTurned(file).size(), cv::Size(40, 30));

  Bytes png;
  cv::imencode(".png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), png);
  EXPECT_EQ(parse(info, png), 1982);

  // A Make whose value sits past the end-of-image marker is out of bounds,
  // even though trailing bytes are there to read.
  const uint32_t valueAt = uint32_t(jpeg.size() + 200);
  Bytes withTrailer = spliced(jpeg, {t.segment({{0x010F, 2, 8, {}, valueAt}})});
  withTrailer.insert(withTrailer.end(), 1000, 'x');
  // Length 8 takes in the terminating NUL and matches the count in the entry; the reader drops
  // that NUL again.
  const std::string outside("Outside", 8);
  // The segment's data starts after the start marker, the APP1 marker and length.
  std::copy(outside.begin(), outside.end(), withTrailer.begin() + 2 + 4 + 6 + valueAt);
  // Given the full length, the segment reader reaches the trailing bytes. parseFrom first cuts the
  // data at the last end marker, so the same entry is then out of bounds and skipped, still with
  // result 0.
  EXPECT_EQ(info.parseFromEXIFSegment(withTrailer.data() + 6, unsigned(withTrailer.size() - 6)), 0);
  EXPECT_EQ(info.Make, "Outside");
  info.clear();
  EXPECT_EQ(parse(info, withTrailer), 0);
  EXPECT_EQ(info.Make, "");
}

TEST(Exif, GpsReferencesAndEmptyValues) {
  const Bytes jpeg = smallJpeg();
  for (const bool intel : {true, false}) {
    const Tiff t(intel);
    const Entry lat = t.rationals(2, {{10, 1}, {30, 1}, {0, 1}});
    const Entry lon = t.rationals(4, {{20, 1}, {15, 1}, {36, 1}});
    for (const bool refFirst : {true, false}) {
      // Both orders must give the same sign. A reference that comes first is applied when the
      // coordinate is read; one that comes second negates the stored coordinate.
      std::vector<Entry> gps = refFirst ? std::vector<Entry>{t.ref(1, 'S'), lat, t.ref(3, 'W'), lon}
                                        : std::vector<Entry>{lat, t.ref(1, 'S'), lon, t.ref(3, 'W')};
      EXIFInfo info;
      ASSERT_EQ(parse(info, spliced(jpeg, {t.segment({}, {}, gps)})), 0);
      // 10 degrees and 30 minutes are 10.5, negative for south.
      EXPECT_DOUBLE_EQ(info.GPSLatitude, -10.5);
      EXPECT_DOUBLE_EQ(info.GPSLongitude, -(20 + 15 / 60.0 + 36 / 3600.0));
      EXPECT_EQ(info.GPSLatitudeRef, 'S');
    }
    EXIFInfo info;
    // Make has a count of 0, Model claims 9 bytes at an offset beyond the file, and the f-number
    // holds no rational. All three keep their defaults, while the exposure time of 1/250 is still
    // read.
    ASSERT_EQ(parse(info, spliced(jpeg, {t.segment({{0x010F, 2, 0, {}, 0}, {0x0110, 2, 9, {}, 60000}},
                                                   {{0x829D, 5, 0, {}, 0}, t.rationals(0x829A, {{1, 250}})})})),
              0);
    EXPECT_EQ(info.Make, "");
    EXPECT_EQ(info.Model, "");
    EXPECT_EQ(info.FNumber, 0);
    EXPECT_DOUBLE_EQ(info.ExposureTime, 0.004);
  }
}

TEST(Exif, OffsetsNearTwoToTheThirtyTwoAreOutOfBounds) {
  const Tiff t(true);
  // IFD0 offset 0xFFFFFFF8: the offset plus 8 wraps to 0 in 32 bits.
  Bytes farIfd = t.segment({t.shortEntry(0x0112, 3)});
  const Bytes far = t.u32(0xFFFFFFF8);
  // Bytes 10 to 13 hold the IFD0 offset, after 6 bytes of Exif header, 2 of byte order and 2 for
  // the number 42.
  std::copy(far.begin(), far.end(), farIfd.begin() + 10);
  EXIFInfo info;
  EXPECT_EQ(info.parseFromEXIFSegment(farIfd.data(), unsigned(farIfd.size())), 1985);

  // A sub-IFD at 0xFFFFFFFC: skipped, what came before stays.
  const Bytes subIfd = t.segment({t.shortEntry(0x0112, 3), {0x8769, 4, 1, {}, 0xFFFFFFFC}});
  // With 6 added in 64 bits the pointer is 2^32 + 2, which fails the bounds test and counts as no
  // directory, not as an error.
  EXPECT_EQ(info.parseFromEXIFSegment(subIfd.data(), unsigned(subIfd.size())), 0);
  EXPECT_EQ(info.Orientation, 3);

  // 65,535 entries announced in a short directory.
  Bytes many = t.segment({t.shortEntry(0x0112, 3)});
  // Bytes 14 and 15 are the entry count at the start of IFD0. That many entries would need 786,420
  // bytes.
  many[14] = many[15] = 0xFF;
  EXPECT_EQ(info.parseFromEXIFSegment(many.data(), unsigned(many.size())), 1985);

  // A GPS rational whose data + 6 passes 2^32 and would wrap to the start.
  info.clear();
  // With 6 added the offsets are 2^32 + 2 and 2^32 + 1; cut to 32 bits they would be 2 and 1,
  // inside the segment.
  const Bytes gps = t.segment({}, {}, {{2, 5, 3, {}, 0xFFFFFFFC}, {6, 5, 1, {}, 0xFFFFFFFB}});
  EXPECT_EQ(info.parseFromEXIFSegment(gps.data(), unsigned(gps.size())), 0);
  EXPECT_EQ(info.GPSLatitude, 0);
  EXPECT_EQ(info.GPSAltitude, 0);
}

TEST(Exif, MutatedAndTruncatedSegmentsGiveOnlyResultCodes) {
  const Bytes jpeg = smallJpeg();
  std::vector<Bytes> seeds;
  for (const bool intel : {true, false}) {
    const Tiff t(intel);
    // The seeds fill all three directories with inline and offset values in both byte orders, so
    // an edit can hit a count, a format, an offset or the data.
    seeds.push_back(t.segment({t.shortEntry(0x0112, 6), t.text(0x010F, "Maker"), t.text(0x0110, "A longer model")},
                              {t.rationals(0x829A, {{1, 60}}), t.rationals(0xA432, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}),
                               t.shortEntry(0x9209, 25)},
                              {t.ref(1, 'N'), t.rationals(2, {{1, 1}, {2, 1}, {3, 1}}), t.rationals(6, {{5, 2}})}));
  }
  // A constant seed repeats the same sequence of edits in every run, so a reported index can be
  // reproduced.
  std::mt19937 random(82);
  for (int i = 0; i < 10000; ++i) {
    Bytes segment = seeds[size_t(i) % seeds.size()];
    const int edits = 1 + int(random() % 8);
    for (int e = 0; e < edits; ++e) segment[random() % segment.size()] = uint8_t(random());
    // About one segment in three is cut to a random shorter length, which may be 0.
    if (random() % 3 == 0) segment.resize(random() % segment.size());
    EXIFInfo info;
    const int segmentResult = info.parseFromEXIFSegment(segment.data(), unsigned(segment.size()));
    Bytes file = spliced(jpeg, {segment});
    // A cut file can lose its end marker or end inside the segment, which exercises the checks of
    // parseFrom itself.
    if (random() % 4 == 0) file.resize(random() % file.size());
    const int fileResult = parse(info, file);
    for (const int result : {segmentResult, fileResult}) {
      // Damaged input may still parse or may be refused, but no value other than 0 and the four
      // error codes may come back.
      ASSERT_TRUE(result == 0 || (result >= 1982 && result <= 1985)) << result << " at " << i;
    }
  }
}

}  // namespace
