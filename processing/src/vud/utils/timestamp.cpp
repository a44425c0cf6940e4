#include "vud/utils/timestamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace vud::utils::timestamp {

std::string timestamp_to_iso_8601(uint64_t ms, bool use_utc) {
  const auto seconds = static_cast<time_t>(ms / 1000);

  // The reentrant forms: gmtime and localtime share one static record with
  // every other caller in the process, and a lock of ours cannot cover those.
  std::tm broken_down{};
  const std::tm* done = use_utc ? gmtime_r(&seconds, &broken_down)
                                : localtime_r(&seconds, &broken_down);
  if (done == nullptr) throw std::runtime_error("timestamp_to_iso_8601: time out of range");

  char date_time[200];
  char offset[200];
  std::strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:", &broken_down);
  std::strftime(offset, sizeof offset, "%z", &broken_down);
  if (std::strlen(offset) < 5) throw std::runtime_error("timestamp_to_iso_8601: no zone offset");

  // Seconds come from the count itself, not from the broken-down time.
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%02u.%03u000",
                static_cast<unsigned>((ms / 1000) % 60), static_cast<unsigned>(ms % 1000));

  std::string text = date_time;
  text += fraction;
  text.append(offset, 3);
  text += ':';
  text.append(offset + 3, 2);
  return text;
}

TimestampISOContainer::TimestampISOContainer(uint64_t ms, bool use_utc)
    : _timestamp(ms), _use_utc(use_utc) {}

const std::string& TimestampISOContainer::toISO() {
  if (_timestamp == _text_stamp) return _text;
  _text = timestamp_to_iso_8601(_timestamp, _use_utc);
  _text_stamp = _timestamp;
  return _text;
}

}  // namespace vud::utils::timestamp
