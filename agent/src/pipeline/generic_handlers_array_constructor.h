// GenericHandlersArrayConstructor: one node kind run as an array of
// identical generic nodes (members) side by side.
//
// The array is listed once in the compiled pipeline; the node spawner
// creates member 0 through createAndAddToQueue, and node code (normally the
// kind's settings-fetch functor) changes the number of members at run time
// with setArraySize. Every member is a complete generic node with its own
// thread and inbox, built from a copy of the template description:
//   - "module_handler_name" and "module_name" end in "#" and its index;
//   - its "custom_constructors_data" holds (0) its index as std::uint64_t,
//     (1) the array's shared ArrayHandlersData, (2) the grow function
//     (std::function<void()>) that adds one member to the queue;
//   - all members share the array's "node_identifier", so they take the same
//     settings slice and leave together when the array's entry leaves.
// The frame does not divide tasks between members: a kind whose tasks must
// each reach one member uses single dispatch on its input.
//
// Ownership: the queue owns the members; the shared record holds only weak
// references to them, so a member that is gone for any reason is never
// called through. Threads: setArraySize runs on members' worker threads and
// is serialised by the record's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/generic_handler_constructor.h"

class ConfigurationPath;
class Logger;
class Queue;
class QueueWorkerBase;

class GenericHandlersArrayConstructor {
 public:
  using AccessHelper = GenericHandlerConstructor::AccessHelper;

  // Shared by all members of one array; alive while a member or a grow
  // function refers to it.
  struct ArrayHandlersData {
    struct Member {
      // Fulfilled with the member's AccessHelper while the member is built.
      GenericHandlerConstructor::PromisedAccessHelper accessHelper;
      // Guards every use of accessHelper: the helper lives inside the member.
      std::weak_ptr<QueueWorkerBase> worker;
    };

    // Guards `members` and every change of the array's size.
    std::mutex mutex;
    // Position i belongs to the member with index i; the size of the array.
    std::deque<Member> members;
  };

  explicit GenericHandlersArrayConstructor(const GenericHandlerConstructor& description);
  explicit GenericHandlersArrayConstructor(GenericHandlerConstructor&& description);

  // The template's name (the kind name of the array).
  std::string getName() const { return description.getName(); }

  // Starts a new array and returns its member 0, built but neither started
  // nor in the queue: the caller adds it. Every call starts a separate array.
  std::shared_ptr<QueueWorkerBase> createAndAddToQueue(std::weak_ptr<Queue> queue,
                                                       std::shared_ptr<Logger> logger,
                                                       std::shared_ptr<ConfigurationPath> paths,
                                                       const std::string& nodeIdentifier);

  // Builds the next member of `array` (index = its current size) from
  // `description`; the member is recorded only when it was built. Takes no
  // lock: callers hold the array's mutex, or own a record nobody else knows.
  static std::shared_ptr<QueueWorkerBase> create(GenericHandlerConstructor description,
                                                 std::weak_ptr<Queue> queue,
                                                 std::shared_ptr<Logger> logger,
                                                 std::shared_ptr<ConfigurationPath> paths,
                                                 std::shared_ptr<ArrayHandlersData> array,
                                                 const std::string& nodeIdentifier);

  // Grows or shrinks the array `caller` (a member's AccessHelper) belongs to.
  // Shrinking asks the members from `size` on to leave after their current
  // turn (the caller too, when its index is among them). A member that was
  // let go already changes nothing. Fails with the
  // tree's type-mismatch error for a node that is not an array member, and
  // with a member's construction error while growing (the array then keeps
  // the members built so far).
  static void setArraySize(AccessHelper& caller, std::uint64_t size);

  // The member's index.
  static std::uint64_t getCurrentHandlerIndex(AccessHelper& caller);

  // The template: no member's changes.
  GenericHandlerConstructor description;
};
