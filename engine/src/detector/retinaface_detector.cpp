#include "detector/retinaface_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/load_cnn_params.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud {
namespace detector {

namespace {

namespace bio = vud::utils::binaryio;

constexpr uint32_t kRefaMagic = 0x6ce70cfa;
constexpr uint32_t kRefaEndMark = 0xe5bb47c3;
constexpr int kRefaLevels = 3;
constexpr int kRefaOutputs = 9;
constexpr int kRefaScoreChannels = 4;
constexpr int kRefaBoxChannels = 8;
constexpr int kRefaPointChannels = 20;
constexpr char kRefaKeyId[] = "refa-a";
// Above any stride a detection network has; with it an anchor's centre
// stays far inside the 64-bit range whatever the output's size.
constexpr int kRefaMaxStride = 1024;
// The memory estimate of a picture of rows × cols at scale x:
// (rows x) (cols x) kRefaBytesPerPixel + kRefaBaseBytes.
constexpr double kRefaBytesPerPixel = 8.1122e-05;
constexpr double kRefaBaseBytes = 200;
constexpr float kRefaMemoryStep = 0.95f;

double memoryEstimate(int rows, int cols, float x) {
  return double(static_cast<float>(rows) * x) * double(static_cast<float>(cols) * x) *
             kRefaBytesPerPixel +
         kRefaBaseBytes;
}

// The integer part of a size, within int.
int wholePixels(float value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

}  // namespace

std::atomic<int32_t> RetinafaceCNNDetector::CachedLoadParams::next_id{0};

RetinafaceCNNDetector::CachedLoadParams::CachedLoadParams(std::string model_path,
                                                          std::string key_id,
                                                          vud::cnn::LoadCNNParams params)
    : model_path(std::move(model_path)), key_id(std::move(key_id)), params(std::move(params)) {
  set_id();
}

void RetinafaceCNNDetector::CachedLoadParams::set_id() { id = ++next_id; }

bool RetinafaceCNNDetector::CachedLoadParams::operator==(const CachedLoadParams& other) const {
  return id == other.id && model_path == other.model_path && key_id == other.key_id &&
         vud::cnn::utils::sameLoadSettings(params, other.params) &&
         vud::cnn::utils::sameLoadId(params, other.params);
}

std::shared_ptr<RetinafaceCNNDetector> RetinafaceCNNDetector::cachedLoad(
    const CachedLoadParams& params) {
  const std::string path = params.model_path + params.params.variant_text;
  std::ifstream file(path, std::ios::in | std::ios::binary);
  RASSERT_MSG(file.is_open() && file.good(), 0xf48969e0, path);
  RASSERT_NOEXPR(params.key_id == kRefaKeyId, 0x9e521b14);
  const unsigned char* key = vud::modules::model_keys::findBlock(kRefaKeyId);
  RASSERT_MSG(key != nullptr, 0x9e521b14,
              std::string("no key block '") + kRefaKeyId + "' is loaded");
  bio::bifstream stream(file, vud::modules::model_keys::kBlockSize, key);
  return std::make_shared<RetinafaceCNNDetector>(stream, params.params);
}

RetinafaceCNNDetector::RetinafaceCNNDetector(bio::bifstream& stream,
                                             const vud::cnn::LoadCNNParams& params) {
  read_params(stream);
  _net = vud::cnn::loadCNN(stream, params);
}

void RetinafaceCNNDetector::read_params(bio::bifstream& stream) {
  const auto label = [&] { return static_cast<uint32_t>(bio::loadIntBin(stream)); };
  RASSERT_NOEXPR(label() == kRefaMagic, 0x74c1453a);
  RASSERT_NOEXPR(bio::loadIntBin(stream) == 3, 0xb2282ff5);
  RASSERT_NOEXPR(bio::loadIntBin(stream) == 5, 0xb8dd4f59);
  RASSERT_NOEXPR(bio::loadIntBin(stream) == kRefaLevels, 0x879130b3);
  for (int level = 0; level < kRefaLevels; ++level) {
    _strides[level] = bio::loadIntBin(stream);
    RASSERT_NOEXPR(_strides[level] >= 1 && _strides[level] <= kRefaMaxStride, 0x64b2ad3f);
    RASSERT_NOEXPR(bio::loadIntBin(stream) == 2, 0x1a5227a8);
    for (Anchor& anchor : _anchors[level])
      for (int32_t& value : anchor) value = bio::loadIntBin(stream);
  }
  _min_net_face = bio::loadIntBin(stream);
  _max_net_face = bio::loadIntBin(stream);
  _base_net_face = bio::loadIntBin(stream);
  _scale_step = bio::loadFloatBin(stream);
  RASSERT_NOEXPR(_max_net_face > _min_net_face, 0xbed1f4c2);
  RASSERT_NOEXPR(_base_net_face >= _min_net_face, 0xfd613c8f);
  RASSERT_NOEXPR(_base_net_face <= _max_net_face, 0x209e4fd5);
  // The pyramid divides by it until the scale falls below the last one.
  RASSERT_MSG(
      _scale_step > 1, 0,
      "Retinaface scale step " + std::to_string(_scale_step) + " does not shrink the pyramid");
  RASSERT_NOEXPR(bio::loadIntBin(stream) == kRefaOutputs, 0x9a25adf7);
  for (int32_t& entry : _output_order) entry = bio::loadIntBin(stream);
  // The reordering moves outputs to the positions named: anything but a
  // permutation would write outside the nine or never end.
  std::array<int32_t, kRefaOutputs> sorted = _output_order;
  std::sort(sorted.begin(), sorted.end());
  std::array<int32_t, kRefaOutputs> identity{};
  std::iota(identity.begin(), identity.end(), 0);
  RASSERT_MSG(sorted == identity, 0, "Retinaface output order is not a permutation of 0 to 8");
  RASSERT_NOEXPR(label() == kRefaEndMark, 0x878555aa);
}

std::pair<float, float> RetinafaceCNNDetector::scale_range(int rows, int cols, float min_size,
                                                           float max_size) const {
  if (min_size < 1) {
    min_size *= static_cast<float>(cols);
    max_size *= static_cast<float>(cols);
  }
  const int largest = std::min({rows, cols, wholePixels(max_size)});
  const float scale_hi = static_cast<float>(_base_net_face) / min_size;
  if (largest <= 0) return {scale_hi, std::numeric_limits<float>::infinity()};
  return {scale_hi, static_cast<float>(_min_net_face) / static_cast<float>(largest)};
}

float RetinafaceCNNDetector::choose_scale(int rows, int cols, float s, float scale_step,
                                          float memory_limit) {
  if (memory_limit <= 0 || memoryEstimate(rows, cols, s) <= memory_limit) return s;
  if (memoryEstimate(rows, cols, s / scale_step) > memory_limit) return -1;
  float used = s;
  while (memoryEstimate(rows, cols, used) > memory_limit) used *= kRefaMemoryStep;
  return used;
}

void RetinafaceCNNDetector::model_predict_tflite(const cv::Mat& input,
                                                 std::vector<const float*>& outputs,
                                                 std::vector<std::vector<int>>& shapes) const {
  if (!outputs.empty()) vud::utils::rassert::failPlain("outputs_data.size() == 0", 0xc8254193);
  if (!shapes.empty()) vud::utils::rassert::failPlain("outputs_shapes.size() == 0", 0xa3627a18);
  const vud::cnn::Size size{static_cast<uint64_t>(input.channels()),
                            static_cast<uint64_t>(input.rows), static_cast<uint64_t>(input.cols)};
  _net->resize_input(size, shapes, &_pool);
  // The decoder indexes nine shapes of four dimensions.
  RASSERT_MSG(shapes.size() == kRefaOutputs, 0,
              "Retinaface network gives " + std::to_string(shapes.size()) + " outputs, 9 wanted");
  for (const std::vector<int>& shape : shapes)
    RASSERT_MSG(shape.size() == 4, 0, "Retinaface network output of other than four dimensions");

  vud::cnn::Data tensor;
  tensor.resize(size, &_pool);
  std::copy_n(input.ptr<float>(), size.total(), tensor.ptr());
  _net->forward(tensor, _output, &_pool);
  const float* packed = _output.ptr();
  uint64_t offset = kRefaOutputs;
  for (int k = 0; k < kRefaOutputs; ++k) {
    outputs.push_back(packed + offset);
    offset += static_cast<uint64_t>(packed[k]);
  }
}

void RetinafaceCNNDetector::make_outs(int rows, int cols, int stride,
                                      const std::array<Anchor, 2>& anchors, float min_net_face,
                                      float max_net_face, const float* scores, const float* boxes,
                                      const float* points, float coarse_score_threshold,
                                      float nms_iou_threshold, float inv_scale,
                                      std::vector<Out>& outs) {
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const int cell = y * cols + x;
      for (int a = 0; a < 2; ++a) {
        const auto [ax1, ay1, ax2, ay2] = anchors[a];
        // In 64 bits: the anchors are the file's, any int.
        const auto aw = static_cast<float>(int64_t{ax2} - ax1 + 1);
        const auto ah = static_cast<float>(int64_t{ay2} - ay1 + 1);
        const float acx = static_cast<float>(2 * int64_t{x} * stride + ax1 + ax2) / 2;
        const float acy = static_cast<float>(2 * int64_t{y} * stride + ay1 + ay2) / 2;
        const float* d = boxes + cell * kRefaBoxChannels + a * 4;
        const float width = aw * std::exp(d[2]);
        if (width < min_net_face || width > max_net_face) continue;
        const float cx = acx + aw * d[0];
        const float cy = acy + ah * d[1];
        const float height = ah * std::exp(d[3]);
        Out out;
        out.box = {(cx - width / 2) * inv_scale, (cy - height / 2) * inv_scale,
                   (cx + width / 2) * inv_scale, (cy + height / 2) * inv_scale};
        out.score = 1 / (std::exp(scores[cell * kRefaScoreChannels + a] -
                                  scores[cell * kRefaScoreChannels + a + 2]) +
                         1);
        const float* p = points + cell * kRefaPointChannels + a * 10;
        for (int k = 0; k < 5; ++k)
          out.points[k] = {(acx + aw * p[2 * k]) * inv_scale,
                           (acy + ah * p[2 * k + 1]) * inv_scale};
        if (!(out.score > coarse_score_threshold)) continue;
        if (nms_iou_threshold < 0)
          outs.push_back(out);
        else
          utils::NMS_v2(out, nms_iou_threshold, outs);
      }
    }
  }
}

