/*
 * Turns the two outputs of one network run into a liveness verdict for a face. The constructor of
 * the module builds the inference object, which refuses a model with too small outputs, and then
 * sets its threshold and preprocessing before the first run. In a run, postprocess softmaxes both
 * outputs, merges them into six scores and stores the result in the given object or in a new one.
 * For a given object the module adds a temporary key with its position and takes it away again on
 * success and on failure.
 */
#include "vud/modules/recognition/pad_estimation_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "vud/modules/base_estimation_inference.h"
#include "vud/modules/recognition/liveness_stage_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

// Position i here labels scores[i] in postprocess, so the two orders must change together.
const std::vector<std::string> class_attack = {"none",    "replay",  "photo",
                                               "regions", "2d_mask", "3d_mask"};

namespace {

constexpr std::uint32_t kAttackBatchCode = 0xcb64809c;
constexpr std::uint32_t kAttackObjectsCode = 0xd590b2aa;
constexpr std::int64_t kAttackLogits = 6;
constexpr std::int64_t kSecondLogits = 3;

// Shifted by the largest value, so large logits stay finite.
std::vector<double> softmaxFunction(const std::vector<float>& v) {
  std::vector<double> out(v.size());
  if (v.empty()) return out;
  double m = v[0];
  for (float x : v) m = std::max(m, static_cast<double>(x));
  double total = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    out[i] = std::exp(static_cast<double>(v[i]) - m);
    total += out[i];
  }
  // The largest value contributes exp(0) = 1, so for finite input the total is at least 1 and the
  // division is sound. Three equal logits give 1/3 each.
  const double scale = 1.0 / total;
  for (double& x : out) x *= scale;
  return out;
}

}  // namespace

template <typename T, TypeCrop Crop>
class PadEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  explicit PadEstimationInference(const Context& config)
      : BaseEstimationInference<T, Crop>(config) {
    // Outputs 0 and 1 are read for six and three values: a smaller model
    // would be read past its end.
    const auto shapes = liveness_detail::outputShapes(this->server());
    // The size tests stand first because && stops at the first failure: a model with one output is
    // refused before shapes[1] is read.
    const bool fits = shapes.size() >= 2 && shapes[0].size() >= 2 &&
                      liveness_detail::valuesPerItem(shapes[0]) >= kAttackLogits &&
                      liveness_detail::valuesPerItem(shapes[1]) >= kSecondLogits;
    if (!fits) {
      std::string given;
      for (const auto& s : shapes)
        given += (given.empty() ? "" : ", ") + liveness_detail::shapeText(s);
      throw std::runtime_error(
          "presentation-attack estimator: the model " + liveness_detail::modelName(config) +
          " gives the outputs " + (given.empty() ? std::string("(none)") : given) +
          "; it needs [1, N] with N >= 6 and a second output of at least 3 values");
    }
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    return estimation_detail::firstOutputValues(this->server(), output, kAttackBatchCode);
  }

  // A null output writes nothing. Otherwise the result is built apart and moved in whole, so keys
  // of an earlier "liveness" do not survive.
  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    if (!output) return;
    const auto& shapes = this->server().legacyAccessToInferSession()->getOutputShapes();
    const std::vector<float> first = getOutputData(output);
    // The second output lies directly behind the first in one float buffer. With shapes [1, 6] and
    // [1, 3] the offset is 6 and the second output is values 6 to 8.
    const std::uint64_t offset = vud::inference::elementCount(shapes.at(0));
    const auto* values = reinterpret_cast<const float*>(output.get());
    const auto secondCount = static_cast<std::size_t>(liveness_detail::valuesPerItem(shapes.at(1)));
    const std::vector<float> second(values + offset, values + offset + secondCount);
    // Shapes that vary per run are checked again here.
    if (first.size() < static_cast<std::size_t>(kAttackLogits) ||
        second.size() < static_cast<std::size_t>(kSecondLogits)) {
      throw std::runtime_error("presentation-attack estimator: the network gave too few logits");
    }
    const std::vector<double> a = softmaxFunction(first);
    const std::vector<double> b = softmaxFunction(second);
    // "none" takes the smaller of its two probabilities and "replay" and "photo" the larger, so
    // one output is enough to raise suspicion. The scores need not sum to 1: all-zero logits give
    // 1/6, 1/3, 1/3, 1/6, 1/6, 1/6.
    const double scores[6] = {
        std::min(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2]), a[3], a[4], a[5]};

    Context liveness;
    liveness["confidence"] = scores[0];
    // NaN compares false: not live.
    liveness["value"] = static_cast<double>(threshold) < scores[0] ? "REAL" : "FAKE";
    double best = 0;
    std::size_t bestIndex = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      liveness["attack_type_scores"][class_attack[i]] = scores[i];
      if (scores[i] > best) {
        best = scores[i];
        bestIndex = i;
      }
    }
    liveness["attack_type"] = class_attack[bestIndex];

    if (work["objects"].size() > 0) {
      work["objects"][work.at("objects@current_id").get<int>()]["liveness"] = std::move(liveness);
      return;
    }
    Context object;
    object["id"] = std::int64_t{0};
    object["class"] = "face";
    object["liveness"] = std::move(liveness);
    work["objects"] = Context();
    work["objects"].push_back(std::move(object));
  }

  float threshold = 0.5f;

  // Dimension 1 of the [1, 3, S, S] input holds the channels and dimension 2 the side.
  void setParameters() {
    this->normalize = true;
    this->mean = {0.485, 0.456, 0.406};
    this->stdDev = {0.229, 0.224, 0.225};
    this->channelsDim = 1;
    this->sideDim = 2;
    this->swapRB = false;
  }
};

PadEstimationModule::PadEstimationModule(const Context& config) : BaseEstimationModule(config) {
  auto inference =
      std::make_unique<PadEstimationInference<PadEstimationModule, TypeCrop::FULL_FRAME>>(config);
  inference->threshold = static_cast<float>(config.get<double>("confidence_threshold", 0.5));
  inference->setParameters();
  modelVersion_ = static_cast<int>(config.get<std::int64_t>("model_version", 1));
  inference_ = std::move(inference);
}

PadEstimationModule::~PadEstimationModule() = default;

void PadEstimationModule::operator()(Context& data) {
  if (!data.contains("objects")) {
    (*inference_)(data);
    return;
  }
  // Checked before the work key is written, so a refused count leaves no trace in the data.
  RASSERT_MSG(data["objects"].size() == 1, kAttackObjectsCode,
              "The number of objects to process should be one");
  // Stored as a plain int because postprocess reads it with get<int>(), and reads are strict about
  // the type.
  data["objects@current_id"] = 0;
  try {
    (*inference_)(data);
  } catch (...) {
    // The caller never had the work key.
    if (data.isObject() && data.contains("objects@current_id")) data.erase("objects@current_id");
    throw;
  }
  data.erase("objects@current_id");
}

}  // namespace vud::modules
