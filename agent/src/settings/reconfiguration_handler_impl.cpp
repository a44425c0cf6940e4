#include "settings/reconfiguration_handler_impl.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "configuration_path.h"
#include "instances_logger.h"
#include "logger.h"
#include "pipeline/dunc_compiler.h"
#include "pipeline/dunc_compiler_logger.h"
#include "filesystem_utils.h"
#include "qjson_functions.h"
#include "secret_masking.h"
#include "settings/settings_checks.h"
#include "vud/data/json_serializer.h"
#include "vud/data/zelkit_utils.h"

namespace logging = boost::log::trivial;
namespace fs = boost::filesystem;
using Context = vud::data::context::v2::Context;
using vud::data::LinkedContextWrapper;

namespace reconfiguration_handler_impl {

const char* const kDefaultPipelineMember = "zazad_system";

// The tab-indented form the documents are kept in.
std::string documentText(const Context& value) {
  return vud::data::JSONSerializer::serialize(value, 1, '\t', false);
}

LinkedContextWrapper wrapCopy(const Context& tree) {
  return LinkedContextWrapper(std::make_shared<Context>(tree));
}

Queue::SettingsData makeSettingsData(const LinkedContextWrapper& linked) {
  Queue::SettingsData data;
  data.rendered = std::make_shared<const Context>(linked.renderAsLinkedContext());
  data.linked = linked;
  return data;
}

bool flag(const Context& document, const std::string& key) {
  const Context* value = document.findMember(key);
  return value != nullptr && value->is<bool>() && value->get<bool>();
}

// Whether the wrapped tree has a member of that name.
bool hasMember(const LinkedContextWrapper& wrapper, const std::string& name) {
  const Context* root = wrapper.getRoot().get();
  return root != nullptr && root->isObject() && root->contains(name);
}

// Documents are now replaced whole, but an agent of an older version that
// was stopped while writing left them empty or cut off: say so, so that the
// user restores the document instead of hunting a syntax error.
std::string unreadableDocumentMessage(const std::string& path, const std::string& text,
                                      const std::string& error) {
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  bool cutShort = text.find('\0') != std::string::npos;
  if (!blank && !cutShort) {
    try {
      vud::data::JSONSerializer::deserialize(text);
    } catch (const std::exception& e) {
      // Only to tell a cut from a fault: the parser's own text quotes the
      // document and is never shown.
      const std::string why = e.what();
      cutShort = why.find("end of input") != std::string::npos ||
                 why.find("missing closing quote") != std::string::npos;
    }
  }
  if (blank || cutShort) {
    return "Settings document '" + path + "' is " + (blank ? "empty" : "cut short") +
           ": it was left half-written, most likely by an older version of the agent stopped "
           "while writing it. Restore it from config.default or a backup." +
           (blank ? std::string() : " (" + error + ")");
  }
  return error;
}

}  // namespace reconfiguration_handler_impl

// --- Documents ---------------------------------------------------------------------

std::string settingsMemberName(const std::string& relative) {
  std::string name = relative.substr(0, relative.find(".json"));
  std::replace(name.begin(), name.end(), '\\', '/');
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

bool isSettingsDocument(const std::string& relative) {
  const std::string suffix = ".json";
  return relative.size() > suffix.size() &&
         relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void __getAllCodenames(const std::string& directory, const std::string& prefix,
                       ReconfigurationHandlerImpl::MemberFiles& files,
                       const std::shared_ptr<Logger>& logger, std::vector<std::string>& seen,
                       std::vector<std::string>* skipped) {
  try {
    // A linked folder may lead back up the tree: each folder is entered once.
    const std::string real = fs::canonical(directory).string();
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) return;
    seen.push_back(real);

    std::vector<fs::path> entries;
    for (fs::directory_iterator it(directory), end; it != end; ++it) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string relative = prefix + entry.filename().string();
      if (utils::filesystem::isUnfinishedReplacement(entry.filename().string())) {
        // Left by a write cut short; the document itself is whole.
        boost::system::error_code ignored;
        fs::remove(entry, ignored);
        continue;
      }
      if (fs::is_directory(entry)) {
        __getAllCodenames(entry.string(), relative + "/", files, logger, seen, skipped);
      } else if (isSettingsDocument(relative)) {
        files[settingsMemberName(relative)] = entry.string();
      } else if (skipped != nullptr) {
        skipped->push_back(relative);
      }
    }
  } catch (const std::exception& e) {
    if (logger) {
      logger->log(std::string("*ReconfigurationHandlerImpl* pushConfigDir crashed: ") + e.what(),
                  logging::error);
    }
  }
}

