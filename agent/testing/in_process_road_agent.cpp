/*
 * Runs the agent on a thread of this process and stops it through its own signal handler, then
 * joins the thread.
 */
#include "in_process_road_agent.h"

#include <csignal>

#include "shell/QLantrix.h"

namespace agent_road_rig {

InProcessAgent::InProcessAgent(const std::string& workspace, const std::string& program)
    : args{program, "-working_dir=" + workspace, "-is_service=yes"} {
  // The pointers lead into the strings of args, which must not change or move while the agent may
  // read argv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  lantrix = std::make_unique<QLantrix>(static_cast<int>(args.size()), argv.data());
  QLantrix::_exitCode = -1;
  runner = std::thread([this] { lantrix->run(); });
}

InProcessAgent::~InProcessAgent() {
  if (runner.joinable()) {
    QLantrix::onStopSignal(SIGINT);
    runner.join();
  }
}

std::shared_ptr<Queue> InProcessAgent::queue() const {
  if (!capture.waitFor("*QLantrix* home directory: ")) return nullptr;
  return weakTaskQueue().lock();
}

int InProcessAgent::stop() {
  QLantrix::onStopSignal(SIGINT);
  runner.join();
  return QLantrix::_exitCode;
}

}  // namespace agent_road_rig
