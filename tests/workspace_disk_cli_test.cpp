// The built lantrix program and the disk under its workspace: what it answers
// as written outlives a power cut (the workspace on an ext4 image of the
// test's own, shut down as a power loss leaves it: neither journal nor dirty
// pages written), a detached disk takes no writes into the empty folder
// beneath its mount point, and a workspace link re-pointed while it runs
// leaves the other workspace as it was.
//
// The disk tests need root, loop devices, mkfs.ext4 and e2fsck, and skip
// with a message without them. They run in a mount namespace of this test
// process's own, so no other process sees their mounts.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem_utils.h"
#include "http/folder_file.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "preview/trace_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/loopback.h"

namespace workspace_disk_cli_test {

namespace fs = std::filesystem;
using agent::testing::curlRequest;
using Agent = agent::testing::LantrixProcess;
using Context = vud::data::context::v2::Context;

// ext4's shutdown request and its flag that writes neither the journal nor
// dirty pages (linux/ext4.h is no user header on every system).
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kGoingNoLogFlush = 0x2;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file below `folder` by its path below it, with its bytes; links by
// their target.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = readFile(entry.path());
    } else if (entry.is_directory()) {
      files[name + "/"] = "";
    }
  }
  return files;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "lantrix_disk_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A light workspace: one preset gate, the frontend on `port`, its defaults
// in config.default with another log file count.
void writeWorkspace(const fs::path& ws, uint16_t port) {
  for (const char* folder : {"config", "config.default"}) {
    writeFile(ws / folder / "zazad_system.json",
              R"({"pipelines": [{"internal_name": "PresetActivationHandler", "id": "gate",
                  "activation_group_id": "sample"}], "relations": {}})");
    writeFile(ws / folder / "static_configuration.json",
              R"({"preview": {"draw_flag": "no"}, "frontend": {"http_server_port": )" +
                  std::to_string(port) + "}}");
  }
  writeFile(ws / "config/log_params.json", R"({"max_files_count": 10})");
  writeFile(ws / "config.default/log_params.json", R"({"max_files_count": 5})");
}

int postFilesCount(uint16_t port, int count) {
  return static_cast<int>(curlRequest(port, "POST", "/config",
                                      R"({"ConfigFiles": {"log_params": {"max_files_count": )" +
                                          std::to_string(count) + "}}}")
                              .status);
}

// "max_files_count" of the stored log parameters; -1 when unreadable.
int storedFilesCount(const fs::path& ws) {
  try {
    const Context stored = vud::data::JSONSerializer::deserialize(readFile(ws / "config/log_params.json"));
    return static_cast<int>(stored.at("max_files_count").get<long>());
  } catch (const std::exception&) {
    return -1;
  }
}

// --- A disk of the test's own ------------------------------------------------------------

// Why the disk tests cannot run here; empty when they can. Makes this
// process's mount namespace its own, once.
std::string diskUnavailable() {
  static const std::string reason = [] () -> std::string {
    if (::geteuid() != 0) return "needs root for loop devices and mounts";
    if (!fs::exists("/dev/loop-control")) return "no loop devices (/dev/loop-control)";
    if (std::system("command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null") != 0) {
      return "no mkfs.ext4 or e2fsck";
    }
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private mounts: ") + std::strerror(errno);
    }
    return {};
  }();
  return reason;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// An ext4 image file mounted (through a loop device that goes with the
// mount) at a folder; unmounted at the end.
class Ext4Disk {
 public:
  // A fresh file system of `megabytes`.
  Ext4Disk(const fs::path& image, const fs::path& at, int megabytes) : image_(image), at_(at) {
    fs::create_directories(at_);
    if (run("truncate -s " + std::to_string(megabytes) + "M " + image_.string() +
            " && mkfs.ext4 -q -F " + image_.string() + " >/dev/null 2>&1") != 0) {
      throw std::runtime_error("cannot make the file system " + image_.string());
    }
    mount();
  }
  ~Ext4Disk() { unmount(); }

  void mount() {
    if (run("mount -o loop " + image_.string() + " " + at_.string()) != 0) {
      throw std::runtime_error("cannot mount " + image_.string());
    }
    mounted_ = true;
  }
  void unmount() {
    if (mounted_) run("umount " + at_.string());
    mounted_ = false;
  }
  // Detached while in use: what holds it open keeps it.
  void detach() {
    if (run("umount -l " + at_.string()) != 0) throw std::runtime_error("cannot detach");
    mounted_ = false;
  }
  // What was written so far on the disk, as a base for a test.
  void flush() {
    const int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) throw std::system_error(errno, std::generic_category(), "syncfs");
    ::close(fd);
  }
  // The power cut: nothing more of the file system reaches the image.
  void cut() {
    const int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint32_t flags = kGoingNoLogFlush;
    const bool done = fd >= 0 && ::ioctl(fd, kExt4Shutdown, &flags) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!done) throw std::system_error(error, std::generic_category(), "shutdown of the disk");
  }
  // After a cut: unmounted, the image as the cut left it copied and
  // repaired as a start after a power loss does, and the copy mounted.
  void recover() {
    unmount();
    const fs::path copy = image_.string() + ".after";
    if (run("cp --sparse=always " + image_.string() + " " + copy.string()) != 0) {
      throw std::runtime_error("cannot copy the image");
    }
    // 0 clean, 1 repaired.
    const int fsck = run("e2fsck -fy " + copy.string() + " >/dev/null 2>&1");
    if (fsck == -1 || WEXITSTATUS(fsck) > 1) throw std::runtime_error("e2fsck failed");
    fs::rename(copy, image_);
    mount();
  }

 private:
  fs::path image_;
  fs::path at_;
  bool mounted_ = false;
};

