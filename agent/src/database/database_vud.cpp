#include "database/database_vud.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "database/atomic_file.h"
#include "database/batched_writes.h"
#include "database/curl_request.h"
#include "database/database_vud_helper.h"
#include "database/uuid_mapper.h"
#include "deze/config.h"
#include "deze/error.h"
#include "filesystem_utils.h"
#include "logger.h"
#include "qjson_functions.h"
#include "quoted_name.h"
#include "vud/data/json_serializer.h"
#include "vud/utils/answer_limit.h"
#include "vud/utils/atomic_file.h"
#include "vud/utils/rassert.h"
#include "vud/utils/uuid.h"

namespace {

using Context = vud::data::context::v2::Context;
using TemplateList = DatabaseVUD::TemplateList;
namespace severity = boost::log::trivial;
namespace fs = std::filesystem;

// A write of the store failed: the event is not applied through no fault of
// its content.
class LocalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A template the store's recogniser refuses as one of another method (a
// method switch): the person is skipped and reported, the reason naming
// both methods.
class OtherMethod : public std::runtime_error {
 public:
  OtherMethod(const std::string& text, const std::string& method, const std::string& storeMethod)
      : std::runtime_error(text),
        reason("the template is of " + method + ", the store's method is " + storeMethod) {}
  std::string reason;
};

// The engine's refusal of a template whose labels are not its method's; its
// text names the method only when the labels are another method's, broken
// bytes name none.
constexpr uint32_t kOtherMethodCode = 0x6b4b4115;
constexpr const char* kOtherMethodPhrase = "the template is of ";

// The method a refused template is of, named as the settings name methods
// ("template9v300"); empty when the refusal names none (broken bytes).
std::string otherMethodOf(const deze::Error& e) {
  if (e.code != kOtherMethodCode) return {};
  const std::string text = e.what();
  const size_t at = text.find(kOtherMethodPhrase);
  if (at == std::string::npos) return {};
  const size_t begin = at + std::strlen(kOtherMethodPhrase);
  const size_t end = text.find(". ", begin);
  std::string name = text.substr(begin, end == std::string::npos ? end : end - begin);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return "another method";
  try {
    return recognizerMethodNameToTemplateName(name);
  } catch (const std::exception&) {
    return name;
  }
}

// A skipped person's reason without the folder that makes it unique, so that
// one fault shared by many persons is reported once with its count.
std::string reasonWithoutFolder(std::string text, const std::string& personPath) {
  const std::string prefix = "person folder " + personPath + ": ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  for (size_t at = text.find(personPath); at != std::string::npos;
       at = text.find(personPath, at + 1)) {
    text.replace(at, personPath.size(), "the person folder");
  }
  return text;
}

// How many skipped persons a report or a log names, and how many reasons.
constexpr size_t kNamedSkips = 3;
constexpr size_t kShownReasons = 3;

constexpr uint64_t kFolderFanOut = 500;
constexpr uint64_t kIdLimit = kFolderFanOut * kFolderFanOut * kFolderFanOut * kFolderFanOut;
constexpr size_t kMaxIdBytes = 128;

// A file of a person's folder that the map does not name beside `named`
// (its template file): another template (replaced, its removal cut short by
// a crash) or a temporary that a crash left mid-write.
bool isUnnamedStoreFile(const std::string& name, const std::string& named) {
  if (name == named) return false;
  const std::string suffix = ".template";
  const bool template_ = name.size() > suffix.size() &&
                         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  return template_ || name.find(suffix + ".") != std::string::npos ||
         name.rfind("meta_data.json.", 0) == 0 || name.rfind("matched_data.json.", 0) == 0;
}

// A person's entry as the lists keep it: the matcher's copy of each (made
// at every share) then shares its nodes instead of doubling the store's
// memory; a later write copies only what it changes.
void shareable(Context& entry) { entry.allowSharing(); }

std::string compactJson(const Context& tree) {
  return vud::data::JSONSerializer::serialize(tree, -1, ' ', false);
}

// Each person file is on disk before a map naming it is saved, so that no
// crash leaves a saved map naming a person whose files are lost: at once, or
// with the commit of its batch.
void writeOrThrow(vud_db_utils::BatchedWrites& writes, const std::string& path,
                  const std::string& bytes) {
  std::string error;
  if (!writes.write(path, bytes, &error)) throw LocalFailure(error);
}

// An identifier as a refusal names it: quoted, and a long one cut at a
// whole character with its length, so that the line stays readable.
constexpr size_t kShownIdBytes = 64;

std::string shownId(const std::string& id) {
  if (id.size() <= kShownIdBytes) return quotedName(vud::utils::validUtf8(id));
  return quotedName(vud::utils::validUtf8(vud::utils::wholeCharactersWithin(id, kShownIdBytes))) +
         "... (" + std::to_string(id.size()) + " bytes)";
}

void requireFitUuid(const std::string& uuid, const char* what) {
  if (!vud_db_utils::UuidMapper::isFitText(uuid) || uuid == vud_db_utils::UuidMapper::kFreeSlot) {
    throw std::invalid_argument(std::string("unfit ") + what + " " + shownId(uuid) +
                                ": 1 to 128 bytes without white space or control characters");
  }
}

void requireFitTemplateId(const std::string& id, const char* what) {
  if (!DatabaseVUD::isFitTemplateId(id)) {
    throw std::invalid_argument(std::string("unfit ") + what + " " + shownId(id) +
                                ": 1 to 128 letters, digits, '-', '_' or '.', not beginning "
                                "with '.'");
  }
}

// Makes `folder` with its missing parents. Returns the topmost folder it made
// (empty when the folder was there), for undoing. A failure is local.
std::string makeFolder(const std::string& folder, vud_db_utils::BatchedWrites& writes) {
  std::error_code error;
  const fs::path path(folder);
  if (fs::is_directory(path, error)) return {};
  try {
    utils::filesystem::requireLockedWorkspace(folder);
  } catch (const std::exception& e) {
    throw LocalFailure(e.what());
  }
  fs::path topmost;
  for (fs::path p = path; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    // Only what surely is not there counts as made here (ENOTDIR included).
    if (fs::symlink_status(p, error).type() != fs::file_type::not_found) break;
    topmost = p;
  }
  fs::create_directories(path, error);
  if (error || !fs::is_directory(path)) {
    if (!topmost.empty()) fs::remove_all(topmost, error);
    throw LocalFailure("cannot make the folder " + folder +
                       (error ? ": " + error.message() : std::string(": not a folder")));
  }
  // Each made folder is an entry of its parent: on the disk before a file in
  // it counts as written, at once or with the batch's commit.
  if (writes.deferred() && !topmost.empty()) {
    writes.madeFolders();
    return topmost.string();
  }
  for (fs::path made = path; !topmost.empty(); made = made.parent_path()) {
    const fs::path parent = made.has_parent_path() ? made.parent_path() : fs::path(".");
    if (const int code = vud::utils::syncFolder(parent.string()); code != 0) {
      fs::remove_all(topmost, error);
      throw LocalFailure("cannot sync the folder holding " + made.string() + ": " +
                         std::strerror(code));
    }
    if (made == topmost) break;
  }
  return topmost.string();
}

// What one change has made on disk, removed again when the change fails.
class DiskUndo {
 public:
  // Call before writing `path`.
  void willWrite(const std::string& path) {
    std::error_code error;
    if (createdFolder.empty() && !fs::exists(path, error)) newFiles.push_back(path);
  }
  void madeFolder(std::string folder) { createdFolder = std::move(folder); }
  void undo() {
    std::error_code error;
    for (const auto& file : newFiles) fs::remove(file, error);
    if (!createdFolder.empty()) fs::remove_all(createdFolder, error);
  }

 private:
  std::vector<std::string> newFiles;
  std::string createdFolder;
};

DatabaseVUD::EventFailure kindOf(const std::exception& e) {
  if (dynamic_cast<const LocalFailure*>(&e) != nullptr ||
      dynamic_cast<const fs::filesystem_error*>(&e) != nullptr) {
    return DatabaseVUD::EventFailure::local;
  }
  return DatabaseVUD::EventFailure::refused;
}

