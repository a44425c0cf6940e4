/*
 * Checks that the file's workspace is still locked, turning an exception from that check into
 * false and an error text, before handing the bytes to vud::utils::writeFileAtomically.
 */
#include "database/atomic_file.h"

#include <exception>

#include "filesystem_utils.h"
#include "vud/utils/atomic_file.h"

namespace vud_db_utils {

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
  try {
    utils::filesystem::requireLockedWorkspace(path);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
  return vud::utils::writeFileAtomically(path, bytes.data(), bytes.size(), error);
}

}  // namespace vud_db_utils
