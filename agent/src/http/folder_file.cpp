#include "http/folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace folder_file {

namespace {

std::vector<std::string> stepsOf(const std::string& name) {
  std::vector<std::string> steps;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    std::string step = name.substr(begin, end - begin);
    if (!step.empty() && step != ".") steps.push_back(std::move(step));
    begin = end + 1;
  }
  return steps;
}

// The folder holding the last step, opened step by step without following
// links; -1 with errno. `last` receives the last step.
int openParent(const std::string& folder, const std::string& name, std::string& last) {
  const std::vector<std::string> steps = stepsOf(name);
  for (const std::string& step : steps) {
    if (step == "..") {
      errno = EINVAL;
      return -1;
    }
  }
  if (steps.empty()) {
    errno = EINVAL;
    return -1;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const int next =
        ::openat(dir, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    // With O_DIRECTORY a link on the way fails as no folder: told apart here.
    struct stat entry {};
    if (next < 0 && ::fstatat(dir, steps[i].c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      error = ELOOP;
    }
    ::close(dir);
    if (next < 0) {
      errno = error;
      return -1;
    }
    dir = next;
  }
  last = steps.back();
  return dir;
}

constexpr int kTemporaryAttempts = 16;

}  // namespace

std::string temporaryName(unsigned pid, unsigned counter) {
  char text[32];
  std::snprintf(text, sizeof text, ".partial-%x-%x", pid, counter);
  return text;
}

namespace {

// 0 once the entries of the open folder `dir` are on the disk, else the
// errno; a file system that cannot sync a folder keeps them as they are.
int syncedFolder(int dir) {
  if (::fsync(dir) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

}  // namespace

int open(const std::string& folder, const std::string& name, int flags, mode_t mode) {
  std::string last;
  const int dir = openParent(folder, name, last);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int error = errno;
  ::close(dir);
  errno = error;
  return fd;
}

int replace(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::string last;
  const int dir = openParent(folder, name, last);
  if (dir < 0) return -1;
  const auto fail = [dir](int error, const std::string& temporary) {
    if (!temporary.empty()) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    errno = error;
    return -1;
  };
  struct stat entry {};
  if (::fstatat(dir, last.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(entry.st_mode)) return fail(ELOOP, "");
    if (!S_ISREG(entry.st_mode)) return fail(EISDIR, "");
  } else if (errno != ENOENT) {
    return fail(errno, "");
  }
  // Named apart from `last`: a name the folder takes (up to its longest)
  // must not fail for its temporary's length. Hidden and tagged as every
  // unfinished replacement is, so a hard stop's leftover is told as one.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kTemporaryAttempts; ++attempt) {
    temporary = temporaryName(static_cast<unsigned>(::getpid()), counter.fetch_add(1));
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644);
    // One left by an earlier process of the same id is passed over.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno, "");
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(error, temporary);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // On the disk before the name points at it.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error, temporary);
  }
  if (::close(fd) != 0) return fail(errno, temporary);
  if (::renameat(dir, temporary.c_str(), dir, last.c_str()) != 0) return fail(errno, temporary);
  // Answered as stored only once the new name is on the disk too.
  const int synced = syncedFolder(dir);
  ::close(dir);
  errno = synced;
  return synced == 0 ? 0 : -1;
}

int remove(const std::string& folder, const std::string& name) {
  std::string last;
  const int dir = openParent(folder, name, last);
  if (dir < 0) return -1;
  struct stat entry {};
  int result = ::fstatat(dir, last.c_str(), &entry, AT_SYMLINK_NOFOLLOW);
  if (result == 0) {
    if (S_ISLNK(entry.st_mode)) {
      errno = ELOOP;
      result = -1;
    } else if (S_ISDIR(entry.st_mode)) {
      errno = EISDIR;
      result = -1;
    } else {
      result = ::unlinkat(dir, last.c_str(), 0);
      if (result == 0) {
        errno = syncedFolder(dir);
        if (errno != 0) result = -1;
      }
    }
  }
  const int error = errno;
  ::close(dir);
  errno = error;
  return result;
}

}  // namespace folder_file
