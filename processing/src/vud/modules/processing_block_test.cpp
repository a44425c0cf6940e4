/*
 * Drives the interface with a minimal block that doubles a number, checking that the result lands
 * in the caller's own tree and that the default description has its five entries.
 */
#include "vud/modules/processing_block.h"

#include <gtest/gtest.h>

namespace processing_block_test {

using vud::data::context::v2::Context;

// Does not override getBlockInfo, so the second test sees the base's answer.
class Doubler : public vud::modules::ProcessingBlock {
 public:
  void operator()(Context& data) override { data["value"] = data["value"].get<int>() * 2; }
};

TEST(ProcessingBlock, RunsInPlaceThroughTheInterface) {
  std::shared_ptr<vud::modules::ProcessingBlock> block = std::make_shared<Doubler>();
  Context data{{"value", 21}};
  (*block)(data);
  EXPECT_EQ(data["value"].get<int>(), 42);
}

TEST(ProcessingBlock, BaseInfoHasAFreshIdAndPlaceholders) {
  Doubler block;
  Context first = block.getBlockInfo();
  Context second = block.getBlockInfo();
  EXPECT_EQ(first.size(), 5u);
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_NE(first["id"].get<std::string>(), second["id"].get<std::string>());
  for (const char* key : {"modification", "type", "version", "config"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(first[key], second[key]);
  }
  EXPECT_EQ(first["modification"].get<std::string>(), "_modification");
  EXPECT_EQ(first["type"].get<std::string>(), "_type");
  EXPECT_EQ(first["version"].get<std::string>(), "_version");
  EXPECT_EQ(first["config"].get<std::string>(), "_config");
}

}  // namespace processing_block_test
