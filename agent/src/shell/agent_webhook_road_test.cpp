// The webhook road on the agent itself: the detection road of
// agent_road_rig, the object process handler on the region node's outputs
// and the "WebhookDataProjectionHandler" node on the handler's three
// outputs, all declared in the workspace's settings; the standing webhooks sender posts
// to two loopback receivers named in "static_configuration"/"webhooks", one
// for "event" and one for "processes" messages.
//
// The checks hold for any process handler: the tracked process is the one
// the crossing event names among its parents, found by its "id".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>

#include "agent_road_rig.h"
#include "database/curl_request.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/temp_dir.h"

namespace agent_webhook_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;

// The process handler's three outputs, as the projection node takes them.
constexpr const char* kHandlerUpdates = "handler.update";
constexpr const char* kHandlerLosses = "handler.lost";
constexpr const char* kHandlerEvents = "handler.events";

// ---- The process handler ------------------------------------------------------

// The process handler's entry, on the region node's outputs.
void withProcessHandler(Context& root) {
  Context handler{{"id", "objects"}, {"internal_name", "ObjectsProcessHandler"}};
  handler["class_name"] = "body";
  handler["gates"] = arrayOf({gate("in", "objects.tracks", "objects_tracking"),
                              gate("in", "objects.lost", "objects_lost"),
                              gate("out", kHandlerUpdates, "process_update"),
                              gate("out", kHandlerLosses, "process_lost"),
                              gate("out", kHandlerEvents, "event_post")});
  root["pipelines"].push_back(std::move(handler));
  root["relations"]["objects.tracks"] = arrayOf({Context(agent_road_rig::kTracks)});
  root["relations"]["objects.lost"] = arrayOf({Context(agent_road_rig::kLost)});
}

// ---- The receivers --------------------------------------------------------------

// Records every request to "/hook" and lets the test wait for what it has.
class Receiver {
 public:
  Receiver() {
    server.handle("/hook", [this](const HttpRequest& request) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
      }
      changed.notify_all();
      return HttpReply::text(200, "ok");
    });
  }

  // Waits until `done` holds for the requests so far, or `deadline` passes.
  bool waitUntil(const std::function<bool(const std::vector<HttpRequest>&)>& done,
                 std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return done(requests); });
  }
  std::vector<HttpRequest> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

  HttpTestServer server;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HttpRequest> requests;
};

// ---- The road -----------------------------------------------------------------

Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  // The process records take their boxes (and the events their pictures)
  // from the tracker's crops.
  for (Context& node : root["pipelines"])
    if (node.at("id").get<std::string>() == "tracker") node["make_crop"] = true;
  withProcessHandler(root);
  Context projection{{"id", "webhooks"}, {"internal_name", "WebhookDataProjectionHandler"}};
  projection["ongoings_interval_in_msec"] = 1000;
  projection["drop_delay_in_msec"] = 0;
  projection["events"] = Context{{"enable_activities", true}};
  projection["gates"] = arrayOf({gate("in", "webhooks.updates", "process_update"),
                                 gate("in", "webhooks.lost", "process_lost"),
                                 gate("in", "webhooks.events", "event_post")});
  root["pipelines"].push_back(std::move(projection));
  Context& relations = root["relations"];
  relations["webhooks.updates"] = arrayOf({Context(kHandlerUpdates)});
  relations["webhooks.lost"] = arrayOf({Context(kHandlerLosses)});
  relations["webhooks.events"] = arrayOf({Context(kHandlerEvents)});
  return root;
}

// Adds the two subscribers to the workspace's static configuration, and a
// third, hand-edited one with a numeric port that the agent refuses at
// start-up without silencing the other two.
void subscribe(const vud::testing::TempDir& workspace, const std::string& events,
               const std::string& processes) {
  const std::filesystem::path path = workspace.file("config/static_configuration.json");
  std::ifstream in(path);
  Context settings = JSONSerializer::deserialize(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  in.close();
  Context& webhooks = settings["webhooks"];
  webhooks["enable_webhook_image2jpg_conversion"] = false;
  webhooks["webhook_tracking_subscribers"] =
      arrayOf({Context{{"url", events}, {"type", "event"}},
               Context{{"url", processes}, {"type", "processes"}},
               Context{{"host", "127.0.0.1"}, {"port", 9}, {"type", "event"}}});
  std::ofstream(path) << JSONSerializer::serialize(settings, 2);
}

Context bodyOf(const HttpRequest& request) { return JSONSerializer::deserialize(request.body); }

// The ids the first "crossing" event names among its parents.
std::set<std::string> crossingParents(const std::vector<HttpRequest>& requests) {
  std::set<std::string> ids;
  for (const HttpRequest& request : requests) {
    const Context event = bodyOf(request);
    if (event.get<std::string>("type", "") != "crossing") continue;
    for (const Context& parent : event.at("parents")) ids.insert(parent.at("id").get<std::string>());
    if (!ids.empty()) break;
  }
  return ids;
}

bool hasEventOfType(const std::vector<HttpRequest>& requests, const std::string& type) {
  for (const HttpRequest& request : requests)
    if (bodyOf(request).get<std::string>("type", "") == type) return true;
  return false;
}

// The document among a post's "processes" whose "id" is one of `ids`, or null.
const Context* listed(const Context& post, const std::set<std::string>& ids) {
  const Context* documents = post.findMember("processes");
  if (documents == nullptr || !documents->isArray()) return nullptr;
  for (const Context& document : *documents)
    if (ids.count(document.get<std::string>("id", "")) != 0) return &document;
  return nullptr;
}

// The index of the first post that reports the process ended, or -1.
long lossAt(const std::vector<HttpRequest>& requests, const std::set<std::string>& ids) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Context post = bodyOf(requests[i]);
    const Context* document = listed(post, ids);
    if (document != nullptr && document->get<bool>("finalized", false)) return static_cast<long>(i);
  }
  return -1;
}

