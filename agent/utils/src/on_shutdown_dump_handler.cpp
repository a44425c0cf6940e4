#include "on_shutdown_dump_handler.h"

#include <iostream>

std::shared_ptr<OnShutdownDumpHandler> OnShutdownDumpHandler::_instance;

std::shared_ptr<OnShutdownDumpHandler> OnShutdownDumpHandler::instance() {
  static bool instanceCreated = false;
  if (!instanceCreated) {
    _instance = std::make_shared<OnShutdownDumpHandler>();
    instanceCreated = true;
  }
  return _instance;
}

OnShutdownDumpHandler::~OnShutdownDumpHandler() { signalEndDump(); }

void OnShutdownDumpHandler::beginRun() {
  std::lock_guard<std::mutex> wait(waitMutex);
  std::lock_guard<std::mutex> lock(countsMutex);
  dumpFlag.store(false);
  raisedAt.store(0);
  endFlag.store(false);
  counts.clear();
}

bool OnShutdownDumpHandler::raiseShutdownDumpFlag() {
  if (verboseOutput) std::cout << "raiseShutdownFlag" << std::endl;
  if (dumpFlag.load()) return false;
  // Stored before the flag: whoever sees the flag reads when it was raised.
  raisedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  return !dumpFlag.exchange(true);
}

bool OnShutdownDumpHandler::dumpFlagWasRaised() const { return dumpFlag.load(); }

std::chrono::steady_clock::time_point OnShutdownDumpHandler::dumpFlagRaisedAt() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(raisedAt.load()));
}

std::int32_t OnShutdownDumpHandler::setCount(CountType type, std::int32_t value,
                                             const std::string& name) {
  std::lock_guard<std::mutex> lock(countsMutex);
  CountData& data = counts[name];
  if (type == Body || type == Face || type == External) data.counts[type] = value;
  data.total = data.counts[Body] + data.counts[Face] + data.counts[External];
  return data.total;
}

std::int32_t OnShutdownDumpHandler::sumOfTotals() {
  std::lock_guard<std::mutex> lock(countsMutex);
  std::int32_t sum = 0;
  for (const auto& entry : counts) sum += entry.second.total;
  return sum;
}

bool OnShutdownDumpHandler::checkIfDumpHasEnded() {
  const std::int32_t sum = sumOfTotals();
  return dumpFlag.load() && (endFlag.load() || sum == 0);
}

void OnShutdownDumpHandler::signalEndDump() {
  std::lock_guard<std::mutex> lock(waitMutex);
  endFlag.store(true);
  endSignal.notify_all();
}

void OnShutdownDumpHandler::lockUntilDump() {
  if (sumOfTotals() == 0) return;
  if (verboseOutput) std::cout << "locked lockUntilDump" << std::endl;
  {
    std::unique_lock<std::mutex> lock(waitMutex);
    // One deadline for the whole wait: wake-ups do not renew it.
    const auto deadline = std::chrono::steady_clock::now() + kDumpWait;
    while (!checkIfDumpHasEnded()) {
      endSignal.wait_until(lock, deadline);
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  if (verboseOutput) std::cout << "unlocked lockUntilDump" << std::endl;
  if (!endFlag.load()) signalEndDump();
}
