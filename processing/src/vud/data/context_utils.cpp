#include "vud/data/context_utils.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/blob_data.h"

namespace vud::data {

using context::v2::Context;

const std::map<int, std::string> CvTypeToStr = {
    {CV_8U, "uint8_t"}, {CV_8S, "int8_t"},   {CV_16U, "uint16_t"}, {CV_16S, "int16_t"},
    {CV_32S, "int32_t"}, {CV_32F, "float"}, {CV_64F, "double"},
};

const std::map<std::string, int> StrToCvType = {
    {"uint8_t", CV_8U}, {"int8_t", CV_8S},   {"uint16_t", CV_16U}, {"int16_t", CV_16S},
    {"int32_t", CV_32S}, {"float", CV_32F}, {"double", CV_64F},
};

namespace context_utils_internal {

// OpenCV's limit on the dimensions of a matrix.
constexpr std::size_t kMaxMatDims = 32;

// Bytes of the elements of `m`, densely packed.
std::size_t denseByteCount(const cv::Mat& m) {
  if (m.dims == 0) return 0;
  std::size_t count = m.elemSize();
  for (int i = 0; i < m.dims; ++i) count *= static_cast<std::size_t>(m.size[i]);
  return count;
}

[[noreturn]] void rejectShape(const std::string& why) {
  throw std::runtime_error("Blob \"shape\" " + why);
}

}  // namespace context_utils_internal

using context_utils_internal::denseByteCount;
using context_utils_internal::rejectShape;

void cvMatToBsm(Context& target, const cv::Mat& m, bool copy) {
  target["format"] = "NDARRAY";
  if (m.isContinuous() && !copy) {
    target["blob"] = SharedSpanPtr<unsigned char>(m.data, denseByteCount(m));
  } else {
    const std::size_t count = denseByteCount(m);
    std::shared_ptr<unsigned char> buffer;
    if (count > 0) {
      auto* bytes = static_cast<unsigned char*>(std::malloc(count));
      if (bytes == nullptr) throw std::bad_alloc();
      buffer.reset(bytes, [](unsigned char* p) { std::free(p); });
      // A header over the buffer with dense steps; copyTo fills it in place
      // line by line when m is not continuous.
      cv::Mat dense(m.dims, m.size.p, m.type(), bytes);
      m.copyTo(dense);
    }
    target["blob"] = SharedSpanPtr<unsigned char>(std::move(buffer), count);
  }
  target["dtype"] = CvTypeToStr.at(m.depth());
  target.erase("shape");
  Context& shape = target["shape"];
  for (int i = 0; i < m.dims; ++i) shape.push_back(static_cast<long>(m.size[i]));
  shape.push_back(static_cast<long>(m.channels()));
}

void cvMatToBsmShared(Context& target, const cv::Mat& m) {
  if (!m.isContinuous()) {
    cvMatToBsm(target, m, true);
    return;
  }
  cvMatToBsm(target, m, false);
  auto owner = std::make_shared<cv::Mat>(m);
  std::shared_ptr<unsigned char> bytes(owner, owner->data);
  target["blob"] = SharedSpanPtr<unsigned char>(std::move(bytes), denseByteCount(m));
}

cv::Mat bsmToCvMat(const Context& node, bool copy) {
  const Context& blob = node.at("blob");
  // Kept for the call: a span reads as its shared pointer.
  const std::shared_ptr<unsigned char> bytes = blob.get<std::shared_ptr<unsigned char>>();
  const bool lengthKnown = blob.is<SharedSpanPtr<unsigned char>>();
  const std::size_t length = lengthKnown ? blob.as<SharedSpanPtr<unsigned char>>().length() : 0;

  const int depth = StrToCvType.at(node.at("dtype").get<std::string>());

  const Context& shape = node.at("shape");
  const std::size_t n = shape.size();
  if (n == 0) rejectShape("is empty");
  if (n - 1 > context_utils_internal::kMaxMatDims) {
    rejectShape("has " + std::to_string(n - 1) + " dimensions, more than " +
                std::to_string(context_utils_internal::kMaxMatDims));
  }
  const long channels = shape.at(static_cast<long>(n - 1)).get<long>();
  if (channels < 1 || channels > CV_CN_MAX) {
    rejectShape("ends in the channel count " + std::to_string(channels) +
                ", which must be 1 to " + std::to_string(CV_CN_MAX));
  }
  std::vector<int> sizes(n - 1);
  std::size_t needed = static_cast<std::size_t>(channels) * CV_ELEM_SIZE1(depth);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const long size = shape.at(static_cast<long>(i)).get<long>();
    if (size < 1 || size > INT_MAX) {
      rejectShape("entry " + std::to_string(i) + " is " + std::to_string(size) +
                  ", sizes must be 1 to " + std::to_string(INT_MAX));
    }
    sizes[i] = static_cast<int>(size);
    if (needed > SIZE_MAX / static_cast<std::size_t>(size)) rejectShape("is larger than memory");
    needed *= static_cast<std::size_t>(size);
  }
  if (sizes.empty()) return cv::Mat();
  const std::size_t neededBytes = needed;
  if (lengthKnown && neededBytes > length) {
    rejectShape("needs " + std::to_string(neededBytes) + " bytes, \"blob\" holds " +
                std::to_string(length));
  }
  if (bytes == nullptr) rejectShape("needs " + std::to_string(neededBytes) + " bytes, \"blob\" is null");

  cv::Mat header(static_cast<int>(sizes.size()), sizes.data(),
                 CV_MAKETYPE(depth, static_cast<int>(channels)), bytes.get());
  return copy ? header.clone() : header;
}

}  // namespace vud::data