// A scratch folder with the workspace's path in it; skipped where no disk of
// the test's own can be made.
class LantrixDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = diskUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }

  ScratchDir dir;
  const fs::path ws = dir.path / "ws";
};

// Each writer whose success is an answer or a log line: once it returns,
// what it wrote outlives a power cut at that very moment.
TEST_F(LantrixDisk, EveryWriterIsOnTheDiskWhenItReturns) {
  Ext4Disk disk(dir.path / "disk.img", ws, 16);
  writeFile(ws / "config/a.json", "old a");
  writeFile(ws / "storage/gone.bin", "old upload");
  const std::vector<unsigned char> trace(3000, 7);

  struct Case {
    const char* why;
    std::function<void()> write;
    std::function<bool()> onDisk;
  };
  const Case kCases[] = {
      {"a settings document replaced",
       [&] { utils::filesystem::replaceFileContents((ws / "config/a.json").string(), "new a"); },
       [&] { return readFile(ws / "config/a.json") == "new a"; }},
      {"documents replaced together, one in a new folder",
       [&] {
         utils::filesystem::replaceFilesTogether(
             {{(ws / "config/a.json").string(), "newer a"},
              {(ws / "config/made/b.json").string(), "new b"}});
       },
       [&] {
         return readFile(ws / "config/a.json") == "newer a" &&
                readFile(ws / "config/made/b.json") == "new b";
       }},
      {"an upload",
       [&] { ASSERT_EQ(folder_file::replace((ws / "storage").string(), "new.bin", "upload"), 0); },
       [&] { return readFile(ws / "storage/new.bin") == "upload"; }},
      {"an upload removed",
       [&] { ASSERT_EQ(folder_file::remove((ws / "storage").string(), "gone.bin"), 0); },
       [&] { return !fs::exists(ws / "storage/gone.bin"); }},
      {"a trace in a new folder",
       [&] { ASSERT_EQ(trace_files::writeTraceFile((ws / "traces").string(), "t1", trace), ""); },
       [&] {
         const std::string bytes = readFile(ws / "traces/t1");
         return bytes == std::string(trace.begin(), trace.end());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    disk.flush();
    c.write();
    disk.cut();
    disk.recover();
    EXPECT_TRUE(c.onDisk());
  }
}

// How many power cuts the test makes; LANTRIX_POWER_CUTS for a longer
// drill.
int cutsWanted() {
  const char* text = std::getenv("LANTRIX_POWER_CUTS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

// Each round: the agent starts on the disk as the last cut left it and shows
// every answered change, takes settings posts, uploads and a restore, and
// the power goes at once after its last answer, a little later with nothing
// written in between, or in the midst of posts.
TEST_F(LantrixDisk, WhatWasAnsweredOutlivesAPowerCut) {
  Ext4Disk disk(dir.path / "disk.img", ws, 32);
  const uint16_t port = vud::testing::freeLoopbackPort();
  writeWorkspace(ws, port);
  disk.flush();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int count = 10;                              // max_files_count answered last
  std::map<std::string, std::string> uploads;  // answered, by name
  int answered = 0;
  const int cuts = cutsWanted();
  for (int round = 0; round < cuts; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Agent agent(dir.path, ws);
    ASSERT_TRUE(agent.serves(port, "log_params")) << agent.output();
    // The start after the cut answers what the disk holds.
    const Context shown = vud::data::JSONSerializer::deserialize(curlRequest(port, "GET", "/config").body);
    EXPECT_EQ(shown.at("ConfigFiles").at("log_params").at("max_files_count").get<long>(), count);

    // In an order of the round's own: whichever is answered last is the one
    // that no later write brings to the disk.
    std::vector<char> steps = {'u', 'p'};
    if (round % 2 == 1) steps.push_back('r');
    std::shuffle(steps.begin(), steps.end(), random);
    for (const char step : steps) {
      if (step == 'r') {
        ASSERT_EQ(
            curlRequest(port, "POST", "/restore_defaults", {}, {}, std::chrono::seconds(60)).status,
            200);
        count = 5;
      } else if (step == 'p') {
        ASSERT_EQ(postFilesCount(port, ++count), 200);
      } else {
        const std::string name = "upload_" + std::to_string(round) + ".bin";
        std::string bytes(4096 + round, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        ASSERT_EQ(curlRequest(port, "POST", "/view_image/" + name, bytes).status, 200);
        uploads[name] = bytes;
      }
      ++answered;
    }
    // Every third round the power goes while posts follow one another: the
    // one in flight may come back as posted or as before, never a part, and
    // none is answered once the disk is gone.
    const bool posting = round % 3 == 2;
    std::atomic<int> lastAnswered{count};
    std::thread poster;
    if (posting) {
      poster = std::thread([&, next = count] () mutable {
        while (postFilesCount(port, ++next) == 200) lastAnswered.store(next);
      });
    }
    if (posting || random() % 2 == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 450));
    }
    disk.cut();
    if (poster.joinable()) poster.join();
    agent.killHard();
    disk.recover();

    const int stored = storedFilesCount(ws);
    if (posting) {
      answered += lastAnswered.load() - count;
      count = lastAnswered.load();
      EXPECT_TRUE(stored == count || stored == count + 1)
          << "answered " << count << ":\n" << readFile(ws / "config/log_params.json");
      count = stored;
    }
    EXPECT_EQ(stored, count) << readFile(ws / "config/log_params.json");
    for (const auto& [file, content] : uploads) {
      const std::string stored = readFile(ws / "storage" / file);
      EXPECT_TRUE(stored == content)
          << file << " holds " << stored.size() << " bytes, not the " << content.size()
          << " answered";
    }
  }
  std::cout << cuts << " power cuts, " << answered << " answers checked" << std::endl;
}

// The workspace is the disk's mount point, as with a disk of its own: once
// the disk is detached the path shows the empty folder beneath, and nothing
// answered as written may land there.
TEST_F(LantrixDisk, ADetachedDiskTakesNoWritesIntoTheFolderBeneath) {
  Ext4Disk disk(dir.path / "disk.img", ws, 16);
  const uint16_t port = vud::testing::freeLoopbackPort();
  writeWorkspace(ws, port);
  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port, "log_params")) << agent.output();
  disk.detach();
  ASSERT_TRUE(fs::is_empty(ws));

  const auto settings = curlRequest(port, "POST", "/config",
                                    R"({"ConfigFiles": {"log_params": {"max_files_count": 12}}})");
  EXPECT_NE(settings.status, 200);
  EXPECT_NE(settings.body.find("is no longer the folder this agent locked"), std::string::npos)
      << settings.body;
  const auto upload = curlRequest(port, "POST", "/view_image/a.bin", "bytes");
  EXPECT_EQ(upload.status, 500);
  EXPECT_NE(upload.body.find("is no longer the folder this agent locked"), std::string::npos)
      << upload.body;
  EXPECT_EQ(curlRequest(port, "POST", "/restore_defaults", {}, {}, std::chrono::seconds(60)).status,
            400);
  EXPECT_TRUE(fs::is_empty(ws)) << "written beneath the mount point";
  EXPECT_EQ(curlRequest(port, "GET", "/status").status, 200) << "the agent serves on";
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

// --- A re-pointed link ------------------------------------------------------------------

// Deployments switch releases by re-pointing a link: the running agent keeps
// to the workspace it started on, and one started on the link afterwards
// owns the new one.
TEST(LantrixWorkspaceLink, ARepointedLinkLeavesTheOtherWorkspaceAsItWas) {
  ScratchDir dir;
  const fs::path a = dir.path / "a", b = dir.path / "b", link = dir.path / "current";
  const uint16_t portA = vud::testing::freeLoopbackPort();
  writeWorkspace(a, portA);
  uint16_t portB = vud::testing::freeLoopbackPort();
  while (portB == portA) portB = vud::testing::freeLoopbackPort();
  writeWorkspace(b, portB);
  fs::create_directory_symlink(a, link);
  fs::create_directories(dir.path / "first");
  fs::create_directories(dir.path / "second");

  Agent first(dir.path / "first", link);
  ASSERT_TRUE(first.serves(portA, "log_params")) << first.output();
  fs::remove(link);
  fs::create_directory_symlink(b, link);
  const auto before = snapshot(b);

  ASSERT_EQ(postFilesCount(portA, 14), 200);
  EXPECT_EQ(storedFilesCount(a), 14);
  EXPECT_EQ(snapshot(b), before) << "the other workspace was written";

  // The lock is A's: an agent on the link now runs on B.
  Agent second(dir.path / "second", link);
  EXPECT_TRUE(second.serves(portB, "log_params")) << second.output();
  EXPECT_TRUE(first.running());
  second.interrupt();
  first.interrupt();
  EXPECT_EQ(second.wait(), 0) << second.output();
  EXPECT_EQ(first.wait(), 0) << first.output();
}

}  // namespace workspace_disk_cli_test
