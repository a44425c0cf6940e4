// FunctorsLinkageHandler: the gate table of a hand-written handler.
//
// Maps the handler's output link names to the gate identifiers it publishes
// under, and incoming task types to its input links, from the handler's
// "gates" and the pipeline's "relations"; dispatches a task of a bound type
// to the input functor registered for its link. Owned by its handler; not
// synchronised: rebuilds, dispatches and sends all run on the handler's
// worker thread. Converters handed out are copies, usable on any thread.
#pragma once

#include <boost/log/trivial.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "vud/data/context.h"

class FunctorsLinkageHandler {
 public:
  using LogFunction = std::function<void(std::string&&, boost::log::trivial::severity_level)>;
  using InputFunctor = std::function<void(Queue::Task&, std::shared_ptr<Queue>&)>;
  using DiffHandler = std::function<bool(const vud::data::context::v2::Context&)>;

  struct InputData {
    InputFunctor inputFunctor;
    // Kept for the gate reports; not consulted here.
    QueueBaseTypes::ContentType declaredContentType;
  };
  struct OutputData {
    std::string gateTaskType;
  };

  explicit FunctorsLinkageHandler(LogFunction logFunction);
  ~FunctorsLinkageHandler();

  // The first functor registered under a link name stays.
  void addInternallyLinkedInputFunctor(std::string link, InputFunctor functor,
                                       QueueBaseTypes::ContentType contentType);
  void addDiffHandler(DiffHandler handler);
  // The diff handler's answer (true: it dealt with the change itself), or
  // false without one.
  bool callDiffHandler(const vud::data::context::v2::Context& settings);

  // Rebuilds both bindings from the handler's slice ("gates") and the global
  // "relations"; `changed` tells whether a binding appeared or disappeared.
  // Returns the task types that now feed the input links.
  std::vector<std::string> updateLinks(const vud::data::context::v2::Context& settings,
                                       const vud::data::context::v2::Context& relations,
                                       bool& changed);

  // Task type -> input link over a copy of the current bindings; an unbound
  // type gives an empty text.
  std::function<const std::string&(const std::string&)> getTaskTypeToLinkConverter() const;

  // True when an input functor was called for the task.
  bool tryCallLinkedFunctorByDynamicTask(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // Gives the task the link's gate identifier as its type and the content
  // type; false, with a warning, for an unbound link.
  bool addressTaskAsFromOutputLink(const std::string& link, Queue::Task& task,
                                   const QueueBaseTypes::ContentType& contentType);
  // Publishes the task under the link's gate identifier (SYNCHRONOUS); an
  // unbound link drops it with a warning.
  void sendTaskAsFromOutputLink(const std::string& link, Queue::Task&& task,
                                std::shared_ptr<Queue>& queue,
                                QueueBaseTypes::ContentType contentType);

 private:
  LogFunction logFunction;
  std::map<std::string, InputData> inputFunctors;
  std::map<std::string, std::string> typeToLink;
  std::map<std::string, OutputData> outputLinks;
  DiffHandler diffHandler;
};

// "internal link '<link>' - ID: '<id>' of kind '<kind>'", the form gates are
// named in messages.
std::string describeGate(const std::string& link, const std::string& id, const std::string& kind);
