// The FDA tracker built from a capturer or video-worker configuration: its
// landmark model, the optional iris stage, the tracking thresholds, the face
// detector (one of six kinds) or fixed face rectangles instead, the
// detection schedule, the base angle and the single-face rerun mode.
#pragma once

#include <memory>
#include <string>

namespace vud::fdatracker {
class FDATrackerWithState;
}

namespace deze::facerec {

class OverriddenConfig;

// A tracker ready for its first frame, owned by the caller alone; nothing of
// the configuration is kept. Model and configuration files are sdk_dir
// followed by the configured name. allow_singleface_rerun admits the
// single-face rerun mode (the capturer's call; the video worker passes
// false). Throws rassert::Error on a refused setting, and passes on the
// errors of the models and detectors it loads; nothing is left behind then.
// No lock of its own: the model caches it reaches lock themselves.
std::shared_ptr<vud::fdatracker::FDATrackerWithState> configureFDATrackerWithState(
    const OverriddenConfig& config, const std::string& sdk_dir, bool allow_singleface_rerun);

}  // namespace deze::facerec
