/*
 * Carries a block across a C interface as an opaque handle: a run parses the JSON text into a
 * tree, lets the block change it in place and returns the tree as text.
 */
#include "vud/modules/processing_block_capi.h"

#include <cstring>
#include <memory>
#include <string>

#include "vud/data/json_serializer.h"
#include "vud/modules/processing_block.h"

using vud::data::context::v2::Context;

namespace {

std::unique_ptr<Context> parsed(const char* json) {
  return std::unique_ptr<Context>(
      static_cast<Context*>(_vud_ProcessingBlock_deserializeConfig(json)));
}

}  // namespace

void* _vud_ProcessingBlock_wrap(vud::modules::ProcessingBlock* block) {
  return new VUDProcessingBlockHandle{block};
}

void* _vud_ProcessingBlock_deserializeConfig(const char* json) {
  if (json == nullptr) return new Context();
  return new Context(vud::data::JSONSerializer::deserialize(std::string(json)));
}

char* VUDProcessingBlock_processSparse(void* handle, const char* json) {
  // Owned by a unique_ptr, so the tree is freed even when the block throws.
  const auto data = parsed(json);
  (*static_cast<VUDProcessingBlockHandle*>(handle)->block)(*data);
  const std::string text = vud::data::JSONSerializer::serialize(*data, -1, ' ', false);
  // One more char for the terminating zero; new[] pairs with the delete[] in vudFreeStr.
  auto* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void VUDProcessingBlock_destroy(void* handle) {
  if (handle == nullptr) return;
  auto* cell = static_cast<VUDProcessingBlockHandle*>(handle);
  delete cell->block;
  delete cell;
}

void vudFreeStr(char* text) { delete[] text; }
