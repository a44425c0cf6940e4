/*
 * Loads an anchor-based face network from an enciphered file and turns its raw output into faces
 * in image pixels. The constructor reads the options and anchors first, because they adjust how
 * the network behind them in the same stream is loaded, then checks the sizes that detection
 * relies on. Each detection resizes the picture, runs the network under a lock, decodes and
 * suppresses candidates as fractions of the input, and only then scales the points and derives
 * rectangles. The adapter applies its own score threshold to that result and reorders the points.
 */
#include "detector/blf_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/load_cnn_params.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud {
namespace detector {

namespace {

namespace bio = vud::utils::binaryio;
namespace model_keys = vud::modules::model_keys;

constexpr uint32_t kBlfStartLabel = 0xe8bc3484;
constexpr uint32_t kBlfAnchorsLabel = 0x6836c7c4;
constexpr uint32_t kBlfEndLabel = 0xa5de8ca0;
// Four box values, centre and size, then x and y of each key point: 4 + 2 * 6.
constexpr int kBlfRegressors = 16;
constexpr int kBlfKeyPoints = 6;
constexpr int32_t kBlfBackModelHeight = 256;

const char* const kBlfKeyIds[] = {"blf-front", "blf-back"};
const char kBlfReinstall[] =
    "Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated Models` "
    "component was selected when installing the distribution. Alternatively, you can "
    "re-download or reinstall Ruzode.";

uint32_t loadLabel(bio::bifstream& stream) {
  return static_cast<uint32_t>(bio::loadIntBin(stream));
}
bool loadFlag(bio::bifstream& stream) { return bio::loadIntBin(stream) != 0; }

// Distance in double from single-precision differences, rounded to float.
float distance(cv::Point2f a, cv::Point2f b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return static_cast<float>(std::sqrt(double(dx) * dx + double(dy) * dy));
}

// The face rectangle from the key points in image pixels: the eyes and
// point 3 set the height, points 2, 4 and 5 the width.
cv::Rect rectangleOf(const std::array<cv::Point2f, kBlfKeyPoints>& p) {
  // For p0 (40, 40), p1 (60, 40), p2 (50, 50), p3 (50, 60), p4 (80, 45) and p5 (20, 45), d45 is 60
  // and dm is 20: left is min(40 - 15, 20) = 20, top 40 - 15 = 25, width 60, height 43. d25 keeps
  // the width from collapsing when points 4 and 5 come close together. Nothing is clipped, so the
  // rectangle may reach outside the image.
  const float d45 = distance(p[4], p[5]);
  const float d25 = distance(p[2], p[5]);
  const float dm = distance((p[0] + p[1]) * 0.5f, p[3]);
  return {utils::truncate_to_int(std::min(p[0].x - 0.25f * d45, p[5].x)),
          utils::truncate_to_int(p[0].y - 0.75f * dm), utils::truncate_to_int(std::max(d45, d25)),
          utils::truncate_to_int(2.15f * dm)};
}

std::string blfSizeText(const vud::cnn::Size& size) {
  return std::to_string(size.channels) + "x" + std::to_string(size.rows) + "x" +
         std::to_string(size.cols);
}

}  // namespace

// Equal keys share one loaded model and its lock, so a parameter that changes what the constructor
// builds has to take part in this comparison.
bool BlfCNNDetector::CachedLoadParams::operator==(const CachedLoadParams& other) const {
  return model_path == other.model_path && key_id == other.key_id &&
         vud::cnn::utils::sameLoadSettings(params, other.params) &&
         vud::cnn::utils::sameLoadId(params, other.params);
}

std::shared_ptr<BlfCNNDetector> BlfCNNDetector::cachedLoad(const CachedLoadParams& params) {
  const std::string path = params.model_path + params.params.variant_text;
  std::ifstream file(path, std::ios::in | std::ios::binary);
  // Checked before the key is looked up, so a missing file is reported with its path even when the
  // key block is absent too.
  RASSERT_FILE(file.is_open() && file.good(), 0xf48969e0, path, kBlfReinstall);
  uint64_t key_length = 0;
  const unsigned char* key = nullptr;
  getEncriptionKey(params.key_id, key_length, key);
  bio::bifstream stream(file, key_length, key);
  return std::make_shared<BlfCNNDetector>(stream, params.params);
}

void BlfCNNDetector::getEncriptionKey(const std::string& key_id, uint64_t& key_length,
                                      const unsigned char*& key) {
  RASSERT_NOEXPR(
      std::find(std::begin(kBlfKeyIds), std::end(kBlfKeyIds), key_id) != std::end(kBlfKeyIds),
      0xc2d6d83f);
  const unsigned char* block = model_keys::findBlock(key_id);
  RASSERT_MSG(block != nullptr, 0xc2d6d83f, "no key block '" + key_id + "' is loaded");
  key_length = model_keys::kBlockSize;
  key = block;
}

BlfCNNDetector::BlfCNNDetector(bio::bifstream& stream, vud::cnn::LoadCNNParams params)
    : _params(std::move(params)) {
  // Has to come first: it leaves the stream at the network's container and supplies the height and
  // score order used below.
  read_model_info(stream);
  // Only a back-end that the runtime's adapters do not read.
  if (_options.input_size_height == kBlfBackModelHeight) _params.gpu_backend = "cl";
  // Can only switch the order on; without the flag the file's own setting stands. Set before the
  // read, it would be overwritten.
  if (_params.detector_flag) _options.scores_first = true;
  _net = vud::cnn::loadCNN(stream, _params);
  // Without anchors the sizes below go unchecked, which holds only because detect returns before
  // it touches the network.
  if (_anchors.empty()) return;

  // detect fills the declared input from a picture of the options' size and
  // decodes 17 values per anchor from the declared output.
  const vud::cnn::Size wanted_input{3, static_cast<uint64_t>(_options.input_size_height),
                                    static_cast<uint64_t>(_options.input_size_width)};
  // detect lays an image of the options' size directly over the network's input buffer, so a
  // smaller buffer would be written past its end.
  RASSERT_MSG(_net->input_size() == wanted_input, 0,
              "BLF network input " + blfSizeText(_net->input_size()) + ", the model's options " +
                  blfSizeText(wanted_input));
  std::vector<std::vector<int>> shapes;
  _net->resize_input(_net->input_size(), shapes, &_pool);
  // For 896 anchors this is 2 + 17 * 896 = 15234.
  const uint64_t wanted = 2 + (kBlfRegressors + 1) * _anchors.size();
  RASSERT_MSG(_net->output_size().total() == wanted, 0,
              "BLF network output holds " + std::to_string(_net->output_size().total()) +
                  " values, 2 + 17 for each of " + std::to_string(_anchors.size()) +
                  " anchors are " + std::to_string(wanted));
}

void BlfCNNDetector::read_model_info(bio::bifstream& stream) {
  if (loadLabel(stream) != kBlfStartLabel)
    vud::utils::rassert::failHint("0xe8bc3484 == loadIntBin(stream)", "blf file is broken",
                                  "Try to re-download or reinstall Ruzode.", 0x0616033c);
  // The unused fields still have to be read in file order, since each read moves the stream on to
  // the next field.
  _options.unused_float0 = bio::loadFloatBin(stream);
  _options.unused_float1 = bio::loadFloatBin(stream);
  _options.input_size_height = bio::loadIntBin(stream);
  _options.input_size_width = bio::loadIntBin(stream);
  _options.unused_float2 = bio::loadFloatBin(stream);
  _options.unused_float3 = bio::loadFloatBin(stream);
  for (int32_t& value : _options.unused_ints) value = bio::loadIntBin(stream);
  _options.unused_float4 = bio::loadFloatBin(stream);
  _options.unused_flag0 = loadFlag(stream);
  _options.unused_float5 = bio::loadFloatBin(stream);
  _options.unused_flag1 = loadFlag(stream);
  _options.scores_first = loadFlag(stream);

  RASSERT_NOEXPR(loadLabel(stream) == kBlfAnchorsLabel, 0xad586be7);
  // A count of zero or less leaves the table empty, and the end label is then expected at once.
  const int32_t count = bio::loadIntBin(stream);
  if (count > 0) {
    // The count is outside input: checked against the file before the
    // table is allocated (four floats per anchor, then the end label).
    const int64_t bytes = int64_t{count} * 16 + 4;
    // Computed in 64 bits, as a large count times 16 would overflow 32. For 896 anchors it is
    // 14336 + 4 = 14340 bytes.
    RASSERT_MSG(bytes <= stream.remaining(), 0,
                "BLF anchor table of " + std::to_string(count) + " anchors needs " +
                    std::to_string(bytes) + " bytes, the file has " +
                    std::to_string(stream.remaining()) + " left");
    _anchors.resize(static_cast<size_t>(count));
    for (Anchor& anchor : _anchors) {
      anchor.x = bio::loadFloatBin(stream);
      anchor.y = bio::loadFloatBin(stream);
      anchor.width = bio::loadFloatBin(stream);
      anchor.height = bio::loadFloatBin(stream);
    }
  }
  RASSERT_NOEXPR(loadLabel(stream) == kBlfEndLabel, 0x5afc0284);
}

void BlfCNNDetector::make_outs(const float* scores, const float* regressors,
                               float coarse_score_threshold, float nms_iou_threshold,
                               std::vector<Out>& outs) const {
  const auto width = static_cast<float>(_options.input_size_width);
  const auto height = static_cast<float>(_options.input_size_height);
  for (size_t i = 0; i < _anchors.size(); ++i) {
    const Anchor& a = _anchors[i];
    const float* r = regressors + kBlfRegressors * i;
    // Regressors are in input pixels and are scaled by the anchor. With width 128, anchor x 0.5
    // and anchor width 1, r[0] = 16 gives cx = 0.625, and r[2] = 32 gives hw = 0.125, so the box
    // runs from 0.5 to 0.75.
    const float cx = r[0] / width * a.width + a.x;
    const float cy = r[1] / height * a.height + a.y;
    const float hw = r[2] / width * a.width * 0.5f;
    const float hh = r[3] / height * a.height * 0.5f;
    Out out;
    // A box wholly outside the picture is clamped to zero width or height and dropped by the area
    // test that follows.
    out.box.x1 = std::clamp(cx - hw, 0.0f, 1.0f);
    out.box.y1 = std::clamp(cy - hh, 0.0f, 1.0f);
    out.box.x2 = std::clamp(cx + hw, 0.0f, 1.0f);
    out.box.y2 = std::clamp(cy + hh, 0.0f, 1.0f);
    // Negated so that NaN boxes are skipped too.
    if (!(out.box.x2 >= out.box.x1 && out.box.y2 >= out.box.y1 &&
          (out.box.x2 - out.box.x1) * (out.box.y2 - out.box.y1) != 0.0f))
      continue;
    // The sigmoid is taken in double because e^100, reached at the clip limit, is beyond the range
    // of float. A raw score of 0 becomes 0.5.
    const float t = std::clamp(scores[i], -_score_clip, _score_clip);
    out.score = static_cast<float>(1.0 / (1.0 + std::exp(-double(t))));
    if (!(out.score > coarse_score_threshold)) continue;
    for (int k = 0; k < kBlfKeyPoints; ++k)
      out.points[k] = {r[4 + 2 * k] / width * a.width + a.x,
                       r[5 + 2 * k] / height * a.height + a.y};
    // Zero still goes through suppression. Candidates arrive in anchor order, not sorted by score,
    // each together with the list kept so far.
    if (nms_iou_threshold < 0)
      outs.push_back(out);
    else
      utils::NMS_v2(out, nms_iou_threshold, outs);
  }
}

std::vector<BlfCNNDetector::Detection> BlfCNNDetector::detect(const imaget::ImageT::Ptr& image,
                                                              float coarse_score_threshold,
                                                              float nms_iou_threshold) const {
  RASSERT_NOEXPR(image != nullptr, 0x78447771);
  cv::Mat bgr;
  if (image->colored)
    bgr = image->getBGRorGray();
  else
    cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
  RASSERT_NOEXPR(bgr.type() == CV_8UC3, 0xa19772f5);
  if (_anchors.empty()) return {};

  const int width = _options.input_size_width;
  const int height = _options.input_size_height;
  // The two axes scale separately, so the aspect ratio is not kept: 640 x 480 into 128 x 128 gives
  // fx = 0.2 and fy = 0.2667.
  const auto fx = static_cast<float>(1.0 / bgr.cols * width);
  const auto fy = static_cast<float>(1.0 / bgr.rows * height);
  cv::Mat resized;
  cv::resize(bgr, resized, cv::Size(), fx, fy, cv::INTER_AREA);
  // OpenCV derives the size by rounding image size times factor, so the result is verified before
  // it is laid over the tensor.
  if (!(resized.rows == height && resized.cols == width))
    vud::utils::rassert::failPlain(
        "cur_image.rows == options.input_size_height && cur_image.cols == "
        "options.input_size_width",
        0xbe2486cc);
  cv::Mat rgb;
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);

