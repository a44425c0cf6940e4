#include "qjson_functions.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qjson_functions_test {

namespace fs = boost::filesystem;

class QJsonFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::unique_path("qjson-%%%%-%%%%-%%%%");
    fs::create_directory(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  static void writeRaw(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string readRaw(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir;
};

TEST_F(QJsonFunctionsTest, ReadsWholeFilesAndEmptyOnFailure) {
  writeRaw(path("doc.json"), "{\"a\": 1}\n[2]\n");
  writeRaw(path("empty.json"), "");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string file;
    std::string expected;
    const char* why;
  };
  const Case kCases[] = {
      {path("doc.json"), "{\"a\": 1}\n[2]\n", "all lines, unparsed"},
      {path("empty.json"), "", "empty file"},
      {path("missing.json"), "", "missing file reads as empty"},
      {path("folder"), "", "a directory cannot be read"},
      {path("doc.json") + std::string(1, '\0') + "tail", "{\"a\": 1}\n[2]\n",
       "the path ends at its first NUL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(QJsonFunctions::getFileContents(c.file), c.expected);
  }
}

TEST_F(QJsonFunctionsTest, WritingTruncatesAndCreates) {
  struct Case {
    std::string before;  // empty: no file beforehand
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {"", "{}\n", "creates a missing file"},
      {"a much longer old content\n", "short", "truncates a longer file"},
      {"old", "", "the empty text leaves an empty file"},
      {"", std::string("bin\0ary\r\n", 9), "bytes are written as they are"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string file = path("out.json");
    fs::remove(file);
    if (!c.before.empty()) writeRaw(file, c.before);
    QJsonFunctions::setFileContents(file, c.text);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(readRaw(file), c.text);
  }
}

TEST_F(QJsonFunctionsTest, WritingWhereNoFileCanBeIsReported) {
  fs::create_directory(dir / "folder");
  EXPECT_THROW(QJsonFunctions::setFileContents(path("folder"), "text"), std::system_error);
  EXPECT_THROW(QJsonFunctions::setFileContents(path("no/such/dir.json"), "text"),
               std::system_error);
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST_F(QJsonFunctionsTest, WrittenTextReadsBack) {
  const std::string text = "{\n\t\"name\": \"Zoë\"\n}\n";
  QJsonFunctions::setFileContents(path("round.json"), text);
  EXPECT_EQ(QJsonFunctions::getFileContents(path("round.json")), text);
}

TEST(QJsonToStringTest, IndentedUtf8Text) {
  QJsonObject nested;
  nested["x"] = 1.5;
  QJsonObject object;
  object["name"] = QString::fromUtf8("Zoë");
  object["list"] = QJsonArray{1, true};
  object["nested"] = nested;
  struct Case {
    QJsonObject object;
    std::string expected;
    const char* why;
  };
  const Case kCases[] = {
      {QJsonObject(), "{\n}\n", "empty object, still the indented form"},
      {object,
       "{\n"
       "    \"list\": [\n"
       "        1,\n"
       "        true\n"
       "    ],\n"
       "    \"name\": \"Zo\xc3\xab\",\n"
       "    \"nested\": {\n"
       "        \"x\": 1.5\n"
       "    }\n"
       "}\n",
       "keys sorted, four-blank indent, non-ASCII kept as UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(QJsonFunctions::qjson2string(c.object), c.expected);
  }
}

}  // namespace qjson_functions_test
