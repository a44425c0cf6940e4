#include "delivery/mqtt_link.h"

#include <mosquittopp.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vud/utils/name_lookup.h"

namespace mqtt_link {

namespace logging = boost::log::trivial;
using Clock = std::chrono::steady_clock;

// A message goes out at most this often: once, and once more after a
// connection failed with it unacknowledged.
constexpr int kMaxAttempts = 2;
// How often an idle connection serves its keep-alive and what the broker
// sent.
constexpr std::chrono::milliseconds kIdleTurn{1000};

// The library's process-wide set-up, counted so that one link's end does not
// pull it from under another.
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

std::string codeText(int rc) {
  return "code " + std::to_string(rc) + " (" + mosqpp::strerror(rc) + ")";
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A failure of the message itself, not of the connection: the next message
// may still go.
bool refusesMessage(int rc) {
  return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
         rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

}  // namespace mqtt_link

namespace logging = boost::log::trivial;
using Clock = std::chrono::steady_clock;

// The library's client with the broker's answers recorded; the callbacks run
// inside its calls of loop() and publish(), on the link's thread.
class MqttLink::Client : public mosqpp::mosquittopp {
 public:
  enum class Outcome { kConnected, kFailed, kAbandoned };

  explicit Client(const std::string& identifier) : mosqpp::mosquittopp(identifier.c_str(), true) {}

  // Connects to `address` (numeric, or the broker's name when the library
  // must know it) and runs the loop until the broker's CONNACK; `why` tells
  // a failure. The socket's connect does not block, so that `limit` and
  // `abandon` (asked once a turn) bound it too.
  Outcome connectAndWait(const Broker& broker, const std::string& address,
                         std::chrono::milliseconds limit, const std::function<bool()>& abandon,
                         std::string& why) {
    connackCode = -1;
    completed.clear();
    int rc = connect_async(address.c_str(), broker.port, broker.keepAlive);
    const auto deadline = Clock::now() + limit;
    while (rc == MOSQ_ERR_SUCCESS && connackCode < 0) {
      if (abandon()) return Outcome::kAbandoned;
      if (Clock::now() >= deadline) {
        why = "no CONNACK within " + std::to_string(limit.count()) + " ms";
        return Outcome::kFailed;
      }
      rc = loop(static_cast<int>(kLoopTurn.count()), 1);
    }
    if (connackCode == 0) return Outcome::kConnected;
    why = connackCode > 0 ? "refused, code " + std::to_string(connackCode) + " (" +
                                mosqpp::connack_string(connackCode) + ")"
                          : mqtt_link::codeText(rc);
    return Outcome::kFailed;
  }

  // The publications written (QoS 0) or acknowledged since the last call.
  void takeCompleted(std::vector<int>& mids) {
    mids.clear();
    mids.swap(completed);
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
  void on_publish(int mid) override { completed.push_back(mid); }

  int connackCode = -1;
  std::vector<int> completed;
};

// What the link's thread alone keeps of the broker in use.
struct MqttLink::Connection {
  std::shared_ptr<Client> client;
  Broker broker;
  uint64_t generation = 0;
  bool connected = false;
  Clock::time_point nextAttempt = Clock::time_point::min();
  std::chrono::milliseconds pause{0};
  std::deque<InFlight> inFlight;
  std::vector<int> completed;

  std::string name() const { return broker.address + ":" + std::to_string(broker.port); }
  // The next try waits the pause, the one after it twice that (to
  // `longest`); the pause waited.
  std::chrono::milliseconds backOff(std::chrono::milliseconds longest) {
    const std::chrono::milliseconds waited = pause;
    nextAttempt = Clock::now() + waited;
    pause = std::min(pause * 2, longest);
    return waited;
  }
  // Closes and lets the client go.
  void close() {
    if (client) client->close();
    client.reset();
    connected = false;
  }
};

MqttLink::MqttLink(Log log, Report report, Bounds bounds)
    : log(std::move(log)),
      report(std::move(report)),
      bounds(bounds),
      libraryUse(std::make_shared<mqtt_link::LibraryUse>()) {
  thread = std::thread([this] { run(); });
}

MqttLink::~MqttLink() { stop(); }

std::shared_ptr<MqttLink::Client> MqttLink::makeClient(const Broker& broker) const {
  auto client = std::make_shared<Client>(broker.identifier);
  // The window is the link's: the library holds back none of its
  // publications.
  client->max_inflight_messages_set(static_cast<unsigned>(bounds.inFlight));
  if (!broker.username.empty()) {
    const int rc = client->username_pw_set(broker.username.c_str(),
                                           broker.password.empty() ? nullptr : broker.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("MQTT user name not accepted, code " + std::to_string(rc));
    }
  }
  if (!broker.tlsCaFile.empty()) {
    int rc = client->tls_set(broker.tlsCaFile.c_str());
    if (rc == MOSQ_ERR_SUCCESS) rc = client->tls_insecure_set(false);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("MQTT TLS set-up failed for '" + broker.tlsCaFile + "', code " +
                               std::to_string(rc));
    }
  }
  return client;
}

void MqttLink::use(const Broker& broker) {
  // Made once here so that a set-up the library refuses throws to the
  // caller; the thread makes its own for every connection.
  makeClient(broker);
  {
    std::lock_guard<std::mutex> lock(mutex);
    pendingBroker = broker;
    ++generation;
    ++totals.brokers;
  }
  wake.notify_all();
}

void MqttLink::send(std::string topicSuffix, std::string payload) {
  std::string dropReport;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    if (payload.size() > bounds.maxBytes) {
      // It would push out every other message and still not fit.
      ++totals.dropped;
      ++totals.droppedByTopic[topicSuffix];
    } else {
      // Counted in its lane first, so that a topic about to grow past the
      // others pays for it.
      Lane& lane = lanes[topicSuffix];
      ++lane.messages;
      lane.bytes += payload.size();
      trimTo(std::max<std::size_t>(bounds.maxMessages, 1), bounds.maxBytes);
      --lane.messages;
      lane.bytes -= payload.size();
      pushWaiting({std::move(topicSuffix), std::move(payload), 0}, false);
    }
    dropReport = dueDropReport(Clock::now());
  }
  wake.notify_all();
  if (!dropReport.empty()) tell(dropReport, logging::warning);
}

void MqttLink::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopping) {
      stopping = true;
      stopDeadline = Clock::now() + bounds.stopGrace;
    }
  }
  wake.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

