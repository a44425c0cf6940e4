/*
 * Holds an HTTP answer's body to a limit as it arrives, stores what is kept in mapped pages, and
 * shortens text into valid UTF-8 for display. AnswerMeter only counts and decides: its caller
 * copies as many bytes as take() returns, then asks stop(). Refusal and ending both last until
 * restart(). AnswerBody owns one mapping, whose length is capacity_. The text functions share no
 * state with these classes; answerExcerpt() cuts first and repairs afterwards.
 */
#include "vud/utils/answer_limit.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vud::utils {

std::string AnswerLimit::refusal() const {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::string text = "answer refused: larger than ";
  // Only a whole number of MiB gets the short form; 1.5 MiB, or any bound below 1 MiB, is given in
  // bytes alone.
  if (bytes_ >= kMiB && bytes_ % kMiB == 0) {
    text += std::to_string(bytes_ / kMiB) + " MiB (" + std::to_string(bytes_) + " bytes)";
  } else {
    text += std::to_string(bytes_) + " bytes";
  }
  return text;
}

void AnswerMeter::restart() {
  announced_ = 0;
  received_ = 0;
  refused_ = false;
  ended_ = false;
}

void AnswerMeter::announce(uint64_t length) {
  announced_ = length;
  // Equality passes. A keeping limit only records the length, for cut() and expectedStore().
  if (limit_.refuses() && length > limit_.bytes()) refused_ = true;
}

size_t AnswerMeter::take(size_t size) {
  if (stop()) return 0;
  const uint64_t before = received_;
  received_ += size;
  if (limit_.refuses()) {
    // received_ already includes this piece, so a piece that crosses the bound is dropped whole,
    // not trimmed: with a bound of 10, pieces of 4 and 7 store 4 and 0.
    if (received_ <= limit_.bytes()) return size;
    refused_ = true;
    return 0;
  }
  const uint64_t keep = limit_.bytes();
  // Ending takes effect after this piece, whose front may still be stored: keeping 5, a first
  // piece of 70000 bytes returns 5 and sets ended_.
  if (received_ > std::max(keep, AnswerLimit::kUnusedReadLimit)) ended_ = true;
  // Must come before the subtraction, which is unsigned and would wrap once before exceeds keep.
  if (before >= keep) return 0;
  return static_cast<size_t>(std::min<uint64_t>(size, keep - before));
}

bool AnswerMeter::cut() const {
  return !limit_.refuses() && (received_ > limit_.bytes() || announced_ > limit_.bytes());
}

uint64_t AnswerMeter::expectedStore() const { return std::min(announced_, limit_.bytes()); }

AnswerBody::AnswerBody(AnswerBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AnswerBody& AnswerBody::operator=(AnswerBody&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

AnswerBody::~AnswerBody() { clear(); }

void AnswerBody::reserve(size_t size) {
  if (size <= capacity_) return;
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  const size_t capacity = (size + kPage - 1) / kPage * kPage;
  void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  // The members are still untouched here, so a failed growth leaves the old bytes and mapping
  // valid. A successful one may move them, which invalidates earlier views.
  if (grown == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void AnswerBody::append(const char* data, size_t size) {
  if (size == 0) return;
  if (size_ + size > capacity_) {
    constexpr size_t kFirst = 64 * 1024;
    // Doubling keeps the number of remappings small: a full 64 KiB body that gets one more byte
    // grows to 128 KiB.
    reserve(std::max({size_ + size, 2 * capacity_, kFirst}));
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void AnswerBody::clear() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

std::string_view wholeCharactersWithin(std::string_view text, size_t bytes) {
  std::string_view kept = text.substr(0, bytes);
  // A character the cut runs through goes: its lead byte announces more
  // continuation bytes (10xxxxxx) than follow it.
  size_t lead = kept.size();
  size_t following = 0;
  while (lead > 0 && following < 4 && (static_cast<unsigned char>(kept[lead - 1]) & 0xC0) == 0x80) {
    --lead;
    ++following;
  }
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(kept[lead - 1]);
    const size_t length = (first & 0xE0) == 0xC0   ? 2
                          : (first & 0xF0) == 0xE0 ? 3
                          : (first & 0xF8) == 0xF0 ? 4
                                                   : 1;
    // Index lead - 1 is the lead byte itself, so it goes too: "abc\xC3" announces 2 bytes, has 1,
    // and becomes "abc".
    if (length > following + 1) kept = kept.substr(0, lead - 1);
  }
  return kept;
}

std::string answerExcerpt(std::string_view text, size_t bytes, bool cut) {
  if (text.size() <= bytes && !cut) return validUtf8(text);
  return validUtf8(wholeCharactersWithin(text, bytes)) + " [answer cut at " +
         std::to_string(bytes) + " bytes]";
}

std::string validUtf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The length a lead byte announces, and the range its second byte must
    // fall in (which rules out overlong forms, surrogates and values past
    // U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Counts the bytes that fit so far; 0 marks a byte that cannot start a character.
    size_t good = length == 0 ? 0 : 1;
    while (good < length && at + good < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + good]);
      const bool fits = good == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      if (!fits) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(text.data() + at, length);
      at += length;
    } else {
      // A broken sequence is one replacement; what broke it starts afresh.
      out += kReplacement;
      // Steps at least one byte, so the loop always advances. E2 82 at the end is skipped as one
      // unit, while E0 80 AF fails at its second byte and yields three replacements.
      at += std::max<size_t>(good, 1);
    }
  }
  return out;
}

}  // namespace vud::utils
