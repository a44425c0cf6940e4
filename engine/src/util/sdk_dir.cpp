#include "util/sdk_dir.h"

#include "vud/utils/rassert.h"

namespace deze::facerec {

std::string getSdkDir(std::string path) {
  const long index = static_cast<long>(path.rfind('/'));
  RASSERT_HINT(index >= 0, 0x9a9b427f, "no slash in the ini file path", "");
  path.resize(static_cast<size_t>(index) + 1);
  path += "../../";
  return path;
}

}  // namespace deze::facerec
