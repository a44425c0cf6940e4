// The physical video-capture cameras of a Linux machine, found through the
// V4L2 device links, V4L2 and media-controller requests and sysfs files
// (never by streaming), and the grabber that keeps the last result.
//
// The three outside parts come through CameraSystem, so that tests can put
// fake devices in their place: the folder of device links, the sysfs
// folder of the video devices, and the device requests.
#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// One physical camera; a value type.
struct CameraInfo {
  // The full path of the camera's first device link; for a directory entry
  // that is not a link, the number its path ends in ("0" for none).
  QString id;
  uint32_t vendorId = 0;   // USB identifiers; 0 when not on USB
  uint32_t productId = 0;
  QString name;            // the driver's card name
  QString busInfo;         // all capture nodes at one bus location are one camera
  QStringList devices;     // resolved device nodes, in the order of their links
  QList<QSize> resolutions;  // of the first capture format, in driver order

  // By id, then name.
  bool operator<(const CameraInfo& other) const;
};

uint qHash(const CameraInfo& camera, uint seed = 0);

// What the enumeration asks of a device node. The real one issues the V4L2
// and media-controller ioctls; every text is the driver's NUL-terminated
// array as text.
class CameraDeviceIo {
 public:
  struct Capability {
    std::string card;
    std::string busInfo;
  };
  struct MediaInfo {
    std::string driver;
    std::string model;
    std::string busInfo;
  };
  // One answer of the frame-size enumeration.
  struct FrameSize {
    uint32_t type = 0;  // 1 discrete, 2 continuous, 3 stepwise
    uint32_t width = 0;
    uint32_t height = 0;     // discrete
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;  // continuous and stepwise
  };

  virtual ~CameraDeviceIo() = default;
  // A descriptor of the node opened read-write; negative when it fails.
  virtual int open(const std::string& path) = 0;
  virtual void close(int fd) = 0;
  // Each request returns false when the driver refuses it.
  virtual bool queryCapability(int fd, Capability& out) = 0;
  virtual bool mediaDeviceInfo(int fd, MediaInfo& out) = 0;
  // The pixel format of the first video-capture format.
  virtual bool firstCaptureFormat(int fd, uint32_t& pixelFormat) = 0;
  virtual bool frameSize(int fd, uint32_t pixelFormat, uint32_t index, FrameSize& out) = 0;
};

// The real device requests.
std::shared_ptr<CameraDeviceIo> linuxCameraDeviceIo();

struct CameraSystem {
  // Each ends with "/".
  std::string byPathDirectory = "/dev/v4l/by-path/";
  std::string sysfsRoot = "/sys/class/video4linux/";
  std::shared_ptr<CameraDeviceIo> devices = linuxCameraDeviceIo();
};

// Appends one record per camera found, in the order of their bus
// locations. A device that disappears while it is looked at, or whose USB
// identifiers cannot be read as numbers, is left out. Keeps no state; any
// thread.
void getCameraList(std::list<CameraInfo>& cameras, const CameraSystem& system = {});

// Keeps the result of the last enumeration. Calls of getAvailableCameras
// are serialised by the grabber's mutex.
class CameraGrabber {
 public:
  virtual ~CameraGrabber();

  // Runs the full enumeration into `cameras`; true on success.
  virtual bool grabCamerasInfo() = 0;
  // A quick list of the cameras present, compared by id and name only.
  virtual std::set<CameraInfo> grabCamerasList() = 0;

  // The cameras present, enumerated again unless the quick list shows no
  // change. The reference is valid until the next call; the records carry
  // no device paths.
  const std::set<CameraInfo>& getAvailableCameras();

 protected:
  std::set<CameraInfo> cameras;
  std::mutex mutex;
};

// The Linux grabber. A camera missing from a later listing stays while its
// first device node can still be opened.
class CameraGrabberLinux : public CameraGrabber {
 public:
  explicit CameraGrabberLinux(CameraSystem system = {});
  ~CameraGrabberLinux() override;

  bool grabCamerasInfo() override;
  // Never matches a real enumeration, so that every call enumerates.
  std::set<CameraInfo> grabCamerasList() override;

 private:
  const CameraSystem system;
  std::list<CameraInfo> lastList;
};
