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
#include <typeinfo>

#include "api/template.h"
#include "deze/stl_wraps.h"
#include "recognizer/template_storage.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace buf_templ_impl {

// The refusal of a record at its begin label; `of` names the method whose
// label the record carries, null when it is of no other method, so that a
// caller can tell a former method's template from broken bytes.
inline std::string beginLabelRefusal(const char* of) {
  return std::string(
             "Assertion 'hash == BEGIN_LABEL || hash == BEGIN_LABEL + "
             "(int)use_compatibility' failed (Error while loading template: template "
             "labels do not match") +
         (of != nullptr ? std::string(", the template is of ") + of : std::string()) +
         ". Make sure that the current `Recognizer` method is the same as the one used when "
         "saving the template.), error code: 0x6b4b4115.";
}

// Carries the label read, for the recogniser to look up among the methods.
class BeginLabelRefused : public vud::utils::rassert::Error {
 public:
  static constexpr uint32_t kCode = 0x6b4b4115;
  explicit BeginLabelRefused(uint32_t read)
      : vud::utils::rassert::Error(kCode, beginLabelRefusal(nullptr)), label(read) {}
  uint32_t label;
};

}  // namespace buf_templ_impl

template <typename T, int FEATURE_SIZE_, int FEATURE_SCALE_, int SMALL_FEATURE_SIZE_,
          int SMALL_FEATURE_SCALE_, uint32_t BEGIN_LABEL_, uint32_t END_LABEL_, const char* NAME_>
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
  static constexpr const char* NAME = NAME_;
  // Bytes of the large and the small feature.
  static constexpr std::size_t LARGE_BYTES = std::size_t{FEATURE_SIZE_} * T::bitsize / 8;
  static constexpr std::size_t SMALL_BYTES = std::size_t{SMALL_FEATURE_SIZE_} * T::bitsize / 8;

  BufferedTemplate() = default;
  // Another object on the same slot.
  BufferedTemplate(const BufferedTemplate& other)
      : Template(), _feature_chunk(other._feature_chunk), _feature_index(other._feature_index) {}
  BufferedTemplate& operator=(const BufferedTemplate&) = delete;
  ~BufferedTemplate() override = default;

  // A template of freshly extracted features: the next slot of `allocator`,
  // the large feature and the small one (null: none) written into it, as
  // four-bit codes of the method's scales or as the floats themselves.
  // Throws rassert::Error when the features or the chunk do not fit the
  // method; a slot already taken then stays used and is never read.
  BufferedTemplate(Allocator& allocator, const float* large, const float* small) {
    using vud::utils::rassert::failPlain;
    if (small == nullptr) {
      if (SMALL_FEATURE_SIZE_ != 0) failPlain("SMALL_FEATURE_SIZE == 0", 0xbc2b0850);
    } else if (!(SMALL_FEATURE_SIZE_ > 0)) {
      failPlain("SMALL_FEATURE_SIZE > 0", 0x3f4e47e2);
    }
    assign(allocator.alloc());
    const Chunk& chunk = *_feature_chunk;
    if (SMALL_FEATURE_SIZE_ > 0 && !chunk.small_feature_chunk) {
      failPlain("_feature_chunk->small_feature_chunk", 0xba2979c6);
    }
    if (SMALL_FEATURE_SIZE_ == 0 && chunk.small_feature_chunk) {
      failPlain("!_feature_chunk->small_feature_chunk", 0x2e8e4f57);
    }
    writeFeature(large, Allocator::largeFeatureAt(chunk, _feature_index, FEATURE_SIZE_),
                 FEATURE_SIZE_, FEATURE_SCALE_);
    if constexpr (SMALL_FEATURE_SIZE_ > 0) {
      writeFeature(small, Allocator::smallFeatureAt(chunk, _feature_index, SMALL_FEATURE_SIZE_),
                   SMALL_FEATURE_SIZE_, SMALL_FEATURE_SCALE_);
    }
  }

  // Takes the slot's reference into this object; the slot must be written.
  void assign(typename Allocator::Slot slot) {
    _feature_index = slot.index;
    _feature_chunk = std::move(slot.chunk);
  }

  // The object as a template of this method. Throws rassert::Error
  // 0x2b086de7 when its tag is not this method's END_LABEL; an object of
  // another class is refused the same way, since its tag cannot be read
  // through this class.
  static const BufferedTemplate& cast(const TemplateImpl& object) {
    const BufferedTemplate* result = typeid(object) == typeid(BufferedTemplate)
                                         ? static_cast<const BufferedTemplate*>(&object)
                                         : nullptr;
    if (result == nullptr || result->end_label_storage != END_LABEL) {
      vud::utils::rassert::failHint("result->end_label_storage == END_LABEL",
                                    "cast error: got wrong template", "", 0x2b086de7);
    }
    return *result;
  }

  // Reads one saved template into a new slot of `allocator`: a new object,
  // owned by the caller, tagged with this END_LABEL. With
  // `use_compatibility` each label may also be one above this class's own.
  // Throws rassert::Error for a wrong label, buf_templ_impl::BeginLabelRefused
  // at the begin label; a record refused at its end label has used up its
  // slot.
  static BufferedTemplate* load(vud::utils::binaryio::BinarySerializer& serializer,
                                deze::stl_wraps::WrapIStream& stream, Allocator& allocator,
                                bool use_compatibility) {
    // The stream reports no byte count. A short read leaves zeros in the
    // label word and in the feature places, and no label has a zero byte
    // where a cut record would leave one: the label tests refuse every
    // truncated record.
    const auto accepted = [&](uint32_t label, uint32_t own) {
      return label == own || label == own + static_cast<uint32_t>(use_compatibility);
    };
    const uint32_t begin = serializer.load_uint32_t(stream);
    if (!accepted(begin, BEGIN_LABEL)) throw buf_templ_impl::BeginLabelRefused(begin);
    typename Allocator::Slot slot = allocator.alloc();
    readFeature(serializer, stream,
                Allocator::largeFeatureAt(*slot.chunk, slot.index, FEATURE_SIZE_), FEATURE_SIZE_);
    if constexpr (SMALL_FEATURE_SIZE_ > 0) {
      readFeature(serializer, stream,
                  Allocator::smallFeatureAt(*slot.chunk, slot.index, SMALL_FEATURE_SIZE_),
                  SMALL_FEATURE_SIZE_);
    }
    if (!accepted(serializer.load_uint32_t(stream), END_LABEL)) {
      vud::utils::rassert::failHint(
          "hash == END_LABEL || hash == END_LABEL + (int)use_compatibility",
          "load template error: wrong end label", "", 0x3e16469b);
    }
    auto* made = new BufferedTemplate();
    made->assign(std::move(slot));
    return made;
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
  std::string getMethodName() const override { return std::string(NAME_); }

  // BEGIN_LABEL, the large feature, the small feature, END_LABEL, one write
  // each; host byte order, no gaps. A chunk without its small chunk fails
  // after the first two.
  void save(deze::stl_wraps::WrapOStream& stream) const override {
    const uint32_t begin = BEGIN_LABEL;
    stream.write(reinterpret_cast<const char*>(&begin), 4);
    if constexpr (T::bitsize == 32) vud::utils::binaryio::BinarySerializer().detect_host_float();
    stream.write(reinterpret_cast<const char*>(largeFeature()), LARGE_BYTES);
    if constexpr (SMALL_BYTES > 0) {
      stream.write(reinterpret_cast<const char*>(smallFeature()), SMALL_BYTES);
    }
    const uint32_t end = END_LABEL;
    stream.write(reinterpret_cast<const char*>(&end), 4);
  }

 private:
  static void writeFeature(const float* values, unsigned char* place, unsigned long count,
                           int scale) {
    if constexpr (T::bitsize == 4) {
      T::convert_from_floats(values, place, count, scale);
    } else {
      std::memcpy(place, values, count * sizeof(float));
    }
  }

  static void readFeature(vud::utils::binaryio::BinarySerializer& serializer,
                          deze::stl_wraps::WrapIStream& stream, unsigned char* feature,
                          unsigned long count) {
    if constexpr (T::bitsize == 4) {
      T::load(stream, feature, count, serializer);
    } else {
      std::memset(feature, 0, count * T::bitsize / 8);
      serializer.detect_host_float();
      stream.read(reinterpret_cast<char*>(feature), count * T::bitsize / 8);
    }
  }

  light_shared_ptr<Chunk> _feature_chunk;
  uint32_t _feature_index = 0;

 public:
  // The type tag the method's template cast checks.
  uint32_t end_label_storage = END_LABEL_;
};

}  // namespace deze::facerec
