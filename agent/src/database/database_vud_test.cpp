#include "database/database_vud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "database/curl_request.h"
#include "database/uuid_mapper.h"
#include "fake_engine.h"
#include "logger.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/rassert.h"

namespace database_vud_test {

using Context = vud::data::context::v2::Context;
using Failure = DatabaseVUD::EventFailure;
using ServiceHandle = deze::light_shared_ptr<deze::RorurudAreravo>;
using deze_testing::FakeService;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTime = "1970-01-01T00:00:00.000000+00:00";
const std::string kRecognizerFile = "method9v300_recognizer.xml";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(const std::string& bytes) {
  return http::request::CurlRequest::toBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
}

Context text(const std::string& value) { return Context(value); }

Context addEvent(const std::string& personId, const std::string& templateId,
                 const std::string& payload) {
  Context event;
  event["personId"] = personId;
  event["template"]["id"] = templateId;
  event["template"]["type"] = std::string("face");
  event["template"]["binaryData"] = base64(deze_testing::fakeTemplateBytes(payload));
  return event;
}

Context groups(const std::string& a, const std::string& b) {
  Context list;
  list.push_back(text(a));
  list.push_back(text(b));
  return list;
}

// A workspace W with its log, the engine stand-in's service in a container,
// the identifier map and the store.
class Workspace {
 public:
  Workspace() : paths(std::make_shared<ConfigurationPath>(dir.path())) {
    std::ofstream(dir.file("log_params.json")) << R"({"sev_level": "TRACE", "auto_flush": "yes"})";
    logger = std::make_shared<Logger>(dir.file("log_params.json"), dir.file("log"));
    confDir = dir.path() + "/conf/facerec/";
    fs::create_directories(confDir);
    std::ofstream(confDir + kRecognizerFile) << "configuration";
    fs::create_directories(paths->vudDatabaseDir);
    mapper = std::make_shared<vud_db_utils::UuidMapper>(paths->vudDatabaseDir);
  }

  Context settings() const {
    Context s;
    s["sync_database_timeout"] = int64_t{30};
    s["try_sync_database_timeout"] = int64_t{5};
    s["token"] = std::string("tok");
    s["host"] = std::string("http://127.0.0.1:9");
    s["VUD_dictionary"]["template_lite"] = std::string("lite");
    s["VUD_method_version"]["last_template_version"] = std::string("template9v300");
    return s;
  }

  // A container holding a service of the stand-in.
  std::shared_ptr<DatabaseVUD::ServiceContainer> serviceContainer() {
    auto container = std::make_shared<DatabaseVUD::ServiceContainer>();
    service = new FakeService(&destructions);
    container->store(deze_testing::fakeServiceHandle(service, confDir));
    containers.push_back(container);  // as the service handler keeps it
    return container;
  }

  std::unique_ptr<DatabaseVUD> makeStore(const Context& s, DatabaseVUD::DesiredRecognitionStats stats,
                                         std::shared_ptr<DatabaseVUD::ServiceContainer> container,
                                         std::chrono::milliseconds wait = DatabaseVUD::kServiceWait) {
    return std::make_unique<DatabaseVUD>(logger, s, paths, stats, true, mapper, false,
                                         std::move(container), wait);
  }
  std::unique_ptr<DatabaseVUD> makeStore() { return makeStore(settings(), {}, serviceContainer()); }

  std::string log() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("log")))
      if (entry.is_regular_file()) all += readFile(entry.path());
    return all;
  }
  std::string db() const { return paths->vudDatabaseDir; }
  std::string person(uint64_t id) const {
    return db() + "/" + DatabaseVUD::generateDatabasePath(id) + "/person_" + std::to_string(id);
  }
  // Every regular file under the workspace, relative, logs left out.
  std::vector<std::string> files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const std::string relative = fs::relative(entry.path(), dir.path()).string();
      if (entry.is_regular_file() && relative.rfind("log", 0) != 0) found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  vud::testing::TempDir dir;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Logger> logger;
  std::string confDir;
  deze_testing::Destructions destructions;
  FakeService* service = nullptr;
  std::vector<std::shared_ptr<DatabaseVUD::ServiceContainer>> containers;
  std::shared_ptr<vud_db_utils::UuidMapper> mapper;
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
  }
  uint64_t dataSize() const { return data.empty() ? 0 : data.size(); }
  std::string saved(uint64_t id) const {
    std::ostringstream out;
    raw.at(id)->save(out);
    return out.str();
  }
  Context data;
  DatabaseVUD::TemplateList raw;
};

template <typename F>
void expectThrowText(F&& call, const std::string& expected) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown, expected " << expected;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

// As expectThrowText for a text that starts with `expected`; an exact
// `expected` of the rows that name a missing member stays exact, as nothing
// follows it.
template <typename F>
void expectThrowTextStart(F&& call, const std::string& expected) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown, expected " << expected;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    if (expected.find("is not JSON") == std::string::npos) {
      EXPECT_EQ(text, expected);
    }
  }
}

