#include "vud/utils/spoilable_future.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"

namespace vud::spoilable_future {
namespace {

using vud::testing::expectThrowText;

using BlockingPromise = promise<std::string>;
using WaitlessPromise = promise<std::string, false, true>;

// Counts the living instances, to see when a replaced value goes.
struct Tracked {
  explicit Tracked(int v, std::shared_ptr<std::atomic<int>> alive)
      : value(v), living(std::move(alive)) {
    ++*living;
  }
  Tracked(const Tracked& other) : value(other.value), living(other.living) { ++*living; }
  Tracked(Tracked&& other) noexcept : value(other.value), living(other.living) { ++*living; }
  ~Tracked() { --*living; }
  int value;
  std::shared_ptr<std::atomic<int>> living;
};

// Runs `read` on a thread and reports when it has finished; lets a test see
// that a reader is still blocked without timing it.
class Reader {
 public:
  template <typename F>
  explicit Reader(F read)
      : thread_([this, read]() mutable {
          try {
            result_ = read();
          } catch (const std::runtime_error& e) {
            error_ = e.what();
          }
          done_.store(true);
        }) {}
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  void join() { thread_.join(); }
  const std::string& result() const { return result_; }
  const std::string& error() const { return error_; }

 private:
  std::atomic<bool> done_{false};
  std::string result_;
  std::string error_;
  std::thread thread_;
};

// Gives a reader the chance to sit in the state's wait, so that the change
// that follows usually reaches it through a notification. The outcome is the
// same either way; only the path differs.
void letReaderBlock(const Reader&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(SpoilableFutureTest, BlockingReadTakesTheNewestValueOnce) {
  auto living = std::make_shared<std::atomic<int>>(0);
  promise<Tracked> p;
  auto f = p.get_future();
  EXPECT_EQ(f.status(), future_status::pending);

  p.set_value(Tracked(1, living));
  p.set_value(Tracked(2, living));
  EXPECT_EQ(*living, 1) << "the replaced value is destroyed";
  EXPECT_EQ(f.status(), future_status::ready);

  EXPECT_EQ(f.get().value, 2);
  EXPECT_EQ(f.status(), future_status::taken);

  // A taken state becomes ready again with the next value.
  p.set_value(Tracked(3, living));
  EXPECT_EQ(f.status(), future_status::ready);
  EXPECT_EQ(f.get().value, 3);
}

TEST(SpoilableFutureTest, SecondBlockingReadWaitsForTheNextValue) {
  BlockingPromise p;
  auto f = p.get_future();
  p.set_value("first");
  EXPECT_EQ(f.get(), "first");

  Reader reader([&f] { return f.get(); });
  letReaderBlock(reader);
  EXPECT_FALSE(reader.done());
  p.set_value("second");
  reader.join();
  EXPECT_EQ(reader.result(), "second");
}

TEST(SpoilableFutureTest, LastPromiseGoneWakesAWaitingReaderWithTheSpoiledError) {
  auto p = std::make_unique<BlockingPromise>();
  auto f = p->get_future();
  Reader reader([&f] { return f.get(); });
  letReaderBlock(reader);
  p.reset();
  reader.join();
  EXPECT_EQ(reader.error(), "Future is not ready 1");
  EXPECT_EQ(f.status(), future_status::spoiled);
  expectThrowText<std::runtime_error>([&f] { f.get(); }, "Future is not ready 1");
}

TEST(SpoilableFutureTest, ValueSetBeforeTheLastPromiseGoesIsStillRead) {
  auto p = std::make_unique<BlockingPromise>();
  auto f = p->get_future();
  p->set_value("kept");
  p.reset();
  EXPECT_EQ(f.status(), future_status::ready);
  EXPECT_EQ(f.get(), "kept");
}

// Reading again after the last value was taken, with no promise left, would
// have nothing to wake it: it fails like a spoiled state instead.
TEST(SpoilableFutureTest, WaitingAgainAfterTheLastValueWithNoPromiseLeftFails) {
  {
    auto p = std::make_unique<BlockingPromise>();
    auto f = p->get_future();
    p->set_value("only");
    p.reset();
    EXPECT_EQ(f.get(), "only");
    expectThrowText<std::runtime_error>([&f] { f.get(); }, "Future is not ready 1");
    f.wait();
    EXPECT_EQ(f.status(), future_status::spoiled);
  }
  {
    // The promise leaves while the reader already waits in the taken state.
    auto p = std::make_unique<BlockingPromise>();
    auto f = p->get_future();
    p->set_value("only");
    EXPECT_EQ(f.get(), "only");
    Reader reader([&f] { return f.get(); });
    letReaderBlock(reader);
    EXPECT_FALSE(reader.done());
    p.reset();
    reader.join();
    EXPECT_EQ(reader.error(), "Future is not ready 1");
  }
}

TEST(SpoilableFutureTest, CopiesCountAsPromisesAndMovesDoNot) {
  auto first = std::make_unique<BlockingPromise>();
  auto f = first->get_future();
  auto second = std::make_unique<BlockingPromise>(*first);
  first.reset();
  EXPECT_EQ(f.status(), future_status::pending) << "a copy is still alive";

  auto moved = std::make_unique<BlockingPromise>(std::move(*second));
  second.reset();
  EXPECT_EQ(f.status(), future_status::pending) << "a moved-from promise holds no state";

  // The move target and the copy write into the same state.
  moved->set_value("through the move");
  EXPECT_EQ(f.get(), "through the move");
  moved.reset();
  expectThrowText<std::runtime_error>([&f] { f.get(); }, "Future is not ready 1");
}

TEST(SpoilableFutureTest, CopyOfAPromiseWithTheCopyableMutexSharesTheState) {
  using TaskPromise = promise<int, true, false>;
  auto p = std::make_unique<TaskPromise>();
  auto f = p->get_future();
  TaskPromise copy(*p);
  p.reset();
  copy.set_value(7);
  EXPECT_EQ(f.get(), 7);
}

TEST(SpoilableFutureTest, WaitReturnsOnReadyOrSpoiledAndTakesNothing) {
  auto p = std::make_unique<BlockingPromise>();
  auto f = p->get_future();
  p->set_value("v");
  f.wait();
  EXPECT_EQ(f.status(), future_status::ready);
  EXPECT_EQ(f.get(), "v");

  auto q = std::make_unique<BlockingPromise>();
  auto g = q->get_future();
  Reader waiter([&g] {
    g.wait();
    return std::string("woke");
  });
  letReaderBlock(waiter);
  q.reset();
  waiter.join();
  EXPECT_EQ(waiter.result(), "woke");
  EXPECT_EQ(g.status(), future_status::spoiled);
}

// A bounded wait: false while nothing came, true at a value (taking nothing)
// and at a spoiled state.
TEST(SpoilableFutureTest, BoundedWaitEndsAtItsTimeOrAtReadyOrSpoiled) {
  auto p = std::make_unique<BlockingPromise>();
  auto f = p->get_future();
  EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(f.status(), future_status::pending);
  p->set_value("v");
  EXPECT_TRUE(f.wait_for(std::chrono::hours(1)));
  EXPECT_EQ(f.get(), "v");
  EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(1))) << "taken: the next value is awaited";

