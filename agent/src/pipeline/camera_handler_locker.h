// CameraLocker::PseudoLocker: a scoped token that pauses camera reading while
// expensive set-up work (creating a processing block, starting the face
// engine) runs elsewhere in the process.
//
// Making a locker announces a fresh random index to the camera handler with a
// CAMERA_LOCK_EVENT task; resetting or destroying it withdraws the index with
// a CAMERA_UNLOCK_EVENT task. The camera handler keeps its cameras paused
// while any index is held, so overlapping lockers keep them paused until the
// last one goes. Nothing is locked in-process: the lock is a pair of messages.
// A locker is used by one thread at a time; movable, not copyable.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "queue/queue.h"

namespace CameraLocker {

class PseudoLocker {
 public:
  // All bits set: the locker holds no lock.
  static constexpr std::uint64_t kNoLock = std::numeric_limits<std::uint64_t>::max();

  PseudoLocker() = default;
  PseudoLocker(PseudoLocker&& other) noexcept;
  // Withdraws this locker's own lock first.
  PseudoLocker& operator=(PseudoLocker&& other);
  PseudoLocker(const PseudoLocker&) = delete;
  PseudoLocker& operator=(const PseudoLocker&) = delete;
  ~PseudoLocker();

  // Announces a new lock on the queue (delivered synchronously).
  static PseudoLocker make(const std::shared_ptr<Queue>& queue);
  // As above while the queue lives; otherwise an empty locker.
  static PseudoLocker make(const std::weak_ptr<Queue>& queue);

  // Withdraws the lock, if any. While the queue is gone the locker keeps its
  // index, so a later reset tries again.
  void reset();

  // The index a lock or unlock task carries under "$MTX$"; kNoLock when the
  // payload has none.
  static std::uint64_t __getIndex(Queue::Task& task);
  // Uniform over the whole 64-bit range; any thread.
  static std::uint64_t rand();

  std::uint64_t index() const { return lockIndex; }

 private:
  std::uint64_t lockIndex = kNoLock;
  std::weak_ptr<Queue> queue;
};

}  // namespace CameraLocker
