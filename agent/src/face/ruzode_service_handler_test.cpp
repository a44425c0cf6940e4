// The recognition-service node on a real queue, its engine service made by a
// counting factory over the engine stand-in.
#include "face/ruzode_service_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "fake_engine.h"
#include "logger.h"
#include "node_test_workers.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace ruzode_service_handler_test {

using Context = vud::data::context::v2::Context;
using Answer = std::shared_ptr<ruzode_service::Container>;
using Clock = std::chrono::steady_clock;
namespace types = QueueBaseTypes::SystemTypes;
using namespace std::chrono_literals;

const std::string kLibrary = "/opt/engine/lib/rozurezrec.so";

// Counts its calls, records their arguments and makes stand-in services, or
// fails as told.
struct CountingFactory {
  // Raised on the node's worker thread and read from the test's thread, hence atomic.
  std::atomic<int> calls{0};
  std::mutex mutex;
  // Written under the mutex; the tests read it without the lock, but only after an answer has
  // arrived, and the answer's future puts the write before the read.
  std::vector<std::pair<std::string, std::string>> arguments;
  std::atomic<bool> failing{false};
  // When set, the first call waits for it.
  std::shared_future<void> gate;

  // The returned function points back at this object, so the factory has to outlive the node that
  // calls it.
  ruzode_service::Factory function() {
    return [this](const std::string& dllPath, const std::string& confDir) {
      // Counted before the gate and before the failure, so a refused creation counts too: two
      // refused requests give 2.
      ++calls;
      {
        std::lock_guard<std::mutex> lock(mutex);
        arguments.emplace_back(dllPath, confDir);
      }
      // A default-made shared_future is not valid, so without a gate nothing waits. Once the gate
      // is open, later calls pass it at once. It is read without a lock and has to be set before
      // start().
      if (gate.valid()) gate.wait();
      if (failing.load()) {
        throw deze::Error(0x12345678, "Error: the engine refused, error code: 0x12345678.");
      }
      return deze_testing::fakeServiceHandle(new deze_testing::FakeService(nullptr), confDir);
    };
  }
};

// Gives each test its own queue, log folder and workspace; the node itself is added by start(), so
// that a test can first change the paths, the gate or the failing flag.
class RuzodeServiceNode : public ::testing::Test {
 protected:
  RuzodeServiceNode()
      : logger(queue_testing::makeTestLogger(logDir)),
        queue(std::make_shared<Queue>(logger, 1)),
        paths(std::make_shared<ConfigurationPath>(workspace.path())) {
    paths->setPaths();
  }
  // The body runs before any member is destroyed. That matters for the factory: declared last, it
  // is the first member to go, while the node's function still points at it.
  ~RuzodeServiceNode() override { queue->purgeQueueRuntime(); }

  // The settings answerer goes in before the node, which asks for settings as it starts. The stamp
  // of one hour ago leaves room for later broadcasts to count as newer.
  void start(const std::string& library = kLibrary) {
    // The node asks for the settings at its start; these lack its member.
    node_testing::addSettingsAnswerer(
        queue, node_testing::settingsFetchPayload(
                   std::make_shared<const Context>(Context{{"static_configuration", Context{}}}),
                   Clock::now() - 1h));
    addRuzodeServiceHandler(queue, logger, paths, library, factory.function());
  }

  // A request as a requester publishes it; the future of its answer.
  std::future<Answer> request() {
    // Shared because a std::promise cannot be copied, while the requester and the task both need
    // to hold it. The future is taken before the task is published.
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    Queue::Task task;
    task.type = types::RUZODE_SERVICE_REQUEST_EVENT;
    task["service_promise"] = promise;
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    return answer;
  }

  void drop() {
    Queue::Task task;
    task.type = types::DROP_RUZODE_SERVICE_EVENT;
    queue->addUnskippableTask(std::move(task));
  }

  // A nullptr stands for no answer in time as well as for an empty one. An answer holding an
  // exception throws from get(), so tests that expect a failure use failureOf() instead.
  static Answer answerOf(std::future<Answer>& answer) {
    if (answer.wait_for(queue_testing::kPatience) != std::future_status::ready) return nullptr;
    return answer.get();
  }

