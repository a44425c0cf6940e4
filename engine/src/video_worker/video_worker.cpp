#include "video_worker/video_worker.h"

#include "util/config_front.h"
#include "util/sdk_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

kinds::Registry<VideoWorker::Maker>& videoWorkerKinds() {
  static kinds::Registry<VideoWorker::Maker> registry({"vardo_video_worker"});
  return registry;
}

}  // namespace

std::unique_ptr<VideoWorker> VideoWorker::createVideoWorker(const char* video_worker_ini_file,
                                                            int overrides_count,
                                                            const char* const* override_names,
                                                            const double* override_values,
                                                            const Params& params) {
  RASSERT_MSG(video_worker_ini_file, 0x55a46f96,
              "error creating VideoWorker: got NULL instead of video_worker file path");
  RASSERT_MSG(params.recognizer_ini_file, 0x6c894785,
              "error creating VideoWorker: got NULL instead of recognizer file path");
  const ConfigFront front(video_worker_ini_file, overrides_count, override_names, override_values,
                          0x55a46f96,
                          "error creating VideoWorker: got NULL instead of video_worker file path",
                          0xfdce632b, "error creating VideoWorker: ");
  const std::string name = front.getString("video_worker_impl_name");
  RASSERT_MSG(getSdkDir(params.recognizer_ini_file) == front.sdkDir(), 0x9684a171,
              "error creating VideoWorker: config files are from different sdk directories");
  const auto maker = videoWorkerKinds().dispatch(
      name, "VideoWorker", 0x628918ef, "error creating VideoWorker: wrong video_worker_impl_name");
  return kinds::checked((*maker)(front.args(), params), "VideoWorker");
}

kinds::Scoped VideoWorker::installKind(const std::string& name, Maker maker) {
  return videoWorkerKinds().install(name, std::move(maker));
}

}  // namespace deze::facerec