// The template list of the Context, made when absent.
TemplateList& rawList(Context& database) {
  Context& raw = database["raw"];
  if (raw.empty()) raw = TemplateList{};
  return raw.as<TemplateList>();
}

uint64_t listSize(const Context& list) { return list.empty() ? 0 : list.size(); }

// The lengths of the lists, read without adding members.
uint64_t dataLength(const Context& database) {
  const Context* data = database.findMember("data");
  return data == nullptr ? 0 : listSize(*data);
}
uint64_t rawLength(const Context& database) {
  const Context* raw = database.findMember("raw");
  return raw == nullptr || raw->empty() ? 0 : raw->as<TemplateList>().size();
}

std::string readAll(const std::string& path, bool* opened) {
  std::ifstream in(path, std::ios::binary);
  *opened = in.good();
  if (!*opened) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls its callable when it goes out of scope, however the scope ends.
template <typename F>
class OnDestroyExecutor {
 public:
  explicit OnDestroyExecutor(F callable) : callable(std::move(callable)) {}
  OnDestroyExecutor(OnDestroyExecutor&& other) noexcept : callable(std::move(other.callable)) {
    other.callable.reset();
  }
  OnDestroyExecutor(const OnDestroyExecutor&) = delete;
  OnDestroyExecutor& operator=(const OnDestroyExecutor&) = delete;
  OnDestroyExecutor& operator=(OnDestroyExecutor&&) = delete;
  ~OnDestroyExecutor() {
    if (!callable) return;
    try {
      (*callable)();
    } catch (...) {
    }
  }

 private:
  std::optional<F> callable;
};

using RunGuard = OnDestroyExecutor<std::function<void()>>;

void setDamnPromise(std::shared_ptr<std::promise<void>>& promise) { promise->set_value(); }

// Makes `future` become ready when the returned guard goes. Call under the
// future's mutex.
RunGuard setOnExitFuture(std::shared_future<void>& future) {
  auto promise = std::make_shared<std::promise<void>>();
  future = promise->get_future().share();
  return RunGuard([promise]() mutable { setDamnPromise(promise); });
}

// A member read as text; anything but a text reads as empty.
std::string textMember(const Context& object, const char* key) {
  const Context* member = object.findMember(key);
  return member != nullptr && member->is<std::string>() ? member->get<std::string>() : std::string();
}

// A member of a person's document, the folder, file and member named when
// it is missing or, asked for a text, holds something else.
const Context& personMember(const Context& document, const std::string& personPath,
                            const char* file, const char* key, bool text) {
  const Context* member = document.findMember(key);
  const std::string where = "person folder " + personPath + ": " + file + " ";
  if (member == nullptr) throw std::runtime_error(where + "has no \"" + key + "\"");
  if (text && !member->is<std::string>()) {
    throw std::runtime_error(where + "holds no text in \"" + key + "\"");
  }
  return *member;
}

// A person's document; a text that is not JSON is refused with the folder
// and the file named, not with the parser's bare text.
Context personDocument(const std::string& text, const std::string& personPath, const char* file) {
  try {
    return vud::data::JSONSerializer::deserialize(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("person folder " + personPath + ": " + file +
                             " is not JSON: " + e.what());
  }
}

// A failure's text for the status: an answer quoted in it may be long.
constexpr size_t kFailureTextBytes = 300;

std::string shortened(const std::string& text) {
  if (text.size() <= kFailureTextBytes) return text;
  return std::string(vud::utils::wholeCharactersWithin(text, kFailureTextBytes)) + "...";
}

// The client's account of a failed exchange: libcurl's word for the transfer
// (its word for none when the platform answered with a status other than
// 200, which is named then) and what the platform answered.
std::string describeError(const Context& error) {
  std::string description = textMember(error, "description");
  const std::string response = textMember(error, "response");
  if (description.empty() && response.empty()) return compactJson(error);
  if (description == http::request::CurlRequest::getErrorDescription(0)) {
    const Context* status = error.findMember("http_status");
    description =
        status != nullptr && status->is<int64_t>()
            ? "the platform answered with HTTP status " + std::to_string(status->get_as<int64_t>())
            : std::string("the platform answered with a status other than 200");
  }
  return description + (response.empty() ? std::string() : ", answer: " + response);
}

}  // namespace

std::mutex* accessDatabaseMutex(Context& database) {
  Context& member = database["mutex"];
  if (member.empty()) member = std::make_shared<std::mutex>();
  return member.as<std::shared_ptr<std::mutex>>().get();
}

bool DatabaseVUD::isFitTemplateId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdBytes || id[0] == '.') return false;
  for (const char c : id) {
    const bool fit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
    if (!fit) return false;
  }
  return true;
}

DatabaseVUD::DatabaseVUD(std::shared_ptr<Logger> logger, const Context& settings,
                         std::shared_ptr<ConfigurationPath> paths, DesiredRecognitionStats stats,
                         bool sync, std::shared_ptr<vud_db_utils::UuidMapper> uuidMapper,
                         bool anonymousMode, std::shared_ptr<ServiceContainer> service,
                         std::chrono::milliseconds serviceWait)
    : databaseDirectory(paths->vudDatabaseDir),
      databaseRootDirectory(paths->databaseDir),
      sync(sync),
      logger(std::move(logger)),
      anonymousMode(anonymousMode),
      desiredStats(stats),
      uuidMapper(std::move(uuidMapper)),
      writes(std::make_unique<vud_db_utils::BatchedWrites>(databaseDirectory)) {
  log("DatabaseVUD", severity::trace);
  // With its parents: the database folder may have been removed since start.
  if (!fs::exists(databaseDirectory)) fs::create_directories(databaseDirectory);

  syncDatabaseTimeout =
      static_cast<uint32_t>(settings.at("sync_database_timeout").retype_as<int64_t>());
  trySyncDatabaseTimeout =
      static_cast<uint32_t>(settings.at("try_sync_database_timeout").retype_as<int64_t>());
  deviceUuid = settings.get("token", "");
  if (const Context* host = settings.findMember("host"))
    platform = host->is<std::string>() && !host->get<std::string>().empty();

  syncClient = std::make_shared<DatabaseVUDHelper>(settings, this->logger, paths);
  // The state acknowledges the persons a map lists: without that map nobody
  // would send them again.
  mapOnDisk = vud_db_utils::checkIsCorrectIdSet(this->uuidMapper->tablePath()) ||
              vud_db_utils::checkIsCorrectIdSet(this->uuidMapper->backupPath());
  if (!mapOnDisk && syncClient->hasState()) {
    log("the synchronisation state has no identifier map beside it (" +
            this->uuidMapper->tablePath() + "): the platform is asked for every person again",
        severity::warning);
    // Written at once, so that no map written later (an enrolment) makes
    // the old state look whole.
    syncClient->forgetState();
    try {
      syncClient->dumpState();
    } catch (const std::exception&) {
      // Forgotten all the same; the next save writes it.
    }
  }

  templateLite = settings.at("VUD_dictionary").at("template_lite").get<std::string>();
  requireFitTemplateId(templateLite, "\"template_lite\"");
  templateVersion =
      settings.at("VUD_method_version").at("last_template_version").get<std::string>();
  methodRecognizerFilename = templateNameToMethodRecognizerFilename(templateVersion);

  database = std::make_shared<Context>();
  accessDatabaseMutex(*database);
  // What the matcher compares with its own version: a store rebuilt after a
  // failed load keeps this Context.
  (*database)["template_version"] = templateVersion;

  // The service container stays empty for good when the service could not
  // be made: wait a bounded time so the constructing thread cannot hang.
  if (!service) throw std::runtime_error("recognition service not available");
  const auto waited = service->accessFor(
      serviceWait, [&](const deze::light_shared_ptr<deze::RorurudAreravo>& engine) {
        recognizer =
            engine->createRecognizer(deze::Config(methodRecognizerFilename), false, false, false);
      });
  if (waited == ServiceContainer::AccessResult::timedOut) {
    throw std::runtime_error("recognition service not available");
  }
  if (waited == ServiceContainer::AccessResult::dropped) return;

  deze::Recognizer::MatchResult point;
  if (desiredStats.desiredScore > 0) {
    point = recognizer->getROCCurvePointByScoreThreshold(desiredStats.desiredScore);
  } else if (desiredStats.desiredFar > 0) {
    point = recognizer->getROCCurvePointByFAR(desiredStats.desiredFar);
  } else {
    point = recognizer->getROCCurvePointByFRR(desiredStats.desiredFrr);
  }
  desiredStats.distanceThreshold = static_cast<float>(point.distance);
}

