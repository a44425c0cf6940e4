// The key blocks that the liveness models' files are read with, by key name:
// "ir_liveness_model" and "liveness_2d_v2", the blocks of those names in the
// model-key table (vud/modules/model_keys.h).
#pragma once

#include <string>

namespace vud {

class IRLivenessModel {
 public:
  // Resets length and key, then sets them to the table's 128-byte block of
  // the name; both stay unset when the table lacks the block, so the file
  // is read plain. Any other name fails with 0x6cd229d5. The address stays
  // valid until the table is loaded again.
  static void getEncriptionKey(const std::string& name, unsigned long& length,
                               const unsigned char*& key);
};

}  // namespace vud
