/*
 * Plays the platform's HTTP side for tests: one handler answers the synchronisation requests,
 * another collects the posted events and activities. A synchronisation request is recorded, then
 * answered by a standing command if one is set, otherwise by the reply fed for the state it
 * carries. A post has its sample cut out of the multipart body and decoded from BSON to JSON
 * before it is stored and waiters are woken. The handlers and the test's calls share their
 * settings and records under mutex_, so a changed setting applies to requests handled after it.
 */
#include "fake_platform.h"

#include <stdexcept>
#include <utility>

#include <bson/bson.h>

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
  return {
      {"id", id},
      {"type", type},
      {"binaryData", vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               bytes.size(), false)}};
}

// Declared ahead because valueOf and valuesOf call each other for nested documents and arrays.
nlohmann::json valuesOf(bson_iter_t& iter, bool array);

nlohmann::json valueOf(bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t inner;
      if (!bson_iter_recurse(&iter, &inner)) throw std::runtime_error("a broken BSON document");
      return valuesOf(inner, bson_iter_type(&iter) == BSON_TYPE_ARRAY);
    }
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      // Built from the reported length, so a zero byte inside the text does not cut it short.
      return std::string(text, length);
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(&iter);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&iter);
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&iter);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&iter);
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t length = 0;
      const uint8_t* bytes = nullptr;
      bson_iter_binary(&iter, &subtype, &length, &bytes);
      // Kept as JSON binary rather than text, which is what pictureBytes looks for.
      return nlohmann::json::binary(std::vector<uint8_t>(bytes, bytes + length));
    }
    // BSON types not listed above become null, so their key stays visible in the result.
    default:
      return nullptr;
  }
}

// Walks an iterator that stands before the first element. BSON arrays carry their indexes as keys;
// these are dropped and the order is kept. In an object, a repeated key keeps its last value.
nlohmann::json valuesOf(bson_iter_t& iter, bool array) {
  nlohmann::json values = array ? nlohmann::json::array() : nlohmann::json::object();
  while (bson_iter_next(&iter)) {
    if (array) {
      values.push_back(valueOf(iter));
    } else {
      values[bson_iter_key(&iter)] = valueOf(iter);
    }
  }
  return values;
}

}  // namespace

FakePlatform::FakePlatform(std::string token) : token_(std::move(token)) { install(); }

FakePlatform::FakePlatform(std::string token, const vud::testing::HttpTestServer::TlsFiles& tls)
    : token_(std::move(token)), server_(tls) {
  install();
}

// The handlers capture this, so the object must stay at its address while the server can call
// them.
void FakePlatform::install() {
  server_.handle("/agent/sync", [this](const HttpRequest& request) { return answer(request); });
  for (const char* path : {kEventPath, kActivityPath}) {
    server_.handle(path, [this, path](const HttpRequest& request) { return take(path, request); });
  }
}

