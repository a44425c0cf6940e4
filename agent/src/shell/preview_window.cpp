// The local preview window of the main loop.
#include <cstdlib>
#include <mutex>

#include <opencv2/highgui.hpp>

#include <QCoreApplication>

#include "preview/preview_data.h"
#include "shell/QLantrix.h"

namespace preview_window {

// OpenCV draws its windows with Qt widgets, which need a QApplication;
// main() makes one only when a display could be opened.
bool haveWindowSystem() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && app->inherits("QApplication");
}

// Without it Qt loads a GL driver (Mesa's, with LLVM under it) with the first
// window, only to unload it at exit, where LeakSanitizer reports the blocks
// the driver kept as leaks of a module it can no longer name.
constexpr const char* kGlIntegrationSwitch = "QT_XCB_GL_INTEGRATION";

}  // namespace preview_window

void keepGlOutOfPreviewWindows() {
  const char* chosen = std::getenv(preview_window::kGlIntegrationSwitch);
  if (chosen == nullptr || *chosen == '\0') {
    ::setenv(preview_window::kGlIntegrationSwitch, "none", 1);
  }
}

bool drawOpenCvPreview(QLantrix& lantrix, std::shared_ptr<PreviewData>& preview) {
  if (lantrix.isServiceMode() || !preview) return false;
  {
    std::lock_guard<std::mutex> lock(preview->mutex);
    if (!preview->localWindow) return false;
    if (!preview_window::haveWindowSystem()) {
      static bool told = false;
      if (!told) {
        told = true;
        lantrix.log("local preview window asked for, but the agent has no display",
                    boost::log::trivial::warning);
      }
      return false;
    }
    for (const auto& [name, image] : preview->images) {
      if (image.empty()) continue;
      if (preview->fullscreen) {
        cv::namedWindow(name, cv::WINDOW_NORMAL);
        cv::setWindowProperty(name, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
      }
      cv::imshow(name, image);
    }
  }
  const int key = cv::waitKey(20);
  if ((key & 0xff) == ' ') QLantrix::resetStreams();
  return true;
}
