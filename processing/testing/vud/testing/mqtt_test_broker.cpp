#include "vud/testing/mqtt_test_broker.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vud/testing/loopback.h"

namespace vud::testing {
namespace mqtt_test_broker_internal {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr int kStartAttempts = 3;
// Probe messages that tell when the subscription is in place.
const char* const kProbeTopic = "mqtt-test-subscriber-probe";
constexpr auto kProbeWait = std::chrono::milliseconds(200);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A last line without its end is still being written.
  if (!text.empty() && text.back() != '\n' && !lines.empty()) lines.pop_back();
  return lines;
}

}  // namespace mqtt_test_broker_internal

namespace internal = mqtt_test_broker_internal;

std::string MqttTestBroker::program() { return findProgram("mosquitto"); }
std::string MqttTestBroker::subscriberProgram() { return findProgram("mosquitto_sub"); }

MqttTestBroker::MqttTestBroker(const std::string& dir) : MqttTestBroker(dir, Options()) {}

MqttTestBroker::MqttTestBroker(const std::string& dir, Options options)
    : dir_(dir), options_(std::move(options)) {
  if (program().empty()) throw std::runtime_error("MqttTestBroker: mosquitto is not installed");
  if (!options_.users.empty()) {
    const std::string passwords = dir_ + "/passwords";
    { std::ofstream(passwords, std::ios::trunc); }
    for (const auto& [user, password] : options_.users) {
      if (runProgram({findProgram("mosquitto_passwd"), "-b", passwords, user, password},
                     dir_ + "/mosquitto_passwd.log") != 0) {
        throw std::runtime_error("MqttTestBroker: mosquitto_passwd failed, see " + dir_ +
                                 "/mosquitto_passwd.log");
      }
    }
  }
  // The free port may be taken by someone else before mosquitto binds it.
  for (int attempt = 0; attempt < internal::kStartAttempts; ++attempt) {
    port_ = freeLoopbackPort();
    write();
    if (launch()) return;
  }
  throw std::runtime_error("MqttTestBroker: mosquitto did not start: " + log());
}

MqttTestBroker::~MqttTestBroker() { stop(); }

void MqttTestBroker::write() {
  const std::string config = dir_ + "/mosquitto.conf";
  std::ofstream out(config, std::ios::trunc);
  out << "listener " << port_ << " 127.0.0.1\n"
      << "allow_anonymous " << (options_.users.empty() ? "true" : "false") << "\n"
      << "persistence false\n";
  // Started by root it would become the user "mosquitto", who can not read
  // the test's private folder.
  if (geteuid() == 0) out << "user root\n";
  if (!options_.users.empty()) out << "password_file " << dir_ << "/passwords\n";
  if (!options_.certificateFile.empty()) {
    out << "certfile " << options_.certificateFile << "\n"
        << "keyfile " << options_.keyFile << "\n";
  }
  if (!out) throw std::runtime_error("MqttTestBroker: unable to write " + config);
}

bool MqttTestBroker::launch() {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program(), "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
  const auto deadline = std::chrono::steady_clock::now() + internal::kStartTimeout;
  while (process_->running() && std::chrono::steady_clock::now() < deadline) {
    if (waitForListener(port_, std::chrono::milliseconds(100))) return true;
  }
  process_.reset();
  return false;
}

void MqttTestBroker::stop() {
  if (process_) process_->stop();
  process_.reset();
}

void MqttTestBroker::start() {
  stop();
  if (!launch()) {
    throw std::runtime_error("MqttTestBroker: mosquitto did not start again: " + log());
  }
}

std::string MqttTestBroker::log() const { return internal::readFile(dir_ + "/mosquitto.log"); }

MqttTestSubscriber::MqttTestSubscriber(const std::string& dir, uint16_t port,
                                       const std::string& user, const std::string& password)
    : output_(dir + "/mosquitto_sub.out") {
  const std::string sub = MqttTestBroker::subscriberProgram();
  const std::string pub = findProgram("mosquitto_pub");
  if (sub.empty() || pub.empty()) {
    throw std::runtime_error("MqttTestSubscriber: mosquitto-clients is not installed");
  }
  std::vector<std::string> connection{"-h", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) {
    connection.insert(connection.end(), {"-u", user, "-P", password});
  }
  std::vector<std::string> subArgs{sub, "-v", "-q", "2", "-t", "#"};
  subArgs.insert(subArgs.end(), connection.begin(), connection.end());
  process_ = std::make_unique<ChildProcess>(subArgs, output_);

  // The subscription is in place once a probe comes back.
  std::vector<std::string> pubArgs{pub, "-q", "1", "-t", internal::kProbeTopic, "-m", "probe"};
  pubArgs.insert(pubArgs.end(), connection.begin(), connection.end());
  const auto deadline = std::chrono::steady_clock::now() + internal::kStartTimeout;
  while (process_->running() && std::chrono::steady_clock::now() < deadline) {
    runProgram(pubArgs);
    const auto probeDeadline = std::chrono::steady_clock::now() + internal::kProbeWait;
    while (std::chrono::steady_clock::now() < probeDeadline) {
      if (internal::readFile(output_).find(internal::kProbeTopic) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  process_.reset();
  throw std::runtime_error("MqttTestSubscriber: no subscription, see " + output_);
}

MqttTestSubscriber::~MqttTestSubscriber() {
  if (process_) process_->stop();
}

std::vector<std::string> MqttTestSubscriber::lines() const {
  std::vector<std::string> result;
  for (std::string& line : internal::splitLines(internal::readFile(output_))) {
    if (line.rfind(internal::kProbeTopic, 0) != 0) result.push_back(std::move(line));
  }
  return result;
}

bool MqttTestSubscriber::waitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  // The output is a file another process writes: read until it holds enough.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vud::testing
