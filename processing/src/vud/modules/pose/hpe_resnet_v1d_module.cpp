#include "vud/modules/pose/hpe_resnet_v1d_module.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/pose/pose_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr double kAspect = 0.75;                 // input width / height
constexpr double kScalePerPixel = 1.25 / 200.0;  // padding / scale unit
constexpr double kMapStepX = 200.0 / 48.0;       // frame pixels per cell, per scale unit
constexpr double kMapStepY = 200.0 / 64.0;
constexpr float kShiftThreshold = 0.001F;
constexpr std::size_t kMapCells = HpeResnetV1DModule::kMapHeight * HpeResnetV1DModule::kMapWidth;
constexpr std::size_t kItemFloats = HpeResnetV1DModule::kKeypoints * kMapCells;
const float kMean[3] = {0.485F, 0.456F, 0.406F};
const float kStd[3] = {0.229F, 0.224F, 0.225F};

std::string shapeText(const vud::inference::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The batch dimension may be anything; the rest is fixed.
bool fits(const vud::inference::Shape& shape, std::int64_t a, std::int64_t b, std::int64_t c) {
  return shape.size() == 4 && shape[1] == a && shape[2] == b && shape[3] == c;
}

float shiftOf(float difference) {
  if (difference < -kShiftThreshold) return -0.25F;
  if (difference > kShiftThreshold) return 0.25F;
  return 0.0F;
}

}  // namespace

HpeResnetV1DModule::HpeResnetV1DModule(const Context& config) : LegacyInferenceModule(config) {
  rawOutput_ = config.get<bool>("raw_output", false);
  const vud::inference::Shape& input = server().getInputShapes().at(0);
  if (!fits(input, 3, kInputHeight, kInputWidth)) {
    throw std::runtime_error("the pose network must take [N, 3, 256, 192], not " +
                             shapeText(input));
  }
  labels_ = read_label_map(config.at("label_map").get<std::string>());
}

void HpeResnetV1DModule::operator()(Context& data) {
  const Context* objects = data.findMember("objects");
  if (objects != nullptr && objects->empty()) return;
  LegacyInferenceModule::operator()(data);
}

void HpeResnetV1DModule::preprocess(Context& work) {
  const vud::inference::Shape& shape = server().getInputShapes().at(0);
  const std::size_t itemBytes = static_cast<std::size_t>(shape[1] * shape[2] * shape[3]) * 4;

  // Read in place: the warp only reads, and the tree keeps the pixels alive.
  cv::Mat image = vud::data::bsmToCvMat(work.at("image"), false);
  if (image.depth() != CV_8U && image.depth() != CV_32F) {
    vud::utils::rassert::failMessage("only 8U and 32F image types are suported", 0x11113333);
  }
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);

  Context& record = work["objects@input"][0L];
  record = Context();
  const Context& objects = work.at("objects");
  const std::size_t count = objects.size();
  void* memory = std::malloc(itemBytes * count);
  if (memory == nullptr && count != 0) throw std::bad_alloc();
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(memory),
                                        [](unsigned char* p) { std::free(p); });
  Context ids({});
  Context offsets({});
  cv::Mat warped;
  for (std::size_t i = 0; i < count; ++i) {
    const Context& object = objects[static_cast<long>(i)];
    const Context& box = object.at("bbox");
    // --- Box: pixels, the input's aspect ratio, the padded scale ---
    const double x1 = box[0].get<double>() * image.cols;
    const double y1 = box[1].get<double>() * image.rows;
    const double x2 = box[2].get<double>() * image.cols;
    const double y2 = box[3].get<double>() * image.rows;
    double w = x2 + 1 - x1;
    double h = y2 + 1 - y1;
    const double cx = x1 + 0.5 * w;
    const double cy = y1 + 0.5 * h;
    if (w > kAspect * h) {
      h = w * 1.3333333333333333;
    } else {
      w = kAspect * h;
    }
    const double sx = w * kScalePerPixel;
    const double sy = h * kScalePerPixel;

    // --- Warp: the centre to the input's centre, 100 sx to 96 pixels ---
    const auto fcx = static_cast<float>(cx);
    const auto fcy = static_cast<float>(cy);
    const auto reach = static_cast<float>(100 * sx);
    const cv::Point2f from[3] = {{fcx, fcy}, {fcx, fcy - reach}, {fcx - reach, fcy - reach}};
    const cv::Point2f to[3] = {{96, 128}, {96, 32}, {0, 32}};
    const cv::Mat transform = cv::getAffineTransform(from, to);
    cv::warpAffine(image, warped, transform, cv::Size(kInputWidth, kInputHeight), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    offsets.push_back(Context{cx, cy, sx, sy});

    // --- Tensor: RGB, 0..1, normalised planes straight into the batch ---
    cv::cvtColor(warped, warped, cv::COLOR_BGR2RGB);
    if (warped.depth() == CV_8U)
      warped.convertTo(warped, CV_32F, static_cast<double>(1.0F / 255.0F));
    unsigned char* item = buffer.get() + i * itemBytes;
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) {
      planes.emplace_back(kInputHeight, kInputWidth, CV_32F,
                          item + static_cast<std::size_t>(c) * kInputHeight * kInputWidth * 4);
    }
    cv::split(warped, planes);
    for (int c = 0; c < 3; ++c) {
      planes[c] -= kMean[c];
      planes[c] /= kStd[c];
    }
    ids.push_back(object.at("id"));
  }
  record["input_ptr"] = std::move(buffer);
  record["batch_size"] = static_cast<std::uint64_t>(count);
  record["id"] = std::move(ids);
  record["result_offset"] = std::move(offsets);
}

