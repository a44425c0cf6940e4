// The first emotions estimator ("the_one" under "emotion_impl_name"): the
// emotion analyser's four probabilities as the engine's emotions record, in
// decreasing confidence, with the public emotion codes (neutral 0, happy 1,
// angry 2, surprised 3). The C interface's byte stream of every version is
// written by the base (emotions_estimator.cpp).
//
//   <emotion_impl_name>the_one</emotion_impl_name>
//   <analysis>share/facerec/estimators/emotion.bin</analysis>  (under the root)
#pragma once

#include <cstdint>
#include <string>

#include "estimators/emotion_analyser.h"
#include "estimators/estimators.h"

namespace cv {
class FileStorage;
}

namespace deze::facerec {

class RawSample;

// Complete after construction; estimates keep no state, so threads may
// share one as far as its network allows.
class EmotionsEstimatorV1 : public EmotionsEstimator {
 public:
  // `sdk_root` ends with a slash; the model path is it followed by
  // "analysis". `flag` has no effect. Throws; a failure leaves nothing.
  EmotionsEstimatorV1(const cv::FileStorage& config, const std::string& sdk_root, bool flag);
  ~EmotionsEstimatorV1() override;

  using EmotionsEstimator::estimateEmotions;
  // Needs the sample's eye points.
  Emotions estimateEmotions(const RawSample& sample) const override;

  // The analyser's expression as a public code, or -1.
  static int32_t publicCode(vud::analysis::AnalysisData::Expression expression);

  const vud::analysis::FaceEmotionAnalyser_CNN& analyser() const { return _analyser; }

 private:
  vud::analysis::FaceEmotionAnalyser_CNN _analyser;
};

}  // namespace deze::facerec
