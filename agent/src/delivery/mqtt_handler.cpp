/*
 * Turns publishers' tasks into a topic ending and JSON bytes for the link, and settings into the
 * broker the link serves. The front hands message tasks straight to enqueue on the caller's
 * thread; other tasks go to the inbox, from which the settings task leads through
 * handlerSettingsFetch to configMqtt. The atomic hasClient joins the two paths: it is set once the
 * link has accepted a broker, and enqueue drops messages while it is false. The link's two
 * callbacks share the shown text under its mutex, so a new connection takes back the failure last
 * reported.
 */
#include "delivery/mqtt_handler.h"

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

ContextPath settingsPath() {
  return ContextPath() / ContextPath::StringEntry("static_configuration") /
         ContextPath::StringEntry("mqtt_settings");
}

// How MqttLink's INFO line of a connection made begins.
constexpr const char* kConnectedLine = "Connected to ";

// A text member: text as it is, a bool as "true" or "false"; any other kind
// raises the Context's conversion error.
std::string readText(const Context& object, const std::string& key, const std::string& fallback) {
  const Context* value = object.findMember(key);
  // The fallback stands for a missing member only: a stored empty text is returned as it is, and a
  // kind that does not convert raises out of configMqtt.
  if (value == nullptr) return fallback;
  return value->get_as<std::string>();
}

// A number the settings checks bound: a stored value they warned about
// counts as missing.
int32_t readInteger(const Context& object, const std::string& key, int32_t fallback) {
  return settings_checks::fittingMember(object, "mqtt_settings", key, fallback);
}

}  // namespace mqtt_handler

namespace logging = boost::log::trivial;

MqttHandler::MqttHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                         std::shared_ptr<ConfigurationPath>& paths, const MqttLink::Bounds& bounds)
    : HandWrittenHandlerFront(queue, "MqttHandler", "MqttHandler", logger,
                              std::make_shared<MqttHandlerImpl>(logger, paths, queue, bounds)) {}

MqttHandler::~MqttHandler() {
  leave([this] {
    // Cleared before the link stops, so messages that come in from here on are turned away at the
    // head of enqueue.
    impl->hasClient = false;
    impl->link.stop();
  });
}

void MqttHandler::pushTask(const Queue::Task& task) {
  if (task.type == QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT) {
    impl->enqueue(task);
  } else {
    HandWrittenHandlerFront::pushTask(task);
  }
}

// Both overloads must divert messages, or a moved one would end in the inbox. enqueue only reads
// the task, so nothing is moved for it.
void MqttHandler::pushTask(Queue::Task&& task) {
  if (task.type == QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT) {
    impl->enqueue(task);
  } else {
    HandWrittenHandlerFront::pushTask(std::move(task));
  }
}

MqttHandlerImpl::MqttHandlerImpl(std::shared_ptr<Logger> logger,
                                 std::shared_ptr<ConfigurationPath> configurationPath,
                                 std::weak_ptr<Queue> queue, const MqttLink::Bounds& bounds)
    : HandWrittenHandlerCore("MqttHandlerImpl",
                             {QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT,
                              QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(mqtt_handler::settingsPath())),
      link(
          [this](const std::string& line, logging::severity_level severity) {
            log(line, severity);
            // A connection made: the failure shown before holds no more.
            if (line.rfind(mqtt_handler::kConnectedLine, 0) != 0) return;
            std::lock_guard<std::mutex> lock(shownMutex);
            // `this->queue` names the member; the plain name would mean the constructor's
            // parameter, which was handed on by std::move. The text withdrawn is exactly the one
            // published, prefix included.
            if (!shown.empty()) Queue::withdrawStatusMessage(this->queue, shown);
            shown.clear();
          },
          [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(shownMutex);
            shown = "MQTT sender: " + line;
            Queue::publishStatusMessage(this->queue, shown);
          },
          bounds) {
  inbox.addTaskFilter(QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT,
                      [this](const Queue::Task&) { return hasClient.load(); });
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>&, Queue::Task& task) { handlerSettingsFetch(task); };
}

MqttHandlerImpl::~MqttHandlerImpl() { hasClient = false; }

void MqttHandlerImpl::handlerSettingsFetch(Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task, false);
  // Without its member the sender stays, on the defaults.
  if (result.skip) return;
  configMqtt(result.slicedSettings);
}

void MqttHandlerImpl::configMqtt(const Context& settings) {
  // Filled as a local, so a throw in a read below leaves the link, `broker` and hasClient
  // untouched.
  MqttLink::Broker next;
  next.identifier = mqtt_handler::readText(settings, "client_identifier", "default_mqtt_client");
  next.address = mqtt_handler::readText(settings, "brocker_address", "localhost");
  next.port = mqtt_handler::readInteger(settings, "mqtt_port", 1883);
  next.topicPrefix = mqtt_handler::readText(settings, "default_mqtt_topic", " ");
  next.qos = mqtt_handler::readInteger(settings, "qos", 0);
  // Falls back to the value in effect, not to a constant: after 60, settings without the key keep
  // 60, whereas a missing port returns to 1883.
  next.keepAlive = mqtt_handler::readInteger(settings, "keep_alive", broker.keepAlive);
  next.username = mqtt_handler::readText(settings, "username", "");
  next.password = mqtt_handler::readText(settings, "password", "");
  const std::string caFile = mqtt_handler::readText(settings, "tls_ca_file", "");
  next.tlsCaFile =
      caFile.empty() || !configurationPath ? caFile : configurationPath->configDir + "/" + caFile;

  // This call may throw, so it comes before `broker` is replaced. hasClient follows both, so the
  // first message passes only when the link has a broker.
  link.use(next);
  broker = std::move(next);
  hasClient = true;
  log("Broker " + broker.address + ":" + std::to_string(broker.port) + ", client identifier '" +
          broker.identifier + "', QoS " + std::to_string(broker.qos) +
          (broker.username.empty() ? std::string() : ", user '" + broker.username + "'") +
          (broker.tlsCaFile.empty() ? std::string() : ", TLS"),
      logging::debug);
}

void MqttHandlerImpl::enqueue(const Queue::Task& task) {
  // Until settings have been applied once, messages are dropped here without a log line or error
  // event, before any JSON is written.
  if (!hasClient.load()) return;
  std::string payload;
  try {
    // A task without "data" is still sent, with the JSON of an empty Context as its payload.
    const Context* data = task.findMember("data");
    payload = vud::data::JSONSerializer::serialize(data != nullptr ? *data : Context(), -1, ' ',
                                                   false);
  } catch (const std::exception& e) {
    const std::string text = std::string("message not sent, its document cannot be written: ") +
                             e.what();
    log(text, logging::error);
    Queue::publishErrorEvent(queue, text);
    return;
  }
  std::string suffix;
  const Context* topic = task.findMember("mqtt_topic");
  // A missing or non-text member leaves the suffix empty, and the message goes out on the prefix
  // alone. With the prefix "site/", "cam1" gives "site/cam1"; no separator is added.
  if (topic != nullptr && topic->is<std::string>()) suffix = topic->get<std::string>();
  link.send(std::move(suffix), std::move(payload));
}
