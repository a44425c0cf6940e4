/*
 * Builds a grid of saturation histograms from the pixels of a rectangle and measures how far two
 * such grids differ. The constructor samples image rows, maps the points with getInside, flags
 * them with the member test the caller passes, and hands all three lists to countPoints, which
 * matches them by index. Two grids are compared cell by cell and reduced to a median, while
 * accumulate adds another grid's weighted counts into this one. Sampling starts at a random offset
 * from a generator held per thread, so reproducible results need that thread seeded before its
 * comparators are built.
 */
#include "vardotracker/image_comparator_hsv.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "vardotracker/utility.h"

namespace vardotracker {
namespace {

// Rows are chosen so that about this many pixels are sampled.
constexpr float kSampledPoints = 2000.f;
constexpr size_t kReservedPoints = 2400;
// Stands for a cell with no counts on either side; it is large so that such cells sort last when
// the median is taken.
constexpr float kEmptyDistance = 1e9f;
constexpr float kNegligibleWeight = 1e-9f;
// Bin weights smaller than this are left out of the similarity.
constexpr double kLeastBinWeight = 0.01;
// A cell's total stays below this, far from the 64-bit limit even after one
// more weighted observation.
constexpr int64_t kCountLimit = int64_t{1} << 50;

// Each thread has its own generator and starts from the same default seed, so no locking is needed
// and threads draw equal sequences until seeded differently.
std::mt19937& samplingGenerator() {
  thread_local std::mt19937 generator;
  return generator;
}

// A uniform value in [0, 1), drawn anew for every comparator.
float drawOffset() {
  // 24 bits, so that the float stays below 1.
  return static_cast<float>(samplingGenerator()() >> 8) / 16777216.f;
}

struct BinWeights {
  std::vector<float> weights;  // by squared bin distance
  int maxDist = 0;
};

// The index k is a squared bin distance, so a neighbour d bins away reads weights[d * d]. For 6
// bins and sigma 55 the bin width is 42.5 and k runs to 15 before the weight drops below 0.01,
// which gives maxDist 3. The first weight is 1, so the table is never empty and size() - 1 cannot
// wrap.
BinWeights makeBinWeights(int bins, int sigma) {
  const double binWidth = 255.0 / bins;
  BinWeights table;
  for (int k = 0;; ++k) {
    const double w = std::exp(-k * binWidth * binWidth / (2.0 * sigma * sigma));
    if (w < kLeastBinWeight) break;
    table.weights.push_back(static_cast<float>(w));
  }
  table.maxDist =
      static_cast<int>(std::floor(std::sqrt(static_cast<double>(table.weights.size() - 1))));
  return table;
}

}  // namespace

// Affects only the calling thread's generator; comparators built on other threads keep their own
// sequence.
void seedAppearanceSampling(unsigned int seed) { samplingGenerator().seed(seed); }

// Uses only the largest and smallest channel, so channel order does not matter. For (50, 100, 200)
// sat is 150 * 255 / 200 = 191, and with 6 bins 191 * 6 >> 8 gives bin 4. Black would divide by
// zero and is given saturation 0.
int saturationBin(const cv::Vec3b& colour, int bins) {
  const int high = std::max({colour[0], colour[1], colour[2]});
  const int low = std::min({colour[0], colour[1], colour[2]});
  const int sat = high == 0 ? 0 : ((high - low) * 255) / high;
  // The bin of sat among `bins` equal parts of 0 … 255 (for 6: sat·3 >> 7).
  return (sat * bins) >> 8;
}

void sampleRows(const cv::Mat_<cv::Vec3b>& image, const cv::Rect& r, float offset,
                std::vector<cv::Point2f>* points, std::vector<cv::Vec3b>* colours) {
  points->clear();
  colours->clear();
  points->reserve(kReservedPoints);
  colours->reserve(kReservedPoints);
  // A 100 x 80 rectangle has 8000 pixels, so step is 4 and 20 full rows give 2000 points. Small
  // rectangles are held at step 1, which reads every row once.
  const float step = std::max(static_cast<float>(r.width * r.height) / kSampledPoints, 1.f);
  for (float y = static_cast<float>(r.y) + offset * step;
       y - static_cast<float>(r.y) < static_cast<float>(r.height); y += step) {
    // Rounded down rather than cast, so that y = -0.5 becomes row -1 and is skipped instead of
    // being read as row 0.
    const int row = static_cast<int>(std::floor(y));
    if (row < 0 || row >= image.rows) continue;
    const cv::Vec3b* pixels = image[row];
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, image.cols); ++x) {
      points->emplace_back(static_cast<float>(x), static_cast<float>(row));
      colours->push_back(pixels[x]);
    }
  }
}

