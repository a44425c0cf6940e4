// MQTT delivery.
//
// A broker 100 ms away (a relay on loopback that holds every byte 50 ms each
// way, in front of a mosquitto): messages a second through the sender's link
// (one connection, a window of publications in flight) at QoS 0, 1 and 2,
// against one connection per message as the sender made them before
// (connect, CONNACK, publish, acknowledgement, disconnect), and against
// `mosquitto_pub -l` over one connection.
//
// A broker that takes the connection and never answers: the process's peak
// resident memory (reset by clear_refs 5) while the sender is handed
// messages that carry a 720p frame each (a tracker's document), against the
// same tasks kept whole, as an inbox without a bound kept them.
//
// The raw detection projection of a tracker's document against a plain copy
// of its tree.
#include <benchmark/benchmark.h>
#include <mosquittopp.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "configuration_path.h"
#include "delivery/mqtt_handler.h"
#include "delivery/mqtt_link.h"
#include "delivery/raw_detection_projection.h"
#include "logger.h"
#include "process_memory.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/delay_relay.h"
#include "vud/testing/loopback.h"
#include "vud/testing/mqtt_test_broker.h"
#include "vud/testing/temp_dir.h"

namespace {

using vud::data::context::v2::Context;
namespace types = QueueBaseTypes::SystemTypes;

// A tracker's document: 8 objects with what the projection removes.
Context trackerDocument() {
  std::string json = R"({"frame_index": 4711, "camera_frame_data": {"stream": "cam1"}, "objects": [)";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) json += ",";
    json += R"({"id": )" + std::to_string(i) +
            R"(, "class": "body", "score": 0.9, "bbox": [0.1, 0.2, 0.3, 0.4],
               "__unconstrained_bbox": [0.1, 0.2, 0.3, 0.4], "is_about_to_end": false})";
  }
  json += "]}";
  return vud::data::JSONSerializer::deserialize(json);
}

void BM_RawProjection(benchmark::State& state) {
  const Context document = trackerDocument();
  std::size_t objects = 0;
  for (auto _ : state) {
    Context copy = RawDetectionDataProjectionHandlerImpl::strippedCopy(document);
    objects = copy.at("objects").size();
    benchmark::DoNotOptimize(copy);
  }
  if (objects != 8 || RawDetectionDataProjectionHandlerImpl::strippedCopy(document).contains(
                          "frame_index")) {
    state.SkipWithError("wrong projection");
  }
}
BENCHMARK(BM_RawProjection)->Unit(benchmark::kMicrosecond);

