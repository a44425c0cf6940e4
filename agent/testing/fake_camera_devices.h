// Fake V4L2 cameras for tests of the camera enumeration: a temporary folder
// with a link folder, device nodes (plain files) and a sysfs folder, and a
// CameraDeviceIo that answers the requests for those nodes from scripted
// descriptions. Thread-safe: a refresh thread may enumerate while the test
// plugs and unplugs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Camera/camera_info.h"
#include "vud/testing/temp_dir.h"

namespace camera_testing {

// What one device node answers.
struct FakeNode {
  bool opens = true;
  // How many capability requests it answers (-1: all).
  int capabilityAnswers = -1;
  CameraDeviceIo::Capability capability;
  std::optional<CameraDeviceIo::MediaInfo> media;
  bool hasCaptureFormat = true;
  std::vector<CameraDeviceIo::FrameSize> sizes;

  static FakeNode capture(std::string card, std::string bus,
                          std::vector<CameraDeviceIo::FrameSize> sizes);
  // Answers the capability request but has no capture format.
  static FakeNode metadata(std::string card, std::string bus);
};

class FakeCameraDevices {
 public:
  FakeCameraDevices();
  ~FakeCameraDevices();

  // The three seams pointing at this fake.
  CameraSystem system() const;

  // A node named `node` under the fake /dev and a link `link` to it in the
  // link folder; returns the link's full path.
  std::string addLinked(const std::string& link, const std::string& node, const FakeNode& answers);
  // A node placed in the link folder itself; returns its path.
  std::string addPlain(const std::string& name, const FakeNode& answers);
  // The full path of a node made by addLinked.
  std::string node(const std::string& name) const;

  // Writes the identifier files of the node's USB parent in the fake sysfs.
  void setUsbParent(const std::string& node, const std::string& usbDevice,
                    const std::string& vendorFile, const std::string& productFile);

  void changeNode(const std::string& node, const FakeNode& answers);
  void removeLink(const std::string& link);
  void removeNode(const std::string& node);
  // Removes the node right after it was first opened and closed, as when a
  // camera is unplugged between the two passes of an enumeration.
  void removeNodeAfterFirstClose(const std::string& node);

  // Descriptors opened and not closed.
  int openDescriptors() const;

 private:
  class Io;
  vud::testing::TempDir dir_;
  std::shared_ptr<Io> io_;
};

}  // namespace camera_testing