TEST(DatabaseVUDTest, PersonFoldersFollowTheIdAlone) {
  Workspace ws;
  auto store = ws.makeStore();
  struct Case {
    uint64_t id;
    const char* folder;
  };
  const Case kCases[] = {
      {0, "/000/000/000/000//person_0"},
      {499, "/000/000/000/499//person_499"},
      {500, "/000/000/001/000//person_500"},
      {1234567, "/000/004/469/067//person_1234567"},
      {62499999999, "/499/499/499/499//person_62499999999"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(store->getDatabasePersonPath(c.id), ws.db() + c.folder);
  }
  try {
    store->getDatabasePersonPath(62500000000);
    ADD_FAILURE() << "no assertion";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x3c78ea22u);
    EXPECT_EQ(std::string(e.what()),
              "Assertion 'id == 0' failed (Too big index in database), error code: 0x3c78ea22.");
  }
  EXPECT_EQ(store->getDatabaseDirectory(), ws.db());
  EXPECT_EQ(store->getDatabaseLoadDirectory(), ws.paths->databaseDir + "/VUD_load");
}

TEST(DatabaseVUDTest, ConstructionReadsTheSettings) {
  Workspace ws;
  struct Missing {
    std::vector<std::string> path;
    const char* why;
  };
  const Missing kMissing[] = {
      {{"sync_database_timeout"}, "sync timeout"},
      {{"try_sync_database_timeout"}, "retry timeout"},
      {{"VUD_dictionary"}, "dictionary"},
      {{"VUD_dictionary", "template_lite"}, "template lite"},
      {{"VUD_method_version", "last_template_version"}, "template version"},
      {{"VUD_method_version"}, "method version"},
  };
  for (const auto& c : kMissing) {
    SCOPED_TRACE(c.why);
    Context s = ws.settings();
    if (c.path.size() == 1) {
      s.erase(c.path[0]);
    } else {
      s[c.path[0]].erase(c.path[1]);
    }
    EXPECT_ANY_THROW(ws.makeStore(s, {}, ws.serviceContainer()));
  }
  Context shortVersion = ws.settings();
  shortVersion["VUD_method_version"]["last_template_version"] = std::string("templ");
  EXPECT_THROW(ws.makeStore(shortVersion, {}, ws.serviceContainer()), std::out_of_range);
  for (const char* lite : {"../x", "a/b", ".lite", "x y", ""}) {
    SCOPED_TRACE(lite);
    Context unfit = ws.settings();
    unfit["VUD_dictionary"]["template_lite"] = std::string(lite);
    EXPECT_THROW(ws.makeStore(unfit, {}, ws.serviceContainer()), std::invalid_argument);
  }

  auto store = ws.makeStore();
  const auto& made = *ws.service->lastRecognizer;
  EXPECT_EQ(made.configPath, ws.confDir + kRecognizerFile);
  EXPECT_EQ(made.processing + made.matching + made.lessMemory, 0) << "all switched off";
  EXPECT_EQ(store->getSyncDatabaseTimeout(), 30u);
  EXPECT_EQ(store->getTrySyncDatabaseTimeout(), 5u);
  EXPECT_EQ(store->getDeviceUuid(), "tok");
  auto database = store->getDatabaseVector();
  // The version the matcher compares with its own.
  EXPECT_EQ((*database)["template_version"].get<std::string>(), "template9v300");
  EXPECT_FALSE((*database)["is_deactivated"].get<bool>());
  store->forceStopDatabaseUpdate();
  EXPECT_TRUE((*store->getDatabaseVector())["is_deactivated"].get<bool>());

  // A missing configuration file: the engine's error ends the construction.
  fs::remove(ws.confDir + kRecognizerFile);
  try {
    ws.makeStore();
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, deze_testing::kFakeNoConfiguration);
  }
}

TEST(DatabaseVUDTest, OperatingPointPicksTheRocQuery) {
  Workspace ws;
  struct Case {
    float score, far, frr;
    const char* query;
    double value;
    const char* why;
  };
  const Case kCases[] = {
      {0.5f, 0.001f, 0.2f, "score", 0.5, "the score comes first"},
      {0, 0.001f, 0.2f, "FAR", 0.001f, "FAR without score"},
      {0, 0, 0.2f, "FRR", 0.2f, "FRR otherwise"},
      {0, 0, 0, "FRR", 0, "FRR even at 0"},
  };
  const double kBase[] = {deze_testing::kFakeScoreBase, deze_testing::kFakeFarBase,
                          deze_testing::kFakeFrrBase, deze_testing::kFakeFrrBase};
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    DatabaseVUD::DesiredRecognitionStats stats;
    stats.desiredScore = c.score;
    stats.desiredFar = c.far;
    stats.desiredFrr = c.frr;
    auto store = ws.makeStore(ws.settings(), stats, ws.serviceContainer());
    EXPECT_EQ(ws.service->lastRecognizer->lastQuery, c.query);
    EXPECT_DOUBLE_EQ(ws.service->lastRecognizer->lastValue, c.value);
    EXPECT_EQ(store->getDesiredStats().distanceThreshold, static_cast<float>(kBase[i++] + c.value));

    Context event = addEvent("person", "t1", "x");
    ASSERT_TRUE(store->addPerson("profile", event));
    // The person takes the list's last place: the id the former round's
    // person held may still wait for its folder to go.
    Lists lists(*store);
    ASSERT_GT(lists.dataSize(), 0u);
    EXPECT_EQ(lists.data[static_cast<long>(lists.dataSize() - 1)]["distance_threshold"].get<float>(),
              store->getDesiredStats().distanceThreshold);
    ASSERT_TRUE(store->dropPerson("profile"));
  }
}

