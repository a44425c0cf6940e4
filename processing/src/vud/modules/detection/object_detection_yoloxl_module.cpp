/*
 * Detects objects with a network that takes a square input and returns rows of six values. A
 * picture is padded to a square, resized and written plane by plane into a float tensor, and the
 * padding and scale are stored beside it as "result_offset". After inference, postprocessSingle
 * reads that entry back to map boxes onto the picture, so preparation must have run on the same
 * Context. Candidates are filtered by class and score, ranked, thinned by overlap and written to
 * data["objects"], unless raw output is configured.
 */
#include "vud/modules/detection/object_detection_yoloxl_module.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/detection/base_detection_module.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace yoloxl_detail {

// A row holds x1, y1, x2, y2, score and class, in that order.
constexpr int kRowLength = 6;
constexpr int kClassCount = 80;

// Maps a picture's colour statistics onto those the network was trained
// with: (v - mean) * targetDeviation / deviation + targetMean per plane.
struct Normalisation {
  // A value equal to mean becomes targetMean, and one deviation above it becomes targetMean +
  // targetDeviation. With the first entry below, 83.895 maps to 103.68.
  double mean, deviation, targetDeviation, targetMean;
};
constexpr double kTargetDeviation[3] = {61.64344815, 60.78949902, 62.03317495};
constexpr double kTargetMean[3] = {103.67971527, 113.73006226, 119.69936721};
// Chosen by "normalization_type" minus 1, then by plane. The factors of 255 fit pixel values left
// on the 0 to 255 scale.
const std::array<Normalisation, 3> kNormalisations[2] = {
    {{{0.329 * 255, 0.117 * 255, kTargetDeviation[0], kTargetMean[0]},
      {0.342 * 255, 0.129 * 255, kTargetDeviation[1], kTargetMean[1]},
      {0.353 * 255, 0.141 * 255, kTargetDeviation[2], kTargetMean[2]}}},
    {{{0.491 * 255, 0.203 * 255, kTargetDeviation[0], kTargetMean[0]},
      {0.501 * 255, 0.2 * 255, kTargetDeviation[1], kTargetMean[1]},
      {0.505 * 255, 0.202 * 255, kTargetDeviation[2], kTargetMean[2]}}},
};

// Works in place. The planes passed in are views into the tensor, so this changes the network
// input directly.
void normalisePlane(cv::Mat& plane, const Normalisation& n) {
  for (int y = 0; y < plane.rows; ++y) {
    float* p = plane.ptr<float>(y);
    for (int x = 0; x < plane.cols; ++x) {
      p[x] = static_cast<float>(
          (static_cast<double>(p[x]) - n.mean) * n.targetDeviation / n.deviation + n.targetMean);
    }
  }
}

using Box = std::array<float, 4>;

// Areas are whole network pixels: the product is truncated.
float truncatedArea(const Box& b) {
  const float product = (b[2] - b[0]) * (b[3] - b[1]);
  // Written as a negation so that NaN gives 0 as well. A box of 10.5 x 10.5 has an area of 110,
  // not 110.25.
  if (!(product > 0)) return 0;
  // Converting a float beyond the 64-bit range to an integer is undefined, so such areas skip the
  // truncation.
  if (product >= 9.2e18F) return product;
  return static_cast<float>(static_cast<std::int64_t>(product));
}

// Intersection over union. Two 10 x 10 boxes shifted by 5 share 50, giving 50 / (100 - 50 + 100) =
// 1/3. A box with no width or height shares nothing, and two boxes of zero area give 0 / 0, a NaN
// that decodeRows handles.
float overlap(const Box& a, const Box& b) {
  Box inter{0, 0, 0, 0};
  if (a[0] < a[2] && a[1] < a[3] && b[0] < b[2] && b[1] < b[3]) {
    const Box i{std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]),
                std::min(a[3], b[3])};
    if (i[2] > i[0] && i[3] > i[1]) inter = i;
  }
  const float common = truncatedArea(inter);
  return common / (truncatedArea(a) - common + truncatedArea(b));
}

// Corners are whole network pixels before they are mapped to the picture.
double truncatedCorner(float v) {
  // NaN, infinity and huge values cannot be converted to an integer and pass through unchanged.
  // Others are cut towards zero, so -3.7 becomes -3.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18F) return static_cast<double>(v);
  return static_cast<double>(static_cast<std::int64_t>(v));
}

}  // namespace yoloxl_detail

