// QLantrix: the application object of the lantrix program. main() creates
// it on the Qt core application, and the event loop calls run() once; run()
// sets _exitCode and emits finished(), which ends the event loop.
//
// Owned by main(); lives on the main thread, which makes every call.
#pragma once

#include <atomic>

#include <QObject>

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
