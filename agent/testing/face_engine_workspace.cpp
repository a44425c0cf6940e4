#include "face_engine_workspace.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "recognizer/method_catalogue.h"
#include "vud/utils/base64.h"

namespace face_engine_workspace {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run the tests with ctest");
  }
  return value;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string word(uint32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// Four-bit elements of a method9v300 template: 512 full, 32 short.
constexpr std::size_t kFullElements = 512;
constexpr std::size_t kFeatureBytes = (512 + 32) / 2;

}  // namespace

std::string templateRecordOf(const std::string& features) {
  using deze::facerec::cnnrimpl::methodRow;
  const auto& row = methodRow(deze::facerec::cnnrimpl::MethodId::METHOD9v300);
  // Four-bit elements: the full and the short feature, two to a byte.
  const std::size_t bytes = (row.feature_size + row.small_feature_size) / 2;
  if (features.size() != bytes) {
    throw std::invalid_argument("a method9v300 template holds " + std::to_string(bytes) +
                                " feature bytes, not " + std::to_string(features.size()));
  }
  return word(row.begin_label) + features + word(row.end_label);
}

std::string featuresOf(const std::vector<int>& values) {
  std::string bytes(kFeatureBytes, '\0');
  for (std::size_t e = 0; e < values.size(); ++e) {
    const auto nibble = static_cast<unsigned char>(values[e] & 0xf);
    bytes[e / 2] = static_cast<char>(static_cast<unsigned char>(bytes[e / 2]) |
                                     (e % 2 == 0 ? nibble : nibble << 4));
  }
  return bytes;
}

std::string featuresAtDistance(int d) {
  std::vector<int> values(static_cast<std::size_t>(d / 49), 7);
  values.resize(values.size() + static_cast<std::size_t>(d % 49), 1);
  if (values.size() > kFullElements) throw std::invalid_argument("distance too large");
  return featuresOf(values);
}

std::string templateRecord(char code) {
  using deze::facerec::cnnrimpl::methodRow;
  const auto& row = methodRow(deze::facerec::cnnrimpl::MethodId::METHOD9v300);
  return templateRecordOf(std::string((row.feature_size + row.small_feature_size) / 2, code));
}

std::string testKeysText() {
  const fs::path share = fs::path(environment("VUD_ENGINE_TEST_ROOT")) / "share";
  // The recognition parts' table lies beside their folder, the fitters'
  // blocks beside the fitters' model files.
  nlohmann::json keys =
      nlohmann::json::parse(readFile(fs::canonical(share / "facerec").parent_path() / "keys.json"));
  const fs::path fitters = fs::canonical(share / "fitters" / "fda.model").parent_path();
  for (const char* block : {"landmark_fitter[0]", "landmark_fitter[1]", "landmark_fitter[2]"}) {
    const fs::path file = fitters / (std::string(block) + ".key");
    if (!fs::exists(file)) continue;
    const std::string bytes = readFile(file);
    keys[block] = vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size(), false);
  }
  return keys.dump(1);
}

void writeStandinConfig(const std::string& path, const std::string& key, const std::string& kind) {
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<" << key << ">" << kind
                      << "</" << key << ">\n</opencv_storage>\n";
}

std::string modulesSettings() {
  return (fs::path(environment("VUD_SOURCE_DIR")) / "agent" / "testing" / "face_engine_conf" /
          "modules_settings")
      .string();
}

std::string layOut(const std::string& workspace, const Options& options) {
  const fs::path conf = fs::path(workspace) / "conf" / "facerec";
  fs::create_directories(conf);
  const fs::path committed =
      fs::path(environment("VUD_SOURCE_DIR")) / "agent" / "testing" / "face_engine_conf";
  for (const fs::directory_entry& entry : fs::directory_iterator(committed)) {
    // modules_settings/ holds the face kinds' default settings, not engine files.
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), conf / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  }
  if (options.modulesSettings) {
    const fs::path target = fs::path(workspace) / "modules_settings";
    fs::create_directories(target);
    for (const fs::directory_entry& entry : fs::directory_iterator(modulesSettings())) {
      fs::copy_file(entry.path(), target / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }
  if (options.keys) {
    const fs::path keys = conf / "keys.json";
    std::ofstream(keys, std::ios::binary | std::ios::trunc) << testKeysText();
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
  }
  if (options.share) {
    const fs::path share = fs::path(workspace) / "share";
    if (!fs::exists(fs::symlink_status(share))) {
      fs::create_directory_symlink(fs::path(environment("VUD_ENGINE_TEST_ROOT")) / "share", share);
    }
  }
  return conf.string() + "/";
}

}  // namespace face_engine_workspace
