#include "recognizer/cnn_recognizer.h"

#include <opencv2/core/persistence.hpp>

#include "util/overridden_config.h"

namespace deze::facerec::cnnrimpl {

void readConfiguredParts(const OverriddenConfig& config, Recognizer::CreateParams params,
                         util::ROCCurve& roc_curve, bool& allow_loading_9vmask) {
  util::readScoreSettings(config, roc_curve);
  roc_curve.load(config.getNode("roc"));
  allow_loading_9vmask = config.getInt("allow_loading_9vmask") != 0;
  if (params.processing) throw std::runtime_error("Recognizer networks are not in this build");
}

#define VUD_METHOD_INSTANCE(tag, ...)                                                              \
  template class CNNRecognizer<method_catalogue::tag::Template,                                    \
                               BufferedTemplatesIndex<method_catalogue::tag::Template,             \
                                                      methodRow(MethodId::tag).candidates_divisor, \
                                                      methodRow(MethodId::tag).candidates_per_k>,  \
                               MethodParts<MethodId::tag>::Front,                                  \
                               MethodParts<MethodId::tag>::LastNn,                                 \
                               MethodParts<MethodId::tag>::LastNnSmall>;
VUD_RECOGNITION_METHODS(VUD_METHOD_INSTANCE)
#undef VUD_METHOD_INSTANCE

namespace {

template <MethodId id>
Recognizer::Maker makerOf() {
  return [](const kinds::ConfigArgs& args, const Recognizer::Flags& flags, int) {
    return std::unique_ptr<Recognizer>(
        std::make_unique<MethodRecognizer<id>>(args.config, args.sdk_dir, flags));
  };
}

}  // namespace

std::map<std::string, Recognizer::Maker> methodMakers() {
  std::map<std::string, Recognizer::Maker> makers;
#define VUD_METHOD_MAKER(tag, name, configuration_name, ...) \
  if (const char* key = configuration_name) makers.emplace(key, makerOf<MethodId::tag>());
  VUD_RECOGNITION_METHODS(VUD_METHOD_MAKER)
#undef VUD_METHOD_MAKER
  return makers;
}

}  // namespace deze::facerec::cnnrimpl
