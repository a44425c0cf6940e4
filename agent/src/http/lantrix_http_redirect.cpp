// The "/redirect" route of the local HTTP API.
#include <cctype>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/http_redirection_module.h"
#include "http/lantrix_http_server.h"
#include "queue/queue_base_types.h"

namespace http_server {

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
  using Answer = HttpRedirectionModule::AnswerPromise;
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

    // Started under the lock the other request worker holds while it waits
    // for its own relay: one record reaches the module at a time, so each
    // wait covers one host exchange only.
    std::lock_guard<std::mutex> lock(parallelRequestsMutex);
    parallelRequests.push_back(std::async(
        std::launch::async,
        [this, response, locked = std::move(locked), data = std::move(data), wait]() mutable {
          try {
            const Context answer = Queue::makePseudoSynchronousTask<Context>(
                locked,
                [&data](Queue::Task& task) {
                  auto promise = std::make_shared<std::promise<Context>>();
                  data["response"] = Answer(promise);
                  task.type = QueueBaseTypes::SystemTypes::HTTP_REDIRECTION_EVENT;
                  task["redirection_data"] = std::move(data);
                  return promise;
                },
                wait, true, "redirectToHostCallback");
            locked.reset();
            const Context* error = answer.findMember("error");
            if (error != nullptr && error->is<std::string>() &&
                !error->get<std::string>().empty()) {
              throw std::runtime_error(error->get<std::string>());
            }
            const std::string line = answer.get<std::string>("status_code", std::string("500"));
            const std::string body = answer.get<std::string>("content", std::string());
            const HttpRedirectionModule::HeaderMap& header =
                answer.at("header").as<HttpRedirectionModule::HeaderMap>();
            // A status line that cannot be read is no valid answer of ours
            // either: the platform's body goes out as a bad gateway.
            const int status = lantrix_http_redirect::relayedStatus(line);
            response->write(status == 0 ? 502 : status, body, header);
          } catch (const std::exception& e) {
            sendCaughtError(response, e, "redirectToHostCallback", 500);
          }
        }));
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "redirectToHostCallback", 400);
  }
}

}  // namespace http_server
