#include "face/face_tracking_handler.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "face/local_matcher.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "quoted_name.h"
#include "vud/utils/timestamp.h"
#include "vud/utils/uuid.h"

namespace face_tracking_handler {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Context = vud::data::context::v2::Context;
using TemplatePtr = LocalMatcher::TemplatePtr;

const char* const kKindName = "FaceTrackingHandler";

const StaticGateMetaRegistry<FaceTrackingHandler>& kDeclaredGates =
    StaticGateMetaRegistry<FaceTrackingHandler>::get()
        .registerGate("match_result_in", "input", content::FACE_MATCH_RESULT)
        .registerGate("template_inout", "input", content::FACE_TEMPLATE)
        .registerGate("lost_inout", "input", content::FRAME | content::LOST | content::SAMP_LOST)
        .registerGate("tracking_inout", "input",
                      content::FRAME | content::TRACKING | content::SAMP_TRACKING)
        .registerGate("lost_inout", "output",
                      content::FRAME | content::LOST | content::SAMP_LOST | content::LOST_ENRICHED)
        .registerGate("tracking_inout", "output",
                      content::FRAME | content::TRACKING | content::SAMP_TRACKING |
                          content::TRACKING_ENRICHED)
        .registerGate("match_out", "output", content::FRAME | content::MATCH_ENRICHED)
        .registerGate("non_match_out", "output", content::FRAME | content::NON_MATCH_ENRICHED)
        .registerGate("template_inout", "output", content::FRAME | content::TEMPLATE_ENRICHED);

// Level per millisecond: a second of the same dominant emotion turns it on.
constexpr float kEmotionRate = 0.0005f;
constexpr float kEmotionThreshold = 0.5f;
// Raw confidences at or below it never win.
constexpr float kEmotionFloor = 0.3f;

void setIdentity(Context& target, const FaceTrackingHandlerImpl::FaceData& face) {
  target["face_uuid"] = face.uuid();
  target["face_uuid_type"] = std::string(face.uuidType());
}

// Null matcher leaves find nothing and learn nothing.
std::shared_ptr<LocalMatcher> matcherOf(const Context& entry) {
  return entry.at("local_matcher_ptr").get<std::shared_ptr<LocalMatcher>>();
}

// The name a user knows the person by: the meta data's "name", else the
// profile.
std::string personName(const Context& meta, const std::string& profile) {
  const Context* name = meta.isObject() ? meta.findMember("name") : nullptr;
  if (name != nullptr && name->is<std::string>() && !name->get<std::string>().empty())
    return name->get<std::string>();
  return profile;
}

std::string nowText() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return vud::utils::timestamp::timestamp_to_iso_8601(static_cast<uint64_t>(ms), true);
}

void write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace face_tracking_handler

namespace fth = face_tracking_handler;

// --- Front ------------------------------------------------------------------------------

FaceTrackingHandler::FaceTrackingHandler(std::weak_ptr<Queue> queue,
                                         std::shared_ptr<Logger>& logger,
                                         std::shared_ptr<ConfigurationPath>& paths,
                                         const std::string& nodeName)
    : HandWrittenHandlerFront(
          queue, std::string(fth::kKindName) + "@" + nodeName, fth::kKindName, logger,
          std::make_shared<FaceTrackingHandlerImpl>(
              logger, paths, queue, nodeName,
              ModuleRegistry::getInstance().getDefaultSettings(fth::kKindName))) {}

// --- Faces ------------------------------------------------------------------------------

FaceTrackingHandlerImpl::FaceData::FaceData()
    : emotions(FaceTrackingHandlerImpl::presetEmotionsVector()),
      baseUuid(vud::utils::generateUUID()) {}

const std::string& FaceTrackingHandlerImpl::FaceData::uuid() const {
  if (!matchUuid.empty()) return matchUuid;
  if (!localUuid.empty()) return localUuid;
  return baseUuid;
}

const char* FaceTrackingHandlerImpl::FaceData::uuidType() const {
  if (!matchUuid.empty()) return "match";
  if (!localUuid.empty()) return "local";
  return "base";
}

const vud::VectorSingleState<std::string>& FaceTrackingHandlerImpl::presetEmotionsVector() {
  static const vud::VectorSingleState<std::string> preset = [] {
    const vud::FloatingState<bool> single(fth::kEmotionThreshold, fth::kEmotionThreshold,
                                          fth::kEmotionRate, fth::kEmotionRate);
    vud::VectorSingleState<std::string>::Members members;
    for (const char* name :
         {"neutral", "happy", "angry", "surprised", "sad", "scared", "disgusted"})
      members.emplace(name, single);
    return vud::VectorSingleState<std::string>(std::move(members));
  }();
  return preset;
}

