/*
 * Compares every inner pixel of a grey picture with its eight neighbours, packs the results into a
 * byte and counts those bytes into histograms. Both LBPHExtractor::extract overloads go through
 * compute_lbp_mat, which also checks the picture. The constructor fixes the bin count and the
 * label table, and the const methods only read them. The base class supplies throwing defaults,
 * and the dummy extractor merely flattens its input.
 */
#include "preprocessing/features_extractor.h"

#include <cstdint>

#include "vud/utils/rassert.h"

namespace vud::preprocessors {

namespace {

constexpr int kAllPatterns = 256;
// The 58 uniform codes are the two constant ones plus 8 start positions times 7 run lengths; one
// more bin takes all the rest.
constexpr int kUniformBins = 59;
constexpr int kMaxUniformTransitions = 2;

// Counts the bit changes around the circle, with bit 7 next to bit 0. Code 9 (bits 0 and 3)
// changes at 0-1, 2-3, 3-4 and 7-0, which makes four.
int transitions(int code) {
  int count = 0;
  for (int i = 0; i < 8; ++i) count += ((code >> i) & 1) != ((code >> ((i + 1) % 8)) & 1);
  return count;
}

void checkPicture(const cv::Mat& image) {
  RASSERT(!image.empty(), 0x00000000);
  // The text of the failure is that of CV_8UC1 expanded; keep its spacing.
  // clang-format off
  RASSERT(image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0x00000000);
  // clang-format on
  RASSERT(image.rows >= 3, 0x00000000);
  RASSERT(image.cols >= 3, 0x00000000);
}

}  // namespace

// FeaturesExtractor

cv::Mat FeaturesExtractor::inverseExtract(cv::Mat) const {
  RERROR(0x00000000, "FeaturesExtractor::inverseExtract not implemented.");
}

void FeaturesExtractor::saveToXMLFile(const char*) const {
  RERROR(0x00000000, "FeaturesExtractor::saveToXMLFile not implemented");
}

void FeaturesExtractor::save(std::ofstream&) const {
  RERROR(0x00000000, "FeaturesExtractor::save not implemented");
}

void FeaturesExtractor::load(std::ifstream&) {
  RERROR(0x00000000, "FeaturesExtractor::load not implemented");
}

FeaturesExtractor::~FeaturesExtractor() = default;

bool FeaturesExtractor::allEqualSizeTypeAndNotEmpty(const std::vector<cv::Mat>& matrices) {
  if (matrices.empty()) return false;
  const cv::Mat& first = matrices.front();
  for (const auto& m : matrices) {
    // The first matrix passes through this test too, before its size is used for comparison.
    if (m.data == nullptr || m.total() == 0) return false;
    if (m.size[0] != first.size[0] || m.size[1] != first.size[1] || m.type() != first.type())
      return false;
  }
  return true;
}

// LBPHExtractor

LBPHExtractor::LBPHExtractor(bool uniform_)
    : uniform(uniform_), bins_count(uniform_ ? kUniformBins : kAllPatterns) {
  // Without uniform patterns `labels` stays empty, so it must not be indexed unless `uniform` is
  // set.
  if (!uniform) return;
  labels.assign(kAllPatterns, 0);
  int next = 1;
  for (int code = 0; code < kAllPatterns; ++code) {
    // Labels follow ascending code order from 1: codes 0 to 4 get 1 to 5, code 5 has four
    // transitions and keeps 0, and code 255 gets 58.
    if (transitions(code) <= kMaxUniformTransitions) labels[static_cast<size_t>(code)] = next++;
  }
}

LBPHExtractor::~LBPHExtractor() = default;

cv::Mat LBPHExtractor::compute_lbp_mat(cv::Mat image) const {
  checkPicture(image);
  cv::Mat map(image.rows - 2, image.cols - 2, CV_8UC1);
  uint8_t table[kAllPatterns];
  for (int code = 0; code < kAllPatterns; ++code) {
    // Labels reach 58 and codes 255, so both fit a byte.
    table[code] = static_cast<uint8_t>(uniform ? labels[static_cast<size_t>(code)] : code);
  }
  const int cols = map.cols;
  for (int r = 0; r < map.rows; ++r) {
    const uint8_t* up = image.ptr<uint8_t>(r);
    const uint8_t* mid = image.ptr<uint8_t>(r + 1);
    const uint8_t* down = image.ptr<uint8_t>(r + 2);
    uint8_t* out = map.ptr<uint8_t>(r);
    // Branch-free, so the compiler can take many pixels per instruction.
    for (int c = 0; c < cols; ++c) {
      const uint8_t centre = mid[c + 1];
      // Each comparison yields 0 or 1 and is shifted to its neighbour's bit. With a centre of 10,
      // a top-left of 11 and a right of 200, the rest being 10, the result is 1 | 8 = 9.
      out[c] = static_cast<uint8_t>((up[c] > centre) | (up[c + 1] > centre) << 1 |
                                    (up[c + 2] > centre) << 2 | (mid[c + 2] > centre) << 3 |
                                    (down[c + 2] > centre) << 4 | (down[c + 1] > centre) << 5 |
                                    (down[c] > centre) << 6 | (mid[c] > centre) << 7);
    }
    if (uniform) {
      for (int c = 0; c < cols; ++c) out[c] = table[out[c]];
    }
  }
  return map;
}

cv::Mat LBPHExtractor::extract(cv::Mat image) const {
  const cv::Mat map = compute_lbp_mat(image);
  cv::Mat histogram = cv::Mat::zeros(1, bins_count, CV_32SC1);
  auto* counts = histogram.ptr<int32_t>();
  for (int r = 0; r < map.rows; ++r) {
    const uint8_t* row = map.ptr<uint8_t>(r);
    // Indexing needs no check: codes stay below 256 and labels below 59, which are the two bin
    // counts.
    for (int c = 0; c < map.cols; ++c) ++counts[row[c]];
  }
  return histogram;
}

std::vector<std::vector<int>> LBPHExtractor::extract(
    cv::Mat image, const std::vector<cv::Rect_<int>>& rects) const {
  checkPicture(image);
  const cv::Mat lbp_map = compute_lbp_mat(image);
  RASSERT(!lbp_map.empty(), 0x00000000);
  RASSERT(lbp_map.rows == image.rows - 2, 0x00000000);
  RASSERT(lbp_map.cols == image.cols - 2, 0x00000000);

  std::vector<std::vector<int>> histograms;
  histograms.reserve(rects.size());
  for (const auto& rect : rects) {
    // A bad rectangle throws out of the whole call, so histograms already built for earlier ones
    // are lost.
    RASSERT(rect.x >= 0, 0x00000000);
    RASSERT(rect.y >= 0, 0x00000000);
    RASSERT(rect.x + rect.width <= image.cols, 0x00000000);
    RASSERT(rect.y + rect.height <= image.rows, 0x00000000);
    std::vector<int> histogram(static_cast<size_t>(bins_count), 0);
    // A rectangle of at most two pixels either way has no inner pixel. Its all-zero histogram is
    // still added, so results keep the order of `rects`.
    if (rect.width > 2 && rect.height > 2) {
      // The map is one pixel in from the picture: the rectangle's inner
      // pixels start at map (y, x). Bounds in locals: the counters' stores
      // could otherwise alias them.
      int* counts = histogram.data();
      // In a picture 30 wide and 20 high, the rectangle (18, 8, 12, 12) reads map columns 18 to 27
      // and rows 8 to 17, which is 100 counts.
      const int x0 = rect.x, x1 = rect.x + rect.width - 2, y1 = rect.y + rect.height - 2;
      for (int r = rect.y; r < y1; ++r) {
        const uint8_t* row = lbp_map.ptr<uint8_t>(r);
        for (int c = x0; c < x1; ++c) ++counts[row[c]];
      }
    }
    histograms.push_back(std::move(histogram));
  }
  return histograms;
}

// FeaturesExtractorDummy

FeaturesExtractorDummy::~FeaturesExtractorDummy() = default;

// reshape only makes a new header over the same pixels; clone gives the row its own. OpenCV
// refuses to reshape a multi-row view with gaps between its rows to one row.
cv::Mat FeaturesExtractorDummy::extract(cv::Mat image) const { return image.reshape(1, 1).clone(); }

std::shared_ptr<FeaturesExtractor> createDummyExtractor() {
  return std::make_shared<FeaturesExtractorDummy>();
}

}  // namespace vud::preprocessors
