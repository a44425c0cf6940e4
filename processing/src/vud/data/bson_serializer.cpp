#include "vud/data/bson_serializer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <lzma/LzmaEnc.h>
// The encoder's Types.h defines these as macros; nothing here needs them and
// they must not leak into the sources built after this one.
#undef True
#undef False

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/blob_data.h"
#include "vud/data/bson_builder.h"
#include "vud/utils/base64.h"

namespace vud::data::context::v2 {

const std::string BSONSerializer::IMAGE_FORMAT = "IMAGE";
const std::string BSONSerializer::ARRAY_FORMAT = "NDARRAY";
const std::string BSONSerializer::BSM_INDICATOR = "$";

namespace bson_serializer_internal {

using bson_builder::BsonDoc;
using bson_builder::BsonKey;
using ByteSpan = vud::data::SharedSpanPtr<unsigned char>;
using ByteVector = std::shared_ptr<std::vector<unsigned char>>;

const char* const kForceNoCompression = "__force_no_compression";
const char* const kLzma = "lzma";
const char* const kBase64 = "base64";

// --- LZMA ---------------------------------------------------------------------

void* AllocForLzma(void*, size_t size) { return std::malloc(size); }
void FreeForLzma(void*, void* address) { std::free(address); }
// Never cancels.
SRes OnProgress(void*, UInt64, UInt64) { return SZ_OK; }

// Handed to the encoder, which wants them mutable; never written.
ISzAlloc SzAllocForLzma = {&AllocForLzma, &FreeForLzma};
ICompressProgress g_ProgressCallback = {&OnProgress};

constexpr std::size_t kLzmaPropsSize = 5;
constexpr UInt32 kLzmaDictionarySize = 1u << 16;

void compressLzmaBytes(std::vector<unsigned char>& output, const unsigned char* input,
                       std::size_t size) {
  // Room for incompressible input: LZMA grows it by far less than a third.
  const std::size_t capacity = size + size / 3 + 128;
  output.resize(kLzmaPropsSize + capacity);

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = kLzmaDictionarySize;
  props.writeEndMark = 1;

  SizeT outSize = capacity;
  SizeT propsSize = kLzmaPropsSize;
  static const unsigned char kNoInput = 0;
  const SRes result =
      LzmaEncode(output.data() + kLzmaPropsSize, &outSize, size == 0 ? &kNoInput : input, size,
                 &props, output.data(), &propsSize, 1, &g_ProgressCallback, &SzAllocForLzma,
                 &SzAllocForLzma);
  if (result != SZ_OK || propsSize != kLzmaPropsSize) {
    output.clear();
    throw std::runtime_error("LZMA compression failed with error " + std::to_string(result));
  }
  output.resize(kLzmaPropsSize + outSize);
}

// --- Matrices -----------------------------------------------------------------

// Encodable as a picture: 8- or 16-bit unsigned, and either 3 or 4 channels
// in 2 dimensions or 1 channel in at most 3.
bool isPicture(const cv::Mat& m) {
  // No codec encodes an empty matrix, and the document holding it (an event
  // whose crop fell outside the frame) would be lost with it.
  if (m.empty()) return false;
  const int depth = m.depth();
  if (depth != CV_8U && depth != CV_16U) return false;
  const int channels = m.channels();
  return ((channels == 3 || channels == 4) && m.dims == 2) || (channels == 1 && m.dims <= 3);
}

// Bytes of the elements of `m`, densely packed; throws when they cannot fit
// one BSON value.
std::size_t ndarrayByteCount(const cv::Mat& m) {
  if (m.dims == 0) return 0;
  std::size_t total = m.elemSize();
  for (int i = 0; i < m.dims; ++i) {
    const auto size = static_cast<std::size_t>(m.size[i]);
    if (size != 0 && total > SIZE_MAX / size) {
      throw std::runtime_error("A matrix larger than memory cannot be written to BSON");
    }
    total *= size;
  }
  BsonDoc::checkSize(total);
  return total;
}

// The raw blob: 16- and 32-bit integers in network order.
std::vector<unsigned char> bigEndianCopy(const unsigned char* bytes, std::size_t size,
                                         std::size_t width) {
  std::vector<unsigned char> out(size);
  for (std::size_t i = 0; i + width <= size; i += width) {
    for (std::size_t b = 0; b < width; ++b) out[i + b] = bytes[i + width - 1 - b];
  }
  return out;
}

void packNdarray(BsonDoc& parent, BsonKey key, const cv::Mat& m, const std::string& compression,
                 const std::string& encoding) {
  if (!compression.empty() && compression != kLzma) {
    throw std::runtime_error("Unknown compression \"" + compression +
                             "\": \"lzma\" or \"\" expected");
  }
  const std::size_t total = ndarrayByteCount(m);
  // Written in row-major order from a continuous copy.
  const cv::Mat dense = m.isContinuous() ? m : m.clone();
  const unsigned char* bytes = dense.data;

  BsonDoc doc(parent, key, false);
  doc.appendString("format", BSONSerializer::ARRAY_FORMAT);
  doc.appendString("dtype", strMatType(m.type()));
  {
    BsonDoc shape(doc, "shape", true);
    char index[16];
    std::uint32_t n = 0;
    for (int i = 0; i < m.dims; ++i) shape.appendInt32(BsonKey::index(n++, index), m.size[i]);
    if (m.channels() != 1) shape.appendInt32(BsonKey::index(n++, index), m.channels());
    shape.finish();
  }
  doc.appendString("encoding", encoding);
  doc.appendString("compression", compression);

  if (encoding != kBase64) {
    if (!compression.empty()) {
      std::vector<unsigned char> packed;
      compressLzmaBytes(packed, bytes, total);
      doc.appendBinary("blob", packed.data(), packed.size());
    } else {
      const int depth = m.depth();
      if (depth == CV_16U || depth == CV_16S || depth == CV_32S) {
        const std::vector<unsigned char> swapped =
            bigEndianCopy(bytes, total, depth == CV_32S ? 4 : 2);
        doc.appendBinary("blob", swapped.data(), swapped.size());
      } else {
        doc.appendBinary("blob", bytes, total);
      }
    }
  } else {
    const std::string text = vud::utils::base64_encode(bytes, total, false);
    if (!compression.empty()) {
      std::vector<unsigned char> packed;
      compressLzmaBytes(packed, reinterpret_cast<const unsigned char*>(text.data()), text.size());
      doc.appendBinary("blob", packed.data(), packed.size());
    } else {
      doc.appendString("blob", text);
    }
  }
  doc.finish();
}

// Writes the matrix document of `m` as the member `key` of `parent`.
void PackMat(BsonDoc& parent, BsonKey key, const cv::Mat& m, const packMatParams& params) {
  const std::string* format = &params.format;
  const std::string* compression = &params.compression;
  static const std::string kNone;
  static const std::string kLzmaName = kLzma;
  if (*format == BSONSerializer::IMAGE_FORMAT && !isPicture(m)) {
    format = &BSONSerializer::ARRAY_FORMAT;
    compression = *compression == kForceNoCompression ? &kNone : &kLzmaName;
  } else if (*compression == kForceNoCompression) {
    compression = &kNone;
  }

  if (*format == BSONSerializer::IMAGE_FORMAT) {
    std::vector<int> encoderParams;
    if (params.extension == ".jpeg" || params.extension == ".jpg") {
      encoderParams = {cv::IMWRITE_JPEG_QUALITY, params.quality, cv::IMWRITE_JPEG_LUMA_QUALITY,
                       params.quality};
    }
    std::vector<unsigned char> encoded;
    if (!cv::imencode(params.extension, m, encoded, encoderParams)) {
      throw std::runtime_error("Could not encode cv::Mat to " + params.extension + " type");
    }
    BsonDoc doc(parent, key, false);
    doc.appendString("format", BSONSerializer::IMAGE_FORMAT);
    doc.appendBinary("blob", encoded.data(), encoded.size());
    doc.finish();
  } else if (*format == BSONSerializer::ARRAY_FORMAT) {
    packNdarray(parent, key, m, *compression, params.encoding);
  } else {
    // Leaving the matrix out would lose it without a word.
    throw std::runtime_error("Unknown matrix format \"" + *format +
                             "\": \"IMAGE\" or \"NDARRAY\" expected");
  }
}

// --- The tree walk ------------------------------------------------------------

template <typename T>
bool holds(std::uint64_t hash) {
  return hash == Context::ContextAdapter<T>::getTypeID();
}

template <typename T>
const T& held(const Context::Holder& h) {
  return Context::ContextAdapter<T>::repr(h);
}

// Walks maps and arrays alike with an explicit stack, so the depth of a
// tree costs heap memory, not call stack. Each open map or array has one
// frame and one open child document; members are written in key order as
// they come. Owned by one serialize call.
class BsonTreeWriter {
 public:
  explicit BsonTreeWriter(packMatParams& params) : params_(params) {}

