/*
 * Reads the camera metadata of a JPEG in two stages. parseFrom cuts the data at the last
 * end-of-image marker, finds the first APP1 marker and hands the rest to parseFromEXIFSegment,
 * which walks IFD0 and then the EXIF and GPS directories it points to. Entries of IFD0 and the
 * EXIF directory pass through parseIFEntry, and a field takes the value only if the format fits;
 * GPS entries are decoded in place. An unreadable entry is skipped, and fields already stored stay
 * even when a later directory ends the parse with 1985.
 */
#include "image/exif.h"

#include <cstring>
#include <vector>

namespace vud::easyexif {

namespace {

// Offsets and counts are 32-bit file values: every bound is computed in 64
// bits so that an offset near 2^32 cannot wrap around and pass.
using u64 = uint64_t;

uint16_t read16(const unsigned char* p, bool intel) {
  return intel ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const unsigned char* p, bool intel) {
  if (intel) return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

double rationalValue(uint32_t numerator, uint32_t denominator) {
  // An integer below 1e-20 can only be 0, so a zero denominator gives 0.0 instead of a division by
  // zero.
  return denominator < 1e-20 ? 0.0 : static_cast<double>(numerator) / denominator;
}

// One decoded directory entry. At most the container that belongs to the format is filled. Tag
// 0xFF matches no case in the directory switches, so an entry that carries it is ignored.
struct IFEntry {
  uint16_t tag = 0xFF, format = 0xFF;
  uint32_t data = 0, length = 0;
  std::vector<uint8_t> bytes;
  std::string text;
  std::vector<uint16_t> shorts;
  std::vector<uint32_t> longs;
  std::vector<double> rationals;
};

IFEntry parseIFEntry(const unsigned char* buf, u64 offs, bool intel, u64 len) {
  IFEntry e;
  if (offs + 12 > len) return e;
  e.tag = read16(buf + offs, intel);
  e.format = read16(buf + offs + 2, intel);
  e.length = read32(buf + offs + 4, intel);
  e.data = read32(buf + offs + 8, intel);
  u64 size = 0;
  switch (e.format) {
    case 1: case 2: size = 1; break;
    case 3: size = 2; break;
    case 4: size = 4; break;
    case 5: size = 8; break;
    // These formats keep their tag and raw data but get no values; the take helpers test the
    // format and leave the field alone.
    case 7: case 9: case 10: return e;
    default: e.tag = 0xFF; return e;
  }
  const u64 total = size * e.length;
  // Up to 4 bytes sit in the entry's data field itself: two shorts fit, while three take 6 bytes
  // and make data an offset. A rational needs 8 bytes, so only an empty list of them counts as
  // inside.
  const bool inside = e.format == 5 ? e.length == 0 : total <= 4;
  const unsigned char* values = buf + offs + 8;
  if (!inside) {
    // File offsets count from the byte-order mark, which follows the 6-byte header at the start of
    // buf.
    const u64 at = static_cast<u64>(e.data) + 6;
    if (at + total > len) {
      e.tag = 0xFF;
      return e;
    }
    values = buf + at;
  }
  for (u64 i = 0; i < e.length; ++i) {
    switch (e.format) {
      case 1: e.bytes.push_back(values[i]); break;
      case 2: e.text.push_back(static_cast<char>(values[i])); break;
      case 3: e.shorts.push_back(read16(values + 2 * i, intel)); break;
      case 4: e.longs.push_back(read32(values + 4 * i, intel)); break;
      case 5:
        e.rationals.push_back(rationalValue(read32(values + 8 * i, intel), read32(values + 8 * i + 4, intel)));
        break;
    }
  }
  // Removes one terminating NUL; any further ones stay in the text.
  if (!e.text.empty() && e.text.back() == '\0') e.text.pop_back();
  return e;
}

// Text with a count of 0 still overwrites the field with an empty string, whereas the two helpers
// below leave the field unchanged when there is no value.
void takeText(const IFEntry& e, std::string& field) {
  if (e.format == 2) field = e.text;
}
template <typename T>
void takeShort(const IFEntry& e, T& field) {
  if (e.format == 3 && !e.shorts.empty()) field = static_cast<T>(e.shorts[0]);
}
void takeRational(const IFEntry& e, double& field) {
  if (e.format == 5 && !e.rationals.empty()) field = e.rationals[0];
}

}  // namespace

int EXIFInfo::parseFrom(const unsigned char* buf, unsigned len) {
  if (!buf || len < 4 || buf[0] != 0xFF || buf[1] != 0xD8) return 1982;
  while (len > 2 && !(buf[len - 2] == 0xFF && buf[len - 1] == 0xD9)) --len;
  // The loop above stops at length 2 when the data has no end-of-image marker.
  if (len <= 2) return 1982;
  // Cleared only after the JPEG checks, so a result of 1982 leaves an earlier record as it was.
  clear();
  unsigned offs = 0;
  for (; offs + 2 <= len; ++offs) {
    // The first APP1 marker decides. Without one, offs ends at len - 1 and the next check returns
    // 1983.
    if (buf[offs] == 0xFF && buf[offs + 1] == 0xE1) break;
  }
  if (offs + 4 > len) return 1983;
  const u64 sectionLength = (static_cast<u64>(buf[offs + 2]) << 8) | buf[offs + 3];
  // The length counts its own 2 bytes; with 6 for the Exif header and 8 for the TIFF header the
  // minimum is 16.
  if (sectionLength < 16 || offs + 2 + sectionLength > len) return 1985;
  return parseFromEXIFSegment(buf + offs + 4, len - (offs + 4));
}

int EXIFInfo::parseFrom(const std::string& data) {
  return parseFrom(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
}

// Does not clear the record: a direct call stores on top of earlier fields.
int EXIFInfo::parseFromEXIFSegment(const unsigned char* buf, unsigned length) {
  const u64 len = length;
  static const unsigned char header[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (!buf || len < 6 || std::memcmp(buf, header, 6) != 0) return 1983;
  if (len < 14) return 1985;
  bool intel;
  if (buf[6] == 'I' && buf[7] == 'I') {
    intel = true;
    IntelByteOrder = 1;
    if (read16(buf + 8, true) != 42) return 1985;
  } else if (buf[6] == 'M' && buf[7] == 'M') {
    intel = false;
    IntelByteOrder = 0;
    if (buf[8] != 0x00 || buf[9] != 0x2A) return 1985;
  } else {
    return 1984;
  }

  const u64 ifd0 = read32(buf + 10, intel);
  if (ifd0 + 8 > len) return 1985;
  const u64 count = read16(buf + ifd0 + 6, intel);
  // IFD0 takes 2 bytes of count, 12 per entry and a 4-byte link. At offset 8 with one entry that
  // needs 8 + 12 + 12 = 32 bytes, the Exif header included.
  if (ifd0 + 12 + 12 * count > len) return 1985;
  u64 exifOffset = 0, gpsOffset = 0;
  for (u64 k = 0, offs = ifd0 + 8; k < count; ++k, offs += 12) {
    const IFEntry e = parseIFEntry(buf, offs, intel, len);
    switch (e.tag) {
      case 0x0102: takeShort(e, BitsPerSample); break;
      case 0x010E: takeText(e, ImageDescription); break;
      case 0x010F: takeText(e, Make); break;
      case 0x0110: takeText(e, Model); break;
      case 0x0112: takeShort(e, Orientation); break;
      case 0x0131: takeText(e, Software); break;
      case 0x0132: takeText(e, DateTime); break;
      case 0x8298: takeText(e, RightsNotice); break;
      // Adding 6 also makes the offset nonzero, so 0 can mean that no pointer was seen.
      case 0x8769: exifOffset = static_cast<u64>(e.data) + 6; break;
      case 0x8825: gpsOffset = static_cast<u64>(e.data) + 6; break;
      default: break;
    }
  }

  // A pointer outside the data is skipped without an error, while a directory that starts inside
  // and runs past the end gives 1985.
  if (exifOffset && exifOffset + 4 <= len) {
    const u64 n = read16(buf + exifOffset, intel);
    if (exifOffset + 12 * n + 6 > len) return 1985;
    for (u64 k = 0, offs = exifOffset + 2; k < n; ++k, offs += 12) {
      const IFEntry e = parseIFEntry(buf, offs, intel, len);
      switch (e.tag) {
        case 0x829A: takeRational(e, ExposureTime); break;
        case 0x829D: takeRational(e, FNumber); break;
        case 0x8822: takeShort(e, ExposureProgram); break;
        case 0x8827: takeShort(e, ISOSpeedRatings); break;
        case 0x9003: takeText(e, DateTimeOriginal); break;
        case 0x9004: takeText(e, DateTimeDigitized); break;
        case 0x9201: takeRational(e, ShutterSpeedValue); break;
        case 0x9204: takeRational(e, ExposureBiasValue); break;
        case 0x9206: takeRational(e, SubjectDistance); break;
        case 0x9207: takeShort(e, MeteringMode); break;
        case 0x9209:
          if (e.format == 3 && !e.shorts.empty()) {
            const uint16_t v = e.shorts[0];
            // A value of 25, binary 11001, gives fired 1, return 0 and mode 3.
            FlashFired = static_cast<char>(v & 1);
            FlashReturn = (v >> 1) & 3;
            FlashMode = (v >> 3) & 3;
          }
          break;
        case 0x920A: takeRational(e, FocalLength); break;
        case 0x9291: takeText(e, SubSecTimeOriginal); break;
        case 0xA002:
        case 0xA003: {
          uint32_t& field = e.tag == 0xA002 ? PixelXDimension : PixelYDimension;
          if (e.format == 4 && !e.longs.empty()) field = e.longs[0];
          if (e.format == 3 && !e.shorts.empty()) field = e.shorts[0];
          break;
        }
        case 0xA20E: takeRational(e, FocalPlaneXResolution); break;
        case 0xA20F: takeRational(e, FocalPlaneYResolution); break;
        case 0xA210: takeShort(e, FocalPlaneResolutionUnit); break;
        case 0xA405: takeShort(e, FocalLengthIn35mmFilm); break;
        case 0xA432:
          if (e.format == 5) {
            double* fields[4] = {&LensFocalLengthMin, &LensFocalLengthMax, &LensFNumberMin, &LensFNumberMax};
            for (size_t i = 0; i < e.rationals.size() && i < 4; ++i) *fields[i] = e.rationals[i];
          }
          break;
        case 0xA433: takeText(e, LensMake); break;
        case 0xA434: takeText(e, LensModel); break;
        default: break;
      }
    }
  }

  if (gpsOffset && gpsOffset + 4 <= len) {
    const u64 n = read16(buf + gpsOffset, intel);
    if (gpsOffset + 12 * n + 6 > len) return 1985;
    // A rational at data + 6, read only when its 8 bytes lie within len.
    auto rationalAt = [&](u64 at, double& value) {
      if (at + 8 > len) return false;
      value = rationalValue(read32(buf + at, intel), read32(buf + at + 4, intel));
      return true;
    };
    // parseIFEntry yields no values for format 10, which is accepted here, so the entry is read
    // straight from the buffer. The check above keeps all n entries inside it.
    for (u64 k = 0, offs = gpsOffset + 2; k < n; ++k, offs += 12) {
      const unsigned char* entry = buf + offs;
      const uint16_t tag = read16(entry, intel);
      const uint16_t format = read16(entry + 2, intel);
      const uint32_t length = read32(entry + 4, intel);
      const u64 data = static_cast<u64>(read32(entry + 8, intel)) + 6;
      const bool rational = format == 5 || format == 10;
      switch (tag) {
        case 1:
        case 3: {
          char& ref = tag == 1 ? GPSLatitudeRef : GPSLongitudeRef;
          double& value = tag == 1 ? GPSLatitude : GPSLongitude;
          ref = entry[8] ? static_cast<char>(entry[8]) : '?';
          // Takes effect when the reference comes after the coordinate. Testing for a positive
          // value keeps an already negative coordinate from being flipped back.
          if (ref == (tag == 1 ? 'S' : 'W') && value > 0) value = -value;
          break;
        }
        case 2:
        case 4:
          if (rational && length == 3) {
            double d, m, s;
            // All three parts are read before any is stored, so one part out of range leaves the
            // whole coordinate unchanged.
            if (!rationalAt(data, d) || !rationalAt(data + 8, m) || !rationalAt(data + 16, s)) break;
            const bool latitude = tag == 2;
            (latitude ? GPSLatitudeDegrees : GPSLongitudeDegrees) = d;
            (latitude ? GPSLatitudeMinutes : GPSLongitudeMinutes) = m;
            (latitude ? GPSLatitudeSeconds : GPSLongitudeSeconds) = s;
            // 20 degrees, 15 minutes and 36 seconds give 20 + 0.25 + 0.01 = 20.26, negated if an S
            // or W reference was already seen.
            double value = d + m / 60 + s / 3600;
            if ((latitude ? GPSLatitudeRef : GPSLongitudeRef) == (latitude ? 'S' : 'W')) value = -value;
            (latitude ? GPSLatitude : GPSLongitude) = value;
          }
          break;
        case 5:
          GPSAltitudeRef = static_cast<char>(entry[8]);
          // Reference 1 means below sea level. As with the coordinates, either order of the two
          // entries gives the same sign.
          if (GPSAltitudeRef == 1 && GPSAltitude > 0) GPSAltitude = -GPSAltitude;
          break;
        case 6:
          if (rational) {
            double value;
            if (!rationalAt(data, value)) break;
            GPSAltitude = GPSAltitudeRef == 1 ? -value : value;
          }
          break;
        case 11:
          if (rational) rationalAt(data, GPSDOP);
          break;
        default: break;
      }
    }
  }
  return 0;
}

void EXIFInfo::clear() { *this = EXIFInfo(); }

}  // namespace vud::easyexif
