// LivenessDetectionModule: a first liveness verdict for every face of a
// frame from two crops of the face at different scales, each classified by
// its own LivenessBaseModule; the two probabilities are averaged.
//
// Settings: "model_scale2.7_path" and "model_scale4.0_path" (required; each
// becomes its stage's "model_path", with "model_version" 1 and 2),
// "liveness_threshold" (double, strictly, default 0.9); the rest reaches
// both stages. Data: "image" (blue-green-red, three or four channels) and
// "objects", each of "class" "face" with "keypoints". Writes each object's
// "liveness" {"confidence": the average, "value": "REAL" when the average
// is above the threshold, else "FAKE" (also for NaN)}; other members of
// "liveness" stay. "objects@current_id" names the object in work and is
// left behind when a call fails. One caller at a time.
#pragma once

#include <memory>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

class LivenessBaseModule;

namespace liveness_detail {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

// The crop box for `scale` around the square `base` in a width x height
// frame: the base square grown by 1.1, 1.2, ... (the factor accumulated in
// single precision) while the box stays strictly inside the frame, up to
// the first factor at or past the scale. The base square when even 1.1
// does not fit or the scale is not above 1.
Box scaledBox(const Box& base, float scale, int width, int height);

}  // namespace liveness_detail

class LivenessDetectionModule : public ProcessingBlock {
 public:
  explicit LivenessDetectionModule(const vud::data::context::v2::Context& settings);
  ~LivenessDetectionModule() override;

  // Fails with 0xaa59e948 without "objects".
  void operator()(vud::data::context::v2::Context& data) override;
  // The object that "objects@current_id" names. Fails with 0x7a11d253 for
  // a class other than "face", and with std::runtime_error naming the
  // object's position when its key points give no square inside the frame.
  void process(vud::data::context::v2::Context& data);

 private:
  std::shared_ptr<LivenessBaseModule> first_;
  std::shared_ptr<LivenessBaseModule> second_;
  float firstScale_ = 2.7f;
  float secondScale_ = 4.0f;
  double threshold_ = 0.9;
};

}  // namespace vud::modules