TEST(DatabaseVUDTest, RecognitionServiceContainer) {
  Workspace ws;
  // Closed before any service: a store without recogniser, refusing every template.
  auto closed = std::make_shared<DatabaseVUD::ServiceContainer>();
  closed->drop();
  auto store = ws.makeStore(ws.settings(), {0.5f, 0, 0, 0}, closed);
  EXPECT_FALSE(store->hasRecognizer());
  EXPECT_EQ(store->getDesiredStats().distanceThreshold, 0.0f);
  Context event = addEvent("person", "t1", "x");
  EXPECT_FALSE(store->addPerson("profile", event));
  EXPECT_EQ(store->lastEventFailure(), Failure::refused);
  EXPECT_NE(ws.log().find("addPerson failure: Error: Ptr::operator-> called with NULL pointer "
                          "stored, error code: 0xef621abe."),
            std::string::npos);

  // A container holding an empty handle.
  auto empty = std::make_shared<DatabaseVUD::ServiceContainer>();
  empty->store(ServiceHandle());
  try {
    ws.makeStore(ws.settings(), {}, empty);
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xef621abeu);
    EXPECT_EQ(std::string(e.what()),
              "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
  }

  // A container that stays empty: the wait is bounded.
  EXPECT_EQ(DatabaseVUD::kServiceWait, 10s);
  expectThrowText([&] { ws.makeStore(ws.settings(), {}, std::make_shared<DatabaseVUD::ServiceContainer>(), 50ms); },
                  "recognition service not available");
  // A service stored while the store waits is taken.
  auto late = std::make_shared<DatabaseVUD::ServiceContainer>();
  std::thread storer([&] {
    late->store(deze_testing::fakeServiceHandle(new FakeService(&ws.destructions), ws.confDir));
  });
  auto waited = ws.makeStore(ws.settings(), {}, late, 60s);
  storer.join();
  EXPECT_TRUE(waited->hasRecognizer());

  // "mutex" of another type.
  Context odd;
  odd["mutex"] = std::string("not a mutex");
  try {
    accessDatabaseMutex(odd);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Context type mismatch: ", 0), 0u) << e.what();
  }
}

TEST(DatabaseVUDTest, AddUpdateAndDeleteChangeTheFolderTheMapAndTheLists) {
  Workspace ws;
  auto store = ws.makeStore();
  const std::string p0 = ws.person(0);

  // ADD of a new profile on an empty store.
  Context add = addEvent("person-a", "t1", std::string("face\0a", 6));
  ASSERT_TRUE(store->addPerson("profile-a", add));
  EXPECT_EQ(readFile(p0 + "/lite_t1.template"),
            deze_testing::fakeTemplateBytes(std::string("face\0a", 6)));
  EXPECT_EQ(readFile(p0 + "/meta_data.json"), "null");
  EXPECT_EQ(readFile(p0 + "/matched_data.json"),
            R"({"person_id":0,"person_uuid":"person-a","profile_uuid":"profile-a","recognition_score":0.0})");
  {
    Lists lists(*store);
    ASSERT_EQ(lists.dataSize(), 1u);
    ASSERT_EQ(lists.raw.size(), 1u);
    EXPECT_EQ(lists.data[0]["person_id"].get<uint64_t>(), 0u);
    EXPECT_EQ(lists.data[0]["person_matched_data"]["person_uuid"].get<std::string>(), "person-a");
    EXPECT_EQ(lists.saved(0), deze_testing::fakeTemplateBytes(std::string("face\0a", 6)));
  }
  EXPECT_EQ(ws.mapper->getUuidTemplate("profile-a"), "t1");

  // ADD of the known profile with a new template id: same id, both files.
  Context again = addEvent("person-a", "t2", "second");
  again["profileGroups"] = groups("g1", "g2");
  ASSERT_TRUE(store->addPerson("profile-a", again));
  EXPECT_TRUE(fs::exists(p0 + "/lite_t1.template"));
  EXPECT_EQ(readFile(p0 + "/lite_t2.template"), deze_testing::fakeTemplateBytes("second"));
  EXPECT_EQ(readFile(p0 + "/meta_data.json"), R"({"profile_groups":["g1","g2"]})");
  {
    Lists lists(*store);
    ASSERT_EQ(lists.raw.size(), 1u);
    EXPECT_EQ(lists.saved(0), deze_testing::fakeTemplateBytes("second"));
    EXPECT_EQ(lists.data[0]["person_meta_data"]["profile_groups"][1].get<std::string>(), "g2");
  }

  // UPDATE with only "profileGroups": what the matcher reads follows the
  // file at once, the rest of the entry stays.
  Context regroup;
  regroup["profileGroups"] = groups("g3", "g4");
  ASSERT_TRUE(store->updatePerson("profile-a", regroup));
  EXPECT_EQ(readFile(p0 + "/meta_data.json"), R"({"profile_groups":["g3","g4"]})");
  {
    Lists lists(*store);
    const Context shown = DatabaseVUD::groupsOf(lists.data[0]["person_meta_data"]);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].get<std::string>(), "g3");
    EXPECT_EQ(shown[1].get<std::string>(), "g4");
    EXPECT_EQ(lists.data[0]["person_matched_data"]["person_uuid"].get<std::string>(), "person-a");
    EXPECT_EQ(lists.saved(0), deze_testing::fakeTemplateBytes("second"));
  }

  // UPDATE with "personId" (and a template): everything follows.
  Context update = addEvent("person-b", "t3", "third");
  ASSERT_TRUE(store->updatePerson("profile-a", update));
  EXPECT_EQ(ws.mapper->getUuidTemplate("profile-a"), "t3");
  EXPECT_EQ(readFile(p0 + "/lite_t3.template"), deze_testing::fakeTemplateBytes("third"));
  EXPECT_EQ(store->getPersonUuid(0), "person-b");
  {
    Lists lists(*store);
    EXPECT_EQ(lists.saved(0), deze_testing::fakeTemplateBytes("third"));
    EXPECT_EQ(lists.data[0]["person_matched_data"]["person_uuid"].get<std::string>(), "person-b");
    EXPECT_EQ(lists.data[0]["person_meta_data"]["profile_groups"][0].get<std::string>(), "g3");
  }

  // A second person, then DELETE of the first and ADD of another profile:
  // the folder stays until a map without the first is saved, and its id is
  // held till then, so the ADD takes a new one and nothing is saved.
  Context second = addEvent("person-c", "t4", "fourth");
  ASSERT_TRUE(store->addPerson("profile-c", second));
  ASSERT_TRUE(store->dropPerson("profile-a"));
  EXPECT_TRUE(fs::exists(p0 + "/lite_t3.template"));
  EXPECT_EQ(ws.mapper->getUuid(0), "-1");
  {
    Lists lists(*store);
    ASSERT_EQ(lists.dataSize(), 2u);
    EXPECT_TRUE(lists.data[0].empty());
    EXPECT_TRUE(lists.raw[0].empty());
  }
  Context third = addEvent("person-d", "t5", "fifth");
  ASSERT_TRUE(store->addPerson("profile-d", third));
  EXPECT_EQ(ws.mapper->getId("profile-d"), 2u);
  EXPECT_EQ(readFile(ws.person(2) + "/lite_t5.template"), deze_testing::fakeTemplateBytes("fifth"));
  EXPECT_TRUE(fs::exists(p0 + "/lite_t3.template"));
  EXPECT_FALSE(fs::exists(ws.mapper->tablePath())) << "no map saved by the events";
  {
    Lists lists(*store);
    ASSERT_EQ(lists.raw.size(), 3u);
    EXPECT_TRUE(lists.raw[0].empty());
    EXPECT_EQ(lists.saved(1), deze_testing::fakeTemplateBytes("fourth"));
    EXPECT_EQ(lists.saved(2), deze_testing::fakeTemplateBytes("fifth"));
  }
  EXPECT_EQ(store->notFreeCount(), 2u);
  EXPECT_EQ(store->lastEventFailure(), Failure::none);
}

