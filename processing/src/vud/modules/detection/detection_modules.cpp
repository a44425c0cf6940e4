#include "vud/modules/detection/detection_modules.h"

#include <map>
#include <vector>

namespace vud::modules {

using vud::data::context::v2::Context;

const std::string HeadDetectionModule::CLASS_NAME = "head";
const std::string HandDetectionModule::CLASS_NAME = "hand";
const std::string BodyDetectionModule::CLASS_NAME = "body";
const std::string FaceDetectionModule::CLASS_NAME = "face";
const std::string ObjectsDetectionModule::CLASS_NAME = "object";

HeadDetectionModule::HeadDetectionModule(const Context& config, std::shared_ptr<vud::inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {}
HeadDetectionModule::~HeadDetectionModule() = default;

HandDetectionModule::HandDetectionModule(const Context& config, std::shared_ptr<vud::inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {}
HandDetectionModule::~HandDetectionModule() = default;

BodyDetectionModule::BodyDetectionModule(const Context& config, std::shared_ptr<vud::inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {}
BodyDetectionModule::~BodyDetectionModule() = default;

FaceDetectionModule::FaceDetectionModule(const Context& config, std::shared_ptr<vud::inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {
  settings_.forceBgrToRgb = config.get_as<int>("model_version", 1) <= 1;
}
FaceDetectionModule::~FaceDetectionModule() = default;

ObjectsDetectionModule::ObjectsDetectionModule(const Context& config,
                                               std::shared_ptr<vud::inference::ProcessingServer> server)
    : BaseDetectionModule(config, std::move(server)) {
  settings_.requestedClasses = {"body"};
  if (const Context* classes = config.findMember("classes")) {
    settings_.requestedClasses = classes->as<std::vector<std::string>>();
  }
  if (const Context* mapping = config.findMember("class_mapping")) {
    settings_.classMapping = mapping->as<std::map<std::string, int>>();
  }
}
ObjectsDetectionModule::~ObjectsDetectionModule() = default;

}  // namespace vud::modules
