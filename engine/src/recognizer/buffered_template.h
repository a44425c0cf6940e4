// The template object of one recognition method: a small handle on a slot of
// the recogniser's template storage (a counted chunk handle and the slot
// number), tagged with the method's END_LABEL. Several objects may designate
// one slot (a clone, a template taken out of an index); the slot's values
// never change once its taker has written them. Owned by whoever it was
// handed to; copies and destruction may happen on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/template.h"
#include "deze/stl_wraps.h"
#include "recognizer/template_storage.h"

namespace deze::facerec {

template <typename T, int FEATURE_SIZE_, int FEATURE_SCALE_, int SMALL_FEATURE_SIZE_,
          int SMALL_FEATURE_SCALE_, uint32_t BEGIN_LABEL_, uint32_t END_LABEL_, const char* NAME>
class BufferedTemplate : public Template {
 public:
  using element_type = T;
  using Allocator = buf_templ_impl::Allocator<T>;
  using Chunk = typename Allocator::Chunk;

  static constexpr int FEATURE_SIZE = FEATURE_SIZE_;
  static constexpr int FEATURE_SCALE = FEATURE_SCALE_;
  static constexpr int SMALL_FEATURE_SIZE = SMALL_FEATURE_SIZE_;
  static constexpr int SMALL_FEATURE_SCALE = SMALL_FEATURE_SCALE_;
  static constexpr uint32_t BEGIN_LABEL = BEGIN_LABEL_;
  static constexpr uint32_t END_LABEL = END_LABEL_;
  // Bytes of the large and the small feature.
  static constexpr std::size_t LARGE_BYTES = std::size_t{FEATURE_SIZE_} * T::bitsize / 8;
  static constexpr std::size_t SMALL_BYTES = std::size_t{SMALL_FEATURE_SIZE_} * T::bitsize / 8;

  BufferedTemplate() = default;
  // Another object on the same slot.
  BufferedTemplate(const BufferedTemplate& other)
      : Template(), _feature_chunk(other._feature_chunk), _feature_index(other._feature_index) {}
  BufferedTemplate& operator=(const BufferedTemplate&) = delete;
  ~BufferedTemplate() override = default;

  // Takes the slot's reference into this object; the slot must be written.
  void assign(typename Allocator::Slot slot) {
    _feature_index = slot.index;
    _feature_chunk = std::move(slot.chunk);
  }

  const light_shared_ptr<Chunk>& chunk() const { return _feature_chunk; }
  uint32_t index() const { return _feature_index; }

  const unsigned char* largeFeature() const {
    return Allocator::largeFeatureAt(*_feature_chunk, _feature_index, FEATURE_SIZE_);
  }
  // Only for a method with a small feature.
  const unsigned char* smallFeature() const {
    return Allocator::smallFeatureAt(*_feature_chunk, _feature_index, SMALL_FEATURE_SIZE_);
  }

  using Template::getMethodName;
  using Template::save;

 protected:
  std::string getMethodName() const override { return std::string(NAME); }

  // BEGIN_LABEL, the large feature, the small feature, END_LABEL; host byte
  // order, no gaps.
  void save(deze::stl_wraps::WrapOStream& stream) const override {
    char record[8 + LARGE_BYTES + SMALL_BYTES];
    const uint32_t begin = BEGIN_LABEL;
    const uint32_t end = END_LABEL;
    std::memcpy(record, &begin, 4);
    std::memcpy(record + 4, largeFeature(), LARGE_BYTES);
    if constexpr (SMALL_BYTES > 0) std::memcpy(record + 4 + LARGE_BYTES, smallFeature(), SMALL_BYTES);
    std::memcpy(record + 4 + LARGE_BYTES + SMALL_BYTES, &end, 4);
    stream.write(record, sizeof(record));
  }

 private:
  light_shared_ptr<Chunk> _feature_chunk;
  uint32_t _feature_index = 0;

 public:
  // The type tag the method's template cast checks.
  uint32_t end_label_storage = END_LABEL_;
};

}  // namespace deze::facerec
