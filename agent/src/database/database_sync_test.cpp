// Synchronisation runs of the person store against the platform peer over
// HTTPS, in a temporary workspace with the engine stand-in's recogniser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "database/database_vud.h"
#include "database/uuid_mapper.h"
#include "fake_engine.h"
#include "fake_platform.h"
#include "logger.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace database_sync_test {

using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;
using deze_testing::FakeService;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "tok-sync-51";
const std::string kTime = "1970-01-01T00:00:00.000000+00:00";
const std::string kRecognizerFile = "method9v300_recognizer.xml";
// The child of the crash test finds its workspace and peer here.
const char* const kChildWorkspace = "DATABASE_SYNC_CHILD_WORKSPACE";
const char* const kChildHost = "DATABASE_SYNC_CHILD_HOST";
const char* const kChildCa = "DATABASE_SYNC_CHILD_CA";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of `log` that hold `text`.
std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

std::string tpl(const std::string& payload) { return deze_testing::fakeTemplateBytes(payload); }

nlohmann::json add(const std::string& who) {
  return FakePlatform::addEvent("profile-" + who, "person-" + who, "t-" + who, tpl(who));
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds patience = 30s) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A workspace (its own temporary folder, or a given one) with its log, the
// stand-in's service and settings that reach the platform peer.
class Workspace {
 public:
  Workspace() : Workspace(std::string()) {}
  explicit Workspace(const std::string& given, const std::string& logName = "log")
      : own(given.empty() ? std::make_unique<vud::testing::TempDir>() : nullptr),
        root(given.empty() ? own->path() : given),
        paths(std::make_shared<ConfigurationPath>(root)) {
    paths->setDatabasePaths("VUD");
    writeFile(root + "/log_params.json", R"({"sev_level": "TRACE", "auto_flush": "yes"})");
    logDir = root + "/" + logName;
    logger = std::make_shared<Logger>(root + "/log_params.json", logDir);
    confDir = root + "/conf/facerec/";
    fs::create_directories(confDir);
    writeFile(confDir + kRecognizerFile, "configuration");
  }

  Context settings(const std::string& host, const std::string& caFile) const {
    Context s;
    s["sync_database_timeout"] = int64_t{30};
    s["try_sync_database_timeout"] = int64_t{5};
    s["token"] = kToken;
    s["host"] = host;
    s["ca_file"] = caFile;
    s["VUD_dictionary"]["template_lite"] = std::string("lite");
    s["VUD_method_version"]["last_template_version"] = std::string("template9v300");
    return s;
  }

  std::shared_ptr<DatabaseVUD::ServiceContainer> container() {
    auto made = std::make_shared<DatabaseVUD::ServiceContainer>();
    service = new FakeService(&destructions);
    made->store(deze_testing::fakeServiceHandle(service, confDir));
    containers.push_back(made);
    return made;
  }

  // A new factory and store, as the synchronisation node makes them.
  std::shared_ptr<DatabaseVUD> store(const Context& s) {
    factory = std::make_unique<DatabaseFabrica>(paths, s, logger);
    factory->makeDatabase(s, container());
    return factory->getDatabase();
  }

  std::string log() const {
    std::string all;
    if (!fs::exists(logDir)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(logDir))
      if (entry.is_regular_file()) all += readFile(entry.path());
    return all;
  }
  std::string db() const { return paths->vudDatabaseDir; }
  std::string state() const { return readFile(paths->databaseDir + "/database_state"); }
  std::string person(uint64_t id) const {
    return db() + "/" + DatabaseVUD::generateDatabasePath(id) + "/person_" + std::to_string(id);
  }
  FakeService* lastService() const { return service; }

  // Writes n persons straight into the layout the store reads, with the map.
  void seed(int n) const {
    std::string table = std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) {
      const std::string who = std::to_string(i);
      const std::string folder = person(static_cast<uint64_t>(i));
      fs::create_directories(folder);
      writeFile(folder + "/lite_t-" + who + ".template", tpl(who));
      writeFile(folder + "/meta_data.json", R"({"profile_groups":[]})");
      writeFile(folder + "/matched_data.json",
                R"({"person_id":)" + who + R"(,"person_uuid":"person-)" + who +
                    R"(","profile_uuid":"profile-)" + who + R"(","recognition_score":0.0})");
      table += "profile-" + who + " t-" + who + " " + kTime + "\n";
    }
    writeFile(db() + "/.mapping_table", table + "CORRECT\n");
  }

  // Persons as the files say: folder name -> (matched data, meta data,
  // template file names and bytes).
  std::map<std::string, std::string> personFiles() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(db())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), db()).string();
      if (relative.rfind(".mapping_table", 0) == 0) continue;
      found[relative] = readFile(entry.path());
    }
    return found;
  }

  std::unique_ptr<vud::testing::TempDir> own;
  std::string root;
  std::shared_ptr<ConfigurationPath> paths;
  std::string logDir;
  std::shared_ptr<Logger> logger;
  std::string confDir;
  deze_testing::Destructions destructions;
  FakeService* service = nullptr;
  std::vector<std::shared_ptr<DatabaseVUD::ServiceContainer>> containers;
  std::unique_ptr<DatabaseFabrica> factory;
};

// A workspace with the platform peer over HTTPS.
class Platform {
 public:
  Platform()
      : tls(vud::testing::makeSelfSignedCertificate(ws.root, {"127.0.0.1"})),
        peer(kToken, tls) {}
  Context settings() const { return ws.settings(peer.host(), tls.certFile); }
  std::shared_ptr<DatabaseVUD> store() { return ws.store(settings()); }
  // The state carried by request i.
  nlohmann::json sentState(size_t i) const {
    return nlohmann::json::parse(peer.requests().at(i).body).at("state");
  }

  Workspace ws;
  vud::testing::HttpTestServer::TlsFiles tls;
  FakePlatform peer;
};

// The lists of the template Context, read under its mutex.
struct Lists {
  explicit Lists(DatabaseVUD& store) {
    auto database = store.getDatabaseVector();
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
    if (const Context* d = database->findMember("data")) data = *d;
    if (const Context* r = database->findMember("raw")) {
      if (!r->empty()) raw = r->as<DatabaseVUD::TemplateList>();
    }
    hasData = database->findMember("data") != nullptr;
  }
  std::vector<std::string> saved() const {
    std::vector<std::string> bytes;
    for (const auto& handle : raw) {
      std::ostringstream out;
      if (handle) handle->save(out);
      bytes.push_back(out.str());
    }
    return bytes;
  }
  Context data;
  DatabaseVUD::TemplateList raw;
  bool hasData = false;
};

// The map's two files as the file system knows them: each write renames a
// new file into place.
std::vector<std::pair<ino_t, int64_t>> mapFiles(const Workspace& ws) {
  std::vector<std::pair<ino_t, int64_t>> files;
  for (const char* name : {"/.mapping_table", "/.mapping_table~"}) {
    struct stat info {};
    if (::stat((ws.db() + name).c_str(), &info) != 0) {
      files.emplace_back(0, -1);
    } else {
      files.emplace_back(info.st_ino, info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec);
    }
  }
  return files;
}

// What a crash would leave: every person the map on disk names has its
// template and documents in the folder of its id.
void expectDiskMatchesTheSavedMap(const Workspace& ws) {
  vud_db_utils::UuidMapper onDisk(ws.db());
  for (const auto& [uuid, record] : onDisk.getUuids()) {
    const std::string folder = ws.person(onDisk.getId(uuid));
    EXPECT_TRUE(fs::exists(folder + "/lite_" + record.templateId + ".template")) << uuid;
    EXPECT_TRUE(fs::exists(folder + "/meta_data.json")) << uuid;
    EXPECT_NE(readFile(folder + "/matched_data.json").find("\"profile_uuid\":\"" + uuid + "\""),
              std::string::npos)
        << uuid;
  }
}

