// The scripted video worker: the public worker's subscriptions, queue and
// callbacker, with reports the test writes instead of tracking.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "standins/standins.h"
#include "standins/video_worker_texts.h"
#include "video_worker/video_worker.h"

namespace deze::facerec::standins {

namespace {

constexpr const char kScripted[] = "standin_scripted";

// A face of `track_id` at `frame_id` with a small picture of its own, so
// that a lost report carries it as the track's best sample.
RawSample sampleOf(int track_id, int frame_id) {
  RawSample sample;
  RawSampleTestAccess::id(sample) = track_id;
  RawSampleTestAccess::frameId(sample) = frame_id;
  RawSampleTestAccess::image(sample) =
      imaget::ImageT::makeFromMat(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), false, false);
  return sample;
}

}  // namespace

// Frames go one way and reports the other: a frame is logged and given an id from the script,
// while track(), lose() and fail() of the script call into the VideoWorker base, which serves the
// client's callbacks. The script knows its workers by raw pointer, so each worker attaches itself
// on construction and detaches on destruction.
class VideoWorkerScript::Worker : public VideoWorker {
 public:
  Worker(std::shared_ptr<VideoWorkerScript> script, const VideoWorker::Params& p)
      : VideoWorker(p.tracking_callback, p.template_created_callback, p.match_found_callback,
                    p.tracking_lost_callback, p.sti_person_outdated_callback),
        script_(std::move(script)) {
    ++script_->log->created;
    // Attaching comes last because from here another thread can reach this worker through the
    // script. The base and script_ are complete by then.
    script_->attach(this);
  }
  ~Worker() override {
    // Detaching comes first. The script calls a worker while holding the mutex that detach()
    // takes, so once this returns no report is still being queued here and no later one can pick
    // this worker.
    script_->detach(this);
    // Nothing queued runs once the worker is going.
    stopCallbacker();
    // Counted after the callbacker has stopped, so a test that sees the new count knows that this
    // worker's callbacks are over.
    ++script_->log->destroyed;
  }

  // The pixels are not read: the frame is logged with its address.
  int addVideoFrame(const void* data, int width, int height, int format, bool with_crop, int crop_x,
                    int crop_y, int crop_w, int crop_h, int stream_id, uint64_t timestamp,
                    apiException** out_exception) override {
    *out_exception = nullptr;
    // The crop numbers are logged as they were given, even when with_crop is false.
    script_->log->add(callText("addVideoFrame", data, width, height, format, with_crop, crop_x,
                               crop_y, crop_w, crop_h, stream_id, timestamp));
    return script_->nextFrameId();
  }
  void removeTrackingCallback(int id, apiException** out_exception) override {
    // Logged before the base does the real removal, so the request is on record whatever the base
    // reports in out_exception.
    script_->log->add(callText("removeTrackingCallback", id));
    VideoWorker::removeTrackingCallback(id, out_exception);
  }
  void removeTrackingLostCallback(int id, apiException** out_exception) override {
    script_->log->add(callText("removeTrackingLostCallback", id));
    VideoWorker::removeTrackingLostCallback(id, out_exception);
  }

 private:
  std::string getMethodName() const override { return kScripted; }
  int getStreamsCount() const override { return 1; }
  int getTrackingConveyorSize(int /*stream_id*/) const override { return 0; }
  void setDatabase(int, int, const uint64_t*, const uint64_t*, const TemplateImpl* const*,
                   const float*) override {}
  void setParameter(const std::string& /*name*/, double /*value*/) override {}
  // This overload writes nothing to the log but draws from the same id sequence as the public one,
  // so frames sent either way never share a counter value.
  int addVideoFrame(const std::shared_ptr<imaget::ImageT>& /*image*/, int /*stream_id*/,
                    uint64_t /*timestamp*/) override {
    return script_->nextFrameId();
  }
  void addDepthFrame(const deze::DepthMapRaw& /*depth*/, int /*stream_id*/,
                     uint64_t /*timestamp*/) override {}
  void addIRFrame(const deze::IRFrameRaw& /*ir*/, int /*stream_id*/,
                  uint64_t /*timestamp*/) override {}
  void* poolTrackResults(int /*timeout*/) override { return nullptr; }
  int resetStream(int stream_id) override {
    script_->log->add(callText("resetStream", stream_id));
    return 0;
  }
  void resetTrackerOnStream(int stream_id) override {
    script_->log->add(callText("resetTrackerOnStream", stream_id));
  }
  TemplateImpl* cloneTemplate(const TemplateImpl& /*templ*/) const override { return nullptr; }
  void toggleSomething(int stream_id, int code) override {
    script_->log->add(callText("toggleSomething", stream_id, code));
  }

  // Shared ownership keeps the script and its log alive until the worker is gone, which the
  // destructor relies on.
  std::shared_ptr<VideoWorkerScript> script_;
};

VideoWorkerScript::VideoWorkerScript(std::shared_ptr<CallLog> log) : log(std::move(log)) {}