  Reader waiter([&f] { return std::string(f.wait_for(std::chrono::hours(1)) ? "woke" : "late"); });
  letReaderBlock(waiter);
  p.reset();
  waiter.join();
  EXPECT_EQ(waiter.result(), "woke");
  EXPECT_EQ(f.status(), future_status::spoiled);
}

TEST(SpoilableFutureTest, FutureWithoutStateFails) {
  future<std::string> blocking;
  expectThrowText<std::runtime_error>([&] { blocking.get(); }, "No future state");
  expectThrowText<std::runtime_error>([&] { blocking.wait(); }, "No future state");
  future<std::string, false, true> waitless;
  expectThrowText<std::runtime_error>([&] { waitless.get(); }, "No future state");
}

TEST(SpoilableFutureTest, WaitlessReadsLeaveTheValueForEveryCopy) {
  WaitlessPromise p;
  auto f = p.get_future();
  EXPECT_EQ(f.status(), future_status::pending);
  expectThrowText<std::runtime_error>([&f] { f.get(); }, "Waitless future is not yet ready");

  p.set_value("shared");
  auto copy = f;
  EXPECT_EQ(f.get(), "shared");
  EXPECT_EQ(f.get(), "shared");
  EXPECT_EQ(copy.get(), "shared");
  EXPECT_EQ(f.status(), future_status::ready);

  p.set_value("newer");
  EXPECT_EQ(copy.get(), "newer");
}

TEST(SpoilableFutureTest, WaitlessStateSpoilsOnlyWithoutAValue) {
  auto p = std::make_unique<WaitlessPromise>();
  auto f = p->get_future();
  auto copy = std::make_unique<WaitlessPromise>(*p);
  p.reset();
  EXPECT_EQ(f.status(), future_status::pending);
  copy.reset();
  EXPECT_EQ(f.status(), future_status::spoiled);
  expectThrowText<std::runtime_error>([&f] { f.get(); }, "Waitless future is not yet ready");

  auto q = std::make_unique<WaitlessPromise>();
  auto g = q->get_future();
  q->set_value("last");
  q.reset();
  EXPECT_EQ(g.status(), future_status::ready);
  EXPECT_EQ(g.get(), "last");
}

TEST(SpoilableFutureTest, MovedFromPromiseLeavesTheStateAlone) {
  auto p = std::make_unique<WaitlessPromise>();
  auto f = p->get_future();
  WaitlessPromise target(std::move(*p));
  p.reset();
  EXPECT_EQ(f.status(), future_status::pending);
  target.set_value("x");
  EXPECT_EQ(f.get(), "x");
}

// A discarded value is gone (its object destroyed), the state is pending
// again for every copy, a later value readies it, and the last promise
// leaving a discarded state spoils it; a promise without state is left alone.
TEST(SpoilableFutureTest, DiscardedValueMakesTheStatePendingAgain) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto p = std::make_unique<promise<Tracked, false, true>>();
  auto f = p->get_future();
  auto copy = f;
  p->set_value(Tracked(1, alive));
  ASSERT_EQ(f.status(), future_status::ready);
  EXPECT_EQ(*alive, 1);
  p->discard_value();
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(f.status(), future_status::pending);
  EXPECT_EQ(copy.status(), future_status::pending);
  expectThrowText<std::runtime_error>([&copy] { copy.get(); }, "Waitless future is not yet ready");

