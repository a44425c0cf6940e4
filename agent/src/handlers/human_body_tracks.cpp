// The body side of HumanProcessHandlerImpl: body tracks into body records
// under persons and their losses, skeletons of the bodies, and recognised
// actions with their events.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "handlers/human_process_handler.h"
#include "handlers/region_events.h"
#include "processes/activity_processes.h"
#include "processes/events.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"

namespace processes = vud::data::processes;

namespace {

// Trackers mark objects that are not to be followed with this id.
constexpr int64_t kSkippedId = std::numeric_limits<int64_t>::max();

std::shared_ptr<processes::HumanProcess> ownerPerson(const processes::ProcessBase* part) {
  const auto* child = dynamic_cast<const processes::ChildProcessBase*>(part);
  if (child == nullptr) return nullptr;
  return std::dynamic_pointer_cast<processes::HumanProcess>(child->parent.lock());
}

// The share of `face` that `body` covers, in single precision; 0 without
// overlap or for a face without area.
float faceShare(const cv::Rect_<int>& body, const cv::Rect_<int>& face) {
  const int64_t width =
      std::min<int64_t>(int64_t{body.x} + body.width, int64_t{face.x} + face.width) -
      std::max<int64_t>(body.x, face.x);
  const int64_t height =
      std::min<int64_t>(int64_t{body.y} + body.height, int64_t{face.y} + face.height) -
      std::max<int64_t>(body.y, face.y);
  const int64_t area = int64_t{face.width} * face.height;
  if (width <= 0 || height <= 0 || area <= 0) return 0.0f;
  return static_cast<float>(width * height) / static_cast<float>(area);
}

bool hasRegionRecords(const processes::SubprocessPresenceBase& record) {
  return !record.presences.empty() || !record.crossings.empty();
}

}  // namespace

// --- Body tracking ---------------------------------------------------------------------

void HumanProcessHandlerImpl::handleBodyTracking(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("body_tracking");
  updateContextualisationFlags(task);
  // A snapshot: the updates below reach into the task mutably, which may
  // move the nodes a constant reference would show.
  const Context objects = static_cast<const Context&>(task).at("objects");
  const uint64_t timestamp =
      static_cast<const Context&>(task).at("timestamp_millisec").get<uint64_t>();
  const std::string stream = static_cast<const Context&>(task).at("stream_uuid").get<std::string>();
  if (streamUuid.empty()) setStream(stream);

  bool warned = false;
  const std::size_t count = objects.size();
  for (std::size_t i = 0; i < count; ++i) {
    const long index = static_cast<long>(i);
    const Context& object = objects.at(index);
    const int64_t id = object.at("id").get_as<int64_t>();
    if (id == kSkippedId) continue;
    processes::DataAdapter adapter;
    adapter.objectIndex = index;
    if (object.isObject() && object.findMember("type") != nullptr) {
      processingJointsTrackingEvent(task, queue, object, timestamp, adapter, warned);
      continue;
    }

    // Looked up without an entry for a new track: a body whose first object
    // cannot be read leaves nothing in the table.
    const auto known = bodyProcesses.find(id);
    std::shared_ptr<processes::BodyProcess> body =
        known == bodyProcesses.end() ? nullptr : known->second.lock();
    std::shared_ptr<processes::HumanProcess> person = ownerPerson(body.get());
    // One hold of the person's lock for the whole update: a reader sees the
    // person as it was before this object or as it is after, never between.
    std::unique_lock<std::recursive_mutex> lock;
    if (body && person) {
      lock = person->getLocker();
      body->update(task, adapter);
    } else {
      // Updated before it joins anyone.
      body = std::make_shared<processes::BodyProcess>(processCounter, timestamp);
      body->numericalId = id;
      body->contextualizeSettings = contextualizeSettings;
      body->update(task, adapter);
      person = findPersonForBody(*body);
      if (!person) {
        person = std::make_shared<processes::HumanProcess>(
            processCounter, timestamp, stream,
            static_cast<const Context&>(task).at("stream_name").get<std::string>());
        person->contextualizeSettings = contextualizeSettings;
        humanProcesses[person->process_uuid] = person;
      }
      lock = person->getLocker();
      body->parent = person;
      bodyProcesses[id] = body;
      person->bodies.push_back(body);
    }

    // A body that never met a region has no event due.
    if (hasRegionRecords(*body)) {
      for (EventPointer& event : inferRegionEvents(body, person, task, timestamp)) {
        sendEvent(queue, std::move(event));
      }
    }
    person->update(Context(), processes::DataAdapter());
    decideOnHumanID(*person);
  }
}

