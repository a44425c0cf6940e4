// The lantrix program on the face road: one camera plays the face clip
// (astronaut, grey, Grace Hopper, grey, a stranger, grey) in a loop through
// the face nodes to a human process handler. The platform peer serves the
// face database (the two enrolled people, templates made by lantrix_enrol
// from other crops of their photographs) and takes the events, beside a
// webhook receiver and an MQTT broker.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "database/curl_request.h"
#include "face_road_rig.h"
#include "fake_platform.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "mqtt_messages.h"
#include "vud/testing/child_process.h"
#include "vud/testing/mqtt_test_broker.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "webhook_receiver.h"

namespace face_road_cli_test {

namespace fs = std::filesystem;
using agent::testing::LantrixProcess;
using nlohmann::json;
using Context = vud::data::context::v2::Context;

constexpr const char* kToken = "dev-Zr4q81-token";
constexpr const char* kIdentified = "identification";
constexpr const char* kNotIdentified = "non_identification";

// Long enough for every person of the clip to come twice, and for a slow
// build to set the road up first.
constexpr auto kRoadPatience =
    std::chrono::seconds(3 * face_road_rig::kClipSeconds) + agent::testing::kProgramPatience;

using face_road_rig::Enrolled;
const Enrolled& kAstronaut = face_road_rig::kEnrolledAstronaut;
const Enrolled& kHopper = face_road_rig::kEnrolledHopper;

// A scratch folder with the clip and a workspace for the road.
class Scene {
 public:
  explicit Scene(const std::string& host) {
    face_road_rig::makeClip(clip());
    options.clips = {clip()};
    options.host = host;
    options.token = kToken;
  }
  uint16_t write() {
    return static_cast<uint16_t>(face_road_rig::writeWorkspace(ws().string(), options));
  }

  // The template record of `who`'s crop, by lantrix_enrol on the workspace
  // (written first).
  std::string templateOf(const Enrolled& who) const {
    return face_road_rig::enrolmentTemplate(ws().string(), who);
  }
  json addEvent(const Enrolled& who) const {
    return FakePlatform::addEvent(who.profile, who.person, std::string(who.profile) + "-t1",
                                  templateOf(who));
  }
  // The workspace delivering to the platform alone, both people enrolled
  // there as its state "s1".
  uint16_t writeEnrolled(FakePlatform& platform) {
    options.webhookDelivery = false;
    options.mqttDelivery = false;
    const uint16_t port = write();
    enrolled = json::array({addEvent(kAstronaut), addEvent(kHopper)});
    platform.feed("", {{"state", "s1"}, {"events", enrolled}});
    return port;
  }

  fs::path dir() const { return dir_.path(); }
  fs::path ws() const { return dir() / "ws"; }
  std::string clip() const { return dir_.file("faces.mp4"); }
  std::string log() const { return agent_road_rig::readTree((ws() / "log").string()); }

  face_road_rig::Options options;
  // writeEnrolled's ADD events.
  json enrolled;

