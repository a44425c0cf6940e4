/*
 * Builds three queue nodes: one sends an event on only when a chain of filters accepts it, one
 * passes process tasks only while a switch is on, and one keeps a table of processes and sends the
 * whole table out on each update. Each node's settings handler stores its state in the node
 * context, and the input handlers read it back from there when tasks arrive. Results leave through
 * named output functors, whose payloads toTask turns back into tasks. The aggregating node needs
 * its settings before its first task, because only the settings handler creates its table.
 */
#include "nodes/event_nodes.h"

#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "processes/event_filters.h"
#include "processes/events.h"
#include "processes/human_process.h"

using vud::data::context::v2::Context;
using vud::data::events::BaseEvent;
using vud::data::processes::HumanProcess;
using vud::data::processes::ProcessBase;
using Helper = GenericHandlerConstructor::AccessHelper;
using EventFilters = std::vector<std::shared_ptr<EventFilter>>;
using ProcessPointer = std::shared_ptr<ProcessBase>;

namespace event_nodes_detail {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

Queue::Task toTask(Context& data, Helper& /*helper*/) { return Queue::Task(std::move(data)); }

// Moves only the Context part out of the task; members of Task itself, such as its type, are not
// carried over. The task's payload is spent afterwards, so this has to be the last use of it.
void sendPayload(Helper& helper, const std::string& link, Queue::Task& task) {
  Context payload = std::move(static_cast<Context&>(task));
  helper.callOutputFunctor(link, payload);
}

// The new chain and its same-person filter are built and set up whole before
// either is stored, so a failing setup leaves the old pair in place.
void buildChain(const Context& settings, Helper& helper) {
  // The settings decide which filters follow EnableFilter. With only "region_events" present the
  // chain is enable, direction, size, region: four filters, run in that order.
  EventFilters chain;
  std::shared_ptr<IdentificationFilter> identification;
  chain.push_back(std::make_shared<EnableFilter>());
  if (settings.contains("har_events")) chain.push_back(std::make_shared<HARFilter>());
  if (settings.contains("region_events")) {
    chain.push_back(std::make_shared<RoiDirectionFilter>());
    chain.push_back(std::make_shared<RoiSizeFilter>());
    chain.push_back(std::make_shared<RegionFilter>());
  }
  // A "face_events" section alone adds nothing: it has to be an object holding at least one of the
  // two identification members.
  const Context* face = settings.findMember("face_events");
  if (face != nullptr && face->isObject() &&
      (face->contains("identification") || face->contains("non_identification"))) {
    // The chain and the "identification_filter" entry share this one object, so a person added by
    // takeLostProcess reaches the same filter that checkEvent asks. New settings make a new
    // object; persons given to the earlier one are not copied over.
    identification = std::make_shared<IdentificationFilter>();
    chain.push_back(identification);
  }
  for (const auto& filter : chain) filter->setup(settings);

  Context& data = helper.getNodeContext();
  data["event_filters"] = std::move(chain);
  // Lost persons go only to a filter that events are checked against.
  if (identification)
    data["identification_filter"] = std::move(identification);
  else
    data.erase("identification_filter");
}

void checkEvent(Queue::Task& task, Helper& helper) {
  Context& data = helper.getNodeContext();
  // Without a stored chain an empty one is put in place; the loop below then has nothing to ask
  // and the event goes out.
  if (!data.contains("event_filters") || data.at("event_filters").empty())
    data["event_filters"] = EventFilters();
  EventFilters& chain = data.at("event_filters").as<EventFilters>();
  // This local pointer keeps the event alive after sendPayload has moved the payload away. It is
  // declared before the lock, so the lock is released first.
  std::shared_ptr<BaseEvent> event = task.at("event").as<std::shared_ptr<BaseEvent>>();
  if (!event) {
    helper.log("An event task without an event was skipped", boost::log::trivial::warning);
    return;
  }
  // Taken only after the null check, and held through all the filters and the send.
  auto lock = event->getLocker();
  // The first filter that refuses ends the check: later filters do not see the event, and it is
  // dropped without a log entry.
  for (const auto& filter : chain)
    if (!filter->checkEvent(event)) return;
  sendPayload(helper, "event_post", task);
}

void takeLostProcess(Queue::Task& task, Helper& helper) {
  Context& data = helper.getNodeContext();
  // Without face identification in the settings there is no filter to feed, so the task is ignored
  // quietly.
  if (!data.contains("identification_filter")) return;
  const Context* processes = task.findMember("processes");
  if (processes == nullptr || !processes->isArray() || processes->empty()) {
    helper.log("A lost-process task without processes was skipped", boost::log::trivial::warning);
    return;
  }
  // One process is read per task: from a list of A and B, only A is taken.
  const ProcessPointer process = (*processes)[0].as<ProcessPointer>();
  if (!process) {
    helper.log("A lost-process task with an empty process was skipped",
               boost::log::trivial::warning);
    return;
  }
  auto lock = process->getLocker();
  // Processes of other kinds are normal here and are left out without a warning.
  auto human = std::dynamic_pointer_cast<HumanProcess>(process);
  if (!human) return;
  auto& filter = data.at("identification_filter").as<std::shared_ptr<IdentificationFilter>>();
  filter->addHumanProcess(std::move(human));
}

// A missing flag counts as off, and each settings update overwrites the stored value.
void applyActivitySwitch(const Context& settings, Helper& helper) {
  const Context* flag = settings.findMember("enable_activities");
  const bool enabled = flag != nullptr && flag->as<bool>();
  helper.getNodeContext()["enable_activities"] = enabled;
}

// Until settings have stored the switch it reads as false, so tasks arriving earlier are dropped
// silently.
void passWhenEnabled(Queue::Task& task, Helper& helper, const std::string& link) {
  if (helper.getNodeContext().get<bool>("enable_activities", false))
    sendPayload(helper, link, task);
}

// The reference points into an object owned by the node context, so it is meant for use within the
// current handler call and not for keeping.
AggregationProcess& aggregationOf(Helper& helper) {
  return *helper.getNodeContext()
              .at("aggregation_process")
              .as<std::shared_ptr<AggregationProcess>>();
}

// Every item read as a process; false (after a warning) when one is empty.
bool readProcesses(const Context* items, std::vector<ProcessPointer>& out, Helper& helper) {
  // A missing list is a success with nothing read, so addProcess still sends an update for such a
  // task.
  if (items == nullptr) return true;
  for (const Context& item : *items) {
    // The item is stored before it is tested. For A, null, B the result is false with A and null
    // in the output and B unread, so callers must not use the output after a failure.
    out.push_back(item.as<ProcessPointer>());
    if (!out.back()) {
      helper.log("A process task with an empty process was skipped", boost::log::trivial::warning);
      return false;
    }
  }
  return true;
}

}  // namespace event_nodes_detail

