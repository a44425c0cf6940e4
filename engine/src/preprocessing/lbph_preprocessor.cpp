/*
 * Computes a one-row descriptor from an image and its key points, and stores the settings that
 * shape it. For each area and scale it places cells around the base points, warps the source once
 * into a picture that just holds them, and has the extractor count patterns per cell. The counts,
 * or their square roots, are appended through one running index. The extractor must match the
 * uniform flag, so both constructors and load go through init.
 */
#include "preprocessing/lbph_preprocessor.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "cnn/binaryio.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud::preprocessors {

namespace {

// These values frame the current record; changing either makes stored records unreadable.
constexpr int kStartLabel = 0x16ED03E8;
constexpr int kEndLabel = 0x0E5D4C85;
// The earlier record held the two flags only.
constexpr int kEarlierStartLabel = static_cast<int>(0xE8A98B87u);

// Positions of parts are in units of the 30-pixel eye area at the level's scale.
constexpr float kPositionUnit = 30.f;

// Square roots of the counts a cell can hold, made once.
const std::array<float, 256> kRoots = [] {
  // Indices 0 to 255 match the range that preprocess checks before the look-up.
  std::array<float, 256> roots{};
  for (size_t i = 0; i < roots.size(); ++i) roots[i] = std::sqrt(static_cast<float>(i));
  return roots;
}();

}  // namespace

PreprocessorLBPH::PreprocessorLBPH(bool uniform_, bool float_output_) {
  init(uniform_, float_output_);
}

PreprocessorLBPH::PreprocessorLBPH(bool uniform_, bool float_output_, float start_scale_,
                                   float scale_factor_, int scales_count_, int cell_size_,
                                   int grid_begin_, int grid_end_) {
  // init sets only the flags and the extractor, so the scale and grid values can follow it.
  init(uniform_, float_output_);
  start_scale = start_scale_;
  scale_factor = scale_factor_;
  scales_count = scales_count_;
  cell_size = cell_size_;
  grid_begin = grid_begin_;
  grid_end = grid_end_;
}

PreprocessorLBPH::~PreprocessorLBPH() = default;

void PreprocessorLBPH::init(bool uniform_, bool float_output_) {
  uniform = uniform_;
  float_output = float_output_;
  // The bin count depends on the flag, so a new flag needs a new extractor. Scale and grid
  // settings are left as they are.
  extractor = std::make_shared<LBPHExtractor>(uniform);
}

cv::Mat PreprocessorLBPH::preprocess(std::shared_ptr<imaget::ImageT> source,
                                     const vud::fitter::VudKeyPoints& keypoints) const {
  return preprocess(std::move(source), keypoints, nullptr);
}

