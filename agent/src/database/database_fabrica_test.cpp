#include "database/database_fabrica.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "database/uuid_mapper.h"
#include "fake_engine.h"
#include "logger.h"
#include "vud/testing/temp_dir.h"

namespace database_fabrica_test {

using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Workspace {
 public:
  Workspace() : paths(std::make_shared<ConfigurationPath>(dir.path())) {
    paths->setDatabasePaths("VUD");
    std::ofstream(dir.file("log_params.json")) << R"({"sev_level": "TRACE", "auto_flush": "yes"})";
    logger = std::make_shared<Logger>(dir.file("log_params.json"), dir.file("log"));
    confDir = dir.path() + "/conf/facerec/";
    fs::create_directories(confDir);
    for (const char* file : {"method9v300_recognizer.xml", "methodtemplate_recognizer.xml"})
      std::ofstream(confDir + file) << "configuration";
  }

  Context settings() const {
    Context s;
    s["sync_database_timeout"] = int64_t{30};
    s["try_sync_database_timeout"] = int64_t{5};
    s["token"] = std::string("tok");
    s["host"] = std::string("http://127.0.0.1:9");
    s["VUD_dictionary"]["template_lite"] = std::string("lite");
    s["VUD_method_version"]["last_template_version"] = std::string("template9v300");
    s["desired_score"] = 0.5;
    s["desired_far"] = int64_t{0};
    s["desired_frr"] = 0.25f;
    return s;
  }

  std::shared_ptr<DatabaseVUD::ServiceContainer> container() {
    auto made = std::make_shared<DatabaseVUD::ServiceContainer>();
    service = new deze_testing::FakeService(&destructions);
    made->store(deze_testing::fakeServiceHandle(service, confDir));
    containers.push_back(made);
    return made;
  }

  std::string log() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("log")))
      if (entry.is_regular_file()) all += readAll(entry.path());
    return all;
  }

  vud::testing::TempDir dir;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Logger> logger;
  std::string confDir;
  deze_testing::Destructions destructions;
  deze_testing::FakeService* service = nullptr;
  std::vector<std::shared_ptr<DatabaseVUD::ServiceContainer>> containers;
};

template <typename Exception, typename F>
void expectThrowText(F&& call, const std::string& expected) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown, expected " << expected;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
  }
}

TEST(DatabaseFabricaTest, ReadsTheSettingsAndBuildsTheStore) {
  Workspace ws;
  {
    DatabaseFabrica factory(ws.paths, ws.settings(), ws.logger);
    const auto stats = factory.getDesiredStats();
    EXPECT_FLOAT_EQ(stats.desiredScore, 0.5f);
    EXPECT_FLOAT_EQ(stats.desiredFar, 0.0f);
    EXPECT_FLOAT_EQ(stats.desiredFrr, 0.25f);
    EXPECT_EQ(factory.getTemplateVersion(), "template9v300");
    EXPECT_EQ(factory.getMethodConfig(), "method9v300_recognizer.xml");
    EXPECT_EQ(factory.getImportConfig(), ws.paths->vudImportSettingsFile);
    EXPECT_TRUE(factory.getAnonymousMode());

    // Nothing built yet: a token goes nowhere.
    EXPECT_EQ(factory.getDatabase(), nullptr);
    EXPECT_EQ(factory.getUuidMapper(), nullptr);
    factory.setToken("new-token");
    EXPECT_EQ(factory.getDatabase(), nullptr);

    factory.makeDatabase(ws.settings(), ws.container());
    auto store = factory.getDatabase();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->getSync());
    EXPECT_TRUE(store->isAnonymousMode());
    EXPECT_EQ(store->getDesiredStats().desiredScore, 0.5f);
    EXPECT_EQ(store->getDesiredStats().distanceThreshold,
              static_cast<float>(deze_testing::kFakeScoreBase + 0.5));
    EXPECT_EQ(store->getDatabaseDirectory(), ws.paths->vudDatabaseDir);
    EXPECT_EQ(factory.getUuidMapper()->tablePath(), ws.paths->vudDatabaseDir + "/.mapping_table");
  }
  const std::string log = ws.log();
  EXPECT_NE(log.find("[trace]: *DatabaseFabrica* DatabaseFabrica\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[trace]: *DatabaseFabrica* ~DatabaseFabrica\n"), std::string::npos) << log;

  // Without the three desired values, and without a template version.
  Context bare = ws.settings();
  for (const char* key : {"desired_score", "desired_far", "desired_frr"}) bare.erase(key);
  bare["VUD_method_version"].erase("last_template_version");
  bare["anonymous_mode"] = false;
  DatabaseFabrica factory(ws.paths, bare, ws.logger);
  const auto stats = factory.getDesiredStats();
  EXPECT_EQ(stats.desiredScore + stats.desiredFar + stats.desiredFrr + stats.distanceThreshold, 0.0f);
  EXPECT_EQ(factory.getTemplateVersion(), "unknown_template");
  EXPECT_EQ(factory.getMethodConfig(), "methodtemplate_recognizer.xml");
  EXPECT_FALSE(factory.getAnonymousMode());
  factory.makeDatabase(bare, ws.container());
  ASSERT_NE(factory.getDatabase(), nullptr);
  EXPECT_EQ(ws.service->lastRecognizer->configPath, ws.confDir + "methodtemplate_recognizer.xml");
  EXPECT_FALSE(factory.getDatabase()->isAnonymousMode());
}

