// A platform peer for face-database tests: serves "/agent/sync" on 127.0.0.1
// over HTTP or HTTPS from a scripted feed.
//
//   FakePlatform platform("token-1");
//   platform.feed("", {{"state", "s1"}, {"events", {FakePlatform::addEvent(...)}}});
//   settings["host"] = platform.host();
//   ... client exchanges ...
//   EXPECT_EQ(platform.requests().at(0).body, "{ \"state\": null }");
//
// The state of a request selects its reply ("" stands for null); a state with
// no entry gets {"state": <the same state>} (nothing new). A wrong "Token"
// gets 401 with a "detail". Commands (status, detail, raw body, hold) answer
// every request until cleared. Set up from the test's thread; served on the
// server's threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vud/testing/http_test_server.h"

class FakePlatform {
 public:
  // One request as the peer read it.
  struct Request {
    // "Name: value", in the order sent.
    std::vector<std::string> headerLines;
    std::string body;
  };

  explicit FakePlatform(std::string token);
  // HTTPS with the given certificate and key.
  FakePlatform(std::string token, const vud::testing::HttpTestServer::TlsFiles& tls);

  // "http://127.0.0.1:<port>" (https with TLS), the "host" setting.
  std::string host() const { return server_.url(""); }

  // The reply to a request carrying `state` ("" for null).
  void feed(const std::string& state, nlohmann::json reply);
  void setToken(std::string token);

  // Every request from now on gets this answer, until clearCommand().
  void answerStatus(int status, std::string body);
  void answerDetail(nlohmann::json detail);
  void answerRaw(std::string body);  // status 200, the body as given
  void hold();                       // read the request, never answer
  // A request carrying `state` is read and never answered (until cleared).
  void holdState(const std::string& state);
  void clearCommand();

  std::vector<Request> requests() const;
  void stop() { server_.stop(); }

  // Change events; the template's bytes travel as Base64.
  static nlohmann::json addEvent(const std::string& profileId, const std::string& personId,
                                 const std::string& templateId, const std::string& templateBytes,
                                 const std::string& templateType = "face");
  static nlohmann::json updateEvent(const std::string& profileId, const std::string& personId,
                                    const std::string& templateId,
                                    const std::string& templateBytes,
                                    const std::string& templateType = "face");
  static nlohmann::json deleteEvent(const std::string& profileId);

 private:
  void install();
  vud::testing::HttpReply answer(const vud::testing::HttpRequest& request);

  mutable std::mutex mutex_;
  std::string token_;
  std::map<std::string, nlohmann::json> feed_;
  std::optional<std::string> heldState_;
  std::optional<vud::testing::HttpReply> command_;
  std::vector<Request> requests_;
  vud::testing::HttpTestServer server_;
};
