#include "video_worker/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace deze::facerec::vardovideoworker {

namespace {
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char kClosing[] = "\n]]\n";
}  // namespace

bool debugLogSwitch(int debug_log_enabled) {
  if (debug_log_enabled != 0) return true;
  const char* variable = std::getenv(kDebugLogVariable);
  return variable && std::strcmp(variable, "1") == 0;
}

std::string formatTimeLogString(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(micros);
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  const long fraction = static_cast<long>((micros - secs).count());
  std::tm utc{};
  if (!gmtime_r(&whole, &utc)) throw std::runtime_error("could not convert calendar time to UTC time");
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                             kMonths[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (fraction != 0)
    length += std::snprintf(text + length, sizeof text - length, ".%06ld", fraction);
  return std::string(text, length);
}

std::string get_time_log_string() { return formatTimeLogString(std::chrono::system_clock::now()); }

DebugBlock::DebugBlock(const char* opening) { _text << opening << get_time_log_string(); }

std::string DebugBlock::text() const { return _text.str() + kClosing; }

void DebugBlock::write(std::ostream& out) const {
  const std::string whole = text();
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out.flush();
}

void DebugLog::emit(const DebugBlock& block) { block.write(std::clog); }

}  // namespace deze::facerec::vardovideoworker
