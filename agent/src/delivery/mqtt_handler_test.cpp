// The MQTT sender over a real queue, publishing to a real mosquitto on
// loopback that mosquitto_sub follows; settings applied on the test's
// thread, messages pushed as the queue pushes them, the link on its own
// thread. Far and hung brokers are a relay that holds the bytes, or a port
// that takes connections and never answers.
#include "delivery/mqtt_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "agent_road_rig.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/testing/context_text.h"
#include "vud/testing/delay_relay.h"
#include "vud/testing/loopback.h"
#include "vud/testing/mqtt_test_broker.h"
#include "vud/testing/silent_name_server.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace mqtt_handler_test {

using Context = vud::data::context::v2::Context;
using agent_road_rig::eventually;
using vud::testing::DelayRelay;
using vud::testing::MqttTestBroker;
using vud::testing::MqttTestSubscriber;
namespace types = QueueBaseTypes::SystemTypes;

bool mqttToolsMissing() {
  return MqttTestBroker::program().empty() || MqttTestBroker::subscriberProgram().empty();
}

// Long enough that only what a test does ends a wait or a pause.
constexpr std::chrono::minutes kNever(10);

class Rig {
 public:
  explicit Rig(const MqttLink::Bounds& bounds = MqttLink::Bounds()) : rig(Context()) {
    statuses = node_testing::addRecorder(rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
    sender = std::make_shared<MqttHandler>(rig.queue, rig.logger, rig.paths, bounds);
  }
  MqttHandlerImpl& impl() { return sender->implementation(); }
  MqttLink::Counts counts() { return impl().link.counts(); }

  // A settings broadcast whose "mqtt_settings" member is `mqtt` (none when
  // null), each newer than the last unless `at` is given.
  void apply(const Context* mqtt) { applyAt(mqtt, clock += std::chrono::seconds(1)); }
  void apply(const Context& mqtt) { apply(&mqtt); }
  void applyAt(const Context* mqtt, std::chrono::steady_clock::time_point at) {
    Context tree;
    tree["static_configuration"]["other"] = 1;
    if (mqtt != nullptr) tree["static_configuration"]["mqtt_settings"] = *mqtt;
    auto global = std::make_shared<const Context>(tree);
    Queue::Task task(node_testing::settingsFetchPayload(global, at, global));
    task.type = types::SETTINGS_FETCH_EVENT;
    impl().handlerSettingsFetch(task);
  }
  // As the queue hands a message over.
  void post(Context data, const Context* topic) {
    Queue::Task task;
    task.type = types::POST_MQTT_JSON_EVENT;
    task["data"] = std::move(data);
    if (topic != nullptr) task["mqtt_topic"] = *topic;
    sender->pushTask(std::move(task));
  }
  void post(Context data, const std::string& topic) {
    const Context t(topic);
    post(std::move(data), &t);
  }
  bool accepts() {
    Queue::Task task;
    task.type = types::POST_MQTT_JSON_EVENT;
    return sender->getFilterResult(task);
  }
  std::vector<std::string> lines(int severity) const {
    std::vector<std::string> result;
    for (const auto& line : capture.lines()) {
      if (line.severity == severity && line.message.find("*MqttHandlerImpl*") != std::string::npos) {
        result.push_back(line.message);
      }
    }
    return result;
  }
  std::vector<std::string> errorLines() const { return lines(boost::log::trivial::error); }
  std::vector<std::string> statusTexts() const {
    std::vector<std::string> texts;
    for (const Queue::Task& task : statuses->received()) {
      texts.push_back(task.get_as<std::string>("status_msg", ""));
    }
    return texts;
  }

  queue_testing::LogCapture capture;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> statuses;
  std::shared_ptr<MqttHandler> sender;
};

Context mqttSettings(uint16_t port, const std::string& prefix = "lantrix", int qos = 0) {
  Context s;
  s["brocker_address"] = "127.0.0.1";
  s["mqtt_port"] = static_cast<int64_t>(port);
  s["default_mqtt_topic"] = prefix;
  s["qos"] = static_cast<int64_t>(qos);
  s["client_identifier"] = "lantrix-test";
  return s;
}

Context document(int n) { return vud::testing::tree(R"({"n": )" + std::to_string(n) + "}"); }

// How many connections the broker admitted under the tests' identifier.
std::size_t admitted(const MqttTestBroker& broker) {
  const std::string log = broker.log();
  std::size_t count = 0;
  for (std::size_t at = log.find(" as lantrix-test "); at != std::string::npos;
       at = log.find(" as lantrix-test ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(MqttHandler, SettingsAsRead) {
  Rig r;
  EXPECT_FALSE(r.accepts()) << "no client before the first settings";
  r.apply(nullptr);
  EXPECT_TRUE(r.accepts());
  const MqttLink::Broker& s = r.impl().broker;
  EXPECT_EQ(s.identifier, "default_mqtt_client");
  EXPECT_EQ(s.address, "localhost");
  EXPECT_EQ(s.port, 1883);
  EXPECT_EQ(s.topicPrefix, " ");
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.keepAlive, 300);

  r.apply(vud::testing::tree(R"({"mqtt_port": 1999, "keep_alive": 30, "qos": 1,
                                 "client_identifier": true, "brocker_address": "10.0.0.1"})"));
  EXPECT_EQ(s.port, 1999);
  EXPECT_EQ(s.keepAlive, 30);
  EXPECT_EQ(s.identifier, "true") << "a boolean read as text";
  r.apply(vud::testing::tree(R"({"qos": 2})"));
  EXPECT_EQ(s.keepAlive, 30) << "a missing keep-alive keeps the value in effect";
  EXPECT_EQ(s.port, 1883) << "a missing port is reset";
  EXPECT_EQ(s.address, "localhost");

  // Not newer: nothing changes, the link keeps its broker.
  const uint64_t brokers = r.counts().brokers;
  r.applyAt(nullptr, r.clock);
  EXPECT_EQ(r.counts().brokers, brokers);
  EXPECT_EQ(s.qos, 2);

  // A number the settings checks refuse (and warned about at start-up)
  // counts as missing.
  r.apply(vud::testing::tree(R"({"mqtt_port": 1777, "qos": "high", "keep_alive": -1})"));
  EXPECT_EQ(s.port, 1777);
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.keepAlive, 30);
  r.apply(vud::testing::tree(R"({"mqtt_port": 70000, "qos": 3})"));
  EXPECT_EQ(s.port, 1883);
  EXPECT_EQ(s.qos, 0);

  // A key of the wrong kind changes nothing at all.
  EXPECT_THROW(r.apply(vud::testing::tree(R"({"mqtt_port": 1555, "brocker_address": [1]})")),
               std::exception);
  EXPECT_EQ(s.port, 1883);
  EXPECT_EQ(r.counts().brokers, brokers + 2);

  // Removing the member falls back to the defaults, the sender stays.
  r.apply(nullptr);
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.keepAlive, 30);
  EXPECT_FALSE(r.impl().dropRequested.load());
  EXPECT_EQ(r.counts().brokers, brokers + 3);
}

