// The face database on the running agent over the real engine: the agent
// started in-process with a database synchronisation node, its own
// recognition-service node making the engine service (the client wrapper
// with the engine linked in) over the workspace's conf/facerec, whose
// recogniser file names a real method with its ROC table.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "agent_road_rig.h"
#include "database/database_vud.h"
#include "deze/service.h"
#include "fake_platform.h"
#include "in_process_road_agent.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "recognizer/method_catalogue.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "vud/testing/test_models.h"

namespace agent_engine_sync_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using deze::facerec::cnnrimpl::MethodId;
using deze::facerec::cnnrimpl::methodRow;
using namespace std::chrono_literals;

// Searched for in the log folder at the end of the test, where it must not appear.
const std::string kToken = "tok-agent-SECRET-47";
const std::string kShared = "db_shared";
// Looked for word for word in the captured messages and in the log files, so a change in the
// engine's wording fails the test.
const std::string kLabelError = "Error while loading template: template labels do not match";

using agent_road_rig::databaseState;
using agent_road_rig::eventually;
using agent_road_rig::readTree;

// 64 evenly spaced thresholds, FAR rising from 1e-8 to 1 on a log scale.
std::string rocTable() {
  std::ostringstream text;
  text.precision(9);
  for (int i = 0; i < 64; ++i) {
    // i = 0 gives 1e-8 and i = 63 gives 1, each step being about 1.34 times the one before. Over
    // the same range the distance in the first column runs from 0 to 31500.
    const double far = std::pow(10.0, -8.0 + 8.0 * i / 63);
    text << 500.0 * i << ' ' << far << ' ' << 0.5 + 0.5 * i / 63 << " 0 ";
  }
  return text.str();
}