  // The text of the exception the answer holds; "" when it holds a value.
  static std::string failureOf(std::future<Answer>& answer) {
    EXPECT_EQ(answer.wait_for(1s), std::future_status::ready) << "no answer within 1 s";
    try {
      answer.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::string();
  }

  // True only if the function really ran and saw a filled handle; a dropped container gives false,
  // because its access does not end as done.
  static bool holdsService(const Answer& container) {
    bool held = false;
    const auto result =
        container->accessFor(1s, [&](const ruzode_service::Handle& h) { held = bool(h); });
    return result == ruzode_service::Container::AccessResult::done && held;
  }

  // The order of these members counts: the logger is made from logDir, the queue from the logger
  // and the paths from the workspace, and members are initialised in the order they are declared.
  queue_testing::LogCapture capture;
  vud::testing::TempDir logDir;
  vud::testing::TempDir workspace;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ConfigurationPath> paths;
  CountingFactory factory;
};

TEST_F(RuzodeServiceNode, TwoRequestsShareOneServiceMadeFromTheStartUpPaths) {
  start();
  auto first = request();
  auto second = request();
  const Answer a = answerOf(first);
  const Answer b = answerOf(second);
  ASSERT_NE(a, nullptr);
  // Compares the pointers: both requesters hold the very same container, not two containers around
  // one service.
  EXPECT_EQ(a, b);
  EXPECT_EQ(factory.calls.load(), 1);
  EXPECT_TRUE(holdsService(a));
  EXPECT_EQ(factory.arguments.at(0), std::make_pair(kLibrary, workspace.path() + "/conf/facerec"));
}

TEST_F(RuzodeServiceNode, AfterTheDropRequestsGetTheDroppedContainer) {
  start();
  auto first = request();
  const Answer held = answerOf(first);
  ASSERT_NE(held, nullptr);
  drop();
  // The drop travels through a queue thread, so a request sent straight after it could overtake
  // it. The log line shows that the node has handled it.
  ASSERT_TRUE(capture.waitFor("*RuzodeServiceHandler* service dropped"));
  auto later = request();
  const Answer dropped = answerOf(later);
  EXPECT_EQ(dropped, held);
  bool ran = false;
  // The long limit is not used up: a dropped container answers at once and never calls the
  // function.
  EXPECT_EQ(dropped->accessFor(queue_testing::kPatience, [&](const auto&) { ran = true; }),
            ruzode_service::Container::AccessResult::dropped);
  EXPECT_FALSE(ran);
  EXPECT_EQ(factory.calls.load(), 1);
}

TEST_F(RuzodeServiceNode, RequestsWithoutPromiseOrBeforeAnyDropChangeNothing) {
  start();
  // Neither the bare request nor the drop finds a service: the request after
  // them makes one.
  Queue::Task bare;
  bare.type = types::RUZODE_SERVICE_REQUEST_EVENT;
  bare["other"] = 1;
  queue->addTask(std::move(bare), Queue::SYNCHRONOUS);
  // Straight into the node's inbox, so that it comes before the request: the
  // unskippable lane of drop() goes through a queue thread first.
  Queue::Task early;
  early.type = types::DROP_RUZODE_SERVICE_EVENT;
  queue->addTask(std::move(early), Queue::SYNCHRONOUS);
  auto answer = request();
  const Answer made = answerOf(answer);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(holdsService(made));
  EXPECT_EQ(factory.calls.load(), 1);
}

// The first two cases fail before the factory is reached, hence 0 calls; the third reaches it on
// both requests, hence 2. In each case the second request shows that a failure is not remembered.
TEST_F(RuzodeServiceNode, AFailedCreationAnswersAtOnceAndTheNextRequestTriesAgain) {
  struct Case {
    std::string library;
    bool withWorkspace;
    bool engineRefuses;
    std::string text;
    int factoryCalls;  // after two requests
    const char* why;
  };
  const Case cases[] = {
      {"", true, false, "dll_path.empty()", 0, "no engine library path"},
      {kLibrary, false, false, "configDir.empty()", 0, "no workspace"},
      {kLibrary, true, true, "Error: the engine refused, error code: 0x12345678.", 2,
       "the engine refuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A node keeps the library path and the folder it was started with, so each case needs a new
    // queue with a new node.
    queue->purgeQueueRuntime();
    queue = std::make_shared<Queue>(logger, 1);
    factory.calls = 0;
    factory.failing = c.engineRefuses;
    if (!c.withWorkspace) paths.reset();
    start(c.library);
    auto first = request();
    const auto asked = Clock::now();
    EXPECT_EQ(failureOf(first), c.text);
    EXPECT_LT(Clock::now() - asked, 1s);
    auto second = request();
    EXPECT_EQ(failureOf(second), c.text) << "no container was kept";
    EXPECT_EQ(factory.calls.load(), c.factoryCalls);
    // Two requests, two lines. The captured log runs on through all cases, and the count works
    // because each case has a text of its own.
    EXPECT_EQ(capture.matching("service creation failed: " + c.text).size(), 2u);
    paths = std::make_shared<ConfigurationPath>(workspace.path());
    paths->setPaths();
  }

  // The engine's code travels with its text; once it accepts, the service is
  // made.
  auto refused = request();
  ASSERT_EQ(refused.wait_for(1s), std::future_status::ready);
  try {
    refused.get();
    ADD_FAILURE() << "no failure";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x12345678u);
  }
  factory.failing = false;
  auto accepted = request();
  const Answer made = answerOf(accepted);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(holdsService(made));
}

// Without a node the requester has only the general text; with one, the reason held by the promise
// is added after it.
TEST_F(RuzodeServiceNode, TheRequesterNamesWhyThereIsNoService) {
  const auto textOf = [this] {
    try {
      ruzode_service::request(queue);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("a service");
  };
  EXPECT_EQ(textOf(), "no recognition service") << "nobody answers";
  start("");
  EXPECT_EQ(textOf(), "no recognition service: dll_path.empty()");
}

TEST_F(RuzodeServiceNode, ADocumentPathIsOnlyWarnedOf) {
  start();
  // The first settings lacked the member: the node stayed and answers.
  const auto t0 = Clock::now();
  auto before = request();
  ASSERT_NE(answerOf(before), nullptr);

  const Context ruzode{{"facerec_path", "/tmp/elsewhere/lib/other.so"}};
  auto named = std::make_shared<const Context>(
      Context{{"static_configuration", Context{{"ruzode", ruzode}}}});
  // Both stamps are later than the start's settings, and the same document comes twice, so a
  // warning per broadcast would show up as two lines below.
  node_testing::broadcastSettings(*queue, named, t0 + 1s, named);
  node_testing::broadcastSettings(*queue, named, t0 + 2s, named);
  const std::string warning =
      "*RuzodeServiceHandler* \"facerec_path\" \"/tmp/elsewhere/lib/other.so\" of the settings "
      "is ignored: the engine uses \"" +
      kLibrary + "\", the path given at start-up";
  ASSERT_TRUE(capture.waitFor(warning));
  // The node's turns are in order: once this answer is there, both
  // broadcasts were handled.
  auto after = request();
  ASSERT_NE(answerOf(after), nullptr);
  const auto lines = capture.matching("of the settings is ignored");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, boost::log::trivial::warning);
  EXPECT_EQ(factory.calls.load(), 1);
  EXPECT_EQ(factory.arguments.at(0).first, kLibrary);
}

TEST_F(RuzodeServiceNode, ThreeWaitingRequestersGetTheOneService) {
  std::promise<void> open;
  // Keeps the first creation from ending until all requests are out, so that the other two have to
  // wait for it.
  factory.gate = open.get_future().share();
  // Sees every request as it is published, beside the node.
  auto seen = node_testing::addRecorder(queue, {types::RUZODE_SERVICE_REQUEST_EVENT});
  start();
  // Sized beforehand, so each thread writes an element of its own and needs no lock; the joins
  // below come before the first read.
  std::vector<Answer> answers(3);
  std::vector<std::thread> requesters;
  for (int i = 0; i < 3; ++i) {
    requesters.emplace_back([&, i] {
      auto answer = request();
      answers[i] = answerOf(answer);
    });
  }
  ASSERT_TRUE(seen->waitForCount(3));
  // No request can have been answered before this line, as the only creation is still held at the
  // gate.
  open.set_value();
  for (std::thread& t : requesters) t.join();
  EXPECT_EQ(factory.calls.load(), 1);
  ASSERT_NE(answers[0], nullptr);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
}

}  // namespace ruzode_service_handler_test
