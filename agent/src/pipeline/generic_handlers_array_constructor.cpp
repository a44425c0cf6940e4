#include "pipeline/generic_handlers_array_constructor.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pipeline/module_registry.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
#include "vud/data/zelkit_utils.h"

namespace generic_handlers_array_constructor {

using Context = vud::data::context::v2::Context;
using SettingsFetchFunctor = GenericHandlerConstructor::SettingsFetchFunctor;
using ProcessingBlockConstructor = GenericHandlerConstructor::ProcessingBlockConstructor;

const char* const kUnnamedArrayKind = "GenericHandlersArrayConstructor";

// A node looks its defaults up under its own name, which for a member ends
// in "#<index>" and so finds none. The member's settings functor therefore
// merges the array kind's defaults in itself.
void mergeKindDefaultsIntoSettings(GenericHandlerConstructor& member, const std::string& kind) {
  Context defaults = ModuleRegistry::getInstance().getDefaultSettings(kind);
  if (defaults.empty()) return;
  Context& node = member.nodeDescription;
  SettingsFetchFunctor fetch;
  if (const Context* given = node.findMember("settings_fetch_functor");
      given != nullptr && given->is<SettingsFetchFunctor>()) {
    fetch = given->get<SettingsFetchFunctor>();
  } else if (const Context* factory = node.findMember("processing_block_constructor");
             factory != nullptr && factory->is<ProcessingBlockConstructor>() &&
             factory->as<ProcessingBlockConstructor>()) {
    // The frame's own default for a kind with a block and no functor.
    fetch = [](const Context& settings, std::shared_ptr<Queue>&,
               GenericHandlerConstructor::AccessHelper&,
               ProcessingBlockConstructor& makeBlock) { makeBlock(settings); };
  }
  if (!fetch) return;
  node["settings_fetch_functor"] = SettingsFetchFunctor(
      [fetch = std::move(fetch), defaults = std::move(defaults)](
          const Context& settings, std::shared_ptr<Queue>& queue,
          GenericHandlerConstructor::AccessHelper& helper, ProcessingBlockConstructor& makeBlock) {
        fetch(vud::data::mergeSettingsContext(settings, defaults), queue, helper, makeBlock);
      });
}

std::string kindName(const GenericHandlerConstructor& description) {
  std::string name = description.getName();
  return name.empty() ? kUnnamedArrayKind : name;
}

}  // namespace generic_handlers_array_constructor

GenericHandlersArrayConstructor::GenericHandlersArrayConstructor(
    const GenericHandlerConstructor& description)
    : description(description) {}

GenericHandlersArrayConstructor::GenericHandlersArrayConstructor(
    GenericHandlerConstructor&& description)
    : description(std::move(description)) {}

std::shared_ptr<QueueWorkerBase> GenericHandlersArrayConstructor::createAndAddToQueue(
    std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
    std::shared_ptr<ConfigurationPath> paths, const std::string& nodeIdentifier) {
  auto array = std::make_shared<ArrayHandlersData>();
  std::shared_ptr<QueueWorkerBase> first =
      create(description, std::move(queue), std::move(logger), std::move(paths), array,
             nodeIdentifier);
  description.nodeDescription["node_identifier"] = nodeIdentifier;
  return first;
}

std::shared_ptr<QueueWorkerBase> GenericHandlersArrayConstructor::create(
    GenericHandlerConstructor description, std::weak_ptr<Queue> queue,
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> paths,
    std::shared_ptr<ArrayHandlersData> array, const std::string& nodeIdentifier) {
  using Context = vud::data::context::v2::Context;

  // The grow function keeps the template as it was given, before this
  // member's changes. It runs only inside setArraySize, under the mutex.
  std::function<void()> grow = [templateDescription = description, queue, logger, paths, array,
                                nodeIdentifier]() {
    std::shared_ptr<QueueWorkerBase> member =
        create(templateDescription, queue, logger, paths, array, nodeIdentifier);
    std::shared_ptr<Queue> lockedQueue = queue.lock();
    try {
      if (!lockedQueue) throw std::runtime_error("the queue is gone");
      lockedQueue->addWorker(member);
    } catch (...) {
      // A member that never ran must not stay listed.
      array->members.pop_back();
      throw;
    }
  };

  GenericHandlerConstructor::PromisedAccessHelper promised;
  const std::uint64_t index = array->members.size();
  const std::string kind = generic_handlers_array_constructor::kindName(description);
  const std::string suffix = "#" + std::to_string(index);

  Context& node = description.nodeDescription;
  Context& custom = node["custom_constructors_data"];
  custom.push_back(Context(index));
  custom.push_back(Context(array));
  custom.push_back(Context(std::move(grow)));
  performBufferUpdatersCopy(node);
  node["module_handler_name"] = node.at("module_handler_name").get_as<std::string>() + suffix;
  node["module_name"] = node.at("module_name").get_as<std::string>() + suffix;
  node["promised_access_helper"] = promised;
  node["node_identifier"] = nodeIdentifier;
  generic_handlers_array_constructor::mergeKindDefaultsIntoSettings(description, kind);

  std::shared_ptr<QueueWorkerBase> member = description.makeHandler(queue, logger, paths);
  array->members.push_back(ArrayHandlersData::Member{promised, member});
  return member;
}

void GenericHandlersArrayConstructor::setArraySize(AccessHelper& caller, std::uint64_t size) {
  const std::uint64_t callerIndex = caller.getCustomConstructorData(0).as<std::uint64_t>();
  std::shared_ptr<ArrayHandlersData> array =
      caller.getCustomConstructorData(1).as<std::shared_ptr<ArrayHandlersData>>();

  // Members held while they are asked to leave; released after the mutex,
  // so that a last reference never destroys a member under the lock.
  std::vector<std::shared_ptr<QueueWorkerBase>> held;
  std::lock_guard<std::mutex> lock(array->mutex);
  const std::uint64_t current = array->members.size();
  if (current == size) return;
  // A member let go by an earlier shrink may still act on older settings:
  // it must not grow the array again behind the newer size.
  if (callerIndex >= current || &array->members[callerIndex].accessHelper.getHelper() != &caller) {
    return;
  }

  const std::function<void()> grow =
      caller.getCustomConstructorData(2).as<std::function<void()>>();
  if (current < size) {
    for (std::uint64_t n = current; n < size; ++n) grow();
    return;
  }
  for (std::uint64_t i = size; i < current; ++i) {
    if (i == callerIndex) {
      caller.dropSelf();
      continue;
    }
    ArrayHandlersData::Member& member = array->members[i];
    std::shared_ptr<QueueWorkerBase> alive = member.worker.lock();
    if (!alive) continue;  // gone already: nothing to ask
    held.push_back(std::move(alive));
    member.accessHelper.getHelper().dropSelf();
  }
  array->members.erase(array->members.begin() + static_cast<std::ptrdiff_t>(size),
                       array->members.end());
}

std::uint64_t GenericHandlersArrayConstructor::getCurrentHandlerIndex(AccessHelper& caller) {
  return caller.getCustomConstructorData(0).as<std::uint64_t>();
}
