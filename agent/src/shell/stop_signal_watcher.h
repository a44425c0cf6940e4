// StopSignalWatcher: turns SIGINT and SIGTERM into a call on an ordinary
// thread.
//
// The signal handler only writes the signal's number into a pipe (all a
// signal handler may safely do); the watcher's thread reads it and runs the
// callback with it, once per signal, where it may allocate, publish and
// wait. One watcher at a time per process: start() installs the handler for
// both signals, stop() (or the destructor) restores the previous ones, or
// ignores both from then on, and joins the thread.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

class StopSignalWatcher {
 public:
  StopSignalWatcher() = default;
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Throws std::system_error when the pipe cannot be made or a handler
  // installed. `onSignal` gets SIGINT or SIGTERM.
  void start(std::function<void(int)> onSignal);
  // What SIGINT and SIGTERM do once the watch has stopped.
  enum class Then {
    restore,  // what they did before start()
    ignore,   // nothing, up to the process's exit: a program whose stop has
              // begun ends with its own exit code, not by a later signal
  };
  // Waits for a callback that is running. The handler is replaced in one
  // step, so no signal finds the default action in between.
  void stop(Then then = Then::restore);

 private:
  void watch();

  std::function<void(int)> callback;
  std::thread thread;
  int readFd = -1;
  int writeFd = -1;
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  bool installedInt = false;
  bool installedTerm = false;
};
