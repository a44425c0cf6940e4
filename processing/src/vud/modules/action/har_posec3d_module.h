// HarPoseC3DModule: scores the actions of every person window of a
// HarContainer result. Each window becomes a volume of Gaussian key-point
// heat maps (17 key points x T frames x S x S floats, key point outermost),
// cut around the person and scaled to the network's plane side S; the
// network runs once per person on the first session of a processing server
// the module owns, and each output value goes to the label of its line in
// the label file, under the person's "action_scores".
//
// Settings: "model_path", "action_label_path" (one label per line, kept
// exactly, carriage returns included), "amount_of_frames" (T), and the
// server's ("backend", "model_version", "key_len", "use_cuda", ...).
// Construction refuses a model whose input is not five-dimensional, a label
// file that cannot be read or holds no line, and more labels than the
// network has outputs.
//
// One thread calls it (the node's worker).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "vud/data/context.h"
#include "vud/modules/action/har_container.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

// Writes the Gaussian of `keypoint` {x, y, confidence} (pixels) into the
// width x height plane at `plane`, within about 3 sigma of the point; points
// below `eps` confidence write nothing.
void generate_heatmap_for_keypoint(int width, int height, float sigma,
                                   const SkeletonPoint& keypoint, float* plane, float eps);
// Draws the first min(frames, T) skeletons (pixels of a width x height
// plane) into a zero-filled volume of 17 x T planes, key point outermost.
void draw_heatmap_volume(const SkeletonWindow& frames, std::int64_t T, int width, int height,
                         float sigma, float eps, float* volume);
// start, start + step, ... below stop, accumulated in single precision.
template <typename T>
std::vector<T> arange(T start, T stop, T step) {
  std::vector<T> out;
  for (T v = start; v < stop; v += step) out.push_back(v);
  return out;
}
void rescale_kps(double fx, double fy, SkeletonWindow& frames);
// The size whose longer side fits min(a, b) with the aspect kept.
std::pair<std::int64_t, std::int64_t> rescale_sizes(std::int64_t width, std::int64_t height,
                                                    std::int64_t a, std::int64_t b);

class HarPoseC3DModuleImpl : public LegacyInferenceModule<HarPoseC3DModuleImpl> {
 public:
  static constexpr float kSigma = 0.6F;
  static constexpr float kEpsilon = 0.0001F;

  explicit HarPoseC3DModuleImpl(const vud::data::context::v2::Context& config);

  VUD_MODEL_KEY_ACCESSOR(HarPoseC3DModuleImpl)

  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

  // The steps of `preprocess`, on the person's work tree.
  void compact_pose(vud::data::context::v2::Context& work, float padding, int threshold,
                    float ratio, bool allowPadding);
  void transfrom_kps(vud::data::context::v2::Context& work, SkeletonWindow& frames) const;
  void resize(vud::data::context::v2::Context& work, std::int64_t a, std::int64_t b,
              bool keepRatio, const std::string& interpolation);
  void center_crop(vud::data::context::v2::Context& work, int side);
  void generate_pose_target(vud::data::context::v2::Context& work, bool flag);
  void read_action_label_map(const std::string& path);

  const std::map<int, std::string>& labels() const { return labels_; }
  const std::shared_ptr<unsigned char>& inputBuffer() const { return input_; }
  std::int64_t amountOfFrames() const { return amount_of_frames_; }

  static const std::map<std::string, int>& _labelMap();

 private:
  std::int64_t side() const;

  std::shared_ptr<unsigned char> input_;
  std::map<int, std::string> labels_;
  std::int64_t amount_of_frames_ = 0;
  std::size_t outputValues_ = 0;
};

class HarPoseC3DModule : public ProcessingBlock {
 public:
  explicit HarPoseC3DModule(const vud::data::context::v2::Context& config);
  ~HarPoseC3DModule() override;
  void operator()(vud::data::context::v2::Context& data) override;

 private:
  std::unique_ptr<HarPoseC3DModuleImpl> impl_;
};

}  // namespace vud::modules