TEST(DatabaseSyncTest, RunsAgainstThePlatform) {
  struct Case {
    const char* why;
    // Feeds before the store is made.
    std::function<void(Platform&)> prepare;
    int runsBefore;
    // Between the earlier runs and the run checked.
    std::function<void(Platform&)> between;
    int32_t result;
    uint32_t status;
    std::vector<std::string> logTexts;
    // Files and map after the run checked.
    std::function<void(Platform&, DatabaseVUD&)> check;
  };
  const auto nothing = [](Platform&) {};
  const auto noCheck = [](Platform&, DatabaseVUD&) {};
  const Case kCases[] = {
      {"first run, new workspace, empty platform", nothing, 0, nothing, 0, 1,
       {"database read size: 0", "updateDatabase SUCCESS_UPDATED",
        "Database loading status:\n\tTotal diff lines loaded: 0\n\tLoading & parsing time: ",
        " mcsec\n"},
       [](Platform& p, DatabaseVUD&) {
         EXPECT_EQ(p.ws.state(), "");
         EXPECT_TRUE(fs::exists(p.ws.db() + "/.mapping_table"));
       }},
      {"first run whose first batch fails: the load is saved, the failure shown",
       [](Platform& p) { p.peer.answerStatus(500, "down"); }, 0, nothing, 2, 2,
       {"updateDatabase UPDATE_ERROR: the exchange with the platform failed: the platform "
        "answered with HTTP status 500, answer: down"},
       [](Platform& p, DatabaseVUD&) { EXPECT_TRUE(fs::exists(p.ws.db() + "/.mapping_table")); }},
      {"second run without events", nothing, 1, nothing, 1, 1,
       {"updateDatabase NOTHING_TO_UPDATE"}, noCheck},
      {"second run without events, persons present",
       [](Platform& p) { p.peer.feed("", {{"state", "s1"}, {"events", {add("a")}}}); }, 1, nothing,
       1, 4, {"updateDatabase NOTHING_TO_UPDATE"},
       [](Platform& p, DatabaseVUD&) { EXPECT_EQ(p.ws.state(), "s1"); }},
      {"a later run whose first batch fails", nothing, 1,
       [](Platform& p) { p.peer.answerStatus(500, "down"); }, 2, 2,
       {"updateDatabase UPDATE_ERROR: the exchange with the platform failed: "}, noCheck},
      {"a later run whose third batch fails after two applied",
       [](Platform& p) { p.peer.feed("", {{"state", "s0"}}); }, 1,
       [](Platform& p) {
         p.peer.feed("s0", {{"state", "s1"}, {"events", {add("a")}}});
         p.peer.feed("s1", {{"state", "s2"}, {"events", {add("b")}}});
         p.peer.feed("s2", {{"detail", "overloaded"}});
       },
       2, 2,
       {"Database loading status:\n\tTotal diff lines loaded: 2\n", "updateDatabase UPDATE_ERROR"},
       [](Platform& p, DatabaseVUD&) {
         EXPECT_EQ(p.ws.state(), "s2");
         vud_db_utils::UuidMapper onDisk(p.ws.db());
         EXPECT_EQ(onDisk.size(), 2u);
       }},
      {"purge signal with three ADD events",
       [](Platform& p) { p.peer.feed("", {{"state", "s1"}, {"events", {add("old")}}}); }, 1,
       [](Platform& p) {
         p.peer.feed("s1", {{"state", "s2"}, {"signal", 1}, {"events", {add("p"), add("q"), add("r")}}});
       },
       0, 4,
       {"dropping the database (signal: 1)",
        "fetchDatabase pulled events: (deleted: 0, added: 3, updated: 0)",
        "updateDatabase SUCCESS_UPDATED"},
       [](Platform& p, DatabaseVUD& store) {
         std::vector<std::string> trashed;
         for (const auto& e : fs::directory_iterator(p.ws.root + "/.Trash"))
           trashed.push_back(e.path().filename().string());
         ASSERT_EQ(trashed.size(), 1u);
         EXPECT_EQ(trashed[0].rfind("database_", 0), 0u);
         EXPECT_EQ(trashed[0].size(), std::string("database_").size() + 36);
         EXPECT_TRUE(fs::exists(p.ws.root + "/.Trash/" + trashed[0] + "/VUD/.mapping_table"));
         vud_db_utils::UuidMapper onDisk(p.ws.db());
         EXPECT_EQ(onDisk.getId("profile-p"), 0u);
         EXPECT_EQ(onDisk.getId("profile-q"), 1u);
         EXPECT_EQ(onDisk.getId("profile-r"), 2u);
         EXPECT_EQ(onDisk.size(), 3u);
         EXPECT_EQ(store.getPersonUuid(2), "person-r");
         EXPECT_EQ(p.ws.state(), "s2");
       }},
      {"purge signal and one ADD after three persons: only that one stays searchable",
       [](Platform& p) {
         p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b"), add("c")}}});
       },
       1,
       [](Platform& p) {
         p.peer.feed("s1", {{"state", "s2"}, {"signal", 1}, {"events", {add("p")}}});
       },
       0, 4, {"dropping the database (signal: 1)"},
       [](Platform& p, DatabaseVUD& store) {
         const Lists lists(store);
         ASSERT_EQ(lists.raw.size(), 1u);
         ASSERT_EQ(lists.data.size(), 1u);
         EXPECT_EQ(lists.data[0].at("person_matched_data").at("profile_uuid").get<std::string>(),
                   "profile-p");
         EXPECT_EQ(lists.saved()[0], tpl("p"));
         EXPECT_EQ(p.ws.state(), "s2");
       }},
      {"purge signal without events: the run changed the store and says so",
       [](Platform& p) {
         p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b"), add("c")}}});
       },
       1, [](Platform& p) { p.peer.feed("s1", {{"state", "s2"}, {"signal", 1}}); }, 0, 1,
       {"dropping the database (signal: 1)", "updateDatabase SUCCESS_UPDATED"},
       [](Platform& p, DatabaseVUD& store) {
         const Lists lists(store);
         EXPECT_TRUE(lists.raw.empty());
         EXPECT_TRUE(lists.hasData);
         EXPECT_EQ(lists.data.empty() ? 0u : lists.data.size(), 0u);
         EXPECT_EQ(vud_db_utils::UuidMapper(p.ws.db()).size(), 0u);
         EXPECT_EQ(p.ws.state(), "s2");
       }},
      {"a batch whose events all fail: acknowledged, the refused ADD reported", nothing, 1,
       [](Platform& p) {
         nlohmann::json broken = add("x");
         broken["template"]["binaryData"] = "bm90IGEgdGVtcGxhdGU=";
         p.peer.feed("", {{"state", "s9"}, {"events", {broken, FakePlatform::deleteEvent("nobody")}}});
       },
       1, 2,
       {"fetchDatabase pulled events: (count: 0)",
        "[warning]: *DatabaseVUD* updateDatabase: the platform's other events are applied and "
        "acknowledged; 1 person is skipped, the store cannot use them: Fake engine: template "
        "labels do not match; first: 'profile-x'"},
       [](Platform& p, DatabaseVUD& store) {
         const size_t before = p.peer.requests().size();
         EXPECT_EQ(store.updateDatabase("", ""), 1);
         ASSERT_EQ(p.peer.requests().size(), before + 1) << "one request per run: the run ended";
         EXPECT_EQ(p.sentState(before), "s9") << "the batch was acknowledged";
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Platform p;
    c.prepare(p);
    auto store = p.store();
    EXPECT_EQ(store->getDatabaseExternalStatus(), 0u);
    for (int i = 0; i < c.runsBefore; ++i) ASSERT_EQ(store->updateDatabase("", ""), 0);
    c.between(p);
    const size_t mark = p.ws.log().size();
    EXPECT_EQ(store->updateDatabase(store->getDatabaseDirectory(), ""), c.result);
    EXPECT_EQ(store->getDatabaseExternalStatus(), c.status);
    const std::string log = p.ws.log().substr(mark);
    for (const auto& text : c.logTexts) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    c.check(p, *store);
  }
}

// An answer whose "events" the store cannot read is refused whole: its state
// is not acknowledged, the next run asks for the same batch and every person
// of the good answer arrives.
TEST(DatabaseSyncTest, ARefusedAnswerLeavesTheStateWhereItWas) {
  struct Case {
    nlohmann::json events;
    // A run between whose answer brings nothing and no state of its own.
    bool thenNothingNew;
    const char* why;
  };
  const Case kCases[] = {
      {"oops", false, "a text"},
      {7, false, "a number"},
      {{{"first", add("x")}}, false, "a map holding an event"},
      {nlohmann::json::object(), false, "an empty map"},
      {{{"first", add("x")}}, true, "then an answer without a state"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Platform p;
    p.peer.feed("", {{"state", "s0"}});
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    ASSERT_EQ(p.ws.state(), "s0");

    p.peer.feed("s0", {{"state", "s1"}, {"events", c.events}});
    const size_t mark = p.ws.log().size();
    EXPECT_EQ(store->updateDatabase("", ""), 2) << "nothing applied, the answer refused";
    EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
    EXPECT_EQ(store->lastRunFailure(),
              "the exchange with the platform failed: the answer's \"events\" is no list");
    EXPECT_NE(p.ws.log().find("fetchDatabase: the answer's \"events\" is no list: the batch is "
                              "refused and not acknowledged",
                              mark),
              std::string::npos);
    EXPECT_EQ(p.ws.state(), "s0");
    EXPECT_EQ(vud_db_utils::UuidMapper(p.ws.db()).size(), 0u);

    if (c.thenNothingNew) {
      p.peer.feed("s0", {{"events", nlohmann::json::array()}});
      EXPECT_EQ(store->updateDatabase("", ""), 1);
    }
    p.peer.feed("s0", {{"state", "s1"}, {"events", {add("a"), add("b")}}});
    const size_t before = p.peer.requests().size();
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_EQ(p.sentState(before), "s0") << "the same batch asked again";
    std::vector<std::string> persons;
    for (const auto& [uuid, record] : vud_db_utils::UuidMapper(p.ws.db()).getUuids()) {
      persons.push_back(uuid);
    }
    EXPECT_EQ(persons, (std::vector<std::string>{"profile-a", "profile-b"}));
    EXPECT_EQ(p.ws.state(), "s1");
  }
}

// Every way an exchange fails shows as status 2 with the failure named, the
// person and the state kept; the next good exchange shows the persons again.
TEST(DatabaseSyncTest, AFailingPlatformIsNeverShownSynchronised) {
  using vud::testing::HttpReply;
  Workspace ws;
  // The first request gets the person; the later ones the answer of the
  // case.
  std::mutex mutex;
  HttpReply current = HttpReply::text(200, R"({"state": "s1"})");
  vud::testing::HttpTestServer server;
  server.handle("/agent/sync", [&](const vud::testing::HttpRequest& request) {
    if (request.body == "{ \"state\": null }") {
      return HttpReply::text(200, nlohmann::json({{"state", "s1"}, {"events", {add("a")}}}).dump());
    }
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  });
  const auto answer = [&](HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    current = std::move(reply);
  };
  auto store = ws.store(ws.settings(server.url(""), ""));
  ASSERT_EQ(store->updateDatabase("", ""), 0);
  ASSERT_EQ(store->getDatabaseExternalStatus(), 4u);

  HttpReply cut;
  cut.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n"
      "{\"state\": \"s2\", \"events\": [";
  struct Case {
    const char* why;
    HttpReply reply;
    std::string named;
  };
  const Case kCases[] = {
      {"a refused token", HttpReply::text(401, R"({"detail": "Invalid token"})"),
       "HTTP status 401, answer: {\"detail\": \"Invalid token\"}"},
      {"forbidden", HttpReply::text(403, "forbidden"), "HTTP status 403, answer: forbidden"},
      {"a server error", HttpReply::text(500, "down"), "HTTP status 500, answer: down"},
      {"a move to another host", HttpReply::redirect(301, "http://elsewhere.invalid/agent/sync"),
       "the platform answered with HTTP status 301"},
      {"a Latin-1 error page", HttpReply::text(502, "Dienst nicht verf\xfcgbar"),
       "HTTP status 502, answer: Dienst nicht verf\xef\xbf\xbdgbar"},
      {"a page that is not JSON", HttpReply::text(200, "<html>maintenance</html>"), "parse error"},
      {"an answer cut at half its bytes", cut, "partial"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    answer(c.reply);
    EXPECT_EQ(store->updateDatabase("", ""), 2);
    EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
    const std::string failure = store->lastRunFailure();
    EXPECT_EQ(failure.rfind("the exchange with the platform failed: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.named), std::string::npos) << failure;
    EXPECT_EQ(ws.state(), "s1");
    answer(HttpReply::text(200, R"({"state": "s1"})"));
    EXPECT_EQ(store->updateDatabase("", ""), 1);
    EXPECT_EQ(store->getDatabaseExternalStatus(), 4u) << "a good exchange";
    EXPECT_TRUE(store->lastRunFailure().empty());
  }
  // The platform gone: nobody listens on its port.
  const std::string gone = "http://127.0.0.1:" + std::to_string(vud::testing::freeLoopbackPort());
  store = ws.store(ws.settings(gone, ""));
  EXPECT_EQ(store->updateDatabase("", ""), 2);
  EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
  EXPECT_NE(store->lastRunFailure().find("Couldn't connect to server"), std::string::npos)
      << store->lastRunFailure();
  EXPECT_EQ(Lists(*store).saved(), std::vector<std::string>{tpl("a")}) << "the person kept";
}

TEST(DatabaseSyncTest, WithoutTokenLaterRunsPauseAndSaveNothing) {
  Platform p;
  Context s = p.settings();
  s["token"] = std::string();
  auto store = p.ws.store(s);
  // The load is saved, but a store that cannot exchange is no synchronised
  // one: status 2 with the reason, at every run.
  const std::string reason =
      "a platform host is set but no token: nothing is exchanged with the platform";
  EXPECT_EQ(store->updateDatabase("", ""), 2);
  EXPECT_EQ(store->lastRunFailure(), reason);
  EXPECT_TRUE(fs::exists(p.ws.db() + "/.mapping_table")) << "the load was saved";
  // Marked, so that any write shows.
  writeFile(p.ws.db() + "/.mapping_table", "untouched");
  writeFile(p.ws.paths->databaseDir + "/database_state", "untouched");
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(store->updateDatabase("", ""), 2);
    EXPECT_EQ(store->lastRunFailure(), reason);
    EXPECT_GE(Clock::now() - start, DatabaseVUD::kFailedBatchPause);
  }
  EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
  EXPECT_TRUE(p.peer.requests().empty());
  EXPECT_EQ(readFile(p.ws.db() + "/.mapping_table"), "untouched");
  EXPECT_EQ(readFile(p.ws.paths->databaseDir + "/database_state"), "untouched");
}

TEST(DatabaseSyncTest, StartUpLoad) {
  // The database folder gone after construction, or a file in its place: an
  // empty load that counts as succeeded; the map's save makes the folder.
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "a regular file" : "removed");
    Platform p;
    auto store = p.store();
    fs::remove_all(p.ws.db());
    if (file) writeFile(p.ws.db(), "not a folder");
    EXPECT_EQ(store->updateDatabase("", ""), file ? 2 : 0);
    EXPECT_NE(p.ws.log().find("setDatabase: no database to set!"), std::string::npos);
    const Lists lists(*store);
    EXPECT_TRUE(lists.hasData);
    EXPECT_TRUE(lists.raw.empty());
    if (!file) {
      EXPECT_TRUE(fs::exists(p.ws.db() + "/.mapping_table"));
      EXPECT_EQ(store->getDatabaseExternalStatus(), 1u);
    }
  }

  // One damaged person. Without a platform nobody could send the persons
  // again: the others load, and every file stays. With one, the database is
  // purged, the platform rebuilds it from the start, and the rebuilt tree is
  // one the matcher takes (no version, or its own).
  struct Damage {
    const char* why;
    std::function<void(const Workspace&)> apply;
    std::string logged;  // what the ERROR says is wrong
  };
  const Damage kDamages[] = {
      {"matched data removed",
       [](const Workspace& ws) { fs::remove(ws.person(1) + "/matched_data.json"); },
       "Could not open "},
      {"meta data that is no JSON",
       [](const Workspace& ws) { writeFile(ws.person(1) + "/meta_data.json", "{"); },
       "meta_data.json is not JSON"},
      {"a template file holding no template",
       [](const Workspace& ws) { writeFile(ws.person(1) + "/lite_t-1.template", "cut"); },
       "the template file lite_t-1.template is refused: "},
  };
  for (const Damage& d : kDamages) {
    for (const bool withPlatform : {false, true}) {
      SCOPED_TRACE(std::string(d.why) + (withPlatform ? ", with a platform" : ", no platform"));
      Platform p;
      p.ws.seed(3);
      writeFile(p.ws.paths->databaseDir + "/database_state", "s5");
      d.apply(p.ws);
      p.peer.feed("", {{"state", "s1"}, {"events", {add("n")}}});
      const auto files = p.ws.personFiles();
      const std::string table = readFile(p.ws.db() + "/.mapping_table");
      Context s = p.settings();
      if (!withPlatform) s["host"] = std::string();
      auto store = p.ws.store(s);
      EXPECT_EQ(store->updateDatabase("", ""), 0);
      const std::string log = p.ws.log();
      const Lists lists(*store);
      if (!withPlatform) {
        const auto lines =
            linesWith(log, "[error]: *DatabaseVUD* setDatabase: person folder " +
                               fs::path(p.ws.person(1)).lexically_normal().string() +
                               " (profile profile-1) is skipped, its files are kept: ");
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_NE(lines[0].find(d.logged), std::string::npos) << lines[0];
        EXPECT_EQ(p.ws.personFiles(), files);
        EXPECT_EQ(readFile(p.ws.db() + "/.mapping_table"), table);
        EXPECT_FALSE(fs::exists(p.ws.root + "/.Trash"));
        ASSERT_EQ(lists.raw.size(), 3u);
        EXPECT_FALSE(lists.raw[1]);
        EXPECT_TRUE(lists.data[1].empty());
        EXPECT_EQ(lists.saved()[0], tpl("0"));
        EXPECT_EQ(lists.saved()[2], tpl("2"));
        EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
        EXPECT_NE(store->skippedReport().find("1 person is skipped, the store cannot use them: "),
                  std::string::npos)
            << store->skippedReport();
        EXPECT_NE(store->skippedReport().find(d.logged), std::string::npos)
            << store->skippedReport();
        EXPECT_EQ(store->skippedReport().find(p.ws.db()), std::string::npos)
            << "the reason without the folder: " << store->skippedReport();
        EXPECT_TRUE(p.peer.requests().empty());
        continue;
      }
      const size_t failed = log.find("Initial set database failed: ");
      ASSERT_NE(failed, std::string::npos) << log;
      const std::string line = log.substr(failed, log.find('\n', failed) - failed);
      EXPECT_NE(line.find(d.logged), std::string::npos) << line;
      EXPECT_NE(log.find("Trying to reset the current state.", failed), std::string::npos);
      EXPECT_NE(log.find("preparing database for purge at " + p.ws.paths->databaseDir),
                std::string::npos);
      ASSERT_GE(p.peer.requests().size(), 1u);
      EXPECT_EQ(p.peer.requests()[0].body, "{ \"state\": null }");
      vud_db_utils::UuidMapper onDisk(p.ws.db());
      EXPECT_EQ(onDisk.size(), 1u);
      EXPECT_EQ(onDisk.getId("profile-n"), 0u);
      EXPECT_EQ(p.ws.state(), "s1");
      ASSERT_EQ(lists.raw.size(), 1u);
      EXPECT_EQ(lists.saved()[0], tpl("n"));
      const auto database = store->getDatabaseVector();
      std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
      if (const Context* version = database->findMember("template_version")) {
        EXPECT_EQ(version->get<std::string>(), "template9v300");
      }
    }
  }
}

// Without a platform, a method switch makes every stored template unusable:
// the status says so with the count and both methods, and the log tells the
// shared refusal once with its count, naming only the first few persons.
TEST(DatabaseSyncTest, APlatformlessMethodSwitchIsReportedOnce) {
  Platform p;
  p.ws.seed(7);
  for (int i = 0; i < 7; ++i) {
    const std::string who = std::to_string(i);
    writeFile(p.ws.person(static_cast<uint64_t>(i)) + "/lite_t-" + who + ".template",
              deze_testing::fakeOtherMethodTemplateBytes(who));
  }
  const auto files = p.ws.personFiles();
  Context s = p.settings();
  s["host"] = std::string();
  auto store = p.ws.store(s);
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
  const std::string report =
      "7 persons are skipped, the store cannot use them: the template is of template9v1000, the "
      "store's method is template9v300; first: 'profile-0', 'profile-1', 'profile-2', ...";
  EXPECT_EQ(store->skippedReport(), report);
  EXPECT_EQ(store->updateDatabase("", ""), 1);
  EXPECT_EQ(store->getDatabaseExternalStatus(), 2u) << "as long as the store holds them";
  const std::string log = p.ws.log();
  EXPECT_EQ(linesWith(log, "[error]: ").size(), 4u) << log;
  EXPECT_EQ(linesWith(log, ") is skipped, its files are kept: ").size(), 7u)
      << "the others at trace";
  EXPECT_EQ(linesWith(log,
                      "[error]: *DatabaseVUD* setDatabase: the files of the persons that "
                      "cannot be used are kept: " +
                          report)
                .size(),
            1u)
      << log;
  EXPECT_EQ(p.ws.personFiles(), files);
  EXPECT_TRUE(Lists(*store).saved() == std::vector<std::string>(7)) << "no template searched";
}

TEST(DatabaseSyncTest, LoadReportsProgressAndRestartsWhole) {
  Platform p;
  p.ws.seed(10000);
  auto store = p.store();
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  const std::string log = p.ws.log();
  EXPECT_EQ(countOf(log, "setDatabase: reading database ... currently read: "), 2u);
  EXPECT_NE(log.find("currently read: 4096\n"), std::string::npos);
  EXPECT_NE(log.find("currently read: 8192\n"), std::string::npos);
  EXPECT_NE(log.find("database read size: 10000\n"), std::string::npos);
  const Lists loaded(*store);
  ASSERT_EQ(loaded.raw.size(), 10000u);
  EXPECT_EQ(loaded.saved()[4321], tpl("4321"));
  EXPECT_EQ(store->notFreeCount(), 10000u);
  EXPECT_EQ(store->getDatabaseExternalStatus(), 4u);
}

TEST(DatabaseSyncTest, RestartLoadsWhatTheRunsSaved) {
  Platform p;
  p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b"), add("c")}}});
  p.peer.feed("s1", {{"state", "s2"},
                     {"events", {FakePlatform::deleteEvent("profile-b"),
                                 FakePlatform::updateEvent("profile-c", "person-c2", "t-c2", tpl("c2")),
                                 add("d")}}});
  auto first = p.store();
  ASSERT_EQ(first->updateDatabase("", ""), 0);
  const Lists before(*first);
  const size_t requests = p.peer.requests().size();

  auto second = p.store();
  EXPECT_NE(second.get(), first.get());
  const size_t mark = p.ws.log().size();
  EXPECT_EQ(second->updateDatabase("", ""), 0) << "the load succeeded in this run";
  EXPECT_NE(p.ws.log().substr(mark).find("fetchDatabase pulled events: (count: 0)"),
            std::string::npos);
  const Lists after(*second);
  EXPECT_EQ(after.data, before.data) << vud::data::JSONSerializer::serialize(after.data) << "\n"
                                     << vud::data::JSONSerializer::serialize(before.data);
  EXPECT_EQ(after.saved(), before.saved());
  ASSERT_EQ(p.peer.requests().size(), requests + 1);
  EXPECT_EQ(p.sentState(requests), "s2");
  EXPECT_EQ(second->getDatabaseExternalStatus(), 4u);
}

TEST(DatabaseSyncTest, StopAndShutdown) {
  {
    // A fresh store: nothing to wait for.
    Platform p;
    auto store = p.store();
    store->forceStopDatabaseUpdate();
    const std::string log = p.ws.log();
    EXPECT_NE(log.find("forceStopDatabaseUpdate: Invalid setDatabaseFuture!"), std::string::npos);
    EXPECT_NE(log.find("forceStopDatabaseUpdate: Invalid updateDatabaseFuture!"), std::string::npos);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(store->updateDatabase("", ""), 3);
    EXPECT_TRUE((*store->getDatabaseVector())["is_deactivated"].get<bool>());
    EXPECT_TRUE(p.peer.requests().empty());
  }
  {
    // An exchange the peer holds is cut short; the stop returns soon.
    Platform p;
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    p.peer.hold();
    const size_t sent = p.peer.requests().size();
    auto run = std::async(std::launch::async, [&] { return store->updateDatabase("", ""); });
    ASSERT_TRUE(waitFor([&] { return p.peer.requests().size() > sent; }));
    const auto start = Clock::now();
    store->forceStopDatabaseUpdate();
    // Hang guards for two busy cores under the sanitizers; the stop's speed
    // is the benchmark's to measure.
    EXPECT_LT(Clock::now() - start, 30s);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), 1) << "a cut exchange is a failed first batch";
    EXPECT_EQ(store->updateDatabase("", ""), 3);
  }
  {
    // Shutdown reaches a held exchange too, and does not wait.
    Platform p;
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    p.peer.hold();
    const size_t sent = p.peer.requests().size();
    auto run = std::async(std::launch::async, [&] { return store->updateDatabase("", ""); });
    ASSERT_TRUE(waitFor([&] { return p.peer.requests().size() > sent; }));
    store->shutdown();
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), 1);
    EXPECT_EQ(store->updateDatabase("", ""), 0) << "shut down: ends right after the load step";
  }
  // A long load, stopped, or shut down.
  Platform p;
  p.ws.seed(20000);
  {
    auto store = p.store();
    auto run = std::async(std::launch::async, [&] { return store->updateDatabase("", ""); });
    ASSERT_TRUE(waitFor([&] { return p.ws.lastService()->lastRecognizer->templatesLoaded > 0; }));
    const auto start = Clock::now();
    store->forceStopDatabaseUpdate();
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(run.get(), 3);
    EXPECT_NE(p.ws.log().find("setDatabase: forced exit."), std::string::npos);
    EXPECT_FALSE(Lists(*store).hasData) << "the load was not installed";
  }
  {
    auto store = p.store();
    auto run = std::async(std::launch::async, [&] { return store->updateDatabase("", ""); });
    ASSERT_TRUE(waitFor([&] { return p.ws.lastService()->lastRecognizer->templatesLoaded > 0; }));
    store->shutdown();
    EXPECT_EQ(run.get(), 0);
    EXPECT_FALSE(Lists(*store).hasData);
    EXPECT_TRUE(p.peer.requests().empty());
  }
  vud_db_utils::UuidMapper onDisk(p.ws.db());
  EXPECT_EQ(onDisk.size(), 20000u) << "nothing lost";
}

