// Fuzz target: settings documents as POST /config hands them to the
// settings store. Each input is a request body; the store runs on a
// workspace of its own for the whole run. After every input:
//   - a refused body or update (or one that failed) left every document
//     byte for byte as it was, and the store's settings as they were;
//   - each posted document of an accepted update reads back from disk as
//     posted (secrets posted masked and the paths the store writes aside);
//   - the store answers a valid update.
// A broken rule aborts. Built with -fsanitize=fuzzer (VUD_FUZZ=ON, clang)
// it is a libFuzzer program; otherwise corpus_runner.cpp feeds it the files
// of a folder once, as the plain test does with the seed corpus.
#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "configuration_path.h"
#include "http/lantrix_http_server.h"
#include "logger.h"
#include "queue/queue.h"
#include "queue/settings_data.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "settings/settings_checks.h"
#include "vud/data/json_serializer.h"

namespace settings_post_fuzz {

namespace fs = boost::filesystem;
using Context = vud::data::context::v2::Context;

[[noreturn]] void fail(const std::string& what, const std::string& body) {
  std::fprintf(stderr, "settings_post_fuzz: %s\nbody: %s\n", what.c_str(), body.c_str());
  std::abort();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeDocument(const std::string& path, const std::string& json) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << vud::data::JSONSerializer::serialize(
      vud::data::JSONSerializer::deserialize(json), 1, '\t', false);
}

// A workspace like the sample's, with a secret and a preset declaration,
// the queue and the store; removed at exit.
class Rig {
 public:
  Rig() : home((fs::temp_directory_path() / fs::unique_path("settings-fuzz-%%%%%%%%")).string()) {
    const std::string config = home + "/config/";
    writeDocument(config + "run_params.json", R"({"run_params": "VUD"})");
    writeDocument(config + "log_params.json", R"({"sev_level": "ERROR"})");
    writeDocument(config + "static_configuration.json",
                  R"({"frontend": {"http_server_port": 8080}, "preview": {"draw_flag": "no"},
                      "platform": {"proxy": {"user": "agent", "password": "pw"}, "token": "t"}})");
    writeDocument(config + "zazad_system.json",
                  R"({"pipelines": [{"internal_name": "CameraHandler", "id": "cam1",
                      "color_camera": {"id": "cam1", "stream": "rtsp://u:p@127.0.0.1/x"}}],
                      "relations": {}})");
    writeDocument(config + "P.json", R"({"pipelines": [], "relations": {}})");
    writeDocument(config + "fuzz_probe.json", R"({"mode": "start"})");
    paths = std::make_shared<ConfigurationPath>(home);
    logger = std::make_shared<Logger>(config + "log_params.json", home + "/log");
    queue = std::make_shared<Queue>(logger, 1);
    ReconfigurationHandler::FetchRhythm rhythm;
    rhythm.unit = std::chrono::hours(1);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
  }
  ~Rig() {
    store.reset();
    queue->purgeQueueRuntime();
    boost::system::error_code ignored;
    fs::remove_all(home, ignored);
  }

  std::map<std::string, std::string> documents() const {
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(home + "/config"), end; it != end; ++it) {
      if (fs::is_regular_file(it->path())) out[it->path().string()] = readFile(it->path().string());
    }
    return out;
  }
  Context settings() {
    const Context answer = ReconfigurationHandler::getSettings(queue, 10000);
    return *answer.at("settings").as<Queue::SettingsData>().rendered;
  }
  // Throws what the store's answer throws.
  Context update(ReconfigurationHandler::SettingsFunction change) {
    Context answer;
    ReconfigurationHandler::updateSettings(queue, std::move(change),
                                           [&answer](Context& given) { answer = given; });
    return answer;
  }

  std::string home;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ReconfigurationHandler> store;
};

Rig& rig() {
  static Rig* instance = [] {
    auto* made = new Rig();
    std::atexit([] { delete &rig(); });
    return made;
  }();
  return *instance;
}

// Whether the store keeps the document as it is: flagged constant, or
// closed to changes from the web.
bool fixed(const Context& settings, const std::string& name, bool fromWeb) {
  const Context* document = settings.findMember(name);
  if (document == nullptr || !document->isObject()) return false;
  const auto flag = [document](const char* key) {
    const Context* value = document->findMember(key);
    return value != nullptr && value->is<bool>() && value->get<bool>();
  };
  return flag("__force_constant") || (fromWeb && flag("__force_no_web_reconfiguration"));
}

// What a document of the store reads back as, for comparison: the paths
// the store writes into the static configuration left out.
Context comparable(const std::string& name, Context document) {
  if (name == "static_configuration" && document.isObject()) document.erase("paths");
  return document;
}

void checkOne(const std::string& body) {
  Rig& r = rig();
  const auto before = r.documents();
  const Context settingsBefore = r.settings();

  Context files;
  bool refused = false;
  try {
    files = http_server::LantrixHttpServer::postedSettings(body);
  } catch (const settings_checks::SettingsRefusal&) {
    refused = true;
  }
  if (!refused) {
    try {
      const Context answer = r.update([&files](Context& settings) {
        http_server::LantrixHttpServer::applyPostedSettings(files, settings);
      });
      refused = answer.contains("error");
    } catch (const std::exception&) {
      // A failed update (a pipeline that does not compile) is a refusal too.
      refused = true;
    }
  }

  if (refused) {
    if (r.documents() != before) fail("a refused update changed the documents", body);
    if (r.settings() != settingsBefore) fail("a refused update changed the settings", body);
  } else if (files.isObject()) {
    // Accepted: every posted document that has a file and may change reads
    // back as posted.
    const Context now = r.settings();
    for (const auto& [name, content] : files.items()) {
      const std::string path = r.home + "/config/" + name + ".json";
      if (!fs::exists(path) || name == "system" || fixed(settingsBefore, name, true)) continue;
      const std::string posted = vud::data::JSONSerializer::serialize(content);
      if (posted.find(secret_masking::kMaskedSecret) != std::string::npos) continue;
      const Context stored = vud::data::JSONSerializer::deserialize(readFile(path));
      if (comparable(name, stored) != comparable(name, content)) {
        fail("accepted document \"" + name + "\" does not read back", body);
      }
      if (comparable(name, now.at(name)) != comparable(name, content)) {
        fail("accepted document \"" + name + "\" is not in the settings", body);
      }
    }
  }

  // The store still takes a valid change (of a document of its own, which
  // an input may have flagged constant).
  static long counter = 0;
  const std::string mode = "fuzz-" + std::to_string(++counter);
  const bool probeFixed = fixed(r.settings(), "fuzz_probe", false);
  const Context answer = r.update([&mode](Context& s) {
    Context probe;
    probe["mode"] = mode;
    s["fuzz_probe"] = probe;
  });
  if (answer.contains("error") ||
      (!probeFixed &&
       readFile(r.home + "/config/fuzz_probe.json").find(mode) == std::string::npos)) {
    fail("a valid update after it was not taken", body);
  }
}

}  // namespace settings_post_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  settings_post_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
