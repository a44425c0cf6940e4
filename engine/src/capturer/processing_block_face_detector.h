// The engine's FACE_DETECTOR processing block as an ordinary face detector,
// behind both detector interfaces. Every detection setting comes from the
// capturer's configuration when the block is built; the setters do nothing.
// The detector owns its block, which refuses a second run while one is
// under way: one caller at a time.
//
//   <modification>uld</modification>     the block's modification
//   <min_size>60</min_size>              smallest face; sets the precision level
//   <confidence_threshold>0.7</confidence_threshold>
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/face_detector.h"
#include "vud/data/context.h"

namespace deze::facerec {

namespace kel {
class ProcessingBlock;
}

class OverriddenConfig;

class ProcessingBlockFaceDetector : public vud::VudFaceDetector,
                                    public vud::detector::FaceDetector {
 public:
  // The block's construction errors (an unknown modification or version,
  // missing model files) pass through unchanged.
  ProcessingBlockFaceDetector(const std::string& sdk_dir, const OverriddenConfig& config);
  // For tests only: over a ready block.
  explicit ProcessingBlockFaceDetector(std::unique_ptr<kel::ProcessingBlock> block);
  ~ProcessingBlockFaceDetector() override;

  // The block's settings: the configuration's keys under the engine root.
  static vud::data::context::v2::Context createContext(const std::string& sdk_dir,
                                                       const OverriddenConfig& config);

  using VudFaceDetector::detect;
  // Appends one object per face, in the block's order, and returns true.
  // A malformed block output throws and leaves `objects` as it was.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  // On the image turned by params.base_angle, rectangles mapped back; the
  // mask and the other parameters are not used.
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override;

  bool empty() override { return false; }
  void setMinNeighbors(int /*min_neighbors*/) override {}
  void setMinFaceSize(double /*min_size*/) override {}
  void setMaxFaceSize(int /*max_size*/) override {}
  void setScaleFactor(double /*scale_factor*/) override {}
  void setDetectionThreshold(double /*threshold*/) override {}

 private:
  std::unique_ptr<kel::ProcessingBlock> _block;
};

}  // namespace deze::facerec
