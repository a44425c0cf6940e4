#include "face/coalesce_face_recognition_attributes.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cash {

using vud::data::ContextPath;
using vud::spoilable_future::future_status;

template <typename Id>
CoalescePromisedTrackData<Id>::CoalescePromisedTrackData(UnwrapSettings settings,
                                                         ContextPath resultPath)
    : settings(std::move(settings)), resultPath(std::move(resultPath)) {}

template <typename Id>
bool CoalescePromisedTrackData<Id>::__videoworkerSamplifyTrackedCheckFunctor(
    const Context& object) {
  return object.at("is_about_to_end").template get<bool>();
}

template <typename Id>
void CoalescePromisedTrackData<Id>::updateTracksData(Context& content,
                                                     const CheckFunction& check) {
  Context* listed = content.findMember(settings.key);
  if (listed == nullptr) return;
  const Context list = std::move(*listed);
  content.erase(settings.key);

  for (const Context& element : list) {
    const ContextPath& path = element.as<ContextPath>();
    ContextFuture future;
    {
      Context& slot = path[content];
      ContextPromise& promise = slot["promise"].as<ContextPromise>();
      future = slot["future"].as<ContextFuture>();
      // Only a result set after this point counts for this sample.
      promise.discard_value();
      if (!future.valid()) {
        slot = Context();
        continue;
      }
    }
    const ContextPath objectPath = path / ContextPath(settings.path);
    Context& object = objectPath[content];
    const Id id = object.at("id").template get<Id>();
    TrackData& entry = tracks[id];
    entry.aboutToEnd = check(object);
    // Emptied in place: the promise copy the content carried goes here.
    path[content] = Context();

    Context sample;
    for (const auto& [key, value] : std::as_const(content).items()) {
      if (key == "objects" || key == "object") continue;
      sample[key] = value;
    }
    sample["object"] = Context(objectPath[content]);
    // A copy of another kind's promise in a sample would keep that result
    // from spoiling for as long as the sample lives downstream.
    for (auto&& [key, member] : sample["object"].items()) {
      if (const Context* promise = member.findMember("promise");
          promise != nullptr && promise->is<ContextPromise>()) {
        member = Context();
      }
    }
    entry.samples.push_back(SingleSampleData{std::move(future), std::move(sample)});
  }
}

template <typename Id>
void CoalescePromisedTrackData<Id>::setCurrentTracksState(Context& content,
                                                          const CheckFunction& check) {
  for (const Context& object : std::as_const(content["objects"])) {
    const Id id = object.at("id").template get<Id>();
    tracks[id].aboutToEnd = check(object);
  }
}

template <typename Id>
vud::data::context::v2::Context CoalescePromisedTrackData<Id>::checkFutures() {
  Context result;
  for (auto& [id, track] : tracks) {
    auto& samples = track.samples;
    for (auto sample = samples.begin(); sample != samples.end();) {
      if (!sample->future.valid()) {
        sample = samples.erase(sample);
        continue;
      }
      const future_status status = sample->future.status();
      if (status == future_status::pending) {
        ++sample;
        continue;
      }
      if (status == future_status::ready) {
        // get() checks the status again under the state's lock.
        resultPath[sample->sample["object"]] = sample->future.get();
        result.push_back(std::move(sample->sample));
      }
      sample = samples.erase(sample);
    }
  }
  return result;
}

template <typename Id>
std::size_t CoalescePromisedTrackData<Id>::dropSamples(Id id) {
  auto found = tracks.find(id);
  if (found == tracks.end()) return 0;
  const std::size_t n = found->second.samples.size();
  found->second.samples.clear();
  return n;
}

template class CoalescePromisedTrackData<long>;

}  // namespace cash

// --- The coalescing state ----------------------------------------------------------------

