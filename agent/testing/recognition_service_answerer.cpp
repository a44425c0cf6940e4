/*
 * Answers requests for the recognition service with one shared container, so that a test needs no
 * service node. The constructor stores the service, then adds a recording worker whose onPush hook
 * fulfils the promise a request carries. The hook shares the container and the counter with the
 * answerer; the destructor signs the worker off before it drops the service.
 */
#include "recognition_service_answerer.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

#include "agent_helpers.h"
#include "fake_engine.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"

namespace service_testing {

void writeRecognizerConfiguration(const std::string& confDir, const std::string& templateVersion) {
  std::filesystem::create_directories(confDir);
  std::ofstream(std::filesystem::path(confDir) /
                templateNameToMethodRecognizerFilename(templateVersion))
      << "stand-in recogniser configuration\n";
}

RecognitionServiceAnswerer::RecognitionServiceAnswerer(const std::shared_ptr<Queue>& queue_,
                                                       const std::string& confDir)
    // Counts nothing: its objects may outlive the answerer in the stores.
    : RecognitionServiceAnswerer(queue_, deze_testing::fakeServiceHandle(
                                             new deze_testing::FakeService(nullptr), confDir)) {}

RecognitionServiceAnswerer::RecognitionServiceAnswerer(
    const std::shared_ptr<Queue>& queue_, deze::light_shared_ptr<deze::RorurudAreravo> service)
    : container(std::make_shared<DatabaseVUD::ServiceContainer>()),
      queue(queue_),
      answers(std::make_shared<std::atomic<std::size_t>>(0)) {
  container->store(std::move(service));
  worker = std::make_shared<queue_testing::RecordingWorker>(
      queue_, "recognition service",
      std::vector<std::string>{QueueBaseTypes::SystemTypes::RUZODE_SERVICE_REQUEST_EVENT});
  // Captures copies and not this, so the hook never touches the answerer itself, whichever thread
  // runs it.
  worker->onPush = [container = container, answers = answers](const Queue::Task& task) {
    using Promise = std::promise<std::shared_ptr<DatabaseVUD::ServiceContainer>>;
    // A promise fulfilled before makes set_value throw, which refuses the task and leaves it
    // uncounted.
    task.at("service_promise").as<std::shared_ptr<Promise>>()->set_value(container);
    ++*answers;
  };
  // Added last: a request may come at once, and the hook and the container must be ready for it.
  queue_->addWorker(worker);
}

RecognitionServiceAnswerer::~RecognitionServiceAnswerer() {
  if (std::shared_ptr<Queue> locked = queue.lock()) locked->signWorkerForDrop(std::move(worker));
  // A store still holding the container finds the service gone.
  container->drop();
}

}  // namespace service_testing