std::shared_ptr<processes::HumanProcess> HumanProcessHandlerImpl::findPersonForBody(
    const processes::BodyProcess& body) {
  if (body.rectHistory.empty()) return nullptr;
  const auto& [bodyTime, bodyBox] = *body.rectHistory.rbegin();

  float best = 0.0f;
  std::shared_ptr<processes::HumanProcess> winner;
  for (const auto& entry : faceProcesses) {
    const std::shared_ptr<processes::FaceProcess> face = entry.second.lock();
    if (!face) continue;
    std::shared_ptr<processes::HumanProcess> person = ownerPerson(face.get());
    if (!person) continue;
    auto lock = person->getLocker();
    // One live body per person.
    if (!person->bodies.empty() && person->bodies.back() && !person->bodies.back()->finalized) {
      continue;
    }
    if (person->faces.empty() || !person->faces.back() || person->faces.back()->finalized) {
      continue;
    }
    const auto& history = person->faces.back()->rectHistory;
    if (history.empty()) continue;
    // The face's box of the body's moment, or its newest before it.
    auto at = history.lower_bound(bodyTime);
    if (at == history.end()) at = std::prev(history.end());
    const float share = faceShare(bodyBox, at->second);
    if (share > best) {
      best = share;
      winner = std::move(person);
    }
  }
  return winner;
}

// --- Body loss -------------------------------------------------------------------------

void HumanProcessHandlerImpl::handleBodyLost(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("body_lost");
  updateContextualisationFlags(task);
  const Context objects = static_cast<const Context&>(task).at("objects");
  const uint64_t timestamp =
      static_cast<const Context&>(task).at("timestamp_millisec").get<uint64_t>();
  const std::string stream = static_cast<const Context&>(task).at("stream_uuid").get<std::string>();
  if (streamUuid.empty()) setStream(stream);

  for (const Context& object : objects) {
    const int64_t id = object.at("id").get_as<int64_t>();
    if (id == kSkippedId) continue;
    const auto entry = bodyProcesses.find(id);
    if (entry == bodyProcesses.end()) continue;
    const std::shared_ptr<processes::BodyProcess> body = entry->second.lock();
    bodyProcesses.erase(entry);
    const std::shared_ptr<processes::HumanProcess> person = ownerPerson(body.get());
    if (!person) {
      // The other bodies of the task still end: stopping here would keep
      // them, and their persons, alive for good.
      doubleXLostDetected("Body", task);
      continue;
    }

    auto lock = person->getLocker();
    body->tryFinalize(object);
    decideOnHumanID(*person);
    if (hasRegionRecords(*body)) {
      for (EventPointer& event : inferRegionEvents(body, person, task, timestamp)) {
        sendEvent(queue, std::move(event));
      }
    }
    if (!person->tryFinalize(Context())) {
      humanProcesses.erase(person->process_uuid);
      trySendFaceHideControlEvent(queue, timestamp, person);
      sendLostProcesses(queue, ProcessPointer(person));
    }
  }
}

// --- Skeletons -------------------------------------------------------------------------

void HumanProcessHandlerImpl::processingJointsTrackingEvent(
    Queue::Task& task, std::shared_ptr<Queue>& queue, const Context& joint, uint64_t timestamp,
    const processes::DataAdapter& adapter, bool& warned) {
  const int64_t id = joint.at("id").get_as<int64_t>();
  const std::string type = joint.at("type").get_as<std::string>();
  const auto entry = bodyProcesses.find(id);
  const std::shared_ptr<processes::BodyProcess> body =
      entry == bodyProcesses.end() ? nullptr : entry->second.lock();
  const std::shared_ptr<processes::HumanProcess> person = ownerPerson(body.get());
  if (!person) {
    if (!warned) {
      log("Failed to synchronize joint events", boost::log::trivial::warning);
      warned = true;
    }
    return;
  }

  auto lock = person->getLocker();
  std::shared_ptr<processes::JointProcess>& skeleton = body->joints[type];
  if (!skeleton) {
    skeleton = std::make_shared<processes::JointProcess>(processCounter, timestamp, type);
    skeleton->parent = body;
    skeleton->numericalId = id;
    skeleton->contextualizeSettings = contextualizeSettings;
  }
  skeleton->update(task, adapter);
  if (hasRegionRecords(*skeleton)) {
    for (EventPointer& event : inferRegionEvents(skeleton, person, task, timestamp)) {
      sendEvent(queue, std::move(event));
    }
  }
}

