// The face database store over a real engine service: the client wrapper
// with the engine linked in, whose recogniser configuration names the ROC
// stand-in of the test engine root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "deze/service.h"
#include "logger.h"
#include "standins/standins.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace database_engine_test {

using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

// Four numbers a row. In the middle row 0.5 comes first and 1e-4 second; settings() asks for a
// desired_far of 1e-4, and the first test expects 0.5 back as the distance threshold.
const std::string kEvenTable = "0 0 0 0  0.5 1e-4 0.9 0  1 1 1 0";
// The rows start with 0, 0.1, 0.2 and 0.31, so the last step is 0.11 where the others are 0.1.
// kEvenTable steps by 0.5 throughout.
const std::string kUnevenTable = "0 0 0 0  0.1 0.1 0.1 0.1  0.2 0.2 0.2 0.2  0.31 0.31 0.31 0.31";

// A workspace whose configuration directory holds the store's recogniser
// file with the given ROC table, and a container holding an engine service
// over that directory.
class EngineWorkspace {
 public:
  explicit EngineWorkspace(const std::string& table)
      : paths(std::make_shared<ConfigurationPath>(dir.path())) {
    // The body relies on members already built: `dir` is declared before `paths`, which takes its
    // path, and `service` has its container from its default initializer before store() is called.
    paths->setDatabasePaths("VUD");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // Logger is given its name.
    std::ofstream(dir.file("log_params.json")) << R"({"sev_level": "TRACE", "auto_flush": "yes"})";
    logger = std::make_shared<Logger>(dir.file("log_params.json"), dir.file("log"));
    // The trailing slash matters, as the file name is appended to this string directly.
    const std::string conf = dir.path() + "/conf/facerec/";
    fs::create_directories(conf);
    std::ofstream(conf + "method9v300_recognizer.xml")
        << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
           "<recognizer_impl_name>standin_roc</recognizer_impl_name>\n"
           "<fit_score>1</fit_score>\n<roc>"
        << table << "</roc>\n</opencv_storage>\n";
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    // The recogniser file has to be on disk by now, since the service is created over `conf`.
    service->store(deze::RorurudAreravo::createService(root + "/lib/vardorec.so", conf));
  }

  // Builds a new Context on each call; the tests pass one to the factory's constructor and an
  // equal one to makeDatabase().
  Context settings() const {
    Context s;
    s["sync_database_timeout"] = int64_t{30};
    s["try_sync_database_timeout"] = int64_t{5};
    s["token"] = std::string("tok");
    s["host"] = std::string("http://127.0.0.1:9");
    s["VUD_dictionary"]["template_lite"] = std::string("lite");
    s["VUD_method_version"]["last_template_version"] = std::string("template9v300");
    s["desired_far"] = 1e-4;
    return s;
  }

  // Declared first and so destroyed last, after the logger and the service that were given paths
  // inside it.
  vud::testing::TempDir dir;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<DatabaseVUD::ServiceContainer> service =
      std::make_shared<DatabaseVUD::ServiceContainer>();
};

TEST(DatabaseEngineTest, DesiredFarPicksTheThresholdFromTheMethodsCurve) {
  // Installed before the workspace creates its service, and held until the workspace and the
  // factory are gone.
  const auto kind = deze::facerec::standins::installRocRecognizer();
  EngineWorkspace ws(kEvenTable);
  DatabaseFabrica factory(ws.paths, ws.settings(), ws.logger);
  factory.makeDatabase(ws.settings(), ws.service);
  ASSERT_NE(factory.getDatabase(), nullptr);
  // 0.5 is exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(factory.getDatabase()->getDesiredStats().distanceThreshold, 0.5f);
}

TEST(DatabaseEngineTest, ARefusedCurveFailsTheStore) {
  const auto kind = deze::facerec::standins::installRocRecognizer();
  EngineWorkspace ws(kUnevenTable);
  DatabaseFabrica factory(ws.paths, ws.settings(), ws.logger);
  try {
    factory.makeDatabase(ws.settings(), ws.service);
    // Reached only when nothing was thrown; an exception of another type passes the handler below
    // and fails the test too.
    ADD_FAILURE() << "the store was made";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x5100ffa9u);
    EXPECT_EQ(std::string(e.what()),
              "Assertion failed (check if conf/facerec directory is updated), error code: "
              "0x5100ffa9. wrap code: 0x0d33c4f6. sdk version: 3.22.2.");
  }
  // The refusal must leave the factory without a store, not with a half-made one.
  EXPECT_EQ(factory.getDatabase(), nullptr);
}

}  // namespace database_engine_test
