// Tests over the recognition methods' reference part set of the test engine
// root (engine/testing/make_recognizer_parts.py). The fixture adds the set's
// key blocks to the model key table and gives each test an engine root of
// its own: links to the test engine root's share/, conf/ and lib/ and to the
// zoo of wrong-shaped networks. The model cache keeps its entries and
// refuses a cached path asked with another key address, and the key
// table's blocks are set afresh for each test, so no two tests may meet on
// one model path.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fitter_models_test.h"
#include "recognizer/method_part_hashes.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

class RecognizerPartsTest : public FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    const std::string parts_dir =
        vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/recognizer";
    for (const deze::facerec::cnnrimpl::PartCheck& check : deze::facerec::cnnrimpl::kPartChecks) {
      if (check.key_index < 0) continue;
      const std::string block = "recognizer_part[" + std::to_string(check.key_index) + "]";
      ASSERT_NO_FATAL_FAILURE(addBlock(block, parts_dir + "/keys/" + block + ".key"));
    }
    static int test_number = 0;
    link_ =
        std::filesystem::temp_directory_path() /
        ("recognizer_parts_root_" + std::to_string(getpid()) + "_" + std::to_string(++test_number));
    std::filesystem::create_directories(link_);
    for (const char* folder : {"share", "conf", "lib"})
      std::filesystem::create_symlink(root_ + "/" + folder, link_ / folder);
    std::filesystem::create_symlink(parts_dir + "/zoo", link_ / "zoo");
    sdk_ = link_.string() + "/";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(link_, ignored);
    FitterModelsTest::TearDown();
  }

  std::filesystem::path link_;
  std::string sdk_;  // the test's engine root, with its separator
};

}  // namespace engine_testing
