// Update, writing and broadcast of the settings store.
#include <boost/filesystem.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "configuration_path.h"
#include "filesystem_utils.h"
#include "instances_logger.h"
#include "logger.h"
#include "qjson_functions.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler_impl.h"
#include "settings/settings_checks.h"
#include "vud/data/json_serializer.h"
#include "vud/data/zelkit_utils.h"

namespace reconfiguration_handler_update {

namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;
using AcceptedPromise = std::shared_ptr<std::promise<void>>;
using AnswerPromise = std::shared_ptr<std::promise<Context>>;

// Empty, or an empty map or array: no difference. Any scalar is one.
bool isNoDifference(const Context& difference) {
  return difference.empty() ||
         ((difference.isObject() || difference.isArray()) && difference.size() == 0);
}

}  // namespace reconfiguration_handler_update

using vud::data::LinkedContextWrapper;

// --- Update ------------------------------------------------------------------------

void ReconfigurationHandlerImpl::handleSettingsUpdateEventWrap(Queue::Task& task,
                                                               std::shared_ptr<Queue>& queue) {
  const bool forceNoRestart = task.get<bool>("__force_no_restart", false);
  handleSettingsUpdateEvent(task, queue, forceNoRestart);
}

void ReconfigurationHandlerImpl::handleSettingsUpdateEvent(Queue::Task& task,
                                                           std::shared_ptr<Queue> queue,
                                                           bool forceNoRestart) {
  namespace update = reconfiguration_handler_update;
  // Received and carried, as it is; nothing here depends on it.
  (void)forceNoRestart;

  const Context* restore = task.findMember("restore_defaults");
  const bool restoreDefaults =
      restore != nullptr && !(restore->is<bool>() && !restore->get<bool>());
  const bool includeAccepted = task.get<bool>("include_task_accepted_promise", false);
  update::AnswerPromise promise;
  if (task.contains("update_result_promise")) {
    promise = task.at("update_result_promise").as<update::AnswerPromise>();
    task.erase("update_result_promise");
  }

  // What a restore copied, put back when the restore fails after the copy.
  std::optional<utils::filesystem::ReplacedFiles> restored;
  auto undoRestore = [this, &restored] {
    if (!restored) return;
    const std::string notPutBack = restored->undo();
    restored.reset();
    if (!notPutBack.empty()) log("restore defaults: not put back: " + notPutBack, logging::error);
  };

  try {
    rejection.clear();
    LinkedContextWrapper written{std::shared_ptr<Context>()};
    if (!restoreDefaults) {
      Context settings = *current.rendered;
      if (task.contains("config_updater")) {
        task.at("config_updater").as<ReconfigurationHandler::SettingsFunction>()(settings);
      } else {
        settings = static_cast<const Context&>(task);
      }
      // What a user was shown masked and posted back keeps its stored value;
      // a mask that stands for nothing stored there refuses the update.
      const std::vector<std::string> unmatched =
          secret_masking::restoreMaskedSecrets(settings, *current.rendered);
      std::string refusal;
      for (const std::string& line : unmatched) refusal += (refusal.empty() ? "" : "; ") + line;
      if (refusal.empty()) refusal = findRefusal(settings);
      if (!refusal.empty()) {
        // Refused whole, before anything reaches the documents.
        log("update refused: " + refusal, logging::warning);
        std::lock_guard<std::mutex> lock(settingsMutex);
        Context noLog;
        std::future<void> accepted =
            sendSettingsPromise(includeAccepted, promise, noLog, 0, refusal);
        if (accepted.valid()) accepted.wait();
        return;
      }
      written = writeAndReadSettingsSafe(settings, false);
    } else {
      log("restore defaults", logging::info);
      boost::system::error_code error;
      if (!boost::filesystem::is_directory(paths->defaultConfigDir, error)) {
        throw std::runtime_error("Cannot restore the default settings: '" +
                                 paths->defaultConfigDir + "' is missing or not a folder");
      }
      try {
        restored = utils::filesystem::replaceFilesTogether(
            utils::filesystem::treeContents(paths->defaultConfigDir, paths->configDir));
      } catch (const std::exception& e) {
        // A half-restored folder would start with some of each.
        throw std::runtime_error(std::string("Cannot restore the default settings: ") + e.what() +
                                 "; the settings were left as they were");
      }
      try {
        written =
            LinkedContextWrapper(std::make_shared<Context>(readSettings(overrides, memberFiles)));
      } catch (...) {
        // Defaults that do not read back must not wait for the next start.
        undoRestore();
        throw;
      }
    }

    Context rendered = written.renderAsLinkedContext();
    Context difference = findRenderedSettingsDifference(rendered);
    Context compilerLog;
    const Context* beforeCompile = written.getRoot().get();
    try {
      compilerLog = callCompiler(difference, rendered, written, false);
    } catch (const std::exception& e) {
      // The documents hold the update; the next start must not run a
      // pipeline that did not compile.
      if (restored) {
        undoRestore();
      } else {
        writeSettings(*current.rendered, false);
      }
      // The compiler's own text is about its trees; the user posted a
      // document, the one it failed in where the compiler knows it.
      const auto* failure = dynamic_cast<const PipelineCompileFailure*>(&e);
      throw std::runtime_error((failure != nullptr ? failure->document : pipelineMemberName()) +
                               ": the pipeline does not compile (" + e.what() + ")");
    }
    // A compile wrote and re-read the documents (and took `rendered`).
    if (written.getRoot().get() != beforeCompile) {
      rendered = written.renderAsLinkedContext();
      difference = findRenderedSettingsDifference(rendered);
    }

    if (restored && !rejection.empty()) undoRestore();
    // Only once the defaults are in place; a store without a platform keeps
    // its persons (nothing could bring them back).
    if (restored) sendDatabaseDropSignal(queue);

    const unsigned long filesChanged = difference.size();
    const std::string diffText = vud::data::JSONSerializer::serialize(
        secret_masking::maskedCopy(difference), -1, ' ', false);

    std::lock_guard<std::mutex> lock(settingsMutex);
    if (filesChanged != 0) {
      Queue::SettingsData next;
      next.rendered = std::make_shared<const Context>(std::move(rendered));
      next.linked = written;
      current = std::move(next);
      lastDifference = std::make_shared<const Context>(std::move(difference));
      // Only with a difference: the broadcasts pair this time with it, and
      // a worker takes a newer time for a new difference.
      lastUpdate = std::chrono::steady_clock::now();
    }
    if (logger) {
      logger->log("*ReconfigurationHandlerImpl* settings update diff:\n" + diffText,
                  logging::debug);
    }
    std::future<void> accepted =
        sendSettingsPromise(includeAccepted, promise, compilerLog, filesChanged, rejection);
    if (accepted.valid()) accepted.wait();
    if (filesChanged != 0) {
      if (logger) {
        logger->log("*ReconfigurationHandlerImpl* runtime reconfiguration event", logging::debug);
      }
      // Before the broadcast: whoever hears it finds the rhythm restarted.
      fetchPeriod.store(2);
      sendFetchEvent(queue);
    }
  } catch (...) {
    // The requester learns why instead of a bare broken promise; the worker
    // loop logs it and reports it to the error sink.
    if (promise) {
      try {
        // An exception of its own: the one in flight stays with this thread.
        promise->set_exception(
            std::make_exception_ptr(std::runtime_error(Queue::describeCurrentException())));
      } catch (const std::future_error&) {
        // Already answered: the failure came after the answer.
      }
    }
    throw;
  }
}