DatabaseVUD::~DatabaseVUD() {
  shutdownFlag.store(true);
  syncClient->requestStop(true);
  try {
    log("~DatabaseVUD", severity::trace);
  } catch (...) {
  }
}

void DatabaseVUD::log(const std::string& message, severity::severity_level level) const {
  if (logger) logger->log("*DatabaseVUD* " + message, level);
}

bool DatabaseVUD::fail(const char* operation, const std::exception& e) {
  lastFailure.store(kindOf(e));
  try {
    lastFailureText = e.what();
    const auto* other = dynamic_cast<const OtherMethod*>(&e);
    lastFailureReason = other != nullptr ? other->reason : lastFailureText;
    const bool repeated = other != nullptr && otherMethodNamed.exchange(true);
    log(std::string(operation) + " failure: " + e.what(),
        repeated ? severity::trace : severity::error);
  } catch (...) {
  }
  return false;
}

// ---------------------------------------------------------------- paths

std::string DatabaseVUD::generateDatabasePath(uint64_t id) {
  if (id >= kIdLimit) {
    throw vud::utils::rassert::Error(
        kTooBigIdCode,
        "Assertion 'id == 0' failed (Too big index in database), error code: 0x3c78ea22.");
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%03" PRIu64 "/%03" PRIu64 "/%03" PRIu64 "/%03" PRIu64 "/",
                id / (kFolderFanOut * kFolderFanOut * kFolderFanOut) % kFolderFanOut,
                id / (kFolderFanOut * kFolderFanOut) % kFolderFanOut, id / kFolderFanOut % kFolderFanOut,
                id % kFolderFanOut);
  return text;
}

std::string DatabaseVUD::getDatabasePersonPath(uint64_t id) const {
  return databaseDirectory + "/" + generateDatabasePath(id) + "/person_" + std::to_string(id);
}

std::string DatabaseVUD::getDatabaseDirectory() { return databaseDirectory; }

std::string DatabaseVUD::getDatabaseLoadDirectory() {
  const fs::path directory(databaseDirectory);
  return (directory.parent_path() / (directory.filename().string() + "_load")).string();
}

std::string DatabaseVUD::templatePath(const std::string& personPath,
                                      const std::string& templateId) const {
  return personPath + "/" + templateLite + "_" + templateId + ".template";
}

// ---------------------------------------------------------------- reading

std::shared_ptr<Context> DatabaseVUD::getDatabaseVector() {
  std::lock_guard<std::mutex> lock(databaseMutex);
  std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
  (*database)["is_deactivated"] = stopUpdate.load();
  return database;
}

std::string DatabaseVUD::getPersonMatchedStrData(const std::string& personPath) {
  const std::string path = personPath + "/matched_data.json";
  bool opened = false;
  std::string text = readAll(path, &opened);
  if (!opened) throw std::runtime_error("Could not open " + path);
  return text;
}

std::string DatabaseVUD::getPersonMatchedStrData(uint64_t id) {
  return getPersonMatchedStrData(getDatabasePersonPath(id));
}

Context DatabaseVUD::getPersonMatchedData(const std::string& personPath) {
  return personDocument(getPersonMatchedStrData(personPath), personPath, "matched_data.json");
}

Context DatabaseVUD::getPersonMatchedData(uint64_t id) {
  return getPersonMatchedData(getDatabasePersonPath(id));
}

Context DatabaseVUD::getPersonMetaData(const std::string& personPath) {
  const std::string path = personPath + "/meta_data.json";
  bool opened = false;
  const std::string text = readAll(path, &opened);
  if (!opened) throw std::runtime_error("Could not open " + path);
  return personDocument(text, personPath, "meta_data.json");
}

Context DatabaseVUD::getPersonMetaData(uint64_t id) {
  return getPersonMetaData(getDatabasePersonPath(id));
}

Context DatabaseVUD::getGroupIds(uint64_t id) { return groupsOf(getPersonMetaData(id)); }

Context DatabaseVUD::groupsOf(const Context& meta) {
  // A person the platform sent without groups has none, as its meta data
  // (null, or without the member) says.
  const Context* groups = meta.findMember("profile_groups");
  if (groups == nullptr || groups->empty()) return Context({});
  return *groups;
}

std::string DatabaseVUD::getPersonName(uint64_t id) {
  const Context meta = getPersonMetaData(id);
  std::string surname;
  std::string name;
  if (meta.isObject()) {
    surname = meta.get("surname", "");
    name = meta.get("name", "");
  }
  std::string result = surname;
  if (!name.empty()) {
    if (!surname.empty()) result += "\n";
    result += name;
  }
  return result;
}

std::string DatabaseVUD::getPersonUuid(uint64_t id) {
  const std::string personPath = getDatabasePersonPath(id);
  return personMember(getPersonMatchedData(personPath), personPath, "matched_data.json",
                      "person_uuid", true)
      .get<std::string>();
}

DatabaseVUD::MatchedResult DatabaseVUD::getMatchedResult(uint64_t id, uint32_t mask) {
  std::lock_guard<std::mutex> lock(databaseMutex);
  MatchedResult result;
  result.personId = id;
  if (id == kUnknownId) return result;
  if (mask & kMetaData) result.metaData = getPersonMetaData(id);
  // What anonymous mode should hide is not settled; the bit changes nothing.
  if (mask & kAnonymous) (void)isAnonymousMode();
  if (mask & kPersonUuid) result.personUuid = getPersonUuid(id);
  if (mask & kMatchedData) result.matchedData = getPersonMatchedData(id);
  return result;
}

DatabaseVUD::MatchedResult DatabaseVUD::getMatchedResult(const std::string& uuid, uint32_t mask) {
  return getMatchedResult(uuidMapper->getId(uuid), mask);
}

std::vector<std::vector<unsigned char>> DatabaseVUD::getFaceTemplates(const std::string& uuid) {
  std::string templateId;
  uint64_t id = 0;
  try {
    templateId = uuidMapper->getUuidTemplate(uuid);
    id = uuidMapper->getId(uuid);
  } catch (const std::exception&) {
    return {};
  }
  // The map file is ours, but a hand-edited one must not lead out of the folder.
  if (!isFitTemplateId(templateId)) return {};
  bool opened = false;
  const std::string bytes = readAll(templatePath(getDatabasePersonPath(id), templateId), &opened);
  if (!opened) return {};
  return {std::vector<unsigned char>(bytes.begin(), bytes.end())};
}

std::vector<std::vector<unsigned char>> DatabaseVUD::getFaceTemplates(uint64_t id) {
  const std::string uuid = uuidMapper->getUuid(id);
  if (uuid == vud_db_utils::UuidMapper::kFreeSlot) return {};
  return getFaceTemplates(uuid);
}

uint64_t DatabaseVUD::notFreeCount() { return uuidMapper->size(); }

void DatabaseVUD::setToken(const std::string& token) { syncClient->setToken(token); }

// ---------------------------------------------------------------- writing

deze::light_shared_ptr<deze::Template> DatabaseVUD::parseTemplate(const std::string& bytes) const {
  std::istringstream stream(bytes);
  try {
    return recognizer->loadTemplate(stream);
  } catch (const deze::Error& e) {
    const std::string method = otherMethodOf(e);
    if (method.empty()) throw;
    throw OtherMethod(
        "the template is not of this store's method " + templateVersion + ": " + e.what(), method,
        templateVersion);
  }
}

