// The built lantrix program with a database synchronisation node in its
// pipeline and its own recognition service: the engine's configuration laid
// out in the workspace, the platform peer on 127.0.0.1 over HTTPS. The store
// synchronises the platform's persons with templates the engine reads,
// restoring the defaults answers (and, without a platform, keeps the face
// database; when a document cannot be written, changes nothing), the token
// stays hidden, and SIGINT ends it with 0 after the service's drop (and,
// under the sanitizers, without a leak report). A refusing platform shows
// in the status, and a database folder removed while the agent runs costs
// no person after a restart.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_road_rig.h"
#include "face_engine_workspace.h"
#include "fake_platform.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/testing/loopback.h"
#include "vud/testing/silent_name_server.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace database_sync_cli_test {

namespace fs = std::filesystem;
using agent::testing::curlRequest;
using agent_road_rig::databaseState;
using agent_road_rig::eventually;
using agent_road_rig::filesBelow;
using agent_road_rig::readTree;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "tok-cli-SECRET-90";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The digits after `key` in a JSON text ("" when it is absent).
std::string numberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  const size_t from = text.find_first_of("0123456789", at + key.size() + 2);
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_first_not_of("0123456789", from) - from);
}

// The same documents in config/ and config.default/: a pipeline of one
// synchronisation node with its platform on `host` ("" for none).
void writeDocuments(const fs::path& ws, int port, const std::string& host,
                    const std::string& caFile) {
  for (const char* folder : {"config", "config.default"}) {
    writeFile(ws / folder / "static_configuration.json",
              R"({"frontend": {"http_server_port": )" + std::to_string(port) +
                  R"(}, "preview": {"draw_flag": "no"}})");
    writeFile(ws / folder / "run_params.json", R"({"run_params": "VUD"})");
    writeFile(ws / folder / "log_params.json", R"({"sev_level": "TRACE", "auto_flush": "yes"})");
    writeFile(ws / folder / "zazad_system.json",
              R"({"pipelines": [{"id": "db-1", "internal_name": "DatabaseSyncHandler",
                  "host": ")" +
                  host + R"(", "ca_file": ")" + caFile + R"(",
                  "token": ")" +
                  kToken + R"(", "sync_database_timeout": 2,
                  "try_sync_database_timeout": 2,
                  "VUD_dictionary": {"template_lite": "template"},
                  "VUD_method_version": {"last_template_version": "template9v300"}}],
                  "relations": {}})");
  }
}

// The platform's first batch: one person, "person-a" of "profile-a".
void feedOnePerson(FakePlatform& peer) {
  peer.feed("", {{"state", "s1"},
                 {"events",
                  {FakePlatform::addEvent("profile-a", "person-a", "t-a",
                                          face_engine_workspace::templateRecord(0x35))}}});
}

// A workspace whose store synchronises with a platform peer of the test's
// own; the documents laid out, the engine's files not yet.
struct DatabaseSyncWithAPlatform : ::testing::Test {
  vud::testing::TempDir dir;
  vud::testing::TempDir certs;
  const vud::testing::HttpTestServer::TlsFiles tls =
      vud::testing::makeSelfSignedCertificate(certs.path(), {"127.0.0.1"});
  FakePlatform peer{kToken, tls};
  const fs::path ws = fs::path(dir.path()) / "ws";
  const int port = vud::testing::freeLoopbackPort();

  void SetUp() override { writeDocuments(ws, port, peer.host(), tls.certFile); }
};

