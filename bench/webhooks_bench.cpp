// The webhook transport and the sender's image conversion:
// - one event-sized JSON document from ApiServer::publish to its receipt at
//   1 and 8 cpp-httplib receivers on loopback, one document at a time
//   (latency) and in rounds of 32, the queue's capacity (throughput),
//   beside a bare loop of CurlSession::post of the same JSON text to each
//   receiver in turn (a fresh session per post, as the transport makes);
// - the same at 1 receiver that answers every post with a body that never
//   ends (read no further than 64 KiB), with the process's peak resident
//   memory over the run;
// - WebhooksHandlerImpl::cvMatToBase64 of an event document with a 1080p
//   original image and its crop, beside cv::imencode and the Base64 encoder
//   called directly on the two pictures.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "database/curl_request.h"
#include "delivery/webhooks_handler.h"
#include "process_memory.h"
#include "vud/data/context.h"
#include "vud/data/json_serializer.h"
#include "vud/edge/api_server.h"
#include "vud/utils/http_session.h"

namespace {

using Context = vud::data::context::v2::Context;

// Counts what every receiver got, and wakes the bench when they are there.
struct Receipts {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
  void add() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  void waitFor(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return count >= target; });
  }
};

struct Receiver {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // `endless`: every answer's body goes on until the client leaves.
  explicit Receiver(Receipts& receipts, bool endless = false) {
    server.set_tcp_nodelay(true);
    server.Post(
        "/hook", [&receipts, endless](const httplib::Request&, httplib::Response& response) {
          receipts.add();
          if (!endless) {
            response.set_content("ok", "text/plain");
            return;
          }
          response.set_chunked_content_provider(
              "text/plain", [chunk = std::string(64 * 1024, 'x')](size_t, httplib::DataSink& sink) {
                return sink.write(chunk.data(), chunk.size());
              });
        });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Receiver() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/hook"; }
};

struct Receivers {
  Receipts receipts;
  std::vector<std::unique_ptr<Receiver>> list;
  explicit Receivers(int64_t count, bool endless = false) {
    for (int64_t i = 0; i < count; ++i) {
      list.push_back(std::make_unique<Receiver>(receipts, endless));
    }
  }
};

// An event as the projection makes it, its picture already Base64 text.
Context eventDocument() {
  Context d;
  d["id"] = "6f1c2d4e-8a9b-4c3d-9e1f-0a2b3c4d5e6f";
  d["type"] = "crossing";
  d["date"] = "2026-01-01T12:00:00.000Z";
  d["object"] = Context{{"class", "body"}, {"id", "7"}};
  d["source"] = "cam1";
  d["image"] = std::string(12000, 'A');
  Context box;
  for (double v : {0.1, 0.2, 0.3, 0.4}) box.push_back(v);
  d["image_bbox"] = box;
  return d;
}

// Arguments: receivers, documents per round.
void BM_ApiServerPublishToReceipt(benchmark::State& state) {
  Receivers receivers(state.range(0));
  Context settings;
  for (const auto& receiver : receivers.list)
    settings["targets"].push_back(Context{{"url", receiver->url()}});
  vud::edge::ApiServer server(settings);
  const Context document = eventDocument();
  const uint64_t perRound = static_cast<uint64_t>(state.range(1));
  const uint64_t fanOut = receivers.list.size();
  uint64_t expected = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < perRound; ++i) server.publish(document);
    expected += perRound * fanOut;
    receivers.receipts.waitFor(expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_ApiServerPublishToReceipt)
    ->ArgNames({"receivers", "batch"})
    ->ArgsProduct({{1, 8}, {1, 32}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Rounds of 32 documents to one receiver whose answers never end.
void BM_ApiServerToAnEndlessAnswerer(benchmark::State& state) {
  Receivers receivers(1, true);
  Context settings;
  settings["targets"].push_back(Context{{"url", receivers.list[0]->url()}});
  const Context document = eventDocument();
  uint64_t expected = 0;
  if (!bench_memory::resetPeak()) state.SkipWithError("no clear_refs");
  const double before = bench_memory::statusMegabytes("VmRSS");
  {
    vud::edge::ApiServer server(settings);
    for (auto _ : state) {
      for (int i = 0; i < 32; ++i) server.publish(document);
      expected += 32;
      receivers.receipts.waitFor(expected);
    }
  }
  state.counters["peak_growth_MB"] = bench_memory::statusMegabytes("VmHWM") - before;
  state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_ApiServerToAnEndlessAnswerer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same JSON text posted in a bare loop.
void BM_BareCurlPosts(benchmark::State& state) {
  Receivers receivers(state.range(0));
  const std::string json =
      vud::data::JSONSerializer::serialize(eventDocument(), -1, ' ', false);
  const uint64_t perRound = static_cast<uint64_t>(state.range(1));
  uint64_t expected = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < perRound; ++i) {
      for (const auto& receiver : receivers.list) {
        auto session =
            vud::utils::Curl::getCurl().createSession(receiver->url(), "noproxy", 30);
        session->post(json.data(), json.size(), {{"Content-Type", "application/json"}});
      }
    }
    expected += perRound * receivers.list.size();
    receivers.receipts.waitFor(expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_BareCurlPosts)
    ->ArgNames({"receivers", "batch"})
    ->ArgsProduct({{1, 8}, {1, 32}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- images

// A camera-like 1080p picture: a gradient, a few shapes and some noise, so
// that the JPEG encoder has the work of a real frame.
cv::Mat scene() {
  cv::Mat picture(1080, 1920, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    auto* row = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < picture.cols; ++x)
      row[x] = cv::Vec3b(static_cast<uchar>(x / 8), static_cast<uchar>(y / 5),
                         static_cast<uchar>((x + y) / 12));
  }
  cv::rectangle(picture, cv::Rect(700, 300, 240, 480), cv::Scalar(230, 230, 230), cv::FILLED);
  cv::circle(picture, cv::Point(1400, 500), 150, cv::Scalar(20, 60, 200), cv::FILLED);
  cv::Mat noise(picture.size(), CV_8UC3);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 24);
  picture += noise;
  return picture;
}

struct EventImages {
  cv::Mat original = scene();
  cv::Mat crop = original(cv::Rect(680, 280, 280, 520)).clone();
};

const EventImages& images() {
  static const EventImages instance;
  return instance;
}

void BM_CvMatToBase64(benchmark::State& state) {
  Context event = eventDocument();
  event["image"] = images().crop;
  event["original_image"] = images().original;
  size_t text = 0;
  for (auto _ : state) {
    Context document = event;
    WebhooksHandlerImpl::cvMatToBase64(document);
    text += document.at("original_image").get<std::string>().size();
    benchmark::DoNotOptimize(document);
  }
  state.counters["base64_bytes"] =
      static_cast<double>(text) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CvMatToBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the two pictures through cv::imencode and the encoder.
void BM_ImencodeThenBase64(benchmark::State& state) {
  size_t text = 0;
  for (auto _ : state) {
    for (const cv::Mat* picture : {&images().crop, &images().original}) {
      std::vector<unsigned char> jpeg;
      cv::imencode(".jpg", *picture, jpeg);
      std::string base64 = http::request::CurlRequest::toBase64(jpeg.data(), jpeg.size());
      if (picture == &images().original) text += base64.size();
      benchmark::DoNotOptimize(base64);
    }
  }
  state.counters["base64_bytes"] =
      static_cast<double>(text) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ImencodeThenBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
