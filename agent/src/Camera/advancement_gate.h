// A gate that holds a reading or grabbing thread while it is closed. Unlike a
// held mutex, a closed gate can be opened from any thread, and a passer can
// be let out by a stop flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class AdvancementGate {
 public:
  void close();
  void open();
  bool isClosed() const;
  // Returns at once while open; otherwise waits until the gate opens or
  // `abort` (when given) is set and wake() is called.
  void pass(const std::atomic<bool>* abort = nullptr);
  // Makes passers look at their abort flag again.
  void wake();
  // The number of threads waiting in pass().
  int waiting() const;

 private:
  mutable std::mutex mutex;
  std::condition_variable condition;
  bool closed = false;
  int waiters = 0;
};
