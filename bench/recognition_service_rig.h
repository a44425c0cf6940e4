// A workspace whose engine configuration folder holds the committed
// method9v300 recogniser file, the queue with the recognition-service node,
// the service it made, and a recogniser that reads template records. For
// benchmarks, which are built without the test helpers; the bench defines
// VUD_BENCH_FACE_ENGINE_CONF.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "configuration_path.h"
#include "database/ruzode_service_request.h"
#include "deze/service.h"
#include "face/local_matcher.h"
#include "face/ruzode_service_handler.h"
#include "logger.h"
#include "queue/queue.h"
#include "recognizer/method_catalogue.h"
#include "settings_answerer.h"

namespace bench_support {

class RecognitionServiceRig {
 public:
  static constexpr const char* kRecognizerFile = "method9v300_recognizer.xml";

  // `name` names the temporary folder.
  explicit RecognitionServiceRig(const std::string& name) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / (name + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    const fs::path conf = folder / "ws" / "conf" / "facerec";
    fs::create_directories(conf);
    fs::copy_file(fs::path(VUD_BENCH_FACE_ENGINE_CONF) / kRecognizerFile, conf / kRecognizerFile);
    std::ofstream(folder / "log_params.json") << R"({"sev_level": "ERROR"})";
    logger =
        std::make_shared<Logger>((folder / "log_params.json").string(), (folder / "log").string());
    paths = std::make_shared<ConfigurationPath>((folder / "ws").string());
    paths->setPaths();
    queue = std::make_shared<Queue>(logger, 1);
    queue->addWorker(std::make_shared<SettingsAnswerer>(
        queue, SettingsAnswerer::Context{{"static_configuration", SettingsAnswerer::Context{}}}));
    addRuzodeServiceHandler(queue, logger, paths,
                            (folder / "ws" / "lib" / "rozurezrec.so").string());
    service = ruzode_service::request(queue);
    service->access([&](const ruzode_service::Handle& engine) {
      reader = engine->createRecognizer(deze::Config(kRecognizerFile), false, true, false);
    });
  }
  RecognitionServiceRig(const RecognitionServiceRig&) = delete;
  RecognitionServiceRig& operator=(const RecognitionServiceRig&) = delete;
  ~RecognitionServiceRig() {
    queue->purgeQueueRuntime();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The bytes of a template's features (four bits each, full and short).
  static std::size_t featureBytes() {
    const auto& row = method();
    return (row.feature_size + row.small_feature_size) / 2;
  }

  // The template whose record holds `features` between the method's labels.
  LocalMatcher::TemplatePtr templateOf(const std::string& features) const {
    const auto& row = method();
    std::istringstream record(word(row.begin_label) + features + word(row.end_label));
    return reader->loadTemplate(record);
  }

  std::filesystem::path folder;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ruzode_service::Container> service;
  deze::light_shared_ptr<deze::Recognizer> reader;

 private:
  static const deze::facerec::cnnrimpl::MethodRow& method() {
    return deze::facerec::cnnrimpl::methodRow(deze::facerec::cnnrimpl::MethodId::METHOD9v300);
  }
  static std::string word(uint32_t value) {
    std::string bytes(4, '\0');
    std::memcpy(&bytes[0], &value, 4);
    return bytes;
  }
};

}  // namespace bench_support
