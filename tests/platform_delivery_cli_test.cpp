// The lantrix program delivering to a platform peer of the test's: the body
// road of agent_road_rig (clip, cropper, body detector, tracker, region
// node) followed by the human process handler and the platform projection,
// and the standing platform sender posting to an HttpTestServer on
// loopback whose answers the test switches. The program runs as a process
// of its own: it is killed, interrupted and started again on the same
// workspace, and the process-wide shutdown coordinator is never reset
// within a process.
//
// Every post is decoded by Python's bson module, all of a test's posts in
// one run of the decoder.
//
// The whole road adds the object process handler, the webhook, MQTT and raw
// detection projections, a webhook receiver and a mosquitto broker with a
// subscriber, and follows one event from the broker to the other two.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "agent_road_rig.h"
#include "database/curl_request.h"
#include "fake_platform.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "mqtt_messages.h"
#include "node_test_workers.h"
#include "process_frames.h"
#include "slow_disk.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/mqtt_test_broker.h"
#include "vud/testing/silent_name_server.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "webhook_receiver.h"

namespace platform_delivery_cli_test {

namespace fs = std::filesystem;
using agent::testing::LantrixProcess;
using agent_road_rig::gate;
using node_testing::arrayOf;
using nlohmann::json;
using vud::data::JSONSerializer;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
using Context = vud::data::context::v2::Context;

constexpr const char* kActivities = FakePlatform::kActivityPath;
constexpr const char* kEvents = FakePlatform::kEventPath;
// Distinct, and unlike anything else the agent writes.
constexpr const char* kActivityToken = "act-Q7v2mZ-token";
constexpr const char* kEventToken = "evt-K3x9pW-token";

constexpr std::chrono::seconds kPatience(90);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One post the peer answered.
struct Post {
  std::string path;
  std::string token;
  std::string sample;
  int answer = 0;
};

// The platform peer: both paths answer with the status the test sets, after
// the delay it sets; with hold() new posts are read but never answered (and
// not listed among the posts).
class Peer {
 public:
  Peer() : server(std::make_unique<HttpTestServer>()) { install(); }
  explicit Peer(const HttpTestServer::TlsFiles& tls)
      : server(std::make_unique<HttpTestServer>(tls)) {
    install();
  }

  std::string host() const { return server->url(""); }
  void answer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mutex);
    status_ = status;
    delay_ = delay;
    holding = false;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
  }
  std::vector<Post> posts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return posts_;
  }
  // Requests read, answered or not.
  std::size_t requestCount() const { return server->requests().size(); }
  // Waits until `done` holds for the answered posts; false when the time ran
  // out.
  bool waitUntil(const std::function<bool(const std::vector<Post>&)>& done,
                 std::chrono::seconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return done(posts_); });
  }

 private:
  void install() {
    for (const char* path : {kActivities, kEvents}) {
      server->handle(path, [this, path](const HttpRequest& request) {
        std::chrono::milliseconds delay;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (holding) return HttpReply::never();
          delay = delay_;
        }
        // A slow platform, so that documents queue up in the agent.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> lock(mutex);
        posts_.push_back(
            Post{path, request.header("TOKEN"), FakePlatform::sampleOf(request), status_});
        changed.notify_all();
        return HttpReply::text(status_, status_ == 200 ? "accepted" : "busy");
      });
    }
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  bool holding = false;
  std::vector<Post> posts_;
  std::unique_ptr<HttpTestServer> server;
};

// Prints, for every sample of the input (each preceded by its length as 4
// bytes, little-endian), its first byte and its document decoded by the
// bson module; binary values become {"hex": ...}.
constexpr const char* kDecoder = R"PY(
import json, struct, sys
import bson

def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return {"hex": value.hex()}
    if isinstance(value, (bool, float, str)) or value is None:
        return value
    if isinstance(value, int):
        return int(value)
    return str(value)

data = open(sys.argv[1], "rb").read()
out = []
at = 0
while at < len(data):
    (size,) = struct.unpack_from("<I", data, at)
    sample = data[at + 4:at + 4 + size]
    at += 4 + size
    out.append({"marker": sample[0] if sample else -1, "doc": plain(bson.decode(sample[1:]))})
print(json.dumps(out))
)PY";

// The documents of `samples`, decoded in one run; every marker must be 1.
std::vector<json> decode(const std::vector<std::string>& samples) {
  std::vector<unsigned char> input;
  for (const std::string& sample : samples) {
    const auto size = static_cast<uint32_t>(sample.size());
    for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<unsigned char>(size >> shift));
    input.insert(input.end(), sample.begin(), sample.end());
  }
  const json decoded = json::parse(process_testing::runBsonDecoder(kDecoder, input));
  std::vector<json> documents;
  for (const json& entry : decoded) {
    EXPECT_EQ(entry.at("marker"), 1) << "the marker byte";
    documents.push_back(entry.at("doc"));
  }
  return documents;
}

std::vector<std::string> samplesOf(const std::vector<Post>& posts) {
  std::vector<std::string> samples;
  for (const Post& post : posts) samples.push_back(post.sample);
  return samples;
}

// The name a document is spooled under: an event's "id", an activity's first
// process's "id", "empty" for an empty snapshot.
std::string spoolName(const std::string& path, const json& document) {
  if (path == kEvents) return document.value("id", std::string());
  const json& processes = document.at("processes");
  if (processes.empty()) return "empty";
  return processes.at(0).value("id", std::string());
}

// Whether the matrix member `key` of `document` is a picture that decodes.
bool pictureDecodes(const json& document, const std::string& key) {
  const auto member = document.find("$" + key);
  if (member == document.end() || !member->contains("blob")) return false;
  const std::string hex = member->at("blob").at("hex").get<std::string>();
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  return !picture.empty();
}

// Spool files of a folder by name (without ".ornkeep"), with their bytes.
std::map<std::string, std::string> spoolFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path path = entry.path();
    if (path.extension() == ".ornkeep") files[path.stem().string()] = readFile(path);
  }
  return files;
}

// The road, then "human" and "platform", whose snapshots, empty ones while
// nobody is seen, come at most once a second.
Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  // The body records' boxes, and so the events' pictures, come from the
  // tracker's "__cv_bbox", which it writes only when it cuts the crops.
  for (Context& node : root["pipelines"])
    if (node.at("id").get<std::string>() == "tracker") node["make_crop"] = true;
  Context human{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  human["gates"] = arrayOf({gate("in", "human.bodies", "body_tracking"),
                            gate("in", "human.lost_bodies", "body_lost"),
                            gate("out", "human.update", "process_update"),
                            gate("out", "human.lost", "process_lost"),
                            gate("out", "human.events", "event_post")});
  Context platform{{"id", "platform"},
                   {"internal_name", "ServerDataProjectionHandler"},
                   {"ongoings_interval_in_msec", 1000},
                   {"empty_ongoings_interval_in_msec", 1000}};
  platform["gates"] = arrayOf({gate("in", "platform.update", "process_update"),
                               gate("in", "platform.lost", "process_lost"),
                               gate("in", "platform.events", "event_post")});
  root["pipelines"].push_back(std::move(human));
  root["pipelines"].push_back(std::move(platform));
  Context& relations = root["relations"];
  relations["human.bodies"] = arrayOf({Context(agent_road_rig::kTracks)});
  relations["human.lost_bodies"] = arrayOf({Context(agent_road_rig::kLost)});
  relations["platform.update"] = arrayOf({Context("human.update")});
  relations["platform.lost"] = arrayOf({Context("human.lost")});
  relations["platform.events"] = arrayOf({Context("human.events")});
  return root;
}

