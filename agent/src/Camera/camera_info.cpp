#include "Camera/camera_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/media.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QHash>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A driver's fixed-size text field, which need not end in NUL.
template <size_t N>
std::string driverText(const __u8 (&field)[N]) {
  const auto* begin = reinterpret_cast<const char*>(field);
  return std::string(begin, strnlen(begin, N));
}

template <size_t N>
std::string driverText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

class LinuxCameraDeviceIo : public CameraDeviceIo {
 public:
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR); }
  void close(int fd) override { ::close(fd); }

  bool queryCapability(int fd, Capability& out) override {
    v4l2_capability capability{};
    if (::ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) return false;
    out.card = driverText(capability.card);
    out.busInfo = driverText(capability.bus_info);
    return true;
  }

  bool mediaDeviceInfo(int fd, MediaInfo& out) override {
    media_device_info info{};
    if (::ioctl(fd, MEDIA_IOC_DEVICE_INFO, &info) != 0) return false;
    out.driver = driverText(info.driver);
    out.model = driverText(info.model);
    out.busInfo = driverText(info.bus_info);
    return true;
  }

  bool firstCaptureFormat(int fd, uint32_t& pixelFormat) override {
    v4l2_fmtdesc format{};
    format.index = 0;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (::ioctl(fd, VIDIOC_ENUM_FMT, &format) < 0) return false;
    pixelFormat = format.pixelformat;
    return true;
  }

  bool frameSize(int fd, uint32_t pixelFormat, uint32_t index, FrameSize& out) override {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = pixelFormat;
    if (::ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) return false;
    out.type = size.type;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      out.width = size.discrete.width;
      out.height = size.discrete.height;
    } else {
      out.maxWidth = size.stepwise.max_width;
      out.maxHeight = size.stepwise.max_height;
    }
    return true;
  }
};

// The frame sizes of the node's first capture format; empty when it has
// none.
QList<QSize> readFrameSizes(CameraDeviceIo& devices, int fd) {
  QList<QSize> sizes;
  uint32_t pixelFormat = 0;
  if (!devices.firstCaptureFormat(fd, pixelFormat)) return sizes;
  CameraDeviceIo::FrameSize entry;
  for (uint32_t index = 0; devices.frameSize(fd, pixelFormat, index, entry); ++index) {
    QSize size;
    if (entry.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      size = QSize(static_cast<int>(entry.width), static_cast<int>(entry.height));
    } else if (entry.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ||
               entry.type == V4L2_FRMSIZE_TYPE_STEPWISE) {
      size = QSize(static_cast<int>(entry.maxWidth), static_cast<int>(entry.maxHeight));
    } else {
      break;
    }
    if (size.width() != 0) sizes.append(size);
    entry = {};
  }
  return sizes;
}

// The first line of a sysfs identifier file as hexadecimal; 0 when the file
// is missing or its first line empty. Throws std::invalid_argument or
// std::out_of_range for a line that is no such number.
uint32_t readUsbIdentifier(const std::string& file) {
  std::ifstream in(file);
  if (!in) return 0;
  std::string line;
  std::getline(in, line);
  if (line.empty()) return 0;
  return static_cast<uint32_t>(std::stoi(line, nullptr, 16));
}

// The id of an entry that is not a link: the number its path ends in.
QString trailingNumber(const std::string& path) {
  const size_t last = path.find_last_not_of("0123456789");
  const std::string digits = last == std::string::npos ? path : path.substr(last + 1);
  unsigned long long number = 0;
  for (const char c : digits) number = number * 10 + static_cast<unsigned>(c - '0');
  return QString::number(number);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct DeviceFacts {
  std::string bus;
  std::string card;
  QList<QSize> sizes;
};

// Steps 2 to 5 of the second pass: what the node tells of itself. False
// when it cannot be opened.
bool queryDevice(CameraDeviceIo& devices, const std::string& path, DeviceFacts& facts) {
  const int fd = devices.open(path);
  if (fd < 0) return false;
  CameraDeviceIo::Capability capability;
  CameraDeviceIo::MediaInfo media;
  if (devices.queryCapability(fd, capability)) {
    facts.bus = capability.busInfo;
    facts.card = capability.card;
  } else if (devices.mediaDeviceInfo(fd, media)) {
    facts.bus = media.busInfo.empty() ? "platform:" + media.driver : media.busInfo;
    facts.card = media.model.empty() ? media.driver : media.model;
  }
  facts.sizes = readFrameSizes(devices, fd);
  devices.close(fd);
  return true;
}

}  // namespace

bool CameraInfo::operator<(const CameraInfo& other) const {
  if (id != other.id) return id < other.id;
  return name < other.name;
}

