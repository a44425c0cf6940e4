// A locale the machine need not have installed, made for a test with
// localedef in a folder of its own and set as the process's C library
// locale while the object lives (the agent's Qt application sets it so
// from the environment).
//
//   agent::testing::ScopedLocale turkish("tr_TR", "UTF-8");
//   if (!turkish.failure().empty()) GTEST_SKIP() << turkish.failure();
//
// One at a time, on the test's thread. A locale is made once a process.
#pragma once

#include <string>

namespace agent::testing {

class ScopedLocale {
 public:
  // `source` names the locale's definition ("tr_TR"), `charmap` its
  // character set ("UTF-8"); the locale is called source + "." + charmap.
  ScopedLocale(const std::string& source, const std::string& charmap);
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  // The locale there was before, and LOCPATH as it was.
  ~ScopedLocale();

  // Empty once the locale is set; else why it could not be.
  const std::string& failure() const { return failure_; }
  // The folder to give a child process as LOCPATH.
  const std::string& folder() const { return folder_; }
  // "tr_TR.UTF-8".
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string folder_;
  std::string failure_;
  std::string previousLocale_;
  bool hadLocPath_ = false;
  std::string previousLocPath_;
  bool set_ = false;
};

}  // namespace agent::testing
