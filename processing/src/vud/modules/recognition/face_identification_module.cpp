/*
 * Computes a unit-length face template for every object of a picture, or for the picture as a
 * whole. The call operator runs the base class once per object and passes the position through
 * "objects@current_id", which preprocess reads to choose the crop and postprocess reads to choose
 * where the template goes. That key must therefore stay in place for the whole run, and it is
 * erased on success and failure alike. The network's own shapes decide the input size, the number
 * of planes and the template length.
 */
#include "vud/modules/recognition/face_identification_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// Error code of the sample type refusal; callers can tell that failure by it, so it has to stay
// stable.
constexpr std::uint32_t kSampleType = 0x11113333;

// A box value as a pixel position: truncated toward zero (saturating, so a
// wild fraction cannot overflow), then clamped to [0, side].
int boxPixel(double fraction, int side) {
  const double v = static_cast<double>(side) * fraction;
  // Written as a negated comparison so that NaN also ends up at 0. Both range tests precede the
  // cast, because converting an out-of-range double to int is undefined.
  if (!(v > 0)) return 0;
  // The result is an edge, not a pixel index, so side itself is allowed: a box ending at 1.0
  // reaches the last pixel.
  if (v >= side) return side;
  return static_cast<int>(v);
}

}  // namespace

FaceIdentificationModule::FaceIdentificationModule(const Context& settings)
    : LegacyInferenceModule<FaceIdentificationModule>(settings) {}

FaceIdentificationModule::~FaceIdentificationModule() = default;

void FaceIdentificationModule::operator()(Context& data) {
  if (!data.contains("objects")) {
    LegacyInferenceModule<FaceIdentificationModule>::operator()(data);
    return;
  }
  // The count is read anew before every object: a run gives the data back.
  try {
    // An empty "objects" means no runs at all, unlike a missing one, which means the whole
    // picture.
    for (std::size_t i = 0; i < data["objects"].size(); ++i) {
      data["objects@current_id"] = static_cast<std::int32_t>(i);
      LegacyInferenceModule<FaceIdentificationModule>::operator()(data);
    }
  } catch (...) {
    if (data.isObject()) data.erase("objects@current_id");
    throw;
  }
  data.erase("objects@current_id");
}

