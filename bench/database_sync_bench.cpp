// The platform synchronisation client: Base64 decoding of templates against
// OpenSSL's EVP_DecodeBlock, and one "/agent/sync" exchange carrying a batch
// of 10 000 events (about 5 MB) against the same POST made with
// vud::utils::CurlSession followed by a plain nlohmann parse; then the
// exchange of a batch just below the answer bound (16 MiB) and of an answer
// that never ends, given up at the bound, each with the process's peak
// resident memory over the exchange and what stays after it.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "database/curl_request.h"
#include "database/database_vud_helper.h"
#include "process_memory.h"
#include "vud/data/json_serializer.h"
#include "vud/utils/base64.h"
#include "vud/utils/http_session.h"

namespace {

using Context = vud::data::context::v2::Context;
// Compared with the event count of the last reply once a timing loop ends, so a short or failed
// answer stops the benchmark instead of passing as a fast one.
constexpr int kEvents = 10000;
// A multiple of 3, so each template encodes without "=" padding: 360 bytes become 480 characters.
constexpr size_t kTemplateBytes = 360;

// The fixed seed gives the same bytes on every run, so results stay comparable between runs.
std::string randomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

// `textSize` should be a multiple of 4: 1024 asks for 768 bytes, which encode to exactly 1024
// characters with no padding. Other sizes round down, 1023 giving 765 bytes and 1020 characters.
// Without padding, the size checks can expect exactly three bytes for every four characters.
std::string base64Of(size_t textSize) {
  const std::string bytes = randomBytes(textSize / 4 * 3, 7);
  return vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), false);
}

