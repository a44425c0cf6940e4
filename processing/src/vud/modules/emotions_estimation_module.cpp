#include "vud/modules/emotions_estimation_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/modules/base_estimation_inference.h"
#include "vud/modules/session_output_shape.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr std::uint32_t kEmotionsBatchOutputCode = 0x7b64809c;

// Output position i is the score of class_name[i].
const std::vector<std::string> class_name = {"ANGRY",   "DISGUSTED", "SCARED",   "HAPPY",
                                             "NEUTRAL", "SAD",       "SURPRISED"};

// A score beyond the table would have no label.
void checkEmotionScoreCount(std::int64_t count) {
  if (count > static_cast<std::int64_t>(class_name.size())) {
    throw std::runtime_error("the emotions network gives " + std::to_string(count) +
                             " scores, the label table has " + std::to_string(class_name.size()));
  }
}

// Shifted by the largest score, so that no exponential overflows; the
// probabilities are the same.
std::vector<double> softmaxFunction(const std::vector<float>& scores) {
  std::vector<double> p(scores.size());
  if (scores.empty()) return p;
  const double top = *std::max_element(scores.begin(), scores.end());
  double total = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    p[i] = std::exp(static_cast<double>(scores[i]) - top);
    total += p[i];
  }
  const double scale = 1 / total;
  for (double& v : p) v *= scale;
  return p;
}

void appendEmotions(Context& object, const std::vector<float>& row) {
  const std::vector<double> p = softmaxFunction(row);
  Context& emotions = object["emotions"];
  if (emotions.empty()) emotions = Context({});
  emotions.reserve(emotions.size() + p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    emotions.push_back(Context{{"emotion", class_name[i]}, {"confidence", p[i]}});
  }
}

}  // namespace

template <typename T, TypeCrop Crop>
class EmotionsEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  explicit EmotionsEstimationInference(const Context& config)
      : BaseEstimationInference<T, Crop>(config) {
    // A network with open shapes is checked on every output instead.
    const vud::inference::Shape shape = firstOutputShape(this->server());
    if (shape.size() > 1) checkEmotionScoreCount(shape[1]);
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    if (!output) return;
    const std::vector<std::vector<float>> rows = getOutputData(output);
    Context& objects = work["objects"];
    if (objects.size() > 0) {
      Context& target = objects[work.at("objects@current_id").get<int>()];
      for (const std::vector<float>& row : rows) appendEmotions(target, row);
      return;
    }
    objects = Context({});
    objects.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      Context object;
      object["id"] = static_cast<std::int64_t>(r);
      object["class"] = "face";
      appendEmotions(object, rows[r]);
      objects.push_back(std::move(object));
    }
  }

  std::vector<std::vector<float>> getOutputData(const std::shared_ptr<unsigned char>& output) {
    const vud::inference::Shape& shape =
        this->server().legacyAccessToInferSession()->getOutputShapes().at(0);
    RASSERT_MSG(shape.at(0) == 1, kEmotionsBatchOutputCode, "batch output not supported yet");
    const std::int64_t count = shape.size() > 1 ? shape[1] : 1;
    checkEmotionScoreCount(count);
    const auto* values = reinterpret_cast<const float*>(output.get());
    return {std::vector<float>(values, values + count)};
  }
};

EmotionsEstimationModule::EmotionsEstimationModule(const Context& config)
    : BaseEstimationModule(config) {
  inference_ =
      std::make_unique<EmotionsEstimationInference<EmotionsEstimationModule, TypeCrop::BBOX>>(
          config);
}

EmotionsEstimationModule::~EmotionsEstimationModule() = default;

}  // namespace vud::modules
