#include "vud/utils/http_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "vud/utils/ascii_case.h"
#include "vud/utils/rassert.h"

namespace vud::utils {
namespace http_session_internal {

constexpr char kAllowedProtocols[] = "http,https";
constexpr char kTempFileError[] = "Unable to open temporary file to receive server response.";
constexpr int kTempFileAttempts = 16;

// A body too large for memory, in a temporary file that this stream owns.
// The buffer works on the descriptor that created the file exclusively, so the
// file is never opened again by name.
class TempFileStream : public std::iostream {
 public:
  TempFileStream(int fd, std::string path)
      : std::iostream(nullptr),
        buffer_(fd, std::ios::in | std::ios::out | std::ios::binary),
        path_(std::move(path)) {
    rdbuf(&buffer_);
  }
  const std::string& path() const { return path_; }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer_;  // closes the descriptor
  std::string path_;
};

// Same form as the names other temporary files of the system get.
std::string randomTempName() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "%%%%-%%%%-%%%%-%%%%";
  for (char& c : name) {
    if (c == '%') c = kDigits[generator() % 16];
  }
  return name;
}

CurlResponse::Content makeTempFileStream() {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  _rassert(!error, kTempFileError);
  int fd = -1;
  std::string path;
  for (int attempt = 0; attempt < kTempFileAttempts && fd < 0; ++attempt) {
    path = (dir / randomTempName()).string();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  _rassert(fd >= 0, kTempFileError);
  TempFileStream* stream = nullptr;
  try {
    stream = new TempFileStream(fd, path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  return CurlResponse::Content(stream, [](std::iostream* s) {
    std::error_code ignored;
    std::filesystem::remove(static_cast<TempFileStream*>(s)->path(), ignored);
    delete s;
  });
}

bool inMemory(const CurlResponse::Content& content) {
  return dynamic_cast<TempFileStream*>(content.get()) == nullptr;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

// What both libcurl callbacks fill during one exchange.
struct Receiver {
  explicit Receiver(AnswerLimit limit) : meter(limit) {}

  std::map<std::string, std::string> headers;
  CurlResponse::Content content;
  // Of the answer in progress: its body as measured against the limit, and
  // the bytes stored.
  AnswerMeter meter;
  uint64_t written = 0;
  // Text of a failure inside a callback; the callback then stops the transfer.
  std::string error;

  void startAnswer() {
    content.reset();
    meter.restart();
    written = 0;
  }
};

// Moves a memory body that outgrew the limit into a temporary file.
void spillToFile(Receiver& receiver) {
  CurlResponse::Content file = makeTempFileStream();
  if (receiver.written > 0) {
    receiver.content->seekg(0);
    *file << receiver.content->rdbuf();
    _rassert(static_cast<bool>(*file), kTempFileError);
  }
  receiver.content = std::move(file);
}

// `value` must have the type that libcurl reads for `option`: long,
// curl_off_t, a pointer or a callback.
template <typename T>
void setOption(CURL* curl, CURLoption option, T value) {
  _rassert(curl_easy_setopt(curl, option, value) == CURLE_OK, "Unable to set curl option.");
}

// Scheme, host and port of a URL; empty scheme when it does not parse.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool sameAs(const Origin& other) const {
    return equalsNoCase(scheme, other.scheme) && equalsNoCase(host, other.host) &&
           port == other.port;
  }
  bool isHttp() const { return equalsNoCase(scheme, "http") || equalsNoCase(scheme, "https"); }
};

Origin originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  Origin origin;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return origin;
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  origin.host = part(CURLUPART_HOST, 0);
  origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.scheme = part(CURLUPART_SCHEME, 0);
  return origin;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Caller headers as a libcurl list; with `bodyOnly`, only the ones that
// describe the body, which may travel to another origin.
Slist headerList(const CurlSession::Headers& headers, bool bodyOnly) {
  Slist list;
  for (const auto& [name, value] : headers) {
    if (bodyOnly && !equalsNoCase(name, "Content-Type")) continue;
    // Values come from settings: a line break would smuggle in headers of its own.
    _rassert(name.find_first_of("\r\n") == std::string::npos &&
                 value.find_first_of("\r\n") == std::string::npos,
             "HTTP header with a line break refused.");
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    _rassert(grown != nullptr, "Unable to alloc HTTP header string.");
    list.release();
    list.reset(grown);
  }
  return list;
}

// A request line holds these only: a token for the method, and a target
// of visible characters beginning with "/".
bool isTokenChar(char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         kMarks.find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool isTarget(std::string_view text) {
  return !text.empty() && text.front() == '/' &&
         std::all_of(text.begin(), text.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u > 0x20 && u != 0x7f;
         });
}

void appendLine(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  _rassert(grown != nullptr, "Unable to alloc HTTP header string.");
  list.release();
  list.reset(grown);
}

// The caller's fields, and the removal of the ones libcurl would add of its
// own: a relay sends what its client sent.
Slist exchangeHeaderList(const CurlSession::Headers& headers) {
  Slist list;
  auto given = [&headers](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& field) { return equalsNoCase(std::get<0>(field), name); });
  };
  for (const auto& [name, value] : headers) {
    _rassert(isToken(name) && value.find_first_of("\r\n") == std::string::npos &&
                 value.find('\0') == std::string::npos,
             "HTTP header refused: '" + name + "'");
    // "Name;" is libcurl's form of a field with an empty value; "Name:"
    // would remove the field.
    appendLine(list, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (!given(own)) appendLine(list, std::string(own) + ":");
  }
  return list;
}

// What the two exchange callbacks fill.
struct ExchangeReceiver {
  explicit ExchangeReceiver(AnswerLimit limit) : meter(limit) {}

  CurlExchange answer;
  // The body as it arrives, apart from the allocator: an answer refused
  // late in a long body gives its memory back to the system.
  AnswerBody body;
  AnswerMeter meter;
  std::string error;
};

// The announced length of a "Content-Length" value; an unreadable one counts
// as unknown (0).
uint64_t announcedLength(std::string_view value) {
  const std::string digits(value);
  char* stop = nullptr;
  errno = 0;
  const unsigned long long length = std::strtoull(digits.c_str(), &stop, 10);
  const bool ok = !digits.empty() && errno == 0 && stop != digits.c_str() &&
                  digits.find('-') == std::string::npos;
  return ok ? length : 0;
}

CurlResponse failedResponse(uint32_t code, const std::string& text) {
  CurlResponse::Content content = CurlResponse::createStream(text.size() + 1);
  content->write(text.data(), static_cast<std::streamsize>(text.size()));
  content->put('\0');
  return CurlResponse(code, {}, std::move(content));
}

uint64_t clampTimeout(uint64_t seconds) {
  return std::clamp(seconds, CurlSession::kMinTimeoutSeconds, CurlSession::kMaxTimeoutSeconds);
}

// Runs a libcurl callback's body, which must not let an exception out: a
// failure is kept in `error` and answered with 0 (any count but the one
// given makes libcurl stop the transfer).
template <typename Body>
size_t guarded(std::string& error, const char* unknown, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = unknown;
  }
  return 0;
}

}  // namespace http_session_internal