TEST(MqttHandler, TopicsPayloadsAndOneConnection) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  MqttTestSubscriber subscriber(dir.path(), broker.port());
  Rig r;
  r.apply(mqttSettings(broker.port(), "lantrix"));

  r.post(document(1), "/crossing");
  r.post(document(2), nullptr);
  const Context notText(int64_t{5});
  r.post(document(3), &notText);
  r.post(vud::testing::tree(R"({"name": "Zoë", "list": [1, 2]})"), "/utf8");
  ASSERT_TRUE(subscriber.waitForLines(4));
  const std::vector<std::string> expected = {
      R"(lantrix/crossing {"n":1})",
      R"(lantrix {"n":2})",
      R"(lantrix {"n":3})",
      R"(lantrix/utf8 {"list":[1,2],"name":"Zoë"})",
  };
  EXPECT_EQ(subscriber.lines(), expected);
  EXPECT_TRUE(r.errorLines().empty());
  EXPECT_EQ(admitted(broker), 1u) << "one connection for every message";
  EXPECT_EQ(r.counts().connections, 1u);

  // The default prefix is one space; new settings make a new connection.
  Context spaced = mqttSettings(broker.port());
  spaced.erase("default_mqtt_topic");
  r.apply(spaced);
  r.post(document(4), "/x");
  ASSERT_TRUE(subscriber.waitForLines(5));
  EXPECT_EQ(subscriber.lines().back(), R"( /x {"n":4})");
  EXPECT_EQ(r.counts().connections, 2u);
}