// The list is stored reversed so that nextFrameId() can take ids cheaply from the back: {5, 9, 7}
// is kept as {7, 9, 5} and handed out as 5, 9, 7. A new call replaces ids not yet used and leaves
// the counter alone.
void VideoWorkerScript::returnFrameIds(std::vector<int> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_ids_ = std::move(ids);
  std::reverse(frame_ids_.begin(), frame_ids_.end());
}

int VideoWorkerScript::nextFrameId() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frame_ids_.empty()) return next_frame_id_++;
  const int id = frame_ids_.back();
  frame_ids_.pop_back();
  // The maximum keeps the counter above the largest id even when the chosen ids go down. From a
  // fresh script, 5, 9, 7 moves it to 6, 10 and 10, so the next unscripted frame gets 10.
  next_frame_id_ = std::max(next_frame_id_, id + 1);
  return id;
}

// The samples are built before the mutex is taken, so the lock covers just the choice of worker
// and the queueing. An empty face list still queues a report, one without samples.
bool VideoWorkerScript::track(int stream_id, int frame_id, const std::vector<Face>& faces) {
  std::vector<VideoWorker::TrackingCallbackSampleData> data;
  for (const Face& face : faces) {
    VideoWorker::TrackingCallbackSampleData one;
    one.sample = sampleOf(face.track_id, frame_id);
    RawSampleTestAccess::angles(one.sample) = {face.yaw, face.pitch, face.roll};
    // Width alone decides whether the box is used, so a face that sets a width must set its height
    // too.
    if (face.width > 0) {
      // Corner to corner: the sample's rectangle counts both end pixels.
      const cv::Size2f size(static_cast<float>(face.width - 1), static_cast<float>(face.height - 1));
      // With x 10, y 20, width 5 and height 7 the size is 4 by 6 and the centre (12, 23), so the
      // rectangle runs from 10 to 14 across and from 20 to 26 down.
      RawSampleTestAccess::rrect(one.sample) = cv::RotatedRect(
          cv::Point2f(static_cast<float>(face.x) + size.width / 2,
                      static_cast<float>(face.y) + size.height / 2),
          size, 0);
    }
    one.quality = face.quality;
    one.weak = face.weak;
    one.detector_confirmed = face.detector_confirmed;
    one.good_light_and_blur = face.good_light_and_blur;
    data.push_back(std::move(one));
  }
  // Held through the call below as well: a worker being destroyed waits in detach() until the
  // report is queued, so the pointer stays valid.
  std::lock_guard<std::mutex> lock(mutex_);
  if (workers_.empty()) return false;
  workers_.back()->callTrackingCallback(stream_id, frame_id, data);
  return true;
}

bool VideoWorkerScript::lose(int stream_id, int last_frame_id, int track_id, float best_quality,
                             bool withBestSample) {
  VideoWorker::TrackingCallbackLostSampleData data;
  // The first, last and best frames are the same one, so the lost track looks a single frame long.
  data.first_frame_id = last_frame_id;
  data.last_frame_id = last_frame_id;
  data.best_quality = best_quality;
  data.best_quality_frame_id = last_frame_id;
  // Without this the sample stays as default-constructed, while best_quality and its frame id are
  // still reported.
  if (withBestSample) data.best_quality_sample = sampleOf(track_id, last_frame_id);
  data.track_id = track_id;
  std::lock_guard<std::mutex> lock(mutex_);
  if (workers_.empty()) return false;
  workers_.back()->callTrackingLostCallback(stream_id, last_frame_id, data);
  return true;
}

bool VideoWorkerScript::fail(uint32_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (workers_.empty()) return false;
  workers_.back()->reportError(code, message);
  return true;
}

int VideoWorkerScript::liveWorkers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(workers_.size());
}

int VideoWorkerScript::newestFrameId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter starts at 0, which gives -1 before the first frame. After the ids 5, 9, 7 it
  // stands at 10 and the answer is 9, not the last id given.
  return next_frame_id_ - 1;
}

// The pointer is not owned. The order of attaching is what makes back() the newest worker.
void VideoWorkerScript::attach(Worker* worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.push_back(worker);
}

void VideoWorkerScript::detach(Worker* worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The remaining workers keep their order, so when the newest one goes, reports move to the one
  // attached before it. A pointer that is not in the list changes nothing.
  workers_.erase(std::remove(workers_.begin(), workers_.end(), worker), workers_.end());
}

// The creator holds the script too, and the workers it makes share that one script, with its ids
// and its log.
kinds::Scoped installScriptedVideoWorker(std::shared_ptr<VideoWorkerScript> script) {
  return VideoWorker::installKind(
      kScripted, [script](const kinds::ConfigArgs& args, const VideoWorker::Params& p) {
        // Logged before the worker is constructed, so the creation text comes ahead of anything
        // the worker itself logs.
        script->log->add(videoWorkerCreation(args, p));
        return std::make_unique<VideoWorkerScript::Worker>(script, p);
      });
}

}  // namespace deze::facerec::standins
