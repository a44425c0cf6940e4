#include "database/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vud_db_utils {

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
  auto fail = [&](const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
    return false;
  };
  std::vector<char> temporary(path.begin(), path.end());
  const char kSuffix[] = ".XXXXXX";
  temporary.insert(temporary.end(), kSuffix, kSuffix + sizeof(kSuffix));  // with the NUL
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot make a file beside " + path, errno);

  const char* data = bytes.data();
  size_t left = bytes.size();
  int code = 0;
  while (left > 0 && code == 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : ENOSPC;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && std::rename(temporary.data(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.data());
    return fail("cannot write " + path, code);
  }
  return true;
}

}  // namespace vud_db_utils
