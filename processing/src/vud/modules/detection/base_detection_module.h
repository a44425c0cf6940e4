// BaseDetectionModule<T>: the frame of the one-stage grid detectors. Every
// item's "image" is letterboxed to the network input, turned into a tensor,
// run on the processing server, and its rows decoded into "objects" (or
// given back raw under "body_boxes" with "raw_output").
//
// Settings: "iou_threshold", "confidence_threshold" (double, 0.5),
// "raw_output", "bgr_to_rgb" (bool, false), and those of the server.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vud/data/context.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/inference_provider_module.h"

namespace vud::modules::BaseDetection {

// The frame's fixed settings; read by the callbacks on any thread.
struct DetectionSettings {
  double iouThreshold = 0.5;
  double confidenceThreshold = 0.5;
  bool rawOutput = false;
  bool bgrToRgb = false;
  bool forceBgrToRgb = false;
  std::vector<std::string> requestedClasses;
  std::map<std::string, int> classMapping;
};

DetectionSettings readSettings(const vud::data::context::v2::Context& config);

// Letterbox and tensor: fills "img_blob", "resize_offset" and "image_shape".
void prepareItem(const DetectionSettings& settings, vud::inference::ProcessingServer& server,
                 vud::data::context::v2::Context& data, vud::data::context::v2::Context& processed);
const unsigned char* tensorData(vud::data::context::v2::Context& processed);
// The rows of item `index` of the first output.
std::vector<std::vector<float>> outputRows(const std::vector<vud::inference::Shape>& shapes,
                                           const std::vector<vud::inference::ElementDataType>& types,
                                           const std::shared_ptr<unsigned char>& output,
                                           std::size_t index);
// Rows to the object array; `className` labels objects without a named class.
vud::data::context::v2::Context decodeRows(const DetectionSettings& settings, const std::string& className,
                                           const std::vector<std::vector<float>>& rows,
                                           const vud::data::context::v2::Context& processed);
void storeResult(const DetectionSettings& settings, const std::string& className,
                 const std::shared_ptr<unsigned char>& output, vud::data::context::v2::Context& data,
                 vud::data::context::v2::Context& processed, std::int64_t index);

// The 80 class names at their positions.
const std::map<std::string, int>& defaultClassMapping();

template <typename T>
class BaseDetectionModule : public InferenceProviderModule<T> {
 public:
  BaseDetectionModule(const vud::data::context::v2::Context& config,
                      std::shared_ptr<vud::inference::ProcessingServer> server)
      : InferenceProviderModule<T>(config, std::move(server), nullptr, std::make_shared<MultiInputAdapter>()),
        settings_(readSettings(config)) {}

  ~BaseDetectionModule() override { this->waitIdle(); }

  void start(vud::data::context::v2::Context& work) override { this->submitAll(work); }
  void waitFinish(vud::data::context::v2::Context& work) override { this->collectAll(work); }

  void preprocessSingle(vud::data::context::v2::Context& data,
                        vud::data::context::v2::Context& processed) override {
    prepareItem(settings_, this->server(), data, processed);
  }
  const unsigned char* getProcessedDataPtr(vud::data::context::v2::Context& processed) override {
    return tensorData(processed);
  }
  void postprocessSingle(std::shared_ptr<unsigned char> output, vud::data::context::v2::Context& data,
                         vud::data::context::v2::Context& processed, std::int64_t index) override {
    storeResult(settings_, T::CLASS_NAME, output, data, processed, index);
  }

 protected:
  DetectionSettings settings_;
};

}  // namespace vud::modules::BaseDetection

namespace vud::modules {

// The object detector's 80-name fallback table under its usual name: the
// same table, not a copy.
inline const std::map<std::string, int>& DEFAULT_CLASS_MAPPING =
    BaseDetection::defaultClassMapping();

}  // namespace vud::modules
