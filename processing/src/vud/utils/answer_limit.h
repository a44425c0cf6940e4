// How much of an HTTP answer's body the system takes. Every answer it reads
// is held to a limit, so that no peer decides what an answer costs in memory
// or on disk, and each caller names the limit that fits what it does with
// the answer:
//
//   session->setAnswerLimit(AnswerLimit::keepAtMost(0));          // status only
//   session->setAnswerLimit(AnswerLimit::refuseAbove(16 << 20));  // parsed
//
// The HTTP client session (http_session.h) and the face database's request
// wrapper both measure their bodies with an AnswerMeter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vud::utils {

class AnswerLimit {
 public:
  // An unused answer is read on past what it keeps up to this many bytes,
  // so that an ordinary answer (a redirect's short page among them) ends as
  // its peer meant; beyond, the transfer is ended.
  static constexpr uint64_t kUnusedReadLimit = 64 * 1024;
  // The limit of a caller that names none.
  static constexpr uint64_t kDefaultBytes = uint64_t{64} << 20;

  // An answer read for its status and at most `keep` bytes of its body (a
  // message to show): later bytes are dropped as they arrive, and once the
  // body passes max(keep, kUnusedReadLimit) the transfer ends there; the
  // answer stands as received, cut.
  static AnswerLimit keepAtMost(uint64_t keep) { return AnswerLimit(keep, false); }
  // An answer that is parsed or passed on whole: one whose body is longer
  // than `bytes` (as announced, or as it arrives) is refused: the exchange
  // fails with refusal() and nothing of the body is kept.
  static AnswerLimit refuseAbove(uint64_t bytes) { return AnswerLimit(bytes, true); }

  // refuseAbove(kDefaultBytes).
  AnswerLimit() : AnswerLimit(kDefaultBytes, true) {}

  bool refuses() const { return refuses_; }
  // The most body bytes kept.
  uint64_t bytes() const { return bytes_; }
  // The failure text of a refused answer: "answer refused: larger than
  // 16 MiB (16777216 bytes)".
  std::string refusal() const;

 private:
  AnswerLimit(uint64_t bytes, bool refuses) : bytes_(bytes), refuses_(refuses) {}

  uint64_t bytes_;
  bool refuses_;
};

// One answer's body held to an AnswerLimit as it arrives: a body callback
// asks how much of each piece to store, and then whether to end the
// transfer. Belongs to the transfer's thread.
//
//   const size_t store = meter.take(size);
//   body.append(data, store);
//   return meter.stop() ? 0 : size;  // any other count ends the transfer
class AnswerMeter {
 public:
  explicit AnswerMeter(AnswerLimit limit = AnswerLimit()) : limit_(limit) {}

  // A new answer begins (an interim one, the next hop of a redirect).
  void restart();
  // The length the answer announces ("Content-Length"); a refusing limit
  // refuses a longer one at once.
  void announce(uint64_t length);
  // Of `size` bytes that just arrived, how many, from the front, to store.
  size_t take(size_t size);

  // The transfer must end now: refused, or an unused answer read far enough.
  bool stop() const { return refused_ || ended_; }
  bool refused() const { return refused_; }
  // Ended on purpose; the answer stands as received.
  bool ended() const { return ended_; }
  // More body than is kept arrived or was announced.
  bool cut() const;
  // The bytes the body is expected to store: the announced length within
  // the limit (0 when none was announced).
  uint64_t expectedStore() const;
  const AnswerLimit& limit() const { return limit_; }

 private:
  AnswerLimit limit_;
  uint64_t announced_ = 0;
  uint64_t received_ = 0;
  bool refused_ = false;
  bool ended_ = false;
};

// A body's bytes in memory mapped for it alone and given back to the system
// when it goes: a large answer does not stay with the allocator, which keeps
// the pages it frees (cmake/jemalloc_options.c). Grows without copying
// (mremap). Move-only; belongs to one thread at a time.
class AnswerBody {
 public:
  AnswerBody() = default;
  AnswerBody(AnswerBody&& other) noexcept;
  AnswerBody& operator=(AnswerBody&& other) noexcept;
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;
  ~AnswerBody();

  // Throws std::bad_alloc when the memory cannot be had.
  void append(const char* data, size_t size);
  // Room for `size` bytes in all, made at once.
  void reserve(size_t size);
  // Empty, its memory given back.
  void clear();

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// An answer's body as a log line or the status shows it: `text` when it has
// at most `bytes` and `cut` is false; else its first `bytes` (fewer when the
// cut would fall inside a UTF-8 character) and " [answer cut at <bytes>
// bytes]". Made valid UTF-8 (validUtf8), so that a strict JSON writer takes it.
std::string answerExcerpt(std::string_view text, size_t bytes, bool cut = false);
// The first `bytes` of `text`, fewer when the cut would fall inside a UTF-8
// character.
std::string_view wholeCharactersWithin(std::string_view text, size_t bytes);
// `text` with every byte that does not belong to a well-formed UTF-8
// character (a stray continuation, a cut or overlong sequence, a surrogate,
// beyond U+10FFFF) replaced by U+FFFD; valid text comes back unchanged.
std::string validUtf8(std::string_view text);

}  // namespace vud::utils
