// The main loop's local preview window under a virtual X server (Xvfb),
// watched with xdotool. Skipped, with the reason, where no display starts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "agent_road_rig.h"
#include "lantrix_program.h"
#include "node_test_workers.h"
#include "preview/preview_data.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "shell/QLantrix.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace preview_window_test {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// Standard output of a shell command; empty when it failed.
std::string capture(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  return text;
}

// The lines of /proc/PID/maps naming a GL driver or Qt's GL integration.
std::string glModules(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string found;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("_dri.so") != std::string::npos ||
        line.find("xcbglintegrations/") != std::string::npos) {
      found += line + "\n";
    }
  }
  return found;
}

// One virtual display and one QApplication for the whole binary.
class Display {
 public:
  static Display& get() {
    static Display display;
    return display;
  }
  // Empty when the display is up; otherwise why it is not.
  const std::string& problem() const { return why; }

 private:
  Display() {
    if (vud::testing::findProgram("Xvfb").empty()) {
      why = "Xvfb is not installed";
      return;
    }
    if (vud::testing::findProgram("xdotool").empty()) {
      why = "xdotool is not installed";
      return;
    }
    for (int number = 77; number < 97 && !server; ++number) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      struct stat info {};
      if (::stat(socket.c_str(), &info) == 0) continue;
      const std::string name = ":" + std::to_string(number);
      auto started = std::make_unique<vud::testing::ChildProcess>(std::vector<std::string>{
          "Xvfb", name, "-nolisten", "tcp", "-screen", "0",
          std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::stat(socket.c_str(), &info) != 0 && started->running() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (::stat(socket.c_str(), &info) == 0) {
        ::setenv("DISPLAY", name.c_str(), 1);
        server = std::move(started);
      }
    }
    if (!server) {
      why = "no virtual X display could be started";
      return;
    }
    // Kept to the end of the process: OpenCV's windows hang on it.
    app = new QApplication(argc, argv);
  }

  int argc = 1;
  char name[16] = "preview_window";
  char* argv[2] = {name, nullptr};
  std::string why;
  std::unique_ptr<vud::testing::ChildProcess> server;
  QApplication* app = nullptr;
};

// The id of the window titled exactly `title`; empty when there is none.
std::string windowOf(const std::string& title) {
  std::string id = capture("xdotool search --name '^" + title + "$' 2>/dev/null | head -n 1");
  while (!id.empty() && (id.back() == '\n')) id.pop_back();
  return id;
}

class PreviewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Display::get().problem().empty()) GTEST_SKIP() << Display::get().problem();
    lantrix.setServiceMode(false);
    preview->localWindow = true;
  }

  void TearDown() override {
    if (Display::get().problem().empty()) cv::destroyAllWindows();
  }

  // Shows the preview for a while, so that the windows are mapped.
  void show(int passes = 25) {
    for (int i = 0; i < passes; ++i) drawOpenCvPreview(lantrix, preview);
  }

  QLantrix lantrix{0, nullptr};
  std::shared_ptr<PreviewData> preview = std::make_shared<PreviewData>();
};

TEST_F(PreviewWindowTest, EachStreamFullScreenAndEmptyImagesSkipped) {
  preview->fullscreen = true;
  preview->images["stream-a"] = cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255));
  preview->images["stream-b"] = cv::Mat(30, 40, CV_8UC3, cv::Scalar(0, 255, 0));
  preview->images["stream-empty"] = cv::Mat();
  preview->images["stream-zero"] = cv::Mat(0, 40, CV_8UC3);
  show();
  for (const char* stream : {"stream-a", "stream-b"}) {
    SCOPED_TRACE(stream);
    const std::string id = windowOf(stream);
    ASSERT_FALSE(id.empty());
    // No window manager runs under Xvfb, so the full-screen request shows
    // in the widget's state rather than in its size.
    bool fullScreen = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->windowTitle() == stream) fullScreen = widget->isFullScreen();
    }
    EXPECT_TRUE(fullScreen);
  }
  EXPECT_TRUE(windowOf("stream-empty").empty());
  EXPECT_TRUE(windowOf("stream-zero").empty());
}