TEST_F(DatabaseSyncWithAPlatform,
       WithTheRecognitionServiceTheStoreSynchronisesAndTheServiceEndsLast) {
  face_engine_workspace::layOut(ws.string());

  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
  feedOnePerson(peer);
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
  EXPECT_NE(readTree((ws / "database").string()).find("person-a"), std::string::npos);

  const auto asked = Clock::now();
  const size_t before = peer.requests().size();
  const auto restored =
      curlRequest(static_cast<uint16_t>(port), "POST", "/restore_defaults", "", {}, 20s);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_LT(Clock::now() - asked, 20s);
  // The defaults' store starts afresh and loads the person again.
  ASSERT_TRUE(eventually([&] {
    const auto requests = peer.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].body == "{ \"state\": null }") return true;
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
  const auto status = curlRequest(static_cast<uint16_t>(port), "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find(kToken), std::string::npos) << status.body;
  const auto config = curlRequest(static_cast<uint16_t>(port), "GET", "/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body.find(kToken), std::string::npos);
  EXPECT_NE(config.body.find("DatabaseSyncHandler"), std::string::npos);

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::string log = readTree((ws / "log").string());
  EXPECT_EQ(log.find("no recognition service"), std::string::npos);
  EXPECT_NE(log.find("*RuzodeServiceHandler* model keys loaded from "), std::string::npos);
  EXPECT_EQ(log.find("*RuzodeServiceHandler* service created"),
            log.rfind("*RuzodeServiceHandler* service created"))
      << "one service for both builds";
  EXPECT_NE(log.find("*RuzodeServiceHandler* service dropped"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(agent.output().find(kToken), std::string::npos);
}

// Nothing could bring the persons of a store without a platform back: a
// restore of the defaults keeps its folder byte for byte, the store goes on
// with its persons, and the next start loads them.
TEST(DatabaseSyncCliTest, WithoutAPlatformARestoreKeepsTheFaceDatabase) {
  vud::testing::TempDir dir;
  vud::testing::TempDir certs;
  const auto tls = vud::testing::makeSelfSignedCertificate(certs.path(), {"127.0.0.1"});
  const fs::path ws = fs::path(dir.path()) / "ws";
  const int port = vud::testing::freeLoopbackPort();
  face_engine_workspace::layOut(ws.string());
  {
    // The person comes from a platform the workspace leaves afterwards.
    FakePlatform peer(kToken, tls);
    writeDocuments(ws, port, peer.host(), tls.certFile);
    agent::testing::LantrixProcess agent(dir.path(), ws);
    ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
    feedOnePerson(peer);
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    agent.interrupt();
    ASSERT_EQ(agent.wait(), 0) << agent.output();
  }
  writeDocuments(ws, port, "", "");
  const auto database = filesBelow((ws / "database").string());
  ASSERT_NE(readTree((ws / "database").string()).find("person-a"), std::string::npos);
  {
    agent::testing::LantrixProcess agent(dir.path(), ws);
    ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    const auto restored =
        curlRequest(static_cast<uint16_t>(port), "POST", "/restore_defaults", "", {}, 20s);
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(databaseState(port), 4);
    EXPECT_EQ(filesBelow((ws / "database").string()), database);
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
  }
  EXPECT_FALSE(fs::exists(ws / ".Trash") && !fs::is_empty(ws / ".Trash"));
  {
    agent::testing::LantrixProcess agent(dir.path(), ws);
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
  }
  EXPECT_EQ(filesBelow((ws / "database").string()), database);
  const std::string log = readTree((ws / "log").string());
  EXPECT_NE(log.find("no platform host to rebuild from: the face database is kept"),
            std::string::npos);
  EXPECT_EQ(log.find("preparing database for purge"), std::string::npos);
}

// A settings folder that cannot take a document (a folder holds its name
// here; a read-only or full config/ fails the same way): a restore and a post
// are refused whole, nothing on the disk changes, the store with a platform
// is not dropped, and once the document can be written the post is taken.
TEST_F(DatabaseSyncWithAPlatform, ARestoreOrPostThatCannotWriteADocumentChangesNothing) {
  const auto http = static_cast<uint16_t>(port);
  writeFile(ws / "config/log_params.json",
            R"({"sev_level": "TRACE", "auto_flush": "yes", "max_files_count": 5})");
  face_engine_workspace::layOut(ws.string());

  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(http, "zazad_system")) << agent.output();
  feedOnePerson(peer);
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
  const auto database = filesBelow((ws / "database").string());
  const fs::path blocked = ws / "config/static_configuration.json";
  const std::string staticText = readFile(blocked);
  fs::remove(blocked);
  writeFile(blocked / "held", "x");
  const auto documents = filesBelow((ws / "config").string());

  const auto restored = curlRequest(http, "POST", "/restore_defaults", "", {}, 20s);
  EXPECT_EQ(restored.status, 400) << restored.body;
  EXPECT_NE(restored.body.find("static_configuration.json"), std::string::npos) << restored.body;
  EXPECT_NE(restored.body.find("the settings were left as they were"), std::string::npos);
  const std::string post = R"({"ConfigFiles": {
      "log_params": {"sev_level": "TRACE", "auto_flush": "yes", "max_files_count": 8},
      "static_configuration": {"frontend": {"http_server_port": )" +
                           std::to_string(port) + R"(}, "preview": {"draw_flag": "yes"}}}})";
  const auto refused = curlRequest(http, "POST", "/config", post, {}, 20s);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("the settings were left as they were"), std::string::npos);
  EXPECT_EQ(filesBelow((ws / "config").string()), documents);
  const auto shown = curlRequest(http, "GET", "/config");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(numberAfter(shown.body, "max_files_count"), "5") << shown.body;
  EXPECT_EQ(databaseState(port), 4);
  EXPECT_EQ(filesBelow((ws / "database").string()), database);

  fs::remove_all(blocked);
  writeFile(blocked, staticText);
  const auto taken = curlRequest(http, "POST", "/config", post, {}, 20s);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(numberAfter(readFile(ws / "config/log_params.json"), "max_files_count"), "8");
  EXPECT_NE(readFile(blocked).find("yes"), std::string::npos);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_EQ(readTree((ws / "log").string()).find("preparing database for purge"),
            std::string::npos);
}

// The status says 2 while the platform refuses, with the reason, and 4
// after a good exchange, its last error gone; a map that cannot be written
// shows alike until it is. The database folder removed while the agent runs
// is written again by the next run; removed again right before a stop, it
// is rebuilt whichever way the stop came: every restart has the person.
TEST_F(DatabaseSyncWithAPlatform, ARefusingPlatformShowsAndARemovedFolderCostsNobody) {
  face_engine_workspace::layOut(ws.string());
  const auto lastError = [&] {
    const auto status = curlRequest(static_cast<uint16_t>(port), "GET", "/status");
    const nlohmann::json document = nlohmann::json::parse(status.body, nullptr, false);
    if (!document.is_object()) return std::string();
    return document.value("status", nlohmann::json::object()).value("last_error", std::string());
  };
  const auto personStored = [&] {
    return readTree((ws / "database").string()).find("person-a") != std::string::npos &&
           fs::exists(ws / "database/VUD/.mapping_table");
  };
  {
    agent::testing::LantrixProcess agent(dir.path(), ws);
    ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
    feedOnePerson(peer);
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    peer.answerStatus(401, R"({"detail": "Invalid token"})");
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 2; })) << agent.output();
    EXPECT_TRUE(eventually([&] {
      return lastError().find(
                 "the exchange with the platform failed: the platform answered "
                 "with HTTP status 401, answer: {\"detail\": \"Invalid "
                 "token\"}") != std::string::npos;
    })) << lastError();
    peer.clearCommand();
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    EXPECT_TRUE(eventually([&] { return lastError().empty(); })) << "the outage is over";

    // A map that cannot be written while a batch comes (a read-only folder
    // fails alike; root writes past modes): shown, then gone once written.
    const fs::path table = ws / "database/VUD/.mapping_table";
    const std::string tableText = readFile(table);
    fs::remove(table);
    fs::create_directory(table);
    peer.feed("s1", {{"state", "s2"},
                     {"events",
                      {FakePlatform::addEvent("profile-b", "person-b", "t-b",
                                              face_engine_workspace::templateRecord(0x36))}}});
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 2; })) << agent.output();
    EXPECT_TRUE(eventually([&] {
      return lastError().find("could not be written") != std::string::npos;
    })) << lastError();
    fs::remove(table);
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    EXPECT_TRUE(eventually([&] { return lastError().empty(); })) << lastError();
    EXPECT_TRUE(eventually([&] { return readFile(table).find("profile-b") != std::string::npos; }))
        << tableText;

    fs::remove_all(ws / "database");
    EXPECT_TRUE(eventually(personStored)) << agent.output();
    EXPECT_EQ(databaseState(port), 4);
    fs::remove_all(ws / "database");
    agent.interrupt();
    ASSERT_EQ(agent.wait(), 0) << agent.output();
  }
  {
    agent::testing::LantrixProcess agent(dir.path(), ws);
    ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
    EXPECT_TRUE(eventually(personStored));
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
  }
  const std::string log = readTree((ws / "log").string());
  EXPECT_NE(log.find("was removed while the agent runs: its 2 persons are written again"),
            std::string::npos);
}

