// The MQTT sender driven on the test's thread over a real queue, publishing
// to a real mosquitto on loopback that mosquitto_sub follows.
#include "delivery/mqtt_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/testing/context_text.h"
#include "vud/testing/loopback.h"
#include "vud/testing/mqtt_test_broker.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace mqtt_handler_test {

using Context = vud::data::context::v2::Context;
using vud::testing::MqttTestBroker;
using vud::testing::MqttTestSubscriber;
namespace types = QueueBaseTypes::SystemTypes;

bool mqttToolsMissing() {
  return MqttTestBroker::program().empty() || MqttTestBroker::subscriberProgram().empty();
}

class Rig {
 public:
  Rig() : rig(Context()) { sender = std::make_shared<MqttHandler>(rig.queue, rig.logger, rig.paths); }
  MqttHandlerImpl& impl() { return sender->implementation(); }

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
  void post(Context data, const Context* topic) {
    Queue::Task task;
    task.type = types::POST_MQTT_JSON_EVENT;
    task["data"] = std::move(data);
    if (topic != nullptr) task["mqtt_topic"] = *topic;
    impl().handlePostJsonEvent(task);
  }
  void post(Context data, const std::string& topic) {
    const Context t(topic);
    post(std::move(data), &t);
  }
  bool accepts() {
    Queue::Task task;
    task.type = types::POST_MQTT_JSON_EVENT;
    return impl().inbox.getFilterResult(task);
  }
  std::vector<std::string> errorLines() const {
    std::vector<std::string> result;
    for (const auto& line : capture.lines()) {
      if (line.severity == boost::log::trivial::error &&
          line.message.find("*MqttHandlerImpl*") != std::string::npos) {
        result.push_back(line.message);
      }
    }
    return result;
  }

  queue_testing::LogCapture capture;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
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

TEST(MqttHandler, SettingsAsRead) {
  Rig r;
  EXPECT_FALSE(r.accepts()) << "no client before the first settings";
  r.apply(nullptr);
  EXPECT_TRUE(r.accepts());
  MqttHandlerImpl& s = r.impl();
  EXPECT_EQ(s.clientIdentifier, "default_mqtt_client");
  EXPECT_EQ(s.brokerAddress, "localhost");
  EXPECT_EQ(s.brokerPort, 1883);
  EXPECT_EQ(s.topicPrefix, " ");
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.keepAlive, 300);

  r.apply(vud::testing::tree(R"({"mqtt_port": 1999, "keep_alive": 30, "qos": 1,
                                 "client_identifier": true, "brocker_address": "10.0.0.1"})"));
  EXPECT_EQ(s.brokerPort, 1999);
  EXPECT_EQ(s.keepAlive, 30);
  EXPECT_EQ(s.clientIdentifier, "true") << "a boolean read as text";
  r.apply(vud::testing::tree(R"({"qos": 2})"));
  EXPECT_EQ(s.keepAlive, 30) << "a missing keep-alive keeps the value in effect";
  EXPECT_EQ(s.brokerPort, 1883) << "a missing port is reset";
  EXPECT_EQ(s.brokerAddress, "localhost");

  // Not newer: nothing changes, the client stays.
  const auto client = s.client;
  r.applyAt(nullptr, r.clock);
  EXPECT_EQ(s.client, client);
  EXPECT_EQ(s.qos, 2);

  // A number the settings checks refuse (and warned about at start-up)
  // counts as missing.
  r.apply(vud::testing::tree(R"({"mqtt_port": 1777, "qos": "high", "keep_alive": -1})"));
  EXPECT_EQ(s.brokerPort, 1777);
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.keepAlive, 30);
  r.apply(vud::testing::tree(R"({"mqtt_port": 70000, "qos": 3})"));
  EXPECT_EQ(s.brokerPort, 1883);
  EXPECT_EQ(s.qos, 0);
  const auto rebuilt = s.client;
  EXPECT_NE(rebuilt, client);

  // Removing the member falls back to the defaults, the sender stays.
  r.apply(nullptr);
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.keepAlive, 30);
  EXPECT_FALSE(s.dropRequested.load());
  EXPECT_NE(s.client, rebuilt);
}

TEST(MqttHandler, WaitsAreBoundedAndUnwritableDocumentsOpenNoConnection) {
  Rig r;
  vud::testing::SilentPort peer;
  r.apply(mqttSettings(peer.port()));
  r.impl().waitLimit = std::chrono::milliseconds(300);
  r.post(document(1), "/x");
  EXPECT_EQ(r.errorLines(),
            std::vector<std::string>{"*MqttHandlerImpl* Connect failure, code 27."})
      << "no CONNACK within the limit";

  // A document that can not be written as JSON costs no connection; the
  // worker reports the exception.
  const uint64_t before = r.impl().connections.load();
  EXPECT_THROW(r.post(Context(std::string("\xff\xfe")), "/x"), std::exception);
  EXPECT_EQ(r.impl().connections.load(), before);
}

