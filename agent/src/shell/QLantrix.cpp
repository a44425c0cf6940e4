#include "shell/QLantrix.h"

#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core/utility.hpp>

#include "vud/data/context_path.h"
#include "vud/data/context_path_serializer.h"

std::atomic<bool> QLantrix::main_shutdown{false};
int QLantrix::_exitCode = 0;

const char* const QLantrix::kCommandLineKeys =
    "{ working_dir             | -- | path to working directory }"
    "{ is_service              | no | 'yes' to run as service (preview disabled) }"
    "{ stream                  | -- | filename to open }"
    "{ stime                   | -- | start timestamp in msec for videofile processing }"
    "{ with_unicode_check      | no | 'yes' to run unicode compliance test }"
    "{ ctxp_test               | -- | }";

QLantrix::QLantrix(int argc_, char** argv_, QObject* parent)
    : QObject(parent), argc(argc_), argv(argv_) {}

void QLantrix::finish(int exitCode) {
  _exitCode = exitCode;
  emit finished();
}

void QLantrix::run() {
  main_shutdown = false;

  // Nothing may leave a slot that the event loop calls: a failure before
  // the agent has a log ends the run with a message and exit code 1.
  try {
    cv::CommandLineParser parser(argc, argv, kCommandLineKeys);

    // Context-path test mode: print the written form of one path; no log,
    // no workspace.
    const std::string pathText = parser.get<std::string>("ctxp_test");
    if (pathText != "--") {
      const auto tokens = vud::data::ContextPathSerializer::tokenize(pathText);
      const vud::data::ContextPath path =
          vud::data::ContextPathSerializer::buildPath(tokens.begin(), tokens.end(), false, 0);
      std::cout << path.stringify() << std::endl;
      finish(0);
      return;
    }

    serviceMode = parser.get<std::string>("is_service") == "yes";
  } catch (const std::exception& e) {
    std::cerr << "*QLantrix* " << e.what() << std::endl;
    finish(1);
    return;
  }

  // The workspace, the log, the task queue and the handlers come here as
  // they are built; until then the agent starts and ends at once.
  finish(0);
}
