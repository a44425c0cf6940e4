#include "Camera/usb_camera_manager.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fake_camera_devices.h"
#include "vud/testing/temp_dir.h"

namespace camera_testing {
namespace {

constexpr auto kNoRefresh = std::chrono::hours(1);
const char kSystemUsbIds[] = "/usr/share/misc/usb.ids";

// A grabber whose cameras the test sets; it can be made to fail.
class ScriptedGrabber : public CameraGrabber {
 public:
  void set(std::set<CameraInfo> next) {
    std::lock_guard<std::mutex> lock(mutex);
    script = std::move(next);
  }
  void failNext(bool fail) {
    std::lock_guard<std::mutex> lock(mutex);
    failing = fail;
  }
  bool grabCamerasInfo() override {
    if (failing) throw std::runtime_error("grab failed");
    cameras = script;
    return true;
  }
  std::set<CameraInfo> grabCamerasList() override { return {CameraInfo()}; }

 private:
  std::set<CameraInfo> script;
  bool failing = false;
};

CameraInfo camera(const QString& id, const QString& name, uint32_t vid, uint32_t pid,
                  QList<QSize> sizes) {
  CameraInfo c;
  c.id = id;
  c.name = name;
  c.vendorId = vid;
  c.productId = pid;
  c.busInfo = "usb-" + id;
  c.resolutions = std::move(sizes);
  return c;
}

std::string compact(const QJsonArray& array) {
  return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

struct Watcher {
  explicit Watcher(std::set<CameraInfo> initial, QSize min = {0, 0}, QSize max = {10000, 10000},
                   std::vector<std::string> usbIds = {kSystemUsbIds})
      : grabber(std::make_shared<ScriptedGrabber>()) {
    grabber->set(std::move(initial));
    manager = std::make_unique<USBCameraManager>(min, max, grabber, std::move(usbIds), kNoRefresh);
    // Refreshes come from the test alone.
    manager->stopCamerasRefresh();
  }
  std::shared_ptr<ScriptedGrabber> grabber;
  std::unique_ptr<USBCameraManager> manager;
};

TEST(UsbCameraManagerTest, NamesFromTheUsbIdListAndSizesInsideTheWindow) {
  Watcher watcher({camera("/dev/v4l/by-path/a", "C270 HD", 0x046d, 0x0825,
                          {{640, 480}, {160, 120}, {1280, 720}, {640, 480}}),
                   camera("/dev/v4l/by-path/b", "Odd", 0x046d, 0xfffe, {{800, 600}}),
                   camera("/dev/v4l/by-path/c", "Board cam", 0, 0, {{1920, 1080}, {320, 240}}),
                   camera("/dev/v4l/by-path/d", "Tiny", 0x046d, 0x0825, {{100, 100}})},
                  {320, 240}, {1280, 720});
  EXPECT_EQ(compact(watcher.manager->getAvailableAsJson()),
            R"([{"PID":2085,"VID":1133,"id":"/dev/v4l/by-path/a","name":"Logitech, Inc. Webcam C270",)"
            R"("resolutions":[{"height":480,"width":640},{"height":720,"width":1280},)"
            R"({"height":480,"width":640}]},)"
            R"({"PID":65534,"VID":1133,"id":"/dev/v4l/by-path/b","name":"Logitech, Inc.",)"
            R"("resolutions":[{"height":600,"width":800}]},)"
            R"({"PID":0,"VID":0,"id":"/dev/v4l/by-path/c","name":"Board cam/dev/v4l/by-path/c",)"
            R"("resolutions":[{"height":240,"width":320}]}])")
      << "d has no size inside the window";
}

TEST(UsbCameraManagerTest, WithoutAnIdListCamerasKeepTheirOwnNames) {
  Watcher watcher({camera("7", "Cam", 0x046d, 0x0825, {{640, 480}})}, {0, 0}, {10000, 10000},
                  {"no-such-usb.ids"});
  EXPECT_EQ(watcher.manager->getAvailableAsJson().first().toObject().value("name").toString(),
            "Cam7");
}

TEST(UsbCameraManagerTest, ValidateAndFirstAvailable) {
  Watcher watcher({camera("a", "A", 0, 0, {{320, 240}, {640, 480}}),
                   camera("b", "B", 0, 0, {{1920, 1080}})},
                  {0, 0}, {1280, 720});
  USBCameraManager& manager = *watcher.manager;
  struct Case {
    USBCameraConfig config;
    bool valid;
    const char* why;
  };
  const Case kCases[] = {
      {{"a", 640, 480}, true, "offered size"},
      {{"a", 800, 600}, false, "size not offered"},
      {{"b", 1920, 1080}, false, "offered but outside the window"},
      {{"c", 640, 480}, false, "unknown camera"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(manager.validate(c.config), c.valid);
  }
  // The first camera's first size, being smaller than 640 x 480.
  const USBCameraConfig first = manager.getFirstAvailable();
  EXPECT_EQ(first.cameraId, "a");
  EXPECT_EQ(first.width, 320u);
  EXPECT_EQ(first.height, 240u);

  watcher.grabber->set({camera("b", "B", 0, 0, {{1280, 720}})});
  manager.updateAvailable();
  const USBCameraConfig big = manager.getFirstAvailable();
  EXPECT_EQ(big.cameraId, "b");
  EXPECT_EQ(big.width, 640u) << "sizes above 640 x 480 give 640 x 480";
  EXPECT_EQ(big.height, 480u);

  watcher.grabber->set({});
  manager.updateAvailable();
  const USBCameraConfig none = manager.getFirstAvailable();
  EXPECT_EQ(none.cameraId, "");
  EXPECT_EQ(none.width, 640u);
}

TEST(UsbCameraManagerTest, CallbackOnlyForChangesAfterItIsSetAndFailedRefreshesKeepTheList) {
  Watcher watcher({camera("a", "A", 0, 0, {{640, 480}})});
  USBCameraManager& manager = *watcher.manager;
  int calls = 0;
  manager.setOnChangeFoundCallback([&calls] { ++calls; });
  manager.updateAvailable();
  EXPECT_EQ(calls, 0) << "the list found before the callback is not announced";

  struct Step {
    std::set<CameraInfo> cameras;
    bool changes;
    const char* why;
  };
  const Step kSteps[] = {
      {{camera("a", "A", 1, 2, {{320, 240}})}, false, "same id, name and number of sizes"},
      {{camera("a", "A", 0, 0, {{640, 480}, {320, 240}})}, true, "another number of sizes"},
      {{camera("a", "Renamed", 0, 0, {{640, 480}, {320, 240}})}, true, "another name"},
      {{camera("a", "Renamed", 0, 0, {{640, 480}, {320, 240}}), camera("b", "B", 0, 0, {{1, 1}})},
       true, "plugged in"},
      {{}, true, "all unplugged"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.why);
    const int before = calls;
    watcher.grabber->set(step.cameras);
    manager.updateAvailable();
    EXPECT_EQ(calls - before, step.changes ? 1 : 0);
  }

  watcher.grabber->set({camera("x", "X", 0, 0, {{640, 480}})});
  manager.updateAvailable();
  const std::string listed = compact(manager.getAvailableAsJson());
  const int before = calls;
  watcher.grabber->failNext(true);
  manager.updateAvailable();
  EXPECT_EQ(compact(manager.getAvailableAsJson()), listed);
  EXPECT_EQ(calls, before);
  watcher.grabber->failNext(false);
  watcher.grabber->set({});
  manager.updateAvailable();
  EXPECT_EQ(compact(manager.getAvailableAsJson()), "[]") << "the next refresh works again";
}

// The refresh thread notices a camera plugged into fake devices, announces
// it, and a camera unplugged between the two passes leaves it running.
TEST(UsbCameraManagerTest, RefreshThreadAnnouncesChangesAndStopsTwiceHarmlessly) {
  FakeCameraDevices fake;
  auto grabber = std::make_shared<CameraGrabberLinux>(fake.system());
  USBCameraManager manager({0, 0}, {10000, 10000}, grabber, {kSystemUsbIds},
                           std::chrono::milliseconds(5));
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  manager.setOnChangeFoundCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++changes;
    changed.notify_all();
  });
  const auto waitForChanges = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return changes >= count; });
  };

  fake.addLinked("a-vanishing", "video0",
                 FakeNode::capture("Gone", "usb-1", {{1, 640, 480, 0, 0}}));
  fake.removeNodeAfterFirstClose("video0");
  fake.addLinked("b-cam", "video1", FakeNode::capture("Cam", "usb-2", {{1, 640, 480, 0, 0}}));
  fake.setUsbParent("video1", "1-2", "046d\n", "0825\n");
  ASSERT_TRUE(waitForChanges(1));
  const QJsonArray cameras = manager.getAvailableAsJson();
  ASSERT_EQ(cameras.size(), 1);
  EXPECT_EQ(cameras.first().toObject().value("name").toString(), "Logitech, Inc. Webcam C270");

  fake.removeLink("b-cam");
  fake.removeNode("video1");
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_TRUE(manager.getAvailableAsJson().isEmpty());

  manager.stopCamerasRefresh();
  manager.stopCamerasRefresh();
}

