// BaseEstimationInference<T, Crop>: the inference half of the estimators
// that look at one object of a frame at a time. `preprocess` cuts the object
// in work (work."objects"[work."objects@current_id"]) out of work."image",
// resizes the cut to the model's S x S input, and lays it out as C planes of
// 32-bit floats, (value / 255 - mean) / stdDev, in the image's own channel
// order (8-bit images are scaled by 1/255, float images are not). Without
// "objects" the whole image is the input. The estimator's class decodes the
// first output in `postprocess` (see firstOutputValues and writeEstimates).
//
// T is the estimator module class: it supplies the model-key accessor.
// Included only by the estimators' sources: it brings OpenCV's core.
// One object serves one call at a time, on its caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"

namespace vud::modules {

// What `preprocess` cuts out of the frame image before resizing.
enum class TypeCrop : int {
  BBOX = 0,        // the object's "bbox", clipped to the image
  KEYPOINTS = 1,   // the square face region of its eye and mouth key points
  ROI_SQUARE = 2,  // an enlarged square around "bbox", zero outside the
                   // image, written back as the object's "roi_bbox"
  FULL_FRAME = 3,  // the whole image
};

namespace estimation_detail {

using vud::data::context::v2::Context;

// A view of work."image"'s pixels; valid while the tree holds them.
cv::Mat decodeImage(const Context& work);
// Narrows `image` to the crop of `crop` for the object in work (a view,
// except ROI_SQUARE, which makes a zero-filled canvas).
void cropObject(TypeCrop crop, cv::Mat& image, Context& work);
// Fails with 0x7a11d233 unless the depth is 8-bit unsigned or 32-bit float.
void checkDepth(const cv::Mat& image);
// S and C of the model's first input shape.
void inputSide(const std::vector<std::int64_t>& shape, int sideDim, int channelsDim, int& side,
               int& channels);
// A new side x side matrix (bilinear) of `image`, B and R swapped when
// asked; `image`'s pixels are only read.
cv::Mat resizedSquare(const cv::Mat& image, int side, bool swapRB);
// The planar blob [1, channels, rows, cols] of `image` (may convert `image`
// in place); fails with 0x11561384 unless both channel counts are 3.
cv::Mat planarBlob(cv::Mat& image, int channels, int depth, bool normalize,
                   const std::vector<double>& mean, const std::vector<double>& stdDev);
// Bytes of the input buffer: the S x S x C floats of the blob, or the
// model's whole input when that is larger (a model whose input is not
// square reads W columns per row; the part beyond the blob is zero, so the
// network never reads past the buffer).
std::size_t inputBytes(const std::vector<std::int64_t>& shape, int side, int channels);
// Stores the blob's S x S x C floats, zero-filled up to `bytes`, in a
// malloc'ed buffer under work."objects@input"[0]."input_ptr".
void storeInput(Context& work, const cv::Mat& blob, std::size_t bytes);

// The first output's first shape[1] floats; fails with `code` ("batch
// output not supported yet") when shape[0] is not 1.
std::vector<float> firstOutputValues(ProcessingServerWrapper& server,
                                     const std::shared_ptr<unsigned char>& output,
                                     std::uint32_t code);

// Writes one estimate per value: into the object in work when "objects" has
// elements (the last value stands), otherwise as new objects
// {"id": k, "class": "face", ...} in a new "objects" array.
template <typename Write>
void writeEstimates(Context& work, const std::vector<float>& values, Write write) {
  if (const Context* objects = work.findMember("objects");
      objects != nullptr && objects->size() > 0) {
    Context& object = work["objects"][work.at("objects@current_id").get<int>()];
    for (float v : values) write(object, v);
    return;
  }
  work["objects"] = Context({});
  work["objects"].reserve(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    Context object;
    object["id"] = static_cast<std::int64_t>(k);
    object["class"] = "face";
    write(object, values[k]);
    work["objects"].push_back(std::move(object));
  }
}

}  // namespace estimation_detail

template <typename T, TypeCrop Crop>
class BaseEstimationInference : public LegacyInferenceModule<T> {
 public:
  // Loads the model (the whole configuration goes to the server); reads
  // "model_version" (int64, default 1).
  explicit BaseEstimationInference(const vud::data::context::v2::Context& config)
      : LegacyInferenceModule<T>(config),
        modelVersion(static_cast<std::int32_t>(config.get<std::int64_t>("model_version", 1))) {}

  void preprocess(vud::data::context::v2::Context& work) override {
    namespace detail = estimation_detail;
    cv::Mat image = detail::decodeImage(work);
    if (work.contains("objects")) detail::cropObject(Crop, image, work);
    detail::checkDepth(image);
    const std::vector<std::int64_t>& shape = this->server().getInputShapes().at(0);
    int side = 0;
    int channels = 0;
    detail::inputSide(shape, sideDim, channelsDim, side, channels);
    // A new matrix: the steps below change it, never the caller's pixels.
    image = detail::resizedSquare(image, side, swapRB);
    cv::Mat blob = blobFromImage(image, channels, CV_32F);
    detail::storeInput(work, blob, detail::inputBytes(shape, side, channels));
  }

  // The network input of the cropped, resized image: [1, channels, rows,
  // cols] of `depth`. May convert `image` in place.
  virtual cv::Mat blobFromImage(cv::Mat& image, int channels, int depth) {
    return estimation_detail::planarBlob(image, channels, depth, normalize, mean, stdDev);
  }

 protected:
  std::int32_t modelVersion;
  bool normalize = true;
  std::vector<double> mean{0.5, 0.5, 0.5};
  std::vector<double> stdDev{0.5, 0.5, 0.5};
  std::int32_t channelsDim = 1;
  std::int32_t sideDim = 2;
  bool swapRB = false;
};

}  // namespace vud::modules
