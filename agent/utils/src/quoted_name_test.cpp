#include "quoted_name.h"

#include <gtest/gtest.h>

#include <string>

namespace quoted_name_test {

TEST(QuotedNameTest, EscapesWhatWouldCutOrForgeALine) {
  struct Case {
    std::string in;
    const char* out;
    const char* why;
  };
  const Case kCases[] = {
      {"video_worker_fdatracker", "'video_worker_fdatracker'", "a plain name as it is"},
      {"", "''", "empty"},
      {std::string("a\0b", 3), "'a\\x00b'", "a NUL cuts nothing"},
      {"a\nINFO forged\r\tx", "'a\\nINFO forged\\r\\tx'", "no second line"},
      {"\x1b[31m\x7f", "'\\x1b[31m\\x7f'", "terminal escapes and DEL"},
      {"it's a\\b", "'it\\'s a\\\\b'", "the quote and the escape itself"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'", "UTF-8 stays readable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(quotedName(c.in), c.out);
  }
}

}  // namespace quoted_name_test