TEST(UsbIdListTest, MalformedLinesAreSkipped) {
  std::istringstream list(
      "# comment\n"
      "\tffff  Product before any vendor\n"
      "\n"
      "1d6b  Linux Foundation\n"
      "\t0002  2.0 root hub\n"
      "\t0003 \t 3.0 root hub  \n"
      "\t\t01  Interface line\n"
      "\tzz12  Not hexadecimal\n"
      "\t123456789  Too wide\n"
      "\tnospace\n"
      "gg00  Bad vendor\n"
      "abcd\n"
      "1d6b  Second name of the same vendor\n"
      "\t0002  replaced\n"
      "0bda  Realtek\n"
      "\t58b0 USB Camera\n"
      "# List of known device classes, subclasses and protocols\n"
      "C 00  (Defined at Interface level)\n"
      "beef  After the classes\n");
  UsbVendorNames vendors;
  UsbProductNames products;
  parseUsbIdList(list, vendors, products);
  EXPECT_EQ(vendors, (UsbVendorNames{{0x1d6b, "Linux Foundation"}, {0x0bda, "Realtek"}}));
  EXPECT_EQ(products, (UsbProductNames{
                          {{0x1d6b, 0x0001}, "Linux Foundation Interface line"},
                          {{0x1d6b, 0x0002}, "Second name of the same vendor replaced"},
                          {{0x1d6b, 0x0003}, "Linux Foundation 3.0 root hub"},
                          {{0x0bda, 0x58b0}, "Realtek USB Camera"},
                      }));
}

