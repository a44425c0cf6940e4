// Webhook transport: posts JSON documents to a fixed list of HTTP targets,
// each with its own bounded queue and sender thread, so that a slow or dead
// receiver holds up neither the publisher nor the other targets.
//
//   vud::edge::ApiServer server(Context{{"targets", Context{Context{{"url", url}}}}});
//   server.publish(document);  // returns at once; delivery is fire and forget
//
// Settings: "targets", an array of objects with
//   "url"                       text, the address every document is posted to;
//   "ca_file"                   text, a PEM file of the receiver's CA (empty:
//                               the system store);
//   "disable_ssl_verification"  bool, default false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vud/data/context.h"

namespace vud::utils {
struct CurlTlsOptions;
}

namespace vud::edge {

class ApiServer {
 public:
  class Pimpl;

  // Told, on the target's sender thread, of each post's outcome: `reason`
  // is empty for a 2xx answer, else why it failed: no answer (the
  // transport's reason, "Couldn't connect to server") or an answer other
  // than 2xx ("answered HTTP 404"). Never told of a post abandoned because
  // the server goes. Must not block.
  using FailureCallback = std::function<void(const std::string& url, const std::string& reason)>;

  // Starts one sender thread per target. Throws the Context's type-mismatch
  // error when a target member has the wrong type; targets already started
  // are stopped again.
  explicit ApiServer(const data::context::v2::Context& settings, FailureCallback onFailure = {});
  // Stops every sender thread at once: a post in flight is abandoned,
  // queued documents are not sent.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Queues one shared copy of `document` for every target; a target's queue
  // holds at most kQueueCapacity documents and drops its oldest to make room.
  // Any thread.
  void publish(const data::context::v2::Context& document) const;
  // Documents dropped so far to make room, all targets together.
  uint64_t droppedCount() const;
  // Posts that failed so far (see FailureCallback), all targets together.
  uint64_t failedCount() const;

  static constexpr uint64_t kQueueCapacity = 32;
  static constexpr uint64_t kTimeoutSeconds = 30;

 private:
  std::shared_ptr<Pimpl> pimpl_;
};

}  // namespace vud::edge
