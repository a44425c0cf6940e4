#include "delivery/ongoing_data.h"

#include <functional>
#include <string>

#include "processes/human_process.h"
#include "processes/tracked_processes.h"

namespace vud::data::projections {

using context::v2::Context;
using processes::BodyProcess;
using processes::HumanProcess;
using processes::ProcessBase;
using ProcessPointer = std::shared_ptr<ProcessBase>;

namespace {

// The first element of `array` whose "id" is `id`; elements without a text
// "id" raise the Context's errors.
Context* findById(Context& array, const std::string& id) {
  for (Context& element : array) {
    if (element.at("id").as<std::string>() == id) return &element;
  }
  return nullptr;
}

// Sets every key of `sample` that `object` lacks; present members keep
// their values.
void completeFrom(Context& object, const Context& sample) {
  for (auto it = sample.kvbegin(); it != sample.kvend(); ++it) {
    if (!object.contains(it->first)) object[it->first] = it->second;
  }
}

void completeBodies(ProcessBase& process, Context& array, bool joints) {
  auto* human = dynamic_cast<HumanProcess*>(&process);
  if (human == nullptr) return;
  for (const std::shared_ptr<BodyProcess>& body : human->bodies) {
    if (!body) continue;
    Context* document = findById(array, body->process_uuid);
    if (document == nullptr) continue;
    completeFrom(document->at("object"), body->lastSample);
    if (!joints) continue;
    for (const auto& entry : body->joints) {
      if (!entry.second) continue;
      Context* jointDocument = findById(array, entry.second->process_uuid);
      if (jointDocument != nullptr)
        completeFrom((*jointDocument)["object"], entry.second->lastSample);
    }
  }
}

bool assemble(Context& output, OngoingProcesses& ongoing, detail::OngoingTiming& timing,
              std::chrono::steady_clock::time_point now,
              const std::function<void(const std::shared_ptr<ProcessBase>&, Context&)>& add) {
  Context* processes = output.findMember("processes");
  if (processes == nullptr || !processes->isArray()) {
    output["processes"] = Context();
    output["processes"].reserve(0);
    processes = &output["processes"];
  }
  if (ongoing.snapshot(
          [&](const std::shared_ptr<ProcessBase>& process) { add(process, *processes); })) {
    timing.lastSnapshotTime = now;
  }
  return processes->isArray() && processes->size() > 0;
}

}  // namespace

bool OngoingProcesses::update(const std::string& producer, const Context* list) {
  bool entered = false;
  std::map<std::string, bool> listed;
  if (list != nullptr) {
    for (const Context& element : *list) {
      const ProcessPointer process = element.get<ProcessPointer>();
      auto lock = process->getLocker();
      Entry& entry = entries[process->process_uuid];
      if (!entry.process) entered = true;
      entry.process = process;
      entry.producer = producer;
      entry.left = false;
      listed[process->process_uuid] = true;
    }
  }
  for (auto it = entries.begin(); it != entries.end();) {
    if (!it->second.process->valid()) {
      it = entries.erase(it);
      continue;
    }
    if (it->second.producer == producer && listed.count(it->first) == 0) it->second.left = true;
    ++it;
  }
  return entered;
}

void OngoingProcesses::lost(const std::string& uuid) { entries.erase(uuid); }

bool OngoingProcesses::snapshot(const std::function<void(const ProcessPointer&)>& add) {
  if (entries.empty()) return false;
  for (auto it = entries.begin(); it != entries.end();) {
    {
      auto lock = it->second.process->getLocker();
      // Ended while still listed: its loss report is on its way.
      if (it->second.left || !it->second.process->finalized) add(it->second.process);
    }
    it = it->second.left ? entries.erase(it) : std::next(it);
  }
  return true;
}

std::vector<std::string> OngoingProcesses::ids() const {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry.first);
  return out;
}

bool detail::OngoingTiming::due(std::chrono::steady_clock::time_point now) {
  if (newProcessAdded) {
    newProcessAdded = false;
    return true;
  }
  const auto elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastSnapshotTime).count();
  const auto elapsedMs = static_cast<uint64_t>(elapsedNs / 1000000);
  return intervalMs <= elapsedMs;
}

void serialiseAndMoveToArray(const std::shared_ptr<ProcessBase>& process, Context& target) {
  const Context documents = process->contextualize();
  for (const Context& document : documents) target.push_back(document);
  completeBodies(*process, target, false);
}

bool __WebhookProtoCheckers::OngoingData::checkOn(Context& output, OngoingProcesses& ongoing,
                                                  std::shared_ptr<Queue>&) {
  const auto now = std::chrono::steady_clock::now();
  if (!due(now)) return false;
  return assemble(output, ongoing, *this, now,
                  [](const std::shared_ptr<ProcessBase>& process, Context& array) {
                    const Context documents = process->contextualize();
                    for (const Context& document : documents) array.push_back(document);
                    completeBodies(*process, array, true);
                  });
}

bool __MqttProtoCheckers::OngoingData::checkOn(Context& output, OngoingProcesses& ongoing,
                                               std::shared_ptr<Queue>&) {
  const auto now = std::chrono::steady_clock::now();
  if (!due(now)) return false;
  return assemble(output, ongoing, *this, now, serialiseAndMoveToArray);
}

}  // namespace vud::data::projections
