#include "estimators/face_attributes_estimator.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>

#include "api/convert_errors.h"
#include "cnn/module.h"
#include "deze/stl_wraps.h"
#include "estimators/background_uniform.h"
#include "estimators/eye_openness.h"
#include "estimators/face_mask.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "util/config_front.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "util/sdk_dir.h"
#include "vud/modules/processing_block_capi.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

using vud::data::context::v2::Context;
using vud::faceattributes::FaceAttribute;

namespace {

constexpr uint32_t kTaskNameWrap = 0xd6767a8a;
constexpr uint32_t kMaskWrap = 0x9784237a;
constexpr uint32_t kEyesWrap = 0x9bedcc14;
constexpr uint32_t kBackgroundWrap = 0x8273a1f1;
constexpr uint32_t kCastCode = 0xb0bcd339;

constexpr const char kMaskedFace[] = "masked_face";
constexpr const char kEyesOpenness[] = "eyes_openness";
constexpr const char kEyesOpennessV2[] = "eyes_openness_v2";
constexpr const char kBackground[] = "background_uniformity";

// What a model's maker gets of the configuration.
struct ModelArgs {
  const std::string& path;
  const std::string& task;
  const vud::cnn::LoadCNNParams& params;
  float threshold;
  const OverriddenConfig& config;
};
using ModelMaker = std::shared_ptr<FaceAttribute> (*)(const ModelArgs&);

struct ModelChoice {
  const char* task;
  // Null: whatever the file says.
  const char* impl;
  ModelMaker make;
};

const ModelChoice kModels[] = {
    {kMaskedFace, "the_one",
     [](const ModelArgs& a) -> std::shared_ptr<FaceAttribute> {
       return std::make_shared<vud::faceattributes::FaceMask>(a.path, a.task, a.params);
     }},
    {kMaskedFace, "version_2.0",
     [](const ModelArgs& a) -> std::shared_ptr<FaceAttribute> {
       const bool use_cuda = a.config.getInt("use_cuda") != 0;
       return std::make_shared<vud::faceattributes::FaceMaskMobileNetV2>(
           a.path, a.config.getString("onnx_dir"), double{a.threshold}, use_cuda);
     }},
    {kBackground, nullptr,
     [](const ModelArgs&) -> std::shared_ptr<FaceAttribute> {
       return std::make_shared<vud::faceattributes::BackgroundUniform>();
     }},
    {kEyesOpenness, nullptr,
     [](const ModelArgs& a) -> std::shared_ptr<FaceAttribute> {
       return std::make_shared<vud::faceattributes::EyeOpenness>(a.path, a.params);
     }},
    {kEyesOpennessV2, "the_one",
     [](const ModelArgs& a) -> std::shared_ptr<FaceAttribute> {
       return std::make_shared<vud::faceattributes::EyeOpennessCNN>(a.path, a.task, a.params);
     }},
};

// The member; a missing one is the standard library's own "map::at".
const Context& member(const Context& data, const char* key) {
  const Context* found = data.isObject() ? data.findMember(key) : nullptr;
  if (found == nullptr) throw std::out_of_range("map::at");
  return *found;
}

// A whole decimal number in the signed 64-bit range, else nullopt-like false.
bool parseAddress(const std::string& text, long& address) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  address = static_cast<long>(value);
  return true;
}

// The sample the Context names: a copy of its "raw_sample", or of the live
// sample at the address of "raw_sample_ptr_str" or "raw_sample_ptr". The
// address comes from outside: only a sample alive in this process is read.
RawSample findSample(const Context& data) {
  RawSample sample;
  long address = 0;
  bool known = false;
  if (data.isObject()) {
    if (const Context* leaf = data.findMember("raw_sample")) return leaf->as<RawSample>();
    if (const Context* text = data.findMember("raw_sample_ptr_str")) {
      known = parseAddress(text->get<std::string>(), address);
    } else if (const Context* number = data.findMember("raw_sample_ptr")) {
      known = number->is<long>();
      if (known) address = number->get<long>();
    }
  }
  if (!known || !RawSample::copyLive(static_cast<std::uintptr_t>(address), sample))
    RERROR(kCastCode, "Cast error");
  return sample;
}

// The whole frame as 8-bit BGR, a grey image expanded.
cv::Mat bgrFrame(const RawSample::ImagePtr& image) {
  cv::Mat bgr;
  if (image->colored) {
    image->getBGRorGray().copyTo(bgr);
  } else {
    cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
  }
  return bgr;
}

// The error of whatever `body` throws, converted with `wrap`; null when
// nothing is thrown.
template <typename Body>
apiException* errorOf(uint32_t wrap, Body&& body) {
  apiException* error = nullptr;
  convertErrors(&error, wrap, std::forward<Body>(body));
  return error;
}

}  // namespace

FaceAttributesEstimatorBlock::FaceAttributesEstimatorBlock(const OverriddenConfig& config,
                                                           const std::string& sdk_dir,
                                                           bool /*flag*/) {
  configure(config, sdk_dir);
}

FaceAttributesEstimatorBlock::FaceAttributesEstimatorBlock(const Context& ctx) {
  recordException(errorOf(kBlockWrap, [&] {
    const std::string path = ctx.at("config").get<std::string>();
    const std::string sdk_dir = getSdkDir(path);
    cv::FileStorage file_storage;
    const std::string why = openConfigFile(path, file_storage);
    RASSERT_HINT(file_storage.isOpened(), 0x0ac1ae8b,
                 "error creating FaceAttributesEstimator: ini file '" + path +
                     "' not opened. System error description: " + why,
                 "");
    const OverriddenConfig config(file_storage, 0, nullptr, nullptr);
    configure(config, sdk_dir);
  }));
  if (exception() != nullptr) _face_attribute.reset();
}

