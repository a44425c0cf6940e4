// The landmark fitters' model files of the build tree, for the benches that
// load them: the files' bytes, and the fitters' test key blocks put into the
// model key table with ONNX Runtime's test folder set, once. The including
// bench defines VUD_BENCH_FITTER_MODELS and VUD_BENCH_ORT_LINKS.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "cnn/adapter_onnx.h"
#include "vud/modules/model_keys.h"

namespace fitter_models {

inline const std::string kModels = VUD_BENCH_FITTER_MODELS;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds the fitters' blocks to the model key table (after a table load,
// which replaces the table).
inline void addKeyBlocks() {
  for (const std::string block :
       {"landmark_fitter[0]", "landmark_fitter[1]", "landmark_fitter[2]"}) {
    const std::string bytes = readFile(kModels + "/" + block + ".key");
    vud::modules::model_keys::Block key{};
    if (bytes.size() != key.size()) throw std::runtime_error("bad key file of " + block);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    vud::modules::model_keys::setBlock(block, key);
  }
}

inline void prepare() {
  static const bool done = [] {
    addKeyBlocks();
    vud::cnn::AdapterONNX::setONNXDllPath(std::string(VUD_BENCH_ORT_LINKS) + "/libonnxruntime.so");
    return true;
  }();
  (void)done;
}

}  // namespace fitter_models
