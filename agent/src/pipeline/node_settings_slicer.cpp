#include "pipeline/node_settings_slicer.h"

#include <memory>
#include <utility>

#include "pipeline/functors_linkage_handler.h"
#include "queue/internal_task_package_handler.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/zelkit_utils.h"

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;

namespace node_settings_slicer {

ContextPath nodeListPath() {
  return ContextPath() / ContextPath::StringEntry("system") /
         ContextPath::StringEntry("pipelines") / ContextPath::__UnidentifiedValue();
}

// Points the path's any-child step at `index`. False when it has none.
bool settleOpenStep(ContextPath& path, long index) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (auto* open = dynamic_cast<ContextPath::UnidentifiedValue*>(&path.entry(i))) {
      open->set(ContextPath::IntegerEntry(index));
      return true;
    }
  }
  return false;
}

}  // namespace node_settings_slicer

NodeSettingsSlicer::NodeSettingsSlicer(const ContextPath& path)
    : configPath(path), pathSettled(true) {}

NodeSettingsSlicer::NodeSettingsSlicer(const ContextPath& path, const Context& defaults)
    : configPath(path), pathSettled(true), defaultSettings(defaults) {}

NodeSettingsSlicer::NodeSettingsSlicer(const std::string& nodeId)
    : configPath(node_settings_slicer::nodeListPath()), nodeId(nodeId), pathSettled(false) {}

NodeSettingsSlicer::NodeSettingsSlicer(const std::string& nodeId, const Context& defaults)
    : configPath(node_settings_slicer::nodeListPath()),
      nodeId(nodeId),
      pathSettled(false),
      defaultSettings(defaults) {}

const Context& NodeSettingsSlicer::emptySlice() {
  static const Context empty;
  return empty;
}

bool NodeSettingsSlicer::searchNodeEntry(const Context& global) {
  const ContextPath listPath = configPath / ContextPath::__PreviousTag();
  const Context& entries = listPath[global];
  bool found = false;
  long index = 0;
  for (const Context& entry : entries) {
    if (const Context* id = entry.findMember("id")) {
      if (id->as<std::string>() == nodeId) {
        node_settings_slicer::settleOpenStep(configPath, index);
        found = true;
      }
    }
    ++index;
  }
  return found;
}

const Context& NodeSettingsSlicer::sliceSettings(const Context& global, bool force) {
  if (!(pathSettled && (force || configPath.exists(global)))) {
    pathSettled = true;
    if (!searchNodeEntry(global)) {
      // Stay unsettled, so that the next slicing searches again and an unset
      // any-child step is never tested for existence.
      pathSettled = false;
      return emptySlice();
    }
  }
  if (!configPath.exists(global)) return emptySlice();
  const Context& slice = configPath[global];
  const Context* id = slice.findMember("id");
  if (id == nullptr || id->empty() || id->isObject() || id->isArray()) return slice;
  if (id->as<std::string>() == nodeId) return slice;
  // The entries moved: find ours again.
  if (searchNodeEntry(global)) return configPath[global];
  return emptySlice();
}

const Context& NodeSettingsSlicer::sliceSettings(const Context& global) {
  return sliceSettings(global, nodeId.empty());
}

const Context& globalSettingsOf(const Queue::SettingsData& data) {
  return *data.rendered;
}

SettingsSliceResult complexSettingsSlicingWithDiffCheck(
    Context& task, NodeSettingsSlicer& slicer, std::chrono::steady_clock::time_point& lastUpdate,
    FunctorsLinkageHandler& links, QueueModuleTaskManager& inbox,
    std::function<void(std::vector<std::string>&&)> taskTypesReceiver) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point taskTime = task.at("last_update").as<Clock::time_point>();
  const Clock::time_point previous = lastUpdate;
  if (previous != Clock::time_point::min() && !(previous < taskTime)) {
    return {Context(), true, false};
  }
  lastUpdate = taskTime;

  const Queue::SettingsData& data = task.at("settings").as<Queue::SettingsData>();
  const Context& global = globalSettingsOf(data);
  const Context& defaults = slicer.getDefaultSettings();
  // No compiled pipeline: nothing to link, the handler's own part may still
  // be there.
  static const Context kNoRelations;
  const Context* system = global.findMember("system");
  const Context* found = system != nullptr ? system->findMember("relations") : nullptr;
  const Context& relations = found != nullptr ? *found : kNoRelations;
  const Context& slice = slicer.sliceSettings(global);
  if (slice.empty()) return {Context(), false, true};

  Context merged = vud::data::mergeSettingsContext(slice, defaults);
  bool changed = false;
  std::vector<std::string> types = links.updateLinks(merged, relations, changed);
  inbox.provideTypeToLinkConverter(links.getTaskTypeToLinkConverter());
  if (taskTypesReceiver) taskTypesReceiver(std::move(types));

  if (previous == Clock::time_point::min()) return {std::move(merged), false, false};
  const Context* diff = task.findMember("diff");
  if (diff == nullptr) return {std::move(merged), true, false};
  const auto& diffTree = diff->as<std::shared_ptr<const Context>>();
  const Context& diffSlice = slicer.sliceSettings(*diffTree, true);
  if (diffSlice.empty()) return {std::move(merged), !changed, false};
  if (links.callDiffHandler(diffSlice)) return {std::move(merged), true, false};
  return {std::move(merged), false, false};
}

void performBufferUpdatersCopy(Context& description) {
  Context& handlers = description["updatable_task_handlers"];
  for (Context& element : handlers) {
    auto& handler = element.at("package_handler").as<std::shared_ptr<InternalTaskPackageHandler>>();
    handler = handler->getFunctionalCopy();
  }
}
