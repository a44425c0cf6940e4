#include "recognizer/eye_crop_runner.h"

#include <cstring>
#include <utility>

#include <opencv2/core.hpp>

#include "cnn/module.h"
#include "preprocessing/preprocessor.h"
#include "util/cnn_loader.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::crop_by_eyes {

namespace {
// 1/255 in single precision: 255 becomes exactly 1.
constexpr float kPixelScale = 0.003921569f;
}  // namespace

void SingleCnnRunner::run(std::shared_ptr<imaget::ImageT> image,
                          const vud::fitter::VudKeyPoints& keypoints, vud::cnn::Data& output,
                          vud::cnn::FloatsAllocator* allocator) const {
  vud::cnn::Data input;
  makeInput(std::move(image), keypoints, input, allocator);
  cnn->get().forward(input, output, allocator);
  using vud::utils::rassert::failPlain;
  if (output.size().channels != static_cast<uint64_t>(output_size)) {
    failPlain("output.size().channels == (size_t) output_size", 0xb48efe0a);
  }
  if (output.size().rows != 1) failPlain("output.size().rows == 1", 0x51ed55a0);
  if (output.size().cols != 1) failPlain("output.size().cols == 1", 0xd087c3aa);
}

void SingleCnnRunner::makeInput(std::shared_ptr<imaget::ImageT> image,
                                const vud::fitter::VudKeyPoints& keypoints, vud::cnn::Data& input,
                                vud::cnn::FloatsAllocator* allocator) const {
  using vud::fitter::VudKeyPoints;
  using vud::utils::rassert::failPlain;
  const cv::Point2d left = keypoints[VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2d right = keypoints[VudKeyPoints::FF_RIGHT_EYE];
  cv::Mat temp = vud::preprocessors::PreprocessorSimple::preprocess_static(
      std::move(image), left, right, cv::Size(input_size, input_size),
      cv::Point2d(left_eye_target.x, left_eye_target.y),
      cv::Point2d(right_eye_target.x, right_eye_target.y), true, true);
  if (flip) {
    cv::Mat mirrored;
    cv::flip(temp, mirrored, 1);
    temp = mirrored;
  }
  if (temp.rows != input_size) failPlain("temp.rows == input_size", 0xa20b3c2f);
  if (temp.cols != input_size) failPlain("temp.cols == input_size", 0x40f87c1b);
  if (temp.type() != CV_8UC1) failPlain("temp.type() == CV_8UC1", 0xb21c4f42);

  const auto side = static_cast<uint64_t>(input_size);
  input.resize({1, side, side}, allocator);
  float* to = input.ptr();
  for (int r = 0; r < temp.rows; ++r) {
    const uchar* row = temp.ptr<uchar>(r);
    for (int c = 0; c < temp.cols; ++c) *to++ = static_cast<float>(row[c]) * kPixelScale;
  }
}

void CnnRunner::run(std::shared_ptr<imaget::ImageT> image,
                    const vud::fitter::VudKeyPoints& keypoints, vud::cnn::Data& output,
                    vud::cnn::FloatsAllocator* allocator) const {
  RASSERT(cnns.size() > 0, 0xed674866);
  output.resize(output_size(), allocator);
  if (cnns.size() == 1) {
    cnns.front().run(std::move(image), keypoints, output, allocator);
    return;
  }
  vud::cnn::Data temp;
  int32_t offset = 0;
  for (const SingleCnnRunner& pass : cnns) {
    pass.run(image, keypoints, temp, allocator);
    std::memcpy(output.ptr() + offset, temp.ptr(), temp.size().channels * sizeof(float));
    offset += static_cast<int32_t>(temp.size().channels);
  }
}

void CnnRunner::push_back(const CnnRunner& a) {
  RASSERT(a.cnns.size() > 0, 0x191e446e);
  cnns.insert(cnns.end(), a.cnns.begin(), a.cnns.end());
}

vud::cnn::Size CnnRunner::output_size() const {
  uint64_t channels = 0;
  for (const SingleCnnRunner& record : cnns) channels += static_cast<uint64_t>(record.output_size);
  return {channels, 1, 1};
}

}  // namespace deze::facerec::cnnrimpl::crop_by_eyes
