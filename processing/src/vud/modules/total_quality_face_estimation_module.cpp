/*
 * Scores faces by running the network once per entry of "objects". operator() writes the entry's
 * index to "objects@current_id", and preprocess and postprocess read it back through currentId, so
 * the context carries the loop's state between them. preprocess cuts and resizes the face and
 * hands it to imageToInput, which stores a planar float buffer under "objects@input". After the
 * run postprocess takes the first value from getOutputData and writes it into the same entry.
 */
#include "vud/modules/total_quality_face_estimation_module.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace total_quality_impl {

constexpr std::uint32_t kDepthCode = 0x11113333;
constexpr std::uint32_t kBatchCode = 0xcb64809a;
constexpr std::uint32_t kNoBufferCode = 0x07656a9c;
constexpr std::uint32_t kNoObjectCode = 0x833a1c60;
// Planes a face crop has: grey frames are expanded to three.
constexpr std::int64_t kCropPlanes = 3;

// [C, rows, cols] floats, channel j in plane j; raw values, no reordering.
cv::Mat blobFromImage(cv::Mat& image, int channels) {
  // Grey is expanded before the plane count is checked, so a grey crop can feed a network of up to
  // three planes, all with equal values.
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  if (image.depth() == CV_8U) image.convertTo(image, CV_32F);
  if (image.channels() < channels) {
    throw std::runtime_error("the quality network takes " + std::to_string(channels) +
                             " planes, the face crop has " + std::to_string(image.channels()));
  }
  const int sizes[] = {channels, image.rows, image.cols};
  cv::Mat blob(3, sizes, CV_32F);
  for (int j = 0; j < channels; ++j) {
    // plane is a header over the blob's own memory with the size and type extractChannel needs, so
    // the channel is written straight into the blob.
    cv::Mat plane(image.rows, image.cols, CV_32F, blob.ptr<float>(j));
    cv::extractChannel(image, plane, j);
  }
  return blob;
}

// A missing index means entry 0.
int currentId(const Context& ctx) {
  const Context* id = ctx.findMember("objects@current_id");
  return id == nullptr ? 0 : id->get<int>();
}

}  // namespace total_quality_impl

