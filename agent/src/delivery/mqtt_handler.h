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
// "data". A message is written as JSON on the thread that publishes it and
// only its bytes wait, in the bounded line of the sender's link
// (mqtt_link.h), which keeps one connection open and several publications
// in flight. Messages never wait in the inbox: a settings change reaches
// the link at once, ends a wait for the former broker and sends what waits
// to the new one. Failures and dropped messages are logged and shown as the
// agent's last error.
//
// "username" and "password" are given to the broker when "username" is set;
// "tls_ca_file" (relative to the configuration folder) turns TLS on and the
// broker's certificate is verified against it. The password is never logged.
// A missing key takes its default ("keep_alive": the value in effect), so
// removing the member falls back to the defaults; the sender never leaves
// the queue.
//
// The worker thread applies the settings; publishers' threads write their
// messages; the inbox filter reads only the atomic `hasClient`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "delivery/mqtt_link.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class MqttHandlerImpl;

class MqttHandler : public HandWrittenHandlerFront<MqttHandlerImpl> {
 public:
  MqttHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
              std::shared_ptr<ConfigurationPath>& paths,
              const MqttLink::Bounds& bounds = MqttLink::Bounds());
  ~MqttHandler() override;

  // A message goes to the link on the calling thread; any other task to the
  // inbox.
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
};

class MqttHandlerImpl : public HandWrittenHandlerCore {
 public:
  MqttHandlerImpl(std::shared_ptr<Logger> logger,
                  std::shared_ptr<ConfigurationPath> configurationPath, std::weak_ptr<Queue> queue,
                  const MqttLink::Bounds& bounds = MqttLink::Bounds());
  ~MqttHandlerImpl() override;

  void handlerSettingsFetch(Queue::Task& task);
  // Reads every key, then hands the broker to the link: a key of the wrong
  // kind, or a user name or TLS set-up the client library refuses, throws
  // and leaves the settings in effect as they were.
  void configMqtt(const Context& settings);
  // Writes the task's "data" as JSON and queues it in the link; any thread.
  // A document that cannot be written is logged and reported as an error
  // event; it costs no connection.
  void enqueue(const Queue::Task& task);

  // The settings in effect; the worker thread alone touches them.
  MqttLink::Broker broker;
  // What the POST_MQTT_JSON_EVENT filter reads on publishers' threads.
  std::atomic<bool> hasClient{false};
  // The link's failure the status's last error shows; the link reports
  // from its thread and from senders'.
  std::mutex shownMutex;
  std::string shown;
  // Declared last: its thread logs and reports through the members above
  // and the frame's, and ends before they go.
  MqttLink link;
};
