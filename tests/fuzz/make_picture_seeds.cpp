// Writes the seeds of the encoded-picture fuzz target: small pictures of
// every format whose sides the engine reads, the pictures whose headers
// promise far more than their bytes hold, and those that cost far more than
// their sides (hundreds of JPEG scans, a TIFF tile larger than its picture,
// sides given twice); and a face sample record that
// carries the oversized JPEG, made from a record of the record target's
// corpus.
//   make_picture_seeds PICTURE_FOLDER RECORD_WITH_IMAGE RECORD_FOLDER
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/testing/oversized_pictures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes encoded(const char* extension, const cv::Mat& picture, const std::vector<int>& params = {}) {
  Bytes bytes;
  cv::imencode(extension, picture, bytes, params);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PICTURE_FOLDER RECORD_WITH_IMAGE RECORD_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path pictures = argv[1];
  const fs::path records = argv[3];
  fs::create_directories(pictures);
  fs::create_directories(records);

  cv::Mat colour(24, 32, CV_8UC3);
  for (int y = 0; y < colour.rows; ++y) {
    for (int x = 0; x < colour.cols * 3; ++x) colour.ptr(y)[x] = static_cast<uchar>(x * 5 + y * 9);
  }
  cv::Mat grey(24, 32, CV_8UC1);
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) grey.at<uchar>(y, x) = static_cast<uchar>(x * y);
  }
  cv::Mat opaque(24, 32, CV_8UC4, cv::Scalar(10, 200, 30, 255));
  write(pictures / "baseline.jpg", encoded(".jpg", colour));
  write(pictures / "grey.jpg", encoded(".jpg", grey));
  write(pictures / "progressive.jpg", encoded(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  write(pictures / "restarts.jpg", encoded(".jpg", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}));
  write(pictures / "colour.png", encoded(".png", colour));
  write(pictures / "grey.png", encoded(".png", grey));
  write(pictures / "opaque_alpha.png", encoded(".png", opaque));
  write(pictures / "colour.bmp", encoded(".bmp", colour));
  write(pictures / "colour.tif", encoded(".tif", colour));
  write(pictures / "colour.ppm", encoded(".ppm", colour));
  write(pictures / "grey.pgm", encoded(".pgm", grey));
  write(pictures / "lossy.webp", encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80}));
  write(pictures / "lossless.webp", encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101}));
  write(pictures / "oversized.jpg", vud::testing::oversizedJpeg());
  write(pictures / "oversized.png", vud::testing::oversizedPng());
  write(pictures / "cut.jpg", vud::testing::cutJpeg());
  write(pictures / "many_scans.jpg", vud::testing::manyScansJpeg(64, 48, 300));
  write(pictures / "scans_at_bound.jpg", vud::testing::manyScansJpeg(64, 48, 100));
  write(pictures / "tiled.tif", vud::testing::tiledTiff(80, 48, 32, 32));
  write(pictures / "tile_bomb.tif", vud::testing::tiledTiff(16, 16, 16384, 16384, false));
  write(pictures / "rows_per_strip_beyond.tif", vud::testing::stripTiff(16, 16, 16384));
  write(pictures / "repeated_sides.tif", vud::testing::repeatedSidesTiff());
  // Within the bound, but a side beyond the decoder's own limit: it throws.
  const std::string tall = "P5\n3 3333333\n255\n";
  write(pictures / "tall.pgm", Bytes(tall.begin(), tall.end()));

  // The record: start label, image type, byte count, the bytes, the rest.
  std::ifstream in(argv[2], std::ios::binary);
  const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t count = 0;
  if (record.size() < 12) {
    std::fprintf(stderr, "%s is no face sample record\n", argv[2]);
    return 1;
  }
  std::memcpy(&count, record.data() + 8, 4);
  if (record.size() < 12 + uint64_t{count}) {
    std::fprintf(stderr, "%s is no face sample record with its image\n", argv[2]);
    return 1;
  }
  const Bytes jpeg = vud::testing::oversizedJpeg();
  Bytes out(record.begin(), record.begin() + 4);
  for (const uint32_t value : {uint32_t{0}, static_cast<uint32_t>(jpeg.size())}) {
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<unsigned char>(value >> shift));
  }
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  out.insert(out.end(), record.begin() + 12 + count, record.end());
  write(records / "oversized_jpeg_with_image.bin", out);
  return 0;
}
