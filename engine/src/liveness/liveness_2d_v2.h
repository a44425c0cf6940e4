// "the_two": the colour-image liveness estimator of two networks. A square
// of the face's key points is enlarged about 2.8 and 4.1 times; each crop is
// scored by its own network and the live-class probabilities are averaged.
// The sample is REAL when that mean exceeds the threshold.
//
//   <liveness_2d_impl_name>the_two</liveness_2d_impl_name>
//   <liveness_2d_data>share/liveness_2d/model.bin</liveness_2d_data>  (under the root)
//   <liveness_2d_impl>liveness_2d_v2</liveness_2d_impl>     (the key block's name)
//   <liveness_2d_score_threshold>0.5</liveness_2d_score_threshold>
//   <num_threads>2</num_threads>                 (and the other load keys)
//
// The model reuses one buffer pool without a lock: one estimate at a time
// per object.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/data.h"
#include "cnn/module.h"
#include "liveness/liveness_2d.h"

namespace vud {

struct Liveness2DTestAccess;

// The two networks of one model file, stored one after the other and read
// as one stream under the key of the key name. Each takes an 80 x 80 crop
// of B, G, R floats (0 to 255) and gives class scores, class 1 live.
class Liveness2DModelV2 {
 public:
  static constexpr int input_size = 80;

  // Throws for an unknown key name, a file that cannot be read, the
  // runtime's container errors, and networks of another input or of fewer
  // than three outputs (0x2b0c6e51).
  Liveness2DModelV2(const std::string& model_path, const std::string& key_name,
                    const cnn::LoadCNNParams& params);

  // The mean live-class probability of the two crops around `detection`, a
  // square inside `image` (8-bit BGR or grey).
  float run_estimate(const cv::Mat& image, const cv::Rect& detection) const;
  // The softmax of the network's first three outputs for `img`, an 80 x 80
  // continuous CV_32FC3 crop.
  std::vector<float> model_predict(const cnn::Module& cnn, const cv::Mat& img) const;
  // Probabilities of the scores; empty for empty scores.
  static std::vector<float> softmax(const std::vector<float>& v);

  // Forwards to IRLivenessModel::getEncriptionKey.
  static void getEncriptionKey(const std::string& name, unsigned long& length,
                               const unsigned char*& key);

 private:
  friend struct Liveness2DTestAccess;

  const float crop_scales[2] = {2.7f, 4.0f};
  std::shared_ptr<cnn::Module> _first;
  std::shared_ptr<cnn::Module> _second;
  // Grows to the largest tensors a call needs and keeps them.
  mutable cnn::FloatsAllocator _allocator;
  // What the networks were loaded with.
  cnn::LoadCNNParams _load_params;
};

}  // namespace vud

namespace deze::facerec {

class Liveness2DEstimatorV2 : public Liveness2DEstimator {
 public:
  // `sdk_root` ends with a slash; "liveness_2d_data" is named under it.
  // Throws the configuration checks' errors and the model's.
  Liveness2DEstimatorV2(const OverriddenConfig& config, const std::string& sdk_root);

  std::pair<Liveness, float> estimate(const RawSampleImpl& sample) const override;

 private:
  friend struct vud::Liveness2DTestAccess;

  float _score_threshold = 0;
  std::shared_ptr<vud::Liveness2DModelV2> _model;
};

}  // namespace deze::facerec
