// The network records of the recognition methods that align faces by the
// two eyes: one record per network, each saying where the eyes land in the
// network's square grey input, whether that input is mirrored and how many
// values the network gives. The records are plain values built once by the
// part loaders (recognizer/network_parts.h) and kept by the method; copies
// share their loader.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/types.hpp>

#include "cnn/data.h"

namespace deze::facerec::util {
class CNNLoader;
}  // namespace deze::facerec::util

namespace deze::facerec::cnnrimpl::crop_by_eyes {

struct SingleCnnRunner {
  int32_t input_size = 0;   // side of the square input
  int32_t output_size = 0;  // output channels
  bool flip = false;
  cv::Point2f left_eye_target;   // where face feature 10 goes
  cv::Point2f right_eye_target;  // where face feature 11 goes
  cv::Ptr<util::CNNLoader> cnn;
};

class CnnRunner {
 public:
  // Appends copies of all records of `a` in their order; refuses an empty
  // `a` (0x191e446e) before appending anything.
  void push_back(const CnnRunner& a);
  // (sum of the records' output sizes, 1, 1).
  vud::cnn::Size output_size() const;
  bool empty() const { return cnns.empty(); }

  std::vector<SingleCnnRunner> cnns;
};

}  // namespace deze::facerec::cnnrimpl::crop_by_eyes