// --- Implementation ---------------------------------------------------------------------

FaceTrackingHandlerImpl::FaceTrackingHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("FaceTrackingHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      nodeName(nodeName) {
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &FaceTrackingHandlerImpl::handleSettingsFetch}});
  bindInputGates<FaceTrackingHandler>(
      this, {{"template_inout", &FaceTrackingHandlerImpl::templateCreatedEvent},
             {"lost_inout", &FaceTrackingHandlerImpl::lostEvent},
             {"tracking_inout", &FaceTrackingHandlerImpl::trackingEvent},
             {"match_result_in", &FaceTrackingHandlerImpl::matchEvent}});
  trackGates(std::string(fth::kKindName) + "@" + nodeName,
             {"template_inout", "lost_inout", "tracking_inout", "match_result_in"});
}

FaceTrackingHandlerImpl::~FaceTrackingHandlerImpl() {
  if (performanceLogging) printFacesData();
}

void FaceTrackingHandlerImpl::send(const char* gate, Queue::Task&& task,
                                   std::shared_ptr<Queue>& queue) {
  StaticGateMetaRegistry<FaceTrackingHandler>::get().callGate(&linkage, gate, "output",
                                                              std::move(task), queue);
}

std::string FaceTrackingHandlerImpl::faceLine(const FaceData& face) const {
  return "faces: stream " + quotedName(streamUuid) + " track " + std::to_string(face.number);
}

FaceTrackingHandlerImpl::FaceData* FaceTrackingHandlerImpl::knownFace(
    int64_t id, const char* event, boost::log::trivial::severity_level severity) {
  const auto found = faces.find(id);
  if (found != faces.end() && found->second) return found->second.get();
  log(std::string("unexisting face ") + event + " event catched (f: " + std::to_string(id) +
          " , source: " + streamUuid + ")",
      severity);
  return nullptr;
}

void FaceTrackingHandlerImpl::handleSettingsFetch(std::shared_ptr<Queue>& locked,
                                                  Queue::Task& task) {
  std::lock_guard<std::mutex> lock(eventMutex);
  SettingsSliceResult result = sliceSettings(task);
  dropRequested.store(result.missing);
  // A dropped node's or a former stream's figures are followed no more.
  if (result.missing) withdrawStatus(locked);
  if (result.skip || result.missing) return;
  const Context& settings = result.slicedSettings;

  const std::string stream = settings.get_as<std::string>("stream_uuid", " ");
  if (stream != streamUuid) withdrawStatus(locked);
  streamUuid = stream;
  nonMatchThresholdInSec =
      settings.get_as<int64_t>("non_match_threshold_in_sec", nonMatchThresholdInSec);
  singleMatchMode = settings.get_as<int64_t>("single_match_mode", singleMatchMode ? 1 : 0) != 0;
  templatesHistoryTimeout =
      settings.at("templates_history_config").get_as<int64_t>("timeout", templatesHistoryTimeout);
  anonymousMode = settings.get_as<bool>("anonymous_mode", anonymousMode);
  performanceLogging = settings.get_as<bool>("enable_performance_logging", performanceLogging);
  const std::string cut = settings.get_as<std::string>("face_cut_type", "FACE_CUT_TOKEN_FRONTAL");
  if (cut == "FACE_CUT_FULL_FRONTAL") {
    faceCutType = deze::RawSample::FACE_CUT_FULL_FRONTAL;
  } else if (cut == "FACE_CUT_TOKEN_FRONTAL") {
    faceCutType = deze::RawSample::FACE_CUT_TOKEN_FRONTAL;
  } else {
    faceCutType = deze::RawSample::FACE_CUT_BASE;
  }
  if (const Context* events = settings.findMember("events"))
    enableOriginalFrame = events->get_as<bool>("enable_original_frame", enableOriginalFrame);

  log("settings: stream_uuid '" + streamUuid + "', face_cut_type " +
          std::to_string(static_cast<int>(faceCutType)) + ", performance logging " +
          (performanceLogging ? "on" : "off"),
      boost::log::trivial::info);
}

