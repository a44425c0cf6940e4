// The parameter record of the 470-point face mesh model of the CNN fitter:
// what its network takes and gives, which network points form the eyes and
// the mouth, and reference positions of every point in the 192 × 192 crop,
// which the FDA tracker uses to re-fit a face rectangle to a mesh.
#pragma once

#include "fitters/fitter.h"

namespace vud::fitter {

// Points of a mesh shape: the network's 468, then the left and the right
// eye centre.
constexpr int kMeshNetworkPoints = 468;
constexpr int kMeshPointsCount = kMeshNetworkPoints + 2;

struct MeshParams : FitterParams {
  // The whole record: sizes, "cnn_output_score_offset", the eye and mouth
  // index lists, then fill_params.
  MeshParams();

 private:
  // input_rr_size (192) and "mean_points", "means_count", "points_weights".
  void fill_params();
};

}  // namespace vud::fitter
