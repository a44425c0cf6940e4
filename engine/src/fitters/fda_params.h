// The parameter record of the 21-point FDA model of the CNN fitter: a mean
// face in three head poses and a weight per point, in the 96 × 96 network
// input, where the face rectangle's larger side spans 70 pixels around
// (47.5, 47.5). The FDA tracker turns a fitted shape back into a face
// rectangle with these tables.
#pragma once

#include "fitters/fitter.h"

namespace vud::fitter {

// Points of an FDA shape, in the FDA order of the key-point set.
constexpr int kFdaPointsCount = 21;

struct FDAParams : FitterParams {
  // Sets input_rr_size (70) and adds "mean_points" and "points_weights" to
  // additional_params, which must be empty or a map. The sizes and the
  // integer keys are CNNFitter::get_fitter_params's to set.
  void fill_params();
};

}  // namespace vud::fitter
