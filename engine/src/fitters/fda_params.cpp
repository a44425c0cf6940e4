/*
 * Builds the record of the 21-point FDA model from constant tables compiled into this unit.
 * fill_params copies the tables into owned vectors and stores them under string keys in
 * additional_params, where readers must ask for exactly the stored types, MeanPoints and
 * std::vector<float>. Each call builds the vectors anew and raises the process-wide counter
 * inherited from FitterParams.
 */
#include "fitters/fda_params.h"

#include <iterator>
#include <utility>
#include <vector>

namespace vud::fitter {

namespace {

constexpr float kFdaInputRrSize = 70.0f;

// Per point, means 0, 1 and 2; mean 2 mirrors mean 1 (x -> 95 - x, left and
// right points swapped).
constexpr float kMeans[kFdaPointsCount][3][2] = {
    {{25.487f, 26.4462f}, {38.9005f, 26.0136f}, {35.1109f, 28.2147f}},
    {{32.0786f, 24.694f}, {46.2166f, 24.3599f}, {35.3388f, 26.233f}},
    {{39.9238f, 26.1005f}, {52.1322f, 26.1776f}, {37.3478f, 27.2907f}},
    {{55.0762f, 26.1005f}, {57.6522f, 27.2907f}, {42.8678f, 26.1776f}},
    {{62.9214f, 24.694f}, {59.6612f, 26.233f}, {48.7834f, 24.3599f}},
    {{69.513f, 26.4462f}, {59.8891f, 28.2147f}, {56.0995f, 26.0136f}},
    {{28.6788f, 33.3306f}, {39.947f, 32.8934f}, {38.2665f, 34.3722f}},
    {{34.1276f, 33.0277f}, {44.9199f, 33.2755f}, {38.3291f, 33.8703f}},
    {{39.2738f, 33.527f}, {47.3897f, 33.6807f}, {41.0777f, 33.5556f}},
    {{55.7262f, 33.527f}, {53.9223f, 33.5556f}, {47.6103f, 33.6807f}},
    {{60.8724f, 33.0277f}, {56.6709f, 33.8703f}, {50.0801f, 33.2755f}},
    {{66.3212f, 33.3306f}, {56.7335f, 34.3722f}, {55.053f, 32.8934f}},
    {{17.5258f, 52.1484f}, {7.0238f, 49.7386f}, {41.5566f, 58.9654f}},
    {{40.5599f, 49.8004f}, {49.46f, 50.9623f}, {37.3347f, 52.6532f}},
    {{47.5f, 49.119f}, {60.9458f, 49.8359f}, {34.0542f, 49.8359f}},
    {{54.4401f, 49.8004f}, {57.6653f, 52.6532f}, {45.54f, 50.9623f}},
    {{77.4742f, 52.1484f}, {53.4434f, 58.9654f}, {87.9761f, 49.7386f}},
    {{37.2145f, 61.8715f}, {44.6773f, 63.3005f}, {44.1787f, 70.5494f}},
    {{47.5f, 62.6069f}, {52.6913f, 63.3543f}, {42.3087f, 63.3543f}},
    {{57.7855f, 61.8715f}, {50.8213f, 70.5494f}, {50.3227f, 63.3005f}},
    {{47.5f, 80.8645f}, {46.5121f, 81.3101f}, {48.4879f, 81.3101f}},
};

// Each group of points weighs 1 in total: brows and eyes (0-11) 1/6 each,
// ears 1, nose and mouth (13-15, 17-19) 1/3 each, chin 1.
constexpr float kSixth = 0.16666667f;
constexpr float kThird = 0.33333334f;
// The weights add up to 7: 12 × 1/6 for brows and eyes, 2 × 1 for the ears, 6 × 1/3 for nose and
// mouth, 1 for the chin. The order must match the rows of kMeans, since both tables are indexed by
// the same point number.
constexpr float kWeights[kFdaPointsCount] = {kSixth, kSixth, kSixth, kSixth, kSixth, kSixth, kSixth,
                                             kSixth, kSixth, kSixth, kSixth, kSixth, 1.0f,   kThird,
                                             kThird, kThird, 1.0f,   kThird, kThird, kThird, 1.0f};

}  // namespace

void FDAParams::fill_params() {
  count_built_tables();
  input_rr_size = kFdaInputRrSize;
  // Starts with 21 empty rows, so emplace_back below gives each exactly three entries, in the
  // order of the means.
  MeanPoints means(kFdaPointsCount);
  for (int i = 0; i < kFdaPointsCount; ++i) {
    for (const auto& mean : kMeans[i]) means[static_cast<size_t>(i)].emplace_back(mean[0], mean[1]);
  }
  // The move hands over the rows without copying them; means must not be read after this line.
  additional_params["mean_points"] = std::move(means);
  additional_params["points_weights"] =
      std::vector<float>(std::begin(kWeights), std::end(kWeights));
}

}  // namespace vud::fitter