  void writeMap(BsonDoc& root, const Context::MapType& map) {
    frames_.push_back(Frame{&root, &map, map.begin(), nullptr, 0});
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.map != nullptr) {
        if (f.member == f.map->end()) {
          close();
          continue;
        }
        const auto& member = *f.member++;
        writeValue(*f.doc, member.first, member.first, member.second, false);
      } else {
        if (f.index == f.array->size()) {
          close();
          continue;
        }
        const std::uint32_t index = static_cast<std::uint32_t>(f.index++);
        char key[16];
        writeValue(*f.doc, BsonKey::index(index, key), std::string_view(), (*f.array)[index], true);
      }
    }
  }

 private:
  struct Frame {
    BsonDoc* doc;
    const Context::MapType* map;
    Context::MapType::const_iterator member;
    const Context::VectorType* array;
    std::size_t index;
  };

  void close() {
    // The root frame's document is the caller's.
    if (frames_.size() > 1) {
      children_.back().finish();
      children_.pop_back();
    }
    frames_.pop_back();
  }

  // Writes `value` as the member `key` of `doc` (`name` is the map key, for
  // matrices; `element` tells an array element). May open a new frame, so
  // no reference into frames_ survives it.
  void writeValue(BsonDoc& doc, BsonKey key, std::string_view name, const Context& value,
                  bool element) {
    if (writeBytes(doc, key, value.getHolder())) return;
    const Context& t = value.tryRecastToContext();
    const Context::Holder& h = t.getHolder();
    if (h.isEmpty()) {
      doc.appendNull(key);
    } else if (h.isInline()) {
      writeInline(doc, key, h);
    } else if (const auto* map = context_details::nodeAs<const Context::MapContextBase>(h.get())) {
      if (map->items.empty()) {
        BsonDoc(doc, key, false).finish();
      } else {
        children_.emplace_back(doc, key, false);
        frames_.push_back(Frame{&children_.back(), &map->items, map->items.begin(), nullptr, 0});
      }
    } else if (const auto* array = context_details::nodeAs<const Context::VectorContextBase>(h.get())) {
      if (array->items.empty()) {
        BsonDoc(doc, key, true).finish();
      } else {
        children_.emplace_back(doc, key, true);
        frames_.push_back(Frame{&children_.back(), nullptr, {}, &array->items, 0});
      }
    } else if (writeBytes(doc, key, h)) {
      // a span inside a looked-through leaf
    } else if (holds<std::string>(h.get()->type())) {
      doc.appendString(key, held<std::string>(h));
    } else if (holds<cv::Mat>(h.get()->type())) {
      writeMat(doc, key, name, held<cv::Mat>(h), element);
    } else {
      doc.appendNull(key);
    }
  }

