#include "delivery/mqtt_handler.h"

#include <mosquittopp.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "configuration_path.h"
#include "logger.h"
#include "queue/queue_base_types.h"
#include "settings/settings_checks.h"
#include "vud/data/context_path.h"
#include "vud/data/json_serializer.h"

namespace mqtt_handler {

namespace logging = boost::log::trivial;
using vud::data::ContextPath;
using Context = vud::data::context::v2::Context;

// How long one turn of the client's network loop may wait for the socket.
constexpr int kLoopTurnMs = 100;

ContextPath settingsPath() {
  return ContextPath() / ContextPath::StringEntry("static_configuration") /
         ContextPath::StringEntry("mqtt_settings");
}

// A text member: text as it is, a bool as "true" or "false"; any other kind
// raises the Context's conversion error.
std::string readText(const Context& object, const std::string& key, const std::string& fallback) {
  const Context* value = object.findMember(key);
  if (value == nullptr) return fallback;
  return value->get_as<std::string>();
}

// A number the settings checks bound: a stored value they warned about
// counts as missing.
int32_t readInteger(const Context& object, const std::string& key, int32_t fallback) {
  return settings_checks::fittingMember(object, "mqtt_settings", key, fallback);
}

// The library's process-wide set-up, counted so that one sender's end does
// not pull it from under another.
class LibraryUse {
 public:
  LibraryUse() {
    std::lock_guard<std::mutex> lock(mutex());
    if (count()++ == 0) mosqpp::lib_init();
  }
  ~LibraryUse() {
    std::lock_guard<std::mutex> lock(mutex());
    if (--count() == 0) mosqpp::lib_cleanup();
  }
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& count() {
    static int n = 0;
    return n;
  }
};

}  // namespace mqtt_handler

using mqtt_handler::kLoopTurnMs;
namespace logging = boost::log::trivial;

// The library's client with the broker's answers recorded. Used by the
// worker thread alone; the callbacks run inside its calls of loop().
class MqttHandlerImpl::Client : public mosqpp::mosquittopp {
 public:
  explicit Client(const std::string& identifier) : mosqpp::mosquittopp(identifier.c_str(), true) {}

  // What a wait gives when the sender stops before the broker answered.
  static constexpr int kAbandoned = -100;

  // Connects and runs the loop until the broker's CONNACK. 0, or the
  // library's failure code, or the broker's refusal code, or kAbandoned.
  // The socket's connect does not block, so that `limit` and `stopping`
  // bound it too (the name lookup still does).
  int connectAndWait(const std::string& host, int port, int keepAlive,
                     std::chrono::milliseconds limit, const std::atomic<bool>& stopping) {
    connackCode = -1;
    published = false;
    int rc = connect_async(host.c_str(), port, keepAlive);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    rc = loopUntil([this] { return connackCode >= 0; }, limit, stopping);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    return connackCode;
  }

  // Publishes and runs the loop until the publication is done: written at
  // QoS 0, acknowledged (PUBACK, PUBCOMP) at QoS 1 and 2.
  int publishAndWait(const std::string& topic, const std::string& payload, int qos,
                     std::chrono::milliseconds limit, const std::atomic<bool>& stopping) {
    published = false;
    int rc = publish(&awaitedMid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                     qos, false);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    return loopUntil([this] { return published; }, limit, stopping);
  }

  // Sends DISCONNECT when connected and closes the socket.
  void close() {
    disconnect();
    // The library closes the socket once DISCONNECT is written; a turn of
    // the loop writes what is still queued.
    loop(0, 1);
  }

 private:
  void on_connect(int rc) override { connackCode = rc; }
  void on_publish(int mid) override {
    if (mid == awaitedMid) published = true;
  }

  // Ends within a turn of the loop once `stopping` is set: a broker that
  // does not answer must not hold the agent's stop.
  int loopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::atomic<bool>& stopping) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (stopping.load()) return kAbandoned;
      if (std::chrono::steady_clock::now() >= deadline) return MOSQ_ERR_TIMEOUT;
      const int rc = loop(kLoopTurnMs, 1);
      if (rc != MOSQ_ERR_SUCCESS && !done()) return rc;
    }
    return MOSQ_ERR_SUCCESS;
  }

  int connackCode = -1;
  int awaitedMid = 0;
  bool published = false;
};

MqttHandler::MqttHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                         std::shared_ptr<ConfigurationPath>& paths)
    : HandWrittenHandlerFront(queue, "MqttHandler", "MqttHandler", logger,
                              std::make_shared<MqttHandlerImpl>(logger, paths, queue)) {}

