// The EXIF record of a JPEG held in memory: a byte-level reader of the APP1
// segment's TIFF structure, in either byte order, bounded by the given length.
#pragma once

#include <cstdint>
#include <string>

namespace vud::easyexif {

class EXIFInfo {
 public:
  // 0 on success; 1982 not a JPEG, 1983 no EXIF segment, 1984 unknown byte
  // order, 1985 a length or offset outside the data.
  int parseFrom(const unsigned char* buf, unsigned len);
  int parseFrom(const std::string& data);
  int parseFromEXIFSegment(const unsigned char* buf, unsigned len);
  void clear();

  char IntelByteOrder = 0;
  std::string ImageDescription, Make, Model;
  uint16_t Orientation = 0, BitsPerSample = 0;
  std::string Software, DateTime, DateTimeOriginal, DateTimeDigitized, SubSecTimeOriginal,
      RightsNotice;
  double ExposureTime = 0, FNumber = 0;
  uint16_t ExposureProgram = 0, ISOSpeedRatings = 0;
  double ShutterSpeedValue = 0, ExposureBiasValue = 0, SubjectDistance = 0, FocalLength = 0;
  uint16_t FocalLengthIn35mmFilm = 0;
  char FlashFired = 0;
  uint16_t FlashReturn = 0, FlashMode = 0, MeteringMode = 0;
  uint32_t PixelXDimension = 0, PixelYDimension = 0;
  double GPSLatitude = 0, GPSLongitude = 0, GPSAltitude = 0;
  char GPSAltitudeRef = 0;
  double GPSDOP = 0;
  double GPSLatitudeDegrees = 0, GPSLatitudeMinutes = 0, GPSLatitudeSeconds = 0;
  char GPSLatitudeRef = '?';
  double GPSLongitudeDegrees = 0, GPSLongitudeMinutes = 0, GPSLongitudeSeconds = 0;
  char GPSLongitudeRef = '?';
  double LensFNumberMin = 0, LensFNumberMax = 0, LensFocalLengthMin = 0, LensFocalLengthMax = 0,
         FocalPlaneXResolution = 0, FocalPlaneYResolution = 0;
  uint16_t FocalPlaneResolutionUnit = 0;
  std::string LensMake, LensModel;
};

}  // namespace vud::easyexif
