#include "configuration_path.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <utility>

ConfigurationPath::ConfigurationPath(const std::string& workspace) : homeDir(workspace) {
  setPaths();
}

void ConfigurationPath::setPaths() {
  configDir = homeDir + "/config";
  databaseDir = homeDir + "/database";
  storageDir = homeDir + "/storage";
  logDir = homeDir + "/log";
  tasksDir = homeDir + "/tasks";
  defaultConfigDir = homeDir + "/config.default";
  modelzooDir = homeDir + "/modelzoo";
  trashDir = homeDir + "/.Trash";
  uadTemplatesDir = homeDir + "/uad_templates";
  modulesSettingsDir = homeDir + "/modules_settings";

  runParamsFile = configDir + "/run_params.json";
  logParamsFile = configDir + "/log_params.json";
  templatesHistoryConfigFile = configDir + "/templates_history_config.json";
  drawingParamsFile = configDir + "/drawing_params.json";
  extBinsConfigFile = configDir + "/ext_bins_config.json";

  htmlRequestDir = (boost::filesystem::current_path() / "html_requests").string();

  // One level only: a missing workspace is an error, not something to make.
  if (!boost::filesystem::exists(databaseDir)) boost::filesystem::create_directory(databaseDir);
  if (!boost::filesystem::exists(storageDir)) boost::filesystem::create_directory(storageDir);

  setPathsVUD();
  // Filled here too, so that choosing "ZRT" never yields empty paths that
  // would resolve against the file-system root.
  setPathsZRT();
  setPathsLocal();
}

void ConfigurationPath::setPathsVUD() {
  vudSubdirName = "/VUD";
  vudConfigDir = configDir + vudSubdirName;
  vudDatabaseDir = databaseDir + vudSubdirName;
  vudImportSettingsFile = vudConfigDir + "/vud_import_settings.json";
  vudConnectionParamsFile = vudConfigDir + "/vud_connection_params.json";
  vudDictionaryFile = vudConfigDir + "/vud_dictionary.json";
  vudMethodVersionFile = vudConfigDir + "/method_version.json";
}

void ConfigurationPath::setPathsZRT() {
  zrtSubdirName = "/ZRT";
  zrtConfigDir = configDir + zrtSubdirName;
  zrtDatabaseDir = databaseDir + zrtSubdirName;
  zrtImportSettingsFile = zrtConfigDir + "/zrt_import_settings.json";
  zrtConnectionParamsFile = zrtConfigDir + "/zrt_connection_params.json";
  zrtDictionaryFile = zrtConfigDir + "/zrt_dictionary.json";
  zrtMethodVersionFile = zrtConfigDir + "/method_version.json";
}

void ConfigurationPath::setPathsLocal() {
  localSubdirName = "/local";
  localConfigDir = configDir + localSubdirName;
  localDatabaseDir = databaseDir + localSubdirName;
  localMethodVersionFile = localConfigDir + "/method_version.json";
}

void ConfigurationPath::setDatabasePaths(std::string kind) {
  databaseKind = std::move(kind);
  if (databaseKind == "ZRT") {
    dbImportSettingsFile = zrtImportSettingsFile;
    dbConnectionParamsFile = zrtConnectionParamsFile;
    dbDatabaseDir = zrtDatabaseDir;
    dbMethodVersionFile = zrtMethodVersionFile;
    dbConfigDir = zrtConfigDir;
    dbSubdirName = zrtSubdirName;
    dbDictionaryFile = zrtDictionaryFile;
  } else if (databaseKind == "VUD") {
    dbImportSettingsFile = vudImportSettingsFile;
    dbConnectionParamsFile = vudConnectionParamsFile;
    dbDatabaseDir = vudDatabaseDir;
    dbMethodVersionFile = vudMethodVersionFile;
    dbConfigDir = vudConfigDir;
    dbSubdirName = vudSubdirName;
    dbDictionaryFile = vudDictionaryFile;
  } else if (databaseKind == "local") {
    // The local kind has no import, connection or dictionary documents.
    dbDatabaseDir = localDatabaseDir;
    dbMethodVersionFile = localMethodVersionFile;
    dbConfigDir = localConfigDir;
    dbSubdirName = localSubdirName;
  }
}
