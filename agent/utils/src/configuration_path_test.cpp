#include "configuration_path.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <set>
#include <string>

namespace configuration_path_test {

namespace fs = boost::filesystem;

class ConfigurationPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::unique_path("confpath-%%%%-%%%%-%%%%");
    fs::create_directory(dir);
    ws = dir.string() + "/ws";
    fs::create_directory(ws);
  }
  void TearDown() override {
    fs::current_path(startDir);
    fs::remove_all(dir);
  }

  static std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
      names.insert(it->path().filename().string());
    return names;
  }

  fs::path startDir = fs::current_path();
  fs::path dir;
  std::string ws;
};

TEST_F(ConfigurationPathTest, WorkspaceTree) {
  const ConfigurationPath paths(ws);
  const std::string W = ws;
  struct Case {
    const std::string& field;
    std::string expected;
  };
  const Case kCases[] = {
      {paths.homeDir, W},
      {paths.configDir, W + "/config"},
      {paths.databaseDir, W + "/database"},
      {paths.htmlRequestDir, fs::current_path().string() + "/html_requests"},
      {paths.storageDir, W + "/storage"},
      {paths.runParamsFile, W + "/config/run_params.json"},
      {paths.logParamsFile, W + "/config/log_params.json"},
      {paths.logDir, W + "/log"},
      {paths.extBinsConfigFile, W + "/config/ext_bins_config.json"},
      {paths.templatesHistoryConfigFile, W + "/config/templates_history_config.json"},
      {paths.tasksDir, W + "/tasks"},
      {paths.drawingParamsFile, W + "/config/drawing_params.json"},
      {paths.modelzooDir, W + "/modelzoo"},
      {paths.modulesSettingsDir, W + "/modules_settings"},
      {paths.uadTemplatesDir, W + "/uad_templates"},
      {paths.trashDir, W + "/.Trash"},
      {paths.defaultConfigDir, W + "/config.default"},
      // VUD group
      {paths.vudSubdirName, "/VUD"},
      {paths.vudConfigDir, W + "/config/VUD"},
      {paths.vudDatabaseDir, W + "/database/VUD"},
      {paths.vudImportSettingsFile, W + "/config/VUD/vud_import_settings.json"},
      {paths.vudConnectionParamsFile, W + "/config/VUD/vud_connection_params.json"},
      {paths.vudMethodVersionFile, W + "/config/VUD/method_version.json"},
      {paths.vudDictionaryFile, W + "/config/VUD/vud_dictionary.json"},
      // ZRT group
      {paths.zrtSubdirName, "/ZRT"},
      {paths.zrtConfigDir, W + "/config/ZRT"},
      {paths.zrtDatabaseDir, W + "/database/ZRT"},
      {paths.zrtImportSettingsFile, W + "/config/ZRT/zrt_import_settings.json"},
      {paths.zrtConnectionParamsFile, W + "/config/ZRT/zrt_connection_params.json"},
      {paths.zrtMethodVersionFile, W + "/config/ZRT/method_version.json"},
      {paths.zrtDictionaryFile, W + "/config/ZRT/zrt_dictionary.json"},
      // local group
      {paths.localSubdirName, "/local"},
      {paths.localConfigDir, W + "/config/local"},
      {paths.localDatabaseDir, W + "/database/local"},
      {paths.localMethodVersionFile, W + "/config/local/method_version.json"},
      // no active kind yet
      {paths.databaseKind, ""},
      {paths.dbDatabaseDir, ""},
      {paths.dbSubdirName, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.field, c.expected);
}

TEST_F(ConfigurationPathTest, WorkspaceTextIsNotNormalised) {
  struct Case {
    std::string workspace;
    std::string configDir;
    const char* why;
  };
  const Case kCases[] = {
      {ws + "/", ws + "//config", "a trailing slash doubles"},
      {"ws", "ws/config", "relative stays relative"},
      {"./ws/../ws", "./ws/../ws/config", "dots are kept"},
  };
  fs::current_path(dir);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const ConfigurationPath paths(c.workspace);
    EXPECT_EQ(paths.configDir, c.configDir);
    EXPECT_EQ(paths.logParamsFile, c.configDir + "/log_params.json");
    EXPECT_EQ(paths.htmlRequestDir, fs::current_path().string() + "/html_requests");
  }
}

