/*
 * Finds faces with up to three network parts and merges their results. cachedLoad opens a part's
 * file through a keyed stream, and the constructor reads two networks from it and builds the table
 * of prior boxes that their outputs are decoded against. For each network, detect_one letterboxes
 * the image, runs the network, lets generateBBox turn its output into boxes and maps those to
 * image pixels. detect merges the candidates of one part; UldAdapter then picks parts by the
 * smallest face wanted, merges across them and applies the final score threshold. Decoding works
 * only while the priors keep the order of the network's output.
 */
#include "detector/uld_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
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

namespace model_keys = vud::modules::model_keys;

// These scale the raw offsets in generateBBox. An offset of 1 shifts the centre by a tenth of the
// prior's size, and a size value of 1 multiplies the size by exp(0.2), about 1.22.
constexpr float kCenterVariance = 0.1f;
constexpr float kSizeVariance = 0.2f;
constexpr int kLevels = 4;
constexpr int kValuesPerPrior = 6;

// The prior sizes of each pyramid level, in input pixels.
const std::vector<float> kMinBoxes[kLevels] = {{10, 16, 24}, {32, 48}, {64, 96}, {128, 192, 256}};

// The rows of the prior tables, one per input width the networks come in.
struct PriorTable {
  int input_width;
  float image_width;
  float image_height;
  // Cells per level for steps of 8, 16, 32 and 64 pixels, rounded up where the side does not
  // divide: 240 / 32 = 7.5 gives 8 rows.
  float map_widths[kLevels];
  float map_heights[kLevels];
};
// Cells times sizes gives the prior count. For 320 x 240: 1200 x 3 + 300 x 2 + 80 x 2 + 20 x 3 =
// 4420.
const PriorTable kTables[] = {
    {320, 320, 240, {40, 20, 10, 5}, {30, 15, 8, 4}},
    {640, 640, 480, {80, 40, 20, 10}, {60, 30, 15, 8}},
    {1280, 1280, 960, {160, 80, 40, 20}, {120, 60, 30, 15}},
};

// Null means a width without a table. The constructor turns that into a refusal before fillInfo
// dereferences the result.
const PriorTable* tableFor(uint64_t input_width) {
  for (const PriorTable& table : kTables)
    if (static_cast<uint64_t>(table.input_width) == input_width) return &table;
  return nullptr;
}

// The accepted names; getEncriptionKey refuses others before it searches the key table.
const char* const kKeyNames[] = {"uld-part1", "uld-part2", "uld-part3"};

// NaN goes to 0, so that a broken network output never reaches an integer
// conversion.
float clip01(float value) { return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f; }

// Channels, rows, columns, as in 3x240x320.
std::string sizeText(const vud::cnn::Size& size) {
  return std::to_string(size.channels) + "x" + std::to_string(size.rows) + "x" +
         std::to_string(size.cols);
}

}  // namespace

// The key name counts as well as the path, since the same file read under another key would give
// other bytes.
bool UldCNNDetector::CachedLoadParams::operator==(const CachedLoadParams& other) const {
  return model_path == other.model_path && key_name == other.key_name &&
         vud::cnn::utils::sameLoadSettings(params, other.params) &&
         vud::cnn::utils::sameLoadId(params, other.params);
}

std::shared_ptr<UldCNNDetector> UldCNNDetector::cachedLoad(const CachedLoadParams& params) {
  // The variant text is appended to the path as it stands, so it has to bring any separator or
  // extension itself.
  const std::string file_name = params.model_path + params.params.variant_text;
  std::ifstream file(file_name, std::ios::in | std::ios::binary);
  RASSERT_FILE(file.is_open() && file.good(), 0xbca0be1d, file_name, "");
  uint64_t key_length = 0;
  const unsigned char* key = nullptr;
  getEncriptionKey(params.key_name, key_length, key);
  // The key block exists here, so the keyed stream is always made.
  vud::utils::binaryio::bifstream stream(file, key_length, key);
  // The constructor does its reading here, while the file and the keyed stream still exist.
  return std::make_shared<UldCNNDetector>(stream, params.params);
}

