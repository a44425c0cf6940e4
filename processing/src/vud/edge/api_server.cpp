#include "vud/edge/api_server.h"

#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "vud/data/json_serializer.h"
#include "vud/edge/dispatcher.h"
#include "vud/edge/priority_queue.h"
#include "vud/utils/http_session.h"

namespace vud::edge {

using data::context::v2::Context;

namespace {

using Document = std::shared_ptr<const Context>;
using Serializer = std::function<std::string(const Document&)>;
using Queue = data::PriorityQueue<Document>;
using Dispatcher = data::BaseDispatcher<Document, Serializer>;

void report(const std::string& text) { std::cout << "Api server, " << text << std::endl; }

std::string toJson(const Document& document) {
  return data::JSONSerializer::serialize(*document, -1, ' ', false);
}

}  // namespace

// Outside the unnamed namespace, since the Pimpl, which has linkage, holds
// its senders.
namespace api_server_detail {

// A document that cannot be written as JSON costs only itself; it is
// reported the way a failed post is.
class Sender : public Dispatcher {
 public:
  Sender(std::shared_ptr<Queue> queue, const std::string& url, SendFunction send)
      : Dispatcher(std::move(queue), toJson, url, withItem(std::move(send)), false) {
    start();
  }
  ~Sender() override { Dispatcher::stop(); }

  void postData(Document& item) override {
    std::string text;
    try {
      text = serializer_(item);
    } catch (const std::exception& e) {
      report(e.what());
      return;
    }
    send(text.data(), text.size(), item);
  }

 private:
  static ItemSendFunction withItem(SendFunction send) {
    return [send = std::move(send)](const void* data, size_t size, const std::string& address,
                                    Document&) { send(data, size, address); };
  }
};

// The failed posts of one server's targets, shared with their threads.
struct Failures {
  std::atomic<uint64_t> count{0};
  ApiServer::FailureCallback callback;
};

}  // namespace api_server_detail

using api_server_detail::Failures;
using api_server_detail::Sender;

class ApiServer::Pimpl {
 public:
  Pimpl(const Context& settings, FailureCallback onFailure) : settings_(settings) {
    failures_->callback = std::move(onFailure);
  }

  // Posts one serialised document; of the answer only its status counts.
  static void sendData(const void* data, uint64_t size, const std::string& url,
                       const utils::CurlTlsOptions& tls,
                       const std::shared_ptr<utils::CurlCancel>& cancel, Failures& failures) {
    std::string reason;
    try {
      auto session = utils::Curl::getCurl().createSession(url, "noproxy", kTimeoutSeconds, tls);
      session->setCancel(cancel);
      // Nothing of the answer is kept: a receiver's endless answer costs
      // neither memory nor disk, and is read no further than 64 KiB.
      session->setAnswerLimit(utils::AnswerLimit::keepAtMost(0));
      const utils::CurlResponse answer =
          session->post(data, size, {{"Content-Type", "application/json"}});
      reason = failureOf(answer);
    } catch (const std::exception& e) {
      report(e.what());
      reason = e.what();
    }
    if (cancel->cancelled()) return;
    if (!reason.empty()) failures.count.fetch_add(1);
    if (failures.callback) failures.callback(url, reason);
  }

  // Empty for a 2xx answer.
  static std::string failureOf(const utils::CurlResponse& answer) {
    const uint32_t code = answer.getStatusCode();
    if (code >= 200 && code < 300) return std::string();
    if (code >= 100) return "answered HTTP " + std::to_string(code);
    // No answer: the content is the transport's error text and a zero byte.
    std::string text((std::istreambuf_iterator<char>(answer.getContent())),
                     std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text.empty() ? "libcurl code " + std::to_string(code) : text;
  }

  void addTarget(const Context& target) {
    const std::string url = target.get<std::string>("url", std::string());
    utils::CurlTlsOptions tls;
    tls.caFile = target.get<std::string>("ca_file", std::string());
    tls.skipVerification = target.get<bool>("disable_ssl_verification", false);
    auto queue = std::make_shared<Queue>(static_cast<uint32_t>(kQueueCapacity));
    queues_.push_back(queue);
    dispatchers_.push_back(std::make_shared<Sender>(
        queue, url,
        [tls, cancel = cancel_, failures = failures_](const void* data, size_t size,
                                                      const std::string& address) {
          sendData(data, size, address, tls, cancel, *failures);
        }));
  }

  // Posts in flight end now, later ones are not made.
  void abandonPosts() { cancel_->cancel(); }

  void publish(const Context& document) const {
    const auto copy = std::make_shared<const Context>(document);
    for (const auto& queue : queues_) queue->put(copy, 0);
  }

  uint64_t dropped() const {
    uint64_t total = 0;
    for (const auto& queue : queues_) total += queue->dropped();
    return total;
  }

  uint64_t failed() const { return failures_->count.load(); }

  const Context& settings() const { return settings_; }

 private:
  Context settings_;
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
  std::shared_ptr<utils::CurlCancel> cancel_ = std::make_shared<utils::CurlCancel>();
  std::vector<std::shared_ptr<Queue>> queues_;
  // Declared after the queues so that the threads end before their queues go.
  std::vector<std::shared_ptr<Sender>> dispatchers_;
};

ApiServer::ApiServer(const Context& settings, FailureCallback onFailure)
    : pimpl_(std::make_shared<Pimpl>(settings, std::move(onFailure))) {
  const Context* targets = pimpl_->settings().findMember("targets");
  if (targets == nullptr || !targets->isArray()) return;
  for (const Context& target : *targets) pimpl_->addTarget(target);
}

ApiServer::~ApiServer() {
  // A receiver that never answers must not hold its owner up.
  pimpl_->abandonPosts();
}

void ApiServer::publish(const Context& document) const { pimpl_->publish(document); }

uint64_t ApiServer::droppedCount() const { return pimpl_->dropped(); }

uint64_t ApiServer::failedCount() const { return pimpl_->failed(); }

}  // namespace vud::edge
