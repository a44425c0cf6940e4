// What the video-worker stand-ins share of the recording texts.
#pragma once

#include <string>

#include "util/kinds.h"
#include "video_worker/video_worker.h"

namespace deze::facerec::standins {

// "create VideoWorker(path, sdk_dir, [overrides], entries..., recognizer
// file, [recognizer overrides], counts and short-time identification...)".
std::string videoWorkerCreation(const kinds::ConfigArgs& args, const VideoWorker::Params& p);

}  // namespace deze::facerec::standins
