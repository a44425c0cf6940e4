/*
 * Builds five network files into four stages and runs them over the faces of a frame. The
 * two-scale stage runs once for the whole frame and leaves a first confidence in each object's
 * "liveness"; the loop then runs PAD, CB1 and CB2 on one object at a time. The stages pass values
 * through "output_data" and find their face through "objects@current_id", so their order is fixed
 * and the tree cannot be shared during a call.
 */
#include "vud/modules/recognition/liveness_pad_pipeline.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "vud/modules/recognition/liveness_classifier_modules.h"
#include "vud/modules/recognition/liveness_detection_module.h"
#include "vud/modules/recognition/liveness_pad_module.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
// Each stage finds its file under the same key, "model_path", so each one gets its own copy of the
// settings.
Context withPath(const Context& settings, const std::string& path) {
  Context copy = settings;
  copy["model_path"] = path;
  return copy;
}
}  // namespace

LivenessPadPipeline::LivenessPadPipeline(const Context& settings)
    : threshold_(settings.get_as<double>("confidence_threshold", 0.8)) {
  const std::string folder = settings["models_folder_path"].get<std::string>();
  auto pad = std::make_unique<LivenessPadModule>(withPath(settings, folder + "/part3.enc"));
  auto cb1 = std::make_unique<LivenessCB1Module>(withPath(settings, folder + "/part4.enc"));
  // CB1 reads the PAD output as its whole input: a size mismatch would send
  // the network past the end of the buffer.
  const std::size_t padOut = pad->outputSize();
  const std::size_t cb1In = cb1->inputSize();
  if (padOut != cb1In) {
    throw std::runtime_error("liveness pipeline: the PAD model in " + folder + " gives " +
                             std::to_string(padOut) + " values, its CB1 model takes " +
                             std::to_string(cb1In));
  }
  pad_ = std::move(pad);
  cb1_ = std::move(cb1);
  cb2_ = std::make_unique<LivenessCB2Module>(withPath(settings, folder + "/part5.enc"));
  Context twoScale = settings;
  twoScale["model_scale2.7_path"] = folder + "/part1.enc";
  twoScale["model_scale4.0_path"] = folder + "/part2.enc";
  twoScale_ = std::make_unique<LivenessDetectionModule>(twoScale);
}

// Releases the stages in the reverse of the order in which the constructor stored them.
LivenessPadPipeline::~LivenessPadPipeline() {
  twoScale_.reset();
  cb2_.reset();
  cb1_.reset();
  pad_.reset();
}

void LivenessPadPipeline::operator()(Context& data) { processDetection(data); }

void LivenessPadPipeline::processDetection(Context& data) {
  (*twoScale_)(data);
  for (int i = 0; static_cast<std::size_t>(i) < data["objects"].size(); ++i) {
    data["objects@current_id"] = i;
    const double c2 = data["objects"][i]["liveness"]["confidence"].get<double>();
    (*pad_)(data);
    (*cb1_)(data);
    const double p1 = data["output_data"]["pad_1_result"].get<double>();
    // The order is fixed: the PAD side turned round first, the two-scale confidence second. With
    // p1 = 0.2 and c2 = 0.5 CB2 gets {0.8, 0.5}.
    data["output_data"]["two_liveneses_result"] =
        std::vector<float>{static_cast<float>(1.0 - p1), static_cast<float>(c2)};
    (*cb2_)(data);
    const double pc = data["output_data"]["pad_confidence"].get<double>();
    Context& liveness = data["objects"][i]["liveness"];
    liveness["confidence"] = pc;
    // NaN compares false: not live.
    liveness["value"] = pc >= threshold_ ? "REAL" : "FAKE";
    // Dropped after each face, so that the next one starts without this one's scores.
    data.erase("output_data");
  }
  data.erase("objects@current_id");
}

}  // namespace vud::modules