 private:
  vud::testing::TempDir dir_;
};

using Message = agent::testing::MqttMessage;
using agent::testing::mqttMessagesOf;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The face events of a list of documents, by person (the event's "human"
// parent), in the order given.
std::map<std::string, std::vector<json>> eventsByPerson(const std::vector<json>& documents) {
  std::map<std::string, std::vector<json>> persons;
  for (const json& document : documents) {
    if (!document.is_object()) continue;
    const std::string type = document.value("type", "");
    if (type != kIdentified && type != kNotIdentified) continue;
    for (const json& parent : document.value("parents", json::array())) {
      if (parent.value("type", "") == "human") persons[parent.value("id", "")].push_back(document);
    }
  }
  return persons;
}

// What one person came to: the profile of its identification, "" for a
// non-identification.
std::string outcomeOf(const std::vector<json>& events) {
  for (const json& event : events) {
    if (event.value("type", "") != kIdentified) continue;
    const json& data = event.at("identification_data");
    return data.empty() ? "?" : data.at(0).value("profile_id", "?");
  }
  return "";
}

// How many persons came to each outcome.
std::map<std::string, int> outcomes(const std::map<std::string, std::vector<json>>& persons) {
  std::map<std::string, int> counted;
  for (const auto& [person, events] : persons) ++counted[outcomeOf(events)];
  return counted;
}

std::vector<json> documentsOf(const std::vector<FakePlatform::Post>& posts) {
  std::vector<json> documents;
  for (const FakePlatform::Post& post : posts) documents.push_back(post.document);
  return documents;
}

std::vector<json> hookedEvents(const HookReceiver& hook) {
  std::vector<json> events;
  for (const auto& post : hook.posts("/events"))
    events.push_back(json::parse(post.body, nullptr, false));
  return events;
}

std::vector<json> mqttEvents(const std::vector<Message>& messages) {
  std::vector<json> events;
  for (const Message& message : messages) {
    if (message.topic == std::string("lantrix/") + kIdentified ||
        message.topic == std::string("lantrix/") + kNotIdentified)
      events.push_back(message.payload);
  }
  return events;
}

// Each of the three people twice: the astronaut and Grace Hopper identified
// as their profiles, the stranger not.
bool everyoneTwice(const std::map<std::string, int>& counted) {
  const auto at = [&](const std::string& key) {
    const auto found = counted.find(key);
    return found == counted.end() ? 0 : found->second;
  };
  return at(kAstronaut.profile) >= 2 && at(kHopper.profile) >= 2 && at("") >= 2;
}

bool pictureDecodes(const std::string& bytes) {
  if (bytes.empty()) return false;
  return !cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR)
              .empty();
}

// The first row of the road: the astronaut and Grace Hopper are identified
// as the profiles the platform gave them, the stranger is not; each person
// gets one event, the same at the platform (BSON with the face cut), the
// webhook (JSON with a Base64 JPEG) and the broker, after which its process
// ends; the grey gaps start nobody. Every post carries the device token and
// no log line shows it. The clip's second playing repeats all of it for new
// persons. The persons come with the platform's first exchange, and the
// first appearance is judged too: the matcher searches only once it has
// them.
TEST(FaceRoadCli, EnrolledPeopleAreIdentifiedAndTheStrangerIsNotOnEveryRoad) {
  if (vud::testing::MqttTestBroker::program().empty() ||
      vud::testing::MqttTestBroker::subscriberProgram().empty()) {
    GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  }
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  vud::testing::MqttTestBroker broker(scene.dir().string());
  vud::testing::MqttTestSubscriber subscriber(scene.dir().string(), broker.port());
  HookReceiver hook({"/events"});
  scene.options.staticSettings["webhooks"]["webhook_tracking_subscribers"].push_back(
      Context{{"url", hook.url("/events")}, {"type", "event"}});
  scene.options.staticSettings["mqtt_settings"] = Context{{"brocker_address", "127.0.0.1"},
                                                          {"mqtt_port", broker.port()},
                                                          {"default_mqtt_topic", "lantrix"}};
  const uint16_t port = scene.write();
  platform.feed("",
                {{"state", "s1"},
                 {"events", json::array({scene.addEvent(kAstronaut), scene.addEvent(kHopper)})}});

  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
  const bool done = platform.waitForPosts(
      [](const std::vector<FakePlatform::Post>& posts) {
        std::vector<json> events;
        for (const FakePlatform::Post& post : posts)
          if (post.path == FakePlatform::kEventPath) events.push_back(post.document);
        return everyoneTwice(outcomes(eventsByPerson(events)));
      },
      kRoadPatience);
  // The other roads follow the platform's closely; their last events may
  // still be on the way.
  agent_road_rig::eventually(
      [&] {
        return everyoneTwice(outcomes(eventsByPerson(hookedEvents(hook)))) &&
               everyoneTwice(
                   outcomes(eventsByPerson(mqttEvents(mqttMessagesOf(subscriber.lines())))));
      },
      agent::testing::kProgramPatience);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();

  const std::vector<json> platformEvents = documentsOf(platform.events());
  const auto persons = eventsByPerson(platformEvents);
  ASSERT_TRUE(done) << testing::PrintToString(outcomes(persons)) << "\n" << scene.log();

  // One event per person, naming the database person it matched.
  std::set<std::string> ids;
  for (const auto& [person, events] : persons) {
    SCOPED_TRACE(person);
    ASSERT_EQ(events.size(), 1u) << events.size() << " events";
    const json& event = events[0];
    ids.insert(event.value("id", ""));
    EXPECT_TRUE(pictureDecodes(FakePlatform::pictureBytes(event, "image"))) << "the face cut";
    EXPECT_EQ(event.value("source", ""), "cam1");
    const std::string profile = outcomeOf(events);
    if (profile.empty()) continue;
    EXPECT_EQ(event.at("object").value("id", ""),
              profile == kAstronaut.profile ? kAstronaut.person : kHopper.person);
  }
  for (const FakePlatform::Post& post : platform.posts()) {
    EXPECT_EQ(post.token, kToken) << post.path;
    EXPECT_EQ(post.answer, 200);
  }
  for (const auto& request : platform.requests()) {
    EXPECT_NE(std::find(request.headerLines.begin(), request.headerLines.end(),
                        std::string("Token: ") + kToken),
              request.headerLines.end());
  }

  // The same events at the webhook, as JSON with a Base64 JPEG face.
  std::set<std::string> hooked;
  for (const json& event : hookedEvents(hook)) {
    ASSERT_TRUE(event.is_object());
    if (!ids.count(event.value("id", ""))) continue;
    hooked.insert(event.value("id", ""));
    const std::string text = event.value("image", "");
    const std::string bytes = http::request::CurlRequest::fromBase64(text.data(), text.size());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    EXPECT_TRUE(pictureDecodes(bytes));
  }
  EXPECT_EQ(hooked, ids);

  // And on the broker, each before its person's end.
  const std::vector<Message> messages = mqttMessagesOf(subscriber.lines());
  std::set<std::string> published;
  std::map<std::string, std::size_t> eventAt, endAt;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& doc = messages[i].payload;
    if (!doc.is_object()) continue;
    if (ids.count(doc.value("id", ""))) {
      published.insert(doc.value("id", ""));
      for (const json& parent : doc.value("parents", json::array()))
        if (parent.value("type", "") == "human") eventAt[parent.value("id", "")] = i;
    }
    if (messages[i].topic == "lantrix" && doc.contains("processes")) {
      for (const json& process : doc.at("processes")) {
        if (process.value("finalized", false) && !endAt.count(process.value("id", "")))
          endAt[process.value("id", "")] = i;
      }
    }
  }
  EXPECT_EQ(published, ids);
  for (const auto& [person, at] : eventAt) {
    SCOPED_TRACE(person);
    const auto end = endAt.find(person);
    if (end == endAt.end()) continue;  // still in view at the stop
    EXPECT_LT(at, end->second) << "the person ended before its event";
  }

  const std::string log = scene.log();
  for (const char* line : {"[fatal]", "[error]"}) {
    const std::size_t at = log.find(line);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 300);
  }
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(agent.output().find(kToken), std::string::npos);
}

// The persons of a list of events in the order of their first event, each
// with its outcome (outcomeOf).
std::vector<std::string> outcomesInOrder(const std::vector<json>& documents) {
  const auto persons = eventsByPerson(documents);
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const json& document : documents) {
    for (const json& parent : document.value("parents", json::array())) {
      const std::string id = parent.value("id", "");
      if (parent.value("type", "") != "human" || !persons.count(id) || !seen.insert(id).second)
        continue;
      order.push_back(outcomeOf(persons.at(id)));
    }
  }
  return order;
}

// Whether the synchronisation node has asked with `state`: it took every
// change before it.
bool acknowledged(const FakePlatform& platform, const std::string& state) {
  for (const auto& request : platform.requests()) {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("state", json()) == state) return true;
  }
  return false;
}

