#include "vud/modules/detection/uld_cnn_detector_module.h"

#include <cstdint>
#include <utility>

#include "vud/modules/uld_cnn_detector_inference.h"
#include "vud/utils/uld.h"

namespace vud::modules {

using vud::data::context::v2::Context;

UldCNNDetectorModule::UldCNNDetectorModule(Context settings)
    : confidenceThreshold(settings.get_as<float>("confidence_threshold", 0.7f)),
      iouThreshold(settings.get_as<float>("iou_threshold", vud::utils::uld::nmsIouThreshold)) {
  const long level = settings.get_as<long>("precision_level", 1L);
  const unsigned long parts = level <= 1 ? 1 : (level == 2 ? 2 : 3);
  for (unsigned long part = 1; part <= parts; ++part) {
    settings["model_path"] = getModelPath(settings, part);
    networks.push_back(std::make_unique<UldCNNDetectorInference>(settings));
  }
}

UldCNNDetectorModule::UldCNNDetectorModule(std::vector<std::unique_ptr<ProcessingBlock>> networks,
                                           float confidenceThreshold, float iouThreshold)
    : networks(std::move(networks)),
      confidenceThreshold(confidenceThreshold),
      iouThreshold(iouThreshold) {}

UldCNNDetectorModule::~UldCNNDetectorModule() = default;

std::string UldCNNDetectorModule::getModelPath(const Context& settings, unsigned long part) {
  return settings.at("model_path_part_" + std::to_string(part)).get<std::string>();
}

void UldCNNDetectorModule::operator()(Context& data) {
  data["objects"] = Context();
  for (const auto& network : networks) (*network)(data);

  std::vector<vud::utils::uld::FaceInfo> candidates;
  for (const Context& candidate : data["objects@data"]) {
    const Context& box = candidate.at("bbox");
    vud::utils::uld::FaceInfo face;
    face.box = {static_cast<float>(box[0].retype_as<double>()),
                static_cast<float>(box[1].retype_as<double>()),
                static_cast<float>(box[2].retype_as<double>()),
                static_cast<float>(box[3].retype_as<double>())};
    face.score = static_cast<float>(candidate.at("confidence").retype_as<double>());
    candidates.push_back(face);
  }
  std::vector<vud::utils::uld::FaceInfo> merged;
  vud::utils::uld::NMS(candidates, merged, iouThreshold, 1);

  Context& objects = data["objects"];
  objects.reserve(merged.size());
  std::int64_t id = 0;
  for (const auto& face : merged) {
    if (face.score < confidenceThreshold) continue;
    objects.push_back(Context{{"bbox", Context{static_cast<double>(face.box.x1),
                                               static_cast<double>(face.box.y1),
                                               static_cast<double>(face.box.x2),
                                               static_cast<double>(face.box.y2)}},
                              {"id", id++},
                              {"class", "face"},
                              {"confidence", static_cast<double>(face.score)}});
  }
  data.erase("objects@data");
}

}  // namespace vud::modules