std::vector<RetinafaceCNNDetector::Face> RetinafaceCNNDetector::detect(
    const imaget::ImageT::Ptr& image, float min_size, float max_size, float coarse_score_threshold,
    float nms_iou_threshold, float memory_limit) const {
  RASSERT_NOEXPR(image != nullptr, 0x94937d60);
  RASSERT_NOEXPR(min_size > 0, 0xfb029664);
  const auto [scale_hi, scale_lo] = scale_range(image->rows, image->cols, min_size, max_size);
  if (!(scale_lo <= scale_hi)) return {};

  cv::Mat bgr;
  if (image->colored)
    bgr = image->getBGRorGray().clone();
  else
    cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
  RASSERT_NOEXPR(bgr.type() == CV_8UC3, 0x5e3e9028);

  std::vector<Out> outs;
  for (float s = scale_hi; s >= scale_lo; s /= _scale_step) {
    const float used = choose_scale(bgr.rows, bgr.cols, s, _scale_step, memory_limit);
    if (used < 0 || utils::scaledToNothing(bgr.size(), used)) continue;
    cv::Mat resized, rgb, input;
    cv::resize(bgr, resized, cv::Size(), used, used, cv::INTER_AREA);
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(input, CV_32F);
    RASSERT_NOEXPR(input.isContinuous(), 0x59384916);

    std::vector<const float*> outputs;
    std::vector<std::vector<int>> shapes;
    model_predict_tflite(input, outputs, shapes);
    std::array<int32_t, kRefaOutputs> order = _output_order;
    utils::reorder_destructive(order.begin(), order.end(), outputs.begin());
    order = _output_order;
    utils::reorder_destructive(order.begin(), order.end(), shapes.begin());

    for (int level = 0; level < kRefaLevels; ++level) {
      const std::vector<int>& score_shape = shapes[3 * level];
      const std::vector<int>& box_shape = shapes[3 * level + 1];
      const std::vector<int>& point_shape = shapes[3 * level + 2];
      RASSERT_NOEXPR(box_shape[1] == score_shape[1] && point_shape[1] == score_shape[1],
                     0x1f9485a0);
      RASSERT_NOEXPR(box_shape[2] == score_shape[2] && point_shape[2] == score_shape[2],
                     0x64bc45da);
      RASSERT_NOEXPR(score_shape[3] == kRefaScoreChannels, 0x95be418e);
      RASSERT_NOEXPR(box_shape[3] == kRefaBoxChannels, 0xf06612db);
      RASSERT_NOEXPR(point_shape[3] == kRefaPointChannels, 0xa068f4df);
      make_outs(score_shape[1], score_shape[2], _strides[level], _anchors[level],
                static_cast<float>(_min_net_face), static_cast<float>(_max_net_face),
                outputs[3 * level], outputs[3 * level + 1], outputs[3 * level + 2],
                coarse_score_threshold, nms_iou_threshold, 1 / used, outs);
    }
  }

  std::vector<Face> faces;
  faces.reserve(outs.size());
  for (const Out& out : outs) {
    Face face;
    face.score = out.score;
    face.rect = {utils::truncate_to_int(out.box.x1), utils::truncate_to_int(out.box.y1),
                 utils::truncate_to_int(out.box.x2 - out.box.x1 + 1),
                 utils::truncate_to_int(out.box.y2 - out.box.y1 + 1)};
    face.points = out.points;
    faces.push_back(face);
  }
  return faces;
}

}  // namespace detector

