// The first network stage of the region detector: the backbone's feature
// pyramid and its region proposals. Reads "image@in" (the molded input,
// CV_32F in the "Image" tensor's layout); writes "firstStageResults"
// (RegionProposals), "fpnTensors" (std::vector<FPNTensor>, largest level
// first) and "firstStageTensors" (the shared runner the pyramid points
// into), for the classifier head.
//
// The runner's tensors change on every call, so the head must read them
// before the next one; one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "mask_rcnn/ops.h"
#include "mask_rcnn/processing_block.h"
#include "mask_rcnn/tflite_proxy.h"

namespace vud::processing {

// Normalised boxes, each wider and higher than 0, best scored first.
struct RegionProposals {
  std::vector<cv::Rect_<float>> rois;
};

class BackboneAndRPNTFLite : public ProcessingBlock {
 public:
  static constexpr const char* IMAGE_TENSOR = "Image";
  // Contained anywhere in the name of every pyramid output.
  static constexpr const char* FPN_TENSOR_PREFIX = "FPN";
  // Per anchor: background and object score.
  static constexpr const char* RPN_SCORE_TENSOR = "RPNScore";
  // Per anchor: dy, dx, dh, dw.
  static constexpr const char* RPN_DELTAS_TENSOR = "RPNBox";

  // One scale per pyramid level, in input pixels; anchors in the order of
  // generatePyramidAnchors, which must be the model's. Limits ≤ 0 mean no
  // limit. `unused` is handed to the loader. Throws std::runtime_error for
  // a model that cannot be loaded, lacks one of the named tensors ("Missing
  // tensor NAME in first stage model"), or whose proposal outputs do not
  // hold one entry per anchor; and for dummy regions without a post-NMS
  // count.
  BackboneAndRPNTFLite(const utils::BufferOrPath& model, const std::vector<float>& scales,
                       const std::vector<float>& ratios, int RPNAnchorStride,
                       int RPNPreNMSMaxProposals, int RPNPostNMSMaxProposals, float RPNNMSThreshold,
                       int ThreadsCount, bool unused, bool UseDummyRois, bool Verbose);

  // Writes nothing when it throws: a missing or mistyped "image@in" (the
  // tree's errors), an input of another size or type than "Image", or
  // "Failed to predict first stage".
  void operator()(StageTree& tree) override;

 private:
  friend struct BackboneAndRPNTFLiteTestAccess;

  void _parseFPNStructure(const std::string& prefix);
  cv::Size _inputSize() const;
  void _generateAnchors(const std::vector<float>& scales, const std::vector<float>& ratios,
                        int anchor_stride);
  void _validateFirstStageStructure() const;
  // Proposals from 2 scores and 4 deltas per anchor.
  std::vector<cv::Rect_<float>> _runRPNPostrprocessing(const float* scores,
                                                       const float* deltas) const;

  std::shared_ptr<utils::TFLiteProxy> _proxy;
  std::vector<cv::Rect_<float>> _anchors;
  std::vector<FPNTensor> _pyramid;
  int RPNPreNMSMaxProposals;
  int RPNPostNMSMaxProposals;
  float RPNNMSThreshold;
  bool UseDummyRois;
  bool Verbose;
};

}  // namespace vud::processing
