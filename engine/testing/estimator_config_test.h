// Helpers of the network-based estimators' tests: configuration files in
// memory and the module settings expected of them.
#pragma once

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <opencv2/core/persistence.hpp>

#include "vud/data/context.h"

namespace engine_testing {

// A configuration file of `members` (XML elements), read from memory.
inline cv::FileStorage configStorage(const std::string& members) {
  return cv::FileStorage(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + members + "</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

// A network module's settings as the estimators make them.
inline vud::data::context::v2::Context networkSettings(const std::string& model_path, bool cuda,
                                                       bool legacy, const char* library) {
  vud::data::context::v2::Context c;
  c["model_path"] = model_path;
  c["use_cuda"] = cuda;
  c["use_legacy"] = legacy;
  if (library) c["ONNXRuntime"]["library_path"] = library;
  return c;
}

// A configuration file of `members` at <root>/conf/facerec/x.xml, where
// <root> is `dir` with `share` linked in as its share/ (the test engine
// root's models); returns its path.
inline std::string configInRoot(const std::string& dir, const std::string& share,
                                const std::string& members) {
  std::filesystem::create_directories(dir + "/conf/facerec");
  if (!std::filesystem::exists(dir + "/share"))
    std::filesystem::create_directory_symlink(share, dir + "/share");
  const std::string path = dir + "/conf/facerec/x.xml";
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                      << members << "\n</opencv_storage>\n";
  return path;
}

// The what() of whatever `action` throws; "" when nothing is thrown.
inline std::string thrownText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace engine_testing