Context DatabaseVUD::savePersonInfo(uint64_t id, const std::string& personUuid,
                                    const std::string& profileUuid, const Context& metaData,
                                    const std::string& personPath) {
  Context matched;
  matched["person_uuid"] = personUuid;
  matched["person_id"] = id;
  matched["profile_uuid"] = profileUuid;
  matched["recognition_score"] = 0.0;
  const std::string matchedText = compactJson(matched);
  const std::string metaText = compactJson(metaData);
  writeOrThrow(*writes, personPath + "/matched_data.json", matchedText);
  writeOrThrow(*writes, personPath + "/meta_data.json", metaText);
  // As a restart reads it back (numbers as the reader types them), so the
  // matcher sees the same entry before and after.
  return vud::data::JSONSerializer::deserialize(matchedText);
}

void DatabaseVUD::savePersonTemplates(const std::vector<vud_db_types::SampleType>& samples,
                                      const std::string& personPath) {
  for (const auto& sample : samples) {
    if (sample.templates.empty() || !sample.templates.front()) continue;
    requireFitTemplateId(sample.id, "sample identifier");
    const std::string& text = sample.templates.front()->data;
    writeOrThrow(*writes, templatePath(personPath, sample.id),
                 http::request::CurlRequest::fromBase64(text.data(), text.size()));
  }
}

void DatabaseVUD::savePersonImages(const std::vector<vud_db_types::SampleType>&,
                                   const std::string&) {}

bool DatabaseVUD::addPerson(const std::string& profileUuid, Context& event) {
  return addPersonWith(profileUuid, event, nullptr);
}

bool DatabaseVUD::addPerson(const std::string& profileUuid, Context& event,
                            const Context& metaData) {
  return addPersonWith(profileUuid, event, &metaData);
}

bool DatabaseVUD::addPersonWith(const std::string& profileUuid, Context& event,
                                const Context* metaData) {
  lastFailure.store(EventFailure::none);
  bool mapChanged = false;
  bool hadRecord = false;
  uint64_t id = kUnknownId;
  uint64_t oldId = 0;
  vud_db_utils::UuidMapper::ProfileData oldRecord;
  DiskUndo disk;
  try {
    // Everything is read and checked before anything changes.
    Context meta;
    if (metaData != nullptr && !metaData->empty()) {
      if (!metaData->isObject()) throw std::invalid_argument("person meta data is no object");
      for (auto it = metaData->kvcbegin(); it != metaData->kvcend(); ++it) {
        meta[it->first] = Context(it->second);
      }
    }
    if (event.contains("profileGroups")) meta["profile_groups"] = Context(event.at("profileGroups"));
    const std::string personUuid = event["personId"].get<std::string>();
    Context& templ = event["template"];
    const std::string base64 = templ["binaryData"].get<std::string>();
    (void)templ["type"].get<std::string>();
    const std::string templateId = templ["id"].get<std::string>();
    requireFitUuid(profileUuid, "profile UUID");
    requireFitUuid(personUuid, "person UUID");
    requireFitTemplateId(templateId, "template id");
    const std::string bytes = http::request::CurlRequest::fromBase64(base64.data(), base64.size());
    const auto parsed = parseTemplate(bytes);

    // A deleted person's id is held until its folder is gone (after a saved
    // map): this person never writes into a folder the map on disk names.
    hadRecord = uuidMapper->findRecord(profileUuid, &oldId, &oldRecord);
    id = uuidMapper->setUuid(profileUuid, templateId, kPersonTime, true);
    mapChanged = true;

    const std::string folder = getDatabasePersonPath(id);
    disk.madeFolder(makeFolder(folder, *writes));
    const std::string templateFile = templatePath(folder, templateId);
    disk.willWrite(templateFile);
    disk.willWrite(folder + "/matched_data.json");
    disk.willWrite(folder + "/meta_data.json");
    writeOrThrow(*writes, templateFile, bytes);
    const Context matched = savePersonInfo(id, personUuid, profileUuid, meta, folder);

    Context entry;
    entry["person_id"] = id;
    entry["person_meta_data"] = meta;
    entry["person_matched_data"] = matched;
    entry["distance_threshold"] = desiredStats.distanceThreshold;
    shareable(entry);

    // The former template stays until a map naming this one is saved.
    if (hadRecord && oldId == id && oldRecord.templateId != templateId) {
      templateReplaced(id, oldRecord.templateId);
    }

    std::lock_guard<std::mutex> lock(databaseMutex);
    std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
    TemplateList& raw = rawList(*database);
    Context& data = (*database)["data"];
    uint64_t dataSize = listSize(data);
    if ((id < raw.size()) != (id < dataSize)) {
      log("Suspicious state of database: Differently sized indexes. You may need to reset your "
          "database",
          severity::warning);
    }
    // Each list gets the person at position id, padded with empty places
    // when it is shorter, so that positions always follow ids.
    if (id < raw.size()) {
      raw[id] = parsed;
    } else {
      raw.resize(id);
      raw.push_back(parsed);
    }
    if (id < dataSize) {
      data[static_cast<long>(id)] = std::move(entry);
    } else {
      for (; dataSize < id; ++dataSize) data.push_back(Context());
      data.push_back(std::move(entry));
    }
    return true;
  } catch (const std::exception& e) {
    try {
      if (mapChanged) {
        if (hadRecord) {
          uuidMapper->setUuid(profileUuid, oldRecord.templateId, oldRecord.time, true);
        } else {
          uuidMapper->releaseNewId(id, profileUuid);
        }
      }
      disk.undo();
    } catch (...) {
    }
    return fail("addPerson", e);
  }
}

bool DatabaseVUD::updatePerson(const std::string& profileUuid, Context& event) {
  lastFailure.store(EventFailure::none);
  bool mapChanged = false;
  bool hadRecord = false;
  uint64_t id = kUnknownId;
  uint64_t oldId = 0;
  vud_db_utils::UuidMapper::ProfileData oldRecord;
  DiskUndo disk;
  std::unique_lock<std::mutex> lock(databaseMutex, std::defer_lock);
  std::unique_lock<std::mutex> contextLock;
  try {
    lock.lock();
    contextLock = std::unique_lock<std::mutex>(*accessDatabaseMutex(*database));
    id = uuidMapper->getId(profileUuid);
    const std::string folder = getDatabasePersonPath(id);

    // Everything is read, parsed and checked before anything changes.
    const bool hasTemplate = event.contains("template");
    std::string templateId;
    std::string bytes;
    deze::light_shared_ptr<deze::Template> parsed;
    if (hasTemplate) {
      Context& templ = event["template"];
      templateId = templ.get("id", "");
      const std::string base64 = templ.get("binaryData", "");
      (void)templ.get("type", "");
      requireFitTemplateId(templateId, "template id");
      bytes = http::request::CurlRequest::fromBase64(base64.data(), base64.size());
      if (bytes.empty()) {
        log("Unexpectedly empty template for person " + std::to_string(id), severity::warning);
      }
      parsed = parseTemplate(bytes);
      if (id >= rawLength(*database)) throw std::runtime_error("Unexpected PersonID");
    }
    const bool hasGroups = event.contains("profileGroups");
    Context meta;
    if (hasGroups) {
      // The groups replace the person's groups only: what else the meta data
      // holds (the name of a person enrolled on the box) stays. A document
      // that cannot be read is written anew.
      try {
        Context stored = personDocument(QJsonFunctions::getFileContents(folder + "/meta_data.json"),
                                        folder, "meta_data.json");
        if (stored.isObject()) meta = std::move(stored);
      } catch (const std::exception&) {
      }
      meta["profile_groups"] = Context(event.at("profileGroups"));
    } else {
      meta = personDocument(QJsonFunctions::getFileContents(folder + "/meta_data.json"), folder,
                            "meta_data.json");
    }
    const std::string metaText = compactJson(meta);
    const bool hasPerson = event.contains("personId");
    std::string personUuid;
    if (hasPerson) {
      personUuid = event["personId"].get<std::string>();
      requireFitUuid(personUuid, "person UUID");
      (void)personDocument(QJsonFunctions::getFileContents(folder + "/matched_data.json"), folder,
                           "matched_data.json");
      const Context* data = database->findMember("data");
      if (data == nullptr) throw std::runtime_error("Unexpected PersonID");
      (void)data->at(static_cast<long>(id));
    }

    disk.madeFolder(makeFolder(folder, *writes));
    if (hasTemplate) {
      hadRecord = uuidMapper->findRecord(profileUuid, &oldId, &oldRecord);
      uuidMapper->updateUuid(id, profileUuid, templateId, kPersonTime);
      mapChanged = true;
      const std::string templateFile = templatePath(folder, templateId);
      disk.willWrite(templateFile);
      writeOrThrow(*writes, templateFile, bytes);
    }
    if (hasGroups) writeOrThrow(*writes, folder + "/meta_data.json", metaText);
    Context matched;
    if (hasPerson) matched = savePersonInfo(id, personUuid, profileUuid, meta, folder);

    if (hasTemplate) {
      rawList(*database)[id] = parsed;
      if (hadRecord && oldRecord.templateId != templateId) {
        templateReplaced(id, oldRecord.templateId);
      }
    }
    if (!hasPerson) {
      // The groups drive what the matcher's results carry and hide: they
      // follow the event at once, as the disk does.
      Context* data = database->findMember("data");
      if (hasGroups && data != nullptr && id < listSize(*data)) {
        Context& entry = (*data)[static_cast<long>(id)];
        if (entry.isObject()) {
          entry["person_meta_data"] = meta;
          shareable(entry);
        }
      }
      return true;
    }
    Context& entry = (*database)["data"].at(static_cast<long>(id));
    entry["person_id"] = id;
    entry["person_meta_data"] = meta;
    entry["person_matched_data"] = matched;
    entry["distance_threshold"] = desiredStats.distanceThreshold;
    shareable(entry);
    return true;
  } catch (const std::exception& e) {
    try {
      if (mapChanged && hadRecord) {
        uuidMapper->updateUuid(id, profileUuid, oldRecord.templateId, oldRecord.time);
      }
      disk.undo();
    } catch (...) {
    }
    return fail("updatePerson", e);
  }
}

