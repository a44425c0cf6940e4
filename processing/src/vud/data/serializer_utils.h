// Stacking of the matrices of an array Context into one matrix, so that the
// images of a trace are written as one block.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "vud/data/context.h"

namespace vud::utils::serializer_utils {

// One matrix holding every cv::Mat element of `mats` (in iteration order):
// each made single-channel with its channels as an extra last dimension,
// zero-padded, centred, to the largest size in each dimension, and all laid
// one after the other along a new first dimension. The result owns its data
// and has the first matrix's depth.
//
// An empty Context or one without elements, or one whose first element is
// not a matrix, gives an empty Context. A scalar throws "size() is not
// applicable for the scalar Context"; a later element that is not a matrix
// throws "Context type mismatch: N2cv3MatE was requested". Matrices that are
// empty, not continuous, or differ from the first in depth or in the number
// of dimensions (after splitting) throw std::invalid_argument (see
// serializer_utils.cpp for the texts). The input is not changed.
vud::data::context::v2::Context packArrayOfCvMats(const vud::data::context::v2::Context& mats);

// A matrix of c > 1 channels and sizes s1..sd as a single-channel matrix of
// sizes s1..sd, c over the same data; a single-channel matrix as it is.
cv::Mat splitCvMatChannels(const cv::Mat& mat);

// The matrices brought to one size: per dimension the largest over the list
// (that of the first matrix's dimensions). A smaller matrix is copied into a
// zero block at offset (target - size) / 2 per dimension; one of the target
// size is shared as it is. All must have the first one's dimension count.
std::vector<cv::Mat> reshapeMatrixes(std::vector<cv::Mat>& mats);

}  // namespace vud::utils::serializer_utils
