#include "cnn/data.h"

#include <cstdint>

#include "vud/utils/rassert.h"

namespace vud::cnn {

AlignedFloats::AlignedFloats(size_t n)
    : _capacity(n), _block(new unsigned char[n * sizeof(float) + align - 1]) {
  const auto start = reinterpret_cast<uintptr_t>(_block.get());
  const uintptr_t aligned_ptr = (start + align - 1) & ~uintptr_t{align - 1};
  _aligned = reinterpret_cast<float*>(aligned_ptr);
  RASSERT(size_t(aligned_ptr) % align == 0, 0x00000000);
}

void checkElementCount(uint64_t channels, uint64_t rows, uint64_t cols) {
  constexpr uint64_t kBound = 2147483647u;
  const bool fits = channels <= kBound && rows <= kBound && cols <= kBound &&
                    (channels == 0 || rows * cols <= kBound / channels);
  if (!fits) utils::rassert::failPlain("size.total() <= 2147483647", 0x00000000);
}

std::shared_ptr<AlignedFloats> FloatsAllocator::take(size_t n) {
  // The smallest free buffer that holds n; else grow the largest free one
  // in its slot; else a new slot.
  std::shared_ptr<AlignedFloats>* fitting = nullptr;
  std::shared_ptr<AlignedFloats>* largest_short = nullptr;
  for (auto& slot : _pool) {
    if (slot.use_count() != 1) continue;
    const size_t capacity = slot->capacity();
    if (capacity >= n) {
      if (fitting == nullptr || capacity < (*fitting)->capacity()) fitting = &slot;
    } else if (largest_short == nullptr || capacity > (*largest_short)->capacity()) {
      largest_short = &slot;
    }
  }
  if (fitting != nullptr) return *fitting;
  if (largest_short != nullptr) {
    largest_short->reset();
    *largest_short = std::make_shared<AlignedFloats>(n);
    return *largest_short;
  }
  _pool.push_back(std::make_shared<AlignedFloats>(n));
  return _pool.back();
}

void Data::resize(Size size, FloatsAllocator* allocator) {
  RASSERT(size.channels > 0, 0x00000000);
  RASSERT(size.rows > 0, 0x00000000);
  RASSERT(size.cols > 0, 0x00000000);
  const size_t n = size.total();
  if (allocator == nullptr) {
    if (!_buffer || _buffer->capacity() < n) _buffer = std::make_shared<AlignedFloats>(n);
  } else if (!_buffer || _buffer->capacity() != n) {
    _buffer.reset();
    _buffer = allocator->take(n);
  }
  _size = size;
}

void Data::release() {
  _buffer.reset();
  _size = Size{};
}

}  // namespace vud::cnn
