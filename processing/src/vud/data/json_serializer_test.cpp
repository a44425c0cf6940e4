/*
 * Pins down the JSON form of Context trees by comparing it with literal texts, literal trees and
 * the library's own dump. Most tests walk a table of cases and name the failing row through its
 * reason string. Writing tests build a tree and compare its text, reading tests parse a text and
 * compare the tree or the whole error message, and the depth tests stand on both sides of
 * kMaxDepth. The last tests send values through both directions, which holds only for values whose
 * type survives the trip.
 */
#include "vud/data/json_serializer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "vud/data/blob_data.h"
#include "vud/testing/expect_throw.h"

namespace json_serializer_test {

using vud::testing::runtimeErrorOf;
using vud::data::constructContextFromNJson;
using vud::data::ImageBlobData;
using vud::data::jsonifyContext;
using vud::data::JSONSerializer;
using vud::data::RawBlobData;
using vud::data::context::v2::Context;
using Json = nlohmann::json;

// A negative indent selects the layout without line breaks, and ensureAscii off keeps UTF-8 bytes
// raw, so expected texts can be written as plain literals.
std::string compact(const Context& c) { return JSONSerializer::serialize(c, -1, ' ', false); }

// `depth` arrays nested in one another, the innermost empty.
Context nestedArrays(int depth) {
  Context root;
  Context* at = &root;
  // Indexing an empty node with 0 turns it into an array of one empty element. The count starts at
  // 1 because the innermost array is made after the loop: for depth 3 it runs twice, and `at` ends
  // on root[0][0].
  for (int i = 1; i < depth; ++i) at = &(*at)[0];
  // Makes the innermost node an array without elements. Left empty it would print as {} instead of
  // [], or as null when depth is 1.
  at->reserve(0);
  return root;
}

// A tree with every kind of value the writer knows, and some it leaves out.
Context everyKind() {
  Context c;
  c["double"] = 2.5;
  c["float"] = 0.1f;
  c["long"] = -9L;
  // Above the signed range, so a writer that went through long would print a negative number.
  c["ulong"] = std::numeric_limits<unsigned long>::max();
  c["llong"] = -8LL;
  c["ullong"] = 8ULL;
  c["short"] = static_cast<short>(-3);
  c["ushort"] = static_cast<unsigned short>(3);
  c["int"] = 5;
  c["uint"] = 6u;
  c["string"] = "text with \"quotes\", a \\ and \t\x01 and caf\xc3\xa9 \xf0\x9f\x98\x80";
  c["bool"] = false;
  c["uchar"] = static_cast<unsigned char>(200);
  c["char"] = 'A';
  // A held library value with containers of its own, so the indented layouts also check that
  // writeJson shifts its inner lines to the depth of the leaf.
  c["json"] = Json::parse(R"({"k": [1, {"z": null}], "e": {}})");
  c["null"] = nullptr;
  c["empty"] = Context();
  // Indexing creates the member and thereby the map; erasing it leaves a map with no members, a
  // different node from the empty Context above although both print {}.
  c["emptyMap"]["x"];
  c["emptyMap"].erase("x");
  c["emptyArray"].reserve(1);
  c["nan"] = std::nan("");
  // Neither member of this map has a JSON form, so the map itself remains and prints as {}.
  c["skipped"]["schar"] = static_cast<signed char>(1);
  c["skipped"]["matrix"] = cv::Mat(2, 2, CV_8UC1);
  // Mixes a left-out element with a map and a nested array whose first element is empty; it prints
  // as [1,"s",{"a":1},[{},2.0]].
  c["list"] = Context{1L, cv::Mat(), "s", Context{{"a", 1L}}, Context{Context{}, 2.0}};
  c["nested"]["deeper"]["deepest"] = Context{true, nullptr};
  c[""] = "empty key";
  return c;
}

TEST(JSONSerializerWrite, ValuesAndLayout) {
  struct Case {
    // A function rather than a finished tree, because some rows need statements such as erase or
    // reserve to reach their state.
    std::function<Context()> make;
    const char* text;
    const char* why;
  };
  // A value without a JSON form has two outcomes here: at the top writeRoot prints null for it,
  // while inside a map or an array it disappears together with its key or position.
  const Case kCases[] = {
      {[] { return Context(); }, "null", "an empty top level is null"},
      {[] { return Context(cv::Mat()); }, "null", "a top level without a JSON form is null too"},
      {[] { Context c; c["a"]; c.erase("a"); return c; }, "{}", "empty map"},
      {[] { Context c; c.reserve(1); return c; }, "[]", "empty array"},
      {[] { Context c; c["a"]; return c; }, R"({"a":{}})", "an empty member is an empty object"},
      {[] { Context c; c.push_back(Context()); return c; }, "[{}]",
       "an empty element is an empty object"},
      {[] { return Context(5); }, "5", "int"},
      {[] { return Context(1.0); }, "1.0", "a whole double keeps its point"},
      {[] { return Context(0.0); }, "0.0", "zero"},
      {[] { return Context(-0.0); }, "-0.0", "negative zero"},
      {[] { return Context(1e100); }, "1e+100", "exponent form"},
      {[] { return Context(0.1f); }, "0.10000000149011612", "a float widened to double"},
      {[] { return Context('A'); }, "65", "a char is its byte value"},
      {[] { return Context(static_cast<char>(-1)); }, "255", "bytes are unsigned"},
      {[] { return Context(true); }, "true", "bool"},
      {[] { return Context(nullptr); }, "null", "nullptr"},
      {[] { return Context(std::numeric_limits<double>::infinity()); }, "null",
       "infinities print null"},
      {[] { return Context(std::numeric_limits<unsigned long>::max()); },
       "18446744073709551615", "unsigned long above the signed range"},
      {[] { return Context(std::numeric_limits<long long>::min()); }, "-9223372036854775808",
       "long long"},
      {[] { return Context(static_cast<signed char>(1)); }, "null",
       "signed char has no JSON form"},
      {[] { return Context{{"b", 1}, {"a", 2}}; }, R"({"a":2,"b":1})", "keys in byte order"},
      {[] { return Context{{"B", 1}, {"a", 2}}; }, R"({"B":1,"a":2})", "capitals first"},
      {[] { return Context{{"m", cv::Mat(1, 1, CV_8UC1)}, {"n", 1}}; }, R"({"n":1})",
       "a matrix member is left out"},
      {[] { return Context{{"m", cv::Mat(1, 1, CV_8UC1)}}; }, "{}",
       "a map of left-out members is an empty object"},
      {[] { return Context{1L, cv::Mat(), 3L}; }, "[1,3]",
       "a matrix element is left out, the rest close up"},
      {[] { return Context{{"", 1}, {"a", 2}}; }, R"({"":1,"a":2})",
       "the empty key is a member like any other"},
      {[] { return Context{{"", Context{{"x", 1}}}, {"a", 2}}; }, R"({"":{"x":1},"a":2})",
       "a map under the empty key stays nested"},
      {[] { return Context("tab\there \"q\" back\\slash \x1f"); },
       R"("tab\there \"q\" back\\slash \u001f")", "escapes"},
      {[] { return Context(Json::parse(R"({"b":[1,2.5,"x"],"a":null})")); },
       R"({"a":null,"b":[1,2.5,"x"]})", "a held JSON value is written as it is"},
      {[] {
         Context c;
         // The expected shape is rows, columns and channels of this matrix: 4, 6 and 3.
         c["img"] = ImageBlobData(RawBlobData(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(7)), false),
                                  "BGR");
         return c;
       },
       R"({"img":{"color_space":"BGR","dtype":"uint8_t","format":"NDARRAY","shape":[4,6,3]}})",
       "an image blob shows its metadata, never its bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(compact(c.make()), c.text);
  }
}

TEST(JSONSerializerWrite, IndentedForms) {
  Context c;
  c["a"].push_back(1L);
  // A member stands at its level times the indent and a closing bracket one level less: one tab
  // before the key, two before the element, one before the inner bracket.
  EXPECT_EQ(JSONSerializer::serialize(c, 1, '\t', false), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
  // Indent 0 is still the multi-line form, with line breaks but no leading characters; only a
  // negative indent is compact.
  EXPECT_EQ(JSONSerializer::serialize(c, 0, ' ', false), "{\n\"a\": [\n1\n]\n}");

  Context d;
  // Indexing alone creates the member, which stays empty and prints as {} with no line break
  // inside.
  d["e"];
  d["f"].reserve(0);
  // The leaf is at level 2, so writeJson adds 2 * (2 - 1) = 2 spaces after each of its line
  // breaks: the key moves from 2 to 4 spaces and the element from 4 to 6.
  d["j"] = Json::parse(R"({"k":[1]})");
  EXPECT_EQ(JSONSerializer::serialize(d, 2, ' ', false),
            "{\n  \"e\": {},\n  \"f\": [],\n  \"j\": {\n    \"k\": [\n      1\n    ]\n  }\n}");
}

TEST(JSONSerializerWrite, AsciiEscapes) {
  // The last byte, 0x7F, is ASCII, yet the library escapes it when ensureAscii is set, so
  // writeString must not treat it as plain. The four-byte character is U+1F600, beyond 16 bits,
  // and therefore needs the pair d83d, de00.
  const Context c("caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f");
  EXPECT_EQ(JSONSerializer::serialize(c, -1, ' ', true), R"("caf\u00e9 \ud83d\ude00 \u007f")");
  EXPECT_EQ(JSONSerializer::serialize(c, -1, ' ', false), "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\"");
}

// The text is exactly what nlohmann prints for the tree's JSON value, in
// every layout.
TEST(JSONSerializerWrite, SameTextAsTheLibrary) {
  const Context c = everyKind();
  Json j;
  jsonifyContext(c, j);
  // These two checks look at the library value itself, since a member missing from both forms
  // would go unnoticed in the comparison below.
  EXPECT_EQ(j["skipped"], Json::object());
  EXPECT_EQ(j[""], "empty key");
  struct Layout {
    int indent;
    char indentChar;
    bool ascii;
  };
  const Layout kLayouts[] = {{-1, ' ', false}, {-1, ' ', true}, {0, ' ', false},
                             {1, '\t', false}, {4, ' ', true}};
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::to_string(l.indent) + (l.ascii ? " ascii" : ""));
    // The text writer and fillJson walk the tree separately, each with its own list of types; a
    // type added to or changed in only one of them shows up here.
    EXPECT_EQ(JSONSerializer::serialize(c, l.indent, l.indentChar, l.ascii),
              j.dump(l.indent, l.indentChar, l.ascii, Json::error_handler_t::strict));
  }
}

