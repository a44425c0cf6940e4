/*
 * Turns a locker's life into pairs of queue tasks that share one random index. Making a locker
 * sends the lock task and then stores the index; reset sends the matching unlock and then clears
 * it. Moves and destruction rely on that stored index to decide whether an unlock is still owed.
 */
#include "pipeline/camera_handler_locker.h"

#include <mutex>
#include <random>
#include <utility>

namespace CameraLocker {

namespace camera_handler_locker {

Queue::Task makeLockTask(const std::string& type, std::uint64_t index) {
  Queue::Task task;
  task.type = type;
  // Stored as exactly std::uint64_t, the type __getIndex asks for when it reads the member back.
  task["$MTX$"] = index;
  return task;
}

}  // namespace camera_handler_locker

PseudoLocker::PseudoLocker(PseudoLocker&& other) noexcept
    : lockIndex(other.lockIndex), queue(std::move(other.queue)) {
  // The source gives up the index, so its destructor sends no unlock for a lock now held here.
  other.lockIndex = kNoLock;
  other.queue.reset();
}

PseudoLocker& PseudoLocker::operator=(PseudoLocker&& other) {
  if (this == &other) return *this;
  // If this throws, neither locker has changed: the source still holds its lock.
  reset();
  lockIndex = other.lockIndex;
  queue = std::move(other.queue);
  other.lockIndex = kNoLock;
  other.queue.reset();
  return *this;
}

PseudoLocker::~PseudoLocker() {
  try {
    reset();
  } catch (...) {
    // Nothing may leave a destructor; the camera handler drops an index
    // whose unlock never comes only when the queue ends.
  }
}

PseudoLocker PseudoLocker::make(const std::shared_ptr<Queue>& queue) {
  PseudoLocker locker;
  const std::uint64_t index = rand();
  queue->addTask(camera_handler_locker::makeLockTask(QueueBaseTypes::SystemTypes::CAMERA_LOCK_EVENT,
                                                     index),
                 Queue::DispatchModes::SYNCHRONOUS);
  // Set only after the task went out: if addTask throws, the destructor of the empty locker sends
  // no unlock.
  locker.lockIndex = index;
  locker.queue = queue;
  return locker;
}

PseudoLocker PseudoLocker::make(const std::weak_ptr<Queue>& queue) {
  if (std::shared_ptr<Queue> locked = queue.lock()) return make(locked);
  return PseudoLocker();
}

void PseudoLocker::reset() {
  if (lockIndex == kNoLock) return;
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) return;
  locked->addTask(
      camera_handler_locker::makeLockTask(QueueBaseTypes::SystemTypes::CAMERA_UNLOCK_EVENT,
                                          lockIndex),
      Queue::DispatchModes::SYNCHRONOUS);
  // Cleared after sending, so a throwing addTask leaves the index in place for another reset.
  lockIndex = kNoLock;
  queue.reset();
}

std::uint64_t PseudoLocker::__getIndex(Queue::Task& task) {
  if (!task.isObject()) return kNoLock;
  const auto* index = task.findMember("$MTX$");
  if (index == nullptr) return kNoLock;
  return index->as<std::uint64_t>();
}

std::uint64_t PseudoLocker::rand() {
  static std::mutex generatorMutex;
  static std::mt19937_64 generator{std::random_device("default")()};
  // Drawing a number changes the shared generator's state, so calls from several threads must take
  // turns.
  std::lock_guard<std::mutex> lock(generatorMutex);
  return generator();
}

}  // namespace CameraLocker