void BM_PlainCopy(benchmark::State& state) {
  const Context document = trackerDocument();
  std::size_t objects = 0;
  for (auto _ : state) {
    Context copy = document;
    // Touch the copy as the projection does, so that a shared copy is split.
    copy["objects"][0]["id"] = 1;
    objects = copy.at("objects").size();
    benchmark::DoNotOptimize(copy);
  }
  if (objects != 8) state.SkipWithError("wrong copy");
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

// One broker, and a relay 50 ms each way in front of it, for the whole run.
struct Broker {
  Broker() : broker(dir.path()), far(broker.port(), std::chrono::milliseconds(50)) {}
  vud::testing::TempDir dir;
  vud::testing::MqttTestBroker broker;
  vud::testing::DelayRelay far;
};

Broker& broker() {
  static Broker* b = new Broker();
  return *b;
}

bool brokerMissing(benchmark::State& state) {
  if (!vud::testing::MqttTestBroker::program().empty()) return false;
  state.SkipWithError("mosquitto is not installed");
  return true;
}

const std::string& payload() {
  static const std::string text = vud::data::JSONSerializer::serialize(trackerDocument(), -1);
  return text;
}

using Clock = std::chrono::steady_clock;

// Waits for another thread's count; false after a minute.
template <typename Done>
bool waitUntil(Done done) {
  const auto patience = Clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (Clock::now() > patience) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr int kLinkBatch = 200;

void BM_FarBrokerLink(benchmark::State& state) {
  if (brokerMissing(state)) return;
  Broker& b = broker();
  MqttLink link;
  MqttLink::Broker settings;
  settings.address = "127.0.0.1";
  settings.port = b.far.port();
  settings.topicPrefix = "bench";
  settings.qos = static_cast<int32_t>(state.range(0));
  settings.identifier = "bench-link";
  link.use(settings);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLinkBatch; ++i) link.send("/detections", payload());
    sent += kLinkBatch;
    if (!waitUntil([&] { return link.counts().delivered >= sent; })) {
      state.SkipWithError("not delivered");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  const MqttLink::Counts counts = link.counts();
  state.counters["connections"] = static_cast<double>(counts.connections);
  state.counters["peak_in_flight"] = static_cast<double>(counts.peakInFlight);
  if (counts.dropped != 0 || counts.failed != 0) state.SkipWithError("messages lost");
}
BENCHMARK(BM_FarBrokerLink)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The former sender: a connection of its own for every message.
class OneShotClient : public mosqpp::mosquittopp {
 public:
  OneShotClient() : mosqpp::mosquittopp("bench-one-shot", true) {}

  bool send(uint16_t port, int qos) {
    connack = -1;
    done = false;
    if (connect_async("127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (!turnUntil([this] { return connack >= 0; }) || connack != 0) return false;
    int mid = 0;
    awaited = -1;
    if (publish(&mid, "bench/detections", static_cast<int>(payload().size()), payload().data(),
                qos, false) != MOSQ_ERR_SUCCESS) {
      return false;
    }
    awaited = mid;
    const bool published = turnUntil([this] { return done; });
    disconnect();
    loop(0, 1);
    return published;
  }

 private:
  template <typename Done>
  bool turnUntil(Done ready) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ready()) {
      if (Clock::now() > deadline) return false;
      loop(50, 1);
    }
    return true;
  }
  void on_connect(int rc) override { connack = rc; }
  void on_publish(int mid) override {
    if (mid == awaited || awaited < 0) done = true;
  }

  int connack = -1;
  int awaited = -1;
  bool done = false;
};

void BM_FarBrokerConnectionPerMessage(benchmark::State& state) {
  if (brokerMissing(state)) return;
  Broker& b = broker();
  mosqpp::lib_init();
  constexpr int kMessages = 10;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      OneShotClient client;
      if (!client.send(b.far.port(), static_cast<int>(state.range(0)))) {
        state.SkipWithError("a message was not sent");
        return;
      }
    }
    sent += kMessages;
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_FarBrokerConnectionPerMessage)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Baseline: the same payloads through one mosquitto_pub -l connection (one
// message per input line) to the far broker, program start included.
void BM_FarBrokerMosquittoPubLines(benchmark::State& state) {
  const std::string pub = vud::testing::findProgram("mosquitto_pub");
  if (pub.empty()) {
    state.SkipWithError("mosquitto-clients is not installed");
    return;
  }
  if (brokerMissing(state)) return;
  Broker& b = broker();
  const std::string input = b.dir.file("lines.txt");
  {
    std::ofstream out(input, std::ios::trunc);
    for (int i = 0; i < kLinkBatch; ++i) out << payload() << "\n";
  }
  int status = 0;
  for (auto _ : state) {
    status = vud::testing::runProgram(
        {"sh", "-c",
         "exec " + pub + " -h 127.0.0.1 -p " + std::to_string(b.far.port()) + " -q " +
             std::to_string(state.range(0)) + " -t bench/detections -l < " + input});
  }
  state.SetItemsProcessed(state.iterations() * kLinkBatch);
  if (status != 0) state.SkipWithError("mosquitto_pub failed");
}
BENCHMARK(BM_FarBrokerMosquittoPubLines)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- A hung broker ----------------------------------------------------------------

using bench_memory::resetPeak;
using bench_memory::statusMegabytes;

// A tracker's message with a new 720p frame, as the raw detection projection
// hands it over.
Queue::Task frameMessage(int index) {
  Queue::Task task;
  task.type = types::POST_MQTT_JSON_EVENT;
  task["mqtt_topic"] = "/detections";
  task["data"] = trackerDocument();
  task["data"]["camera_frame_data"]["frame"] =
      cv::Mat(720, 1280, CV_8UC3, cv::Scalar(index % 251, 7, 9));
  return task;
}

void BM_HungBrokerSenderPeak(benchmark::State& state) {
  vud::testing::SilentPort hung;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  MqttHandlerImpl sender(logger, paths, {});
  Context settings;
  settings["brocker_address"] = "127.0.0.1";
  settings["mqtt_port"] = static_cast<int64_t>(hung.port());
  sender.configMqtt(settings);
  const int messages = static_cast<int>(state.range(0));
  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    before = statusMegabytes("VmRSS");
    if (!resetPeak()) state.SkipWithError("no clear_refs");
    for (int i = 0; i < messages; ++i) sender.enqueue(frameMessage(i));
    peak = statusMegabytes("VmHWM");
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["peak_growth_MB"] = peak - before;
  const MqttLink::Counts counts = sender.link.counts();
  state.counters["waiting"] = static_cast<double>(counts.waiting);
  state.counters["dropped"] = static_cast<double>(counts.dropped);
}
BENCHMARK(BM_HungBrokerSenderPeak)->Arg(300)->Arg(3000)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// Baseline: the tasks kept whole while the broker hangs.
void BM_HungBrokerTasksKeptWhole(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  double before = 0;
  double peak = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    before = statusMegabytes("VmRSS");
    if (!resetPeak()) state.SkipWithError("no clear_refs");
    std::deque<Queue::Task> inbox;
    for (int i = 0; i < messages; ++i) inbox.push_back(frameMessage(i));
    peak = statusMegabytes("VmHWM");
    kept = inbox.size();
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["peak_growth_MB"] = peak - before;
  state.counters["waiting"] = static_cast<double>(kept);
}
BENCHMARK(BM_HungBrokerTasksKeptWhole)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
