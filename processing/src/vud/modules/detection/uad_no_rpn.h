// UadNoRpn: the open-vocabulary detection head. It compares every position
// of the feature grid under "feature_map" (a 3-D float cv::Mat [D, H, W],
// left there by VitModule) with a fixed set of prompt embeddings, gives each
// position its best prompt when the similarity is above the threshold, and
// reports the connected regions of every class label as "objects" with
// boxes in fractions of the grid.
//
// Settings:
//   "prompts"             path of the prompt file: int32 P, int32 D, then
//                         P x D float32 row-major (native byte order)
//   "labels"              path of the label file: int32 N, then N int32 labels
//                         (label i belongs to prompt row i; 0 is background)
//   "provided_classes"    class descriptors indexed by label
//   "similarity_threshold" number, default 0.6
//   "filter_min_area"     number, default 20: regions with fewer cells than
//                         its integer part are dropped before the closing
// Construction throws std::runtime_error for an unreadable file ("Error
// opening file: " + path), for sizes that are not positive, for a file whose
// length differs from what its header says, for negative labels and for a
// label other than 0 without its element in "provided_classes" (naming the
// label's row), and for a numeric setting that is not finite or out of its
// type's range (float; int for "filter_min_area").
//
// Keeps no results between calls (only reused work buffers); one caller at
// a time.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vud/modules/processing_block.h"

namespace vud::modules {

class UadNoRpn : public ProcessingBlock {
 public:
  explicit UadNoRpn(const vud::data::context::v2::Context& config);
  ~UadNoRpn() override;

  // Writes "objects" (an empty value when nothing is found). A
  // "feature_map" that is not a 3-D float matrix whose first size equals the
  // prompts' D throws std::runtime_error; "objects" is then not written.
  void operator()(vud::data::context::v2::Context& data) override;

 private:
  cv::Mat prompts;  // P x D, CV_32F
  std::vector<int> labels;
  std::unordered_map<int, std::vector<int>> labelPrompts;
  vud::data::context::v2::Context providedClasses;
  float similarityThreshold;
  double minArea;
  // Work buffers of a call, kept only to be reused.
  cv::Mat normalised;
  cv::Mat similarity;
};

}  // namespace vud::modules