// The database follows the platform: once the astronaut's profile is
// deleted, her next appearance is not identified while Grace Hopper's still
// is; once her template comes back under another profile, she is
// identified as that one.
TEST(FaceRoadCli, IdentificationFollowsThePlatformsDeletionAndAddition) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const uint16_t port = scene.writeEnrolled(platform);
  // Her enrolment again, under another profile.
  json restored = scene.enrolled.at(0);
  restored["profileId"] = "p-astronaut-2";
  restored["template"]["id"] = "p-astronaut-2-t1";
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();

  // The outcomes of the persons whose first event came after the first
  // `skip` events.
  const auto outcomesAfter = [&](std::size_t skip) {
    std::vector<json> events = documentsOf(platform.events());
    events.erase(events.begin(), events.begin() + static_cast<long>(std::min(skip, events.size())));
    return outcomesInOrder(events);
  };
  const auto contains = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  ASSERT_TRUE(agent_road_rig::eventually(
      [&] { return contains(outcomesAfter(0), kAstronaut.profile); }, kRoadPatience))
      << testing::PrintToString(outcomesAfter(0)) << scene.log();

  json deleted = FakePlatform::deleteEvent(kAstronaut.profile);
  platform.feed("s1", {{"state", "s2"}, {"events", json::array({deleted})}});
  ASSERT_TRUE(agent_road_rig::eventually([&] { return acknowledged(platform, "s2"); },
                                         agent::testing::kProgramPatience));
  // Whoever was in view at the change may still carry the old answer.
  std::size_t before = platform.events().size() + 1;
  // In the clip's order: the astronaut unknown now, then Grace Hopper.
  const auto unknownThenHopper = [](const std::vector<std::string>& list) {
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i] == kHopper.profile && list[i - 1].empty()) return true;
    return false;
  };
  ASSERT_TRUE(agent_road_rig::eventually([&] { return unknownThenHopper(outcomesAfter(before)); },
                                         kRoadPatience))
      << testing::PrintToString(outcomesAfter(before));
  EXPECT_FALSE(contains(outcomesAfter(before), kAstronaut.profile));

  platform.feed("s2", {{"state", "s3"}, {"events", json::array({restored})}});
  ASSERT_TRUE(agent_road_rig::eventually([&] { return acknowledged(platform, "s3"); },
                                         agent::testing::kProgramPatience));
  before = platform.events().size() + 1;
  EXPECT_TRUE(agent_road_rig::eventually(
      [&] { return contains(outcomesAfter(before), "p-astronaut-2"); }, kRoadPatience))
      << testing::PrintToString(outcomesAfter(before));
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_FALSE(contains(outcomesAfter(before), kAstronaut.profile));
}

// A person moved to other groups is identified with them from the next
// batch on, without a restart: the platform's UPDATE carries only her
// profile and groups.
TEST(FaceRoadCli, AnUpdateOfGroupsReachesTheNextIdentification) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  scene.options.webhookDelivery = false;
  scene.options.mqttDelivery = false;
  const uint16_t port = scene.write();
  json astronaut = scene.addEvent(kAstronaut);
  astronaut["profileGroups"] = json::array({"staff"});
  platform.feed("", {{"state", "s1"},
                     {"events", json::array({astronaut, scene.addEvent(kHopper)})}});
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();

  // The groups of her identifications among the events after the first
  // `skip`, in order, each as its JSON text.
  const auto groupsAfter = [&](std::size_t skip) {
    std::vector<json> events = documentsOf(platform.events());
    events.erase(events.begin(), events.begin() + static_cast<long>(std::min(skip, events.size())));
    std::vector<std::string> groups;
    for (const json& event : events) {
      if (event.value("type", "") != kIdentified) continue;
      const json& data = event.value("identification_data", json::array());
      if (data.empty() || data.at(0).value("profile_id", "") != kAstronaut.profile) continue;
      groups.push_back(data.at(0).value("group_ids", json()).dump());
    }
    return groups;
  };
  const auto named = [](const std::vector<std::string>& groups, const std::string& group) {
    return std::any_of(groups.begin(), groups.end(), [&](const std::string& text) {
      return text.find('"' + group + '"') != std::string::npos;
    });
  };
  ASSERT_TRUE(agent_road_rig::eventually([&] { return named(groupsAfter(0), "staff"); },
                                         kRoadPatience))
      << testing::PrintToString(groupsAfter(0)) << scene.log();

  const json moved = {{"type", "UPDATE"},
                      {"profileId", kAstronaut.profile},
                      {"profileGroups", json::array({"visitors"})}};
  platform.feed("s1", {{"state", "s2"}, {"events", json::array({moved})}});
  ASSERT_TRUE(agent_road_rig::eventually([&] { return acknowledged(platform, "s2"); },
                                         agent::testing::kProgramPatience));
  // Whoever was in view at the change may still carry the old answer.
  const std::size_t before = platform.events().size() + 1;
  EXPECT_TRUE(agent_road_rig::eventually([&] { return named(groupsAfter(before), "visitors"); },
                                         kRoadPatience))
      << testing::PrintToString(groupsAfter(before));
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_FALSE(named(groupsAfter(before), "staff")) << testing::PrintToString(groupsAfter(before));
}

// Whether the newest activity lists a person still in view.
bool personInView(const FakePlatform& platform) {
  const std::vector<FakePlatform::Post> posts = platform.posts();
  for (auto post = posts.rbegin(); post != posts.rend(); ++post) {
    if (post->path != FakePlatform::kActivityPath) continue;
    for (const json& process : post->document.value("processes", json::array())) {
      if (process.contains("object") && process.at("object").value("class", "") == "human" &&
          !process.value("finalized", true))
        return true;
    }
    return false;
  }
  return false;
}

