// The route bodies of the local HTTP API beside the settings-changing,
// view-image and queue-backed ones (lantrix_http_server.cpp): settings and
// node-kind reads, status, the stream routes, stream control, external
// processes, presets, the 501 routes, web files and about.
#include "http/lantrix_http_server.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "instances_logger.h"
#include "quoted_name.h"
#include "pipeline/module_registry.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "queue/settings_request.h"
#include "secret_masking.h"
#include "vud/data/json_serializer.h"
#include "vud/utils/answer_limit.h"

#ifndef LANTRIX_BUILD_VERSION
// This value is used when the build defines no version, and it ends up as "full_version_with_hash"
// in the about document. The route test expects "agent-v", digits or dots, an underscore and 40
// hex digits, which "agent-v0" does not match, so the build has to pass the real text.
#define LANTRIX_BUILD_VERSION "agent-v0"
#endif
#ifndef LANTRIX_COMPILER_ID
#define LANTRIX_COMPILER_ID "unknown"
#endif
#ifndef LANTRIX_COMPILER_VERSION
#define LANTRIX_COMPILER_VERSION "unknown"
#endif
#ifndef LANTRIX_BUILD_TYPE
// Empty when the build names no type; the about document then still carries "build_type", as an
// empty text.
#define LANTRIX_BUILD_TYPE ""
#endif

