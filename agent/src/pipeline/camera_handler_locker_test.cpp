/*
 * Checks the locker by the messages it leaves on a real queue. A recorder subscribed to both
 * camera lock events stands in for the camera handler, and the tests compare its list of events
 * after locking, moving, resetting and leaving scopes. The index reader is tested on hand-built
 * tasks without a queue.
 */
#include "pipeline/camera_handler_locker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node_test_workers.h"

namespace camera_handler_locker_test {

using CameraLocker::PseudoLocker;
namespace system_types = QueueBaseTypes::SystemTypes;

// What the camera handler would see: (lock?, index) in arrival order.
class LockerFixture : public ::testing::Test {
 protected:
  LockerFixture()
      : queue(std::make_shared<Queue>(std::shared_ptr<Logger>(), 1)),
        collector(node_testing::addRecorder(
            queue, {system_types::CAMERA_LOCK_EVENT, system_types::CAMERA_UNLOCK_EVENT})) {}
  ~LockerFixture() override { queue->purgeQueueRuntime(); }

  // Needs no waiting, because lockers send their tasks synchronously: a task has arrived by the
  // time make or reset returns.
  std::vector<std::pair<bool, std::uint64_t>> seen() {
    std::vector<std::pair<bool, std::uint64_t>> result;
    for (Queue::Task& task : collector->received()) {
      result.emplace_back(task.type == system_types::CAMERA_LOCK_EVENT,
                          PseudoLocker::__getIndex(task));
    }
    return result;
  }

  // Must be declared before the collector, whose initialiser registers it on this queue.
  std::shared_ptr<Queue> queue;
  std::shared_ptr<queue_testing::RecordingWorker> collector;
};

TEST_F(LockerFixture, OverlappingLockersAnnounceAndWithdrawTheirOwnIndexes) {
  using Seen = std::vector<std::pair<bool, std::uint64_t>>;
  // Kept outside the block so the indexes can still be compared once both lockers are destroyed.
  std::uint64_t firstIndex = 0;
  std::uint64_t secondIndex = 0;
  {
    PseudoLocker first = PseudoLocker::make(queue);
    PseudoLocker second = PseudoLocker::make(std::weak_ptr<Queue>(queue));
    firstIndex = first.index();
    secondIndex = second.index();
    EXPECT_NE(firstIndex, secondIndex);
    first.reset();
    first.reset();  // a second reset sends nothing
    EXPECT_EQ(seen(), (Seen{{true, firstIndex}, {true, secondIndex}, {false, firstIndex}}));
  }
  // Leaving the block destroys both lockers, but only the second still held an index, so exactly
  // one unlock is added.
  EXPECT_EQ(seen(), (Seen{{true, firstIndex},
                          {true, secondIndex},
                          {false, firstIndex},
                          {false, secondIndex}}));
}

TEST_F(LockerFixture, MovesTransferTheLockWithoutMessages) {
  PseudoLocker target = PseudoLocker::make(queue);
  const std::uint64_t targetIndex = target.index();
  {
    PseudoLocker source = PseudoLocker::make(queue);
    const std::uint64_t sourceIndex = source.index();
    PseudoLocker moved(std::move(source));
    EXPECT_EQ(moved.index(), sourceIndex);
    // Reading the moved-from locker is intended here: the move constructor leaves it in a defined
    // empty state.
    EXPECT_EQ(source.index(), PseudoLocker::kNoLock);
    // Move-assigning onto a holding locker withdraws the target's own lock
    // first.
    target = std::move(moved);
    EXPECT_EQ(seen().back(), std::make_pair(false, targetIndex));
    EXPECT_EQ(target.index(), sourceIndex);
  }
  // The three are the target's lock, the source's lock and the target's unlock from the
  // assignment. Destroying the two emptied lockers at the end of the block adds none.
  EXPECT_EQ(seen().size(), 3u) << "moved-from lockers send nothing when destroyed";
  target.reset();
  // The fourth is the unlock of the index that began in source and passed through moved to target.
  EXPECT_EQ(seen().size(), 4u);
}

TEST_F(LockerFixture, NoQueueNoMessages) {
  std::weak_ptr<Queue> gone;
  {
    auto shortLived = std::make_shared<Queue>(std::shared_ptr<Logger>(), 1);
    gone = shortLived;
  }
  // The weak pointer has expired, so make returns a default locker without drawing an index or
  // sending a task.
  PseudoLocker empty = PseudoLocker::make(gone);
  EXPECT_EQ(empty.index(), PseudoLocker::kNoLock);
  EXPECT_TRUE(seen().empty());
}

TEST(PseudoLockerIndex, ReadFromTheTask) {
  Queue::Task lock;
  lock["$MTX$"] = std::uint64_t{42};
  EXPECT_EQ(PseudoLocker::__getIndex(lock), 42u);
  Queue::Task none;
  EXPECT_EQ(PseudoLocker::__getIndex(none), PseudoLocker::kNoLock);
  // Now the task has a member, but not the one looked up, which still counts as no lock.
  none["other"] = 1;
  EXPECT_EQ(PseudoLocker::__getIndex(none), PseudoLocker::kNoLock);
  Queue::Task wrongType;
  // A plain int, not std::uint64_t: the typed read throws instead of converting, so a wrongly
  // typed index is not mistaken for an absent one.
  wrongType["$MTX$"] = 42;
  EXPECT_THROW(PseudoLocker::__getIndex(wrongType), std::runtime_error);
}

}  // namespace camera_handler_locker_test