TEST(DatabaseFabricaTest, RefusesWhatItCannotBuild) {
  Workspace ws;
  struct Case {
    std::function<Context()> settings;
    const char* text;
    const char* why;
  };
  const auto with = [&](const std::function<void(Context&)>& change) {
    return [&ws, change] {
      Context s = ws.settings();
      change(s);
      return s;
    };
  };
  {
    SCOPED_TRACE("template version true");
    EXPECT_THROW(DatabaseFabrica(ws.paths, with([](Context& s) {
                   s["VUD_method_version"]["last_template_version"] = true;
                 })(), ws.logger),
                 std::out_of_range);
  }
  const Case kCases[] = {
      {with([](Context& s) { s["VUD_method_version"]["last_template_version"] = int64_t{7}; }),
       "unknown context content type", "a version of another type"},
      {with([](Context& s) { s.erase("VUD_method_version"); }), "map::at", "no method version"},
      {[] { return Context(int64_t{3}); }, "Context has no item VUD_method_version",
       "settings not an object"},
      {[] { return Context(); }, "Context has no item VUD_method_version", "empty settings"},
      {with([](Context& s) { s["anonymous_mode"] = std::string("yes"); }),
       "Context type mismatch: ", "anonymous mode as a text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    expectThrowText<std::exception>([&] { DatabaseFabrica(ws.paths, c.settings(), ws.logger); },
                                    c.text);
  }

  // Another kind of database, after the desired values were read.
  ws.paths->setDatabasePaths("local");
  expectThrowText<std::runtime_error>(
      [&] { DatabaseFabrica(ws.paths, ws.settings(), ws.logger); },
      "*DatabaseFabrica* Unsupported database types");
  Context badScore = ws.settings();
  badScore["desired_score"] = std::string("high");
  expectThrowText<std::exception>([&] { DatabaseFabrica(ws.paths, badScore, ws.logger); },
                                  "(retype_as): Bad conversion error!");
}

TEST(DatabaseFabricaTest, EachMakeReloadsTheMapAndKeepsEarlierStoresUsable) {
  Workspace ws;
  DatabaseFabrica factory(ws.paths, ws.settings(), ws.logger);
  factory.makeDatabase(ws.settings(), ws.container());
  auto first = factory.getDatabase();
  auto firstMapper = factory.getUuidMapper();
  Context event;
  event["personId"] = std::string("person-a");
  event["template"]["id"] = std::string("t1");
  event["template"]["type"] = std::string("face");
  event["template"]["binaryData"] = std::string("RlRQTAEAAABh");  // "FTPL", 1, "a"
  ASSERT_TRUE(first->addPerson("profile-a", event));
  ASSERT_TRUE(firstMapper->saveMapping());

  factory.makeDatabase(ws.settings(), ws.container());
  auto second = factory.getDatabase();
  EXPECT_NE(second, first);
  EXPECT_NE(factory.getUuidMapper(), firstMapper);
  EXPECT_EQ(second->notFreeCount(), 1u) << "read from disk";

  // The first store still works for its holder.
  EXPECT_EQ(first->getPersonUuid(0), "person-a");
  Context other = event;
  other["personId"] = std::string("person-b");
  EXPECT_TRUE(first->addPerson("profile-b", other));
  EXPECT_EQ(second->notFreeCount(), 1u);

  // A store that cannot be built leaves the previous one.
  Context broken = ws.settings();
  broken.erase("sync_database_timeout");
  EXPECT_ANY_THROW(factory.makeDatabase(broken, ws.container()));
  EXPECT_EQ(factory.getDatabase(), second);

  factory.setToken("token-2");
  EXPECT_EQ(second->getDeviceUuid(), "tok") << "the token goes to the client, not the id";
}

}  // namespace database_fabrica_test
