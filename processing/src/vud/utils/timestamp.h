// ISO 8601 texts of millisecond time stamps.
#pragma once

#include <cstdint>
#include <string>

namespace vud::utils::timestamp {

// `ms` (milliseconds since 1970-01-01T00:00:00 UTC) as ISO 8601 text with six
// fractional digits, the last three always 0, and a numeric offset:
// "2023-11-14T22:13:20.123000+00:00". `use_utc` false uses the process's
// local time zone (TZ) and its offset instead. Any thread may call.
std::string timestamp_to_iso_8601(uint64_t ms, bool use_utc);

// A millisecond time stamp with its ISO text, formatted only when the time
// stamp has changed since the text was made. Not synchronised: a container
// shared between threads needs its owner's lock.
class TimestampISOContainer {
 public:
  // `use_utc` false formats in local time; the text kept for a time stamp of
  // 0 is always the UTC one.
  explicit TimestampISOContainer(uint64_t ms, bool use_utc = true);

  uint64_t& access() { return _timestamp; }
  // The text of the current time stamp.
  const std::string& toISO();

 private:
  std::string _text = "1970-01-01T00:00:00.000000+00:00";
  uint64_t _text_stamp = 0;
  uint64_t _timestamp;
  bool _use_utc;
};

}  // namespace vud::utils::timestamp
