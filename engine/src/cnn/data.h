// Tensors of the engine's network runtime: sizes, 32-byte aligned float
// buffers, the tensor value and the per-owner pool of reusable buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vud::cnn {

// channels × rows × cols; channels are innermost in storage.
struct Size {
  uint64_t channels = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;

  uint64_t total() const { return channels * rows * cols; }
  bool operator==(const Size& other) const {
    return channels == other.channels && rows == other.rows && cols == other.cols;
  }
  bool operator!=(const Size& other) const { return !(*this == other); }
};

// Refuses a computed tensor size beyond the runtime's bound of 2147483647
// elements (or one that would wrap 64 bits) before anything is allocated.
void checkElementCount(uint64_t channels, uint64_t rows, uint64_t cols);

// A float buffer whose usable start lies on a 32-byte boundary. Not copyable;
// shared through std::shared_ptr.
class AlignedFloats {
 public:
  static constexpr size_t align = 32;

  explicit AlignedFloats(size_t n);
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;

  size_t capacity() const { return _capacity; }
  float* ptr() const { return _aligned; }

 private:
  size_t _capacity;
  std::unique_ptr<unsigned char[]> _block;
  float* _aligned;
};

// Filled by the TensorFlow Lite adapter with the interpreters of one
// allocator's owner.
class ITFLiteInterpretersCache {
 public:
  virtual ~ITFLiteInterpretersCache() = default;
};

// The pool of one network owner (a recogniser, fitter or detector instance):
// buffers a Data holds are busy, the others free for the next resize. Not
// synchronised; outlives every Data it fed.
class FloatsAllocator {
 public:
  std::shared_ptr<AlignedFloats> take(size_t n);

  std::shared_ptr<ITFLiteInterpretersCache>& tflite_cache() { return _tflite_cache; }
  const std::vector<std::shared_ptr<AlignedFloats>>& pool() const { return _pool; }
  std::vector<std::shared_ptr<AlignedFloats>>& pool() { return _pool; }

 private:
  std::shared_ptr<ITFLiteInterpretersCache> _tflite_cache;
  std::vector<std::shared_ptr<AlignedFloats>> _pool;
};

// A channels-innermost float tensor: element (c, y, x) at
// (y × cols + x) × channels + c. Copies share the buffer.
class Data {
 public:
  Data() = default;

  // A buffer of at least size.total() floats, from the allocator's pool when
  // one is given; contents are neither kept nor cleared. Zero counts throw
  // rassert::Error.
  void resize(Size size, FloatsAllocator* allocator);
  // Gives up the buffer (a pool buffer becomes free) and the size.
  void release();

  const Size& size() const { return _size; }
  float* ptr() const { return _buffer ? _buffer->ptr() : nullptr; }
  const std::shared_ptr<AlignedFloats>& buffer() const { return _buffer; }

  // Size only, keeping the buffer; for the empty result of an empty input.
  void set_size(Size size) { _size = size; }
  void swap(Data& other) noexcept {
    std::swap(_size, other._size);
    _buffer.swap(other._buffer);
  }

 private:
  Size _size;
  std::shared_ptr<AlignedFloats> _buffer;
};

}  // namespace vud::cnn
