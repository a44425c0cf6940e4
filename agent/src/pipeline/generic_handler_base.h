// GenericHandlerBase: the running form of a node description.
//
// A queue worker whose one thread takes tasks from its own inbox and calls
// the node's functors: input and system-task handlers, the settings fetch,
// and after every task (or every regularHandlersMaxWorkPeriod when idle) the
// periodic work. Built by GenericHandlerConstructor::makeHandler and owned
// through std::shared_ptr by the queue (and whoever created it); the queue
// calls start, pushTask and getFilterResult from its and the publishers'
// threads. The destructor joins the worker thread. The worker thread holds
// the implementation object and never the node itself, so it may also end
// up releasing the node's last reference (a drop or a subscription refresh
// refused by a stopping queue): the node is then destroyed on that thread,
// which goes on with the implementation object alone until its loop ends.
#pragma once

#include <boost/log/trivial.hpp>

#include <memory>
#include <string>

#include "pipeline/generic_handler_constructor.h"
#include "queue/queue.h"

class ConfigurationPath;
class GenericHandlerBaseImpl;
class Logger;

class GenericHandlerBase : public QueueWorkerBase {
 public:
  // Unpacks the description (which it changes); throws what a malformed
  // description makes the tree throw, and then no node exists.
  GenericHandlerBase(GenericHandlerConstructor& description, std::weak_ptr<Queue> queue,
                     std::shared_ptr<Logger>& logger, std::shared_ptr<ConfigurationPath>& paths);
  ~GenericHandlerBase() override;

  // Starts the worker thread; the node must be owned by a shared pointer
  // (std::bad_weak_ptr otherwise).
  void start() override;
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  // Runs the worker loop on the calling thread; start() runs the same loop
  // on the node's own thread.
  void workerThreadFunc() override;
  bool getFilterResult(const Queue::Task& task) override;

  // "*<module_name>* " + text, when the node has a logger.
  void log(const std::string& text, boost::log::trivial::severity_level severity);

 private:
  std::shared_ptr<Logger> logger;
  std::string logName;
  std::shared_ptr<GenericHandlerBaseImpl> impl;
};
