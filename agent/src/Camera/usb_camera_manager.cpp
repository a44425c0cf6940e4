#include "Camera/usb_camera_manager.h"

#include <QJsonValue>

#include <cctype>
#include <fstream>
#include <iostream>
#include <istream>
#include <stdexcept>

namespace {

const char kDeviceClassesHeading[] = "# List of known device classes, subclasses and protocols";

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// A whole hexadecimal identifier of at most 32 bits.
bool parseUsbIdentifier(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  uint64_t number = 0;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    number = number * 16 + static_cast<uint64_t>(digit);
    if (number > 0xFFFFFFFFu) return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// Splits "<id> <name>"; false for a line without a space or with an
// identifier that is not one.
bool splitUsbIdLine(const std::string& line, uint32_t& id, std::string& name) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  if (!parseUsbIdentifier(line.substr(0, space), id)) return false;
  name = trimmed(line.substr(space));
  return true;
}

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace

// Serializable.

void Serializable::setStringValue(const QJsonObject& json, const QString& key, QString& target) {
  if (json.contains(key)) target = json.value(key).toString();
}

void Serializable::setBoolValue(const QJsonObject& json, const QString& key, bool& target) {
  if (json.contains(key)) target = json.value(key).toBool(false);
}

void Serializable::setIntValue(const QJsonObject& json, const QString& key, int& target) {
  if (json.contains(key)) target = json.value(key).toInt(0);
}

void Serializable::setFloatValue(const QJsonObject& json, const QString& key, float& target) {
  if (json.contains(key)) target = static_cast<float>(json.value(key).toDouble(0));
}

void Serializable::setUIntValue(const QJsonObject& json, const QString& key, unsigned int& target) {
  if (json.contains(key)) target = static_cast<unsigned int>(json.value(key).toInt(0));
}

// USBCameraConfig.

USBCameraConfig::USBCameraConfig(QString cameraId, uint32_t width, uint32_t height)
    : cameraId(std::move(cameraId)), width(width), height(height) {}

USBCameraConfig::USBCameraConfig(const USBCameraConfig& other)
    : Serializable(), cameraId(other.cameraId), width(other.width), height(other.height) {}

USBCameraConfig& USBCameraConfig::operator=(const USBCameraConfig& other) {
  cameraId = other.cameraId;
  width = other.width;
  height = other.height;
  return *this;
}

USBCameraConfig::~USBCameraConfig() = default;

QJsonObject USBCameraConfig::toJson() const {
  QJsonObject json;
  json.insert(cameraIdKey, cameraId);
  json.insert(widthKey, static_cast<qint64>(static_cast<int32_t>(width)));
  json.insert(heightKey, static_cast<qint64>(static_cast<int32_t>(height)));
  return json;
}

void USBCameraConfig::fromJson(const QJsonObject& json) {
  setStringValue(json, cameraIdKey, cameraId);
  setUIntValue(json, widthKey, width);
  setUIntValue(json, heightKey, height);
}

// The identifier list.

void parseUsbIdList(std::istream& in, UsbVendorNames& vendorNames, UsbProductNames& productNames) {
  bool haveVendor = false;
  uint32_t vendorId = 0;
  std::string vendorName;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(kDeviceClassesHeading, 0) == 0) break;
    if (line.empty() || line[0] == '#') continue;
    uint32_t id = 0;
    std::string name;
    if (line[0] == '\t') {
      if (!haveVendor || !splitUsbIdLine(trimmed(line), id, name)) continue;
      productNames[{vendorId, id}] = vendorName + " " + name;
      continue;
    }
    if (!splitUsbIdLine(line, id, name)) continue;
    haveVendor = true;
    vendorId = id;
    vendorName = name;
    vendorNames.emplace(id, name);
  }
}

// The watcher.

std::vector<std::string> USBCameraManager::defaultUsbIdFiles() {
  return {"usb.ids", "/usr/share/misc/usb.ids", "/var/lib/usbutils/usb.ids"};
}

USBCameraManager::USBCameraManager(const QSize& minSize, const QSize& maxSize)
    : USBCameraManager(minSize, maxSize, std::make_shared<CameraGrabberLinux>(),
                       defaultUsbIdFiles()) {}

USBCameraManager::USBCameraManager(const QSize& minSize, const QSize& maxSize,
                                   std::shared_ptr<CameraGrabber> grabber,
                                   std::vector<std::string> usbIdFiles,
                                   std::chrono::milliseconds period)
    : maxSize(maxSize), minSize(minSize), grabber(std::move(grabber)) {
  parseUsbIds(usbIdFiles);
  updateAvailable();
  startCamerasRefresh(period);
}