// The platform settings naming `host`.
json platformSettings(const std::string& host) {
  return json{{"host", host},
              {"authorize_token", kActivityToken},
              {"token", kEventToken},
              {"dispatchers_count", 2}};
}

// A scratch folder with the clip, and a workspace in it for the road.
class Scene {
 public:
  explicit Scene(const std::function<Context(const std::string&)>& declare = declaration) {
    agent_road_rig::makeClip(clip());
    agent_road_rig::writeWorkspace(ws().string(), declare(clip()));
    fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) /
                 "scripts/sample_workspace/modules_settings",
             ws() / "modules_settings", fs::copy_options::recursive);
    const Context statics =
        JSONSerializer::deserialize(readFile(ws() / "config/static_configuration.json"));
    port = static_cast<uint16_t>(statics.at("frontend").at("http_server_port").get_as<int>());
  }

  fs::path dir() const { return dir_.path(); }
  fs::path ws() const { return dir() / "ws"; }
  fs::path activitiesDump() const { return ws() / "activities_dump"; }
  fs::path eventsDump() const { return ws() / "events_dump"; }
  std::string clip() const { return dir_.file("road.avi"); }

  // The static configuration with `platform`.
  void configure(const json& platform) {
    writeFile(ws() / "config/static_configuration.json",
              staticConfiguration(platform).dump(1, '\t'));
  }
  json staticConfiguration(const json& platform) const {
    return json{{"frontend", {{"http_server_port", port}}},
                {"preview", {{"draw_flag", "no"}}},
                {"platform", platform}};
  }
  // Every line at TRACE.
  void traceEverything() {
    writeFile(ws() / "config/log_params.json", R"({"sev_level": "TRACE", "auto_flush": "yes"})");
  }

  std::string log() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(ws() / "log")) {
      if (entry.is_regular_file()) text += readFile(entry.path());
    }
    return text;
  }

  // Polls the workspace until `done` holds; false when the time ran out.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds patience = kPatience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The agent writes these files in its own process: nothing to wait on.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  uint16_t port = 0;

 private:
  vud::testing::TempDir dir_;
};

// GET /ongoing_status: the last send status; -1 without an answer.
int lastSendStatus(uint16_t port) {
  const auto answer = agent::testing::curlRequest(port, "GET", "/ongoing_status");
  if (answer.status != 200) return -1;
  const json status = json::parse(answer.body, nullptr, false);
  if (status.is_discarded() || !status.contains("last_send_status")) return -1;
  return status.at("last_send_status").get<int>();
}

std::size_t answeredWith(const std::vector<Post>& posts, int status) {
  return static_cast<std::size_t>(std::count_if(
      posts.begin(), posts.end(), [status](const Post& post) { return post.answer == status; }));
}

// The answered posts' documents, in the order of the posts.
std::vector<json> documentsOf(const std::vector<Post>& posts) { return decode(samplesOf(posts)); }

// --- With the peer up ------------------------------------------------------------------

