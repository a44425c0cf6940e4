// The recognition-service node over the engine linked in: a workspace laid
// out by the test helper (its conf/facerec/ with the key file, share/ the
// test engine root's), the node's key table loaded before the service, a
// keyed model of the engine loading after it, and the pipeline's plain
// detector still detecting with the table filled.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "agent_road_rig.h"
#include "configuration_path.h"
#include "deze/service.h"
#include "direct_node.h"
#include "face/ruzode_service_handler.h"
#include "face_engine_workspace.h"
#include "logger.h"
#include "node_test_workers.h"
#include "nodes/detection_nodes.h"
#include "process_frames.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace face_engine_service_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

// The node on a queue of its own over `workspace`, the engine's runtime
// folder the test root's lib/.
class ServiceNode {
 public:
  explicit ServiceNode(const std::string& workspace)
      : logger(queue_testing::makeTestLogger(logDir)),
        queue(std::make_shared<Queue>(logger, 1)),
        paths(std::make_shared<ConfigurationPath>(workspace)) {
    paths->setPaths();
    // The node asks for the settings at its start.
    node_testing::addSettingsAnswerer(
        queue, node_testing::settingsFetchPayload(std::make_shared<const Context>(Context{}),
                                                  std::chrono::steady_clock::now()));
    addRuzodeServiceHandler(
        queue, logger, paths,
        vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/lib/rozurezrec.so");
  }
  ~ServiceNode() { queue->purgeQueueRuntime(); }

  // The program log written so far.
  std::string log() const { return agent_road_rig::readTree(logDir.path()); }

  // The engine's error of `use` run on the service; "" when it passed.
  std::string errorOf(const std::function<void(const ruzode_service::Handle&)>& use) {
    try {
      ruzode_service::request(queue)->access(use);
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::string();
  }

  vud::testing::TempDir logDir;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ConfigurationPath> paths;
};

// A capturer whose FDA fitter reads the test root's keyed model file.
void addKeyedCapturer(const std::string& confDir) {
  fs::copy_file(vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") +
                    "/conf/facerec/manual_capturer_fda.xml",
                confDir + "manual_capturer_fda.xml");
}

TEST(FaceEngineServiceTest, TheKeyFileIsLoadedOnceBeforeTheServiceAndKeyedModelsLoadAfter) {
  const auto makeCapturer = [](const ruzode_service::Handle& engine) {
    engine->createCapturer(deze::Config("manual_capturer_fda.xml"));
  };
  vud::modules::model_keys::clear();
  face_engine_workspace::Options noKeys;
  noKeys.keys = false;
  {
    SCOPED_TRACE("without the key file the keyed model is refused");
    vud::testing::TempDir workspace;
    addKeyedCapturer(face_engine_workspace::layOut(workspace.path(), noKeys));
    ServiceNode node(workspace.path());
    const std::string refused = node.errorOf(makeCapturer);
    EXPECT_NE(refused.find("no model key block 'landmark_fitter[0]' is loaded"), std::string::npos)
        << refused;
    EXPECT_EQ(node.log().find("model keys loaded"), std::string::npos);
  }
  // A whole key block, then the text breaks off.
  const std::string keys = face_engine_workspace::testKeysText();
  const std::string cut = keys.substr(0, keys.find(',') + 1);
  const std::string block = cut.substr(cut.find(": \"") + 3, 40);
  {
    SCOPED_TRACE("a key file that is not JSON, then the test root's");
    vud::testing::TempDir workspace;
    const std::string confDir = face_engine_workspace::layOut(workspace.path(), noKeys);
    addKeyedCapturer(confDir);
    std::ofstream(confDir + "keys.json") << cut;
    ServiceNode node(workspace.path());
    const std::string refused = node.errorOf(makeCapturer);
    EXPECT_EQ(refused.rfind("no recognition service: ", 0), 0u) << refused;
    EXPECT_NE(refused.find(confDir + "keys.json"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(block), std::string::npos);

    // The next request tries again.
    face_engine_workspace::layOut(workspace.path());
    EXPECT_EQ(fs::status(confDir + "keys.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(node.errorOf(makeCapturer), "");
    const std::string log = node.log();
    EXPECT_NE(log.find("*RuzodeServiceHandler* service creation failed: "), std::string::npos);
    EXPECT_NE(log.find("*RuzodeServiceHandler* model keys loaded from " + confDir + "keys.json"),
              std::string::npos);
    EXPECT_EQ(log.find(block), std::string::npos);
  }
  {
    SCOPED_TRACE("a later service of the process keeps the table");
    vud::testing::TempDir workspace;
    const std::string confDir = face_engine_workspace::layOut(workspace.path(), noKeys);
    std::ofstream(confDir + "keys.json") << "not the table";
    addKeyedCapturer(confDir);
    ServiceNode node(workspace.path());
    EXPECT_EQ(node.errorOf(makeCapturer), "");
    const std::string log = node.log();
    EXPECT_NE(log.find("*RuzodeServiceHandler* service created"), std::string::npos);
    EXPECT_EQ(log.find("model keys loaded"), std::string::npos);
  }
}

// The sample's body detector reads a plain model file: the engine's key
// table must not hold a block the pipeline's modules would decipher it with.
TEST(FaceEngineServiceTest, ThePipelinesPlainDetectorStillDetectsWithTheTableLoaded) {
  vud::testing::TempDir workspace;
  const std::string confDir = face_engine_workspace::layOut(workspace.path());
  vud::modules::model_keys::loadFile(confDir + "keys.json");

  node_testing::DirectNode node(getYoloV5BodyDetectorNodeConstructor());
  Context settings;
  settings["modelzoo_path"] = vud::testing::modelPath("");
  settings["model_file_name"] = "det_bright6.accmodel";
  node.settle(settings);
  cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(cv::Rect(320, 180, 320, 360)).setTo(cv::Scalar(255, 255, 255));
  Context frame = process_testing::cameraFrame(picture);
  node.push("detector_inout", std::move(frame));
  ASSERT_EQ(node.sent.size(), 1u);
  ASSERT_EQ(node.sent[0].at("objects").size(), 1u);
  EXPECT_EQ(node.sent[0].at("objects")[0].at("class").as<std::string>(), "body");
  vud::modules::model_keys::clear();
}

}  // namespace face_engine_service_test