TEST(MqttHandler, RunsOnItsWorkerFromTheQueue) {
  // The sender as the agent runs it: added to the queue, it asks for the
  // settings itself and takes messages from the queue once it has a client.
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  MqttTestSubscriber subscriber(dir.path(), broker.port());
  queue_testing::LogCapture capture;
  Context settings;
  settings["static_configuration"]["mqtt_settings"] = mqttSettings(broker.port(), "agent", 1);
  node_testing::PipelineRig rig(settings);
  rig.queue->addWorker(std::make_shared<MqttHandler>(rig.queue, rig.logger, rig.paths));
  ASSERT_TRUE(capture.waitFor("*MqttHandlerImpl* Broker 127.0.0.1:"));
  Queue::Task task;
  task.type = types::POST_MQTT_JSON_EVENT;
  task["data"] = document(7);
  task["mqtt_topic"] = "/queued";
  rig.queue->addTask(std::move(task), Queue::DispatchModes::SYNCHRONOUS);
  ASSERT_TRUE(subscriber.waitForLines(1));
  EXPECT_EQ(subscriber.lines(), std::vector<std::string>{R"(agent/queued {"n":7})"});
}

TEST(MqttHandler, EveryQosArrivesExactlyOnce) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  MqttTestSubscriber subscriber(dir.path(), broker.port());
  Rig r;
  for (int qos : {0, 1, 2}) {
    r.apply(mqttSettings(broker.port(), "q", qos));
    r.post(document(qos), "/" + std::to_string(qos));
    // The next settings would give a message still waiting its QoS.
    ASSERT_TRUE(eventually([&] { return r.counts().delivered == static_cast<uint64_t>(qos) + 1; }));
  }
  // A last message at QoS 2: once it is there, any duplicate before it is too.
  r.post(document(9), "/end");
  ASSERT_TRUE(subscriber.waitForLines(4));
  const std::vector<std::string> expected = {R"(q/0 {"n":0})", R"(q/1 {"n":1})",
                                             R"(q/2 {"n":2})", R"(q/end {"n":9})"};
  EXPECT_EQ(subscriber.lines(), expected);
  EXPECT_TRUE(r.errorLines().empty());
}

// A broker a round trip away: the messages that waited for the CONNACK go
// out together, a window of them unacknowledged at once, in order.
TEST(MqttHandler, AFarBrokerGetsAWindowOfMessagesAtOnce) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  MqttTestSubscriber subscriber(dir.path(), broker.port());
  DelayRelay relay(broker.port(), std::chrono::milliseconds(50));
  MqttLink::Bounds bounds;
  bounds.inFlight = 8;
  Rig r(bounds);
  // Nothing passes until every message waits.
  relay.hold();
  r.apply(mqttSettings(relay.port(), "far", 2));
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) r.post(document(i), "/m");
  relay.release();
  ASSERT_TRUE(subscriber.waitForLines(kMessages));
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("far/m {\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(subscriber.lines(), expected);
  ASSERT_TRUE(eventually([&] { return r.counts().delivered == kMessages; }));
  const MqttLink::Counts counts = r.counts();
  EXPECT_EQ(counts.peakInFlight, bounds.inFlight);
  EXPECT_EQ(counts.connections, 1u);
  EXPECT_EQ(relay.connectionsAccepted(), 1u);
  EXPECT_TRUE(r.errorLines().empty());
}