template <int Bins, int Sigma>
cv::Matx<float, Bins, 1> applyBinsSimilarity(const cv::Matx<float, Bins, 1>& x) {
  // Built once per Bins and Sigma pair, on the first call; the language makes that initialisation
  // thread-safe.
  static const BinWeights table = makeBinWeights(Bins, Sigma);
  cv::Matx<float, Bins, 1> y;
  for (int j = 0; j < Bins; ++j) {
    float sum = 0.f;
    // The second bound keeps j + k inside the vector: for bin 4 of 6, k stops at 1.
    for (int k = 0; k <= std::min(table.maxDist, Bins - 1 - j); ++k)
      sum += table.weights[static_cast<size_t>(k * k)] * x(j + k);
    y(j) = sum;
  }
  return y;
}

template <int Rows, int Cols, int Bins>
float ImageComparatorHSV<Rows, Cols, Bins>::histogram::compare(const histogram& a,
                                                               const histogram& b) {
  // Must come before the divisions below, which would otherwise compute 0 / 0. Two empty cells
  // also get this distance, not 0.
  if (a.total == 0 || b.total == 0) return kEmptyDistance;
  cv::Matx<float, Bins, 1> p, q;
  // Divided in double, so that proportional counts give the same shares
  // however large they have grown.
  for (int i = 0; i < Bins; ++i) {
    p(i) = static_cast<float>(static_cast<double>(a.bins[i]) / static_cast<double>(a.total));
    q(i) = static_cast<float>(static_cast<double>(b.bins[i]) / static_cast<double>(b.total));
  }
  cv::Matx<float, Bins, 1> w = applyBinsSimilarity<Bins, 55>(p + q);
  for (int i = 0; i < Bins; ++i)
    if (w(i) < kNegligibleWeight) w(i) = 0.f;
  const cv::Matx<float, Bins, 1> d = (p - q).mul(w);
  const cv::Matx<float, Bins, 1> e = applyBinsSimilarity<Bins, 55>(d);
  float s = 0.f;
  for (int i = 0; i < Bins; ++i) s += d(i) * e(i);
  // A negative sum is returned as 0, so the square root cannot give NaN.
  return s < 0.f ? 0.f : std::sqrt(s);
}

template <int Rows, int Cols, int Bins>
ImageComparatorHSV<Rows, Cols, Bins>::ImageComparatorHSV(const cv::Mat_<cv::Vec3b>& image,
                                                         FreeRect rect, Contains contains) {
  invalid = false;
  timeStamp(0, true, "histogram comparator constructor", 97);
  const auto r = static_cast<cv::Rect>(rect);

  timeStamp(202, true, "gathering points", 97);
  std::vector<cv::Point2f> points;
  std::vector<cv::Vec3b> colours;
  sampleRows(image, r, drawOffset(), &points, &colours);
  timeStamp(202, false, "gathering points", 97);
  // Happens, for example, when the rectangle lies wholly outside the image. The outer time stamp
  // is closed here too, so that starts and ends stay paired.
  if (points.empty()) {
    invalid = true;
    timeStamp(0, false, "histogram comparator constructor", 97);
    return;
  }

  timeStamp(201, true, "getInside", 97);
  // From here on the points are in the rectangle's own coordinates, and both the contains test and
  // countPoints work on these. Their order must still match colours.
  points = rect.getInside(points);
  timeStamp(201, false, "getInside", 97);

  timeStamp(203, true, "contains", 97);
  std::vector<int> flags;
  (rect.*contains)(points, &flags);
  timeStamp(203, false, "contains", 97);

  timeStamp(204, true, "finish", 97);
  countPoints(points, colours, flags);
  timeStamp(204, false, "finish", 97);
  timeStamp(0, false, "histogram comparator constructor", 97);
}

