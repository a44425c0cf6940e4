/*
 * Passes signals from the handler to a thread through a pipe. start() publishes the write end in
 * signalFd, installs the handlers, then starts the thread; stop() replaces the handlers, withdraws
 * signalFd, sends a zero byte and closes the pipe only after the join. Signals and the stop byte
 * share the pipe, so earlier signals reach the callback first.
 */
#include "shell/stop_signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace stop_signal_watcher {

// The pipe's write end, for the signal handler.
std::atomic<int> signalFd{-1};

// No signal has the number 0.
constexpr char kStop = 0;

extern "C" void onSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const int fd = signalFd.load();
  if (fd >= 0) {
    const char number = static_cast<char>(signal);
    // A full pipe already holds enough wake-ups.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &number, 1);
  }
  errno = saved;
}

}  // namespace stop_signal_watcher

StopSignalWatcher::~StopSignalWatcher() { stop(); }

void StopSignalWatcher::start(std::function<void(int)> onSignal) {
  stop();
  callback = std::move(onSignal);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  readFd = fds[0];
  writeFd = fds[1];
  ::fcntl(writeFd, F_SETFL, O_NONBLOCK);
  // Set before the handlers go in, so the first signal already finds the pipe.
  stop_signal_watcher::signalFd.store(writeFd);

  struct sigaction action {};
  action.sa_handler = stop_signal_watcher::onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installedInt = ::sigaction(SIGINT, &action, &previousInt) == 0;
  installedTerm = installedInt && ::sigaction(SIGTERM, &action, &previousTerm) == 0;
  if (!installedTerm) {
    // Kept because the calls inside stop() can overwrite errno.
    const int error = errno;
    stop();
    throw std::system_error(error, std::generic_category(), "sigaction");
  }
  thread = std::thread([this] { watch(); });
}

void StopSignalWatcher::watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors end the thread as well. SIGTERM, for example, arrives as byte 15
    // and goes on to the callback.
    if (n <= 0 || byte == stop_signal_watcher::kStop) return;
    callback(static_cast<unsigned char>(byte));
  }
}

// Must not be called from the callback: the thread would be joining itself.
void StopSignalWatcher::stop(Then then) {
  if (then == Then::ignore) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::sigaction(SIGINT, &ignore, nullptr);
  } else {
    if (installedTerm) ::sigaction(SIGTERM, &previousTerm, nullptr);
    if (installedInt) ::sigaction(SIGINT, &previousInt, nullptr);
  }
  // Cleared so that a later stop(), such as the destructor's after Then::ignore, does not bring
  // the previous actions back.
  installedInt = installedTerm = false;
  stop_signal_watcher::signalFd.store(-1);
  if (thread.joinable()) {
    // Blocking write: the stop byte must arrive, behind any pending signal.
    const int flags = ::fcntl(writeFd, F_GETFL);
    ::fcntl(writeFd, F_SETFL, flags & ~O_NONBLOCK);
    while (::write(writeFd, &stop_signal_watcher::kStop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
  }
  if (readFd >= 0) ::close(readFd);
  if (writeFd >= 0) ::close(writeFd);
  readFd = writeFd = -1;
}
