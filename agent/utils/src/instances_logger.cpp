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

  const MonitorFigures figures = smoothedFigures(stats, work, length, now);
  stats.callRate = figures.callRate;
  stats.dutyCycle = figures.dutyCycle;
  stats.meanWorkDuration = figures.meanWorkDuration;
  stats.initialised = true;
  stats.lastUpdate = now;
  stats.pendingWork = 0;
  stats.pendingSleep = 0;
}

MonitorFigures smoothedFigures(const AdaptiveMonitorData& stats, int64_t workUs,
                               int64_t sleepUs, int64_t nowUs) {
  const float period = static_cast<float>(workUs + sleepUs);
  const MonitorFigures sample{1000000.f / period, static_cast<float>(workUs) * 100.f / period,
                              static_cast<float>(workUs) * 0.001f};
  if (!stats.initialised) return sample;
  const float alpha =
      1.f - std::exp(-static_cast<float>(nowUs - stats.lastUpdate) * kSmoothingPerUs);
  return {stats.callRate + alpha * (sample.callRate - stats.callRate),
          stats.dutyCycle + alpha * (sample.dutyCycle - stats.dutyCycle),
          stats.meanWorkDuration + alpha * (sample.meanWorkDuration - stats.meanWorkDuration)};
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
      MonitorFigures figures;
      {
        const AdaptiveMonitorData& stats = *active->statistics;
        std::lock_guard<std::mutex> guard(active->statistics->mutex);
        figures = {stats.callRate, stats.dutyCycle, stats.meanWorkDuration};
        // A sleep in progress counts as if it ended now, so that an instance
        // that has gone to sleep does not keep its last busy figures. The
        // reading changes nothing: the wake-up takes the real sample.
        const bool asleep = !active->running.load() && since != 0 && now > since;
        if (asleep && stats.pendingWork > 0) {
          figures = smoothedFigures(stats, stats.pendingWork, now - since, now);
        }
      }
      item["call_rate"] = figures.callRate;
      item["duty_cycle"] = figures.dutyCycle;
      item["mean_work_duration"] = figures.meanWorkDuration;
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