// SIGINT while a face is in view ends the program with 0 and nothing
// logged as an error, the video worker released before the recognition
// service is dropped; a second start on the same workspace asks the
// platform from the state it stored, and while the platform holds its
// answer, its first person, the astronaut, is identified at once from the
// stored database. The platform sends her without "profileGroups".
TEST(FaceRoadCli, SigintWithAFaceInViewThenARestartOnTheStoredDatabase) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const uint16_t port = scene.writeEnrolled(platform);
  scene.enrolled.at(0).erase("profileGroups");
  platform.feed("", {{"state", "s1"}, {"events", scene.enrolled}});
  {
    LantrixProcess agent(scene.dir(), scene.ws());
    ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
    ASSERT_TRUE(agent_road_rig::eventually(
        [&] {
          const auto counted = outcomes(eventsByPerson(documentsOf(platform.events())));
          return counted.count(kAstronaut.profile) && counted.count(kHopper.profile) &&
                 personInView(platform);
        },
        kRoadPatience))
        << scene.log();
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
  }
  std::string log = scene.log();
  // The video worker goes first: it was made from the recognition service.
  const std::size_t released = log.find("*VideoworkerCallbacksHandler* video worker of '");
  const std::size_t dropped = log.find("*RuzodeServiceHandler* service dropped");
  EXPECT_NE(released, std::string::npos);
  EXPECT_NE(dropped, std::string::npos);
  EXPECT_LT(released, dropped);
  for (const char* line : {"[fatal]", "[error]"}) {
    const std::size_t at = log.find(line);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 300);
  }

  const std::size_t asked = platform.requests().size();
  const std::size_t before = platform.events().size();
  platform.hold();
  LantrixProcess again(scene.dir(), scene.ws());
  ASSERT_TRUE(again.serves(port, "zazad_system")) << again.output();
  const auto secondRun = [&] {
    std::vector<json> events = documentsOf(platform.events());
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    return outcomesInOrder(events);
  };
  EXPECT_TRUE(agent_road_rig::eventually([&] { return !secondRun().empty(); }, kRoadPatience));
  again.interrupt();
  EXPECT_EQ(again.wait(), 0) << again.output();
  ASSERT_FALSE(secondRun().empty()) << scene.log();
  EXPECT_EQ(secondRun().front(), kAstronaut.profile) << testing::PrintToString(secondRun());

  const auto requests = platform.requests();
  ASSERT_GT(requests.size(), asked);
  EXPECT_EQ(json::parse(requests[asked].body).value("state", json()), "s1");
}

// The status code GET /status shows for the camera `uuid`; -1 for none.
int cameraCode(uint16_t port, const std::string& uuid) {
  const agent::testing::CurlAnswer answer = agent::testing::curlRequest(port, "GET", "/status");
  const json document = json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !document.is_object()) return -1;
  const json sources = document.value("status", json::object()).value("stream_sources", json());
  for (const json& source : sources.is_array() ? sources : json::array()) {
    const json color = source.value("ColorSource", json::object());
    if (color.value("uuid", "") == uuid) return color.at("status").value("code", -1);
  }
  return -1;
}

// The clip damaged in place while a face is in view (its video data
// overwritten with zeros; the file still opens): the camera tries it again
// once a second, /status shows it failing, the person in view ends, and
// standard error does not fill with the decoder's complaints. Restored, the
// camera delivers again and people come again.
TEST(FaceRoadCli, AClipDamagedWhileItPlaysFailsUntilItIsRestored) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const uint16_t port = scene.writeEnrolled(platform);
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
  ASSERT_TRUE(agent_road_rig::eventually([&] { return personInView(platform); }, kRoadPatience))
      << scene.log();
  const std::string camera = face_road_rig::cameraId(1);
  const std::string opening = "Opening " + scene.clip() + " : 1\n";
  const auto opens = [&] {
    const std::string out = agent.out();
    std::size_t n = 0;
    for (std::size_t at = out.find(opening); at != std::string::npos;
         at = out.find(opening, at + 1))
      ++n;
    return n;
  };

  const std::string original = camera_testing::damageVideoData(scene.clip());
  const Clock::time_point damaged = Clock::now();
  ASSERT_TRUE(agent_road_rig::eventually([&] { return cameraCode(port, camera) == 1; },
                                         agent::testing::kProgramPatience))
      << agent.output();
  const Clock::time_point failing = Clock::now();
  const std::size_t opensBefore = opens();
  const std::size_t errorBytes = agent.err().size();
  ASSERT_TRUE(agent_road_rig::eventually([&] { return opens() >= opensBefore + 3; },
                                         agent::testing::kProgramPatience));
  const Clock::time_point threeOpens = Clock::now();
  EXPECT_GE(threeOpens - failing, milliseconds(1900)) << "opens without a pause between them";
  ASSERT_TRUE(agent_road_rig::eventually([&] { return !personInView(platform); }, kRoadPatience))
      << "the person in view stays open\n" << scene.log();
  const Clock::time_point ended = Clock::now();
  EXPECT_EQ(cameraCode(port, camera), 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - failing).count();
  const std::size_t grown = agent.err().size() - errorBytes;
  const std::size_t opensWhileFailing = opens() - opensBefore;
  EXPECT_LT(static_cast<double>(opensWhileFailing), seconds + 2);
  EXPECT_LT(grown, 20000u) << agent.err().substr(errorBytes, 2000);
  std::printf("failing after %lld ms, person ended after %lld ms; %zu opens and %zu bytes on "
              "standard error in %.1f s\n",
              static_cast<long long>(duration_cast<milliseconds>(failing - damaged).count()),
              static_cast<long long>(duration_cast<milliseconds>(ended - damaged).count()),
              opensWhileFailing, grown, seconds);

  const std::size_t events = platform.events().size();
  camera_testing::restoreFile(scene.clip(), original);
  EXPECT_TRUE(agent_road_rig::eventually([&] { return cameraCode(port, camera) == 2; },
                                         agent::testing::kProgramPatience));
  EXPECT_TRUE(agent_road_rig::eventually([&] { return platform.events().size() > events; },
                                         kRoadPatience))
      << "nobody came after the restore\n" << scene.log();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

// The workspace's own copy of the engine root's model file `relative` (as
// "share/fitters/mesh.model"), so that a test can damage it: each linked
// folder on its way becomes a folder of links to what it held, the file a
// copy. Only the workspace's own links are replaced. Returns the copy.
fs::path ownModelFile(const fs::path& workspace, const fs::path& relative) {
  fs::path folder = workspace;
  for (const fs::path& step : relative.parent_path()) {
    const fs::path linked = folder / step;
    folder = linked;
    if (!fs::is_symlink(linked)) continue;
    const fs::path target = fs::canonical(linked);
    fs::remove(linked);
    fs::create_directory(linked);
    for (const fs::directory_entry& entry : fs::directory_iterator(target))
      fs::create_symlink(entry.path(), linked / entry.path().filename());
  }
  const fs::path file = folder / relative.filename();
  if (fs::is_symlink(file)) {
    const fs::path original = fs::canonical(file);
    fs::remove(file);
    fs::copy_file(original, file);
  }
  return file;
}

