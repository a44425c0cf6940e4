#include "util/config_front.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <opencv2/core.hpp>

#include "util/overridden_config.h"
#include "util/sdk_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// Why the file cannot be read, by the system's words; empty when it can.
// Asked before OpenCV, which says nothing of the reason and logs its own
// complaint.
std::string unreadable(const std::string& path) {
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) return std::strerror(errno);
  std::fclose(probe);
  return "";
}

}  // namespace

std::string openConfigFile(const std::string& path, cv::FileStorage& file) {
  std::string failure = unreadable(path);
  if (!failure.empty()) return failure;
  try {
    if (!file.open(path, cv::FileStorage::READ)) return "not a configuration file";
  } catch (const cv::Exception&) {
    return "not a configuration file";
  }
  return "";
}

ConfigFront::ConfigFront(const char* path, int overrides_count, const char* const* override_names,
                         const double* override_values, uint32_t null_code, const char* null_text,
                         uint32_t open_code, const char* prefix, Checks checks)
    : _overrides_count(overrides_count),
      _override_names(override_names),
      _override_values(override_values) {
  const bool capturer = checks == Checks::kCapturer;
  if (capturer && path == nullptr)
    vud::utils::rassert::failHint("ini_file != __null", null_text, "", null_code);
  RASSERT_MSG(path, null_code, null_text);
  _path = path;
  if (capturer) _sdk_dir = getSdkDir(_path);
  _file = std::make_unique<cv::FileStorage>();
  const std::string failure = openConfigFile(_path, *_file);
  const std::string not_opened = std::string(prefix) + "ini file '" + _path +
                                 "' not opened. System error description: " + failure;
  if (capturer && !failure.empty())
    vud::utils::rassert::failHint("file_storage.isOpened()", not_opened, "", open_code);
  RASSERT_MSG(failure.empty(), open_code, not_opened);
  if (!capturer) _sdk_dir = getSdkDir(_path);
  _config =
      std::make_unique<OverriddenConfig>(*_file, overrides_count, override_names, override_values);
}

ConfigFront::~ConfigFront() = default;

std::string ConfigFront::getString(const std::string& key) const { return _config->getString(key); }

kinds::ConfigArgs ConfigFront::args() const {
  return {_path, *_file, _sdk_dir, *_config, _overrides_count, _override_names, _override_values};
}

}  // namespace deze::facerec
