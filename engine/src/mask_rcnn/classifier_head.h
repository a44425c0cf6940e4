// The second network stage of the region detector: each proposal pooled out
// of the backbone's pyramid into the head network, classified and refined,
// then suppressed class by class. Reads "window", "image@in" (its size
// only), "firstStageResults", "fpnTensors" and "firstStageTensors" as the
// backbone stage leaves them; writes "results" (std::vector<Detection>).
//
// The head's interpreter is reused for every proposal; one caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "mask_rcnn/ops.h"
#include "mask_rcnn/processing_block.h"
#include "mask_rcnn/tflite_proxy.h"

namespace vud::processing {

// One detection. `box` is relative to the window: 0 .. 1 spans the part of
// the input that holds the picture. The aux members are carried for other
// users of the record and mean nothing here.
struct Detection {
  int32_t class_id = 0;  // never 0 (background) in a result list
  std::string class_name;
  cv::Rect_<float> box;
  float score = 0.0f;
  std::array<int32_t, 3> aux_a{};
  bool aux_a_flag = true;
  std::array<int32_t, 3> aux_b{};
  bool aux_b_flag = true;
  std::shared_ptr<void> aux_handle_a;
  std::shared_ptr<void> aux_handle_b;
};

class ClassifierHeadTFLite : public ProcessingBlock {
 public:
  struct ClassifierResult {
    cv::Rect_<float> rect;  // normalised
    float score = 0.0f;
    int classId = 0;  // 0 is background
  };

  // One score per class.
  static constexpr const char* HEAD_CLASS_TENSOR = "MaskRCNNClass";
  // dy, dx, dh, dw per class, class after class.
  static constexpr const char* HEAD_BOX_TENSOR = "MaskRCNNBox";

  // `class_names` by class id. Limits ≤ 0 mean no limit; scores must lie
  // strictly above `HeadMinScore`. `unused` is handed to the loader. Throws
  // std::runtime_error for a model that cannot be loaded or lacks one of
  // the named tensors ("Missing tensor NAME in classifier head model").
  ClassifierHeadTFLite(const utils::BufferOrPath& model,
                       const std::vector<std::string>& class_names, int HeadMaxDetections,
                       float HeadNMSThreshold, float HeadMinScore, int ThreadsCount, bool unused,
                       bool ReplaceRoiWithWindow, bool Verbose);

  // Writes "results" only when the whole call succeeds. A class without a
  // name among the results throws std::runtime_error.
  void operator()(StageTree& tree) override;

  // The number of classes the model scores (dimension 2 of its class
  // output); its class ids are 0 .. classCount() − 1.
  int classCount() const;

 private:
  friend struct ClassifierHeadTFLiteTestAccess;

  ClassifierResult _runClassifierHead(cv::Rect_<float> roi, const cv::Rect_<float>& window,
                                      const std::vector<FPNTensor>& pyramid,
                                      const std::shared_ptr<utils::TFLiteProxy>& backbone);
  std::vector<ClassifierResult> _runPerClassNMS(const std::vector<ClassifierResult>& results) const;
  void _validateClassifierStructure() const;

  utils::TFLiteProxy _proxy;
  std::vector<std::string> _classNames;
  int HeadMaxDetections;
  float HeadNMSThreshold;
  float HeadMinScore;
  bool ReplaceRoiWithWindow;
  bool Verbose;
};

}  // namespace vud::processing
