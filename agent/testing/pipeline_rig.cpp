/*
 * Keeps the stored answer to settings requests in step with the settings broadcasts, and builds
 * the queue around them. The rig's members are made in the order they are declared, each from
 * earlier ones: the log needs the workspace, the queue the log, the recorder and the feed the
 * queue.
 */
#include "pipeline_rig.h"

#include <utility>

#include "configuration_path.h"
#include "logger.h"

namespace node_testing {

SettingsFeed::SettingsFeed(const std::shared_ptr<Queue>& queue, Context initial)
    : queue(queue), version(std::chrono::steady_clock::now()) {
  auto global = std::make_shared<const Context>(std::move(initial));
  answerer = addSettingsAnswerer(queue, settingsFetchPayload(global, version, global));
}

void SettingsFeed::publish(Context global) {
  std::shared_ptr<Queue> lockedQueue = queue.lock();
  // The feed holds the queue weakly; once it is gone, publishing does nothing.
  if (!lockedQueue) return;
  // Adding to the last stamp, not reading the clock, makes each version strictly later.
  version += std::chrono::milliseconds(1);
  auto shared = std::make_shared<const Context>(std::move(global));
  // Set before the broadcast, so a worker that asks in between already gets the new version.
  answerer->setAnswer(settingsFetchPayload(shared, version, shared));
  broadcastSettings(*lockedQueue, shared, version, shared);
}

Context compiledSettings(std::vector<Context> entries, Context relations) {
  Context settings;
  settings["system"]["pipelines"] = arrayOf(std::move(entries));
  settings["system"]["relations"] = std::move(relations);
  return settings;
}

PipelineRig::PipelineRig(Context initialSettings)
    : logger(queue_testing::makeTestLogger(workspace)),
      paths(std::make_shared<ConfigurationPath>(workspace.path())),
      queue(std::make_shared<Queue>(logger, 1)),
      errors(addRecorder(queue, {QueueBaseTypes::SystemTypes::ERROR_EVENT})),
      feed(queue, std::move(initialSettings)) {}

PipelineRig::~PipelineRig() { queue->purgeQueueRuntime(); }

std::vector<std::string> PipelineRig::errorTexts() const {
  std::vector<std::string> texts;
  for (const Queue::Task& task : errors->received()) {
    texts.push_back(task.at("error").at("msg").as<std::string>());
  }
  return texts;
}

bool PipelineRig::waitForErrors(std::size_t count) const { return errors->waitForCount(count); }

}  // namespace node_testing
