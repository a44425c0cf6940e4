#include "vud/utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vud::utils {

namespace {

// The folder of `path`: what stands before its last "/", "." without one.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the bytes to the fresh file `fd`, with its mode and, when given,
// its modification time; 0 or the errno of the step that failed.
int writeContent(int fd, const void* data, std::size_t size, const std::int64_t* modifiedNanos) {
  // The mode of a temporary that was there already, and whatever the umask
  // took.
  int code = ::fchmod(fd, 0600) != 0 ? errno : 0;
  const char* at = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0 && code == 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : ENOSPC;
      break;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  if (code == 0 && modifiedNanos != nullptr && *modifiedNanos >= 0) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(*modifiedNanos / 1000000000),
                                static_cast<long>(*modifiedNanos % 1000000000)}};
    static_cast<void>(::futimens(fd, times));
  }
  return code;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                         std::string* error, const std::string& temporary, int* errorNumber,
                         const std::int64_t* modifiedNanos) {
  auto fail = [&](const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
    if (errorNumber != nullptr) *errorNumber = code;
    return false;
  };

  std::vector<char> name;
  int fd = -1;
  if (temporary.empty()) {
    name.assign(path.begin(), path.end());
    const char kSuffix[] = ".XXXXXX";
    name.insert(name.end(), kSuffix, kSuffix + sizeof(kSuffix));  // with the NUL
    fd = ::mkostemp(name.data(), O_CLOEXEC);
  } else {
    name.assign(temporary.begin(), temporary.end());
    name.push_back('\0');
    fd = ::open(name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    return fail(
        temporary.empty() ? "cannot make a file beside " + path : "cannot make " + temporary,
        errno);
  }

  int code = writeContent(fd, data, size, modifiedNanos);
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && std::rename(name.data(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(name.data());
    return fail("cannot write " + path, code);
  }

  // The rename is an entry of the folder: without the folder on disk a
  // power cut may leave the old entry, or none.
  code = syncFolder(folderOf(path));
  if (code != 0) return fail("cannot sync the folder of " + path, code);
  return true;
}

bool writeFileUnsynced(const std::string& temporary, const void* data, std::size_t size,
                       std::string* error, int* errorNumber, const std::int64_t* modifiedNanos) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  int code = fd < 0 ? errno : writeContent(fd, data, size, modifiedNanos);
  if (fd >= 0 && ::close(fd) != 0 && code == 0) code = errno;
  if (code == 0) return true;
  if (fd >= 0) ::unlink(temporary.c_str());
  if (error != nullptr) *error = "cannot write " + temporary + ": " + std::strerror(code);
  if (errorNumber != nullptr) *errorNumber = code;
  return false;
}

int syncFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int code = ::syncfs(fd) != 0 ? errno : 0;
  ::close(fd);
  return code;
}

int syncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  int code = ::fsync(dir) != 0 ? errno : 0;
  ::close(dir);
  // Some file systems cannot sync a folder; they keep the entry as it is.
  if (code == EINVAL || code == EROFS) code = 0;
  return code;
}

}  // namespace vud::utils