TotalQualityFaceEstimationModule::TotalQualityFaceEstimationModule(const Context& config)
    : LegacyInferenceModule<TotalQualityFaceEstimationModule>(config) {
  // Sizes below 1 are refused here, so preprocess can use C, H and W for the crop and the byte
  // count without checking them again.
  const std::vector<std::int64_t>& shape = server().getInputShapes().at(0);
  if (shape.size() != 4 || shape[1] < 1 || shape[1] > total_quality_impl::kCropPlanes ||
      shape[2] < 1 || shape[3] < 1) {
    std::string dims;
    for (std::int64_t d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    throw std::runtime_error("the quality network's input [" + dims +
                             "] is no [1, C, H, W] with C from 1 to 3");
  }
}

void TotalQualityFaceEstimationModule::operator()(Context& ctx) {
  if (!ctx.contains("objects")) {
    LegacyInferenceModule::operator()(ctx);
    return;
  }
  // An empty list gives no pass: the network does not run and only the erase below is reached.
  for (int i = 0; static_cast<std::size_t>(i) < ctx["objects"].size(); ++i) {
    ctx["objects@current_id"] = i;
    LegacyInferenceModule::operator()(ctx);
  }
  ctx.erase("objects@current_id");
}

void TotalQualityFaceEstimationModule::preprocess(Context& ctx) {
  cv::Mat image = vud::data::bsmToCvMat(ctx.at("image"), true);
  const std::vector<std::int64_t>& shape = server().getInputShapes().at(0);
  const int channels = static_cast<int>(shape.at(1));
  const int height = static_cast<int>(shape.at(2));
  const int width = static_cast<int>(shape.at(3));
  if (ctx.contains("objects")) {
    const Context& object = ctx.at("objects").at(total_quality_impl::currentId(ctx));
    if (const Context* keypoints = object.findMember("keypoints"); keypoints != nullptr) {
      // The layout square has the longer side: a network of 112 rows and 96 columns gets a 112
      // square, whose right 16 columns fall outside the W x H output.
      const cv::Matx<float, 2, 3> m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(
          *keypoints, image, std::max(height, width));
      cv::Mat aligned;
      vud::utils::recognizer_utils::warpAffine(image, aligned, m, cv::Size(width, height));
      image = aligned;
    } else {
      const Context& b = object.at("bbox");
      const double box[4] = {b.at(0L).get<double>(), b.at(1L).get<double>(),
                             b.at(2L).get<double>(), b.at(3L).get<double>()};
      // Truncates, then limits to the frame. The upper limit is the size itself because it serves
      // as an exclusive edge: with 120 columns, 0.5 gives 60, 1.2 gives 120 and -0.1 gives 0.
      const auto at = [](double v, int hi) {
        return std::clamp(static_cast<int>(v), 0, hi);
      };
      const int x1 = at(box[0] * image.cols, image.cols), y1 = at(box[1] * image.rows, image.rows);
      const int x2 = at(box[2] * image.cols, image.cols), y2 = at(box[3] * image.rows, image.rows);
      // Corners given in swapped order are sorted, so the rectangle's width and height are never
      // negative.
      const int left = std::min(x1, x2), top = std::min(y1, y2);
      image = image(cv::Rect(left, top, std::max(x1, x2) - left, std::max(y1, y2) - top));
    }
  }
  // blobFromImage converts only 8U to float, so every other depth except 32F has to stop here.
  RASSERT_MSG(image.depth() == CV_8U || image.depth() == CV_32F, total_quality_impl::kDepthCode,
              "only 8U and 32F image types are suported");
  cv::resize(image, image, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  // The cast on the first factor makes the whole product 64-bit.
  imageToInput(image, ctx, static_cast<std::uint64_t>(channels) * height * width * sizeof(float),
               channels);
}

std::vector<float> TotalQualityFaceEstimationModule::getOutputData(
    const std::shared_ptr<unsigned char>& output) const {
  const auto session = const_cast<TotalQualityFaceEstimationModule*>(this)
                           ->server()
                           .legacyAccessToInferSession();
  const vud::inference::Shape& s = session->getOutputShapes().at(0);
  RASSERT_MSG(!s.empty() && s[0] == 1, total_quality_impl::kBatchCode,
              "batch output not supported yet");
  // Only the second dimension is counted: [1, 5] gives five floats. Refusing a count below 1 lets
  // postprocess read values[0].
  if (s.size() < 2 || s[1] < 1) throw std::runtime_error("the quality network gives no values");
  const auto* values = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(values, values + s[1]);
}

void TotalQualityFaceEstimationModule::postprocess(std::shared_ptr<unsigned char> output,
                                                   Context& ctx) {
  if (!output) RERROR(total_quality_impl::kNoBufferCode, "No buffer");
  // Read before the object is looked up, so a bad output shape throws while the object is still
  // untouched.
  const std::vector<float> values = getOutputData(output);
  // A frame without objects has no object to score: nothing is added to it.
  Context* objects = ctx.findMember("objects");
  Context* target = nullptr;
  if (objects != nullptr && objects->size() > 0) {
    target = &(*objects)[total_quality_impl::currentId(ctx)];
  }
  if (target == nullptr || !target->isObject() || !target->contains("class")) {
    RERROR(total_quality_impl::kNoObjectCode, "Please make sure you are passing a specific object.");
  }
  (*target)["quality"]["total_score"] = static_cast<double>(values[0]);
}

void imageToInput(cv::Mat& image, Context& ctx, std::uint64_t bytes, int channels) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  // The block has its owner before blobFromImage runs, so it is freed if that throws.
  std::shared_ptr<unsigned char> input(static_cast<unsigned char*>(block), &std::free);
  const cv::Mat blob = total_quality_impl::blobFromImage(image, channels);
  // The smaller size bounds the copy on both sides. From preprocess the two agree: 3 planes of 64
  // x 32 floats are 24576 bytes.
  std::memcpy(input.get(), blob.data, std::min<std::uint64_t>(bytes, blob.total() * blob.elemSize()));
  ctx["objects@input"][0]["input_ptr"] = std::move(input);
}

}  // namespace vud::modules