TEST(DatabaseSyncTest, MatcherReadsWhileRunsApplyAndAStopArrives) {
  Platform p;
  for (int b = 0; b < 6; ++b) {
    const std::string from = b == 0 ? "" : "s" + std::to_string(b);
    nlohmann::json events = nlohmann::json::array();
    for (int k = 0; k < 4; ++k) events.push_back(add(std::to_string(b * 4 + k)));
    if (b > 0) events.push_back(FakePlatform::deleteEvent("profile-" + std::to_string(b * 4 - 4)));
    p.peer.feed(from, {{"state", "s" + std::to_string(b + 1)}, {"events", events}});
  }
  auto store = p.store();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread matcher([&] {
    while (!done.load()) {
      auto database = store->getDatabaseVector();
      std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
      if (const Context* raw = database->findMember("raw")) {
        if (!raw->empty()) (void)raw->as<DatabaseVUD::TemplateList>().size();
      }
      ++reads;
    }
  });
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  p.peer.feed("s6", {{"state", "s7"}, {"events", {add("late")}}});
  p.peer.holdState("s7");
  auto run = std::async(std::launch::async, [&] { return store->updateDatabase("", ""); });
  ASSERT_TRUE(waitFor([&] { return p.peer.requests().size() >= 9; }));
  store->forceStopDatabaseUpdate();
  EXPECT_EQ(run.get(), 0) << "applied, then a cut exchange: what was applied is saved";
  done = true;
  matcher.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(p.ws.state(), "s7");
}