// An UPDATE with only groups replaces the groups and keeps the rest of the
// meta data (the name of a person enrolled on the box); a document that
// cannot be read is written anew with the groups.
TEST(DatabaseVUDTest, AnUpdateOfGroupsKeepsTheRestOfTheMetaData) {
  struct Case {
    const char* why;
    std::string stored;  // meta_data.json before the UPDATE
    std::string after;
  };
  const Case kCases[] = {
      {"enrolled with a name", R"({"name":"Eileen","profile_groups":["staff"]})",
       R"({"name":"Eileen","profile_groups":["visitors"]})"},
      {"no JSON", "{", R"({"profile_groups":["visitors"]})"},
      {"null, as an ADD without groups writes it", "null", R"({"profile_groups":["visitors"]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Workspace ws;
    auto store = ws.makeStore();
    Context add = addEvent("person-a", "t1", "face");
    ASSERT_TRUE(store->addPerson("profile-a", add));
    std::ofstream(ws.person(0) + "/meta_data.json", std::ios::binary) << c.stored;
    Context regroup;
    regroup["profileGroups"].push_back(text("visitors"));
    ASSERT_TRUE(store->updatePerson("profile-a", regroup));
    EXPECT_EQ(readFile(ws.person(0) + "/meta_data.json"), c.after);
    EXPECT_EQ(vud::data::JSONSerializer::serialize(Lists(*store).data[0]["person_meta_data"], -1,
                                                   ' ', false),
              c.after);
  }
}

// A table written by an older or hand-edited store may hold a profile at an
// id without its record; the platform's ADD of that profile puts the person
// at that id, so lookups, files, the DELETE and the saved table agree.
TEST(DatabaseVUDTest, AnAddOfAProfileTheTableHoldsWithoutARecordKeepsItsId) {
  Workspace ws;
  std::ofstream(ws.db() + "/.mapping_table") << "2\n-1\nprofile-a\nCORRECT\n";
  ws.mapper->loadMapping();
  ASSERT_EQ(ws.mapper->getId("profile-a"), 1u);
  auto store = ws.makeStore();
  Context add = addEvent("person-a", "t1", "a");
  ASSERT_TRUE(store->addPerson("profile-a", add));
  EXPECT_EQ(ws.mapper->getId("profile-a"), 1u);
  EXPECT_EQ(ws.mapper->getUuid(0), "-1");
  EXPECT_TRUE(fs::exists(ws.person(1) + "/matched_data.json"));
  EXPECT_FALSE(fs::exists(ws.person(0)));
  EXPECT_EQ(store->getPersonUuid(1), "person-a");
  ASSERT_TRUE(ws.mapper->saveMapping());
  EXPECT_EQ(readFile(ws.db() + "/.mapping_table"),
            "2\n-1\nprofile-a t1 1970-01-01T00:00:00.000000+00:00\nCORRECT\n");

  ASSERT_TRUE(store->dropPerson("profile-a"));
  EXPECT_THROW(ws.mapper->getId("profile-a"), std::runtime_error);
  ASSERT_TRUE(ws.mapper->saveMapping());
  EXPECT_EQ(readFile(ws.db() + "/.mapping_table"), "2\n-1\n-1\nCORRECT\n");
}

TEST(DatabaseVUDTest, RefusedEventsChangeNothing) {
  Workspace ws;
  auto store = ws.makeStore();
  Context first = addEvent("person-a", "t1", "one");
  ASSERT_TRUE(store->addPerson("profile-a", first));
  const auto filesBefore = ws.files();
  const auto mapBefore = ws.mapper->getUuids();
  const std::string savedBefore = Lists(*store).saved(0);

  struct Case {
    const char* operation;
    std::string profile;
    Context event;
    std::string failure;  // the start of the logged text after "<operation> failure: "
    const char* why;
  };
  auto without = [](const char* member) {
    Context e = addEvent("person-x", "t9", "nine");
    e.erase(member);
    return e;
  };
  Context numeric = addEvent("person-x", "t9", "nine");
  numeric["template"]["binaryData"] = int64_t{12};
  Context refusedTemplate = addEvent("person-x", "t9", "");
  refusedTemplate["template"]["binaryData"] = base64("not a template");
  Context emptyUpdate = addEvent("person-a", "t9", "");
  emptyUpdate["template"]["binaryData"] = std::string();
  Context invalidUpdate = addEvent("person-a", "t9", "");
  invalidUpdate["template"]["binaryData"] = std::string("%%%");
  Context spaced = addEvent("person x", "t9", "nine");

  std::vector<Case> cases;
  cases.push_back({"addPerson", "profile-x", without("personId"), "Context type mismatch", "ADD without personId"});
  cases.push_back({"addPerson", "profile-x", without("template"), "Context type mismatch", "ADD without template"});
  cases.push_back({"addPerson", "profile-x", numeric, "Context type mismatch", "numeric binaryData"});
  cases.push_back({"addPerson", "profile-x", refusedTemplate, "Fake engine: template labels do not match", "template refused"});
  cases.push_back({"addPerson", "profile x", addEvent("p", "t9", "n"), "unfit profile UUID", "blank in the profile"});
  cases.push_back({"addPerson", "profile-x", spaced, "unfit person UUID", "blank in the person"});
  cases.push_back({"updatePerson", "profile-a", emptyUpdate, "Fake engine: template labels do not match", "empty binaryData"});
  cases.push_back({"updatePerson", "profile-a", invalidUpdate, "Fake engine: template labels do not match", "binaryData not Base64"});
  cases.push_back({"updatePerson", "profile-z", addEvent("p", "t9", "n"), "UUID element [profile-z] wasn't found", "UPDATE of an unknown profile"});
  cases.push_back({"dropPerson", "profile-z", Context(), "UUID element [profile-z] wasn't found", "DELETE of an unknown profile"});
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string(".hidden"),
                                 std::string("x y"), std::string(129, 'i'), std::string("a\nb")}) {
    cases.push_back({"addPerson", "profile-x", addEvent("person-x", id, "n"), "unfit template id", "template id refused on ADD"});
    cases.push_back({"updatePerson", "profile-a", addEvent("person-a", id, "n"), "unfit template id", "template id refused on UPDATE"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string operation = c.operation;
    bool applied = true;
    if (operation == "addPerson") applied = store->addPerson(c.profile, c.event);
    if (operation == "updatePerson") applied = store->updatePerson(c.profile, c.event);
    if (operation == "dropPerson") applied = store->dropPerson(c.profile);
    EXPECT_FALSE(applied);
    EXPECT_EQ(store->lastEventFailure(), Failure::refused);
    EXPECT_NE(ws.log().find(operation + " failure: " + c.failure), std::string::npos);
    EXPECT_EQ(ws.files(), filesBefore);
    EXPECT_EQ(ws.mapper->getUuids(), mapBefore);
    EXPECT_EQ(ws.mapper->length(), 1u);
    Lists lists(*store);
    EXPECT_EQ(lists.raw.size(), 1u);
    EXPECT_EQ(lists.saved(0), savedBefore);
  }
  EXPECT_NE(ws.log().find("Unexpectedly empty template for person 0"), std::string::npos);
  EXPECT_EQ(readFile(ws.person(0) + "/lite_t1.template"), deze_testing::fakeTemplateBytes("one"));

  // The id the refused ADD did not keep goes to the next profile.
  Context next = addEvent("person-n", "t2", "two");
  ASSERT_TRUE(store->addPerson("profile-n", next));
  EXPECT_EQ(ws.mapper->getId("profile-n"), 1u);

  // Accepted template ids.
  for (const char* raw : {"123", "0b7e4c1a-5d3f-4e8a-9c2b-6f1d0e9a8b7c", "a_b-c.d"}) {
    const std::string id = raw;
    SCOPED_TRACE(id);
    Context event = addEvent("person-n", id, "ok");
    EXPECT_TRUE(store->updatePerson("profile-n", event));
    EXPECT_TRUE(fs::exists(ws.person(1) + "/lite_" + id + ".template"));
  }
  // Nothing was ever written outside the VUD folder but the sync state.
  for (const auto& file : ws.files()) {
    const bool inside = file.rfind("database/VUD/", 0) == 0 || file == "log_params.json" ||
                        file.rfind("conf/", 0) == 0;
    EXPECT_TRUE(inside) << file;
  }
}

// A refused identifier is named in the ERROR, cut to a readable length at a
// whole character; its control characters and broken bytes cannot forge or
// break the line.
TEST(DatabaseVUDTest, ARefusedIdIsNamedReadably) {
  Workspace ws;
  auto store = ws.makeStore();
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string profile;
    std::string person;
    std::string shown;
    const char* why;
  };
  const Case kCases[] = {
      {std::string(202, 'p'), "person-x",
       "unfit profile UUID '" + std::string(64, 'p') + "'... (202 bytes)", "202 bytes: cut"},
      {"profile-x", std::string(63, 'q') + euro + std::string(140, 'q'),
       "unfit person UUID '" + std::string(63, 'q') + "'... (206 bytes)",
       "the cut would split a character: it goes whole"},
      {"profile-x", "a\x01" "b c", "unfit person UUID 'a\\x01b c'", "short: whole, a control byte written out"},
      {"profile\xff x", "person-x", "unfit profile UUID 'profile\xef\xbf\xbd x'", "a broken byte replaced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context event = addEvent(c.person, "t9", "n");
    EXPECT_FALSE(store->addPerson(c.profile, event));
    EXPECT_NE(ws.log().find("addPerson failure: " + c.shown + ": 1 to 128 bytes"), std::string::npos)
        << ws.log();
  }
}

TEST(DatabaseVUDTest, UnexpectedPersonIds) {
  Workspace ws;
  auto store = ws.makeStore();
  // The map knows a profile the lists have no place for.
  ws.mapper->setUuid("ghost", "t0", kTime, true);
  Context update = addEvent("person-g", "t1", "g");
  EXPECT_FALSE(store->updatePerson("ghost", update));
  EXPECT_NE(ws.log().find("updatePerson failure: Unexpected PersonID"), std::string::npos);
  EXPECT_EQ(ws.mapper->getUuidTemplate("ghost"), "t0");
  EXPECT_FALSE(store->dropPerson("ghost"));
  EXPECT_NE(ws.log().find("dropPerson failure: Unexpected PersonID"), std::string::npos);
  EXPECT_EQ(ws.mapper->getId("ghost"), 0u) << "the failed DELETE freed nothing";

  // An ADD gives the next id; the lists get an empty place for the ghost.
  Context add = addEvent("person-a", "t2", "a");
  ASSERT_TRUE(store->addPerson("profile-a", add));
  Lists lists(*store);
  ASSERT_EQ(lists.raw.size(), 2u);
  EXPECT_TRUE(lists.raw[0].empty());
  EXPECT_EQ(lists.data[1]["person_id"].get<uint64_t>(), 1u);
}

TEST(DatabaseVUDTest, FailedWritesAreLocalFailuresWithNothingHalfMade) {
  Workspace ws;
  auto store = ws.makeStore();
  // A regular file where the folders of ids 0 to 499 must go.
  fs::create_directories(ws.db() + "/000/000");
  std::ofstream(ws.db() + "/000/000/000") << "in the way";
  const auto filesBefore = ws.files();
  Context add = addEvent("person-a", "t1", "a");
  EXPECT_FALSE(store->addPerson("profile-a", add));
  EXPECT_EQ(store->lastEventFailure(), Failure::local);
  EXPECT_EQ(ws.files(), filesBefore);
  EXPECT_EQ(ws.mapper->length(), 0u) << "the new id was taken back";
  EXPECT_EQ(Lists(*store).raw.size(), 0u);
  fs::remove(ws.db() + "/000/000/000");

  // A folder where a file must be written: the files of the new person go.
  fs::create_directories(ws.person(0) + "/meta_data.json");
  EXPECT_FALSE(store->addPerson("profile-a", add));
  EXPECT_EQ(store->lastEventFailure(), Failure::local);
  EXPECT_FALSE(fs::exists(ws.person(0) + "/lite_t1.template"));
  EXPECT_FALSE(fs::exists(ws.person(0) + "/matched_data.json"));
  EXPECT_EQ(ws.mapper->length(), 0u);
  fs::remove_all(ws.db() + "/000");

  // An UPDATE whose write fails keeps the old template id.
  ASSERT_TRUE(store->addPerson("profile-a", add));
  fs::create_directories(ws.person(0) + "/matched_data.json.dir");
  fs::remove(ws.person(0) + "/matched_data.json");
  fs::rename(ws.person(0) + "/matched_data.json.dir", ws.person(0) + "/matched_data.json");
  Context update = addEvent("person-b", "t2", "b");
  EXPECT_FALSE(store->updatePerson("profile-a", update));
  EXPECT_EQ(ws.mapper->getUuidTemplate("profile-a"), "t1");
  EXPECT_FALSE(fs::exists(ws.person(0) + "/lite_t2.template"));
  EXPECT_EQ(Lists(*store).saved(0), deze_testing::fakeTemplateBytes("a"));
}

TEST(DatabaseVUDTest, ReadingOperations) {
  Workspace ws;
  auto store = ws.makeStore();
  Context add = addEvent("person-a", "t1", "a");
  ASSERT_TRUE(store->addPerson("profile-a", add));
  const std::string p0 = ws.person(0);

  struct Case {
    const char* meta;
    const char* name;
  };
  const Case kNames[] = {
      {R"({"surname":"A","name":"B"})", "A\nB"},
      {R"({"surname":"","name":"B"})", "B"},
      {R"({"surname":"A"})", "A"},
      {"null", ""},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.meta);
    std::ofstream(p0 + "/meta_data.json", std::ios::trunc) << c.meta;
    EXPECT_EQ(store->getPersonName(0), c.name);
  }
  // Members a hand-edited or damaged file lacks are named with the file
  // and the person's folder.
  struct Broken {
    const char* file;
    const char* text;
    std::function<void()> read;
    std::string error;
  };
  const std::string metaFile = "person folder " + p0 + ": meta_data.json ";
  const std::string matchedFile = "person folder " + p0 + ": matched_data.json ";
  const std::string notJson = "is not JSON: ";
  const Broken kBroken[] = {
      {"matched_data.json", R"({"person_id":0})", [&] { store->getPersonUuid(0); },
       matchedFile + "has no \"person_uuid\""},
      {"matched_data.json", R"({"person_uuid":7})", [&] { store->getPersonUuid(0); },
       matchedFile + "holds no text in \"person_uuid\""},
      {"matched_data.json", R"({"person_uuid":null})",
       [&] { store->getMatchedResult(0, DatabaseVUD::kPersonUuid); },
       matchedFile + "holds no text in \"person_uuid\""},
      {"matched_data.json", "[]", [&] { store->getMatchedResult(0, DatabaseVUD::kPersonUuid); },
       matchedFile + "has no \"person_uuid\""},
      // A file that is not JSON at all, through every reader of the files.
      {"meta_data.json", "{\"name\": ", [&] { store->getPersonName(0); }, metaFile + notJson},
      {"meta_data.json", "{\"name\": ", [&] { store->getGroupIds(0); }, metaFile + notJson},
      {"meta_data.json", "{\"name\": ", [&] { store->getMatchedResult(0, DatabaseVUD::kMetaData); },
       metaFile + notJson},
      {"matched_data.json", "{\"name\": ", [&] { store->getPersonUuid(0); }, matchedFile + notJson},
      {"matched_data.json", "{\"name\": ",
       [&] { store->getMatchedResult(0, DatabaseVUD::kMatchedData); }, matchedFile + notJson},
  };
  const std::string matchedBefore = readFile(p0 + "/matched_data.json");
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.text);
    std::ofstream(p0 + "/" + c.file, std::ios::trunc) << c.text;
    // The parser's own words may follow the folder and the file.
    expectThrowTextStart(c.read, c.error);
  }
  std::ofstream(p0 + "/matched_data.json", std::ios::trunc) << matchedBefore;
  std::ofstream(p0 + "/meta_data.json", std::ios::trunc) << R"({"profile_groups":["g"]})";
  EXPECT_EQ(store->getGroupIds(0)[0].get<std::string>(), "g");
  // A person sent without groups has none.
  for (const char* meta : {"null", R"({"name":"A"})", R"({"profile_groups":null})"}) {
    SCOPED_TRACE(meta);
    std::ofstream(p0 + "/meta_data.json", std::ios::trunc) << meta;
    const Context groups = store->getGroupIds(0);
    EXPECT_TRUE(groups.isArray() && groups.empty());
  }

  // The unknown id reads nothing (no folder 500 exists) and keeps the id.
  auto none = store->getMatchedResult(DatabaseVUD::kUnknownId, 8 | 16 | 32);
  EXPECT_EQ(none.personId, DatabaseVUD::kUnknownId);
  EXPECT_TRUE(none.metaData.empty() && none.matchedData.empty() && none.personUuid.empty());
  auto meta = store->getMatchedResult(0, 8);
  EXPECT_FALSE(meta.metaData.empty());
  EXPECT_TRUE(meta.personUuid.empty() && meta.matchedData.empty());
  auto all = store->getMatchedResult(std::string("profile-a"), 4 | 8 | 16 | 32);
  EXPECT_EQ(all.personUuid, "person-a");
  EXPECT_EQ(all.matchedData["profile_uuid"].get<std::string>(), "profile-a");
  EXPECT_EQ(all.personId, 0u);
  expectThrowText([&] { store->getPersonMetaData(7); },
                  "Could not open " + ws.person(7) + "/meta_data.json");

  const std::string bytes = deze_testing::fakeTemplateBytes("a");
  const auto templates = store->getFaceTemplates(std::string("profile-a"));
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(std::string(templates[0].begin(), templates[0].end()), bytes);
  EXPECT_EQ(store->getFaceTemplates(uint64_t{0}), templates);
  EXPECT_TRUE(store->getFaceTemplates(std::string("nobody")).empty());

  // Saved samples follow the template id rule.
  auto sample = [](const std::string& id) {
    vud_db_types::SampleType s;
    s.id = id;
    s.templates.push_back(std::make_shared<vud_db_types::TemplateType>());
    s.templates.back()->data = base64("raw");
    return s;
  };
  store->savePersonTemplates({sample("s1")}, p0);
  EXPECT_EQ(readFile(p0 + "/lite_s1.template"), "raw");
  EXPECT_THROW(store->savePersonTemplates({sample("../s2")}, p0), std::invalid_argument);
}

