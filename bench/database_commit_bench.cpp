// What the face database's sync pays the disk per person, on a disk whose
// commit is slow (an SD card, eMMC): the workspace on an ext4 image of its
// own, on a loop device doing direct I/O and throttled by the block I/O
// controller, so that one sync costs about 20 ms.
// - BM_DiskCommit: one small write and its fsync, the disk's commit;
// - BM_PersonsWrittenOneByOne: persons applied one at a time outside any
//   batch, each file and folder synced as it is written (how every ADD of
//   the sync was written before batches were committed whole);
// - BM_SyncRunOfAdds: the same persons through a run against a loopback
//   platform, in batches of kBatch, each committed with one sync.
// Counter "s_per_person".
//
// Needs root (losetup, mount, the cgroup v1 blkio controller); skips
// otherwise. Runs in a private mount namespace, so that the mount goes with
// the process; the throttle of its loop device is undone at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "database/database_vud.h"
#include "database/uuid_mapper.h"
#include "database_bench_store.h"
#include "fake_engine.h"
#include "vud/data/json_serializer.h"

namespace {

using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

constexpr int kPersons = 200;
constexpr int kBatch = 100;
// The throttle of the device, as an SD card writes: bytes and writes a
// second (COMMIT_BENCH_BPS and COMMIT_BENCH_IOPS change them), so that a
// journal commit of ext4 (a few blocks, then the commit block) takes about
// 20 ms and the cost of data follows its bytes.
constexpr int64_t kWriteBps = 1 << 20;
constexpr int64_t kWriteIops = 150;
const char* const kBpsThrottle = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";
const char* const kIopsThrottle = "/sys/fs/cgroup/blkio/blkio.throttle.write_iops_device";

int64_t setting(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoll(text) : fallback;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The slow disk, made once; empty `why` when it is in place.
class SlowDisk {
 public:
  SlowDisk() {
    if (::geteuid() != 0) {
      why = "needs root (a loop device, a mount, the blkio controller)";
      return;
    }
    if (!fs::exists(kBpsThrottle) || !fs::exists(kIopsThrottle)) {
      why = std::string("no cgroup v1 blkio controller (") + kBpsThrottle + ")";
      return;
    }
    try {
      // The mount stays in this process's own namespace.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error("no private mount namespace");
      }
      const char* base = std::getenv("TMPDIR");
      std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/commit-bench-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
      scratch = pattern;
      const std::string image = scratch + "/disk.img";
      run("truncate -s 256M " + image + " && mkfs.ext4 -q -F " + image);
      device = run("losetup --direct-io=on --find --show " + image);
      mountPoint = scratch + "/mnt";
      fs::create_directories(mountPoint);
      run("mount " + device + " " + mountPoint);
      // Detached by the kernel once the mount goes, however the process ends.
      run("losetup -d " + device);
      struct stat info {};
      if (::stat(device.c_str(), &info) != 0) throw std::runtime_error("no " + device);
      majorMinor = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
      std::ofstream(kBpsThrottle) << majorMinor << " " << setting("COMMIT_BENCH_BPS", kWriteBps)
                                  << "\n";
      std::ofstream(kIopsThrottle)
          << majorMinor << " " << setting("COMMIT_BENCH_IOPS", kWriteIops) << "\n";
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  ~SlowDisk() {
    if (!majorMinor.empty()) {
      std::ofstream(kBpsThrottle) << majorMinor << " 0\n";
      std::ofstream(kIopsThrottle) << majorMinor << " 0\n";
    }
    if (!mountPoint.empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!scratch.empty()) fs::remove_all(scratch, ignored);
  }

  std::string why;
  std::string scratch;
  std::string device;
  std::string mountPoint;
  std::string majorMinor;
};

SlowDisk& disk() {
  static SlowDisk made;
  return made;
}

nlohmann::json addEvent(int i) { return database_bench::addEvent(std::to_string(i), i); }

// A workspace on the slow disk with a store.
class Workspace : public database_bench::StoreFolder {
 public:
  explicit Workspace(const std::string& host)
      : StoreFolder(disk().mountPoint + "/ws-" + std::to_string(++made), host) {
    mapper = std::make_shared<vud_db_utils::UuidMapper>(paths->vudDatabaseDir);
    auto container = std::make_shared<DatabaseVUD::ServiceContainer>();
    container->store(deze_testing::fakeServiceHandle(new deze_testing::FakeService(nullptr), conf));
    store = std::make_unique<DatabaseVUD>(nullptr, settings, paths,
                                          DatabaseVUD::DesiredRecognitionStats{}, true, mapper,
                                          false, container);
  }
  ~Workspace() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static inline int made = 0;
  std::shared_ptr<vud_db_utils::UuidMapper> mapper;
  std::unique_ptr<DatabaseVUD> store;
};

// Batches of kBatch ADDs: the state "bN" after batch N.
struct Platform {
  Platform() {
    server.Post("/agent/sync", [](const httplib::Request& request, httplib::Response& response) {
      const auto sent = nlohmann::json::parse(request.body, nullptr, false);
      int next = 0;
      if (!sent.is_discarded() && sent.contains("state") && sent["state"].is_string()) {
        next = std::stoi(sent["state"].get<std::string>().substr(1));
      }
      nlohmann::json reply{{"state", "b" + std::to_string(next)}};
      if (next * kBatch < kPersons) {
        nlohmann::json events = nlohmann::json::array();
        for (int i = next * kBatch; i < (next + 1) * kBatch && i < kPersons; ++i)
          events.push_back(addEvent(i));
        reply = {{"state", "b" + std::to_string(next + 1)}, {"events", events}};
      }
      response.set_content(reply.dump(), "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Platform() {
    server.stop();
    thread.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Server server;
  std::thread thread;
  int port = 0;
};

bool ready(benchmark::State& state) {
  if (disk().why.empty()) return true;
  state.SkipWithError(disk().why.c_str());
  return false;
}

// Seconds a person ("135m": 135 ms).
void perPerson(benchmark::State& state, int persons) {
  state.counters["s_per_person"] =
      benchmark::Counter(static_cast<double>(state.iterations() * persons),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DiskCommit(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string file = disk().mountPoint + "/commit";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_DiskCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PersonsWrittenOneByOne(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<Context> events;
  for (int i = 0; i < kPersons; ++i)
    events.push_back(vud::data::JSONSerializer::deserialize(addEvent(i).dump()));
  uint64_t persons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>("http://127.0.0.1:9");
    std::vector<Context> batch = events;
    state.ResumeTiming();
    for (Context& event : batch) {
      if (!workspace->store->addPerson(event["profileId"].get<std::string>(), event)) {
        state.SkipWithError("an ADD failed");
        return;
      }
    }
    if (!workspace->mapper->saveMapping()) state.SkipWithError("map not saved");
    state.PauseTiming();
    persons = workspace->store->notFreeCount();
    workspace.reset();
    state.ResumeTiming();
  }
  if (persons != kPersons) state.SkipWithError("persons missing");
  perPerson(state, kPersons);
}
BENCHMARK(BM_PersonsWrittenOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_SyncRunOfAdds(benchmark::State& state) {
  if (!ready(state)) return;
  Platform platform;
  uint64_t persons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>(platform.host());
    state.ResumeTiming();
    if (workspace->store->updateDatabase("", "") != DatabaseVUD::kSuccessUpdated) {
      state.SkipWithError("the run failed");
      return;
    }
    state.PauseTiming();
    persons = workspace->store->notFreeCount();
    workspace.reset();
    state.ResumeTiming();
  }
  if (persons != kPersons) state.SkipWithError("persons missing");
  perPerson(state, kPersons);
}
BENCHMARK(BM_SyncRunOfAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
