#include "vud/utils/rassert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vud::utils::rassert {
namespace {

std::string textOf(void (*fail)()) {
  try {
    fail();
  } catch (const Error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(RassertTest, MessageForms) {
  struct Case {
    void (*fail)();
    const char* text;
  };
  const Case kCases[] = {
      {[] { int i = -1; RASSERT(i >= 0, 0x35426378); },
       "Assertion 'i >= 0' failed, error code: 0x35426378."},
      {[] { RASSERT(false, 0); }, "Assertion 'false' failed, error code: 0x00000000."},
      {[] { RASSERT_NOEXPR(1 == 2, 0x1u); }, "Assertion failed, error code: 0x00000001."},
      {[] { RASSERT_MSG(false, 0x7a11d233, "only 8U and 32F image types are suported"); },
       "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233."},
      {[] { RASSERT_HINT(1 > 2, 0xabcdef01, std::string("bad"), ""); },
       "Assertion '1 > 2' failed (bad ), error code: 0xabcdef01."},
      {[] { RERROR(0x07656a9c, "No buffer"); }, "Error 'No buffer', error code: 0x07656a9c."},
      {[] {
         errno = ENOENT;
         RASSERT_FILE(false, 0x10, std::string("/nope"), "");
       },
       "Assertion 'false' failed (An error occurred while opening the file: /nope. System "
       "error description: No such file or directory. \"\") Error code: 0x00000010."},
  };
  for (const auto& c : kCases) EXPECT_EQ(textOf(c.fail), c.text);
}

TEST(RassertTest, CopiesKeepCodeAndText) {
  try {
    RERROR(0x07656a9c, "x");
  } catch (const Error& e) {
    std::vector<Error> kept{e};
    Error moved = std::move(kept.front());
    EXPECT_EQ(moved.code, 0x07656a9cu);
    EXPECT_STREQ(moved.what(), e.what());
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(RassertTest, FreeCheckThrowsPlainRuntimeError) {
  EXPECT_NO_THROW(_rassert(true, "unused"));
  try {
    _rassert(false, "exact text");
    FAIL() << "nothing thrown";
  } catch (const Error&) {
    FAIL() << "must not be an rassert::Error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "exact text");
  }
}

}  // namespace
}  // namespace vud::utils::rassert
