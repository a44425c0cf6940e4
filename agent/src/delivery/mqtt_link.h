// MqttLink: the MQTT sender's connection to its broker, on a thread of its
// own, and the bounded line of messages that wait for it.
//
//   MqttLink link(log, report);
//   link.use(broker);                    // any thread; throws on a bad set-up
//   link.send("/crossing", "{\"n\":1}");  // any thread, never waits
//
// One connection serves every message and stays open between them; up to
// `inFlight` publications are out at once (for QoS 1 and 2, those the broker
// has not yet acknowledged), so that a broker a round trip away is kept busy.
// A connection that fails (refused, no CONNACK or acknowledgement within
// `waitLimit`, lost) is made again after a pause that doubles from
// `retryPause` to `maxRetryPause`; its publications that were not
// acknowledged go out again first on the next one, each at most twice in
// all. A new broker (`use`) ends the wait for the former at once, and what
// waits goes to the new one.
//
// What waits holds only its topic suffix and payload: at most `maxMessages`
// messages and `maxBytes` of payload. A message beyond either pushes out the
// oldest waiting one of the topic that holds most of the line (messages for
// the count, payload for the bytes), so that a topic of many messages (a
// camera's raw detections) cannot push out a rarer one (events): of n
// topics waiting, each keeps at least 1/n of either bound. Drops are counted
// by topic and in a WARNING (the first at once, then at most once per
// `reportPeriod`) and told to `report`, as is every connection that fails.
// The topic is the broker's prefix and the suffix, the QoS the broker's,
// both as they are when the message goes out.
//
// The broker's name is looked up on a thread the link leaves behind when
// the lookup outlives `waitLimit`, a new broker or the stop; its addresses
// are tried in turn, each with `waitLimit` for its CONNACK, until one
// connects, and a failure names what was tried.
//
// At the stop, a connected link goes on for `stopGrace` with what waits; what
// is left then is counted in a WARNING. A wait for the broker, its name's
// lookup included, ends within a turn of the loop (`kLoopTurn`).
//
// The link's thread alone touches the client; `use`, `send`, `counts` and
// the destructor may be called from any thread.
#pragma once

#include <boost/log/trivial.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vud/utils/paced_report.h"

class MqttLink {
 public:
  class Client;

  struct Broker {
    std::string identifier = "default_mqtt_client";
    std::string address = "localhost";
    int32_t port = 1883;
    int32_t keepAlive = 300;
    std::string topicPrefix = " ";
    int32_t qos = 0;
    // Given to the broker when not empty; never logged.
    std::string username;
    std::string password;
    // A PEM file: TLS on, the broker's certificate verified against it.
    std::string tlsCaFile;
  };

  struct Bounds {
    std::size_t maxMessages = 1000;
    std::size_t maxBytes = std::size_t{8} << 20;
    std::size_t inFlight = 20;
    std::chrono::milliseconds waitLimit{10000};
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds maxRetryPause{10000};
    std::chrono::milliseconds stopGrace{1000};
    std::chrono::milliseconds reportPeriod{10000};
  };

  struct Counts {
    uint64_t connections = 0;  // tried
    uint64_t delivered = 0;    // written (QoS 0) or acknowledged
    uint64_t dropped = 0;      // pushed out of the line
    std::map<std::string, uint64_t> droppedByTopic;  // the same, by topic suffix
    uint64_t failed = 0;       // given up after two failed connections, or refused
    uint64_t peakInFlight = 0;
    uint64_t brokers = 0;      // given to use()
    std::size_t inFlight = 0;  // out now, not yet acknowledged
    std::size_t waiting = 0;
    std::size_t waitingBytes = 0;
  };

  using Log = std::function<void(const std::string&, boost::log::trivial::severity_level)>;
  // A failure in one line, for the agent's status.
  using Report = std::function<void(const std::string&)>;

  // The longest a turn of the loop waits for the broker's socket, so that a
  // new broker, a stop or a message for a window not yet full is taken up.
  static constexpr std::chrono::milliseconds kLoopTurn{50};

  MqttLink(Log log, Report report, Bounds bounds);
  explicit MqttLink(Log log = nullptr, Report report = nullptr) : MqttLink(log, report, Bounds()) {}
  // Stops the thread (see stop()).
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Sends to `broker` from now on. A user name or TLS set-up the client
  // library refuses throws std::runtime_error here and leaves the link as it
  // was.
  void use(const Broker& broker);
  // Queues one message; never waits for the broker.
  void send(std::string topicSuffix, std::string payload);
  // The stop: within `stopGrace` when connected, else at once. Idempotent.
  void stop();

  Counts counts() const;

 private:
  struct Message {
    std::string topicSuffix;
    std::string payload;
    int attempts = 0;
  };
  struct InFlight {
    int mid = 0;
    Message message;
    std::chrono::steady_clock::time_point sentAt;
  };
  struct Connection;

  // A client for `broker`; throws when the library refuses its user name or
  // TLS set-up.
  std::shared_ptr<Client> makeClient(const Broker& broker) const;
  void run();
  // What waits of one topic suffix.
  struct Lane {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };

  // Under `mutex`: pushes out the oldest of the largest topic until at most
  // `messages` and `bytes` wait.
  void trimTo(std::size_t messages, std::size_t bytes);
  // Under `mutex`: the line's ends, kept with their topics' lanes.
  void pushWaiting(Message&& message, bool front);
  Message popWaiting();
  void clearWaiting();
  // Under `mutex`: the WARNING due for drops, empty when none is.
  std::string dueDropReport(std::chrono::steady_clock::time_point now);
  // A given-up connection's messages go back to the head of the line, in
  // order; none is in flight after.
  void putBack(std::deque<InFlight>& inFlight);
  void tell(const std::string& line, boost::log::trivial::severity_level severity) const;

  const Log log;
  const Report report;
  const Bounds bounds;
  // The library's process-wide set-up, held as long as a client may live.
  std::shared_ptr<void> libraryUse;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Message> waiting;
  std::size_t waitingBytes = 0;
  std::map<std::string, Lane> lanes;
  Broker pendingBroker;
  uint64_t generation = 0;
  bool stopping = false;
  std::chrono::steady_clock::time_point stopDeadline;
  Counts totals;
  vud::utils::PacedReport dropReport;

  std::thread thread;
};