namespace http_server {

namespace route_bodies {

using Context = vud::data::context::v2::Context;

// A map without members, written as {} (an empty Context is written null).
Context emptyMap() {
  Context map;
  // Setting and then erasing a member turns the fresh Context into a map, and it stays one without
  // members. That is why a store with an empty tree is answered as {"ConfigFiles":{}}.
  map["-"] = 0;
  map.erase("-");
  return map;
}

// {"ConfigFiles": {key: copy of each member}} with secrets masked.
Context configFilesDocument(const Context& tree) {
  Context document;
  Context files = emptyMap();
  // An empty tree may be a null Context and not a map, so the loop is skipped and files keeps its
  // {} form.
  if (!tree.empty()) {
    for (auto it = tree.kvbegin(); it != tree.kvend(); ++it) files[it->first] = it->second;
  }
  // Masking has to come before files is moved into the document. It works on files because tree is
  // const and, for the settings routes, is the rendered tree the store handed out.
  secret_masking::maskSecrets(files);
  document["ConfigFiles"] = std::move(files);
  return document;
}

// Invalid UTF-8 becomes replacement characters rather than a refusal.
QByteArray utf8Body(const Request& request) {
  // The length is passed along, so a NUL byte inside the body does not end the text early. The
  // round trip through QString is what replaces broken bytes.
  return QString::fromUtf8(request.content.data(), static_cast<int>(request.content.size()))
      .toUtf8();
}

// Qt's reading of a body: anything but an object counts as an empty one.
QJsonObject jsonObjectBody(const Request& request) {
  // Unparsable text gives a null document, so it ends up as an empty object just as "[1, 2]" or an
  // empty body does. Routes that must tell these apart read the body with contextBody, which
  // throws on broken JSON.
  const QJsonDocument document = QJsonDocument::fromJson(utf8Body(request));
  return document.isObject() ? document.object() : QJsonObject();
}

Context contextBody(const Request& request) {
  const QByteArray text = utf8Body(request);
  return vud::data::JSONSerializer::deserialize(std::string(text.constData(), text.size()));
}

// Milliseconds since the Unix epoch by the system clock.
int64_t epochMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A whole number from a JSON number, fractions cut toward zero; anything
// else (a boolean, a text) throws.
int64_t wholeNumber(const Context& value) { return value.get_as<int64_t>(); }

// A posted agent status: a whole number the main loop obeys (0 to 3).
// Anything else would stop the agent if it were read as some number, so
// it is refused with what was sent (cut short; escaped as JSON).
LantrixHttpServer::LantrixStatus postedStatus(const Request& request) {
  constexpr size_t kShownBytes = 64;
  const std::string refusal = "Unknown agent status: ";
  Context body;
  try {
    // The parser's own exception is replaced by the fixed wording, so the client gets the same
    // refusal whatever the parser complains about.
    body = contextBody(request);
  } catch (const std::exception&) {
    throw std::runtime_error(refusal + "the body is not JSON");
  }
  if (!body.isObject()) throw std::runtime_error(refusal + "the body is not a JSON object");
  // findMember gives null for an absent member, which keeps "no status" apart from a status that
  // is null; the latter goes on and is refused with "null" as the shown value.
  const Context* value = body.findMember("status");
  if (value == nullptr) throw std::runtime_error(refusal + "no \"status\" member");
  // The type is asked before the value is read, so nothing is converted: 2.0, "2" and true all
  // fail here. The range check is done on the long, before the cast to the enum: 4294967298 is 2
  // plus 2^32 and would look like 2 if it were narrowed first.
  if (value->is<long>()) {
    const long code = value->get<long>();
    if (code >= 0 && code <= static_cast<long>(LantrixHttpServer::FAILED)) {
      return static_cast<LantrixHttpServer::LantrixStatus>(code);
    }
  }
  std::string shown = vud::data::JSONSerializer::serialize(*value);
  if (shown.size() > kShownBytes) {
    // The cut moves back while the byte at it is a UTF-8 continuation byte (10xxxxxx), so no
    // character is split. If a two-byte character fills bytes 63 and 64, byte 64 is a
    // continuation, cut becomes 63 and the whole character is dropped. A text of 100 x is 102
    // bytes with its quotes, and the quote plus 63 x are kept.
    size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  throw std::runtime_error(refusal + shown);
}

// A file that cannot be opened gives the same empty text as an empty file. A caller that needs the
// difference has to check before, as getEditConfigCallback does.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::string();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One begin or end of an external process, published for the process
// handlers; a gone queue is the caller's 400.
void publishExternalChange(const std::weak_ptr<Queue>& queue, Context data,
                           const std::string& processClass, const std::string& stream) {
  // An empty class means the member is absent from the task, not present and empty. A body without
  // "class" arrives here as "media", so a client has to send "class": "" to get this.
  if (!processClass.empty()) data["process_class"] = processClass;
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_CHANGE_EVENT;
  task["external_process_data"] = std::move(data);
  task["stream_uuid"] = stream;
  // The server holds the queue weakly, so it may be gone by now. The shared pointer taken here
  // keeps it alive until addTask has returned.
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) throw std::runtime_error("Unable to access the task queue");
  locked->addTask(std::move(task), Queue::SYNCHRONOUS);
}

}  // namespace route_bodies

// --- Settings and node kinds -------------------------------------------------------

void LantrixHttpServer::startParallelRequest(const ResponsePtr& response,
                                             std::function<void()> work) {
  try {
    // The mutex covers the list the futures are kept in. They must be kept: the destructor of a
    // future from std::async waits for its work, so dropping it here would block the calling
    // worker until the answer is ready. The thread id stored beside it tells which worker started
    // the work.
    std::lock_guard<std::mutex> lock(parallelRequestsMutex);
    // The default policy: a body the system has no thread for runs deferred
    // on the worker that collects it.
    parallelRequests.emplace_back(std::this_thread::get_id(), std::async(std::move(work)));
  } catch (const std::exception& e) {
    response->write(500, e.what());
  }
}

void LantrixHttpServer::answerSettings(const ResponsePtr& response, bool defaults) {
  // The name is used for the log line alone; the client gets just the exception text.
  const char* name = defaults ? "getDefaultConfigsCallback" : "getConfigCallback";
  try {
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    // Both requests wait at most settingsWaitMs for the store. A store that stays silent ends in
    // an exception and so in a 500, and the wait takes place in the parallel work, not in the
    // route callback.
    const Context answer = defaults
                               ? SettingsStoreRequests::getDefaultSettings(locked, settingsWaitMs)
                               : SettingsStoreRequests::getSettings(locked, settingsWaitMs);
    // The answer holds the SettingsData whose rendered pointer is followed here, so it has to stay
    // in scope until the document has been built.
    const Context document = route_bodies::configFilesDocument(
        *answer.at("settings").as<Queue::SettingsData>().rendered);
    response->write(200, vud::data::JSONSerializer::serialize(document),
                    {{"Content-Type", "application/json"}});
  } catch (const std::exception& e) {
    // The work runs inside std::async, where an escaping exception would just be stored in the
    // future and the client would not learn the reason. Hence both the log entry and the 500 are
    // made here.
    log(std::string("has error in callback handler ") + name + " : " + e.what(), boost::log::trivial::error);
    response->write(500, e.what());
  }
}

void LantrixHttpServer::getConfigCallback(ResponsePtr response, RequestPtr) {
  // While the agent starts and nobody takes this event yet, answeredStarting has already written
  // the answer, so the callback must return without touching the response again.
  if (answeredStarting(response, QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT)) return;
  // The lambda copies the response pointer, which keeps the response alive after this callback has
  // returned. The server is captured as a bare this and has to outlive the work.
  startParallelRequest(response, [this, response] { answerSettings(response, false); });
}

void LantrixHttpServer::getDefaultConfigsCallback(ResponsePtr response, RequestPtr) {
  if (answeredStarting(response, QueueBaseTypes::SystemTypes::DEFAULT_SETTINGS_REQUEST_EVENT)) {
    return;
  }
  startParallelRequest(response, [this, response] { answerSettings(response, true); });
}

void LantrixHttpServer::modulesInfoCallback(ResponsePtr response, RequestPtr) {
  // The kinds are registered during the start-up: never a partial list.
  if (answeredStarting(response, std::string())) return;
  startParallelRequest(response, [this, response] {
    try {
      // The queue is not used for the answer, since the registry supplies it. The check makes this
      // route fail with the same 500 as the settings reads once the queue is gone.
      if (!queue.lock()) throw std::runtime_error("Unable to access the task queue");
      const Context document =
          route_bodies::configFilesDocument(ModuleRegistry::getInstance().getHandlersInfo());
      response->write(200, vud::data::JSONSerializer::serialize(document),
                      {{"Content-Type", "application/json"}});
    } catch (const std::exception& e) {
      log(std::string("has error in callback handler modulesInfoCallback : ") + e.what(),
          boost::log::trivial::error);
      response->write(500, e.what());
    }
  });
}

// --- Status ------------------------------------------------------------------------

void LantrixHttpServer::getLantrixStatusCallback(ResponsePtr response, RequestPtr) {
  try {
    response->write(200, getAgentStatusSerialisedJson(true));
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "getLantrixStatusCallback", 400);
  }
}

