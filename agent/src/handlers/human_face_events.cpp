// The face events of HumanProcessHandlerImpl: identification and
// non-identification of a person from the face database's reports, and the
// face hide control check at a person's end.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "deze/raw_sample.h"
#include "handlers/human_process_handler.h"
#include "handlers/region_events.h"
#include "processes/events.h"
#include "processes/face_embeddings.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"

namespace processes = vud::data::processes;
namespace events = vud::data::events;

namespace {

using Context = vud::data::context::v2::Context;
using Settings = events::details::UniversalContextualizeSettings;

// What both face events show of a report: the engine's cut of the face
// (always the full frontal cut), the whole frame, the face box in the whole
// frame and the report's time.
struct FacePictures {
  cv::Mat crop;
  cv::Mat original;
  Context box;
  uint64_t timestamp = 0;
};

FacePictures facePictures(Context& report) {
  FacePictures pictures;
  const Context& view = report;
  const Context& object = view.at("object");
  pictures.box = object.at("__full_frame_bbox");
  pictures.crop = processes::__getFaceCropFromDezeRawSample(
      object.at("sdk_sample").get<deze::light_shared_ptr<deze::RawSample>>(),
      static_cast<deze::RawSample::FaceCutType>(Settings::kFaceCutFullFrontal));
  pictures.timestamp = view.at("timestamp_millisec").get<uint64_t>();
  pictures.original = process_handlers::getOriginalCtxImage(report);
  return pictures;
}

bool isIdentification(const std::shared_ptr<events::BaseEvent>& event) {
  return dynamic_cast<const events::IdentificationEvent*>(event.get()) != nullptr;
}

}  // namespace

// --- Reports of the face database -------------------------------------------------------

void HumanProcessHandlerImpl::handleMatchData(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("match_in");
  handleFaceReport(task, queue, true);
}

void HumanProcessHandlerImpl::handleNonMatchData(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("non_match_in");
  handleFaceReport(task, queue, false);
}

void HumanProcessHandlerImpl::handleFaceReport(Queue::Task& task, std::shared_ptr<Queue>& queue,
                                               bool match) {
  enterGate(task, true, false);
  const std::string function = match ? "::handleMatchData" : "::handleNonMatchData";
  const int64_t id = static_cast<const Context&>(task).at("object").at("id").get<int64_t>();
  const auto entry = faceProcesses.find(id);
  if (entry == faceProcesses.end()) {
    log(function + " no face with id " + std::to_string(id), boost::log::trivial::debug);
    return;
  }
  const std::shared_ptr<processes::FaceProcess> face = entry->second.lock();
  const std::shared_ptr<processes::HumanProcess> person =
      face ? std::dynamic_pointer_cast<processes::HumanProcess>(face->parent.lock()) : nullptr;
  if (!person) {
    log(function + " null face process - " + std::to_string(id), boost::log::trivial::error);
    return;
  }

  auto lock = person->getLocker();
  face->faceMatchUpdate(task);
  decideOnHumanID(*person);
  if (match) {
    trySendIdentificationEvent(queue, task, face, person);
  } else {
    trySendNonidentificationEvent(queue, task, face, person);
  }
}

void HumanProcessHandlerImpl::trySendIdentificationEvent(
    std::shared_ptr<Queue>& queue, Context& task,
    const std::shared_ptr<processes::FaceProcess>& face,
    const std::shared_ptr<processes::HumanProcess>& person) {
  if (isIdentification(person->identificationEvent)) return;
  // Everything that can fail comes before the person remembers anything:
  // a later report tries again.
  FacePictures pictures = facePictures(task);
  Context candidates;
  if (const Context* results =
          static_cast<const Context&>(task).findMember("db_other_match_results")) {
    candidates["db_other_match_results"] = *results;
  }
  auto event = std::make_shared<events::IdentificationEvent>(
      candidates, pictures.crop, pictures.original, pictures.box, pictures.timestamp, streamUuid,
      person->process_uuid, face->process_uuid, person->id, "");
  event->contextualizeSettings = contextualizeSettings;
  person->identificationEvent = event;
  sendEvent(queue, std::move(event));
}

