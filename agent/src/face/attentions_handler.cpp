#include "face/attentions_handler.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace attentions_handler_detail {

using face_attention::FaceAttention;
using face_attention::SingleStreamAttentionData;
using face_attention::Timeline;
using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using Smoother = vud::FloatingState<bool>;
using DataPtr = std::shared_ptr<SingleStreamAttentionData>;

constexpr int32_t kDefaultAngleThreshold = 22;
// How long (ms) looking at the camera must last to switch attention on from
// nothing, and looking away to switch it off from full attention; fixed.
constexpr int32_t kRiseLengthMs = 750;
constexpr int32_t kFallLengthMs = 500;

constexpr const char kYaw[] = "yaw_attention_threshold";
constexpr const char kPitch[] = "pitch_attention_threshold";
constexpr const char kRiseLength[] = "attentionless_max_lengthThreshold";
constexpr const char kFallLength[] = "attention_min_length_threshold";
constexpr const char kData[] = "attention_data";

SingleStreamAttentionData& attentionData(Helper& helper) {
  Context& slot = helper.getNodeContext()[kData];
  if (slot.empty()) slot = std::make_shared<SingleStreamAttentionData>();
  return *slot.as<DataPtr>();
}

void settle(const Context& settings, Helper& helper) {
  Context& node = helper.getNodeContext();
  node[kYaw] = settings.get_as<int32_t>(kYaw, kDefaultAngleThreshold);
  node[kPitch] = settings.get_as<int32_t>(kPitch, kDefaultAngleThreshold);
  node[kRiseLength] = kRiseLengthMs;
  node[kFallLength] = kFallLengthMs;
  node[kData] = std::make_shared<SingleStreamAttentionData>();
}

void onTracking(Queue::Task& task, Helper& helper) {
  SingleStreamAttentionData& data = attentionData(helper);
  const Context& node = helper.getNodeContext();
  const auto pitch_threshold =
      static_cast<float>(node.get_as<int32_t>(kPitch, kDefaultAngleThreshold));
  const auto yaw_threshold = static_cast<float>(node.get_as<int32_t>(kYaw, kDefaultAngleThreshold));
  const int32_t rise_length = node.get_as<int32_t>(kRiseLength, kRiseLengthMs);
  const int32_t fall_length = node.get_as<int32_t>(kFallLength, kFallLengthMs);
  const uint64_t now = task.at("timestamp_millisec").get<uint64_t>();

  Context* objects = task.findMember("objects");
  if (objects == nullptr) return;
  for (Context& face : *objects) {
    const int64_t id = face.at("id").get<int64_t>();
    const Context& angles = face.at("angles");
    const float yaw = angles.at("yaw").get<float>();
    const float pitch = angles.at("pitch").get<float>();
    const bool looks = std::fabs(pitch) < pitch_threshold && std::fabs(yaw) < yaw_threshold;

    FaceAttention& entry = data.faces[id];
    if (!entry.smoother)
      entry.smoother = std::make_unique<Smoother>(
          0.5f, 0.25f, 2.f / static_cast<float>(rise_length), 2.f / static_cast<float>(fall_length),
          &Smoother::__unit_flipped_circle, &Smoother::__unit_circle);
    entry.smoother->update(looks, now);
    addFaceAttention(entry.timeline, entry.smoother->getState(), now);
    face["has_attention"] = entry.smoother->getState();
  }
}

void onLost(Queue::Task& task, Helper& helper) {
  SingleStreamAttentionData& data = attentionData(helper);
  Context& face = task.at("objects")[0];
  const int64_t id = face.at("id").get<int64_t>();
  const auto found = data.faces.find(id);
  if (found == data.faces.end()) return;
  Timeline& timeline = found->second.timeline;

  uint64_t now = task.at("timestamp_millisec").get<uint64_t>();
  // A late loss is dated at the newest change point, so that no span ends
  // before it begins.
  if (!timeline.empty()) now = std::max(now, timeline.rbegin()->first);
  addFaceAttention(timeline, false, now);
  face["has_attention"] = timeline.rbegin()->second;

  Context& spans = face["attention_processes"];
  const auto last = std::prev(timeline.end());
  for (auto point = timeline.begin(); point != last; ++point) {
    if (point->second) continue;
    spans.push_back(Context{{"begin", point->first}, {"end", std::next(point)->first}});
  }
  if (last->first != 0) spans.push_back(Context{{"begin", last->first}, {"end", now}});
  data.faces.erase(found);
}

}  // namespace attentions_handler_detail

void addFaceAttention(face_attention::Timeline& timeline, bool state, uint64_t time) {
  if (timeline.empty()) {
    timeline.emplace(time, state);
    return;
  }
  const auto& newest = *timeline.rbegin();
  // Only a later observation that changes the state adds a point: an older
  // one placed between points would break the alternation the loss spans
  // are read from.
  if (time > newest.first && newest.second != state)
    timeline.emplace_hint(timeline.end(), time, state);
}

GenericHandlerConstructor getAttentionsHandlerConstructor() {
  namespace d = attentions_handler_detail;
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor node("AttentionsHandler");
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  d::Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::settle(settings, helper);
      })
      .addInputOutputHandler(
          "lost_inout", content::LOST | content::FRAME | content::SAMP_LOST,
          content::LOST | content::FRAME | content::SAMP_LOST | content::FACE_ATTENTION, d::onLost,
          GenericHandlerConstructor::TaskFilter{}, true)
      .addInputOutputHandler(
          "tracking_inout", content::TRACKING | content::FRAME | content::SAMP_TRACKING,
          content::TRACKING | content::FRAME | content::SAMP_TRACKING | content::FACE_ATTENTION,
          d::onTracking, GenericHandlerConstructor::TaskFilter{}, true);
  return node;
}
