// CurlRequest: a thin synchronous wrapper over one libcurl easy handle, with
// the Base64 helpers used wherever binary data travels as text.
//
// Owned by one client (the platform synchronisation client owns one); not
// copied, not shared: its owner makes every call from one thread at a time.
// Only the flag handed to setStopFlag may be set from another thread.
//
// Options stay on the handle from request to request until they are changed
// or a new init() drops the handle. Redirects are never followed (libcurl's
// default, kept on purpose): a 3xx answer is just a status, so the headers of
// a request never travel to another host. No verbose output is ever switched
// on, so header lines (tokens) never reach a log.
//
// The body of every answer is held to the object's AnswerLimit
// (vud/utils/answer_limit.h): one refused past its bound ends the transfer
// with CURLE_FILESIZE_EXCEEDED, nothing of it kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "vud/utils/answer_limit.h"

typedef void CURL;
struct curl_slist;
struct curl_mime;

namespace http::request {

class CurlRequest {
 public:
  // The request method as a number.
  enum RequestType : int32_t { GET = 0, PUT = 1, POST = 2 };

  // A list of request header lines ("Name: value"); libcurl copies each line.
  class CurlHeader {
   public:
    CurlHeader() = default;
    CurlHeader(const CurlHeader&) = delete;
    CurlHeader& operator=(const CurlHeader&) = delete;
    ~CurlHeader();

    curl_slist* append(const std::string& line);
    // Null while empty.
    curl_slist* getHeaders() const { return headers_; }

   private:
    curl_slist* headers_ = nullptr;
  };

  // A multipart form on libcurl's MIME interface. Name and contents are
  // copied by length, so contents holding zero bytes keep their full length.
  class CurlForm {
   public:
    CurlForm() = default;
    CurlForm(const CurlForm&) = delete;
    CurlForm& operator=(const CurlForm&) = delete;
    ~CurlForm();

    // libcurl's result code (0 on success).
    int32_t addForm(const std::string& name, const std::string& contents);
    // Null while empty.
    curl_mime* getFormPost() const { return mime_; }

   private:
    curl_mime* mime_ = nullptr;
  };

  CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;
  virtual ~CurlRequest();

  // Drops an existing handle and makes a new one; libcurl's global set-up is
  // the one vud::utils::Curl makes on first use. Whether a handle exists.
  bool init();
  static size_t writefunc(void* data, size_t size, size_t count, void* target);

  void setUrl(const std::string& url);
  const std::string& getUrl() const { return url_; }
  // An empty text means no proxy at all, environment variables included.
  void setProxy(const std::string& proxy);
  void setNoProxy(const std::string& hosts);
  // The host of the stored URL: text after the first "://" (or all of it),
  // cut at the first "/", then at the first ":" (so "[::1]" leaves "[").
  void setNoProxyForURL();
  static std::string noProxyHostOf(const std::string& url);
  // Seconds for a whole transfer; 0 means no limit.
  void setTimeout(int32_t seconds);
  // Seconds for connecting; 0 gives libcurl's own limit.
  void setConnectTimeout(int32_t seconds);
  // A transfer that moves no byte for `seconds` fails with code 28.
  void setNoProgressLimit(int32_t seconds);
  // While *flag is true, a running transfer ends within about a second with
  // code 42 (aborted by callback), and new ones end at once. The flag must
  // outlive the handle; null removes it.
  void setStopFlag(const std::atomic<bool>* flag);
  // What later answers' bodies are held to (AnswerLimit() until set); kept
  // across init().
  void setAnswerLimit(vud::utils::AnswerLimit limit) { meter_ = vud::utils::AnswerMeter(limit); }
  void setSslVerify(bool verify);
  void setHttpsPeerVerificationCertificate(const std::string& caFile);
  void disableSslVerify();

  // libcurl result codes, 0 on success; none throws.
  int32_t performRequest(const std::string& url, const std::string& body,
                         const CurlHeader& headers, int32_t type);
  int32_t get(const std::string& url, const CurlHeader& headers);
  int32_t put(const std::string& url, const std::string& body, const CurlHeader& headers);
  int32_t post(const std::string& url, const std::string& body, const CurlHeader& headers);
  // Posts the form to the URL already set.
  int32_t post_form(const CurlForm& form);

  // The last transfer's HTTP status; 0 when no answer arrived.
  int32_t getResponseCode() const;
  std::string getResponseStr() const { return std::string(body_.view()); }
  // The body, moved out: the object keeps no copy. Its memory goes back to
  // the system with it.
  vud::utils::AnswerBody takeResponse() { return std::move(body_); }
  // Whether the last answer was refused past the answer limit.
  bool answerRefused() const { return meter_.refused(); }
  // The text for the last transfer's `code`: the limit's refusal for a
  // refused answer, the cause named (vud::utils::addressFailure) when it lies
  // in the URL or its host's name, else getErrorDescription(code).
  std::string describeResult(int32_t code) const;
  // Whether the transfer succeeded; says nothing about the HTTP status.
  static bool isResponseOK(int32_t code) { return code == 0; }
  static std::string getErrorDescription(int32_t code);
  // Throws std::runtime_error "Failed '<name>' request: code: <status>,
  // description: \"<text of code>\"" unless code is 0 and the status 200.
  void assertRequestSuccess(int32_t code, std::string name) const;

  // Standard Base64 on one line, "=" padded.
  static std::string toBase64(const unsigned char* bytes, size_t length);
  // The bytes of exact, padded, standard Base64; anything else (line breaks,
  // foreign characters, misplaced padding, a length that is not a multiple of
  // 4, the empty text) gives an empty result.
  static std::string fromBase64(const char* text, size_t length);

 private:
  // A new request: no body, a fresh meter.
  void startAnswer();
  // The transfer, with the answer limit's outcome: CURLE_FILESIZE_EXCEEDED
  // for a refused answer, CURLE_OK for one cut short on purpose.
  int32_t perform();

  CURL* handle_ = nullptr;
  vud::utils::AnswerBody body_;
  vud::utils::AnswerMeter meter_;
  bool announced_ = false;
  std::string url_;
  // libcurl's error text of the last transfer.
  std::string errorText_;
  const std::atomic<bool>* stopFlag_ = nullptr;
};

}  // namespace http::request