TEST(DatabaseVUDTest, PurgeMovesTheDatabaseToTheTrash) {
  Workspace ws;
  auto store = ws.makeStore();
  Context add = addEvent("person-a", "t1", "a");
  ASSERT_TRUE(store->addPerson("profile-a", add));
  ASSERT_TRUE(ws.mapper->saveMapping());
  std::ofstream(ws.paths->databaseDir + "/database_state") << "state-7";

  // A regular file named ".Trash": the purge throws and nothing changed.
  std::ofstream(ws.dir.file(".Trash")) << "file";
  EXPECT_THROW(store->prepareDatabaseForPurge(ws.paths->databaseDir), std::exception);
  EXPECT_EQ(ws.mapper->size(), 1u);
  EXPECT_EQ(readFile(ws.paths->databaseDir + "/database_state"), "state-7");
  EXPECT_TRUE(fs::exists(ws.person(0)));
  fs::remove(ws.dir.file(".Trash"));

  store->forceStopDatabaseUpdate();
  store->prepareDatabaseForPurge(ws.paths->databaseDir);
  std::vector<fs::path> trashed;
  for (const auto& entry : fs::directory_iterator(ws.dir.file(".Trash"))) trashed.push_back(entry.path());
  ASSERT_EQ(trashed.size(), 1u);
  const std::string name = trashed[0].filename().string();
  EXPECT_EQ(name.rfind("database_", 0), 0u);
  EXPECT_EQ(name.size(), std::string("database_").size() + 36) << "a UUID follows";
  EXPECT_EQ(readFile(trashed[0] / "database_state"), "state-7");
  EXPECT_TRUE(fs::exists(trashed[0] / "VUD/.mapping_table"));
  EXPECT_TRUE(fs::exists(trashed[0] / "VUD/000/000/000/000/person_0/lite_t1.template"));

  EXPECT_EQ(readFile(ws.paths->databaseDir + "/database_state"), "");
  EXPECT_EQ(ws.mapper->size(), 0u);
  EXPECT_EQ(ws.mapper->length(), 0u);
  EXPECT_TRUE(fs::is_directory(ws.db()));
  {
    auto database = store->getDatabaseVector();
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
    EXPECT_TRUE((*database)["is_deactivated"].get<bool>());
  }
  EXPECT_TRUE(Lists(*store).raw.empty()) << "nobody the map forgot stays searchable";
  EXPECT_EQ(Lists(*store).dataSize(), 0u);
  EXPECT_NE(ws.log().find("preparing database for purge at " + ws.paths->databaseDir),
            std::string::npos);

  // The next ADD numbers from 0 again.
  Context other = addEvent("person-b", "t2", "b");
  ASSERT_TRUE(store->addPerson("profile-b", other));
  EXPECT_EQ(Lists(*store).saved(0), deze_testing::fakeTemplateBytes("b"));

  // A missing folder is no error.
  fs::remove_all(ws.paths->databaseDir);
  store->prepareDatabaseForPurge(ws.paths->databaseDir);
  EXPECT_EQ(readFile(ws.paths->databaseDir + "/database_state"), "");
}