namespace hsi = http_session_internal;

// ---------------------------------------------------------------- Curl

Curl& Curl::getCurl() {
  static Curl curl;
  return curl;
}

Curl::Curl() { _rassert(curl_global_init(CURL_GLOBAL_ALL) == 0, "Unable to init libcurl."); }

Curl::~Curl() { curl_global_cleanup(); }

std::shared_ptr<CurlSession> Curl::createSession(const std::string& url, const std::string& proxy,
                                                 uint64_t timeout,
                                                 const CurlTlsOptions& tls) const {
  return std::make_shared<CurlSession>(url, proxy, timeout, tls);
}

// ---------------------------------------------------------------- CurlResponse

CurlResponse::Content CurlResponse::createStream(uint64_t expectedSize) {
  if (expectedSize > kMemoryLimit) return hsi::makeTempFileStream();
  return Content(new std::stringstream(std::ios::in | std::ios::out | std::ios::binary),
                 [](std::iostream* s) { delete s; });
}

CurlResponse::CurlResponse(uint32_t statusCode, std::map<std::string, std::string> headers,
                           Content content, bool cut)
    : statusCode_(statusCode),
      headers_(std::move(headers)),
      content_(std::move(content)),
      cut_(cut) {}

CurlResponse::~CurlResponse() = default;

uint32_t CurlResponse::getStatusCode() const { return statusCode_; }

uint64_t CurlResponse::getContentLength() const {
  const auto found = headers_.find("Content-Length");
  if (found == headers_.end()) return 0;
  return std::stoull(found->second, nullptr, 10);
}

