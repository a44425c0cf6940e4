// The face side of HumanProcessHandlerImpl: face tracks into face records
// under persons, their losses and templates, the person's identifier, and
// the hand-over of face records to parties waiting in the objects.
#include "handlers/human_process_handler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"

namespace processes = vud::data::processes;

namespace {

std::shared_ptr<processes::HumanProcess> personOf(const processes::ProcessBase* part) {
  const auto* child = dynamic_cast<const processes::ChildProcessBase*>(part);
  if (child == nullptr) return nullptr;
  return std::dynamic_pointer_cast<processes::HumanProcess>(child->parent.lock());
}

// The share of `body` that `face` covers, in single precision; 0 without
// overlap or for a body without area.
float bodyShare(const cv::Rect_<int>& face, const cv::Rect_<int>& body) {
  const int64_t width =
      std::min<int64_t>(int64_t{face.x} + face.width, int64_t{body.x} + body.width) -
      std::max<int64_t>(face.x, body.x);
  const int64_t height =
      std::min<int64_t>(int64_t{face.y} + face.height, int64_t{body.y} + body.height) -
      std::max<int64_t>(face.y, body.y);
  const int64_t area = int64_t{body.width} * body.height;
  if (width <= 0 || height <= 0 || area <= 0) return 0.0f;
  return static_cast<float>(width * height) / static_cast<float>(area);
}

}  // namespace

// --- Face tracking -----------------------------------------------------------------------

void HumanProcessHandlerImpl::handleFaceTracking(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("face_tracking");
  updateContextualisationFlags(task);
  // Read through a constant view: a mutable reach into a tree shared with
  // the task's other subscribers would copy it.
  const Context& frame = task;
  const uint64_t timestamp = frame.at("timestamp_millisec").get<uint64_t>();
  const std::string stream = frame.at("stream_uuid").get<std::string>();
  if (streamUuid.empty()) setStream(stream);

  const std::size_t count = frame.at("objects").size();
  for (std::size_t i = 0; i < count; ++i) {
    const long index = static_cast<long>(i);
    const int64_t id = frame.at("objects").at(index).at("id").get<int64_t>();
    processes::DataAdapter adapter;
    adapter.objectIndex = index;

    std::shared_ptr<processes::FaceProcess> face;
    std::shared_ptr<processes::HumanProcess> person;
    const auto entry = faceProcesses.find(id);
    if (entry != faceProcesses.end()) {
      face = entry->second.lock();
      person = personOf(face.get());
    }
    // One hold of the person's lock for the whole update: a reader sees the
    // person as it was before this object or as it is after, never between.
    std::unique_lock<std::recursive_mutex> lock;
    if (face && person) {
      lock = person->getLocker();
      face->update(task, adapter);
    } else {
      // Updated before it joins anyone: a face whose first object cannot be
      // read leaves no trace in the tables.
      face = std::make_shared<processes::FaceProcess>(processCounter, timestamp);
      face->numericalId = id;
      face->contextualizeSettings = contextualizeSettings;
      face->update(task, adapter);
      person = findPersonForFace(*face);
      if (!person) {
        person = std::make_shared<processes::HumanProcess>(
            processCounter, timestamp, stream, frame.at("stream_name").get<std::string>());
        person->contextualizeSettings = contextualizeSettings;
        humanProcesses[person->process_uuid] = person;
      }
      lock = person->getLocker();
      face->parent = person;
      faceProcesses[id] = face;
      person->faces.push_back(face);
    }

    // A face that never met a region has no event due.
    if (!face->presences.empty() || !face->crossings.empty()) {
      for (EventPointer& event : inferRegionEvents(face, person, task, timestamp)) {
        sendEvent(queue, std::move(event));
      }
    }
    person->update(Context(), processes::DataAdapter());
    decideOnHumanID(*person);
    const Context& object = frame.at("objects").at(index);
    if (object.isObject() && object.findMember("this_face_process_promise") != nullptr) {
      checkAndSatisfyFaceProcessPromise(task["objects"][index], face);
    }
  }
}

std::shared_ptr<processes::HumanProcess> HumanProcessHandlerImpl::findPersonForFace(
    const processes::FaceProcess& face) {
  if (face.rectHistory.empty()) return nullptr;
  const auto& [faceTime, faceBox] = *face.rectHistory.rbegin();

  float best = 0.0f;
  bool chosen = false;
  int64_t chosenTrack = 0;
  for (const auto& [track, weakBody] : bodyProcesses) {
    const std::shared_ptr<processes::BodyProcess> body = weakBody.lock();
    if (!body) continue;
    const std::shared_ptr<processes::HumanProcess> person = personOf(body.get());
    if (!person) continue;
    auto lock = person->getLocker();
    // One live face per person.
    if (!person->faces.empty() && person->faces.back() && !person->faces.back()->finalized) {
      continue;
    }
    if (person->bodies.empty() || !person->bodies.back() || person->bodies.back()->finalized) {
      continue;
    }
    const auto& history = person->bodies.back()->rectHistory;
    if (history.empty()) continue;
    // The body's box of the face's moment, or its newest before it.
    auto at = history.lower_bound(faceTime);
    if (at == history.end()) at = std::prev(history.end());
    const float share = bodyShare(faceBox, at->second);
    if (share > best) {
      best = share;
      chosenTrack = track;
      chosen = true;
    }
  }
  if (!chosen) return nullptr;
  const auto again = bodyProcesses.find(chosenTrack);
  if (again == bodyProcesses.end()) return nullptr;
  const std::shared_ptr<processes::BodyProcess> body = again->second.lock();
  return body ? personOf(body.get()) : nullptr;
}