std::string ReconfigurationHandlerImpl::findRefusal(const Context& settings) const {
  if (!settings.isObject()) return std::string();
  const Context& old = *current.rendered;
  const std::set<std::string> declarations = declarationMembers(settings);
  for (const auto& entry : memberFiles) {
    const Context* next = settings.findMember(entry.first);
    if (next == nullptr) continue;
    // Only what the update changes: a document left alone is not judged.
    const Context* before = old.isObject() ? old.findMember(entry.first) : nullptr;
    if (before != nullptr && *before == *next) continue;
    std::string problem = settings_checks::firstProblem(entry.first, *next, declarations);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

LinkedContextWrapper ReconfigurationHandlerImpl::writeAndReadSettingsSafe(Context& settings,
                                                                          bool skipLinks) {
  checkForForceNoWebConfiguration(settings);
  LinkedContextWrapper written{std::shared_ptr<Context>()};
  try {
    written = writeSettings(settings, skipLinks);
  } catch (const std::exception& e) {
    // Written whole or not at all: no document changed.
    rejection = std::string(e.what()) + "; the settings were left as they were";
    log("update not written: " + rejection, logging::error);
    return current.linked.deepClone();
  }
  try {
    settings = readSettings(overrides, memberFiles);
    // The documents hold what was just written.
    writeSettingsRaw(settings, written.getRoot().get());
    return LinkedContextWrapper(std::make_shared<Context>(std::move(settings)));
  } catch (const std::exception& e) {
    log(std::string("Error during reading new settings. ") + e.what() +
            "\n Attempting to revert back ...",
        boost::log::trivial::error);
    rejection = e.what();
    return writeSettings(*current.rendered, false);
  }
}

LinkedContextWrapper ReconfigurationHandlerImpl::writeSettings(const Context& settings,
                                                               bool skipLinks) {
  LinkedContextWrapper clone = current.linked.deepClone();
  const Context& old = *current.rendered;
  if (settings.isObject() && old.isObject()) {
    Context& cloneRoot = *clone.getRoot();
    for (const auto& entry : memberFiles) {
      const std::string& name = entry.first;
      if (!settings.contains(name) || !old.contains(name) || !cloneRoot.isObject() ||
          !cloneRoot.contains(name)) {
        continue;
      }
      const Context difference = vud::data::getDifference(old.at(name), settings.at(name));
      LinkedContextWrapper member = *clone.find(name);
      member.applyRenderedContextDiff(difference, skipLinks);
    }
  }
  writeSettingsRaw(*clone.getRoot());
  return clone;
}

void ReconfigurationHandlerImpl::writeSettingsRaw(const Context& settings, const Context* onDisk) {
  if (!settings.isObject()) return;
  std::vector<utils::filesystem::FileContent> changed;
  for (const auto& [name, path] : memberFiles) {
    const Context* member = settings.findMember(name);
    if (member == nullptr) continue;
    // A document that already says the same is left as it is, byte for byte.
    const Context* written =
        onDisk != nullptr && onDisk->isObject() ? onDisk->findMember(name) : nullptr;
    if (written != nullptr && *written == *member) continue;
    std::string text = vud::data::JSONSerializer::serialize(*member, 1, '\t', false);
    if (written == nullptr) {
      // Mostly the document is in the form written here: the text decides
      // without parsing.
      const std::string held = QJsonFunctions::getFileContents(path);
      if (held == text) continue;
      try {
        if (vud::data::JSONSerializer::deserialize(held) == *member) continue;
      } catch (const std::exception&) {
        // Not JSON on disk: replaced below.
      }
    }
    changed.push_back({path, std::move(text)});
  }
  // One document written and the next refused would leave a change that
  // half applies at the next start.
  utils::filesystem::replaceFilesTogether(changed);
}

Context ReconfigurationHandlerImpl::findRenderedSettingsDifference(const Context& settings) {
  Context result;
  if (!settings.isObject()) return result;
  const Context& old = *current.rendered;
  for (const auto& entry : memberFiles) {
    const Context* next = settings.findMember(entry.first);
    if (next == nullptr) continue;
    const Context* before = old.isObject() ? old.findMember(entry.first) : nullptr;
    Context difference = vud::data::getDifference(before ? *before : Context(), *next);
    if (!reconfiguration_handler_update::isNoDifference(difference)) {
      result[entry.first] = std::move(difference);
    }
  }
  return result;
}

std::future<void> ReconfigurationHandlerImpl::sendSettingsPromise(
    bool includeAccepted, std::shared_ptr<std::promise<Context>>& promise, Context& compilerLog,
    unsigned long filesChanged, const std::string& error) {
  if (!promise) return std::future<void>();
  Context answer;
  answer["files_changed"] = filesChanged;
  if (!error.empty()) answer["error"] = error;
  answer["new_settings"] = current;
  answer["update_timepoint"] = lastUpdate;
  if (!compilerLog.empty()) answer["compiler_log"] = compilerLog;
  if (filesChanged != 0) answer["diff"] = lastDifference;
  std::future<void> accepted;
  if (includeAccepted) {
    auto acceptance = std::make_shared<std::promise<void>>();
    accepted = acceptance->get_future();
    answer["task_accepted_promise"] = acceptance;
  }
  promise->set_value(std::move(answer));
  return accepted;
}

// --- Requests and broadcast -------------------------------------------------------

void ReconfigurationHandlerImpl::handleSettingsRequestEvent(Queue::Task& task,
                                                            std::shared_ptr<Queue>& queue) {
  (void)queue;
  if (!task.contains("settings_promise")) return;
  Context answer;
  answer["last_update"] = lastUpdate;
  answer["settings"] = current;
  if (lastDifference) answer["diff"] = lastDifference;
  task.at("settings_promise")
      .as<reconfiguration_handler_update::AnswerPromise>()
      ->set_value(std::move(answer));
}

void ReconfigurationHandlerImpl::sendFetchEvent(std::shared_ptr<Queue> queue) {
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
  task["last_update"] = lastUpdate;
  task["settings"] = current;
  if (lastDifference) task["diff"] = lastDifference;
  queue->addTask(std::move(task), Queue::SYNCHRONOUS);
}

void ReconfigurationHandlerImpl::sendDatabaseDropSignal(std::shared_ptr<Queue> queue) {
  try {
    auto finish = std::make_shared<std::promise<void>>();
    std::future<void> finished = finish->get_future();
    Queue::Task task;
    task.type = QueueBaseTypes::SystemTypes::DATABASE_DROP_SIGNAL;
    task["finish_promise"] = std::move(finish);
    // Only the task holds the promise now: untaken, it breaks at once.
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    finished.get();
  } catch (const std::exception&) {
    // A failed or unanswered drop does not stop the restore.
  }
}

void ReconfigurationHandlerImpl::settingsFetchThread() {
  std::shared_ptr<InstancesLogger::InstanceData> instance =
      makeInstanceData("ReconfigurationHandler::settingsFetchThread");
  while (running.load()) {
    try {
      const int period = fetchPeriod.load();
      if (rhythm.beforeWait) rhythm.beforeWait(period);
      {
        auto sleeping = makeSleepingMarker(instance);
        std::unique_lock<std::mutex> lock(fetchMutex);
        fetchCondition.wait_for(lock, rhythm.unit * period, [this] { return !running.load(); });
      }
      if (!running.load()) return;
      if (fetchPeriod.load() < 10) ++fetchPeriod;

      std::shared_ptr<Queue> locked = queue.lock();
      if (!locked) return;
      Queue::Task task;
      task.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
      {
        std::lock_guard<std::mutex> lock(settingsMutex);
        task["last_update"] = lastUpdate;
        task["settings"] = current;
        if (lastDifference) task["diff"] = lastDifference;
      }
      locked->addTask(std::move(task), Queue::SYNCHRONOUS);
    } catch (const std::exception& e) {
      if (logger) {
        logger->log(
            std::string("*ReconfigurationHandlerImpl* settingsFetchThread exception: ") + e.what(),
            boost::log::trivial::fatal);
      }
      std::unique_lock<std::mutex> lock(fetchMutex);
      fetchCondition.wait_for(lock, std::chrono::seconds(1), [this] { return !running.load(); });
    }
  }
}
