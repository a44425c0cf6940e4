/*
 * Stacks matrices of one depth into a single newly allocated matrix. packArrayOfCvMats views each
 * element as single-channel through splitCvMatChannels and checks it, lets reshapeMatrixes pad the
 * views to a common size, and then copies the blocks into place. Pixels stay shared until the
 * padding or the final copy, so the input is only read. The checks have to precede that copy,
 * because it applies the first matrix's byte count to every block.
 */
#include "vud/data/serializer_utils.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vud::utils::serializer_utils {

using vud::data::context::v2::Context;

namespace {

// The stacking reads every matrix as one block of the first one's layout;
// anything else would read past the smaller buffers.
void checkPackable(const cv::Mat& first, const cv::Mat& split, size_t index) {
  const std::string which = "packArrayOfCvMats: matrix " + std::to_string(index);
  if (split.empty()) throw std::invalid_argument(which + " is empty");
  if (!split.isContinuous()) throw std::invalid_argument(which + " is not continuous");
  if (split.depth() != first.depth()) {
    throw std::invalid_argument(which + " differs in depth from the first");
  }
  if (split.dims != first.dims) {
    throw std::invalid_argument(which + " differs in the number of dimensions from the first");
  }
}

}  // namespace

cv::Mat splitCvMatChannels(const cv::Mat& mat) {
  const int channels = mat.channels();
  if (channels == 1) return mat;
  std::vector<int> sizes(mat.size.p, mat.size.p + mat.dims);
  sizes.push_back(channels);
  return mat.reshape(1, static_cast<int>(sizes.size()), sizes.data());
}

std::vector<cv::Mat> reshapeMatrixes(std::vector<cv::Mat>& mats) {
  std::vector<cv::Mat> result;
  if (mats.empty()) return result;
  const int dims = mats.front().dims;
  std::vector<int> target(mats.front().size.p, mats.front().size.p + dims);
  for (const cv::Mat& m : mats) {
    if (m.dims != dims) {
      throw std::invalid_argument("reshapeMatrixes: matrices differ in the number of dimensions");
    }
    // Each dimension grows on its own, so 5x2 and 3x4 give 5x4, a size neither matrix has.
    for (int d = 0; d < dims; ++d) target[d] = std::max(target[d], m.size[d]);
  }

  result.reserve(mats.size());
  for (const cv::Mat& m : mats) {
    std::vector<cv::Range> block(dims);
    bool same = true;
    for (int d = 0; d < dims; ++d) {
      // Integer division leaves the odd spare element at the end: size 2 in target 5 starts at 1,
      // with one zero before and two after.
      const int start = (target[d] - m.size[d]) / 2;
      block[d] = cv::Range(start, start + m.size[d]);
      same = same && m.size[d] == target[d];
    }
    if (same) {
      result.push_back(m);
      continue;
    }
    cv::Mat padded = cv::Mat::zeros(dims, target.data(), m.type());
    // The window shares padded's pixels and has m's size and type, so copyTo fills it in place.
    m.copyTo(padded(block.data()));
    result.push_back(padded);
  }
  return result;
}

Context packArrayOfCvMats(const Context& mats) {
  if (mats.size() == 0) return Context();
  if (!(*mats.begin()).is<cv::Mat>()) return Context();

  std::vector<cv::Mat> split;
  split.reserve(mats.size());
  for (const Context& element : mats) {
    split.push_back(splitCvMatChannels(element.as<cv::Mat>()));
    // Matrix 0 is compared with itself here, which still catches an empty or non-continuous first
    // one.
    checkPackable(split.front(), split.back(), split.size() - 1);
  }
  const std::vector<cv::Mat> padded = reshapeMatrixes(split);

  // One block after another: the padded matrices are all continuous and of
  // one size, so the pack is their bytes in order.
  const cv::Mat& first = padded.front();
  std::vector<int> sizes = {static_cast<int>(padded.size())};
  sizes.insert(sizes.end(), first.size.p, first.size.p + first.dims);
  cv::Mat packed(static_cast<int>(sizes.size()), sizes.data(), first.type());
  // Three 8-bit 6x6 colour frames give 6 * 6 * 3 = 108 bytes per block.
  const size_t block = first.total() * first.elemSize();
  for (size_t i = 0; i < padded.size(); ++i) {
    std::memcpy(packed.data + i * block, padded[i].data, block);
  }
  return Context(packed);
}

}  // namespace vud::utils::serializer_utils