// A stop during a large batch is seen between its events: the batch is not
// acknowledged, what it applied is saved with its map, and the platform
// sends the batch again after the restart, every person arriving once.
TEST(DatabaseSyncTest, AStopDuringABatchEndsBetweenEventsWithoutAcknowledgingIt) {
  constexpr int kBatch = 100;
  Platform p;
  p.peer.feed("", {{"state", "s1"}, {"events", {add("first")}}});
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < kBatch; ++i) events.push_back(add(std::to_string(i)));
  events.push_back(FakePlatform::deleteEvent("profile-first"));
  auto store = p.store();
  ASSERT_EQ(store->updateDatabase("", ""), 0);
  ASSERT_EQ(p.ws.state(), "s1");
  p.peer.feed("s1", {{"state", "s2"}, {"events", events}});

  // The first ADD of the batch waits for the matcher's lock until the stop
  // is in place.
  auto database = store->getDatabaseVector();
  std::unique_lock<std::mutex> matcher(*accessDatabaseMutex(*database));
  auto run = std::async(std::launch::async, [&] { return store->updateDatabase("", ""); });
  ASSERT_TRUE(waitFor([&] { return fs::exists(p.ws.person(1) + "/meta_data.json"); }));
  auto stop = std::async(std::launch::async, [&] { store->forceStopDatabaseUpdate(); });
  ASSERT_TRUE(waitFor([&] { return store->isStopped(); }));
  matcher.unlock();
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "hang guard";
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0) << "one event applied and saved";
  EXPECT_NE(p.ws.log().find("fetchDatabase: stopped after 1 events of the batch, which is not "
                            "acknowledged"),
            std::string::npos);
  EXPECT_EQ(p.ws.state(), "s1");
  {
    vud_db_utils::UuidMapper onDisk(p.ws.db());
    EXPECT_EQ(onDisk.size(), 2u) << "first and 0";
    EXPECT_EQ(onDisk.getId("profile-0"), 1u);
  }
  expectDiskMatchesTheSavedMap(p.ws);

  const size_t asked = p.peer.requests().size();
  auto restarted = p.store();
  EXPECT_EQ(restarted->updateDatabase("", ""), 0);
  EXPECT_EQ(p.sentState(asked), "s1");
  EXPECT_EQ(p.ws.state(), "s2");
  vud_db_utils::UuidMapper onDisk(p.ws.db());
  EXPECT_EQ(onDisk.size(), static_cast<uint64_t>(kBatch));
  EXPECT_EQ(onDisk.getId("profile-0"), 1u) << "the person written before the stop, once";
  EXPECT_THROW(onDisk.getId("profile-first"), std::runtime_error);
  expectDiskMatchesTheSavedMap(p.ws);
  EXPECT_EQ(Lists(*restarted).saved().at(1), tpl("0"));
}

