// SigintWatcher: turns SIGINT into a call on an ordinary thread.
//
// The signal handler only writes one byte into a pipe (all a signal handler
// may safely do); the watcher's thread reads it and runs the callback, once
// per signal, where it may allocate, publish and wait. One watcher at a time
// per process: start() installs the handler, stop() (or the destructor)
// restores the previous one and joins the thread.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

class SigintWatcher {
 public:
  SigintWatcher() = default;
  ~SigintWatcher();
  SigintWatcher(const SigintWatcher&) = delete;
  SigintWatcher& operator=(const SigintWatcher&) = delete;

  // Throws std::system_error when the pipe cannot be made or the handler
  // installed.
  void start(std::function<void()> onSigint);
  // Waits for a callback that is running.
  void stop();

 private:
  void watch();

  std::function<void()> callback;
  std::thread thread;
  int readFd = -1;
  int writeFd = -1;
  struct sigaction previous {};
  bool installed = false;
};
