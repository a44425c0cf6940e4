// The processing-block entries: running a block on a context handle,
// destroying it, and a wrapped block's recorded error.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "api/api_object.h"
#include "capi/qrix_processing_block.h"
#include "context_handles_test.h"
#include "vud/modules/processing_block.h"
#include "vud/modules/processing_block_capi.h"

namespace vud::capi {
namespace {

using engine_testing::Handles;

// Fails with "boom" on a tree that has "fail", otherwise marks it; counts
// its destructions.
class Marker : public modules::ProcessingBlock {
 public:
  explicit Marker(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Marker() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void operator()(Context& data) override {
    if (data.findMember("fail") != nullptr) throw std::runtime_error("boom");
    data["ran"] = true;
  }

 private:
  int* destroyed_;
};

// A block of the engine's recording base: with a text it records an error
// when built, and each call records a new one.
class Recording : public QRIXProcessingBlock {
 public:
  explicit Recording(const char* error) {
    if (error != nullptr) recordException(new deze::facerec::apiException(7, error));
  }
  void operator()(Context&) override {
    recordException(new deze::facerec::apiException(8, "from the call"));
  }
};

class BlockEntries : public Handles {};

TEST_F(BlockEntries, AFailingBlockGivesTheEntrysCodeAndRunsAgain) {
  Marker block;
  HContext failing = holding(Context{{"fail", true}});
  VUDProcessingBlock_processContext(&block, failing, &eh);
  EXPECT_EQ(error(), "0x9398017a boom");
  ASSERT_EQ(eh, nullptr);
  VUDProcessingBlock_processContext(&block, failing, &eh);
  ASSERT_NE(eh, nullptr);
  EXPECT_STREQ(VUDException_getMessage(eh), "boom wrap code: 0x9398017a. sdk version: 3.22.2.");
  EXPECT_EQ(error(), "0x9398017a boom");

  HContext data = none();
  VUDProcessingBlock_processContext(&block, data, &eh);
  EXPECT_EQ(error(), "");
  EXPECT_TRUE(VUDContext_getBool(VUDContext_getByKey(data, "ran", &eh), &eh));

  try {
    VUDProcessingBlock_processContext(&block, failing, nullptr);
    ADD_FAILURE() << "nothing raised";
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xf5c088dbu);
  }
}

TEST_F(BlockEntries, NullBlocksAndContextsAreRefused) {
  Marker block;
  VUDProcessingBlock_processContext(nullptr, none(), &eh);
  EXPECT_EQ(error(), "0x9398017a null processing block");
  VUDProcessingBlock_processContext(&block, nullptr, &eh);
  EXPECT_EQ(error(), "0x9398017a null context handle");
}

TEST_F(BlockEntries, DestroyingABlock) {
  VUDException* stale = newErrorHandle(1, "stale");
  eh = stale;
  VUDProcessingBlock_destroyBlock(nullptr, &eh);
  EXPECT_EQ(eh, nullptr) << "a null block only clears *eh";
  VUDException_deleteException(stale);

  int destroyed = 0;
  auto* block = new Marker(&destroyed);
  try {
    VUDProcessingBlock_destroyBlock(block, nullptr);
    ADD_FAILURE() << "nothing raised";
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xf5c088dbu);
  }
  EXPECT_EQ(destroyed, 0);
  VUDProcessingBlock_destroyBlock(block, &eh);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(error(), "");
}

TEST(BlockErrors, AWrappedBlocksRecordedError) {
  auto* failed = new Recording("not built");
  struct Case {
    const char* why;
    modules::ProcessingBlock* block;
    deze::facerec::apiException* recorded;
  };
  const Case cases[] = {
      {"built without error", new Recording(nullptr), nullptr},
      {"built with an error, which the block frees", failed, failed->exception()},
      {"a block that records nothing", new Marker(), nullptr},
  };
  ASSERT_NE(failed->exception(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    void* handle = _vud_ProcessingBlock_wrap(c.block);
    void* error = VUDProcessingBlock_getException(handle);
    // The error object itself, as the API objects' entries take it.
    EXPECT_EQ(error, static_cast<deze::facerec::apiObject*>(c.recorded));
    if (error != nullptr) {
      EXPECT_STREQ(deze::facerec::apiException_what(c.recorded), "not built");
    }
    // LeakSanitizer: the recorded error goes with the block.
    VUDProcessingBlock_destroy(handle);
  }
  EXPECT_EQ(VUDProcessingBlock_getException(nullptr), nullptr);
}

TEST(BlockErrors, ANewRecordFreesTheOldOne) {
  Recording block("not built");
  Context data;
  block(data);
  ASSERT_NE(block.exception(), nullptr);
  EXPECT_EQ(block.exception()->message, "from the call");
  block(data);  // LeakSanitizer: the first call's error is freed
  EXPECT_EQ(block.exception()->code, 8u);
}

}  // namespace
}  // namespace vud::capi
