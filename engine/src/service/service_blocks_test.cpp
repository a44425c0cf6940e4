// Processing blocks made by the service and through its C entry, on the
// test engine root.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "blocks/processing_block.h"
#include "deze/dll_handle.h"
#include "engine_root_test.h"
#include "service/rorurud_areravo.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::service_blocks_test {
namespace {

using vud::data::context::v2::Context;

// A service over the test root whose library path names the root's lib/
// folder (links to the tests' runtime).
class ServiceBlocks : public engine_testing::EngineRootTest {
 protected:
  // The base fixture runs first because root_ comes from it. A fatal failure there returns from
  // SetUp at once, so no service is built on an unset root.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    service_ = std::make_unique<RorurudAreravo>((root_ + "/conf/facerec").c_str(),
                                                (root_ + "/lib/libvardorec.so").c_str());
  }

  // Builds a fresh Context on each call, so a test can spoil one key of its own copy while another
  // copy stays valid.
  static Context uld() {
    Context config;
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = std::string("uld");
    return config;
  }

  // The astronaut's face found by `block`, and nothing on the cat.
  static void findsTheFace(vud::modules::ProcessingBlock& block) {
    // imread returns an empty Mat for a file it can't read instead of throwing, hence the two
    // empty() checks before the block runs.
    const cv::Mat astronaut = cv::imread(vud::testing::uldModelPath("astronaut.png"));
    const cv::Mat cat = cv::imread(vud::testing::uldModelPath("chelsea.png"));
    ASSERT_FALSE(astronaut.empty());
    ASSERT_FALSE(cat.empty());
    Context data = vud::testing::pictureData(astronaut);
    // The block writes its result into the Context it is given, so "objects" is read back from
    // `data` itself.
    block(data);
    ASSERT_EQ(data.at("objects").size(), 1u);
    const Context& box = data.at("objects")[0L].at("bbox");
    const double expected[] = {179, 63, 269, 173};
    // Box values are fractions of the picture's side. Times 512 they are compared in pixels: 0.35
    // becomes 179.2, within 4 of the expected 179.
    for (long k = 0; k < 4; ++k) EXPECT_NEAR(box[k].get<double>() * 512, expected[k], 4.0) << k;
    Context none = vud::testing::pictureData(cat);
    block(none);
    EXPECT_EQ(none.at("objects").size(), 0u);
  }

  std::unique_ptr<RorurudAreravo> service_;
};

TEST_F(ServiceBlocks, TheServiceBuildsUnderItsEngineRoot) {
  std::unique_ptr<kel::ProcessingBlock> block(service_->createProcessingBlock(uld()));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->unitType(), "FACE_DETECTOR");
  findsTheFace(*block);

  // Failures reach the caller unconverted.
  Context wrong = uld();
  // Same letters in lower case: unit type names are matched with case.
  wrong["unit_type"] = std::string("face_detector");
  try {
    service_->createProcessingBlock(wrong);
    ADD_FAILURE() << "made a block";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xdb764015u);
  }
}

TEST_F(ServiceBlocks, TheCEntry) {
  auto table = light_shared_ptr<deze::import::DllHandle>::make();
  deze::import::fillEntryTable(*table);
  auto* const entry = table->RorurudAreravo_ProcessingBlock_createProcessingBlock;
  ASSERT_NE(entry, nullptr);
  void* service = service_.get();
  const Context config = uld();

  try {
    // With a null out-parameter there is nowhere to put an error object, so the exception itself
    // leaves the entry.
    entry(service, &config, nullptr);
    ADD_FAILURE() << "a null out-parameter was accepted";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xf5c088dbu);
    EXPECT_STREQ(e.what(), "Assertion 'out_api_exception' failed, error code: 0xf5c088db.");
  }

  Context wrong = uld();
  wrong["unit_type"] = std::string("face_detector");
  void* error = reinterpret_cast<void*>(&wrong);  // cleared by the entry
  EXPECT_EQ(entry(service, &wrong, &error), nullptr);
  ASSERT_NE(error, nullptr);
  // The void pointer holds an apiObject address, so it goes back to apiObject first and is then
  // cast down. A direct cast to apiException would skip any base offset.
  auto* exception = static_cast<apiException*>(static_cast<apiObject*>(error));
  EXPECT_EQ(exception->code, 0xdb764015u);
  const std::string ending = " wrap code: 0x836504a0. sdk version: 3.22.2.";
  const std::string text = exception->message;
  // Checked before the subtraction below, which would wrap round for a text shorter than the
  // ending.
  ASSERT_GE(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  // rfind from position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(text.rfind("Assertion 'type_to_unit_type.count(unit_type)' failed (Unknown unit type "
                       "face_detector for deze::ProcessingBlock ), error code: 0xdb764015.",
                       0),
            0u)
      << text;
  apiObject_destructor(exception);

  // Non-null again, so the null check after a successful call proves that the entry cleared it.
  error = reinterpret_cast<void*>(&wrong);
  void* made = entry(service, &config, &error);
  EXPECT_EQ(error, nullptr);
  ASSERT_NE(made, nullptr);
  // The caller holds the block as the processing library's interface.
  auto* block = static_cast<vud::modules::ProcessingBlock*>(made);
  findsTheFace(*block);
  // The caller owns the block and deletes it through the interface pointer.
  delete block;
}

}  // namespace
}  // namespace deze::facerec::service_blocks_test