void HumanProcessHandlerImpl::trySendNonidentificationEvent(
    std::shared_ptr<Queue>& queue, Context& task,
    const std::shared_ptr<processes::FaceProcess>& face,
    const std::shared_ptr<processes::HumanProcess>& person) {
  if (person->identificationEvent) return;
  FacePictures pictures = facePictures(task);
  auto event = std::make_shared<events::NonIdentificationEvent>(
      pictures.crop, pictures.original, pictures.box, pictures.timestamp, streamUuid,
      person->process_uuid, face->process_uuid, person->id, "", Context());
  event->contextualizeSettings = contextualizeSettings;
  person->identificationEvent = event;
  sendEvent(queue, std::move(event));
}

// --- Face hide control -------------------------------------------------------------------

void HumanProcessHandlerImpl::trySendFaceHideControlEvent(
    std::shared_ptr<Queue>& queue, uint64_t /*lossTime*/,
    const std::shared_ptr<processes::HumanProcess>& person) {
  if (!hideControlEnabled || !person->crossingEvent) return;

  // --- The region and the body that justify the event ------------------------------
  // An entering crossing of a watched region lets the body's first stay,
  // of whatever region, name the trigger.
  std::string regionId;
  std::string regionName;
  std::shared_ptr<processes::BodyProcess> chosen;
  for (const std::shared_ptr<processes::BodyProcess>& body : person->bodies) {
    if (!body) continue;
    std::string id;
    std::string name;
    bool entered = false;
    for (const auto& [key, crossing] : body->crossings) {
      if (crossing && crossing->direction == "in" && hideControlRegionIds.count(crossing->id)) {
        id = crossing->id;
        name = crossing->name;
        entered = true;
        break;
      }
    }
    for (const auto& [key, stay] : body->presences) {
      if (stay && (entered || hideControlRegionIds.count(stay->id))) {
        id = stay->id;
        name = stay->name;
        break;
      }
    }
    if (!id.empty()) {
      chosen = body;
      regionId = std::move(id);
      regionName = std::move(name);
      break;
    }
  }
  if (!chosen) return;

  // --- Face and group -----------------------------------------------------------------
  bool suitableFace = false;
  for (const std::shared_ptr<processes::FaceProcess>& face : person->faces) {
    if (face && face->bestTemplate) suitableFace = true;
  }
  bool groupMatch = false;
  if (const Context* groups = person->matchData.findMember("profile_groups")) {
    groupMatch = !hideControlCheckGroups;
    if (!groupMatch && groups->isArray()) {
      for (const Context& group : *groups) {
        const Context* id = group.findMember("id");
        const std::string name =
            id != nullptr && id->is<std::string>() ? id->get<std::string>() : "";
        if (hideControlProfileGroups.count(name) != 0) groupMatch = true;
      }
    }
  }

  // --- The event's data ------------------------------------------------------------------
  Context data;
  data["no_suitable_face"] = !suitableFace;
  // Null in both writers (an empty value would print {} in JSON).
  data["profile_id"] = nullptr;
  data["group_ids"] = nullptr;
  data["match_event_id"] = nullptr;
  if (isIdentification(person->identificationEvent)) {
    auto& identification = static_cast<events::IdentificationEvent&>(*person->identificationEvent);
    auto eventLock = identification.getLocker();
    data["match_event_id"] = identification.id;
    const Context& results = identification.identificationData;
    if (results.isArray() && !results.empty()) {
      const Context& first = results[0L];
      for (const char* key : {"profile_id", "group_ids"}) {
        if (const Context* value = first.findMember(key)) data[key] = *value;
      }
    }
  }
  data["status"] = !suitableFace ? "hidden_or_low_quality"
                   : groupMatch  ? "identification"
                                 : "non_identification";

  // --- Pictures and date of the last region event ------------------------------------
  events::BaseEvent& last = *person->crossingEvent;
  auto lastLock = last.getLocker();
  if (last.type != "crossing" && last.type != "roi") return;
  cv::Mat image;
  cv::Mat original;
  Context box;
  if (const auto* pictures = dynamic_cast<const events::CropBase*>(&last)) {
    image = pictures->image;
    original = pictures->originalImage;
    box = pictures->imageBbox;
  }
  const uint64_t date = last.date.access();
  lastLock.unlock();

  auto event = std::make_shared<events::FaceHideControlEvent>(
      data, image, original, box, date, streamUuid, person->process_uuid, chosen->process_uuid,
      person->className, regionId, regionName);
  event->contextualizeSettings = chosen->contextualizeSettings;
  sendEvent(queue, std::move(event));
}
