#include "vud/data/context_path_serializer.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/data/context_path.h"
#include "vud/testing/context_text.h"

namespace context_path_serializer_test {

using vud::data::ContextPath;
using vud::data::ContextPathSerializer;
using Token = ContextPathSerializer::Token;
using vud::data::context::v2::Context;
using vud::testing::show;
using vud::testing::tree;

std::string written(const std::string& text) {
  return ContextPathSerializer::deserialize(text).stringify();
}

std::vector<int> typeCodes(const ContextPath& p) {
  std::vector<int> codes;
  for (std::size_t i = 0; i < p.size(); ++i) codes.push_back(p.entry(i).type());
  return codes;
}

TEST(ContextPathSerializerTest, Tokens) {
  const auto tokens = ContextPathSerializer::tokenize(R"(#/"a b"/-3/x.y:{=}&*12ab' -)");
  const std::vector<std::pair<int, std::string>> expected = {
      {Token::ROOT, ""},     {Token::DELIM, ""},      {Token::STRING, "a b"}, {Token::DELIM, ""},
      {Token::INTEGER, "-3"}, {Token::DELIM, ""},     {Token::STRING, "x"},   {Token::STRING, "y"},
      {Token::WHICH, ""},    {Token::OPEN, ""},       {Token::EQUALS, ""},    {Token::CLOSE, ""},
      {Token::AND, ""},      {Token::ANY, ""},        {Token::INTEGER, "12"}, {Token::STRING, "ab"},
      {Token::STRING, " "},
  };
  ASSERT_EQ(tokens.size(), expected.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tokens[i].kind, expected[i].first);
    EXPECT_EQ(tokens[i].text, expected[i].second);
  }
}