USBCameraManager::~USBCameraManager() { stopCamerasRefresh(); }

void USBCameraManager::parseUsbIds(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) continue;
    parseUsbIdList(in, vendorNames, productNames);
    return;
  }
}

void USBCameraManager::setOnChangeFoundCallback(std::function<void()>&& callback) {
  std::function<void()> old;
  std::lock_guard<std::mutex> lock(callbackMutex);
  old = std::exchange(onChangeFound, std::move(callback));
}

void USBCameraManager::startCamerasRefresh(std::chrono::milliseconds period) {
  stopCamerasRefresh();
  running.store(true);
  refreshThread = std::thread([this, period] { refreshLoop(period); });
}

void USBCameraManager::stopCamerasRefresh() {
  {
    std::lock_guard<std::mutex> lock(refreshMutex);
    running.store(false);
    refreshCondition.notify_all();
  }
  if (refreshThread.joinable()) refreshThread.join();
}

void USBCameraManager::refreshLoop(std::chrono::milliseconds period) {
  while (running.load()) {
    updateAvailable();
    std::unique_lock<std::mutex> lock(refreshMutex);
    // The predicate also catches a stop that came during the refresh.
    refreshCondition.wait_for(lock, period, [this] { return !running.load(); });
  }
}

void USBCameraManager::updateAvailable() {
  std::lock_guard<std::mutex> lock(mutex);
  std::set<CameraInfo> fresh;
  try {
    fresh = grabber->getAvailableCameras();
  } catch (const std::exception& e) {
    // Keep the list; the next refresh comes on schedule.
    std::cerr << "*USBCameraManager* camera refresh failed: " << e.what() << std::endl;
    return;
  }
  if (isEqual(fresh, available)) return;
  available = std::move(fresh);
  std::lock_guard<std::mutex> callbackLock(callbackMutex);
  if (onChangeFound) onChangeFound();
}

bool USBCameraManager::isEqual(const std::set<CameraInfo>& a, const std::set<CameraInfo>& b) {
  if (a.size() != b.size()) return false;
  auto x = a.begin();
  for (auto y = b.begin(); y != b.end(); ++x, ++y) {
    if (x->id != y->id || x->name != y->name || x->resolutions.size() != y->resolutions.size()) {
      return false;
    }
  }
  return true;
}

bool USBCameraManager::isInBound(const QSize& size) const {
  return size.width() >= minSize.width() && size.width() <= maxSize.width() &&
         size.height() >= minSize.height() && size.height() <= maxSize.height();
}

bool USBCameraManager::validate(const USBCameraConfig& config) {
  std::lock_guard<std::mutex> lock(mutex);
  const QSize size(static_cast<int>(config.width), static_cast<int>(config.height));
  if (!isInBound(size)) return false;
  bool valid = false;
  for (const CameraInfo& camera : available) {
    if (camera.id == config.cameraId) valid = camera.resolutions.contains(size);
  }
  return valid;
}

QJsonArray USBCameraManager::getAvailableAsJson() {
  std::lock_guard<std::mutex> lock(mutex);
  QJsonArray result;
  for (const CameraInfo& camera : available) {
    QJsonArray resolutions;
    for (const QSize& size : camera.resolutions) {
      if (!isInBound(size)) continue;
      resolutions.append(QJsonObject{{"width", size.width()}, {"height", size.height()}});
    }
    if (resolutions.isEmpty()) continue;
    QString name;
    const auto product = productNames.find({camera.vendorId, camera.productId});
    const auto vendor = vendorNames.find(camera.vendorId);
    if (product != productNames.end()) {
      name = utf8(product->second);
    } else if (vendor != vendorNames.end()) {
      name = utf8(vendor->second);
    } else {
      name = camera.name + camera.id;
    }
    QJsonObject object;
    object.insert("id", camera.id);
    object.insert("VID", static_cast<qint64>(camera.vendorId));
    object.insert("PID", static_cast<qint64>(camera.productId));
    object.insert("name", name);
    object.insert("resolutions", resolutions);
    result.append(object);
  }
  return result;
}

USBCameraConfig USBCameraManager::getFirstAvailable() {
  USBCameraConfig config(QString(), 640, 480);
  const QJsonArray cameras = getAvailableAsJson();
  if (cameras.isEmpty()) return config;
  const QJsonObject first = cameras.first().toObject();
  config.cameraId = first.value("id").toString();
  const QJsonObject size = first.value("resolutions").toArray().first().toObject();
  const auto width = static_cast<uint32_t>(size.value("width").toInt());
  const auto height = static_cast<uint32_t>(size.value("height").toInt());
  if (width * height < 640u * 480u) {
    config.width = width;
    config.height = height;
  }
  return config;
}
