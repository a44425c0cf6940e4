// The main loop, the orderly end and the shutdown schedule in-process: a
// small worker answers the status queries in place of the frontend handler,
// the real error sink answers the error polls, and a recorder watches the
// shutdown tasks.
#include "shell/QLantrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configuration_path.h"
#include "logger.h"
#include "on_shutdown_dump_handler.h"
#include "preview/preview_data.h"
#include "queue_test_workers.h"
#include "settings/error_message_handler.h"
#include "shell/agent_status.h"
#include "shell/stop_signal_watcher.h"
#include "vud/testing/temp_dir.h"

namespace qlantrix_test {

using StatusPromise = std::shared_ptr<std::promise<std::pair<int, std::string>>>;
using queue_testing::InboxWorker;
using queue_testing::LogCapture;
using queue_testing::RecordingWorker;

// Answers the status queries as the frontend handler would.
enum class Answer { Status, Fail, Never };

class QLantrixTest : public ::testing::Test {
 protected:
  QLantrixTest()
      : logger(queue_testing::makeTestLogger(dir)),
        paths(std::make_shared<ConfigurationPath>(dir.path())),
        lantrix(0, nullptr) {
    lantrix.setLogger(logger);
    beginRun();
  }

  // What run() does first: serve() alone leaves the stop of the last run
  // begun.
  static void beginRun() {
    QLantrix::main_shutdown = false;
    OnShutdownDumpHandler::instance()->beginRun();
  }

  // Runs serve() with the sink, the status worker and the recorder; `more`
  // runs last in start-up.
  int serve(const std::function<void()>& more = {}) {
    auto owner = std::make_unique<QueueLifespanControler>(std::make_shared<Queue>(logger, 1));
    std::weak_ptr<Queue> weak = owner->getWeakQueuePtr();
    auto startUp = [&, weak] {
      std::shared_ptr<Queue> queue = weak.lock();
      auto status = std::make_shared<InboxWorker>(weak, "StatusAnswerer", logger);
      status->handle(QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT,
                     [this](Queue::Task& task) { answerStatus(task); });
      queue->addWorker(status);
      queue->addWorker(std::make_shared<ErrorMessageHandler>(weak, logger, paths));
      recorder = std::make_shared<RecordingWorker>(
          weak, "Recorder",
          std::vector<std::string>{QueueBaseTypes::SystemTypes::DROP_RUZODE_SERVICE_EVENT,
                                   QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT,
                                   QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT});
      // Status queries are left out, not the status the end sets with one.
      recorder->filter = [](const Queue::Task& task) {
        return task.findMember("check") == nullptr || task.findMember("status_code") != nullptr;
      };
      queue->addWorker(recorder);
      if (more) more();
    };
    return lantrix.serve(std::move(owner), startUp, std::make_shared<PreviewData>());
  }

  void answerStatus(Queue::Task& task) {
    if (task.findMember("check") == nullptr) return;
    auto promise = task.at("status_promise").as<StatusPromise>();
    switch (answer.load()) {
      case Answer::Status:
        promise->set_value({status.load(), ""});
        break;
      case Answer::Fail:
        promise->set_exception(std::make_exception_ptr(std::runtime_error("status broke")));
        break;
      case Answer::Never: {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.push_back(promise);
        break;
      }
    }
  }

  // The shutdown-related tasks the recorder got, as short texts.
  std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    for (const Queue::Task& task : recorder->received()) {
      if (task.type == QueueBaseTypes::SystemTypes::DROP_RUZODE_SERVICE_EVENT) {
        out.push_back("drop");
      } else if (task.type == QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT) {
        out.push_back(std::string("reset ") +
                      (task.at("terminate_all").as<bool>() ? "all" : "streams"));
      } else if (const auto* code = task.findMember("status_code")) {
        out.push_back("status " + std::to_string(code->as<LantrixStatusCode>()));
      } else if (const auto* msg = task.findMember("status_msg")) {
        out.push_back("message " + msg->as<std::string>());
      }
    }
    return out;
  }

  vud::testing::TempDir dir;
  LogCapture capture;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  QLantrix lantrix;
  std::shared_ptr<RecordingWorker> recorder;
  std::atomic<Answer> answer{Answer::Status};
  std::atomic<int> status{agent_status::RUNNING};
  std::mutex heldMutex;
  std::vector<StatusPromise> held;
};

