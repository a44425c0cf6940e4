#include "vud/testing/oversized_pictures.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace vud::testing {

namespace {

// The position of the first marker `code` of a JPEG, at its 0xFF.
size_t markerAt(const std::vector<unsigned char>& jpeg, unsigned char code) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  }
  throw std::logic_error("the encoder wrote no marker " + std::to_string(code));
}

// Where the coded data of the JPEG's first scan starts.
size_t scanDataAt(const std::vector<unsigned char>& jpeg) {
  const size_t scan = markerAt(jpeg, 0xDA);
  return scan + 2 + ((size_t{jpeg[scan + 2]} << 8) | jpeg[scan + 3]);
}

void put32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

void chunk(std::vector<unsigned char>& png, const char* type,
           const std::vector<unsigned char>& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::vector<unsigned char> typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  put32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

}  // namespace

std::vector<unsigned char> oversizedJpeg() {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", cv::Mat(24, 16, CV_8UC1, cv::Scalar(90)), jpeg,
               {cv::IMWRITE_JPEG_OPTIMIZE, 1});
  const size_t frame = markerAt(jpeg, 0xC0);
  // Height, then width, after the length and the sample precision.
  for (size_t side : {frame + 5, frame + 7}) {
    jpeg[side] = 0x80;
    jpeg[side + 1] = 0x00;
  }
  jpeg.resize(scanDataAt(jpeg));
  return jpeg;
}

std::vector<unsigned char> oversizedPng(uint32_t width, uint32_t height) {
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(),
                {1, 3, 0, 0, 0});  // 1 bit, palette, deflate, no filter, not interlaced
  chunk(png, "IHDR", header);
  chunk(png, "PLTE", {0, 0, 0, 255, 255, 255});
  chunk(png, "tRNS", {0});
  // Every line: filter byte 0, then one bit of palette index 0 per pixel.
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::vector<unsigned char> line(1 + (width + 7) / 8, 0);
  std::vector<unsigned char> packed;
  unsigned char out[1 << 16];
  for (uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : line.data();
    z.avail_in = last ? 0 : static_cast<uInt>(line.size());
    int status;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.insert(packed.end(), out, out + (sizeof out - z.avail_out));
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

std::vector<unsigned char> cutJpeg() {
  cv::Mat picture(48, 64, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 37 + y * 11), static_cast<uchar>(x * y),
                    static_cast<uchar>(y * 53));
    }
  }
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", picture, jpeg);
  const size_t data = scanDataAt(jpeg);
  jpeg.resize(data + (jpeg.size() - data) / 2);
  return jpeg;
}

}  // namespace vud::testing
