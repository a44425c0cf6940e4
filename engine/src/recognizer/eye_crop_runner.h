// The network records of the recognition methods that align faces by the
// two eyes: one record per network, each saying where the eyes land in the
// network's square grey input, whether that input is mirrored and how many
// values the network gives. The records are plain values built once by the
// part loaders (recognizer/network_parts.h) and kept by the method; copies
// share their loader.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/types.hpp>

#include "cnn/data.h"
#include "keypoints/vud_key_points.h"

namespace imaget {
class ImageT;
}  // namespace imaget

namespace deze::facerec::util {
class CNNLoader;
}  // namespace deze::facerec::util

namespace deze::facerec::cnnrimpl::crop_by_eyes {

struct SingleCnnRunner {
  // One pass: the grey crop with the eyes on their targets, mirrored when
  // `flip`, scaled to 0..1, through the network into `output` (output_size,
  // 1, 1). Every blob is drawn from `allocator`, the caller's pool. A
  // missing eye point fails in the key-point lookup before any crop.
  void run(std::shared_ptr<imaget::ImageT> image, const vud::fitter::VudKeyPoints& keypoints,
           vud::cnn::Data& output, vud::cnn::FloatsAllocator* allocator) const;
  // The first part of run: the scaled crop in `input` (1, input_size,
  // input_size), checked, the network not run.
  void makeInput(std::shared_ptr<imaget::ImageT> image, const vud::fitter::VudKeyPoints& keypoints,
                 vud::cnn::Data& input, vud::cnn::FloatsAllocator* allocator) const;

  int32_t input_size = 0;   // side of the square input
  int32_t output_size = 0;  // output channels
  bool flip = false;
  cv::Point2f left_eye_target;   // where face feature 10 goes
  cv::Point2f right_eye_target;  // where face feature 11 goes
  cv::Ptr<util::CNNLoader> cnn;
};

class CnnRunner {
 public:
  // All passes in order, their vectors joined in `output`; one pass writes
  // straight into it. After a failure `output` holds whatever the passes
  // run so far left.
  void run(std::shared_ptr<imaget::ImageT> image, const vud::fitter::VudKeyPoints& keypoints,
           vud::cnn::Data& output, vud::cnn::FloatsAllocator* allocator) const;
  // Appends copies of all records of `a` in their order; refuses an empty
  // `a` (0x191e446e) before appending anything.
  void push_back(const CnnRunner& a);
  // (sum of the records' output sizes, 1, 1).
  vud::cnn::Size output_size() const;
  bool empty() const { return cnns.empty(); }

  std::vector<SingleCnnRunner> cnns;
};

}  // namespace deze::facerec::cnnrimpl::crop_by_eyes
