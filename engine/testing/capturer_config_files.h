// Capturer configurations for tests: OpenCV FileStorage files written under
// a scratch engine root (<root>/conf/facerec/<name>.xml, so that getSdkDir
// gives <root>/conf/facerec/../../), whose share/ and lib/ link those of the
// test engine root. Overridden values come as a client gives them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "util/overridden_config.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// Names and values of overridden numbers, in order.
using Overrides = std::vector<std::pair<std::string, double>>;

class ScratchEngineRoot {
 public:
  ScratchEngineRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "capturer-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "conf" / "facerec");
    const std::string test_root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    if (!test_root.empty()) {
      std::filesystem::create_directory_symlink(test_root + "/share", root_ / "share");
      std::filesystem::create_directory_symlink(test_root + "/lib", root_ / "lib");
    }
  }
  ~ScratchEngineRoot() { std::filesystem::remove_all(root_); }
  ScratchEngineRoot(const ScratchEngineRoot&) = delete;
  ScratchEngineRoot& operator=(const ScratchEngineRoot&) = delete;

  // conf/facerec/<name>.xml with these members (XML elements); its path.
  std::string write(const std::string& name, const std::string& members) const {
    const std::string path = (root_ / "conf" / "facerec" / (name + ".xml")).string();
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "</opencv_storage>\n";
    return path;
  }
  // What getSdkDir gives for the files of write().
  std::string sdkDir() const { return (root_ / "conf" / "facerec").string() + "/../../"; }

 private:
  std::filesystem::path root_;
};

// An opened file and its configuration view, which refers to it.
class OpenedConfig {
 public:
  explicit OpenedConfig(const std::string& path, const Overrides& overrides = {})
      : overrides_(overrides) {
    file_.open(path, cv::FileStorage::READ);
    EXPECT_TRUE(file_.isOpened()) << path;
    for (const auto& [name, value] : overrides_) {
      names_.push_back(name.c_str());
      values_.push_back(value);
    }
    config_ = std::make_unique<deze::facerec::OverriddenConfig>(
        file_, static_cast<int>(names_.size()), names_.data(), values_.data());
  }
  const deze::facerec::OverriddenConfig& operator*() const { return *config_; }

 private:
  cv::FileStorage file_;
  Overrides overrides_;
  std::vector<const char*> names_;
  std::vector<double> values_;
  std::unique_ptr<deze::facerec::OverriddenConfig> config_;
};

}  // namespace engine_testing
