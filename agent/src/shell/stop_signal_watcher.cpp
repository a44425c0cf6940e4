#include "shell/sigint_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace sigint_watcher {

// The pipe's write end, for the signal handler.
std::atomic<int> signalFd{-1};

constexpr char kSignalled = 's';
constexpr char kStop = 'q';

extern "C" void onSignal(int) {
  const int saved = errno;
  const int fd = signalFd.load();
  if (fd >= 0) {
    // A full pipe already holds enough wake-ups.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &kSignalled, 1);
  }
  errno = saved;
}

}  // namespace sigint_watcher

SigintWatcher::~SigintWatcher() { stop(); }

void SigintWatcher::start(std::function<void()> onSigint) {
  stop();
  callback = std::move(onSigint);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  readFd = fds[0];
  writeFd = fds[1];
  ::fcntl(writeFd, F_SETFL, O_NONBLOCK);
  sigint_watcher::signalFd.store(writeFd);

  struct sigaction action {};
  action.sa_handler = sigint_watcher::onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &previous) != 0) {
    const int error = errno;
    stop();
    throw std::system_error(error, std::generic_category(), "sigaction");
  }
  installed = true;
  thread = std::thread([this] { watch(); });
}

void SigintWatcher::watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == sigint_watcher::kStop) return;
    callback();
  }
}

void SigintWatcher::stop() {
  if (installed) {
    ::sigaction(SIGINT, &previous, nullptr);
    installed = false;
  }
  sigint_watcher::signalFd.store(-1);
  if (thread.joinable()) {
    // Blocking write: the stop byte must arrive, behind any pending signal.
    const int flags = ::fcntl(writeFd, F_GETFL);
    ::fcntl(writeFd, F_SETFL, flags & ~O_NONBLOCK);
    while (::write(writeFd, &sigint_watcher::kStop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
  }
  if (readFd >= 0) ::close(readFd);
  if (writeFd >= 0) ::close(writeFd);
  readFd = writeFd = -1;
}
