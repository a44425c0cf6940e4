// ErrorMessageHandler: the error sink, one of the standing handlers.
//
// Every worker whose task loop catches an exception publishes an
// ERROR_EVENT report {"error": {"msg", "force_print", "force_no_print"}}.
// The sink echoes each message on standard error (unless "force_no_print"
// without "force_print") and keeps the newest 33. The main loop asks once a
// second with a request on the same task type: {"check": true,
// "error_promise": shared_ptr<promise<void>>, "with_error_pop": bool}; the
// promise is fulfilled when nothing is stored, else failed with a
// std::runtime_error carrying the newest message, which "with_error_pop"
// removes. A task holding both is answered first, then stored.
//
// Ownership: the application creates it and the queue owns it. All work
// runs on its own worker thread; pushTask and getFilterResult on
// publishers' threads.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"

class ConfigurationPath;
class Logger;

class ErrorMessageHandlerImpl;

class ErrorMessageHandler : public HandWrittenHandlerFront<ErrorMessageHandlerImpl> {
 public:
  ErrorMessageHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                      std::shared_ptr<ConfigurationPath>& paths);
};

class ErrorMessageHandlerImpl : public HandWrittenHandlerCore {
 public:
  // At most this many messages are kept; older ones go first.
  static constexpr std::size_t kMaxStoredErrors = 33;

  ErrorMessageHandlerImpl(std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> paths,
                          std::weak_ptr<Queue> queue);

  void handleErrorEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // The sink reads no settings; the start-up settings task lands here.
  void handleSettingsFetch(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // Oldest at the front. Touched only on the worker thread.
  std::deque<std::string> errors;
};