// GET /status's "last_error" and the faces in view of stream `uuid` (-1
// when the stream has no figures).
std::pair<std::string, int64_t> faceRoadStatus(uint16_t port, const std::string& uuid) {
  const agent::testing::CurlAnswer answer = agent::testing::curlRequest(port, "GET", "/status");
  const json document = json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !document.is_object()) return {"?", -1};
  const json status = document.value("status", json::object());
  const json faces = status.value("face_recognition", json::object()).value(uuid, json::object());
  return {status.value("last_error", "?"), faces.value("faces_in_view", int64_t{-1})};
}

// The face mesh model cut in half while the road runs, and the video
// worker set up again (its node's settings saved): /status names the
// failure and shows no face in view while the road has no worker; the file
// restored, the road tries again by itself and identifies people again,
// with no settings change.
TEST(FaceRoadCli, AFaceModelDamagedWhileTheRoadRunsIsShownUntilItIsRestored) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const uint16_t port = scene.writeEnrolled(platform);
  const fs::path mesh = ownModelFile(scene.ws(), "share/fitters/mesh.model");
  ASSERT_FALSE(fs::is_symlink(mesh));
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
  ASSERT_TRUE(agent_road_rig::eventually([&] { return personInView(platform); }, kRoadPatience))
      << scene.log();
  const std::string camera = face_road_rig::cameraId(1);

  const std::string whole = readFile(mesh);
  {
    std::ofstream cut(mesh, std::ios::binary | std::ios::trunc);
    cut.write(whole.data(), static_cast<std::streamsize>(whole.size() / 2));
  }
  json pipeline = json::parse(readFile(scene.ws() / "config" / "zazad_system.json"));
  for (json& node : pipeline.at("pipelines")) {
    if (node.value("internal_name", "") == "VideoworkerCallbacksHandler")
      node["local_gallery_capacity"] = 999;
  }
  const json post = {{"ConfigFiles", {{"zazad_system", pipeline}}}};
  ASSERT_EQ(agent::testing::curlRequest(port, "POST", "/config", post.dump()).status, 200);
  const auto failing = [&] {
    const auto [error, inView] = faceRoadStatus(port, camera);
    return error.find("has no video worker: ") != std::string::npos && inView == 0;
  };
  ASSERT_TRUE(agent_road_rig::eventually(failing, agent::testing::kProgramPatience))
      << faceRoadStatus(port, camera).first << "\n" << scene.log();
  EXPECT_NE(faceRoadStatus(port, camera).first.find("Face road of node '" + camera + ".worker'"),
            std::string::npos);

  const std::size_t events = platform.events().size();
  {
    std::ofstream restored(mesh, std::ios::binary | std::ios::trunc);
    restored << whole;
  }
  EXPECT_TRUE(agent_road_rig::eventually(
      [&] { return faceRoadStatus(port, camera).first.empty(); }, kRoadPatience))
      << faceRoadStatus(port, camera).first;
  EXPECT_TRUE(agent_road_rig::eventually([&] { return platform.events().size() > events; },
                                         kRoadPatience))
      << "nobody came after the restore\n" << scene.log();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::string log = scene.log();
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[fatal]: *VideoworkerCallbacksHandler* Exception during setup: "), 1u) << log;
  EXPECT_EQ(count("*VideoworkerCallbacksHandler* recovered: the video worker of '" + camera +
                  ".worker' is set up after "),
            1u)
      << log;
}

// The face clip `clip` three times, joined into one MPEG-TS recording at
// `path` as a recorder writes after its camera's size changed: as it is,
// at 320 x 240, and at 1280 x 480 with the picture in the right half.
void makeResizedRecording(const std::string& clip, const std::string& path) {
  const char* filters[] = {"null", "scale=320:240", "pad=1280:480:640:0:color=gray"};
  std::ofstream joined(path, std::ios::binary);
  for (int part = 0; part < 3; ++part) {
    const std::string segment = path + std::to_string(part) + ".ts";
    const std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip, "-vf", filters[part],
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-g", "10", "-output_ts_offset",
        std::to_string(part * face_road_rig::kClipSeconds), segment};
    ASSERT_EQ(vud::testing::runProgram(argv), 0) << segment;
    joined << std::ifstream(segment, std::ios::binary).rdbuf();
  }
}

// A recording whose frame size changes part-way: the faces of its wide part
// are found where they are (in its right half), people are identified in
// every part, and nobody twice at one instant.
TEST(FaceRoadCli, ARecordingWhoseSizeChangesIsSeenAtEachPartsSize) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const std::string recording = (scene.dir() / "resized.ts").string();
  makeResizedRecording(scene.clip(), recording);
  scene.options.clips = {recording};
  const uint16_t port = scene.writeEnrolled(platform);
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();

  // (profile, left edge of the face as a fraction of the frame's width) of
  // each identification, in order.
  const auto identified = [&] {
    std::vector<std::pair<std::string, double>> found;
    for (const json& event : documentsOf(platform.events())) {
      if (event.value("type", "") != kIdentified) continue;
      const json box = event.value("image_bbox", json::array());
      found.emplace_back(outcomeOf({event}), box.empty() ? -1.0 : box.at(0).get<double>());
    }
    return found;
  };
  // Before the wide part: both people in the first part, and Grace Hopper
  // again in the small one, where the first part shows her (the
  // astronaut's face is too small there to be identified); then both in
  // the right half of the wide part (the face clip puts no face's left edge
  // beyond 45 %).
  const auto seenInEveryPart = [&] {
    std::map<std::string, int> before;
    std::set<std::string> wide;
    for (const auto& [profile, left] : identified()) {
      if (left > 0.6) {
        wide.insert(profile);
      } else if (wide.empty()) {
        ++before[profile];
      }
    }
    return before[kAstronaut.profile] >= 1 && before[kHopper.profile] >= 2 && wide.size() == 2;
  };
  const bool seen = agent_road_rig::eventually(seenInEveryPart, 3 * kRoadPatience);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  ASSERT_TRUE(seen) << scene.log();

  // One instant, one identification of a person.
  std::set<std::pair<std::string, std::string>> instants;
  for (const json& event : documentsOf(platform.events())) {
    if (event.value("type", "") != kIdentified) continue;
    const std::string date = event.value("date", "");
    EXPECT_FALSE(date.empty());
    EXPECT_TRUE(instants.emplace(outcomeOf({event}), date).second)
        << outcomeOf({event}) << " twice at " << date;
  }
  for (const auto& [profile, left] : identified()) {
    std::printf("identified %s, left edge at %.3f\n", profile.c_str(), left);
  }
}

