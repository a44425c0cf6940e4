/*
 * Talks to servers on the loopback address in two ways: whole requests through libcurl, and raw
 * sockets for tests that look at the bytes themselves. The raw reads share one buffer, pending_,
 * which readMore fills and the other reads cut from the front, so bytes beyond one answer wait for
 * the next read. Each read turns its time-out into a deadline that all its waits share.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

namespace agent::testing {
namespace http_test_client_internal {

// libcurl may call this several times for one body, and takes a return value other than the size
// offered as a failed transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Gets one header line per call. The status line "HTTP/1.1 200 OK" and the closing blank line have
// no colon and are passed over, but still have to be reported as consumed.
size_t appendHeader(char* data, size_t size, size_t count, void* target) {
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a value of blanks only, find_last_not_of returns npos, and npos + 1 is 0, so the whole
    // value is erased.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
  }
  return size * count;
}

}  // namespace http_test_client_internal

CurlAnswer curlRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::milliseconds timeout) {
  namespace internal = http_test_client_internal;
  CurlAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting a loopback request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Time-outs must not use signals, since tests run servers and clients on several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the verb sent; without NOBODY libcurl would wait for a body
  // that a HEAD answer never has.
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  if (!body.empty() || method != "GET") {
    // libcurl keeps this pointer without copying, so body has to live until the transfer is over.
    // The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &internal::appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &internal::appendHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
  const CURLcode result = curl_easy_perform(curl.get());
  // The list is used during the transfer and may be freed only after it.
  curl_slist_free_all(list);
  // A failed transfer leaves status at 0, though body and headers can already hold what arrived
  // before the failure.
  if (result != CURLE_OK) {
    answer.error = curl_easy_strerror(result);
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close may overwrite errno. The descriptor is closed by hand, as the
    // destructor does not run when a constructor throws.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test program. The call may take only some of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Does one wait and one receive. True means that something changed, either new bytes or closed_,
// so callers look at both before calling again; a receive error counts as closed.
bool RawConnection::readMore(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return true;
  }
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches the whole buffer each time, so a marker split between two chunks is found.
    const size_t at = pending_.find(marker);
    if (at != std::string::npos) {
      std::string head = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return head;
    }
    // Without the marker the caller gets all that came and the buffer is left empty; a caller
    // tells the cases apart by looking for the marker at the end.
    if (closed_ || !readMore(deadline)) {
      std::string all = std::move(pending_);
      pending_.clear();
      return all;
    }
  }
}

std::string RawConnection::readResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string head = readUntil("\r\n\r\n", timeout);
  // Lower-casing keeps the length, so positions found in the copy are valid in head.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return head + readUntil("\r\n0\r\n\r\n", left);
  }
  const size_t field = lower.find("\r\ncontent-length:");
  if (field == std::string::npos) return head;
  // 17 is the length of "\r\ncontent-length:"; stoul skips the blank after it and stops at the
  // carriage return.
  const size_t length = std::stoul(head.substr(field + 17));
  while (pending_.size() < length && !closed_ && readMore(deadline)) {
  }
  // The body is short when the peer closed or time ran out. When more has come, as with pipelined
  // answers, the surplus stays in pending_.
  const size_t take = std::min(length, pending_.size());
  head += pending_.substr(0, take);
  pending_.erase(0, take);
  return head;
}

bool RawConnection::readToClose(std::string* rest, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && readMore(deadline)) {
  }
  if (rest != nullptr) *rest = pending_;
  pending_.clear();
  return closed_;
}

// Closes one direction only: the peer sees the end of the stream, while its answer can still be
// read here.
void RawConnection::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

std::unique_ptr<EventStreamClient> openEventStream(uint16_t port, const std::string& target,
                                                   std::chrono::steady_clock::duration patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::unique_ptr<EventStreamClient> client;
    try {
      client = std::make_unique<EventStreamClient>(port, target);
    } catch (const std::runtime_error&) {
      // Not listening yet: an agent starting on a loaded machine.
      if (std::chrono::steady_clock::now() >= until) throw;
    }
    // Tries at least once, even with no patience. Each attempt may itself wait for the header, so
    // the call can last longer than patience.
    if (client && (client->header.find(" 200 ") != std::string::npos ||
                   std::chrono::steady_clock::now() >= until))
      return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace agent::testing