  std::vector<Out> outs;
  {
    // Held until make_outs has finished, because the scores and regressors it reads still lie in
    // the network's output buffer. input and output are declared after the lock and so are
    // destroyed before it is released.
    std::lock_guard<std::mutex> lock(_pool_mutex);
    vud::cnn::Data input;
    input.resize(_net->input_size(), &_pool);
    // A header over the input's own memory. convertTo writes in place because size and type
    // already match; otherwise OpenCV would allocate a new buffer and the network's input would
    // stay unfilled. Pixel 0 becomes -1 and 255 becomes 1.
    cv::Mat tensor(height, width, CV_32FC3, input.ptr());
    rgb.convertTo(tensor, CV_32F, 2.0 / 255, -1.0);
    vud::cnn::Data output;
    _net->forward(input, output, &_pool);
    const float* packed = output.ptr();
    const auto k1 = static_cast<int64_t>(packed[0]);
    const auto k2 = static_cast<int64_t>(packed[1]);
    const auto count = static_cast<int64_t>(_anchors.size());
    const int64_t first = _options.scores_first ? count : kBlfRegressors * count;
    const int64_t second = _options.scores_first ? kBlfRegressors * count : count;
    // The total checked at load cannot reveal swapped blocks, but these counts can: for 896
    // anchors with scores first, 896 and then 14336 are required.
    RASSERT_MSG(k1 == first && k2 == second, 0,
                "BLF network output blocks of " + std::to_string(k1) + " and " +
                    std::to_string(k2) + " values, " + std::to_string(first) + " and " +
                    std::to_string(second) + " wanted");
    const float* block1 = packed + 2;
    const float* block2 = block1 + k1;
    const float* scores = _options.scores_first ? block1 : block2;
    const float* regressors = _options.scores_first ? block2 : block1;
    make_outs(scores, regressors, coarse_score_threshold, nms_iou_threshold, outs);
  }