// --- Construction ------------------------------------------------------------------

ReconfigurationHandlerImpl::ReconfigurationHandlerImpl(Queue::Task::__TaskTypeCollection&& types,
                                                       std::shared_ptr<Logger> logger,
                                                       std::shared_ptr<ConfigurationPath> paths,
                                                       std::weak_ptr<Queue> queue,
                                                       const Context& overrides,
                                                       ReconfigurationHandler::FetchRhythm rhythm)
    : acceptedTaskTypes(std::move(types)),
      logger(std::move(logger)),
      paths(std::move(paths)),
      inbox([this](const std::string& message, logging::severity_level severity) {
        log(message, severity);
      }),
      queue(std::move(queue)),
      overrides(overrides),
      rhythm(std::move(rhythm)) {
  checkers.push_back(std::make_shared<StreamUuidSanityCheck>());
  checkers.push_back(std::make_shared<PathSanityCheck>(this->paths));
  checkers.push_back(std::make_shared<ModelZooSanityCheck>());
  for (const auto& checker : checkers) checker->setLogger(this->logger);

  boost::system::error_code error;
  if (!fs::is_directory(this->paths->configDir, error) || error) {
    if (this->logger) {
      this->logger->log("*ReconfigurationHandlerImpl* couldn't find configs dir", logging::fatal);
    }
  } else {
    std::vector<std::string> seen;
    std::vector<std::string> skipped;
    __getAllCodenames(this->paths->configDir, "", memberFiles, this->logger, seen, &skipped);
    for (const std::string& file : skipped) {
      log("not a settings document (no \".json\" suffix), left alone: config/" + file,
          logging::debug);
    }
  }

  current = reconfiguration_handler_impl::makeSettingsData(
      reconfiguration_handler_impl::wrapCopy(readSettings(this->overrides, memberFiles)));
  lastUpdate = std::chrono::steady_clock::now();
  if (this->logger) {
    this->logger->log("*ReconfigurationHandlerImpl* Finished preloading settings", logging::debug);
  }
  warnAboutStoredProblems();

  initCompilation();
  if (this->logger) {
    this->logger->log("*ReconfigurationHandlerImpl* Finished ZAZAD compilation", logging::trace);
  }

  using namespace std::placeholders;
  handlers[QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT] =
      std::bind(&ReconfigurationHandlerImpl::handleSettingsRequestEvent, this, _1, _2);
  handlers[QueueBaseTypes::SystemTypes::SETTINGS_UPDATE_EVENT] =
      std::bind(&ReconfigurationHandlerImpl::handleSettingsUpdateEventWrap, this, _1, _2);
  handlers[QueueBaseTypes::SystemTypes::DEFAULT_SETTINGS_REQUEST_EVENT] =
      std::bind(&ReconfigurationHandlerImpl::handleDefaultSettingsRequestEvent, this, _1, _2);
}

void ReconfigurationHandlerImpl::log(const std::string& message,
                                     logging::severity_level severity) const {
  if (logger) logger->log("*ReconfigurationHandlerImpl* " + message, severity);
}

std::string ReconfigurationHandlerImpl::pipelineMemberName() const {
  return overrides.get<std::string>("system_zazad_file",
                                    reconfiguration_handler_impl::kDefaultPipelineMember);
}