bool DatabaseVUD::dropPerson(const std::string& profileUuid) {
  lastFailure.store(EventFailure::none);
  try {
    const uint64_t id = uuidMapper->getId(profileUuid);
    {
      // An id without a place in both lists fails before anything changes.
      std::lock_guard<std::mutex> lock(databaseMutex);
      std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
      if (id >= dataLength(*database) || id >= rawLength(*database)) {
        throw std::runtime_error("Unexpected PersonID");
      }
    }
    // The folder goes once a map without the person is saved: a crash
    // before that finds the person whole, and the platform sends the DELETE
    // again.
    {
      std::lock_guard<std::mutex> lock(droppedMutex);
      droppedFolders[id] = getDatabasePersonPath(id);
    }
    uuidMapper->removeId(id, true);

    std::lock_guard<std::mutex> lock(databaseMutex);
    std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
    (*database)["data"].at(static_cast<long>(id)) = Context();
    rawList(*database).at(id).reset();
    return true;
  } catch (const std::exception& e) {
    return fail("dropPerson", e);
  }
}

void DatabaseVUD::prepareDatabaseForPurge(const std::string& folder) {
  log("preparing database for purge at " + folder, severity::info);
  fs::path path = fs::path(folder).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  const fs::path trash = path.parent_path() / ".Trash";
  std::error_code ignored;
  fs::create_directory(trash, ignored);
  if (fs::exists(path)) {
    fs::rename(path, trash / (path.filename().string() + "_" + vud::utils::generateUUID()));
  }
  if (!syncClient->dropState()) {
    throw std::runtime_error("the synchronisation state could not be written");
  }
  uuidMapper->purgeAllMaps();
  mapOnDisk.store(false);
  {
    // They went to the trash with the rest.
    std::lock_guard<std::mutex> lock(droppedMutex);
    droppedFolders.clear();
    replacedTemplates.clear();
  }
  {
    // The platform sends everyone again.
    std::lock_guard<std::mutex> lock(skippedMutex);
    skipped.clear();
    skipReasons.clear();
  }
  // The store's own folder comes back empty, as construction left it, so the
  // next map save has its place.
  fs::create_directories(databaseDirectory, ignored);

  // Nobody the map no longer knows may stay searchable: no DELETE could
  // reach them.
  std::lock_guard<std::mutex> lock(databaseMutex);
  std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
  Context& data = (*database)["data"];
  data = Context();
  data.reserve(0);
  (*database)["raw"] = TemplateList{};
  (*database)["is_deactivated"] = stopUpdate.load();
}

// ---------------------------------------------------------------- synchronisation

int32_t DatabaseVUD::updateDatabase(const std::string&, const std::string&) {
  if (stopUpdate.load()) return kStopped;
  if (!recognizer) {
    // Loading would purge every person and batches would acknowledge ADDs
    // that all fail: such a store stays as it is.
    if (!noRecognizerWarned.exchange(true)) {
      log("updateDatabase: no recognition service, the database is neither loaded nor "
          "synchronised",
          severity::warning);
    }
    return kStopped;
  }
  try {
    log("updateDatabase begin", severity::trace);
    RunGuard runOver = [this] {
      std::lock_guard<std::mutex> lock(updateFutureMutex);
      return setOnExitFuture(updateDatabaseFuture);
    }();
    // A stop that came before the future was in place did not wait for it.
    if (stopUpdate.load()) return kStopped;

    bool loadRan = false;
    bool initialLoadSucceeded = false;
    std::call_once(initialSetOnce, [&] {
      loadRan = true;
      startUpLoad(&initialLoadSucceeded);
    });
    if (stopUpdate.load()) return kStopped;
    if (shutdownFlag.load()) return kSuccessUpdated;
    // The persons on disk are searched from now on, however long the
    // platform takes to answer; what a crash left beside them goes after.
    if (loadRan) notifyChange(Change::loaded);
    if (initialLoadSucceeded) {
      removeStaleFiles();
      // Without a platform nothing deletes, and a folder no map names may
      // be all that is left of a person for a hand to mend.
      if (platform) holdLeftFolders();
    }

    {
      std::lock_guard<std::mutex> lock(runFailureMutex);
      runFailure.clear();
    }
    const auto failRun = [this](const std::string& failure) {
      {
        std::lock_guard<std::mutex> lock(runFailureMutex);
        if (runFailure.empty()) runFailure = failure;
      }
      externalStatus.store(kStatusFailed);
      log("updateDatabase UPDATE_ERROR: " + failure, severity::trace);
      return kUpdateError;
    };
    // A database folder removed while the agent runs is written again from
    // the lists before anything else is done.
    const bool restore = !loadRan && mapFileLost();
    if (restore) {
      std::string failure;
      if (!(platform ? saveMapAndState(&failure) : saveMapAndDropFolders(&failure)))
        return failRun(failure);
    }
    if (!platform) {
      // The stored persons are all there is: the first run shares them.
      setStatusFromMap();
      return initialLoadSucceeded ? kSuccessUpdated : kNothingToUpdate;
    }

    purgedInRun = false;
    skippedInRun = 0;
    uint64_t total = 0;
    uint64_t applied = 0;
    bool noToken = false;
    do {
      const auto start = std::chrono::steady_clock::now();
      const bool purgedBefore = purgedInRun;
      applied = fetchDatabase(noToken);
      if (applied == kFailedBatch || noToken) {
        std::this_thread::sleep_for(kFailedBatchPause);
      } else {
        total += applied;
        const auto micros = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count() /
                            1000;
        log("Database loading status:\n\tTotal diff lines loaded: " + std::to_string(total) +
                "\n\tLoading & parsing time: " + std::to_string(micros) + " mcsec",
            total > 0 ? severity::info : severity::trace);
        // Each batch is searched as it is applied, not only once the
        // platform has nothing more.
        if (applied > 0 || purgedInRun != purgedBefore) notifyChange(Change::batch);
      }
    } while (applied != 0 && applied != kFailedBatch && !shutdownFlag.load() &&
             !stopUpdate.load());

    if (skippedInRun > 0) {
      log("updateDatabase: the platform's other events are applied and acknowledged; " +
              skippedReport(),
          severity::warning);
    }
    const std::string failure = lastRunFailure();
    if (!failure.empty()) {
      // What the run applied before stays; the status must not say
      // "synchronised" while nothing more can be written.
      saveMapAndState(nullptr);
      return failRun(failure);
    }
    bool unsavedDrops = false;
    {
      // A deletion whose map could not be saved is applied in memory only.
      std::lock_guard<std::mutex> lock(droppedMutex);
      unsavedDrops = !droppedFolders.empty();
    }
    const bool changed = total > 0 || purgedInRun || unsavedDrops || restore;
    // What was applied and acknowledged before the exchange failed is kept;
    // the status says the platform is not followed. An exchange a stop cut
    // short is no failure of the platform.
    const bool exchangeFailed =
        applied == kFailedBatch && !noToken && !stopUpdate.load() && !shutdownFlag.load();
    // A state the platform moved without a change is written too, after the
    // map it belongs to.
    if (changed || initialLoadSucceeded || syncClient->hasUnsavedState()) {
      std::string saveFailure;
      if (!saveMapAndState(&saveFailure)) return failRun(saveFailure);
    }
    if (exchangeFailed) return failRun(exchangeFailure);
    // A store that cannot exchange is not synchronised, whatever it holds.
    if (noToken && !stopUpdate.load() && !shutdownFlag.load()) {
      return failRun("a platform host is set but no token: nothing is exchanged with the "
                     "platform");
    }
    setStatusFromMap();
    if (changed || initialLoadSucceeded) {
      log("Database size: " + std::to_string(uuidMapper->size()), severity::info);
      log("updateDatabase SUCCESS_UPDATED", severity::trace);
      return kSuccessUpdated;
    }
    log("updateDatabase NOTHING_TO_UPDATE", severity::trace);
    return kNothingToUpdate;
  } catch (const std::exception& e) {
    try {
      log(std::string("updateDatabase error: ") + e.what(), severity::error);
    } catch (...) {
    }
    externalStatus.store(kStatusFailed);
    return kUpdateError;
  }
}

