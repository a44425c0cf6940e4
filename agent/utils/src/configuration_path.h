// ConfigurationPath: the names of the agent's workspace tree.
//
// Built once by start-up from the workspace directory, then shared read-only
// through std::shared_ptr with handlers, nodes and services on any thread.
// Paths are joined by plain concatenation: every piece starts with its own
// "/", nothing is normalised or made absolute.
#pragma once

#include <string>

class ConfigurationPath {
 public:
  // Creates the directories "database" and "storage" of the workspace when
  // missing; throws boost::filesystem::filesystem_error when it cannot.
  explicit ConfigurationPath(const std::string& workspace);

  void setPaths();
  void setPathsVUD();
  void setPathsZRT();
  void setPathsLocal();

  // Makes `kind` ("ZRT", "VUD" or "local", case-sensitive) the active face
  // database. Any other text is recorded but leaves the active group as it is.
  void setDatabasePaths(std::string kind);

  std::string homeDir;
  std::string configDir;
  std::string databaseDir;
  std::string htmlRequestDir;
  std::string storageDir;

  // The active face database kind and its group.
  std::string databaseKind;
  std::string dbImportSettingsFile;
  std::string dbConnectionParamsFile;
  std::string dbDatabaseDir;
  std::string dbMethodVersionFile;
  std::string dbConfigDir;
  std::string dbSubdirName;
  std::string dbDictionaryFile;

  std::string vudImportSettingsFile;
  std::string vudConnectionParamsFile;
  std::string vudDatabaseDir;
  std::string vudMethodVersionFile;
  std::string vudConfigDir;
  std::string vudSubdirName;
  std::string vudDictionaryFile;

  std::string zrtImportSettingsFile;
  std::string zrtConnectionParamsFile;
  std::string zrtDatabaseDir;
  std::string zrtMethodVersionFile;
  std::string zrtConfigDir;
  std::string zrtSubdirName;
  std::string zrtDictionaryFile;

  std::string localSubdirName;
  std::string localConfigDir;
  std::string localMethodVersionFile;
  std::string localDatabaseDir;

  std::string runParamsFile;
  std::string logParamsFile;
  std::string logDir;
  std::string extBinsConfigFile;
  std::string templatesHistoryConfigFile;
  std::string tasksDir;
  std::string drawingParamsFile;
  std::string modelzooDir;
  std::string modulesSettingsDir;
  std::string uadTemplatesDir;
  std::string trashDir;
  std::string defaultConfigDir;
};
