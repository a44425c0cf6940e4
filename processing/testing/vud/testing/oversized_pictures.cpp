#include "vud/testing/oversized_pictures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

// Bits written first to last, each byte's highest bit first; a 0xFF byte is
// followed by a stuffed 0x00 as in a JPEG scan, and the last byte is filled
// with ones.
class ScanBits {
 public:
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      current_ = static_cast<unsigned char>((current_ << 1) | ((value >> i) & 1));
      if (++filled_ == 8) flushByte();
    }
  }
  std::vector<unsigned char> finished() {
    while (filled_ != 0) put(1, 1);
    return std::move(bytes_);
  }

 private:
  void flushByte() {
    bytes_.push_back(current_);
    if (current_ == 0xFF) bytes_.push_back(0x00);
    current_ = 0;
    filled_ = 0;
  }
  std::vector<unsigned char> bytes_;
  unsigned char current_ = 0;
  int filled_ = 0;
};

void put16(std::vector<unsigned char>& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

void segment(std::vector<unsigned char>& jpeg, unsigned char marker,
             const std::vector<unsigned char>& body) {
  jpeg.push_back(0xFF);
  jpeg.push_back(marker);
  put16(jpeg, static_cast<uint32_t>(body.size() + 2));
  jpeg.insert(jpeg.end(), body.begin(), body.end());
}

// An AC scan's data that ends the band in every one of `blocks` blocks: end-
// of-band runs of at most 32767 blocks, the run's symbol r<<4 coded as the
// four bits of r, then r bits of the run less 2^r.
std::vector<unsigned char> endOfBandRuns(uint64_t blocks) {
  ScanBits bits;
  while (blocks > 0) {
    const auto run = static_cast<uint32_t>(std::min<uint64_t>(blocks, 32767));
    int r = 0;
    while ((run >> (r + 1)) != 0) ++r;
    bits.put(static_cast<uint32_t>(r), 4);
    bits.put(run - (uint32_t{1} << r), r);
    blocks -= run;
  }
  return bits.finished();
}

struct TiffEntry {
  uint16_t tag;
  uint16_t type;  // 3 SHORT, 4 LONG
  std::vector<uint32_t> values;
};

// A little-endian TIFF of one directory (its entries sorted by tag, repeated
// tags in the order given) and the given blocks of data; `offsetsTag` gets
// the blocks' offsets and `countsTag` their sizes.
std::vector<unsigned char> tiffFile(std::vector<TiffEntry> entries,
                                    const std::vector<std::vector<unsigned char>>& blocks,
                                    uint16_t offsetsTag, uint16_t countsTag) {
  std::vector<uint32_t> sizes;
  for (const auto& block : blocks) sizes.push_back(static_cast<uint32_t>(block.size()));
  entries.push_back({offsetsTag, 4, std::vector<uint32_t>(blocks.size(), 0)});
  entries.push_back({countsTag, 4, sizes});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  auto bytesOf = [](const TiffEntry& e) { return e.values.size() * (e.type == 3 ? 2 : 4); };
  // The directory, then the values that do not fit an entry, then the data.
  size_t at = 8 + 2 + 12 * entries.size() + 4;
  std::vector<size_t> outside(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (bytesOf(entries[i]) > 4) {
      outside[i] = at;
      at += bytesOf(entries[i]);
    }
  }
  for (auto& e : entries) {
    if (e.tag != offsetsTag) continue;
    for (size_t b = 0; b < blocks.size(); ++b) {
      e.values[b] = static_cast<uint32_t>(at);
      at += blocks[b].size();
    }
  }
  std::vector<unsigned char> out = {'I', 'I', 42, 0};
  auto put = [&out](uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  put(8, 4);
  put(entries.size(), 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TiffEntry& e = entries[i];
    const int width = e.type == 3 ? 2 : 4;
    put(e.tag, 2);
    put(e.type, 2);
    put(e.values.size(), 4);
    if (outside[i] != 0) {
      put(outside[i], 4);
    } else {
      for (uint32_t v : e.values) put(v, width);
      for (size_t pad = bytesOf(e); pad < 4; ++pad) out.push_back(0);
    }
  }
  put(0, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (outside[i] == 0) continue;
    for (uint32_t v : entries[i].values) put(v, entries[i].type == 3 ? 2 : 4);
  }
  for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// ImageWidth, ImageLength, 8 bits, no compression, black is zero, one sample.
std::vector<TiffEntry> greyEntries(uint32_t width, uint32_t height) {
  return {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8}},
          {259, 3, {1}},     {262, 3, {1}},      {277, 3, {1}}};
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

std::vector<unsigned char> manyScansJpeg(uint32_t width, uint32_t height, int scans) {
  if (scans < 2) throw std::logic_error("a DC scan and an AC scan at least");
  std::vector<unsigned char> jpeg = {0xFF, 0xD8};
  std::vector<unsigned char> quantisation(65, 1);
  quantisation[0] = 0;
  segment(jpeg, 0xDB, quantisation);
  std::vector<unsigned char> frame = {8};
  put16(frame, height);
  put16(frame, width);
  frame.insert(frame.end(), {1, 1, 0x11, 0});
  segment(jpeg, 0xC2, frame);  // progressive
  // DC table: one symbol (difference 0) of one bit. AC table: the end-of-
  // band runs 0x00 to 0xE0, four bits each.
  std::vector<unsigned char> dc(17, 0);
  dc[1] = 1;
  dc.push_back(0x00);
  segment(jpeg, 0xC4, dc);
  std::vector<unsigned char> ac(17, 0);
  ac[0] = 0x10;
  ac[4] = 15;
  for (unsigned char r = 0; r < 15; ++r) ac.push_back(static_cast<unsigned char>(r << 4));
  segment(jpeg, 0xC4, ac);

  const uint64_t blocks = (uint64_t{width} + 7) / 8 * ((uint64_t{height} + 7) / 8);
  auto scan = [&](unsigned char start, unsigned char end, unsigned char approximation,
                  const std::vector<unsigned char>& data) {
    segment(jpeg, 0xDA, {1, 1, 0x00, start, end, approximation});
    jpeg.insert(jpeg.end(), data.begin(), data.end());
  };
  ScanBits dcBits;
  for (uint64_t b = 0; b < blocks; ++b) dcBits.put(0, 1);
  scan(0, 0, 0x00, dcBits.finished());
  const std::vector<unsigned char> runs = endOfBandRuns(blocks);
  scan(1, 63, 0x01, runs);                                  // first pass, point transform 1
  for (int i = 2; i < scans; ++i) scan(1, 63, 0x10, runs);  // refinement of bit 0
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return jpeg;
}

std::vector<unsigned char> tiledTiff(uint32_t width, uint32_t height, uint32_t tileWidth,
                                     uint32_t tileLength, bool whole) {
  std::vector<TiffEntry> entries = greyEntries(width, height);
  entries.push_back({322, 4, {tileWidth}});
  entries.push_back({323, 4, {tileLength}});
  std::vector<std::vector<unsigned char>> tiles;
  if (whole) {
    const uint64_t across = (uint64_t{width} + tileWidth - 1) / tileWidth;
    const uint64_t down = (uint64_t{height} + tileLength - 1) / tileLength;
    tiles.assign(across * down, std::vector<unsigned char>(uint64_t{tileWidth} * tileLength, 0x80));
  } else {
    tiles.assign(1, std::vector<unsigned char>(16, 0x80));
  }
  return tiffFile(entries, tiles, 324, 325);
}

std::vector<unsigned char> stripTiff(uint32_t width, uint32_t height, uint32_t rowsPerStrip) {
  std::vector<TiffEntry> entries = greyEntries(width, height);
  entries.push_back({278, 4, {rowsPerStrip}});
  const uint32_t rows = std::min(rowsPerStrip, height);
  std::vector<std::vector<unsigned char>> strips;
  for (uint32_t y = 0; y < height; y += rows) {
    strips.emplace_back(uint64_t{width} * std::min(rows, height - y), 0x80);
  }
  return tiffFile(entries, strips, 273, 279);
}

std::vector<unsigned char> repeatedSidesTiff() {
  std::vector<TiffEntry> entries = {{256, 4, {48}}, {257, 4, {32}}};
  for (const TiffEntry& e : greyEntries(16, 16)) entries.push_back(e);
  entries.push_back({278, 4, {32}});
  return tiffFile(entries, {std::vector<unsigned char>(48 * 32, 0x80)}, 273, 279);
}

}  // namespace vud::testing