std::set<std::string> ReconfigurationHandlerImpl::declarationMembers(
    const Context& settings) const {
  const std::string pipeline = pipelineMemberName();
  const Context* root = settings.isObject() ? settings.findMember(pipeline) : nullptr;
  if (root == nullptr) return {};
  std::set<std::string> members = DUNCCompiler::declarationsOf(*root, settings);
  members.insert(pipeline);
  return members;
}

std::function<bool(const std::string&)> ReconfigurationHandlerImpl::nodeKindCheck() const {
  std::lock_guard<std::mutex> lock(nodeKindsMutex);
  return isNodeKind;
}

void ReconfigurationHandlerImpl::setNodeKindCheck(std::function<bool(const std::string&)> isKind) {
  std::lock_guard<std::mutex> lock(nodeKindsMutex);
  isNodeKind = std::move(isKind);
}

// --- Reading and compiling ---------------------------------------------------------

Context ReconfigurationHandlerImpl::readSettings(const Context& base, const MemberFiles& files) {
  Context settings = base;
  for (const auto& [name, path] : files) {
    const std::string text = QJsonFunctions::getFileContents(path);
    // An empty document would read as an empty member: a pipeline without
    // its sources, a frontend without its settings.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw settings_checks::SettingsRefusal(
          reconfiguration_handler_impl::unreadableDocumentMessage(path, text, "no JSON value"));
    }
    try {
      settings[name] =
          settings_checks::parseSettingsText(text, "Settings document '" + path + "'");
    } catch (const settings_checks::SettingsRefusal& e) {
      throw settings_checks::SettingsRefusal(
          reconfiguration_handler_impl::unreadableDocumentMessage(path, text, e.what()));
    }
  }
  for (const auto& checker : checkers) checker->check(settings);
  return settings;
}

Context ReconfigurationHandlerImpl::callCompiler(Context& difference, Context& settings,
                                                 LinkedContextWrapper& wrapper, bool force) {
  Context compilerLog({});
  const std::string pipeline = pipelineMemberName();
  if (!settings.isObject() || !settings.contains(pipeline)) return compilerLog;
  if (!force) {
    // A preset or service document is as much the pipeline as its own.
    bool touched = false;
    if (difference.isObject() && difference.size() != 0) {
      for (const std::string& member : declarationMembers(settings)) {
        touched = touched || difference.contains(member);
      }
    }
    if (!touched) return compilerLog;
  }

  // The lines are logged also when the compile throws: they tell why.
  auto logLines = [this, &compilerLog] {
    for (const Context& line : compilerLog) {
      const std::string& text = line.as<std::string>();
      const std::string message = text.size() > DUNCCompilerLogger::kPrefixLength
                                      ? text.substr(DUNCCompilerLogger::kPrefixLength)
                                      : std::string();
      const logging::severity_level severity = text.empty()     ? logging::info
                                               : text[0] == 'E' ? logging::error
                                               : text[0] == 'W' ? logging::warning
                                                                : logging::info;
      if (logger) logger->log("*ZAZAD*: " + message, severity);
    }
  };

  DUNCCompiler compiler(std::make_unique<DUNCCompilerLogger>(
      [&compilerLog](std::string line) { compilerLog.push_back(Context(std::move(line))); }));
  if (auto isKind = nodeKindCheck()) compiler.refuseUnknownNames(std::move(isKind));
  try {
    settings["system"] = compiler.compile(settings.at(pipeline), settings);
  } catch (const std::exception& e) {
    logLines();
    const std::string& failed = compiler.failedDeclaration();
    throw PipelineCompileFailure(e.what(), failed.empty() ? pipeline : failed);
  } catch (...) {
    logLines();
    throw;
  }

  // The compiled list lives in the "system" document; a workspace without
  // one gets it now, or the list would be lost at the re-read.
  std::string created;
  if (memberFiles.count("system") == 0) {
    created = paths->configDir + "/system.json";
    QJsonFunctions::setFileContents(created,
                                    reconfiguration_handler_impl::documentText(settings["system"]));
    memberFiles["system"] = created;
  }
  wrapper = writeAndReadSettingsSafe(settings, true);
  if (!created.empty() && !reconfiguration_handler_impl::hasMember(wrapper, "system")) {
    // Reverted: the new document goes with the rejected settings.
    memberFiles.erase("system");
    boost::system::error_code ignored;
    fs::remove(created, ignored);
  }
  logLines();
  return compilerLog;
}

