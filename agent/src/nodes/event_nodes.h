// The node kinds between the process handlers and delivery: the events
// filter ("EventsFilter"), the activity switch ("ProcessesFilter") and the
// running list of held processes ("AggregationProcess").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pipeline/generic_handler_constructor.h"
#include "processes/process_base.h"
#include "vud/data/context.h"

// Runs each event ("event_in") through a chain of event filters built from
// the settings and sends the accepted ones on "event_post"; lost persons
// ("process_lost") go to the chain's same-person filter.
GenericHandlerConstructor getEventsFilterNodeConstructor();

// Passes process updates and losses on unchanged while "enable_activities"
// is true; drops them otherwise (also before the first settings).
GenericHandlerConstructor getProcessesFilterNodeConstructor();

// Holds every process a process update named until a loss names it, and
// answers each update with one update listing them all.
GenericHandlerConstructor getAggregationProcessHandlerConstructor();

// The aggregation node's state, kept in its data tree.
class AggregationProcess {
 public:
  using Context = vud::data::context::v2::Context;
  using Helper = GenericHandlerConstructor::AccessHelper;

  // Adds or replaces the task's processes, then sends the whole list.
  void addProcess(Context& task, Helper& helper);
  // Removes the task's processes and forwards the task unchanged.
  void lostProcess(Context& task, Helper& helper);
  // "processes" (by UUID text), "triggered_by" "", "stream_uuid".
  void aggregateAndSend(Helper& helper, const std::string& streamUuid);

  std::map<std::string, std::shared_ptr<vud::data::processes::ProcessBase>> processes;
};
