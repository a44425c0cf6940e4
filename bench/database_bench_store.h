// What the face database benchmarks share: the folder of a store with its
// settings, and the platform's events as they send them (an ADD of a person
// whose template, the engine stand-in's, is made of i).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "fake_engine.h"
#include "vud/data/context.h"
#include "vud/utils/base64.h"

namespace database_bench {

// A workspace folder `root` laid out for a store that synchronises with
// `host`: the recogniser's configuration, the database folder, the settings.
struct StoreFolder {
  StoreFolder(std::string folder, const std::string& host) : root(std::move(folder)) {
    conf = root + "/conf/";
    std::filesystem::create_directories(conf);
    std::ofstream(conf + "method9v300_recognizer.xml") << "configuration";
    paths = std::make_shared<ConfigurationPath>(root);
    std::filesystem::create_directories(paths->vudDatabaseDir);
    settings["sync_database_timeout"] = int64_t{30};
    settings["try_sync_database_timeout"] = int64_t{5};
    settings["token"] = std::string("bench-token");
    settings["host"] = host;
    settings["VUD_dictionary"]["template_lite"] = std::string("lite");
    settings["VUD_method_version"]["last_template_version"] = std::string("template9v300");
  }

  std::string root;
  std::string conf;
  std::shared_ptr<ConfigurationPath> paths;
  vud::data::context::v2::Context settings;
};

constexpr size_t kTemplateBytes = 360;

inline std::string payload(int i) {
  std::string bytes(kTemplateBytes, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i) & 0xff);
  return bytes;
}

// An ADD of person `who` with the template of payload(i).
inline nlohmann::json addEvent(const std::string& who, int i) {
  const std::string bytes = deze_testing::fakeTemplateBytes(payload(i));
  return {{"type", "ADD"},
          {"profileId", "profile-" + who},
          {"personId", "person-" + who},
          {"profileGroups", {"group-1"}},
          {"template",
           {{"id", "t-" + who},
            {"type", "face"},
            {"binaryData",
             vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), false)}}}};
}

}  // namespace database_bench
