// The delivery library against a cpp-httplib platform peer on loopback:
// - posts per second through the platform link with 1, 4 and 8 dispatchers,
//   to a peer that answers at once and one that answers after 50 ms, beside
//   the same multipart post made in a bare loop of CurlSession::post on as
//   many threads (one session per post, as the link makes);
// - spooling 10,000 documents of 100 KB into the disk keeper and taking them
//   back, beside writing, reading and removing the same files with
//   std::ofstream and std::filesystem;
// - draining 1,000 spooled documents once the peer accepts again;
// - the peak memory of the process while 2,000 spooled documents of 200 kB
//   are resent to a peer that answers after 20 ms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_memory.h"
#include "vud/data/context.h"
#include "vud/edge/data_keeper.h"
#include "vud/edge/dev_link.h"
#include "vud/utils/http_session.h"

namespace {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using Link = vud::edge::ExtensibleDevLink<Context>;
using vud::edge::Bytes;

constexpr size_t kDocumentBytes = 4096;

void widenBacklog(int port);

struct Peer {
  httplib::Server server;
  std::thread thread;
  std::atomic<uint64_t> posts{0};
  int port = 0;
  Peer() {
    server.set_tcp_nodelay(true);
    // Enough workers for eight dispatchers held 50 ms each.
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server.Post("/fast", [this](const httplib::Request&, httplib::Response& response) {
      ++posts;
      response.set_content("ok", "text/plain");
    });
    server.Post("/late", [this](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++posts;
      response.set_content("ok", "text/plain");
    });
    server.Post("/slow", [this](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++posts;
      response.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    widenBacklog(port);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Peer() {
    server.stop();
    thread.join();
  }
  std::string url(bool slow) const {
    return "http://127.0.0.1:" + std::to_string(port) + (slow ? "/slow" : "/fast");
  }
};

// The library listens with a backlog of 5: eight clients connecting at once
// overflow it, and a dropped connection attempt is retried only after a
// second. Listening again on the same socket widens the backlog.
void widenBacklog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    int listening = 0;
    socklen_t flagLength = sizeof(listening);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening) {
      ::listen(fd, 512);
      return;
    }
  }
}

Peer& peer() {
  static Peer instance;
  return instance;
}

// A folder under $TMPDIR removed with the object.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "edge_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(path, error);
  }
};

Bytes document(size_t size, uint64_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  bytes[0] = 1;
  return bytes;
}

// Counts on-send reports and waits for a number of them.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t reports = 0;
  uint64_t delivered = 0;
  Link::OnSend functor() {
    return [this](Context& report) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++reports;
        if (report["curl_response_code"].get<uint32_t>() == 200) ++delivered;
      }
      changed.notify_all();
    };
  }
  void waitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reports >= count; });
  }
};

std::unique_ptr<Link> makeLink(const std::string& url, const fs::path& spool, int64_t dispatchers,
                               Counter& counter) {
  Context settings;
  settings["url"] = url;
  settings["dump_folder"] = spool.string();
  settings["dispatchers_count"] = static_cast<uint64_t>(dispatchers);
  auto link = std::make_unique<Link>(settings);
  link->setCustomSerializer(
      [](const Context& c) { return document(kDocumentBytes, c.get<uint64_t>("n", 0)); });
  link->setDataUuidExtractor(
      [](Context c) { return "doc-" + std::to_string(c.get<uint64_t>("n", 0)); });
  link->setOnSendFunctor(counter.functor());
  return link;
}

// ---------------------------------------------------------------- posts

