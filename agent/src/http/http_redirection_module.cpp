#include "http/http_redirection_module.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "configuration_path.h"
#include "http/counted_threads.h"
#include "logger.h"
#include "queue/queue_base_types.h"
#include "secret_masking.h"
#include "vud/data/context_path.h"
#include "vud/utils/http_session.h"

namespace http_redirection_module {

using Context = vud::data::context::v2::Context;
using HeaderMap = HttpRedirectionModule::HeaderMap;
namespace logging = boost::log::trivial;

constexpr char kClassPrefix[] = "*HttpRedirectionModuleImpl*: ";
constexpr char kNotInitialized[] = "Redirection module was not initialized";
constexpr char kDefaultProxyPort[] = "8080";

vud::data::ContextPath settingsPath() {
  return vud::data::ContextPath() / vud::data::ContextPath::StringEntry("static_configuration") /
         vud::data::ContextPath::StringEntry("platform");
}

std::runtime_error settingsError(const std::string& text) {
  return std::runtime_error(kClassPrefix + text);
}

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// A name or address (IPv6 in brackets), optionally ":" and a port. A port
// that is no number is left out, so the scheme's default applies.
std::string hostAndPort(const std::string& text, const std::string& defaultPort) {
  std::string host = text;
  std::string port;
  const size_t bracket = text.rfind(']');
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!allDigits(port)) port = defaultPort;
  return port.empty() ? host : host + ":" + port;
}

// What a URL's authority may hold here: no path, query, user part, blank or
// control character.
void checkAuthority(const std::string& text, const std::string& what) {
  const bool bad = text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
                     const auto u = static_cast<unsigned char>(c);
                     return u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@';
                   });
  // An authority without its scheme: masked as proxy texts are, which need
  // none.
  if (bad) {
    throw settingsError("Invalid " + what + " '" + secret_masking::maskProxyPassword(text) + "'");
  }
}

std::string textMember(const Context& settings, const std::string& key, const std::string& def) {
  const Context* member = settings.findMember(key);
  if (member == nullptr) return def;
  try {
    return member->get_as<std::string>();
  } catch (const std::exception&) {
    throw settingsError("\"" + key + "\" must be a text");
  }
}

// The client's proxy: "noproxy", "system" or the proxy's URL.
std::string proxyOf(const Context& settings) {
  if (textMember(settings, "no_proxy_for_server", "no") != "no") return "noproxy";
  if (textMember(settings, "use_system_proxy", "yes") == "yes") return "system";
  const Context* member = settings.findMember("proxy");
  std::string proxy;
  try {
    if (member == nullptr) throw std::runtime_error("missing");
    proxy = member->get<std::string>();
  } catch (const std::exception&) {
    throw settingsError(
        "\"proxy\" must be a text naming the proxy when \"use_system_proxy\" is not \"yes\"");
  }
  std::string scheme = "http://";
  const size_t separator = proxy.find("://");
  if (separator != std::string::npos) {
    scheme = proxy.substr(0, separator + 3);
    proxy = proxy.substr(separator + 3);
  }
  checkAuthority(proxy, "proxy");
  return scheme + hostAndPort(proxy, kDefaultProxyPort);
}

// Hop-by-hop fields (those a "Connection" field names too), the framing and
// "Host": each side of the relay sets its own.
void dropHopByHop(HeaderMap& header) {
  static const std::set<std::string, http_server::CaseInsensitiveLess> kFixed = {
      "Host", "Content-Length", "Connection", "Keep-Alive", "Proxy-Authorization",
      "Proxy-Authenticate", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  std::set<std::string, http_server::CaseInsensitiveLess> named;
  auto connection = header.equal_range("Connection");
  for (auto it = connection.first; it != connection.second; ++it) {
    std::string value = it->second;
    size_t begin = 0;
    while (begin <= value.size()) {
      size_t end = value.find(',', begin);
      if (end == std::string::npos) end = value.size();
      std::string token = value.substr(begin, end - begin);
      const size_t first = token.find_first_not_of(" \t");
      const size_t last = token.find_last_not_of(" \t");
      if (first != std::string::npos) named.insert(token.substr(first, last - first + 1));
      begin = end + 1;
    }
  }
  for (auto it = header.begin(); it != header.end();) {
    if (kFixed.count(it->first) != 0 || named.count(it->first) != 0) {
      it = header.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace http_redirection_module

// --- Relays ------------------------------------------------------------------------------

struct HttpRedirectionModuleImpl::Endpoint {
  std::string url;
  std::string proxy;
  uint64_t timeout = 0;
  vud::utils::CurlTlsOptions tls;
  std::shared_ptr<vud::utils::CurlCancel> cancel;

  std::mutex mutex;
  std::vector<std::shared_ptr<vud::utils::CurlSession>> idle;

  std::shared_ptr<vud::utils::CurlSession> makeSession() const {
    std::shared_ptr<vud::utils::CurlSession> session =
        vud::utils::Curl::getCurl().createSession(url, proxy, timeout, tls);
    session->setCancel(cancel);
    session->setAnswerLimit(
        vud::utils::AnswerLimit::refuseAbove(HttpRedirectionModule::kMaxAnswerBytes));
    return session;
  }
  // An idle session, or a new one: a session serves one transfer at a time.
  std::shared_ptr<vud::utils::CurlSession> take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        std::shared_ptr<vud::utils::CurlSession> session = std::move(idle.back());
        idle.pop_back();
        return session;
      }
    }
    return makeSession();
  }
  void giveBack(std::shared_ptr<vud::utils::CurlSession> session) {
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(session));
  }
};

