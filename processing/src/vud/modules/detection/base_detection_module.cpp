#include "vud/modules/detection/base_detection_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules::BaseDetection {

using vud::data::context::v2::Context;
using vud::inference::ElementDataType;

DetectionSettings readSettings(const Context& config) {
  DetectionSettings s;
  s.iouThreshold = config.get<double>("iou_threshold", 0.5);
  s.confidenceThreshold = config.get<double>("confidence_threshold", 0.5);
  s.rawOutput = config.get<bool>("raw_output", false);
  s.bgrToRgb = config.get<bool>("bgr_to_rgb", false);
  return s;
}

namespace {

// The letterboxed tensor of an 8-bit BGR picture: `resized` at (`left`,
// `top`) on grey 114, channels in the network's order, each value scaled
// by 1/255 as a float multiplication, as OpenCV's conversion does it.
void writeLetterboxTensor(const cv::Mat& resized, int top, int left, bool swapRedBlue, int height,
                          int width, float* tensor) {
  constexpr float kFactor = 1.0F / 255.0F;
  const float grey = 114.0F * kFactor;
  float table[256];
  for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(v) * kFactor;
  const std::size_t plane = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  float* planes[3] = {tensor, tensor + plane, tensor + 2 * plane};
  // Plane c takes the picture's channel source[c].
  const int source[3] = {swapRedBlue ? 2 : 0, 1, swapRedBlue ? 0 : 2};
  const int right = left + resized.cols;
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    const int r = y - top;
    if (r < 0 || r >= resized.rows) {
      for (float* p : planes) std::fill(p + row, p + row + width, grey);
      continue;
    }
    const unsigned char* pixel = resized.ptr<unsigned char>(r);
    float* out[3] = {planes[0] + row, planes[1] + row, planes[2] + row};
    for (float* p : out) {
      std::fill(p, p + left, grey);
      std::fill(p + right, p + width, grey);
    }
    for (int x = left; x < right; ++x, pixel += 3) {
      out[0][x] = table[pixel[source[0]]];
      out[1][x] = table[pixel[source[1]]];
      out[2][x] = table[pixel[source[2]]];
    }
  }
}

}  // namespace

void prepareItem(const DetectionSettings& settings, vud::inference::ProcessingServer& server, Context& data,
                 Context& processed) {
  // Read in place: the frame's pixels are shared with other readers, so the
  // steps below write only into buffers of their own (see the check after
  // the resize).
  const cv::Mat source = vud::data::bsmToCvMat(data.at("image"), false);
  cv::Mat picture = source;
  if (picture.depth() != CV_8U && picture.depth() != CV_32F) {
    vud::utils::rassert::failMessage("only 8U and 32F image types are suported", 0x11113333);
  }
  const auto& shape = server.getInputShapes().at(0);
  const ElementDataType type = server.getInputTypes().at(0);
  int tensorType = 0;
  if (type == ElementDataType::FLOAT32) {
    tensorType = CV_32F;
  } else if (type == ElementDataType::INT8) {
    tensorType = CV_8U;
  } else {
    throw vud::utils::rassert::Error(0x261817F5, "unsupported input type");
  }
  if (shape.size() != 4) throw std::runtime_error("detector networks take a [batch, C, H, W] input");
  const int channels = static_cast<int>(shape[1]);
  const int height = static_cast<int>(shape[2]);
  const int width = static_cast<int>(shape[3]);

  const double scale = std::min({static_cast<double>(height) / picture.rows,
                                 static_cast<double>(width) / picture.cols, 1.75});
  const int resizedWidth = static_cast<int>(std::round(picture.cols * scale));
  const int resizedHeight = static_cast<int>(std::round(picture.rows * scale));
  const float dw = static_cast<float>(width - resizedWidth) * 0.5F;
  const float dh = static_cast<float>(height - resizedHeight) * 0.5F;
  const int left = static_cast<int>(std::round(dw - 0.1F));
  const int right = static_cast<int>(std::round(dw + 0.1F));
  const int top = static_cast<int>(std::round(dh - 0.1F));
  const int bottom = static_cast<int>(std::round(dh + 0.1F));
  const bool swapRedBlue = settings.forceBgrToRgb || settings.bgrToRgb;

  const int dims[] = {1, channels, height, width};
  cv::Mat tensor;
  if (source.type() == CV_8UC3 && tensorType == CV_32F && channels == 3) {
    // The usual case in one pass over the tensor: the grey border, the
    // colour order and the scaling are written straight into the planes.
    // The per-thread buffer spares a frame-sized allocation per item.
    thread_local cv::Mat resized;
    cv::resize(source, resized, cv::Size(resizedWidth, resizedHeight), 0, 0, cv::INTER_LINEAR);
    tensor.create(4, dims, CV_32F);
    writeLetterboxTensor(resized, top, left, swapRedBlue, height, width,
                         reinterpret_cast<float*>(tensor.data));
  } else {
    cv::resize(picture, picture, cv::Size(resizedWidth, resizedHeight), 0, 0, cv::INTER_LINEAR);
    // A picture of the network's own size is still the frame itself.
    if (picture.data == source.data) picture = source.clone();
    cv::copyMakeBorder(picture, picture, top, bottom, left, right, cv::BORDER_CONSTANT,
                       cv::Scalar(114, 114, 114, 0));
    if (picture.channels() == 1) cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
    if (swapRedBlue) cv::cvtColor(picture, picture, cv::COLOR_BGR2RGB);
    if (picture.depth() == CV_8U) {
      const float factor = tensorType == CV_32F ? 1.0F / 255.0F : 127.0F / 255.0F;
      picture.convertTo(picture, tensorType, factor);
    }
    // Planes left unfilled or of another element size would hand the
    // network stale or misread bytes.
    if (picture.channels() != channels) {
      throw std::runtime_error("the picture has " + std::to_string(picture.channels()) +
                               " channels, the detector network takes " + std::to_string(channels));
    }
    if (picture.depth() != tensorType) {
      throw std::runtime_error("a float picture does not fit the detector network's 8-bit input");
    }
    tensor.create(4, dims, tensorType);
    std::vector<cv::Mat> planes;
    for (int j = 0; j < channels; ++j) {
      planes.emplace_back(picture.rows, picture.cols, tensorType, tensor.data + j * tensor.step[1]);
    }
    cv::split(picture, planes);
  }
  processed["img_blob"] = tensor;
  processed["resize_offset"] = std::tuple<int, int, double>(left, top, 1.0 / scale);
  Context imageShape = data.at("image").at("shape");
  processed["image_shape"] = std::move(imageShape);
}

