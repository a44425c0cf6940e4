// The processing library's own small C interface for processing blocks,
// exported by the program: a block is wrapped in a handle, run on JSON text
// and destroyed. Failures reach the caller as C++ exceptions (nothing here
// has an error out-parameter).
#pragma once

namespace vud::modules {
class ProcessingBlock;
}

// A handle: a separately allocated cell that holds one block pointer.
struct VUDProcessingBlockHandle {
  vud::modules::ProcessingBlock* block;
};

extern "C" {

// A new handle over `block` (which it will own).
__attribute__((visibility("default"))) void* _vud_ProcessingBlock_wrap(
    vud::modules::ProcessingBlock* block);
// Parses `json` into a new Context; null gives an empty one.
__attribute__((visibility("default"))) void* _vud_ProcessingBlock_deserializeConfig(
    const char* json);
// Runs the block on the parsed text (null: an empty Context) and returns the
// result as compact JSON text, freed with vudFreeStr.
__attribute__((visibility("default"))) char* VUDProcessingBlock_processSparse(void* handle,
                                                                              const char* json);
// Deletes the block once and frees the handle; null is nothing to do.
__attribute__((visibility("default"))) void VUDProcessingBlock_destroy(void* handle);
// Frees a text of VUDProcessingBlock_processSparse; null is ignored.
__attribute__((visibility("default"))) void vudFreeStr(char* text);

}  // extern "C"
