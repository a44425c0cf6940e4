// Package handlers seen through an inbox: what a reader gets for a sequence
// of pushes and reads, their errors, settings and copies, and single
// dispatch across several inboxes.
#include "queue/internal_task_package_handler.h"

#include "queue/queue_module_task_manager.h"
#include "queue_test_workers.h"
#include "vud/testing/expect_throw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace internal_task_package_handler_test {

using vud::testing::expectThrowText;
using vud::data::context::v2::Context;
using Handler = std::shared_ptr<InternalTaskPackageHandler>;
namespace ST = QueueBaseTypes::SystemTypes;

// Serves both as the type of the script tasks and as the key a handler is registered under, so
// each pushed task is routed through the handler under test.
const std::string kKey = "in";

// "a1": a task of stream "a" with n = 1.
Queue::Task taskFrom(const std::string& token) {
  // The first character becomes the stream and the rest goes through std::stol: "a12" gives stream
  // "a" and n = 12. A token without digits, such as "R", makes std::stol throw, so run() must
  // recognise "R" before it calls this.
  Queue::Task task;
  task.type = kKey;
  task["stream_uuid"] = token.substr(0, 1);
  task["n"] = std::stol(token.substr(1));
  return task;
}

// Arrays, which is what a batch reads as, are tested for before emptiness and rendered recursively
// with one space between elements: three tasks give "[a2 b1 c1]". An array without elements would
// therefore give "[]" and not "(empty)".
std::string describe(const Context& tree) {
  if (tree.isArray()) {
    std::string out = "[";
    for (const Context& element : tree) out += (out.size() > 1 ? " " : "") + describe(element);
    return out + "]";
  }
  if (tree.empty()) return "(empty)";
  return tree.at("stream_uuid").as<std::string>() + std::to_string(tree.at("n").get<long>());
}

// Key function for the buffer and batch handlers. It throws when the member is missing or is not
// text, so a task without a stream fails at the push and not at the read.
std::string streamKey(const Queue::Task& task) { return task.at("stream_uuid").as<std::string>(); }

// Pushes the script's tasks into an inbox that routes them through
// `handler`; "R" reads one task. Returns everything read, the rest drained.
std::vector<std::string> run(const Handler& handler, const std::string& script) {
  // A fresh inbox for each script. Pushes and reads share one thread, so the outcome depends on
  // the order of the tokens alone.
  QueueModuleTaskManager inbox(nullptr);
  inbox.addTaskPackageHandler(kKey, handler);
  std::vector<std::string> read;
  Queue::Task task;
  std::istringstream tokens(script);
  for (std::string token; tokens >> token;) {
    if (token == "R") {
      // With a timeout of 0 an empty inbox yields false instead of waiting. The draining loop
      // below ends on the same false.
      EXPECT_TRUE(inbox.getTaskWithTimeout(task, 0)) << "nothing to read at an R";
      read.push_back(describe(task));
    } else {
      inbox.pushNewTask(taskFrom(token));
    }
  }
  while (inbox.getTaskWithTimeout(task, 0)) read.push_back(describe(task));
  return read;
}

// Takes the name from typeid at run time, because type_info::name() is spelled differently from
// one compiler to the next and cannot be written out as a fixed text.
std::string mismatch(const char* mangled) {
  return std::string("Context type mismatch: ") + mangled + " was requested";
}

