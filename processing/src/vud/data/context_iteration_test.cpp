/*
 * Checks how Context behaves when walked, searched, sorted and erased through its iterators, with
 * maps, arrays and non-containers going through the same calls. Tests build small literal values,
 * move iterators over them and compare the visited keys or numbers, or the exact exception text,
 * with fixed expectations. One value iterator type serves maps and arrays, so unsupported
 * operations still compile and show up as exceptions at run time. The tests share no state; the
 * common helper ints() flattens an array so its final contents can be compared in one step.
 */
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "vud/data/context.h"
#include "vud/testing/expect_throw.h"

namespace context_iteration_test {

using vud::testing::expectThrowText;
using vud::data::context::v2::Context;

// Reads through the const iterators, so checking contents this way cannot alter the array under
// test.
std::vector<int> ints(const Context& array) {
  std::vector<int> out;
  for (const Context& v : array) out.push_back(v.get<int>());
  return out;
}

TEST(ContextIteration, NonContainersYieldNothing) {
  struct Case {
    const char* why;
    Context value;
  };
  Case cases[] = {
      {"empty", Context()},
      {"inline number", Context(3)},
      {"string leaf", Context("text")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    int visits = 0;
    // Entering the body even once would lead to an increment without a position, so begin() must
    // already equal end() here.
    for (Context& v : c.value) {
      (void)v;
      ++visits;
    }
    // The const overloads are separate functions; both loops add to one counter, so a visit in
    // either fails the check.
    for (const Context& v : std::as_const(c.value)) {
      (void)v;
      ++visits;
    }
    EXPECT_EQ(visits, 0);
    EXPECT_TRUE(c.value.begin() == c.value.end());
    expectThrowText<std::runtime_error>([&] { c.value.kvbegin(); },
                                        "kvbegin() is not applicable for the called Context");
    expectThrowText<std::runtime_error>([&] { c.value.kvend(); },
                                        "kvend() is not applicable for the called Context");
    // Calling kvbegin() on a const object reports the name kvcbegin(), so the expected text
    // differs from the mutable case.
    expectThrowText<std::runtime_error>([&] { std::as_const(c.value).kvbegin(); },
                                        "kvcbegin() is not applicable for the called Context");
    expectThrowText<std::runtime_error>([&] { c.value.kvcend(); },
                                        "kvcend() is not applicable for the called Context");
  }
  // An array can be iterated by value but has no key/value pairs, so the kv calls refuse it too.
  Context array{1, 2};
  expectThrowText<std::runtime_error>([&] { array.kvbegin(); },
                                      "kvbegin() is not applicable for the called Context");
  expectThrowText<std::runtime_error>([&] { array.kvfind("a"); },
                                      "kvfind() is not applicable for the called Context");
}

TEST(ContextIteration, MapsInKeyOrder) {
  Context map;
  // Inserted as b, a, ab so that insertion order and key order differ; the values in key order are
  // then 2, 3, 1.
  map["b"] = 1;
  map["a"] = 2;
  map["ab"] = 3;
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"})) << "bytewise, a prefix first";

  std::vector<int> values;
  for (const Context& v : std::as_const(map)) values.push_back(v.get<int>());
  EXPECT_EQ(values, (std::vector<int>{2, 3, 1}));

  std::vector<std::string> pairKeys;
  // Binding by reference reaches the map's own entries, so "b" goes from 1 to 10; the key half of
  // the pair is const.
  for (auto& [key, value] : map.items()) {
    pairKeys.push_back(key);
    value = value.get<int>() * 10;  // members change in place
  }
  EXPECT_EQ(pairKeys, keys);
  EXPECT_EQ(map["b"].get<int>(), 10);

  std::vector<std::string> constKeys;
  for (auto it = map.kvcbegin(); it != map.kvcend(); it++) constKeys.push_back(it->first);
  EXPECT_EQ(constKeys, keys);
}

TEST(ContextIteration, KeysOnlyForMaps) {
  Context array{1};
  expectThrowText<std::runtime_error>([&] { array.begin().key(); },
                                      "no keys for non-associative container");
  Context map{{"k", 1}};
  EXPECT_EQ(map.begin().key(), "k");
  EXPECT_EQ(map.kvbegin().key(), "k");
}

TEST(ContextIteration, RandomAccessOnArraysOnly) {
  Context array{10, 20, 30};
  // operator+ advances a copy, so each begin() used below still refers to index 0.
  auto third = array.begin() + 2;
  EXPECT_EQ(third->get<int>(), 30);
  EXPECT_EQ(array.end() - array.begin(), 3);
  EXPECT_TRUE(array.begin() < third);
  EXPECT_TRUE(third > array.begin());
  EXPECT_EQ(array.begin()[1].get<int>(), 20);
  // Subtraction is an advance by -2: index 2 becomes index 0, which holds 10.
  EXPECT_EQ((third - 2)->get<int>(), 10);

  // Map iterators carry the random access tag as well, so an algorithm that relies on it compiles
  // for a map and throws here.
  const std::string noRandom = "no random access iterator for associative container";
  Context map{{"a", 1}, {"b", 2}, {"c", 3}};
  expectThrowText<std::runtime_error>([&] { (void)(map.begin() + 2); }, noRandom);
  expectThrowText<std::runtime_error>([&] { (void)(map.end() - map.begin()); }, noRandom);
  expectThrowText<std::runtime_error>([&] { (void)(map.begin() < map.end()); }, noRandom);
  expectThrowText<std::runtime_error>([&] { map.begin().advance(1); }, noRandom);
}

TEST(ContextIteration, MixingContainerKindsThrowsBadCast) {
  Context map{{"a", 1}};
  Context array{1};
  // Equality normally compares positions directly; only differing kinds reach equalTo(), whose
  // type check throws.
  EXPECT_THROW((void)(map.begin() == array.end()), std::bad_cast);
  EXPECT_THROW((void)(array.begin() - map.begin()), std::bad_cast);
  // The type check runs before the map refusal, so mixed kinds give bad_cast rather than the "no
  // random access" text.
  EXPECT_THROW((void)(map.begin() < array.begin()), std::bad_cast);
}

TEST(ContextIteration, PositionlessIteratorsCompareAsymmetrically) {
  Context array{1};
  Context::iterator none;
  EXPECT_FALSE(none.hasPosition());
  // The right-hand side is tested first, so operand order matters: a loop written as it != none
  // would stop before its first element.
  EXPECT_TRUE(array.begin() == none) << "anything equals an iterator without a position";
  EXPECT_FALSE(none == array.begin());
  EXPECT_TRUE(none == Context::iterator());
}

TEST(ContextIteration, StandardAlgorithmsReorderInPlace) {
  Context array{5, 1, 4, 2, 3};
  // Sorted, the values are 1 to 5, so index 2 must hold 3; the order on either side of it is
  // unspecified.
  std::nth_element(array.begin(), array.begin() + 2, array.end(),
                   [](const Context& a, const Context& b) { return a.get<int>() < b.get<int>(); });
  EXPECT_EQ(array[2].get<int>(), 3);
  std::sort(array.begin(), array.end(),
            [](const Context& a, const Context& b) { return a.get<int>() > b.get<int>(); });
  EXPECT_EQ(ints(array), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(std::count_if(array.cbegin(), array.cend(),
                          [](const Context& v) { return v.get<int>() % 2 == 1; }),
            3);
}

TEST(ContextIteration, CopiesMoveIndependently) {
  Context array{1, 2, 3};
  auto it = array.begin();
  auto copy = it;
  // Steps from index 0 to 1, then += 1 reaches index 2; the original stays at 0 because each
  // iterator holds its own position object.
  ++copy;
  copy += 1;
  EXPECT_EQ(it->get<int>(), 1);
  EXPECT_EQ(copy->get<int>(), 3);
  auto assigned = copy;
  assigned = it;
  EXPECT_EQ(assigned->get<int>(), 1);
  Context::const_iterator asConst = it;
  EXPECT_EQ(asConst->get<int>(), 1);
  EXPECT_TRUE(asConst == array.cbegin());
}

TEST(ContextIteration, FindAgainstEndForEveryKind) {
  struct Case {
    const char* why;
    Context value;
    bool found;
  };
  Case cases[] = {
      {"map with the key", Context{{"k", 1}}, true},
      {"map without the key", Context{{"j", 1}}, false},
      {"empty", Context(), false},
      {"inline", Context(1), false},
      {"array", Context{1, 2}, false},
      {"leaf", Context("k"), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    // An array's end() has a position, so a miss must return that end: a result without a position
    // would compare unequal and count as found.
    EXPECT_EQ(c.value.find("k") != c.value.end(), c.found);
    EXPECT_EQ(std::as_const(c.value).find("k") != std::as_const(c.value).end(), c.found);
  }
  Context map{{"k", 5}};
  EXPECT_EQ(map.find("k")->get<int>(), 5);
  EXPECT_EQ(map.kvfind("k")->second.get<int>(), 5);
  EXPECT_TRUE(map.kvcfind("z") == map.kvcend());
}

TEST(ContextIteration, EraseWalksArraysWithoutSkipping) {
  Context array{1, 2, 3, 4, 5, 6};
  // No increment in the header: erase() returns the element after the removed one, and stepping
  // again would skip it. end() is fetched on each pass because erasing moves it.
  for (auto it = array.begin(); it != array.end();) {
    if (it->get<int>() % 2 == 0) {
      it = array.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(ints(array), (std::vector<int>{1, 3, 5}));

  // The range is half open: indexes 0 and 1 (values 1 and 3) go, and the result points at the
  // surviving 5.
  auto after = array.erase(array.begin(), array.begin() + 2);
  EXPECT_EQ(after->get<int>(), 5);
  EXPECT_EQ(ints(array), (std::vector<int>{5}));
}

TEST(ContextIteration, EraseInMaps) {
  Context map{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  auto next = map.erase(map.find("b"));
  EXPECT_EQ(next.key(), "c");
  auto kvNext = map.erase(map.kvfind("c"));
  EXPECT_EQ(kvNext.key(), "d");
  // Only "a" and "d" are left by now, so erasing up to but excluding "d" removes just "a".
  map.erase(map.begin(), map.find("d"));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("d"));
  // Erasing every member leaves an empty map, not an empty Context without a kind.
  map.erase(map.kvbegin(), map.kvend());
  EXPECT_TRUE(map.isObject());
  EXPECT_TRUE(map.empty());

  Context array{1};
  // The argument is evaluated first, so the message comes from kvbegin() and erase() is not
  // entered.
  expectThrowText<std::runtime_error>([&] { array.erase(array.kvbegin()); },
                                      "kvbegin() is not applicable for the called Context");
  Context leaf("x");
  // A leaf's begin() succeeds without a position, so here the refusal comes from erase() itself.
  expectThrowText<std::runtime_error>([&] { leaf.erase(leaf.begin()); },
                                      "erase() is not valid for the called Context");
}

TEST(ContextIteration, ValuesChangeThroughMutableIterators) {
  Context tree{{"list", Context{1, 2}}, {"name", "n"}};
  for (Context& element : tree["list"]) element = element.get<int>() + 1;
  EXPECT_EQ(ints(tree["list"]), (std::vector<int>{2, 3}));
  // The container's own iterator is returned by value, so it outlives the temporary it was taken
  // from.
  EXPECT_EQ(tree["list"].begin().getIterator<Context::VectorType>()->get<int>(), 2);
  EXPECT_EQ(tree.begin().getIterator<Context::MapType>()->first, "list");
  EXPECT_THROW(tree.begin().getIterator<Context::VectorType>(), std::bad_cast);
}

}  // namespace context_iteration_test