uint qHash(const CameraInfo& camera, uint) { return qHash(camera.id + camera.name, 0); }

std::shared_ptr<CameraDeviceIo> linuxCameraDeviceIo() {
  return std::make_shared<LinuxCameraDeviceIo>();
}

void getCameraList(std::list<CameraInfo>& cameras, const CameraSystem& system) {
  CameraDeviceIo& devices = *system.devices;

  // First pass: the entries that answer the capability request.
  std::vector<std::string> paths;
  DIR* directory = ::opendir(system.byPathDirectory.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string path = system.byPathDirectory + entry->d_name;
    const int fd = devices.open(path);
    if (fd < 0) continue;
    CameraDeviceIo::Capability capability;
    if (devices.queryCapability(fd, capability)) paths.push_back(path);
    devices.close(fd);
  }
  ::closedir(directory);
  std::sort(paths.begin(), paths.end());

  // Second pass: one camera per bus location.
  std::map<std::string, CameraInfo> byBus;
  for (std::string path : paths) {
    std::string link;
    boost::system::error_code ec;
    if (boost::filesystem::is_symlink(boost::filesystem::symlink_status(path, ec))) {
      link = path;
      // Unplugged since the first pass: nothing to describe.
      const auto resolved =
          boost::filesystem::canonical(path, boost::filesystem::current_path(), ec);
      if (ec) continue;
      path = resolved.string();
    }
    DeviceFacts facts;
    if (!queryDevice(devices, path, facts)) continue;
    if (facts.bus.empty() || facts.card.empty() || facts.sizes.isEmpty()) continue;

    const auto known = byBus.find(facts.bus);
    if (known != byBus.end()) {
      known->second.devices.append(QString::fromStdString(path));
      continue;
    }
    CameraInfo camera;
    camera.id = link.empty() ? trailingNumber(path) : QString::fromUtf8(link.c_str());
    const std::string usbDevice = system.sysfsRoot + baseName(path) + "/device/../";
    try {
      camera.vendorId = readUsbIdentifier(usbDevice + "idVendor");
      camera.productId = readUsbIdentifier(usbDevice + "idProduct");
    } catch (const std::logic_error&) {
      // Not a number: a device being replaced, or not one to trust.
      continue;
    }
    camera.devices.append(QString::fromStdString(path));
    camera.busInfo = QString::fromUtf8(facts.bus.c_str());
    camera.name = QString::fromUtf8(facts.card.c_str());
    camera.resolutions = facts.sizes;
    byBus.emplace(facts.bus, std::move(camera));
  }
  for (auto& [bus, camera] : byBus) cameras.push_back(std::move(camera));
}

CameraGrabber::~CameraGrabber() {
  std::lock_guard<std::mutex> lock(mutex);
  cameras.clear();
}

const std::set<CameraInfo>& CameraGrabber::getAvailableCameras() {
  std::lock_guard<std::mutex> lock(mutex);
  const std::set<CameraInfo> quick = grabCamerasList();
  const bool unchanged =
      quick.size() == cameras.size() &&
      std::equal(quick.begin(), quick.end(), cameras.begin(),
                 [](const CameraInfo& a, const CameraInfo& b) {
                   return a.id == b.id && a.name == b.name;
                 }) &&
      std::all_of(cameras.begin(), cameras.end(),
                  [](const CameraInfo& c) { return !c.resolutions.isEmpty(); });
  if (unchanged) return cameras;
  if (!grabCamerasInfo()) cameras.clear();
  return cameras;
}

CameraGrabberLinux::CameraGrabberLinux(CameraSystem system) : system(std::move(system)) {}

CameraGrabberLinux::~CameraGrabberLinux() = default;

std::set<CameraInfo> CameraGrabberLinux::grabCamerasList() { return {CameraInfo()}; }

bool CameraGrabberLinux::grabCamerasInfo() {
  cameras.clear();
  std::list<CameraInfo> fresh;
  getCameraList(fresh, system);
  for (const CameraInfo& old : lastList) {
    if (old.devices.isEmpty()) continue;
    const int fd = system.devices->open(old.devices.front().toUtf8().toStdString());
    if (fd < 0) continue;
    system.devices->close(fd);
    const bool listedAgain = std::any_of(fresh.begin(), fresh.end(), [&](const CameraInfo& c) {
      return c.busInfo == old.busInfo;
    });
    if (!listedAgain) fresh.push_back(old);
  }
  for (const CameraInfo& camera : fresh) {
    CameraInfo record = camera;
    record.devices.clear();
    cameras.insert(std::move(record));
  }
  lastList = std::move(fresh);
  return true;
}