void FaceTrackingHandlerImpl::trackingEvent(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  std::lock_guard<std::mutex> lock(eventMutex);
  LifetimeRunningMarker running = makeGateRunningMarker("tracking_inout");
  if (performanceLogging) logPerformance();
  Context& objects = task["objects"];
  inView.clear();
  for (Context& record : objects) {
    const int64_t id = record.at("id").get<int64_t>();
    inView.insert(id);
    if (performanceLogging) callCounters[id];
    std::shared_ptr<FaceData>& face = faces[id];
    if (!face) face = std::make_shared<FaceData>();
    if (face->number == 0) face->number = ++tracksSeen;
    fth::setIdentity(record, *face);
    record["dborn_match_result"] = face->matchResult.value_or(DatabaseVUD::MatchedResult());

    const Context* emotions = record.findMember("emotions");
    if (emotions == nullptr) continue;
    std::string name = "neutral";
    float best = fth::kEmotionFloor;
    for (const Context& estimate : *emotions) {
      const float confidence = estimate.at("confidence").get<float>();
      if (confidence > best) {
        name = estimate.at("emotion").get<std::string>();
        best = confidence;
      }
    }
    const uint64_t now = task.at("timestamp_millisec").get<uint64_t>();
    std::string smoothed = face->emotions.update(name, now);
    if (smoothed.empty()) smoothed = "neutral";
    Context ongoing;
    ongoing["emotion"] = std::move(smoothed);
    ongoing["confidence"] = best;
    record["ongoing_emotion"] = std::move(ongoing);
  }
  publishStatus(queue, false);
  send("tracking_inout", std::move(task), queue);
}

void FaceTrackingHandlerImpl::templateCreatedEvent(Queue::Task& task,
                                                   std::shared_ptr<Queue>& queue) {
  std::lock_guard<std::mutex> lock(eventMutex);
  LifetimeRunningMarker running = makeGateRunningMarker("template_inout");
  for (Context& entry : task.at("templates")) {
    const Context& object = entry.at("object");
    const int64_t id = object.at("id").get<int64_t>();
    const std::shared_ptr<LocalMatcher> matcher = fth::matcherOf(entry);
    const fth::TemplatePtr made = object.at("template").get<fth::TemplatePtr>();
    if (performanceLogging) ++callCounters[id].templatesCount;

    // One unknown track leaves the other entries of the task alone.
    FaceData* known = knownFace(id, "template", boost::log::trivial::debug);
    if (known == nullptr) continue;
    FaceData& face = *known;
    object.at("quality").get<float>();
    if (matcher) {
      std::string uuid = matcher->searchUUID(made);
      if (!uuid.empty()) face.localUuid = std::move(uuid);
    }
    Queue::Task out(std::move(entry));
    fth::setIdentity(out, face);
    send("template_inout", std::move(out), queue);
  }
}

void FaceTrackingHandlerImpl::matchEvent(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  std::lock_guard<std::mutex> lock(eventMutex);
  LifetimeRunningMarker running = makeGateRunningMarker("match_result_in");
  for (Context& entry : task.at("matches")) {
    Context& object = entry.at("object");
    const int64_t id = object.at("id").get<int64_t>();
    const std::shared_ptr<LocalMatcher> matcher = fth::matcherOf(entry);
    Context& result = object.at("match_result");
    const fth::TemplatePtr searched = result.at("template").get<fth::TemplatePtr>();
    const bool considered = result.at("considered_found").get<bool>();

    FaceData* known = knownFace(id, "match", boost::log::trivial::debug);
    if (known == nullptr) continue;
    FaceData& face = *known;
    const std::string previous = face.uuid();

    if (!considered) {
      if (matcher) face.localUuid = matcher->searchAndUpdate(searched, previous);
      result.erase("candidates");
      if (!face.nonMatchSent && face.reportedProfile.empty() && !face.missReported) {
        face.missReported = true;
        ++notIdentified;
        log(faceLine(face) + " is not in the face database", boost::log::trivial::info);
        publishStatus(queue, false);
      }
      if (!face.nonMatchSent) {
        Queue::Task out(std::move(entry));
        fth::setIdentity(out, face);
        out["face_cut_type"] = faceCutType;
        send("non_match_out", std::move(out), queue);
      }
      face.nonMatchSent = true;
      continue;
    }

    face.nonMatchSent = false;
    DatabaseVUD::MatchedResult match;
    double distance = std::numeric_limits<double>::max();
    std::string profile;
    Context others;
    others.reserve(0);
    const Context& candidates = result.at("candidates");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Context& candidate = candidates[static_cast<long>(i)];
      const Context& matched = candidate.at("person_matched_data");
      const Context& meta = candidate.at("person_meta_data");
      if (i == 0) {
        match.personId = candidate.at("person_id").get<uint64_t>();
        match.personUuid = matched.at("person_uuid").get<std::string>();
        match.matchedData = matched;
        match.metaData = meta;
        distance = candidate.at("distance").get<double>();
        profile = matched.at("profile_uuid").get<std::string>();
      }
      Context record;
      record["profile_id"] = matched.at("profile_uuid").get<std::string>();
      record["group_ids"] = DatabaseVUD::groupsOf(meta);
      record["score"] = candidate.at("score");
      record["far"] = candidate.at("fa_r");
      record["frr"] = candidate.at("fr_r");
      record["distance"] = candidate.at("distance");
      others.push_back(std::move(record));
    }
    if (performanceLogging) {
      RuzodeCallsCounter& counter = callCounters[id];
      ++counter.tmatchCount;
      counter.databaseID = static_cast<int32_t>(match.personId & 0xffffffffu);
      char tail[400];
      std::snprintf(tail, sizeof(tail), "%lu) distance: %f",
                    static_cast<unsigned long>(match.personId), distance);
      log("match track " + std::to_string(id) + " with ID '" + match.personUuid + "' (" +
              tail,
          boost::log::trivial::trace);
    }
    face.matchResult = match;
    object.at("quality").get<float>();
    face.matchUuid = match.personUuid;
    if (matcher) face.localUuid = matcher->searchAndUpdate(searched, previous);
    Queue::Task out(std::move(entry));
    fth::setIdentity(out, face);
    out["face_uuid_type"] = std::string("match");
    out["db_other_match_results"] = std::move(others);
    send("match_out", std::move(out), queue);
    if (profile.empty()) continue;
    // Every window of a track sends a match: the line tells a change.
    if (face.reportedProfile == profile) continue;
    face.reportedProfile = profile;
    const std::string name = fth::personName(match.metaData, profile);
    char shown[32];
    std::snprintf(shown, sizeof(shown), "%.2f", distance);
    log(faceLine(face) + " identified as '" + name + "' (" + profile + "), distance " + shown,
        boost::log::trivial::info);
    Context identification;
    identification["profile_id"] = profile;
    identification["name"] = name;
    identification["at"] = fth::nowText();
    identified.push_back(std::move(identification));
    if (identified.size() > kIdentifiedKept)
      identified.erase(identified.begin(), identified.end() - kIdentifiedKept);
    publishStatus(queue, true);
  }
}

