#include "Camera/camera_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <string>

#include "fake_camera_devices.h"

namespace camera_testing {
namespace {

using Size = CameraDeviceIo::FrameSize;

const std::vector<Size> kTwoSizes = {{1, 640, 480, 0, 0}, {1, 1280, 720, 0, 0}};

std::vector<CameraInfo> listed(const FakeCameraDevices& fake) {
  std::list<CameraInfo> cameras;
  getCameraList(cameras, fake.system());
  return {cameras.begin(), cameras.end()};
}

QList<QSize> sizes(std::initializer_list<QSize> list) { return QList<QSize>(list); }

TEST(CameraEnumerationTest, OneCameraPerBusLocationWithItsUsbIdentifiers) {
  FakeCameraDevices fake;
  const std::string link0 = fake.addLinked("pci-0000:00:14.0-usb-0:1:1.0-video-index0", "video0",
                                           FakeNode::capture("HD Cam", "usb-0000:00:14.0-1", kTwoSizes));
  // The metadata node of the same camera: no capture format.
  fake.addLinked("pci-0000:00:14.0-usb-0:1:1.0-video-index1", "video1",
                 FakeNode::metadata("HD Cam", "usb-0000:00:14.0-1"));
  fake.setUsbParent("video0", "1-1", "046d\n", "0x0825\n");
  fake.setUsbParent("video1", "1-1", "046d\n", "0825\n");

  const auto cameras = listed(fake);
  ASSERT_EQ(cameras.size(), 1u);
  const CameraInfo& camera = cameras[0];
  EXPECT_EQ(camera.id.toStdString(), link0);
  EXPECT_EQ(camera.vendorId, 0x046du);
  EXPECT_EQ(camera.productId, 0x0825u);
  EXPECT_EQ(camera.name, "HD Cam");
  EXPECT_EQ(camera.busInfo, "usb-0000:00:14.0-1");
  EXPECT_EQ(camera.devices, QStringList{QString::fromStdString(fake.node("video0"))});
  EXPECT_EQ(camera.resolutions, sizes({{640, 480}, {1280, 720}}));
  EXPECT_EQ(fake.openDescriptors(), 0) << "every opened node is closed";
}

TEST(CameraEnumerationTest, SecondCaptureNodeOfABusJoinsTheFirstCamera) {
  FakeCameraDevices fake;
  // Listed in link order: "a-..." before "b-...", whatever the node numbers.
  fake.addLinked("b-second", "video3",
                 FakeNode::capture("Other name", "usb-1", {{1, 320, 240, 0, 0}}));
  const std::string first = fake.addLinked("a-first", "video7", FakeNode::capture("Cam", "usb-1", kTwoSizes));
  const auto cameras = listed(fake);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].id.toStdString(), first);
  EXPECT_EQ(cameras[0].name, "Cam");
  EXPECT_EQ(cameras[0].resolutions, sizes({{640, 480}, {1280, 720}}));
  EXPECT_EQ(cameras[0].devices, (QStringList{QString::fromStdString(fake.node("video7")),
                                             QString::fromStdString(fake.node("video3"))}));
}

TEST(CameraEnumerationTest, FrameSizesByType) {
  struct Case {
    std::vector<Size> answers;
    QList<QSize> expected;
    const char* why;
  };
  const Case kCases[] = {
      {{{3, 0, 0, 1920, 1080}}, sizes({{1920, 1080}}), "stepwise: the maximum only"},
      {{{2, 0, 0, 800, 600}}, sizes({{800, 600}}), "continuous: the maximum only"},
      {{{1, 0, 480, 0, 0}, {1, 640, 0, 0, 0}}, sizes({{640, 0}}), "width 0 dropped, height 0 kept"},
      {{{1, 640, 480, 0, 0}, {1, 640, 480, 0, 0}}, sizes({{640, 480}, {640, 480}}), "duplicates kept"},
      {{{1, 640, 480, 0, 0}, {0, 9, 9, 9, 9}, {1, 320, 240, 0, 0}}, sizes({{640, 480}}),
       "an unknown type ends the list"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeCameraDevices fake;
    fake.addLinked("cam", "video0", FakeNode::capture("Cam", "usb-1", c.answers));
    const auto cameras = listed(fake);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].resolutions, c.expected);
  }
}

TEST(CameraEnumerationTest, NodesThatContributeNothing) {
  FakeCameraDevices fake;
  fake.addLinked("no-sizes", "video0", FakeNode::capture("Cam", "usb-1", {}));
  fake.addLinked("no-card", "video1", FakeNode::capture("", "usb-2", kTwoSizes));
  fake.addLinked("no-bus", "video2", FakeNode::capture("Cam", "", kTwoSizes));
  FakeNode refusing = FakeNode::capture("Cam", "usb-3", kTwoSizes);
  refusing.opens = false;
  fake.addLinked("refusing", "video3", refusing);
  FakeNode noCapability = FakeNode::capture("Cam", "usb-4", kTwoSizes);
  noCapability.capabilityAnswers = 0;
  fake.addLinked("media", "media0", noCapability);
  EXPECT_TRUE(listed(fake).empty());
}

