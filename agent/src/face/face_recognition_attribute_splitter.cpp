#include "face/face_recognition_attribute_splitter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include <opencv2/core/types.hpp>

#include "processes/face_process.h"
#include "queue/queue_base_types.h"

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;

namespace face_recognition_attribute_splitter {

using Helper = GenericHandlerConstructor::AccessHelper;
using SingleFaceData = FRASState::SingleFaceData;
using SlotPromise = vud::spoilable_future::promise<Context, true, true, true>;

constexpr const char kState[] = "fras_state";
constexpr const char kRequestLink[] = "template_and_match_request";
constexpr float kLargest = std::numeric_limits<float>::max();
// The scale's quarter turn, as single precision rounds it.
constexpr float kQuarterTurn = 1.57079637f;

FRASState& stateOf(Helper& helper) {
  Context& node = helper.getNodeContext();
  if (Context* held = node.findMember(kState)) return held->as<FRASState>();
  node[kState] = FRASState();
  return node[kState].as<FRASState>();
}

ContextPath objectPath(uint64_t index) {
  return ContextPath() / ContextPath::StringEntry("objects") /
         ContextPath::IntegerEntry(static_cast<int64_t>(index));
}

// Points the request's two lists at its chosen object alone.
void listSlots(Context& request, uint64_t index) {
  Context templates;
  templates.push_back(objectPath(index) / ContextPath::StringEntry("template"));
  Context matches;
  matches.push_back(objectPath(index) / ContextPath::StringEntry("match_result"));
  request["face_template_paths"] = std::move(templates);
  request["face_match_result_paths"] = std::move(matches);
}

void sendRequest(Context& request, uint64_t index, Helper& helper) {
  listSlots(request, index);
  helper.callOutputFunctorWithMode(kRequestLink, request, Queue::SINGLE_DISPATCH);
}

FRASState::SendFunction resenderOf(Helper& helper) {
  return [&helper](Queue::Task&& task) {
    helper.resendTaskWithMode(std::move(task), Queue::SINGLE_DISPATCH);
  };
}

void onSettings(const Context& settings, Helper& helper) {
  FRASState& s = stateOf(helper);
  const std::size_t targets = settings.at("best_shot_targets").size();
  const Context* fras = settings.findMember("fras");
  if (fras == nullptr) return;
  s.has_best_shot_targets = targets > 0;
  s.enable_templates_generation = settings.get_as<bool>("enable_templates_generation", true);
  // A missing key keeps what the field had.
  const auto read = [fras](const char* key, auto& field) {
    field = fras->get_as(key, field);
  };
  read("crop_size_threshold", s.crop_size_threshold);
  read("quality_threshold", s.quality_threshold);
  read("quality_variance", s.quality_variance);
  read("roll_threshold", s.roll_threshold);
  read("pitch_threshold", s.pitch_threshold);
  read("yaw_threshold", s.yaw_threshold);
  read("seek_timeout_milliseconds", s.seek_timeout_milliseconds);
  read("continue_seeking_bestshots", s.continue_seeking_bestshots);
  read("apply_crop_size_in_selection", s.apply_crop_size_in_selection);
  read("quality_slack", s.quality_slack);
  read("crop_size_delta", s.crop_size_delta);
}

// What the good-shot test reads of one object.
struct Observation {
  float quality = 0;
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
  float shorterSide = 0;
};

// The verdicts are read only as far as the test gets.
bool isGoodShot(const FRASState& s, const Context& object, const Context& meta,
                const Observation& o) {
  if (object.at("is_weak").get<bool>()) return false;
  if (meta.at("confirmed").get<int32_t>() != 1) return false;
  if (meta.at("good_light_and_blur").get<int32_t>() != 1) return false;
  const float yaw = o.yaw / s.yaw_threshold;
  const float pitch = o.pitch / s.pitch_threshold;
  const float roll = o.roll / s.roll_threshold;
  if (!(yaw * yaw + pitch * pitch + roll * roll < 1.0f)) return false;
  return o.shorterSide > s.crop_size_threshold && o.quality > s.quality_threshold;
}

void onTrackingObject(FRASState& s, Queue::Task& record, std::size_t position, Helper& helper) {
  const Context& object = record.at("objects")[static_cast<long>(position)];
  const uint64_t index = object.at("__index").get<uint64_t>();
  const int64_t id = object.at("id").get<int64_t>();
  Observation seen;
  seen.quality = object.at("quality").get<float>();
  const Context& angles = object.at("angles");
  seen.yaw = angles.at("yaw").get<float>();
  seen.pitch = angles.at("pitch").get<float>();
  seen.roll = angles.at("roll").get<float>();
  const cv::Rect& box = object.at("__cv_bbox").as<cv::Rect>();
  seen.shorterSide = static_cast<float>(std::min(box.width, box.height));
  SingleFaceData& face = s.faces[id];
  const Context& meta = object.at("detection_meta");
  const bool good = isGoodShot(s, object, meta, seen);
  const float q = seen.quality;
  const float m = seen.shorterSide;

  const float oldQualityBar = face.qualityBar;
  const float oldCropBar = face.cropBar;
  bool isNew = good && q > face.qualityBar;
  if (s.apply_crop_size_in_selection) {
    isNew = isNew || (good && q >= face.cropQualityFloor && m > face.cropBar);
    if (isNew) face.cropBar = m + s.crop_size_delta;
  }
  if (isNew) {
    const float p = qualityDistribution(q);
    face.cropQualityFloor = inverseQualityDistribution(p - s.quality_slack);
    face.qualityBar = inverseQualityDistribution(p + s.quality_variance);
    if (s.has_best_shot_targets)
      saveSampleWithSingleObject(record, face.bestShotSample, static_cast<int64_t>(index));
  }

  const uint64_t t = record.at("timestamp_millisec").get<uint64_t>();
  if (face.seekStart == 0) face.seekStart = t;
  const bool barRaised = oldQualityBar < face.qualityBar;
  const bool cropRaised = oldCropBar < face.cropBar;

  const bool pending = !face.bestShotSample.empty() || isNew || !face.templateSample.empty();
  // A record that comes late counts as at the window's start: it never ends
  // a window that has not run its time.
  const uint64_t elapsed = t < face.seekStart ? 0 : t - face.seekStart;
  if (!pending || elapsed < s.seek_timeout_milliseconds) {
    if (s.enable_templates_generation && s.seek_timeout_milliseconds != 0 && good &&
        (barRaised || cropRaised)) {
      face.matchResultState = FRASState::embedPromises(objectPath(index), record);
      saveSampleWithSingleObject(record, face.templateSample, static_cast<int64_t>(index));
    }
    return;
  }

  // The window ends: what is held goes out. The current observation takes
  // the held shot's place only when it beat it, also when seeking stops
  // here, so the best shot of the window is the one asked for.
  face.seekStart = t;
  if (!s.continue_seeking_bestshots) face.qualityBar = kLargest;
  const bool replace = barRaised;
  if (s.has_best_shot_targets)
    FRASState::packAndSendBestShotData(record, index, face, resenderOf(helper));
  if (!s.enable_templates_generation) return;
  face.matchResultState = FRASState::embedPromises(objectPath(index), record);
  if (replace || cropRaised)
    saveSampleWithSingleObject(record, face.templateSample, static_cast<int64_t>(index));
  if (face.templateSample.empty()) {
    Context request(static_cast<const Context&>(record));
    sendRequest(request, index, helper);
  } else {
    Context request = std::move(face.templateSample);
    face.templateSample = Context();
    sendRequest(request, 0, helper);
  }
}

void onTracking(Queue::Task& record, Helper& helper) {
  FRASState& s = stateOf(helper);
  if (!s.enable_templates_generation && !s.has_best_shot_targets) return;
  const std::size_t count = record.at("objects").size();
  for (std::size_t i = 0; i < count; ++i) onTrackingObject(s, record, i, helper);
}

void onLost(Queue::Task& record, Helper& helper) {
  FRASState& s = stateOf(helper);
  if (!s.enable_templates_generation && !s.has_best_shot_targets) return;
  const int64_t id = record.at("objects").at(0L).at("id").get<int64_t>();
  SingleFaceData& face = s.faces[id];
  if (s.has_best_shot_targets && !face.bestShotSample.empty())
    FRASState::packAndSendBestShotData(record, 0, face, resenderOf(helper));
  if (s.enable_templates_generation && !face.templateSample.empty()) {
    Context request = std::move(face.templateSample);
    face.templateSample = Context();
    sendRequest(request, 0, helper);
  }
  s.faces.erase(id);
}

void onDatabase(Queue::Task&, Helper& helper) {
  helper.getNodeContext().at(kState).as<FRASState>().faces.clear();
}

}  // namespace face_recognition_attribute_splitter

