// The four network face detectors ("rfd", "refa", "uld", "blf") as the FLD
// capturer's option loaders configure them, for the FLD capturer and the
// head and FDA trackers built from capturer or video-worker configurations.
#pragma once

#include <memory>
#include <string>

namespace vud {
class VudFaceDetector;
namespace detector {
class FaceDetector;
}  // namespace detector
}  // namespace vud

namespace deze::facerec {

class OverriddenConfig;

// One detector object seen through both of its interfaces; either pointer
// keeps it alive.
struct NetworkFaceDetector {
  std::shared_ptr<vud::VudFaceDetector> face;           // the capturers' view
  std::shared_ptr<vud::detector::FaceDetector> lower;  // the trackers' view
};

// `kind` is one of the four names; anything else is taken for "uld". Model
// files are sdk_dir followed by the configured name ("rfd" also takes the
// unjoined name as the model's key name). Refusals of the option loaders
// and failed model loads pass through; nothing is left behind then.
NetworkFaceDetector makeNetworkFaceDetector(const std::string& kind, const OverriddenConfig& config,
                                            const std::string& sdk_dir);

}  // namespace deze::facerec