void UldCNNDetector::getEncriptionKey(const std::string& key_name, uint64_t& key_length,
                                      const unsigned char*& key) {
  // An unknown name and a known name without a block share one error code; only the second carries
  // a message.
  RASSERT_NOEXPR(
      std::find(std::begin(kKeyNames), std::end(kKeyNames), key_name) != std::end(kKeyNames),
      0x7683120c);
  const unsigned char* block = model_keys::findBlock(key_name);
  RASSERT_MSG(block != nullptr, 0x7683120c, "no key block '" + key_name + "' is loaded");
  key_length = model_keys::kBlockSize;
  // Hands out the table's own memory, not a copy.
  key = block;
}

UldCNNDetector::UldCNNDetector(vud::utils::binaryio::bifstream& stream,
                               const vud::cnn::LoadCNNParams& params) {
  // Both networks come from one stream, so the order of these two calls decides which is which:
  // the second starts where the first stopped.
  _face_net = vud::cnn::loadCNN(stream, params);
  _mask_net = vud::cnn::loadCNN(stream, params);
  _input_size = _face_net->input_size();
  // detect_one fills three channels per pixel, and the decoder reads six
  // values per prior, from buffers of these declared sizes.
  RASSERT_MSG(_input_size.channels == 3 && tableFor(_input_size.cols) != nullptr, 0,
              "ULD face network input " + sizeText(_input_size) +
                  ": 3 channels of width 320, 640 or 1280 wanted");
  // detect_one sizes its input buffer from _input_size for either network, so a different mask
  // input would not fit.
  RASSERT_MSG(_mask_net->input_size() == _input_size, 0,
              "ULD mask network input " + sizeText(_mask_net->input_size()) +
                  " differs from the face network's " + sizeText(_input_size));
  // Has to follow the width check, because it dereferences the table, and precede the count, which
  // needs the priors.
  fillInfo();
  // 4420 priors at width 320 make 26520 values. A smaller output would let generateBBox read past
  // its end.
  const uint64_t wanted = kValuesPerPrior * _priors.size();
  for (const auto& [name, network] :
       {std::pair<const char*, const vud::cnn::Module*>{"face", _face_net.get()},
        {"mask", _mask_net.get()}}) {
    RASSERT_MSG(network->output_size().total() == wanted, 0,
                std::string("ULD ") + name + " network output holds " +
                    std::to_string(network->output_size().total()) + " values, 6 for each of " +
                    std::to_string(_priors.size()) + " priors are " + std::to_string(wanted));
  }
}

void UldCNNDetector::fillInfo() {
  _input_width = static_cast<int32_t>(_input_size.cols);
  _input_height = static_cast<int32_t>(_input_size.rows);
  const PriorTable& table = *tableFor(_input_size.cols);
  const auto width = static_cast<float>(_input_width);
  const auto height = static_cast<float>(_input_height);
  _priors.clear();
  for (int k = 0; k < kLevels; ++k) {
    // Works out as the number of cells across the input: 320 / (320 / 40) = 40, so column 0 has
    // its centre at 0.5 / 40 = 0.0125, which is pixel 4.
    const float scale_x = width / (table.image_width / table.map_widths[k]);
    const float scale_y = height / (table.image_height / table.map_heights[k]);
    const auto map_rows = static_cast<int>(table.map_heights[k]);
    const auto map_cols = static_cast<int>(table.map_widths[k]);
    // Level, row, column, then size: generateBBox pairs prior p with the p-th group of six values,
    // so changing this nesting would attach offsets to the wrong boxes. The clip matters for large
    // sizes: 256 on a height of 240 becomes 1.
    for (int j = 0; j < map_rows; ++j)
      for (int i = 0; i < map_cols; ++i)
        for (float size : kMinBoxes[k])
          _priors.push_back({clip01((static_cast<float>(i) + 0.5f) / scale_x),
                             clip01((static_cast<float>(j) + 0.5f) / scale_y), clip01(size / width),
                             clip01(size / height)});
  }
}

