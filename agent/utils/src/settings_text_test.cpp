#include "settings_text.h"

#include <gtest/gtest.h>

#include <string>

namespace settings_text_test {

TEST(SettingsText, ParseErrorsNameTheTextAndTheByteButNeverQuoteIt) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case kCases[] = {
      {R"({"token": "tok-SECRET" x})", "POST /config: not valid JSON (error at byte 23)"},
      {R"({"a": tok-SECRET})", "POST /config: not valid JSON (error at byte 7)"},
      {"{\"a\": 1", "POST /config: not valid JSON (error at byte 7)"},
      {std::string("{\"a\": 1}\0tok-SECRET", 19), "POST /config: not valid JSON (a NUL byte at byte 8)"},
      {std::string(300, '[') + std::string(300, ']'),
       "POST /config: not valid JSON (nested deeper than 256 levels)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      settings_text::parseSettingsText(c.text, "POST /config");
      ADD_FAILURE() << "accepted";
    } catch (const settings_text::SettingsRefusal& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(settings_text::parseSettingsText(R"({"a": [1]})", "x").at("a").size(), 1u);
}

}  // namespace settings_text_test