TEST_F(PreviewWindowTest, SpaceResetsTheStreamsWithoutEndingThem) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "Recorder",
      std::vector<std::string>{QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT});
  queue->addWorker(recorder);
  setWeakTaskQueue(queue);
  preview->images["stream-keys"] = cv::Mat(48, 64, CV_8UC3, cv::Scalar(255, 0, 0));
  show();
  const std::string id = windowOf("stream-keys");
  ASSERT_FALSE(id.empty());
  std::system(("xdotool windowfocus --sync " + id + " key space").c_str());
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (recorder->receivedCount() == 0 && std::chrono::steady_clock::now() < deadline) show(1);
  ASSERT_TRUE(recorder->waitForCount(1));
  EXPECT_FALSE(recorder->received().at(0).at("terminate_all").as<bool>());
  setWeakTaskQueue({});
  queue->purgeQueueRuntime();
}

TEST_F(PreviewWindowTest, ServiceModeAndAnOffSwitchOpenNothing) {
  preview->images["stream-service"] = cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255));
  lantrix.setServiceMode(true);
  EXPECT_FALSE(drawOpenCvPreview(lantrix, preview));
  lantrix.setServiceMode(false);
  preview->localWindow = false;
  EXPECT_FALSE(drawOpenCvPreview(lantrix, preview));
  std::shared_ptr<PreviewData> none;
  EXPECT_FALSE(drawOpenCvPreview(lantrix, none));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(windowOf("stream-service").empty());
}

// The program outside service mode on a workspace whose preview says
// "opencv": the preview handler fills the exchange, the main loop shows it.
TEST(PreviewWindowProgramTest, TheProgramShowsEachStreamInAWindow) {
  if (!Display::get().problem().empty()) GTEST_SKIP() << Display::get().problem();
  vud::testing::TempDir dir;
  const std::string clip = dir.file("road.avi");
  agent_road_rig::makeClip(clip);
  vud::data::context::v2::Context camera{{"id", "cam1"}, {"internal_name", "CameraHandler"}};
  camera["color_camera"] = vud::data::context::v2::Context{
      {"provider", "native"}, {"stream", clip}, {"id", "cam1"}, {"is_nonlocking_camera", true}};
  camera["gates"] = node_testing::arrayOf({agent_road_rig::gate("out", "frames", "frame_update")});
  vud::data::context::v2::Context declaration;
  declaration["pipelines"] = node_testing::arrayOf({camera});
  declaration["relations"]["preview_frames"] =
      node_testing::arrayOf({vud::data::context::v2::Context("frames")});
  vud::data::context::v2::Context preview{{"draw_flag", "opencv"}, {"width", 640}};
  preview["gates"] = node_testing::arrayOf(
      {agent_road_rig::gate("in", "preview_frames", "camera_frame_update_event")});
  agent_road_rig::writeWorkspace(dir.file("ws"), declaration, preview);

  agent::testing::LantrixProcess agent(dir.path(), dir.file("ws"), {"-is_service=no"});
  std::string id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (id.empty() && agent.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    id = windowOf("cam1");
  }
  ASSERT_FALSE(id.empty()) << agent.out() << agent.err();
  // The window draws no GL, so no GL driver is loaded for it.
  EXPECT_EQ(glModules(agent.pid()), "");
  // The window takes the 640 x 360 preview's size once it shows it, with
  // OpenCV's tool and status bars (which may make it wider).
  std::string geometry;
  int width = 0;
  int height = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    geometry = capture("xdotool getwindowgeometry " + id);
    const std::size_t at = geometry.find("Geometry: ");
    if (at != std::string::npos &&
        std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height) == 2 &&
        width >= 640 && height >= 360) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(width, 640) << geometry;
  EXPECT_GE(height, 360) << geometry;
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace preview_window_test
