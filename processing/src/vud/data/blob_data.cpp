#include "vud/data/blob_data.h"

#include <utility>

#include <opencv2/core.hpp>

namespace vud::data {

using context::v2::Context;

RawBlobData::RawBlobData(const cv::Mat& m, bool copy) { setMat(m, copy); }

RawBlobData::RawBlobData(const RawBlobData& other) : Context(other), mat(other.mat) {}

RawBlobData::RawBlobData(RawBlobData&& other) noexcept
    : Context(std::move(other)), mat(std::move(other.mat)) {}

RawBlobData& RawBlobData::operator=(const RawBlobData& other) {
  if (this != &other) {
    Context::operator=(static_cast<const Context&>(other));
    mat = other.mat;
  }
  return *this;
}

RawBlobData& RawBlobData::operator=(RawBlobData&& other) noexcept {
  if (this != &other) {
    Context::operator=(static_cast<Context&&>(other));
    mat = std::move(other.mat);
  }
  return *this;
}

RawBlobData::~RawBlobData() = default;

RawBlobData RawBlobData::clone() const { return RawBlobData(mat, true); }

void RawBlobData::setMat(cv::Mat m, bool copy) {
  Context shape;
  shape.reserve(static_cast<std::uint64_t>(m.dims) + 1);
  for (int i = 0; i < m.dims; ++i) shape.push_back(static_cast<long>(m.size[i]));
  if (m.channels() > 1) shape.push_back(static_cast<long>(m.channels()));

  if (!copy && m.isContinuous()) {
    mat = std::move(m);
  } else {
    mat = m.clone();
  }

  const std::size_t length =
      mat.data == nullptr ? 0 : static_cast<std::size_t>(mat.dataend - mat.data);
  Context& tree = *this;
  tree["dtype"] = cvTypeToDtype(mat.depth());
  tree["shape"] = std::move(shape);
  tree["format"] = "NDARRAY";
  tree["blob"] = SharedSpanPtr<unsigned char>(mat.data, length);
}

RawBlobData::operator cv::Mat() const { return mat; }

Context RawBlobData::strip() const {
  Context copy(static_cast<const Context&>(*this));
  copy.erase("blob");
  return copy;
}

bool RawBlobData::operator==(const RawBlobData& other) const {
  return Context::compare(static_cast<const Context&>(other));
}

std::string RawBlobData::cvTypeToDtype(int depth) {
  switch (depth) {
    case CV_8U: return "uint8_t";
    case CV_8S: return "int8_t";
    case CV_16U: return "uint16_t";
    case CV_16S: return "int16_t";
    case CV_32S: return "int32_t";
    case CV_32F: return "float";
    case CV_64F: return "double";
    default: return std::string();
  }
}

const std::set<std::string> ImageBlobData::allowedColorSpaces = {"GRAY", "RGB", "BGR",
                                                                 "YUV_NV21", "YUV_NV12"};

ImageBlobData::ImageBlobData(RawBlobData&& raw, const char* colorSpace)
    : RawBlobData(std::move(raw)) {
  setColorSpace(colorSpace);
}

ImageBlobData::~ImageBlobData() = default;

RawBlobData ImageBlobData::clone() const {
  return ImageBlobData(RawBlobData::clone(), getColorSpace().c_str());
}

void ImageBlobData::setColorSpace(const char* colorSpace) {
  (*this)["color_space"] = std::string(colorSpace);
}

std::string ImageBlobData::getColorSpace() const {
  return at("color_space").get<std::string>();
}

}  // namespace vud::data
