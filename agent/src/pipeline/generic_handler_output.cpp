// How results leave a generic node: output links, resends and processing
// traces. Runs on the caller's thread, which for the node's own functors is
// its worker thread.
#include <chrono>
#include <stdexcept>
#include <utility>

#include "pipeline/generic_handler_base_impl.h"

namespace generic_handler_output {

using Context = vud::data::context::v2::Context;

uint64_t systemClockMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace generic_handler_output

std::string& GenericHandlerBaseImpl::getTypeByLink(const std::string& link) {
  auto output = outputs.find(link);
  if (output == outputs.end()) throw std::runtime_error("Unknown linkname '" + link + "'");
  return output->second.taskType;
}

void GenericHandlerBaseImpl::callOutputFunctor(const std::string& link, Context& data,
                                               Queue::DispatchModes modes) {
  auto output = outputs.find(link);
  if (output == outputs.end()) throw std::runtime_error("Unknown linkname '" + link + "'");
  SingleOutputFunctorData& entry = output->second;
  if (!entry.functor) {
    throw std::runtime_error("Output link '" + link + "' has no registered functor");
  }
  Queue::Task task = entry.functor(data, accessHelper);
  task.type = entry.taskType;
  if (!entry.contentType.empty()) task.contentType.apply(entry.contentType);
  if (entry.taskTracing) tracingCurrentTask = true;
  // Sends after this one in the same handler run are traced only when their
  // own link traces.
  struct ClearTracing {
    bool& flag;
    ~ClearTracing() { flag = false; }
  } clear{tracingCurrentTask};
  taskResender(std::move(task), modes);
}

void GenericHandlerBaseImpl::taskResender(Queue::Task&& task, Queue::DispatchModes modes) const {
  const auto bits = static_cast<unsigned>(modes);
  const bool trace = tracingCurrentTask && bits != 0 &&
                     (bits & static_cast<unsigned>(Queue::DispatchModes::SINGLE_DISPATCH)) == 0;
  Queue::Task traceTask;
  if (trace) {
    Queue::Task traced(task);
    traced["begin_timestamp"] = static_cast<uint64_t>(handlerRunStart / 1000000);
    traced["complete_timestamp"] = generic_handler_output::systemClockMilliseconds();
    traced["block_info"] = blockInfo;
    Context stream = traced["stream_uuid"];  // added empty when the task has none
    traceTask.type = QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT;
    traceTask["stream_uuid"] = std::move(stream);
    traceTask["traced_task"] = std::move(traced);
  }
  std::shared_ptr<Queue> lockedQueue = queue.lock();
  if (!lockedQueue) return;
  lockedQueue->addTask(std::move(task), modes);
  if (trace) lockedQueue->addTask(std::move(traceTask), Queue::DispatchModes::SYNCHRONOUS);
}
