/*
 * Runs a test body on a thread whose resolver files are bind-mounted to point at a UDP socket on
 * loopback, while a second thread reads the queries sent there. run() binds the socket, starts the
 * reader, then the body's thread, and joins them in the opposite order, so the server object and
 * the descriptor outlast both. The reader passes each packet to take(), which fills the names
 * under a mutex and an atomic count; the waiting methods poll these two until a deadline.
 */
#include "vud/testing/silent_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "vud/testing/temp_dir.h"

namespace vud::testing {
namespace {

// A UDP socket on port 53 of a loopback address of its own, or -1.
int bindNameServer(std::string& address) {
  for (int last = 53; last < 80; ++last) {
    address = "127.0.53." + std::to_string(last);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool bindOver(const std::string& file, const char* target) {
  return ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::string SilentNameServer::take(const unsigned char* packet, std::size_t size) {
  // The question's name follows the 12 bytes of the header, as labels each
  // led by its length, ended by a zero.
  std::string name;
  std::size_t at = 12;
  // Stops at the closing zero or at a label that would run past the packet, keeping the labels
  // before it. For the bytes 4 "peer" 4 "test" 0, at goes 12, 17, 22 and name ends as "peer.test".
  while (at < size && packet[at] != 0 && at + 1 + packet[at] <= size) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(packet) + at + 1, packet[at]);
    at += 1 + packet[at];
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!name.empty()) names_.insert(name);
  }
  // Counted after the name is stored, so whoever sees the new count finds the name in names() too.
  ++queries_;
  return name;
}

std::set<std::string> SilentNameServer::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

bool SilentNameServer::waitForNames(const std::set<std::string>& wanted,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::set<std::string> asked = names();
    bool all = true;
    for (const std::string& name : wanted) all = all && asked.count(name) > 0;
    if (all) return true;
    // Checked after the names, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SilentNameServer::waitForQueries(std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (queries() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SilentNameServer::run(const std::function<void(SilentNameServer&)>& body,
                           const std::string& hosts) {
  std::string address;
  const int fd = bindNameServer(address);
  if (fd < 0) return false;
  SilentNameServer server;
  std::atomic<bool> done{false};
  // Reads and counts; answers nothing.
  std::thread reader([fd, &server, &done] {
    unsigned char packet[512];
    while (!done.load()) {
      pollfd p{fd, POLLIN, 0};
      // Wakes at least every 20 ms, so the thread notices done soon after the body ends.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromSize = sizeof(from);
      const ssize_t size = ::recvfrom(fd, packet, sizeof(packet), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromSize);
      // Less than a DNS header: neither counted nor answered.
      if (size < 12) continue;
      const std::string name = server.take(packet, static_cast<std::size_t>(size));
      if (name.rfind("unknown-", 0) == 0) {
        // The query sent back as an answer (QR), recursion available, NXDOMAIN.
        packet[2] |= 0x80;
        packet[3] = 0x83;
        ::sendto(fd, packet, static_cast<std::size_t>(size), 0,
                 reinterpret_cast<const sockaddr*>(&from), fromSize);
      }
    }
  });

  bool ran = false;
  TempDir dir;
  // The thread's mount namespace ends with the last thread in it, those the
  // body left behind included; the machine's files are never touched.
  std::thread inside([&] {
    // Moves only the calling thread to a new mount namespace, hence the thread of its own. Without
    // the privilege it fails and ran stays false.
    if (::unshare(CLONE_NEWNS) != 0) return;
    // On a shared mount tree the bind mounts below would spread back to the machine's namespace;
    // private stops that.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // One try that waits glibc's longest: a lookup hangs well past any test.
    const std::string resolv = dir.file("resolv.conf");
    const std::string order = dir.file("nsswitch.conf");
    if (!writeFile(resolv, "nameserver " + address + "\noptions timeout:30 attempts:1\n") ||
        !writeFile(order, "hosts: files dns\n") || !bindOver(resolv, "/etc/resolv.conf") ||
        !bindOver(order, "/etc/nsswitch.conf")) {
      return;
    }
    if (!hosts.empty()) {
      const std::string table = dir.file("hosts");
      if (!writeFile(table, hosts) || !bindOver(table, "/etc/hosts")) return;
    }
    ran = true;
    body(server);
  });
  // The body ends first, so its queries are read for as long as it runs.
  inside.join();
  done.store(true);
  reader.join();
  ::close(fd);
  return ran;
}

}  // namespace vud::testing
