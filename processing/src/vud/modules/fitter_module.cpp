/*
 * Turns the raw output of a landmark network into "keypoints" on a face object, either from points
 * the network gives directly or from the parameters of a morphable face model. In both inference
 * classes postprocess reads and computes the values first, then fitTarget picks the object and
 * objectFromPredict fills it, so a refused output leaves the context as it was. landmarkRecord
 * builds the part of the result that both share. The FitterModule constructor chooses the class by
 * "model_version" and fixes the kind of crop with it.
 */
#include "vud/modules/fitter_module.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vud/data/face_crop.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/modules/fda_fitter_module.h"
#include "vud/modules/fitter_geometry.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// The tests hold a copy of this value and expect it when a network gives a batch output, so the
// two must change together.
constexpr std::uint32_t kFitterBatchOutputCode = 0xcb64809c;
constexpr std::uint32_t kFitterChannelsCode = 0x11561384;
// The morphable-model network's input: (x - 127.5) / 128 of 8-bit values.
constexpr double kMorphableInputScale = 0.0078125;
// This is -127.5 / 128: a pixel of 0 becomes -0.99609375 and one of 255 becomes 0.99609375.
constexpr double kMorphableInputShift = -0.99609375;

// Fills the object in work, or, when "objects" has none, a new object
// {"id": 0, "class": "face"} appended to it.
template <typename Fill>
void fitTarget(Context& work, Fill fill) {
  if (const Context* objects = work.findMember("objects");
      objects != nullptr && objects->size() > 0) {
    // "objects@current_id" is a position in the list, not the object's "id", and must be set
    // before a non-empty list gets here.
    fill(work["objects"][work.at("objects@current_id").get<int>()]);
    return;
  }
  // The new object is attached after it has been filled, so a fill that throws does not leave a
  // half-made face in the frame.
  Context object;
  object["id"] = std::int64_t{0};
  object["class"] = "face";
  fill(object);
  if (!work.contains("objects")) work["objects"] = Context({});
  work["objects"].push_back(std::move(object));
}

// The object's "keypoints" with new points, the point set's name and its
// named face points; built aside, so a failure leaves the object as it was.
Context landmarkRecord(const Context& object, Context points, const char* fitterType) {
  Context keypoints;
  if (const Context* old = object.findMember("keypoints"); old != nullptr && old->isObject()) {
    // Starting from a copy keeps the other entries of the old record, while the assignments below
    // replace its points instead of adding to them.
    keypoints = *old;
  }
  keypoints["points"] = std::move(points);
  keypoints["fitter_type"] = std::string(fitterType);
  // This step gets nothing but the record, so the points must already be in it.
  vud::utils::recognizer_utils::constructFdaPoints2Context(keypoints);
  return keypoints;
}

// Dimension 2 of [1, 3, S, S] stands for both axes, so the network's input has to be square.
int inputSideOf(ProcessingServerWrapper& server) {
  return static_cast<int>(server.getInputShapes().at(0).at(2));
}

// Fitter for networks that give x, y, z triples in pixels of their input. The object's "bbox"
// serves to map them back, so Crop has to cut that same box.
template <typename T, TypeCrop Crop>
class MeshFitterInference : public BaseEstimationInference<T, Crop> {
 public:
  explicit MeshFitterInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {
    // Without normalisation the network sees value / 255, so a pixel of 51 arrives as 0.2.
    this->normalize = false;
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    if (!output) return;
    const std::vector<float> values = getOutputData(output);
    const int side = inputSideOf(this->server());
    fitTarget(work, [&](Context& object) { objectFromPredict(values, object, side); });
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    return estimation_detail::firstOutputValues(this->server(), output, kFitterBatchOutputCode);
  }

  void objectFromPredict(const std::vector<float>& values, Context& object, int side) {
    // An object without "bbox" was fitted on the whole frame, for which the box [0, 0, 1, 1]
    // leaves the fractions unchanged.
    double box[4] = {0, 0, 1, 1};
    if (const Context* bbox = object.findMember("bbox"); bbox != nullptr) {
      for (long i = 0; i < 4; ++i) box[i] = bbox->at(i).get_as<double>();
    }
    const auto s = static_cast<float>(side);
    // The integer division drops an incomplete triple at the end.
    const std::size_t count = values.size() / 3;
    Context points({});
    points.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      const float* p = values.data() + 3 * k;
      // With a box from 0.25 to 0.75 and S = 64, x = 32 gives 0.25 + 0.5 * 0.5 = 0.5. The depth is
      // divided by S but not scaled by the box.
      points.push_back(
          Context{{"proj", Context{box[0] + static_cast<double>(p[0] / s) * (box[2] - box[0]),
                                   box[1] + static_cast<double>(p[1] / s) * (box[3] - box[1]),
                                   static_cast<double>(p[2] / s)}}});
    }
    object["keypoints"] = landmarkRecord(object, std::move(points), "mesh");
  }
};

