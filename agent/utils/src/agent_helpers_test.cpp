#include "agent_helpers.h"

#include "vud/data/context.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace agent_helpers_test {

namespace fs = boost::filesystem;

TEST(MillisecondsFromTest, TruncatesTowardZero) {
  using std::chrono::microseconds;
  const auto now = std::chrono::steady_clock::now();
  // Time only moves on between taking `now` and the call, so the lower bound
  // is exact and the upper one allows for a slow machine.
  const int64_t almostTwo = millisecondsFrom(now - microseconds(1999));
  EXPECT_GE(almostTwo, 1);
  const int64_t exactlyTen = millisecondsFrom(now - microseconds(10000));
  EXPECT_GE(exactlyTen, 10);
  EXPECT_LE(millisecondsFrom(std::chrono::steady_clock::now() + std::chrono::seconds(5)), -4)
      << "a future point gives a negative count";
}

TEST(MillisecondsFromTest, UptimeCountsFromStaticInitialisation) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_LE(STATIC_INIT_TIMESTAMP, before);
  EXPECT_GE(millisecondsFrom(STATIC_INIT_TIMESTAMP),
            std::chrono::duration_cast<std::chrono::milliseconds>(before - STATIC_INIT_TIMESTAMP)
                .count());
}

struct NotAnException {};

std::string formatThrown(void (*thrower)()) {
  try {
    thrower();
  } catch (const std::exception& e) {
    return formatException(e, 0);
  }
  return "<nothing thrown>";
}

