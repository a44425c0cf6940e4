#include "database/curl_request.h"

#include <curl/curl.h>

#include <stdexcept>

#include "vud/utils/base64.h"
#include "vud/utils/http_session.h"

namespace http::request {
namespace {

int stopProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = *static_cast<const std::atomic<bool>* const*>(target);
  return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

CurlRequest::CurlHeader::~CurlHeader() { curl_slist_free_all(headers_); }

curl_slist* CurlRequest::CurlHeader::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(headers_, line.c_str());
  if (grown != nullptr) headers_ = grown;
  return headers_;
}

CurlRequest::CurlForm::~CurlForm() { curl_mime_free(mime_); }

int32_t CurlRequest::CurlForm::addForm(const std::string& name, const std::string& contents) {
  if (mime_ == nullptr) mime_ = curl_mime_init(nullptr);
  if (mime_ == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_mimepart* part = curl_mime_addpart(mime_);
  if (part == nullptr) return CURLE_OUT_OF_MEMORY;
  // curl_mime_name takes a C string: a name is text and holds no zero byte.
  CURLcode code = curl_mime_name(part, name.c_str());
  if (code == CURLE_OK) code = curl_mime_data(part, contents.data(), contents.size());
  return static_cast<int32_t>(code);
}

CurlRequest::CurlRequest() = default;

CurlRequest::~CurlRequest() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

bool CurlRequest::init() {
  vud::utils::Curl::getCurl();
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  handle_ = curl_easy_init();
  if (handle_ == nullptr) return false;
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlRequest::writefunc);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &stopProgress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &stopFlag_);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  errorText_.assign(CURL_ERROR_SIZE, '\0');
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText_.data());
  // A transfer ended during its name lookup (the stop flag, a time-out)
  // leaves the resolver's thread to finish on its own instead of waiting for
  // the name server.
  curl_easy_setopt(handle_, CURLOPT_QUICK_EXIT, 1L);
  return true;
}

size_t CurlRequest::writefunc(void* data, size_t size, size_t count, void* target) {
  auto& self = *static_cast<CurlRequest*>(target);
  const size_t bytes = size * count;
  // Nothing may be thrown through libcurl's frames: a failure ends the
  // transfer (any count but `bytes` does).
  try {
    if (!self.announced_) {
      self.announced_ = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(self.handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length > 0) {
        self.meter_.announce(static_cast<uint64_t>(length));
      }
      // Room for an announced body at once, not a doubling series.
      self.body_.reserve(self.meter_.expectedStore());
    }
    self.body_.append(static_cast<const char*>(data), self.meter_.take(bytes));
  } catch (...) {
    return 0;
  }
  return self.meter_.stop() ? 0 : bytes;
}

void CurlRequest::startAnswer() {
  body_.clear();
  meter_.restart();
  announced_ = false;
}

int32_t CurlRequest::perform() {
  errorText_[0] = '\0';
  CURLcode code = curl_easy_perform(handle_);
  if (meter_.refused()) {
    body_.clear();  // nothing of it stays
    code = CURLE_FILESIZE_EXCEEDED;
  } else if (code == CURLE_WRITE_ERROR && meter_.ended()) {
    code = CURLE_OK;  // cut short on purpose: the answer stands
  }
  return static_cast<int32_t>(code);
}

std::string CurlRequest::describeResult(int32_t code) const {
  if (meter_.refused()) return meter_.limit().refusal();
  if (handle_ != nullptr) {
    const std::string cause = vud::utils::addressFailure(code, errorText_.c_str(), url_);
    if (!cause.empty()) return cause;
  }
  return getErrorDescription(code);
}

void CurlRequest::setUrl(const std::string& url) {
  url_ = url;
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
}

void CurlRequest::setProxy(const std::string& proxy) {
  curl_easy_setopt(handle_, CURLOPT_PROXY, proxy.c_str());
}

void CurlRequest::setNoProxy(const std::string& hosts) {
  curl_easy_setopt(handle_, CURLOPT_NOPROXY, hosts.c_str());
}

std::string CurlRequest::noProxyHostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return host.substr(0, host.find(':'));
}

void CurlRequest::setNoProxyForURL() { setNoProxy(noProxyHostOf(url_)); }

void CurlRequest::setTimeout(int32_t seconds) {
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT, static_cast<long>(seconds));
}

void CurlRequest::setConnectTimeout(int32_t seconds) {
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds));
}

void CurlRequest::setNoProgressLimit(int32_t seconds) {
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
}

void CurlRequest::setStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }

void CurlRequest::setSslVerify(bool verify) {
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, verify ? 1L : 0L);
}

void CurlRequest::setHttpsPeerVerificationCertificate(const std::string& caFile) {
  if (handle_ == nullptr || caFile.empty()) return;
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle_, CURLOPT_CAINFO, caFile.c_str());
}

void CurlRequest::disableSslVerify() {
  if (handle_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYSTATUS, 0L);
}

int32_t CurlRequest::performRequest(const std::string& url, const std::string& body,
                                    const CurlHeader& headers, int32_t type) {
  startAnswer();
  setUrl(url);
  const char* method = nullptr;
  switch (type) {
    case GET: method = "GET"; break;
    case PUT: method = "PUT"; break;
    case POST: method = "POST"; break;
    default: return CURLE_GOT_NOTHING;
  }
  if (handle_ == nullptr) return CURLE_FAILED_INIT;
  if (body.empty()) {
    // Drops the body of an earlier request: no body and no length are sent.
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
  // Set even when empty and cleared after the transfer: the caller frees the
  // list, and a later request must not send the freed one.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.getHeaders());
  const int32_t code = perform();
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
  return code;
}

int32_t CurlRequest::get(const std::string& url, const CurlHeader& headers) {
  return performRequest(url, std::string(), headers, GET);
}

int32_t CurlRequest::put(const std::string& url, const std::string& body,
                         const CurlHeader& headers) {
  return performRequest(url, body, headers, PUT);
}

int32_t CurlRequest::post(const std::string& url, const std::string& body,
                          const CurlHeader& headers) {
  return performRequest(url, body, headers, POST);
}

int32_t CurlRequest::post_form(const CurlForm& form) {
  startAnswer();
  if (handle_ == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(handle_, CURLOPT_MIMEPOST, form.getFormPost());
  const int32_t code = perform();
  // The form belongs to the caller; no later request may reach it.
  curl_easy_setopt(handle_, CURLOPT_MIMEPOST, nullptr);
  return code;
}

int32_t CurlRequest::getResponseCode() const {
  long status = 0;
  if (handle_ == nullptr || curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    return 0;
  return static_cast<int32_t>(status);
}

std::string CurlRequest::getErrorDescription(int32_t code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

void CurlRequest::assertRequestSuccess(int32_t code, std::string name) const {
  const int32_t status = getResponseCode();
  if (code == 0 && status == 200) return;
  throw std::runtime_error("Failed '" + name + "' request: code: " + std::to_string(status) +
                           ", description: \"" + getErrorDescription(code) + "\"");
}

std::string CurlRequest::toBase64(const unsigned char* bytes, size_t length) {
  return vud::utils::base64_encode(bytes, length, false);
}

std::string CurlRequest::fromBase64(const char* text, size_t length) {
  return vud::utils::base64_decode_strict(text, length);
}

}  // namespace http::request