MqttLink::Counts MqttLink::counts() const {
  std::lock_guard<std::mutex> lock(mutex);
  Counts result = totals;
  result.waiting = waiting.size();
  result.waitingBytes = waitingBytes;
  return result;
}

void MqttLink::trimTo(std::size_t messages, std::size_t bytes) {
  while (true) {
    std::size_t count = 0;
    std::size_t size = 0;
    for (const auto& [topic, lane] : lanes) {
      count += lane.messages;
      size += lane.bytes;
    }
    const bool overCount = count > messages;
    if (waiting.empty() || (!overCount && size <= bytes)) return;
    auto largest = lanes.end();
    for (auto it = lanes.begin(); it != lanes.end(); ++it) {
      if (largest == lanes.end() ||
          (overCount ? it->second.messages > largest->second.messages
                     : it->second.bytes > largest->second.bytes)) {
        largest = it;
      }
    }
    const std::string& topic = largest->first;
    auto oldest = std::find_if(waiting.begin(), waiting.end(),
                               [&topic](const Message& m) { return m.topicSuffix == topic; });
    // The largest lane holds only a message not in the line yet: the
    // oldest of all goes instead.
    if (oldest == waiting.end()) oldest = waiting.begin();
    ++totals.dropped;
    ++totals.droppedByTopic[oldest->topicSuffix];
    Lane& lane = lanes[oldest->topicSuffix];
    --lane.messages;
    lane.bytes -= oldest->payload.size();
    waitingBytes -= oldest->payload.size();
    if (lane.messages == 0) lanes.erase(oldest->topicSuffix);
    waiting.erase(oldest);
  }
}

void MqttLink::pushWaiting(Message&& message, bool front) {
  Lane& lane = lanes[message.topicSuffix];
  ++lane.messages;
  lane.bytes += message.payload.size();
  waitingBytes += message.payload.size();
  if (front) {
    waiting.push_front(std::move(message));
  } else {
    waiting.push_back(std::move(message));
  }
}

MqttLink::Message MqttLink::popWaiting() {
  Message message = std::move(waiting.front());
  waiting.pop_front();
  waitingBytes -= message.payload.size();
  auto lane = lanes.find(message.topicSuffix);
  if (lane != lanes.end()) {
    lane->second.bytes -= message.payload.size();
    if (--lane->second.messages == 0) lanes.erase(lane);
  }
  return message;
}

void MqttLink::clearWaiting() {
  waiting.clear();
  waitingBytes = 0;
  lanes.clear();
}

std::string MqttLink::dueDropReport(Clock::time_point now) {
  const uint64_t fresh = dropReport.due(totals.dropped, now, bounds.reportPeriod);
  if (fresh == 0) return std::string();
  std::string byTopic;
  for (const auto& [topic, count] : totals.droppedByTopic) {
    byTopic += (byTopic.empty() ? "" : ", ") + ("'" + topic + "' ") + std::to_string(count);
  }
  return mqtt_link::plural(fresh, "message", "messages") +
         " dropped, the oldest of the largest topic first: the broker does not take them as "
         "fast as they come (" +
         std::to_string(totals.dropped) + " in all: " + byTopic + "; at most " +
         std::to_string(bounds.maxMessages) + " messages and " +
         std::to_string(bounds.maxBytes >> 10) + " KiB wait, shared among the topics)";
}