void ReconfigurationHandlerImpl::initCompilation() {
  if (!current.rendered->isObject() || !current.rendered->contains(pipelineMemberName())) return;
  try {
    Context difference;
    Context settings = *current.rendered;
    LinkedContextWrapper wrapper{std::shared_ptr<Context>()};
    callCompiler(difference, settings, wrapper, true);
    if (!wrapper.getRoot()) throw std::runtime_error("Unknown failure during compilation");
    current = reconfiguration_handler_impl::makeSettingsData(wrapper);
  } catch (const std::exception& e) {
    if (logger) {
      logger->log(std::string("*ReconfigurationHandlerImpl* Failed to compile ZAZAD JSON file. ") +
                      e.what(),
                  logging::fatal);
    }
  }
}

void ReconfigurationHandlerImpl::checkForForceNoWebConfiguration(Context& settings) {
  const std::string source =
      settings.isObject() ? settings.get<std::string>("source", "not_web") : std::string("not_web");
  const Context& linked = *current.linked.getRoot();
  std::vector<std::string> fixed;
  for (auto it = linked.kvcbegin(); it != linked.kvcend(); ++it) {
    const auto& [name, value] = *it;
    if (!value.isObject()) continue;
    // A flag that is no boolean (a document edited by hand; posted ones are
    // checked) counts as unset rather than stopping every update.
    const bool constant = reconfiguration_handler_impl::flag(value, "__force_constant");
    const bool noWeb = reconfiguration_handler_impl::flag(value, "__force_no_web_reconfiguration");
    if (constant || (source == "web" && noWeb)) fixed.push_back(name);
  }
  for (const std::string& name : fixed) settings.erase(name);
}

void ReconfigurationHandlerImpl::warnAboutStoredProblems() const {
  const Context& settings = *current.rendered;
  if (!settings.isObject()) return;
  const std::set<std::string> declarations = declarationMembers(settings);
  for (const auto& entry : memberFiles) {
    const Context* document = settings.findMember(entry.first);
    if (document == nullptr) continue;
    for (const std::string& problem :
         settings_checks::allProblems(entry.first, *document, declarations)) {
      log("a stored settings document does not fit what the agent reads: " + problem,
          logging::warning);
    }
  }
}

Context ReconfigurationHandlerImpl::getDefaultSettingsObject() {
  // The default documents, named by their path below the defaults folder.
  MemberFiles defaults;
  boost::system::error_code error;
  if (fs::is_directory(paths->defaultConfigDir, error)) {
    std::vector<std::string> seen;
    __getAllCodenames(paths->defaultConfigDir, "", defaults, logger, seen);
  }
  Context answer;
  answer["settings"] = reconfiguration_handler_impl::makeSettingsData(
      reconfiguration_handler_impl::wrapCopy(readSettings(overrides, defaults)));
  answer["last_update"] = std::chrono::steady_clock::now();
  return answer;
}

void ReconfigurationHandlerImpl::handleDefaultSettingsRequestEvent(Queue::Task& task,
                                                                   std::shared_ptr<Queue>& queue) {
  (void)queue;
  if (!task.contains("settings_promise")) return;
  auto promise = task.at("settings_promise").as<std::shared_ptr<std::promise<Context>>>();
  promise->set_value(getDefaultSettingsObject());
}
