#include "vud/inference/inference_session.h"

#include <cstdlib>
#include <new>

namespace vud::inference {

InferenceSession::~InferenceSession() = default;

std::uint64_t elementCount(const Shape& shape) {
  std::uint64_t count = 1;
  for (auto d : shape) count *= static_cast<std::uint64_t>(d);
  return count;
}

std::shared_ptr<unsigned char> allocateOutputBuffer(std::uint64_t bytes) {
  // malloc(0) may answer null; a model without output bytes still gets a block.
  auto* block = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block == nullptr) throw std::bad_alloc();
  return std::shared_ptr<unsigned char>(block, [](unsigned char* p) { std::free(p); });
}

}  // namespace vud::inference