using Strings = std::vector<std::string>;

// The queue hands waiting unskippable tasks out newest first, so the order
// of arrival says nothing of the order of publication; that has a test of
// its own below.
Strings sorted(Strings texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST_F(QLantrixTest, StatusDecidesTheEndAndTheExitCode) {
  struct Case {
    int status;
    int exitCode;
    Strings tasks;
  };
  const Case cases[] = {
      {agent_status::FAILED, 255, {"status 2", "drop", "reset all", "status 1"}},
      {agent_status::STOPPED, 0, {"status 2", "drop", "reset all", "status 1"}},
      // Waiting: shut down like 1, then the end sets 1 itself.
      {agent_status::WAITING, 0, {"status 2", "drop", "reset all", "status 1", "status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    LogCapture lines;
    EXPECT_EQ(serve(), c.exitCode);
    // The recorder takes its tasks on its own thread.
    EXPECT_TRUE(recorder->waitForCount(c.tasks.size()));
    EXPECT_EQ(sorted(recorded()), sorted(c.tasks));
    EXPECT_EQ(lines.matching("LantrixHttpServer::WAITING state: terminating").size(),
              c.status == agent_status::WAITING ? 1u : 0u);
    EXPECT_EQ(lines.matching("*QLantrix* shutdown").size(), 1u);
    beginRun();
  }
}

TEST_F(QLantrixTest, StoredWorkerErrorIsLoggedOnceAndTheAgentRuns) {
  std::thread operator_([this] {
    capture.waitFor("Exception catched: 'boom'");
    status = agent_status::STOPPED;
  });
  testing::internal::CaptureStderr();
  const int exitCode = serve([] { Queue::publishErrorEvent(weakTaskQueue(), "boom"); });
  operator_.join();
  EXPECT_EQ(exitCode, 0);
  const auto lines = capture.matching("*QLantrix* Exception catched: 'boom'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, boost::log::trivial::error);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom\n"), std::string::npos)
      << "the sink echoes it";
}

TEST_F(QLantrixTest, FailingStatusQueryEndsWith199) {
  answer = Answer::Fail;
  EXPECT_EQ(serve(), 199);
  EXPECT_EQ(capture.matching("QLantrix exception catched: 'status broke'").size(), 1u);
}

TEST_F(QLantrixTest, StartUpFailureEndsInOrderWith199AndNamesTheCause) {
  testing::internal::CaptureStderr();
  const int exitCode = serve([] { throw std::runtime_error("settings.json is not JSON"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(exitCode, 199);
  EXPECT_NE(err.find("settings.json is not JSON"), std::string::npos) << err;
  const auto fatal = capture.matching("QLantrix exception catched: 'settings.json is not JSON'");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].severity, boost::log::trivial::fatal);
  EXPECT_EQ(sorted(recorded()),
            sorted(Strings{"message QLantrix exception catched: 'settings.json is not JSON'",
                           "status 1"}));
}

// SIGTERM, a service manager's stop, ends the run as SIGINT does.
class QLantrixStopSignalTest : public QLantrixTest, public testing::WithParamInterface<int> {};

TEST_P(QLantrixStopSignalTest, EndsTheRunEvenWhenNobodyAnswers) {
  answer = Answer::Never;
  StopSignalWatcher watcher;
  watcher.start(&QLantrix::onStopSignal);
  std::thread operator_([this] {
    // The loop reports the request nobody answers, then the signal comes.
    capture.waitFor("no answer to the agent status request");
    std::raise(GetParam());
  });
  const int exitCode = serve();
  operator_.join();
  watcher.stop();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(capture.matching("no answer to the agent status request").size(), 1u);
  EXPECT_EQ(capture.matching("no answer to the agent status request")[0].severity,
            boost::log::trivial::error);
  // The schedule's tasks, then the end sets status 1 itself.
  EXPECT_EQ(sorted(recorded()),
            sorted(Strings{"status 2", "drop", "reset all", "status 1", "status 1"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, QLantrixStopSignalTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// SIGINT may come while start-up is still setting the queue's handle: the
// watcher's thread reads it then.
TEST_F(QLantrixTest, SigintDuringStartUpEndsTheRun) {
  StopSignalWatcher watcher;
  watcher.start(&QLantrix::onStopSignal);
  std::thread operator_([] { std::raise(SIGINT); });
  const int exitCode = serve();
  operator_.join();
  watcher.stop();
  EXPECT_EQ(exitCode, 0);
}

// In the program both signals are ignored once the run is over: a second
// Ctrl-C in the teardown must not end it by the signal. The plain stop
// gives them their old actions back, so that in-process runs stay apart.
TEST(StopSignalWatcherTest, StopRestoresOrIgnoresBothSignals) {
  const int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction before[2];
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::sigaction(kSignals[i], nullptr, &before[i]), 0);
  for (const auto then : {StopSignalWatcher::Then::restore, StopSignalWatcher::Then::ignore}) {
    const bool ignore = then == StopSignalWatcher::Then::ignore;
    SCOPED_TRACE(ignore ? "ignore" : "restore");
    StopSignalWatcher watcher;
    std::atomic<int> heard{0};
    watcher.start([&heard](int) { ++heard; });
    watcher.stop(then);
    for (int i = 0; i < 2; ++i) {
      struct sigaction now {};
      ASSERT_EQ(::sigaction(kSignals[i], nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, ignore ? SIG_IGN : before[i].sa_handler);
    }
    if (ignore) {
      // Still here, and the stopped watcher heard nothing.
      std::raise(SIGINT);
      std::raise(SIGTERM);
      EXPECT_EQ(heard.load(), 0);
      for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &before[i], nullptr);
    }
  }
}

// With no queue thread the tasks wait; one thread then hands them out
// newest first, which turns the order of publication around.
TEST_F(QLantrixTest, ShutdownSchedulePublishesItsTasksInOrder) {
  auto queue = std::make_shared<Queue>(logger, 0);
  recorder = std::make_shared<RecordingWorker>(
      queue, "Recorder",
      std::vector<std::string>{QueueBaseTypes::SystemTypes::DROP_RUZODE_SERVICE_EVENT,
                               QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT,
                               QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT});
  queue->addWorker(recorder);
  setWeakTaskQueue(queue);
  ASSERT_FALSE(queue->stopHasBegun());
  QLantrix::shutdownLockingShedule();
  EXPECT_TRUE(queue->stopHasBegun()) << "the nodes learn of the stop from their queue";
  queue->reserveQueueWorkerThreads(1);
  ASSERT_TRUE(recorder->waitForCount(3));
  Strings published = recorded();
  std::reverse(published.begin(), published.end());
  // The video workers are released on the reset; the service goes after
  // them.
  EXPECT_EQ(published, (Strings{"reset all", "drop", "status 1"}));
  const Queue::Task reset = recorder->received().at(2);
  EXPECT_GT(reset.at("global_timestamp").as<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_TRUE(reset.at("agent_stop").as<bool>());
  queue->purgeQueueRuntime();
}

TEST(AgentStatusTest, UpdateWithNothingPublishesNothingAndAGoneQueueIsReported) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto recorder = std::make_shared<RecordingWorker>(
      queue, "Recorder",
      std::vector<std::string>{QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT});
  queue->addWorker(recorder);
  agent_status::updateFrontendStatus(queue, boost::none, boost::none);
  agent_status::updateFrontendStatus(queue, agent_status::FAILED, std::string("why"));
  ASSERT_TRUE(recorder->waitForCount(1));
  const Queue::Task task = recorder->received().at(0);
  EXPECT_EQ(task.at("status_code").as<LantrixStatusCode>(), agent_status::FAILED);
  EXPECT_EQ(task.at("status_msg").as<std::string>(), "why");
  EXPECT_EQ(recorder->receivedCount(), 1u);

  std::weak_ptr<Queue> gone;
  EXPECT_THROW(agent_status::updateFrontendStatus(gone, agent_status::STOPPED, boost::none),
               std::runtime_error);
  EXPECT_THROW(agent_status::getFrontendStatus(gone, {}, {}), std::runtime_error);
  bool threwText = false;
  try {
    agent_status::readErrorStatus(gone, {}, {});
  } catch (const char* text) {
    threwText = std::string(text) == "Task queue is not valid";
  }
  EXPECT_TRUE(threwText);
}

}  // namespace qlantrix_test