void LantrixHttpServer::setLantrixStatusCallback(ResponsePtr response, RequestPtr request) {
  try {
    // The status is checked before anything is changed, so a refused body leaves the agent status
    // as it was. The body is then read a second time through Qt for the echo.
    const LantrixStatus code = route_bodies::postedStatus(*request);
    const QJsonObject body = route_bodies::jsonObjectBody(*request);
    setLantrixStatus(code, std::string());
    QJsonObject answer;
    // The test is for presence, not for a value: an "echo" of null comes back as null, while a
    // body without "echo" is answered with {}. Qt writes object members in key order, so {"b":...,
    // "a":...} returns with "a" first.
    if (body.contains("echo")) answer["echo"] = body.value("echo");
    const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    response->write(200, std::string(text.constData(), text.size()));
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "setLantrixStatusCallback", 400);
  }
}

void LantrixHttpServer::ongoingStatusCallback(ResponsePtr response, RequestPtr) {
  try {
    std::pair<unsigned int, std::string> sending;
    {
      std::lock_guard<std::mutex> lock(lastRequestMutex);
      // The pair is copied under the lock, which keeps code and message of one sending together
      // and leaves the slower serialising outside the lock.
      sending = lastRequest;
    }
    Context document;
    document["last_send_status"] = static_cast<uint32_t>(sending.first);
    // The platform's words: the strict writer below refuses broken UTF-8.
    document["last_send_status_msg"] = vud::utils::validUtf8(sending.second);
    document["modules_state"] = InstancesLogger::getInstance()->getState();
    response->write(200, vud::data::JSONSerializer::serialize(document, 1, '\t', false));
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "ongoingStatusCallback", 400);
  }
}

// --- Stream routes -----------------------------------------------------------------

void LantrixHttpServer::sseStatusCallback(ResponsePtr response, RequestPtr) {
  try {
    // Once this returns, the stream holds the response and goes on writing to it. The 400 below is
    // for a stream that could not be spawned.
    spawnStatusStream(response);
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "sseStatusCallback", 400);
  }
}

void LantrixHttpServer::sseTimeTrackingCallback(ResponsePtr response, RequestPtr) {
  try {
    spawnTimeTrackingStream(response);
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "sseTimeTracking", 400);
  }
}

