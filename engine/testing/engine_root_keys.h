// The test engine root's model key table (keys.json: the blocks of the
// engine detectors', landmark fitters' and liveness networks' test models),
// loaded for the holder's life. For tests, benchmarks and test programs.
#pragma once

#include <string>

#include "vud/modules/model_keys.h"

namespace engine_testing {

class EngineRootKeys {
 public:
  explicit EngineRootKeys(const std::string& root) {
    vud::modules::model_keys::loadFile(root + "/keys.json");
  }
  ~EngineRootKeys() { vud::modules::model_keys::clear(); }
  EngineRootKeys(const EngineRootKeys&) = delete;
  EngineRootKeys& operator=(const EngineRootKeys&) = delete;
};

}  // namespace engine_testing
