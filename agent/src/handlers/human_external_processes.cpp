// The external activities of HumanProcessHandlerImpl: reports kept as
// activity records of the node's stream, and the local API's begins, ends
// and resets turned into such reports.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "handlers/human_process_handler.h"
#include "on_shutdown_dump_handler.h"
#include "processes/activity_processes.h"
#include "vud/utils/uuid.h"

namespace processes = vud::data::processes;

namespace {

// A number of the request as the reports write it: unsigned, a negative
// value counting as 0.
uint64_t unsignedOf(const vud::data::context::v2::Context& value) {
  if (value.is<uint64_t>()) return value.get<uint64_t>();
  const int64_t number = value.get_as<int64_t>();
  return number < 0 ? 0 : static_cast<uint64_t>(number);
}

}  // namespace

bool HumanProcessHandlerImpl::takesExternalReport(const Queue::Task& task) const {
  const Context* stream = task.findMember("stream_uuid");
  if (stream == nullptr || !stream->is<std::string>()) return false;
  std::lock_guard<std::mutex> lock(streamMutex);
  return streamUuid.empty() || stream->get<std::string>() == streamUuid;
}

// A node learns its stream from its first settings: a begin taken before
// that would otherwise be lost although the local API answered it.
bool HumanProcessHandlerImpl::deferredUntilStreamKnown(const Queue::Task& task) {
  constexpr std::size_t kKept = 64;
  if (!streamUuid.empty()) return false;
  if (deferredExternal.size() == kKept) {
    log("external report dropped: the node's stream is still unknown",
        boost::log::trivial::warning);
    deferredExternal.pop_front();
  }
  deferredExternal.push_back(task);
  return true;
}

void HumanProcessHandlerImpl::setStream(const std::string& stream) {
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    streamUuid = stream;
  }
  if (stream.empty() || deferredExternal.empty()) return;
  std::deque<Queue::Task> kept;
  kept.swap(deferredExternal);
  std::shared_ptr<Queue> live = queue.lock();
  namespace types = QueueBaseTypes::SystemTypes;
  for (Queue::Task& task : kept) {
    // Other streams' reports were kept only because the node could not tell.
    if (task.at("stream_uuid").get<std::string>() != stream) continue;
    if (task.type == types::EXTERNAL_PROCESS_SEND_EVENT) handleExternalProcess(live, task);
    if (task.type == types::EXTERNAL_PROCESS_CHANGE_EVENT) handleExternalChange(live, task);
    if (task.type == types::EXTERNAL_PROCESS_RESET_EVENT) handleExternalReset(live, task);
  }
}

void HumanProcessHandlerImpl::handleExternalProcess(std::shared_ptr<Queue>& /*queue*/,
                                                    Queue::Task& task) {
  if (deferredUntilStreamKnown(task)) return;
  updateContextualisationFlags(task);
  const Context& report = task;
  const Context& data = report.at("external_process_data");
  const std::string uuid = data.at("process_uuid").get<std::string>();
  const std::string stream = report.at("stream_uuid").get<std::string>();

  std::shared_ptr<processes::ExternalProcess>& slot = externalProcesses[uuid];
  if (!slot) slot = std::make_shared<processes::ExternalProcess>(processCounter, uuid, streamUuid);
  bool finalized = false;
  {
    const std::shared_ptr<processes::ExternalProcess> process = slot;
    auto lock = process->getLocker();
    process->update(task, processes::DataAdapter());
    finalized = process->finalized;
  }
  if (finalized) externalProcesses.erase(uuid);

  const uint64_t total = data.at("total_processes_count").get<uint64_t>();
  OnShutdownDumpHandler::instance()->setCount(
      OnShutdownDumpHandler::External, static_cast<int32_t>(static_cast<uint32_t>(total)), stream);
}