TEST(PackageHandlerTest, WhatTheReaderGets) {
  struct Case {
    // A factory rather than a handler: handlers remember their waiting packages, so each case
    // needs one of its own.
    std::function<Handler()> make;
    std::string script;
    std::vector<std::string> read;
    const char* why;
  };
  auto updater = [] { return Handler(TaskUpdater_ITPH::makeDistinctStreamUpdater()); };
  auto buffer = [](std::uint64_t limit, bool keyed) {
    // Captures by value, since the returned factory is called after the parameters limit and keyed
    // have gone out of scope. The batch factory below does the same with size.
    return [=] {
      return Handler(std::make_shared<TaskBufferUpdater_ITPH>(
          limit, keyed ? InternalTaskPackageHandler::KeyFunction(streamKey) : nullptr,
          "queue_size"));
    };
  };
  auto batch = [](std::uint64_t size) {
    return [=] {
      return Handler(std::make_shared<TaskBatchUpdater_ITPH>(size, streamKey, "batch_size"));
    };
  };
  auto plain = [] { return std::make_shared<InternalTaskPackageHandler>(); };
  // Two rows traced. With limit 2, a1, a2 and a3 wait in three packages; a4 and then a5 replace
  // the content of the newest, so a1, a2, a5 are read. With batch size 3, a1 and b1 take two
  // places, a2 replaces a1 in the first place, c1 completes the batch and sends it, and d1, a
  // fourth key, is dropped because the unread batch is full.
  const Case cases[] = {
      {updater,
       "a1 a2 a3 R a4",
       {"a3", "a4"},
       "the newest waiting task is read; a read frees the place"},
      {updater, "a1 b1 a2", {"a2", "b1"}, "a stream keeps the place of its first unread task"},
      {updater, "a1 b1 R a2 b2", {"a1", "b2", "a2"}, "a new package after a read goes to the end"},
      {buffer(2, true),
       "a1 a2 a3 a4 a5",
       {"a1", "a2", "a5"},
       "limit + 1 wait, the newest is overwritten"},
      {buffer(1, true), "a1 b1 a2 a3 b2", {"a1", "b1", "a3", "b2"}, "keys are buffered apart"},
      {buffer(1, true), "a1 a2 a3 R R a4", {"a1", "a3", "a4"}, "once read, a key buffers afresh"},
      {buffer(1, false), "a1 b1 c1", {"a1", "c1"}, "without key function all tasks share one key"},
      {buffer(0, true), "a1 a2 a3", {"a3"}, "limit 0 behaves like the updater"},
      {batch(3),
       "a1 b1 a2 c1 d1",
       {"[a2 b1 c1]"},
       "newest per key, first-arrival order; d1 finds it full"},
      {batch(3), "a1 b1 c1 b2 d1", {"[a1 b2 c1]"}, "until read, the batch's keys still replace"},
      {batch(3), "a1 b1", {}, "a batch that never fills is never sent"},
      {batch(1), "a1 R b1", {"[a1]", "[b1]"}, "reading the batch starts a new one"},
      {plain, "a1 a1", {"a1", "a1"}, "the interface passes tasks on unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.script);
    EXPECT_EQ(run(c.make(), c.script), c.read);
  }
}

TEST(PackageHandlerTest, ABatchIsTypedLikeItsFirstTask) {
  // The converter below returns a reference to this string, so it is declared before the inbox and
  // thereby destroyed after it.
  const std::string link = "link";
  QueueModuleTaskManager inbox(nullptr);
  // Maps every task type to the one link, so that "gate-x" and "gate-y" reach the same handler,
  // which is registered under the link and not under a type.
  inbox.provideTypeToLinkConverter(
      [&link](const std::string&) -> const std::string& { return link; });
  // With a size of 2 the second push completes the batch, so a task is already waiting when
  // getTask() is called.
  inbox.addTaskPackageHandler(link,
                              std::make_shared<TaskBatchUpdater_ITPH>(2, streamKey, "batch_size"));
  Queue::Task first = taskFrom("a1");
  first.type = "gate-x";
  Queue::Task second = taskFrom("b1");
  second.type = "gate-y";
  inbox.pushNewTask(std::move(first));
  inbox.pushNewTask(std::move(second));
  Queue::Task batch = inbox.getTask();
  // The batch must not take the type of the task that completed it, which is "gate-y" here.
  EXPECT_EQ(batch.type, "gate-x");
  EXPECT_EQ(describe(batch), "[a1 b1]");
}

TEST(PackageHandlerTest, Failures) {
  const std::string stringName = typeid(std::string).name();
  struct Case {
    std::function<void()> action;
    std::string text;
    const char* why;
  };
  // Registers the handler under the task's own type, so the type has to be read before the task is
  // moved into the inbox. Both arguments are taken by value, which leaves the shared fixtures such
  // as emptyTask unchanged for other cases.
  auto pushInto = [](Handler handler, Queue::Task task) {
    QueueModuleTaskManager inbox(nullptr);
    inbox.addTaskPackageHandler(task.type, std::move(handler));
    inbox.pushNewTask(std::move(task));
  };
  // Replaces the stream identifier by a value of a kind chosen by the caller; the rest of the task
  // stays valid, so the identifier is the one thing that can fail.
  auto withStream = [](Context stream) {
    Queue::Task task = taskFrom("a1");
    task["stream_uuid"] = std::move(stream);
    return task;
  };
  // Has a member, but not the stream. That is a different failure from emptyTask, which has no
  // members: the first raises std::out_of_range, the second std::runtime_error.
  Queue::Task noStream;
  noStream.type = kKey;
  noStream["n"] = 1L;
  Queue::Task emptyTask;
  emptyTask.type = kKey;

  const Case runtimeErrors[] = {
      {[&] { pushInto(TaskUpdater_ITPH::makeDistinctStreamUpdater(), emptyTask); },
       "Context has no item stream_uuid", "an empty tree has no stream"},
      {[&] { pushInto(TaskUpdater_ITPH::makeDistinctStreamUpdater(), withStream(Context(7L))); },
       mismatch(stringName.c_str()), "a stream identifier that is not text"},
      {[] { InternalTaskPackageHandler().getFunctionalCopy(); },
       "The InternalTaskPackageHandler base is not copyable", "the interface has no copy"},
      {[] {
         // Built by hand with the two members unpackTask works with. The target is present, so the
         // error can come from the functor alone; the package without a target further down turns
         // this around.
         Queue::Task package;
         package["extract_functor"] = 5L;
         package["target_task"] = Context();
         InternalTaskPackageHandler::unpackTask(std::move(package));
       },
       mismatch(typeid(InternalTaskPackageHandler::ExtractFunction).name()),
       "an extract function of another kind"},
      {[] {
         // The functor expects the shared cell that single dispatch wraps around a task, and gets
         // a plain number.
         SingleDispatchUnwrapper_ITPH unwrapper;
         unwrapper.getExtractFunctor()(Context(1L));
       },
       mismatch(typeid(Queue::SingleDispatchCell).name()), "a task not sent for single dispatch"},
  };
  for (const Case& c : runtimeErrors) {
    SCOPED_TRACE(c.why);
    expectThrowText<std::runtime_error>(c.action, c.text);
  }

  // Kept apart from the table above because std::out_of_range derives from std::logic_error, and
  // so would not be caught as a std::runtime_error.
  const Case missingKeys[] = {
      {[&] { pushInto(TaskUpdater_ITPH::makeDistinctStreamUpdater(), noStream); },
       "map::at: no member \"stream_uuid\"", "a task without stream"},
      {[] {
         Queue::Task package;
         package["extract_functor"] = InternalTaskPackageHandler().getExtractFunctor();
         InternalTaskPackageHandler::unpackTask(std::move(package));
       },
       "map::at: no member \"target_task\"", "a package without target"},
  };
  for (const Case& c : missingKeys) {
    SCOPED_TRACE(c.why);
    expectThrowText<std::out_of_range>(c.action, c.text);
  }

  // The buffer takes a missing key function to mean one key shared by all tasks. The updater and
  // the batch have no such fallback: they call the empty std::function, which throws.
  EXPECT_THROW(pushInto(std::make_shared<TaskUpdater_ITPH>(nullptr), taskFrom("a1")),
               std::bad_function_call);
  EXPECT_THROW(pushInto(std::make_shared<TaskBatchUpdater_ITPH>(2, nullptr, "b"), taskFrom("a1")),
               std::bad_function_call);
  // A series needs at least one member, and is refused at construction and not at its first push.
  EXPECT_THROW(SeriesOfPackageHandlers_ITPH({}), std::invalid_argument);
}

TEST(PackageHandlerTest, LimitsFromSettings) {
  struct Case {
    Context settings;
    // The limit expected after the call. In the failing rows it is 300, the value both handlers
    // are constructed with, which shows that a failed update changes nothing.
    std::uint64_t limit;
    // Null means that the update must succeed; otherwise it is the exact text of the batch
    // handler's exception.
    const char* error;
    const char* why;
  };
  // Numbers are converted and lose their fraction, so 3.9 gives 3. A boolean and a text are
  // refused even where, like "5", they could be read as a number.
  const Case cases[] = {
      {Context{{"queue_size", 5L}}, 5, nullptr, "a number under the handler's name"},
      {Context{{"queue_size", 3.9}}, 3, nullptr, "converted by the tree's numeric conversion"},
      {Context{{"queue_size", std::uint8_t{4}}}, 4, nullptr, "any integer width"},
      {Context{{"other", 5L}}, 300, "map::at: no member \"queue_size\"",
       "the name is missing: the old limit stays"},
      {Context{{"queue_size", true}}, 300, "(retype_as): Bad conversion error!", "not a number"},
      {Context{{"queue_size", "5"}}, 300, "(retype_as): Bad conversion error!",
       "text is not converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both handlers are given the same settings name, so that one row can check the two of them.
    auto buffer = std::make_shared<TaskBufferUpdater_ITPH>(300, nullptr, "queue_size");
    auto batch = std::make_shared<TaskBatchUpdater_ITPH>(300, streamKey, "queue_size");
    if (c.error == nullptr) {
      buffer->updateITPHSettings(c.settings);
      batch->updateITPHSettings(c.settings);
    } else {
      EXPECT_ANY_THROW(buffer->updateITPHSettings(c.settings));
      try {
        batch->updateITPHSettings(c.settings);
        // Reached only when the update did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE();
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    // Checked after successful and failed updates alike.
    EXPECT_EQ(buffer->getLimit(), c.limit);
    EXPECT_EQ(batch->getBatchSize(), c.limit);
  }

  // A series passes settings on to its members; others ignore them.
  auto member =
      std::make_shared<TaskBufferUpdater_ITPH>(300, nullptr, "single_recognizer_queue_size");
  // The test keeps its own pointer to the second member, so that it can read the limit the series
  // has passed on. The unwrapper stands first to show that a member without settings does not stop
  // the forwarding.
  SeriesOfPackageHandlers_ITPH series({std::make_shared<SingleDispatchUnwrapper_ITPH>(), member});
  series.updateITPHSettings(Context{{"single_recognizer_queue_size", 12L}});
  EXPECT_EQ(member->getLimit(), 12u);
  // Even an empty tree must do no harm here, as the updater has no setting to look up.
  EXPECT_NO_THROW(TaskUpdater_ITPH::makeDistinctStreamUpdater()->updateITPHSettings(Context()));
}

TEST(PackageHandlerTest, BufferCountsItsLivingPackages) {
  auto buffer = std::make_shared<TaskBufferUpdater_ITPH>(1, streamKey, "queue_size");
  std::vector<Queue::Task> waiting;
  // Takes the place of an inbox: it receives a package only when the handler creates a new one, so
  // the size of waiting counts creations and not pushes.
  auto collect = [&waiting](Queue::Task&& package) { waiting.push_back(std::move(package)); };
  // With limit 1, a1 and a2 each get a package. The third push finds two alive and puts a3 into
  // the newest, without calling collect.
  buffer->pushTaskBack(taskFrom("a1"), collect);
  buffer->pushTaskBack(taskFrom("a2"), collect);
  buffer->pushTaskBack(taskFrom("a3"), collect);
  EXPECT_EQ(waiting.size(), 2u);
  EXPECT_EQ(buffer->packageCount("a"), 2u);
  EXPECT_EQ(buffer->packageCount("never"), 0u);

  Queue::Task copy = waiting[0];
  EXPECT_EQ(buffer->packageCount("a"), 3u) << "a copied package counts";
  // Lets go of the copied package, which brings the count for "a" back from 3 to 2 before the next
  // step relies on it.
  copy = Queue::Task();

  // The newest package gone while an older one lives, and a limit lowered
  // below the count: the buffer is inconsistent and says so.
  waiting.pop_back();
  // One package, a1's, is still alive and exceeds the new limit of 0. So a4 would have to
  // overwrite the newest package, but that one went with pop_back().
  buffer->updateITPHSettings(Context{{"queue_size", 0L}});
  expectThrowText<std::runtime_error>([&] { buffer->pushTaskBack(taskFrom("a4"), collect); },
                                    "Unidentified overflow of the absent buffer");
  EXPECT_EQ(waiting.size(), 1u) << "nothing pushed";

  // Unpacking yields the task and ends the package's life; clear() then removes the emptied shell,
  // and the count is back at 0.
  EXPECT_EQ(describe(InternalTaskPackageHandler::unpackTask(std::move(waiting[0]))), "a1");
  waiting.clear();
  EXPECT_EQ(buffer->packageCount("a"), 0u) << "opened and dropped";
  buffer->pushTaskBack(taskFrom("a5"), collect);
  EXPECT_EQ(waiting.size(), 1u) << "the next task starts a new package";
}

TEST(PackageHandlerTest, WaitingPackagesSurviveTheirHandler) {
  QueueModuleTaskManager inbox(nullptr);
  // The test keeps no pointer to this buffer, so replacing it below takes away the inbox's own
  // reference while its two packages still wait.
  inbox.addTaskPackageHandler(kKey,
                              std::make_shared<TaskBufferUpdater_ITPH>(5, streamKey, "queue_size"));
  inbox.pushNewTask(taskFrom("a1"));
  inbox.pushNewTask(taskFrom("a2"));
  inbox.addTaskPackageHandler(kKey, TaskUpdater_ITPH::makeDistinctStreamUpdater());
  inbox.pushNewTask(taskFrom("a3"));
  // The updater starts a package of its own for a3, since it knows nothing of the buffer's
  // packages, and a4 then overwrites a3. That is why a1 and a2 stay unchanged and a3 is not read.
  inbox.pushNewTask(taskFrom("a4"));
  // From here on no handler is registered for the type. The waiting packages can still be opened
  // because each carries its extract function with it.
  inbox.addTaskPackageHandler(kKey, nullptr);
  Queue::Task task;
  std::vector<std::string> read;
  while (inbox.getTaskWithTimeout(task, 0)) read.push_back(describe(task));
  EXPECT_EQ(read, (std::vector<std::string>{"a1", "a2", "a4"}));

  // Unread packages of a replaced handler are destroyed with the inbox.
  QueueModuleTaskManager unread(nullptr);
  // Nothing is compared in this part: the check is that destroying the inbox with a package left
  // in it goes through without a failure.
  unread.addTaskPackageHandler(
      kKey, std::make_shared<TaskBufferUpdater_ITPH>(5, streamKey, "queue_size"));
  unread.pushNewTask(taskFrom("b1"));
  unread.addTaskPackageHandler(kKey, nullptr);
}

TEST(PackageHandlerTest, CopiesAreIndependentAndKeepTheirConfiguration) {
  auto original = TaskUpdater_ITPH::makeDistinctStreamUpdater();
  QueueModuleTaskManager first(nullptr);
  first.addTaskPackageHandler(kKey, original);
  first.pushNewTask(taskFrom("a1"));

  QueueModuleTaskManager second(nullptr);
  // Copied while a1 is still waiting. Had the copy taken over that pending package, a2 would have
  // overwritten it in the first inbox and the second would have stayed empty.
  second.addTaskPackageHandler(kKey, original->getFunctionalCopy());
  second.pushNewTask(taskFrom("a2"));
  first.pushNewTask(taskFrom("a3"));
  EXPECT_EQ(describe(second.getTask()), "a2") << "nothing pending is copied";
  EXPECT_EQ(describe(first.getTask()), "a3");

  auto buffer = std::make_shared<TaskBufferUpdater_ITPH>(7, streamKey, "queue_size");
  // The copy comes back as a pointer to the base, so the cast also proves its dynamic type; the
  // assertion after it keeps a null result from being dereferenced.
  auto bufferCopy = std::dynamic_pointer_cast<TaskBufferUpdater_ITPH>(buffer->getFunctionalCopy());
  ASSERT_NE(bufferCopy, nullptr);
  EXPECT_EQ(bufferCopy->getLimit(), 7u);
  bufferCopy->updateITPHSettings(Context{{"queue_size", 2L}});
  EXPECT_EQ(bufferCopy->getLimit(), 2u) << "the copy reads the same settings key";
  EXPECT_EQ(buffer->getLimit(), 7u);

  auto batch = std::make_shared<TaskBatchUpdater_ITPH>(4, streamKey, "batch_size");
  auto batchCopy = std::dynamic_pointer_cast<TaskBatchUpdater_ITPH>(batch->getFunctionalCopy());
  ASSERT_NE(batchCopy, nullptr);
  EXPECT_EQ(batchCopy->getBatchSize(), 4u);

  EXPECT_NE(std::dynamic_pointer_cast<SingleDispatchUnwrapper_ITPH>(
                SingleDispatchUnwrapper_ITPH().getFunctionalCopy()),
            nullptr);
}

// --- Single dispatch across inboxes ---------------------------------------------------

// Workers whose inboxes receive every delivery of one type through `makeHandler`.
class SingleDispatchTest : public ::testing::Test {
 protected:
  // Calls makeHandler once per inbox, so whether inboxes share handler state is up to the function
  // passed in.
  void addInboxes(int count, const std::function<Handler()>& makeHandler) {
    for (int i = 0; i < count; ++i) {
      auto inbox = std::make_shared<QueueModuleTaskManager>(nullptr);
      inbox->addTaskPackageHandler("job", makeHandler());
      auto worker = std::make_shared<queue_testing::RecordingWorker>(
          queue, "inbox " + std::to_string(i), std::vector<std::string>{"job"});
      // The callback holds the inbox by shared pointer, so a delivery cannot outlive it, whatever
      // happens to the fixture's own list.
      worker->onPush = [inbox](const Queue::Task& task) { inbox->pushNewTask(task); };
      queue->addWorker(worker);
      inboxes.push_back(inbox);
    }
  }

  // Delivery happens on the calling thread, so each inbox holds its share when this returns and
  // the tests can read with a timeout of 0.
  void publishJob(long n) {
    Queue::Task task;
    task.type = "job";
    task["stream_uuid"] = std::string("j");
    task["n"] = n;
    queue->addTask(std::move(task), Queue::SINGLE_DISPATCH);
  }

  // Everything an inbox holds, "-" for the empty task of a loser.
  static std::vector<std::string> readAll(QueueModuleTaskManager& inbox) {
    std::vector<std::string> read;
    Queue::Task task;
    while (inbox.getTaskWithTimeout(task, 0)) {
      // A reader that comes too late still gets something for its delivery: a task of the null
      // type with no content. The number of items read thus equals the number of packages that
      // waited.
      if (task.type == ST::NULL_EVENT) {
        EXPECT_TRUE(task.empty());
        read.push_back("-");
      } else {
        EXPECT_EQ(task.type, "job");
        read.push_back(describe(task));
      }
    }
    return read;
  }

  // Ends the queue's threads and releases its workers before the fixture's members are destroyed.
  // The purge in the queue's destructor then has nothing left to do.
  void TearDown() override { queue->purgeQueueRuntime(); }

  std::shared_ptr<Queue> queue = std::make_shared<Queue>(nullptr, 1);
  std::vector<std::shared_ptr<QueueModuleTaskManager>> inboxes;
};

TEST_F(SingleDispatchTest, OneOfThreeReadersGetsTheTask) {
  addInboxes(3, [] { return std::make_shared<SingleDispatchUnwrapper_ITPH>(); });
  publishJob(5);
  std::vector<std::string> all;
  for (auto& inbox : inboxes) {
    for (const std::string& read : readAll(*inbox)) all.push_back(read);
  }
  // Sorted because the test does not lay down which inbox wins; "-" sorts before "j5".
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"-", "-", "j5"}));
}

TEST_F(SingleDispatchTest, ConcurrentReadersTakeEachTaskOnce) {
  addInboxes(3, [] { return std::make_shared<SingleDispatchUnwrapper_ITPH>(); });
  constexpr long kJobs = 200;
  // All jobs are published before a reader starts, so the threads compete only in taking tasks:
  // 200 jobs in 3 inboxes are 600 deliveries, of which 200 yield a job and 400 yield "-".
  for (long n = 0; n < kJobs; ++n) publishJob(n);
  // Sized beforehand, so that each thread writes to its own element and no lock is needed.
  std::vector<std::vector<std::string>> reads(inboxes.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < inboxes.size(); ++i) {
    readers.emplace_back([this, i, &reads] { reads[i] = readAll(*inboxes[i]); });
  }
  for (auto& reader : readers) reader.join();
  std::vector<std::string> taken;
  for (const auto& read : reads) {
    EXPECT_EQ(read.size(), static_cast<std::size_t>(kJobs));
    for (const std::string& item : read) {
      if (item != "-") taken.push_back(item);
    }
  }
  // std::unique finds only equal neighbours, hence the sorting. No duplicates together with a
  // total of 200 means that each job was taken exactly once.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end()) << "no task twice";
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kJobs)) << "every task once";
}

