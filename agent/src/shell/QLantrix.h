// QLantrix: the application object of the lantrix program. main() creates
// it on the Qt core application, and the event loop calls run() once; run()
// sets _exitCode and emits finished(), which ends the event loop.
//
// Owned by main(); lives on the main thread, which makes every call.
#pragma once

#include <atomic>
#include <memory>

#include <QObject>

class ConfigurationPath;

class QLantrix : public QObject {
  Q_OBJECT

 public:
  // The key string of the command line, in cv::CommandLineParser syntax.
  static const char* const kCommandLineKeys;

  // Keeps argc and argv (owned by main) for run().
  QLantrix(int argc, char** argv, QObject* parent = nullptr);

  // The main loop's stop request.
  static std::atomic<bool> main_shutdown;
  // The process exit code that main() returns.
  static int _exitCode;

  // Registers every node kind with the module registry, in the fixed
  // start-up order, with its defaults from the workspace's modules-settings
  // folder. Once, on the main thread, after the standing handlers were added
  // and before the node spawner is.
  static void registerDynamicModules(std::shared_ptr<ConfigurationPath>& paths);

 signals:
  void finished();

 public slots:
  void run();

 private:
  // Ends run(): sets the exit code and emits finished().
  void finish(int exitCode);

  int argc;
  char** argv;
  // While set, the local preview window is never shown.
  bool serviceMode = true;
};