  p->set_value(Tracked(2, alive));
  EXPECT_EQ(copy.get().value, 2);
  p->discard_value();
  p.reset();
  EXPECT_EQ(f.status(), future_status::spoiled);
  EXPECT_EQ(*alive, 0);

  WaitlessPromise from;
  auto kept = from.get_future();
  from.set_value("kept");
  WaitlessPromise to(std::move(from));
  from.discard_value();
  EXPECT_EQ(kept.get(), "kept");
}

// Values handed from a producer thread to a consumer: each one the consumer
// takes is newer than the one before, the last is never lost, and the
// consumer ends when the producer's promise goes.
TEST(SpoilableFutureTest, HandOverBetweenThreads) {
  constexpr int kValues = 2000;
  auto p = std::make_unique<promise<int>>();
  auto f = p->get_future();
  std::vector<int> seen;
  std::string end;
  std::thread consumer([&] {
    try {
      for (;;) seen.push_back(f.get());
    } catch (const std::runtime_error& e) {
      end = e.what();
    }
  });
  std::thread producer([p = std::move(p)]() mutable {
    for (int i = 1; i <= kValues; ++i) p->set_value(int{i});
    p.reset();
  });
  producer.join();
  consumer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kValues);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(end, "Future is not ready 1");
}

}  // namespace
}  // namespace vud::spoilable_future
