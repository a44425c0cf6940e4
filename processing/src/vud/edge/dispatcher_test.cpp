/*
 * Runs the queue on its own first, then dispatchers with real threads, then the pauses and flushes
 * of the rate-limited one. Where timing matters, a gate holds a dispatcher thread inside its
 * serialiser or send function while the test fills the queue, starts a flush or releases the
 * queue. Sent bytes are collected under a mutex and compared afterwards. Collectors and gates are
 * declared before the dispatchers that use them, so they outlive the threads, which end when a
 * dispatcher is destroyed.
 */
#include "vud/edge/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vud/edge/priority_queue.h"
#include "vud/utils/thread_released.h"
#include "vud/testing/gate.h"

namespace edge_dispatcher_test {

using vud::data::BaseDispatcher;
using vud::data::LimitedDispatcher;
using vud::data::PriorityQueue;
using Queue = PriorityQueue<std::string>;
using Serializer = std::function<std::string(const std::string&)>;
using Dispatcher = BaseDispatcher<std::string, Serializer>;
using Limited = LimitedDispatcher<std::string, Serializer>;

// An upper bound only: each wait ends as soon as its condition holds, so a passing run does not
// spend it.
constexpr auto kWait = std::chrono::seconds(20);

std::string same(const std::string& item) { return item; }

// What the send functions saw, with a wait for a count of them.
class Sent {
 public:
  // Captures this, so the collector must outlive the dispatcher. The bytes are copied because
  // their buffer lives only until the call returns.
  Dispatcher::SendFunction sender() {
    return [this](const void* data, size_t size, const std::string&) {
      add(std::string(static_cast<const char*>(data), size));
    };
  }
  void add(std::string item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Returns all that was sent so far, which can be more than count. A time-out records a failure
  // and the test goes on with what is there.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return items_.size() >= count; }))
        << "sent " << items_.size() << " of " << count;
    return items_;
  }
  // Does not wait, so it suits a moment after a flush or a join, or a check that nothing was sent
  // yet.
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

using vud::testing::Gate;

// ---------------------------------------------------------------- queue

TEST(PriorityQueueTest, TakesHighestPriorityOldestFirstAndEvictsTheLowestAtCapacity) {
  struct Put {
    const char* item;
    int32_t priority;
  };
  struct Case {
    uint32_t capacity;
    std::vector<Put> puts;
    std::vector<std::string> taken;
    const char* why;
  };
  // In the last case C's put finds two items, erases B as the lowest present and only then inserts
  // C. So C at -1 stays while B at 0 is lost.
  const Case kCases[] = {
      {10, {{"A", 0}, {"B", 0}, {"C", 0}}, {"A", "B", "C"}, "equal priorities in put order"},
      {10, {{"A", 0}, {"B", 0}, {"C", 5}}, {"C", "A", "B"}, "a later higher priority first"},
      {10, {{"A", -3}, {"B", 7}, {"C", 0}, {"D", 7}}, {"B", "D", "C", "A"}, "mixed priorities"},
      {2, {{"A", 0}, {"B", 0}, {"C", 0}}, {"B", "C"}, "full: the oldest is dropped"},
      {2, {{"A", 5}, {"B", 0}, {"C", -1}}, {"A", "C"}, "full: the lowest is dropped, not the new"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Queue queue(c.capacity);
    for (const Put& put : c.puts) queue.put(put.item, put.priority);
    std::vector<std::string> taken;
    // Testing empty() first keeps pop() from blocking for good, since no other thread puts items
    // here.
    while (!queue.empty()) {
      taken.push_back(queue.pop());
      queue.finished();
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(queue.dropped(), c.puts.size() - c.taken.size()) << "every drop counted";
  }
}

TEST(PriorityQueueTest, ReleasedQueueRefusesToHandOutButStillTakesItems) {
  Queue queue(10);
  queue.put("A", 0);
  queue.release();
  EXPECT_THROW(queue.pop(), vud::data::ThreadReleased);
  queue.put("B", 0);
  EXPECT_EQ(queue.size(), 2u);

  // A thread already waiting is woken by the release.
  Queue empty(10);
  // The thread may reach pop() before or after the release. Both end in the throw, because the
  // wait tests the released flag before it sleeps.
  auto waiter = std::async(std::launch::async, [&] { return empty.pop(); });
  empty.release();
  EXPECT_THROW(waiter.get(), vud::data::ThreadReleased);
}

// ---------------------------------------------------------------- dispatchers

TEST(BaseDispatcherTest, SendsSerialisedItemsInQueueOrderWithItsAddress) {
  auto queue = std::make_shared<Queue>(100);
  std::mutex mutex;
  std::vector<std::string> addresses;
  Sent sent;
  Gate gate;
  Dispatcher dispatcher(
      queue, [](const std::string& item) { return "<" + item + ">"; }, "https://host/x",
      [&](const void* data, size_t size, const std::string& address) {
        // Only the first item stops here, so the other three are all queued before the thread
        // takes its next one.
        if (std::string(static_cast<const char*>(data), size) == "<first>") gate.pass();
        {
          std::lock_guard<std::mutex> lock(mutex);
          addresses.push_back(address);
        }
        // Comes after the address is stored, so once four items are counted all four addresses are
        // there too.
        sent.add(std::string(static_cast<const char*>(data), size));
      });
  queue->put("first", 0);
  // Without this wait the thread might find "high" already queued and send it before "first".
  gate.waitForWaiting(1);
  queue->put("low", -1);
  queue->put("b", 0);
  queue->put("high", 3);
  gate.open();

  EXPECT_EQ(sent.waitFor(4), (std::vector<std::string>{"<first>", "<high>", "<b>", "<low>"}));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(addresses, std::vector<std::string>(4, "https://host/x"));
}

TEST(BaseDispatcherTest, FlushReturnsOnceTheQueueIsEmptyAndAtOnceWhenItIs) {
  auto queue = std::make_shared<Queue>(100);
  Sent sent;
  Dispatcher dispatcher(queue, same, "a", sent.sender());
  dispatcher.lockingFlush();
  EXPECT_TRUE(sent.items().empty());

  for (int i = 0; i < 50; ++i) queue->put(std::to_string(i), 0);
  dispatcher.lockingFlush();
  // No further wait is needed: a dispatcher calls finished() after its send returns, and the flush
  // waits for the last of those calls.
  EXPECT_EQ(sent.items().size(), 50u);
  EXPECT_FALSE(dispatcher.isFlushing());
}

TEST(BaseDispatcherTest, FlushWaitsForItemsInProgressOnEveryDispatcherOfTheQueue) {
  auto queue = std::make_shared<Queue>(100);
  Sent sent;
  Gate gate;
  auto send = [&](const void* data, size_t size, const std::string&) {
    gate.pass();
    sent.add(std::string(static_cast<const char*>(data), size));
  };
  Dispatcher first(queue, same, "a", send);
  Dispatcher second(queue, same, "a", send);
  queue->put("x", 0);
  queue->put("y", 0);
  // Both items are now taken and the queue itself is empty, so only the count of items in progress
  // can hold the flush back.
  gate.waitForWaiting(2);
  // On its own thread, since the flush can block until the gate opens below.
  auto flush = std::async(std::launch::async, [&] { first.lockingFlush(); });
  gate.open();
  ASSERT_EQ(flush.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(sent.items().size(), 2u);
}

TEST(BaseDispatcherTest, DestroyingOneOfTwoDispatchersEndsBothAndLeavesTheRestUnsent) {
  auto queue = std::make_shared<Queue>(100);
  Sent sent;
  Gate gate;
  auto send = [&](const void* data, size_t size, const std::string&) {
    gate.pass();
    sent.add(std::string(static_cast<const char*>(data), size));
  };
  // Held by pointer so that the test chooses when each one is destroyed.
  auto first = std::make_unique<Dispatcher>(queue, same, "a", send);
  auto second = std::make_unique<Dispatcher>(queue, same, "a", send);
  queue->put("x", 0);
  queue->put("y", 0);
  gate.waitForWaiting(2);  // each thread holds one item
  queue->put("left1", 0);
  queue->put("left2", 0);

  // Destruction joins a thread that is held at the gate, so doing it on this thread would never
  // return.
  auto destroyFirst = std::async(std::launch::async, [&] { first.reset(); });
  while (!queue->released()) std::this_thread::yield();
  // Opened only after the release; earlier, a thread could finish its item and take "left1".
  gate.open();
  ASSERT_EQ(destroyFirst.wait_for(kWait), std::future_status::ready);
  second.reset();

  auto items = sent.items();
  // Two threads send in parallel, so either item may be recorded first.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(queue->size(), 2u);
}

TEST(BaseDispatcherTest, ThrowingSerialiserOrSendCostsOnlyItsItem) {
  struct Case {
    bool throwInSerialiser;
    const char* why;
  };
  const Case kCases[] = {{true, "serialiser"}, {false, "send"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto queue = std::make_shared<Queue>(100);
    Sent sent;
    const bool inSerialiser = c.throwInSerialiser;
    Dispatcher dispatcher(
        queue,
        [inSerialiser](const std::string& item) -> std::string {
          if (inSerialiser && item == "bad") throw std::runtime_error("cannot serialise");
          return item;
        },
        "a",
        [&sent, inSerialiser](const void* data, size_t size, const std::string&) {
          std::string item(static_cast<const char*>(data), size);
          // Reaches the catch-all handler of the thread routine, while the serialiser's
          // runtime_error takes the std::exception one.
          if (!inSerialiser && item == "bad") throw 42;  // not even a std::exception
          sent.add(item);
        });
    queue->put("bad", 0);
    queue->put("good", 0);
    // "bad" is served first at equal priority, so "good" arriving alone shows that the thread
    // outlived the throw.
    EXPECT_EQ(sent.waitFor(1), std::vector<std::string>{"good"});
  }
}

// ---------------------------------------------------------------- limited

TEST(LimitedDispatcherTest, PauseIsTheSizeWithOverheadOverTheRate) {
  struct Case {
    size_t bytes;
    int32_t rate;
    int64_t ms;
    const char* why;
  };
  // With the 5% overhead 2,000 bytes count as 2,100, which take 21 s at 100 bytes per second.
  const Case kCases[] = {
      {2000, 100, 21000, "2,000 bytes at 100 bytes/s"},
      {1000, 10000, 105, "a fast rate"},
      {0, 100, 0, "nothing to send"},
      {1, 3, 350, "truncated toward zero"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Limited::pauseFor(c.bytes, c.rate).count(), c.ms);
  }
  auto queue = std::make_shared<Queue>(1);
  // The rate is checked after the base is built but before a thread starts. Unwinding the base
  // releases this queue, which nothing uses afterwards.
  EXPECT_THROW(Limited(queue, same, "a", 0, nullptr), std::invalid_argument);
}

TEST(LimitedDispatcherTest, PausesBeforeEachSend) {
  auto queue = std::make_shared<Queue>(10);
  std::promise<std::chrono::steady_clock::time_point> sentAt;
  Limited dispatcher(queue, same, "a", 10000, [&](const void*, size_t, const std::string&) {
    sentAt.set_value(std::chrono::steady_clock::now());
  });
  // Taken before the put, so the measured time covers the whole pause.
  const auto start = std::chrono::steady_clock::now();
  queue->put(std::string(1000, 'x'), 0);
  auto future = sentAt.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  // 1.05 × 1000 ÷ 10000 s is 105 ms. Only a lower bound is tested, so a slow machine cannot fail
  // it.
  EXPECT_GE(future.get() - start, std::chrono::milliseconds(105));
}

TEST(LimitedDispatcherTest, DestroyedDuringAPauseDropsThePausedItem) {
  auto queue = std::make_shared<Queue>(10);
  Sent sent;
  std::promise<void> serialised;
  auto dispatcher = std::make_unique<Limited>(
      queue,
      [&](const std::string& item) {
        serialised.set_value();
        return item;
      },
      "a", 100, sent.sender());
  const auto start = std::chrono::steady_clock::now();
  queue->put(std::string(2000, 'x'), 0);  // a pause of 21 s
  // Makes sure the thread has taken the item. If the destructor then sets its stop flag before the
  // pause begins, the pause ends at once and the item is dropped all the same.
  serialised.get_future().wait();
  dispatcher.reset();
  // Far below the 21 s pause, so passing means that the pause was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(sent.items().empty());
}

TEST(LimitedDispatcherTest, FlushEndsBeforeAPauseThatPassesItsTimeOutAndTheItemIsStillSent) {
  auto queue = std::make_shared<Queue>(10);
  Sent sent;
  Gate gate;
  Limited dispatcher(
      queue,
      [&](const std::string& item) {
        // The dispatcher looks for a running flush after serialising, so holding it here lets the
        // flush begin before that decision.
        gate.pass();
        return item;
      },
      "a", 350, sent.sender());
  // The pause of 3000 ms exceeds the 100 ms allowed even with no time elapsed, so the flush is
  // ended before the pause starts.
  dispatcher.setFlushTimeout(std::chrono::milliseconds(100));
  queue->put(std::string(1000, 'x'), 0);  // a pause of 3 s
  gate.waitForWaiting(1);
  auto flush = std::async(std::launch::async, [&] { dispatcher.lockingFlush(); });
  while (!dispatcher.isFlushing()) std::this_thread::yield();
  gate.open();

  ASSERT_EQ(flush.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(sent.items().empty()) << "the flush waited for the pause";
  // The item goes out once its 3 s pause is over, well within the wait.
  EXPECT_EQ(sent.waitFor(1).size(), 1u);
}

}  // namespace edge_dispatcher_test