cv::Mat PreprocessorLBPH::preprocess(std::shared_ptr<imaget::ImageT> source,
                                     const vud::fitter::VudKeyPoints& keypoints,
                                     std::vector<DescriptorPart>* parts) const {
  RASSERT(source, 0x00000000);
  const LBPHExtractor& lbph = *extractor;
  const int bins = lbph.getBinsCount();
  // Cells per side, with grid_end excluded: 2 - (-2) = 4, so 16 cells surround each base point.
  const int grid = grid_end - grid_begin;
  // For 59 bins, 18 base points, 5 levels and a 4 × 4 grid this is 59 × 18 × 5 × 16 = 84960. A set
  // without a layout fails here, before anything is allocated.
  const int result_size = bins * getAllBasePointsCount(keypoints) * scales_count * grid * grid;
  cv::Mat result(1, result_size, float_output ? CV_32FC1 : CV_8UC1);
  if (parts != nullptr) parts->clear();
  // Runs on across areas and levels and is never reset, so histograms follow each other without
  // gaps.
  int result_idx = 0;

  const int areas = getAreaCount(keypoints);
  for (int area = 0; area < areas; ++area) {
    // Each area starts again from the first scale. With the defaults the levels are 1, 0.8, 0.64,
    // 0.512 and 0.4096.
    float scale = start_scale;
    for (int level = 0; level < scales_count; ++level) {
      // 1. The base points in the area's frame.
      cv::Matx<float, 2, 3> m = getSrc2DstTransform(keypoints, area, scale);
      const std::vector<cv::Point2f> on_src = getBasePointsOnSrc(keypoints, area);

      // 2, 3. The cells around each, with a one-pixel rim for the 3 × 3
      // pattern, and the box that holds them and the origin.
      const size_t first_part = parts != nullptr ? parts->size() : 0;
      // Starting from zero keeps the origin inside the box. All four bounds are inclusive pixel
      // positions.
      int left = 0, top = 0, right = 0, bottom = 0;
      std::vector<cv::Rect> rects;
      for (const auto& s : on_src) {
        const float x = m(0, 0) * s.x + m(0, 1) * s.y + m(0, 2);
        const float y = m(1, 0) * s.x + m(1, 1) * s.y + m(1, 2);
        // Floor of x + 0.5 rounds halves upward on both sides of zero, so -7.5 becomes -7. A plain
        // cast would truncate towards zero and shift cells at negative coordinates.
        const int px = static_cast<int>(std::floor(x + 0.5f)),
                  py = static_cast<int>(std::floor(y + 0.5f));
        for (int gy = grid_begin; gy < grid_end; ++gy) {
          for (int gx = grid_begin; gx < grid_end; ++gx) {
            // With px = -15, gx = -2 and 10-pixel cells the rectangle covers -36 to -25: the cell
            // itself is -35 to -26, plus the rim.
            const cv::Rect r(px + cell_size * gx - 1, py + cell_size * gy - 1, cell_size + 2,
                             cell_size + 2);
            left = std::min(left, r.x);
            top = std::min(top, r.y);
            right = std::max(right, r.x + r.width - 1);
            bottom = std::max(bottom, r.y + r.height - 1);
            rects.push_back(r);
            if (parts != nullptr) {
              DescriptorPart part;
              part.area_index = area;
              part.scale_index = level;
              // Uses the unrounded point, so the position does not jump with pixel rounding. For x
              // = -15, gx = 0 and scale 1 it is (-15 + 5) / 30 = -0.33.
              part.position = {
                  (x + (static_cast<float>(gx) + 0.5f) * static_cast<float>(cell_size)) /
                      (scale * kPositionUnit),
                  (y + (static_cast<float>(gy) + 0.5f) * static_cast<float>(cell_size)) /
                      (scale * kPositionUnit)};
              parts->push_back(part);
            }
          }
        }
      }

      // 4. The box, an even number of pixels each way, becomes the picture.
      const cv::Size dst_size((right - left + 2) & ~1, (bottom - top + 2) & ~1);
      // Moves the box corner to pixel (0, 0). This must come after the points were mapped, and the
      // rectangles get the same shift below so that they still lie over their cells.
      m(0, 2) -= static_cast<float>(left);
      m(1, 2) -= static_cast<float>(top);
      for (auto& r : rects) r -= cv::Point(left, top);

      // 5, 6. One warp and one pattern map for all cells of the level.
      const auto warped = imaget::ImageT::warpAffine(
          true, source, m, dst_size, false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
      const cv::Mat dst = warped->getGray();
      RASSERT(!dst.empty(), 0x00000000);
      // The text of the failure is that of CV_8UC1 expanded; keep its spacing.
      // clang-format off
      RASSERT(dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0x00000000);
      // clang-format on
      RASSERT(dst.size() == dst_size, 0x00000000);
      // One histogram per rectangle, in the same order; the index j below relies on it to find the
      // matching part.
      const std::vector<std::vector<int>> histograms = lbph.extract(dst, rects);
      RASSERT(histograms.size() == rects.size(), 0x00000000);

      // 7. Counts into the descriptor.
      float* const floats = float_output ? result.ptr<float>() : nullptr;
      uint8_t* const counts = float_output ? nullptr : result.ptr<uint8_t>();
      for (size_t j = 0; j < histograms.size(); ++j) {
        const int start = result_idx;
        for (const int value : histograms[j]) {
          // A count must fit a byte and the root table. Cells up to 15 × 15 hold at most 225
          // pixels, while a 16 × 16 cell can reach 256 and fail here.
          RASSERT(value >= 0 && value < 256, 0x00000000);
          if (floats != nullptr) {
            floats[result_idx] = kRoots[static_cast<size_t>(value)];
          } else {
            counts[result_idx] = static_cast<uint8_t>(value);
          }
          ++result_idx;
        }
        // The parts of this level were pushed in rectangle order from first_part on. Their columns
        // are known only now, once the histogram is written.
        if (parts != nullptr) (*parts)[first_part + j].rect = cv::Rect(start, 0, bins, 1);
      }
      scale *= scale_factor;
    }
  }
  // The row was allocated without being filled, so this check also shows that every element was
  // written.
  RASSERT(result_size == result_idx, 0x00000000);
  return result;
}

// The order of the fields is the file format, and load reads them in the same order.
void PreprocessorLBPH::save(std::ofstream& file) const {
  namespace bio = vud::utils::binaryio;
  RASSERT(file.is_open() && file.good(), 0x00000000);
  bio::saveIntBin(kStartLabel, file);
  bio::saveIntBin(uniform ? 1 : 0, file);
  bio::saveIntBin(float_output ? 1 : 0, file);
  bio::saveFloatBin(start_scale, file);
  bio::saveFloatBin(scale_factor, file);
  bio::saveIntBin(scales_count, file);
  bio::saveIntBin(cell_size, file);
  bio::saveIntBin(grid_begin, file);
  bio::saveIntBin(grid_end, file);
  bio::saveIntBin(kEndLabel, file);
}

void PreprocessorLBPH::load(std::ifstream& file) {
  namespace bio = vud::utils::binaryio;
  RASSERT(file.is_open() && file.good(), 0x00000000);
  const int start_label = bio::loadIntBin(file);
  // The first integer decides which of the two records follows.
  if (start_label == kEarlierStartLabel) {
    uniform = bio::loadIntBin(file) != 0;
    float_output = bio::loadIntBin(file) != 0;
    // The condition is spelled out in full because its text becomes the error message, which the
    // tests compare.
    RASSERT(vud::utils::binaryio::loadIntBin(file) == 0x3ff09607, 0x00000000);
    // Set explicitly because the object may hold other values from its constructor or a previous
    // load.
    start_scale = 1.0f;
    scale_factor = 0.8f;
    scales_count = 5;
    cell_size = 10;
    grid_begin = -2;
    grid_end = 2;
  } else {
    RASSERT(start_label == 0x16ed03e8, 0x00000000);
    uniform = bio::loadIntBin(file) != 0;
    float_output = bio::loadIntBin(file) != 0;
    start_scale = bio::loadFloatBin(file);
    scale_factor = bio::loadFloatBin(file);
    scales_count = bio::loadIntBin(file);
    cell_size = bio::loadIntBin(file);
    grid_begin = bio::loadIntBin(file);
    grid_end = bio::loadIntBin(file);
    RASSERT(vud::utils::binaryio::loadIntBin(file) == 0x0e5d4c85, 0x00000000);
  }
  // Rebuilds the extractor for the flag just read. Without this a changed flag would leave
  // histograms of the old length.
  init(uniform, float_output);
}

}  // namespace vud::preprocessors