FaceAttributesEstimatorBlock::~FaceAttributesEstimatorBlock() = default;

void FaceAttributesEstimatorBlock::configure(const OverriddenConfig& config,
                                             const std::string& sdk_dir) {
  const std::string model_path = sdk_dir + config.getString("face_attribute_data");
  _task_name = config.getString("face_attribute_name");
  _score_threshold = static_cast<float>(config.getDouble("score_threshold"));
  const vud::cnn::LoadCNNParams params = vud::cnn::utils::makeLoadCNNParams(config);
  const std::string impl = config.getString("face_attribute_impl");

  bool known_task = false;
  for (const ModelChoice& choice : kModels) {
    if (_task_name != choice.task) continue;
    known_task = true;
    if (choice.impl != nullptr && impl != choice.impl) continue;
    _face_attribute =
        choice.make(ModelArgs{model_path, _task_name, params, _score_threshold, config});
    return;
  }
  if (known_task)
    RERROR(0x9918273e, "error creating FaceAttributesEstimator: wrong face_attribute_impl");
  RERROR(0x5904b9f2, "You are asking for an unknown face_attribute");
}

void FaceAttributesEstimatorBlock::operator()(Context& data) {
  recordException(errorOf(kBlockWrap, [&] { run(data); }));
}

void FaceAttributesEstimatorBlock::run(Context& data) {
  const RawSample sample = findSample(data);
  RASSERT_NOEXPR(_face_attribute != nullptr, 0x3721460c);
  data["task_name"] = _task_name;
  const bool mask = _task_name == kMaskedFace;
  if (mask || _task_name == kBackground) {
    const RawSample::ImagePtr image = sample.getImage();
    const vud::fitter::VudKeyPoints keypoints = sample.getKeypoints();
    const cv::Mat bgr = bgrFrame(image);
    const FaceAttribute& model = *_face_attribute;
    bool verdict = false;
    float score = 0;
    model.estimate(bgr, keypoints, _score_threshold, verdict, score);
    data[mask ? "mask_verdict" : "background_uniform_verdict"] = verdict;
    data[mask ? "mask_score" : "background_uniform_score"] = score;
    return;
  }
  bool left_verdict = false, right_verdict = false;
  float left_score = 0, right_score = 0;
  if (_task_name == kEyesOpenness) {
    _face_attribute->estimate(sample.getIrisKeypoints(), sample.getImage(), 0.0f, sample.getRRect(),
                              sample.getKeypoints(), _score_threshold, left_verdict, right_verdict,
                              left_score, right_score);
  } else if (_task_name == kEyesOpennessV2) {
    _face_attribute->estimate(sample.getImage(), sample.getKeypoints(), _score_threshold,
                              left_verdict, right_verdict, left_score, right_score);
  } else {
    RERROR(0xd80ba840, "You are asking for an unknown face_attribute");
  }
  data["eye_openness_left_verdict"] = left_verdict;
  data["eye_openness_right_verdict"] = right_verdict;
  data["eye_openness_left_score"] = left_score;
  data["eye_openness_right_score"] = right_score;
}

void FaceAttributesEstimatorBlock::getTaskName(deze::stl_wraps::WrapOStream& binary_stream,
                                               apiException** out_exception) {
  convertErrors(out_exception, kTaskNameWrap,
                [&] { binary_stream.write(_task_name.data(), _task_name.size()); });
}

void FaceAttributesEstimatorBlock::estimateMaskedFace(const RawSampleImpl& sample, int& verdict,
                                                      float& score, apiException** out_exception) {
  convertErrors(out_exception, kMaskWrap, [&] {
    Context data;
    data["raw_sample"] = RawSample::cast(sample);
    (*this)(data);
    verdict = member(data, "mask_verdict").get<bool>() ? 1 : 0;
    score = member(data, "mask_score").get<float>();
  });
}

void FaceAttributesEstimatorBlock::estimateEyesOpenness(const RawSampleImpl& sample,
                                                        int& left_verdict, int& right_verdict,
                                                        float& left_score, float& right_score,
                                                        apiException** out_exception) {
  convertErrors(out_exception, kEyesWrap, [&] {
    Context data;
    data["raw_sample"] = RawSample::cast(sample);
    (*this)(data);
    left_verdict = member(data, "eye_openness_left_verdict").get<bool>() ? 1 : 0;
    right_verdict = member(data, "eye_openness_right_verdict").get<bool>() ? 1 : 0;
    left_score = member(data, "eye_openness_left_score").get<float>();
    right_score = member(data, "eye_openness_right_score").get<float>();
  });
}

void FaceAttributesEstimatorBlock::estimateBackgroundUniformity(const RawSampleImpl& sample,
                                                                int& verdict, float& score,
                                                                apiException** out_exception) {
  convertErrors(out_exception, kBackgroundWrap, [&] {
    Context data;
    data["raw_sample"] = RawSample::cast(sample);
    (*this)(data);
    verdict = member(data, "background_uniform_verdict").get<bool>() ? 1 : 0;
    score = member(data, "background_uniform_score").get<float>();
  });
}

}  // namespace deze::facerec

void* VUDFaceAttributesEstimator_createByConfig(const char* json) {
  const std::unique_ptr<vud::data::context::v2::Context> config(
      static_cast<vud::data::context::v2::Context*>(_vud_ProcessingBlock_deserializeConfig(json)));
  auto block = std::make_unique<deze::facerec::FaceAttributesEstimatorBlock>(*config);
  void* handle = _vud_ProcessingBlock_wrap(static_cast<vud::QRIXProcessingBlock*>(block.get()));
  // The handle owns the block now.
  static_cast<void>(block.release());
  return handle;
}
