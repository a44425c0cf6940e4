// lantrix, the TALO Agent.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <opencv2/core/utility.hpp>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include "shell/QLantrix.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"

namespace lantrix_main {

// Whether an X display can be reached, asked through libxcb loaded for the
// moment: a QApplication without one would end the process.
bool canOpenDisplay() {
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && *platform) {
    return true;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  void* xcb = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (xcb == nullptr) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool reachable = false;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
    void* connection = connect(nullptr, nullptr);
    reachable = connection != nullptr && hasError(connection) == 0;
    if (connection != nullptr) disconnect(connection);
  }
  ::dlclose(xcb);
  return reachable;
}

}  // namespace lantrix_main

int main(int argc, char** argv) {
  // Before any thread: the agent writes nothing outside its workspace.
  vud::inference::OnnxRuntimeAdapter::keepTelemetryOff();
  // Service mode never shows a window, so it never needs a display.
  const bool service =
      cv::CommandLineParser(argc, argv, QLantrix::kCommandLineKeys).get<std::string>("is_service") ==
      "yes";
  std::unique_ptr<QCoreApplication> app;
  if (!service && lantrix_main::canOpenDisplay()) {
    keepGlOutOfPreviewWindows();
    app = std::make_unique<QApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  auto* lantrix = new QLantrix(argc, argv, app.get());
  QObject::connect(lantrix, SIGNAL(finished()), app.get(), SLOT(quit()));
  QTimer::singleShot(0, lantrix, SLOT(run()));
  app->exec();
  // The teardown below is long under the sanitizers: a Ctrl-C pressed
  // twice must not end it with 130 instead of the agent's own code.
  lantrix->ignoreStopSignalsFromNowOn();
  const int exitCode = QLantrix::_exitCode;
  delete lantrix;
  app.reset();
  return exitCode;
}
