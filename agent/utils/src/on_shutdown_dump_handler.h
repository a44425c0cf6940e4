// OnShutdownDumpHandler: lets an orderly shutdown wait, at most 5 s, until
// the parts that still hold work have finished and the platform sender has
// flushed its links.
//
// Three parts of shared state: the dump flag (raised once when shutdown
// begins), the end flag (set when the dump is over) and, per participant,
// the counts of processes still to finish. The shell blocks in
// lockUntilDump(); process handlers report counts with setCount(); the
// platform sender, once checkIfDumpHasEnded() is true, flushes and calls
// signalEndDump().
//
// One per process, reached through instance(). The shell calls instance()
// on the main thread before any worker runs; after that any thread may call
// anything. Lock order: the wait mutex before the counts mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class OnShutdownDumpHandler {
 public:
  enum CountType : int { Body = 0, Face = 1, External = 2 };

  struct CountData {
    std::int32_t total = 0;
    std::int32_t counts[3] = {0, 0, 0};
  };

  // How long lockUntilDump() waits at most.
  static constexpr std::chrono::nanoseconds kDumpWait{5'000'000'000};

  // Created on the first call; the creation is not synchronised (see above).
  static std::shared_ptr<OnShutdownDumpHandler> instance();

  OnShutdownDumpHandler() = default;
  // Signals the end once more, so that no waiter outlives the coordinator.
  ~OnShutdownDumpHandler();
  OnShutdownDumpHandler(const OnShutdownDumpHandler&) = delete;
  OnShutdownDumpHandler& operator=(const OnShutdownDumpHandler&) = delete;

  // Lowers both flags and forgets the counts: a run of the agent that
  // starts after an earlier one in the same process (an in-process test)
  // must not begin in that run's shutdown. Called before any worker runs.
  void beginRun();
  // True for the call that raised it; a stop that has begun is not begun
  // again.
  bool raiseShutdownDumpFlag();
  bool dumpFlagWasRaised() const;
  // When the flag was raised (the stop began); the epoch of the steady
  // clock while it is not.
  std::chrono::steady_clock::time_point dumpFlagRaisedAt() const;
  // Stores `value` as the participant's count of `type` and returns its new
  // total. A type outside the three changes nothing. Wakes nobody.
  std::int32_t setCount(CountType type, std::int32_t value, const std::string& name);
  // The dump flag is raised and either the end was signalled or the totals
  // of all participants add up to 0.
  bool checkIfDumpHasEnded();
  void signalEndDump();
  // Returns at once when the totals add up to 0. Otherwise waits until the
  // dump has ended or kDumpWait has passed, then signals the end itself when
  // nobody has.
  void lockUntilDump();
  bool verbose() const { return verboseOutput; }

 private:
  std::int32_t sumOfTotals();

  static std::shared_ptr<OnShutdownDumpHandler> _instance;

  std::atomic<bool> dumpFlag{false};
  std::atomic<std::chrono::steady_clock::rep> raisedAt{0};
  std::atomic<bool> endFlag{false};
  std::mutex waitMutex;
  std::mutex countsMutex;
  std::condition_variable endSignal;
  // Diagnostic lines on standard output; nothing turns it on.
  bool verboseOutput = false;
  std::map<std::string, CountData> counts;
};
