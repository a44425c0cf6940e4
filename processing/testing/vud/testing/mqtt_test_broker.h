// mosquitto, the MQTT broker of Debian's package of that name, run by a test
// as a real broker on loopback, and mosquitto_sub (mosquitto-clients) as a
// subscriber to everything it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vud/testing/child_process.h"

namespace vud::testing {

// One mosquitto in the foreground with its configuration and log in a folder
// of the test's; listens on 127.0.0.1 at a free port, keeps nothing on disk.
// Stopped with the object; owned by the test's thread.
class MqttTestBroker {
 public:
  struct Options {
    // Empty: anonymous clients are let in. Otherwise only these users
    // (name to password), through a password file made by mosquitto_passwd.
    std::map<std::string, std::string> users;
    // Both set: the listener speaks TLS with this certificate and key.
    std::string certificateFile;
    std::string keyFile;
  };

  // The broker's path; empty when it is not installed.
  static std::string program();
  // mosquitto_sub's path; empty when it is not installed.
  static std::string subscriberProgram();

  // Starts it and waits until it accepts connections. Throws
  // std::runtime_error when it does not start; its log is `dir`/mosquitto.log.
  explicit MqttTestBroker(const std::string& dir);
  MqttTestBroker(const std::string& dir, Options options);
  ~MqttTestBroker();

  uint16_t port() const { return port_; }
  // Ends the broker; start() brings it back on the same port.
  void stop();
  void start();
  std::string log() const;

 private:
  void write();
  bool launch();

  std::string dir_;
  Options options_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// `mosquitto_sub -v -q 2 -t '#'` on a broker: every message it receives is
// one line "topic payload" (payloads without line ends). Started with the
// object, which returns once the subscription is in place.
class MqttTestSubscriber {
 public:
  // `user` and `password` empty: anonymous. Throws std::runtime_error when
  // it does not subscribe within 10 s; its output is `dir`/mosquitto_sub.out.
  MqttTestSubscriber(const std::string& dir, uint16_t port, const std::string& user = {},
                     const std::string& password = {});
  ~MqttTestSubscriber();

  // Every line received so far.
  std::vector<std::string> lines() const;
  // Waits until at least `count` lines arrived; false after `timeout`.
  bool waitForLines(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string output_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vud::testing