void LantrixHttpServer::sseConfigStreamCallback(ResponsePtr response, RequestPtr) {
  try {
    // The config stream is fed from the settings, so it is refused during the start-up under the
    // same event as the plain settings read.
    if (answeredStarting(response, QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT)) return;
    spawnConfigStream(response);
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "sseConfigStream", 400);
  }
}

void LantrixHttpServer::previewImageCallback(ResponsePtr response, RequestPtr request) {
  try {
    std::map<std::string, CameraStatusEntry> streams;
    {
      std::lock_guard<std::mutex> lock(cameraMutex);
      // A copy is taken so that the lock is not held while the stream is chosen and spawned. A
      // camera that comes or goes afterwards does not affect this request.
      streams = cameras;
    }
    if (streams.empty()) throw std::runtime_error("No available color streams");
    std::string uuid;
    // With a single stream the path is not looked at, so even "/preview_image/sse/other" shows
    // that stream. The id starts to matter with the second one.
    if (streams.size() == 1) {
      uuid = streams.begin()->first;
    } else {
      // The matched part begins with its "/". Without it ("/preview_image/sse") the request is a
      // 400; with a bare "/" the id is empty, is looked up like any other and gives a 404 naming
      // ''.
      const std::string named = request->path_match.size() > 1 ? request->path_match[1] : "";
      if (named.empty()) throw std::runtime_error("Empty stream uuid is not allowed");
      // The rest of the path is the id, "/" and all.
      uuid = percentDecoded(named.substr(1));
      if (streams.count(uuid) == 0) {
        sendCaughtError(response, std::runtime_error(unknownStream(uuid)), "previewImageCallback",
                        404);
        return;
      }
    }
    // This comes after the stream choice, so with several streams an unknown id is still a 404
    // while drawing is switched off.
    if (!previewDrawing.load()) throw std::runtime_error("Preview is unavailable");
    const Context query = queryStringToContext(request->query_string);
    // Just the exact text "true" chooses the JSON form; "TRUE" or "1" gives the plain image
    // events.
    const bool json = query.get<std::string>("jsonSerializer", std::string("false")) == "true";
    spawnPreviewStream(response, uuid, json);
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "previewImageCallback", 400);
  }
}

// --- Stream control, external processes, presets -----------------------------------

void LantrixHttpServer::resetAllStreamsCallback(ResponsePtr response, RequestPtr) {
  try {
    Queue::Task task;
    task.type = QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT;
    task["terminate_all"] = false;
    task["global_timestamp"] = static_cast<uint64_t>(route_bodies::epochMilliseconds());
    // Unlike the other publishing routes, this one answers 200 even when the queue is gone: the
    // task is then dropped without an error.
    if (std::shared_ptr<Queue> locked = queue.lock()) {
      locked->addTask(std::move(task), Queue::SYNCHRONOUS);
    }
    response->write(200, "");
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "resetAllStreamsCallback", 400);
  }
}

// An empty id is filled in when exactly one camera is known. With none or with two it stays empty,
// so the published task names no stream; an id that was given is passed on without checking that
// it exists.
std::string LantrixHttpServer::resolveStream(const std::string& given) const {
  std::lock_guard<std::mutex> lock(cameraMutex);
  if (given.empty() && cameras.size() == 1) return cameras.begin()->first;
  return given;
}

void LantrixHttpServer::beginExternalProcess(ResponsePtr response, RequestPtr request) {
  // Taken by nobody until the person handlers are there.
  if (answeredStarting(response, QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_CHANGE_EVENT)) {
    return;
  }
  try {
    const Context body = route_bodies::contextBody(*request);
    // An absent "repeats" means false, but one of the wrong type throws: "repeats": 1 is a 400 and
    // not read as true.
    const bool repeats = body.get<bool>("repeats", false);
    const std::string name = body.at("name").get<std::string>();
    const std::string processClass = body.get<std::string>("class", std::string("media"));
    const Context* duration = body.findMember("duration");
    // The number is cut, not rounded: 5.5 becomes 5. An absent duration is published as 0.
    const int64_t durationMs = duration ? route_bodies::wholeNumber(*duration) : 0;
    const int64_t startedAt = route_bodies::wholeNumber(body.at("started_at"));
    const std::string stream = resolveStream(body.get<std::string>("stream_uuid", std::string()));
    // All members are read and checked before the task is built, so a refused body publishes
    // nothing.
    if (name.empty()) throw std::runtime_error("Empty process name not allowed");

    Context data;
    // Two clocks meet here: "begin" is the agent's time when the request came in, "internal_begin"
    // is the "started_at" the client sent.
    data["begin"] = static_cast<uint64_t>(route_bodies::epochMilliseconds());
    data["process_name"] = name;
    data["duration"] = durationMs;
    data["internal_begin"] = startedAt;
    data["repeats"] = repeats;
    route_bodies::publishExternalChange(queue, std::move(data), processClass, stream);
    response->write(200, "");
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "beginExternalProcess", 400);
  }
}

