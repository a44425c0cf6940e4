/*
 * Applies ContextPath objects, parsed from text or assembled with operator/, to Context trees and
 * checks what they read, create, collect and remove. Most tests walk a table: a case parses its
 * path and its JSON text, runs one operation, and compares the resulting tree or the exact text of
 * the exception. Each test builds its own trees, and the shared sample is constant text, so the
 * tests do not depend on their order. The later tests cover steps that carry state, namely bound
 * roots, conditions and any-child steps with an inner index, where a copy of a path has to keep
 * that state.
 */
#include "vud/data/context_path.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vud/data/context_path_serializer.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"

namespace context_path_test {

using vud::testing::expectThrowText;
using vud::data::ContextPath;
using vud::data::ContextPathSerializer;
using vud::data::context::v2::Context;
using vud::testing::show;
using vud::testing::tree;

// Goes through the serializer, so a failing table case can come from the parsing as well as from
// the path itself. Tests that must control the steps exactly build them with operator/ and the
// entry classes instead.
ContextPath path(const std::string& text) { return ContextPathSerializer::deserialize(text); }

// The values of every match, as an array.
Context matches(const ContextPath& p, const Context& c) {
  // Starts from an empty array and not from a default Context: the two are unequal, and a search
  // without matches has to compare equal to the JSON text [].
  Context out = Context({});
  // The matches are pointers into the tree c, which callers often pass as a temporary. Copying the
  // values here lets the result outlive that tree.
  for (const Context* m : p.getAllMatching(c)) out.push_back(*m);
  return out;
}

// Holds a map, an array, a text leaf and an empty value, so that steps can meet each of these
// kinds. The array length is part of the expectations: the message for arr/3 names size 3.
constexpr const char* kSample = R"({"a": {"b": 1}, "arr": [10, 20, 30], "s": "x", "e": null})";

// Asks exists and operator[] about the same path, because the two can disagree. For arr/-1 the
// read counts back from the end, 3 - 1 = 2, and gives 30, while exists answers false. Code that
// guards a read with exists therefore passes over negative indexes.
TEST(ContextPathTest, ReadOnlyResolutionAndExistenceOfPlainSteps) {
  // Constant, so a missing member is reported and not created. All cases share this one tree,
  // which works only because none of them changes it.
  const Context c = tree(kSample);
  // The two exception types tell different failures apart. A map without the key or an array that
  // is too short gives out_of_range; a step that does not suit the kind of node it meets gives
  // runtime_error.
  enum Thrown { kNone, kRuntime, kOutOfRange };
  struct Case {
    const char* path;
    bool exists;
    const char* value;  // JSON of what operator[] gives (kNone), else the text it throws
    Thrown thrown;
    const char* why;
  };
  const Case kCases[] = {
      {"", true, kSample, kNone, "the empty path is the context itself"},
      {"a/b", true, "1", kNone, "two keys"},
      {"arr/1", true, "20", kNone, "key then index"},
      {"arr/-1", false, "30", kNone, "negative index: resolves from the end, never exists"},
      {"arr/3", false, "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)",
       kOutOfRange, "index past the end"},
      {"a/zz", false, "map::at: no member \"zz\"", kOutOfRange, "missing key of a map"},
      {"e/k", false, "Context has no item k", kRuntime, "key under an empty value"},
      {"a/0", false, "no index: 0", kRuntime, "index into a map"},
      {"s/k", false, "no item: k", kRuntime, "key under a text leaf"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const ContextPath p = path(k.path);
    EXPECT_EQ(p.exists(c), k.exists);
    if (k.thrown == kNone) {
      EXPECT_EQ(p[c], tree(k.value)) << show(p[c]);
    } else if (k.thrown == kOutOfRange) {
      expectThrowText<std::out_of_range>([&] { (void)p[c]; }, k.value);
    } else {
      expectThrowText<std::runtime_error>([&] { (void)p[c]; }, k.value);
    }
  }
}

// On a mutable tree a key step turns an empty value into a map and adds the missing member. The
// result is a reference to the node inside the tree, so assigning to it changes the tree.
TEST(ContextPathTest, MutableResolutionCreatesMissingMembers) {
  Context c;
  // The walk has already made both a and b when it returns. The reference points into c and not
  // into the temporary path, so it stays usable on the next line.
  Context& inner = path("a/b")[c];
  // The suffix matters: trees compare by exact type and whole numbers read from the JSON text are
  // long, so an int 7 would not equal the expected tree.
  inner = 7L;
  EXPECT_EQ(c, tree(R"({"a": {"b": 7}})"));

  // What a failing step's predecessors created stays.
  Context d;
  expectThrowText<std::runtime_error>([&] { (void)path("x/*")[d]; },
                                  "UnidentifiedValue was not set to use 'apply' function");
  // The member x was added with an empty value, which reads as null, before the any-child step
  // threw. A caller that catches the exception keeps this partly extended tree.
  EXPECT_EQ(d, tree(R"({"x": null})"));

  const Context empty;
  // The same a/b that built two levels above fails at its first step here, because a constant tree
  // selects the reading form.
  expectThrowText<std::runtime_error>([&] { (void)path("a/b")[empty]; }, "Context has no item a");

  Context arr = tree("[1, 2, 3]");
  EXPECT_EQ(path("-1")[arr], Context(3L));
  Context fresh;
  path("0")[fresh] = 5L;
  EXPECT_EQ(fresh, tree("[5]")) << "index 0 of an empty value makes an array";
}

// existsAny asks whether at least one choice of children leads to the end of the path. A branch
// that cannot go on counts as a failure of that branch and does not throw: in the case with k and
// j, the scalar j has no children, and k/m/v still makes the answer true.
TEST(ContextPathTest, ExistsAnyWithAnyChildSteps) {
  struct Case {
    const char* path;
    const char* tree;
    bool expected;
    const char* why;
  };
  const Case kCases[] = {
      {"objects/*/score", R"({"objects": [{"x": 1}, {"score": 2}]})", true, "second child has it"},
      {"objects/*/score", R"({"objects": []})", false, "no children"},
      {"objects/*/score", R"({})", false, "no objects"},
      {"a/*", R"({"a": 5})", true, "a last any-child step does not look"},
      {"a/*", R"({"a": []})", true, "not even at an empty array"},
      {"*/*/v", R"({"k": {"m": {"v": 1}}, "j": 3})", true, "two any-child levels"},
      {"", "5", true, "the empty path"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(path(k.path).existsAny(tree(k.tree)), k.expected);
  }
  // exists has no way to choose a child, so an any-child step without an inner index makes it
  // throw even though the array has exactly one element.
  expectThrowText<std::runtime_error>([] { (void)path("a/*").exists(tree(R"({"a": [1]})")); },
                                  "UnidentifiedValue was not set to use 'exists' function");
}

TEST(ContextPathTest, Removal) {
  struct Case {
    const char* path;
    const char* before;
    bool answer;
    const char* after;
    const char* why;
  };
  const Case kCases[] = {
      {"arr/1", R"({"arr": [1, 2, 3]})", true, R"({"arr": [1, 3]})", "later elements move down"},
      {"arr/3", R"({"arr": [1, 2, 3]})", false, R"({"arr": [1, 2, 3]})", "index past the end"},
      {"arr/-1", R"({"arr": [1, 2, 3]})", false, R"({"arr": [1, 2, 3]})", "negative index"},
      {"a/b", R"({"a": {"b": 1, "c": 2}})", true, R"({"a": {"c": 2}})", "a key"},
      {"a/b", R"({"a": {"b": 1}})", true, R"({"a": {}})", "an emptied map stays"},
      {"a/b", R"({})", false, R"({"a": null})", "the walk creates the missing a"},
      {"objects/*/score", R"({"objects": [{"score": 1, "x": 1}, {"x": 2}]})", false,
       R"({"objects": [{"x": 1}, {"x": 2}]})", "every child visited; one had nothing"},
      {"objects/*/score", R"({"objects": [{"score": 1}, {"score": 2, "y": 0}]})", true,
       R"({"objects": [{}, {"y": 0}]})", "every child had one"},
      {"a/*", R"({"a": {"x": 1, "y": 2}})", true, R"({"a": {}})", "a last any-child step empties"},
      {"a/*", R"({"a": [1, 2]})", true, R"({"a": []})", "also an array"},
      {"", R"({"a": 1})", false, R"({"a": 1})", "the empty path removes nothing"},
      {"x", R"([1])", false, R"([1])", "a key of an array"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    // Each case gets a fresh tree because remove works in place, and the tree is compared for both
    // answers since it may change under either.
    Context c = tree(k.before);
    EXPECT_EQ(path(k.path).remove(c), k.answer);
    EXPECT_EQ(c, tree(k.after)) << show(c);
  }

  // Removal needs a node with children at an any-child step and throws on a scalar, whether the
  // step is the last one or has others after it. Collecting matches treats the same scalar as
  // having no children.
  Context scalar = tree(R"({"a": 5})");
  expectThrowText<std::runtime_error>([&] { (void)path("a/*").remove(scalar); },
                                  "kvbegin() is not applicable for the called Context");
  expectThrowText<std::runtime_error>([&] { (void)path("a/*/b").remove(scalar); },
                                  "kvbegin() is not applicable for the called Context");
}

TEST(ContextPathTest, RemovalRefusesARootStepAfterAnyChild) {
  // "#" after "*" would clear the tree whose children are being walked.
  auto root = std::make_shared<Context>(tree(R"({"a": [{"x": 1}, {"x": 2}]})"));
  ContextPath p = path("a/*/#/a");
  // Binds the path to the very tree it is applied to, so the root step leads back to the node that
  // contains the children being walked.
  p.__setRootContext(root);
  expectThrowText<std::runtime_error>(
      [&] { (void)p.remove(*root); },
      "RootEntry after UnidentifiedValue cannot be used in 'remove' function");
  // Comparing the whole tree shows that the refusal comes before any change, not after the first
  // child has been handled.
  EXPECT_EQ(*root, tree(R"({"a": [{"x": 1}, {"x": 2}]})"));
}

TEST(ContextPathTest, CollectingMatchesIsDepthFirstFromTheLastMatch) {
  struct Case {
    const char* path;
    const char* tree;
    const char* expected;
    const char* why;
  };
  const Case kCases[] = {
      {"*/*", R"({"A": [1, 2], "B": [3, 4]})", "[3, 4, 1, 2]", "B's matches first, each in order"},
      {"*/v", R"({"k1": {"v": 1}, "k2": {"v": 2}})", "[2, 1]", "the last key first"},
      {"*", "5", "[]", "a scalar has no children"},
      {"*", R"({"b": 2, "a": 1})", "[1, 2]", "a last step keeps key order"},
      {"a/x", R"({"a": {"y": 1}})", "[]", "a missing key ends its branch"},
      {"", "[7]", "[[7]]", "the empty path gives the context"},
      {"arr/*:{*/id=2}/n", R"({"arr": [{"id": 2, "n": "p"}, {"id": 3}, {"id": 2, "n": "q"}]})",
       R"(["q", "p"])", "conditions follow every passing child"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const Context found = matches(path(k.path), tree(k.tree));
    EXPECT_EQ(found, tree(k.expected)) << show(found);
  }

  // A previous step at the start stands for the starting context here only.
  const Context c = tree(R"({"a": 1})");
  const ContextPath up = ContextPath() / ContextPath::__PreviousTag{} / ContextPath::StringEntry("a");
  EXPECT_EQ(matches(up, c), tree("[1]"));
}

// applyAndGetNthEntry reports a missing member by a null pointer and a flag where operator[] would
// throw. The count is the number of steps that were applied: a/b gives 1, because a was found and
// b was not, and l/1/m gives 3.
TEST(ContextPathTest, NonThrowingResolution) {
  const Context c = tree(R"({"a": "x", "l": [1, {"m": 2}]})");
  struct Case {
    const char* path;
    const char* value;  // null: nothing found
    std::int32_t count;
    const char* why;
  };
  const Case kCases[] = {
      {"", R"({"a": "x", "l": [1, {"m": 2}]})", 0, "the empty path"},
      {"a", R"("x")", 1, "one key"},
      {"a/b", nullptr, 1, "a key under a text"},
      {"l/1/m", "2", 3, "key, index, key"},
      {"l/-1", nullptr, 1, "a negative index is absent"},
      {"l/*", nullptr, 1, "an open any-child step finds nothing"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    // Starts false in every case, so that a true can only have been set by this call.
    bool missing = false;
    // The limit -1 applies all steps. The returned pointer refers into c, so it remains valid
    // although the path is a temporary that is gone after this line.
    const auto [found, count] = path(k.path).applyAndGetNthEntry(c, missing, -1);
    EXPECT_EQ(count, k.count);
    EXPECT_EQ(missing, k.value == nullptr);
    if (k.value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Ends the test on a null pointer, because the next line dereferences it.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, tree(k.value));
    }
  }

  bool missing = false;
  const auto [first, count] = path("l/1/m").applyAndGetNthEntry(c, missing, 1);
  EXPECT_EQ(count, 1) << "a step count limits the steps applied";
  // One step of l/1/m only reaches l, so the whole array comes back and not the 2 at its end.
  EXPECT_EQ(*first, tree("[1, {\"m\": 2}]"));

  // Not throwing covers missing members only. A leading previous step has nothing to go back to,
  // so this call throws just as operator[] and exists do.
  const ContextPath up = ContextPath() / ContextPath::__PreviousTag{};
  expectThrowText<std::runtime_error>([&] { (void)up.applyAndGetNthEntry(c, missing, -1); },
                                  "PreviousEntry cannot be used in ContextPath");
  expectThrowText<std::runtime_error>([&] { (void)up[c]; }, "PreviousEntry cannot be used in ContextPath");
  expectThrowText<std::runtime_error>([&] { (void)up.exists(c); },
                                  "PreviousEntry cannot be used in ContextPath");
}

// A previous step cancels the step before it while the path is being built, so it normally leaves
// no trace. It stays in the path only when there is nothing before it to drop.
TEST(ContextPathTest, AppendingPreviousStepsAndJoiningPaths) {
  using P = ContextPath;
  const P ab = P() / P::StringEntry("a") / P::StringEntry("b");
  EXPECT_EQ((ab / P::__PreviousTag{}).stringify(), R"("a")");
  EXPECT_EQ(ab.stringify(), R"("a"/"b")") << "the copying form leaves the path alone";

  // The path is empty here, so the previous step is kept. Appending a second one then cancels the
  // first and leaves 0 steps, not two.
  P up = P() / P::__PreviousTag{};
  EXPECT_EQ(up.stringify(), "..");
  EXPECT_EQ((std::move(up) / P::__PreviousTag{}).size(), 0u)
      << "a previous step drops the previous step before it";

  // Joining applies the steps of the right-hand path one after the other: a/b followed by the
  // previous step gives a, and adding c gives a/c.
  P upThenC = P() / P::__PreviousTag{} / P::StringEntry("c");
  EXPECT_EQ((ab / std::move(upThenC)).stringify(), R"("a"/"c")");

  P upThenD = P() / P::__PreviousTag{} / P::StringEntry("d");
  EXPECT_EQ((P() / std::move(upThenD)).stringify(), R"(../"d")")
      << "a leading previous step survives on an empty path";

  const P mixed = P() / P::__RootTag{} / P::StringEntry("x") / P::IntegerEntry(-2) /
                  P::__UnidentifiedValue{};
  EXPECT_EQ(mixed.stringify(), R"(#/"x"/-2/*)");
  EXPECT_EQ(mixed.size(), 4u);
}

// A root step goes to the tree the path was bound to with __setRootContext, and to the tree it is
// applied to when there is no binding or the bound tree no longer exists. The same path can thus
// give different values as the lifetime of the bound tree ends.
TEST(ContextPathTest, RootBinding) {
  auto root = std::make_shared<Context>(tree(R"({"x": "top", "sub": {"x": "inner"}})"));
  // Refers into the tree that root owns, so it may be used only until root is reset below.
  const Context& sub = root->at("sub");
  ContextPath p = path("#/x");

  EXPECT_EQ(p[sub], Context("inner")) << "unbound: the root is where it is applied";
  p.__setRootContext(root);
  EXPECT_EQ(p[sub], Context("top"));
  const ContextPath copy = p;
  EXPECT_EQ(copy[sub], Context("top")) << "a copy keeps the binding";

  // The path does not keep the root alive; once it is gone, unbound again.
  Context detached = tree(R"({"x": "own"})");
  // This was the last owner, so the tree is freed here. A separate tree takes over as the argument
  // because sub no longer refers to anything.
  root.reset();
  EXPECT_EQ(p[detached], Context("own"));

  auto other = std::make_shared<Context>(tree(R"({"a": 1})"));
  ContextPath clear = path("#");
  clear.__setRootContext(other);
  Context unrelated = tree("[1]");
  // The bound root step redirects the removal: the other tree is emptied, and the argument, an
  // array with one element, keeps it.
  EXPECT_TRUE(clear.remove(unrelated));
  EXPECT_TRUE(other->empty()) << "removing a bound root step clears the root";
  EXPECT_EQ(unrelated, tree("[1]"));
}

// As a single step, a condition stands for the first child that passes, so operator[] and remove
// deal with one child, whereas getAllMatching follows every child that passes. The path below
// collects two children but removes only one.
TEST(ContextPathTest, ConditionSteps) {
  const Context list = tree(R"([{"name": "abc"}, {"name": "x"}, {"name": "abc", "k": 1}])");
  const ContextPath byName = path(R"(*:{*/name="abc"})");
  EXPECT_EQ(byName[list], tree(R"({"name": "abc"})"));
  EXPECT_EQ(matches(byName, list), tree(R"([{"name": "abc"}, {"name": "abc", "k": 1}])"));
  EXPECT_TRUE(byName.exists(list));
  Context edited = list;
  EXPECT_TRUE(byName.remove(edited));
  EXPECT_EQ(edited, tree(R"([{"name": "x"}, {"name": "abc", "k": 1}])")) << "only the first goes";

  // Written with b first on purpose: the members are visited in key order, so the first match is
  // a.
  const Context map = tree(R"({"b": {"name": "abc"}, "a": {"name": "abc", "k": 0}})");
  EXPECT_EQ(byName[map], tree(R"({"name": "abc", "k": 0})")) << "map members in key order";
  EXPECT_EQ(matches(byName, map), tree(R"([{"name": "abc", "k": 0}, {"name": "abc"}])"));

  // Which children a condition selects, child by child.
  struct Case {
    const char* condition;
    const char* children;  // a JSON array of children
    const char* selected;  // the children selected, in order
    const char* why;
  };
  // A child that lacks the sub-path fails its condition without an exception. With a/b=1, the
  // child whose a is the number 1 has nothing below a and is passed over, and the next child
  // matches.
  const Case kCases[] = {
      {R"(*:{*/name="abc"})", R"([{"name": "abcd"}, {"name": "ab"}, {"n": "abc"}])", "[]",
       "text must match exactly"},
      {"*:{*/id=5}", R"([{"id": 5}, {"id": 6}, {"x": 5}])", R"([{"id": 5}])", "a number"},
      {"*:{*/id=-1}", R"([{"id": -1}, {"id": 1}])", R"([{"id": -1}])", "a negative number"},
      {"*:{*/id=0}", R"([{"id": 0}, {"id": 1}])", R"([{"id": 0}])", "zero matches too"},
      {"*:{*/name=*}", R"([{"name": null}, {"name": 3}, {"x": 1}])",
       R"([{"name": null}, {"name": 3}])", "any value: the sub-path exists"},
      {"*:{*/a/b=1}", R"([{"a": 1}, {"a": {"b": 1}}])", R"([{"a": {"b": 1}}])",
       "a sub-path that stops short does not match"},
      {R"(*:{*/id=1&*/t="x"})", R"([{"id": 1}, {"id": 1, "t": "x"}, {"t": "x"}])",
       R"([{"id": 1, "t": "x"}])", "two conditions both hold"},
      {"*:{*/=3}", "[3, 4]", "[3]", "an empty sub-path tests the child itself"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const Context found = matches(path(k.condition), tree(k.children));
    EXPECT_EQ(found, tree(k.selected)) << show(found);
  }

  // A number held as a 32-bit or 64-bit integer both match; a text does not
  // convert and stops the walk with the conversion error.
  Context ids = Context({});
  ids.push_back(Context{{"id", Context(5)}});
  ids.push_back(Context{{"id", Context(5L)}});
  EXPECT_EQ(path("*:{*/id=5}").getAllMatching(ids).size(), 2u);
  ids.push_back(Context{{"id", Context("5")}});
  expectThrowText<std::runtime_error>([&] { (void)path("*:{*/id=5}").getAllMatching(ids); },
                                  "(retype_as): Bad conversion error!");

  // Only a std::string leaf holds a text: an inline value or another leaf
  // type never matches.
  Context otherKinds = Context({});
  // The cast to const void* keeps this a bare pointer held inline. The plain literal would be
  // stored as a std::string leaf and would match.
  otherKinds.push_back(Context{{"name", Context(static_cast<const void*>("abc"))}});
  otherKinds.push_back(Context{{"name", Context(std::vector<char>{'a', 'b', 'c'})}});
  EXPECT_FALSE(path(R"(*:{*/name="abc"})").exists(otherKinds));

  // An empty value, a scalar and an array without a match all count as finding nothing. Only
  // operator[] reports that with an exception; the other calls answer false, an empty list or a
  // null pointer.
  for (const char* nothing : {"null", "5", R"([{"name": "q"}])"}) {
    SCOPED_TRACE(nothing);
    const Context c = tree(nothing);
    expectThrowText<std::runtime_error>([&] { (void)byName[c]; },
                                    "Could not find specified conditional value");
    EXPECT_FALSE(byName.exists(c));
    EXPECT_EQ(byName.getAllMatching(c).size(), 0u);
    bool missing = false;
    EXPECT_EQ(byName.applyAndGetNthEntry(c, missing, -1).first, nullptr);
    Context copy = c;
    EXPECT_FALSE(byName.remove(copy));
  }
}

TEST(ContextPathTest, ConditionEntriesThroughTheProgrammingInterface) {
  using P = ContextPath;
  P::SubpathIsSetToValueEntry single =
      P::makeSinglePathSetToValue(P() / P::StringEntry("id"), P::IntegerEntry(2));
  EXPECT_EQ(single.type(), 6);
  EXPECT_EQ(single.stringify(), R"(*:{*/"id"=2})");

  P withSingle;
  // append takes over the entry it is given, so it receives a copy and single stays usable for the
  // checks below.
  withSingle.append(std::unique_ptr<P::Entry>(single.make_copy()));
  const Context c = tree(R"([{"id": 1}, {"id": 2, "v": "b"}])");
  EXPECT_EQ(withSingle[c], tree(R"({"id": 2, "v": "b"})"));

  // A moved-from condition is left intact (the move copies).
  P::SubpathIsSetToValueEntry moved(std::move(single));
  EXPECT_TRUE(single.__checkElementCompliance(tree(R"({"id": 2})")));
  EXPECT_TRUE(moved.__checkElementCompliance(tree(R"({"id": 2})")));

  P::SetOfPathsSetToValues empty;
  EXPECT_EQ(empty.stringify(), "*:}");
  EXPECT_TRUE(empty.__all(tree("1"))) << "no condition passes every child";

  P predicate;
  // The type is tested first because get throws when the child holds another type. Numbers read
  // from the JSON text are long, hence is<long> and not is<int>.
  predicate.append(std::make_unique<P::ConditionalEntry<P::Predicate>>(
      [](const Context& child) { return child.is<long>() && child.get<long>() > 1; }));
  EXPECT_EQ(predicate.stringify(), "*:{??F??}");
  EXPECT_EQ(predicate.entry(0).type(), 5);
  EXPECT_EQ(matches(predicate, tree("[1, 2, 3]")), tree("[2, 3]"));

  // A copy of a path with a condition outlives the original.
  P copy;
  {
    const P original = path(R"(list/*:{*/k="v"}/x)");
    copy = original;
  }
  // Of the two children only the second has k equal to v, so the condition leads to it and x gives
  // 2. The original path was destroyed with the block above, so the copy must hold its own
  // condition.
  EXPECT_EQ(copy[tree(R"({"list": [{"k": "w", "x": 1}, {"k": "v", "x": 2}]})")], Context(2L));
}

// An any-child step can be given an inner index. Until that happens, resolving and exists throw;
// afterwards the step acts, prints, collects and removes like the plain index.
TEST(ContextPathTest, AnyChildStepWithAnInnerIndex) {
  using P = ContextPath;
  P slice = P() / P::StringEntry("system") / P::StringEntry("pipelines") / P::__UnidentifiedValue{};
  const Context settings = tree(R"({"system": {"pipelines": [{"id": "a"}, {"id": "b"}]}})");
  expectThrowText<std::runtime_error>([&] { (void)slice.exists(settings); },
                                  "UnidentifiedValue was not set to use 'exists' function");

  // entry gives a reference to the step inside slice, so set and unset change the path in place.
  // The cast to a reference throws if the third step is of another class.
  auto& open = dynamic_cast<P::UnidentifiedValue&>(slice.entry(2));
  EXPECT_FALSE(open.isSet());
  open.set(P::IntegerEntry(1));
  EXPECT_TRUE(slice.exists(settings));
  EXPECT_EQ(slice[settings], tree(R"({"id": "b"})"));
  EXPECT_EQ(slice.stringify(), R"("system"/"pipelines"/1)");
  EXPECT_EQ(matches(slice, settings), tree(R"([{"id": "b"}])"));

  open.set(P::IntegerEntry(5));
  EXPECT_FALSE(slice.exists(settings)) << "setting again replaces the index";
  // Taken while the index is 5 and checked after the original has moved on to 0, which would show
  // an inner step shared between the two paths.
  const P copy = slice;
  open.set(P::IntegerEntry(0));
  EXPECT_EQ(copy.stringify(), R"("system"/"pipelines"/5)") << "a copy keeps its own inner step";
  EXPECT_EQ(slice[settings], tree(R"({"id": "a"})"));

  Context edited = settings;
  EXPECT_TRUE(slice.remove(edited));
  EXPECT_EQ(edited, tree(R"({"system": {"pipelines": [{"id": "b"}]}})"));

  open.unset();
  expectThrowText<std::runtime_error>([&] { (void)slice[settings]; },
                                  "UnidentifiedValue was not set to use 'apply' function");
  // The step asked on its own refuses to remove, although a path that ends in an open any-child
  // step empties the node it reaches.
  expectThrowText<std::runtime_error>([&] { (void)P::UnidentifiedValue().remove(edited); },
                                  "UnidentifiedValue cannot be used in 'remove' function");
}

TEST(ContextPathTest, LeafLookThroughAndPathsAsValues) {
  // A leaf holding a whole Context behaves like the Context it holds.
  Context outer;
  outer["wrapped"] = std::make_shared<int>(0);  // an ordinary leaf: no children
  // The leaf node is created explicitly and handed to adopt. Constructing a Context directly from
  // the parsed tree would give a plain map, and there would be nothing to look through.
  outer["inner"] = Context(Context::Holder::adopt(
      new Context::AnyContextBase<Context>(tree(R"({"k": [1, 2]})"))));
  EXPECT_EQ(path("inner/k/1")[std::as_const(outer)], Context(2L));
  // The map k is followed through the leaf and has a single member, the array [1, 2]; the outer
  // brackets are the list of matches.
  EXPECT_EQ(matches(path("inner/*"), outer), tree("[[1, 2]]"));
  EXPECT_EQ(matches(path("wrapped/*"), outer), tree("[]"));

  // Paths held in trees never compare equal, not even to a copy.
  const ContextPath p = path("a/b");
  Context a;
  a["p"] = p;
  Context b = a;
  // Because of this, a tree that holds a path counts as different from its own copy, so comparing
  // such trees cannot tell whether anything else changed.
  EXPECT_NE(a, b);
  EXPECT_EQ(b["p"].as<ContextPath>().stringify(), R"("a"/"b")");
}

}  // namespace context_path_test