void DatabaseVUD::startUpLoad(bool* succeeded) {
  log("Initial set database in progress...", severity::info);
  try {
    setDatabase(databaseDirectory);
    *succeeded = true;
  } catch (const std::exception& e) {
    if (!platform) {
      // Nothing could bring the persons back: the files stay for a hand to
      // mend, and the store stays as construction left it.
      log(std::string("Initial set database failed: ") + e.what() +
              "\n\tNo platform to rebuild from: nothing is purged.",
          severity::error);
      return;
    }
    log(std::string("Initial set database failed: ") + e.what() +
            "\n\tTrying to reset the current state.",
        severity::error);
    try {
      prepareDatabaseForPurge(databaseRootDirectory);
    } catch (const std::exception&) {
      log("Could not reset the current database state after previous failure.", severity::fatal);
    }
  }
}

bool DatabaseVUD::mapFileLost() {
  std::error_code error;
  return mapOnDisk.load() && !fs::exists(uuidMapper->tablePath(), error) && !error;
}

bool DatabaseVUD::saveMap(std::string* failure) {
  std::string why;
  if (!restoreRemovedFolder(&why)) {
    if (failure != nullptr) *failure = why;
    return false;
  }
  // A batch cut short by a stop, or ended by a local failure, has files
  // waiting: the map names them.
  if (!writes->commit(&why)) {
    log("updateDatabase: " + why + "; the identifier map is not saved", severity::error);
    if (failure != nullptr) *failure = why;
    return false;
  }
  if (!uuidMapper->saveMapping()) {
    why = "the identifier map could not be written to " + uuidMapper->tablePath();
    log("updateDatabase: " + why + "; the synchronisation state is kept", severity::error);
    if (failure != nullptr) *failure = why;
    return false;
  }
  mapOnDisk.store(true);
  return true;
}

bool DatabaseVUD::saveMapAndState(std::string* failure) {
  // The state acknowledges persons; it must never get ahead of the map that
  // lists them, or a restart loses them for good.
  if (!saveMap(failure)) {
    syncClient->takeBackUnsavedState();
    return false;
  }
  syncClient->dumpState();
  removeUnnamedFiles();
  return true;
}

bool DatabaseVUD::saveMapAndDropFolders(std::string* failure) {
  if (!saveMap(failure)) return false;
  removeUnnamedFiles();
  return true;
}

void DatabaseVUD::templateReplaced(uint64_t id, const std::string& oldTemplateId) {
  std::lock_guard<std::mutex> lock(droppedMutex);
  replacedTemplates.emplace_back(id, oldTemplateId);
}

void DatabaseVUD::removeUnnamedFiles() {
  std::map<uint64_t, std::string> dropped;
  std::vector<std::pair<uint64_t, std::string>> replaced;
  {
    std::lock_guard<std::mutex> lock(droppedMutex);
    dropped.swap(droppedFolders);
    replaced.swap(replacedTemplates);
  }
  // Many thousands of folders take long on a slow disk: a stop comes first.
  // What is left is harmless (the saved map names nobody there, and the ids
  // stay held); the next start finds it and goes on.
  const auto stopping = [this] { return shutdownFlag.load() || stopUpdate.load(); };
  std::vector<uint64_t> gone;
  gone.reserve(dropped.size());
  auto next = dropped.begin();
  for (; next != dropped.end() && !stopping(); ++next) {
    std::error_code error;
    fs::remove_all(next->second, error);
    // Harmless too: the next person given the id writes its own files.
    if (error) log("cannot remove " + next->second + ": " + error.message(), severity::warning);
    gone.push_back(next->first);
  }
  uuidMapper->releaseHeldIds(gone);
  size_t replacedDone = 0;
  for (; replacedDone < replaced.size() && !stopping(); ++replacedDone) {
    const auto& [id, templateId] = replaced[replacedDone];
    // Named again since (replaced back, or the id given to someone with that
    // template): the file stays.
    if (namedTemplate(id) == templateId) continue;
    const std::string file = templatePath(getDatabasePersonPath(id), templateId);
    std::error_code error;
    fs::remove(file, error);
    // Harmless too: the next start-up load removes it.
    if (error) log("cannot remove " + file + ": " + error.message(), severity::warning);
  }
  if (next == dropped.end() && replacedDone == replaced.size()) return;
  log("stopped with " + std::to_string(std::distance(next, dropped.end())) +
          " folders of deleted persons left; the next start removes them",
      severity::info);
  std::lock_guard<std::mutex> lock(droppedMutex);
  droppedFolders.insert(next, dropped.end());
  replacedTemplates.insert(replacedTemplates.end(),
                           replaced.begin() + static_cast<std::ptrdiff_t>(replacedDone),
                           replaced.end());
}

void DatabaseVUD::holdLeftFolders() {
  // A stop (or a crash) during the removal of deleted persons' folders
  // leaves them behind free ids of the saved map. Held until they are gone,
  // so that no ADD writes into a folder still being removed.
  std::vector<uint64_t> left;
  const uint64_t slots = uuidMapper->length();
  for (uint64_t id = 0; id < slots; ++id) {
    if (shutdownFlag.load() || stopUpdate.load()) break;
    if (uuidMapper->getUuid(id) != vud_db_utils::UuidMapper::kFreeSlot) continue;
    std::error_code error;
    if (fs::symlink_status(getDatabasePersonPath(id), error).type() == fs::file_type::directory) {
      left.push_back(id);
    }
  }
  if (left.empty()) return;
  uuidMapper->holdFreeIds(left);
  {
    std::lock_guard<std::mutex> lock(droppedMutex);
    for (const uint64_t id : left) droppedFolders.emplace(id, getDatabasePersonPath(id));
  }
  log(std::to_string(left.size()) +
          " folders of deleted persons are left from before: removed "
          "after this run",
      severity::info);
}

std::string DatabaseVUD::namedTemplate(uint64_t id) {
  try {
    const std::string uuid = uuidMapper->getUuid(id);
    if (uuid == vud_db_utils::UuidMapper::kFreeSlot) return {};
    return uuidMapper->getUuidTemplate(uuid);
  } catch (const std::exception&) {
    return {};
  }
}