// Every post carries its path's token and one "sample" part, byte 1 and a
// BSON document; with every line logged, the sending statuses traced and the
// sent data logged, neither token shows in the log, on the outputs or in
// GET /config.
TEST(LantrixPlatformDelivery, PostsCarryTheirTokenAndABsonSampleAndTheTokensStayHidden) {
  Scene scene;
  Peer peer;
  json platform = platformSettings(peer.host());
  platform["trace_sending_statuses"] = true;
  platform["log_sent_data"] = true;
  scene.configure(platform);
  scene.traceEverything();
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();

  ASSERT_TRUE(peer.waitUntil([](const std::vector<Post>& posts) { return posts.size() >= 3; }))
      << agent.output() << scene.log();
  EXPECT_TRUE(scene.waitFor([&] { return lastSendStatus(scene.port) == 200; }));
  const auto config = agent::testing::curlRequest(scene.port, "GET", "/config");
  ASSERT_EQ(config.status, 200);
  const json shown = json::parse(config.body).at("ConfigFiles").at("static_configuration");
  for (const char* key : {"authorize_token", "token"}) {
    SCOPED_TRACE(key);
    const std::string value = shown.at("platform").at(key).get<std::string>();
    EXPECT_FALSE(value.empty());
    EXPECT_NE(value, platform.at(key).get<std::string>());
  }
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();

  const std::vector<Post> posts = peer.posts();
  for (const Post& post : posts) {
    EXPECT_EQ(post.token, post.path == kActivities ? kActivityToken : kEventToken) << post.path;
    EXPECT_EQ(post.answer, 200);
  }
  const std::vector<json> documents = documentsOf(posts);
  ASSERT_EQ(documents.size(), posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    if (posts[i].path == kActivities) {
      EXPECT_TRUE(documents[i].at("processes").is_array()) << documents[i].dump();
    } else {
      EXPECT_TRUE(documents[i].contains("id")) << documents[i].dump().substr(0, 400);
    }
  }

  // The lines that would show a token, had it not been hidden, were written.
  const std::string log = scene.log();
  for (const char* line : {"Sent data: ", "::handleOnSend ", "Begin DevLink setup"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  for (const char* line : {"[fatal]", "[error]"}) {
    const std::size_t at = log.find(line);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 300);
  }
  for (const char* token : {kActivityToken, kEventToken}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(agent.out().find(token), std::string::npos);
    EXPECT_EQ(agent.err().find(token), std::string::npos);
    EXPECT_EQ(config.body.find(token), std::string::npos);
  }
}

// The person of the clip and its body in snapshots, its loss once, and the
// region events of "middle" and "line" with their parents and pictures.
TEST(LantrixPlatformDelivery, TheBodyRoadDeliversThePersonAndItsRegionEvents) {
  Scene scene;
  Peer peer;
  scene.configure(platformSettings(peer.host()));
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();

  // A finalised person in an activity: its loss, which follows its events.
  // A stay that ended is finalised too, so the documents are decoded to
  // tell: outside the peer's lock, once the bytes show something finalised.
  const std::string finalised("\x08" "finalized\0\x01", 12);
  const auto personLost = [&] {
    std::vector<Post> activityPosts;
    for (const Post& post : peer.posts())
      if (post.path == kActivities) activityPosts.push_back(post);
    for (const json& activity : documentsOf(activityPosts)) {
      for (const json& process : activity.at("processes")) {
        if (process.contains("object") && process.at("object").value("class", "") == "human" &&
            process.value("finalized", false))
          return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool lost = false;
  for (std::size_t seen = 0; !lost;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent.output() << scene.log();
    ASSERT_TRUE(peer.waitUntil([&](const std::vector<Post>& posts) {
      std::size_t events = 0;
      bool ended = false;
      for (const Post& post : posts) {
        events += post.path == kEvents;
        ended = ended ||
                (post.path == kActivities && post.sample.find(finalised) != std::string::npos);
      }
      return posts.size() > seen && events >= 3 && ended;
    })) << agent.output() << scene.log();
    seen = peer.posts().size();
    lost = personLost();
  }
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();

  const std::vector<Post> posts = peer.posts();
  std::vector<Post> activityPosts, eventPosts;
  for (const Post& post : posts) (post.path == kActivities ? activityPosts : eventPosts).push_back(post);
  const std::vector<json> activities = documentsOf(activityPosts);
  const std::vector<json> events = documentsOf(eventPosts);

  // Posts showing each person ended: its loss alone, even when an update
  // still in the projection's inbox at the loss lists the person. Two
  // dispatchers post side by side, so the arrival order is not the order of
  // the documents.
  std::map<std::string, int> losses;
  std::set<std::string> persons;
  bool bodyOfPerson = false;
  const auto classOf = [](const json& process) {
    return process.contains("object") ? process.at("object").value("class", "") : "";
  };
  for (const json& activity : activities) {
    for (const json& process : activity.at("processes")) {
      // The person and its body are tracks; the body's stays and crossings
      // are actions.
      const bool tracked = classOf(process) == "human" || classOf(process) == "body";
      EXPECT_EQ(process.value("type", ""), tracked ? "track" : "action") << process.dump();
      if (classOf(process) != "human") continue;
      const std::string id = process.at("id").get<std::string>();
      persons.insert(id);
      if (process.value("finalized", false)) ++losses[id];
    }
    for (const json& process : activity.at("processes")) {
      bodyOfPerson = bodyOfPerson ||
                     (classOf(process) == "body" && persons.count(process.value("parent", "")));
    }
  }
  EXPECT_FALSE(persons.empty());
  EXPECT_TRUE(bodyOfPerson) << "a snapshot lists the person's body";
  ASSERT_FALSE(losses.empty());
  for (const auto& [id, count] : losses) EXPECT_EQ(count, 1) << "final documents of " << id;

  struct Expected {
    const char* type;
    const char* member;
    const char* region;
    const char* direction;
  };
  const Expected kExpected[] = {{"roi", "roi_data", "middle", "in"},
                                {"roi", "roi_data", "middle", "out"},
                                {"crossing", "crossing_data", "line", "in"}};
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(std::string(e.type) + " " + e.region + " " + e.direction);
    const auto found = std::find_if(events.begin(), events.end(), [&](const json& event) {
      return event.value("type", "") == e.type && event.contains(e.member) &&
             event.at(e.member).value("direction", "") == e.direction &&
             event.at("trigger_source").value("id", "") == e.region;
    });
    ASSERT_NE(found, events.end());
    std::set<std::string> parents;
    for (const json& parent : found->at("parents")) parents.insert(parent.value("type", ""));
    EXPECT_EQ(parents, (std::set<std::string>{"human", "body"}));
    EXPECT_TRUE(pictureDecodes(*found, "image"));
  }
}

// --- Through outages ---------------------------------------------------------------------

// The peer refuses with 503 until the spool holds documents; the agent is
// killed with SIGKILL once every refused document is on disk, and started
// again with the peer up: every spooled file is posted once more, byte for
// byte, and leaves the spool; nothing is accepted twice.
TEST(LantrixPlatformDelivery, AnOutageAndAHardKillLoseNothingAndRepeatNothing) {
  Scene scene;
  Peer peer;
  peer.answer(503);
  scene.configure(platformSettings(peer.host()));
  std::map<std::string, std::string> keptActivities, keptEvents;
  {
    LantrixProcess agent(scene.dir(), scene.ws());
    ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
    // Events too: the person's region events are refused and spooled.
    ASSERT_TRUE(scene.waitFor([&] {
      return !spoolFiles(scene.activitiesDump()).empty() &&
             spoolFiles(scene.eventsDump()).size() >= 2 && answeredWith(peer.posts(), 503) >= 3;
    })) << agent.output();

    // No answer from now on: every refused document reaches the spool, and
    // the spool then holds the last refused bytes under each name.
    peer.hold();
    const std::vector<Post> refused = peer.posts();
    const std::vector<json> documents = documentsOf(refused);
    std::map<std::string, std::string> lastActivity, lastEvent;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      const std::string name = spoolName(refused[i].path, documents[i]);
      (refused[i].path == kActivities ? lastActivity : lastEvent)[name] = refused[i].sample;
    }
    EXPECT_TRUE(scene.waitFor([&] {
      return spoolFiles(scene.activitiesDump()) == lastActivity &&
             spoolFiles(scene.eventsDump()) == lastEvent;
    }));
    EXPECT_EQ(agent.killHard(), 128 + SIGKILL);
    keptActivities = spoolFiles(scene.activitiesDump());
    keptEvents = spoolFiles(scene.eventsDump());
    EXPECT_EQ(keptActivities, lastActivity);
    EXPECT_EQ(keptEvents, lastEvent);
  }
  ASSERT_FALSE(keptActivities.empty());
  const std::size_t before = peer.posts().size();

  peer.answer(200);
  LantrixProcess again(scene.dir(), scene.ws());
  ASSERT_TRUE(again.serves(scene.port, "static_configuration")) << again.output();
  const auto spoolEmptied = [&] {
    for (const auto& [name, bytes] : spoolFiles(scene.activitiesDump())) {
      if (keptActivities.count(name)) return false;
    }
    for (const auto& [name, bytes] : spoolFiles(scene.eventsDump())) {
      if (keptEvents.count(name)) return false;
    }
    return true;
  };
  ASSERT_TRUE(scene.waitFor(spoolEmptied)) << again.output() << scene.log();
  again.interrupt();
  EXPECT_EQ(again.wait(), 0) << again.output();

  const std::vector<Post> all = peer.posts();
  const std::vector<Post> after(all.begin() + static_cast<long>(before), all.end());
  for (const Post& post : after) EXPECT_EQ(post.answer, 200);
  for (const auto* kept : {&keptActivities, &keptEvents}) {
    const char* path = kept == &keptActivities ? kActivities : kEvents;
    for (const auto& file : *kept) {
      const std::string& name = file.first;
      SCOPED_TRACE(name);
      const auto copies = std::count_if(after.begin(), after.end(), [&](const Post& post) {
        return post.path == path && post.sample == file.second;
      });
      // Empty snapshots are alike by design: the new run makes the same bytes.
      if (name == "empty") {
        EXPECT_GE(copies, 1);
      } else {
        EXPECT_EQ(copies, 1);
      }
    }
  }
  // Accepted once: no event id twice, and no other document twice.
  std::vector<Post> accepted;
  for (const Post& post : all) {
    if (post.answer == 200) accepted.push_back(post);
  }
  const std::vector<json> documents = documentsOf(accepted);
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const std::string name = spoolName(accepted[i].path, documents[i]);
    if (name == "empty") continue;
    if (accepted[i].path == kEvents) {
      EXPECT_EQ(++seen["event " + name], 1) << name;
    }
    EXPECT_EQ(++seen[accepted[i].sample], 1) << "a document accepted twice: " << name;
  }
}

// The refused events' samples in the order they were refused, from post
// `from` on.
std::vector<std::string> refusedEvents(const std::vector<Post>& posts, std::size_t from = 0) {
  std::vector<std::string> samples;
  for (std::size_t i = from; i < posts.size(); ++i) {
    if (posts[i].path == kEvents && posts[i].answer == 503) samples.push_back(posts[i].sample);
  }
  return samples;
}

// Two runs refused by the peer, the second over a spool limit, a third with
// the peer up: the spool keeps the newest events of both runs together, it
// drops the first run's oldest with a WARNING, and resends what it kept in
// the order the events were refused. One dispatcher, so that the events are
// refused and spooled in the order they were made.
TEST(LantrixPlatformDelivery, AfterARestartTheSpoolDropsAndResendsTheEarlierRunsEventsFirst) {
  Scene scene;
  Peer peer;
  peer.answer(503);
  json platform = platformSettings(peer.host());
  platform["dispatchers_count"] = 1;
  scene.configure(platform);
  std::vector<std::string> written;  // every event spooled, oldest first
  // Runs the agent until it has refused `events` more events, and kills it
  // once the last refused is on disk.
  const auto refuseRun = [&](std::size_t events) {
    const std::size_t from = peer.posts().size();
    LantrixProcess agent(scene.dir(), scene.ws());
    ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
    ASSERT_TRUE(peer.waitUntil([&](const std::vector<Post>& posts) {
      return refusedEvents(posts, from).size() >= events;
    })) << agent.output() << scene.log();
    peer.hold();
    // Until the last refused is on disk and no answer came meanwhile.
    std::vector<std::string> refused;
    while (refused != refusedEvents(peer.posts(), from)) {
      refused = refusedEvents(peer.posts(), from);
      ASSERT_TRUE(scene.waitFor([&] {
        for (const auto& [name, bytes] : spoolFiles(scene.eventsDump()))
          if (bytes == refused.back()) return true;
        return false;
      })) << scene.log();
    }
    EXPECT_EQ(agent.killHard(), 128 + SIGKILL);
    written.insert(written.end(), refused.begin(), refused.end());
    peer.answer(503);
  };
  const auto kept = [&] {
    std::set<std::string> samples;
    for (const auto& [name, bytes] : spoolFiles(scene.eventsDump())) samples.insert(bytes);
    return samples;
  };

  ASSERT_NO_FATAL_FAILURE(refuseRun(3));
  ASSERT_EQ(kept(), std::set<std::string>(written.begin(), written.end()));
  uint64_t firstRunBytes = 0;
  for (const std::string& sample : written) firstRunBytes += sample.size();
  platform["data_keeper_max_bytes"] = firstRunBytes + firstRunBytes / 2;
  scene.configure(platform);
  const std::string firstRunsOldest = written.front();
  ASSERT_NO_FATAL_FAILURE(refuseRun(3));

  // What is kept is the newest of all that was written.
  const std::set<std::string> left = kept();
  ASSERT_FALSE(left.count(firstRunsOldest)) << scene.log();
  ASSERT_LT(left.size(), written.size());
  const std::vector<std::string> newest(written.end() - static_cast<long>(left.size()),
                                        written.end());
  EXPECT_EQ(left, std::set<std::string>(newest.begin(), newest.end()));
  std::istringstream lines(scene.log());
  std::size_t warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    warnings += line.find("[warning]") != std::string::npos &&
                line.find("events_dump': ") != std::string::npos &&
                line.find("dropped: the oldest waiting, over the spool's limit") != std::string::npos;
  }
  EXPECT_GE(warnings, 1u) << scene.log();

  const std::size_t before = peer.posts().size();
  peer.answer(200);
  LantrixProcess again(scene.dir(), scene.ws());
  ASSERT_TRUE(again.serves(scene.port, "static_configuration")) << again.output();
  ASSERT_TRUE(scene.waitFor([&] { return kept().empty(); })) << again.output() << scene.log();
  again.interrupt();
  EXPECT_EQ(again.wait(), 0) << again.output();
  std::vector<std::string> resent;
  const std::vector<Post> all = peer.posts();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].path == kEvents && left.count(all[i].sample)) resent.push_back(all[i].sample);
  }
  EXPECT_EQ(resent, newest) << "resent oldest first";
}

