// Tests over the landmark fitter's model files: the generated FDA network and
// the real face mesh and iris networks under the test engine root's share/fitters/, and the
// refusal fixtures and probe networks beside them in the build tree
// (engine/testing/make_fitter_models.py). The fixture adds the fitters' test
// key blocks to the model key table (setBlock, not a table load) and clears
// the table afterwards, runs ONNX Runtime from the engine root's lib/, and
// leaves the cache keep switch off.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cnn/adapter_onnx.h"
#include "cnn/cache_keep_mechanics.h"
#include "engine_root_test.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// The raw little-endian floats of a fixture file.
inline std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  float value;
  while (in.read(reinterpret_cast<char*>(&value), sizeof value)) out.push_back(value);
  return out;
}

class FitterModelsTest : public EngineRootTest {
 protected:
  static constexpr const char* kBlocks[] = {"landmark_fitter[0]", "landmark_fitter[1]",
                                            "landmark_fitter[2]"};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    fixtures_ = vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/fitters/";
    for (const char* block : kBlocks) addBlock(block, fixture(std::string(block) + ".key"));
    vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
    vud::utils::CacheKeepMechanics::disableCacheKeep();
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    vud::utils::CacheKeepMechanics::disableCacheKeep();
    EngineRootTest::TearDown();
  }

  // The model files of the engine root.
  std::string fda() const { return root_ + "/share/fitters/fda.model"; }
  std::string mesh() const { return root_ + "/share/fitters/mesh.model"; }
  std::string iris() const { return root_ + "/share/fitters/iris.model"; }
  // Absent when scripts/setup.sh has not fetched the face attribute package.
  bool haveMesh() const { return std::ifstream(mesh()).good(); }
  std::string fixture(const std::string& name) const { return fixtures_ + name; }

  // Loads another key table (the detector's) in place of the table, and
  // the fitters' blocks again beside it.
  void useKeyTable(const std::string& keysFile) {
    vud::modules::model_keys::loadFile(keysFile);
    for (const char* block : kBlocks) addBlock(block, fixture(std::string(block) + ".key"));
  }

  // Adds (or replaces) one block with the 128 bytes of a file.
  static void addBlock(const std::string& name, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), vud::modules::model_keys::kBlockSize) << file;
    vud::modules::model_keys::Block block;
    std::copy(bytes.begin(), bytes.end(), block.begin());
    vud::modules::model_keys::setBlock(name, block);
  }

  std::string fixtures_;
};

}  // namespace engine_testing
