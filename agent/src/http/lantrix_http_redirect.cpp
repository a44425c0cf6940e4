// The "/redirect" route of the local HTTP API.
#include <cctype>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/http_redirection_module.h"
#include "http/lantrix_http_server.h"
#include "queue/queue_base_types.h"

namespace http_server {

namespace logging = boost::log::trivial;

namespace lantrix_http_redirect {

// The status of a relayed status line ("404 Not Found"); 0 when it does not
// begin with three digits.
int relayedStatus(const std::string& line) {
  if (line.size() < 3) return 0;
  for (size_t i = 0; i < 3; ++i) {
    if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) return 0;
  }
  return std::stoi(line.substr(0, 3));
}

}  // namespace lantrix_http_redirect

void LantrixHttpServer::redirectToHostCallback(ResponsePtr response, RequestPtr request) {
  try {
    if (answeredStarting(response, QueueBaseTypes::SystemTypes::HTTP_REDIRECTION_EVENT)) return;
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    Context data;
    data["content"] = request->content;
    data["method"] = request->method;
    if (request->path_match.size() > 1) {
      std::string path = request->path_match[1];
      if (!request->query_string.empty()) path += "?" + request->query_string;
      data["path"] = std::move(path);
    }
    data["header"] = request->header;
    const std::uint32_t wait = redirectionWait.load();

    // The relay waits on a thread of its own: a silent platform must not
    // hold the request workers, which serve the agent's own routes.
    {
      std::lock_guard<std::mutex> lock(relays->mutex);
      if (relays->stopping) {
        response->write(503, kRelayStopped);
        return;
      }
      if (relays->running >= kMaxRelays) {
        log("a relay refused: " + std::to_string(kMaxRelays) + " relays wait for the platform host",
            logging::warning);
        response->write(503, kRelaysBusy, {{"Retry-After", "1"}});
        return;
      }
      ++relays->running;
    }
    runCounted(relays, [this, response, locked = std::move(locked), data = std::move(data),
                        wait]() mutable {
      relayToHost(std::move(response), std::move(locked), std::move(data), wait);
    });
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "redirectToHostCallback", 400);
  }
}

void LantrixHttpServer::relayToHost(ResponsePtr response, std::shared_ptr<Queue> queue,
                                    Context data, std::uint32_t wait) {
  using Answer = HttpRedirectionModule::AnswerPromise;
  try {
    const Context answer = Queue::makePseudoSynchronousTask<Context>(
        queue,
        [this, &data](Queue::Task& task) {
          auto promise = std::make_shared<std::promise<Context>>();
          {
            std::lock_guard<std::mutex> lock(relays->mutex);
            if (relays->stopping) throw std::runtime_error(kRelayStopped);
            relays->answers.remove_if([](const auto& held) { return held.expired(); });
            relays->answers.push_back(promise);
          }
          data["response"] = Answer(promise);
          task.type = QueueBaseTypes::SystemTypes::HTTP_REDIRECTION_EVENT;
          task["redirection_data"] = std::move(data);
          return promise;
        },
        wait, true, "redirectToHostCallback");
    queue.reset();
    const Context* error = answer.findMember("error");
    if (error != nullptr && error->is<std::string>() && !error->get<std::string>().empty()) {
      throw std::runtime_error(error->get<std::string>());
    }
    const std::string line = answer.get<std::string>("status_code", std::string("500"));
    const std::string body = answer.get<std::string>("content", std::string());
    const HttpRedirectionModule::HeaderMap& header =
        answer.at("header").as<HttpRedirectionModule::HeaderMap>();
    // A status line that cannot be read is no valid answer of ours either:
    // the platform's body goes out as a bad gateway.
    const int status = lantrix_http_redirect::relayedStatus(line);
    response->write(status == 0 ? 502 : status, body, header);
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "redirectToHostCallback", 500);
  }
  // Once the relays are counted out, a server that goes stops its loop, and
  // an answer still queued there would be lost: while it goes, the answer
  // leaves first, within kStreamDrain of no progress.
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(relays->mutex);
    stopping = relays->stopping;
  }
  if (stopping) {
    response->setContentTimeout(kStreamDrain);
    event_stream::sendAndWait(response);
  }
}

void LantrixHttpServer::stopRelays() {
  std::list<std::weak_ptr<std::promise<Context>>> answers;
  {
    std::lock_guard<std::mutex> lock(relays->mutex);
    relays->stopping = true;
    answers.swap(relays->answers);
  }
  // The module may answer at the same moment; one of the two answers wins.
  for (const auto& listed : answers) {
    if (const std::shared_ptr<std::promise<Context>> answer = listed.lock()) {
      Context stopped;
      stopped["error"] = std::string(kRelayStopped);
      try {
        answer->set_value(std::move(stopped));
      } catch (const std::future_error&) {
      }
    }
  }
  std::unique_lock<std::mutex> lock(relays->mutex);
  relays->waitForNone(lock);
}

}  // namespace http_server