MqttHandler::~MqttHandler() {
  // Set before the worker is stopped, so that a wait on the broker ends.
  impl->stopping = true;
  leave([this] { impl->releaseClient(); });
}

MqttHandlerImpl::MqttHandlerImpl(std::shared_ptr<Logger> logger,
                                 std::shared_ptr<ConfigurationPath> configurationPath,
                                 std::weak_ptr<Queue> queue)
    : HandWrittenHandlerCore("MqttHandlerImpl",
                             {QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT,
                              QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(mqtt_handler::settingsPath())),
      libraryUse(std::make_shared<mqtt_handler::LibraryUse>()) {
  inbox.addTaskFilter(QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT,
                      [this](const Queue::Task&) { return hasClient.load(); });
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>&, Queue::Task& task) { handlerSettingsFetch(task); };
  taskHandlers[QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT] =
      [this](std::shared_ptr<Queue>&, Queue::Task& task) { handlePostJsonEvent(task); };
}

MqttHandlerImpl::~MqttHandlerImpl() { releaseClient(); }

void MqttHandlerImpl::releaseClient() {
  hasClient = false;
  client.reset();
}

void MqttHandlerImpl::handlerSettingsFetch(Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task, false);
  // Without its member the sender stays, on the defaults.
  if (result.skip) return;
  configMqtt(result.slicedSettings);
}

void MqttHandlerImpl::configMqtt(const Context& settings) {
  const std::string identifier =
      mqtt_handler::readText(settings, "client_identifier", "default_mqtt_client");
  brokerAddress = mqtt_handler::readText(settings, "brocker_address", "localhost");
  brokerPort = mqtt_handler::readInteger(settings, "mqtt_port", 1883);
  topicPrefix = mqtt_handler::readText(settings, "default_mqtt_topic", " ");
  qos = mqtt_handler::readInteger(settings, "qos", 0);
  keepAlive = mqtt_handler::readInteger(settings, "keep_alive", keepAlive);
  username = mqtt_handler::readText(settings, "username", "");
  password = mqtt_handler::readText(settings, "password", "");
  const std::string caFile = mqtt_handler::readText(settings, "tls_ca_file", "");
  tlsCaFile =
      caFile.empty() || !configurationPath ? caFile : configurationPath->configDir + "/" + caFile;

  auto fresh = std::make_shared<Client>(identifier);
  if (!username.empty()) {
    const int rc =
        fresh->username_pw_set(username.c_str(), password.empty() ? nullptr : password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("MQTT user name not accepted, code " + std::to_string(rc));
    }
  }
  if (!tlsCaFile.empty()) {
    int rc = fresh->tls_set(tlsCaFile.c_str());
    if (rc == MOSQ_ERR_SUCCESS) rc = fresh->tls_insecure_set(false);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("MQTT TLS set-up failed for '" + caFile + "', code " +
                               std::to_string(rc));
    }
  }
  clientIdentifier = identifier;
  client = std::move(fresh);
  hasClient = true;
  log("Broker " + brokerAddress + ":" + std::to_string(brokerPort) + ", client identifier '" +
          clientIdentifier + "', QoS " + std::to_string(qos) +
          (username.empty() ? std::string() : ", user '" + username + "'") +
          (tlsCaFile.empty() ? std::string() : ", TLS"),
      logging::debug);
}

void MqttHandlerImpl::handlePostJsonEvent(Queue::Task& task) {
  if (!client) return;
  // Written first: a document that cannot be written costs no connection.
  const std::string payload = vud::data::JSONSerializer::serialize(task["data"], -1, ' ', false);
  std::string topic = topicPrefix;
  const Context& suffix = task["mqtt_topic"];
  if (suffix.is<std::string>()) topic += suffix.get<std::string>();

  ++connections;
  struct Closer {
    Client& client;
    ~Closer() { client.close(); }
  } closer{*client};

  const auto abandoned = [this](int rc) {
    if (rc != Client::kAbandoned) return false;
    log("Message abandoned: the sender stops before the broker answered.", logging::warning);
    return true;
  };
  int rc = client->connectAndWait(brokerAddress, brokerPort, keepAlive, waitLimit, stopping);
  if (abandoned(rc)) return;
  if (rc != MOSQ_ERR_SUCCESS) {
    log("Connect failure, code " + std::to_string(rc) + ".", logging::error);
    return;
  }
  rc = client->publishAndWait(topic, payload, qos, waitLimit, stopping);
  if (abandoned(rc)) return;
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string line = "Publish failure, code " + std::to_string(rc) + ". ";
    if (rc == MOSQ_ERR_ERRNO) line += std::strerror(errno);
    log(line, logging::error);
  }
}
