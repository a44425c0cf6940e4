// The watcher of the USB cameras that can be used within a window of frame
// sizes: readable names from the USB identifier list, a refresh thread, a
// change callback, the JSON list for the agent status and the checking of a
// USB camera configuration.
//
// Owned through std::shared_ptr by the local HTTP server. The constructor
// refreshes once on the caller's thread, then the refresh thread refreshes
// at once and after each period. getAvailableAsJson, validate and
// getFirstAvailable may be called from any thread. The change callback runs
// on the refresh thread with the watcher's locks held: it must not call
// back into the watcher.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Camera/camera_info.h"

// Reads values out of JSON objects into members.
class Serializable : public QObject {
  Q_OBJECT

 public:
  virtual void fromJson(const QJsonObject& json) = 0;
  virtual QJsonObject toJson() const = 0;

  // Each changes `target` only when `json` holds `key`.
  void setStringValue(const QJsonObject& json, const QString& key, QString& target);
  void setBoolValue(const QJsonObject& json, const QString& key, bool& target);
  void setIntValue(const QJsonObject& json, const QString& key, int& target);
  void setFloatValue(const QJsonObject& json, const QString& key, float& target);
  void setUIntValue(const QJsonObject& json, const QString& key, unsigned int& target);
};

// The camera and frame size a USB camera is to be opened with.
class USBCameraConfig : public Serializable {
  Q_OBJECT

 public:
  USBCameraConfig() = default;
  USBCameraConfig(QString cameraId, uint32_t width, uint32_t height);
  USBCameraConfig(const USBCameraConfig& other);
  // Copies the three values only.
  USBCameraConfig& operator=(const USBCameraConfig& other);
  ~USBCameraConfig() override;

  // {"CameraID": string, "CameraWidth": number, "CameraHeight": number}
  QJsonObject toJson() const override;
  // Absent keys leave the values as they are.
  void fromJson(const QJsonObject& json) override;

  QString cameraId;
  uint32_t width = 640;
  uint32_t height = 480;

 private:
  const QString cameraIdKey = "CameraID";
  const QString widthKey = "CameraWidth";
  const QString heightKey = "CameraHeight";
};

using UsbVendorNames = std::map<uint32_t, std::string>;
// "vendor product" by (vendor id, product id).
using UsbProductNames = std::map<std::pair<uint32_t, uint32_t>, std::string>;

// Reads a USB identifier list in the public usb.ids format into the two
// tables. Lines with an identifier that is not hexadecimal or does not fit
// 32 bits, lines without a space, and product lines before the first vendor
// are skipped. Reading stops at the list of device classes.
void parseUsbIdList(std::istream& in, UsbVendorNames& vendorNames, UsbProductNames& productNames);

class USBCameraManager {
 public:
  static constexpr std::chrono::seconds kRefreshPeriod{5};

  // "usb.ids" in the working directory, then the copy of the system's
  // usb.ids package.
  static std::vector<std::string> defaultUsbIdFiles();

  // Watches the machine's cameras.
  USBCameraManager(const QSize& minSize, const QSize& maxSize);
  // Watches what `grabber` finds, naming cameras from the first of
  // `usbIdFiles` that opens, and refreshing every `period`.
  USBCameraManager(const QSize& minSize, const QSize& maxSize,
                   std::shared_ptr<CameraGrabber> grabber, std::vector<std::string> usbIdFiles,
                   std::chrono::milliseconds period = kRefreshPeriod);
  USBCameraManager(const USBCameraManager&) = delete;
  USBCameraManager& operator=(const USBCameraManager&) = delete;
  ~USBCameraManager();

  // Called after each refresh that changed the list; never for the list
  // found before it was set.
  void setOnChangeFoundCallback(std::function<void()>&& callback);

  // Restarts the refresh thread with `period`; it refreshes at once.
  void startCamerasRefresh(std::chrono::milliseconds period);
  // Stops and joins the refresh thread; a refresh in progress finishes.
  void stopCamerasRefresh();

  bool isInBound(const QSize& size) const;
  // True when a camera with the configuration's id offers exactly its size,
  // inside the window.
  bool validate(const USBCameraConfig& config);
  // One object per camera with a size inside the window: "id", "VID",
  // "PID", "name", "resolutions" [{"width", "height"}].
  QJsonArray getAvailableAsJson();
  // The first camera of getAvailableAsJson with its first size when that is
  // smaller than 640 x 480, else 640 x 480; an empty id when there is none.
  USBCameraConfig getFirstAvailable();

  static bool isEqual(const std::set<CameraInfo>& a, const std::set<CameraInfo>& b);

  // One refresh: asks the grabber and, when the list changed, keeps it and
  // runs the callback. A failing grabber leaves the list as it was.
  void updateAvailable();

 private:
  void parseUsbIds(const std::vector<std::string>& files);
  void refreshLoop(std::chrono::milliseconds period);

  const QSize maxSize;
  const QSize minSize;
  std::mutex mutex;
  std::set<CameraInfo> available;
  std::shared_ptr<CameraGrabber> grabber;
  std::thread refreshThread;
  std::mutex refreshMutex;
  std::condition_variable refreshCondition;
  std::atomic<bool> running{false};
  std::mutex callbackMutex;
  std::function<void()> onChangeFound;
  UsbVendorNames vendorNames;
  UsbProductNames productNames;
};
