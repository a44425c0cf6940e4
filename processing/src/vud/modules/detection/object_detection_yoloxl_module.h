// ObjectDetectionYOLOXLModule: the asynchronous object detector for a
// network that finishes its own boxes. Each item's picture is letterboxed
// into a centred square (padding 127, or 0.5 for float pictures, in the
// first channel only), optionally mapped onto the training colour
// statistics ("normalization_type" 1 or 2 on the item), and run on the
// processing server; the network's rows (x1, y1, x2, y2 in input pixels,
// score, class index) of named classes that reach the confidence threshold
// are suppressed across classes and stored as "objects" with corner
// fractions of the picture, not clamped.
//
// Settings: "iou_threshold", "confidence_threshold" (double, 0.5),
// "raw_output" (bool, false: true gives the rows as "body_boxes"), and those
// of the server. The network takes [batch, C, S, S] floats with C <= 3 and
// gives [batch, N, 6] floats.
//
// The callbacks may run on the server's threads; they read only the fixed
// settings and the class table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vud/data/context.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/inference_provider_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class ObjectDetectionYOLOXLModule : public InferenceProviderModule<ObjectDetectionYOLOXLModule> {
 public:
  // Refuses a network whose input is not [batch, C, S, S] floats with C <= 3.
  ObjectDetectionYOLOXLModule(const vud::data::context::v2::Context& config,
                              std::shared_ptr<vud::inference::ProcessingServer> server = nullptr,
                              std::shared_ptr<vud::utils::Profiler> profiler = nullptr);
  ~ObjectDetectionYOLOXLModule() override;

  VUD_MODEL_KEY_ACCESSOR(ObjectDetectionYOLOXLModule)

  void start(vud::data::context::v2::Context& work) override;
  void waitFinish(vud::data::context::v2::Context& work) override;
  void preprocessSingle(vud::data::context::v2::Context& data,
                        vud::data::context::v2::Context& processed) override;
  const unsigned char* getProcessedDataPtr(vud::data::context::v2::Context& processed) override;
  void postprocessSingle(std::shared_ptr<unsigned char> output,
                         vud::data::context::v2::Context& data,
                         vud::data::context::v2::Context& processed, std::int64_t index) override;

  // The N rows of item `index` of the first output (float elements).
  static std::vector<std::vector<float>> getOutputData(const std::vector<std::vector<long>>& shapes,
                                                       const std::shared_ptr<unsigned char>& output,
                                                       unsigned long index);
  static bool SortScorePairDescend(const std::pair<float, int>& a, const std::pair<float, int>& b);

  // Letterbox, normalisation and tensor of one item for a network input of
  // `channels` x `side` x `side`: fills "img_blob" and "result_offset".
  static void prepareItem(const vud::data::context::v2::Context& data, int side, int channels,
                          vud::data::context::v2::Context& processed);

  // The 80 class names by network class index; unnamed classes are "".
  static const std::vector<std::string>& classes();

  // Candidates, suppression and object entries of one item's rows; `offset`
  // is (left, top, picture pixels per network pixel). Nothing surviving
  // gives an empty Context.
  static vud::data::context::v2::Context decodeRows(const std::vector<std::vector<float>>& rows,
                                                    double confidenceThreshold, double iouThreshold,
                                                    const std::tuple<int, int, double>& offset,
                                                    long width, long height);

 private:
  double iouThreshold_;
  double confidenceThreshold_;
  bool rawOutput_;
};

}  // namespace vud::modules
