// The key blocks of the recognition methods' reference part set, from the
// set's keys/ folder (`engine_models_dir`/recognizer/keys), for the benches
// that make recognisers of the test engine root. Blocks whose key file is
// missing are left out.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "recognizer/method_part_hashes.h"
#include "vud/modules/model_keys.h"

namespace engine_bench {

inline void setRecognizerKeyBlocks(const std::string& engine_models_dir) {
  for (const auto& check : deze::facerec::cnnrimpl::kPartChecks) {
    if (check.key_index < 0) continue;
    const std::string name = "recognizer_part[" + std::to_string(check.key_index) + "]";
    std::ifstream in(engine_models_dir + "/recognizer/keys/" + name + ".key", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != vud::modules::model_keys::kBlockSize) continue;
    vud::modules::model_keys::Block block;
    std::copy(bytes.begin(), bytes.end(), block.begin());
    vud::modules::model_keys::setBlock(name, block);
  }
}

}  // namespace engine_bench
