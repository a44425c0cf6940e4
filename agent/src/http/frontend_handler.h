// FrontendHandler: the standing handler that owns the local HTTP server
// (lantrix_http_server.h) and keeps the agent status that the web frontend
// shows and the main loop polls.
//
// It makes the server when it is constructed (on the port the workspace's
// settings name, 8080 without one, or a free port when that one is taken)
// and prints the configuration link with the port bound; it makes a new
// server when "static_configuration"/"frontend"/"http_server_port" changes,
// carrying the status code and message over, and writes a port it could not
// bind back into the settings. Status tasks (FRONTEND_STATUS_UPDATE_EVENT),
// camera status, drops and previews go to the server; the uptime is pushed
// to it every 250 ms.
//
// Owned by the queue. Threads: a worker thread runs every handler; a
// time-tracking thread pushes the uptime. pushTask and getFilterResult run
// on publishers' threads.
#pragma once

#include <boost/log/trivial.hpp>

#include <memory>
#include <string>

#include "queue/queue.h"

class ConfigurationPath;
class FrontendHandlerImpl;
class Logger;

namespace http_server {
class LantrixHttpServer;
}

class FrontendHandler : public QueueWorkerBase {
 public:
  static constexpr int kDefaultPort = 8080;

  // Makes and starts the server before it returns; the threads start with
  // start().
  FrontendHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                  std::shared_ptr<ConfigurationPath>& paths);
  // Stops both threads, then lets the server go.
  ~FrontendHandler() override;

  void start() override;
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  void workerThreadFunc() override;
  bool getFilterResult(const Queue::Task& task) override;

  // The running server and its port (they change with the port setting).
  std::shared_ptr<http_server::LantrixHttpServer> server() const;
  int port() const;

  // "*FrontendHandler* " + message, when there is a log.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

 private:
  std::shared_ptr<FrontendHandlerImpl> impl;
  std::shared_ptr<Logger> logger;
};
