// QLantrix: the application object of the lantrix program. main() creates
// it on the Qt application, and the event loop calls run() once; run()
// starts the agent, keeps it in the main status loop, shuts it down in
// order, sets _exitCode and emits finished(), which ends the event loop.
//
// Owned by main(); lives on the main thread, which makes every call but the
// SIGINT and SIGTERM callback (its own thread, StopSignalWatcher).
//
// Exit codes: 0 orderly end (also: context-path test mode, another agent
// holds the workspace); 1 start-up failed before the queue's handlers exist;
// 199 fatal error (queue gone, start-up failed, status query failed after an
// exception); 254 workspace not writable; 255 ended in agent status 3.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/log/trivial.hpp>

#include <QObject>

class ConfigurationPath;
class Logger;
class Queue;
class QueueLifespanControler;
class StopSignalWatcher;
struct PreviewData;

// The process-wide weak handle of the task queue; expires when run()
// releases the queue's owner. Behind a lock: the signal watcher's thread
// reads it while start-up may still be setting it.
std::weak_ptr<Queue> weakTaskQueue();
void setWeakTaskQueue(std::weak_ptr<Queue> queue);

class QLantrix : public QObject {
  Q_OBJECT

 public:
  // The key string of the command line, in cv::CommandLineParser syntax.
  static const char* const kCommandLineKeys;
  // The build's version, as the start-up line and the traces give it.
  static const char* const kSoftwareVersion;

  // Keeps argc and argv (owned by main) for run().
  QLantrix(int argc, char** argv, QObject* parent = nullptr);
  // Writes "~QLantrix" and the exit code to the log, then lets it go.
  ~QLantrix() override;

  // The main loop's stop request.
  static std::atomic<bool> main_shutdown;
  // The process exit code that main() returns.
  static int _exitCode;

  // Registers every node kind with the module registry, in the fixed
  // start-up order, with its defaults from the workspace's modules-settings
  // folder. Once, on the main thread, after the standing handlers were added
  // and before the node spawner is.
  static void registerDynamicModules(std::shared_ptr<ConfigurationPath>& paths);

  // The orderly shutdown: raises the dump flag, resets the streams (the
  // video-worker nodes release their workers), waits at most 10 s until no
  // video worker is held, drops the recognition service, sets status 1 and
  // waits (at most 5 s) for the senders to spool what they hold. Publishes
  // whether or not anybody takes the tasks. Main thread or the stop
  // signals' thread.
  static void shutdownLockingShedule();
  // GLOBAL_INTERRUPTION_EVENT with "terminate_all" and "agent_stop" = the
  // dump flag.
  static void resetStreams();
  // What SIGINT and SIGTERM do (a service manager stops with the latter),
  // on the watcher's thread: "SIGINT LOCK" or "SIGTERM LOCK" when verbose,
  // the shutdown schedule, then the stop request. Nothing once a stop of
  // this run has begun (the dump flag is up).
  static void onStopSignal(int signal);

  // The part of run() from the standing handlers on: `startUp` adds them
  // (an exception from it ends the run with 199 after the orderly end),
  // then the main loop and the orderly end. Releases the queue's owner
  // before it returns the exit code. run() calls it; tests call it with
  // workers of their own.
  int serve(std::unique_ptr<QueueLifespanControler> owner, const std::function<void()>& startUp,
            std::shared_ptr<PreviewData> preview);

  // Stops watching SIGINT and SIGTERM and ignores both up to the process's
  // exit, so that a second stop signal cannot turn the orderly end into a
  // death by signal. For main(), once the run is over; an in-process run
  // gives the signals their old actions back when its QLantrix goes.
  void ignoreStopSignalsFromNowOn();

  // "*QLantrix* " + message, while there is a log.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;
  // For tests that run serve() without run().
  void setLogger(std::shared_ptr<Logger> logger);
  bool isServiceMode() const { return serviceMode; }
  void setServiceMode(bool on) { serviceMode = on; }

 signals:
  void finished();

 public slots:
  void run();

 private:
  // Ends run(): sets the exit code and emits finished().
  void finish(int exitCode);
  // Start-up from the log on: the standing handlers, node kinds, spawner.
  void startAgent(const std::shared_ptr<ConfigurationPath>& paths, const std::string& engineLibrary,
                  const std::string& engineConfig, const std::string& stream,
                  const std::string& stime, const std::shared_ptr<PreviewData>& preview);
  // Returns the status copy the loop ended with.
  int mainLoop(const std::shared_ptr<PreviewData>& preview);
  // The exit code of an orderly end in `status`.
  int endInStatus(int status);
  // The outer handler; `startUpDone` tells a failure of the loop from one of
  // start-up.
  int handleFailure(const std::string& what, bool startUpDone);

  int argc;
  char** argv;
  std::shared_ptr<Logger> logger;
  std::atomic<bool> fatalError{false};
  // While set, the local preview window is never shown.
  bool serviceMode = true;
  std::unique_ptr<StopSignalWatcher> stopSignals;
};

// Shows the preview images in local windows and waits up to 20 ms for a
// key (space resets the streams). False, showing nothing, in service mode,
// without an exchange, while the local window is off, or when the program
// has no window system (no display at start).
bool drawOpenCvPreview(QLantrix& lantrix, std::shared_ptr<PreviewData>& preview);

// Keeps Qt's X11 window system from loading its GL integration, and through
// it a GL driver, unless QT_XCB_GL_INTEGRATION already chooses one: the
// preview windows are plain widgets that draw no GL. Called before the
// QApplication is made, while the process has one thread (it sets the
// environment).
void keepGlOutOfPreviewWindows();
