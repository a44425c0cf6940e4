// The tests' stand-in for the recognition-service node: a worker that
// answers RUZODE_SERVICE_REQUEST_EVENT with a container holding the engine
// stand-in's service (or a service the test gives), on the requester's
// thread.
//
//   writeRecognizerConfiguration(workspace + "/conf/facerec/", "template9v300mask");
//   RecognitionServiceAnswerer service(queue, workspace + "/conf/facerec/");
//   ... the database synchronisation node builds its store ...
//
// Set up and torn down on the test's thread; answers on publishers' threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "database/database_vud.h"

class Queue;

namespace queue_testing {
class RecordingWorker;
}  // namespace queue_testing

namespace service_testing {

// Writes the stand-in recogniser's configuration file for `templateVersion`
// ("template9v300mask": "method9v300mask_recognizer.xml") into `confDir`.
void writeRecognizerConfiguration(const std::string& confDir, const std::string& templateVersion);

class RecognitionServiceAnswerer {
 public:
  // Adds the answering worker to `queue`; `confDir` ends in "/".
  RecognitionServiceAnswerer(const std::shared_ptr<Queue>& queue, const std::string& confDir);
  // The same, answering with `service` (a real engine's, for example).
  RecognitionServiceAnswerer(const std::shared_ptr<Queue>& queue,
                             deze::light_shared_ptr<deze::RorurudAreravo> service);
  // Signs the worker off.
  ~RecognitionServiceAnswerer();
  RecognitionServiceAnswerer(const RecognitionServiceAnswerer&) = delete;
  RecognitionServiceAnswerer& operator=(const RecognitionServiceAnswerer&) = delete;

  // The requests answered so far.
  std::size_t answered() const { return answers->load(); }

  std::shared_ptr<DatabaseVUD::ServiceContainer> container;

 private:
  std::weak_ptr<Queue> queue;
  std::shared_ptr<queue_testing::RecordingWorker> worker;
  std::shared_ptr<std::atomic<std::size_t>> answers;
};

}  // namespace service_testing
