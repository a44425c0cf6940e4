#include "database/batched_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "database/atomic_file.h"
#include "vud/utils/atomic_file.h"
#include "filesystem_utils.h"

namespace vud_db_utils {

namespace {

// Whether `path` is a regular file holding exactly `bytes`.
bool holds(const std::string& path, const std::string& bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) != bytes.size()) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return found == bytes;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

bool BatchedWrites::write(const std::string& path, const std::string& bytes, std::string* error) {
  if (!deferred() || exists(path)) {
    // Whole at once: an old content must survive a crash until the new one
    // is on the disk.
    if (deferred() && holds(path, bytes)) return true;
    return writeFileAtomically(path, bytes, error);
  }
  try {
    utils::filesystem::requireLockedWorkspace(path);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
  const auto fail = [&](const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
    return false;
  };
  std::vector<char> name(path.begin(), path.end());
  const char kSuffix[] = ".XXXXXX";
  name.insert(name.end(), kSuffix, kSuffix + sizeof(kSuffix));
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot make a file beside " + path, errno);
  ::close(fd);
  int code = 0;
  if (!vud::utils::writeFileUnsynced(name.data(), bytes.data(), bytes.size(), nullptr, &code)) {
    return fail("cannot write " + path, code);
  }
  // Marked before the rename: a commit that fails later must not count a
  // renamed file as on the disk.
  pending.store(true);
  if (std::rename(name.data(), path.c_str()) != 0) {
    code = errno;
    ::unlink(name.data());
    return fail("cannot write " + path, code);
  }
  return true;
}

bool BatchedWrites::commit(std::string* error) {
  if (!pending.exchange(false)) return true;
  // A folder removed meanwhile: its parent is on the same file system.
  std::string at = folder;
  while (!exists(at) && at.find('/') != std::string::npos) at.erase(at.rfind('/'));
  // One commit of the file system's journal for every file and folder.
  int code = vud::utils::syncFileSystem(at.empty() ? "/" : at);
  if (code == ENOSYS) {
    ::sync();
    code = 0;
  }
  if (code == 0) return true;
  pending.store(true);
  if (error != nullptr) {
    *error = "cannot bring the face database's new files to the disk (" + folder +
             "): " + std::strerror(code);
  }
  return false;
}

}  // namespace vud_db_utils
