// The video worker's debug trace: one switch per worker, fixed at
// construction, and whole blocks of text on the standard log stream, one
// per event (a frame taken in, a stream reset, a frame tracked, a template,
// a match, the worker created). Nothing reads the trace back.
//
// A block:
//   "\n <title> --[[\n  - - - time: 2024-Mar-05 09:07:03.000450"
//   "\n    label      : value"     one line per value, labels padded
//   "\n]]\n"
// It is assembled apart and handed to the stream in one write followed by a
// flush, so blocks written from several threads at once never interleave;
// no lock is taken.
#pragma once

#include <chrono>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace deze::facerec::vardovideoworker {

// The environment variable that switches the trace on when the
// configuration leaves it off; only the exact value "1" does.
inline constexpr const char kDebugLogVariable[] = "RUZODE_VIDEOWORKER_DEBUG_LOG_ENABLED";

// The switch from the configuration's `debug_log_enabled` reading: on when
// it is not 0, else as the environment variable says at this moment.
bool debugLogSwitch(int debug_log_enabled);

// "2024-Mar-05 09:07:03", with ".000450" appended only when the
// microseconds are not 0; in UTC, below a microsecond truncated. Throws
// std::runtime_error "could not convert calendar time to UTC time" when the
// time has no UTC breakdown.
std::string formatTimeLogString(std::chrono::system_clock::time_point time);
// The current time in that form.
std::string get_time_log_string();

// One block under assembly; `write` hands it to the stream.
class DebugBlock {
 public:
  // `opening` is the block's text before the time, e.g.
  // "\n VideoWorker::addVideoFrame --[[\n  - - - time: ".
  explicit DebugBlock(const char* opening);

  // "\n" + indent + label padded with blanks to `width` + separator +
  // value in the stream's default formatting (booleans as 0 or 1).
  template <typename T>
  DebugBlock& line(const char* indent, const std::string& label, int width, const T& value,
                   const char* separator = " : ") {
    _text << '\n' << indent << std::left << std::setw(width) << label << separator << value;
    return *this;
  }
  // Text as it is, for group openings and blank lines.
  DebugBlock& raw(const std::string& text) {
    _text << text;
    return *this;
  }

  // The block with its closing "\n]]\n".
  std::string text() const;
  // One write of text() to `out`, then a flush.
  void write(std::ostream& out) const;

 private:
  std::ostringstream _text;
};

// The worker's switch and its writer. With the switch off a block costs one
// test: nothing is assembled and the time is not taken.
class DebugLog {
 public:
  explicit DebugLog(bool enabled = false) : _enabled(enabled) {}

  bool enabled() const { return _enabled; }

  // When on, a block with `opening` filled by `fill` (called with the
  // DebugBlock&) goes to std::clog. Safe from any thread.
  template <typename Fill>
  void write(const char* opening, Fill&& fill) const {
    if (!_enabled) return;
    DebugBlock block(opening);
    std::forward<Fill>(fill)(block);
    emit(block);
  }

 private:
  static void emit(const DebugBlock& block);

  bool _enabled;
};

}  // namespace deze::facerec::vardovideoworker
