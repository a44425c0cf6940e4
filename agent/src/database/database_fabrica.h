// DatabaseFabrica: turns the database synchronisation node's settings into a
// working face database: the identifier map and the person store over it.
//
// Only the VUD kind of database has a factory; the workspace's kind comes
// from its paths. The node makes a new factory per settings generation on
// its worker thread and takes the store from it for every run; the getters
// copy under the factory's mutex, so any thread may call them.
//
//   DatabaseFabrica factory(paths, settings, logger);   // throws on bad settings
//   factory.makeDatabase(settings, serviceContainer);   // map and store
//   std::shared_ptr<DatabaseVUD> store = factory.getDatabase();
//
// Settings read here: "desired_score", "desired_far", "desired_frr" (numbers,
// 0 when absent), "VUD_method_version"/"last_template_version" (text,
// "unknown_template" when absent), "anonymous_mode" (bool, true when absent).
// The store and its synchronisation client read their own keys.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "database/database_vud.h"

class Logger;
class ConfigurationPath;

namespace vud_db_utils {
class UuidMapper;
}  // namespace vud_db_utils

class DatabaseFabrica {
 public:
  using Context = vud::data::context::v2::Context;

  static constexpr const char* kUnknownTemplate = "unknown_template";
  static constexpr uint32_t kNoMapperCode = 0xf30fbc5c;

  // Throws std::runtime_error "*DatabaseFabrica* Unsupported database types"
  // for a kind other than "VUD", and the errors of the settings' reads.
  DatabaseFabrica(std::shared_ptr<ConfigurationPath> paths, const Context& settings,
                  std::shared_ptr<Logger> logger);
  DatabaseFabrica(const DatabaseFabrica&) = delete;
  DatabaseFabrica& operator=(const DatabaseFabrica&) = delete;
  ~DatabaseFabrica();

  // Builds a new identifier map (read from disk) and a new store over it,
  // replacing the previous ones; holders of the previous store keep it. When
  // the store cannot be built the exception reaches the caller, the new map
  // stays and the previous store stays the factory's.
  void makeDatabase(const Context& settings,
                    std::shared_ptr<DatabaseVUD::ServiceContainer> service);

  // Empty before the first successful makeDatabase.
  std::shared_ptr<DatabaseVUD> getDatabase();
  std::shared_ptr<vud_db_utils::UuidMapper> getUuidMapper();
  std::string getMethodConfig();
  std::string getImportConfig();
  // Hands the token to the store's synchronisation client; nothing before
  // makeDatabase.
  void setToken(const std::string& token);

  DatabaseVUD::DesiredRecognitionStats getDesiredStats();
  std::string getTemplateVersion();
  bool getAnonymousMode();

 private:
  void setParams(const Context& settings);
  void setParamsVUD(const Context& settings);
  void authorizeNetworkManagerVUD(const Context& settings);
  void makeDatabaseVUD(const Context& settings,
                       std::shared_ptr<DatabaseVUD::ServiceContainer> service);
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::mutex mutex;
  std::shared_ptr<DatabaseVUD> database;
  DatabaseVUD::DesiredRecognitionStats desiredStats;
  bool sync = false;
  std::string templateVersion;
  std::string methodConfig;
  std::string databaseKind;
  std::shared_ptr<vud_db_utils::UuidMapper> uuidMapper;
  bool anonymousMode = true;
};
