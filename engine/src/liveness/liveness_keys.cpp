/*
 * Resets the outputs, rejects key names other than the two served, then hands out the table's own
 * block by pointer, without copying it.
 */
#include "liveness/liveness_keys.h"

#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud {

void IRLivenessModel::getEncriptionKey(const std::string& name, unsigned long& length,
                                       const unsigned char*& key) {
  length = 0;
  key = nullptr;
  RASSERT_NOEXPR(name == "ir_liveness_model" || name == "liveness_2d_v2", 0x6cd229d5);
  if (const unsigned char* block = modules::model_keys::findBlock(name)) {
    length = modules::model_keys::kBlockSize;
    key = block;
  }
}

}  // namespace vud
