/*
 * Turns one picture into a network's feature map. preprocess crops the picture by key points or
 * box, brings it to the network's input size and appends it as planar floats under
 * "objects@input"; postprocess copies the first output into a buffer under "output_ptr". The map's
 * size is read from the session's output shapes, which are known only after a run, so outputSize
 * makes one itself if needed.
 */
#include "vud/modules/recognition/backbone_module.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// Product of dimensions 1 to 3, or -1 when one is open or missing.
std::int64_t mapSize(const std::vector<std::int64_t>& shape) {
  // Dimension 0 does not count: {1, 3, 48, 64} gives 3 * 48 * 64 = 9216.
  if (shape.size() != 4) return -1;
  std::int64_t size = 1;
  for (std::size_t d = 1; d < 4; ++d) {
    if (shape[d] <= 0) return -1;
    size *= shape[d];
  }
  return size;
}

// The memory comes from malloc, so the pointer carries std::free as its deleter. The floats are
// not initialised; the caller has to fill them all.
std::shared_ptr<unsigned char> floatBuffer(std::size_t count) {
  void* block = std::malloc(count * sizeof(float));
  if (block == nullptr) throw std::bad_alloc();
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
}

}  // namespace

BackBoneModule::BackBoneModule(const Context& settings) : LegacyInferenceModule<BackBoneModule>(settings) {}

BackBoneModule::~BackBoneModule() = default;

std::int64_t BackBoneModule::outputSize() {
  auto session = server().legacyAccessToInferSession();
  if (session->getOutputShapes().empty()) {
    // The runtime tells output shapes only after a run: one run on zeros.
    std::size_t count = 1;
    for (std::int64_t d : server().getInputShapes().at(0)) {
      // With an open dimension there is no size for the zeros, so no run is made.
      if (d <= 0) return -1;
      count *= static_cast<std::size_t>(d);
    }
    std::vector<float> zeros(count, 0.f);
    session->infer({zeros.data()});
  }
  // Asked again, since the run above may have filled the shapes.
  const auto& shapes = session->getOutputShapes();
  return shapes.empty() ? -1 : mapSize(shapes[0]);
}

void BackBoneModule::preprocess(Context& work) {
  cv::Mat img = vud::data::bsmToCvMat(work.at("image"), true);
  const auto& shape = server().getInputShapes().at(0);
  if (shape.size() != 4) {
    throw std::runtime_error("the face backbone's network input has " + std::to_string(shape.size()) +
                             " dimensions, not 4");
  }
  const int c = static_cast<int>(shape[1]);
  const int h = static_cast<int>(shape[2]);
  const int w = static_cast<int>(shape[3]);
  // The planar copy below reads three planes of the picture's samples.
  if (c != 3) {
    throw std::runtime_error("the face backbone takes networks of 3 channels, this one has " +
                             std::to_string(c));
  }
  if (h <= 0 || w <= 0) throw std::runtime_error("the face backbone's network leaves its input size open");
  // Only 8-bit samples are converted to float further down. With any other depth cv::split would
  // allocate planes of its own and leave the input buffer unfilled.
  if ((img.depth() != CV_8U && img.depth() != CV_32F) || (img.channels() != 1 && img.channels() != 3)) {
    throw std::runtime_error(
        "the face backbone takes pictures of 8-bit or 32-bit float samples with 1 or 3 channels, not "
        "depth " + std::to_string(img.depth()) + " with " + std::to_string(img.channels()) + " channels");
  }

  // Crop: the aligned face, the box, or the whole picture.
  if (work.contains("keypoints")) {
    const auto m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(work.at("keypoints"), img, std::max(h, w));
    cv::Mat aligned;
    vud::utils::recognizer_utils::warpAffine(img, aligned, m, cv::Size(w, h));
    img = aligned;
  } else if (work.contains("bbox")) {
    const Context& box = work.at("bbox");
    const double iw = img.cols;
    const double ih = img.rows;
    // Fractions become pixels, cut toward zero: 0.25 to 0.75 both ways on a 640 x 480 picture
    // gives (160, 120) to (480, 360).
    const int x1 = static_cast<int>(iw * box[0L].get_as<double>());
    const int y1 = static_cast<int>(ih * box[1L].get_as<double>());
    const int x2 = static_cast<int>(iw * box[2L].get_as<double>());
    const int y2 = static_cast<int>(ih * box[3L].get_as<double>());
    // min and abs accept the corners in either order. OpenCV throws for a rectangle that reaches
    // past the picture.
    img = img(cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1))).clone();
  }
  // Resizing comes before the float conversion, so 8-bit samples are interpolated to whole values;
  // swapping the steps would change the network's input.
  if (img.cols != w || img.rows != h) {
    cv::Mat resized;
    cv::resize(img, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    img = resized;
  }
  if (img.channels() == 1) cv::cvtColor(img, img, cv::COLOR_GRAY2BGR);
  if (img.depth() == CV_8U) img.convertTo(img, CV_32F);

  // Planar, in the picture's own channel order.
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  std::shared_ptr<unsigned char> input = floatBuffer(3 * plane);
  auto* out = reinterpret_cast<float*>(input.get());
  // Three headers over the one buffer, at offsets 0, plane and 2 * plane. Their size and type
  // match the picture's channels by now, so cv::split fills the buffer directly. This must happen
  // before the buffer moves into the tree.
  cv::Mat planes[3] = {cv::Mat(h, w, CV_32F, out), cv::Mat(h, w, CV_32F, out + plane),
                       cv::Mat(h, w, CV_32F, out + 2 * plane)};
  cv::split(img, planes);
  work["objects@input"].push_back(Context{{"input_ptr", std::move(input)}});
}

std::vector<float> BackBoneModule::getOutputData(const std::shared_ptr<unsigned char>& output) {
  // Needs a finished run: without output shapes, at(0) throws std::out_of_range.
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  const std::int64_t size = mapSize(shape);
  if (size < 0) throw std::runtime_error("the face backbone's output is not a four-dimensional map");
  const auto* first = reinterpret_cast<const float*>(output.get());
  // The length comes from the shape alone, so output must hold at least that many floats.
  return std::vector<float>(first, first + size);
}

void BackBoneModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  const std::vector<float> map = getOutputData(output);
  // The tree gets a buffer of its own, independent of how long output lives. A null output leaves
  // the tree as it was.
  std::shared_ptr<unsigned char> copy = floatBuffer(map.size());
  if (!map.empty()) std::memcpy(copy.get(), map.data(), map.size() * sizeof(float));
  work["output_ptr"] = std::move(copy);
}

}  // namespace vud::modules