  // Undoes the resize: 128 / 0.2 = 640, so a fraction of 0.5 lands at pixel 320.
  const float sx = static_cast<float>(width) / fx;
  const float sy = static_cast<float>(height) / fy;
  std::vector<Detection> detections;
  detections.reserve(outs.size());
  for (const Out& out : outs) {
    Detection detection;
    detection.score = out.score;
    for (int k = 0; k < kBlfKeyPoints; ++k)
      detection.points[k] = {out.points[k].x * sx, out.points[k].y * sy};
    // Built after scaling, since its distances mix x and y and need image pixels. The decoded box
    // serves only to drop and suppress candidates.
    detection.rect = rectangleOf(detection.points);
    detections.push_back(detection);
  }
  return detections;
}

}  // namespace detector

BlfAdapter::BlfAdapter(const std::string& model_path, const std::string& key_id,
                       const vud::cnn::LoadCNNParams& params, float coarse_score_threshold,
                       float nms_iou_threshold, float score_threshold)
    : _model({model_path, key_id, params}),
      _coarse_score_threshold(coarse_score_threshold),
      _nms_iou_threshold(nms_iou_threshold),
      _score_threshold(score_threshold) {}

bool BlfAdapter::detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) {
  const std::vector<detector::BlfCNNDetector::Detection> detections =
      _model.get().detect(image, _coarse_score_threshold, _nms_iou_threshold);
  // Cleared only after the model has returned, so an exception from it leaves the caller's list as
  // it was.
  objects.clear();
  for (const detector::BlfCNNDetector::Detection& detection : detections) {
    // Applied after suppression to scores already above the coarse threshold, so a value below
    // that one brings no further faces.
    if (!(detection.score >= _score_threshold)) continue;
    VudObject object(detection.rect);
    object.score = detection.score;
    const auto& p = detection.points;
    object.points = {p[0], p[1], p[2], p[3], p[5], p[4], cv::Point2f(), cv::Point2f()};
    objects.push_back(object);
  }
  return true;
}

std::vector<detector::FaceDetector::Object> BlfAdapter::detect(
    const imaget::ImageT::Ptr& image, DetectParams params,
    const cv::Mat_<unsigned char>& /*mask*/) {
  RASSERT_NOEXPR(image != nullptr, 0x78447771);
  return detector::utils::detect_turned(*this, image, params, true, 0xdd59282d);
}

}  // namespace vud
