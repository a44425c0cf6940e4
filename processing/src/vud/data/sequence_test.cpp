/*
 * Checks the two-part document of Sequence and the reduction of a tree to plain data by
 * sparsePurify. The Sequence tests change the document through to_context() and then read the
 * sizes, also after "dense" was replaced or removed. The purify tests build a tree, reduce it in
 * place and compare it with an expected tree or read single members, covering the exact leaf
 * types, nested containers, lazily made trees and values that are no container.
 */
#include "vud/data/sequence.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace sequence_test {

using vud::data::Sequence;
using vud::data::sparsePurify;
using vud::data::context::v2::Context;

// An emptied container keeps its kind, so the expected trees need an explicit empty array or map
// rather than a default Context, which holds nothing.
Context emptyArray() { return Context(Context::VectorContextBase()); }
Context emptyMap() { return Context(Context::MapContextBase()); }

TEST(SequenceTest, NewSequenceHasTwoEmptyLists) {
  const Sequence s;
  EXPECT_EQ(s.sparseSize(), 0u);
  EXPECT_EQ(s.denseSize(), 0u);
  Context expected;
  expected["dense"] = emptyArray();
  expected["sparse"] = emptyArray();
  EXPECT_TRUE(s.to_context().compare(expected));
}

TEST(SequenceTest, SizesCountMembersAndFailOnceReplaced) {
  Sequence s;
  s.to_context()["sparse"].push_back(1);
  s.to_context()["sparse"].push_back(2);
  s.to_context()["dense"].push_back(cv::Mat(2, 2, CV_8UC1));
  EXPECT_EQ(s.sparseSize(), 2u);
  EXPECT_EQ(s.denseSize(), 1u);

  s.to_context()["dense"] = cv::Mat(2, 2, CV_8UC1);
  try {
    s.denseSize();
    FAIL() << "a packed matrix has no size";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "size() is not applicable for the scalar Context");
  }
  s.to_context().erase("dense");
  // std::out_of_range is a logic_error and not a runtime_error, so the two handlers in this test
  // cannot stand in for each other: a removed member and a replaced one must fail differently.
  try {
    s.denseSize();
    FAIL() << "no dense member";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at: no member \"dense\"");
  }
  EXPECT_EQ(s.sparseSize(), 2u);
}

TEST(SequenceTest, PurifyKeepsOnlyPlainData) {
  Context value;
  value["a"] = 1;
  value["b"] = cv::Mat(2, 2, CV_8UC1);
  value["c"] = Context{2, Context(), std::string("x")};
  // d loses its only member here and is kept as an empty map; c loses its middle element, so "x"
  // moves from index 2 to index 1.
  value["d"]["e"] = std::make_shared<int>(5);
  sparsePurify(value);

  Context expected;
  expected["a"] = 1;
  expected["c"] = Context{2, std::string("x")};
  expected["d"] = emptyMap();
  EXPECT_TRUE(value.compare(expected));
}

TEST(SequenceTest, PurifyByExactType) {
  enum class Colour { red };
  struct Case {
    Context value;
    bool kept;
    const char* why;
  };
  // The exact type decides, not the range of values: long stays and long long goes even where both
  // have 64 bits.
  Case cases[] = {
      {Context(1), true, "int"},
      {Context(1u), true, "unsigned int"},
      {Context(1L), true, "long"},
      {Context(1UL), true, "unsigned long: sizes and ids"},
      {Context(short{1}), true, "short"},
      {Context(static_cast<unsigned short>(1)), true, "unsigned short"},
      {Context(static_cast<signed char>(1)), true, "signed char is a number"},
      {Context(static_cast<unsigned char>(1)), true, "unsigned char is a number"},
      {Context(true), true, "bool"},
      {Context(0.5f), true, "float"},
      {Context(0.5), true, "double"},
      {Context(std::string("s")), true, "string"},
      {Context('c'), false, "plain char: no portable writer form"},
      {Context(1LL), false, "long long"},
      {Context(1ULL), false, "unsigned long long"},
      {Context(Colour::red), false, "enumeration"},
      {Context(static_cast<void*>(nullptr)), false, "raw pointer"},
      {Context(), false, "empty member"},
      {Context(cv::Mat(1, 1, CV_8UC1)), false, "matrix"},
      {Context(std::make_shared<std::string>("s")), false, "shared pointer"},
      {Context(cv::Rect(1, 2, 3, 4)), false, "any other leaf"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The value stands between two neighbours, so an erase that skips or drops one of them shows:
    // "after" is at index 2 when the value is kept and at index 1 when it is erased.
    Context array = Context{std::string("before"), c.value, std::string("after")};
    Context map;
    map["m"] = c.value;
    map["z"] = 3;
    sparsePurify(array);
    sparsePurify(map);
    ASSERT_EQ(array.size(), c.kept ? 3u : 2u);
    if (c.kept) {
      EXPECT_TRUE(array[1L].compare(c.value));
    }
    EXPECT_EQ(array[c.kept ? 2L : 1L].get<std::string>(), "after") << "no element skipped, later ones move down";
    EXPECT_EQ(map.contains("m"), c.kept);
    EXPECT_TRUE(map.contains("z"));
  }
}

TEST(SequenceTest, PurifyWalksEveryDepthAndLooksThroughLeaves) {
  // Neighbouring members to erase, nested arrays and maps, and a lazily
  // made tree that stands for a map.
  Context value;
  // Two empty members in a row catch a walk that steps on after an erase. The list ends as [1,
  // [2]]; a matrix without data is erased like a filled one.
  value["list"] = Context{Context(), Context(), 1, Context{cv::Mat(), 2, Context()}};
  value["deep"]["x"]["y"].push_back(Context{std::make_shared<int>(1), 3});
  value["lazy"] = Context::makeLazy<Context>([] {
    Context c;
    c["keep"] = 4;
    c["drop"] = cv::Mat();
    return c;
  });
  sparsePurify(value);

  EXPECT_EQ(value["list"].size(), 2u);
  EXPECT_EQ(value["list"][0L].get<int>(), 1);
  EXPECT_EQ(value["list"][1L].size(), 1u);
  EXPECT_EQ(value["list"][1L][0L].get<int>(), 2);
  EXPECT_EQ(value["deep"]["x"]["y"][0L].size(), 1u);
  // The function behind the lazy member would add "drop" again if it ran anew, so a size of 1
  // shows that the purified tree is the one kept.
  EXPECT_EQ(value["lazy"].size(), 1u);
  EXPECT_EQ(value["lazy"]["keep"].get<int>(), 4);
}

TEST(SequenceTest, PurifyLeavesNonContainersAlone) {
  Context map = emptyMap();
  sparsePurify(map);
  EXPECT_TRUE(map.isObject());
  Context number = 5;
  sparsePurify(number);
  EXPECT_EQ(number.get<int>(), 5);
  Context mat = cv::Mat(1, 1, CV_8UC1);
  sparsePurify(mat);
  EXPECT_TRUE(mat.is<cv::Mat>()) << "only members are erased, never the value itself";
}

}  // namespace sequence_test
