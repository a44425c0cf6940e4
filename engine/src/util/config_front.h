// The opening steps every factory front shares: the null-path check, the
// configuration file opened as an OpenCV file storage, its engine root and
// the overridden values over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/kinds.h"

namespace deze::facerec {

class OverriddenConfig;

// Reads `path` whole and opens its bytes into `file`. Empty when it opened,
// else why not: the system's description of why the file cannot be read, or
// "not a configuration file" when it is not well-formed XML (OpenCV's YAML
// and JSON forms included), its top level is not a map, or OpenCV refuses
// it. Every engine configuration file is opened through here: no
// file cut short reaches OpenCV's XML reader.
std::string openConfigFile(const std::string& path, cv::FileStorage& file);

// The same screen for a file that OpenCV itself opens by its path (a face
// cascade): empty when OpenCV may read it, else why not, as above.
std::string screenOpenCvFile(const std::string& path);

class ConfigFront {
 public:
  // The order and form of the opening checks. kFront: the null path, the
  // file, then the engine root, the first two as "Assertion failed (<text>)".
  // kCapturer: the null path, the engine root, then the file, the first and
  // last named by their expressions ("Assertion 'ini_file != __null' failed
  // (<text> )", "Assertion 'file_storage.isOpened()' failed (<text> )").
  enum class Checks { kFront, kCapturer };

  // Check error `null_code` with `null_text` for a null path; `open_code`
  // with "<prefix>ini file '<path>' not opened. System error description:
  // <description>" when the file cannot be opened; the engine root
  // (getSdkDir's error), in the order of `checks`.
  ConfigFront(const char* path, int overrides_count, const char* const* override_names,
              const double* override_values, uint32_t null_code, const char* null_text,
              uint32_t open_code, const char* prefix, Checks checks = Checks::kFront);
  ~ConfigFront();
  ConfigFront(const ConfigFront&) = delete;
  ConfigFront& operator=(const ConfigFront&) = delete;

  // The file's text under the key (empty when absent).
  std::string getString(const std::string& key) const;
  kinds::ConfigArgs args() const;
  const std::string& path() const { return _path; }
  const std::string& sdkDir() const { return _sdk_dir; }

 private:
  std::string _path;
  std::unique_ptr<cv::FileStorage> _file;
  std::string _sdk_dir;
  std::unique_ptr<OverriddenConfig> _config;
  int _overrides_count;
  const char* const* _override_names;
  const double* _override_values;
};

}  // namespace deze::facerec