std::iostream& CurlResponse::getContent() const {
  content_->clear();
  content_->seekg(0);
  return *content_;
}

const std::map<std::string, std::string>& CurlResponse::getHeaders() const { return headers_; }

std::string CurlResponse::getContentFile() const {
  const auto* file = dynamic_cast<const hsi::TempFileStream*>(content_.get());
  return file ? file->path() : std::string();
}

std::string addressFailure(int code, std::string_view detail, const std::string& url) {
  const std::string host = hsi::originOf(url).host;
  const std::string named = host.empty() ? std::string("of the host") : "'" + host + "'";
  const std::string told = detail.empty() ? std::string() : " (" + std::string(detail) + ")";
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "the URL is malformed" + told;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the name " + named + " did not resolve" + told;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's name did not resolve" + told;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl's own words are all that tells a lookup's time-out apart.
      if (detail.rfind("Resolving timed out", 0) == 0) {
        return "the lookup of the name " + named + " timed out: the name server did not answer" +
               told;
      }
      return std::string();
    default:
      return std::string();
  }
}

// ---------------------------------------------------------------- CurlCancel

void CurlCancel::cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  for (void* multi : transfers_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void CurlCancel::attach(void* multi) {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.insert(multi);
}

void CurlCancel::detach(void* multi) {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.erase(multi);
}

// ---------------------------------------------------------------- CurlSession

CurlSession::CurlSession(const std::string& url, const std::string& proxy, uint64_t timeout,
                         const CurlTlsOptions& tls)
    : handle_(nullptr),
      errorBuffer_(new char[CURL_ERROR_SIZE]()),
      url_(url),
      timeout_(hsi::clampTimeout(timeout)) {
  Curl::getCurl();
  CURL* curl = curl_easy_init();
  handle_ = curl;
  _rassert(curl != nullptr, "Unable to create curl session.");
  try {
    const long seconds = static_cast<long>(timeout_);
    hsi::setOption(curl, CURLOPT_URL, url_.c_str());
    // Redirects are followed by send(), which checks each hop.
    hsi::setOption(curl, CURLOPT_FOLLOWLOCATION, 0L);
    hsi::setOption(curl, CURLOPT_VERBOSE, 0L);
    hsi::setOption(curl, CURLOPT_FAILONERROR, 0L);
    hsi::setOption(curl, CURLOPT_NOSIGNAL, 1L);
    hsi::setOption(curl, CURLOPT_ERRORBUFFER, errorBuffer_.get());
    // A transfer ended during its name lookup leaves the resolver's thread
    // to finish on its own instead of waiting for the name server.
    hsi::setOption(curl, CURLOPT_QUICK_EXIT, 1L);
    hsi::setOption(curl, CURLOPT_CONNECTTIMEOUT, seconds);
    hsi::setOption(curl, CURLOPT_TIMEOUT, seconds);
    // The URL comes from settings: never read files or speak other protocols.
    hsi::setOption(curl, CURLOPT_PROTOCOLS_STR, hsi::kAllowedProtocols);
    hsi::setOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, hsi::kAllowedProtocols);
    hsi::setOption(curl, CURLOPT_SSL_VERIFYPEER, tls.skipVerification ? 0L : 1L);
    hsi::setOption(curl, CURLOPT_SSL_VERIFYHOST, tls.skipVerification ? 0L : 2L);
    hsi::setOption(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
    if (!tls.caFile.empty()) hsi::setOption(curl, CURLOPT_CAINFO, tls.caFile.c_str());
    // Caller headers (the token among them) never go to a proxy.
    hsi::setOption(curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    if (proxy == "noproxy") {
      hsi::setOption(curl, CURLOPT_NOPROXY, "*");
    } else if (proxy != "system") {
      hsi::setOption(curl, CURLOPT_PROXY, proxy.c_str());
    }
  } catch (...) {
    curl_easy_cleanup(curl);
    throw;
  }
  if (tls.skipVerification) {
    std::cerr << "*CurlSession* WARNING: TLS peer and host name verification are off for host '"
              << hsi::originOf(url_).host << "'\n";
  }
}

CurlSession::~CurlSession() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

int CurlSession::perform() const {
  CURL* curl = static_cast<CURL*>(handle_);
  if (!cancel_) return curl_easy_perform(curl);
  const auto abandoned = [this] {
    std::snprintf(errorBuffer_.get(), CURL_ERROR_SIZE, "%s", CurlCancel::kAbandoned);
    return CURLE_ABORTED_BY_CALLBACK;
  };
  if (cancel_->cancelled()) return abandoned();

  // What curl_easy_perform does, with a wait that cancel() can end: one
  // transfer on a multi handle of its own.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  cancel_->attach(multi.get());
  struct Detach {
    CurlCancel& cancel;
    CURLM* multi;
    CURL* curl;
    ~Detach() {
      cancel.detach(multi);
      curl_multi_remove_handle(multi, curl);
    }
  } detach{*cancel_, multi.get(), curl};

  constexpr int kLongestPollMs = 1000;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_RECV_ERROR;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    if (cancel_->cancelled()) return abandoned();
    if (curl_multi_poll(multi.get(), nullptr, 0, kLongestPollMs, nullptr) != CURLM_OK) {
      return CURLE_RECV_ERROR;
    }
  }
}

CurlResponse CurlSession::post(const void* data, uint64_t size, const Headers& headers) const {
  _rassert(data != nullptr || size == 0, "Unable to post a missing body.");
  // Never a null body: libcurl documents that as "take the body from the read
  // callback", which reads standard input by default.
  static const char kEmpty[] = "";
  CURL* curl = static_cast<CURL*>(handle_);
  hsi::setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  hsi::setOption(curl, CURLOPT_POSTFIELDS, data ? data : kEmpty);
  struct Reset {
    CURL* curl;
    // Back to a GET, so that nothing points to the caller's buffer.
    ~Reset() { curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); }
  } reset{curl};
  return send(headers);
}

