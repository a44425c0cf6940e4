#include "face/videoworker_samplify_handler.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "deze/video_worker.h"
#include "estimation_data.h"
#include "processes/crop_base.h"
#include "vud/data/blob_data.h"

namespace videoworker_samplify_detail {

using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using TrackingData = deze::VideoWorker::TrackingCallbackData;
using LostData = deze::VideoWorker::TrackingLostCallbackData;

constexpr const char kWithLandmarks[] = "with_landmarks";

// What both functors read of a raw task.
struct FrameGeometry {
  cv::Rect full_frame;
  int dx = 0;
  int dy = 0;
  bool module_crop = false;
};

FrameGeometry frameGeometry(const Context& task) {
  FrameGeometry geometry;
  geometry.full_frame = task.at("camera_frame_data").at("crop_rect").get<cv::Rect>();
  // Required even when no module crop asks for it.
  (void)task.at("full_frame_mat").as<cv::Mat>();
  if (const Context* cropped = task.findMember("module_cropped_rect")) {
    const cv::Rect rect = cropped->get<cv::Rect>();
    geometry.module_crop = rect != cv::Rect();
    if (geometry.module_crop) {
      geometry.dx = rect.x;
      geometry.dy = rect.y;
    }
  }
  return geometry;
}

// Engine verdicts (0 passed, 1 failed, 2 not computed) as 1, 0 and -1.
int32_t verdictValue(deze::SampleCheckStatus::Verdict verdict) {
  switch (static_cast<int>(verdict)) {
    case 0:
      return 1;
    case 1:
      return 0;
    default:
      return -1;
  }
}

void putBoxes(const SampleHandle& sample, const FrameGeometry& geometry, Context& record) {
  const deze::RawSample::Rectangle r = (*sample).getRectangle();
  const cv::Rect engine_rect(r.x, r.y, r.width, r.height);
  const cv::Rect clipped = adjustFaceBboxForProcessing(engine_rect, geometry.full_frame);
  Context box = vud::data::makeBbox(clipped, geometry.full_frame, geometry.dx, geometry.dy, true);
  record["bbox"] = box;
  record["__full_frame_bbox"] = std::move(box);
  record["__unconstrained_bbox"] =
      vud::data::makeBbox(engine_rect, geometry.full_frame, 0, 0, true);
  record["__cv_bbox"] = clipped;
}

// The frame image, extracted once for every copy of the task that reads it,
// on the first reading thread.
class LazyFrameImage {
 public:
  explicit LazyFrameImage(SampleHandle sample) : sample_(std::move(sample)) {}

  vud::data::ImageBlobData get() {
    std::call_once(once_, [this] {
      image_.emplace(vud::data::RawBlobData(getOriginalImageFromSample(sample_), false), "BGR");
      // The pixels are ours now; the sample may go.
      sample_ = SampleHandle();
    });
    return *image_;
  }

 private:
  SampleHandle sample_;
  std::once_flag once_;
  std::optional<vud::data::ImageBlobData> image_;
};

Context lazyImage(SampleHandle sample) {
  auto image = std::make_shared<LazyFrameImage>(std::move(sample));
  return Context::makeLazy<vud::data::ImageBlobData>([image] { return image->get(); });
}

void putImages(const SampleHandle& sample, const FrameGeometry& geometry, Context& task) {
  task["image"] = lazyImage(sample);
  if (geometry.module_crop)
    task["full_frame_image"] = vud::data::ImageBlobData(
        vud::data::RawBlobData(task.at("full_frame_mat").as<cv::Mat>(), false), "BGR");
}

bool landmarksOn(Helper& helper) {
  const Context* flag = helper.getNodeContext().findMember(kWithLandmarks);
  return flag != nullptr && flag->is<bool>() && flag->get<bool>();
}

Context landmarksOf(const deze::RawSample& sample) {
  Context points({});
  const std::vector<deze::RawSample::Point> landmarks = sample.getLandmarks();
  points.reserve(landmarks.size());
  for (const auto& p : landmarks) points.push_back(Context{{"x", p.x}, {"y", p.y}, {"z", p.z}});
  return points;
}

void putEstimates(const TrackingData& data, size_t i, Context& record) {
  if (i < data.samples_track_emotions_set.size() && data.samples_track_emotions_set[i]) {
    Context& emotions = record["emotions"];
    emotions = Context({});
    for (const auto& e : data.samples_track_emotions.at(i))
      emotions.push_back(Context{{"raw_emotion", e.emotion},
                                 {"emotion", EstimationData::getEmotionString(e.emotion)},
                                 {"confidence", e.confidence}});
  }
  if (i < data.samples_track_age_gender_set.size() && data.samples_track_age_gender_set[i]) {
    const auto& ag = data.samples_track_age_gender.at(i);
    record["age_gender"] = Context{{"raw_age", ag.age},
                                   {"age_group", EstimationData::getAgeGroupString(ag.age)},
                                   {"age_years", ag.age_years},
                                   {"raw_gender", ag.gender},
                                   {"gender", EstimationData::getGenderString(ag.gender)}};
  }
}

void onTracking(Queue::Task& task, Helper& helper) {
  const bool with_landmarks = landmarksOn(helper);
  const FrameGeometry geometry = frameGeometry(task);
  const Context& sender = task.at("tracking_sender_data");
  const TrackingData& data = sender.at("data").as<TrackingData>();
  const Context& additional = sender.at("additional");

  Context objects({});
  objects.reserve(data.samples.size());
  for (size_t i = 0; i < data.samples.size(); ++i) {
    const SampleHandle& sample = data.samples[i];
    Context record;
    record["id"] = additional[static_cast<long>(i)].at("hashed_face_id").get<int64_t>();
    record["sdk_sample"] = sample;
    putSampleInfo(sample, record);
    record["quality"] = data.samples_quality.at(i);
    record["is_weak"] = static_cast<bool>(data.samples_weak.at(i));
    record["is_about_to_end"] = false;
    record["__index"] = static_cast<uint64_t>(i);
    record["class"] = "face";

    Context& meta = record["detection_meta"];
    meta["confirmed"] = verdictValue(data.samples_detector_confirmed.at(i));
    meta["good_face_size"] = verdictValue(data.samples_good_face_size.at(i));
    meta["good_light_and_blur"] = verdictValue(data.samples_good_light_and_blur.at(i));
    if (with_landmarks) meta["landmarks"] = landmarksOf(*sample);

    putEstimates(data, i, record);
    putBoxes(sample, geometry, record);
    objects.push_back(std::move(record));
  }
  // One frame per callback: every sample's image is the first one's.
  const SampleHandle first = data.samples.empty() ? SampleHandle() : data.samples.front();
  task["objects"] = std::move(objects);
  putImages(first, geometry, task);
  task.erase("tracking_sender_data");
}

void onLost(Queue::Task& task, Helper&) {
  const FrameGeometry geometry = frameGeometry(task);
  const LostData& data = task.at("lost_sender_data").at("data").as<LostData>();
  const SampleHandle best = data.best_quality_sample;

  Context record;
  record["id"] = Context(task.at("hashed_face_id"));
  record["sdk_sample"] = best;
  putSampleInfo(best, record);
  record["quality"] = data.best_quality;
  record["is_about_to_end"] = true;
  record["class"] = "face";
  putBoxes(best, geometry, record);
  task["objects"].push_back(std::move(record));
  putImages(best, geometry, task);
  task.erase("lost_sender_data");
}

// A number (or a bool) other than 0 turns the landmarks on; anything else,
// a text say, leaves them off.
void settle(const Context& settings, Helper& helper) {
  bool on = false;
  const Context* value = settings.findMember(kWithLandmarks);
  if (value != nullptr && value->isScalar()) {
    try {
      on = value->get_as<bool>();
    } catch (const std::runtime_error&) {
    }
  }
  helper.getNodeContext()[kWithLandmarks] = on;
}

}  // namespace videoworker_samplify_detail

