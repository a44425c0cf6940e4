/*
 * Turns the analyser's scores into the engine's ranked emotions record and writes any version's
 * record to a byte stream. The stream overload calls the virtual estimate, so a derived version
 * supplies only the record. For the first version, the constructor finds and loads the model, and
 * each estimate sorts the scores and translates their expressions into public codes.
 */
#include "estimators/emotions_estimator.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "api/convert_errors.h"
#include "deze/stl_wraps.h"
#include "estimators/network_module_config.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

int EmotionsEstimator::estimateEmotions(const RawSampleImpl& sample,
                                        deze::stl_wraps::WrapOStream& binary_stream,
                                        apiException** out_exception) {
  int count = 0;
  // count is assigned after the last write, so a failure on the way leaves it at 0 even if some
  // entries have already gone to the stream.
  convertErrors(out_exception, 0x6e9b43c0, [&] {
    const Emotions emotions = estimateEmotions(RawSample::cast(sample));
    for (int32_t i = 0; i < emotions.count; ++i) {
      // Each entry is its code followed by its confidence, as raw bytes in the machine's own byte
      // order.
      binary_stream.write(reinterpret_cast<const char*>(&emotions.codes[i]),
                          sizeof emotions.codes[i]);
      binary_stream.write(reinterpret_cast<const char*>(&emotions.confidences[i]),
                          sizeof emotions.confidences[i]);
    }
    count = emotions.count;
  });
  return count;
}

EmotionsEstimatorV1::EmotionsEstimatorV1(const cv::FileStorage& config, const std::string& sdk_root,
                                         bool /*flag*/) {
  const std::string analysis = configText(config, "analysis");
  RASSERT_HINT(!analysis.empty(), 0x4e4ce806,
               "error creating EmotionsEstimator: analysis not specified", "");
  std::ifstream analysis_file(sdk_root + analysis, std::ios::in | std::ios::binary);
  // Checked before load so that a missing file is reported with its own code and hint, not by
  // load's check with code 0.
  RASSERT_HINT(analysis_file.is_open() && analysis_file.good(), 0x8c654468,
               "error creating EmotionsEstimator: analysis file not opened", "");
  _analyser.load(analysis_file);
}

EmotionsEstimatorV1::~EmotionsEstimatorV1() = default;

// Public codes follow neither the network's output order nor the enum's: happy is the first output
// but has code 1.
int32_t EmotionsEstimatorV1::publicCode(vud::analysis::AnalysisData::Expression expression) {
  using Data = vud::analysis::AnalysisData;
  switch (expression) {
    case Data::HAPPY:
      return 1;
    case Data::NEUTRAL:
      return 0;
    case Data::ANGRY:
      return 2;
    case Data::SURPRISED:
      return 3;
    default:
      return -1;
  }
}

EmotionsEstimator::Emotions EmotionsEstimatorV1::estimateEmotions(const RawSample& sample) const {
  using Analyser = vud::analysis::FaceEmotionAnalyser_CNN;
  const auto image = sample.getImage();
  const vud::fitter::VudKeyPoints& points = sample.getKeypoints();
  std::vector<Analyser::Score> result = _analyser.analyseEmotions(image, points);
  RASSERT(result.size() > 0, 0xce60e39a);
  std::sort(result.begin(), result.end(), Analyser::ascending);

  // From the highest confidence down; ties give the larger expression first.
  Emotions to_return;
  // Walking the ascending order backwards also puts NaN confidences last. Scores of happy 0.1,
  // neutral 0.6, angry 0.2 and surprised 0.1 give the codes 0, 2, 3, 1.
  for (auto it = result.rbegin(); it != result.rend(); ++it) {
    const int32_t emotion_int_res = publicCode(it->second);
    RASSERT(emotion_int_res >= 0, 0xd769871b);
    // Keeps the writes below inside the record's fixed arrays.
    RASSERT(to_return.count < to_return.max_count, 0x757e4367);
    to_return.confidences[to_return.count] = it->first;
    to_return.codes[to_return.count] = emotion_int_res;
    ++to_return.count;
  }
  return to_return;
}

}  // namespace deze::facerec
