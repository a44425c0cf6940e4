#include "database/atomic_file.h"

#include "vud/utils/atomic_file.h"

namespace vud_db_utils {

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
  return vud::utils::writeFileAtomically(path, bytes.data(), bytes.size(), error);
}

}  // namespace vud_db_utils