void UldCNNDetector::generateBBox(std::vector<utils::FaceInfo>& faces, float threshold,
                                  const float* output) const {
  for (size_t p = 0; p < _priors.size(); ++p) {
    const float* values = output + kValuesPerPrior * p;
    // Written as a negation so that a NaN score is skipped too.
    if (!(values[1] > threshold)) continue;
    const Prior& prior = _priors[p];
    // Offsets are relative to the prior. With centre 0.5, width 0.1 and an offset of 1 the new
    // centre is 0.5 + 1 x 0.1 x 0.1 = 0.51; a size value of 0 keeps the prior's width.
    const float cx = prior[0] + values[2] * kCenterVariance * prior[2];
    const float cy = prior[1] + values[3] * kCenterVariance * prior[3];
    const float w = std::exp(values[4] * kSizeVariance) * prior[2];
    const float h = std::exp(values[5] * kSizeVariance) * prior[3];
    utils::FaceInfo face;
    // Corners are clipped separately, so a box reaching over the input's edge is cut there, not
    // moved.
    face.box.x1 = clip01(cx - w / 2);
    face.box.y1 = clip01(cy - h / 2);
    face.box.x2 = clip01(cx + w / 2);
    face.box.y2 = clip01(cy + h / 2);
    face.score = clip01(values[1]);
    faces.push_back(face);
  }
}

std::vector<utils::FaceInfo> UldCNNDetector::detect_one(const imaget::ImageT::Ptr& image,
                                                        const vud::cnn::Module& network,
                                                        float coarse_score_threshold) const {
  RASSERT_NOEXPR(image != nullptr, 0x75ac89a9);
  cv::Mat bgr;
  // Grey pictures are spread over three equal channels, because the networks take three.
  if (image->colored)
    bgr = image->getBGRorGray();
  else
    cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
  RASSERT_NOEXPR(bgr.type() == CV_8UC3, 0x2dbeec93);

  // Letterbox, red-green-blue, (pixel - 127) / 128: exact in floats either
  // way round, so one conversion does both steps.
  const utils::ResizedImage fitted =
      utils::resizeWithAspectRatio(bgr, cv::Size(_input_width, _input_height), 0);
  // A picture that leaves no row or column in the input holds no face.
  if (fitted.image.empty()) return {};
  cv::Mat rgb;
  cv::cvtColor(fitted.image, rgb, cv::COLOR_BGR2RGB);

  std::vector<utils::FaceInfo> faces;
  {
    // Held through the decoding as well: input and output draw on the shared pool, and
    // generateBBox still reads the output. Both are destroyed before the lock is released, as they
    // were declared after it.
    std::lock_guard<std::mutex> lock(_pool_mutex);
    vud::cnn::Data input;
    input.resize(_input_size, &_pool);
    // A view on the input's own memory. convertTo keeps that memory only because size and type
    // already match; with a mismatch it would allocate anew and leave the network's input
    // unfilled.
    cv::Mat tensor(_input_height, _input_width, CV_32FC3, input.ptr());
    // Value 127 becomes 0, 255 becomes 1 and 0 becomes -0.9921875.
    rgb.convertTo(tensor, CV_32F, 1.0 / 128, -127.0 / 128);
    vud::cnn::Data output;
    network.forward(input, output, &_pool);
    generateBBox(faces, coarse_score_threshold, output.ptr());
  }

  // From fractions of the letterboxed input to the image's pixels.
  const auto width = static_cast<float>(_input_width);
  const auto height = static_cast<float>(_input_height);
  // The part of the input that the picture covers, as fractions. Content 240 wide starting at 40
  // in a 320 input gives left = 0.125 and width 0.75, so x = 0.5 on a 640-pixel image maps to
  // 0.375 / 0.75 x 640 = 320.
  const float left = fitted.placement.x / width;
  const float top = fitted.placement.y / height;
  const float content_width = fitted.placement.width / width;
  const float content_height = fitted.placement.height / height;
  const auto cols = static_cast<float>(image->cols);
  const auto rows = static_cast<float>(image->rows);
  for (utils::FaceInfo& face : faces) {
    // An edge lying in the letterbox border comes out below 0 or beyond the image size; it is not
    // clipped again.
    face.box.x1 = (face.box.x1 - left) / content_width * cols;
    face.box.x2 = (face.box.x2 - left) / content_width * cols;
    face.box.y1 = (face.box.y1 - top) / content_height * rows;
    face.box.y2 = (face.box.y2 - top) / content_height * rows;
  }
  return faces;
}