const unsigned char* tensorData(Context& processed) { return processed["img_blob"].as<cv::Mat>().data; }

std::vector<std::vector<float>> outputRows(const std::vector<vud::inference::Shape>& shapes,
                                           const std::vector<ElementDataType>& types,
                                           const std::shared_ptr<unsigned char>& output, std::size_t index) {
  const auto& shape = shapes.at(0);
  const long rows = shape.at(1);
  const long columns = shape.at(2);
  if (columns != 6 && columns != 7 && columns != 21 && columns != 74 && columns != 85) {
    vud::utils::rassert::failMessage("unsupported output shape", 0x7B64809C);
  }
  if (types.at(0) != ElementDataType::FLOAT32) throw vud::utils::rassert::Error(0xED26CA12, "unsupported output type");
  const float* block = reinterpret_cast<const float*>(output.get()) + index * static_cast<std::size_t>(rows * columns);
  std::vector<std::vector<float>> result(static_cast<std::size_t>(rows));
  for (long r = 0; r < rows; ++r) result[r].assign(block + r * columns, block + (r + 1) * columns);
  return result;
}

namespace {

using Box = std::array<float, 4>;

float boxArea(const Box& b) { return std::max((b[2] - b[0]) * (b[3] - b[1]), 0.0F); }

float boxIou(const Box& a, const Box& b) {
  Box inter{0, 0, 0, 0};
  if (a[0] < a[2] && a[1] < a[3] && b[0] < b[2] && b[1] < b[3]) {
    const Box i{std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])};
    if (i[2] > i[0] && i[1] < i[3]) inter = i;
  }
  const float overlap = boxArea(inter);
  return overlap / (boxArea(a) - overlap + boxArea(b));
}

}  // namespace