namespace {

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;

// The ids of `tracks` that wait for nothing more and were told to end,
// ascending.
std::vector<long> settledTracks(const cash::CoalescePromisedTrackData<long>& data) {
  std::vector<long> ids;
  for (const auto& [id, track] : data.tracks) {
    if (track.aboutToEnd && track.samples.empty()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

ContextPath resultPathOf(const char* text) { return ContextPath() / ContextPath::StringEntry(text); }

}  // namespace

CoalesceFaceRecData::CoalesceFaceRecData(std::string streamUuid,
                                         const cash::UnwrapSettings& templateSettings,
                                         const cash::UnwrapSettings& matchSettings,
                                         uint64_t maxLostDelayMs)
    : streamUuid(std::move(streamUuid)),
      templates(templateSettings, resultPathOf("template")),
      matches(matchSettings, resultPathOf("match_result")),
      maxLostDelayMs(maxLostDelayMs) {}

void CoalesceFaceRecData::pushUpdates(const SendFunction& sendTemplates,
                                      const SendFunction& sendMatches) {
  Context ready = templates.checkFutures();
  if (!ready.empty()) {
    Queue::Task task;
    task["templates"] = std::move(ready);
    task["stream_uuid"] = streamUuid;
    sendTemplates(std::move(task));
  }
  ready = matches.checkFutures();
  if (!ready.empty()) {
    Queue::Task task;
    task["matches"] = std::move(ready);
    task["stream_uuid"] = streamUuid;
    sendMatches(std::move(task));
  }
}

void CoalesceFaceRecData::sendDelayedLost(const SendFunction& sendLost) {
  const std::vector<long> a = settledTracks(templates);
  const std::vector<long> b = settledTracks(matches);
  std::vector<long> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  for (long id : both) {
    auto held = lostTracks.find(id);
    if (held == lostTracks.end()) continue;
    Queue::Task task(std::move(held->second));
    lostTracks.erase(held);
    lostSince.erase(id);
    sendLost(std::move(task));
    matches.tracks.erase(id);
    templates.tracks.erase(id);
  }
}

void CoalesceFaceRecData::holdLost(long id, Context&& content, const uint64_t* time) {
  lostTracks[id] = std::move(content);
  if (time != nullptr) {
    lostSince[id] = *time;
  } else {
    lostSince.erase(id);
  }
}

void CoalesceFaceRecData::expireLost(uint64_t now, const Log& log) {
  for (const auto& [id, since] : lostSince) {
    if (now <= since || now - since <= maxLostDelayMs) continue;
    const std::size_t given = templates.dropSamples(id) + matches.dropSamples(id);
    templates.tracks[id].aboutToEnd = true;
    matches.tracks[id].aboutToEnd = true;
    if (log) {
      log("lost notice of track " + std::to_string(id) + " held " + std::to_string(now - since) +
          " ms: released, " + std::to_string(given) + " pending results given up");
    }
  }
}

void CoalesceFaceRecData::releaseAllLost(const SendFunction& sendLost) {
  std::vector<long> ids;
  ids.reserve(lostTracks.size());
  for (const auto& [id, content] : lostTracks) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (long id : ids) {
    Queue::Task task(std::move(lostTracks.at(id)));
    lostTracks.erase(id);
    lostSince.erase(id);
    sendLost(std::move(task));
  }
}

// --- The node ----------------------------------------------------------------------------

namespace coalesce_detail {

using Helper = GenericHandlerConstructor::AccessHelper;
using DataPtr = std::shared_ptr<CoalesceFaceRecData>;
using Track = cash::CoalescePromisedTrackData<long>;

constexpr const char kEnable[] = "enable";
constexpr const char kData[] = "coalesce_frd";
// How soon a held notice whose results came goes when no task comes.
constexpr uint64_t kIdleTurnMs = 200;

bool enabled(Helper& helper) {
  const Context* flag = helper.getNodeContext().findMember(kEnable);
  return flag != nullptr && flag->is<bool>() && flag->get<bool>();
}

CoalesceFaceRecData& dataOf(Helper& helper) {
  return *helper.getNodeContext().at(kData).as<DataPtr>();
}

CoalesceFaceRecData::SendFunction sender(Helper& helper, const char* link) {
  return [&helper, link](Queue::Task&& task) { helper.callOutputFunctor(link, task); };
}

// The task's time, when it carries one.
bool taskTime(const Context& task, uint64_t& time) {
  const Context* stamp = task.findMember("timestamp_millisec");
  if (stamp == nullptr || !stamp->isScalar()) return false;
  time = stamp->get_as<uint64_t>();
  return true;
}

void register_(CoalesceFaceRecData& data, Context& content) {
  data.templates.updateTracksData(content, &Track::__videoworkerSamplifyTrackedCheckFunctor);
  data.matches.updateTracksData(content, &Track::__videoworkerSamplifyTrackedCheckFunctor);
  data.templates.setCurrentTracksState(content, &Track::__videoworkerSamplifyTrackedCheckFunctor);
  data.matches.setCurrentTracksState(content, &Track::__videoworkerSamplifyTrackedCheckFunctor);
}

// What every task ends with: results, then the notices that may go.
void flush(CoalesceFaceRecData& data, Helper& helper, const uint64_t* now) {
  data.pushUpdates(sender(helper, "template_out"), sender(helper, "match_result_out"));
  if (now != nullptr) {
    data.expireLost(*now, [&helper](const std::string& line) {
      helper.log(line, boost::log::trivial::debug);
    });
  }
  data.sendDelayedLost(sender(helper, "delayed_lost"));
}

void onTrack(Queue::Task& task, Helper& helper) {
  if (!enabled(helper)) return;
  CoalesceFaceRecData& data = dataOf(helper);
  register_(data, task);
  uint64_t now = 0;
  flush(data, helper, taskTime(task, now) ? &now : nullptr);
}

void onLost(Queue::Task& task, Helper& helper) {
  if (!enabled(helper)) {
    helper.callOutputFunctor("delayed_lost", task);
    return;
  }
  CoalesceFaceRecData& data = dataOf(helper);
  register_(data, task);
  const long id = task.at("hashed_face_id").get<long>();
  uint64_t now = 0;
  const bool timed = taskTime(task, now);
  data.holdLost(id, std::move(task), timed ? &now : nullptr);
  flush(data, helper, timed ? &now : nullptr);
}

// Between tasks: a camera that went dark sends no task after the lost
// notices, so the notices whose results came meanwhile go without one.
void onIdle(std::shared_ptr<Queue>&, Helper& helper) {
  if (!enabled(helper)) return;
  const Context* held = helper.getNodeContext().findMember(kData);
  if (held == nullptr || !held->is<DataPtr>()) return;
  CoalesceFaceRecData& data = *held->get<DataPtr>();
  if (!data.lostTracks.empty()) flush(data, helper, nullptr);
}

void settle(const Context& settings, Helper& helper, const cash::UnwrapSettings& templateSettings,
            const cash::UnwrapSettings& matchSettings) {
  // Read everything first: a refused value leaves the node as it was.
  const bool enable = settings.get_as<bool>("enable_templates_generation", true);
  const Context* uuid = settings.findMember("stream_uuid");
  std::string streamUuid = uuid == nullptr ? std::string() : uuid->get_as<std::string>();
  const uint64_t maxDelay = settings.get_as<uint64_t>("max_lost_delay_ms",
                                                      CoalesceFaceRecData::kDefaultMaxLostDelayMs);

  Context& node = helper.getNodeContext();
  if (const Context* old = node.findMember(kData); old != nullptr && old->is<DataPtr>()) {
    // The persons downstream end only with their lost notices: whatever is
    // held goes now, behind the results that are ready.
    CoalesceFaceRecData& previous = *old->get<DataPtr>();
    try {
      previous.pushUpdates(sender(helper, "template_out"), sender(helper, "match_result_out"));
      previous.releaseAllLost(sender(helper, "delayed_lost"));
    } catch (const std::exception& e) {
      // A link the new settings dropped must not keep the old state.
      helper.log(std::string("held results and lost notices not sent: ") + e.what(),
                 boost::log::trivial::warning);
    }
  }
  node[kEnable] = enable;
  node[kData] =
      std::make_shared<CoalesceFaceRecData>(std::move(streamUuid), templateSettings, matchSettings,
                                            maxDelay);
}

Queue::Task copyOf(Context& payload, Helper&) { return Queue::Task(std::move(payload)); }

}  // namespace coalesce_detail

GenericHandlerConstructor getCoalesceFaceRecognitionAttributesConstructor() {
  namespace d = coalesce_detail;
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  const ContextPath up = ContextPath() / ContextPath::__PreviousTag();
  const cash::UnwrapSettings templateSettings{"face_template_paths", up};
  const cash::UnwrapSettings matchSettings{"face_match_result_paths", up};

  GenericHandlerConstructor node("CoalesceFaceRecAttributes");
  node.addSettingsFetchHandler([templateSettings, matchSettings](
                                   const Context& settings, std::shared_ptr<Queue>&,
                                   d::Helper& helper,
                                   GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::settle(settings, helper, templateSettings, matchSettings);
      })
      .addInputOutputHandler(
          "tracks_inout", content::TRACKING | content::FRAME | content::FACE_TRACKING_WITH_FUTURES,
          content::TRACKING | content::FRAME, d::onTrack, GenericHandlerConstructor::TaskFilter{},
          true)
      .addInputHandler("lost_in",
                       content::LOST | content::FRAME |
                           content::FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES,
                       d::onLost, GenericHandlerConstructor::TaskFilter{})
      .addOutputHandler("delayed_lost",
                        content::LOST | content::FRAME |
                            content::FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES,
                        d::copyOf, true)
      .addOutputHandler("template_out", content::FACE_TEMPLATE, d::copyOf, true)
      .addOutputHandler("match_result_out", content::FACE_MATCH_RESULT, d::copyOf, true)
      .addRegularHandler(d::onIdle)
      .setRegularHandlersMaxWorkPeriod(d::kIdleTurnMs);
  return node;
}