// A platform named by a host whose name server never answers: the failure
// says which name did not answer, and the stop does not wait for the
// lookup under way. Before, the status said "Timeout was reached" and the
// stop waited out the resolver (30 s here).
TEST_F(DatabaseSyncWithAPlatform, AHangingLookupIsToldAndHoldsNotTheStop) {
  face_engine_workspace::layOut(ws.string());
  const bool ran = vud::testing::SilentNameServer::run([&](vud::testing::SilentNameServer& dns) {
    std::string named = peer.host();
    named.replace(named.find("127.0.0.1"), 9, "facedb.test");
    writeDocuments(ws, port, named, tls.certFile);
    // Exchanges of 2 s: the lookup ends there, not at the 30 s of connecting.
    for (const char* folder : {"config", "config.default"}) {
      const fs::path document = ws / folder / "zazad_system.json";
      std::string text = readFile(document);
      text.replace(text.find("\"sync_database_timeout\""), 0, "\"timeout\": 2, ");
      writeFile(document, text);
    }
    agent::testing::LantrixProcess agent(dir.path(), ws);
    ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
    EXPECT_TRUE(eventually([&] {
      const auto status = curlRequest(static_cast<uint16_t>(port), "GET", "/status");
      return status.body.find("the exchange with the platform failed: the lookup of the name "
                              "'facedb.test' timed out: the name server did not answer") !=
             std::string::npos;
    })) << curlRequest(static_cast<uint16_t>(port), "GET", "/status").body;

    const std::size_t asked = dns.queries();
    ASSERT_TRUE(dns.waitForQueries(asked + 1, 20s));

    const auto stop = Clock::now();
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
    const std::chrono::duration<double> took = Clock::now() - stop;
    RecordProperty("sigint_to_exit_ms", static_cast<int>(took.count() * 1000));
    EXPECT_LT(took, 12s) << agent.output();
  });
  if (!ran) GTEST_SKIP() << vud::testing::SilentNameServer::kNeedsRoot;
}

// A store with a platform host and no token never exchanges anything: it
// says so (status 2 with the reason), as one whose exchanges fail does.
TEST_F(DatabaseSyncWithAPlatform, AStoreWithoutATokenSaysItCannotExchange) {
  for (const char* folder : {"config", "config.default"}) {
    const fs::path document = ws / folder / "zazad_system.json";
    std::string text = readFile(document);
    text.replace(text.find(kToken), kToken.size(), "");
    writeFile(document, text);
  }
  face_engine_workspace::layOut(ws.string());
  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 2; })) << agent.output();
  const auto status = curlRequest(static_cast<uint16_t>(port), "GET", "/status");
  EXPECT_NE(status.body.find("a platform host is set but no token: nothing is exchanged with "
                             "the platform"),
            std::string::npos)
      << status.body;
  EXPECT_TRUE(peer.requests().empty());
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

}  // namespace database_sync_cli_test