// A stored database that no longer loads, with the platform: the store is
// purged and the platform sends everyone again, and the rebuilt database is
// one the matcher takes, so both people are identified. Once with Grace
// Hopper's template file cut short, once with the astronaut's folder gone
// while the saved map still names her (as a crash in a deletion used to
// leave it).
TEST(FaceRoadCli, ADatabaseThatNoLongerLoadsIsRebuiltByThePlatformAndIdentifies) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const uint16_t port = scene.writeEnrolled(platform);
  const fs::path state = scene.ws() / "database" / "database_state";
  {
    LantrixProcess agent(scene.dir(), scene.ws());
    ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
    ASSERT_TRUE(agent_road_rig::eventually(
        [&] { return readFile(state) == "s1"; },
        agent::testing::kProgramPatience))
        << scene.log();
    agent.interrupt();
    ASSERT_EQ(agent.wait(), 0) << agent.output();
  }
  struct Case {
    const char* why;
    const Enrolled& who;
    bool cutTemplate;  // else the folder goes
  };
  const Case kCases[] = {
      {"a template file cut short", kHopper, true},
      {"a folder gone while the map names it", kAstronaut, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const fs::path folder = face_road_rig::personFolderOf(scene.ws().string(), c.who.profile);
    ASSERT_FALSE(folder.empty());
    if (c.cutTemplate) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".template") continue;
        const std::string bytes = readFile(entry.path());
        std::ofstream(entry.path(), std::ios::binary | std::ios::trunc)
            << bytes.substr(0, bytes.size() / 2);
      }
    } else {
      fs::remove_all(folder);
    }
    fs::remove_all(scene.ws() / "log");
    const std::size_t before = platform.events().size();
    const auto identified = [&] {
      std::vector<json> events = documentsOf(platform.events());
      events.erase(events.begin(), events.begin() + static_cast<long>(before));
      const auto counted = outcomes(eventsByPerson(events));
      return counted.count(kAstronaut.profile) > 0 && counted.count(kHopper.profile) > 0;
    };
    LantrixProcess again(scene.dir(), scene.ws());
    ASSERT_TRUE(again.serves(port, "zazad_system")) << again.output();
    EXPECT_TRUE(agent_road_rig::eventually(identified, kRoadPatience)) << scene.log();
    again.interrupt();
    EXPECT_EQ(again.wait(), 0) << again.output();
    const std::string log = scene.log();
    EXPECT_NE(log.find("Initial set database failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Database rejected"), std::string::npos) << log;
    EXPECT_EQ(readFile(state), "s1");
  }
}

// With nobody in the platform's database every appearance is a stranger's:
// one non-identification per person. The local gallery knows each head
// again after its 14 s away: the webhook's process documents show the
// second appearance's person with the first one's face identifier.
TEST(FaceRoadCli, StrangersAreKnownAgainByTheLocalGallery) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  scene.options.platformDelivery = false;
  scene.options.mqttDelivery = false;
  HookReceiver hook({"/events", "/processes"});
  Context& subscribers = scene.options.staticSettings["webhooks"]["webhook_tracking_subscribers"];
  subscribers.push_back(Context{{"url", hook.url("/events")}, {"type", "event"}});
  subscribers.push_back(Context{{"url", hook.url("/processes")}, {"type", "processes"}});
  const uint16_t port = scene.write();
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();

  // Finished persons by their identifier: the ids of their processes.
  const auto finishedPersons = [&] {
    std::map<std::string, std::set<std::string>> persons;
    for (const auto& post : hook.posts("/processes")) {
      const json document = json::parse(post.body, nullptr, false);
      if (!document.is_object()) continue;
      for (const json& process : document.value("processes", json::array())) {
        if (!process.contains("object") || process.at("object").value("class", "") != "human" ||
            !process.value("finalized", false))
          continue;
        persons[process.at("object").value("id", "")].insert(process.value("id", ""));
      }
    }
    return persons;
  };
  const auto knownAgain = [&] {
    std::size_t heads = 0;
    for (const auto& [face, processes] : finishedPersons()) heads += processes.size() >= 2;
    return heads;
  };
  const bool known = agent_road_rig::eventually([&] { return knownAgain() >= 3; }, kRoadPatience);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_TRUE(known) << testing::PrintToString(finishedPersons()) << scene.log();

  const auto persons = eventsByPerson(hookedEvents(hook));
  EXPECT_GE(persons.size(), 6u);
  for (const auto& [person, events] : persons) {
    SCOPED_TRACE(person);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("type", ""), kNotIdentified);
  }
  EXPECT_TRUE(platform.posts().empty());
}

