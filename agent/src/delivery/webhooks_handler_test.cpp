// The webhooks sender driven on the test's thread over a real queue, posting
// to loopback receivers.
#include "delivery/webhooks_handler.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/curl_request.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/edge/api_server.h"
#include "vud/testing/http_test_server.h"

namespace webhooks_handler_test {

using Context = vud::data::context::v2::Context;
using vud::data::JSONSerializer;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
namespace types = QueueBaseTypes::SystemTypes;

// Records the bodies posted to `path` ("/hook"), as it is sent.
class Receiver {
 public:
  explicit Receiver(const std::string& path = "/hook",
                    HttpTestServer::Loopback loopback = HttpTestServer::Loopback::kIpv4)
      : server(loopback) {
    server.handle(path, [this](const HttpRequest& r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.push_back(r.body);
      }
      changed.notify_all();
      return HttpReply::text(200, "ok");
    });
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return bodies.size() >= count; });
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return bodies;
  }

  HttpTestServer server;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;
};

Context subscriber(const std::string& url, const std::string& type = "") {
  Context s;
  s["url"] = url;
  if (!type.empty()) s["type"] = type;
  return s;
}

class Rig {
 public:
  Rig() : rig(Context()) {
    sender = std::make_shared<WebhooksHandler>(rig.queue, rig.logger, rig.paths);
  }
  WebhooksHandlerImpl& impl() { return sender->implementation(); }

  // A settings broadcast whose "webhooks" member is `webhooks` (none when
  // null), each newer than the last unless `at` is given.
  void apply(const Context* webhooks) { applyAt(webhooks, clock += std::chrono::seconds(1)); }
  void applyAt(const Context* webhooks, std::chrono::steady_clock::time_point at) {
    Context tree;
    tree["static_configuration"]["other"] = 1;
    if (webhooks != nullptr) tree["static_configuration"]["webhooks"] = *webhooks;
    auto global = std::make_shared<const Context>(tree);
    Queue::Task task(node_testing::settingsFetchPayload(global, at, global));
    task.type = types::SETTINGS_FETCH_EVENT;
    impl().handleSettingFetchEvent(task);
  }
  void post(const std::string& type, Context data) {
    Queue::Task task;
    task.type = types::POST_JSON_EVENT;
    task["type"] = type;
    task["data"] = std::move(data);
    impl().handlePostJsonEvent(task);
  }
  bool accepts() {
    Queue::Task task;
    task.type = types::POST_JSON_EVENT;
    return impl().inbox.getFilterResult(task);
  }

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  std::shared_ptr<WebhooksHandler> sender;
};

Context webhooks(std::vector<Context> subscribers, bool conversion = false) {
  Context w;
  w["enable_webhook_image2jpg_conversion"] = conversion;
  Context list;
  list.reserve(subscribers.size());
  for (Context& s : subscribers) list.push_back(s);
  w["webhook_tracking_subscribers"] = list;
  return w;
}

