/*
 * Compares each picture, shrunk and in grey, with a reference kept from earlier calls and marks
 * the pixels that differ. The reference changes only where a pixel is marked, so a slow drift adds
 * up until it counts as a change. Results therefore depend on the order in which pictures are
 * passed in.
 */
#include "facetrackerscommon/movement.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "vud/utils/rassert.h"

namespace facetrackerscommon {
namespace {

// The smallest searched face becomes about this many pixels.
constexpr float kFacePixels = 10.0f;
// Nearest-neighbour sampling, the matrix mapping mask pixels to image points.
constexpr int kMaskWarpFlags = cv::INTER_NEAREST | cv::WARP_INVERSE_MAP;

}  // namespace

cv::Mat_<unsigned char> Movement::getMask(const imaget::ImageT::Ptr& image, cv::Size min_size,
                                          int32_t threshold) {
  RASSERT_NOEXPR(image && image->cols > 0 && image->rows > 0, 0x06e351ac);
  if (threshold < 0) return {};

  // The larger ratio wins, so the shorter side of min_size decides: 40 × 80 gives max(0.25, 0.125)
  // = 0.25. The cap at 1 prevents enlarging.
  const float q = std::min(1.0f, std::max(kFacePixels / static_cast<float>(min_size.width),
                                          kFacePixels / static_cast<float>(min_size.height)));
  const cv::Size reduced(static_cast<int>(std::ceil(q * static_cast<float>(image->cols))),
                         static_cast<int>(std::ceil(q * static_cast<float>(image->rows))));
  cv::Mat gray;
  if (reduced == cv::Size(image->cols, image->rows)) {
    gray = image->getGray();
  } else {
    // Taken from the rounded-up size, not from 1 / q: 642 columns at 0.25 give 161, and a step of
    // 642 / 161 spans the full width.
    const cv::Matx<float, 2, 3> to_image(
        static_cast<float>(image->cols) / static_cast<float>(reduced.width), 0, 0, 0,
        static_cast<float>(image->rows) / static_cast<float>(reduced.height), 0);
    gray = imaget::ImageT::warpAffine(true, image, to_image, reduced, false, kMaskWarpFlags,
                                      cv::BORDER_CONSTANT, cv::Scalar::all(0))
               ->getGray();
  }
  if (gray.depth() != CV_8U) gray.convertTo(gray, CV_8U);

  if (reference.empty() || reference.size() != gray.size()) {
    reference = gray.clone();
    return {};
  }

  const int t = static_cast<int16_t>(threshold);
  cv::Mat_<unsigned char> mask(gray.size(), 0);
  for (int y = 0; y < gray.rows; ++y) {
    const unsigned char* c = gray.ptr<unsigned char>(y);
    unsigned char* r = reference.ptr<unsigned char>(y);
    unsigned char* m = mask.ptr<unsigned char>(y);
    for (int x = 0; x < gray.cols; ++x) {
      // The sums are done in int, so they do not wrap at 0 or 255.
      if (r[x] - t > c[x] || r[x] + t < c[x]) {
        m[x] = 1;
        // With threshold 8 and reference 100, a level of 104 leaves 100 in place, so a later 109
        // is still marked.
        r[x] = c[x];
      }
    }
  }
  return mask;
}

}  // namespace facetrackerscommon