// A broker that takes the connection and never answers: the wait for its
// CONNACK is bounded, only the bounded line of messages waits, and each
// message holds its bytes, not the document it was made of.
TEST(MqttHandler, AHungBrokerHoldsOnlyTheBoundedLine) {
  vud::testing::SilentPort peer;
  MqttLink::Bounds bounds;
  bounds.maxMessages = 3;
  bounds.waitLimit = std::chrono::milliseconds(300);
  bounds.retryPause = kNever;
  bounds.reportPeriod = kNever;
  Rig r(bounds);
  r.apply(mqttSettings(peer.port()));
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
  for (int i = 0; i < 5; ++i) {
    Context data = document(i);
    data["frame"] = frame;
    r.post(std::move(data), "/frames");
    EXPECT_EQ(frame.u->refcount, 1) << "message " << i << " keeps the frame";
  }
  const MqttLink::Counts counts = r.counts();
  EXPECT_EQ(counts.waiting, 3u);
  EXPECT_EQ(counts.dropped, 2u);
  EXPECT_EQ(counts.waitingBytes, 3 * std::string(R"({"n":0})").size()) << "the frame is not sent";

  const std::string address = "127.0.0.1:" + std::to_string(peer.port());
  const std::string failure = "Connect failure to " + address +
                              ", no CONNACK within 300 ms; next try in 600000 ms.";
  ASSERT_TRUE(r.capture.waitFor(failure));
  EXPECT_EQ(r.errorLines(), std::vector<std::string>{"*MqttHandlerImpl* " + failure});
  const std::string dropped =
      "1 message dropped, the oldest of the largest topic first: the broker does not take them "
      "as fast as they come (1 in all: '/frames' 1; at most 3 messages and 8192 KiB wait, shared "
      "among the topics)";
  EXPECT_EQ(r.lines(boost::log::trivial::warning),
            std::vector<std::string>{"*MqttHandlerImpl* " + dropped})
      << "the second drop comes within the report period";
  ASSERT_TRUE(eventually([&] { return r.statusTexts().size() == 2; }));
  std::vector<std::string> statuses = r.statusTexts();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"MQTT sender: " + dropped, "MQTT sender: " + failure}));

  // A document that cannot be written as JSON costs no connection and no
  // place in the line; it is reported as a worker error.
  r.post(Context(std::string("\xff\xfe")), "/x");
  EXPECT_EQ(r.counts().waiting, 3u);
  EXPECT_EQ(r.counts().connections, 1u);
  ASSERT_TRUE(r.rig.waitForErrors(1));
  EXPECT_NE(r.rig.errorTexts()[0].find("message not sent, its document cannot be written"),
            std::string::npos);
}

// A link whose broker never answers: all it is sent waits in its line.
std::unique_ptr<MqttLink> linkToSilentPeer(const vud::testing::SilentPort& peer,
                                           std::size_t maxMessages, std::size_t maxBytes) {
  MqttLink::Bounds bounds;
  bounds.maxMessages = maxMessages;
  bounds.maxBytes = maxBytes;
  bounds.waitLimit = kNever;
  auto link = std::make_unique<MqttLink>(nullptr, nullptr, bounds);
  MqttLink::Broker broker;
  broker.address = "127.0.0.1";
  broker.port = peer.port();
  link->use(broker);
  return link;
}

// The line keeps its newest messages within both bounds.
TEST(MqttLink, TheLineKeepsItsBounds) {
  struct Case {
    std::size_t maxMessages;
    std::size_t maxBytes;
    std::vector<std::size_t> sizes;
    std::size_t waiting;
    std::size_t waitingBytes;
    uint64_t dropped;
    const char* why;
  };
  const Case kCases[] = {
      {3, 100, {10, 10, 10}, 3, 30, 0, "within both"},
      {3, 100, {10, 10, 10, 10, 10}, 3, 30, 2, "count: the oldest go"},
      {10, 100, {40, 40, 40}, 2, 80, 1, "bytes: the oldest go"},
      {10, 100, {10, 10, 100}, 1, 100, 2, "one message as large as the bound pushes out all"},
      {10, 100, {10, 101, 10}, 2, 20, 1, "one message beyond the bound alone is dropped itself"},
  };
  vud::testing::SilentPort peer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::unique_ptr<MqttLink> held = linkToSilentPeer(peer, c.maxMessages, c.maxBytes);
    MqttLink& link = *held;
    for (std::size_t size : c.sizes) link.send("/t", std::string(size, 'x'));
    const MqttLink::Counts counts = link.counts();
    EXPECT_EQ(counts.waiting, c.waiting);
    EXPECT_EQ(counts.waitingBytes, c.waitingBytes);
    EXPECT_EQ(counts.dropped, c.dropped);
  }
}

