// A fresh folder for one test's files, removed with everything in it when the
// object goes. Under the system's temporary folder ($TMPDIR or /tmp).
#pragma once

#include <string>

namespace vud::testing {

class TempDir {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
  // Only the process that made the folder removes it: a forked child that
  // ends through exit() runs the destructors of its parent's static folders.
  int owner_;
};

}  // namespace vud::testing
