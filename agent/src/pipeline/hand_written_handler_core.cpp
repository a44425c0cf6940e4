#include "pipeline/hand_written_handler_core.h"

#include <utility>

#include "logger.h"

namespace logging = boost::log::trivial;

HandWrittenHandlerCore::HandWrittenHandlerCore(std::string className,
                                               Queue::Task::__TaskTypeCollection acceptedTaskTypes,
                                               std::shared_ptr<Logger> logger,
                                               std::shared_ptr<ConfigurationPath> configurationPath,
                                               std::weak_ptr<Queue> queue,
                                               NodeSettingsSlicer settingsSlicer)
    : className(std::move(className)),
      acceptedTaskTypes(std::move(acceptedTaskTypes)),
      logger(std::move(logger)),
      configurationPath(std::move(configurationPath)),
      inbox([this](const std::string& message, logging::severity_level severity) {
        log(message, severity);
      }),
      linkage([this](std::string&& message, logging::severity_level severity) {
        log(message, severity);
      }),
      queue(std::move(queue)),
      settingsSlicer(std::move(settingsSlicer)) {}

HandWrittenHandlerCore::~HandWrittenHandlerCore() = default;

void HandWrittenHandlerCore::log(const std::string& message,
                                 logging::severity_level severity) const {
  if (logger) logger->log("*" + className + "* " + message, severity);
}

SettingsSliceResult HandWrittenHandlerCore::sliceSettings(Queue::Task& task,
                                                          bool reportLinkedTypes) {
  std::function<void(std::vector<std::string> &&)> receiver;
  if (reportLinkedTypes) {
    receiver = [this](std::vector<std::string>&& types) {
      updateHandlerTaskTypes(std::move(types));
    };
  }
  return complexSettingsSlicingWithDiffCheck(task, settingsSlicer, lastSettingsUpdate, linkage,
                                             inbox, receiver);
}

void HandWrittenHandlerCore::updateHandlerTaskTypes(std::vector<std::string>&& types) {
  for (const std::string& type : handlerTaskTypes) acceptedTaskTypes.remove(type);
  for (const std::string& type : types) acceptedTaskTypes.add(type);
  handlerTaskTypes = std::move(types);
  subscriptionsOutdated.store(true);
}

void HandWrittenHandlerCore::trackGates(const std::string& workerName,
                                        const std::vector<std::string>& gates) {
  gateWorkerName = workerName;
  for (const std::string& gate : gates) addGatePerformanceTracker(gate);
}

void HandWrittenHandlerCore::addGatePerformanceTracker(const std::string& gate) {
  gateTrackers[gate] = makeInstanceData(gateWorkerName + "::" + gate);
}

LifetimeRunningMarker HandWrittenHandlerCore::makeGateRunningMarker(const std::string& gate) {
  auto tracker = gateTrackers.find(gate);
  if (tracker == gateTrackers.end() || !tracker->second) return makeEmptyRunningMarker();
  return makeRunningMarker(tracker->second);
}