// The store of the crash test, in its own process: runs until killed.
TEST(DatabaseSyncChild, RunsUntilKilled) {
  const char* root = std::getenv(kChildWorkspace);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  Workspace ws(root, "childlog");
  auto store = ws.store(ws.settings(std::getenv(kChildHost), std::getenv(kChildCa)));
  for (;;) store->updateDatabase("", "");
}

TEST(DatabaseSyncTest, KilledMidRunRestartsWithExactlyThePlatformsPersons) {
  Platform p;
  p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b")}}});
  p.peer.holdState("s2");
  std::vector<std::pair<std::string, std::string>> sharding;
  for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"}) {
    if (const char* value = std::getenv(name)) sharding.emplace_back(name, value);
    ::unsetenv(name);
  }
  ::setenv(kChildWorkspace, p.ws.root.c_str(), 1);
  ::setenv(kChildHost, p.peer.host().c_str(), 1);
  ::setenv(kChildCa, p.tls.certFile.c_str(), 1);
  vud::testing::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DatabaseSyncChild.*"},
      p.ws.root + "/child.txt");
  for (const char* name : {kChildWorkspace, kChildHost, kChildCa}) ::unsetenv(name);
  for (const auto& [name, value] : sharding) ::setenv(name.c_str(), value.c_str(), 1);
  // The first run saves a, b and "s1"; a later one applies c and the
  // deletion of a, then waits for the held reply.
  ASSERT_TRUE(waitFor([&] { return p.ws.state() == "s1"; }));
  p.peer.feed("s1", {{"state", "s2"}, {"events", {add("c"), FakePlatform::deleteEvent("profile-a")}}});
  ASSERT_TRUE(waitFor([&] {
    const auto requests = p.peer.requests();
    return std::count_if(requests.begin(), requests.end(), [](const FakePlatform::Request& r) {
             return r.body == "{ \"state\": \"s2\" }";
           }) > 0;
  }));
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.ws.state(), "s1");

  p.peer.clearCommand();
  p.peer.feed("s2", {{"state", "s3"}, {"events", {FakePlatform::updateEvent("profile-b", "person-b", "t-b2", tpl("b2"))}}});
  const size_t asked = p.peer.requests().size();
  auto store = p.store();
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(store->updateDatabase("", ""), 1);
  EXPECT_EQ(p.ws.state(), "s3");
  // The saved map named a, whose folder was still whole: the load took it
  // and the platform sent the deletion again, nothing was purged.
  EXPECT_EQ(p.ws.log().find("Initial set database failed"), std::string::npos) << p.ws.log();
  ASSERT_GT(p.peer.requests().size(), asked);
  EXPECT_EQ(p.sentState(asked), "s1");

  // Exactly b (updated) and c, by id, folder, documents and template.
  vud_db_utils::UuidMapper onDisk(p.ws.db());
  const auto uuids = onDisk.getUuids();
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_EQ(uuids.count("profile-b"), 1u);
  EXPECT_EQ(uuids.count("profile-c"), 1u);
  const uint64_t b = onDisk.getId("profile-b");
  const uint64_t c = onDisk.getId("profile-c");
  std::map<std::string, std::string> expected;
  const auto expectPerson = [&](uint64_t id, const std::string& who, const std::string& templ,
                                const std::string& payload) {
    const std::string folder =
        fs::relative(p.ws.person(id), p.ws.db()).lexically_normal().string();
    expected[folder + "/lite_" + templ + ".template"] = tpl(payload);
    expected[folder + "/meta_data.json"] = R"({"profile_groups":[]})";
    expected[folder + "/matched_data.json"] = R"({"person_id":)" + std::to_string(id) +
                                              R"(,"person_uuid":"person-)" + who +
                                              R"(","profile_uuid":"profile-)" + who +
                                              R"(","recognition_score":0.0})";
  };
  // b's replaced template went once the map naming its successor was saved.
  expectPerson(b, "b", "t-b2", "b2");
  expectPerson(c, "c", "t-c", "c");
  std::map<std::string, std::string> found;
  for (const auto& [path, bytes] : p.ws.personFiles())
    found[fs::path(path).lexically_normal().string()] = bytes;
  EXPECT_EQ(found, expected);
  const Lists lists(*store);
  EXPECT_EQ(lists.saved().at(b), tpl("b2"));
  EXPECT_EQ(lists.saved().at(c), tpl("c"));
}

