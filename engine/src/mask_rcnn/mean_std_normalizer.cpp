/*
 * Turns a picture into a three-channel grey image in which the mean lands on 128 and one deviation
 * spans 33 steps. The call operator reads "image" from the stage tree, branches on the element
 * type and stores the outcome as "image@in", the entry the molding stage reads next. Both branches
 * take mean and deviation from the picture itself or from the stored fields, as per_sample says.
 * The tree is written last, so a throw leaves it as it was.
 */
#include "mask_rcnn/mean_std_normalizer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vud::processing {

namespace {

struct MeanStd {
  double mean;
  double std;
};

// A uniform picture (black and blank frames are common) has deviation 0;
// dividing by it would hand the network infinities and NaN.
MeanStd ownMeanStd(const cv::Mat& image) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(image, mean, deviation);
  return {mean[0], deviation[0] == 0 ? 1.0 : deviation[0]};
}

}  // namespace

MeanStdNormalizer::MeanStdNormalizer(bool per_sample) : per_sample(per_sample) {}

void MeanStdNormalizer::setMeanStd(float mean, float std) {
  if (per_sample)
    throw std::runtime_error("You can't set mean, std for 'per_sample' normalization mode!");
  this->mean = mean;
  this->std = std;
}

void MeanStdNormalizer::operator()(StageTree& tree) {
  const cv::Mat source = tree.get<cv::Mat>("image");
  cv::Mat result;
  if (source.type() == CV_16UC1) {
    normalize_16UC1_image(source, result);
  } else {
    if (source.type() != CV_8UC1 && source.type() != CV_8UC3)
      throw std::runtime_error(
          "MeanStdNormalizer works only with CV_16UC1 or CV_8UC3 or CV_8UC1 types");
    // Shares the source's pixels; for colour, cvtColor gives grey a one-channel buffer of its own,
    // so the picture in the tree is not altered.
    cv::Mat grey = source;
    if (source.type() == CV_8UC3) cv::cvtColor(source, grey, cv::COLOR_BGR2GRAY);
    // The statistics of the bytes equal those of their float copy, and an
    // 8-bit value has 256 possible results: one table, one pass.
    const MeanStd stats = per_sample ? ownMeanStd(grey) : MeanStd{mean, std};
    const auto m = static_cast<float>(stats.mean), s = static_cast<float>(stats.std);
    std::array<float, 256> table;
    // With mean 100 and deviation 20, entry 140 is (140 - 100) / 20 * 33 + 128 = 194. Results are
    // not clamped here, as the output is float.
    for (int v = 0; v < 256; ++v)
      table[static_cast<size_t>(v)] =
          (static_cast<float>(v) - m) / s * RENORMALIZATION_STD + RENORMALIZATION_MEAN;
    result.create(grey.size(), CV_32FC3);
    for (int r = 0; r < grey.rows; ++r) {
      const uint8_t* in = grey.ptr<uint8_t>(r);
      float* out = result.ptr<float>(r);
      for (int c = 0; c < grey.cols; ++c, out += 3) out[0] = out[1] = out[2] = table[in[c]];
    }
  }
  tree.put("image@in", result);
}

void MeanStdNormalizer::normalize_16UC1_image(const cv::Mat& src, cv::Mat& dst) const {
  constexpr double kTo8Bits = 32.0 / 256.0;
  cv::Mat grey;
  src.convertTo(grey, CV_32F, kTo8Bits);
  // Limits come before the statistics, so an input above 2040 enters mean and deviation as 255.
  cv::min(grey, 255.0, grey);
  cv::max(grey, 0.0, grey);
  const MeanStd stats = per_sample ? ownMeanStd(grey) : MeanStd{mean, std};
  const auto m = static_cast<float>(stats.mean), s = static_cast<float>(stats.std);
  for (int r = 0; r < grey.rows; ++r) {
    float* row = grey.ptr<float>(r);
    for (int c = 0; c < grey.cols; ++c)
      row[c] = std::clamp((row[c] - m) / s * RENORMALIZATION_STD + RENORMALIZATION_MEAN - 0.5f,
                          0.0f, 255.0f);
  }
  cv::Mat bytes;
  grey.convertTo(bytes, CV_8U);
  cv::cvtColor(bytes, dst, cv::COLOR_GRAY2BGR);
}

}  // namespace vud::processing