// A topic of many messages loses its own oldest when the line is full, not
// those of a rarer topic: each keeps its share of either bound.
TEST(MqttLink, EachTopicKeepsItsShareOfTheLine) {
  using Sends = std::vector<std::pair<std::string, std::size_t>>;  // topic, payload size
  auto repeat = [](const std::string& topic, std::size_t size, int n) {
    return Sends(static_cast<std::size_t>(n), {topic, size});
  };
  auto joined = [](Sends a, const Sends& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::size_t maxMessages;
    std::size_t maxBytes;
    Sends sends;
    std::map<std::string, uint64_t> dropped;
    std::size_t waiting;
    const char* why;
  };
  const Case kCases[] = {
      {4, 1000, joined(repeat("/event", 5, 1), repeat("/raw", 5, 10)), {{"/raw", 7}}, 4,
       "the many push out their own oldest, the event stays"},
      {6, 1000, joined(repeat("/a", 5, 6), repeat("/b", 5, 6)), {{"/a", 3}, {"/b", 3}}, 6,
       "a full line is shared evenly once both are busy"},
      {100, 100, joined(repeat("/event", 30, 1), repeat("/raw", 10, 10)), {{"/raw", 3}}, 8,
       "the bytes too: the large share pays"},
      {3, 1000, joined(repeat("/a", 5, 2), joined(repeat("/b", 5, 1), repeat("/c", 5, 1))),
       {{"/a", 1}}, 3, "a new topic takes its place from the largest"},
  };
  vud::testing::SilentPort peer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::unique_ptr<MqttLink> held = linkToSilentPeer(peer, c.maxMessages, c.maxBytes);
    MqttLink& link = *held;
    for (const auto& [topic, size] : c.sends) link.send(topic, std::string(size, 'x'));
    const MqttLink::Counts counts = link.counts();
    EXPECT_EQ(counts.droppedByTopic, c.dropped);
    EXPECT_EQ(counts.waiting, c.waiting);
  }
}

// The stop does not wait out a broker that never answers: the wait ends at
// its next turn and what waited is counted.
TEST(MqttHandler, AStopEndsTheWaitForAHungBroker) {
  vud::testing::SilentPort peer;
  MqttLink::Bounds bounds;
  bounds.waitLimit = kNever;
  auto r = std::make_unique<Rig>(bounds);
  r->apply(mqttSettings(peer.port()));
  r->post(document(1), "/x");
  r->post(document(2), "/x");
  ASSERT_TRUE(eventually([&] { return r->counts().connections == 1; }));
  const queue_testing::LogCapture& capture = r->capture;
  r->sender.reset();  // joins the link's thread
  EXPECT_TRUE(r->errorLines().empty());
  EXPECT_EQ(capture.matching("*MqttHandlerImpl* 2 messages not sent: the sender stops.").size(),
            1u);
}