std::size_t filesIn(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The platform refuses from the astronaut's identification on: Grace
// Hopper's and the stranger's events are spooled; the program is killed
// with SIGKILL during the outage and started again with the platform back:
// every refused event is delivered, and each is taken exactly once.
TEST(FaceRoadCli, EventsOfAnOutageSurviveAHardKillAndAreTakenOnce) {
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  const uint16_t port = scene.writeEnrolled(platform);
  const auto eventIds = [&](int answer) {
    std::map<std::string, int> ids;
    for (const FakePlatform::Post& post : platform.events())
      if (post.answer == answer) ++ids[post.document.value("id", "")];
    return ids;
  };
  std::map<std::string, int> refused;
  {
    LantrixProcess agent(scene.dir(), scene.ws());
    ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
    ASSERT_TRUE(agent_road_rig::eventually(
        [&] {
          return outcomes(eventsByPerson(documentsOf(platform.events()))).count(kAstronaut.profile);
        },
        kRoadPatience))
        << scene.log();
    platform.answerPosts(503);
    // Grace Hopper's and the stranger's events at least, on disk.
    ASSERT_TRUE(agent_road_rig::eventually(
        [&] { return eventIds(503).size() >= 2 && filesIn(scene.ws() / "events_dump") >= 2; },
        kRoadPatience))
        << scene.log();
    platform.holdPosts();
    refused = eventIds(503);
    EXPECT_EQ(agent.killHard(), 128 + SIGKILL);
  }
  platform.answerPosts(200);
  LantrixProcess again(scene.dir(), scene.ws());
  ASSERT_TRUE(again.serves(port, "zazad_system")) << again.output();
  const auto delivered = [&] {
    const auto taken = eventIds(200);
    for (const auto& [id, tries] : refused)
      if (!taken.count(id)) return false;
    return true;
  };
  EXPECT_TRUE(agent_road_rig::eventually(delivered, agent::testing::kProgramPatience))
      << scene.log();
  again.interrupt();
  EXPECT_EQ(again.wait(), 0) << again.output();
  for (const auto& [id, times] : eventIds(200)) EXPECT_EQ(times, 1) << id;
}

}  // namespace face_road_cli_test

namespace face_road_cli_test {

// Milliseconds since 1970 of an event's "date" (ISO 8601 with its offset);
// -1 when it reads as none.
long long millisOf(const std::string& date) {
  int year, month, day, hour, minute, second, micros, offsetHours, offsetMinutes;
  char sign;
  if (std::sscanf(date.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &year, &month, &day, &hour, &minute,
                  &second, &micros, &sign, &offsetHours, &offsetMinutes) != 10)
    return -1;
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  const long long offset = (offsetHours * 60 + offsetMinutes) * 60 * (sign == '-' ? -1 : 1);
  return (static_cast<long long>(timegm(&broken)) - offset) * 1000 + micros / 1000;
}

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since 1970 of a log line's time ("2026-Dec-17 17:24:50.873303",
// the machine's local time); -1 when it reads as none.
long long logMillisOf(const std::string& line) {
  std::tm broken{};
  const char* rest = strptime(line.c_str(), "%Y-%b-%d %H:%M:%S", &broken);
  if (rest == nullptr || *rest != '.') return -1;
  broken.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&broken)) * 1000 + std::atoll(rest + 1) / 1000;
}

// When each camera began and ended its plays of the clip, in order, by its
// log lines: a play begins when the camera opens the file ("opened", then
// "stream ended, reopening") and ends at the file's end ("stream ended").
struct Plays {
  std::vector<long long> begun;
  std::vector<long long> ended;
};
std::map<std::string, Plays> playsOf(const std::string& log) {
  static const std::regex kLine(
      R"(\*CameraHandlerImpl@([^*]+)\* (opened|stream ended, reopening) )");
  std::map<std::string, Plays> plays;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CameraHandlerImpl@") == std::string::npos) continue;
    std::smatch match;
    if (!std::regex_search(line, match, kLine)) continue;
    Plays& camera = plays[match[1]];
    const long long at = logMillisOf(line);
    camera.begun.push_back(at);
    if (match[2] != "opened") camera.ended.push_back(at);
  }
  return plays;
}

// The outcomes of the people the unshifted clip shows at some time from
// `from` to `to` seconds (taken round the loop): an enrolled person's
// profile, "" for the stranger.
std::set<std::string> peopleShown(double from, double to) {
  const struct {
    face_road_rig::Segment shown;
    const char* outcome;
  } kPeople[] = {{face_road_rig::kAstronaut, kAstronaut.profile},
                 {face_road_rig::kHopper, kHopper.profile},
                 {face_road_rig::kStranger, ""}};
  const double length = face_road_rig::kClipSeconds;
  std::set<std::string> shown;
  for (double play = std::floor(from / length) * length; play <= to; play += length) {
    for (const auto& person : kPeople) {
      if (play + person.shown.begin <= to && play + person.shown.end > from)
        shown.insert(person.outcome);
    }
  }
  return shown;
}

