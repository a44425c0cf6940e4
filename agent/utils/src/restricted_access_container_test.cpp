#include "restricted_access_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace restricted_access_container_test {

using Value = std::shared_ptr<int>;
using Container = RestrictedAccessContainer<Value>;
using Result = Container::AccessResult;
using namespace std::chrono_literals;

TEST(RestrictedAccessContainerTest, WaitersRunOneAtATimeOnceAValueIsStored) {
  Container container;
  EXPECT_EQ(container.accessFor(20ms, [](const Value&) { ADD_FAILURE() << "ran without value"; }),
            Result::timedOut);

  // Three waiters, released by one store; their callables never overlap.
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> seen{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      container.access([&](const Value& v) {
        const int now = ++inside;
        if (now > mostInside) mostInside = now;
        for (int spin = 0; spin < 1000; ++spin) std::this_thread::yield();
        seen += *v;
        --inside;
      });
    });
  }
  const Value seven = std::make_shared<int>(7);
  container.store(seven);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(seen, 21);
  EXPECT_EQ(mostInside, 1);
  EXPECT_EQ(seven.use_count(), 2) << "the container holds one copy";

  // A second store replaces the value and releases the first.
  container.store(std::make_shared<int>(8));
  EXPECT_EQ(seven.use_count(), 1);
  int got = 0;
  EXPECT_EQ(container.accessFor(1s, [&](const Value& v) { got = *v; }), Result::done);
  EXPECT_EQ(got, 8);
}

TEST(RestrictedAccessContainerTest, DropIsFinal) {
  Container container;
  // Waiters blocked on an empty container return without running when dropped.
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      container.access([](const Value&) { ADD_FAILURE() << "ran after drop"; });
    }));
  }
  container.drop();
  for (auto& w : waiters) w.get();

  // Neither access nor store does anything any more, with or without a value.
  const Value value = std::make_shared<int>(1);
  container.store(value);
  EXPECT_EQ(value.use_count(), 1) << "nothing stored after drop";
  container.access([](const Value&) { ADD_FAILURE() << "ran after drop"; });
  EXPECT_EQ(container.accessFor(1h, [](const Value&) { ADD_FAILURE(); }), Result::dropped);

  Container filled;
  filled.store(value);
  EXPECT_EQ(value.use_count(), 2);
  filled.drop();
  EXPECT_EQ(value.use_count(), 1) << "drop releases the value";
  filled.access([](const Value&) { ADD_FAILURE() << "ran after drop"; });
}

TEST(RestrictedAccessContainerTest, DestructionWaitsForARunningAccess) {
  auto container = std::make_unique<Container>();
  const Value value = std::make_shared<int>(5);
  container->store(value);

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> accessEnded{false};
  std::thread user([&, c = container.get()] {
    c->access([&](const Value& v) {
      entered.set_value();
      released.wait();
      EXPECT_EQ(*v, 5) << "the value lives until the callable returns";
      accessEnded = true;
    });
  });
  entered.get_future().wait();
  std::thread destroyer([&] {
    container.reset();
    EXPECT_TRUE(accessEnded) << "the destructor dropped only after the access";
  });
  release.set_value();
  destroyer.join();
  user.join();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(RestrictedAccessContainerTest, ThrowingCallableLeavesTheContainerUsable) {
  Container container;
  container.store(std::make_shared<int>(3));
  EXPECT_THROW(container.access([](const Value&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(
      container.accessFor(1s, [](const Value&) { throw std::runtime_error("boom"); }),
      std::runtime_error);
  int got = 0;
  container.access([&](const Value& v) { got = *v; });
  EXPECT_EQ(got, 3);
}

}  // namespace restricted_access_container_test
