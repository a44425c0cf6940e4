// MqttHandler: the standing sender that publishes the POST_MQTT_JSON_EVENT
// tasks of the MQTT and raw detection projections ({"data", "mqtt_topic"})
// to one broker, configured by "static_configuration" / "mqtt_settings":
//
//   {"client_identifier": "default_mqtt_client", "brocker_address": "localhost",
//    "mqtt_port": 1883, "default_mqtt_topic": " ", "qos": 0, "keep_alive": 300,
//    "username": "agent", "password": "...", "tls_ca_file": "broker-ca.pem"}
//
// The topic is "default_mqtt_topic" followed directly by the task's
// "mqtt_topic" (when that is text); the payload is the one-line JSON of
// "data". Every message is one connection: connect and wait for the broker's
// CONNACK, publish and, at QoS 1 or 2, wait for its acknowledgement, then
// disconnect; each wait is bounded by kWaitLimit, and ends when the sender
// goes. A message that fails is logged at ERROR and lost.
//
// "username" and "password" are given to the broker when "username" is set;
// "tls_ca_file" (relative to the configuration folder) turns TLS on and the
// broker's certificate is verified against it. The password is never logged.
// A missing key takes its default ("keep_alive": the value in effect), so
// removing the member falls back to the defaults; the sender never leaves
// the queue.
//
// The worker thread alone touches the client and the settings; the inbox
// filter reads only the atomic `hasClient`.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class MqttHandlerImpl;

class MqttHandler : public HandWrittenHandlerFront<MqttHandlerImpl> {
 public:
  MqttHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
              std::shared_ptr<ConfigurationPath>& paths);
  ~MqttHandler() override;
};

class MqttHandlerImpl : public HandWrittenHandlerCore {
 public:
  class Client;

  // Longest wait for the broker's CONNACK and for a publication's
  // acknowledgement.
  static constexpr std::chrono::milliseconds kWaitLimit{10000};

  MqttHandlerImpl(std::shared_ptr<Logger> logger,
                  std::shared_ptr<ConfigurationPath> configurationPath, std::weak_ptr<Queue> queue);
  ~MqttHandlerImpl() override;

  void handlerSettingsFetch(Queue::Task& task);
  // Reads the keys in order and makes a new client; a key of the wrong kind
  // throws there, with the keys before it in effect and the client kept.
  void configMqtt(const Context& settings);
  void handlePostJsonEvent(Queue::Task& task);
  // Drops the client; the inbox then refuses messages.
  void releaseClient();

  // The client library's process-wide set-up, held before the client so
  // that it goes after it.
  std::shared_ptr<void> libraryUse;

  // The worker thread alone touches these.
  std::shared_ptr<Client> client;
  std::string clientIdentifier;
  std::string topicPrefix;
  std::string brokerAddress;
  int32_t qos = 0;
  int32_t brokerPort = 0;
  int32_t keepAlive = 300;
  std::string username;
  std::string password;
  std::string tlsCaFile;  // the full path, empty without TLS
  // Bounds each wait for the broker; shorter only in tests.
  std::chrono::milliseconds waitLimit{kWaitLimit};
  // What the POST_MQTT_JSON_EVENT filter reads on publishers' threads.
  std::atomic<bool> hasClient{false};
  // Connections opened so far, for tests and benchmarks.
  std::atomic<uint64_t> connections{0};
  // Set when the sender goes: a wait for the broker ends at its next turn.
  std::atomic<bool> stopping{false};
};