bool DatabaseVUD::restoreRemovedFolder(std::string* failure) {
  if (!mapFileLost()) return true;
  // Copied under the locks, written without them: the matcher goes on
  // searching meanwhile, and only this thread changes the lists.
  struct Person {
    uint64_t id;
    std::string templateId;
    Context entry;
    deze::light_shared_ptr<deze::Template> parsed;
  };
  std::vector<Person> persons;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
    const Context* data = database->findMember("data");
    const uint64_t places = std::min(dataLength(*database), rawLength(*database));
    for (uint64_t id = 0; id < places; ++id) {
      const std::string templateId = namedTemplate(id);
      const auto& parsed = rawList(*database)[id];
      if (templateId.empty() || !parsed) continue;
      persons.push_back({id, templateId, (*data)[static_cast<long>(id)], parsed});
    }
  }
  log("the face database folder " + databaseDirectory + " was removed while the agent runs: its " +
          std::to_string(persons.size()) + " persons are written again",
      severity::warning);
  try {
    for (const Person& person : persons) {
      if (shutdownFlag.load() || stopUpdate.load()) {
        throw LocalFailure("stopped before every person was written again");
      }
      const std::string folder = getDatabasePersonPath(person.id);
      makeFolder(folder, *writes);
      std::ostringstream bytes;
      person.parsed->save(bytes);
      writeOrThrow(*writes, templatePath(folder, person.templateId), bytes.str());
      writeOrThrow(*writes, folder + "/meta_data.json",
                   compactJson(person.entry.at("person_meta_data")));
      writeOrThrow(*writes, folder + "/matched_data.json",
                   compactJson(person.entry.at("person_matched_data")));
    }
  } catch (const std::exception& e) {
    const std::string why =
        "the removed face database folder could not be written again (the next start asks the "
        "platform for every person): " +
        std::string(e.what());
    log(why, severity::error);
    if (failure != nullptr) *failure = why;
    return false;
  }
  return true;
}

void DatabaseVUD::notifyChange(Change change) {
  // A stopped store is deactivated: shared, it would empty the matchers.
  if (stopUpdate.load()) return;
  ChangeListener listener;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    listener = changeListener;
  }
  if (!listener) return;
  try {
    listener(*this, change);
  } catch (const std::exception& e) {
    log(std::string("the change listener failed: ") + e.what(), severity::error);
  }
}

void DatabaseVUD::setChangeListener(ChangeListener listener) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  changeListener = std::move(listener);
}

std::string DatabaseVUD::lastRunFailure() {
  std::lock_guard<std::mutex> lock(runFailureMutex);
  return runFailure;
}

void DatabaseVUD::setStatusFromMap() {
  bool anySkipped = false;
  {
    std::lock_guard<std::mutex> lock(skippedMutex);
    anySkipped = !skipped.empty();
  }
  // Persons the store cannot use are no synchronised store.
  externalStatus.store(anySkipped               ? kStatusFailed
                       : uuidMapper->size() > 0 ? kStatusPersons
                                                : kStatusEmpty);
}

void DatabaseVUD::skipPerson(const std::string& profileUuid, const std::string& reason) {
  std::lock_guard<std::mutex> lock(skippedMutex);
  auto& shared = skipReasons[reason];
  if (!shared) shared = std::make_shared<const std::string>(reason);
  skipped[profileUuid] = shared;
}

void DatabaseVUD::unskipPerson(const std::string& profileUuid) {
  std::lock_guard<std::mutex> lock(skippedMutex);
  const auto found = skipped.find(profileUuid);
  if (found == skipped.end()) return;
  const std::shared_ptr<const std::string> reason = found->second;
  skipped.erase(found);
  // Held here, by the interning map and by nobody else.
  if (reason.use_count() == 2) skipReasons.erase(*reason);
}

std::string DatabaseVUD::skippedReport() {
  std::lock_guard<std::mutex> lock(skippedMutex);
  if (skipped.empty()) return {};
  std::map<const std::string*, uint64_t> counts;
  std::string first;
  size_t named = 0;
  for (const auto& [profile, reason] : skipped) {
    ++counts[reason.get()];
    if (named++ < kNamedSkips) first += (first.empty() ? "" : ", ") + shownId(profile);
  }
  std::vector<std::pair<uint64_t, const std::string*>> byCount;
  byCount.reserve(counts.size());
  for (const auto& [reason, count] : counts) byCount.emplace_back(count, reason);
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text = std::to_string(skipped.size()) +
                     (skipped.size() == 1 ? " person is" : " persons are") +
                     " skipped, the store cannot use them: ";
  uint64_t shown = 0;
  for (size_t i = 0; i < byCount.size() && i < kShownReasons; ++i) {
    if (i > 0) text += "; ";
    text += shortened(*byCount[i].second);
    if (byCount.size() > 1) text += " (" + std::to_string(byCount[i].first) + ")";
    shown += byCount[i].first;
  }
  if (shown < skipped.size()) {
    text += "; " + std::to_string(skipped.size() - shown) + " for other reasons";
  }
  return text + "; first: " + first + (skipped.size() > kNamedSkips ? ", ..." : "");
}

void DatabaseVUD::setDatabase(const std::string& folder) {
  log("setDatabase begin", severity::trace);
  RunGuard loadOver = [this] {
    std::lock_guard<std::mutex> lock(setFutureMutex);
    return setOnExitFuture(setDatabaseFuture);
  }();
  const auto forcedExit = [this] {
    log("setDatabase: forced exit.", severity::debug);
    log("setDatabase end", severity::trace);
  };
  if (stopUpdate.load()) return forcedExit();

  // Built without locks, published by one swap.
  auto loaded = std::make_shared<Context>();
  accessDatabaseMutex(*loaded);
  (*loaded)["data"].reserve(0);
  (*loaded)["raw"] = TemplateList{};
  // Taken once every member is in place.
  Context& data = (*loaded)["data"];
  TemplateList& raw = (*loaded)["raw"].as<TemplateList>();

  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    std::lock_guard<std::mutex> lock(databaseMutex);
    log("setDatabase: no database to set!", severity::info);
    database = std::move(loaded);
    log("setDatabase end", severity::trace);
    return;
  }

  const uint64_t slots = uuidMapper->length();
  data.reserve(slots);
  raw.reserve(slots);
  uint64_t skippedHere = 0;
  for (uint64_t id = 0; id < slots; ++id) {
    if (shutdownFlag.load() || stopUpdate.load()) break;
    const std::string uuid = uuidMapper->getUuid(id);
    if (uuid.empty() || uuid[0] == '-') {
      data.push_back(Context());
      raw.emplace_back();
      continue;
    }
    try {
      loadPerson(id, uuid, data, raw);
    } catch (const std::exception& e) {
      if (platform) throw;
      // Without a platform nobody could send the person again: the others
      // load, and its files stay for a hand to mend. A fault shared by every
      // person (a method switch) is told once, with its count, at the end.
      const std::string personPath = getDatabasePersonPath(id);
      const auto* other = dynamic_cast<const OtherMethod*>(&e);
      skipPerson(uuid,
                 other != nullptr ? other->reason : reasonWithoutFolder(e.what(), personPath));
      log("setDatabase: person folder " + fs::path(personPath).lexically_normal().string() +
              " (profile " + uuid + ") is skipped, its files are kept: " + e.what(),
          ++skippedHere <= kNamedSkips ? severity::error : severity::trace);
      data.push_back(Context());
      raw.emplace_back();
    }
    if (raw.size() % kLoadProgressStep == 0) {
      log("setDatabase: reading database ... currently read: " + std::to_string(raw.size()),
          severity::info);
    }
  }
  if (stopUpdate.load()) return forcedExit();
  if (shutdownFlag.load()) {
    log("setDatabase end", severity::trace);
    return;
  }
  log("database read size: " + std::to_string(uuidMapper->size()), severity::info);
  if (skippedHere > 0) {
    log("setDatabase: the files of the persons that cannot be used are kept: " + skippedReport(),
        severity::error);
  }
  if (listSize(data) != raw.size()) {
    throw vud::utils::rassert::Error(
        0xd3650d63,
        "Assertion 'databaseMeta.size() == templatesVector.size()' failed, error code: "
        "0xd3650d63.");
  }
  std::lock_guard<std::mutex> lock(databaseMutex);
  database = std::move(loaded);
  log("setDatabase end", severity::trace);
}