HttpReply FakePlatform::take(const std::string& path, const HttpRequest& request) {
  Post post{path, request.header("TOKEN"), sampleOf(request), nullptr, 0};
  // Decoded outside the lock: samples carry whole frames.
  try {
    post.document = decodeSample(post.sample);
  } catch (const std::exception& e) {
    // A sample that cannot be decoded is still stored, with the reason as its document, so a test
    // sees the post instead of missing it.
    post.document = {{"undecodable", e.what()}};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A held post is not recorded, so waitForPosts does not see it.
  if (holdingPosts_) return HttpReply::never();
  // Posts answered with a failure status are stored too, along with that status; a client that
  // sends again therefore appears twice.
  post.answer = postStatus_;
  posts_.push_back(std::move(post));
  posted_.notify_all();
  return HttpReply::text(postStatus_, postStatus_ == 200 ? "accepted" : "unavailable");
}

// Also ends holdPosts for posts handled from now on.
void FakePlatform::answerPosts(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  postStatus_ = status;
  holdingPosts_ = false;
}

void FakePlatform::holdPosts() {
  std::lock_guard<std::mutex> lock(mutex_);
  holdingPosts_ = true;
}

std::vector<FakePlatform::Post> FakePlatform::posts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::vector<FakePlatform::Post> FakePlatform::events() const {
  std::vector<Post> events;
  // posts() returns a copy, so moving out of it leaves the stored posts whole.
  for (Post& post : posts())
    if (post.path == kEventPath) events.push_back(std::move(post));
  return events;
}

// The condition is checked before waiting, so posts that came earlier count. It runs with mutex_
// held and must not call posts() or events(), which would lock it again. False means the patience
// ran out with the condition still unmet.
bool FakePlatform::waitForPosts(const PostCheck& done, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return posted_.wait_for(lock, patience, [&] { return done(posts_); });
}

// Returns the bytes of the part named "sample", or an empty string when the boundary, the part or
// its end is not found.
std::string FakePlatform::sampleOf(const HttpRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::size_t at = type.find("boundary=");
  if (at == std::string::npos) return {};
  // Skips the 9 characters of "boundary=". A quoted value loses its quotes: "abc" with quotes has
  // 5 characters, and 3 are taken from index 1.
  std::string boundary = type.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string& body = request.body;
  const std::size_t part = body.find("name=\"sample\"");
  if (part == std::string::npos) return {};
  const std::size_t begin = body.find("\r\n\r\n", part);
  if (begin == std::string::npos) return {};
  // The search starts right after the blank line's 4 bytes, so an empty part is found as well.
  // With begin at 100 and end at 350, the part is the 246 bytes from 104.
  const std::size_t end = body.find("\r\n--" + boundary, begin + 4);
  if (end == std::string::npos) return {};
  return body.substr(begin + 4, end - begin - 4);
}

// A sample is one marker byte of value 1 followed by a BSON document. Throws std::runtime_error
// for any other start or a document that libbson rejects.
nlohmann::json FakePlatform::decodeSample(const std::string& sample) {
  if (sample.empty() || sample[0] != 1) throw std::runtime_error("no sample marker");
  bson_t document;
  // The document is a view into the sample and copies nothing, so the sample must live until the
  // values are built.
  if (!bson_init_static(&document, reinterpret_cast<const uint8_t*>(sample.data()) + 1,
                        sample.size() - 1))
    throw std::runtime_error("not a BSON document");
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &document)) throw std::runtime_error("not a BSON document");
  return valuesOf(iter, false);
}

// Pictures sit under "$" plus the key, as an object whose "blob" is binary. An absent picture and
// an empty one both give an empty string.
std::string FakePlatform::pictureBytes(const nlohmann::json& document, const std::string& key) {
  const auto member = document.find("$" + key);
  if (member == document.end() || !member->is_object()) return {};
  const auto blob = member->find("blob");
  if (blob == member->end() || !blob->is_binary()) return {};
  return std::string(blob->get_binary().begin(), blob->get_binary().end());
}

HttpReply FakePlatform::answer(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request record;
  for (const auto& [name, value] : request.headers)
    record.headerLines.push_back(name + ": " + value);
  record.body = request.body;
  // Recorded before any check, so refused and held requests show up in requests() too.
  requests_.push_back(std::move(record));

  // A command comes before the method, token and body checks, so it answers even a request they
  // would refuse.
  if (command_) return *command_;
  if (request.method != "POST") return jsonReply(405, {{"detail", "Method not allowed"}});
  if (request.header("Token") != token_) return jsonReply(401, {{"detail", "Invalid token"}});
  // With exceptions off, malformed JSON comes back as a discarded value and gets the 400 below.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("state") ||
      !(body["state"].is_null() || body["state"].is_string()))
    return jsonReply(400, {{"detail", "Bad request body"}});
  // A null state counts as the empty one, so a reply fed for "" serves a client that has no state
  // yet.
  const std::string state = body["state"].is_null() ? "" : body["state"].get<std::string>();
  if (heldState_ && *heldState_ == state) return HttpReply::never();
  const auto found = feed_.find(state);
  if (found != feed_.end()) return jsonReply(200, found->second);
  // Nothing fed for this state: echoing it alone tells the client that nothing changed. After
  // feeding "" with a reply whose state is "s1", a request with "s1" gets just "s1" back.
  return jsonReply(200, {{"state", state}});
}

// The key is the state the client sends, not the one in the reply. Feeding a state again replaces
// its reply.
void FakePlatform::feed(const std::string& state, nlohmann::json reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  feed_[state] = std::move(reply);
}

// Checked for synchronisation requests; posts merely record the token they came with.
void FakePlatform::setToken(std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(token);
}

// Stays in force until clearCommand or another command replaces it.
void FakePlatform::answerStatus(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_ = HttpReply::text(status, std::move(body));
}

// The detail comes with status 200, unlike the refusals in answer, which carry an error status.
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

// Holds requests carrying this state and lets others through, whereas hold stops every
// synchronisation request. The method, token and body checks still come first.
void FakePlatform::holdState(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  heldState_ = state;
}

// Ends the hold of a state as well; fed replies and the handling of posts stay as they are.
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

nlohmann::json FakePlatform::updateEvent(const std::string& profileId, const std::string& personId,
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
