#include "settings/error_message_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "logger.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace error_message_handler_test {

using Context = vud::data::context::v2::Context;
using ErrorPromise = std::shared_ptr<std::promise<void>>;

Queue::Task report(const std::string& msg, std::optional<bool> noPrint = {},
                   std::optional<bool> forcePrint = {}) {
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  task["error"]["msg"] = msg;
  if (noPrint) task["error"]["force_no_print"] = *noPrint;
  if (forcePrint) task["error"]["force_print"] = *forcePrint;
  return task;
}

// Adds a request to `task`; the future tells the answer.
std::future<void> addRequest(Queue::Task& task, bool check, std::optional<bool> pop) {
  task.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> answer = promise->get_future();
  task["check"] = check;
  task["error_promise"] = promise;
  if (pop) task["with_error_pop"] = *pop;
  return answer;
}

// The answer of a request: nothing when no error was stored.
std::optional<std::string> answerOf(std::future<void>& answer) {
  try {
    answer.get();
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
}

// Drives the implementation directly, on the test's thread.
class Sink {
 public:
  void handle(Queue::Task task) {
    std::shared_ptr<Queue> none;
    impl.handleErrorEvent(task, none);
  }
  std::optional<std::string> ask(bool pop = true) {
    Queue::Task task;
    std::future<void> answer = addRequest(task, true, pop);
    handle(std::move(task));
    return answerOf(answer);
  }
  const std::deque<std::string>& stored() const { return impl.errors; }

 private:
  ErrorMessageHandlerImpl impl{nullptr, nullptr, std::weak_ptr<Queue>()};
};

TEST(ErrorMessageHandlerTest, RequestsAndReports) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* why;
    std::function<void(Sink&)> run;
    Strings stored;
    const char* printed;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"empty list: the promise is fulfilled",
       [&](Sink& s) { EXPECT_EQ(s.ask(), none); }, {}, ""},
      {"the newest first, a pop removes it",
       [&](Sink& s) {
         s.handle(report("A"));
         s.handle(report("B"));
         EXPECT_EQ(s.ask(), "B");
         EXPECT_EQ(s.ask(), "A");
         EXPECT_EQ(s.ask(), none);
       },
       {}, "A\nB\n"},
      {"without pop the message stays",
       [&](Sink& s) {
         s.handle(report("A"));
         EXPECT_EQ(s.ask(false), "A");
         Queue::Task absent;
         std::future<void> answer = addRequest(absent, true, std::nullopt);
         s.handle(std::move(absent));
         EXPECT_EQ(answerOf(answer), "A");
       },
       {"A"}, "A\n"},
      {"34 reports keep the last 33",
       [&](Sink& s) {
         for (int i = 1; i <= 34; ++i) s.handle(report("e" + std::to_string(i), true));
       },
       [] {
         Strings kept;
         for (int i = 2; i <= 34; ++i) kept.push_back("e" + std::to_string(i));
         return kept;
       }(),
       ""},
      {"repeats are stored and printed each time",
       [&](Sink& s) {
         s.handle(report("same"));
         s.handle(report("same"));
       },
       {"same", "same"}, "same\nsame\n"},
      {"force_no_print stores silently; force_print wins",
       [&](Sink& s) {
         s.handle(report("quiet", true));
         s.handle(report("loud", true, true));
         s.handle(report("plain", false, false));
       },
       {"quiet", "loud", "plain"}, "loud\nplain\n"},
      {"check false leaves the promise alone",
       [&](Sink& s) {
         s.handle(report("A", true));
         // Kept here too, so that the task's end does not break it.
         auto promise = std::make_shared<std::promise<void>>();
         std::future<void> answer = promise->get_future();
         Queue::Task task;
         task.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
         task["check"] = false;
         task["error_promise"] = promise;
         s.handle(std::move(task));
         EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
       },
       {"A"}, ""},
      {"request and report in one task: answered from the list as it was",
       [&](Sink& s) {
         Queue::Task both = report("new", true);
         std::future<void> answer = addRequest(both, true, true);
         s.handle(std::move(both));
         EXPECT_EQ(answerOf(answer), none);
       },
       {"new"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sink sink;
    testing::internal::CaptureStderr();
    c.run(sink);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_EQ(Strings(sink.stored().begin(), sink.stored().end()), c.stored);
  }
}

TEST(ErrorMessageHandlerTest, FaultyTasksFailWithoutStoringAnything) {
  Sink sink;
  sink.handle(report("kept", true));
  Queue::Task noPromise;
  noPromise.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  noPromise["check"] = true;
  EXPECT_ANY_THROW(sink.handle(std::move(noPromise)));

  // A bad "with_error_pop" is read after the answer: the answer stands.
  Queue::Task badPop;
  std::future<void> answer = addRequest(badPop, true, std::nullopt);
  badPop["with_error_pop"] = "yes";
  EXPECT_ANY_THROW(sink.handle(std::move(badPop)));
  EXPECT_EQ(answerOf(answer), "kept");

  Queue::Task noMsg;
  noMsg.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  noMsg["error"]["text"] = "x";
  EXPECT_ANY_THROW(sink.handle(std::move(noMsg)));
  EXPECT_EQ(sink.stored(), std::deque<std::string>{"kept"});
}

// Through the queue: a report without "msg" fails on the sink's thread; the
// loop logs it at FATAL and the read failure comes back as a stored error.
TEST(ErrorMessageHandlerTest, ReportWithoutMessageStoresTheReadFailure) {
  vud::testing::TempDir dir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(dir);
  auto paths = std::make_shared<ConfigurationPath>(dir.path());
  auto queue = std::make_shared<Queue>(logger, 1);
  QueueLifespanControler owner(std::move(queue));
  std::shared_ptr<Queue>& q = owner.getQueueReference();
  q->addWorker(std::make_shared<ErrorMessageHandler>(owner.getWeakQueuePtr(), logger, paths));

  testing::internal::CaptureStderr();
  Queue::Task faulty;
  faulty.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  faulty["error"]["text"] = "no msg here";
  q->addTask(std::move(faulty), Queue::SYNCHRONOUS);
  ASSERT_TRUE(capture.waitFor("*ErrorMessageHandler* workerThreadFunc exception: "));
  const auto fatal = capture.matching("workerThreadFunc exception: ");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].severity, boost::log::trivial::fatal);
  const std::string failure =
      fatal[0].message.substr(fatal[0].message.find("exception: ") + 11);

  // The failure is re-published after the log line: ask until it is stored.
  std::optional<std::string> stored;
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!stored && std::chrono::steady_clock::now() < deadline) {
    Queue::Task request;
    std::future<void> answer = addRequest(request, true, true);
    q->addUnskippableTask(std::move(request));
    ASSERT_EQ(answer.wait_for(queue_testing::kPatience), std::future_status::ready);
    stored = answerOf(answer);
  }
  EXPECT_EQ(stored, failure);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), failure + "\n");
}

}  // namespace error_message_handler_test