namespace http_redirection_module {

// Sends one record to `endpoint` (none: not initialised) and answers its
// promise. On a relay's thread.
void relay(const Context& record, const HttpRedirectionModule::AnswerPromise& promise,
           const std::shared_ptr<HttpRedirectionModuleImpl::Endpoint>& endpoint,
           const std::shared_ptr<Logger>& logger) {
  Context answer;
  if (!endpoint) {
    answer["error"] = std::string(kNotInitialized);
  } else {
    try {
      HeaderMap header = record.at("header").as<HeaderMap>();
      dropHopByHop(header);
      const std::string method = record.at("method").get<std::string>();
      const std::string path = record.at("path").get<std::string>();
      const std::string content = record.at("content").get<std::string>();
      vud::utils::CurlSession::Headers fields;
      fields.reserve(header.size());
      for (const auto& [name, value] : header) fields.emplace_back(name, value);
      std::shared_ptr<vud::utils::CurlSession> session = endpoint->take();
      vud::utils::CurlExchange exchange = session->exchange(method, path, content, fields);
      endpoint->giveBack(std::move(session));
      // The fields of the host's own connection stay with it; the body
      // arrives decoded, so its framing goes too.
      HeaderMap received;
      for (auto& [name, value] : exchange.headers) {
        received.emplace(std::move(name), std::move(value));
      }
      dropHopByHop(received);
      answer["content"] = std::move(exchange.content);
      answer["status_code"] = std::move(exchange.statusLine);
      answer["header"] = std::move(received);
    } catch (const std::exception& e) {
      const std::string text = kClassPrefix + secret_masking::maskPasswords(e.what());
      answer = Context();
      answer["error"] = text;
      // A transfer abandoned because the module goes is no fault.
      if (logger) {
        logger->log(text, endpoint->cancel->cancelled() ? logging::info : logging::error);
      }
    }
  }
  try {
    promise->set_value(std::move(answer));
  } catch (const std::future_error&) {
    // The requester gave up and answered the promise itself.
  }
}

}  // namespace http_redirection_module

// --- Front ----------------------------------------------------------------------------

uint64_t HttpRedirectionModule::timeoutSeconds(const Context& platform) {
  const Context* member = platform.isObject() ? platform.findMember("timeout") : nullptr;
  if (member == nullptr) return kDefaultTimeoutSeconds;
  double seconds = 0;
  try {
    seconds = member->get_as<double>();
  } catch (const std::exception&) {
    seconds = 0;
  }
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw http_redirection_module::settingsError("\"timeout\" must be a positive number of seconds");
  }
  return static_cast<uint64_t>(
      std::ceil(std::min(seconds, static_cast<double>(vud::utils::CurlSession::kMaxTimeoutSeconds))));
}

uint32_t HttpRedirectionModule::answerWaitMs(const Context& global) {
  uint64_t seconds = kDefaultTimeoutSeconds;
  try {
    const vud::data::ContextPath path = http_redirection_module::settingsPath();
    if (path.exists(global)) seconds = timeoutSeconds(path[global]);
  } catch (const std::exception&) {
    seconds = kDefaultTimeoutSeconds;
  }
  const uint64_t ms = (std::max<uint64_t>(seconds, 1) + kAnswerMarginSeconds) * 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, Queue::WAIT_WITHOUT_LIMIT - 1));
}

HttpRedirectionModule::HttpRedirectionModule(std::weak_ptr<Queue> queue,
                                             std::shared_ptr<Logger>& logger,
                                             std::shared_ptr<ConfigurationPath>& paths)
    : HandWrittenHandlerFront(queue, "HttpRedirectionModule", "HttpRedirectionModule", logger,
                              std::make_shared<HttpRedirectionModuleImpl>(logger, paths, queue)) {}

// --- Implementation ---------------------------------------------------------------------

