#include "fake_platform.h"

#include <utility>

#include "vud/utils/base64.h"

using vud::testing::HttpReply;
using vud::testing::HttpRequest;

namespace {

HttpReply jsonReply(int status, const nlohmann::json& body) {
  HttpReply reply = HttpReply::text(status, body.dump());
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

nlohmann::json templateOf(const std::string& id, const std::string& bytes,
                          const std::string& type) {
  return {{"id", id},
          {"type", type},
          {"binaryData", vud::utils::base64_encode(
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             false)}};
}

}  // namespace

FakePlatform::FakePlatform(std::string token) : token_(std::move(token)) { install(); }

FakePlatform::FakePlatform(std::string token, const vud::testing::HttpTestServer::TlsFiles& tls)
    : token_(std::move(token)), server_(tls) {
  install();
}

void FakePlatform::install() {
  server_.handle("/agent/sync", [this](const HttpRequest& request) { return answer(request); });
}

HttpReply FakePlatform::answer(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request record;
  for (const auto& [name, value] : request.headers) record.headerLines.push_back(name + ": " + value);
  record.body = request.body;
  requests_.push_back(std::move(record));

  if (command_) return *command_;
  if (request.method != "POST") return jsonReply(405, {{"detail", "Method not allowed"}});
  if (request.header("Token") != token_) return jsonReply(401, {{"detail", "Invalid token"}});
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("state") ||
      !(body["state"].is_null() || body["state"].is_string()))
    return jsonReply(400, {{"detail", "Bad request body"}});
  const std::string state = body["state"].is_null() ? "" : body["state"].get<std::string>();
  if (heldState_ && *heldState_ == state) return HttpReply::never();
  const auto found = feed_.find(state);
  if (found != feed_.end()) return jsonReply(200, found->second);
  return jsonReply(200, {{"state", state}});
}

void FakePlatform::feed(const std::string& state, nlohmann::json reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  feed_[state] = std::move(reply);
}

void FakePlatform::setToken(std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(token);
}

void FakePlatform::answerStatus(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_ = HttpReply::text(status, std::move(body));
}

void FakePlatform::answerDetail(nlohmann::json detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_ = jsonReply(200, {{"detail", std::move(detail)}});
}

void FakePlatform::answerRaw(std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_ = HttpReply::text(200, std::move(body));
}

void FakePlatform::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  command_ = HttpReply::never();
}

void FakePlatform::holdState(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  heldState_ = state;
}

void FakePlatform::clearCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  command_.reset();
  heldState_.reset();
}

std::vector<FakePlatform::Request> FakePlatform::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

nlohmann::json FakePlatform::addEvent(const std::string& profileId, const std::string& personId,
                                      const std::string& templateId,
                                      const std::string& templateBytes,
                                      const std::string& templateType) {
  return {{"type", "ADD"},
          {"profileId", profileId},
          {"personId", personId},
          {"profileGroups", nlohmann::json::array()},
          {"template", templateOf(templateId, templateBytes, templateType)}};
}

nlohmann::json FakePlatform::updateEvent(const std::string& profileId,
                                         const std::string& personId,
                                         const std::string& templateId,
                                         const std::string& templateBytes,
                                         const std::string& templateType) {
  nlohmann::json event = addEvent(profileId, personId, templateId, templateBytes, templateType);
  event["type"] = "UPDATE";
  return event;
}

nlohmann::json FakePlatform::deleteEvent(const std::string& profileId) {
  return {{"type", "DELETE"}, {"profileId", profileId}};
}
