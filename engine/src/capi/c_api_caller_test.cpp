// The exported interface from a caller written in C that holds nothing but
// handles (engine/testing/c_api_caller.c); LeakSanitizer checks that it
// released every handle and buffer through the entries.
#include <gtest/gtest.h>

#include <string>

#include "c_api_caller.h"
#include "engine_test_files.h"

namespace vud::capi {
namespace {

class CCaller : public engine_testing::TempDirTest {};

TEST_F(CCaller, BuildsSavesReloadsAndCompares) {
  const std::string file = path("tree.json");
  CCallerFailure failure{};
  ASSERT_EQ(cCallerBuildAndSave(file.c_str(), &failure), 0) << failure.message;

  // Compact, keys in byte order, no line break at the end.
  const auto bytes = readFile(file);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"a":{"list":[1,2.5,true],"n":5,"s":"text"}})");

  int equal = -1;
  int equal_after_change = -1;
  char reading[64] = {};
  ASSERT_EQ(
      cCallerReload(file.c_str(), &equal, &equal_after_change, reading, sizeof reading, &failure),
      0)
      << failure.message;
  EXPECT_EQ(equal, 1);
  EXPECT_EQ(equal_after_change, 0);
  EXPECT_STREQ(reading, "list,n,s:text");
}

TEST_F(CCaller, AMissingFileGivesTheFileEntrysError) {
  const std::string missing = path("no-such.json");
  CCallerFailure failure{};
  ASSERT_EQ(cCallerLoadMissing(missing.c_str(), &failure), 0);
  EXPECT_EQ(failure.code, 0x5470a78eu);
  const std::string message = failure.message;
  EXPECT_EQ(message.rfind("Assertion 'json_file.is_open()' failed (cant open ", 0), 0u) << message;
  EXPECT_NE(message.find(missing), std::string::npos) << message;
  EXPECT_NE(message.find("), error code: 0x5e6f5bbb."), std::string::npos) << message;
  const std::string ending = " wrap code: 0x5470a78e. sdk version: 3.22.2.";
  ASSERT_GE(message.size(), ending.size());
  EXPECT_EQ(message.substr(message.size() - ending.size()), ending);
}

}  // namespace
}  // namespace vud::capi