TEST(DatabaseVUDTest, MatcherReadsWhileEventsApply) {
  Workspace ws;
  auto store = ws.makeStore();
  Context seed = addEvent("person-s", "t0", "seed");
  ASSERT_TRUE(store->addPerson("profile-s", seed));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  DatabaseVUD::TemplateList kept;
  // The matcher's hand-over: the Context and its mutex, taken once.
  auto database = store->getDatabaseVector();
  std::mutex* mutex = accessDatabaseMutex(*database);
  std::thread matcher([&] {
    while (!done.load()) {
      std::lock_guard<std::mutex> lock(*mutex);
      const Context& view = *database;
      const auto& raw = view["raw"].as<DatabaseVUD::TemplateList>();
      for (const auto& handle : raw) {
        if (handle) kept.push_back(handle);
      }
      if (kept.size() > 64) kept.erase(kept.begin(), kept.begin() + 32);
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string profile = "profile-" + std::to_string(i % 4);
    Context add = addEvent("person", "t" + std::to_string(i), "p" + std::to_string(i));
    ASSERT_TRUE(store->addPerson(profile, add));
    Context update = addEvent("person-u", "u" + std::to_string(i), "u");
    ASSERT_TRUE(store->updatePerson(profile, update));
    if (i % 3 == 0) {
      ASSERT_TRUE(store->dropPerson(profile));
    }
  }
  done = true;
  matcher.join();
  EXPECT_GT(reads.load(), 0);
  // Handles the matcher took still work after their persons were deleted.
  for (const auto& handle : kept) {
    std::ostringstream out;
    handle->save(out);
    EXPECT_EQ(out.str().rfind("FTPL", 0), 0u);
  }
}

// The lists' entries are shared by the matcher's copy (made at every share),
// not doubled: whether the person came by an ADD, an UPDATE or the start-up
// load, a copy holds the entry's own node, and a later change leaves an
// earlier copy as it was.
TEST(DatabaseVUDTest, CopiesOfTheEntriesShareTheirNodes) {
  Workspace ws;
  auto store = ws.makeStore();
  // A copy of entry 0 as the matcher makes it, and whether it shares.
  const auto copyOf = [](DatabaseVUD& from, bool* shares) {
    auto database = from.getDatabaseVector();
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
    const Context& entry = (*database)["data"].at(0);
    Context copy = entry;
    *shares = copy.getHolder().get() == entry.getHolder().get();
    return copy;
  };
  const auto personOf = [](const Context& entry) {
    return entry.at("person_matched_data").at("person_uuid").get<std::string>();
  };
  bool shares = false;
  Context add = addEvent("person-a", "t1", "a");
  ASSERT_TRUE(store->addPerson("profile-a", add));
  const Context added = copyOf(*store, &shares);
  EXPECT_TRUE(shares) << "after an ADD";

  Context update = addEvent("person-b", "t2", "b");
  ASSERT_TRUE(store->updatePerson("profile-a", update));
  const Context updated = copyOf(*store, &shares);
  EXPECT_TRUE(shares) << "after an UPDATE";
  EXPECT_EQ(personOf(added), "person-a");
  EXPECT_EQ(personOf(updated), "person-b");

  ASSERT_TRUE(ws.mapper->saveMapping());
  auto restarted = ws.makeStore();
  restarted->setDatabase(restarted->getDatabaseDirectory());
  EXPECT_EQ(personOf(copyOf(*restarted, &shares)), "person-b");
  EXPECT_TRUE(shares) << "after the start-up load";
}

}  // namespace database_vud_test