TEST(WebhooksHandler, AddressForms) {
  struct Case {
    Context subscriber;
    std::string address;
  };
  const Case cases[] = {
      {Context{{"host", "h"}, {"is_secure", true}}, "https://h:80/"},
      {Context{{"host", "h"}, {"is_secure", true}, {"port", ""}}, "https://h:443/"},
      {Context{{"host", "h"}, {"port", ""}}, "http://h:80/"},
      {Context{{"host", "h"}, {"port", "8080"}, {"path", "in"}}, "http://h:8080/in"},
      {Context{{"host", "::1"}, {"port", "8080"}, {"path", "/Ereignisse Süd"}},
       "http://[::1]:8080/Ereignisse%20S%C3%BCd"},
      {Context{{"host", "[::1]"}, {"port", "1"}, {"path", "/a%20b?k=v w"}},
       "http://[::1]:1/a%20b?k=v%20w"},
      {Context{{"port", "8080"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(WebhooksHandlerImpl::composeAddress(c.subscriber), c.address);
  }
}

// The address form as users write it: a path with a space and UTF-8, an
// IPv6 host without brackets.
TEST(WebhooksHandler, AddressFormsAreDeliveredTo) {
  Receiver spaced("/Ereignisse%20S%C3%BCd");
  std::unique_ptr<Receiver> ipv6;
  try {
    ipv6 = std::make_unique<Receiver>("/hook", HttpTestServer::Loopback::kIpv6);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Rig r;
  const Context w = webhooks(
      {Context{{"host", "127.0.0.1"}, {"port", std::to_string(spaced.server.port())},
               {"path", "/Ereignisse Süd"}},
       Context{{"host", "::1"}, {"port", std::to_string(ipv6->server.port())}, {"path", "/hook"}}});
  r.apply(&w);
  ASSERT_EQ(r.impl().senders.size(), 2u);
  r.post("processes", Context{{"n", 1}});
  EXPECT_TRUE(spaced.waitFor(1));
  EXPECT_TRUE(ipv6->waitFor(1));
}

// Each post that fails says so: a WARNING and the status's "last_error" at
// once, then at most once a report period; once the subscriber takes posts
// again, its failure is withdrawn from the status.
TEST(WebhooksHandler, AFailedPostIsCountedAndShown) {
  queue_testing::LogCapture log;
  HttpTestServer http;
  std::mutex mutex;
  std::condition_variable changed;
  size_t answered = 0;
  bool back = false;
  http.handle("/gone", [&](const HttpRequest&) {
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++answered;
      taken = back;
    }
    changed.notify_all();
    return taken ? HttpReply::text(200, "ok") : HttpReply::text(404, "no");
  });
  Rig r;
  const auto statuses =
      node_testing::addRecorder(r.rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
  const Context w = webhooks({subscriber(http.url("/gone"))});
  r.apply(&w);
  for (int i = 0; i < 3; ++i) r.post("processes", Context{{"n", i}});
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, queue_testing::kPatience, [&] { return answered >= 3; }));
  }
  const std::string line =
      "webhook subscriber " + http.url("/gone") + ": a post failed: answered HTTP 404 (1 in all)";
  ASSERT_TRUE(statuses->waitForCount(1));
  EXPECT_EQ(statuses->received()[0].get_as<std::string>("status_msg", ""),
            "Webhooks sender: " + line);
  // A post is counted after its answer went out.
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (r.impl().senders.at(0).server->failedCount() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.matching(line).size(), 1u);
  EXPECT_EQ(log.matching("posts failed").size(), 0u) << "the next come within the period";

  {
    std::lock_guard<std::mutex> lock(mutex);
    back = true;
  }
  r.post("processes", Context{{"n", 3}});
  ASSERT_TRUE(statuses->waitForCount(2));
  EXPECT_EQ(statuses->received()[1].get_as<std::string>("status_msg_withdrawn", ""),
            "Webhooks sender: " + line);
  EXPECT_EQ(r.impl().senders.at(0).server->failedCount(), 3u);
}

TEST(WebhooksHandler, NoSubscribersRefusesAndNoMemberLeaves) {
  Rig r;
  EXPECT_FALSE(r.accepts());
  Context empty;
  empty["enable_webhook_image2jpg_conversion"] = false;
  r.apply(&empty);
  EXPECT_FALSE(r.accepts());
  EXPECT_FALSE(r.impl().dropRequested.load());
  r.apply(nullptr);
  EXPECT_TRUE(r.impl().dropRequested.load());
}

// On a real queue: a sender with a live transport, then settings without
// its member; the queue lets it go and destroys it.
TEST(WebhooksHandler, LeavesTheQueueAtSettingsWithoutItsMember) {
  queue_testing::LogCapture log;
  Receiver receiver;
  Rig r;
  r.rig.queue->addWorker(r.sender);
  const std::weak_ptr<WebhooksHandler> watch = r.sender;
  r.sender.reset();

  Context configured;
  configured["static_configuration"]["webhooks"] =
      webhooks({subscriber(receiver.server.url("/hook"))});
  r.rig.feed.publish(configured);
  Context without;
  without["static_configuration"]["other"] = 1;
  r.rig.feed.publish(without);
  ASSERT_TRUE(log.waitFor("*WebhooksHandler* ~WebhooksHandler end"));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(r.rig.errorTexts().empty());
}

TEST(WebhooksHandler, TypesDuplicatesAndImages) {
  Receiver events, processes;
  Rig r;
  const Context w = webhooks({subscriber(events.server.url("/hook"), "event"),
                              subscriber(processes.server.url("/hook")),
                              subscriber(processes.server.url("/hook"), "processes")});
  r.apply(&w);
  EXPECT_TRUE(r.accepts());
  cv::Mat image(16, 16, CV_8UC3, cv::Scalar(10, 200, 30));
  Context data;
  data["n"] = 1;
  data["image"] = image;
  r.post("event", data);
  r.post("processes", data);
  ASSERT_TRUE(events.waitFor(1));
  ASSERT_TRUE(processes.waitFor(2));
  const Context event = JSONSerializer::deserialize(events.received().at(0));
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", image, jpeg));
  EXPECT_EQ(event.at("image").get<std::string>(),
            http::request::CurlRequest::toBase64(jpeg.data(), jpeg.size()));
  for (const std::string& body : processes.received()) {
    EXPECT_EQ(JSONSerializer::deserialize(body).findMember("image"), nullptr) << body;
  }

  // With the conversion on, "processes" messages carry the text too.
  const Context converting = webhooks({subscriber(processes.server.url("/hook"))}, true);
  r.apply(&converting);
  r.post("processes", data);
  ASSERT_TRUE(processes.waitFor(3));
  EXPECT_TRUE(
      JSONSerializer::deserialize(processes.received().at(2)).at("image").is<std::string>());
  EXPECT_EQ(events.received().size(), 1u);
}

// Pictures are encoded only for a message somebody takes: here a picture
// that cannot be a JPEG would otherwise fail the "event" message.
TEST(WebhooksHandler, MessagesNobodyTakesAreNotConverted) {
  Receiver processes;
  Rig r;
  const Context w = webhooks({subscriber(processes.server.url("/hook"))}, true);
  r.apply(&w);
  cv::Mat fiveChannels(8, 8, CV_8UC(5));
  std::fill(fiveChannels.data, fiveChannels.data + fiveChannels.total() * fiveChannels.elemSize(),
            uchar{1});
  Context data;
  data["image"] = fiveChannels;
  EXPECT_NO_THROW(r.post("event", data));
  EXPECT_ANY_THROW(r.post("processes", data)) << "a subscriber's message is converted";
}

// One member of the wrong kind anywhere in the list refuses the whole list,
// naming the member; the subscribers configured before stay and deliver.
TEST(WebhooksHandler, ABadMemberKeepsTheSubscribersThereWere) {
  struct Case {
    const char* member;
    Context value;
    const char* problem;
  };
  const Case kCases[] = {
      {"port", Context(8080), "webhook_tracking_subscribers/1/port: expected a text, got 8080"},
      {"type", Context(1), "webhook_tracking_subscribers/1/type: expected a text, got 1"},
      {"url", Context(5), "webhook_tracking_subscribers/1/url: expected a text, got 5"},
      {"host", Context(1.5), "webhook_tracking_subscribers/1/host: expected a text, got 1.5"},
      {"path", Context(7), "webhook_tracking_subscribers/1/path: expected a text, got 7"},
      {"ca_file", Context(false),
       "webhook_tracking_subscribers/1/ca_file: expected a text, got false"},
      {"is_secure", Context(std::string("yes")),
       "webhook_tracking_subscribers/1/is_secure: expected true or false, got \"yes\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.member);
    Receiver kept, other;
    Rig r;
    const Context good = webhooks({subscriber(kept.server.url("/hook"))});
    r.apply(&good);
    const auto before = r.impl().senders.at(0).server;

    Context bad{{"host", "127.0.0.1"}, {"port", "1"}};
    bad[c.member] = c.value;
    const Context w = webhooks(
        {subscriber(other.server.url("/hook")), bad, subscriber(other.server.url("/hook"))}, true);
    try {
      r.apply(&w);
      ADD_FAILURE() << "refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("webhook settings refused, the subscribers stay as they were: "
                            "static_configuration/webhooks/") +
                    c.problem);
    }
    ASSERT_EQ(r.impl().senders.size(), 1u);
    EXPECT_EQ(r.impl().senders.at(0).server, before);
    EXPECT_FALSE(r.impl().imageConversion) << "nothing of the refused settings applies";
    r.post("processes", Context{{"n", 1}});
    EXPECT_TRUE(kept.waitFor(1));
    EXPECT_TRUE(other.received().empty());
  }
}