void LantrixHttpServer::endExternalProcess(ResponsePtr response, RequestPtr request) {
  if (answeredStarting(response, QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_CHANGE_EVENT)) {
    return;
  }
  try {
    const Context body = route_bodies::contextBody(*request);
    const std::string name = body.at("name").get<std::string>();
    const std::string processClass = body.get<std::string>("class", std::string("media"));
    const int64_t stoppedAt = route_bodies::wholeNumber(body.at("stopped_at"));
    const std::string stream = resolveStream(body.get<std::string>("stream_uuid", std::string()));
    if (name.empty()) throw std::runtime_error("Empty process name not allowed");

    Context data;
    // "end" is the agent's own time and "stopped_at" the client's. A handler can tell the end from
    // the begin by the members, since both travel under the same event type.
    data["end"] = static_cast<uint64_t>(route_bodies::epochMilliseconds());
    data["process_name"] = name;
    data["stopped_at"] = stoppedAt;
    route_bodies::publishExternalChange(queue, std::move(data), processClass, stream);
    response->write(200, "");
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "endExternalProcess", 400);
  }
}

void LantrixHttpServer::terminateAllExternalProcesses(ResponsePtr response, RequestPtr request) {
  if (answeredStarting(response, QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_RESET_EVENT)) return;
  try {
    // The lenient Qt reading is what allows this route to be called with no body at all. A
    // "stream_uuid" that is not a text, such as 5, counts as not given.
    const QJsonObject body = route_bodies::jsonObjectBody(*request);
    const QJsonValue stream = body.value("stream_uuid");
    Queue::Task task;
    task.type = QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_RESET_EVENT;
    task["end"] = route_bodies::epochMilliseconds();
    task["terminate_all"] = true;
    // The process handlers take only their own stream's reset.
    task["stream_uuid"] =
        resolveStream(stream.isString() ? stream.toString().toStdString() : std::string());
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    locked->addTask(std::move(task), Queue::SYNCHRONOUS);
    response->write(200, "");
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "terminateAllExternalProcesses", 400);
  }
}

void LantrixHttpServer::presetActivationCallback(ResponsePtr response, RequestPtr request) {
  try {
    // The whole match plus the group and the action make 3 entries, and the two indexes below rely
    // on it.
    if (request->path_match.size() != 3) throw std::runtime_error("Invalid URL format");
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("No task queue available");
    Queue::Task task;
    task.type = QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_EVENT;
    // Decoding happens after the route has been matched, so an encoded "/" belongs to the name:
    // "a%2Fb+c%25" becomes "a/b+c%", with the "+" left alone.
    task["activation_group_id"] = percentDecoded(request->path_match[1]);
    // Any action other than exactly "enable" publishes false: "Enable" disables.
    task["enable"] = percentDecoded(request->path_match[2]) == "enable";
    locked->addTask(std::move(task), Queue::SYNCHRONOUS);
    response->write(200, "");
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "presetActivationCallback", 400);
  }
}

void LantrixHttpServer::rawPreviewImageCallback(ResponsePtr response, RequestPtr) {
  response->write(501);
}

void LantrixHttpServer::personInfoCallback(ResponsePtr response, RequestPtr) {
  response->write(501);
}

void LantrixHttpServer::resetStreamCallback(ResponsePtr response, RequestPtr) {
  response->write(501);
}

// --- Files, pages and about --------------------------------------------------------