TEST(FormatExceptionTest, NestedLevels) {
  struct Case {
    void (*thrower)();
    std::string expected;
    const char* why;
  };
  const Case kCases[] = {
      {[] { throw std::runtime_error("boom"); }, "exception: boom\n", "plain"},
      {[] {
         try {
           throw std::runtime_error("boom");
         } catch (...) {
           std::throw_with_nested(std::logic_error("outer"));
         }
       },
       "exception: outer\n exception: boom\n", "one nested level"},
      {[] {
         try {
           try {
             throw std::out_of_range("inner");
           } catch (...) {
             std::throw_with_nested(std::runtime_error("middle"));
           }
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       "exception: outer\n exception: middle\n  exception: inner\n", "two nested levels"},
      {[] {
         try {
           throw NotAnException{};
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       "exception: outer\n%UNKNOWN%\n", "inner of another type"},
      {[] { throw std::runtime_error(""); }, "exception: \n", "empty text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(formatThrown(c.thrower), c.expected);
  }
}

TEST(FormatExceptionTest, DepthIndentsAndEmptyNestedIsPlain) {
  EXPECT_EQ(formatException(std::runtime_error("x"), 3), "   exception: x\n");
  // Made outside a handler, the nested part holds nothing.
  struct Empty : std::runtime_error, std::nested_exception {
    Empty() : std::runtime_error("alone") {}
  };
  EXPECT_EQ(formatException(Empty(), 0), "exception: alone\n");
}

TEST(QueryStringToContextTest, Members) {
  using vud::data::context::v2::Context;
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> members;
    const char* why;
  };
  const Case kCases[] = {
      {"a=1&b=x=y&c", {{"a", "1"}, {"b", "x=y"}, {"c", ""}}, "value keeps later '=', bare key"},
      {"a=1&", {{"a", "1"}}, "a final '&' starts nothing"},
      {"&a=1", {{"", ""}, {"a", "1"}}, "a leading '&' gives an empty name"},
      {"a=1&&b=2", {{"", ""}, {"a", "1"}, {"b", "2"}}, "two '&' in a row"},
      {"a=1&a=2", {{"a", "2"}}, "the last value wins"},
      {"q=a+b%20c& k =v ", {{" k ", "v "}, {"q", "a b c"}}, "decoded, not trimmed"},
      {"stream_id=Eingang%20S%C3%BCd", {{"stream_id", "Eingang Süd"}}, "UTF-8 escapes"},
      {"a%3Db=1%262%2B3", {{"a=b", "1&2+3"}}, "escaped delimiters are text"},
      {"p=100%&q=%zz%4", {{"p", "100%"}, {"q", "%zz%4"}}, "a stray '%' stays"},
      {"=v", {{"", "v"}}, "empty key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context expected;
    for (const auto& [key, value] : c.members) expected[key] = value;
    const Context parsed = queryStringToContext(c.query);
    EXPECT_TRUE(parsed == expected);
    EXPECT_EQ(parsed.size(), c.members.size());
  }
  const Context empty = queryStringToContext("");
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.isObject()) << "an empty query gives an empty value, not a map";
}

TEST(RecognizerNamesTest, Conversions) {
  struct Case {
    std::string (*convert)(const std::string&);
    std::string in, out;
    const char* why;
  };
  const Case kCases[] = {
      {templateNameToMethodRecognizerFilename, "template9v30", "method9v30_recognizer.xml",
       "usual template"},
      {templateNameToMethodRecognizerFilename, "template", "method_recognizer.xml",
       "no code at all"},
      {templateNameToMethodRecognizerFilename, "XXXXXXXX12v1000", "method12v1000_recognizer.xml",
       "the first eight characters are dropped whatever they are"},
      {templateNameToMethodRecognizerFilename, "template..", "method.._recognizer.xml",
       "dots stay inside one file name"},
      {recognizerMethodNameToTemplateName, "Method_9.30", "template9v30", "usual method"},
      {recognizerMethodNameToTemplateName, "Method_12.1000", "template12v1000", "longer code"},
      {recognizerMethodNameToTemplateName, "Method_9.300mask", "template9v300mask",
       "suffix after the number"},
      {recognizerMethodNameToTemplateName, "Method_1.2.3", "template1v2.3", "only the first point"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.convert(c.in), c.out);
  }
}

TEST(RecognizerNamesTest, Failures) {
  struct Case {
    std::string (*convert)(const std::string&);
    std::string in;
    std::string textStart;
    bool outOfRange;  // else std::invalid_argument
    const char* why;
  };
  const Case kCases[] = {
      {templateNameToMethodRecognizerFilename, "templ", "basic_string::substr", true,
       "shorter than the prefix"},
      {recognizerMethodNameToTemplateName, "Method", "basic_string::substr", true,
       "shorter than the prefix"},
      {recognizerMethodNameToTemplateName, "Method_6", "basic_string::replace", true, "no point"},
      {templateNameToMethodRecognizerFilename, "template/../../../etc/x",
       "Template name is not a plain name: 'template/../../../etc/x'", false,
       "a separator would lead out of the configuration directory"},
      {templateNameToMethodRecognizerFilename, std::string("template9v30\0/x", 15),
       "Template name is not a plain name: 'template9v30\\x00/x'", false,
       "a NUL would cut the file name short, and is shown, not cut at"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    try {
      c.convert(c.in);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.outOfRange);
      EXPECT_EQ(std::string(e.what()).rfind(c.textStart, 0), 0u) << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.outOfRange);
      EXPECT_EQ(std::string(e.what()).rfind(c.textStart, 0), 0u) << e.what();
    }
  }
}

TEST(OpenFileExperimentTest, ReportsEachRoute) {
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("probe-%%%%-%%%%-%%%%");
  fs::create_directory(dir);
  const std::string present = (dir / "run_params.json").string();
  std::ofstream(present) << "{}";
  struct Case {
    std::string path;
    std::string expected;
    const char* why;
  };
  const Case kCases[] = {
      {present,
       "QFile QString::fromLocal8Bit 1 1\n"
       "QFile QString::fromStdString toUtf8 1 1\n"
       "std::ifstream std::string 1\n",
       "readable file"},
      {(dir / "missing.json").string(),
       "QFile QString::fromLocal8Bit 0 0\n"
       "QFile QString::fromStdString toUtf8 0 0\n"
       "std::ifstream std::string 0\n",
       "missing file"},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.why);
    std::ostringstream captured;
    std::streambuf* const old = std::clog.rdbuf(captured.rdbuf());
    openFileExperiment(c.path);
    std::clog.rdbuf(old);
    EXPECT_EQ(captured.str(), c.expected);
  }
  fs::remove_all(dir);
}

}  // namespace agent_helpers_test