TEST(AgentWebhookRoadTest, EventsAndProcessesReachTheirSubscribersFromTheRunningAgent) {
  Receiver events, processes;
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip));
  subscribe(workspace, events.server.url("/hook"), processes.server.url("/hook"));

  agent_road_rig::InProcessAgent agent(workspace.path());

  // Until both kinds of region event have come and the crosser's loss has
  // been posted. (Nothing crossing, say a model that did not load, would
  // otherwise leave the test waiting for good.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::set<std::string> crosser;
  const bool eventsCame = events.waitUntil(
      [&](const std::vector<HttpRequest>& received) {
        crosser = crossingParents(received);
        return !crosser.empty() && hasEventOfType(received, "roi");
      },
      deadline);
  const bool lossCame = eventsCame && processes.waitUntil(
                                          [&](const std::vector<HttpRequest>& received) {
                                            return lossAt(received, crosser) >= 0;
                                          },
                                          deadline);
  EXPECT_EQ(agent.stop(), 0);
  const std::string log = agent_road_rig::readTree(workspace.file("log"));
  EXPECT_NE(log.find("webhook subscriber 2 refused, the others run: static_configuration/webhooks/"
                     "webhook_tracking_subscribers/2/port: expected a text, got 9"),
            std::string::npos);
  EXPECT_EQ(log.find("webhook settings refused"), std::string::npos);
  ASSERT_TRUE(eventsCame) << events.received().size() << " event posts";
  ASSERT_TRUE(lossCame) << processes.received().size() << " process posts";

  const std::vector<HttpRequest> eventPosts = events.received();
  const std::vector<HttpRequest> processPosts = processes.received();
  for (const auto* posts : {&eventPosts, &processPosts}) {
    for (const HttpRequest& request : *posts) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.header("Content-Type"), "application/json") << request.target;
    }
  }

  // Every event: a region event whose picture is a JPEG of at least 16 x 16.
  std::set<std::string> eventTypes;
  for (const HttpRequest& request : eventPosts) {
    const Context event = bodyOf(request);
    const std::string type = event.at("type").get<std::string>();
    eventTypes.insert(type);
    SCOPED_TRACE(type);
    EXPECT_EQ(event.findMember("processes"), nullptr) << "a snapshot at the event subscriber";
    const std::string text = event.at("image").get<std::string>();
    const std::string bytes = http::request::CurlRequest::fromBase64(text.data(), text.size());
    ASSERT_FALSE(bytes.empty()) << "not Base64: " << text.substr(0, 40);
    const cv::Mat picture = cv::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())),
        cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty()) << "not a JPEG picture";
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    EXPECT_GE(picture.cols, 16);
    EXPECT_GE(picture.rows, 16);
  }
  EXPECT_EQ(eventTypes, (std::set<std::string>{"crossing", "roi"}));

  // Process posts: {"processes": [...]} only; the crosser listed by
  // snapshots while it went on and last by a post of its final document. (A
  // snapshot may be written just after the handler ended the process, so
  // the first finished document need not be the loss's own post.)
  long first = -1, last = -1;
  for (std::size_t i = 0; i < processPosts.size(); ++i) {
    const Context post = bodyOf(processPosts[i]);
    ASSERT_TRUE(post.isObject()) << processPosts[i].body.substr(0, 200);
    EXPECT_EQ(post.size(), 1u) << processPosts[i].body.substr(0, 200);
    EXPECT_TRUE(post.at("processes").isArray());
    if (listed(post, crosser) == nullptr) continue;
    if (first < 0) first = static_cast<long>(i);
    last = static_cast<long>(i);
  }
  ASSERT_GE(last, 0);
  EXPECT_LT(first, last) << "no snapshot listed the process before its loss";
  const Context final = bodyOf(processPosts[static_cast<std::size_t>(last)]);
  const Context* document = listed(final, crosser);
  ASSERT_NE(document, nullptr);
  EXPECT_TRUE(document->get<bool>("finalized", false));
  EXPECT_EQ(document->at("time_interval").size(), 2u);
  EXPECT_NE(document->findMember("object"), nullptr);
}

}  // namespace agent_webhook_road_test