// Settings that name another broker end the wait for a hung one at once,
// and what waited goes to the new one, in order.
TEST(MqttHandler, ACorrectedBrokerTakesWhatWaited) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  MqttTestSubscriber subscriber(dir.path(), broker.port());
  vud::testing::SilentPort hung;
  MqttLink::Bounds bounds;
  bounds.waitLimit = kNever;
  Rig r(bounds);
  r.apply(mqttSettings(hung.port(), "old", 1));
  for (int i = 0; i < 3; ++i) r.post(document(i), "/waited");
  ASSERT_TRUE(eventually([&] { return r.counts().connections == 1; }));

  r.apply(mqttSettings(broker.port(), "new", 1));
  r.post(document(3), "/after");
  ASSERT_TRUE(subscriber.waitForLines(4));
  const std::vector<std::string> expected = {R"(new/waited {"n":0})", R"(new/waited {"n":1})",
                                             R"(new/waited {"n":2})", R"(new/after {"n":3})"};
  EXPECT_EQ(subscriber.lines(), expected);
  EXPECT_EQ(r.counts().connections, 2u);
  EXPECT_TRUE(r.errorLines().empty()) << "the hung broker's wait was ended, not failed";
}

// A broker named by a host name whose name server never answers holds
// neither the stop nor new settings: the lookup is left behind, bounded by
// the wait limit, and its failure says so. Before, the link's thread sat in
// the library's lookup (30 s here) and the stop joined it.
TEST(MqttHandler, AHangingLookupHoldsNeitherTheStopNorNewSettings) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  constexpr std::chrono::milliseconds kGuard{8000};
  const bool ran = vud::testing::SilentNameServer::run([&](vud::testing::SilentNameServer& dns) {
    vud::testing::TempDir dir;
    MqttTestBroker broker(dir.path());
    MqttTestSubscriber subscriber(dir.path(), broker.port());
    {
      MqttLink::Bounds bounds;
      bounds.waitLimit = std::chrono::milliseconds(300);
      bounds.retryPause = kNever;
      Rig r(bounds);
      Context named = mqttSettings(broker.port());
      named["brocker_address"] = "broker.test";
      r.apply(named);
      r.post(document(1), "/late");
      ASSERT_TRUE(r.capture.waitFor("Connect failure"));
      EXPECT_EQ(r.errorLines()[0].find("*MqttHandlerImpl* Connect failure to broker.test:" +
                                       std::to_string(broker.port()) +
                                       ", the lookup of the name 'broker.test' timed out after "
                                       "300 ms: the name server did not answer; next try in "),
                0u)
          << r.errorLines()[0];
    }

    MqttLink::Bounds bounds;
    bounds.waitLimit = kNever;
    auto r = std::make_unique<Rig>(bounds);
    Context named = mqttSettings(broker.port());
    named["brocker_address"] = "other.test";
    r->apply(named);
    const std::size_t before = dns.queries();
    r->post(document(2), "/moved");
    ASSERT_TRUE(dns.waitForQueries(before + 1, kGuard));
    auto start = std::chrono::steady_clock::now();
    r->apply(mqttSettings(broker.port()));
    ASSERT_TRUE(subscriber.waitForLines(1, kGuard));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
    EXPECT_EQ(subscriber.lines(), std::vector<std::string>{R"(lantrix/moved {"n":2})"});

    r->apply(named);
    r->post(document(3), "/held");
    ASSERT_TRUE(dns.waitForQueries(before + 2, kGuard));
    start = std::chrono::steady_clock::now();
    const queue_testing::LogCapture& capture = r->capture;
    r->sender.reset();  // joins the link's thread
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
    EXPECT_EQ(capture.matching("*MqttHandlerImpl* 1 message not sent: the sender stops.").size(),
              1u);
  });
  if (!ran) GTEST_SKIP() << vud::testing::SilentNameServer::kNeedsRoot;
}