namespace {

// A report in the form handleExternalProcess reads.
Queue::Task externalReport(const std::string& stream, const std::string& uuid,
                           const std::pair<std::string, std::string>& key,
                           const HumanProcessHandlerImpl::OpenActivity& activity, uint64_t end,
                           uint64_t internalEnd, bool finalized, std::size_t open) {
  Queue::Task report;
  report.type = QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_SEND_EVENT;
  report["stream_uuid"] = stream;
  vud::data::context::v2::Context& data = report["external_process_data"];
  data["process_uuid"] = uuid;
  data["process_name"] = key.first;
  data["process_class"] = key.second;
  data["begin"] = activity.begin;
  data["internal_begin"] = activity.internalBegin;
  // The API's begin and end are wall-clock readings: one set back between
  // them must not make an activity end before it began.
  data["end"] = std::max(end, activity.begin);
  data["internal_end"] = internalEnd;
  data["duration"] = activity.duration;
  data["repeats"] = activity.repeats;
  data["finalized"] = finalized;
  data["total_processes_count"] = static_cast<uint64_t>(open);
  return report;
}

}  // namespace

void HumanProcessHandlerImpl::handleExternalChange(std::shared_ptr<Queue>& queue,
                                                   Queue::Task& task) {
  if (deferredUntilStreamKnown(task)) return;
  const Context& change = task;
  const Context& data = change.at("external_process_data");
  const std::string stream = change.at("stream_uuid").get<std::string>();
  // The API leaves out an empty class: the activity then has the default.
  const std::pair<std::string, std::string> key(
      data.at("process_name").get<std::string>(),
      data.get<std::string>("process_class", std::string("media")));

  const auto open = openActivities.find(key);
  if (data.findMember("begin") == nullptr) {
    if (open == openActivities.end()) {
      log("external process end without a begin: " + key.first + " (" + key.second + ")",
          boost::log::trivial::debug);
      return;
    }
    const OpenActivity ended = open->second;
    openActivities.erase(open);
    Queue::Task report =
        externalReport(stream, ended.uuid, key, ended, unsignedOf(data.at("end")),
                       unsignedOf(data.at("stopped_at")), true, openActivities.size());
    handleExternalProcess(queue, report);
    return;
  }

  OpenActivity begun;
  begun.begin = unsignedOf(data.at("begin"));
  begun.internalBegin = unsignedOf(data.at("internal_begin"));
  begun.duration = unsignedOf(data.at("duration"));
  begun.repeats = data.at("repeats").get<bool>();
  begun.uuid = vud::utils::generateUUID();
  // A begin of an activity that is still open ends it where the new one
  // begins.
  if (open != openActivities.end()) {
    const OpenActivity ended = open->second;
    openActivities.erase(open);
    Queue::Task report = externalReport(stream, ended.uuid, key, ended, begun.begin,
                                        begun.internalBegin, true, openActivities.size());
    handleExternalProcess(queue, report);
  }
  openActivities[key] = begun;
  Queue::Task report = externalReport(stream, begun.uuid, key, begun, begun.begin,
                                      begun.internalBegin, false, openActivities.size());
  handleExternalProcess(queue, report);
}

void HumanProcessHandlerImpl::handleExternalReset(std::shared_ptr<Queue>& queue,
                                                  Queue::Task& task) {
  if (deferredUntilStreamKnown(task)) return;
  const Context& reset = task;
  const std::string stream = reset.at("stream_uuid").get<std::string>();
  const uint64_t end = unsignedOf(reset.at("end"));
  while (!openActivities.empty()) {
    const auto first = openActivities.begin();
    const std::pair<std::string, std::string> key = first->first;
    const OpenActivity ended = first->second;
    openActivities.erase(first);
    Queue::Task report =
        externalReport(stream, ended.uuid, key, ended, end, end, true, openActivities.size());
    handleExternalProcess(queue, report);
  }
  // Nothing open: the stream still hears that nothing is pending.
  OnShutdownDumpHandler::instance()->setCount(OnShutdownDumpHandler::External, 0, stream);
}
