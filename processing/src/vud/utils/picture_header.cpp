#include "vud/utils/picture_header.h"

#include <algorithm>
#include <cstring>

namespace vud::utils {

namespace {

class Bytes {
 public:
  Bytes(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  bool has(size_t at, size_t count) const { return at <= size_ && count <= size_ - at; }
  unsigned char at(size_t i) const { return data_[i]; }
  bool startsWith(size_t at, const char* text) const {
    const size_t count = std::strlen(text);
    return has(at, count) && std::memcmp(data_ + at, text, count) == 0;
  }
  // Unsigned values of `count` bytes (at most 8); the caller checked `has`.
  uint64_t big(size_t at, size_t count) const {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | data_[at + i];
    return value;
  }
  uint64_t little(size_t at, size_t count) const {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = (value << 8) | data_[at + i - 1];
    return value;
  }

 private:
  const unsigned char* data_;
  size_t size_;
};

PictureHeader sides(PictureFormat format, uint64_t width, uint64_t height) {
  PictureHeader header;
  header.format = format;
  if (width > 0 && height > 0) {
    header.width = width;
    header.height = height;
  }
  return header;
}

bool isFrameHeader(unsigned char marker) {
  // SOF0-SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The marker walk as the decoder reads a file: bytes between segments that
// are not a marker are skipped, fill bytes 0xFF before a marker too; a scan's
// coded data runs to the first marker other than a restart marker or a
// stuffed 0xFF 0x00. The sides come from the one frame header before the
// first scan; the walk counts the scans and ends at the end-of-image marker.
PictureHeader readJpeg(const Bytes& b) {
  PictureHeader unreadable;
  unreadable.format = PictureFormat::kJpeg;
  PictureHeader header = unreadable;
  bool framed = false;
  size_t pos = 2;
  while (true) {
    while (pos < b.size() && b.at(pos) != 0xFF) ++pos;
    while (pos < b.size() && b.at(pos) == 0xFF) ++pos;
    if (pos >= b.size()) break;
    const unsigned char marker = b.at(pos++);
    if (marker == 0x00) continue;  // a stray stuffed byte, skipped as the decoder does
    if (marker == 0xD9) {
      if (!framed) return unreadable;
      return header;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xD8) return unreadable;  // a second start of image
    if (!b.has(pos, 2)) break;
    const size_t length = b.big(pos, 2);
    if (length < 2) return unreadable;
    if (isFrameHeader(marker)) {
      if (framed || length < 8 || !b.has(pos, 7)) return unreadable;
      header = sides(PictureFormat::kJpeg, b.big(pos + 5, 2), b.big(pos + 3, 2));
      if (header.width == 0) return unreadable;
      framed = true;
    }
    if (marker == 0xDA) {
      if (!framed) return unreadable;
      ++header.scans;
      pos += length;
      while (pos < b.size()) {
        if (b.at(pos) != 0xFF) {
          ++pos;
          continue;
        }
        if (pos + 1 >= b.size()) {
          pos = b.size();
          break;
        }
        const unsigned char next = b.at(pos + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          pos += 2;
        } else if (next == 0xFF) {
          ++pos;
        } else {
          break;
        }
      }
      continue;
    }
    if (!b.has(pos, length)) break;
    pos += length;
  }
  // The data ended before the end-of-image marker.
  if (!framed) return unreadable;
  header.endsEarly = true;
  return header;
}

PictureHeader readPng(const Bytes& b) {
  if (!b.has(8, 16) || !b.startsWith(12, "IHDR")) return sides(PictureFormat::kPng, 0, 0);
  return sides(PictureFormat::kPng, b.big(16, 4), b.big(20, 4));
}

PictureHeader readBmp(const Bytes& b) {
  if (!b.has(14, 4)) return sides(PictureFormat::kBmp, 0, 0);
  const uint64_t info = b.little(14, 4);
  if (info == 12 && b.has(18, 4)) {
    return sides(PictureFormat::kBmp, b.little(18, 2), b.little(20, 2));
  }
  if (info < 16 || !b.has(18, 8)) return sides(PictureFormat::kBmp, 0, 0);
  // A negative height stores the lines top-down.
  const auto width = static_cast<int32_t>(static_cast<uint32_t>(b.little(18, 4)));
  const auto height = static_cast<int32_t>(static_cast<uint32_t>(b.little(22, 4)));
  const int64_t h = height < 0 ? -int64_t{height} : int64_t{height};
  return sides(PictureFormat::kBmp, width < 0 ? 0 : static_cast<uint64_t>(width),
               static_cast<uint64_t>(h));
}

// The first image directory's ImageWidth (256), ImageLength (257),
// TileWidth (322) and TileLength (323). The decoder takes the first of a
// repeated tag, this reader would take the last: a directory that repeats
// one of them is unreadable, and so is a tile side of 0.
PictureHeader readTiff(const Bytes& b, bool bigEndian, bool big) {
  auto number = [&](size_t at, size_t count) {
    return bigEndian ? b.big(at, count) : b.little(at, count);
  };
  const PictureHeader unreadable = sides(PictureFormat::kTiff, 0, 0);
  const size_t offsetBytes = big ? 8 : 4;
  const size_t countBytes = big ? 8 : 2;
  const size_t entryBytes = big ? 20 : 12;
  const size_t first = big ? 8 : 4;
  if (!b.has(first, offsetBytes)) return unreadable;
  const uint64_t directory = number(first, offsetBytes);
  if (directory >= b.size() || !b.has(directory, countBytes)) return unreadable;
  const uint64_t entries = number(directory, countBytes);
  constexpr uint64_t kTags[] = {256, 257, 322, 323};
  uint64_t values[4] = {0, 0, 0, 0};
  bool seen[4] = {false, false, false, false};
  for (uint64_t i = 0; i < entries; ++i) {
    const size_t entry = directory + countBytes + i * entryBytes;
    if (!b.has(entry, entryBytes)) return unreadable;
    const uint64_t tag = number(entry, 2);
    const size_t k = static_cast<size_t>(std::find(kTags, kTags + 4, tag) - kTags);
    if (k == 4) continue;
    if (seen[k]) return unreadable;
    seen[k] = true;
    const uint64_t type = number(entry + 2, 2);
    const size_t value = entry + 4 + offsetBytes;  // after the tag, type and count
    if (type == 3) {
      values[k] = number(value, 2);  // SHORT
    } else if (type == 4) {
      values[k] = number(value, 4);  // LONG
    } else if (type == 16 && big) {
      values[k] = number(value, 8);  // LONG8
    } else {
      return unreadable;
    }
  }
  PictureHeader header = sides(PictureFormat::kTiff, values[0], values[1]);
  if (header.width == 0) return unreadable;
  if (seen[2] || seen[3]) {
    if ((seen[2] && values[2] == 0) || (seen[3] && values[3] == 0)) return unreadable;
    // A side that is not given is taken as the picture's.
    header.tileWidth = seen[2] ? values[2] : header.width;
    header.tileLength = seen[3] ? values[3] : header.height;
  }
  return header;
}

// "P1" to "P6", white space or comments, the width, white space, the height.
PictureHeader readPnm(const Bytes& b) {
  size_t pos = 2;
  uint64_t values[2] = {0, 0};
  for (uint64_t& value : values) {
    while (pos < b.size()) {
      const unsigned char c = b.at(pos);
      if (c == '#') {
        while (pos < b.size() && b.at(pos) != '\n' && b.at(pos) != '\r') ++pos;
      } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos;
      } else {
        break;
      }
    }
    size_t digits = 0;
    while (pos < b.size() && b.at(pos) >= '0' && b.at(pos) <= '9') {
      if (++digits > 10) return sides(PictureFormat::kPnm, 0, 0);
      value = value * 10 + (b.at(pos++) - '0');
    }
    if (digits == 0) return sides(PictureFormat::kPnm, 0, 0);
  }
  return sides(PictureFormat::kPnm, values[0], values[1]);
}

PictureHeader readWebp(const Bytes& b) {
  if (b.startsWith(12, "VP8X") && b.has(24, 6)) {
    return sides(PictureFormat::kWebp, b.little(24, 3) + 1, b.little(27, 3) + 1);
  }
  if (b.startsWith(12, "VP8L") && b.has(20, 5) && b.at(20) == 0x2F) {
    const uint64_t bits = b.little(21, 4);
    return sides(PictureFormat::kWebp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (b.startsWith(12, "VP8 ") && b.has(20, 10) && b.at(23) == 0x9D && b.at(24) == 0x01 &&
      b.at(25) == 0x2A) {
    return sides(PictureFormat::kWebp, b.little(26, 2) & 0x3FFF, b.little(28, 2) & 0x3FFF);
  }
  return sides(PictureFormat::kWebp, 0, 0);
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

uint64_t roundedTo16(uint64_t side) { return (side + 15) / 16 * 16; }

}  // namespace

PictureHeader readPictureHeader(const unsigned char* data, size_t size) {
  if (data == nullptr) size = 0;
  const Bytes b(data, size);
  if (b.has(0, 3) && b.at(0) == 0xFF && b.at(1) == 0xD8 && b.at(2) == 0xFF) return readJpeg(b);
  if (b.startsWith(0, "\x89PNG\r\n\x1a\n")) return readPng(b);
  if (b.startsWith(0, "BM")) return readBmp(b);
  if (b.startsWith(0, "II*") && b.has(0, 4) && b.at(3) == 0) return readTiff(b, false, false);
  if (b.startsWith(0, "MM") && b.has(0, 4) && b.at(2) == 0 && b.at(3) == '*') {
    return readTiff(b, true, false);
  }
  if (b.startsWith(0, "II+") && b.has(0, 4) && b.at(3) == 0) return readTiff(b, false, true);
  if (b.startsWith(0, "MM") && b.has(0, 4) && b.at(2) == 0 && b.at(3) == '+') {
    return readTiff(b, true, true);
  }
  if (b.has(0, 3) && b.at(0) == 'P' && b.at(1) >= '1' && b.at(1) <= '6' && isSpace(b.at(2))) {
    return readPnm(b);
  }
  if (b.startsWith(0, "RIFF") && b.startsWith(8, "WEBP")) return readWebp(b);
  return PictureHeader{};
}

const char* pictureFormatName(PictureFormat format) {
  switch (format) {
    case PictureFormat::kJpeg:
      return "JPEG";
    case PictureFormat::kPng:
      return "PNG";
    case PictureFormat::kBmp:
      return "BMP";
    case PictureFormat::kTiff:
      return "TIFF";
    case PictureFormat::kPnm:
      return "PNM";
    case PictureFormat::kWebp:
      return "WebP";
    case PictureFormat::kUnknown:
      break;
  }
  return "unknown";
}

PictureVerdict judgePicture(const PictureHeader& header) {
  PictureVerdict verdict;
  if (header.width == 0) {
    verdict.refusal = PictureRefusal::kUnreadable;
    return verdict;
  }
  const std::string picture = std::string(pictureFormatName(header.format)) + " picture of " +
                              std::to_string(header.width) + " x " + std::to_string(header.height) +
                              " pixels";
  if (header.height > kMaxPicturePixels / header.width) {
    verdict.refusal = PictureRefusal::kTooManyPixels;
    verdict.reason = "the header gives a " + picture + ", above the bound of " +
                     std::to_string(kMaxPicturePixels) + " pixels";
  } else if (header.endsEarly) {
    verdict.refusal = PictureRefusal::kEndsEarly;
    verdict.reason = "the data of the " + picture + " ends before its end-of-image marker";
  } else if (header.scans > kMaxJpegScans) {
    verdict.refusal = PictureRefusal::kTooManyScans;
    verdict.reason = "the " + picture + " has " + std::to_string(header.scans) +
                     " scans, more than the " + std::to_string(kMaxJpegScans) +
                     " any encoder writes";
  } else if (header.tileWidth > 0) {
    // Both sides are within 2^26 here, so the rounded picture cannot
    // overflow; the tile's sides can be anything up to 2^64.
    const uint64_t bound =
        std::max(roundedTo16(header.width) * roundedTo16(header.height), kMinTileBoundPixels);
    if (header.tileWidth > bound || header.tileLength > bound / header.tileWidth) {
      verdict.refusal = PictureRefusal::kTileTooLarge;
      verdict.reason = "the " + picture + " has tiles of " + std::to_string(header.tileWidth) +
                       " x " + std::to_string(header.tileLength) +
                       " pixels, above both the picture and " +
                       std::to_string(kMinTileBoundPixels) + " pixels";
    }
  }
  return verdict;
}

}  // namespace vud::utils
