// MQTT delivery: the standing sender's one connection per message at QoS 0
// and 1 against `mosquitto_pub -l` sending the same payloads over one
// connection, all to a mosquitto on loopback; and the raw detection
// projection of a tracker's document against a plain copy of its tree.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "delivery/mqtt_handler.h"
#include "delivery/raw_detection_projection.h"
#include "logger.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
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

// One broker for the whole run.
struct Broker {
  Broker() : broker(dir.path()) {}
  vud::testing::TempDir dir;
  vud::testing::MqttTestBroker broker;
};

Broker& broker() {
  static Broker* b = new Broker();
  return *b;
}

const std::string& payload() {
  static const std::string text = vud::data::JSONSerializer::serialize(trackerDocument(), -1);
  return text;
}

void BM_SenderOneConnectionPerMessage(benchmark::State& state) {
  if (vud::testing::MqttTestBroker::program().empty()) {
    state.SkipWithError("mosquitto is not installed");
    return;
  }
  Broker& b = broker();
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  MqttHandlerImpl sender(logger, paths, {});
  Context settings;
  settings["brocker_address"] = "127.0.0.1";
  settings["mqtt_port"] = static_cast<int64_t>(b.broker.port());
  settings["default_mqtt_topic"] = "bench";
  settings["qos"] = state.range(0);
  sender.configMqtt(settings);
  const Context document = trackerDocument();
  for (auto _ : state) {
    Queue::Task task;
    task.type = types::POST_MQTT_JSON_EVENT;
    task["data"] = document;
    task["mqtt_topic"] = "/detections";
    sender.handlePostJsonEvent(task);
  }
  state.SetItemsProcessed(state.iterations());
  if (sender.connections.load() != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a connection per message expected");
  }
}
BENCHMARK(BM_SenderOneConnectionPerMessage)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Baseline: the same number of payloads through one mosquitto_pub -l
// connection (one message per input line), program start included.
void BM_MosquittoPubLines(benchmark::State& state) {
  const std::string pub = vud::testing::findProgram("mosquitto_pub");
  if (pub.empty() || vud::testing::MqttTestBroker::program().empty()) {
    state.SkipWithError("mosquitto or mosquitto-clients is not installed");
    return;
  }
  Broker& b = broker();
  const int messages = static_cast<int>(state.range(1));
  const std::string input = b.dir.file("lines.txt");
  {
    std::ofstream out(input, std::ios::trunc);
    for (int i = 0; i < messages; ++i) out << payload() << "\n";
  }
  int status = 0;
  for (auto _ : state) {
    status = vud::testing::runProgram(
        {"sh", "-c",
         "exec " + pub + " -h 127.0.0.1 -p " + std::to_string(b.broker.port()) +
             " -q " + std::to_string(state.range(0)) + " -t bench/detections -l < " + input});
  }
  state.SetItemsProcessed(state.iterations() * messages);
  if (status != 0) state.SkipWithError("mosquitto_pub failed");
}
BENCHMARK(BM_MosquittoPubLines)
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