std::vector<std::vector<std::vector<float>>> HpeResnetV1DModule::getOutputData(
    const std::shared_ptr<unsigned char>& output, const Context& record, bool returnHeatmaps,
    std::vector<cv::Mat>& heatmaps) const {
  const Context& ids = record.at("id");
  const Context& offsets = record.at("result_offset");
  auto* maps = reinterpret_cast<float*>(output.get());
  std::vector<std::vector<std::vector<float>>> result(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[static_cast<long>(i)].get<std::int64_t>();  // every object carries a 64-bit id
    const Context& offset = offsets[static_cast<long>(i)];
    const double cx = offset[0].get<double>();
    const double cy = offset[1].get<double>();
    const double sx = offset[2].get<double>();
    const double sy = offset[3].get<double>();
    std::vector<std::vector<float>>& points = result[i];
    points.assign(kKeypoints, std::vector<float>(3, 0.0F));
    for (int k = 0; k < kKeypoints; ++k) {
      const cv::Mat heat(kMapHeight, kMapWidth, CV_32F, maps + i * kItemFloats + k * kMapCells);
      double best = 0;
      cv::Point at;
      cv::minMaxLoc(heat, nullptr, &best, nullptr, &at);
      // --- Quarter cell towards the larger neighbour, off the border ---
      float shiftX = 0;
      float shiftY = 0;
      if (at.x >= 2 && at.x <= kMapWidth - 2 && at.y >= 2 && at.y <= kMapHeight - 2) {
        shiftX = shiftOf(heat.at<float>(at.y, at.x + 1) - heat.at<float>(at.y, at.x - 1));
        shiftY = shiftOf(heat.at<float>(at.y + 1, at.x) - heat.at<float>(at.y - 1, at.x));
      }
      points[k][0] = static_cast<float>((cx - 100 * sx) + (at.x + shiftX) * sx * kMapStepX);
      points[k][1] = static_cast<float>((cy - 100 * sy) + (at.y + shiftY) * sy * kMapStepY);
      points[k][2] = static_cast<float>(best);
      if (returnHeatmaps) heatmaps.push_back(heat);
    }
  }
  return result;
}

void HpeResnetV1DModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  const bool returnHeatmaps = work.get<bool>("return_heatmaps", false);
  const Context& record = work.at("objects@input")[0L];
  // The maps are read in place: an output of another shape would be read
  // past its end.
  const auto& outputs = server().legacyAccessToInferSession()->getOutputShapes();
  const auto batch = static_cast<std::int64_t>(record.at("id").size());
  if (outputs.empty() || !fits(outputs[0], kKeypoints, kMapHeight, kMapWidth) ||
      outputs[0][0] != batch) {
    throw std::runtime_error("the pose network must give [" + std::to_string(batch) +
                             ", 17, 64, 48], not " +
                             (outputs.empty() ? std::string("nothing") : shapeText(outputs[0])));
  }
  std::vector<cv::Mat> heatmaps;
  const auto points = getOutputData(output, record, returnHeatmaps, heatmaps);
  Context& objects = work.at("objects");
  if (returnHeatmaps) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      Context& object = objects[static_cast<long>(i)];
      const Context& offset = record.at("result_offset")[static_cast<long>(i)];
      object["heatmaps_offset"] = offset;
      Context& transform = object["mmpose_transform"];
      transform["center_x"] = offset[0].get<double>();
      transform["center_y"] = offset[1].get<double>();
      transform["scale_x"] = offset[2].get<double>();
      transform["scale_y"] = offset[3].get<double>();
      cv::Mat merged;
      cv::merge(&heatmaps[i * kKeypoints], kKeypoints, merged);
      vud::data::cvMatToBsm(object["keypoint_heatmaps"], merged, true);
    }
  }
  if (rawOutput_) return;
  const Context& shape = work.at("image").at("shape");
  const std::vector<int> size = {static_cast<int>(shape[0].get<long>()),
                                 static_cast<int>(shape[1].get<long>())};
  for (std::size_t i = 0; i < points.size(); ++i) {
    Context& object = objects[static_cast<long>(i)];
    object.at("id").get<std::int64_t>();
    object["keypoints"] = pose_vector2normalizedCtx(points[i], labels_, size);
  }
}

}  // namespace vud::modules