// Arguments: dispatchers, peer delay in ms.
void BM_LinkPosts(benchmark::State& state) {
  const bool slow = state.range(1) > 0;
  const uint64_t perRound = slow ? 32 : 256;
  Scratch scratch;
  Counter counter;
  auto link = makeLink(peer().url(slow), scratch.path / "spool", state.range(0), counter);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < perRound; ++i) {
      Context c;
      c["n"] = ++sent;
      link->publish(c, 0);
    }
    counter.waitFor(sent);
  }
  if (counter.delivered != sent) state.SkipWithError("not every post delivered");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_LinkPosts)
    ->ArgNames({"dispatchers", "delay_ms"})
    ->ArgsProduct({{1, 4, 8}, {0, 50}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: the same multipart post in a bare loop on as many threads.
void BM_BarePosts(benchmark::State& state) {
  const bool slow = state.range(1) > 0;
  const uint64_t perRound = slow ? 32 : 256;
  const int threads = static_cast<int>(state.range(0));
  const std::string url = peer().url(slow);
  const Bytes body = document(kDocumentBytes, 7);
  std::atomic<uint64_t> delivered{0};
  uint64_t sent = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        while (next++ < perRound) {
          auto session = vud::utils::Curl::getCurl().createSession(url, "noproxy", 30);
          const auto response =
              session->post({{"sample", {body.data(), body.size()}}}, {{"TOKEN", ""}});
          if (response.getStatusCode() == 200) ++delivered;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    sent += perRound;
  }
  if (delivered != sent) state.SkipWithError("not every post delivered");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_BarePosts)
    ->ArgNames({"threads", "delay_ms"})
    ->ArgsProduct({{1, 4, 8}, {0, 50}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- spool

constexpr int kSpoolDocuments = 10000;
constexpr size_t kSpoolBytes = 100 * 1000;

// The baseline: the same files written, read and removed by hand.
void BM_PlainFiles(benchmark::State& state) {
  const Bytes data = document(kSpoolBytes, 3);
  uint64_t taken = 0;
  for (auto _ : state) {
    Scratch scratch;
    std::vector<fs::path> paths;
    for (int i = 0; i < kSpoolDocuments; ++i) {
      paths.push_back(scratch.path / ("doc-" + std::to_string(i) + ".ornkeep"));
      std::ofstream(paths.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
    }
    for (const fs::path& path : paths) {
      std::ifstream in(path, std::ios::binary);
      Bytes back(fs::file_size(path));
      in.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(back.size()));
      taken += back.size() == kSpoolBytes;
      fs::remove(path);
    }
  }
  if (taken != static_cast<uint64_t>(state.iterations()) * kSpoolDocuments)
    state.SkipWithError("documents lost");
  state.SetItemsProcessed(static_cast<int64_t>(taken));
  state.SetBytesProcessed(static_cast<int64_t>(taken * kSpoolBytes));
}
BENCHMARK(BM_PlainFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpoolAndTakeBack(benchmark::State& state) {
  const Bytes data = document(kSpoolBytes, 3);
  uint64_t taken = 0;
  for (auto _ : state) {
    Scratch scratch;
    vud::edge::FSDataKeeper keeper(UINT64_MAX, (scratch.path / "spool").string());
    for (int i = 0; i < kSpoolDocuments; ++i) keeper.push("doc-" + std::to_string(i), data);
    for (auto item = keeper.handOutOldest(); !item.uuid.empty(); item = keeper.handOutOldest()) {
      taken += item.data.size() == kSpoolBytes;
      keeper.settle(item.uuid, item.ticket);
    }
    if (keeper.size() != 0) state.SkipWithError("spool not empty");
  }
  if (taken != static_cast<uint64_t>(state.iterations()) * kSpoolDocuments)
    state.SkipWithError("documents lost");
  state.SetItemsProcessed(static_cast<int64_t>(taken));
  state.SetBytesProcessed(static_cast<int64_t>(taken * kSpoolBytes));
}
BENCHMARK(BM_SpoolAndTakeBack)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- drain

// Publishes one document, whose success starts the resend of the `spooled`
// documents, waits for all their reports and flushes.
void resendSpool(Link& link, Counter& counter, uint64_t spooled) {
  Context trigger;
  trigger["n"] = uint64_t{0};
  link.publish(trigger, 0);
  counter.waitFor(spooled + 1);
  link.flush();
}

constexpr int kDrainDocuments = 1000;

// From the first success after the platform comes back to an empty spool.
// Argument: dispatchers.
void BM_DrainSpool(benchmark::State& state) {
  uint64_t drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const fs::path spool = scratch.path / "spool";
    {
      vud::edge::FSDataKeeper keeper(UINT64_MAX, spool.string());
      for (int i = 0; i < kDrainDocuments; ++i) {
        keeper.push("old-" + std::to_string(i), document(kDocumentBytes, static_cast<uint64_t>(i)));
      }
    }
    Counter counter;
    auto link = makeLink(peer().url(false), spool, state.range(0), counter);
    state.ResumeTiming();

    resendSpool(*link, counter, kDrainDocuments);

    state.PauseTiming();
    if (link->spooledCount() != 0 || counter.delivered != kDrainDocuments + 1) {
      state.SkipWithError("spool not drained");
    }
    drained += kDrainDocuments;
    link.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(drained));
}
BENCHMARK(BM_DrainSpool)
    ->ArgName("dispatchers")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- memory

constexpr int kResendDocuments = 2000;
constexpr size_t kResendBytes = 200 * 1000;

using bench_memory::statusMegabytes;

// The process's peak resident memory from the first success after an
// outage to an empty spool, with the agent's default resend count and 8
// dispatchers; the peak is reset first (clear_refs 5).
void BM_ResendPeakMemory(benchmark::State& state) {
  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const fs::path spool = scratch.path / "spool";
    fs::create_directory(spool);
    for (int i = 0; i < kResendDocuments; ++i) {
      const Bytes data = document(kResendBytes, static_cast<uint64_t>(i));
      std::ofstream(spool / ("old-" + std::to_string(i) + ".ornkeep"), std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
    }
    Counter counter;
    const std::string late = "http://127.0.0.1:" + std::to_string(peer().port) + "/late";
    auto link = makeLink(late, spool, 8, counter);
    if (!bench_memory::resetPeak()) state.SkipWithError("no clear_refs");
    before = statusMegabytes("VmRSS");
    state.ResumeTiming();

    resendSpool(*link, counter, kResendDocuments);

    state.PauseTiming();
    peak = statusMegabytes("VmHWM");
    if (link->spooledCount() != 0 || counter.delivered != kResendDocuments + 1) {
      state.SkipWithError("spool not resent");
    }
    link.reset();
    state.ResumeTiming();
  }
  state.counters["rss_before_MB"] = before;
  state.counters["peak_MB"] = peak;
  state.counters["peak_growth_MB"] = peak - before;
}
BENCHMARK(BM_ResendPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
