#include "database/database_fabrica.h"

#include <stdexcept>
#include <utility>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "database/uuid_mapper.h"
#include "logger.h"
#include "vud/utils/rassert.h"

namespace severity = boost::log::trivial;

DatabaseFabrica::DatabaseFabrica(std::shared_ptr<ConfigurationPath> paths_, const Context& settings,
                                 std::shared_ptr<Logger> logger_)
    : logger(std::move(logger_)), paths(std::move(paths_)) {
  log("DatabaseFabrica", severity::trace);
  std::lock_guard<std::mutex> lock(mutex);
  databaseKind = paths->databaseKind;
  setParams(settings);
}

DatabaseFabrica::~DatabaseFabrica() {
  try {
    log("~DatabaseFabrica", severity::trace);
  } catch (...) {
  }
}

void DatabaseFabrica::log(const std::string& message, severity::severity_level level) const {
  if (logger) logger->log("*DatabaseFabrica* " + message, level);
}

void DatabaseFabrica::setParams(const Context& settings) {
  desiredStats.desiredScore = settings.get_as<float>("desired_score", 0.0f);
  desiredStats.desiredFar = settings.get_as<float>("desired_far", 0.0f);
  desiredStats.desiredFrr = settings.get_as<float>("desired_frr", 0.0f);
  if (databaseKind != "VUD") {
    throw std::runtime_error("*DatabaseFabrica* Unsupported database types");
  }
  setParamsVUD(settings);
}

void DatabaseFabrica::setParamsVUD(const Context& settings) {
  sync = true;
  authorizeNetworkManagerVUD(settings);
  methodConfig = templateNameToMethodRecognizerFilename(templateVersion);
  anonymousMode = settings.get<bool>("anonymous_mode", true);
}

void DatabaseFabrica::authorizeNetworkManagerVUD(const Context& settings) {
  if (!settings.isObject()) throw std::runtime_error("Context has no item VUD_method_version");
  const Context& methodVersion = settings.at("VUD_method_version");
  templateVersion = methodVersion.get_as<std::string>("last_template_version", kUnknownTemplate);
}

void DatabaseFabrica::makeDatabase(const Context& settings,
                                   std::shared_ptr<DatabaseVUD::ServiceContainer> service) {
  if (databaseKind != "VUD") return;
  makeDatabaseVUD(settings, std::move(service));
}

void DatabaseFabrica::makeDatabaseVUD(const Context& settings,
                                      std::shared_ptr<DatabaseVUD::ServiceContainer> service) {
  auto mapper = std::make_shared<vud_db_utils::UuidMapper>(paths->vudDatabaseDir);
  {
    // The previous map and store go outside the lock, when their last
    // holder lets go.
    std::lock_guard<std::mutex> lock(mutex);
    uuidMapper.swap(mapper);
  }
  mapper.reset();
  const std::shared_ptr<vud_db_utils::UuidMapper> installed = getUuidMapper();
  if (!installed) {
    throw vud::utils::rassert::Error(
        kNoMapperCode, "Assertion '_uuid_mapper' failed, error code: 0xf30fbc5c.");
  }
  // The store reads the version itself: it gets the one this factory settled
  // on, default included.
  Context storeSettings = settings;
  storeSettings["VUD_method_version"]["last_template_version"] = getTemplateVersion();
  DatabaseVUD::DesiredRecognitionStats stats = getDesiredStats();
  stats.distanceThreshold = 0;
  auto made = std::make_shared<DatabaseVUD>(logger, storeSettings, paths, stats, sync, installed,
                                            getAnonymousMode(), std::move(service));
  {
    std::lock_guard<std::mutex> lock(mutex);
    database.swap(made);
  }
}

std::shared_ptr<DatabaseVUD> DatabaseFabrica::getDatabase() {
  std::lock_guard<std::mutex> lock(mutex);
  return database;
}

std::shared_ptr<vud_db_utils::UuidMapper> DatabaseFabrica::getUuidMapper() {
  std::lock_guard<std::mutex> lock(mutex);
  return uuidMapper;
}

std::string DatabaseFabrica::getMethodConfig() {
  std::lock_guard<std::mutex> lock(mutex);
  return methodConfig;
}

std::string DatabaseFabrica::getImportConfig() {
  std::lock_guard<std::mutex> lock(mutex);
  return paths->vudImportSettingsFile;
}

void DatabaseFabrica::setToken(const std::string& token) {
  const std::shared_ptr<DatabaseVUD> current = getDatabase();
  if (current) current->setToken(token);
}

DatabaseVUD::DesiredRecognitionStats DatabaseFabrica::getDesiredStats() {
  std::lock_guard<std::mutex> lock(mutex);
  return desiredStats;
}

std::string DatabaseFabrica::getTemplateVersion() {
  std::lock_guard<std::mutex> lock(mutex);
  return templateVersion;
}

bool DatabaseFabrica::getAnonymousMode() {
  std::lock_guard<std::mutex> lock(mutex);
  return anonymousMode;
}