// The stop does not wait out a broker that never answers: the wait ends at
// its next turn, the message is given up with a line that says so.
TEST(MqttHandler, AStopEndsTheWaitForASilentBroker) {
  Rig r;
  vud::testing::SilentPort peer;
  r.apply(mqttSettings(peer.port()));
  // Far beyond the test's patience: only the stop can end the wait.
  r.impl().waitLimit = std::chrono::minutes(10);
  std::thread poster([&r] { r.post(document(1), "/x"); });
  const auto patience = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (r.impl().connections.load() == 0 && std::chrono::steady_clock::now() < patience) {
    std::this_thread::yield();
  }
  r.impl().stopping = true;  // what the sender's destructor does first
  poster.join();
  EXPECT_EQ(r.impl().connections.load(), 1u);
  EXPECT_TRUE(r.errorLines().empty());
  EXPECT_TRUE(r.capture.waitFor(
      "*MqttHandlerImpl* Message abandoned: the sender stops before the broker answered."));
}

TEST(MqttHandler, TopicsPayloadsAndConnections) {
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

  // One connection per message, each under the same identifier.
  const std::string log = broker.log();
  std::size_t connects = 0;
  for (std::size_t at = log.find(" as lantrix-test "); at != std::string::npos;
       at = log.find(" as lantrix-test ", at + 1)) {
    ++connects;
  }
  EXPECT_EQ(connects, 4u) << log;
  EXPECT_EQ(r.impl().connections.load(), 4u);

  // The default prefix is one space.
  Context spaced = mqttSettings(broker.port());
  spaced.erase("default_mqtt_topic");
  r.apply(spaced);
  r.post(document(4), "/x");
  ASSERT_TRUE(subscriber.waitForLines(5));
  EXPECT_EQ(subscriber.lines().back(), R"( /x {"n":4})");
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
  }
  // A last message at QoS 2: once it is there, any duplicate before it is too.
  r.post(document(9), "/end");
  ASSERT_TRUE(subscriber.waitForLines(4));
  const std::vector<std::string> expected = {R"(q/0 {"n":0})", R"(q/1 {"n":1})",
                                             R"(q/2 {"n":2})", R"(q/end {"n":9})"};
  EXPECT_EQ(subscriber.lines(), expected);
  EXPECT_TRUE(r.errorLines().empty());
}

TEST(MqttHandler, StoppedBrokerThenBack) {
  if (mqttToolsMissing()) GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  vud::testing::TempDir dir;
  MqttTestBroker broker(dir.path());
  Rig r;
  r.apply(mqttSettings(broker.port(), "lantrix", 1));
  broker.stop();
  r.post(document(1), "/lost");
  r.post(document(2), "/lost");
  const std::vector<std::string> expected(2, "*MqttHandlerImpl* Connect failure, code 14.");
  EXPECT_EQ(r.errorLines(), expected) << "one line per message";

  broker.start();
  vud::testing::TempDir subscriberDir;
  MqttTestSubscriber subscriber(subscriberDir.path(), broker.port());
  r.post(document(3), "/back");
  ASSERT_TRUE(subscriber.waitForLines(1));
  EXPECT_EQ(subscriber.lines(), std::vector<std::string>{R"(lantrix/back {"n":3})"});
  EXPECT_EQ(r.errorLines().size(), 2u);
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
  Rig r;
  Context settings = mqttSettings(broker.port(), "auth", 1);

  r.post(document(0), "/none");
  EXPECT_TRUE(r.errorLines().empty()) << "no client yet: nothing is tried";

  settings["username"] = "agent";
  settings["password"] = wrong;
  r.apply(settings);
  r.post(document(1), "/wrong");
  EXPECT_EQ(r.errorLines(), std::vector<std::string>{"*MqttHandlerImpl* Connect failure, code 5."});

  Context anonymous = mqttSettings(broker.port(), "auth", 1);
  r.apply(anonymous);
  r.post(document(2), "/anonymous");
  EXPECT_EQ(r.errorLines().size(), 2u) << "anonymous clients are refused too";

  settings["password"] = right;
  r.apply(settings);
  r.post(document(3), "/right");
  ASSERT_TRUE(subscriber.waitForLines(1));
  EXPECT_EQ(subscriber.lines(), std::vector<std::string>{R"(auth/right {"n":3})"})
      << "nothing of the refused connections arrived";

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
  Rig r;
  const std::string config = r.rig.paths->configDir;
  std::filesystem::create_directories(config);
  std::filesystem::copy_file(served.certFile, config + "/broker-ca.pem");
  std::filesystem::copy_file(stranger.certFile, config + "/other-ca.pem");

  Context settings = mqttSettings(broker.port(), "tls", 1);
  settings["tls_ca_file"] = "other-ca.pem";
  r.apply(settings);
  r.post(document(1), "/refused");
  ASSERT_EQ(r.errorLines().size(), 1u) << "a certificate of another issuer is refused";
  EXPECT_EQ(r.errorLines()[0], "*MqttHandlerImpl* Connect failure, code 8.");

  settings["tls_ca_file"] = "broker-ca.pem";
  r.apply(settings);
  r.post(document(2), "/verified");
  EXPECT_EQ(r.errorLines().size(), 1u) << broker.log();
  EXPECT_NE(broker.log().find(" as lantrix-test "), std::string::npos) << "verified, then admitted";

  settings["tls_ca_file"] = "missing.pem";
  EXPECT_THROW(r.apply(settings), std::runtime_error);
}

}  // namespace mqtt_handler_test
