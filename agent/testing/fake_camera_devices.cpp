/*
 * Scripts camera devices with real files for presence and a map for answers: a node opens when its
 * file exists and its entry allows it. Io keys the entries by resolved path, so a link and its
 * target reach the same script, and open returns a number that later requests turn back into path
 * and then entry. The add methods create the file first and the entry second. The fake and the
 * CameraSystem it hands out use the same Io, whose mutex guards the maps and counters.
 */
#include "fake_camera_devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace camera_testing {
namespace fake_camera_internal {

// Empty when the path does not resolve, as for a missing file or a dangling link.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// An existing folder is accepted, so two nodes can name the same USB device in setUsbParent.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path);
  }
}

}  // namespace fake_camera_internal

FakeNode FakeNode::capture(std::string card, std::string bus,
                           std::vector<CameraDeviceIo::FrameSize> sizes) {
  FakeNode node;
  node.capability = {std::move(card), std::move(bus)};
  node.sizes = std::move(sizes);
  return node;
}

FakeNode FakeNode::metadata(std::string card, std::string bus) {
  FakeNode node = capture(std::move(card), std::move(bus), {});
  node.hasCaptureFormat = false;
  return node;
}

// Nodes by their resolved path; descriptors index the open nodes.
class FakeCameraDevices::Io : public CameraDeviceIo {
 public:
  // Returns -1 for a path that does not resolve, is not a regular file, has no entry or is
  // scripted not to open. The entry of an unlinked node stays in the map, so it is the file check
  // that makes the node disappear.
  int open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string real = fake_camera_internal::realPath(path);
    struct stat info {};
    if (real.empty() || ::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    const auto it = nodes.find(real);
    if (it == nodes.end() || !it->second.opens) return -1;
    const int fd = nextFd++;
    open_[fd] = real;
    return fd;
  }

  // The mark is erased on the first close, so the unlink happens once. A descriptor that was not
  // opened here makes at() throw std::out_of_range.
  void close(int fd) override {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string real = open_.at(fd);
    open_.erase(fd);
    if (removeAfterClose.erase(real) > 0) ::unlink(real.c_str());
  }

  bool queryCapability(int fd, Capability& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    FakeNode& node = at(fd);
    if (node.capabilityAnswers == 0) return false;
    // A negative count is left alone and never runs out. The count belongs to the node, not the
    // descriptor: with 1, the first request succeeds and the next fails, even after reopening.
    if (node.capabilityAnswers > 0) --node.capabilityAnswers;
    out = node.capability;
    return true;
  }

  bool mediaDeviceInfo(int fd, MediaInfo& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    const FakeNode& node = at(fd);
    if (!node.media) return false;
    out = *node.media;
    return true;
  }

  bool firstCaptureFormat(int fd, uint32_t& pixelFormat) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!at(fd).hasCaptureFormat) return false;
    pixelFormat = 0x47504a4d;  // "MJPG"
    return true;
  }

  // Sizes are listed by index from 0; false past the last one ends the list. With two sizes, index
  // 2 fails.
  bool frameSize(int fd, uint32_t pixelFormat, uint32_t index, FrameSize& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    const FakeNode& node = at(fd);
    if (pixelFormat != 0x47504a4d || index >= node.sizes.size()) return false;
    out = node.sizes[index];
    return true;
  }

  // The caller must hold the mutex. The entry is looked up afresh on each request, so changeNode
  // also affects descriptors already open.
  FakeNode& at(int fd) { return nodes.at(open_.at(fd)); }

  mutable std::mutex mutex;
  std::map<std::string, FakeNode> nodes;
  std::map<int, std::string> open_;
  std::set<std::string> removeAfterClose;
  // Starts above the standard streams' 0 to 2 and only grows, so a closed number is not handed out
  // again.
  int nextFd = 3;
};

FakeCameraDevices::FakeCameraDevices() : io_(std::make_shared<Io>()) {
  for (const char* sub : {"/by-path", "/dev", "/sys", "/usb"}) {
    fake_camera_internal::makeDir(dir_.path() + sub);
  }
}

FakeCameraDevices::~FakeCameraDevices() = default;

CameraSystem FakeCameraDevices::system() const {
  CameraSystem system;
  system.byPathDirectory = dir_.path() + "/by-path/";
  system.sysfsRoot = dir_.path() + "/sys/";
  system.devices = io_;
  return system;
}

// The folder is resolved because the result serves as a key and must equal what open computes; the
// node itself need not exist.
std::string FakeCameraDevices::node(const std::string& name) const {
  return fake_camera_internal::realPath(dir_.path()) + "/dev/" + name;
}

std::string FakeCameraDevices::addLinked(const std::string& link, const std::string& nodeName,
                                         const FakeNode& answers) {
  const std::string target = node(nodeName);
  fake_camera_internal::writeFile(target, "");
  const std::string linkPath = dir_.path() + "/by-path/" + link;
  // The link target is relative to by-path/. An existing link of that name makes this throw before
  // the entry is stored.
  if (::symlink(("../dev/" + nodeName).c_str(), linkPath.c_str()) != 0) {
    throw std::runtime_error("cannot link " + linkPath);
  }
  std::lock_guard<std::mutex> lock(io_->mutex);
  io_->nodes[target] = answers;
  return linkPath;
}

std::string FakeCameraDevices::addPlain(const std::string& name, const FakeNode& answers) {
  const std::string path = dir_.path() + "/by-path/" + name;
  // The file must exist before its path is resolved below, or the key would be empty.
  fake_camera_internal::writeFile(path, "");
  std::lock_guard<std::mutex> lock(io_->mutex);
  io_->nodes[fake_camera_internal::realPath(path)] = answers;
  return path;
}

void FakeCameraDevices::setUsbParent(const std::string& nodeName, const std::string& usbDevice,
                                     const std::string& vendorFile,
                                     const std::string& productFile) {
  // sys/<node>/device -> usb/<device>/<device>:1.0, whose parent holds the
  // identifiers, as for a USB video interface.
  const std::string usb = dir_.path() + "/usb/" + usbDevice;
  fake_camera_internal::makeDir(usb);
  fake_camera_internal::makeDir(usb + "/" + usbDevice + ":1.0");
  fake_camera_internal::writeFile(usb + "/idVendor", vendorFile);
  fake_camera_internal::writeFile(usb + "/idProduct", productFile);
  const std::string sys = dir_.path() + "/sys/" + nodeName;
  fake_camera_internal::makeDir(sys);
  const std::string link = sys + "/device";
  if (::symlink((usb + "/" + usbDevice + ":1.0").c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot link " + link);
  }
}

void FakeCameraDevices::changeNode(const std::string& nodeName, const FakeNode& answers) {
  std::lock_guard<std::mutex> lock(io_->mutex);
  io_->nodes[node(nodeName)] = answers;
}

void FakeCameraDevices::removeLink(const std::string& link) {
  ::unlink((dir_.path() + "/by-path/" + link).c_str());
}

// A link to the node stays behind, dangling, until removeLink.
void FakeCameraDevices::removeNode(const std::string& nodeName) {
  ::unlink(node(nodeName).c_str());
}

// Takes effect at the next close of any descriptor of the node, including one already open.
void FakeCameraDevices::removeNodeAfterFirstClose(const std::string& nodeName) {
  std::lock_guard<std::mutex> lock(io_->mutex);
  io_->removeAfterClose.insert(node(nodeName));
}

int FakeCameraDevices::openDescriptors() const {
  std::lock_guard<std::mutex> lock(io_->mutex);
  return static_cast<int>(io_->open_.size());
}

}  // namespace camera_testing