// A name with several addresses is tried address by address: "localhost"
// with ::1 first reaches a broker on 127.0.0.1 only, and a failure names
// every address tried. Before, the refused ::1 was tried again and again.
TEST(MqttHandler, ABrokerNameIsTriedAddressByAddress) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  const bool ran = vud::testing::SilentNameServer::run(
      [&](vud::testing::SilentNameServer&) {
        vud::testing::TempDir dir;
        MqttTestBroker broker(dir.path());
        MqttTestSubscriber subscriber(dir.path(), broker.port());
        vud::testing::ClosedPort closed;
        MqttLink::Bounds bounds;
        bounds.retryPause = kNever;
        Rig r(bounds);
        Context local = mqttSettings(closed.port());
        local["brocker_address"] = "localhost";
        r.apply(local);
        r.post(document(1), "/first");
        ASSERT_TRUE(r.capture.waitFor("Connect failure"));
        const std::string port = std::to_string(closed.port());
        EXPECT_EQ(r.errorLines()[0].find("*MqttHandlerImpl* Connect failure to localhost:" + port +
                                         ", tried ::1: code 14 (Connection refused), 127.0.0.1: "
                                         "code 14 (Connection refused); next try in "),
                  0u)
            << r.errorLines()[0];

        local["mqtt_port"] = static_cast<int64_t>(broker.port());
        r.apply(local);
        ASSERT_TRUE(subscriber.waitForLines(1));
        EXPECT_EQ(subscriber.lines(), std::vector<std::string>{R"(lantrix/first {"n":1})"});
        EXPECT_EQ(r.capture
                      .matching("*MqttHandlerImpl* Connected to localhost:" +
                                std::to_string(broker.port()) + " (127.0.0.1).")
                      .size(),
                  1u);
      },
      "::1 localhost\n127.0.0.1 localhost\n");
  if (!ran) GTEST_SKIP() << vud::testing::SilentNameServer::kNeedsRoot;
}

// Unacknowledged messages of a connection that breaks go out again on the
// next one; a broker that answers again after a hang gets what waited.
TEST(MqttHandler, ABrokenConnectionSendsItsMessagesAgain) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  MqttTestSubscriber subscriber(dir.path(), broker.port());
  DelayRelay relay(broker.port(), std::chrono::milliseconds(0));
  // Long enough that only the relay's cut ends a connection on a starved
  // machine; the hung part waits it out once.
  MqttLink::Bounds bounds;
  bounds.waitLimit = std::chrono::seconds(3);
  bounds.retryPause = std::chrono::milliseconds(20);
  Rig r(bounds);
  r.apply(mqttSettings(relay.port(), "cut", 1));
  r.post(document(0), "/m");
  ASSERT_TRUE(subscriber.waitForLines(1));
  // The subscriber can see it before its acknowledgement reaches the link.
  ASSERT_TRUE(eventually([&] { return r.counts().delivered == 1; }));

  // Written to the relay, held there, then cut: the broker never saw them.
  relay.hold();
  for (int i = 1; i <= 3; ++i) r.post(document(i), "/m");
  ASSERT_TRUE(eventually([&] { return r.counts().inFlight == 3; }));
  relay.cut();
  relay.release();
  ASSERT_TRUE(subscriber.waitForLines(4));
  ASSERT_TRUE(eventually([&] { return r.counts().delivered == 4; }));

  // Hung: no CONNACK while held; the tries fail, the messages wait. The
  // connections of the failed tries are cut before the relay lets bytes
  // through, so that none of them reaches the broker late.
  relay.cut();
  relay.hold();
  for (int i = 4; i <= 5; ++i) r.post(document(i), "/m");
  ASSERT_TRUE(eventually([&] { return r.capture.matching("no CONNACK within 3000 ms").size() >= 1; }));
  relay.cut();
  relay.release();
  ASSERT_TRUE(subscriber.waitForLines(6));
  std::vector<std::string> expected;
  for (int i = 0; i <= 5; ++i) expected.push_back("cut/m {\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(subscriber.lines(), expected);
  EXPECT_EQ(r.counts().failed, 0u);
  EXPECT_EQ(r.counts().dropped, 0u);
  const std::vector<std::string> errors = r.errorLines();
  const auto cut = std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
    return line.find("failed: lost, code ") != std::string::npos;
  });
  ASSERT_NE(cut, errors.end()) << "the cut is logged as a lost connection";
  EXPECT_NE(cut->find("; 3 messages go out again on the next; next try in 20 ms."),
            std::string::npos)
      << *cut;
  // Connected again: the failure the status showed last is withdrawn.
  const auto statuses = r.statuses->received();
  ASSERT_GE(statuses.size(), 2u);
  const std::string last = statuses[statuses.size() - 2].get_as<std::string>("status_msg", "");
  EXPECT_EQ(last.rfind("MQTT sender: ", 0), 0u) << last;
  EXPECT_EQ(statuses.back().get_as<std::string>("status_msg_withdrawn", ""), last);
}