// A user deletes both spool folders to make room while the platform is
// down: what it refuses from then on waits in folders made again, and every
// event refused after the removal arrives, byte for byte, once it is back.
TEST(LantrixPlatformDelivery, SpoolFoldersRemovedDuringAnOutageLoseNoEvent) {
  Scene scene;
  Peer peer;
  peer.answer(503);
  scene.configure(platformSettings(peer.host()));
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
  ASSERT_TRUE(scene.waitFor([&] {
    return fs::is_directory(scene.activitiesDump()) && fs::is_directory(scene.eventsDump());
  })) << agent.output();
  fs::remove_all(scene.activitiesDump());
  fs::remove_all(scene.eventsDump());
  const std::size_t removedAt = peer.posts().size();

  ASSERT_TRUE(scene.waitFor([&] {
    return spoolFiles(scene.eventsDump()).size() >= 2 &&
           !spoolFiles(scene.activitiesDump()).empty();
  })) << agent.output() << scene.log();
  const std::vector<Post> refused = peer.posts();
  std::set<std::string> refusedEvents;
  for (std::size_t i = removedAt; i < refused.size(); ++i) {
    if (refused[i].path == kEvents && refused[i].answer == 503) {
      refusedEvents.insert(refused[i].sample);
    }
  }
  ASSERT_FALSE(refusedEvents.empty());

  peer.answer(200);
  EXPECT_TRUE(peer.waitUntil([&](const std::vector<Post>& posts) {
    std::set<std::string> accepted;
    for (const Post& post : posts) {
      if (post.path == kEvents && post.answer == 200) accepted.insert(post.sample);
    }
    return std::includes(accepted.begin(), accepted.end(), refusedEvents.begin(),
                         refusedEvents.end());
  })) << agent.output() << scene.log();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_EQ(scene.log().find("cannot make"), std::string::npos);
}