void DatabaseVUD::loadPerson(uint64_t id, const std::string& uuid, Context& data,
                             TemplateList& raw) {
  const std::string personPath = getDatabasePersonPath(id);
  const std::string templateId = uuidMapper->getUuidTemplate(uuid);
  // The map file is ours, but a hand-edited one must not lead out of the folder.
  requireFitTemplateId(templateId, "template id in the identifier map");
  const std::string file = templatePath(personPath, templateId);
  std::ifstream stream(file, std::ios::binary);
  if (!stream.is_open() || !stream.good()) {
    log("Unexpectedly empty template file for person " + std::to_string(id), severity::warning);
  }
  deze::light_shared_ptr<deze::Template> parsed;
  const auto refusal = [&](const std::exception& e) {
    return "person folder " + personPath + ": the template file " +
           fs::path(file).filename().string() + " is refused: " + e.what();
  };
  try {
    parsed = recognizer->loadTemplate(stream);
  } catch (const deze::Error& e) {
    const std::string method = otherMethodOf(e);
    if (method.empty()) throw std::runtime_error(refusal(e));
    throw OtherMethod(refusal(e), method, templateVersion);
  } catch (const std::exception& e) {
    throw std::runtime_error(refusal(e));
  }
  Context entry;
  entry["person_id"] = id;
  entry["person_meta_data"] = getPersonMetaData(personPath);
  entry["person_matched_data"] = getPersonMatchedData(personPath);
  entry["distance_threshold"] = desiredStats.distanceThreshold;
  shareable(entry);
  data.push_back(std::move(entry));
  raw.push_back(std::move(parsed));
}

void DatabaseVUD::removeStaleFiles() {
  // The persons the load took; one skipped (no platform) keeps its files.
  std::vector<uint64_t> loaded;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    std::lock_guard<std::mutex> contextLock(*accessDatabaseMutex(*database));
    const TemplateList& raw = rawList(*database);
    for (uint64_t id = 0; id < raw.size(); ++id) {
      if (raw[id]) loaded.push_back(id);
    }
  }
  for (const uint64_t id : loaded) {
    if (shutdownFlag.load() || stopUpdate.load()) return;
    const std::string templateId = namedTemplate(id);
    if (!templateId.empty()) removeStaleFiles(id, templateId);
  }
}

void DatabaseVUD::removeStaleFiles(uint64_t id, const std::string& templateId) {
  const std::string personPath = getDatabasePersonPath(id);
  const std::string named = fs::path(templatePath(personPath, templateId)).filename().string();
  std::error_code error;
  for (fs::directory_iterator it(personPath, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code status;
    if (!isUnnamedStoreFile(it->path().filename().string(), named) ||
        !it->is_regular_file(status)) {
      continue;
    }
    std::error_code removed;
    fs::remove(it->path(), removed);
    if (removed) {
      log("cannot remove " + it->path().string() + ": " + removed.message(), severity::warning);
    }
  }
}

uint64_t DatabaseVUD::fetchDatabase(bool& noToken) {
  exchangeFailure.clear();
  const auto exchangeFailed = [this](const std::string& why) {
    exchangeFailure = "the exchange with the platform failed: " + shortened(why);
    return kFailedBatch;
  };
  try {
    Context reply = syncClient->getDiffFromServer();
    if (const Context* error = reply.findMember("error")) {
      if (error->is<std::string>()) {
        const std::string text = error->get<std::string>();
        if (text == "No token") {
          noToken = true;
          return kFailedBatch;
        }
        if (!text.empty()) return exchangeFailed(text);
      } else if (!error->empty()) {
        return exchangeFailed(describeError(*error));
      }
    }
    // Acknowledged, a batch that was not read would never come again.
    Context* events = reply.findMember("events");
    const bool isNull = events != nullptr && events->empty() && !events->isObject();
    if (events != nullptr && !events->isArray() && !isNull) {
      log("fetchDatabase: the answer's \"events\" is no list: the batch is refused and not "
          "acknowledged",
          severity::error);
      return exchangeFailed("the answer's \"events\" is no list");
    }
    const int64_t signal = reply.get_as<int64_t>("signal", 0);
    if (signal == 1) {
      log("dropping the database (signal: " + std::to_string(signal) + ")", severity::debug);
      prepareDatabaseForPurge(databaseRootDirectory);
      purgedInRun = true;
    }

    uint64_t count = 0;
    uint64_t deleted = 0;
    uint64_t added = 0;
    uint64_t updated = 0;
    // The batch's person files reach the disk together, before it is
    // acknowledged and before any map naming them is saved (saveMap).
    writes->open();
    RunGuard batchOver([this] { writes->close(); });
    if (events != nullptr) {
      for (Context& event : *events) {
        if (shutdownFlag.load() || stopUpdate.load()) {
          // Not acknowledged: the platform sends the whole batch again, and
          // what it applied so far applies again unchanged.
          log("fetchDatabase: stopped after " + std::to_string(count) +
                  " events of the batch, which is not acknowledged",
              severity::info);
          return count;
        }
        const std::string type = textMember(event, "type");
        const std::string profileId = textMember(event, "profileId");
        if (profileId.empty()) {
          log("fetchDatabase: empty profileID!", severity::error);
          continue;
        }
        uint64_t* kind = nullptr;
        bool applied = false;
        if (type == "DELETE") {
          applied = dropPerson(profileId);
          kind = &deleted;
        } else if (type == "ADD") {
          applied = addPerson(profileId, event);
          kind = &added;
        } else if (type == "UPDATE") {
          applied = updatePerson(profileId, event);
          kind = &updated;
        } else {
          continue;
        }
        if (applied) {
          ++count;
          ++*kind;
          unskipPerson(profileId);
        } else if (lastEventFailure() == EventFailure::local) {
          // Acknowledged, the event would never come again; what this batch
          // applied so far applies again unchanged when it is resent.
          const std::string failure = "profile " + profileId + ": " + lastFailureText;
          {
            std::lock_guard<std::mutex> lock(runFailureMutex);
            runFailure = failure;
          }
          log("fetchDatabase: the batch stops at a local failure and is not acknowledged: " +
                  failure,
              severity::error);
          return kFailedBatch;
        } else if (kind == &deleted) {
          // Nothing of the profile is left to report.
          unskipPerson(profileId);
        } else {
          // Held back, the batch would block every change behind it for as
          // long as the platform keeps the person: reported instead.
          skipPerson(profileId, lastFailureReason);
          ++skippedInRun;
        }
      }
    }
    writes->close();
    if (std::string failure; !writes->commit(&failure)) {
      {
        std::lock_guard<std::mutex> lock(runFailureMutex);
        runFailure = failure;
      }
      log("fetchDatabase: the batch is not acknowledged: " + failure, severity::error);
      return kFailedBatch;
    }
    syncClient->approveLastDiffState();
    log("fetchDatabase pulled events: (count: " + std::to_string(count) + ")", severity::trace);
    log("fetchDatabase pulled events: (deleted: " + std::to_string(deleted) +
            ", added: " + std::to_string(added) + ", updated: " + std::to_string(updated) + ")",
        severity::trace);
    return count;
  } catch (const std::exception& e) {
    log(std::string("fetchDatabase error: ") + e.what(), severity::error);
    return exchangeFailed(e.what());
  }
}

void DatabaseVUD::shutdown() {
  shutdownFlag.store(true);
  syncClient->requestStop(true);
}

void DatabaseVUD::forceStopDatabaseUpdate() {
  std::shared_future<void> loadOver;
  std::shared_future<void> runOver;
  {
    std::lock_guard<std::mutex> stop(stopMutex);
    std::lock_guard<std::mutex> setLock(setFutureMutex);
    std::lock_guard<std::mutex> updateLock(updateFutureMutex);
    stopUpdate.store(true);
    syncClient->requestStop(true);
    loadOver = setDatabaseFuture;
    runOver = updateDatabaseFuture;
  }
  // A run takes a future mutex when it starts: waiting under them could
  // wait for ever.
  if (loadOver.valid()) {
    loadOver.wait();
  } else {
    log("forceStopDatabaseUpdate: Invalid setDatabaseFuture!", severity::trace);
  }
  if (runOver.valid()) {
    runOver.wait();
  } else {
    log("forceStopDatabaseUpdate: Invalid updateDatabaseFuture!", severity::trace);
  }
}