TEST_F(ConfigurationPathTest, FreshWorkspaceGetsDatabaseAndStorageOnly) {
  fs::create_directory(ws + "/storage");
  fs::create_directory(ws + "/storage/keep");
  const ConfigurationPath paths(ws);
  EXPECT_EQ(entries(ws), (std::set<std::string>{"database", "storage"}));
  EXPECT_TRUE(fs::exists(ws + "/storage/keep")) << "an existing directory is left alone";
  EXPECT_TRUE(entries(ws + "/database").empty());
}

TEST_F(ConfigurationPathTest, MissingWorkspaceThrows) {
  try {
    ConfigurationPath paths(ws + "/missing");
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1().string(), ws + "/missing/database");
    EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
  }
}

TEST_F(ConfigurationPathTest, DatabaseKinds) {
  const std::string W = ws;
  struct Case {
    std::string kind;
    std::string importSettings, connectionParams, databaseDir, methodVersion, configDir, subdirName,
        dictionary;
    const char* why;
  };
  const Case kCases[] = {
      {"VUD", W + "/config/VUD/vud_import_settings.json",
       W + "/config/VUD/vud_connection_params.json", W + "/database/VUD",
       W + "/config/VUD/method_version.json", W + "/config/VUD", "/VUD",
       W + "/config/VUD/vud_dictionary.json", "full group"},
      {"ZRT", W + "/config/ZRT/zrt_import_settings.json",
       W + "/config/ZRT/zrt_connection_params.json", W + "/database/ZRT",
       W + "/config/ZRT/method_version.json", W + "/config/ZRT", "/ZRT",
       W + "/config/ZRT/zrt_dictionary.json", "filled at construction, never empty"},
      {"local", "", "", W + "/database/local", W + "/config/local/method_version.json",
       W + "/config/local", "/local", "", "no import, connection or dictionary files"},
      {"vud", "", "", "", "", "", "", "", "case-sensitive: unknown kind"},
      {"../../etc", "", "", "", "", "", "", "", "unknown text never becomes a path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ConfigurationPath paths(ws);
    paths.setDatabasePaths(c.kind);
    EXPECT_EQ(paths.databaseKind, c.kind);
    EXPECT_EQ(paths.dbImportSettingsFile, c.importSettings);
    EXPECT_EQ(paths.dbConnectionParamsFile, c.connectionParams);
    EXPECT_EQ(paths.dbDatabaseDir, c.databaseDir);
    EXPECT_EQ(paths.dbMethodVersionFile, c.methodVersion);
    EXPECT_EQ(paths.dbConfigDir, c.configDir);
    EXPECT_EQ(paths.dbSubdirName, c.subdirName);
    EXPECT_EQ(paths.dbDictionaryFile, c.dictionary);
  }
}

TEST_F(ConfigurationPathTest, UnknownKindKeepsTheActiveGroup) {
  ConfigurationPath paths(ws);
  paths.setDatabasePaths("local");
  paths.setDatabasePaths("other");
  EXPECT_EQ(paths.databaseKind, "other");
  EXPECT_EQ(paths.dbDatabaseDir, ws + "/database/local");
  paths.setDatabasePaths("VUD");
  paths.setDatabasePaths("local");
  EXPECT_EQ(paths.dbImportSettingsFile, ws + "/config/VUD/vud_import_settings.json")
      << "local leaves the members it lacks as they were";
  EXPECT_EQ(paths.dbDatabaseDir, ws + "/database/local");
}

}  // namespace configuration_path_test