// Templates of another recognition method (the platform still serves the
// former method's after a switch) are a local failure: the batch is not
// acknowledged, every run fails and the mismatch is named once at ERROR.
// Once the platform serves this method's templates, they arrive.
// A person whose template is of another method (left at the platform after a
// method switch) is skipped and reported; the rest of its batch, the batches
// behind it and a later DELETE are applied, each batch acknowledged once.
TEST(DatabaseSyncTest, APersonOfAnotherMethodIsSkippedAndTheBatchAcknowledged) {
  Platform p;
  const auto other = [](const std::string& who) {
    return FakePlatform::addEvent("profile-" + who, "person-" + who, "t-" + who,
                                  deze_testing::fakeOtherMethodTemplateBytes(who));
  };
  std::vector<nlohmann::json> batches[3];
  for (int i = 0; i < 60; ++i) {
    const std::string who = std::to_string(i);
    batches[i / 20].push_back(i == 25 ? other(who) : add(who));
  }
  p.peer.feed("", {{"state", "s1"}, {"events", batches[0]}});
  p.peer.feed("s1", {{"state", "s2"}, {"events", batches[1]}});
  p.peer.feed("s2", {{"state", "s3"}, {"events", batches[2]}});
  p.peer.feed("s3", {{"state", "s4"}, {"events", {FakePlatform::deleteEvent("profile-3")}}});
  p.peer.feed("s4", {{"state", "s4"}, {"events", nlohmann::json::array()}});
  auto store = p.store();
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(store->lastRunFailure(), "");
  EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
  const std::string report = store->skippedReport();
  EXPECT_EQ(report,
            "1 person is skipped, the store cannot use them: the template is of template9v1000, "
            "the store's method is template9v300; first: 'profile-25'");
  std::vector<std::string> states;
  for (size_t i = 0; i < p.peer.requests().size(); ++i) states.push_back(p.sentState(i).dump());
  EXPECT_EQ(states, (std::vector<std::string>{"null", "\"s1\"", "\"s2\"", "\"s3\"", "\"s4\""}))
      << "each batch asked for once";
  EXPECT_EQ(p.ws.state(), "s4");
  const auto uuids = vud_db_utils::UuidMapper(p.ws.db()).getUuids();
  EXPECT_EQ(uuids.size(), 58u);
  EXPECT_EQ(uuids.count("profile-25"), 0u);
  EXPECT_EQ(uuids.count("profile-3"), 0u) << "the DELETE behind it was served";
  const std::string log = p.ws.log();
  EXPECT_EQ(linesWith(log,
                      "addPerson failure: the template is not of this store's method "
                      "template9v300: ")
                .size(),
            1u);
  EXPECT_EQ(linesWith(log,
                      "[warning]: *DatabaseVUD* updateDatabase: the platform's other events "
                      "are applied and acknowledged; " +
                          report)
                .size(),
            1u)
      << log;

  // Sent again with a template of the store's method, the person is taken
  // and the status is the store's again.
  p.peer.feed("s4", {{"state", "s5"}, {"events", {add("25")}}});
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(store->skippedReport(), "");
  EXPECT_EQ(store->getDatabaseExternalStatus(), 4u);
  EXPECT_EQ(vud_db_utils::UuidMapper(p.ws.db()).size(), 59u);
}

// Bytes of no method get the engine's label refusal too, but it names no
// method: the ADD is refused and the batch acknowledged, never held.
TEST(DatabaseSyncTest, ABrokenTemplateIsRefusedAndItsBatchAcknowledged) {
  Platform p;
  const std::string garbage("\x5a\x17\xc3\x08\x91\x00\x42\xfe broken", 15);
  p.peer.feed("", {{"state", "s1"},
                   {"events",
                    {FakePlatform::addEvent("profile-x", "person-x", "t-x", garbage), add("a")}}});
  auto store = p.store();
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(store->lastRunFailure(), "");
  EXPECT_EQ(p.ws.state(), "s1");
  const auto uuids = vud_db_utils::UuidMapper(p.ws.db()).getUuids();
  EXPECT_EQ(uuids.size(), 1u);
  EXPECT_EQ(uuids.count("profile-a"), 1u);
  EXPECT_NE(p.ws.log().find("addPerson failure: Fake engine: template labels do not match"),
            std::string::npos)
      << p.ws.log();
}

