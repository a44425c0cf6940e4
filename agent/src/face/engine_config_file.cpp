#include "face/engine_config_file.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "quoted_name.h"

namespace engine_config_file {

namespace {

bool plainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string folderOf(const std::string& workspace) { return workspace + "/conf/facerec"; }

std::string checked(const std::string& folder, const std::string& what, const std::string& name,
                    const std::string& suffix) {
  namespace fs = std::filesystem;
  const auto refuse = [&] {
    throw std::runtime_error(what + " " + quotedName(name) +
                             " is not a file name inside the engine configuration folder");
  };
  const std::string file = name + suffix;
  if (folder.empty() || !plainFileName(name) || !plainFileName(file)) refuse();
  std::error_code error;
  const fs::path canonicalFolder = fs::weakly_canonical(folder, error);
  if (error) refuse();
  // Links are followed: the file itself must end up in the folder.
  const fs::path resolved = fs::weakly_canonical(canonicalFolder / file, error);
  if (error || resolved.parent_path() != canonicalFolder) refuse();
  return file;
}

}  // namespace engine_config_file