// SIGINT while the peer refuses: an orderly end within 10 s, and every
// document the sender published is a spool file afterwards.
// Every document the sender published ("log_sent_data") has its spool file
// under its name, and no file of the spool is left half written.
void expectEveryPublishedDocumentSpooled(const Scene& scene) {
  const std::string marker = "Sent data: ";
  std::istringstream lines(scene.log());
  std::size_t published = 0;
  const auto activities = spoolFiles(scene.activitiesDump());
  const auto events = spoolFiles(scene.eventsDump());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const json document = json::parse(line.substr(at + marker.size()), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << line.substr(0, 300);
    ++published;
    const bool activity = document.contains("processes");
    const std::string name = spoolName(activity ? kActivities : kEvents, document);
    EXPECT_EQ((activity ? activities : events).count(name), 1u) << name;
  }
  EXPECT_GT(published, 0u);
  for (const fs::path& folder : {scene.activitiesDump(), scene.eventsDump()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().extension(), ".ornkeep") << entry.path();
    }
  }
}

TEST(LantrixPlatformDelivery, SigintDuringAnOutageSpoolsWhatIsQueued) {
  Scene scene;
  Peer peer;
  peer.answer(503, std::chrono::milliseconds(150));
  json platform = platformSettings(peer.host());
  platform["log_sent_data"] = true;
  scene.configure(platform);
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
  ASSERT_TRUE(scene.waitFor([&] {
    return !spoolFiles(scene.activitiesDump()).empty() && answeredWith(peer.posts(), 503) >= 3;
  })) << agent.output();

  const auto stop = std::chrono::steady_clock::now();
  agent.interrupt();
  EXPECT_EQ(agent.wait(std::chrono::seconds(10)), 0) << agent.output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
  EXPECT_EQ(answeredWith(peer.posts(), 200), 0u);
  expectEveryPublishedDocumentSpooled(scene);
}

