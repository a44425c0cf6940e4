// StaticGateMetaRegistry<T>: the gate table of one hand-written handler
// class T.
//
// The class's source file declares its gates once, in a file-scope
// statement that runs among the start-up initialisers:
//
//   const auto& kMyHandlerGates = StaticGateMetaRegistry<MyHandler>::get()
//       .registerGate("data_in", "input", PredefinedBaseTaskContentTypes::FRAME)
//       .registerGate("data_out", "output", PredefinedBaseTaskContentTypes::FRAME);
//
// The module registry takes the gates description from it when the kind is
// registered; at run time the handler sends through its output gates
// (callGate) and binds its directly linked inputs
// (addInternallyLinkedInputFunctor) with the declared content types.
//
// One table per class, built on first use and kept until exit. It has no
// lock: it is written on the main thread before any worker exists and read
// afterwards. Looking up a pair that was never declared inserts it, so that
// must not happen while another thread uses the same table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pipeline/functors_linkage_handler.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "vud/data/context.h"

template <typename T>
class StaticGateMetaRegistry {
 public:
  struct SingleGateInfo {
    QueueBaseTypes::ContentType contentType;
  };
  // (gate name, direction): "input" marks an input gate, any other text an
  // output gate.
  using GateKey = std::pair<std::string, std::string>;

  static StaticGateMetaRegistry& get() {
    static StaticGateMetaRegistry table;
    return table;
  }

  // Declares a gate, or replaces the content type of one declared before.
  StaticGateMetaRegistry& registerGate(std::string name, std::string direction,
                                       QueueBaseTypes::ContentType contentType) {
    gates[GateKey(std::move(name), std::move(direction))].contentType = std::move(contentType);
    return *this;
  }

  // {"input_handlers": [{"link", "input_content_type"}...],
  //  "output_handlers": [{"link", "output_content_type"}...]} in table order.
  vud::data::context::v2::Context retrieveGatesMeta() const {
    using Context = vud::data::context::v2::Context;
    Context inputs;
    inputs.reserve(0);
    Context outputs;
    outputs.reserve(0);
    for (const auto& [key, info] : gates) {
      Context link;
      link["link"] = key.first;
      if (key.second == "input") {
        link["input_content_type"] = info.contentType.toString();
        inputs.push_back(std::move(link));
      } else {
        link["output_content_type"] = info.contentType.toString();
        outputs.push_back(std::move(link));
      }
    }
    Context meta;
    meta["input_handlers"] = std::move(inputs);
    meta["output_handlers"] = std::move(outputs);
    return meta;
  }

  // Sends the task through the named output gate with its declared content
  // type. The callers pass "output" as the direction.
  void callGate(FunctorsLinkageHandler* linkage, const std::string& name,
                const std::string& direction, Queue::Task&& task, std::shared_ptr<Queue>& queue) {
    linkage->sendTaskAsFromOutputLink(name, std::move(task), queue, contentTypeOf(name, direction));
  }

  // Addresses the task as callGate would send it, without sending it: for a
  // caller that holds a lock over the gate table and publishes outside it.
  bool addressGate(FunctorsLinkageHandler* linkage, const std::string& name,
                   const std::string& direction, Queue::Task& task) {
    return linkage->addressTaskAsFromOutputLink(name, task, contentTypeOf(name, direction));
  }

  // Binds `functor` to the named input gate, so that other nodes can hand
  // tasks to it directly.
  void addInternallyLinkedInputFunctor(FunctorsLinkageHandler* linkage, const std::string& name,
                                       FunctorsLinkageHandler::InputFunctor functor) {
    linkage->addInternallyLinkedInputFunctor(name, std::move(functor),
                                             contentTypeOf(name, "input"));
  }

  const std::map<GateKey, SingleGateInfo>& declaredGates() const { return gates; }

 private:
  StaticGateMetaRegistry() = default;

  // The declared content type; an undeclared pair is added with an empty one
  // (a plain find for declared pairs, which is safe beside other readers).
  QueueBaseTypes::ContentType contentTypeOf(const std::string& name, const std::string& direction) {
    GateKey key(name, direction);
    auto found = gates.find(key);
    if (found == gates.end()) found = gates.emplace(std::move(key), SingleGateInfo{}).first;
    return found->second.contentType;
  }

  std::map<GateKey, SingleGateInfo> gates;
};
