// HttpRedirectionModule: the standing handler that relays the local HTTP
// API's "/redirect/..." requests to the platform host.
//
// The route publishes a redirection record, an HTTP_REDIRECTION_EVENT task
//   {"redirection_data": {"method", "path" (target with query), "content",
//                         "header": HeaderMap, "response": AnswerPromise}}
// and the module answers the promise with
//   {"status_code": "404 Not Found", "header": HeaderMap, "content": body}
// or {"error": text}. The host comes from the settings
//   "static_configuration": {"platform": {
//     "host": "https://platform.example:8443",
//     "timeout": 30,                      // seconds, connect and request
//     "disable_ssl_verification": false,  // true turns TLS checks off
//     "ca_file": "/etc/agent/platform-ca.pem",  // optional
//     "no_proxy_for_server": "no", "use_system_proxy": "no",
//     "proxy": "proxy.local:3128"}}       // port 8080 when none given
// Each settings change that touches "platform" builds a new client; a bad
// one leaves the previous client in place.
//
// An answer with a body past kMaxAnswerBytes is refused.
//
// Relayed requests lose "Host", "Content-Length" and the hop-by-hop fields
// (Connection and the fields it names, Keep-Alive, Proxy-Authorization,
// Proxy-Authenticate, TE, Trailer, Transfer-Encoding, Upgrade): the client
// frames its own request. Redirects of the host go back to the caller.
//
// Owned by the queue. Records are read on the module's worker thread and
// each is sent on a thread of its own, with a session of the host's that
// no other relay uses at the time: a host that stays silent holds only the
// relays sent to it, never the next record (the route bounds how many wait
// at once). The destructor abandons the transfers in progress.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http_server/http_server_interface.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

namespace vud::utils {
class CurlCancel;
}

namespace http_server {
struct ThreadCount;
}

class HttpRedirectionModuleImpl;

class HttpRedirectionModule : public HandWrittenHandlerFront<HttpRedirectionModuleImpl> {
 public:
  using Context = vud::data::context::v2::Context;
  using HeaderMap = http_server::CaseInsensitiveMultimap;
  using AnswerPromise = std::shared_ptr<std::promise<Context>>;

  static constexpr uint64_t kDefaultTimeoutSeconds = 30;
  // What a waiter of an answer adds to the module's own time-out.
  static constexpr uint64_t kAnswerMarginSeconds = 5;
  // A host's answer is held whole until the caller has it; one with a longer
  // body is refused ("answer refused: larger than 16 MiB ..."). Platform
  // pages and lists are far smaller, and the relays that wait at once
  // (LantrixHttpServer::kMaxRelays, 8) hold at most 128 MiB.
  static constexpr uint64_t kMaxAnswerBytes = uint64_t{16} << 20;

  // "timeout" of the platform settings in whole seconds (a fraction rounds
  // up), kDefaultTimeoutSeconds when absent. Throws std::runtime_error for a
  // value that is not a positive number.
  static uint64_t timeoutSeconds(const Context& platform);
  // How long a requester waits for an answer under the global settings
  // `global`: the module's time-out and the margin, in milliseconds. Never
  // throws; unreadable settings give the default.
  static uint32_t answerWaitMs(const Context& global);

  HttpRedirectionModule(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                        std::shared_ptr<ConfigurationPath>& paths);
  // The destructor stops the worker once the record in progress has been
  // answered.
};

class HttpRedirectionModuleImpl : public HandWrittenHandlerCore {
 public:
  HttpRedirectionModuleImpl(std::shared_ptr<Logger> logger,
                            std::shared_ptr<ConfigurationPath> paths, std::weak_ptr<Queue> queue);

  void handleSettingsFetchEvent(Queue::Task& task);
  // Builds the client from the module's settings slice; throws, leaving the
  // current client, for an unknown scheme or a bad host, time-out or proxy.
  void reinitializeRedirectionModule(const Context& settings);
  // Abandons the transfers in progress (their records are answered with
  // the abandoned transfer's error) and waits for the relays' threads.
  ~HttpRedirectionModuleImpl() override;

  // Starts the record's relay; throws, leaving it unanswered, when it holds
  // no answer promise.
  void handleHttpRedirectionEvent(Queue::Task& task);

  // Never set: the module stays for the whole run and follows no gate.
  MissingSettingsNotice missingNotice;

  // The host the settings name and its idle sessions; empty until a host
  // is configured. The pointer is touched only on the worker thread; each
  // relay keeps the one it started with.
  struct Endpoint;
  std::shared_ptr<Endpoint> endpoint;
  bool disableSslVerification = false;

 private:
  const std::shared_ptr<http_server::ThreadCount> relayThreads;
  const std::shared_ptr<vud::utils::CurlCancel> cancel;
};