// The names of the files in a person's folder that hold `part`, sorted.
std::vector<std::string> filesIn(const std::string& folder, const std::string& part = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> templatesIn(const std::string& folder) {
  return filesIn(folder, ".template");
}

// A deleted person's folder goes only once a map without the person is
// saved: a map that cannot be written keeps the folder, and the id is given
// again only once the folder is gone.
TEST(DatabaseSyncTest, ADeletedPersonsFolderGoesOnlyAfterTheMapWithoutItIsSaved) {
  {
    Platform p;
    p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b")}}});
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    ASSERT_EQ(store->getPersonUuid(0), "person-a");
    p.peer.feed("s1", {{"state", "s2"}, {"events", {FakePlatform::deleteEvent("profile-a")}}});
    // The saved map in the backup, as a second save leaves it, and the table
    // unwritable.
    fs::copy_file(p.ws.db() + "/.mapping_table", p.ws.db() + "/.mapping_table~");
    fs::remove(p.ws.db() + "/.mapping_table");
    fs::create_directory(p.ws.db() + "/.mapping_table");
    EXPECT_EQ(store->updateDatabase("", ""), 2);
    EXPECT_TRUE(fs::exists(p.ws.person(0) + "/lite_t-a.template")) << "the saved map names a";
    EXPECT_TRUE(fs::exists(p.ws.person(0) + "/matched_data.json"));
    EXPECT_EQ(vud_db_utils::UuidMapper(p.ws.db()).getId("profile-a"), 0u) << "from the backup";

    // Mended: the deletion comes again (a is unknown by now) and the run
    // saves what it holds, then the folder goes.
    fs::remove(p.ws.db() + "/.mapping_table");
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_FALSE(fs::exists(p.ws.person(0)));
    const auto uuids = vud_db_utils::UuidMapper(p.ws.db()).getUuids();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(uuids.count("profile-b"), 1u);
    EXPECT_EQ(p.ws.state(), "s2");
  }
  {
    // A deletion and an ADD in one batch: the ADD takes a new id, the
    // deleted person's folder goes after the run's save, and a later run
    // gives its id again, the folder holding the new person's files only.
    Platform p;
    p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b")}}});
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    p.peer.feed("s1", {{"state", "s2"},
                       {"events", {FakePlatform::deleteEvent("profile-a"), add("c")}}});
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_EQ(store->getPersonUuid(2), "person-c");
    EXPECT_FALSE(fs::exists(p.ws.person(0)));
    p.peer.feed("s2", {{"state", "s3"}, {"events", {add("e")}}});
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_EQ(
        filesIn(p.ws.person(0)),
        (std::vector<std::string>{"lite_t-e.template", "matched_data.json", "meta_data.json"}));
    EXPECT_EQ(store->getPersonUuid(0), "person-e");
    EXPECT_EQ(Lists(*store).saved().at(0), tpl("e"));
  }
}

// The removal of deleted persons' folders (after the map without them is
// saved) ends at a stop; the next start holds the ids of the folders left,
// so that no ADD writes into them, and removes them after its save.
TEST(DatabaseSyncTest, AStopEndsTheRemovalOfDeletedFoldersAndTheNextStartResumesIt) {
  constexpr int kPersons = 40;
  Platform p;
  p.ws.seed(kPersons);
  nlohmann::json deletes = nlohmann::json::array();
  for (int i = 0; i < kPersons; ++i)
    deletes.push_back(FakePlatform::deleteEvent("profile-" + std::to_string(i)));
  p.peer.feed("", {{"state", "s1"}, {"events", deletes}});
  auto store = p.store();
  // The stop comes as the batch is applied, before the run saves.
  store->setChangeListener([](DatabaseVUD& held, DatabaseVUD::Change change) {
    if (change == DatabaseVUD::Change::batch) held.shutdown();
  });
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(vud_db_utils::UuidMapper(p.ws.db()).size(), 0u);
  EXPECT_EQ(p.ws.state(), "s1");
  int left = 0;
  for (int i = 0; i < kPersons; ++i)
    left += fs::exists(p.ws.person(static_cast<uint64_t>(i))) ? 1 : 0;
  EXPECT_EQ(left, kPersons) << "nothing removed after the stop";
  EXPECT_NE(p.ws.log().find("stopped with " + std::to_string(kPersons) +
                            " folders of deleted persons left; the next start removes them"),
            std::string::npos);
  store.reset();

  // The restart: an ADD in its first batch takes a new id, not a left one.
  p.peer.feed("s1", {{"state", "s2"}, {"events", {add("n")}}});
  store = p.store();
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  for (int i = 0; i < kPersons; ++i)
    EXPECT_FALSE(fs::exists(p.ws.person(static_cast<uint64_t>(i)))) << i;
  EXPECT_EQ(store->getPersonUuid(kPersons), "person-n");
  EXPECT_EQ(filesIn(p.ws.person(kPersons)),
            (std::vector<std::string>{"lite_t-n.template", "matched_data.json", "meta_data.json"}));
  // Once gone, the ids are given again.
  p.peer.feed("s2", {{"state", "s3"}, {"events", {add("m")}}});
  EXPECT_EQ(store->updateDatabase("", ""), 0);
  EXPECT_EQ(store->getPersonUuid(0), "person-m");
  expectDiskMatchesTheSavedMap(p.ws);
}

// A person replaced by another costs no write of the map, whatever the
// store holds: a deleted person's id is given to nobody in the run, so no
// ADD waits for the map. After every event the disk is what a crash may
// find, and a restart loads the saved persons whole.
TEST(DatabaseSyncTest, EventOrdersNeverRewriteTheMapAndKeepTheDiskConsistent) {
  struct Event {
    char type;  // 'A'dd, 'D'elete, 'U'pdate
    std::string who;
  };
  struct Case {
    const char* why;
    std::vector<Event> events;
  };
  const Case kCases[] = {
      {"DELETE and ADD interleaved, as after a day's turnover",
       {{'D', "0"}, {'A', "x"}, {'D', "1"}, {'A', "y"}, {'D', "2"}, {'A', "z"}}},
      {"the same grouped", {{'D', "0"}, {'D', "1"}, {'D', "2"}, {'A', "x"}, {'A', "y"}, {'A', "z"}}},
      {"a profile deleted and added again", {{'D', "0"}, {'A', "0"}}},
      {"a person added and deleted in the run, then another", {{'A', "x"}, {'D', "x"}, {'A', "y"}}},
      {"an UPDATE between a DELETE and an ADD", {{'D', "0"}, {'U', "1"}, {'A', "x"}}},
  };
  for (const int stored : {3, 60}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.why) + ", persons stored: " + std::to_string(stored));
      Platform p;
      p.ws.seed(stored);
      p.peer.feed("", {{"state", "s1"}});
      auto store = p.store();
      ASSERT_EQ(store->updateDatabase("", ""), 0);
      auto mapper = p.ws.factory->getUuidMapper();
      const auto saved = mapFiles(p.ws);
      ASSERT_NE(saved[0].second, -1);
      std::set<uint64_t> deletedIds;
      for (const Event& e : c.events) {
        const std::string profile = "profile-" + e.who;
        if (e.type == 'D') {
          deletedIds.insert(mapper->getId(profile));
          ASSERT_TRUE(store->dropPerson(profile));
        } else {
          const auto json = e.type == 'A' ? add(e.who)
                                          : FakePlatform::updateEvent(profile, "person-" + e.who,
                                                                      "t-" + e.who + "2", tpl("u"));
          Context event = vud::data::JSONSerializer::deserialize(json.dump());
          ASSERT_TRUE(e.type == 'A' ? store->addPerson(profile, event)
                                    : store->updatePerson(profile, event));
          if (e.type == 'A') {
            EXPECT_EQ(deletedIds.count(mapper->getId(profile)), 0u);
          }
        }
        EXPECT_EQ(mapFiles(p.ws), saved) << "the map was written for an event";
        expectDiskMatchesTheSavedMap(p.ws);
      }
      // Killed now: the next start finds the saved persons whole.
      const size_t mark = p.ws.log().size();
      auto restarted = p.store();
      ASSERT_EQ(restarted->updateDatabase("", ""), 0);
      EXPECT_EQ(p.ws.log().find("Initial set database failed", mark), std::string::npos);
      EXPECT_EQ(p.ws.factory->getUuidMapper()->size(), static_cast<uint64_t>(stored));
    }
  }
}