void LantrixHttpServer::staticCallbackWrap(ResponsePtr response, RequestPtr request) {
  namespace fs = std::filesystem;
  try {
    // Refused before anything is looked up on disk.
    const std::optional<std::string> path = decodedPath(request->path);
    // The decoded path is what gets tested, so "%2E%2E" is refused like "..". Two dots anywhere
    // are enough, which also shuts out a real file named "a..b".
    if (!path || !plainFilePath(*path)) {
      response->write(404, "File not Found");
      return;
    }
    // The relative part keeps the route's own prefix, so the files lie in a folder of that name
    // inside the web folder.
    const std::string relative = path->substr(path->find(_staticCallbackPath));
    // Links are followed: the file they lead to must lie inside the folder.
    const fs::path folder = fs::weakly_canonical(fs::path(paths->htmlRequestDir));
    const fs::path file = fs::weakly_canonical(fs::path(paths->htmlRequestDir + relative));
    // The trailing "/" matters: without it a folder /srv/web would also match /srv/web2/a.js. It
    // also turns away the web folder itself, whose path is shorter than this prefix.
    const std::string inside = folder.string() + "/";
    if (file.string().compare(0, inside.size(), inside) != 0) {
      response->write(404, "File not Found");
      return;
    }
    // A miss is a miss whatever its cause: no file, a folder, no rights.
    std::ifstream in;
    std::error_code error;
    // The type is checked first because opening a folder for reading can succeed on Linux. The
    // overload with an error code reports a failure as false, so it ends in the 404 below and not
    // in an exception.
    if (fs::is_regular_file(file, error)) in.open(file, std::ios::binary);
    if (!in.is_open()) {
      response->write(404, "File not Found");
      return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Qt judges the resolved path, so a link gets the type of the file it leads to.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()));
    if (type.isValid()) {
      response->write(200, bytes, {{"Content-Type", type.name().toStdString()}});
    } else {
      response->write(200, bytes);
    }
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "staticCallbackWrap", 400);
  }
}

// Returns an empty text when the page can be opened, otherwise the body for the 404. Opening it,
// besides checking the type, also catches a page the agent has no right to read.
std::string LantrixHttpServer::editorPageMissing(const std::string& webFolder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path page = fs::path(webFolder) / "editConfig.html";
  if (fs::is_regular_file(page, error) && std::ifstream(page, std::ios::binary).is_open()) {
    return std::string();
  }
  // The folder's full path stays out: anyone who reaches the port reads it.
  return "The web frontend page html_requests/editConfig.html is missing from the agent's "
         "current folder: TALO Agent ships no web frontend; it is configured through its HTTP "
         "API (see docs/running.md).";
}

void LantrixHttpServer::getEditConfigCallback(ResponsePtr response, RequestPtr) {
  try {
    // This has to run before the page is read, because readWholeFile would turn a missing page
    // into a 200 with nothing in it.
    const std::string missing = editorPageMissing(paths->htmlRequestDir);
    if (!missing.empty()) {
      response->write(404, missing);
      return;
    }
    response->write(200, route_bodies::readWholeFile(paths->htmlRequestDir + "/editConfig.html"));
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "getEditConfigCallback", 400);
  }
}

std::string LantrixHttpServer::aboutDocument() {
  Context compiler;
  compiler["id"] = std::string(LANTRIX_COMPILER_ID);
  compiler["version"] = std::string(LANTRIX_COMPILER_VERSION);
  compiler["build_type"] = std::string(LANTRIX_BUILD_TYPE);
  compiler["cplusplus"] = static_cast<long long>(__cplusplus);
  Context developers;
  // push_back makes this member an array, so readers of the document have to expect a list even
  // with a single entry.
  developers.push_back(std::string("The lantrix developers"));
  Context document;
  document["build_date"] = std::string("30-04-2026 09:35:06");
  document["build_hash"] = std::string();
  document["compiler_info"] = std::move(compiler);
  document["developed_by"] = std::move(developers);
  document["full_version_with_hash"] = std::string(LANTRIX_BUILD_VERSION);
  document["may_be_standalone"] = false;
  document["name"] = std::string("TALO Agent");
  document["target_system"] = std::string("Linux");
  document["used_software"]["Ruzode"] = std::string("3.22.02");
  document["version"] = std::string("3.0.0");
  return vud::data::JSONSerializer::serialize(document);
}

void LantrixHttpServer::aboutCallback(ResponsePtr response, RequestPtr) {
  try {
    // The content type is set explicitly here, unlike on the status routes, which send none.
    response->write(200, aboutDocument(), {{"Content-Type", "application/json"}});
    response->send();
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "aboutCallback", 400);
  }
}

}  // namespace http_server
