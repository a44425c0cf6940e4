// The members of the detector family: each adds a label, a key accessor and
// its own settings to the frame.
#pragma once

#include <memory>
#include <string>

#include "vud/modules/detection/base_detection_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

#define VUD_DETECTOR_MEMBER(Class)                                                                  \
  class Class : public BaseDetection::BaseDetectionModule<Class> {                                  \
   public:                                                                                          \
    Class(const vud::data::context::v2::Context& config,                                            \
          std::shared_ptr<vud::inference::ProcessingServer> server = nullptr);                      \
    ~Class() override;                                                                              \
    VUD_MODEL_KEY_ACCESSOR(Class)                                                                   \
    static const std::string CLASS_NAME;                                                            \
  };

VUD_DETECTOR_MEMBER(HeadDetectionModule)
VUD_DETECTOR_MEMBER(HandDetectionModule)
VUD_DETECTOR_MEMBER(BodyDetectionModule)
// "model_version" (default 1): version 1 and below always take RGB input.
VUD_DETECTOR_MEMBER(FaceDetectionModule)
// "classes": std::vector<std::string> leaf, default {"body"};
// "class_mapping": std::map<std::string, int> leaf, default the 80 names.
VUD_DETECTOR_MEMBER(ObjectsDetectionModule)

#undef VUD_DETECTOR_MEMBER

}  // namespace vud::modules