TEST(CameraEnumerationTest, PlatformCameraAndEntriesThatAreNotLinks) {
  FakeCameraDevices fake;
  // Answers the capability request only in the first pass: described by
  // the media-controller request.
  FakeNode media = FakeNode::capture("", "", kTwoSizes);
  media.capabilityAnswers = 1;
  media.media = CameraDeviceIo::MediaInfo{"isp-drv", "", ""};
  const std::string mediaLink = fake.addLinked("platform-isp", "video5", media);
  const std::string plain = fake.addPlain("video12", FakeNode::capture("Direct", "usb-9", kTwoSizes));
  const std::string noDigits = fake.addPlain("camera", FakeNode::capture("Nameless", "usb-8", kTwoSizes));

  const auto cameras = listed(fake);
  ASSERT_EQ(cameras.size(), 3u);
  // In the order of the bus texts.
  EXPECT_EQ(cameras[0].busInfo, "platform:isp-drv");
  EXPECT_EQ(cameras[0].name, "isp-drv");
  EXPECT_EQ(cameras[0].id.toStdString(), mediaLink);
  EXPECT_EQ(cameras[0].vendorId, 0u);
  EXPECT_EQ(cameras[0].productId, 0u);
  EXPECT_EQ(cameras[1].busInfo, "usb-8");
  EXPECT_EQ(cameras[1].id, "0");
  EXPECT_EQ(cameras[1].devices, QStringList{QString::fromStdString(noDigits)});
  EXPECT_EQ(cameras[2].busInfo, "usb-9");
  EXPECT_EQ(cameras[2].id, "12");
  EXPECT_EQ(cameras[2].devices, QStringList{QString::fromStdString(plain)}) << "not resolved";
}

TEST(CameraEnumerationTest, DeviceGoneBetweenPassesOrWithBadIdentifiersIsSkipped) {
  FakeCameraDevices fake;
  fake.addLinked("a-vanishing", "video0", FakeNode::capture("Gone", "usb-1", kTwoSizes));
  fake.addLinked("b-bad-vendor", "video1", FakeNode::capture("Bad", "usb-2", kTwoSizes));
  fake.setUsbParent("video1", "1-2", "zz12\n", "0001\n");
  fake.addLinked("c-huge-product", "video2", FakeNode::capture("Huge", "usb-3", kTwoSizes));
  fake.setUsbParent("video2", "1-3", "0001\n", "123456789\n");
  fake.addLinked("d-good", "video3", FakeNode::capture("Good", "usb-4", kTwoSizes));
  // Unplugged right after the first pass looked at it.
  fake.removeNodeAfterFirstClose("video0");

  const auto cameras = listed(fake);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].name, "Good");
}

TEST(CameraGrabberTest, KeepsCamerasWhoseNodeStillOpensAndDropsUnplugged) {
  FakeCameraDevices fake;
  fake.addLinked("a", "video0", FakeNode::capture("Zed", "usb-1", kTwoSizes));
  fake.addLinked("b", "video2", FakeNode::capture("Alpha", "usb-2", {{1, 320, 240, 0, 0}}));
  CameraGrabberLinux grabber(fake.system());

  const std::set<CameraInfo> first = grabber.getAvailableCameras();
  ASSERT_EQ(first.size(), 2u);
  // Ordered by id (the link paths), not by name.
  EXPECT_EQ(first.begin()->name, "Zed");
  EXPECT_TRUE(first.begin()->devices.isEmpty()) << "records carry no device paths";

  // The link goes but the node still opens: the camera stays as it was.
  fake.removeLink("a");
  fake.changeNode("video0", FakeNode::capture("Renamed", "usb-1", {}));
  // Unplugged: link and node gone.
  fake.removeLink("b");
  fake.removeNode("video2");
  const std::set<CameraInfo> second = grabber.getAvailableCameras();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.begin()->name, "Zed");
  EXPECT_EQ(second.begin()->resolutions.size(), 2);

  fake.removeNode("video0");
  EXPECT_TRUE(grabber.getAvailableCameras().empty());
}

TEST(CameraEnumerationTest, NoLinkFolderGivesAnEmptyList) {
  FakeCameraDevices fake;
  CameraSystem system = fake.system();
  system.byPathDirectory += "missing/";
  std::list<CameraInfo> cameras{CameraInfo()};
  getCameraList(cameras, system);
  EXPECT_EQ(cameras.size(), 1u) << "what the list held stays";
}

TEST(CameraEnumerationTest, RealMachineWithoutV4l2DevicesGivesAnEmptyList) {
  struct stat info {};
  if (::stat("/dev/v4l/by-path", &info) == 0) GTEST_SKIP() << "this machine has V4L2 devices";
  std::list<CameraInfo> cameras;
  getCameraList(cameras);
  EXPECT_TRUE(cameras.empty());
  CameraGrabberLinux grabber;
  EXPECT_TRUE(grabber.getAvailableCameras().empty());
}

TEST(CameraInfoTest, OrderAndHashFollowIdThenName) {
  CameraInfo a;
  a.id = "1";
  a.name = "b";
  CameraInfo b = a;
  b.name = "c";
  CameraInfo c;
  c.id = "2";
  c.name = "a";
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(qHash(a), qHash(QString("1b"), 0));
  std::set<CameraInfo> set{a, a, b};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace camera_testing