// Four cameras play the clip shifted by 0, 4.5, 9 and 13.5 s, so the three
// people are in view on several cameras at once. Each camera's people are
// identified as on the one-camera road, each event names its own camera,
// and the one recogniser array serving them has 6 members (1.5 per camera).
// Only the faces shot after the platform's first exchange are judged: the
// enrolled people arrive with it.
//
// A camera starved of CPU drops frames and may let a face pass unseen, or
// see one twice when its track breaks; neither names anybody wrongly. So
// each event is judged against the people its camera could have shown at
// the event's time ("date", when the camera read the frame). A camera
// reads its clip at the clip's own rate, from its first read after the
// file opened to its last frame, due 17.9 s later, just before the end:
// the frame was shot no later than the date less the play's opening, and
// no earlier than the date less the time from the last frame's due time
// to the end line, less a second for a camera that read the frame late or
// a face's report that came with a later frame. Events of a play not ended
// yet are not judged.
TEST(FaceRoadCli, FourCamerasEachIdentifyTheirOwnPeople) {
  constexpr int kCameras = 4;
  constexpr double kShifts[kCameras] = {0, 4.5, 9, 13.5};
  FakePlatform platform(kToken);
  Scene scene(platform.host());
  scene.options.cameras = kCameras;

  scene.options.clips.clear();
  std::map<std::string, double> shiftOfCamera;
  for (int k = 1; k <= kCameras; ++k) {
    const double shift = kShifts[k - 1];
    const std::string clip =
        (scene.dir() / ("faces-" + std::to_string(static_cast<int>(shift * 10)) + ".mp4")).string();
    face_road_rig::makeClip(clip, shift);
    scene.options.clips.push_back(clip);
    shiftOfCamera[face_road_rig::cameraId(k)] = shift;
  }
  const uint16_t port = scene.writeEnrolled(platform);
  LantrixProcess agent(scene.dir(), scene.ws());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
  ASSERT_TRUE(agent_road_rig::eventually([&] { return !platform.requests().empty(); },
                                         agent::testing::kProgramPatience));
  // The answer and the share to the matcher follow the request at once; a
  // second covers them on a slow build.
  const long long judgedFrom = nowMillis() + 1000;

  // Each person shot since then in a play that has ended: its camera, its
  // outcome, the times of the unshifted clip it was shot between and the
  // people the clip shows then.
  struct Judged {
    std::string camera;
    std::string outcome;
    double from;
    double to;
    std::set<std::string> shown;
  };
  constexpr double kLastFrame = face_road_rig::kClipSeconds - 1.0 / face_road_rig::kClipFps;
  constexpr double kLate = 1.0;
  const auto judged = [&] {
    std::vector<Judged> found;
    const auto plays = playsOf(scene.log());
    const std::vector<json> documents = documentsOf(platform.events());
    const auto persons = eventsByPerson(documents);
    std::set<std::string> seen;
    for (const json& document : documents) {
      const long long date = millisOf(document.value("date", ""));
      if (date < judgedFrom) continue;
      const std::string camera = document.value("source", "");
      const auto play = plays.find(camera);
      if (play == plays.end() || !shiftOfCamera.count(camera)) continue;
      const std::vector<long long>& begun = play->second.begun;
      const std::vector<long long>& ended = play->second.ended;
      const auto begin = std::upper_bound(begun.begin(), begun.end(), date);
      const auto end = std::upper_bound(ended.begin(), ended.end(), date);
      if (begin == begun.begin() || end == ended.end()) continue;
      const double shift = shiftOfCamera.at(camera);
      const double from = static_cast<double>(date - *end) / 1000 + kLastFrame - kLate + shift;
      const double to = static_cast<double>(date - *std::prev(begin)) / 1000 + shift;
      for (const json& parent : document.value("parents", json::array())) {
        const std::string id = parent.value("id", "");
        if (parent.value("type", "") != "human" || !persons.count(id) || !seen.insert(id).second)
          continue;
        found.push_back({camera, outcomeOf(persons.at(id)), from, to, peopleShown(from, to)});
      }
    }
    return found;
  };
  const auto print = [](const std::vector<Judged>& persons) {
    std::ostringstream text;
    for (const Judged& person : persons) {
      text << person.camera << " '" << person.outcome << "' shot from " << person.from << " s to "
           << person.to << " s of the clip, showing " << testing::PrintToString(person.shown)
           << "\n";
    }
    return text.str();
  };
  // Every camera has identified somebody, and each of the three people has
  // come to their own outcome somewhere: all that a starved road is sure to
  // show, given time.
  const auto everyoneSomewhere = [&] {
    std::set<std::string> cameras;
    std::set<std::string> people;
    for (const Judged& person : judged()) {
      if (!person.shown.count(person.outcome)) continue;
      people.insert(person.outcome);
      if (!person.outcome.empty()) cameras.insert(person.camera);
    }
    return cameras.size() == static_cast<std::size_t>(kCameras) && people.size() == 3;
  };
  const bool everyone = agent_road_rig::eventually(everyoneSomewhere, kRoadPatience);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::string log = scene.log();
  const std::vector<Judged> persons = judged();
  ASSERT_TRUE(everyone) << print(persons) << "\n" << log;

  // Nobody named wrongly: each person as one in view at its time.
  for (const Judged& person : persons) {
    EXPECT_EQ(person.shown.count(person.outcome), 1u) << print({person});
  }
  // One event per person; each identification names the enrolled person of
  // its profile; a person's processes are on its event's camera.
  std::map<std::string, std::string> cameraOfPerson;
  for (const auto& [person, events] : eventsByPerson(documentsOf(platform.events()))) {
    SCOPED_TRACE(person);
    ASSERT_EQ(events.size(), 1u);
    cameraOfPerson[person] = events[0].value("source", "");
    const std::string profile = outcomeOf(events);
    if (profile.empty()) continue;
    EXPECT_EQ(events[0].at("object").value("id", ""),
              profile == kAstronaut.profile ? kAstronaut.person : kHopper.person);
  }
  std::size_t placed = 0;
  for (const FakePlatform::Post& post : platform.posts()) {
    if (post.path != FakePlatform::kActivityPath) continue;
    for (const json& process : post.document.value("processes", json::array())) {
      const auto camera = cameraOfPerson.find(process.value("id", ""));
      if (camera == cameraOfPerson.end()) continue;
      EXPECT_EQ(process.value("source", ""), camera->second) << process.dump();
      ++placed;
    }
  }
  EXPECT_GT(placed, 0u);

  // The face lines name their camera's stream: each camera identifies
  // somebody there and nobody but the enrolled two, and a track's identity
  // is told once per change.
  static const std::regex kIdentified(
      R"(faces: stream '([^']*)' track (\d+) identified as '[^']*' \(([^)]*)\))");
  std::map<std::string, std::set<std::string>> profilesOfStream;
  std::set<std::string> profiles;
  std::map<std::pair<std::string, std::string>, std::string> lastOfTrack;
  for (auto line = std::sregex_iterator(log.begin(), log.end(), kIdentified);
       line != std::sregex_iterator(); ++line) {
    const std::string stream = (*line)[1], track = (*line)[2], profile = (*line)[3];
    profilesOfStream[stream].insert(profile);
    profiles.insert(profile);
    std::string& last = lastOfTrack[{stream, track}];
    EXPECT_NE(last, profile) << "track " << track << " of '" << stream << "' told twice";
    last = profile;
  }
  EXPECT_EQ(profiles, (std::set<std::string>{kAstronaut.profile, kHopper.profile}));
  for (int k = 1; k <= kCameras; ++k) {
    EXPECT_FALSE(profilesOfStream[face_road_rig::cameraId(k)].empty())
        << face_road_rig::cameraId(k);
  }
  EXPECT_EQ(profilesOfStream.size(), static_cast<std::size_t>(kCameras));

  EXPECT_NE(log.find("recognizer array of 6 members for 4 cameras"), std::string::npos);
  for (const char* line : {"[fatal]", "[error]"}) {
    const std::size_t at = log.find(line);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 300);
  }
}

}  // namespace face_road_cli_test