// Fitter for networks that give morphable-model parameters. The tables are read once, in the
// constructor, and each fit then rebuilds the landmarks from them.
template <typename T, TypeCrop Crop>
class TDDFAFitterInference : public BaseEstimationInference<T, Crop> {
 public:
  explicit TDDFAFitterInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {
    ProcessingServerWrapper& server = this->server();
    if (server.getModelBuffer() == nullptr) {
      throw std::runtime_error(
          "the landmark fitter reads its face model from the model file, which the " +
          config.get<std::string>("backend", "ONNXRuntime") + " back-end does not keep");
    }
    std::size_t outputCount = 0;
    const std::vector<vud::inference::Shape>& outputs =
        server.legacyAccessToInferSession()->getOutputShapes();
    // The count stays 0 when the network declares no fixed output length; the tables are then
    // checked against the 62 parameters alone, and getOutputData compares the real length on each
    // run.
    if (!outputs.empty() && outputs[0].size() > 1 && outputs[0][1] > 0) {
      outputCount = static_cast<std::size_t>(outputs[0][1]);
    }
    model_ =
        readMorphableFaceModel(server.getModelBuffer(), server.getModelBufferSize(), outputCount);
  }

  cv::Mat blobFromImage(cv::Mat& image, int channels, int depth) override {
    if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    RASSERT_MSG(channels == 3 && image.channels() == 3, kFitterChannelsCode,
                "Need 1 or 3 channels image (Gray or RGB)");
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    // A float image is passed on as it is, so its values must already have the scale and shift
    // applied.
    if (image.depth() == CV_8U && depth == CV_32F) {
      image.convertTo(image, CV_32F, kMorphableInputScale, kMorphableInputShift);
    }
    const int sizes[] = {channels, image.rows, image.cols};
    cv::Mat blob(3, sizes, CV_MAKETYPE(image.depth(), 1));
    std::vector<cv::Mat> planes;
    planes.reserve(static_cast<std::size_t>(channels));
    for (int j = 0; j < channels; ++j) {
      // Each plane is a header over the blob's own memory. Size and type match what cv::split
      // produces, so it writes straight into the blob without allocating.
      planes.emplace_back(image.rows, image.cols, CV_MAKETYPE(image.depth(), 1), blob.ptr(j));
    }
    cv::split(image, planes);
    return blob;
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    std::vector<float> values =
        estimation_detail::firstOutputValues(this->server(), output, kFitterBatchOutputCode);
    // Checked before the loop, which indexes both tables by the position of the value.
    if (values.size() > model_.paramScale.size() || values.size() > model_.paramOffset.size()) {
      throw std::runtime_error("the landmark fitter's network gives " +
                               std::to_string(values.size()) +
                               " values, more than its parameter scale and offset");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = std::fma(values[i], model_.paramScale[i], model_.paramOffset[i]);
    }
    return values;
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    if (!output) return;
    const std::vector<float> params = getOutputData(output);
    cv::Mat R;
    const cv::Mat q = reconstructLandmarks(model_, params, R);
    // R still carries the scale of the pose; the angles need rows of unit length.
    const cv::Mat rotation = getRotationMatrix(R);
    const int side = inputSideOf(this->server());
    const Context& shape = work.at("image").at("shape");
    // The image shape is [rows, columns, ...], so the width is at index 1.
    const int cols = shape.at(1L).get_as<int>();
    const int rows = shape.at(0L).get_as<int>();
    fitTarget(work,
              [&](Context& object) { objectFromPredict(q, object, rotation, side, cols, rows); });
  }

  void objectFromPredict(const cv::Mat& q, Context& object, const cv::Mat& rotation, int side,
                         int cols, int rows) {
    double roi[4] = {};
    const Context* square = object.findMember("roi_bbox");
    // The network saw the enlarged square and not "bbox", so the points go back through
    // "roi_bbox". Without it the whole frame was the input.
    if (square != nullptr) {
      for (long i = 0; i < 4; ++i) roi[i] = square->at(i).get<double>();
    }
    const std::vector<std::array<double, 2>> projected =
        projectLandmarks(q, square != nullptr ? roi : nullptr, side, cols, rows);
    Context points({});
    points.reserve(projected.size());
    for (const std::array<double, 2>& p : projected) {
      points.push_back(Context{{"proj", Context{p[0], p[1]}}});
    }
    Context keypoints = landmarkRecord(object, std::move(points), "tddfa");
    float yaw = 0, pitch = 0, roll = 0;
    matrix2Angle(rotation, yaw, pitch, roll);
    Context pose;
    pose["yaw"] = static_cast<double>(yaw);
    pose["pitch"] = static_cast<double>(pitch);
    pose["roll"] = static_cast<double>(roll);
    // Both entries are written once everything is computed, so points and pose come from the same
    // fit.
    object["keypoints"] = std::move(keypoints);
    object["pose"] = std::move(pose);
  }

 private:
  MorphableFaceModel model_;
};

}  // namespace

FitterModule::FitterModule(const Context& config) : BaseEstimationModule(config) {
  const auto version = config.get_as<std::int64_t>("model_version", 1);
  // The switch works on all 64 bits: 2^32 + 1 is refused, whereas narrowing it to int first would
  // make it 1.
  switch (version) {
    case 1:
      inference_ = std::make_unique<MeshFitterInference<FitterModule, TypeCrop::BBOX>>(config);
      break;
    case 2:
      inference_ =
          std::make_unique<TDDFAFitterInference<FitterModule, TypeCrop::ROI_SQUARE>>(config);
      break;
    case 3:
      inference_ = std::make_unique<FdaFitterModule>(config, nullptr, nullptr);
      break;
    default:
      throw std::runtime_error("not supported version");
  }
  modelVersion_ = static_cast<int>(version);
  // An inference served through the processing server's client interface
  // sees the whole frame in one call.
  if (dynamic_cast<vud::inference::Client*>(inference_.get()) != nullptr) perObject_ = false;
}

FitterModule::~FitterModule() = default;

}  // namespace vud::modules