TEST(JSONSerializerWrite, InvalidUtf8IsTheLibrarysTypeError) {
  struct Case {
    const char* text;
    const char* message;
    const char* why;
  };
  const Case kCases[] = {
      {"ab\xff", "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF",
       "a byte that starts no character"},
      {"ab\xc3", "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3",
       "a character cut short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The same bytes are tried as a string value and as a map key, because both pass through
    // writeString and must fail with the same message.
    for (const Context& tree : {Context(c.text), Context{{c.text, 1}}}) {
      // The library's exceptions derive from std::exception and not from std::runtime_error, so
      // this error is caught by its own type.
      try {
        compact(tree);
        ADD_FAILURE() << "no error";
      } catch (const Json::type_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(JSONSerializerRead, Scalars) {
  struct Case {
    const char* text;
    Context expected;
    const char* why;
  };
  // The two large numbers lie on either side of the 64-bit limit: 2^64 - 1 arrives as an unsigned
  // integer and its cast to long gives -1, while 2^64 no longer fits and the lexer reports it as
  // floating point.
  const Case kCases[] = {
      {"", Context(), "the empty text is an empty Context"},
      {"null", Context(), "null is an empty Context"},
      {" 3 ", Context(3L), "an integer is a long"},
      {"-7", Context(-7L), "negative integer"},
      {"3.0", Context(3.0), "a fraction is a double"},
      {"1.5e3", Context(1500.0), "an exponent is a double"},
      {"18446744073709551615", Context(-1L), "unsigned values above the long range wrap"},
      {"18446744073709551616", Context(18446744073709551616.0), "beyond 64 bits: double"},
      {"true", Context(true), "bool"},
      {R"("caf\u00e9")", Context("caf\xc3\xa9"), "a string leaf, escapes decoded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(JSONSerializer::deserialize(c.text), c.expected);
  }
}

TEST(JSONSerializerRead, Containers) {
  const Context c = JSONSerializer::deserialize(
      R"({"b": [1, null, {"x": 2.5}, [], "s"], "a": null, "d": {}, "a2": 1, "a2": false})");
  ASSERT_TRUE(c.isObject());
  // The five members written in the text give four, because key() finds the existing "a2" and the
  // second value overwrites the first.
  EXPECT_EQ(c.size(), 4u);
  EXPECT_TRUE(c.contains("a"));
  EXPECT_TRUE(c.at("a").getHolder().isEmpty()) << "a null member exists and holds nothing";
  EXPECT_EQ(c.at("a2"), Context(false)) << "the last of two equal keys wins";
  EXPECT_TRUE(c.at("d").isObject());
  EXPECT_TRUE(c.at("d").empty());
  const Context& b = c.at("b");
  ASSERT_TRUE(b.isArray());
  // The null element keeps its place, so the elements after it do not shift.
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], Context(1L));
  EXPECT_TRUE(b[1].is<std::nullptr_t>()) << "a null element is a nullptr";
  EXPECT_EQ(b[2], (Context{{"x", 2.5}}));
  EXPECT_TRUE(b[3].isArray());
  EXPECT_EQ(b[4], Context("s"));

  // The null member comes back as {} because an empty member is written that way, whereas the null
  // element stays null. Keys come out in byte order, not in the order of the input.
  EXPECT_EQ(compact(c), R"({"a":{},"a2":false,"b":[1,null,{"x":2.5},[],"s"],"d":{}})");
}

TEST(JSONSerializerRead, ErrorsCarryTheLibrarysText) {
  struct Case {
    const char* text;
    const char* message;
    const char* why;
  };
  const Case kCases[] = {
      {"   ",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal",
       "whitespace only"},
      {"{} a",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: '{} a'; expected end of input",
       "only whitespace may follow the value"},
      {"{\"a\":\n [1,]}",
       "[json.exception.parse_error.101] parse error at line 2, column 5: syntax error while "
       "parsing value - unexpected ']'; expected '[', '{', or a literal",
       "a trailing comma"},
      {"\"\xff\"",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'",
       "invalid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(runtimeErrorOf([&] { JSONSerializer::deserialize(c.text); }), c.message);
  }
}

TEST(JSONSerializerRead, TheWholeStringIsReadPastANul) {
  using namespace std::string_literals;  // NOLINT: texts with NUL bytes
  struct Case {
    // A std::string keeps its length, whereas a const char* would be cut at the first NUL on its
    // way to string_view.
    std::string text;
    const char* message;
    const char* why;
  };
  // In the first three rows the parser takes the NUL for the end and accepts the value;
  // deserialize then finds the NUL and throwNulAfterValue builds the message. In the last two the
  // parser itself fails first. The literal "1\0" is joined to "2" because \02 would be read as a
  // single octal escape.
  const Case kCases[] = {
      {"123\0abc"s,
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: '123<U+0000>'; expected end of input",
       "a number, a NUL and more"},
      {"{\"a\": 1}\n \0"s,
       "[json.exception.parse_error.101] parse error at line 2, column 2: syntax error while "
       "parsing value - invalid literal; last read: '1}<U+000A> <U+0000>'; expected end of input",
       "a NUL after the value and whitespace"},
      {"1\0"s + "2",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: '1<U+0000>'; expected end of input",
       "a NUL splitting a number"},
      {"\"a\0b\""s,
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
       "parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000; last read: '\"a<U+0000>'",
       "a raw NUL inside a string"},
      {" \0 1"s,
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal",
       "a NUL before the value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(runtimeErrorOf([&] { JSONSerializer::deserialize(c.text); }), c.message);
  }
  // An escaped NUL is data.
  EXPECT_EQ(JSONSerializer::deserialize(R"(["a\u0000b"])"), (Context{"a\0b"s}));
}

TEST(JSONSerializerDepth, ReadingStopsAtTheLimit) {
  const int limit = JSONSerializer::kMaxDepth;
  // The last bracket is opened with 255 frames on the stack, which open() still accepts; one more
  // would find 256 and be refused.
  const std::string deepest = std::string(limit, '[') + std::string(limit, ']');
  const Context c = JSONSerializer::deserialize(deepest);
  // Reading and writing share the limit, so the deepest tree that can be read can also be written.
  EXPECT_EQ(compact(c), deepest);

  const std::string kTooDeep = "JSON parse error: nesting deeper than 256 levels";
  struct Case {
    std::string text;
    const char* why;
  };
  // The unclosed rows must report the depth and not an unexpected end of input, which shows that
  // parsing stops at the first container beyond the limit instead of running through the text.
  const Case kCases[] = {
      {std::string(limit + 1, '[') + std::string(limit + 1, ']'), "one level too many"},
      {std::string(100000, '['), "a body of 100,000 brackets, unclosed"},
      {[] {
         std::string s;
         // Each repeat opens two levels, so 128 of them reach the limit of 256 and the object of
         // the next one is refused.
         for (int i = 0; i < 100000; ++i) s += "{\"a\":[";
         return s;
       }(),
       "objects and arrays in turn"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(runtimeErrorOf([&] { JSONSerializer::deserialize(c.text); }), kTooDeep);
  }
}

TEST(JSONSerializerDepth, WritingStopsAtTheLimit) {
  const int limit = JSONSerializer::kMaxDepth;
  EXPECT_EQ(compact(nestedArrays(limit)), std::string(limit, '[') + std::string(limit, ']'));

  const Context tooDeep = nestedArrays(limit + 1);
  const std::string kTooDeep = "JSON write error: nesting deeper than 256 levels";
  EXPECT_EQ(runtimeErrorOf([&] { compact(tooDeep); }), kTooDeep);
  // fillJson has depth checks of its own, so it is tested apart from the text writer.
  EXPECT_EQ(runtimeErrorOf([&] {
              Json j;
              jsonifyContext(tooDeep, j);
            }),
            kTooDeep);

  Json deep = Json::array();
  // The starting array is already one level, so wrapping it `limit` times gives 257, one more than
  // contextOfJson accepts.
  for (int i = 0; i < limit; ++i) deep = Json::array({deep});
  EXPECT_EQ(runtimeErrorOf([&] { constructContextFromNJson(deep); }),
            "JSON read error: nesting deeper than 256 levels");
}

TEST(JSONSerializerRoundTrip, TreeToTextAndBack) {
  // Holds only kinds that reading gives back: long, double, bool, string and a nullptr element. An
  // int or a float would return as long or double, and a nullptr member as an empty Context.
  Context c;
  c["camera"]["name"] = "cam-1";
  c["camera"]["fps"] = 25.0;
  c["camera"]["size"] = Context{1920L, 1080L};
  c["camera"]["enabled"] = true;
  c["objects"].push_back(Context{{"score", 0.875}, {"box", Context{1L, -2L, 3L, 4L}}});
  c["objects"].push_back(Context{{"score", 1e-7}, {"label", "caf\xc3\xa9"}});
  c["objects"].push_back(nullptr);
  c["min"] = std::numeric_limits<long>::min();
  // Comes back equal only if the printed digits identify the double exactly, which the shortest
  // round-trip form provides.
  c["max"] = std::numeric_limits<double>::max();
  c[""] = "empty key";
  for (const int indent : {-1, 1}) {
    SCOPED_TRACE(indent);
    const std::string text = JSONSerializer::serialize(c, indent, '\t', false);
    EXPECT_EQ(JSONSerializer::deserialize(text), c);
  }
}

TEST(JSONSerializerRoundTrip, TextToTreeAndBack) {
  // Already in the writer's own layout, with one tab per level and keys in byte order ('$' before
  // 'o'), so the output can equal the input. Its null is an array element; as a member it would
  // return as {}.
  const std::string settings =
      "{\n\t\"a\": [\n\t\t1,\n\t\t-2.5,\n\t\tnull,\n\t\t{}\n\t],\n\t\"b\": {\n\t\t\"$ref\": "
      "\"#/a\",\n\t\t\"on\": true\n\t},\n\t\"c\": \"x\\ny\"\n}";
  EXPECT_EQ(JSONSerializer::serialize(JSONSerializer::deserialize(settings), 1, '\t', false),
            settings);
}

TEST(JSONSerializerLibraryValues, BothWays) {
  const Json j = Json::parse(R"({"a": [1, -1, 2.5, "s", true, null, {}], "b": null})");
  const Context c = constructContextFromNJson(j);
  EXPECT_EQ(c.at("a")[0], Context(1L));
  EXPECT_TRUE(c.at("a")[5].is<std::nullptr_t>());
  EXPECT_TRUE(c.at("b").getHolder().isEmpty());

  Json back;
  jsonifyContext(c, back);
  Json expected = j;
  expected["b"] = Json::object();  // an empty member has no null form
  // The library compares numbers by value across its integer types, so the 1 parsed as unsigned
  // equals the signed 1 that comes back from a long.
  EXPECT_EQ(back, expected);

  Json binary = Json::array({1, Json::binary({1, 2})});
  EXPECT_EQ(constructContextFromNJson(binary), (Context{1L})) << "binary values are left out";

  // Starts with a value other than null, so that an overwrite with null or {} would be noticed.
  Json untouched = 7;
  jsonifyContext(Context(), untouched);
  EXPECT_EQ(untouched, 7) << "an empty Context leaves the target as it was";
}

}  // namespace json_serializer_test