  // Byte buffers: a span or a shared byte vector leaf. False for anything
  // else.
  static bool writeBytes(BsonDoc& doc, BsonKey key, const Context::Holder& h) {
    const Context::ContextBase* node = h.get();
    if (node == nullptr) return false;
    const std::uint64_t hash = node->type();
    if (holds<ByteSpan>(hash)) {
      const ByteSpan& span = held<ByteSpan>(h);
      doc.appendBinary(key, span.start(), span.length());
      return true;
    }
    if (holds<ByteVector>(hash)) {
      const ByteVector& bytes = held<ByteVector>(h);
      if (bytes == nullptr) {
        doc.appendNull(key);
      } else {
        doc.appendBinary(key, bytes->data(), bytes->size());
      }
      return true;
    }
    return false;
  }

  static void writeInline(BsonDoc& doc, BsonKey key, const Context::Holder& h) {
    const std::uint64_t hash = h.inlineTypeHash();
    if (holds<double>(hash)) {
      doc.appendDouble(key, held<double>(h));
    } else if (holds<float>(hash)) {
      doc.appendDouble(key, static_cast<double>(held<float>(h)));
    } else if (holds<long>(hash)) {
      doc.appendInt64(key, held<long>(h));
    } else if (holds<unsigned long>(hash)) {
      doc.appendInt64(key, static_cast<std::int64_t>(held<unsigned long>(h)));
    } else if (holds<int>(hash)) {
      doc.appendInt32(key, held<int>(h));
    } else if (holds<unsigned int>(hash)) {
      doc.appendInt32(key, static_cast<std::int32_t>(held<unsigned int>(h)));
    } else if (holds<short>(hash)) {
      doc.appendInt32(key, held<short>(h));
    } else if (holds<unsigned short>(hash)) {
      doc.appendInt32(key, held<unsigned short>(h));
    } else if (holds<signed char>(hash)) {
      doc.appendInt32(key, held<signed char>(h));
    } else if (holds<unsigned char>(hash)) {
      doc.appendInt32(key, held<unsigned char>(h));
    } else if (holds<bool>(hash)) {
      doc.appendBool(key, held<bool>(h));
    } else {
      // nullptr, and every type without a BSON form
      doc.appendNull(key);
    }
  }

