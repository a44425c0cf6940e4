/*
 * Builds the whole record in one constructor pass. The network sizes and the eye and mouth index
 * lists go in first; fill_params then replaces the starting input_rr_size of -1 with 192 and
 * copies the compiled-in mean table into the parameter map.
 */
#include "fitters/mesh_params.h"

#include <utility>
#include <vector>

namespace vud::fitter {

namespace {

constexpr int kMeshInputSize = 192;
// Three values per network point plus one score: 3 × 468 + 1 = 1405, which puts the score at
// offset 1404.
constexpr int kMeshOutputs = 3 * kMeshNetworkPoints + 1;

constexpr float kMeanPoints[kMeshPointsCount][3][2] = {
#include "fitters/mesh_mean_points.inc"
};

}  // namespace

MeshParams::MeshParams() {
  points_count = kMeshPointsCount;
  cnn_input_size = kMeshInputSize;
  cnn_input_channels = 3;
  cnn_output_channels = kMeshOutputs;
  input_rr_size = -1.0f;
  additional_params["cnn_output_score_offset"] = kMeshOutputs - 1;
  additional_params["right_eye_indexes"] = std::vector<int>{385, 387, 380, 373};
  additional_params["left_eye_indexes"] = std::vector<int>{160, 158, 144, 153};
  additional_params["mouth_indexes"] =
      std::vector<int>{61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291};
  fill_params();
}

void MeshParams::fill_params() {
  count_built_tables();
  input_rr_size = static_cast<float>(kMeshInputSize);
  MeanPoints means(kMeshPointsCount);
  for (int i = 0; i < kMeshPointsCount; ++i) {
    for (const auto& mean : kMeanPoints[i])
      means[static_cast<size_t>(i)].emplace_back(mean[0], mean[1]);
  }
  additional_params["mean_points"] = std::move(means);
  additional_params["means_count"] = 3;
  additional_params["points_weights"] = std::vector<float>(kMeshPointsCount, 0.33333334f);
}

}  // namespace vud::fitter