void MqttLink::tell(const std::string& line, logging::severity_level severity) const {
  if (log) log(line, severity);
  if (report && severity >= logging::warning) report(line);
}

void MqttLink::putBack(std::deque<InFlight>& inFlight) {
  std::string dropReport;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = inFlight.rbegin(); it != inFlight.rend(); ++it) {
      pushWaiting(std::move(it->message), true);
    }
    inFlight.clear();
    totals.inFlight = 0;
    // What comes back counts as the oldest: it goes first when the line is
    // over its bounds.
    trimTo(bounds.maxMessages, bounds.maxBytes);
    dropReport = dueDropReport(Clock::now());
  }
  if (!dropReport.empty()) tell(dropReport, logging::warning);
}

void MqttLink::run() {
  Connection c;

  // Settles what the broker acknowledged; a delivery ends the back-off.
  auto settle = [this, &c] {
    c.client->takeCompleted(c.completed);
    if (c.completed.empty()) return;
    uint64_t delivered = 0;
    for (int mid : c.completed) {
      auto found = std::find_if(c.inFlight.begin(), c.inFlight.end(),
                                [mid](const InFlight& f) { return f.mid == mid; });
      if (found == c.inFlight.end()) continue;
      c.inFlight.erase(found);
      ++delivered;
    }
    c.pause = bounds.retryPause;
    std::lock_guard<std::mutex> lock(mutex);
    totals.delivered += delivered;
    totals.inFlight = c.inFlight.size();
  };

  // The connection is given up: what it did not deliver goes out again on
  // the next, `unsent` (never published) after what was in flight.
  auto fail = [this, &c](const std::string& why, std::vector<Message>&& unsent) {
    c.close();
    std::deque<InFlight> back;
    std::size_t givenUp = 0;
    for (InFlight& f : c.inFlight) {
      if (++f.message.attempts >= mqtt_link::kMaxAttempts) {
        ++givenUp;
      } else {
        back.push_back(std::move(f));
      }
    }
    c.inFlight.clear();
    const std::size_t again = back.size() + unsent.size();
    for (Message& m : unsent) back.push_back({0, std::move(m), Clock::time_point()});
    {
      std::lock_guard<std::mutex> lock(mutex);
      totals.failed += givenUp;
    }
    putBack(back);
    const std::chrono::milliseconds pause = c.backOff(bounds.maxRetryPause);
    std::string line = "Connection to " + c.name() + " failed: " + why + "; " +
                       mqtt_link::plural(again, "message goes", "messages go") +
                       " out again on the next";
    if (givenUp > 0) {
      line += ", " + mqtt_link::plural(givenUp, "message", "messages") +
              " given up (two connections failed with them unacknowledged)";
    }
    tell(line + "; next try in " + std::to_string(pause.count()) + " ms.", logging::error);
  };

  // The name is looked up here, on a thread the link can leave behind, and
  // its addresses are tried in turn until one connects: the library's own
  // lookup would hold this thread (and the stop that joins it), and its
  // connect keeps to the first address even when that one is refused.
  auto connect = [this, &c] {
    const uint64_t generationTried = c.generation;
    auto abandon = [this, generationTried] {
      std::lock_guard<std::mutex> lock(mutex);
      return stopping || generation != generationTried;
    };
    std::string why;
    Client::Outcome outcome = Client::Outcome::kFailed;
    std::string reached;
    const vud::utils::NameLookup found =
        vud::utils::lookUpName(c.broker.address, bounds.waitLimit, abandon, kLoopTurn);
    if (found.outcome == vud::utils::NameLookup::Outcome::kAbandoned) return;
    std::vector<std::string> addresses = found.addresses;
    // TLS verifies the broker's certificate against the name the library is
    // given: a named broker keeps its name there, and the library's lookup
    // of a name just answered.
    const bool named = !vud::utils::isNumericHost(c.broker.address);
    if (found.found() && named && !c.broker.tlsCaFile.empty()) addresses = {c.broker.address};
    if (!found.found()) why = found.why;
    for (const std::string& address : addresses) {
      std::string failure;
      try {
        // A fresh client each time: the library would otherwise send again,
        // on its own, what the last connection left unacknowledged.
        c.client = makeClient(c.broker);
        outcome = c.client->connectAndWait(c.broker, address, bounds.waitLimit, abandon, failure);
      } catch (const std::exception& e) {
        outcome = Client::Outcome::kFailed;
        failure = e.what();
      }
      if (outcome != Client::Outcome::kFailed) {
        reached = address;
        break;
      }
      c.close();
      // A numeric broker's one try reads as it always did.
      if (!named) {
        why = failure;
      } else {
        why += (why.empty() ? "tried " : ", ") + address + ": " + failure;
      }
    }
    if (outcome == Client::Outcome::kConnected) {
      c.connected = true;
      const bool other = named && reached != c.broker.address;
      tell("Connected to " + c.name() + (other ? " (" + reached + ")" : std::string()) + ".",
           logging::info);
      return;
    }
    c.close();
    if (outcome == Client::Outcome::kAbandoned) return;
    const std::chrono::milliseconds pause = c.backOff(bounds.maxRetryPause);
    tell("Connect failure to " + c.name() + ", " + why + "; next try in " +
             std::to_string(pause.count()) + " ms.",
         logging::error);
  };

  auto publish = [this, &c, &settle, &fail](std::vector<Message>& batch) {
    std::size_t refused = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Message& m = batch[i];
      const std::string topic = c.broker.topicPrefix + m.topicSuffix;
      int mid = 0;
      const int rc = c.client->publish(&mid, topic.c_str(), static_cast<int>(m.payload.size()),
                                       m.payload.data(), c.broker.qos, false);
      if (rc == MOSQ_ERR_SUCCESS) {
        c.inFlight.push_back({mid, std::move(m), Clock::now()});
        continue;
      }
      if (mqtt_link::refusesMessage(rc)) {
        ++refused;
        tell("Publish failure on '" + topic + "', " + mqtt_link::codeText(rc) +
                 ": the message is dropped.",
             logging::error);
        continue;
      }
      std::vector<Message> unsent;
      for (std::size_t j = i; j < batch.size(); ++j) unsent.push_back(std::move(batch[j]));
      fail("publish failure, " + mqtt_link::codeText(rc), std::move(unsent));
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      totals.failed += refused;
      totals.inFlight = c.inFlight.size();
      totals.peakInFlight = std::max<uint64_t>(totals.peakInFlight, c.inFlight.size());
    }
    if (c.connected) settle();
  };

  // One turn of the client's loop: what the broker sent, keep-alive, and the
  // bound on the wait for an acknowledgement.
  auto serve = [this, &c, &settle, &fail](std::chrono::milliseconds turn) {
    const int rc = c.client->loop(static_cast<int>(turn.count()), 1);
    settle();
    if (rc != MOSQ_ERR_SUCCESS) {
      fail("lost, " + mqtt_link::codeText(rc), {});
    } else if (!c.inFlight.empty() && Clock::now() - c.inFlight.front().sentAt >= bounds.waitLimit) {
      fail("no acknowledgement within " + std::to_string(bounds.waitLimit.count()) + " ms", {});
    }
  };

  while (true) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto changed = [this, &c] { return stopping || c.generation != generation; };
    if (c.generation != generation) {
      const Broker broker = pendingBroker;
      const uint64_t taken = generation;
      lock.unlock();
      // The former broker's wait ends here; what it did not take goes to the
      // new one.
      c.close();
      putBack(c.inFlight);
      c.broker = broker;
      c.generation = taken;
      c.connected = false;
      c.nextAttempt = Clock::time_point::min();
      c.pause = bounds.retryPause;
      continue;
    }
    if (stopping) {
      const bool working = c.connected && (!waiting.empty() || !c.inFlight.empty());
      if (!working || Clock::now() >= stopDeadline) break;
    }
    if (c.generation == 0) {
      wake.wait(lock, changed);
      continue;
    }
    if (!c.connected) {
      // Only messages make a connection: an agent without any does not
      // knock at a broker that is not there.
      if (waiting.empty()) {
        wake.wait(lock, [&] { return changed() || !waiting.empty(); });
        continue;
      }
      if (Clock::now() < c.nextAttempt) {
        wake.wait_until(lock, c.nextAttempt, changed);
        continue;
      }
      ++totals.connections;
      lock.unlock();
      connect();
      continue;
    }
    std::vector<Message> batch;
    while (c.inFlight.size() + batch.size() < bounds.inFlight && !waiting.empty()) {
      batch.push_back(popWaiting());
    }
    if (batch.empty() && c.inFlight.empty()) {
      wake.wait_for(lock, mqtt_link::kIdleTurn, [&] { return changed() || !waiting.empty(); });
      lock.unlock();
      serve(std::chrono::milliseconds(0));
      continue;
    }
    lock.unlock();
    if (!batch.empty()) publish(batch);
    if (c.connected) serve(kLoopTurn);
  }

  std::size_t left = c.inFlight.size();
  {
    std::lock_guard<std::mutex> lock(mutex);
    left += waiting.size();
    clearWaiting();
  }
  c.close();
  if (left > 0) {
    tell(mqtt_link::plural(left, "message", "messages") + " not sent: the sender stops.",
         logging::warning);
  }
}