TEST_F(SingleDispatchTest, ChainOfUnwrapperAndBuffer) {
  // The recognizer array's chain: single dispatch, then a bounded backlog.
  const auto chain = std::make_shared<SeriesOfPackageHandlers_ITPH>(std::vector<Handler>{
      std::make_shared<SingleDispatchUnwrapper_ITPH>(),
      std::make_shared<TaskBufferUpdater_ITPH>(1, nullptr, "single_recognizer_queue_size")});
  // Each inbox gets its own copy of the chain and with it its own backlog; the single-dispatch
  // cells are what the inboxes have in common.
  addInboxes(2, [&chain] { return chain->getFunctionalCopy(); });
  // The limit of 1 lets two packages wait per inbox: j1 and j2 get one each, then j3 replaces j2.
  // Reading the first inbox empties both cells, so the second finds two packages and no task in
  // either.
  for (long n = 1; n <= 3; ++n) publishJob(n);

  EXPECT_EQ(readAll(*inboxes[0]), (std::vector<std::string>{"j1", "j3"}))
      << "j3 overwrote j2's waiting package; the chain pushed nothing for it";
  EXPECT_EQ(readAll(*inboxes[1]), (std::vector<std::string>{"-", "-"}))
      << "the first reader took both";
}

}  // namespace internal_task_package_handler_test
