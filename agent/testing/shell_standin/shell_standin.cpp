/*
 * Sends log records to Boost.Log's core and keeps a process-wide list of named instances. The list
 * holds weak references, so an instance stays listed while a handle from makeInstanceData, or a
 * copy of its pointer, is alive. The markers are empty objects and record nothing.
 */
#include "instances_logger.h"
#include "logger.h"

#include <boost/log/sources/record_ostream.hpp>

Logger::Logger(const std::string&, const std::string&) {}

void Logger::log(const std::string& message,
                 const boost::log::trivial::severity_level& severity) {
  auto record = source.open_record(boost::log::keywords::severity = severity);
  // The core's filters may refuse the record; the message is then not formatted at all.
  if (!record) return;
  boost::log::record_ostream stream(record);
  stream << message;
  // Text may still sit in the stream's buffer and must reach the record before that is moved away.
  stream.flush();
  source.push_record(std::move(record));
}

std::shared_ptr<InstancesLogger> InstancesLogger::getInstance() {
  static const std::shared_ptr<InstancesLogger> monitor = std::make_shared<InstancesLogger>();
  return monitor;
}

std::shared_ptr<InstancesLogger::InstanceData> InstancesLogger::makeInstanceData(
    std::string name) {
  auto data = std::make_shared<InstanceData>();
  data->instance = std::make_shared<SingleInstanceData>(std::move(name));
  std::lock_guard<std::mutex> lock(mutex);
  instances.push_back(data->instance);
  return data;
}

std::deque<std::shared_ptr<SingleInstanceData>> InstancesLogger::getInstances() const {
  std::deque<std::shared_ptr<SingleInstanceData>> alive;
  std::lock_guard<std::mutex> lock(mutex);
  // Instances that are gone are skipped; the others come back in the order of registration, kept
  // alive by the returned pointers.
  for (const auto& weak : instances)
    if (auto instance = weak.lock()) alive.push_back(std::move(instance));
  return alive;
}

std::shared_ptr<InstancesLogger::InstanceData> makeInstanceData(std::string name) {
  return InstancesLogger::getInstance()->makeInstanceData(std::move(name));
}

LifetimeRunningMarker makeRunningMarker(const std::shared_ptr<InstancesLogger::InstanceData>&) {
  return {};
}

LifetimeSleepingMarker makeSleepingMarker(const std::shared_ptr<InstancesLogger::InstanceData>&) {
  return {};
}