CurlResponse CurlSession::post(const Parts& parts, const Headers& headers) const {
  CURL* curl = static_cast<CURL*>(handle_);
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl), &curl_mime_free);
  _rassert(form != nullptr, "Unable to create curl form.");
  for (const auto& [name, data] : parts) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    _rassert(part != nullptr && curl_mime_name(part, name.c_str()) == CURLE_OK &&
                 curl_mime_data(part, static_cast<const char*>(std::get<0>(data)),
                                static_cast<size_t>(std::get<1>(data))) == CURLE_OK,
             "Unable to create curl form.");
  }
  hsi::setOption(curl, CURLOPT_MIMEPOST, form.get());
  struct Reset {
    CURL* curl;
    // The form is freed after this; the handle must not point to it.
    ~Reset() {
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
  } reset{curl};
  return send(headers);
}

CurlResponse CurlSession::send(const Headers& headers) const {
  CURL* curl = static_cast<CURL*>(handle_);
  const hsi::Slist ownHeaders = hsi::headerList(headers, false);
  const hsi::Slist foreignHeaders = hsi::headerList(headers, true);
  struct Reset {
    CURL* curl;
    // The lists are freed after this.
    ~Reset() { curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)); }
  } reset{curl};

  hsi::Receiver receiver(answerLimit_);
  hsi::setOption(curl, CURLOPT_HEADERFUNCTION, &CurlSession::readHeaders);
  hsi::setOption(curl, CURLOPT_HEADERDATA, &receiver);
  hsi::setOption(curl, CURLOPT_WRITEFUNCTION, &CurlSession::writeFunction);
  hsi::setOption(curl, CURLOPT_WRITEDATA, &receiver);
  hsi::setOption(curl, CURLOPT_URL, url_.c_str());

  const hsi::Origin endpoint = hsi::originOf(url_);
  hsi::Origin current = endpoint;
  std::string currentUrl = url_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int64_t>(timeout_));
  for (int redirects = 0;; ++redirects) {
    // The caller's headers go to the endpoint's origin only.
    const bool own = current.sameAs(endpoint);
    curl_slist* list = own ? ownHeaders.get() : foreignHeaders.get();
    hsi::setOption(curl, CURLOPT_HTTPHEADER, list);
    // Redirects share one time budget.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    hsi::setOption(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));

    receiver.startAnswer();
    receiver.error.clear();
    errorBuffer_[0] = '\0';
    const auto result = static_cast<CURLcode>(perform());
    // An unused answer read far enough was ended here on purpose: it stands.
    const bool ended = result == CURLE_WRITE_ERROR && receiver.meter.ended();
    if (result != CURLE_OK && !ended) {
      if (receiver.meter.refused()) {
        return hsi::failedResponse(CURLE_FILESIZE_EXCEEDED, answerLimit_.refusal());
      }
      std::string text = receiver.error;
      if (text.empty()) text = addressFailure(result, errorBuffer_.get(), currentUrl);
      if (text.empty()) text = errorBuffer_.get();
      if (text.empty()) text = curl_easy_strerror(result);
      return hsi::failedResponse(static_cast<uint32_t>(result), text);
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl knows the next hop only of an answer read to its end.
    if (!ended) curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {
      if (!receiver.content) receiver.content = CurlResponse::createStream(0);
      return CurlResponse(static_cast<uint32_t>(status), std::move(receiver.headers),
                          std::move(receiver.content), receiver.meter.cut());
    }

    if (redirects == kMaxRedirects) {
      return hsi::failedResponse(
          CURLE_TOO_MANY_REDIRECTS,
          "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    const std::string next = location;
    const hsi::Origin target = hsi::originOf(next);
    if (!target.isHttp()) {
      return hsi::failedResponse(CURLE_UNSUPPORTED_PROTOCOL,
                                 "Redirect to a URL that is not http or https refused.");
    }
    if (hsi::equalsNoCase(current.scheme, "https") && !hsi::equalsNoCase(target.scheme, "https")) {
      return hsi::failedResponse(CURLE_UNSUPPORTED_PROTOCOL,
                                 "Redirect from https to http refused.");
    }
    // As browsers do: these answers turn a POST into a GET without body.
    if (status == 301 || status == 302 || status == 303) {
      hsi::setOption(curl, CURLOPT_HTTPGET, 1L);
    }
    hsi::setOption(curl, CURLOPT_URL, next.c_str());
    current = target;
    currentUrl = next;
  }
}

size_t CurlSession::readHeaders(char* buffer, size_t size, size_t count, void* receiver) {
  auto& r = *static_cast<hsi::Receiver*>(receiver);
  const size_t bytes = size * count;
  return hsi::guarded(
      r.error, "Unknown failure while reading the server response headers.", [&]() -> size_t {
        const std::string_view line(buffer, bytes);
        if (line.compare(0, 5, "HTTP/") == 0) {
          // A status line: a new answer (an interim one, or the next hop) begins.
          r.meter.restart();
          return bytes;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bytes;
        const std::string_view name = line.substr(0, colon);
        size_t begin = line.find_first_not_of(' ', colon + 1);
        if (begin == std::string_view::npos) begin = line.size();
        size_t end = line.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view value = line.substr(begin, end - begin);
        r.headers[std::string(name)] = std::string(value);
        if (hsi::equalsNoCase(name, "Content-Length")) {
          // An unreadable length counts as unknown: the body then starts in memory
          // and moves to a file if it grows too large.
          r.meter.announce(hsi::announcedLength(value));
          // Refused before a byte of its body is read.
          if (r.meter.refused()) return 0;
        }
        return bytes;
      });
}

size_t CurlSession::writeFunction(char* buffer, size_t size, size_t count, void* receiver) {
  auto& r = *static_cast<hsi::Receiver*>(receiver);
  const size_t bytes = size * count;
  return hsi::guarded(
      r.error, "Unknown failure while receiving the server response.", [&]() -> size_t {
        if (!r.content) r.content = CurlResponse::createStream(r.meter.expectedStore());
        const size_t store = r.meter.take(bytes);
        if (store > 0) {
          if (r.written + store > CurlResponse::kMemoryLimit && hsi::inMemory(r.content)) {
            hsi::spillToFile(r);
          }
          r.content->write(buffer, static_cast<std::streamsize>(store));
          if (!*r.content) {
            r.error = "Unable to store the server response.";
            return 0;
          }
          r.written += store;
        }
        return r.meter.stop() ? 0 : bytes;
      });
}

CurlExchange CurlSession::exchange(const std::string& method, const std::string& target,
                                   const std::string& body, const Headers& headers) const {
  _rassert(hsi::isToken(method), "HTTP method refused: '" + method + "'");
  _rassert(hsi::isTarget(target), "HTTP request target refused: '" + target + "'");
  CURL* curl = static_cast<CURL*>(handle_);
  const hsi::Slist list = hsi::exchangeHeaderList(headers);
  struct Reset {
    CURL* curl;
    const std::string& url;
    // Back to the state send() and post() expect: a GET of the endpoint's
    // URL, no list or body of this call left behind.
    ~Reset() {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 0L);
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_NONE));
      curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    }
  } reset{curl, url_};

  std::string url = url_;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += target;
  hsi::setOption(curl, CURLOPT_URL, url.c_str());
  hsi::setOption(curl, CURLOPT_PATH_AS_IS, 1L);
  hsi::setOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A proxy's answer to CONNECT is no part of the host's answer.
  hsi::setOption(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  hsi::setOption(curl, CURLOPT_HTTPHEADER, list.get());
  hsi::setOption(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ * 1000));
  const bool bodyless = body.empty() && (method == "GET" || method == "HEAD" ||
                                         method == "DELETE" || method == "OPTIONS");
  if (method == "HEAD") {
    hsi::setOption(curl, CURLOPT_NOBODY, 1L);
  } else if (bodyless) {
    hsi::setOption(curl, CURLOPT_HTTPGET, 1L);
  } else {
    hsi::setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    hsi::setOption(curl, CURLOPT_POSTFIELDS, body.data());
  }
  hsi::setOption(curl, CURLOPT_CUSTOMREQUEST, method.c_str());

  hsi::ExchangeReceiver receiver(answerLimit_);
  hsi::setOption(curl, CURLOPT_HEADERFUNCTION, &CurlSession::readExchangeHeaders);
  hsi::setOption(curl, CURLOPT_HEADERDATA, &receiver);
  hsi::setOption(curl, CURLOPT_WRITEFUNCTION, &CurlSession::writeExchange);
  hsi::setOption(curl, CURLOPT_WRITEDATA, &receiver);
  errorBuffer_[0] = '\0';
  const auto result = static_cast<CURLcode>(perform());
  const bool ended = result == CURLE_WRITE_ERROR && receiver.meter.ended();
  if (result != CURLE_OK && !ended) {
    if (receiver.meter.refused()) throw std::runtime_error(answerLimit_.refusal());
    std::string text = receiver.error;
    if (text.empty()) text = addressFailure(result, errorBuffer_.get(), url);
    if (text.empty()) text = errorBuffer_.get();
    if (text.empty()) text = curl_easy_strerror(result);
    throw std::runtime_error(text);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  receiver.answer.statusCode = static_cast<uint32_t>(status);
  receiver.answer.cut = receiver.meter.cut();
  receiver.answer.content.assign(receiver.body.view());
  receiver.body.clear();
  if (receiver.answer.statusLine.empty()) receiver.answer.statusLine = std::to_string(status);
  return std::move(receiver.answer);
}

size_t CurlSession::readExchangeHeaders(char* buffer, size_t size, size_t count, void* receiver) {
  auto& r = *static_cast<hsi::ExchangeReceiver*>(receiver);
  const size_t bytes = size * count;
  return hsi::guarded(
      r.error, "Unknown failure while reading the server response headers.", [&]() -> size_t {
        std::string_view line(buffer, bytes);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.compare(0, 5, "HTTP/") == 0) {
          // A new answer (an interim one) begins: only the last one counts.
          const size_t space = line.find(' ');
          r.answer.statusLine =
              space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
          r.answer.headers.clear();
          r.body.clear();
          r.meter.restart();
          return bytes;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
          // An obsolete continuation line belongs to the field before it.
          if (!r.answer.headers.empty()) {
            r.answer.headers.back().second += ' ';
            r.answer.headers.back().second += line.substr(line.find_first_not_of(" \t"));
          }
          return bytes;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bytes;
        std::string_view value = line.substr(colon + 1);
        const size_t begin = value.find_first_not_of(" \t");
        value = begin == std::string_view::npos ? std::string_view() : value.substr(begin);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
          value.remove_suffix(1);
        r.answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (hsi::equalsNoCase(line.substr(0, colon), "Content-Length")) {
          r.meter.announce(hsi::announcedLength(value));
          if (r.meter.refused()) return 0;
        }
        return bytes;
      });
}

size_t CurlSession::writeExchange(char* buffer, size_t size, size_t count, void* receiver) {
  auto& r = *static_cast<hsi::ExchangeReceiver*>(receiver);
  const size_t bytes = size * count;
  return hsi::guarded(r.error, "Unknown failure while receiving the server response.",
                      [&]() -> size_t {
                        if (r.body.empty()) r.body.reserve(r.meter.expectedStore());
                        r.body.append(buffer, r.meter.take(bytes));
                        return r.meter.stop() ? 0 : bytes;
                      });
}

}  // namespace vud::utils
