#include "processes/activity_processes.h"

#include <utility>

namespace vud::data::processes {

using context::v2::Context;

ExternalProcess::ExternalProcess(std::weak_ptr<unsigned int> counter, std::string uuid,
                                 std::string source)
    : ProcessBase(std::move(counter), std::move(uuid), __ForceExternalUUIDTag{}),
      ObjectSourceBase(std::move(source), ""),
      ObjectBase("media", "") {}

std::string ExternalProcess::typeProvider() const { return "external"; }

void ExternalProcess::update(const Context& frame, const DataAdapter& /*adapter*/) {
  const Context& report = frame.at("external_process_data");
  internalBegin = report.at("internal_begin").get<uint64_t>();
  internalEnd = report.at("internal_end").get<uint64_t>();
  duration = report.at("duration").get<uint64_t>();
  timeBegin.access() = report.at("begin").get<uint64_t>();
  timeEnd.access() = report.at("end").get<uint64_t>();
  finalized = report.at("finalized").get<bool>();
  repeats = report.at("repeats").get<bool>();
  className = report.at("process_class").get<std::string>();
  name = report.at("process_name").get<std::string>();
}

Context ExternalProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  Context& d = documents[0];
  d["repeats"] = repeats;
  d["duration"] = duration;
  Context internal;
  internal.reserve(2);
  internal.push_back(internalBegin);
  internal.push_back(internalEnd);
  d["internal_time_interval"] = std::move(internal);
  d["object"]["name"] = name;
  return documents;
}

__ActionRecognitionProcess::__ActionRecognitionProcess(std::weak_ptr<ProcessBase> owner,
                                                       std::string uuid, std::string action,
                                                       unsigned long timestamp)
    : ProcessBase(ownerCounter(owner), std::move(uuid), __ForceExternalUUIDTag{}),
      ObjectBase("body", ""),
      action(std::move(action)) {
  parent = std::move(owner);
  timeBegin.access() = timestamp;
  timeEnd.access() = timestamp;
}

std::string __ActionRecognitionProcess::typeProvider() const { return "action"; }

void __ActionRecognitionProcess::update(const Context& frame, const DataAdapter& /*adapter*/) {
  timeEnd.access() = frame.at("time_interval")[1].get<uint64_t>();
  if (const Context* frames = frame.findMember("frame_time_interval")) {
    frameBegin = (*frames)[0].get<uint64_t>();
    frameEnd = (*frames)[1].get<uint64_t>();
  }
  finalized = finalized || frame.at("finalized").get<bool>();
}

Context __ActionRecognitionProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  documents[0]["action"] = action;
  return documents;
}

}  // namespace vud::data::processes