TEST(UsbIdListTest, ReadsTheSystemListAndTheWorkingDirectoryFirst) {
  vud::testing::TempDir dir;
  {
    std::ofstream out(dir.file("usb.ids"));
    out << "046d  Local name\n";
  }
  Watcher local({camera("1", "Cam", 0x046d, 0x0825, {{640, 480}})}, {0, 0}, {10000, 10000},
                {dir.file("usb.ids"), kSystemUsbIds});
  EXPECT_EQ(local.manager->getAvailableAsJson().first().toObject().value("name").toString(),
            "Local name");
  EXPECT_EQ(USBCameraManager::defaultUsbIdFiles().front(), "usb.ids");
}

TEST(UsbCameraConfigTest, JsonRoundTripAndPartialRead) {
  const USBCameraConfig config("/dev/v4l/by-path/x", 1280, 720);
  const QJsonObject json = config.toJson();
  EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(),
            R"({"CameraHeight":720,"CameraID":"/dev/v4l/by-path/x","CameraWidth":1280})");
  USBCameraConfig read;
  read.fromJson(json);
  EXPECT_EQ(read.cameraId, config.cameraId);
  EXPECT_EQ(read.width, 1280u);
  USBCameraConfig partial("keep", 1, 2);
  partial.fromJson(QJsonObject{{"CameraWidth", 33}});
  EXPECT_EQ(partial.cameraId, "keep");
  EXPECT_EQ(partial.width, 33u);
  EXPECT_EQ(partial.height, 2u);
  partial = config;
  EXPECT_EQ(partial.height, 720u);
}

}  // namespace
}  // namespace camera_testing