namespace fras = face_recognition_attribute_splitter;

std::shared_ptr<FRASState::SlotState> FRASState::embedPromise(const ContextPath& object,
                                                              Context& record, std::string kind) {
  fras::SlotPromise promise;
  std::shared_ptr<SlotState> state = promise.getStateWithConstruction();
  Context slot;
  slot["future"] = promise.get_future();
  slot["promise"] = std::move(promise);
  const ContextPath path = ContextPath(object) / ContextPath::StringEntry(kind);
  path[record] = std::move(slot);
  record["face_" + kind + "_paths"].push_back(path);
  return state;
}

std::shared_ptr<FRASState::SlotState> FRASState::embedPromises(const ContextPath& object,
                                                               Context& record) {
  embedPromise(object, record, "template");
  return embedPromise(object, record, "match_result");
}

void FRASState::packAndSendBestShotData(Context& record, uint64_t index, SingleFaceData& face,
                                        const SendFunction& send) {
  using vud::data::processes::FaceProcessPromise;
  Context& slot = record["objects"][static_cast<long>(index)]["this_face_process_promise"];
  FaceProcessPromise fresh;
  fresh.get_future();  // the state exists from now on, with one promise
  slot = std::move(fresh);
  Queue::Task task;
  if (face.bestShotSample.empty()) {
    saveSampleWithSingleObject(record, task, static_cast<int64_t>(index));
  } else {
    static_cast<Context&>(task) = std::move(face.bestShotSample);
    face.bestShotSample = Context();
    task["objects"][0L]["this_face_process_promise"] = FaceProcessPromise(
        slot.as<FaceProcessPromise>());
  }
  task.type = QueueBaseTypes::SystemTypes::FACE_BESTSHOT_DATA;
  send(std::move(task));
}

