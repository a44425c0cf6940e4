// DatabaseVUDHelper: the client of the platform's "/agent/sync" exchange and
// keeper of the acknowledged state in the file "database_state".
//
// One exchange is one POST carrying the last acknowledged state; the reply
// carries a new state, an optional purge signal and change events. The store
// applies the events, acknowledges (approveLastDiffState) and writes the
// state (dumpState) once the map it belongs to is written: the client never
// writes it of its own accord, not even when it goes.
//
// Made and driven by the person store on its synchronisation thread. The
// token and the template version may be set from any thread; requestStop
// from any thread.
//
// Safety: TLS is verified unless "disable_ssl_verification" is true; "ca_file"
// names the authorities of the platform's certificate. Redirects are not
// followed. The token (which doubles as the device's id) is never logged and
// is masked wherever the platform's answer echoes it; a proxy's password is
// masked in every log line.
//
//   DatabaseVUDHelper client(settings, logger, paths);
//   Context reply = client.getDiffFromServer();
//   if (!reply.contains("error")) { ...apply...; client.approveLastDiffState(); }
//   client.dumpState();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/log/trivial.hpp>

#include "database/curl_request.h"
#include "vud/data/context.h"

class Logger;
class ConfigurationPath;


class DatabaseVUDHelperImpl {
 public:
  using Context = vud::data::context::v2::Context;

  // Connecting may take this long.
  static constexpr int32_t kConnectSeconds = 30;
  // An exchange that receives nothing for this long fails with code 28.
  static constexpr int32_t kNoProgressSeconds = 60;
  // libcurl refuses time-outs whose milliseconds do not fit an int.
  static constexpr int64_t kMaxTimeoutSeconds = 2147483;
  // An answer with a longer body is refused with an ERROR and nothing of it
  // kept. One change event is about 650 bytes with the sample's Method_9.300
  // (a 280-byte template, 376 as Base64, with its ids and groups) and about
  // 6 KiB with the largest template of any method (4,232 bytes); 16 MiB
  // holds some 25,000 of the former or 2,800 of the latter, more than a
  // batch. Parsed, a reply costs about 14 times its size at its peak
  // (database_sync_bench), which the allocator keeps.
  static constexpr uint64_t kMaxAnswerBytes = uint64_t{16} << 20;
  // Of an answer that is not a reply (an error page), the start shown in the
  // error and the log.
  static constexpr size_t kShownAnswerBytes = 4096;

  // Throws for missing "VUD_method_version" and for settings of a wrong type
  // or out of range (the message names the key).
  DatabaseVUDHelperImpl(const Context& settings, std::shared_ptr<Logger> logger,
                        std::shared_ptr<ConfigurationPath> paths);

  Context getDiffFromServer();
  Context requestFromServer(const std::string& body);
  void approveLastDiffState();
  // Writes the approved state through a temporary file renamed into place.
  // False when it could not be written (the old file stays); throws when the
  // database folder cannot be made.
  bool dumpState();
  bool dropState();
  // Forgets acknowledgements not yet written: the approved state becomes the
  // one last read from or written to the file again, so the platform resends
  // what came since.
  void takeBackUnsavedState();
  // Whether the approved state differs from what the file holds.
  bool hasUnsavedState() const { return approvedState != savedState; }
  // Whether a state was acknowledged (read from the file or approved).
  bool hasState() const { return !approvedState.empty(); }
  // Asks for everything again: the approved and pending states become
  // empty; the file is left as it is until the next dumpState.
  void forgetState();
  void setToken(const std::string& token);
  void setTemplateVersion(const std::string& version);
  std::string getTemplateVersion();
  void requestStop(bool stop) { stopRequested.store(stop); }

  static std::string getPathToDatabaseStateFile(const std::string& directory);
  // The request body for a state: `{ "state": null }` when empty.
  static std::string stateBody(const std::string& state);
  void log(const std::string& message, boost::log::trivial::severity_level severity);

  std::string approvedStateForTest() const { return approvedState; }
  std::string pendingStateForTest() const { return pendingState; }

 private:
  // `text` with the token and the proxy's password masked.
  std::string scrub(std::string text);
  Context scrub(const Context& tree);
  std::string currentToken();

  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::atomic<bool> noProxyForServer{true};
  std::atomic<bool> stopRequested{false};
  std::string approvedState;
  std::string pendingState;
  // What the state file holds, as far as this client knows.
  std::string savedState;
  std::string url;
  std::string proxy;
  std::mutex templateVersionMutex;
  std::string templateVersion;
  std::mutex tokenMutex;
  std::string token;
  http::request::CurlRequest request;
};

class DatabaseVUDHelper {
 public:
  using Context = vud::data::context::v2::Context;

  DatabaseVUDHelper(const Context& settings, std::shared_ptr<Logger> logger,
                    std::shared_ptr<ConfigurationPath> paths);

  // Throws only when a status-200 body is not JSON or its "state" is not text.
  // A state received before and not acknowledged is forgotten first.
  Context getDiffFromServer() { return impl->getDiffFromServer(); }
  void approveLastDiffState() { impl->approveLastDiffState(); }
  bool dumpState() { return impl->dumpState(); }
  bool dropState() { return impl->dropState(); }
  void takeBackUnsavedState() { impl->takeBackUnsavedState(); }
  bool hasUnsavedState() const { return impl->hasUnsavedState(); }
  bool hasState() const { return impl->hasState(); }
  void forgetState() { impl->forgetState(); }
  void setToken(const std::string& token) { impl->setToken(token); }
  void setTemplateVersion(const std::string& v) { impl->setTemplateVersion(v); }
  std::string getTemplateVersion() { return impl->getTemplateVersion(); }
  // True makes an exchange in progress end within a second as a failed
  // transfer, and every later one fail at once, until cleared. Any thread.
  void requestStop(bool stop = true) { impl->requestStop(stop); }

  const std::shared_ptr<DatabaseVUDHelperImpl>& implementation() const { return impl; }

 private:
  std::shared_ptr<DatabaseVUDHelperImpl> impl;
};
