// The configuration reader's opening of a file: what it refuses before
// OpenCV reads it, and that the three text forms OpenCV reads still open.
#include "util/config_front.h"

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine_test_files.h"

namespace config_front_test {

using deze::facerec::openConfigFile;

class OpenConfigFile : public engine_testing::TempDirTest {
 protected:
  std::string write(const std::string& text) const {
    const std::string where = path("config");
    std::ofstream(where, std::ios::binary | std::ios::trunc) << text;
    return where;
  }
};

constexpr char kRefused[] = "not a configuration file";
const std::string kStorage =
    "<?xml version=\"1.0\"?>\n<opencv_storage>\n<min_size>25</min_size>\n</opencv_storage>\n";

TEST_F(OpenConfigFile, ScreensTheBytesBeforeOpenCVReadsThem) {
  struct Case {
    std::string text;
    const char* failure;  // empty: opens, and "min_size" reads 25
    const char* why;
  };
  const Case cases[] = {
      {"<?xml version=", kRefused, "cut after the declaration's '=': OpenCV reads null"},
      {"<?xml a=", kRefused, "cut after any attribute's '='"},
      {"<?xml version=\"1.0\" encoding=", kRefused, "cut after the encoding's '='"},
      {kStorage.substr(0, kStorage.size() - 5), kRefused, "cut inside the closing tag"},
      {"", kRefused, "an empty file"},
      {"<<<", kRefused, "no XML at all"},
      {"<?xml version=\"1.0\"?>\n<opencv_storage><min_size>25</min_size></opencv_storage><x/>",
       kRefused, "two root elements"},
      {kStorage + std::string(size_t{64} << 20, ' '), kRefused,
       "past 64 MiB: a path to a video is not read whole"},
      {kStorage, "", "a whole storage"},
      {"\xEF\xBB\xBF" + kStorage, "", "a byte order mark before it"},
      {"%YAML:1.0\n---\nmin_size: 25\n", kRefused,
       "OpenCV's YAML form: its reader loops for ever on some damaged files"},
      {"%YAML:1.0adimpl_\xEF\xBB\xBF"
       "exml\"\n  - \"b.xml\"\nro - \"b.xml\"\nroc:c: [ 0,%0, 0.5, 1 ]\n",
       kRefused, "one of them"},
      {"<?xml version=\"1.0\"?>\n<opencv_storage>\n<_>1</_>\n</opencv_storage>\n", kRefused,
       "an element that OpenCV cannot put in the top-level map"},
      {"<?xml version=\"1.0\"?>\n<opencv_storage>5</opencv_storage>\n", kRefused,
       "a top level that is a number"},
      {"{ \"min_size\": 25 }", kRefused, "OpenCV's JSON form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cv::FileStorage file;
    EXPECT_EQ(openConfigFile(write(c.text), file), c.failure);
    EXPECT_EQ(file.isOpened(), std::string(c.failure).empty());
    if (file.isOpened()) EXPECT_EQ(static_cast<int>(file["min_size"]), 25);
  }
}

TEST_F(OpenConfigFile, AFileThatCannotBeReadGivesTheSystemsReason) {
  cv::FileStorage file;
  EXPECT_EQ(openConfigFile(path("missing.xml"), file), "No such file or directory");
  std::filesystem::create_directory(path("folder"));
  EXPECT_EQ(openConfigFile(path("folder"), file), "Is a directory");
  EXPECT_FALSE(file.isOpened());
}

}  // namespace config_front_test