void HumanProcessHandlerImpl::decideOnHumanID(processes::HumanProcess& person) {
  if (!person.bodies.empty() && person.bodies.back() && !person.bodies.back()->finalized) {
    processes::BodyProcess& body = *person.bodies.back();
    std::string& first = bodyIdentities[body.numericalId];
    if (first.empty()) {
      first = body.id;
    } else if (body.id != first && body.idPriority == 0) {
      // A body record made again for a known track takes back its identity.
      body.id = first;
      body.idPriority = 1;
    }
    if (person.id != body.id && person.idPriority < body.idPriority) {
      person.idPriority = body.idPriority;
      person.id = body.id;
    }
  }
  if (!person.faces.empty() && person.faces.back() && !person.faces.back()->finalized) {
    const processes::FaceProcess& face = *person.faces.back();
    // A face outweighs a body of the same level.
    if (person.id != face.id && person.idPriority < face.idPriority + 1) {
      person.idPriority = face.idPriority + 1;
      person.id = face.id;
    }
  }
  if (person.id.empty()) std::cerr << "OMG! no human object id!" << std::endl;
}

void HumanProcessHandlerImpl::checkAndSatisfyFaceProcessPromise(
    Context& object, const std::shared_ptr<processes::FaceProcess>& face) {
  if (!object.isObject()) return;
  Context* member = object.findMember("this_face_process_promise");
  if (member == nullptr) return;
  member->as<processes::FaceProcessPromise>().set_value(face);
}

// --- Face loss -------------------------------------------------------------------------

void HumanProcessHandlerImpl::handleFaceLost(Queue::Task& task, std::shared_ptr<Queue>& queue) {
  auto running = makeGateRunningMarker("face_lost");
  enterGate(task, false, true);
  const Context& frame = task;
  const int64_t id = frame.at("hashed_face_id").get<int64_t>();
  const uint64_t timestamp = frame.at("timestamp_millisec").get<uint64_t>();
  const auto entry = faceProcesses.find(id);
  if (entry == faceProcesses.end()) return;
  const std::shared_ptr<processes::FaceProcess> face = entry->second.lock();
  faceProcesses.erase(entry);
  const std::shared_ptr<processes::HumanProcess> person = personOf(face.get());
  if (!person) {
    doubleXLostDetected("Face", task);
    return;
  }

  auto lock = person->getLocker();
  face->tryFinalize(task);
  decideOnHumanID(*person);
  // A task that cannot give the region events' picture must not keep the
  // person alive: its face entry is gone, so no later loss would end it.
  // The failure is raised once the person is settled.
  std::exception_ptr regionFailure;
  try {
    for (EventPointer& event : inferRegionEvents(face, person, task, timestamp)) {
      sendEvent(queue, std::move(event));
    }
  } catch (...) {
    regionFailure = std::current_exception();
  }
  if (!person->tryFinalize(Context())) {
    humanProcesses.erase(person->process_uuid);
    trySendFaceHideControlEvent(queue, timestamp, person);
    sendLostProcesses(queue, ProcessPointer(person));
  }
  if (const Context* objects = frame.findMember("objects")) {
    if (objects->isArray() && !objects->empty() && (*objects)[0L].isObject() &&
        (*objects)[0L].findMember("this_face_process_promise") != nullptr) {
      checkAndSatisfyFaceProcessPromise(task["objects"][0L], face);
    }
  }
  if (regionFailure) std::rethrow_exception(regionFailure);
}

// --- Templates -------------------------------------------------------------------------

void HumanProcessHandlerImpl::handleTemplateCreated(Queue::Task& task, std::shared_ptr<Queue>&) {
  auto running = makeGateRunningMarker("template_in");
  enterGate(task, true, false);
  const int64_t id = static_cast<const Context&>(task).at("object").at("id").get<int64_t>();
  const auto entry = faceProcesses.find(id);
  if (entry == faceProcesses.end()) {
    log("::handleTemplateCreated no face with id " + std::to_string(id),
        boost::log::trivial::debug);
    return;
  }
  const std::shared_ptr<processes::FaceProcess> face = entry->second.lock();
  const std::shared_ptr<processes::HumanProcess> person = personOf(face.get());
  if (!person) {
    log("::handleTemplateCreated null face process - " + std::to_string(id),
        boost::log::trivial::warning);
    return;
  }
  auto lock = person->getLocker();
  face->faceTemplateUpdate(task);
}