template <int Rows, int Cols, int Bins>
void ImageComparatorHSV<Rows, Cols, Bins>::countPoints(const std::vector<cv::Point2f>& unitPoints,
                                                       const std::vector<cv::Vec3b>& colours,
                                                       const std::vector<int>& flags) {
  if (colours.size() != unitPoints.size() || flags.size() != unitPoints.size())
    throw std::invalid_argument("ImageComparatorHSV: points, colours and flags differ in number");
  bool counted = false;
  for (size_t i = 0; i < unitPoints.size(); ++i) {
    if (flags[i] == 0) continue;
    // Truncation toward zero: a coordinate just below 0 is in the first cell.
    const int row = static_cast<int>(unitPoints[i].y * Rows);
    const int col = static_cast<int>(unitPoints[i].x * Cols);
    // With 3 rows, y = 0.5 gives row 1, while y = 1.0 gives row 3 and is dropped. This check also
    // protects the cell access for points that were flagged as contained.
    if (row < 0 || row >= Rows || col < 0 || col >= Cols) continue;
    histogram& cell = cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
    ++cell.bins[static_cast<size_t>(saturationBin(colours[i], Bins))];
    ++cell.total;
    counted = true;
  }
  // Decided by what was really counted, so flagged points that all miss the grid still leave the
  // comparator invalid.
  invalid = !counted;
}

template <int Rows, int Cols, int Bins>
float ImageComparatorHSV<Rows, Cols, Bins>::compare(const ImageComparatorHSV& other) const {
  std::array<float, Rows * Cols> distances;
  for (int r = 0; r < Rows; ++r)
    for (int c = 0; c < Cols; ++c)
      distances[static_cast<size_t>(r * Cols + c)] =
          histogram::compare(cells[r][c], other.cells[r][c]);
  // For a 3 x 3 grid this is index 4, the fifth smallest of nine distances. Up to four empty cells
  // therefore cannot push the result to kEmptyDistance, but five do. nth_element puts only this
  // position in its sorted place, which is all that is needed.
  auto middle = distances.begin() + (Rows * Cols) / 2;
  std::nth_element(distances.begin(), middle, distances.end());
  return *middle;
}

template <int Rows, int Cols, int Bins>
void ImageComparatorHSV<Rows, Cols, Bins>::accumulate(const ImageComparatorHSV& observation,
                                                      int64_t weight) {
  if (weight < 0) throw std::invalid_argument("ImageComparatorHSV::accumulate: negative weight");
  // A valid comparator stays valid; an invalid one becomes valid once it takes in a valid
  // observation.
  if (invalid) invalid = observation.invalid;
  auto largestTotal = [](const ImageComparatorHSV& c) {
    int64_t largest = 0;
    for (const auto& row : c.cells)
      for (const histogram& cell : row) largest = std::max(largest, cell.total);
    return largest;
  };
  auto halve = [this](int times) {
    for (auto& row : cells)
      for (histogram& cell : row) {
        // Bins and total are rounded down separately, so total can end up slightly above the sum
        // of its bins.
        for (int64_t& bin : cell.bins) bin >>= times;
        cell.total >>= times;
      }
  };
  // Kept counts stay at most kCountLimit and a weighted observation adds at
  // most as much, so no sum can overflow. A weight too large for that is
  // halved together with the kept counts, which keeps their proportion.
  const int64_t largest = largestTotal(observation);
  int shift = 0;
  // Dividing the limit avoids forming a product that could overflow, and the test on largest
  // prevents division by zero. With largest 2^10 and weight 2^42 the quotient is 2^40, so weight
  // is halved twice and shift is 2.
  while (largest > 0 && weight > 0 && weight > kCountLimit / largest) {
    weight >>= 1;
    ++shift;
  }
  // Capped because shifting a 64-bit value by 64 or more is undefined.
  if (shift > 0) halve(std::min(shift, 62));
  for (int r = 0; r < Rows; ++r)
    for (int c = 0; c < Cols; ++c) {
      const histogram& add = observation.cells[r][c];
      histogram& cell = cells[r][c];
      for (int i = 0; i < Bins; ++i) cell.bins[i] += add.bins[i] * weight;
      cell.total += add.total * weight;
    }
  // Both parts were at most kCountLimit, so a total is at most twice that and a single halving
  // restores the bound the next call relies on.
  if (largestTotal(*this) > kCountLimit) halve(1);
}

// The template bodies are in this source file, so other grid or bin sizes link only if they are
// instantiated here as well.
template class ImageComparatorHSV<3, 3, 6>;
template cv::Matx<float, 6, 1> applyBinsSimilarity<6, 55>(const cv::Matx<float, 6, 1>&);

}  // namespace vardotracker
