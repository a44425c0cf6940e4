// The exported context and processing-block entries through the filled
// entry table: a caller that holds nothing but handles finds a face with the
// service's block, and the service's block refuses a second run at once.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "blocks/processing_block.h"
#include "deze/dll_handle.h"
#include "deze/light_shared_ptr.h"
#include "engine_root_test.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/gate.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::context_entries_test {
namespace {

using deze::import::DllHandle;
using vud::data::context::v2::Context;

light_shared_ptr<DllHandle> filledTable() {
  auto table = light_shared_ptr<DllHandle>::make();
  deze::import::fillEntryTable(*table);
  return table;
}

// An error handle of the table as "0x........ message", released; "" for
// none.
std::string messageOf(DllHandle& t, void*& e) {
  if (e == nullptr) return "";
  const std::string text = vud::utils::rassert::codeText(t.VUDException_getErrorCode(e)) + " " +
                           t.VUDException_getMessage(e);
  t.VUDException_deleteException(e);
  e = nullptr;
  return text;
}

// A caller of the table only: the service, the block and every tree are
// handles.
class HandlesOnly : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    t_ = filledTable();
    void* e = nullptr;
    service_ = t_->RorurudAreravo_constructor2((root_ + "/conf/facerec").c_str(), "",
                                               (root_ + "/lib/libvardorec.so").c_str(), &e);
    ASSERT_EQ(e, nullptr);
  }
  void TearDown() override {
    t_->apiObject_destructor(service_);
    EngineRootTest::TearDown();
  }

  // The ULD face detector block, made from a tree built through the table.
  void* uldBlock() {
    void* config = t_->VUDContext_create(&eh_);
    t_->VUDContext_putStr(t_->VUDContext_getOrInsertByKey(config, "unit_type", &eh_),
                          "FACE_DETECTOR", &eh_);
    t_->VUDContext_putStr(t_->VUDContext_getOrInsertByKey(config, "modification", &eh_), "uld",
                          &eh_);
    EXPECT_EQ(messageOf(*t_, eh_), "");
    void* e = nullptr;
    void* block = t_->RorurudAreravo_ProcessingBlock_createProcessingBlock(service_, config, &e);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? t_->apiException_what(e) : "");
    if (e != nullptr) t_->apiObject_destructor(e);
    t_->VUDContext_destroy(config, &eh_);
    return block;
  }

  // The "bbox" of each of "objects", read through the table.
  std::vector<Context> faces(void* image) {
    std::vector<Context> out;
    void* objects = t_->VUDContext_getByKey(image, "objects", &eh_);
    const uint64_t count = t_->VUDContext_getLength(objects, &eh_);
    for (uint64_t i = 0; i < count; ++i) {
      void* box = t_->VUDContext_getByKey(
          t_->VUDContext_getByIndex(objects, static_cast<int32_t>(i), &eh_), "bbox", &eh_);
      Context corners;
      for (int32_t k = 0; k < 4; ++k)
        corners.push_back(t_->VUDContext_getDouble(t_->VUDContext_getByIndex(box, k, &eh_), &eh_));
      out.push_back(corners);
    }
    EXPECT_EQ(messageOf(*t_, eh_), "");
    return out;
  }

  void* picture(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    void* image = t_->VUDContext_createFromEncodedImage(bytes.data(),
                                                        static_cast<int32_t>(bytes.size()), &eh_);
    EXPECT_EQ(messageOf(*t_, eh_), "");
    return image;
  }

  light_shared_ptr<DllHandle> t_;
  void* service_ = nullptr;
  void* eh_ = nullptr;
};

TEST_F(HandlesOnly, TheServicesFaceDetectorFindsTheFace) {
  void* block = uldBlock();
  ASSERT_NE(block, nullptr);

  const std::string astronaut_file = vud::testing::uldModelPath("astronaut.png");
  void* astronaut = picture(astronaut_file);
  t_->VUDProcessingBlock_processContext(block, astronaut, &eh_);
  ASSERT_EQ(messageOf(*t_, eh_), "");
  const std::vector<Context> found = faces(astronaut);
  const cv::Mat photo = cv::imread(astronaut_file);
  const std::vector<cv::Rect> reference = vud::testing::cascadeFaces(photo);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(reference.size(), 1u);
  EXPECT_TRUE(vud::testing::sameFace(found[0], photo, reference[0]));
  t_->VUDContext_destroy(astronaut, &eh_);

  void* cat = picture(vud::testing::uldModelPath("chelsea.png"));
  t_->VUDProcessingBlock_processContext(block, cat, &eh_);
  EXPECT_EQ(messageOf(*t_, eh_), "");
  EXPECT_TRUE(t_->VUDContext_isArray(t_->VUDContext_getByKey(cat, "objects", &eh_), &eh_));
  EXPECT_EQ(faces(cat).size(), 0u);
  t_->VUDContext_destroy(cat, &eh_);

  t_->VUDProcessingBlock_destroyBlock(block, &eh_);
  EXPECT_EQ(messageOf(*t_, eh_), "");
}

// Holds its caller at a gate until the test opens it, then marks the tree.
class HeldModule : public vud::modules::ProcessingBlock {
 public:
  explicit HeldModule(vud::testing::Gate& gate) : gate_(gate) {}
  void operator()(Context& data) override {
    gate_.pass();
    data["done"] = true;
  }

 private:
  vud::testing::Gate& gate_;
};

TEST(ServiceBlockThroughTheTable, ASecondRunWhileTheFirstIsHeldIsRefused) {
  const auto t = filledTable();
  vud::testing::Gate gate;
  void* block = static_cast<vud::modules::ProcessingBlock*>(
      new kel::ProcessingBlock("FACE_DETECTOR", std::make_unique<HeldModule>(gate)));
  void* e = nullptr;
  void* first = t->VUDContext_create(&e);
  void* second = t->VUDContext_create(&e);
  void* first_error = nullptr;
  std::thread runner([&] { t->VUDProcessingBlock_processContext(block, first, &first_error); });
  gate.waitForWaiting(1);

  t->VUDProcessingBlock_processContext(block, second, &e);
  gate.open();
  runner.join();
  EXPECT_EQ(messageOf(*t, e),
            "0x9398017a Assertion 'success' failed (ProcessingBlock FACE_DETECTOR can't be run in "
            "two threads by the same object in the same time. ), error code: 0xff837ac1. wrap "
            "code: 0x9398017a. sdk version: 3.22.2.");
  EXPECT_EQ(messageOf(*t, first_error), "");
  EXPECT_TRUE(t->VUDContext_getBool(t->VUDContext_getByKey(first, "done", &e), &e));
  EXPECT_TRUE(t->VUDContext_isNone(second, &e));
  t->VUDContext_destroy(first, &e);
  t->VUDContext_destroy(second, &e);
  t->VUDProcessingBlock_destroyBlock(block, &e);
  EXPECT_EQ(messageOf(*t, e), "");
}

}  // namespace
}  // namespace deze::facerec::context_entries_test
