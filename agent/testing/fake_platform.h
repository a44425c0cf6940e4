// A platform peer on 127.0.0.1 over HTTP or HTTPS: serves "/agent/sync"
// from a scripted feed, and takes the platform sender's event and activity
// posts, keeping each with its "TOKEN" header and its "sample" decoded.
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
// every synchronisation request until cleared. Posts are answered with the
// status of answerPosts() (200 at first). Set up from the test's thread;
// served on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

  static constexpr const char* kEventPath = "/event-service/event";
  static constexpr const char* kActivityPath = "/rest-api/v1/post-event/";

  // One post of the platform sender.
  struct Post {
    std::string path;   // kEventPath or kActivityPath
    std::string token;  // its "TOKEN" header
    // The form's "sample" part as sent, and its document (decodeSample).
    std::string sample;
    nlohmann::json document;
    int answer = 0;  // the status it got
  };
  using PostCheck = std::function<bool(const std::vector<Post>&)>;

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

  // Synchronisation requests.
  std::vector<Request> requests() const;
  void stop() { server_.stop(); }

  // Posts from now on get `status`; a post that is held is read and never
  // answered (and not listed).
  void answerPosts(int status);
  void holdPosts();
  // The posts answered so far, events and activities in arrival order.
  std::vector<Post> posts() const;
  std::vector<Post> events() const;
  // Waits until `done` holds for posts(); false when `patience` ran out.
  bool waitForPosts(const PostCheck& done, std::chrono::milliseconds patience);

  // The "sample" part of a multipart form post; empty when there is none.
  static std::string sampleOf(const vud::testing::HttpRequest& request);
  // A sample (the byte 1, then one BSON document) as JSON: documents and
  // arrays as such, strings, integers, doubles, booleans and null as such,
  // binary data as JSON binary values, anything else null. Throws
  // std::runtime_error for bytes that are no such sample.
  static nlohmann::json decodeSample(const std::string& sample);
  // The bytes of the binary member `key` (an encoded picture under
  // "$" + key has them in its "blob"); empty when there are none.
  static std::string pictureBytes(const nlohmann::json& document, const std::string& key);

  // Change events; the template's bytes travel as Base64.
  static nlohmann::json addEvent(const std::string& profileId, const std::string& personId,
                                 const std::string& templateId, const std::string& templateBytes,
                                 const std::string& templateType = "face");
  static nlohmann::json updateEvent(const std::string& profileId, const std::string& personId,
                                    const std::string& templateId, const std::string& templateBytes,
                                    const std::string& templateType = "face");
  static nlohmann::json deleteEvent(const std::string& profileId);

 private:
  void install();
  vud::testing::HttpReply answer(const vud::testing::HttpRequest& request);
  vud::testing::HttpReply take(const std::string& path, const vud::testing::HttpRequest& request);

  mutable std::mutex mutex_;
  std::string token_;
  std::map<std::string, nlohmann::json> feed_;
  std::optional<std::string> heldState_;
  std::optional<vud::testing::HttpReply> command_;
  std::vector<Request> requests_;
  std::condition_variable posted_;
  int postStatus_ = 200;
  bool holdingPosts_ = false;
  std::vector<Post> posts_;
  vud::testing::HttpTestServer server_;
};
