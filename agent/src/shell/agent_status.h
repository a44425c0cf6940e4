// How the main thread talks to the error sink and the frontend handler:
// requests and notices carried by queue tasks, never direct calls.
//
//   error poll   ERROR_EVENT {"check": true, "with_error_pop": true,
//                "error_promise": shared_ptr<promise<void>>}
//   status query FRONTEND_STATUS_UPDATE_EVENT {"check": true,
//                "status_promise": shared_ptr<promise<pair<int, string>>>}
//   status set   FRONTEND_STATUS_UPDATE_EVENT {"status_code": LantrixStatus,
//                "status_msg": text}, either or both; with "check" and
//                "status_promise" too, answered once the status is set
//   start-up end FRONTEND_STATUS_UPDATE_EVENT {"status_code": RUNNING,
//                "unless_set": true}: a status set while start-up lasted
//                stays
//
// The two requests are published unskippable and waited for in slices: a
// handler that never answers is reported once at ERROR and must not keep
// the agent from ending, so each wait gives up as soon as `leave` says so.
// Called on the main thread (and the status set from the SIGINT thread).
#pragma once

#include <boost/log/trivial.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/lantrix_http_server.h"

class Queue;

// The agent status codes as status tasks carry them (read there with a
// strict typed read): the frontend handler's server owns the type.
using LantrixStatusCode = http_server::LantrixHttpServer::LantrixStatus;

namespace agent_status {

constexpr LantrixStatusCode WAITING = http_server::LantrixHttpServer::WAITING;
constexpr LantrixStatusCode STOPPED = http_server::LantrixHttpServer::STOP;
constexpr LantrixStatusCode RUNNING = http_server::LantrixHttpServer::RUNNING;
constexpr LantrixStatusCode FAILED = http_server::LantrixHttpServer::FAILED;

using LogFunction = std::function<void(const std::string&, boost::log::trivial::severity_level)>;

// One slice of a wait for an answer.
constexpr std::chrono::milliseconds kAnswerSlice{50};
// After this long without an answer the request is logged at ERROR, once.
constexpr std::chrono::seconds kUnansweredReportAfter{5};

// The newest stored worker error, taken out of the sink: returns when none
// is stored or the wait was left, throws the stored std::runtime_error.
// Throws the C string "Task queue is not valid" when the queue is gone.
void readErrorStatus(const std::weak_ptr<Queue>& queue, const std::function<bool()>& leave,
                     const LogFunction& log);

// The agent status code and message; empty when the wait was left. Throws
// std::runtime_error "Task queue is not valid" when the queue is gone, and
// what the answer failed with.
std::optional<std::pair<int, std::string>> getFrontendStatus(const std::weak_ptr<Queue>& queue,
                                                             const std::function<bool()>& leave,
                                                             const LogFunction& log);

// Sets the status and waits until the frontend handler has taken it, at
// most `limit`; false when no answer came in time or the answer failed.
// Throws std::runtime_error "Task queue is not valid" when the queue is gone.
bool setFrontendStatusAndWait(const std::weak_ptr<Queue>& queue, LantrixStatusCode status,
                              std::chrono::milliseconds limit);

// Start-up is over: the running status, unless a status was set while it
// lasted (a stop or wait posted then takes effect at the main loop's first
// poll). Does not wait. Throws std::runtime_error "Task queue is not valid"
// when the queue is gone.
void publishStartUpEnded(const std::weak_ptr<Queue>& queue);

// Publishes the given status and message; nothing when neither is given.
// Does not wait. Throws std::runtime_error "Task queue is not valid" when
// the queue is gone.
void updateFrontendStatus(const std::weak_ptr<Queue>& queue,
                          boost::optional<LantrixStatusCode> status,
                          boost::optional<std::string> message);

}  // namespace agent_status