void FaceTrackingHandlerImpl::lostEvent(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  std::lock_guard<std::mutex> lock(eventMutex);
  LifetimeRunningMarker running = makeGateRunningMarker("lost_inout");
  const int64_t id = task.at("hashed_face_id").get<int64_t>();
  FaceData* known = knownFace(id, "lost", boost::log::trivial::trace);
  if (known == nullptr) return;
  fth::setIdentity(task, *known);
  if (known->matchResult) task["db_match_result"] = *known->matchResult;
  faces.erase(id);
  // No report may follow (the stream's worker gone): the figures say now
  // that the face left.
  if (inView.erase(id) > 0) publishStatus(queue, true);
  send("lost_inout", std::move(task), queue);
}

void FaceTrackingHandlerImpl::withdrawStatus(std::shared_ptr<Queue>& queue) {
  if (lastStatus.empty() || !queue) return;
  Queue::Task gone;
  gone.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  gone["face_recognition_status"][streamUuid] = Context();
  queue->addTask(std::move(gone), Queue::SYNCHRONOUS);
  lastStatus = Context();
}

void FaceTrackingHandlerImpl::publishStatus(std::shared_ptr<Queue>& queue, bool now) {
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - lastStatusTime < kStatusPeriod) return;
  Context status;
  status["faces_in_view"] = static_cast<int64_t>(inView.size());
  status["tracks_seen"] = tracksSeen;
  Context& list = status["identified"];
  list.reserve(identified.size());
  for (const Context& entry : identified) list.push_back(entry);
  status["not_identified"] = notIdentified;
  if (!now && status == lastStatus) return;
  lastStatusTime = time;
  lastStatus = status;
  if (!queue) return;
  Queue::Task update;
  update.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  update["face_recognition_status"][streamUuid] = std::move(status);
  queue->addTask(std::move(update), Queue::SYNCHRONOUS);
}

void FaceTrackingHandlerImpl::logPerformance() {
  const auto now = std::chrono::steady_clock::now();
  const int64_t dt =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastPerformanceTime).count() /
      1000;
  lastPerformanceTime = now;
  char rate[400];
  std::snprintf(rate, sizeof(rate), "%f", 1000000.0 / static_cast<double>(std::max<int64_t>(dt, 1)));
  fth::write(printouts, streamUuid + " detection fps: " + rate + "\n");
}

void FaceTrackingHandlerImpl::printFacesData() {
  char line[64];
  std::snprintf(line, sizeof(line), "%lu", static_cast<unsigned long>(callCounters.size()));
  fth::write(printouts, std::string("face total count ") + line + "\n");
  for (const auto& [id, counter] : callCounters) {
    std::snprintf(line, sizeof(line), " templatesCount %d tmatchCount %d databaseID %d",
                  counter.templatesCount, counter.tmatchCount, counter.databaseID);
    fth::write(printouts, streamUuid + " " + std::to_string(id) + line + "\n");
  }
  callCounters.clear();
}
