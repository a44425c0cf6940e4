// The configuration reader's opening of a file: what it refuses before
// OpenCV reads it in each of its three text forms (XML, YAML, JSON), and
// that the forms of one file give the same nodes.
#include "util/config_front.h"

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_test_files.h"
#include "storage_forms.h"

namespace config_front_test {

using deze::facerec::openConfigFile;
using namespace std::string_literals;

// Every text goes through one file in the temporary directory, so a case replaces the one before
// it. The file name has no extension: the form has to be told from the first bytes alone.
class OpenConfigFile : public engine_testing::TempDirTest {
 protected:
  // Binary mode keeps the CR LF, lone CR and NUL bytes of the cases as given. The unnamed stream
  // is destroyed at the end of its statement, so the file is flushed and closed before the caller
  // gets its path.
  std::string write(const std::string& text) const {
    const std::string where = path("config");
    std::ofstream(where, std::ios::binary | std::ios::trunc) << text;
    return where;
  }
};

// Repeats the text of kNotConfiguration, which has internal linkage, so a change of wording there
// has to be made here too.
constexpr char kRefused[] = "not a configuration file";
// The cut case drops the last five characters, "age>" and the newline, which leaves the closing
// tag open. The oversized case adds 64 MiB of spaces: XML allows white space after the root
// element, so only the size limit can refuse it.
const std::string kStorage =
    "<?xml version=\"1.0\"?>\n<opencv_storage>\n<min_size>25</min_size>\n</opencv_storage>\n";

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Files with "min_size" 25 and an entry that nests `levels` collections
// (elements) under the top level: `levels` + 1 deep in all.
std::string deepXml(int levels) {
  // Depth counts from the root: with 63 levels the root is 1 and the innermost element 64, equal
  // to kMaxDepth; one more makes 65 and enterElement stops the parser. The min_size element closes
  // before the nest begins and adds nothing.
  return "<?xml version=\"1.0\"?>\n<opencv_storage>\n<min_size>25</min_size>\n" +
         repeat("<a>", levels) + "1" + repeat("</a>", levels) + "\n</opencv_storage>\n";
}
// The top-level map is the first entry of the level stack and each opening bracket pushes another,
// so 63 lists reach 64, the last size that yamlEventKept accepts.
std::string deepYaml(int levels) {
  return "%YAML:1.0\nmin_size: 25\nd: " + repeat("[", levels) + repeat("]", levels) + "\n";
}
// The outer object takes depth 1 before the first list, so with 64 lists enter() counts to 65 and
// returns false, which ends the parse.
std::string deepJson(int levels) {
  return "{\"min_size\": 25, \"d\": " + repeat("[", levels) + repeat("]", levels) + "}";
}

TEST_F(OpenConfigFile, ScreensTheBytesBeforeOpenCVReadsThem) {
  struct Case {
    // A std::string, so that a NUL inside a case survives; those cases carry the s suffix, because
    // a plain literal would be taken only up to the NUL.
    std::string text;
    const char* failure;  // empty: opens, and "min_size" reads 25
    const char* why;
  };
  // The XML cases with a "_" element and with a bare number are well formed and shallow, so Expat
  // passes them and their refusal comes from the steps after the screen. The JSON case with a
  // leading space fails as XML, since its text does not begin with a brace.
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
      {"<?xml version=\"1.0\"?>\n<opencv_storage>\n<_>1</_>\n</opencv_storage>\n", kRefused,
       "an element that OpenCV cannot put in the top-level map"},
      {"<?xml version=\"1.0\"?>\n<opencv_storage>5</opencv_storage>\n", kRefused,
       "a top level that is a number"},
      {deepXml(63), "", "XML as deep as the bound"},
      {deepXml(64), kRefused, "XML past the bound"},
      {deepXml(200000), kRefused, "XML 200,000 deep: OpenCV's reader overflows the stack"},

      {"%YAML:1.0\n---\nmin_size: 25\n", "", "OpenCV's YAML form"},
      {"\xEF\xBB\xBF%YAML 1.0\nmin_size: 25 # a comment\nname: \"a b\"\n...\n# the end\n", "",
       "a byte order mark, the header with a space, no \"---\", a comment and \"...\""},
      {"%YAML:1.0\r\n---\r\nmin_size: 25\r\n", "", "lines that end in CR LF"},
      {"%YAML:1.0\nmin_size: 25\n"
       "m: !!opencv-matrix\n  rows: 1\n  cols: 1\n  dt: d\n  data: [ 1. ]\n",
       "", "a tag that OpenCV writes"},
      {deepYaml(63), "", "YAML as deep as the bound"},
      {deepYaml(64), kRefused, "YAML past the bound"},
      {deepYaml(200000), kRefused, "YAML 200,000 deep"},
      {"%YAML:1.0adimpl_\xEF\xBB\xBF"
       "exml\"\n  - \"b.xml\"\nro - \"b.xml\"\nroc:c: [ 0,%0, 0.5, 1 ]\n",
       kRefused, "the header with more on its line, and a top-level list that ends early"},
      {"%YAML:1.0\nmin_size: 25\n...- x: 2\nb: 3\n", kRefused,
       "a key beginning \"...\" ends OpenCV's top-level map: it loops on the '-' after"},
      {"%YAML:1.0\n---\n[a]: 1\n-b: 2\nmin_size: 25\n", kRefused,
       "a flow key ends OpenCV's top-level map: it loops on the '-' after"},
      {"%YAML:1.0\n  min_size: 25\nro - b\nc: 3\n", kRefused,
       "an indented top-level map ends early: OpenCV loops on the '-' after"},
      {"%YAML:1.0\n- 25\n", kRefused, "a top-level list"},
      {"%YAML:1.0\n---\n{min_size: 25}\n", kRefused, "a top-level flow map"},
      {"%YAML:1.0\n\"min_size\": 25\n", kRefused,
       "a quoted key, which OpenCV reads with its quotes"},
      {"%YAML:1.0\nmin_size: &a 25\nb: *a\n", kRefused, "an anchor and an alias"},
      {"%YAML:1.0\nmin_size: 25\nb: !!binary |\n  AAAA\n", kRefused, "base64 data"},
      {"%YAML:1.0\nmin_size: !int 25\n", kRefused, "a local tag"},
      {"%YAML:1.0\nmin_size: 25\n---\nb: 1\n", kRefused, "two documents"},
      {"%YAML:1.0\n%TAG ! tag:a,2000:\n---\nmin_size: 25\n", kRefused, "a directive"},
      {"%YAML:2.0\nmin_size: 25\n", kRefused, "another version"},
      {"%YAML:1.0\nmin_size: 25\rb: 1\n", kRefused, "a lone CR, no line end for OpenCV"},
      {"%YAML:1.0\nmin_size: 25\n\0b: 1\n"s, kRefused, "a NUL, where OpenCV stops reading"},

      {"{ \"min_size\": 25 }", "", "OpenCV's JSON form"},
      {"\xEF\xBB\xBF{\"min_size\": 25, \"s\": \"x\", \"l\": [1, 2.5, true, {\"a\": []}]}", "",
       "a byte order mark, texts, lists and maps"},
      {deepJson(63), "", "JSON as deep as the bound"},
      {deepJson(64), kRefused, "JSON past the bound"},
      {deepJson(200000), kRefused, "JSON 200,000 deep"},
      {"{\"min_size\": 25, \"b\": \"$base64$AAAA\"}", kRefused, "base64 data"},
      {"{\"min_size\": 25} x", kRefused, "more after the top level"},
      {"{\"min_size\": 25}\0x"s, kRefused, "a NUL, where OpenCV stops reading"},
      {" {\"min_size\": 25}", kRefused, "a space first: OpenCV takes it for XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cv::FileStorage file;
    EXPECT_EQ(openConfigFile(write(c.text), file), c.failure);
    // A refusal must also leave the storage closed, even where OpenCV had opened it before the
    // check of the root.
    EXPECT_EQ(file.isOpened(), std::string(c.failure).empty());
    if (file.isOpened()) {
      EXPECT_EQ(static_cast<int>(file["min_size"]), 25);
    }
  }
}

// Every committed engine configuration file, written again by OpenCV as YAML
// and as JSON, opens through the screen to the same nodes.
TEST_F(OpenConfigFile, TheCommittedFilesInEveryFormGiveTheSameNodes) {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  // Checked before the path is built, as a std::filesystem::path cannot be made from a null
  // pointer.
  ASSERT_NE(root, nullptr);
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(root) / "conf" / "facerec")) {
    if (entry.path().extension() != ".xml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    cv::FileStorage xml;
    ASSERT_EQ(openConfigFile(entry.path().string(), xml), "");
    for (const char* form : {".yml", ".json"}) {
      SCOPED_TRACE(form);
      const std::string text = engine_testing::storageAs(xml.root(), form);
      cv::FileStorage twin;
      ASSERT_EQ(openConfigFile(write(text), twin), "") << text;
      engine_testing::expectSameNodes(xml.root(), twin.root(), "");
    }
  }
  // Without a floor on the count, a directory holding no XML files would pass with nothing
  // compared.
  EXPECT_GT(files, 100);
}

TEST_F(OpenConfigFile, AFileThatCannotBeReadGivesTheSystemsReason) {
  cv::FileStorage file;
  EXPECT_EQ(openConfigFile(path("missing.xml"), file), "No such file or directory");
  // On Linux fopen opens a directory for reading and only the read fails, so this reaches the
  // ferror branch of readWhole, while the missing file stops at fopen.
  std::filesystem::create_directory(path("folder"));
  EXPECT_EQ(openConfigFile(path("folder"), file), "Is a directory");
  EXPECT_FALSE(file.isOpened());
}

}  // namespace config_front_test
