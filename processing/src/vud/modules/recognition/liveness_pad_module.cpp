/*
 * Turns one picture, or one object cut from it, into a normalised three-plane float tensor and
 * hands the network's answer on as a plain buffer. preprocess queues the tensor under
 * "objects@input" as its last step, so a failed check leaves nothing queued. After inference,
 * postprocess reads the values through getOutputData and stores a separate copy under
 * "output_ptr". The only state the class itself keeps between runs is the flag for the one-time
 * box notice.
 */
#include "vud/modules/recognition/liveness_pad_module.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/modules/recognition/liveness_stage_utils.h"
#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kPadDepthCode = 0x11113333;
constexpr std::uint32_t kPadChannelsCode = 0x11561384;
constexpr std::uint32_t kPadNoBufferCode = 0x07656a9c;

// Limits an edge, not a pixel index, so the limit itself is allowed: in 100 columns a fraction of
// 1.3 gives 130 and is cut to 100, the exclusive right edge.
int clampToEdge(int v, int limit) { return std::max(std::min(v, limit), 0); }
}  // namespace

LivenessPadModule::LivenessPadModule(const Context& settings)
    : LegacyInferenceModule<LivenessPadModule>(settings) {}

LivenessPadModule::~LivenessPadModule() = default;

void LivenessPadModule::preprocess(Context& work) {
  cv::Mat img = vud::data::bsmToCvMat(work.at("image"), true);
  const auto& shape = server().getInputShapes().at(0);
  const int c = static_cast<int>(shape.at(1));
  const int h = static_cast<int>(shape.at(2));
  const int w = static_cast<int>(shape.at(3));

  if (work.contains("objects")) {
    const int id =
        work.contains("objects@current_id") ? work.at("objects@current_id").get<int>() : 0;
    const Context& obj = work["objects"][id];
    if (obj.contains("keypoints")) {
      // Key points win over the box. The warp already produces w x h, so the resize further down
      // leaves an aligned crop at its size.
      const auto m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(obj.at("keypoints"), img,
                                                                          std::max(w, h));
      cv::Mat aligned;
      vud::utils::recognizer_utils::warpAffine(img, aligned, m, cv::Size(w, h));
      img = aligned;
    } else {
      if (!boxNoted_) {
        boxNoted_ = true;
        std::cerr << "liveness PAD stage: objects without key points are cut by their box"
                  << std::endl;
      }
      const Context& b = obj.at("bbox");
      const int x1 = clampToEdge(static_cast<int>(img.cols * b[0L].get<double>()), img.cols);
      const int y1 = clampToEdge(static_cast<int>(img.rows * b[1L].get<double>()), img.rows);
      const int x2 = clampToEdge(static_cast<int>(img.cols * b[2L].get<double>()), img.cols);
      const int y2 = clampToEdge(static_cast<int>(img.rows * b[3L].get<double>()), img.rows);
      // Taking the minimum and the absolute difference accepts the corners in either order. Both
      // corners were clamped before, so the rectangle lies inside the frame, as cv::Mat requires
      // of a region.
      img = img(cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)));
    }
  }
  RASSERT_MSG(img.depth() == CV_8U || img.depth() == CV_32F, kPadDepthCode,
              "only 8U and 32F image types are suported");
  cv::Mat resized;
  // Resizing comes before the grey expansion and the float conversion, so a grey image is
  // interpolated once, and 8-bit samples are rounded to whole levels here.
  cv::resize(img, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
  // Only 8-bit samples are scaled; float pictures are taken to be in the network's range already.
  if (resized.depth() == CV_8U)
    resized.convertTo(resized, CV_32F, static_cast<double>(1.0f / 255.0f));
  // The planar copy below writes exactly three planes of the tensor.
  RASSERT_MSG(c == 3 && resized.channels() == 3, kPadChannelsCode,
              "Need 1 or 3 channels image (Gray or RGB)");
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  std::shared_ptr<unsigned char> input = liveness_detail::floatBuffer(3 * plane);
  auto* out = reinterpret_cast<float*>(input.get());
  // The three matrices are headers over the one buffer. cv::split writes into them because their
  // size and type already match its result; with a mismatch it would allocate new memory and leave
  // the tensor unfilled.
  cv::Mat planes[3] = {cv::Mat(h, w, CV_32F, out), cv::Mat(h, w, CV_32F, out + plane),
                       cv::Mat(h, w, CV_32F, out + 2 * plane)};
  cv::split(resized, planes);
  // Computes 2v - 1 in place, so 0 becomes -1, 0.2 becomes -0.6 and 1 becomes 1. Type -1 keeps the
  // depth, and with it the memory being written.
  for (cv::Mat& p : planes) p.convertTo(p, -1, 1.0 / 0.5, -0.5 / 0.5);
  work["objects@input"].push_back(Context{{"input_ptr", std::move(input)}});
}

std::vector<float> LivenessPadModule::getOutputData(const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  std::size_t count = 1;
  // A negative, that is unknown, dimension counts as 0 and gives an empty result instead of a huge
  // size; [1, 3] gives 3. The buffer must hold at least that many floats.
  for (std::int64_t d : shape) count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
  const auto* first = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(first, first + count);
}

std::size_t LivenessPadModule::outputSize() {
  const auto shapes = liveness_detail::outputShapes(server());
  std::size_t count = 1;
  for (std::int64_t d : shapes.at(0))
    count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
  return count;
}

void LivenessPadModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  // Checked first because getOutputData reads through the pointer without a test of its own.
  if (!output) RERROR(kPadNoBufferCode, "No buffer");
  const std::vector<float> v = getOutputData(output);
  // The copy gives the next stage a buffer whose lifetime does not depend on the back-end's
  // output.
  std::shared_ptr<unsigned char> copy = liveness_detail::floatBuffer(v.size());
  if (!v.empty()) std::memcpy(copy.get(), v.data(), v.size() * sizeof(float));
  work["output_ptr"] = std::move(copy);
}

}  // namespace vud::modules