// The stored settings at start-up: nothing ran before, so nothing is kept.
// The subscribers that fit run; each refused member is an error naming it,
// and the handler goes on. A later list with the same member is refused
// whole, as a POST of it is.
TEST(WebhooksHandler, AtStartUpTheSubscribersThatFitRunAndEachRefusedOneIsAnError) {
  struct Case {
    const char* why;
    Context bad;
    std::string problem;
  };
  const std::string list = "static_configuration/webhooks/webhook_tracking_subscribers/2";
  const Case kCases[] = {
      {"numeric port", Context{{"host", "127.0.0.1"}, {"port", 8080}},
       list + "/port: expected a text, got 8080"},
      {"numeric type", Context{{"url", "http://127.0.0.1:9/"}, {"type", 1}},
       list + "/type: expected a text, got 1"},
      {"not an object", Context(5), list + ": expected an object, got 5"},
      {"a raw space in the url", Context{{"url", "http://127.0.0.1:9/Ereignisse Süd"}},
       list + ": its url \"http://127.0.0.1:9/Ereignisse Süd\" is not a URL a post can go to: "
              "Bad path (a space is written %20)"},
      {"a port that is no number", Context{{"host", "127.0.0.1"}, {"port", "80a"}},
       list + ": its address \"http://127.0.0.1:80a/\" is not a URL a post can go to: Port "
              "number was not a decimal number between 0 and 65535"},
      {"a password stays masked", Context{{"url", "http://u:p-SECRET@127.0.0.1:9/a b"}},
       list + ": its url \"http://u:***@127.0.0.1:9/a b\" is not a URL a post can go to: "
              "Bad path (a space is written %20)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Receiver first, second;
    Rig r;
    const Context w =
        webhooks({subscriber(first.server.url("/hook")), subscriber(second.server.url("/hook")),
                  c.bad, subscriber(first.server.url("/hook"), "event")},
                 true);
    ASSERT_NO_THROW(r.apply(&w));
    ASSERT_EQ(r.impl().senders.size(), 3u);
    EXPECT_TRUE(r.impl().imageConversion);
    r.post("processes", Context{{"n", 1}});
    EXPECT_TRUE(first.waitFor(1));
    EXPECT_TRUE(second.waitFor(1));
    ASSERT_TRUE(r.rig.waitForErrors(1));
    EXPECT_EQ(r.rig.errorTexts().at(0),
              "webhook subscriber 2 refused, the others run: " + c.problem);

    // Later the same list is refused whole, and the running ones stay.
    const auto before = r.impl().senders.at(0).server;
    EXPECT_THROW(r.apply(&w), std::runtime_error);
    EXPECT_EQ(r.impl().senders.at(0).server, before);
  }

  // A flag of the wrong kind keeps its default; the subscribers run.
  Receiver receiver;
  Rig r;
  Context w = webhooks({subscriber(receiver.server.url("/hook"))});
  w["enable_webhook_image2jpg_conversion"] = std::string("yes");
  ASSERT_NO_THROW(r.apply(&w));
  EXPECT_FALSE(r.impl().imageConversion);
  ASSERT_EQ(r.impl().senders.size(), 1u);
}

TEST(WebhooksHandler, StaleSettingsChangeNothingAndSameListIsRebuilt) {
  Receiver receiver;
  Rig r;
  const Context w = webhooks({subscriber(receiver.server.url("/hook"))}, true);
  const auto at = r.clock + std::chrono::seconds(1);
  r.applyAt(&w, at);
  auto before = r.impl().senders.at(0).server;
  r.applyAt(&w, at);
  EXPECT_EQ(r.impl().senders.at(0).server, before) << "not newer: not rebuilt";
  Context noFlag = w;
  noFlag.erase("enable_webhook_image2jpg_conversion");
  r.clock = at;
  r.apply(&noFlag);
  EXPECT_NE(r.impl().senders.at(0).server, before) << "an unchanged list is still rebuilt";
  EXPECT_TRUE(r.impl().imageConversion) << "a missing flag keeps its value";
}

TEST(WebhooksHandler, WorkerReportsAFailedSettingsApplication) {
  Rig r;
  r.rig.queue->addWorker(r.sender);
  Context bad{{"host", "127.0.0.1"}, {"port", 8080}};
  const Context w = webhooks({bad});
  Context tree;
  tree["static_configuration"]["webhooks"] = w;
  auto global = std::make_shared<const Context>(tree);
  Queue::Task task(
      node_testing::settingsFetchPayload(global, r.clock += std::chrono::seconds(1), global));
  task.type = types::SETTINGS_FETCH_EVENT;
  r.sender->pushTask(std::move(task));
  ASSERT_TRUE(r.rig.waitForErrors(1));
  EXPECT_NE(r.rig.errorTexts().at(0).find(
                "static_configuration/webhooks/webhook_tracking_subscribers/0/port: expected a "
                "text, got 8080"),
            std::string::npos)
      << r.rig.errorTexts().at(0);
}

// A receiver that takes a post and never answers: its transport keeps the
// newest messages and says, once per report period, how many it dropped;
// new settings do not wait for it.
TEST(WebhooksHandler, AReceiverThatHangsCostsItsOldestMessagesVisibly) {
  queue_testing::LogCapture log;
  HttpTestServer hung;
  std::promise<void> arrived;
  hung.handle("/hook", [&arrived](const HttpRequest&) {
    arrived.set_value();
    return HttpReply::never();
  });
  Rig r;
  const auto statuses =
      node_testing::addRecorder(r.rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
  const Context w = webhooks({subscriber(hung.url("/hook"))});
  r.apply(&w);
  r.post("processes", Context{{"n", 0}});
  ASSERT_EQ(arrived.get_future().wait_for(queue_testing::kPatience), std::future_status::ready);
  for (int i = 1; i <= 40; ++i) r.post("processes", Context{{"n", i}});
  const std::string line = "webhook subscriber " + hung.url("/hook") +
                           " takes posts slower than they come: 1 message dropped, the oldest "
                           "first (1 in all; at most 32 wait)";
  EXPECT_EQ(log.matching(line).size(), 1u) << "the next drops come within the report period";
  EXPECT_EQ(r.impl().senders.at(0).server->droppedCount(), 8u);
  ASSERT_TRUE(statuses->waitForCount(1));
  EXPECT_EQ(statuses->received()[0].get_as<std::string>("status_msg", ""),
            "Webhooks sender: " + line);

  auto change = std::async(std::launch::async, [&r] {
    const Context none = webhooks({});
    r.apply(&none);
  });
  EXPECT_EQ(change.wait_for(queue_testing::kPatience), std::future_status::ready)
      << "the post in flight is abandoned";
  hung.stop();
}

}  // namespace webhooks_handler_test