HttpRedirectionModuleImpl::HttpRedirectionModuleImpl(std::shared_ptr<Logger> logger,
                                                     std::shared_ptr<ConfigurationPath> paths,
                                                     std::weak_ptr<Queue> queue)
    : HandWrittenHandlerCore("HttpRedirectionModuleImpl",
                             {QueueBaseTypes::SystemTypes::HTTP_REDIRECTION_EVENT,
                              QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT},
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(http_redirection_module::settingsPath())),
      relayThreads(std::make_shared<http_server::ThreadCount>()),
      cancel(std::make_shared<vud::utils::CurlCancel>()) {
  namespace logging = boost::log::trivial;
  // A failed task is logged and the loop goes on: the record stays
  // unanswered only when it cannot be read at all.
  auto guarded = [this](void (HttpRedirectionModuleImpl::*handler)(Queue::Task&),
                        logging::severity_level severity) {
    return [this, handler, severity](std::shared_ptr<Queue>&, Queue::Task& task) {
      try {
        (this->*handler)(task);
      } catch (const std::exception& e) {
        log(std::string("task handling error: ") + e.what(), severity);
      }
    };
  };
  taskHandlers[QueueBaseTypes::SystemTypes::HTTP_REDIRECTION_EVENT] =
      guarded(&HttpRedirectionModuleImpl::handleHttpRedirectionEvent, logging::debug);
  // Settings a user got wrong must show in the log.
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      guarded(&HttpRedirectionModuleImpl::handleSettingsFetchEvent, logging::warning);
}

HttpRedirectionModuleImpl::~HttpRedirectionModuleImpl() {
  cancel->cancel();
  std::unique_lock<std::mutex> lock(relayThreads->mutex);
  relayThreads->waitForNone(lock);
}

void HttpRedirectionModuleImpl::handleSettingsFetchEvent(Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task, false);
  if (result.skip) return;
  if (missingNotice.firstMiss(result.missing)) {
    log("\"static_configuration\"/\"platform\" is missing from the settings: /redirect has no "
        "host to relay to",
        boost::log::trivial::warning);
  }
  reinitializeRedirectionModule(result.slicedSettings);
}

void HttpRedirectionModuleImpl::reinitializeRedirectionModule(const Context& settings) {
  using namespace http_redirection_module;
  const std::string host = textMember(settings, "host", "");
  const size_t separator = host.find("://");
  if (separator == std::string::npos) return;

  const std::string scheme = host.substr(0, separator);
  std::string authority = host.substr(separator + 3);
  authority = authority.substr(0, authority.find("://"));
  if (scheme != "http" && scheme != "https") {
    throw std::runtime_error(kClassPrefix + std::string("Unknown host protocol ") +
                             secret_masking::maskPasswords(host));
  }
  checkAuthority(authority, "host");
  const bool https = scheme == "https";

  // Everything is read before anything changes: a bad value keeps the
  // current client.
  const Context* disable = settings.findMember("disable_ssl_verification");
  const bool skipVerification = disable != nullptr && disable->get_as<bool>();
  vud::utils::CurlTlsOptions tls;
  tls.skipVerification = https && skipVerification;
  tls.caFile = textMember(settings, "ca_file", "");
  if (!tls.caFile.empty() && configurationPath &&
      std::filesystem::path(tls.caFile).is_relative()) {
    tls.caFile = (std::filesystem::path(configurationPath->configDir) / tls.caFile).string();
  }
  const uint64_t timeout = HttpRedirectionModule::timeoutSeconds(settings);
  const std::string proxy = proxyOf(settings);
  const std::string url = scheme + "://" + hostAndPort(authority, https ? "443" : "80");

  auto next = std::make_shared<Endpoint>();
  next->url = url;
  next->proxy = proxy;
  next->timeout = timeout;
  next->tls = tls;
  next->cancel = cancel;
  // The first session is made here: settings it refuses keep the current
  // host.
  next->idle.push_back(next->makeSession());
  endpoint = std::move(next);
  disableSslVerification = skipVerification;
  if (tls.skipVerification) {
    log("TLS verification of the platform host " + url +
            " is off (\"disable_ssl_verification\" is true)",
        logging::warning);
  }
  log("platform host " + url + ", time-out " + std::to_string(timeout) + " s, proxy " +
          (proxy == "noproxy" || proxy == "system" ? proxy : std::string("given")),
      logging::debug);
}

void HttpRedirectionModuleImpl::handleHttpRedirectionEvent(Queue::Task& task) {
  const Context& record = task.at("redirection_data");
  HttpRedirectionModule::AnswerPromise promise =
      record.at("response").as<HttpRedirectionModule::AnswerPromise>();
  {
    std::lock_guard<std::mutex> lock(relayThreads->mutex);
    ++relayThreads->running;
  }
  http_server::runCounted(relayThreads, [record, promise, current = endpoint, logger = logger] {
    http_redirection_module::relay(record, promise, current, logger);
  });
}
