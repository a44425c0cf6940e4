#include "vud/utils/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace timestamp_test {

using vud::utils::timestamp::timestamp_to_iso_8601;
using vud::utils::timestamp::TimestampISOContainer;

// Sets the process's time zone for one scope and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) _old = old;
    use(zone);
  }
  ~ScopedTimeZone() {
    if (_old) {
      setenv("TZ", _old->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> _old;
};

// POSIX zone texts, so no time zone database is needed.
constexpr const char* kIndia = "IST-5:30";        // five and a half hours east
constexpr const char* kWestHalfHour = "XYZ5:30";  // five and a half hours west

TEST(TimestampToIso8601Test, Utc) {
  struct Case {
    uint64_t ms;
    const char* text;
    const char* why;
  };
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00.000000+00:00", "the epoch"},
      {1, "1970-01-01T00:00:00.001000+00:00", "milliseconds, zero-padded"},
      {59999, "1970-01-01T00:00:59.999000+00:00", "last millisecond of a minute"},
      {86399999, "1970-01-01T23:59:59.999000+00:00", "last millisecond of a day"},
      {1700000000123, "2023-11-14T22:13:20.123000+00:00", "a recent time"},
      {951782400000, "2000-02-29T00:00:00.000000+00:00", "leap day"},
      {4102444800000, "2100-01-01T00:00:00.000000+00:00", "beyond 32-bit seconds"},
  };
  // The zone of the process does not matter in UTC.
  ScopedTimeZone zone(kIndia);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(timestamp_to_iso_8601(c.ms, true), c.text);
  }
}

TEST(TimestampToIso8601Test, LocalTimeWritesTheZoneOffset) {
  struct Case {
    const char* zone;
    uint64_t ms;
    const char* text;
    const char* why;
  };
  const Case kCases[] = {
      {"UTC0", 1700000000123, "2023-11-14T22:13:20.123000+00:00", "UTC as local zone"},
      {kIndia, 1700000000123, "2023-11-15T03:43:20.123000+05:30", "east, crosses midnight"},
      {kWestHalfHour, 1700000000123, "2023-11-14T16:43:20.123000-05:30", "west, half hour"},
      {kWestHalfHour, 0, "1969-12-31T18:30:00.000000-05:30", "before the epoch locally"},
  };
  ScopedTimeZone zone("UTC0");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    zone.use(c.zone);
    EXPECT_EQ(timestamp_to_iso_8601(c.ms, false), c.text);
  }
}

TEST(TimestampISOContainerTest, FormatsOnlyWhenTheStampChanges) {
  // Local time makes a re-format visible: the zone changes between calls.
  ScopedTimeZone zone(kIndia);
  TimestampISOContainer container(0, false);
  EXPECT_EQ(container.toISO(), "1970-01-01T00:00:00.000000+00:00")
      << "the kept epoch text is returned without formatting";

  container.access() = 1700000000123;
  EXPECT_EQ(container.toISO(), "2023-11-15T03:43:20.123000+05:30");
  zone.use(kWestHalfHour);
  EXPECT_EQ(container.toISO(), "2023-11-15T03:43:20.123000+05:30")
      << "an unchanged stamp keeps its text";

  container.access() += 1;
  EXPECT_EQ(container.access(), 1700000000124u);
  EXPECT_EQ(container.toISO(), "2023-11-14T16:43:20.124000-05:30");
}

TEST(TimestampISOContainerTest, DefaultsToUtc) {
  ScopedTimeZone zone(kIndia);
  TimestampISOContainer container(1700000000123);
  EXPECT_EQ(container.access(), 1700000000123u);
  EXPECT_EQ(container.toISO(), "2023-11-14T22:13:20.123000+00:00");
  container.access() = 0;
  EXPECT_EQ(container.toISO(), "1970-01-01T00:00:00.000000+00:00");
}

}  // namespace timestamp_test