Context decodeRows(const DetectionSettings& settings, const std::string& className,
                   const std::vector<std::vector<float>>& rows, const Context& processed) {
  std::vector<Box> boxes;
  std::vector<float> scores;
  std::vector<int> classes;
  boxes.reserve(rows.size());
  scores.reserve(rows.size());
  classes.reserve(rows.size());
  const auto add = [&](float cx, float cy, float w, float h, float score, int id) {
    if (static_cast<double>(score) < settings.confidenceThreshold) return;
    boxes.push_back({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2});
    scores.push_back(score);
    classes.push_back(id);
  };
  const std::map<std::string, int>& mapping =
      settings.classMapping.empty() ? defaultClassMapping() : settings.classMapping;
  std::set<int> selected;
  std::map<int, std::string> names;
  for (const std::string& name : settings.requestedClasses) {
    const auto found = mapping.find(name);
    if (found == mapping.end()) continue;
    selected.insert(found->second);
    names[found->second] = name;
  }
  if (!rows.empty()) {
    const std::size_t length = rows[0].size();
    if (length == 6) {
      for (const auto& r : rows) add(r[0], r[1], r[2], r[3], r[4], -1);
    } else if (length == 7) {
      for (const auto& r : rows) {
        const int best = r[6] > r[5] ? 1 : 0;
        add(r[0], r[1], r[2], r[3], r[4] * r[5 + best], best);
      }
    } else if (rows.size() == 84) {
      for (std::size_t col = 0; col < length; ++col) {
        for (int c : selected) {
          // Ids from the user's mapping past the class rows are skipped.
          if (c < 0 || 4 + c >= 84) continue;
          add(rows[0][col], rows[1][col], rows[2][col], rows[3][col], rows[4 + c][col], c);
        }
      }
    } else {
      for (const auto& r : rows) {
        for (int c : selected) {
          if (c < 0 || static_cast<std::size_t>(5 + c) >= r.size()) continue;
          add(r[0], r[1], r[2], r[3], r[4] * r[5 + c], c);
        }
      }
    }
  }

  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > 0) ranked.push_back(i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  const float iouThreshold = static_cast<float>(settings.iouThreshold);
  std::vector<std::size_t> kept;
  for (std::size_t candidate : ranked) {
    bool drop = false;
    for (std::size_t k : kept) {
      if (classes[k] != classes[candidate]) continue;
      const float iou = boxIou(boxes[candidate], boxes[k]);
      if (std::isnan(iou) || iou > iouThreshold) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(candidate);
  }

  const auto& offset = processed.at("resize_offset").as<std::tuple<int, int, double>>();
  const double left = std::get<0>(offset);
  const double top = std::get<1>(offset);
  const double r = std::get<2>(offset);
  const auto& imageShape = processed.at("image_shape");
  const double height = static_cast<double>(imageShape[0].get<long>());
  const double width = static_cast<double>(imageShape[1].get<long>());
  Context result;
  result.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t k = kept[i];
    Context entry;
    entry["id"] = static_cast<long>(i);
    const auto name = names.find(classes[k]);
    entry["class"] = classes[k] != -1 && name != names.end() ? name->second : className;
    entry["confidence"] = static_cast<double>(scores[k]);
    entry["score"] = static_cast<double>(scores[k]);
    Box b = boxes[k];
    b[0] = static_cast<float>((b[0] * r - left * r) / width);
    b[2] = static_cast<float>((b[2] * r - left * r) / width);
    b[1] = static_cast<float>((b[1] * r - top * r) / height);
    b[3] = static_cast<float>((b[3] * r - top * r) / height);
    Context bbox;
    for (float v : b) bbox.push_back(static_cast<double>(std::max(std::min(v, 1.0F), 0.0F)));
    entry["bbox"] = std::move(bbox);
    result.push_back(std::move(entry));
  }
  return result;
}

void storeResult(const DetectionSettings& settings, const std::string& className,
                 const std::shared_ptr<unsigned char>& output, Context& data, Context& processed,
                 std::int64_t index) {
  const auto& shapes = processed.at("output_shapes").as<std::vector<vud::inference::Shape>>();
  const auto& types = processed.at("output_types").as<std::vector<ElementDataType>>();
  auto rows = outputRows(shapes, types, output, static_cast<std::size_t>(index));
  if (settings.rawOutput) {
    data["body_boxes"] = std::move(rows);
  } else {
    data["objects"] = decodeRows(settings, className, rows, processed);
  }
}

const std::map<std::string, int>& defaultClassMapping() {
  static const std::map<std::string, int> mapping = [] {
    const char* names[] = {
        "body", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic_light",
        "fire_hydrant", "stop_sign", "parking_meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
        "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella", "handbag", "tie", "suitcase", "frisbee",
        "skis", "snowboard", "sports_ball", "kite", "baseball_bat", "baseball_glove", "skateboard", "surfboard",
        "tennis_racket", "bottle", "wine_glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple",
        "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
        "potted_plant", "bed", "dining_table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard",
        "cell_phone", "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase",
        "scissors", "teddy bear", "hair_drier", "toothbrush"};
    std::map<std::string, int> table;
    for (int i = 0; i < 80; ++i) table.emplace(names[i], i);
    return table;
  }();
  return mapping;
}

}  // namespace vud::modules::BaseDetection
