// HTTP client over libcurl: one POST request per session, the answer handed
// back as a value.
//
//   auto session = Curl::getCurl().createSession(url, "noproxy", 30);
//   CurlResponse answer =
//       session->post(body.data(), body.size(), {{"Content-Type", "application/json"}});
//
// A transfer that fails throws nothing: the response's status code is then the
// libcurl result code (below 94) and its content the error text followed by
// one zero byte. HTTP statuses (100 and up) come back with their body.
//
// Safety: peers are verified against the system CA store (or a CA file of the
// endpoint); only http and https are spoken, for the request and for
// redirects; redirects are followed here, at most kMaxRedirects, never from
// https to http, and caller headers other than "Content-Type" do not travel
// to another origin.
//
// A relay uses exchange() instead: any method, the answer as the peer sent
// it (reason phrase and repeated header fields included), no redirect
// followed, and a failed transfer thrown.
//
// Every answer's body is held to the session's AnswerLimit (answer_limit.h):
// an answer read only for its status is dropped as it arrives past the bytes
// it keeps, and one that is parsed is refused past its bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vud/utils/answer_limit.h"

namespace vud::utils {

class CurlSession;

// TLS settings of one endpoint.
struct CurlTlsOptions {
  // PEM file of the certificate authorities that sign the endpoint's
  // certificate; empty for the system store.
  std::string caFile;
  // Turns off peer and host name verification. Off by default; every session
  // made with it writes a warning to standard error.
  bool skipVerification = false;
};

// Abandons the transfers of the sessions that share it, from another thread:
// a transfer in progress ends at once with CURLE_ABORTED_BY_CALLBACK (a
// transport failure, below 94), and so does every later one without
// connecting. For an owner that stops and must not wait for a peer.
// Any thread.
class CurlCancel {
 public:
  // The error text of an abandoned transfer.
  static constexpr const char* kAbandoned = "transfer abandoned: the sender stops";

  // Final: there is no way back.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class CurlSession;
  // The multi handles (CURLM*) of the transfers in progress, woken by
  // cancel().
  void attach(void* multi);
  void detach(void* multi);

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::set<void*> transfers_;
};

// The cause of a failed transfer when it lies in the peer's address, in
// words that name the URL's host: the URL is malformed, the name did not
// resolve, its lookup timed out. Empty for any other failure. `code`: the
// libcurl result; `detail`: libcurl's error text for it.
std::string addressFailure(int code, std::string_view detail, const std::string& url);

// The process-wide libcurl initialisation and the factory of sessions.
// One instance, made on first use and destroyed at process exit; any thread.
class Curl {
 public:
  static Curl& getCurl();

  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  ~Curl();

  // `proxy`: "noproxy" (no proxy, whatever the environment says), "system"
  // (the proxy variables of the environment) or a proxy URL. `timeout` in
  // seconds bounds connecting and the whole exchange; it is kept within
  // [kMinTimeoutSeconds, kMaxTimeoutSeconds].
  std::shared_ptr<CurlSession> createSession(const std::string& url, const std::string& proxy,
                                             uint64_t timeout,
                                             const CurlTlsOptions& tls = {}) const;

 private:
  Curl();
};

// An answer: status code, response headers and the body as a stream that
// lives in memory or, above kMemoryLimit bytes, in a temporary file that is
// removed with the response. Move-only; belongs to the thread that made it.
// A body cut at its session's AnswerLimit holds only its first bytes.
class CurlResponse {
 public:
  using Deleter = std::function<void(std::iostream*)>;
  using Content = std::unique_ptr<std::iostream, Deleter>;

  // Largest body kept in memory, in bytes.
  static constexpr uint64_t kMemoryLimit = 1024 * 1024;

  // A memory stream for `expectedSize` up to kMemoryLimit, else a stream over
  // a new temporary file (created exclusively, mode 0600). Throws
  // std::runtime_error when the file cannot be made.
  static Content createStream(uint64_t expectedSize);

  CurlResponse(uint32_t statusCode, std::map<std::string, std::string> headers, Content content,
               bool cut = false);
  CurlResponse(CurlResponse&&) = default;
  CurlResponse& operator=(CurlResponse&&) = default;
  ~CurlResponse();

