// Temporary stand-in for the instance monitor while the real one is being
// written; removed once it is merged. Keeps only the registered names.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct SingleInstanceData {
  explicit SingleInstanceData(std::string n) : name(std::move(n)) {}
  const std::string name;
};

class LifetimeRunningMarker {};
class LifetimeSleepingMarker {};

class InstancesLogger {
 public:
  struct InstanceData {
    std::shared_ptr<SingleInstanceData> instance;
  };

  static std::shared_ptr<InstancesLogger> getInstance();
  std::shared_ptr<InstanceData> makeInstanceData(std::string name);
  std::deque<std::shared_ptr<SingleInstanceData>> getInstances() const;

 private:
  mutable std::mutex mutex;
  std::deque<std::weak_ptr<SingleInstanceData>> instances;
};

std::shared_ptr<InstancesLogger::InstanceData> makeInstanceData(std::string name);
LifetimeRunningMarker makeRunningMarker(const std::shared_ptr<InstancesLogger::InstanceData>& handle);
LifetimeSleepingMarker makeSleepingMarker(
    const std::shared_ptr<InstancesLogger::InstanceData>& handle);
