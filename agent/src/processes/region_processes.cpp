#include "processes/region_processes.h"

#include <utility>

namespace vud::data::processes {

using context::v2::Context;

// Steps shared by stays and crossings: the frame interval as the record
// gives it, and the region's identifier and name from the first record.
static void applyRegionRecord(ProcessBase& process, ObjectBase& object, std::string& name,
                              const Context& record) {
  const Context& frames = record.at("frame_interval");
  process.frameBegin = frames[0].get<uint64_t>();
  process.frameEnd = frames[1].get<uint64_t>();
  if (name.empty() || object.id.empty()) {
    const Context& region = record.at("object");
    object.id = region.at("id").get<std::string>();
    name = region.at("name").get<std::string>();
  }
  process.timeEnd.access() = record.at("end").get<uint64_t>();
}

PresenceProcess::PresenceProcess(std::weak_ptr<ProcessBase> owner, const std::string& uuid,
                                 std::vector<cv::Point_<float>> polygon, unsigned long begin)
    : ProcessBase(ownerCounter(owner), uuid, __ForceExternalUUIDTag{}),
      ObjectBase("roi", ""),
      polygon(std::move(polygon)) {
  parent = std::move(owner);
  timeBegin.access() = begin;
  timeEnd.access() = begin;
}

std::string PresenceProcess::typeProvider() const { return "action"; }

void PresenceProcess::update(const Context& frame, const DataAdapter& /*adapter*/) {
  applyRegionRecord(*this, *this, name, frame);
  finalized = frame.at("finalised").get<bool>();
}

Context PresenceProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  Context& d = documents[0];
  d["object"]["name"] = name;
  d["action"] = action;
  return documents;
}

__TriggerCrossingProcess::__TriggerCrossingProcess(std::weak_ptr<ProcessBase> owner,
                                                   const std::string& uuid,
                                                   std::vector<cv::Point_<float>> polygon,
                                                   unsigned long begin)
    : ProcessBase(ownerCounter(owner), uuid, __ForceExternalUUIDTag{}),
      ObjectBase("trigger", ""),
      polygon(std::move(polygon)) {
  parent = std::move(owner);
  timeBegin.access() = begin;
  timeEnd.access() = begin;
}

std::string __TriggerCrossingProcess::typeProvider() const { return "action"; }

void __TriggerCrossingProcess::update(const Context& frame, const DataAdapter& /*adapter*/) {
  applyRegionRecord(*this, *this, name, frame);
  finalized = true;
  direction = frame.at("direction").get<std::string>();
}

Context __TriggerCrossingProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  Context& d = documents[0];
  d["object"]["name"] = name;
  d["action"] = action;
  d["direction"] = direction;
  return documents;
}

void SubprocessPresenceBase::processPresences(std::weak_ptr<ProcessBase> owner,
                                              const Context& records, const Context& /*frame*/,
                                              unsigned long /*timestamp*/,
                                              const cv::Rect_<int>& /*box*/) {
  for (const Context& record : records) {
    const auto& uuid = record.at("process_uuid").as<std::string>();
    const uint64_t begin = record.at("begin").get<uint64_t>();
    const auto& polygon = record.at("object").at("polygon").as<std::vector<cv::Point_<float>>>();
    const bool complete = record.at("finalised").get<bool>();
    if (record.contains("direction")) {
      // An open crossing makes nothing until its record is final.
      if (!complete) continue;
      auto& crossing = crossings[uuid];
      if (!crossing) {
        crossing = std::make_shared<__TriggerCrossingProcess>(owner, uuid, polygon, begin);
      }
      crossing->update(record, DataAdapter());
    } else {
      auto& presence = presences[uuid];
      if (!presence) presence = std::make_shared<PresenceProcess>(owner, uuid, polygon, begin);
      presence->update(record, DataAdapter());
    }
  }
}

void SubprocessPresenceBase::finalizePresences(const Context& frame) {
  for (auto& entry : presences) {
    if (entry.second) entry.second->tryFinalize(frame);
  }
  for (auto& entry : crossings) {
    if (entry.second) entry.second->tryFinalize(frame);
  }
}

void SubprocessPresenceBase::appendPresenceDocuments(Context& out) {
  for (auto& entry : presences) {
    if (entry.second) appendDocuments(out, entry.second->contextualize());
  }
  for (auto& entry : crossings) {
    if (entry.second) appendDocuments(out, entry.second->contextualize());
  }
}

}  // namespace vud::data::processes