// --- Actions ---------------------------------------------------------------------------

void HumanProcessHandlerImpl::handleActionRecognitionEvent(Queue::Task& task,
                                                           std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("har_processes");
  const Context* data = static_cast<const Context&>(task).findMember("har_data");
  if (data == nullptr) return;
  const Context records = data->at("processes");

  for (const Context& item : records) {
    const int64_t track = item.at("numerical_id").get_as<int64_t>();
    const auto entry = bodyProcesses.find(track);
    const std::shared_ptr<processes::BodyProcess> body =
        entry == bodyProcesses.end() ? nullptr : entry->second.lock();
    const std::shared_ptr<processes::HumanProcess> person = ownerPerson(body.get());
    if (!person) {
      log("Failed to synchronize action recognition events", boost::log::trivial::warning);
      continue;
    }
    const std::string id = item.at("id").get<std::string>();
    auto lock = person->getLocker();
    std::shared_ptr<processes::__ActionRecognitionProcess>& action = body->actions[id];
    const uint64_t time = item.at("time_interval").at(1L).get_as<uint64_t>();
    const std::string name = item.at("action").get<std::string>();
    if (!action) {
      action = std::make_shared<processes::__ActionRecognitionProcess>(
          std::weak_ptr<processes::ProcessBase>(body), id, name, time);
      action->contextualizeSettings = contextualizeSettings;
    }
    action->update(item, processes::DataAdapter());
    Context record = item;
    trySendHAREvent(queue, task, record, time, name, person, body, action);
  }
}

void HumanProcessHandlerImpl::trySendHAREvent(
    std::shared_ptr<Queue>& queue, Context& task, Context& record, uint64_t time,
    const std::string& action, const std::shared_ptr<processes::HumanProcess>& person,
    const std::shared_ptr<processes::BodyProcess>& body,
    const std::shared_ptr<processes::__ActionRecognitionProcess>& actionProcess) {
  const uint64_t duration = process_handlers::timeBetween(actionProcess->timeBegin.access(),
                                                          actionProcess->timeEnd.access());
  // An action nobody configured is reported at once.
  const uint64_t timeout = harConfidentTimeouts[action];
  if (timeout > duration) {
    const auto& pending = person->lastAction;
    if (!pending || pending->action != action) {
      person->lastAction = std::make_shared<processes::HumanProcess::__HARData>(
          processes::HumanProcess::__HARData{action, time});
      return;
    }
    if (process_handlers::timeBetween(pending->time, time) < timeout) return;
  }
  if (person->actionEvent) {
    const auto* last = dynamic_cast<const vud::data::events::HAREvent*>(person->actionEvent.get());
    if (last != nullptr && last->action == action) return;
  }

  Context box;
  const Context& frame = task;
  if (const Context* cut = frame.findMember("module_cropped_rect")) {
    const auto& rect = cut->as<cv::Rect_<int>>();
    const double width = rect.width;
    const double height = rect.height;
    const Context& bbox = record.at("bbox");
    const double b0 = bbox.at(0L).get_as<double>();
    const double b1 = bbox.at(1L).get_as<double>();
    const double b2 = bbox.at(2L).get_as<double>();
    const double b3 = bbox.at(3L).get_as<double>();
    const cv::Rect_<int> pixels(static_cast<int>(width * b0), static_cast<int>(height * b1),
                                static_cast<int>(width * b2 - width * b0),
                                static_cast<int>(height * b3 - height * b1));
    box = process_handlers::normalizeBoundingBoxes(pixels, task, false);
  } else {
    // A copy of its own: the record goes on with the action node.
    box = record.at("bbox");
    box.makeExclusive();
  }

  auto event = std::make_shared<vud::data::events::HAREvent>(
      task, record, box, time, action, streamUuid, person->process_uuid, body->process_uuid,
      body->className, body->id);
  event->contextualizeSettings = contextualizeSettings;
  person->actionEvent = event;
  sendEvent(queue, EventPointer(event));
}