TEST(ContextPathSerializerTest, ReadAndWrittenForms) {
  struct Case {
    const char* text;
    const char* written;
    const char* why;
  };
  const Case kCases[] = {
      {"", "", "empty text"},
      {"..", "", "only punctuation"},
      {"#", "#", "the root alone"},
      {"#/", "#", "a trailing delimiter"},
      {"a/#/b", R"("a"/#/"b")", "a root in the middle"},
      {"*", "*", "any child"},
      {"*/id", R"(*/"id")", "a whole path keeps a leading any-child step"},
      {"#/data/*:{*/x=1}/5", R"(#/"data"/*:{*/"x"=1}/5)", "root, key, condition, index"},
      {"objects/*:{*/id=3&*/label=car}", R"("objects"/*:{*/"id"=3&*/"label"="car"})",
       "two pairs in one block"},
      {R"("12")", R"("12")", "a quoted number is a key"},
      {"12", "12", "a bare number is an index"},
      {"-1", "-1", "a negative index is written signed"},
      {"a.b", R"("a"/"b")", "a dot separates"},
      {"a b", R"("a b")", "a blank belongs to the key"},
      {"a /b", R"("a "/"b")", "a trailing blank too"},
      {"12 ", R"(12/" ")", "digits split off a run"},
      {"12ab", R"(12/"ab")", "digits split off a run"},
      {"x=*", R"(*:{*/"x"=*})", "any value"},
      {"x=", R"(*:{*/"x"=*})", "a missing value is any value"},
      {"x=}", "", "a closing brace as value makes no pair"},
      {"a=1", R"(*:{*/"a"=1})", "a pair outside any block"},
      {R"(*:{*/a=1&*/b=x})", R"(*:{*/"a"=1&*/"b"="x"})", "text and number values"},
      {"*:{*/a=1/c}", R"("c"/*:{*/"a"=1})", "steps after the last value come first"},
      {"*:{*/a/b}", R"("a"/"b")", "a block without a value gives plain steps"},
      {"*:{}", "", "an empty block"},
      {"*:{*/a=1", R"(*:{*/"a"=1})", "an unclosed block runs to the end"},
      {"*:{*:{*:{*:{*:{*/a=1}}}}}", R"(*:{*/"a"=1})", "five nested blocks"},
      {"*:{??F??}", R"("F")", "the predicate form reads back as a key"},
      {"list/*:{*/id=-7}/name", R"("list"/*:{*/"id"=-7}/"name")", "a negative value"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(written(k.text), k.written);
    EXPECT_EQ(written(k.written), k.written) << "the written form reads back the same";
  }
  EXPECT_EQ(typeCodes(ContextPathSerializer::deserialize("#/data/*:{*/x=1}/5")),
            (std::vector<int>{3, 2, 7, 1}));
  EXPECT_EQ(typeCodes(ContextPathSerializer::deserialize("*/id")), (std::vector<int>{8, 2}));
}

// Copies of what `path` selects in `t`, as an array.
Context selected(const ContextPath& path, const Context& t) {
  Context out;
  out.reserve(0);
  for (const Context* c : path.getAllMatching(t)) out.push_back(*c);
  return out;
}

TEST(ContextPathSerializerTest, ConditionsSurviveWritingAndReading) {
  struct Case {
    const char* text;
    const char* written;
    const char* tree;
    const char* selects;
    const char* why;
  };
  // A sub-path holding an open any-child step never resolves, so such
  // conditions select nothing; read back, they must still select nothing.
  const Case kCases[] = {
      {"*/=1", R"(*:{*/*/=1})", "[[1], [2, 1]]", "[]", "a sub-path that is any child"},
      {"a/*/=1", R"(*:{*/"a"/*/=1})", R"([{"a": [1]}])", "[]", "a sub-path ending in any child"},
      {"#/=1", R"(*:{*/#/=1})", "[1, 2, 1]", "[1, 1]", "a sub-path that is the root"},
      {"a/#/=1", R"(*:{*/"a"/#/=1})", R"([{"a": 1}, {"a": 2}])", R"([{"a": 1}])",
       "a sub-path ending in the root"},
      {"*/a=1", R"(*:{*/*/"a"=1})", R"([{"a": 1}, {"a": 2}])", "[]",
       "a sub-path starting with any child"},
      {"*:{*/a=1}", R"(*:{*/"a"=1})", R"([{"a": 1}, {"a": 2}])", R"([{"a": 1}])", "a plain pair"},
      {"=2", R"(*:{*/=2})", "[1, 2, 3]", "[2]", "the child itself"},
      {R"(*:{*/a=2&*/*/b=x})", R"(*:{*/"a"=2&*/*/"b"="x"})", R"([{"a": 2, "b": "x"}])", "[]",
       "a second pair starting with any child"},
      {R"(*:{*/*:{*/id=1}/v=x})", R"(*:{*/*:{*/"id"=1}/"v"="x"})",
       R"([[{"id": 1, "v": "x"}], [{"id": 1, "v": "y"}]])", R"([[{"id": 1, "v": "x"}]])",
       "a condition inside a sub-path"},
      {"list/*:{*/id=*}", R"("list"/*:{*/"id"=*})", R"({"list": [{"id": 1}, {"x": 2}]})",
       R"([{"id": 1}])", "a key, then any value"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const ContextPath path = ContextPathSerializer::deserialize(k.text);
    EXPECT_EQ(path.stringify(), k.written);
    ContextPath again;
    try {
      again = ContextPathSerializer::deserialize(path.stringify());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the written form is refused: " << e.what();
      continue;
    }
    EXPECT_EQ(again.stringify(), k.written);
    const Context t = tree(k.tree);
    const Context before = selected(path, t);
    const Context after = selected(again, t);
    EXPECT_EQ(before, tree(k.selects)) << show(before);
    EXPECT_EQ(after, before) << show(after);
  }
}

TEST(ContextPathSerializerTest, RejectedTexts) {
  struct Case {
    const char* text;
    const char* error;
    const char* why;
  };
  const Case kCases[] = {
      {"#a", "ContextPath::buildPath: unexpected root", "root before a key"},
      {"##", "ContextPath::buildPath: unexpected root", "two roots"},
      {"**", "ContextPath::buildPath: Expected DELIM or WHICH specifier after ANY", "two anys"},
      {"*a", "ContextPath::buildPath: Expected DELIM or WHICH specifier after ANY", "any, key"},
      {"*:", "ContextPath::buildPath: Expected DELIM or WHICH specifier after ANY", "no block"},
      {"*:a", "ContextPath::buildPath: Expected DELIM or WHICH specifier after ANY", "no brace"},
      {"*:{*:{*:{*:{*:{*:{*/a=1}}}}}}",
       "ContextPath::buildPath: Complex path queries are not supported.", "six nested blocks"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    try {
      (void)ContextPathSerializer::deserialize(k.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
  for (const char* text : {"99999999999999999999", "x=-99999999999999999999"}) {
    SCOPED_TRACE(text);
    try {
      (void)ContextPathSerializer::deserialize(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "stoll");
    }
  }
}

TEST(ContextPathSerializerTest, FormsThatDoNotReadBack) {
  // Keys are written unescaped: a double quote in a key breaks the round trip.
  const ContextPath quoted = ContextPath() / ContextPath::StringEntry(R"(a"b)");
  EXPECT_EQ(quoted.stringify(), R"("a"b")");
  EXPECT_EQ(written(quoted.stringify()), R"("a"/"b")");

  const ContextPath up = ContextPath() / ContextPath::__PreviousTag{} / ContextPath::StringEntry("k");
  EXPECT_EQ(up.stringify(), R"(../"k")");
  EXPECT_EQ(written(up.stringify()), R"("k")");
}

TEST(ContextPathSerializerTest, Literal) {
  using namespace vud::data::literals;  // NOLINT: the literal's own namespace
  EXPECT_EQ("a/b"_ctxpath.stringify(), R"("a"/"b")");
  EXPECT_EQ("a\0b"_ctxpath.stringify(), R"("a")") << "the text ends at its first NUL";
  EXPECT_EQ("*/id"_ctxpath.size(), 2u);
}

}  // namespace context_path_serializer_test