void FaceIdentificationModule::preprocess(Context& work) {
  cv::Mat img = vud::data::bsmToCvMat(work["image"], true);
  const auto& shape = server().getInputShapes().at(0);
  // Besides protecting the indexing, positive sizes guarantee that an empty crop differs from the
  // network's size and so reaches the resize that rejects it.
  if (shape.size() != 4 || shape[1] <= 0 || shape[2] <= 0 || shape[3] <= 0) {
    throw std::runtime_error("the face identification network's input is not [1, C, H, W] of known sizes");
  }
  const int c = static_cast<int>(shape[1]);
  const int h = static_cast<int>(shape[2]);
  const int w = static_cast<int>(shape[3]);

  // Crop: the aligned face, the box, or (without objects) the whole picture.
  if (work.contains("objects")) {
    const auto k = work["objects@current_id"].get<std::int32_t>();
    const Context& object = static_cast<const Context&>(work["objects"]).at(static_cast<long>(k));
    if (object.contains("keypoints")) {
      // The longer side sets the crop scale: a network input of 48 x 40 asks for 48.
      const auto m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(object.at("keypoints"), img, std::max(h, w));
      cv::Mat aligned;
      vud::utils::recognizer_utils::warpAffine(img, aligned, m, cv::Size(w, h));
      img = aligned;
    } else {
      const Context& box = object.at("bbox");
      const int x1 = boxPixel(box.at(0L).get<double>(), img.cols);
      const int y1 = boxPixel(box.at(1L).get<double>(), img.rows);
      const int x2 = boxPixel(box.at(2L).get<double>(), img.cols);
      const int y2 = boxPixel(box.at(3L).get<double>(), img.rows);
      // For 640 x 480, the box (-0.1, 0.2, 0.5, 1.3) gives edges 0, 96, 320, 480 and so a 320 x
      // 384 crop at (0, 96). Minimum and absolute difference make the corner order irrelevant.
      img = img(cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)));
    }
  }
  if (img.depth() != CV_8U && img.depth() != CV_32F) {
    vud::utils::rassert::failMessage("only 8U and 32F image types are suported", kSampleType);
  }
  // An empty crop fails here, in the image library.
  if (img.cols != w || img.rows != h) {
    cv::Mat resized;
    cv::resize(img, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    img = resized;
  }

  if (img.channels() == 1) cv::cvtColor(img, img, cv::COLOR_GRAY2BGR);
  // The planes below are read from the picture's channels: too few would be
  // read past the pixels.
  if (img.channels() < c) {
    throw std::runtime_error("the face identification network takes " + std::to_string(c) +
                             " channels, the picture has " + std::to_string(img.channels()));
  }
  // No scale factor is given, so samples keep their 0 to 255 range; float pictures pass with their
  // values unchanged. From here on the rows can be read as floats.
  if (img.depth() == CV_8U) img.convertTo(img, CV_32F);

  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  void* block = std::malloc(static_cast<std::size_t>(c) * plane * sizeof(float));
  if (block == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> input(static_cast<unsigned char*>(block), std::free);
  auto* out = static_cast<float*>(block);
  const int channels = img.channels();
  for (int j = 0; j < c; ++j) {
    float* dst = out + static_cast<std::size_t>(j) * plane;
    for (int y = 0; y < h; ++y) {
      const float* row = img.ptr<float>(y);
      // The step is the picture's channel count, not the network's: with four picture channels,
      // plane 1 of pixel 2 is at 2 * 4 + 1 = 9, and channels beyond c are ignored.
      for (int x = 0; x < w; ++x) *dst++ = row[x * channels + j];
    }
  }
  work["objects@input"][0L]["input_ptr"] = std::move(input);
}

std::vector<float> FaceIdentificationModule::getOutputData(const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  if (shape.size() < 2) {
    throw std::runtime_error("the face identification network's output has no second size");
  }
  std::int64_t values = 1;
  for (std::int64_t d : shape) values *= d;
  const std::int64_t length = shape[1];
  if (length < 0 || length > values) {
    throw std::runtime_error("the face identification network gives " + std::to_string(values) +
                             " values, fewer than its length " + std::to_string(length));
  }
  const auto* first = reinterpret_cast<const float*>(output.get());
  std::vector<float> t(first, first + length);
  float squares = 0.f;
  for (float v : t) squares += v * v;
  // Values 3 and 4 have squares 25 and become 0.6 and 0.8. An all-zero output skips the scaling,
  // which would otherwise turn it into NaN.
  if (squares > 0.f) {
    const float scale = 1.f / std::sqrt(squares);
    for (float& v : t) v *= scale;
  }
  return t;
}

void FaceIdentificationModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  // Must come before "objects" is touched: if this throws on a whole picture, no empty "objects"
  // is left in the data.
  std::vector<float> t = getOutputData(output);
  // Taken before the vector is moved away below.
  const auto size = static_cast<std::int64_t>(t.size());
  Context& objects = work["objects"];
  // An empty list never gets this far, since the call operator makes no run for it, so size 0
  // means the member was absent.
  if (objects.size() == 0) {
    // The whole picture was the face: it becomes the only object.
    Context face;
    face["id"] = std::int64_t{0};
    face["class"] = "face";
    face["template_size"] = size;
    face["template"] = std::move(t);
    objects = Context({});
    objects.push_back(std::move(face));
    return;
  }
  Context& object = objects[static_cast<long>(work["objects@current_id"].get<std::int32_t>())];
  object["template_size"] = size;
  object["template"] = std::move(t);
}

}  // namespace vud::modules