void BM_FromBase64(benchmark::State& state) {
  const std::string text = base64Of(static_cast<size_t>(state.range(0)));
  std::string bytes;
  for (auto _ : state) {
    bytes = http::request::CurlRequest::fromBase64(text.data(), text.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  if (bytes.size() != text.size() / 4 * 3) throw std::runtime_error("wrong decoded size");
  // Counts the encoded characters read, not the bytes produced. BM_EvpDecodeBlock counts the same
  // way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FromBase64)->Arg(1024)->Arg(1024 * 1024);

void BM_EvpDecodeBlock(benchmark::State& state) {
  const std::string text = base64Of(static_cast<size_t>(state.range(0)));
  // EVP_DecodeBlock writes into the caller's buffer and does not grow it, so the full decoded size
  // is allocated here, outside the timed loop.
  std::string bytes(text.size() / 4 * 3, '\0');
  int decoded = 0;
  for (auto _ : state) {
    decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                              reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
    benchmark::DoNotOptimize(bytes.data());
  }
  // Also catches a rejected text, for which EVP_DecodeBlock returns -1.
  if (decoded != static_cast<int>(bytes.size())) throw std::runtime_error("wrong decoded size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EvpDecodeBlock)->Arg(1024)->Arg(1024 * 1024);

// Every event carries the same template bytes and differs only in its ids. A count of 0 still
// yields a non-empty document, so it does not switch Platform to its endless answer.
std::string batch(int count = kEvents) {
  nlohmann::json events = nlohmann::json::array();
  const std::string bytes = randomBytes(kTemplateBytes, 11);
  const std::string data = vud::utils::base64_encode(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    // nlohmann turns a braced list into an object only if every element is a pair starting with a
    // string. The event and "template" therefore become objects, while the two plain strings of
    // "profileGroups" stay an array.
    events.push_back({{"type", "ADD"},
                      {"profileId", "profile-0000-0000-0000-" + id},
                      {"personId", "person-" + id},
                      {"profileGroups", {"group-1", "group-2"}},
                      {"template", {{"id", "template-" + id}, {"type", "face"}, {"binaryData", data}}}});
  }
  return nlohmann::json{{"state", "s1"}, {"signal", 0}, {"events", events}}.dump();
}

// The platform: cpp-httplib on loopback answering every sync with the
// batch, or, with an empty batch, with a body that never ends.
struct Platform {
  explicit Platform(std::string batch) : body(std::move(batch)) {
    server.Post("/agent/sync", [this](const httplib::Request&, httplib::Response& response) {
      if (!body.empty()) {
        // Copies the body for each answer, a cost that falls equally on both clients measured
        // against this server.
        response.set_content(body, "application/json");
        return;
      }
      response.set_chunked_content_provider(
          "application/json",
          [chunk = std::string(64 * 1024, ' ')](size_t, httplib::DataSink& sink) {
            // Never calls `sink.done()`, so httplib keeps asking for chunks until a write fails or
            // the server stops. Spaces are legal JSON whitespace, so the answer only grows and
            // never turns malformed.
            return sink.write(chunk.data(), chunk.size());
          });
    });
    // Binding comes before the thread starts, so `port` is settled before host() or the listening
    // thread can need it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  // stop() makes the listening call return. Joining first would wait forever, and leaving the
  // thread unjoined would terminate the process.
  ~Platform() {
    server.stop();
    thread.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::string body;
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

// Built on first use and shared by BM_SyncExchange and BM_CurlSessionAndNlohmann, so both fetch an
// identical body. Each asks for the host before its loop, which keeps the building out of the
// timing.
Platform& platform() {
  static Platform instance(batch());
  return instance;
}

// A scratch workspace and the client's settings for `host`.
struct ClientRig {
  // Clears what an interrupted run left behind. The folder name is fixed, so two rigs must not
  // live at once: the second would wipe the first one's workspace.
  explicit ClientRig(const std::string& host) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    paths = std::make_shared<ConfigurationPath>(dir.string());
    settings["VUD_method_version"] = Context();
    settings["VUD_method_version"]["last_template_version"] = std::string("v1");
    settings["token"] = std::string("bench-token");
    settings["host"] = host;
  }
  ~ClientRig() { std::filesystem::remove_all(dir); }

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "database_sync_bench";
  std::shared_ptr<ConfigurationPath> paths;
  Context settings;
};

void BM_SyncExchange(benchmark::State& state) {
  ClientRig rig(platform().host());
  size_t events = 0;
  {
    DatabaseVUDHelper client(rig.settings, nullptr, rig.paths);
    for (auto _ : state) {
      // The platform ignores the request's content, so every iteration receives the whole batch.
      // The reply dies at the end of the iteration, so freeing it is timed too.
      const Context reply = client.getDiffFromServer();
      events = static_cast<const Context&>(reply)["events"].size();
    }
  }
  if (events != kEvents) throw std::runtime_error("the batch did not arrive");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * platform().body.size()));
}
BENCHMARK(BM_SyncExchange)->Unit(benchmark::kMillisecond);

// Events of a batch a little below the bound.
constexpr int kBoundEvents = 25000;

// Exchanges with the process's memory around them: the peak growth over
// them, and the growth that stays once their replies are gone (the
// allocator may keep freed memory for later). `check` judges a reply.
template <typename Check>
void measuredExchanges(benchmark::State& state, const Platform& peer, Check check) {
  ClientRig rig(peer.host());
  DatabaseVUDHelper client(rig.settings, nullptr, rig.paths);
  if (!bench_memory::resetPeak()) state.SkipWithError("no clear_refs");
  // Read after the client is built and the peak reset, so neither counts as growth. The server
  // runs in this same process, so its own buffers do count. With 80 MB before, a peak of 130 and
  // 90 at the end, the counters show 50 and 10.
  const double before = bench_memory::statusMegabytes("VmRSS");
  for (auto _ : state) {
    const Context reply = client.getDiffFromServer();
    state.PauseTiming();
    // Judged with the timer paused, while the reply is still alive.
    if (!check(reply)) state.SkipWithError("unexpected reply");
    state.ResumeTiming();
  }
  state.counters["peak_growth_MB"] = bench_memory::statusMegabytes("VmHWM") - before;
  state.counters["kept_MB"] = bench_memory::statusMegabytes("VmRSS") - before;
}

void BM_SyncExchangeAtTheBound(benchmark::State& state) {
  // Static, so the large body is built once and already sits in the memory baseline.
  static const Platform peer(batch(kBoundEvents));
  if (peer.body.size() > DatabaseVUDHelperImpl::kMaxAnswerBytes) {
    state.SkipWithError("the batch is past the bound");
    return;
  }
  measuredExchanges(state, peer, [](const Context& reply) {
    return reply.contains("events") &&
           static_cast<const Context&>(reply)["events"].size() == kBoundEvents;
  });
  state.counters["answer_MB"] = static_cast<double>(peer.body.size()) / (1 << 20);
}
BENCHMARK(BM_SyncExchangeAtTheBound)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SyncEndlessAnswerGivenUp(benchmark::State& state) {
  static const Platform peer("");
  measuredExchanges(state, peer, [](const Context& reply) {
    // Here the refusal is the expected result. `rfind` with position 0 tests only for a prefix, so
    // the description may go on after those words.
    const Context* error = reply.findMember("error");
    return error != nullptr && error->isObject() &&
           error->get<std::string>("description", "").rfind("answer refused", 0) == 0;
  });
}
BENCHMARK(BM_SyncEndlessAnswerGivenUp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlSessionAndNlohmann(benchmark::State& state) {
  // One session serves all iterations, as one client does in BM_SyncExchange, so its creation is
  // not timed.
  auto session = vud::utils::Curl::getCurl().createSession(platform().host() + "/agent/sync",
                                                          "noproxy", 60);
  const std::string body = "{ \"state\": null }";
  const vud::utils::CurlSession::Headers headers = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Token", "bench-token"},
      {"lang", "en_US"}};
  size_t events = 0;
  for (auto _ : state) {
    vud::utils::CurlResponse response = session->post(body.data(), body.size(), headers);
    const nlohmann::json reply = nlohmann::json::parse(response.getContent());
    // `at` throws if "events" is absent, so an error document ends the run.
    events = reply.at("events").size();
  }
  if (events != kEvents) throw std::runtime_error("the batch did not arrive");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * platform().body.size()));
}
BENCHMARK(BM_CurlSessionAndNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