// A template the platform replaces goes once the map naming its successor is
// saved: not before (the saved map still names it), nor when it is named
// again meanwhile. The start-up load removes the store's files no map names.
TEST(DatabaseSyncTest, ReplacedTemplatesGoOnceTheMapNamingTheirSuccessorIsSaved) {
  Platform p;
  const auto update = [](const std::string& who, const std::string& templ) {
    return FakePlatform::updateEvent("profile-" + who, "person-" + who, "t-" + templ, tpl(templ));
  };
  p.peer.feed("", {{"state", "s0"}, {"events", {add("a"), add("c")}}});
  // Twenty updates of a, one batch each.
  for (int i = 1; i <= 20; ++i) {
    p.peer.feed("s" + std::to_string(i - 1), {{"state", "s" + std::to_string(i)},
                                              {"events", {update("a", "a" + std::to_string(i))}}});
  }
  // b added twice in one batch; c replaced and named again.
  nlohmann::json again = add("b");
  again["template"] = FakePlatform::addEvent("", "", "t-b2", tpl("b2"))["template"];
  p.peer.feed("s20", {{"state", "s21"},
                      {"events", {add("b"), again, update("c", "c2"), update("c", "c")}}});
  auto store = p.store();
  ASSERT_EQ(store->updateDatabase("", ""), 0);
  const vud_db_utils::UuidMapper onDisk(p.ws.db());
  EXPECT_EQ(templatesIn(p.ws.person(0)), std::vector<std::string>{"lite_t-a20.template"});
  EXPECT_EQ(templatesIn(p.ws.person(1)), std::vector<std::string>{"lite_t-c.template"});
  EXPECT_EQ(templatesIn(p.ws.person(2)), std::vector<std::string>{"lite_t-b2.template"});
  EXPECT_EQ(Lists(*store).saved(), (std::vector<std::string>{tpl("a20"), tpl("c"), tpl("b2")}));

  // A map that cannot be written: the old template stays, named by the map
  // on disk, beside the new one; once it can, only the new one.
  p.peer.feed("s21", {{"state", "s22"}, {"events", {update("a", "a21")}}});
  fs::remove(p.ws.db() + "/.mapping_table");
  fs::create_directory(p.ws.db() + "/.mapping_table");
  EXPECT_EQ(store->updateDatabase("", ""), 2);
  EXPECT_EQ(templatesIn(p.ws.person(0)),
            (std::vector<std::string>{"lite_t-a20.template", "lite_t-a21.template"}));
  fs::remove(p.ws.db() + "/.mapping_table");
  store->updateDatabase("", "");
  EXPECT_EQ(templatesIn(p.ws.person(0)), std::vector<std::string>{"lite_t-a21.template"});
  EXPECT_EQ(p.ws.state(), "s22");

  // What a crash between a save and a removal, or in the middle of a write,
  // leaves: the next load removes it and keeps the rest.
  for (const char* left : {"lite_t-a20.template", "lite_t-a21.template.Ab12Cd",
                           "meta_data.json.Xy34Zw", "matched_data.json.Qr56St"}) {
    writeFile(p.ws.person(0) + "/" + left, "left");
  }
  writeFile(p.ws.person(0) + "/notes.txt", "not the store's");
  const auto restarted = p.store();
  ASSERT_EQ(restarted->updateDatabase("", ""), 0);
  EXPECT_EQ(filesIn(p.ws.person(0)),
            (std::vector<std::string>{"lite_t-a21.template", "matched_data.json", "meta_data.json",
                                      "notes.txt"}));
  EXPECT_EQ(Lists(*restarted).saved().at(0), tpl("a21"));
}

// The database folder removed while the store runs: the next run writes
// every person again, the map before the state, and a restart has them all.
// Removed and then stopped before a run: nothing is written ahead of a map,
// and the next start asks the platform for everyone. A state found without
// its map is forgotten.
TEST(DatabaseSyncTest, ADatabaseFolderRemovedWhileTheStoreRuns) {
  const auto prepare = [](Platform& p) {
    p.peer.feed("", {{"state", "s1"}, {"events", {add("a"), add("b")}}});
    p.peer.feed("s1", {{"state", "s2"},
                       {"events",
                        {FakePlatform::updateEvent("profile-b", "person-b", "t-b2", tpl("b2"))}}});
    auto store = p.store();
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_EQ(p.ws.state(), "s2");
    return store;
  };
  const std::vector<std::string> kBoth = {tpl("a"), tpl("b2")};
  {
    SCOPED_TRACE("a run after the removal");
    Platform p;
    auto store = prepare(p);
    const auto files = p.ws.personFiles();
    fs::remove_all(p.ws.paths->databaseDir);
    const size_t mark = p.ws.log().size();
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_NE(
        p.ws.log().find("was removed while the agent runs: its 2 persons are written again", mark),
        std::string::npos);
    EXPECT_EQ(p.ws.personFiles(), files);
    EXPECT_EQ(vud_db_utils::UuidMapper(p.ws.db()).size(), 2u);
    EXPECT_EQ(p.ws.state(), "s2");
    const size_t asked = p.peer.requests().size();
    auto restarted = p.store();
    EXPECT_EQ(restarted->updateDatabase("", ""), 0);
    EXPECT_EQ(p.sentState(asked), "s2");
    EXPECT_EQ(Lists(*restarted).saved(), kBoth);
  }
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the database folder removed, then a stop"
                       : "the map's folder removed, then a stop: the state stays alone");
    Platform p;
    prepare(p);
    fs::remove_all(whole ? p.ws.paths->databaseDir : p.ws.db());
    p.ws.factory.reset();
    EXPECT_EQ(fs::exists(p.ws.paths->databaseDir + "/database_state"), !whole)
        << "nothing is written going";
    const size_t asked = p.peer.requests().size();
    const size_t mark = p.ws.log().size();
    auto restarted = p.store();
    EXPECT_EQ(p.ws.log().find("has no identifier map beside it", mark) != std::string::npos,
              !whole);
    EXPECT_EQ(restarted->updateDatabase("", ""), 0);
    EXPECT_EQ(p.sentState(asked), nullptr) << "every person asked again";
    EXPECT_EQ(Lists(*restarted).saved(), kBoth);
    EXPECT_EQ(p.ws.state(), "s2");
  }
}

TEST(DatabaseSyncTest, LocalFailuresAndMends) {
  {
    // A file where a new person's folder must go: every run fails, naming
    // the profile and the path, and the batch stays unacknowledged until
    // the file is gone.
    Platform p;
    p.peer.feed("", {{"state", "s1"}});
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    p.peer.feed("s1", {{"state", "s2"}, {"events", {add("a")}}});
    fs::create_directories(p.ws.db() + "/000/000/000");
    const std::string inTheWay = p.ws.db() + "/000/000/000/000";
    writeFile(inTheWay, "in the way");
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(store->updateDatabase("", ""), 2);
      EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
      const std::string failure = store->lastRunFailure();
      EXPECT_EQ(failure.rfind("profile profile-a: cannot make the folder " + inTheWay, 0), 0u)
          << failure;
    }
    EXPECT_NE(p.ws.log().find("fetchDatabase: the batch stops at a local failure and is not "
                              "acknowledged: profile profile-a: cannot make the folder "),
              std::string::npos);
    const auto requests = p.peer.requests().size();
    EXPECT_EQ(p.sentState(requests - 1), "s1") << "the previous state again";
    fs::remove(inTheWay);
    EXPECT_EQ(store->updateDatabase("", ""), 0);
    EXPECT_EQ(store->lastRunFailure(), "");
    EXPECT_EQ(store->getDatabaseExternalStatus(), 4u);
    EXPECT_EQ(p.ws.state(), "s2");
    EXPECT_EQ(store->getPersonUuid(0), "person-a");
  }
  {
    // A map that cannot be written: result 2, and the state file keeps its
    // bytes, also after the store is gone.
    Platform p;
    p.peer.feed("", {{"state", "s1"}, {"events", {add("a")}}});
    auto store = p.store();
    ASSERT_EQ(store->updateDatabase("", ""), 0);
    p.peer.feed("s1", {{"state", "s2"}, {"events", {add("b")}}});
    fs::remove(p.ws.db() + "/.mapping_table");
    fs::create_directory(p.ws.db() + "/.mapping_table");
    EXPECT_EQ(store->updateDatabase("", ""), 2);
    EXPECT_EQ(store->getDatabaseExternalStatus(), 2u);
    EXPECT_EQ(p.ws.state(), "s1");
    store.reset();
    p.ws.factory.reset();
    EXPECT_EQ(p.ws.state(), "s1");
    EXPECT_NE(p.ws.log().find("*DatabaseFabrica* ~DatabaseFabrica"), std::string::npos);
  }
  {
    // A container closed before any service: no load, no batch, one warning.
    Platform p;
    p.ws.seed(2);
    const auto before = p.ws.personFiles();
    const std::string table = readFile(p.ws.db() + "/.mapping_table");
    auto closed = std::make_shared<DatabaseVUD::ServiceContainer>();
    closed->drop();
    DatabaseFabrica factory(p.ws.paths, p.settings(), p.ws.logger);
    factory.makeDatabase(p.settings(), closed);
    auto store = factory.getDatabase();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store->updateDatabase("", ""), 3);
    EXPECT_EQ(countOf(p.ws.log(), "updateDatabase: no recognition service, the database is "
                                  "neither loaded nor synchronised"),
              1u);
    EXPECT_TRUE(p.peer.requests().empty());
    EXPECT_EQ(p.ws.personFiles(), before);
    EXPECT_EQ(readFile(p.ws.db() + "/.mapping_table"), table);
    EXPECT_FALSE(fs::exists(p.ws.root + "/.Trash"));
    EXPECT_EQ(store->getDatabaseExternalStatus(), 0u);
  }
}

}  // namespace database_sync_test
