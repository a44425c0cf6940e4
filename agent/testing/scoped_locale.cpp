/*
 * Builds a locale with localedef and makes it the process's C library locale through LOCPATH and
 * setlocale. The built folders sit in a static map shared by the objects of the process, while the
 * earlier settings are kept in the object for its destructor. A locale that cannot be had does not
 * throw: the reason is left in failure_.
 */
#include "scoped_locale.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>

#include "vud/testing/temp_dir.h"

namespace agent::testing {

namespace {

// The folder a locale was made in, by name; made at its first use.
const std::string& localeFolder(const std::string& source, const std::string& charmap,
                                const std::string& name) {
  static std::map<std::string, std::unique_ptr<vud::testing::TempDir>> folders;
  std::unique_ptr<vud::testing::TempDir>& folder = folders[name];
  // A failed build keeps its folder too, so localedef is not run again for that name and the
  // constructor's stat fails the same way.
  if (!folder) {
    folder = std::make_unique<vud::testing::TempDir>();
    const std::string command = "localedef -i '" + source + "' -f '" + charmap + "' '" +
                                folder->file(name) + "' > /dev/null 2>&1";
    // localedef ends with 1 when it only warned: what it wrote decides.
    (void)std::system(command.c_str());
  }
  return folder->path();
}

}  // namespace

ScopedLocale::ScopedLocale(const std::string& source, const std::string& charmap)
    : name_(source + "." + charmap), folder_(localeFolder(source, charmap, name_)) {
  const std::string made = folder_ + "/" + name_;
  struct stat entry {};
  if (::stat((made + "/LC_CTYPE").c_str(), &entry) != 0) {
    failure_ = "localedef could not make " + name_ + " (no localedef or no locale sources)";
    return;
  }
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied, since a later setlocale may overwrite the string behind the pointer.
  previousLocale_ = previous != nullptr ? previous : "C";
  const char* locPath = std::getenv("LOCPATH");
  hadLocPath_ = locPath != nullptr;
  if (hadLocPath_) previousLocPath_ = locPath;
  ::setenv("LOCPATH", folder_.c_str(), 1);
  // LOCPATH must be set by now, as setlocale looks there for the new locale. A refusal leaves the
  // old locale in force, so set_ stays false and the destructor skips setlocale.
  if (std::setlocale(LC_ALL, name_.c_str()) == nullptr) {
    failure_ = "the C library refused the locale " + name_ + " made with localedef";
    return;
  }
  set_ = true;
}

ScopedLocale::~ScopedLocale() {
  if (set_) std::setlocale(LC_ALL, previousLocale_.c_str());
  if (hadLocPath_) {
    ::setenv("LOCPATH", previousLocPath_.c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
}

}  // namespace agent::testing