// All items are read before the table is touched, so one empty process leaves it unchanged and
// sends nothing. A process with a known uuid replaces the earlier entry.
void AggregationProcess::addProcess(Context& task, Helper& helper) {
  const std::string streamUuid = task.at("stream_uuid").as<std::string>();
  std::vector<ProcessPointer> named;
  if (!event_nodes_detail::readProcesses(task.findMember("processes"), named, helper)) return;
  for (ProcessPointer& process : named) processes[process->process_uuid] = std::move(process);
  aggregateAndSend(helper, streamUuid);
}

// The task is forwarded in every case, even when its list could not be read and nothing was
// erased. No aggregated update is sent from here: with A and B in the table, losing A shows only
// when the next update, say for C, lists B and C.
void AggregationProcess::lostProcess(Context& task, Helper& helper) {
  std::vector<ProcessPointer> lost;
  const Context* items = task.findMember("processes");
  if (items != nullptr && !items->isArray()) {
    helper.log("A lost-process task whose processes are no list was forwarded as it is",
               boost::log::trivial::warning);
  } else if (event_nodes_detail::readProcesses(items, lost, helper)) {
    for (const ProcessPointer& process : lost) processes.erase(process->process_uuid);
  }
  helper.callOutputFunctor("send_process_lost", task);
}

// The list holds the whole table, whichever streams the processes came from, while "stream_uuid"
// names just the stream of the task that caused the update.
void AggregationProcess::aggregateAndSend(Helper& helper, const std::string& streamUuid) {
  Context list({});
  list.reserve(processes.size());
  for (const auto& entry : processes) list.push_back(entry.second);
  Context update;
  update["processes"] = std::move(list);
  update["triggered_by"] = std::string();
  update["stream_uuid"] = streamUuid;
  helper.callOutputFunctor("process_update_aggregated", update);
}

GenericHandlerConstructor getEventsFilterNodeConstructor() {
  namespace d = event_nodes_detail;
  GenericHandlerConstructor node("EventsFilter");
  node.addSettingsFetchHandler([](const Context& settings, std::shared_ptr<Queue>&, Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::buildChain(settings, helper);
      })
      .addInputHandler("event_in", d::content::EVENT, d::checkEvent, {})
      .addOutputHandler("event_post", d::content::EVENT, d::toTask, true)
      .addInputHandler("process_lost", d::content::PROCESS, d::takeLostProcess, {});
  return node;
}

GenericHandlerConstructor getProcessesFilterNodeConstructor() {
  namespace d = event_nodes_detail;
  GenericHandlerConstructor node("ProcessesFilter");
  // Both inputs below obey this one switch, so updates and losses are passed or stopped together.
  node.addSettingsFetchHandler([](const Context& settings, std::shared_ptr<Queue>&, Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::applyActivitySwitch(settings, helper);
      })
      .addInputHandler("process_update_in", d::content::PROCESS,
                       [](Queue::Task& task, Helper& helper) {
                         d::passWhenEnabled(task, helper, "process_update_out");
                       },
                       {})
      .addInputHandler("process_lost_in", d::content::PROCESS,
                       [](Queue::Task& task, Helper& helper) {
                         d::passWhenEnabled(task, helper, "process_lost_out");
                       },
                       {})
      .addOutputHandler("process_update_out", d::content::PROCESS, d::toTask, true)
      .addOutputHandler("process_lost_out", d::content::PROCESS, d::toTask, true);
  return node;
}

GenericHandlerConstructor getAggregationProcessHandlerConstructor() {
  namespace d = event_nodes_detail;
  GenericHandlerConstructor node("AggregationProcess");
  node.addSettingsFetchHandler([](const Context&, std::shared_ptr<Queue>&, Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        Context& entry = helper.getNodeContext()["aggregation_process"];
        // The first settings create the table. Later ones keep the object but empty it, so the
        // next aggregated update lists only processes reported since then.
        if (entry.empty())
          entry = std::make_shared<AggregationProcess>();
        else
          entry.as<std::shared_ptr<AggregationProcess>>()->processes.clear();
      })
      .addInputHandler("process_update", d::content::PROCESS,
                       [](Queue::Task& task, Helper& helper) {
                         d::aggregationOf(helper).addProcess(task, helper);
                       },
                       {})
      .addInputHandler("process_lost", d::content::PROCESS,
                       [](Queue::Task& task, Helper& helper) {
                         d::aggregationOf(helper).lostProcess(task, helper);
                       },
                       {})
      .addOutputHandler("process_update_aggregated", d::content::PROCESS, d::toTask, true)
      .addOutputHandler("send_process_lost", d::content::PROCESS, d::toTask, true);
  return node;
}