// Copies the value's bytes in the machine's own order: 0x01020304 becomes 04 03 02 01 on a
// little-endian machine.
std::string word(uint32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// A record of the method's labels around 256 + 16 bytes of codes.
std::string record(MethodId method, char code) {
  // 4 + 272 + 4 = 280 bytes. Two methods given the same code differ only in what their rows hold
  // as labels, so a refusal can be put down to the labels.
  return word(methodRow(method).begin_label) + std::string(272, code) +
         word(methodRow(method).end_label);
}

// Feeds the agent two people in turn. The first has a template the engine itself loaded and saved,
// and must reach the shared database with the threshold the engine gives. The second has a record
// with another method's labels, and must be refused with a logged error and stay out of the
// database folder.
TEST(AgentEngineSyncTest, TheStoreKeepsRealTemplatesAndRefusesForeignOnes) {
  vud::testing::TempDir certs;
  vud::testing::TempDir workspace;
  // Serves twice: the peer gets it as its TLS files, and the declaration names it as the agent's
  // ca_file.
  const auto tls = vud::testing::makeSelfSignedCertificate(certs.path(), {"127.0.0.1"});
  FakePlatform peer(kToken, tls);

  // The desired_far of 1e-4 is also the rate from which the expected threshold is worked out
  // below, so the two have to change together.
  const Context declaration = vud::data::JSONSerializer::deserialize(
      R"({"pipelines": [{"id": "db-1", "internal_name": "DatabaseSyncHandler",
          "host": ")" +
      peer.host() + R"(", "ca_file": ")" + tls.certFile + R"(",
          "token": ")" +
      kToken + R"(", "sync_database_timeout": 2,
          "try_sync_database_timeout": 2, "desired_far": 1e-4,
          "VUD_dictionary": {"template_lite": "template"},
          "VUD_method_version": {"last_template_version": "template9v300mask"},
          "gates": [{"kind": "out", "id": ")" +
      kShared + R"(",
                     "internal_link": "share_database"}]}],
        "relations": {}})");
  const int port =
      agent_road_rig::writeWorkspace(workspace.path(), declaration, Context{{"draw_flag", "no"}});
  // The closing slash is needed, as the file name is appended to this string directly.
  const std::string confDir = workspace.file("conf/facerec/");
  fs::create_directories(confDir);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before createService() is given the folder.
  std::ofstream(confDir + "method9v300mask_recognizer.xml")
      << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
         "<recognizer_impl_name>method9v300mask</recognizer_impl_name>\n"
         "<fit_score>1</fit_score>\n<roc>"
      << rocTable() << "</roc>\n</opencv_storage>\n";
  const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
  // The test's own engine, used to make the reference record and threshold apart from the agent.
  auto engine = deze::RorurudAreravo::createService(root + "/lib/vardorec.so", confDir);

  // The platform's person: a record saved by a recogniser of the method.
  const auto method =
      engine->createRecognizer(deze::Config("method9v300mask_recognizer.xml"), false, true, false);
  std::istringstream made(record(MethodId::METHOD9v300MASK, 0x35));
  std::ostringstream saved;
  method->loadTemplate(made)->save(saved);
  // Loading and saving must give back the same bytes, or the agent would be fed something other
  // than the record built here.
  ASSERT_EQ(saved.str(), record(MethodId::METHOD9v300MASK, 0x35));
  // The rate goes through float on purpose of exactness: 1e-4f widened to double is about
  // 9.9999997e-5, not 1e-4, and the threshold is later compared for strict equality.
  const float threshold =
      static_cast<float>(method->getROCCurvePointByFAR(static_cast<double>(1e-4f)).distance);
  // A threshold of zero would let the later comparison pass on a field that was never filled in.
  ASSERT_GT(threshold, 0.0f);


  // Set up before the agent, so messages from its start are there for the "no recognition service"
  // check at the end.
  queue_testing::LogCapture capture;
  agent_road_rig::InProcessAgent agent(workspace.path());
  const std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_NE(queue, nullptr);
  auto shared = std::make_shared<queue_testing::RecordingWorker>(queue, "matcher",
                                                                 std::vector<std::string>{kShared});
  // Added before the peer feeds anything, so the first published database is not missed.
  queue->addWorker(shared);
  peer.feed("",
            {{"state", "s1"},
             {"events", {FakePlatform::addEvent("profile-a", "person-a", "t-a", saved.str())}}});
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; }));
  // An ASSERT, because received()[0] on the next line needs at least one item.
  ASSERT_TRUE(shared->waitForCount(1));
  const auto published = shared->received()[0].at("database").as<std::shared_ptr<Context>>();
  ASSERT_NE(published, nullptr);
  {
    // The pointer shares the database with the running agent, so it is read under the database's
    // own mutex; the block releases it before the next feed.
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*published));
    const Context& entry = published->at("data").at(static_cast<long>(0));
    EXPECT_EQ(entry.at("person_matched_data").at("person_uuid").get<std::string>(), "person-a");
    EXPECT_EQ(entry.at("distance_threshold").get<float>(), threshold);
  }

  // A record of another method's labels.
  peer.feed("s1", {{"state", "s2"},
                   {"events",
                    {FakePlatform::addEvent("profile-b", "person-b", "t-b",
                                            record(MethodId::METHOD9v1000, 0x35))}}});
  EXPECT_TRUE(capture.waitFor(kLabelError));
  EXPECT_TRUE(capture.waitFor("the template is of Method_9.1000")) << "held as a former method's";
  // Looked at only after waiting for the refusal messages: before them, a missing person-b could
  // just mean that the event had not been handled yet.
  EXPECT_EQ(readTree(workspace.file("database")).find("person-b"), std::string::npos);

  // The agent is stopped before the log folder is searched, so what it logs while stopping is
  // covered by the token check too.
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_TRUE(capture.matching("no recognition service").empty());
  EXPECT_NE(readTree(workspace.file("log")).find(kLabelError), std::string::npos);
  EXPECT_EQ(readTree(workspace.file("log")).find(kToken), std::string::npos);
}

}  // namespace agent_engine_sync_test
