// A thin C++ layer over libbson's document builder: one class per open
// document or array, appends that throw instead of answering false. Only
// the serialiser's source files include it (it brings in libbson).
#pragma once

#include <bson/bson.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vud::data::bson_builder {

// The largest document and element BSON's signed 32-bit lengths allow.
inline constexpr std::size_t kMaxBsonBytes = INT32_MAX;

// A key of a document member or the decimal index of an array element.
class BsonKey {
 public:
  // `text` must stay alive while the key is used.
  BsonKey(std::string_view text) : data_(text.data()), size_(text.size()) {}  // NOLINT
  BsonKey(const std::string& text) : BsonKey(std::string_view(text)) {}       // NOLINT
  BsonKey(const char* text) : BsonKey(std::string_view(text)) {}              // NOLINT
  static BsonKey index(std::uint32_t i, char (&buffer)[16]) {
    const char* key = nullptr;
    const std::size_t size = bson_uint32_to_string(i, &key, buffer, sizeof buffer);
    return BsonKey(std::string_view(key, size));
  }
  const char* data() const { return data_; }
  // BSON keys end at their first zero byte, so a key that holds one would
  // be cut short (and could collide with another key).
  int checkedLength() const {
    if (std::memchr(data_, '\0', size_) != nullptr) {
      throw std::runtime_error("A key holding a zero byte cannot be written to BSON");
    }
    if (size_ > static_cast<std::size_t>(INT_MAX)) {
      throw std::runtime_error("A key of " + std::to_string(size_) +
                               " bytes does not fit a BSON document");
    }
    return static_cast<int>(size_);
  }

 private:
  const char* data_;
  std::size_t size_;
};

// One open document or array: the root (owns its buffer) or a child begun
// inside its parent, which must be finished (finish()) before the parent
// gets any other member. Neither copyable nor movable: libbson keeps the
// child's address. Owned by one thread.
class BsonDoc {
 public:
  // A new, empty root document.
  BsonDoc() : parent_(nullptr), isArray_(false) { bson_init(&doc_); }
  // A document (or, with `isArray`, an array) begun as the member `key` of
  // `parent`.
  BsonDoc(BsonDoc& parent, BsonKey key, bool isArray) : parent_(&parent), isArray_(isArray) {
    const int length = key.checkedLength();
    check(isArray ? bson_append_array_begin(&parent.doc_, key.data(), length, &doc_)
                  : bson_append_document_begin(&parent.doc_, key.data(), length, &doc_));
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  // A child's bytes live in its root's buffer, which only the root frees.
  ~BsonDoc() {
    if (parent_ == nullptr) bson_destroy(&doc_);
  }

  // Closes a child into its parent.
  void finish() {
    check(isArray_ ? bson_append_array_end(&parent_->doc_, &doc_)
                   : bson_append_document_end(&parent_->doc_, &doc_));
  }

  void appendNull(BsonKey key) { check(bson_append_null(&doc_, key.data(), key.checkedLength())); }
  void appendBool(BsonKey key, bool value) {
    check(bson_append_bool(&doc_, key.data(), key.checkedLength(), value));
  }
  void appendInt32(BsonKey key, std::int32_t value) {
    check(bson_append_int32(&doc_, key.data(), key.checkedLength(), value));
  }
  void appendInt64(BsonKey key, std::int64_t value) {
    check(bson_append_int64(&doc_, key.data(), key.checkedLength(), value));
  }
  void appendDouble(BsonKey key, double value) {
    check(bson_append_double(&doc_, key.data(), key.checkedLength(), value));
  }
  void appendString(BsonKey key, std::string_view value) {
    checkSize(value.size());
    check(bson_append_utf8(&doc_, key.data(), key.checkedLength(), value.data(),
                           static_cast<int>(value.size())));
  }
  // Binary data of the generic subtype 0.
  void appendBinary(BsonKey key, const void* bytes, std::size_t size) {
    checkSize(size);
    check(bson_append_binary(&doc_, key.data(), key.checkedLength(), BSON_SUBTYPE_BINARY,
                             static_cast<const std::uint8_t*>(bytes),
                             static_cast<std::uint32_t>(size)));
  }

  // The finished document's bytes (a root after all its children are
  // finished).
  const std::uint8_t* data() const { return bson_get_data(&doc_); }
  std::size_t size() const { return doc_.len; }

  // Throws when `size` bytes cannot fit one BSON element.
  static void checkSize(std::size_t size) {
    if (size >= kMaxBsonBytes) {
      throw std::runtime_error("A value of " + std::to_string(size) +
                               " bytes does not fit BSON's 32-bit lengths");
    }
  }

 private:
  // libbson answers false only when the document would pass its size limit.
  static void check(bool ok) {
    if (!ok) throw std::runtime_error("The BSON document would pass its 2 GiB size limit");
  }

  bson_t doc_;
  BsonDoc* parent_;
  bool isArray_;
};

}  // namespace vud::data::bson_builder
