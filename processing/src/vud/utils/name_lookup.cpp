/*
 * Turns a host name or numeric address into a list of numeric address strings without holding the
 * caller beyond its limit. Numeric hosts are settled on the calling thread; for a name, a detached
 * thread makes the blocking resolver call and publishes the result in a shared block, while the
 * caller waits on that block's condition variable in short turns. Both routes end in the same
 * step, which turns a resolver code into an outcome and a message. The block's mutex guards its
 * result fields.
 */
#include "vud/utils/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace vud::utils {
namespace {

// What the resolver's thread hands over; shared, so that a thread left
// behind still has it.
struct Pending {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int code = 0;
  int error = 0;  // errno, for EAI_SYSTEM
  std::vector<std::string> addresses;
};

// Brackets come off only as a pair: "[::1]" gives "::1", while "[::1" stays as it is. "[]" gives
// an empty string, which lookUpName answers with "no host name given".
std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

int resolve(const std::string& host, int flags, std::vector<std::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (code != 0) return code;
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof(text), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  // A list in which no address could be written as text counts as a name that did not resolve, so
  // code 0 comes with at least one address.
  return addresses.empty() ? EAI_NONAME : 0;
}

NameLookup failed(NameLookup::Outcome outcome, std::string why) {
  NameLookup result;
  result.outcome = outcome;
  result.why = std::move(why);
  return result;
}

NameLookup fromResolver(const std::string& host, int code, int error,
                        std::vector<std::string> addresses) {
  const std::string name = "'" + host + "'";
  if (code == 0) {
    NameLookup result;
    result.outcome = NameLookup::Outcome::kFound;
    result.addresses = std::move(addresses);
    return result;
  }
  const std::string told = std::string(" (") + ::gai_strerror(code) + ")";
  if (code == EAI_NONAME
#ifdef EAI_NODATA
      || code == EAI_NODATA
#endif
  ) {
    return failed(NameLookup::Outcome::kNotFound, "the name " + name + " did not resolve" + told);
  }
  if (code == EAI_AGAIN) {
    return failed(NameLookup::Outcome::kFailed,
                  "the lookup of the name " + name +
                      " failed: the name server did not answer or answered with a failure" + told);
  }
  // For this code the cause is in errno, so its text takes the place of the resolver's.
  if (code == EAI_SYSTEM) {
    return failed(NameLookup::Outcome::kFailed,
                  "the lookup of the name " + name + " failed (" + std::strerror(error) + ")");
  }
  return failed(NameLookup::Outcome::kFailed, "the lookup of the name " + name + " failed" + told);
}

}  // namespace

bool isNumericHost(const std::string& host) {
  std::vector<std::string> ignored;
  return resolve(unbracketed(host), AI_NUMERICHOST, ignored) == 0;
}

NameLookup lookUpName(const std::string& host, std::chrono::milliseconds limit,
                      const std::function<bool()>& abandon, std::chrono::milliseconds turn) {
  const std::string name = unbracketed(host);
  if (name.empty()) return failed(NameLookup::Outcome::kNotFound, "no host name given");
  std::vector<std::string> numeric;
  // AI_NUMERICHOST rules out a name server query, so a numeric host is found even with a limit of
  // 0.
  if (resolve(name, AI_NUMERICHOST, numeric) == 0) {
    return fromResolver(name, 0, 0, std::move(numeric));
  }

  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, name] {
      std::vector<std::string> addresses;
      const int code = resolve(name, 0, addresses);
      // errno is per thread, so it is read on this one, before another call can change it.
      const int error = errno;
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->code = code;
      pending->error = error;
      pending->addresses = std::move(addresses);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return failed(NameLookup::Outcome::kFailed,
                  "the lookup of the name '" + name + "' could not start (" + e.what() + ")");
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Declared after `pending`, so the mutex is released before the caller's share of the block is.
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done) {
    // A result that is already in wins over giving up and over the deadline. `abandon` is called
    // with the mutex held, so the resolver's thread cannot publish until the wait below releases
    // it.
    if (abandon && abandon()) return failed(NameLookup::Outcome::kAbandoned, "lookup abandoned");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return failed(NameLookup::Outcome::kTimedOut,
                    "the lookup of the name '" + name + "' timed out after " +
                        std::to_string(limit.count()) + " ms: the name server did not answer");
    }
    // With a limit of 200 ms and a turn of 50 ms the waits end near 50, 100, 150 and 200 ms, the
    // last one cut to the deadline.
    pending->finished.wait_until(lock, std::min(deadline, now + turn));
  }
  return fromResolver(name, pending->code, pending->error, std::move(pending->addresses));
}

}  // namespace vud::utils
