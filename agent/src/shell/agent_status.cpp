/*
 * Turns questions to the error sink and the frontend handler into queue tasks, and their replies
 * into return values or exceptions. A request carries a shared promise in its task; the caller
 * keeps the future, lets go of the queue and waits, either in slices it can leave or up to a fixed
 * limit. Plain notices carry no promise and return once they are queued. Callers pass a weak
 * pointer, which is locked just long enough to add the task, so no wait here keeps the queue
 * alive.
 */
#include "shell/agent_status.h"

#include <future>
#include <stdexcept>

#include "queue/queue.h"
#include "queue/queue_base_types.h"

namespace agent_status {

using StatusAnswer = std::pair<int, std::string>;

// Waits in slices until the answer is there (true) or `leave` says so
// (false).
template <typename T>
bool waitForAnswer(std::future<T>& answer, const char* what, const std::function<bool()>& leave,
                   const LogFunction& log) {
  // The answer is looked at before `leave`, so one that is ready wins even when the caller wants
  // out. With slices of 50 ms the report comes after about 100 of them, and the wait goes on after
  // it; with an empty `leave` only an answer ends it.
  const auto begin = std::chrono::steady_clock::now();
  bool reported = false;
  while (answer.wait_for(kAnswerSlice) != std::future_status::ready) {
    if (leave && leave()) return false;
    if (!reported && std::chrono::steady_clock::now() - begin >= kUnansweredReportAfter) {
      reported = true;
      if (log) {
        log(std::string("no answer to the ") + what + " request for " +
                std::to_string(kUnansweredReportAfter.count()) + " s",
            boost::log::trivial::error);
      }
    }
  }
  return true;
}

void readErrorStatus(const std::weak_ptr<Queue>& queue, const std::function<bool()>& leave,
                     const LogFunction& log) {
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) throw "Task queue is not valid";
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> answer = promise->get_future();
  Queue::Task request;
  request.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  request["check"] = true;
  request["with_error_pop"] = true;
  request["error_promise"] = std::move(promise);
  locked->addUnskippableTask(std::move(request));
  // The queue must be free to go while the wait lasts.
  locked.reset();
  // get() yields no value here: it returns when the sink had nothing stored and rethrows the error
  // put into the promise. A promise destroyed unanswered ends the wait too, as std::future_error.
  if (waitForAnswer(answer, "error sink", leave, log)) answer.get();
}

namespace {

// Queues a status request to the frontend, with the status to set first
// when one is given; the queue is not held after.
std::future<StatusAnswer> askFrontendStatus(const std::weak_ptr<Queue>& queue,
                                            boost::optional<LantrixStatusCode> status) {
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) throw std::runtime_error("Task queue is not valid");
  auto promise = std::make_shared<std::promise<StatusAnswer>>();
  std::future<StatusAnswer> answer = promise->get_future();
  Queue::Task request;
  request.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  if (status) request["status_code"] = *status;
  request["check"] = true;
  request["status_promise"] = std::move(promise);
  locked->addUnskippableTask(std::move(request));
  return answer;
}

}  // namespace

std::optional<StatusAnswer> getFrontendStatus(const std::weak_ptr<Queue>& queue,
                                              const std::function<bool()>& leave,
                                              const LogFunction& log) {
  std::future<StatusAnswer> answer = askFrontendStatus(queue, boost::none);
  if (!waitForAnswer(answer, "agent status", leave, log)) return std::nullopt;
  return answer.get();
}

bool setFrontendStatusAndWait(const std::weak_ptr<Queue>& queue, LantrixStatusCode status,
                              std::chrono::milliseconds limit) {
  // One task: waiting tasks go out newest first, so a request of its own
  // could be answered before the status was set.
  std::future<StatusAnswer> answer = askFrontendStatus(queue, status);
  // Running out of time does not withdraw the task: the status may still be set after false was
  // returned.
  if (answer.wait_for(limit) != std::future_status::ready) return false;
  try {
    answer.get();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void publishStartUpEnded(const std::weak_ptr<Queue>& queue) {
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) throw std::runtime_error("Task queue is not valid");
  Queue::Task update;
  update.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  update["status_code"] = RUNNING;
  update["unless_set"] = true;
  locked->addUnskippableTask(std::move(update));
}

void updateFrontendStatus(const std::weak_ptr<Queue>& queue,
                          boost::optional<LantrixStatusCode> status,
                          boost::optional<std::string> message) {
  // Checked before the arguments, so a queue that is gone throws even when there is nothing to
  // publish.
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) throw std::runtime_error("Task queue is not valid");
  if (!status && !message) return;
  Queue::Task update;
  update.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  if (status) update["status_code"] = *status;
  if (message) update["status_msg"] = *message;
  locked->addUnskippableTask(std::move(update));
}

}  // namespace agent_status
