/*
 * Checks the tree merge, the tree difference, the name-based UUIDs and the byte blobs, mostly with
 * tables of cases. For the two tree functions, tree() turns a case's text into a Context and
 * show() prints the result when a comparison fails. The type of a number and the sharing of a
 * blob's vector are checked on Contexts built in code.
 */
#include "vud/data/zelkit_utils.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "vud/testing/context_text.h"

namespace zelkit_utils_test {

using vud::data::context::v2::Context;
using vud::testing::show;
using vud::testing::tree;

TEST(ZelkitUtilsTest, MergeSettingsWithDefaults) {
  struct Case {
    const char* settings;
    const char* defaults;
    const char* merged;
    const char* why;
  };
  // The null setting and the null settings differ: {"n": null} has the key n, so its null wins,
  // while a bare null has no keys and takes every default.
  const Case kCases[] = {
      {R"({"a": 1, "n": {"x": 1}})", R"({"a": 2, "b": 3, "n": {"x": 5, "y": 6}})",
       R"({"a": 1, "b": 3, "n": {"x": 1, "y": 6}})", "settings win, nested maps merge"},
      {R"({"list": [1]})", R"({"list": [1, 2, 3]})", R"({"list": [1]})", "arrays are not merged"},
      {R"({"n": 7})", R"({"n": {"x": 1}})", R"({"n": 7})", "a scalar setting stays"},
      {R"({"n": null})", R"({"n": {"x": 1}})", R"({"n": null})", "an empty setting stays empty"},
      {R"({"a": 1})", "null", R"({"a": 1})", "empty defaults"},
      {R"({"a": 1})", "{}", R"({"a": 1})", "defaults without members"},
      {R"({"a": 1})", "[]", R"({"a": 1})", "an empty array as defaults"},
      {"[1, 2]", "{}", "[1, 2]", "any settings with empty defaults"},
      {"null", R"({"a": {"b": 1}})", R"({"a": {"b": 1}})", "empty settings take the defaults"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const Context settings = tree(k.settings);
    const Context defaults = tree(k.defaults);
    const Context merged = vud::data::mergeSettingsContext(settings, defaults);
    EXPECT_EQ(merged, tree(k.merged)) << show(merged);
    // Compares with a freshly parsed tree, since the merge works on a copy of the settings and
    // must not write through to them.
    EXPECT_EQ(settings, tree(k.settings)) << "arguments unchanged";
  }

  // The merged tree is a copy: changing it leaves the defaults alone.
  const Context defaults = tree(R"({"n": {"x": 1}})");
  // Empty settings make the merge take n whole from the defaults, which is the case where a shared
  // subtree would show.
  Context merged = vud::data::mergeSettingsContext(Context(), defaults);
  merged["n"]["x"] = 2L;
  EXPECT_EQ(defaults, tree(R"({"n": {"x": 1}})"));

  struct Bad {
    const char* settings;
    const char* defaults;
    const char* error;
    const char* why;
  };
  // The first two cases fail when the merge asks the defaults for their members. The last two fail
  // later, when the missing key a is written into a copy of settings that is not a map.
  const Bad kBad[] = {
      {"{}", "5", "kvcbegin() is not applicable for the called Context", "scalar defaults"},
      {"{}", "[1]", "kvcbegin() is not applicable for the called Context", "array defaults"},
      {"[1]", R"({"a": 1})", "no item: a", "array settings"},
      {"5", R"({"a": 1})", "Context has no item a", "scalar settings"},
  };
  for (const auto& k : kBad) {
    SCOPED_TRACE(k.why);
    try {
      (void)vud::data::mergeSettingsContext(tree(k.settings), tree(k.defaults));
      // Reached only when nothing was thrown; without it a merge that succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "merged";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
}

TEST(ZelkitUtilsTest, Difference) {
  struct Case {
    const char* before;
    const char* after;
    const char* difference;
    const char* why;
  };
  // In [1, 2, 3] to [1, 5] two indexes are common: index 0 is equal and gives null, index 1 gives
  // the replacement of 2 by 5, and the leftover 3 gives a lone "-".
  const Case kCases[] = {
      {"1", "2", R"({"+": 2, "-": 1})", "a changed scalar"},
      {R"("a")", R"("a")", "null", "equal texts"},
      {"1", "null", R"({"+": null, "-": 1})", "a scalar became empty"},
      {"null", "null", "null", "two empty values are equal"},
      {"{}", "{}", "null", "two empty maps"},
      {"[]", "[]", "null", "two empty arrays"},
      {"null", "{}", R"({"+": {}, "-": null})", "empty value and empty map differ in kind"},
      {"[1, 2]", "[1, 2, 3]", R"([null, null, {"+": 3}])", "an added element"},
      {"[1, 2, 3]", "[1, 5]", R"([null, {"+": 5, "-": 2}, {"-": 3}])", "changed and removed"},
      {"[1, 2]", "[1, 2]", "null", "equal arrays"},
      {"[1, 2]", "[2, 1]", R"([{"+": 2, "-": 1}, {"+": 1, "-": 2}])", "same length, changed"},
      {R"({"a": 1, "b": 2})", R"({"b": 3, "c": 4})",
       R"({"a": {"-": 1}, "b": {"+": 3, "-": 2}, "c": {"+": 4}})", "removed, changed, added keys"},
      {R"({"n": {"x": 1, "y": 2}})", R"({"n": {"x": 1, "y": 3}})", R"({"n": {"y": {"+": 3, "-": 2}}})",
       "nested maps give nested differences"},
      {R"({"a": 1})", R"({"a": 1})", "null", "equal maps"},
      {R"({"a": [1]})", "[1]", R"({"+": [1], "-": {"a": [1]}})", "a map became an array"},
      {R"({"z": 1})", R"({"a": 1, "m": 2})", R"({"a": {"+": 1}, "m": {"+": 2}, "z": {"-": 1}})",
       "interleaved keys"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const Context d = vud::data::getDifference(tree(k.before), tree(k.after));
    EXPECT_EQ(d, tree(k.difference)) << show(d);
  }

  // No numeric promotion: an int 1 and a long 1 are different values.
  const Context d = vud::data::getDifference(Context(1), Context(1L));
  // The "+" side is the second argument, a long, and the "-" side the first, an int, so this also
  // shows that the sides are not swapped.
  EXPECT_TRUE(d["+"].is<long>());
  EXPECT_TRUE(d["-"].is<int>());
}

TEST(ZelkitUtilsTest, DeterministicUUID) {
  // Expected values computed independently, as uuid5 of the name under the
  // namespace a37ac10b-58cc-4372-a467-0102b2cfd470.
  struct Case {
    std::string name;
    const char* uuid;
  };
  // In each UUID the third group starts with 5, the version, and the fourth with 8, 9, a or b, the
  // variant. The last name is UTF-8 text, hashed as its raw bytes.
  const Case kCases[] = {
      {"abc", "7080d93d-c96b-5fbd-82fb-dbcdffc074dd"},
      {"", "81aa0518-6fb2-5a5f-8452-2f29ef92cd16"},
      {"pipeline/node-1", "20e0bb80-bfb5-59d5-aa59-61acf17ed6f5"},
      {"\xc3\xa9t\xc3\xa9", "1e1b5d06-08da-59b8-9826-4f602ca1783f"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string id = vud::data::deterministicUUID(k.name);
    EXPECT_EQ(id, k.uuid);
    EXPECT_EQ(vud::data::deterministicUUID(k.name), id) << "the same on every call";
  }
  // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the string
  // would end at the zero and equal "a".
  EXPECT_NE(vud::data::deterministicUUID(std::string("a\0b", 3)), vud::data::deterministicUUID("a"))
      << "every byte of the name counts";
}

TEST(ZelkitUtilsTest, ByteBlob) {
  // Holds a zero byte and a byte above 0x7F, the two kinds that text handling would cut short or
  // change sign.
  const std::string bytes("a\0b\xff", 4);
  const Context blob = vud::data::makeBLOB(bytes);
  using Bytes = std::shared_ptr<std::vector<unsigned char>>;
  // Must hold before the shared_ptr is read and dereferenced below.
  ASSERT_TRUE(blob.is<Bytes>());
  EXPECT_EQ(*blob.as<Bytes>(), (std::vector<unsigned char>{'a', 0, 'b', 0xff}));

  const Context copy = blob;
  EXPECT_EQ(copy.as<Bytes>().get(), blob.as<Bytes>().get()) << "copies share the vector";
  EXPECT_EQ(copy, blob);
  EXPECT_NE(vud::data::makeBLOB(bytes), blob) << "a second blob of the same bytes is another vector";
  // Empty input still gives a leaf with a vector of no bytes, not a null pointer.
  EXPECT_TRUE(vud::data::makeBLOB("").as<Bytes>()->empty());
  try {
    (void)blob.size();
    ADD_FAILURE() << "a leaf has a size";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "size() is not applicable for the scalar Context");
  }
}

}  // namespace zelkit_utils_test