void putSampleInfo(const deze::light_shared_ptr<deze::RawSample>& sample,
                   vud::data::context::v2::Context& record) {
  using vud::data::context::v2::Context;
  const deze::RawSample& s = *sample;
  record["confidence"] = s.getScore();
  record["visibility_score"] = s.getFaceVisibilityScore();
  const deze::RawSample::Angles a = s.getAngles();
  record["angles"] = Context{{"yaw", a.yaw}, {"pitch", a.pitch}, {"roll", a.roll}};
}

cv::Rect adjustFaceBboxForProcessing(const cv::Rect& engine_rect, const cv::Rect& full_frame) {
  const int x0 = std::max(engine_rect.x, 0);
  const int y0 = std::max(engine_rect.y, 0);
  const int width = std::min(engine_rect.x + engine_rect.width, full_frame.width) - x0;
  const int height = std::min(engine_rect.y + engine_rect.height, full_frame.height) - y0;
  if (width <= 0 || height <= 0) return {};
  return {x0, y0, width, height};
}

cv::Mat getOriginalImageFromSample(const deze::light_shared_ptr<deze::RawSample>& sample) {
  if (!sample || !sample->hasOriginalImage()) return {};
  const deze::RawSample::OriginalImage original = sample->getOriginalImage();
  const int rows = original.rows;
  const int cols = original.cols;
  void* pixels = const_cast<void*>(original.data);
  cv::Mat image;
  switch (original.format) {
    case deze::IRawImage::FORMAT_GRAY:
      return cv::Mat(rows, cols, CV_8UC1, pixels).clone();
    case deze::IRawImage::FORMAT_BGR:
      return cv::Mat(rows, cols, CV_8UC3, pixels).clone();
    case deze::IRawImage::FORMAT_RGB:
      cv::cvtColor(cv::Mat(rows, cols, CV_8UC3, pixels), image, cv::COLOR_RGB2BGR);
      return image;
    case deze::IRawImage::FORMAT_YUV_NV21:
      cv::cvtColor(cv::Mat(rows + rows / 2, cols, CV_8UC1, pixels), image, cv::COLOR_YUV2BGR_NV21);
      return image;
    case deze::IRawImage::FORMAT_YUV_NV12:
      cv::cvtColor(cv::Mat(rows + rows / 2, cols, CV_8UC1, pixels), image, cv::COLOR_YUV2BGR_NV12);
      return image;
  }
  throw std::runtime_error("unknown original image format " +
                           std::to_string(static_cast<int>(original.format)));
}

GenericHandlerConstructor getVideoworkerSamplifyHandlerConstructor() {
  namespace d = videoworker_samplify_detail;
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor node("VideoworkerSamplify");
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  d::Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::settle(settings, helper);
      })
      .addInputOutputHandler("lost_event_inout", content::RAW_LOST | content::FRAME,
                             content::LOST | content::FRAME | content::SAMP_LOST, d::onLost,
                             GenericHandlerConstructor::TaskFilter{}, true)
      .addInputOutputHandler("tracking_event_inout", content::RAW_TRACKING | content::FRAME,
                             content::TRACKING | content::FRAME | content::SAMP_TRACKING,
                             d::onTracking, GenericHandlerConstructor::TaskFilter{}, true);
  return node;
}