// A platform that takes posts and never answers, and the workspace on a
// slow disk of its own (1 MiB/s, 20 writes a second, 4 MiB of dirty
// pages): dozens of documents wait in the links at the stop. The stop
// abandons their posts and writes them in one batch, a few seconds for
// what a sync per document made half a minute, and keeps every one.
TEST(LantrixPlatformDelivery, SigintDuringAnOutageOnASlowDiskIsShortAndSpoolsEverything) {
  if (const std::string why = agent::testing::SlowDisk::missing(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Scene scene;
  Peer peer;
  peer.hold();
  json platform = platformSettings(peer.host());
  platform["log_sent_data"] = true;
  scene.configure(platform);
  // The workspace moves onto the disk before it is slowed.
  const fs::path made = scene.dir() / "ws.made";
  fs::rename(scene.ws(), made);
  agent::testing::SlowDisk disk(scene.dir() / "disk.img", scene.ws());
  fs::copy(made, scene.ws(), fs::copy_options::recursive);
  ::sync();
  disk.throttle(1u << 20, 20);

  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
  const auto published = [&scene] {
    const std::string log = scene.log();
    std::size_t count = 0;
    for (std::size_t at = log.find("Sent data: "); at != std::string::npos;
         at = log.find("Sent data: ", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(scene.waitFor([&] { return published() >= 60; }, std::chrono::seconds(240)))
      << agent.output();

  const auto stop = std::chrono::steady_clock::now();
  agent.interrupt();
  EXPECT_EQ(agent.wait(std::chrono::seconds(120)), 0) << agent.output();
  // The stop's promise with room for the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
  expectEveryPublishedDocumentSpooled(scene);
  EXPECT_EQ(scene.log().find("could not keep"), std::string::npos);
}

// A peer over HTTPS with a self-signed certificate: without "ca_file" it gets
// nothing, the documents spool and the status shows curl's code 60; with
// "ca_file" naming the certificate they are delivered.
TEST(LantrixPlatformDelivery, AnHttpsPeerIsReachedOnlyWithItsCertificate) {
  Scene scene;
  const HttpTestServer::TlsFiles tls =
      vud::testing::makeSelfSignedCertificate(scene.dir().string(), {"127.0.0.1"}, "platform");
  Peer peer(tls);
  json platform = platformSettings(peer.host());
  scene.configure(platform);
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
  ASSERT_TRUE(scene.waitFor([&] {
    return !spoolFiles(scene.activitiesDump()).empty() && lastSendStatus(scene.port) == 60;
  })) << agent.output() << scene.log();
  EXPECT_TRUE(peer.posts().empty());

  fs::copy_file(tls.certFile, scene.ws() / "config/platform-ca.pem");
  platform["ca_file"] = "platform-ca.pem";
  const json change = {{"ConfigFiles", {{"static_configuration", scene.staticConfiguration(platform)}}}};
  const auto answer = agent::testing::curlRequest(scene.port, "POST", "/config", change.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(peer.waitUntil([](const std::vector<Post>& posts) {
    return answeredWith(posts, 200) >= 2;
  })) << agent.output() << scene.log();
  // The spooled documents follow the first success.
  EXPECT_TRUE(scene.waitFor([&] { return spoolFiles(scene.activitiesDump()).empty(); }));
  EXPECT_EQ(lastSendStatus(scene.port), 200);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  for (const Post& post : peer.posts()) {
    EXPECT_EQ(post.token, post.path == kActivities ? kActivityToken : kEventToken);
  }
}

// --- The whole road ----------------------------------------------------------------------

constexpr std::chrono::minutes kRoadPatience(2);

// The road with the tracker's crops, both process handlers on the region
// node's outputs, their outputs to the platform, webhook and MQTT
// projections, and the raw detection projection on the tracker's tracks.
Context wholeRoad(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  // The object records' boxes, and so the events' pictures, come from the
  // tracker's crops.
  for (Context& node : root["pipelines"])
    if (node.at("id").get<std::string>() == "tracker") node["make_crop"] = true;
  Context objects{
      {"id", "objects"}, {"internal_name", "ObjectsProcessHandler"}, {"class_name", "body"}};
  objects["gates"] = arrayOf({gate("in", "objects.tracks", "objects_tracking"),
                              gate("in", "objects.lost_tracks", "objects_lost"),
                              gate("out", "objects.update", "process_update"),
                              gate("out", "objects.lost", "process_lost"),
                              gate("out", "objects.events", "event_post")});
  Context human{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  human["gates"] = arrayOf(
      {gate("in", "human.bodies", "body_tracking"), gate("in", "human.lost_bodies", "body_lost"),
       gate("out", "human.update", "process_update"), gate("out", "human.lost", "process_lost"),
       gate("out", "human.events", "event_post")});
  root["pipelines"].push_back(std::move(objects));
  root["pipelines"].push_back(std::move(human));
  Context& relations = root["relations"];
  for (const char* input : {"objects.tracks", "human.bodies"})
    relations[input] = arrayOf({Context(agent_road_rig::kTracks)});
  for (const char* input : {"objects.lost_tracks", "human.lost_bodies"})
    relations[input] = arrayOf({Context(agent_road_rig::kLost)});

  // Snapshots once a second, so that some come while the object is in view.
  for (const char* kind : {"ServerDataProjectionHandler", "WebhookDataProjectionHandler",
                           "MqttDataProjectionHandler"}) {
    const std::string id = kind;
    Context projection{{"id", id}, {"internal_name", kind}, {"ongoings_interval_in_msec", 1000}};
    projection["gates"] = arrayOf({gate("in", (id + ".update").c_str(), "process_update"),
                                   gate("in", (id + ".lost").c_str(), "process_lost"),
                                   gate("in", (id + ".events").c_str(), "event_post")});
    root["pipelines"].push_back(std::move(projection));
    relations[id + ".update"] = arrayOf({Context("objects.update"), Context("human.update")});
    relations[id + ".lost"] = arrayOf({Context("objects.lost"), Context("human.lost")});
    relations[id + ".events"] = arrayOf({Context("objects.events"), Context("human.events")});
  }
  Context raw{{"id", "raw"}, {"internal_name", "RawDetectionDataProjectionHandler"}};
  raw["gates"] = arrayOf({gate("in", "raw.frames", "post_json")});
  root["pipelines"].push_back(std::move(raw));
  relations["raw.frames"] = arrayOf({Context("tracks")});
  return root;
}

using Message = agent::testing::MqttMessage;
using agent::testing::mqttMessagesOf;

// What the broker carried: event ids by topic and direction; a snapshot
// listing the crosser (a parent of an entering crossing) while it goes on,
// and its loss, which lists it finalised.
struct Heard {
  std::set<std::string> crossingIn, roiIn, roiOut, crossers;
  bool snapshot = false;
  bool ended = false;
  bool trackedObject = false;

  explicit Heard(const std::vector<Message>& messages) {
    std::vector<const json*> processMessages;
    for (const Message& message : messages) {
      const json& doc = message.payload;
      if (!doc.is_object()) continue;
      const std::string id = doc.value("id", "");
      if (message.topic == "lantrix/crossing" && doc.contains("crossing_data") &&
          doc.at("crossing_data").value("direction", "") == "in") {
        crossingIn.insert(id);
        for (const json& parent : doc.value("parents", json::array()))
          crossers.insert(parent.value("id", ""));
      } else if (message.topic == "lantrix/roi" && doc.contains("roi_data")) {
        const std::string direction = doc.at("roi_data").value("direction", "");
        if (direction == "in") roiIn.insert(id);
        if (direction == "out") roiOut.insert(id);
      } else if (message.topic == "lantrix" && doc.contains("processes")) {
        processMessages.push_back(&doc);
      } else if (message.topic == "lantrix/detections" && doc.contains("objects")) {
        trackedObject = trackedObject || !doc.at("objects").empty();
      }
    }
    for (const json* doc : processMessages) {
      for (const json& process : doc->at("processes")) {
        if (!crossers.count(process.value("id", ""))) continue;
        const bool finalised = process.value("finalized", false);
        snapshot = snapshot || !finalised;
        ended = ended || finalised;
      }
    }
  }
  bool complete() const {
    return !crossingIn.empty() && !roiIn.empty() && !roiOut.empty() && snapshot && ended &&
           trackedObject;
  }
  // For failure messages.
  std::string summary() const {
    std::ostringstream text;
    text << crossingIn.size() << " crossings in, " << roiIn.size() << " roi in, " << roiOut.size()
         << " roi out; snapshot " << snapshot << ", ended " << ended << ", tracked object "
         << trackedObject;
    return text.str();
  }
  std::set<std::string> eventIds() const {
    std::set<std::string> ids = crossingIn;
    ids.insert(roiIn.begin(), roiIn.end());
    ids.insert(roiOut.begin(), roiOut.end());
    return ids;
  }
};

// The "id"s of the webhook receiver's events.
std::set<std::string> hookedIds(const std::vector<HttpRequest>& posts) {
  std::set<std::string> ids;
  for (const HttpRequest& post : posts) {
    const json event = json::parse(post.body, nullptr, false);
    if (event.is_object() && event.contains("id")) ids.insert(event.value("id", ""));
  }
  return ids;
}

bool includes(const std::set<std::string>& all, const std::set<std::string>& some) {
  return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

// From the camera to the broker, the platform peer and a webhook receiver:
// the region events on their topics, snapshots and ended processes under the
// prefix, stripped tracked frames on their own topic; the same events reach
// the platform as BSON and the receiver as JSON with a Base64 JPEG picture;
// SIGINT ends it all with 0.
TEST(LantrixPlatformDelivery, TheWholeRoadReachesTheBrokerThePlatformAndAWebhook) {
  if (vud::testing::MqttTestBroker::program().empty() ||
      vud::testing::MqttTestBroker::subscriberProgram().empty()) {
    GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  }
  Scene scene(wholeRoad);
  vud::testing::MqttTestBroker broker(scene.dir().string());
  vud::testing::MqttTestSubscriber subscriber(scene.dir().string(), broker.port());
  Peer peer;
  HookReceiver hook;
  json settings = scene.staticConfiguration(platformSettings(peer.host()));
  settings["webhooks"] = {
      {"webhook_tracking_subscribers", json::array({{{"url", hook.url()}, {"type", "event"}}})}};
  settings["mqtt_settings"] = {{"brocker_address", "127.0.0.1"},
                               {"mqtt_port", broker.port()},
                               {"default_mqtt_topic", "lantrix"}};
  writeFile(scene.ws() / "config/static_configuration.json", settings.dump(1, '\t'));
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();

  std::set<std::string> ids;
  const bool heard = scene.waitFor(
      [&] {
        const Heard now(mqttMessagesOf(subscriber.lines()));
        ids = now.eventIds();
        return now.complete();
      },
      kRoadPatience);
  // The ids are text in the BSON samples: found there before they are decoded.
  const auto posted = [&] {
    std::set<std::string> found;
    for (const Post& post : peer.posts()) {
      for (const std::string& id : ids) {
        if (post.path == kEvents && post.sample.find(id) != std::string::npos) found.insert(id);
      }
    }
    return found == ids;
  };

  const bool delivered =
      heard && scene.waitFor([&] { return posted() && includes(hookedIds(hook.posts()), ids); },
                             kRoadPatience);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::vector<std::string> lines = subscriber.lines();
  ASSERT_TRUE(heard) << Heard(mqttMessagesOf(lines)).summary() << "\n" << agent.output();
  ASSERT_TRUE(delivered) << peer.posts().size() << " platform posts, " << hook.posts().size()
                         << " webhook posts\n"
                         << agent.output();

  std::set<int64_t> published;
  for (const Message& message : mqttMessagesOf(lines)) {
    if (message.topic != "lantrix/detections") continue;
    SCOPED_TRACE(message.payload.dump().substr(0, 300));
    ASSERT_TRUE(message.payload.is_object());
    EXPECT_FALSE(message.payload.contains("frame_index"));
    // Once per frame: the camera's own index of the frame is kept.
    EXPECT_TRUE(
        published.insert(message.payload.at("camera_frame_data").at("frame_index").get<int64_t>())
            .second);
    ASSERT_TRUE(message.payload.at("objects").is_array());
    for (const json& object : message.payload.at("objects")) {
      for (const char* key : {"score", "__unconstrained_bbox", "is_about_to_end"}) {
        EXPECT_FALSE(object.contains(key)) << key;
      }
    }
  }
  EXPECT_FALSE(published.empty());

  std::vector<Post> eventPosts;
  for (const Post& post : peer.posts()) {
    if (post.path == kEvents) eventPosts.push_back(post);
  }
  std::set<std::string> platformIds;
  for (const json& event : documentsOf(eventPosts)) platformIds.insert(event.value("id", ""));
  EXPECT_TRUE(includes(platformIds, ids));

  for (const HttpRequest& post : hook.posts()) {
    const json event = json::parse(post.body, nullptr, false);
    ASSERT_TRUE(event.is_object()) << post.body.substr(0, 200);
    if (!ids.count(event.value("id", ""))) continue;
    SCOPED_TRACE(event.value("id", ""));
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    const std::string text = event.at("image").get<std::string>();
    const std::string bytes = http::request::CurlRequest::fromBase64(text.data(), text.size());
    ASSERT_GE(bytes.size(), 2u) << "not Base64: " << text.substr(0, 40);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    const std::vector<unsigned char> encoded(bytes.begin(), bytes.end());
    EXPECT_FALSE(cv::imdecode(encoded, cv::IMREAD_UNCHANGED).empty()) << "not a JPEG picture";
  }
}

// --- External activities ---------------------------------------------------------------

// The body road with an MQTT projection beside the platform's, on the person
// handler's outputs.
Context withMqttProjection(const std::string& clip) {
  Context root = declaration(clip);
  Context mqtt{{"id", "mqtt"},
               {"internal_name", "MqttDataProjectionHandler"},
               {"ongoings_interval_in_msec", 1000}};
  mqtt["gates"] =
      arrayOf({gate("in", "mqtt.update", "process_update"), gate("in", "mqtt.lost", "process_lost"),
               gate("in", "mqtt.events", "event_post")});
  root["pipelines"].push_back(std::move(mqtt));
  Context& relations = root["relations"];
  relations["mqtt.update"] = arrayOf({Context("human.update")});
  relations["mqtt.lost"] = arrayOf({Context("human.lost")});
  relations["mqtt.events"] = arrayOf({Context("human.events")});
  return root;
}

// The external activities a snapshot lists: name → finalised.
std::map<std::string, bool> externalsOf(const json& snapshot) {
  std::map<std::string, bool> listed;
  for (const json& process : snapshot.at("processes")) {
    if (process.value("type", "") != "external") continue;
    listed[process.at("object").value("name", "")] = process.value("finalized", false);
  }
  return listed;
}

// An activity begun and ended through the local API: the platform's activity
// posts and the MQTT snapshots list it open, then ended exactly once, then
// never again, while later activities go on being listed. Each later begin
// makes a snapshot at once (a new process), so it is one made after the
// end; two dispatchers post side by side, so the platform's posts are
// judged each on its own, not by their order.
TEST(LantrixPlatformDelivery, AnEndedExternalActivityIsSentOnceAfterItsEndThenNeverAgain) {
  if (vud::testing::MqttTestBroker::program().empty() ||
      vud::testing::MqttTestBroker::subscriberProgram().empty()) {
    GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  }
  Scene scene(withMqttProjection);
  vud::testing::MqttTestBroker broker(scene.dir().string());
  vud::testing::MqttTestSubscriber subscriber(scene.dir().string(), broker.port());
  Peer peer;
  json settings = scene.staticConfiguration(platformSettings(peer.host()));
  settings["mqtt_settings"] = {{"brocker_address", "127.0.0.1"},
                               {"mqtt_port", broker.port()},
                               {"default_mqtt_topic", "lantrix"}};
  writeFile(scene.ws() / "config/static_configuration.json", settings.dump(1, '\t'));
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();

  const auto activityPosts = [&] {
    std::vector<Post> posts;
    for (const Post& post : peer.posts())
      if (post.path == kActivities) posts.push_back(post);
    return posts;
  };
  const auto mqttSnapshots = [&] {
    std::vector<json> snapshots;
    for (const Message& message : mqttMessagesOf(subscriber.lines()))
      if (message.topic == "lantrix" && message.payload.is_object() &&
          message.payload.contains("processes"))
        snapshots.push_back(message.payload);
    return snapshots;
  };
  // Whether both sides have a snapshot listing `name`; the platform's BSON
  // holds the name as text, so it is looked for before anything is decoded.
  const auto bothList = [&](const std::string& name) {
    const std::vector<Post> posts = activityPosts();
    const bool posted = std::any_of(posts.begin(), posts.end(), [&](const Post& post) {
      return post.sample.find(name) != std::string::npos;
    });
    const std::vector<json> snapshots = mqttSnapshots();
    return posted && std::any_of(snapshots.begin(), snapshots.end(), [&](const json& snapshot) {
             return externalsOf(snapshot).count(name) > 0;
           });
  };
  // As a client does: asked again while the agent answers that it starts.
  const auto change = [&](const char* path, const std::string& body) {
    agent::testing::CurlAnswer answer;
    scene.waitFor([&] {
      answer = agent::testing::curlRequest(scene.port, "POST", path, body);
      return answer.status != 503;
    });
    EXPECT_EQ(answer.status, 200) << path << " " << body << ": " << answer.body;
  };
  const auto begin = [&](const std::string& name) {
    change("/external_process/begin",
           json{{"name", name}, {"started_at", 5}, {"stream_uuid", "cam1"}}.dump());
  };

  // As soon as the agent takes it: the person handler keeps what comes
  // before the road tells it its stream.
  begin("intro");
  ASSERT_TRUE(scene.waitFor([&] { return bothList("intro"); })) << agent.output() << scene.log();
  change("/external_process/end",
         json{{"name", "intro"}, {"stopped_at", 9}, {"stream_uuid", "cam1"}}.dump());
  const std::vector<std::string> later = {"after-1", "after-2", "after-3"};
  for (const std::string& name : later) {
    begin(name);
    ASSERT_TRUE(scene.waitFor([&] { return bothList(name); })) << name << "\n" << agent.output();
  }
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();

  for (const auto& [side, snapshots] : std::map<std::string, std::vector<json>>{
           {"platform", documentsOf(activityPosts())}, {"mqtt", mqttSnapshots()}}) {
    SCOPED_TRACE(side);
    std::size_t open = 0, ended = 0;
    for (const json& snapshot : snapshots) {
      const auto listed = externalsOf(snapshot);
      const auto intro = listed.find("intro");
      if (intro == listed.end()) continue;
      (intro->second ? ended : open) += 1;
      // The first later activity may share the end's snapshot; the others
      // come after it.
      EXPECT_TRUE(intro->second || !listed.count(later[0])) << snapshot.dump();
      EXPECT_FALSE(listed.count(later[1]) || listed.count(later[2])) << snapshot.dump();
    }
    EXPECT_GT(open, 0u);
    EXPECT_EQ(ended, 1u) << "snapshots listing the ended activity";
  }
}

// Peers that never answer do not hold the stop: a webhook receiver and the
// platform that read each post and keep it, an MQTT "broker" that only takes
// the connection. SIGINT ends with 0 well before a held post would give up,
// and the platform's documents in flight or queued wait in the spool for the
// next run.
TEST(LantrixPlatformDelivery, SigintEndsPromptlyWhateverThePeersDo) {
  // What a post to a peer that never answers costs: the platform's
  // "timeout" below and the webhook sender's own.
  constexpr std::chrono::seconds kHeldPost(30);
  Scene scene(wholeRoad);
  vud::testing::SilentPort broker;
  Peer peer;
  peer.hold();
  HttpTestServer hook;
  hook.reply("/hook", HttpReply::never());
  json platform = platformSettings(peer.host());
  platform["timeout"] = kHeldPost.count();
  json settings = scene.staticConfiguration(platform);
  settings["webhooks"] = {
      {"webhook_tracking_subscribers", json::array({{{"url", hook.url("/hook")}}})}};
  settings["mqtt_settings"] = {{"brocker_address", "127.0.0.1"}, {"mqtt_port", broker.port()}};
  writeFile(scene.ws() / "config/static_configuration.json", settings.dump(1, '\t'));
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
  // A snapshot for each: the posts hang from here on.
  ASSERT_TRUE(scene.waitFor([&] { return peer.requestCount() >= 2 && !hook.requests().empty(); },
                            kRoadPatience))
      << peer.requestCount() << " platform posts, " << hook.requests().size() << " webhook posts\n"
      << agent.output();

  const auto stop = std::chrono::steady_clock::now();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  // About 2 s on a quiet machine (a second of grace for the posts, then
  // the stop); half of a held post leaves room for a machine at three times
  // its cores' load.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
  RecordProperty("sigint_to_exit_ms", static_cast<int>(took.count() * 1000));
  EXPECT_LT(took, kHeldPost / 2) << took.count() << " s\n" << agent.output();
  EXPECT_TRUE(peer.posts().empty());
  EXPECT_FALSE(spoolFiles(scene.activitiesDump()).empty());
  // One line with the count; the abandonment is the agent's, no error of
  // the platform.
  const std::string log = scene.log();
  const std::string told = "the platform did not take the documents within 1000 ms of the stop: ";
  const size_t at = log.find(told);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(told, at + 1), std::string::npos) << "told once";
  EXPECT_NE(log.find(" abandoned, spooled for the next run", at), std::string::npos);
  EXPECT_EQ(log.find("Bad response from platform: 42"), std::string::npos);
}

// Every peer named by a host name whose name server never answers: settings
// that move each peer to a sound one take effect at once, and the stop is as
// prompt as with peers that answer. Before, the lookups held both, each kind
// of peer for as long as the name server's time-out (30 s here), one after
// the other.
TEST(LantrixPlatformDelivery, HangingNameLookupsHoldNeitherTheStopNorNewSettings) {
  if (vud::testing::MqttTestBroker::program().empty() ||
      vud::testing::MqttTestBroker::subscriberProgram().empty()) {
    GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  }
  // Far below the lookups' 30 s, far above the 1 s a quiet machine takes.
  constexpr std::chrono::seconds kGuard(12);
  const bool ran = vud::testing::SilentNameServer::run([&](vud::testing::SilentNameServer& dns) {
    Scene scene(wholeRoad);
    vud::testing::MqttTestBroker broker(scene.dir().string());
    vud::testing::MqttTestSubscriber subscriber(scene.dir().string(), broker.port());
    Peer peer;
    HookReceiver hook;
    // Each peer at its own port, under `prefix` + a name, or on 127.0.0.1.
    const auto settingsFor = [&](const std::string& prefix) {
      const auto at = [&prefix](std::string url, const char* name) {
        if (!prefix.empty()) url.replace(url.find("127.0.0.1"), 9, prefix + name);
        return url;
      };
      json settings = scene.staticConfiguration(platformSettings(at(peer.host(), "platform.test")));
      settings["webhooks"] = {{"webhook_tracking_subscribers",
                               json::array({{{"url", at(hook.url(), "hook.test")}}})}};
      settings["mqtt_settings"] = {{"brocker_address", at("127.0.0.1", "broker.test")},
                                   {"mqtt_port", broker.port()},
                                   {"default_mqtt_topic", "lantrix"}};
      return settings;
    };
    const auto names = [](const std::string& prefix) {
      return std::set<std::string>{prefix + "platform.test", prefix + "hook.test",
                                   prefix + "broker.test"};
    };
    writeFile(scene.ws() / "config/static_configuration.json",
              settingsFor("first-").dump(1, '\t'));
    LantrixProcess agent(scene.dir(), scene.ws());
    ASSERT_TRUE(agent.serves(scene.port, "static_configuration")) << agent.output();
    ASSERT_TRUE(dns.waitForNames(names("first-"), kRoadPatience))
        << ::testing::PrintToString(dns.names()) << agent.output();

    const auto moved = std::chrono::steady_clock::now();
    const json sound = {{"ConfigFiles", {{"static_configuration", settingsFor("")}}}};
    const auto answer = agent::testing::curlRequest(scene.port, "POST", "/config", sound.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto since = [&moved] {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - moved)
                                  .count());
    };
    int platformMs = -1;
    int hookMs = -1;
    int brokerMs = -1;
    scene.waitFor(
        [&] {
          if (platformMs < 0 && !peer.posts().empty()) platformMs = since();
          if (hookMs < 0 && !hook.posts().empty()) hookMs = since();
          if (brokerMs < 0 && !subscriber.lines().empty()) brokerMs = since();
          return platformMs >= 0 && hookMs >= 0 && brokerMs >= 0;
        },
        2 * kGuard);
    RecordProperty("moved_to_platform_ms", platformMs);
    RecordProperty("moved_to_webhook_ms", hookMs);
    RecordProperty("moved_to_broker_ms", brokerMs);
    for (const int ms : {platformMs, hookMs, brokerMs}) {
      EXPECT_GE(ms, 0) << agent.output();
      EXPECT_LT(ms, std::chrono::milliseconds(kGuard).count());
    }

    const json hanging = {{"ConfigFiles", {{"static_configuration", settingsFor("again-")}}}};
    ASSERT_EQ(agent::testing::curlRequest(scene.port, "POST", "/config", hanging.dump()).status,
              200);
    ASSERT_TRUE(dns.waitForNames(names("again-"), kRoadPatience))
        << ::testing::PrintToString(dns.names()) << agent.output();
    const auto stop = std::chrono::steady_clock::now();
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
    RecordProperty("sigint_to_exit_ms", static_cast<int>(took.count() * 1000));
    EXPECT_LT(took, kGuard) << took.count() << " s\n" << agent.output();
  });
  if (!ran) GTEST_SKIP() << vud::testing::SilentNameServer::kNeedsRoot;
}

}  // namespace platform_delivery_cli_test