RetinafaceAdapter::RetinafaceAdapter(const std::string& model_path, const std::string& key_id,
                                     const vud::cnn::LoadCNNParams& params, float min_face_size,
                                     float max_face_size, float coarse_score_threshold,
                                     float nms_iou_threshold, float score_threshold,
                                     float memory_limit)
    : _model(detector::RetinafaceCNNDetector::CachedLoadParams(model_path, key_id, params)),
      _min_face_size(min_face_size),
      _max_face_size(max_face_size),
      _coarse_score_threshold(coarse_score_threshold),
      _nms_iou_threshold(nms_iou_threshold),
      _score_threshold(score_threshold),
      _memory_limit(memory_limit) {}

bool RetinafaceAdapter::detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) {
  const std::vector<detector::RetinafaceCNNDetector::Face> faces =
      _model.get().detect(image, _min_face_size, _max_face_size, _coarse_score_threshold,
                          _nms_iou_threshold, _memory_limit);
  objects.clear();
  for (const detector::RetinafaceCNNDetector::Face& face : faces) {
    if (!(face.score >= _score_threshold)) continue;
    VudObject object;
    object.score = face.score;
    object.eyes_flag = true;
    object.landmarks_flag = true;
    const auto& p = face.points;
    object.points = {p[0], p[1], p[2], cv::Point2f(), cv::Point2f(), cv::Point2f(), p[4], p[3]};
    // The roll of the vector from the mouth to the eyes; 0 upright.
    object.angle = static_cast<float>(
        std::atan2((p[0].x + p[1].x) - (p[3].x + p[4].x), (p[3].y + p[4].y) - (p[0].y + p[1].y)) *
        180.0 / CV_PI);
    object.angle_flag = true;
    const float a = std::abs(object.angle - 180) / 180;
    const auto w = static_cast<float>(face.rect.width);
    const auto h = static_cast<float>(face.rect.height);
    object.rect = {face.rect.x, face.rect.y, detector::utils::truncate_to_int(w * a + h * (1 - a)),
                   detector::utils::truncate_to_int(h * a + w * (1 - a))};
    objects.push_back(object);
  }
  return true;
}

std::vector<detector::FaceDetector::Object> RetinafaceAdapter::detect(
    const imaget::ImageT::Ptr& image, DetectParams params,
    const cv::Mat_<unsigned char>& /*mask*/) {
  RASSERT_NOEXPR(image != nullptr, 0x94937d60);
  return detector::utils::detect_turned(*this, image, params, false, 0x30091fd7);
}

}  // namespace vud