  // A member K becomes "$" + K; an element becomes {"$": matrix document}.
  void writeMat(BsonDoc& doc, BsonKey key, std::string_view name, const cv::Mat& m, bool element) {
    if (element) {
      params_.memberName.clear();
      BsonDoc wrapper(doc, key, false);
      PackMat(wrapper, BSONSerializer::BSM_INDICATOR, m, params_);
      wrapper.finish();
    } else {
      params_.memberName.assign(name);
      const std::string matKey = BSONSerializer::BSM_INDICATOR + params_.memberName;
      PackMat(doc, matKey, m, params_);
    }
  }

  packMatParams& params_;
  std::vector<Frame> frames_;
  // The open child documents, innermost last; a deque keeps their addresses.
  std::deque<BsonDoc> children_;
};

// The finished document of `root` (empty, or a map).
std::unique_ptr<BsonDoc> PackBSM(const Context& root, packMatParams params) {
  auto doc = std::make_unique<BsonDoc>();
  const Context& t = root.tryRecastToContext();
  if (t.getHolder().isEmpty()) return doc;
  const auto* map =
      context_details::nodeAs<const Context::MapContextBase>(t.getHolder().get());
  if (map == nullptr) {
    throw std::runtime_error("Only an empty Context or a map can be written as a BSON document");
  }
  BsonTreeWriter(params).writeMap(*doc, map->items);
  return doc;
}

}  // namespace bson_serializer_internal

namespace bsi = bson_serializer_internal;

std::vector<unsigned char> BSONSerializer::serialize(const Context& root, std::string format,
                                                     std::string extension,
                                                     std::string compression,
                                                     std::string encoding,
                                                     unsigned char quality) {
  std::string memberName;
  packMatParams params{memberName, format, extension, compression, encoding, quality};
  const std::unique_ptr<bsi::BsonDoc> doc = bsi::PackBSM(root, params);
  std::vector<unsigned char> out(doc->size() + 1);
  out[0] = 1;
  std::memcpy(out.data() + 1, doc->data(), doc->size());
  return out;
}

std::string strMatType(int type) {
  switch (CV_MAT_DEPTH(type)) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_32F: return "float32";
    case CV_64F: return "float64";
    default: return std::string();
  }
}

void compress(const std::string& name, std::vector<unsigned char>& output,
              const std::vector<unsigned char>& input) {
  output.clear();
  if (name == bsi::kLzma) compressLzma(output, input);
}

void compressLzma(std::vector<unsigned char>& output, const std::vector<unsigned char>& input) {
  bsi::compressLzmaBytes(output, input.data(), input.size());
}

}  // namespace vud::data::context::v2