void saveSampleWithSingleObject(Context& record, Context& target, int64_t index) {
  Context& objects = record["objects"];
  Context& chosen = objects[static_cast<long>(index)];
  Context single;
  single.push_back(std::move(chosen));
  Context aside = std::move(objects);
  objects = std::move(single);
  target = Context(record);
  // The record gets its objects back, the chosen one at its place.
  aside[static_cast<long>(index)] = std::move(objects[0L]);
  objects = std::move(aside);
}

float qualityDistribution(float q) {
  const double at = q;
  if (at < -950.677) return (std::atan((q + 945.363f) * 0.009005033f) + fras::kQuarterTurn) *
                            0.15915494f;
  if (at < -845.963)
    return (std::exp((q - 0.07949f) * 0.0022068096f) - 0.07949f) * 5.6882825f;
  if (at < -754.263) return (std::exp((q + 263.15f) * 0.0036491046f) - 0.0338f) * 5.0f;
  return (std::tanh((q + 745.85f) * -0.009915717f) - 2.475f) * -0.27763125f;
}

float inverseQualityDistribution(float p) {
  const double at = p;
  if (at < 0) return std::numeric_limits<float>::lowest();
  if (at < 0.201)
    return std::fma(std::tan(std::fma(p, 6.2831855f, -fras::kQuarterTurn)), 111.049f, -945.363f);
  if (at < 0.4271)
    return std::fma(std::log(std::fma(p, 0.1758f, 0.07949f)), 453.14285f, 0.07949f);
  if (at < 0.664) return std::fma(std::log(std::fma(p, 0.2f, 0.0338f)), 274.03983f, -263.15f);
  const float x = std::fma(std::atanh(std::fma(p, -3.6019f, 2.475f)), -100.85f, -745.85f);
  const float size = std::fabs(x);
  // Zero, infinities and NaN (the top of the scale and past it) give 1.
  if (size >= std::numeric_limits<float>::min() && size <= std::numeric_limits<float>::max())
    return x;
  return 1.0f;
}

GenericHandlerConstructor getFaceRecognitionAttributeSplitterConstructor() {
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor node("FaceRecognitionAttrSplitter");
  node.addSettingsFetchHandler([](const Context& settings, std::shared_ptr<Queue>&,
                                  fras::Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        fras::onSettings(settings, helper);
      })
      .addInputOutputHandler(
          "tracks_in", content::FRAME | content::TRACKING,
          content::FRAME | content::TRACKING | content::FACE_TRACKING_WITH_FUTURES,
          fras::onTracking, GenericHandlerConstructor::TaskFilter{}, true)
      .addInputOutputHandler(
          "lost_in", content::FRAME | content::LOST,
          content::FRAME | content::LOST |
              content::FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES,
          fras::onLost, GenericHandlerConstructor::TaskFilter{}, true)
      .addInputHandler("set_database", content::DATABASE, fras::onDatabase,
                       GenericHandlerConstructor::TaskFilter{})
      .addOutputHandler(
          fras::kRequestLink, content::FACE_TRACKING_WITH_FUTURES,
          [](Context& request, fras::Helper&) { return Queue::Task(std::move(request)); }, true);
  return node;
}
