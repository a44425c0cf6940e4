// FdaFitterModule: 21 face points with their visibilities, the face's
// visibility and the head pose of every face of a frame, through the
// processing server's client interface, so that a server with an execution
// pipe packs the faces of many frames and callers into one network batch.
//
// A call takes one frame or an array of frames ("image", optional
// "objects"). Each face is cut as a grey square S x S crop, turned by the
// face's angle, 70 crop pixels spanning the longer side of its rectangle:
//   "rrect" (cv::RotatedRect, angle in degrees), else "bbox" ([x1, y1, x2,
//   y2] fractions, any numeric type, clamped to the frame), else the whole
//   frame. A frame whose "objects" is absent, null or empty is one face and
//   gets one new object {"id": 0, "class": "face", ...}.
// Network: [b, 1, S, S] float (grey / 255) -> [b, n >= 70]: 21 points (x, y)
// in crop pixels, the "top" and "front" head directions, 21 point scores and
// the face score (both before the logistic function).
// Written into each object (replacing earlier values):
//   "keypoints": "points" (21 x {"proj": [x, y]} fractions), "fitter_type"
//                "fda" and the named face points;
//   "pose": {"yaw", "pitch", "roll"} degrees; "visibility_score" (0..1);
//   with "extra_output" (bool, default false) also
//   "top_direction_to_shape", "front_direction_to_shape" (cv::Point3f) and
//   "points_visibility" (21 floats).
// An object without "class" also gets "id" 0 and "class" "face". A face
// rectangle of zero size is left as it came.
//
// Without a server the module builds its own, without a pipe: every face
// then runs on the caller's thread inside the call, one network run each.
#pragma once

#include <cstdint>
#include <memory>

#include "vud/data/context.h"
#include "vud/modules/inference_provider_module.h"
#include "vud/modules/model_keys.h"

namespace vud::utils {
class Profiler;
}  // namespace vud::utils

namespace vud::modules {

template <typename T>
class FDAFitterInference : public InferenceProviderModule<T> {
 public:
  // Throws std::runtime_error when the network's input is not [b, 1, S, S]
  // with S > 0: the crop is one grey plane.
  FDAFitterInference(const vud::data::context::v2::Context& config,
                     std::shared_ptr<vud::inference::ProcessingServer> server,
                     std::shared_ptr<vud::utils::Profiler> profiler);
  ~FDAFitterInference() override;

  // Submits every face of every frame; the objects move out until
  // waitFinish puts them back.
  void start(vud::data::context::v2::Context& work) override;
  // Waits for every face, then fails with the first error: "invalid futures
  // size!", "invalid future pointer", "invalid future" or a face's own.
  void waitFinish(vud::data::context::v2::Context& work) override;

  void preprocessSingle(vud::data::context::v2::Context& in,
                        vud::data::context::v2::Context& out) override;
  const unsigned char* getProcessedDataPtr(vud::data::context::v2::Context& out) override;
  void postprocessSingle(std::shared_ptr<unsigned char> output, vud::data::context::v2::Context& in,
                         vud::data::context::v2::Context& out, std::int64_t index) override;

 protected:
  bool extraOutput = false;
  std::int32_t channelsDim = 1;
  std::int32_t sideDim = 2;
  std::shared_ptr<vud::utils::Profiler> profiler;

 private:
  void submitFrames(vud::data::context::v2::Context& inputs,
                    vud::data::context::v2::Context& all);
};

class FdaFitterModule : public FDAFitterInference<FdaFitterModule> {
 public:
  explicit FdaFitterModule(const vud::data::context::v2::Context& config,
                           std::shared_ptr<vud::inference::ProcessingServer> server = nullptr,
                           std::shared_ptr<vud::utils::Profiler> profiler = nullptr);
  ~FdaFitterModule() override;

  VUD_MODEL_KEY_ACCESSOR(FdaFitterModule)
};

extern template class FDAFitterInference<FdaFitterModule>;

}  // namespace vud::modules