ObjectDetectionYOLOXLModule::ObjectDetectionYOLOXLModule(
    const Context& config, std::shared_ptr<vud::inference::ProcessingServer> server,
    std::shared_ptr<vud::utils::Profiler> profiler)
    : InferenceProviderModule(config, std::move(server), std::move(profiler),
                              std::make_shared<MultiInputAdapter>()),
      iouThreshold_(config.get<double>("iou_threshold", 0.5)),
      confidenceThreshold_(config.get<double>("confidence_threshold", 0.5)),
      rawOutput_(config.get<bool>("raw_output", false)) {
  // The tensor is made S x S floats with one plane and one normalisation
  // entry per channel; any other input would be fed misplaced bytes.
  const auto& shape = this->server().getInputShapes().at(0);
  // The expected layout is [batch, channels, S, S]. The limit of 3 channels matches the three
  // entries per set in kNormalisations, which prepareItem indexes by channel.
  if (shape.size() != 4 || shape[1] < 1 || shape[1] > 3 || shape[2] < 1 || shape[2] != shape[3]) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i)
      dims += (i ? ", " : "") + std::to_string(shape[i]);
    throw std::runtime_error(
        "the object detector needs a square network input of at most 3 channels, not [" + dims +
        "]");
  }
  if (this->server().getInputTypes().at(0) != vud::inference::ElementDataType::FLOAT32) {
    throw std::runtime_error("the object detector needs a network input of 32-bit floats");
  }
}

// The wait has to happen in this body: once it ends, members such as the thresholds, which
// postprocessSingle reads, are destroyed.
ObjectDetectionYOLOXLModule::~ObjectDetectionYOLOXLModule() { waitIdle(); }

void ObjectDetectionYOLOXLModule::start(Context& work) { submitAll(work); }

void ObjectDetectionYOLOXLModule::waitFinish(Context& work) { collectAll(work); }

const std::vector<std::string>& ObjectDetectionYOLOXLModule::classes() {
  // Built once, on first use, and alive until the program ends, so decodeRows can keep pointers to
  // the names. Indices not listed, such as 4, keep an empty name, and their detections are
  // dropped.
  static const std::vector<std::string> table = [] {
    std::vector<std::string> names(yoloxl_detail::kClassCount);
    const std::pair<int, const char*> named[] = {
        {0, "body"},           {1, "bicycle"},       {2, "car"},
        {3, "motorcycle"},     {5, "bus"},           {6, "train"},
        {7, "truck"},          {9, "traffic_light"}, {10, "fire_hydrant"},
        {11, "stop_sign"},     {14, "bird"},         {15, "cat"},
        {16, "dog"},           {17, "horse"},        {18, "sheep"},
        {19, "cow"},           {21, "bear"},         {24, "backpack"},
        {25, "umbrella"},      {26, "handbag"},      {28, "suitcase"},
        {32, "sports_ball"},   {34, "baseball_bat"}, {36, "skateboard"},
        {38, "tennis_racket"}, {39, "bottle"},       {40, "wine_glass"},
        {41, "cup"},           {42, "fork"},         {43, "knife"},
        {63, "laptop"},        {67, "phone"},        {73, "book"},
        {76, "scissors"}};
    for (const auto& [index, name] : named) names[index] = name;
    return names;
  }();
  return table;
}

void ObjectDetectionYOLOXLModule::preprocessSingle(Context& data, Context& processed) {
  const auto& shape = server().getInputShapes().at(0);
  prepareItem(data, static_cast<int>(shape[2]), static_cast<int>(shape[1]), processed);
}