  // The final answer's HTTP status, or the libcurl result code of a failed
  // transfer.
  uint32_t getStatusCode() const;
  // "Content-Length" (exact name) as a decimal number, 0 when absent; throws
  // what std::stoull throws for a value that is not one.
  uint64_t getContentLength() const;
  // The body, read position at its start.
  std::iostream& getContent() const;

  // Header names as received, of every answer of the exchange (redirects
  // included); a repeated name keeps its last value.
  const std::map<std::string, std::string>& getHeaders() const;
  // Path of the temporary file that holds the body; empty when in memory.
  std::string getContentFile() const;
  // The answer had more body than its limit keeps: the content is its start.
  bool isCut() const { return cut_; }

 private:
  uint32_t statusCode_;
  std::map<std::string, std::string> headers_;
  Content content_;
  bool cut_;
};

// One answer of exchange(), as the peer sent it.
struct CurlExchange {
  uint32_t statusCode = 0;
  // The status line after the HTTP version: "404 Not Found".
  std::string statusLine;
  // In order, names as received, repeated names kept. A chunked body arrives
  // decoded, but its "Transfer-Encoding" field is here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content;
  // More body came than the session's AnswerLimit keeps.
  bool cut = false;
};

// One libcurl easy handle with the options of one endpoint, able to send a
// request. Made by Curl::createSession and owned through std::shared_ptr; used
// by one thread at a time. A session may send again: each post sets its own
// body and starts from the endpoint's URL.
class CurlSession {
 public:
  using Headers = std::vector<std::tuple<std::string, std::string>>;
  using Part = std::tuple<std::string, std::tuple<const void*, uint64_t>>;
  using Parts = std::vector<Part>;

  static constexpr uint64_t kMinTimeoutSeconds = 1;
  // libcurl refuses time-outs whose milliseconds do not fit an int.
  static constexpr uint64_t kMaxTimeoutSeconds = 2147483;
  static constexpr int kMaxRedirects = 5;

  CurlSession(const std::string& url, const std::string& proxy, uint64_t timeout,
              const CurlTlsOptions& tls = {});
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;
  ~CurlSession();

  // Raw body; not copied: `data` must stay valid until the call returns.
  CurlResponse post(const void* data, uint64_t size, const Headers& headers) const;
  // Multipart form, one part per entry in order; the bytes are copied.
  CurlResponse post(const Parts& parts, const Headers& headers) const;
  // Sends with the body options set so far (none: a GET).
  CurlResponse send(const Headers& headers) const;

  // Transfers from now on end when `cancel` is cancelled (text
  // CurlCancel::kAbandoned). Before a request is made.
  void setCancel(std::shared_ptr<CurlCancel> cancel) { cancel_ = std::move(cancel); }
  // What later answers' bodies are held to (AnswerLimit() until set). A
  // refused answer fails as a transfer with CURLE_FILESIZE_EXCEEDED and the
  // limit's refusal() as its text; one cut short on purpose is an answer.
  void setAnswerLimit(AnswerLimit limit) { answerLimit_ = limit; }

  // Sends `method` over HTTP/1.1 to the session's URL followed by `target`
  // (a path, with its query, beginning with "/"; sent as it is), with `body`
  // and exactly the caller's header fields besides Host and the framing:
  // libcurl's own Accept, Content-Type and Expect fields are left out unless
  // the caller gives them. A GET, HEAD, DELETE or OPTIONS with an empty body
  // carries none. Redirects come back as they are. Throws std::runtime_error
  // with libcurl's text when the transfer fails or times out, and for a
  // method or target with characters a request line cannot hold.
  CurlExchange exchange(const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers) const;

  // libcurl's header and body callbacks; `receiver` is the exchange's state.
  static size_t readHeaders(char* buffer, size_t size, size_t count, void* receiver);
  static size_t writeFunction(char* buffer, size_t size, size_t count, void* receiver);
  // The same two for exchange().
  static size_t readExchangeHeaders(char* buffer, size_t size, size_t count, void* receiver);
  static size_t writeExchange(char* buffer, size_t size, size_t count, void* receiver);

 private:
  // curl_easy_perform, or with a cancel a loop of its own that the cancel
  // can wake.
  int perform() const;

  void* handle_;  // CURL*, kept opaque so that curl's header stays private
  std::unique_ptr<char[]> errorBuffer_;
  std::string url_;
  uint64_t timeout_;
  std::shared_ptr<CurlCancel> cancel_;
  AnswerLimit answerLimit_;
};

}  // namespace vud::utils