std::vector<utils::FaceInfo> UldCNNDetector::detect(const imaget::ImageT::Ptr& image,
                                                    float coarse_score_threshold,
                                                    float nms_iou_threshold, float score_threshold,
                                                    float mask_score_threshold) const {
  std::vector<utils::FaceInfo> candidates;
  // The final threshold acts only as a switch here: at 1 or more the network is not run.
  // Candidates are filtered by the coarse threshold alone.
  if (score_threshold < 1) candidates = detect_one(image, *_face_net, coarse_score_threshold);
  if (mask_score_threshold < 1) {
    const std::vector<utils::FaceInfo> masked =
        detect_one(image, *_mask_net, coarse_score_threshold);
    candidates.insert(candidates.end(), masked.begin(), masked.end());
  }
  std::vector<utils::FaceInfo> faces;
  // Type 2 blends, whatever merge type the adapter uses between parts.
  utils::NMS(candidates, faces, nms_iou_threshold, 2);
  return faces;
}

}  // namespace detector

// The mask threshold stands before the score threshold here, while UldCNNDetector::detect takes
// them the other way round. Both are floats, so the compiler would not notice a swap.
UldAdapter::UldAdapter(const std::tuple<std::string, std::string, std::string>& model_paths,
                       const std::tuple<std::string, std::string, std::string>& key_names,
                       const vud::cnn::LoadCNNParams& params, float coarse_score_threshold,
                       float nms_iou_threshold, float mask_score_threshold, float score_threshold,
                       float min_size, bool use_old_type_nms)
    : _part1({std::get<0>(model_paths), std::get<0>(key_names), params}),
      _part2({std::get<1>(model_paths), std::get<1>(key_names), params}),
      _part3({std::get<2>(model_paths), std::get<2>(key_names), params}),
      _min_face_size(min_size),
      _nms_iou_threshold(nms_iou_threshold),
      _coarse_score_threshold(coarse_score_threshold),
      _mask_score_threshold(mask_score_threshold),
      _score_threshold(score_threshold),
      _nms_type(use_old_type_nms ? 2 : 1) {}

bool UldAdapter::detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) {
  // Before the image's width is read for a fractional minimum size.
  RASSERT_NOEXPR(image != nullptr, 0x75ac89a9);
  // A value of 0.1 on an image 1000 pixels wide means 100 pixels, which runs parts 1 and 2.
  // Exactly 1 still counts as a fraction, the full width.
  const float min_face =
      _min_face_size <= 1 ? _min_face_size * static_cast<float>(image->cols) : _min_face_size;
  constexpr float kPart2Below = 120;  // pixels, inclusive
  constexpr float kPart3Below = 60;
  std::vector<detector::utils::FaceInfo> joined;
  // A null entry marks a part that is not needed. As 60 lies below 120, part 3 never runs without
  // part 2.
  for (const Part* part : {&_part1, min_face <= kPart2Below ? &_part2 : nullptr,
                           min_face <= kPart3Below ? &_part3 : nullptr}) {
    if (part == nullptr) continue;
    const std::vector<detector::utils::FaceInfo> faces =
        part->get().detect(image, _coarse_score_threshold, _nms_iou_threshold, _score_threshold,
                           _mask_score_threshold);
    joined.insert(joined.end(), faces.begin(), faces.end());
  }
  std::vector<detector::utils::FaceInfo> merged;
  // Each part has merged only its own faces, so one face found by several parts is still listed
  // several times until this second merge.
  detector::utils::NMS(joined, merged, _nms_iou_threshold, _nms_type);

  // Emptied only after detection, so a refusal in a part leaves the caller's list as it was.
  objects.clear();
  for (const detector::utils::FaceInfo& face : merged) {
    // The score threshold is applied to the merged faces; a NaN score fails the comparison and is
    // dropped.
    if (!(face.score >= _score_threshold)) continue;
    VudObject object;
    // The conversions cut towards zero, and the width comes from the unrounded edges: 10.7 to 20.2
    // gives x = 10 and width 9.
    object.rect = cv::Rect(static_cast<int>(face.box.x1), static_cast<int>(face.box.y1),
                           static_cast<int>(face.box.x2 - face.box.x1),
                           static_cast<int>(face.box.y2 - face.box.y1));
    object.score = face.score;
    objects.push_back(object);
  }
  return true;
}

std::vector<detector::FaceDetector::Object> UldAdapter::detect(
    const imaget::ImageT::Ptr& image, DetectParams params,
    const cv::Mat_<unsigned char>& /*mask*/) {
  // Checked with the same code as in the other overload, before the image is handed on for
  // turning.
  RASSERT_NOEXPR(image != nullptr, 0x75ac89a9);
  return detector::utils::detect_turned(*this, image, params, false, 0x5f84a541);
}

}  // namespace vud