// Every file below `dir` that holds `text`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

TEST(MqttHandler, PasswordChecksAndSecrecy) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  const std::string right = "s3cret-right-Pass";
  const std::string wrong = "s3cret-wrong-Pass";
  vud::testing::TempDir dir;
  MqttTestBroker::Options options;
  options.users = {{"agent", right}, {"watcher", "watcher-pass"}};
  MqttTestBroker broker(dir.path(), options);
  MqttTestSubscriber subscriber(dir.path(), broker.port(), "watcher", "watcher-pass");
  MqttLink::Bounds bounds;
  bounds.retryPause = kNever;
  Rig r(bounds);
  Context settings = mqttSettings(broker.port(), "auth", 1);

  r.post(document(0), "/none");
  EXPECT_EQ(r.counts().waiting, 0u) << "no client yet: nothing is taken";

  settings["username"] = "agent";
  settings["password"] = wrong;
  r.apply(settings);
  r.post(document(1), "/wrong");
  ASSERT_TRUE(r.capture.waitFor("Connect failure"));
  EXPECT_NE(r.errorLines()[0].find("refused, code 5 (Connection Refused: not authorised.)"),
            std::string::npos)
      << r.errorLines()[0];

  Context anonymous = mqttSettings(broker.port(), "auth", 1);
  r.apply(anonymous);
  ASSERT_TRUE(eventually([&] { return r.errorLines().size() == 2; }))
      << "anonymous clients are refused too";

  settings["password"] = right;
  r.apply(settings);
  r.post(document(3), "/right");
  ASSERT_TRUE(subscriber.waitForLines(2));
  EXPECT_EQ(subscriber.lines(),
            (std::vector<std::string>{R"(auth/wrong {"n":1})", R"(auth/right {"n":3})"}))
      << "the message refused twice waited for the right password";

  for (const std::string& secret : {right, wrong}) {
    EXPECT_TRUE(filesHolding(r.rig.workspace.path(), secret).empty()) << secret;
    for (const std::string& line : r.capture.messages()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(MqttHandler, TlsVerifiesTheBroker) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  const auto served = vud::testing::makeSelfSignedCertificate(dir.path(), {"127.0.0.1"});
  const auto stranger = vud::testing::makeSelfSignedCertificate(dir.path(), {"127.0.0.1"}, "other");
  MqttTestBroker::Options options;
  options.certificateFile = served.certFile;
  options.keyFile = served.keyFile;
  MqttTestBroker broker(dir.path(), options);
  MqttLink::Bounds bounds;
  bounds.retryPause = kNever;
  Rig r(bounds);
  const std::string config = r.rig.paths->configDir;
  std::filesystem::create_directories(config);
  std::filesystem::copy_file(served.certFile, config + "/broker-ca.pem");
  std::filesystem::copy_file(stranger.certFile, config + "/other-ca.pem");

  Context settings = mqttSettings(broker.port(), "tls", 1);
  settings["tls_ca_file"] = "other-ca.pem";
  r.apply(settings);
  r.post(document(1), "/refused");
  ASSERT_TRUE(r.capture.waitFor("Connect failure"));
  EXPECT_NE(r.errorLines()[0].find(", code 8 ("), std::string::npos)
      << "a certificate of another issuer is refused: " << r.errorLines()[0];

  settings["tls_ca_file"] = "broker-ca.pem";
  r.apply(settings);
  ASSERT_TRUE(eventually([&] { return r.counts().delivered == 1; })) << broker.log();
  EXPECT_EQ(r.errorLines().size(), 1u);
  EXPECT_NE(broker.log().find(" as lantrix-test "), std::string::npos) << "verified, then admitted";

  settings["tls_ca_file"] = "missing.pem";
  EXPECT_THROW(r.apply(settings), std::runtime_error);
}

}  // namespace mqtt_handler_test
