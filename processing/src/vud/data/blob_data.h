// Matrices carried inside Context trees as blobs.
//
// The in-tree blob is a map node with the members
//   "format"  "NDARRAY"
//   "dtype"   "uint8_t", "int8_t", "uint16_t", "int16_t", "int32_t", "float"
//             or "double"
//   "shape"   the sizes of the dimensions (outermost first), then the
//             channel count, as inline longs
//   "blob"    the element bytes, dense and row-major, channels interleaved
// and, for images, "color_space". The JSON form prints everything but
// "blob"; the BSON form writes "blob" as binary data.
//
// SharedSpanPtr is the byte span kept under "blob"; RawBlobData and
// ImageBlobData are trees of that form that also keep the matrix owning the
// bytes. The free functions cvMatToBsm and bsmToCvMat (context_utils.h)
// write and read the same form in any map node.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vud/data/context.h"

namespace vud::data {

// A span of `length` bytes from `start`, which reads as the
// std::shared_ptr<T> to its first element (its Context part is a leaf
// holding that pointer). Made from a start and a length it owns nothing;
// made from a shared pointer it shares that pointer's ownership. Copies
// share the bytes. A value: one thread at a time, bytes read-only while
// shared.
template <typename T>
class SharedSpanPtr : context::v2::Context {
 public:
  SharedSpanPtr() : SharedSpanPtr(nullptr, 0) {}
  // Does not own: the caller keeps the bytes alive as long as the span and
  // its copies are used.
  SharedSpanPtr(T* start, std::size_t length)
      : Context(std::shared_ptr<T>(start, [](T*) {})), start_(start), length_(length) {}
  // Shares the ownership of `owner`.
  SharedSpanPtr(std::shared_ptr<T> owner, std::size_t length)
      : Context(owner), start_(owner.get()), length_(length) {}
  SharedSpanPtr(const SharedSpanPtr&) = default;
  SharedSpanPtr(SharedSpanPtr&&) noexcept = default;
  SharedSpanPtr& operator=(const SharedSpanPtr&) = default;
  SharedSpanPtr& operator=(SharedSpanPtr&&) noexcept = default;
  ~SharedSpanPtr() = default;

  T* start() const noexcept { return start_; }
  // In bytes.
  std::size_t length() const noexcept { return length_; }
  std::shared_ptr<T> sharedPtr() const { return Context::get<std::shared_ptr<T>>(); }

  // Same start and same length.
  bool operator==(const SharedSpanPtr& other) const {
    return start_ == other.start_ && length_ == other.length_;
  }
  bool operator!=(const SharedSpanPtr& other) const { return !(*this == other); }

 private:
  T* start_;
  std::size_t length_;
};

// An array blob: the in-tree form (its Context part) of a matrix, and the
// matrix that owns (or shares, by OpenCV's reference count) the bytes of its
// "blob" span. Stored in trees as a typed leaf, which every tree operation
// looks through. Copies share the bytes; clone() copies them. A value: one
// thread at a time.
class RawBlobData : protected context::v2::Context {
 public:
  // See setMat.
  RawBlobData(const cv::Mat& m, bool copy);
  // Deep copy of the tree (the span is copied, the bytes are shared) and a
  // header copy of the matrix.
  RawBlobData(const RawBlobData& other);
  // Takes over the tree and the matrix; the source's matrix is left empty.
  RawBlobData(RawBlobData&& other) noexcept;
  RawBlobData& operator=(const RawBlobData& other);
  RawBlobData& operator=(RawBlobData&& other) noexcept;
  virtual ~RawBlobData();

  // A blob of a private copy of the bytes.
  virtual RawBlobData clone() const;

  // Keeps `m` (a header copy, sharing its bytes) when `copy` is false and
  // `m` is continuous, otherwise a dense deep copy; then writes "dtype",
  // "shape" (the sizes, then the channel count when above 1), "format" and
  // "blob" (a span over the kept matrix's bytes).
  void setMat(cv::Mat m, bool copy);

  // A header copy of the kept matrix (shares the bytes).
  operator cv::Mat() const;  // NOLINT: implicit by design

  // A deep copy of the tree without "blob".
  context::v2::Context strip() const;

  // Structural comparison of the two trees.
  bool operator==(const RawBlobData& other) const;

  // The dtype name of an OpenCV depth; empty for a depth outside the table.
  static std::string cvTypeToDtype(int depth);

 protected:
  cv::Mat mat;
};

// An image blob: an array blob with "color_space".
class ImageBlobData : public RawBlobData {
 public:
  // The colour spaces of the system; setColorSpace accepts any text.
  static const std::set<std::string> allowedColorSpaces;

  ImageBlobData(RawBlobData&& raw, const char* colorSpace);
  ImageBlobData(const ImageBlobData&) = default;
  ImageBlobData(ImageBlobData&&) noexcept = default;
  ImageBlobData& operator=(const ImageBlobData&) = default;
  ImageBlobData& operator=(ImageBlobData&&) noexcept = default;
  ~ImageBlobData() override;

  // A copy of the bytes, with the same colour space (as a RawBlobData value
  // whose tree keeps "color_space").
  RawBlobData clone() const override;

  // `colorSpace` must not be null.
  void setColorSpace(const char* colorSpace);
  std::string getColorSpace() const;
};

}  // namespace vud::data
