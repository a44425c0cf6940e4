// A node kind's functors run on the test's thread, without a queue: the
// settings functor with a block factory that drops the old block first (as
// the node frame does), the input functors, the regular and clean-up work.
// What the node sends (outputs, published tasks, the task of an in-and-out
// link after its functor) is recorded in order, its log lines too.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "pipeline/generic_handler_constructor.h"
#include "vud/data/context.h"
#include "vud/data/json_serializer.h"

namespace node_testing {

using Context = vud::data::context::v2::Context;

// One node's functors with a helper bound to this object: node data, block,
// a log and the record of every task the node sent or published.
class DirectNode {
 public:
  explicit DirectNode(GenericHandlerConstructor description) {
    Context& node = description.nodeDescription;
    if (Context* fetch = node.findMember("settings_fetch_functor"))
      settingsFunctor = fetch->as<GenericHandlerConstructor::SettingsFetchFunctor>();
    if (Context* make = node.findMember("processing_block_constructor"))
      blockConstructor = make->as<GenericHandlerConstructor::ProcessingBlockConstructor>();
    for (Context& entry : node["input_handlers"])
      inputs[entry.at("link").as<std::string>()] =
          entry.at("functor").as<GenericHandlerConstructor::InputFunctor>();
    for (Context& entry : node["input_output_handlers"]) {
      const std::string link = entry.at("link").as<std::string>();
      inputs[link] = entry.at("functor").as<GenericHandlerConstructor::InputFunctor>();
      passOn.insert(link);
    }
    // Pseudo-synchronous outputs have no functor.
    for (Context& entry : node["output_handlers"])
      if (Context* functor = entry.findMember("functor"))
        outputs[entry.at("link").as<std::string>()] =
            functor->as<GenericHandlerConstructor::OutputFunctor>();
    for (Context& entry : node["regular_handlers"])
      timers.push_back(entry.as<GenericHandlerConstructor::RegularFunctor>());
    for (Context& entry : node["on_destroy_executors"])
      destroyers.push_back(entry.as<GenericHandlerConstructor::RegularFunctor>());

    helper.getNodeContext = [this]() -> Context& { return data; };
    helper.getProcessingBlock = [this]() -> std::shared_ptr<vud::modules::ProcessingBlock>& {
      return block;
    };
    helper.log = [this](std::string text, boost::log::trivial::severity_level level) {
      logs.emplace_back(level, std::move(text));
    };
    helper.callOutputFunctorWithMode = [this](std::string link, Context& payload,
                                              Queue::DispatchModes mode) {
      Queue::Task task = outputs.at(link)(payload, helper);
      task.type = link;
      record(std::move(task), mode);
    };
    helper.callOutputFunctor = [this](std::string link, Context& payload) {
      helper.callOutputFunctorWithMode(std::move(link), payload, Queue::SYNCHRONOUS);
    };
    helper.resendTaskWithMode = [this](Queue::Task&& task, Queue::DispatchModes mode) {
      record(std::move(task), mode);
    };
    helper.resendTask = [this](Queue::Task&& task) { record(std::move(task), Queue::SYNCHRONOUS); };
  }

  // The settings functor, with a block factory that drops the old block
  // first, as the node frame does.
  void settle(const Context& settings) {
    GenericHandlerConstructor::ProcessingBlockConstructor factory = [this](const Context& s) {
      block.reset();
      block = blockConstructor(s);
      return block;
    };
    settingsFunctor(settings, queue, helper, factory);
  }
  void settle(const char* json) { settle(vud::data::JSONSerializer::deserialize(json)); }

  void push(const std::string& link, Context payload) {
    Queue::Task task(std::move(payload));
    inputs.at(link)(task, helper);
    if (passOn.count(link) != 0) {
      task.type = link;
      record(std::move(task), Queue::SYNCHRONOUS);
    }
  }
  void tick() {
    for (auto& timer : timers) timer(queue, helper);
  }
  void destroy() {
    for (auto& destroyer : destroyers) destroyer(queue, helper);
  }
  std::vector<std::string> sentTypes() const {
    std::vector<std::string> out;
    for (const Queue::Task& task : sent) out.push_back(task.type);
    return out;
  }
  std::size_t logsAt(boost::log::trivial::severity_level level) const {
    std::size_t n = 0;
    for (const auto& entry : logs) n += entry.first == level ? 1 : 0;
    return n;
  }

  GenericHandlerConstructor::AccessHelper helper;
  Context data;
  std::shared_ptr<vud::modules::ProcessingBlock> block;
  std::shared_ptr<Queue> queue;
  std::vector<Queue::Task> sent;
  // The type and dispatch mode of every task sent, in order; kept when
  // `sent` is cleared.
  std::vector<std::pair<std::string, Queue::DispatchModes>> dispatches;
  std::vector<std::pair<boost::log::trivial::severity_level, std::string>> logs;

 private:
  void record(Queue::Task&& task, Queue::DispatchModes mode) {
    dispatches.emplace_back(task.type, mode);
    sent.push_back(std::move(task));
  }

  GenericHandlerConstructor::SettingsFetchFunctor settingsFunctor;
  GenericHandlerConstructor::ProcessingBlockConstructor blockConstructor;
  std::map<std::string, GenericHandlerConstructor::InputFunctor> inputs;
  std::map<std::string, GenericHandlerConstructor::OutputFunctor> outputs;
  std::set<std::string> passOn;
  std::vector<GenericHandlerConstructor::RegularFunctor> timers;
  std::vector<GenericHandlerConstructor::RegularFunctor> destroyers;
};
}  // namespace node_testing
