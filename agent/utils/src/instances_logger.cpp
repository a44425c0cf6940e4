#include "instances_logger.h"

#include "agent_helpers.h"
#include "vud/data/context.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace {

int64_t monitorNowUs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              STATIC_INIT_TIMESTAMP)
             .count() /
         1000;
}

// Exponential smoothing with a time constant of 1.2 s, per microsecond.
constexpr float kSmoothingPerUs = 8.3333333e-7f;

}  // namespace

ActiveBlockData::ActiveBlockData() : statistics(std::make_shared<AdaptiveMonitorData>()) {}

void ActiveBlockData::switchState(bool toRunning) {
  if (running.load() == toRunning) return;
  switchState(toRunning, monitorNowUs());
}

void ActiveBlockData::switchState(bool toRunning, int64_t now) {
  if (running.load() == toRunning) return;
  const int64_t previous = lastSwitch.exchange(now);
  // The first interval of an instance has no known start.
  const int64_t length = previous == 0 ? 0 : now - previous;
  running.store(toRunning);

  AdaptiveMonitorData& stats = *statistics;
  std::lock_guard<std::mutex> guard(stats.mutex);
  if (!toRunning) {
    stats.pendingWork = length;
    return;
  }
  // Waking up completes a running-then-sleeping pair: one sample.
  stats.pendingSleep = length;
  const int64_t work = stats.pendingWork;
  if (work == 0 || length == 0) return;

  const float period = static_cast<float>(work + length);
  const float rate = 1000000.f / period;
  const float duty = static_cast<float>(work) * 100.f / period;
  const float workMs = static_cast<float>(work) * 0.001f;
  if (!stats.initialised) {
    stats.callRate = rate;
    stats.dutyCycle = duty;
    stats.meanWorkDuration = workMs;
    stats.initialised = true;
  } else {
    const float alpha =
        1.f - std::exp(-static_cast<float>(now - stats.lastUpdate) * kSmoothingPerUs);
    stats.callRate += alpha * (rate - stats.callRate);
    stats.dutyCycle += alpha * (duty - stats.dutyCycle);
    stats.meanWorkDuration += alpha * (workMs - stats.meanWorkDuration);
  }
  stats.lastUpdate = now;
  stats.pendingWork = 0;
  stats.pendingSleep = 0;
}

SingleInstanceData::SingleInstanceData(std::string name, std::weak_ptr<ActiveBlockData> activeBlock)
    : name(std::move(name)), activeBlock(std::move(activeBlock)) {}

LifetimeRunningMarker SingleInstanceData::makeRunningMarker() {
  return LifetimeRunningMarker(shared_from_this());
}

LifetimeSleepingMarker SingleInstanceData::makeSleepingMarker() {
  return LifetimeSleepingMarker(shared_from_this());
}

namespace {

// Promotes the weak reference only for the call, so a marker never keeps a
// dead instance alive.
void switchInstance(const std::shared_ptr<SingleInstanceData>& instance, bool toRunning) {
  if (!instance) return;
  if (const auto active = instance->activeBlock.lock()) active->switchState(toRunning);
}

}  // namespace

LifetimeRunningMarker::LifetimeRunningMarker(std::shared_ptr<SingleInstanceData> instance)
    : instance(std::move(instance)) {
  switchInstance(this->instance, true);
}

LifetimeRunningMarker::~LifetimeRunningMarker() { switchInstance(instance, false); }

LifetimeSleepingMarker::LifetimeSleepingMarker(std::shared_ptr<SingleInstanceData> instance)
    : instance(std::move(instance)) {
  switchInstance(this->instance, false);
}

LifetimeSleepingMarker::~LifetimeSleepingMarker() { switchInstance(instance, true); }

std::shared_ptr<InstancesLogger> InstancesLogger::getInstance() {
  static const std::shared_ptr<InstancesLogger> monitor = std::make_shared<InstancesLogger>();
  return monitor;
}

std::shared_ptr<InstancesLogger::InstanceData> InstancesLogger::makeInstanceData(std::string name) {
  auto active = std::make_shared<ActiveBlockData>();
  auto entry = std::make_shared<SingleInstanceData>(std::move(name), active);
  auto handle = std::make_shared<InstanceData>(InstanceData{entry, std::move(active)});
  {
    std::lock_guard<std::mutex> guard(mutex);
    instances.push_back(std::move(entry));
  }
  purgeDeadInstances();
  return handle;
}

std::deque<std::shared_ptr<SingleInstanceData>> InstancesLogger::getInstances() const {
  std::lock_guard<std::mutex> guard(mutex);
  return instances;
}

void InstancesLogger::purgeDeadInstances() {
  std::lock_guard<std::mutex> guard(mutex);
  std::deque<std::shared_ptr<SingleInstanceData>> alive;
  for (auto& entry : instances)
    if (entry->activeBlock.lock()) alive.push_back(std::move(entry));
  instances = std::move(alive);
}

vud::data::context::v2::Context InstancesLogger::getState() const {
  return getState(monitorNowUs());
}

vud::data::context::v2::Context InstancesLogger::getState(int64_t now) const {
  using vud::data::context::v2::Context;
  Context state = Context({});
  for (const auto& entry : getInstances()) {
    Context item;
    item["name"] = entry->name;
    if (const auto active = entry->activeBlock.lock()) {
      item["state"] = std::string(active->running.load() ? "running" : "sleeping");
      // A switch after our clock reading would wrap the unsigned difference.
      const int64_t since = active->lastSwitch.load();
      item["state_duration_us"] = static_cast<uint64_t>(now > since ? now - since : 0);
      float callRate, dutyCycle, meanWorkDuration;
      {
        std::lock_guard<std::mutex> guard(active->statistics->mutex);
        callRate = active->statistics->callRate;
        dutyCycle = active->statistics->dutyCycle;
        meanWorkDuration = active->statistics->meanWorkDuration;
      }
      item["call_rate"] = callRate;
      item["duty_cycle"] = dutyCycle;
      item["mean_work_duration"] = meanWorkDuration;
    } else {
      item["state"] = std::string("dead");
    }
    state.push_back(std::move(item));
  }
  return state;
}

// Nothing is drawn yet; the copy keeps the locking pattern of a real drawer.
void InstancesLogger::drawPreview(cv::Mat&) const { static_cast<void>(getInstances()); }

std::shared_ptr<InstancesLogger::InstanceData> makeInstanceData(std::string name) {
  return InstancesLogger::getInstance()->makeInstanceData(std::move(name));
}

LifetimeRunningMarker makeRunningMarker(
    const std::shared_ptr<InstancesLogger::InstanceData>& handle) {
  return handle->instance->makeRunningMarker();
}

LifetimeSleepingMarker makeSleepingMarker(
    const std::shared_ptr<InstancesLogger::InstanceData>& handle) {
  return handle->instance->makeSleepingMarker();
}

LifetimeRunningMarker makeEmptyRunningMarker() { return LifetimeRunningMarker(nullptr); }