void ObjectDetectionYOLOXLModule::prepareItem(const Context& data, int side, int channels,
                                              Context& processed) {
  // The letterbox makes the working copy: the caller's pixels are only read.
  const cv::Mat source = vud::data::bsmToCvMat(data.at("image"), false);
  cv::Scalar padding;
  if (source.depth() == CV_8U) {
    padding = cv::Scalar(127, 0, 0, 0);
  } else if (source.depth() == CV_32F) {
    padding = cv::Scalar(0.5, 0, 0, 0);
  } else {
    vud::utils::rassert::failMessage("only 8U and 32F image types are suported", 0x11113333);
  }

  // --- Square letterbox: the odd pixel goes to the bottom or right ---
  const int m = std::max(source.rows, source.cols);
  // A 1280 x 720 picture gets (1280 - 720) / 2 = 280 rows above and below; with 719 rows it is 280
  // above and 281 below.
  const int top = (m - source.rows) / 2;
  const int left = (m - source.cols) / 2;
  cv::Mat picture;
  cv::copyMakeBorder(source, picture, top, m - source.rows - top, left, m - source.cols - left,
                     cv::BORDER_CONSTANT, padding);
  cv::resize(picture, picture, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  // Picture pixels per network pixel. Padding comes before the resize, so left and top are in
  // picture pixels and must be subtracted after multiplying by the scale, as decodeRows does.
  const double scale = static_cast<double>(m) / side;

  // Without the member the value stays 0, and anything other than 1 or 2 leaves the colours as
  // they are.
  int normalisation = 0;
  if (const Context* type = data.findMember("normalization_type")) {
    normalisation = static_cast<std::int32_t>(type->get<long>());
  }
  processed["result_offset"] = std::tuple<int, int, double>(left, top, scale);

  // --- Tensor: the picture's own channel order, values kept ---
  if (picture.channels() == 1) cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
  // The factor is 1, so 8-bit values stay between 0 and 255.
  if (picture.depth() == CV_8U) picture.convertTo(picture, CV_32F, 1, 0);
  // This must precede the split, which needs one plane per channel. Grey pictures have already
  // been expanded to three channels here.
  if (picture.channels() != channels) {
    throw std::runtime_error("the picture has " + std::to_string(picture.channels()) +
                             " channels, the object detector network takes " +
                             std::to_string(channels));
  }
  const int dims[] = {1, channels, side, side};
  cv::Mat tensor(4, dims, CV_32F);
  std::vector<cv::Mat> planes;
  // Each plane is a header over its part of the tensor and owns no memory; step[1] is the size of
  // one plane in bytes. As size and type already match, cv::split writes straight into the tensor
  // instead of allocating.
  for (int j = 0; j < channels; ++j)
    planes.emplace_back(side, side, CV_32F, tensor.data + j * tensor.step[1]);
  cv::split(picture, planes);
  if (normalisation == 1 || normalisation == 2) {
    for (int j = 0; j < channels; ++j) {
      yoloxl_detail::normalisePlane(planes[j],
                                    yoloxl_detail::kNormalisations[normalisation - 1][j]);
    }
  }
  // The stored Mat shares the reference-counted buffer, which keeps the pixels alive after the
  // local variables are gone.
  processed["img_blob"] = tensor;
}

const unsigned char* ObjectDetectionYOLOXLModule::getProcessedDataPtr(Context& processed) {
  return BaseDetection::tensorData(processed);
}

std::vector<std::vector<float>> ObjectDetectionYOLOXLModule::getOutputData(
    const std::vector<std::vector<long>>& shapes, const std::shared_ptr<unsigned char>& output,
    unsigned long index) {
  const auto& shape = shapes.at(0);
  if (shape.size() != 3 || shape[2] != yoloxl_detail::kRowLength) {
    vud::utils::rassert::failMessage("unsupported output shape", 0x7B64809C);
  }
  const auto count = static_cast<std::size_t>(shape[1]);
  // The output holds the whole batch in one block. With 100 rows per picture, the picture at index
  // 1 starts at float 1 * 100 * 6 = 600. The index must be below the batch size.
  const float* block =
      reinterpret_cast<const float*>(output.get()) + index * count * yoloxl_detail::kRowLength;
  std::vector<std::vector<float>> rows(count);
  for (std::size_t r = 0; r < count; ++r) {
    rows[r].assign(block + r * yoloxl_detail::kRowLength,
                   block + (r + 1) * yoloxl_detail::kRowLength);
  }
  return rows;
}

bool ObjectDetectionYOLOXLModule::SortScorePairDescend(const std::pair<float, int>& a,
                                                       const std::pair<float, int>& b) {
  // The comparison is strict, as std::stable_sort requires; equal scores count as equivalent and
  // keep the network's order.
  return a.first > b.first;
}

void ObjectDetectionYOLOXLModule::postprocessSingle(std::shared_ptr<unsigned char> output,
                                                    Context& data, Context& processed,
                                                    std::int64_t index) {
  const auto& shapes = processed["output_shapes"].as<std::vector<std::vector<long>>>();
  // Rows of another element type would be read past the buffer's end.
  if (const Context* types = processed.findMember("output_types")) {
    if (types->as<std::vector<vud::inference::ElementDataType>>().at(0) !=
        vud::inference::ElementDataType::FLOAT32) {
      throw vud::utils::rassert::Error(0xED26CA12, "unsupported output type");
    }
  }
  std::vector<std::vector<float>> rows =
      getOutputData(shapes, output, static_cast<unsigned long>(index));
  // In raw mode the rows go out in network pixels, unfiltered, and "objects" is not written.
  if (rawOutput_) {
    data["body_boxes"] = std::move(rows);
    return;
  }
  const auto offset = processed["result_offset"].as<std::tuple<int, int, double>>();
  // These are the sizes of the picture before padding, so the boxes come out relative to what the
  // caller passed in.
  const long width = data["image"]["shape"][1].get<long>();
  const long height = data["image"]["shape"][0].get<long>();
  data["objects"] = decodeRows(rows, confidenceThreshold_, iouThreshold_, offset, width, height);
}

Context ObjectDetectionYOLOXLModule::decodeRows(const std::vector<std::vector<float>>& rows,
                                                double confidenceThreshold, double iouThreshold,
                                                const std::tuple<int, int, double>& offset,
                                                long width, long height) {
  using yoloxl_detail::Box;
  // Scores are floats, so the limits are narrowed to match. Against a double 0.9, a score of 0.9F
  // would count as lower and be lost.
  const float confidence = static_cast<float>(confidenceThreshold);
  const float iouLimit = static_cast<float>(iouThreshold);
  const std::vector<std::string>& names = classes();

  // --- Candidates of named classes that reach the threshold ---
  std::vector<Box> boxes;
  std::vector<float> scores;
  std::vector<const std::string*> classNames;
  for (const auto& row : rows) {
    // A class value off the table names no class.
    if (!(row[5] >= 0 && row[5] < static_cast<float>(yoloxl_detail::kClassCount))) continue;
    const std::string& name = names[static_cast<std::size_t>(row[5])];
    // A score equal to the threshold stays. A NaN score passes this comparison too and is removed
    // when the ranking is built.
    if (name.empty() || confidence > row[4]) continue;
    boxes.push_back({row[0], row[1], row[2], row[3]});
    scores.push_back(row[4]);
    classNames.push_back(&name);
  }
  RASSERT_NOEXPR(boxes.size() == scores.size(), 0);

  // --- Ranking: stable, highest score first ---
  std::vector<std::pair<float, int>> ranked;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Drops zero, negative and NaN scores, whatever the threshold. NaN would also break the
    // ordering that the sort relies on.
    if (scores[i] > 0) ranked.emplace_back(scores[i], static_cast<int>(i));
  }
  std::stable_sort(ranked.begin(), ranked.end(), SortScorePairDescend);

  // --- Suppression across classes; NaN (0 / 0) drops too ---
  std::vector<int> kept;
  for (const auto& [score, candidate] : ranked) {
    bool keep = true;
    for (int k : kept) {
      const float iou = yoloxl_detail::overlap(boxes[candidate], boxes[k]);
      // An overlap equal to the limit is allowed. Candidates come in falling score order, so a box
      // can only be removed by one ranked ahead of it.
      if (std::isnan(iou) || iou > iouLimit) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(candidate);
  }

  // --- Objects, corners truncated before they are mapped ---
  const auto [left, top, scale] = offset;
  Context result;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Box& b = boxes[kept[k]];
    Context entry;
    // The id is the rank among the kept boxes, 0 for the highest score.
    entry["id"] = static_cast<long>(k);
    entry["class"] = *classNames[kept[k]];
    entry["score"] = static_cast<double>(scores[kept[k]]);
    Context& bbox = entry["bbox"];
    for (int i = 0; i < 4; ++i) {
      const bool isX = i % 2 == 0;
      const double corner = yoloxl_detail::truncatedCorner(b[i]);
      // With a 1280 x 720 picture and a side of 640, scale is 2 and top is 280: y = 200.7 is cut
      // to 200, then (200 * 2 - 280) / 720 = 0.167. Nothing is clamped, so a box reaching into the
      // padding gets values below 0 or above 1.
      bbox.push_back(std::fma(corner, scale, -static_cast<double>(isX ? left : top)) /
                     static_cast<double>(isX ? width : height));
    }
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace vud::modules
