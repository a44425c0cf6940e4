// The agent started in-process on a road's workspace, exactly as the
// program starts it; apart from the other road helpers, since it links the
// whole agent and the engine.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue_test_workers.h"

class QLantrix;

namespace agent_road_rig {

// The agent on its own thread, as main() runs it.
class InProcessAgent {
 public:
  // `program` is the path the agent takes for its own (argv[0]): its
  // folder's lib/ is where the engine loads ONNX Runtime from.
  explicit InProcessAgent(const std::string& workspace, const std::string& program = "lantrix");
  // Stops the agent when stop() was not called.
  ~InProcessAgent();
  InProcessAgent(const InProcessAgent&) = delete;
  InProcessAgent& operator=(const InProcessAgent&) = delete;

  // The task queue once start-up has made it (it logs its home directory
  // after that); null when that line does not come.
  std::shared_ptr<Queue> queue() const;

  // The orderly shutdown SIGINT starts; returns the exit code.
  int stop();

 private:
  // Made before the agent starts, so that no line is missed.
  queue_testing::LogCapture capture;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::unique_ptr<QLantrix> lantrix;
  std::thread runner;
};

}  // namespace agent_road_rig
