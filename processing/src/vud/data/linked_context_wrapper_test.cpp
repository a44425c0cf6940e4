/*
 * Checks both directions of LinkedContextWrapper: rendering a tree in which "$ref" members are
 * replaced by what they point to, and writing an edit of the rendered tree back to the link
 * targets. Table cases hold trees as text, which tree() parses, and run under a trace that names
 * the case. writeBack() joins the two directions: it renders, takes the difference to an edited
 * tree and applies that to the linked one. The tests of cycles and runaway expansion pin the
 * limits, which end in a TooDeep marker or an exception.
 */
#include "vud/data/linked_context_wrapper.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vud/data/context_path_serializer.h"
#include "vud/data/zelkit_utils.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"

namespace linked_context_wrapper_test {

using vud::testing::expectThrowText;
using vud::data::ContextPath;
using vud::data::LinkedContextWrapper;
using vud::data::context::v2::Context;
using TooDeep = LinkedContextWrapper::TooDeepLinkLoop;
using vud::testing::show;
using vud::testing::tree;
// The wrapper works on the caller's tree, not on a copy: a test that keeps this pointer sees what
// was written through a wrapper, even one already destroyed.
std::shared_ptr<Context> shared(const std::string& text) {
  return std::make_shared<Context>(tree(text));
}

Context render(const std::string& text) { return LinkedContextWrapper(shared(text)).renderAsLinkedContext(); }

TEST(LinkedContextWrapperTest, Rendering) {
  struct Case {
    const char* linked;
    const char* rendered;
    const char* why;
  };
  const Case kCases[] = {
      {R"({"a": [1, {"b": "x"}], "c": null})", R"({"a": [1, {"b": "x"}], "c": null})",
       "no links: an equal copy"},
      {R"({"a": 1, "b": {"$ref": "#/a"}})", R"({"a": 1, "b": 1})", "a link to a sibling"},
      {R"({"a": 1, "b": {"$ref": "#/a", "$as_array": true}})", R"({"a": 1, "b": [1]})",
       "the same as an array"},
      {R"({"b": {"$ref": "#/zz"}})", R"({"b": null})", "a link to nothing"},
      {R"({"b": {"$ref": "#/zz", "$as_array": true}})", R"({"b": []})", "no targets as an array"},
      {R"({"l": {"$ref": "x", "x": 5}})", R"({"l": 5})", "a relative path starts at the link"},
      {R"({"l": {"$ref": 3}})", R"({"l": null})", "a number is a link without targets"},
      {R"({"t": [{"v": 1}, {"v": 2}, {"v": 3}], "l": {"$ref": "#/t/*", "$as_array": true}})",
       R"({"t": [{"v": 1}, {"v": 2}, {"v": 3}], "l": [{"v": 1}, {"v": 2}, {"v": 3}]})",
       "all targets in the order the path matches them"},
      {R"({"t": {"b": 2, "a": 1}, "l": {"$ref": "#/t/*"}})", R"({"t": {"a": 1, "b": 2}, "l": 1})",
       "a single link stands for its first target"},
      {R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/c"}, "c": {"k": {"$ref": "#/d"}}, "d": 4})",
       R"({"a": {"k": 4}, "b": {"k": 4}, "c": {"k": 4}, "d": 4})", "chains and links in targets"},
      {R"({"s": [{"id": 1, "n": "p"}, {"id": 2, "n": "q"}], "l": {"$ref": "#/s/*:{*/id=2}/n"}})",
       R"({"s": [{"id": 1, "n": "p"}, {"id": 2, "n": "q"}], "l": "q"})", "a condition in the path"},
      {R"({"x": {"$ref": "#/y", "$as_array": true}, "y": [{"$ref": "#/a"}, {"$ref": "#/b"}], "a": 1, "b": 2})",
       R"({"x": [[1, 2]], "y": [1, 2], "a": 1, "b": 2})", "an array target is rendered, not expanded"},
      {R"({"x": {"$ref": "#/y/*", "$as_array": true}, "y": [{"$ref": "#/a"}, {"$ref": "#/b"}], "a": 1, "b": 2})",
       R"({"x": [1, 2], "y": [1, 2], "a": 1, "b": 2})", "targets that are links give their targets"},
      {R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/a"}})",
       R"({"a": {"$ref": "#/a"}, "b": {"$ref": "#/b"}})", "two links at each other: the raw link reached last"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const Context out = render(k.linked);
    EXPECT_EQ(out, tree(k.rendered)) << show(out);
  }

  expectThrowText<std::runtime_error>([] { (void)render(R"({"a": 1, "b": {"$ref": "#/a", "$as_array": "yes"}})"); },
              "Context type mismatch: b was requested");
  // "#a" is not a valid path and throws, while a valid path that matches nothing, such as "#/zz"
  // in the table above, gives null.
  expectThrowText<std::runtime_error>([] { (void)render(R"({"b": {"$ref": "#a"}})"); },
              "ContextPath::buildPath: unexpected root");

  // A path held as a leaf works as well as its text.
  auto withLeaf = shared(R"({"a": {"x": 9}})");
  (*withLeaf)["l"]["$ref"] = vud::data::ContextPathSerializer::deserialize("#/a/x");
  const Context out = LinkedContextWrapper(withLeaf).renderAsLinkedContext();
  EXPECT_EQ(out["l"], Context(9L));
}

TEST(LinkedContextWrapperTest, RenderingStopsAtTheDepthLimit) {
  // n/m leads back to n: ten nested copies, then the marker.
  const Context out = render(R"({"n": {"m": {"$ref": "#/n"}}})");
  const Context* at = &out.at("n");
  for (int level = 1; level <= 10; ++level) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(at->isObject());
    at = &at->at("m");
  }
  // Ten steps down the node is still a full copy; its own m, the eleventh, holds the marker in
  // place of another copy.
  EXPECT_TRUE(at->isObject());
  EXPECT_TRUE(at->at("m").is<TooDeep>()) << show(*at);

  // "$as_array" links that name each other end as well.
  const Context loop = render(R"({"a": {"$ref": "#/b", "$as_array": true}, "b": {"$ref": "#/a", "$as_array": true}})");
  // Links that are targets hand on their own targets, so going round the loop adds no nested
  // arrays. Without "$as_array" the same pair renders as raw links, with no marker.
  ASSERT_TRUE(loop.at("a").isArray());
  ASSERT_EQ(loop.at("a").size(), 1u);
  EXPECT_TRUE(loop.at("a").at(0L).is<TooDeep>()) << show(loop);
}

TEST(LinkedContextWrapperTest, RenderingRefusesRunawayFanOut) {
  // Each level names every element of the next, four times over: 4^9 targets.
  nlohmann::json wide = nlohmann::json::object();
  for (int level = 1; level <= 9; ++level) {
    nlohmann::json links = nlohmann::json::array();
    nlohmann::json link = nlohmann::json::object();
    link["$ref"] = "#/L" + std::to_string(level + 1) + "/*";
    for (int i = 0; i < 4; ++i) links.push_back(link);
    wide["L" + std::to_string(level)] = links;
  }
  wide["L10"] = nlohmann::json::array({1, 2, 3, 4});
  wide["top"]["$ref"] = "#/L1/*";
  wide["top"]["$as_array"] = true;

  // Every level links to the root ten times: 10^10 renderings.
  nlohmann::json deep = nlohmann::json::object();
  // The depth limit is not enough here: it allows ten levels, and ten links on each make the work
  // grow tenfold per level, so the count of targets has to end it.
  for (int i = 0; i < 10; ++i) deep["k" + std::to_string(i)]["$ref"] = "#";

  for (const auto& bomb : {wide, deep}) {
    SCOPED_TRACE(bomb.dump().substr(0, 60));
    expectThrowText<std::runtime_error>([&] { (void)render(bomb.dump()); },
                "LinkedContextWrapper: links expand to more than 100000 targets");
  }
}

// Few links, many values: rendering L1 to L10 of the larger document follows 4072 links, far below
// 100000, but makes 2047 arrays of 1024 numbers, 2096128 in all. Only the limit on rendered values
// can stop it.
TEST(LinkedContextWrapperTest, RenderingRefusesRunawayCopies) {
  // Level k holds two links to level k - 1, so it renders twice its size;
  // level 0 is an array of 1024 numbers.
  const auto doubling = [](int levels) {
    nlohmann::json doc = nlohmann::json::object();
    doc["L0"] = nlohmann::json::array();
    for (int i = 0; i < 1024; ++i) doc["L0"].push_back(i);
    for (int level = 1; level <= levels; ++level) {
      const std::string below = "#/L" + std::to_string(level - 1);
      // The doubled braces matter: nlohmann::json turns a list of pairs that start with a string
      // into an object, so at level 1 the inner part is {"$ref": "#/L0"}. With single braces it
      // would be an array of two strings.
      doc["L" + std::to_string(level)] = {{"a", {{"$ref", below}}}, {"b", {{"$ref", below}}}};
    }
    return doc.dump();
  };

  // Four levels render 16 copies of level 0 under level 4.
  const Context small = render(doubling(4));
  const Context* at = &small.at("L4");
  // As a equals b on each level, following a alone down to level 0 is enough to check all 16
  // copies.
  for (int level = 4; level > 0; --level) {
    ASSERT_TRUE(at->isObject()) << level;
    EXPECT_EQ(at->at("a"), at->at("b"));
    at = &at->at("a");
  }
  EXPECT_EQ(*at, small.at("L0"));

  // Ten levels: about two million values from a 4.5 KB document.
  expectThrowText<std::runtime_error>(
      [&] { (void)render(doubling(10)); },
      "LinkedContextWrapper: links expand to more than 1000000 rendered values");
}

TEST(LinkedContextWrapperTest, Navigation) {
  auto root = shared(R"({"a": 1, "b": {"$ref": "#/a"}, "c": [1, 2]})");
  const LinkedContextWrapper w(root);
  EXPECT_EQ(w.get(), root.get());

  std::string seen;
  for (auto it = w.begin(); it != w.end(); ++it) seen += show(*(*it).get()) + ";";
  EXPECT_EQ(seen, R"(1;{"$ref": "#/a", };[1, 2, ];)") << "members in key order, links unresolved";

  auto b = w.find("b");
  ASSERT_NE(b, w.end());
  EXPECT_EQ(*(*b).get(), tree(R"({"$ref": "#/a"})"));
  EXPECT_EQ(w.find("zz"), w.end());

  const LinkedContextWrapper scalar = *w.find("a");
  EXPECT_EQ(scalar.begin(), scalar.end()) << "a scalar has no members";

  // A shallow copy shares the root but has no current node. The root has both a and b, yet find()
  // gives equal positions for them, so lookups start at the current node and not at the root.
  const LinkedContextWrapper cursor = w.makeShallowCopy();
  EXPECT_EQ(cursor.get(), nullptr);
  EXPECT_EQ(cursor.getRoot(), root);
  EXPECT_TRUE(cursor.renderAsLinkedContext().empty());
  EXPECT_EQ(cursor.find("a"), cursor.find("b")) << "no current: no positions";

  LinkedContextWrapper clone = w.deepClone();
  EXPECT_NE(clone.getRoot(), root);
  EXPECT_EQ(*clone.get(), *root);
  (*clone.get())["a"] = 2L;
  EXPECT_EQ((*root)["a"], Context(1L)) << "the clone is a copy of the whole tree";

  // The flag tells whether the node was a link at all: b yields its one target and false, while c
  // is a plain array and yields an empty list and true.
  bool notLink = false;
  EXPECT_EQ(w.getAllLinkedContexts(&root->at("b"), notLink).size(), 1u);
  EXPECT_FALSE(notLink);
  EXPECT_TRUE(w.getAllLinkedContexts(&root->at("c"), notLink).empty());
  EXPECT_TRUE(notLink);
}

// Applies the difference between the rendered linked tree and `edited` to
// the linked tree, as the settings store does, and returns the linked tree.
Context writeBack(const std::string& linked, const std::string& edited, bool skipLinks = false) {
  LinkedContextWrapper w(shared(linked));
  // Both sides of the difference are rendered trees, so a link whose content was not edited shows
  // no change and stays a link in the tree that is written.
  const Context diff = vud::data::getDifference(w.renderAsLinkedContext(), tree(edited));
  w.applyRenderedContextDiff(diff, skipLinks);
  return *w.getRoot();
}

TEST(LinkedContextWrapperTest, WritingBack) {
  struct Case {
    const char* linked;
    const char* edited;  // the rendered tree after an edit
    bool skipLinks;
    const char* written;
    const char* why;
  };
  // In the first link case l renders as {"x": 1} and the edit makes it {"x": 2} but leaves t
  // alone, so the diff touches only l; the write follows the "$ref" and sets t/x to 2. A shorter
  // plain array loses its end, but a shorter "$as_array" list sets the missing target to null, so
  // other targets keep their positions.
  const Case kCases[] = {
      {R"({"a": 1, "b": 2})", R"({"a": 5, "b": 2})", false, R"({"a": 5, "b": 2})", "a changed member"},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false, R"({"a": 1})", "a removed member"},
      {R"({"a": 1})", R"({"a": 1, "n": {"x": [1]}})", false, R"({"a": 1, "n": {"x": [1]}})",
       "an added member"},
      {R"({"l": [1, 2]})", R"({"l": [1, 3, 4]})", false, R"({"l": [1, 3, 4]})", "a grown array"},
      {R"({"l": [1, 2, 3]})", R"({"l": [1]})", false, R"({"l": [1]})", "a shrunk array is cut"},
      {R"({"l": [{"a": 1}, {"a": 2}]})", R"({"l": [{"a": 1}, {"a": 7, "b": 0}]})", false,
       R"({"l": [{"a": 1}, {"a": 7, "b": 0}]})", "an edit inside an element"},
      {R"({"t": {"x": 1}, "l": {"$ref": "#/t"}})", R"({"t": {"x": 1}, "l": {"x": 2}})", false,
       R"({"t": {"x": 2}, "l": {"$ref": "#/t"}})", "an edit inside a link lands on its target"},
      {R"({"t": {"x": 1}, "l": {"$ref": "#/t"}})", R"({"t": {"x": 1}, "l": 5})", false,
       R"({"t": 5, "l": {"$ref": "#/t"}})", "a replaced link replaces its target"},
      {R"({"t": {"x": 1}, "l": {"$ref": "#/t"}})", R"({"t": {"x": 1}})", false,
       R"({"t": null, "l": {"$ref": "#/t"}})", "a removed link clears its target, stays a link"},
      {R"({"t": {"x": 1}, "l": {"$ref": "#/t"}})", R"({"t": {"x": 1}, "l": {"x": 2}})", true,
       R"({"t": {"x": 1}, "l": {"$ref": "#/t"}})", "skipLinks leaves link and target alone"},
      {R"({"t": {"x": 1}, "l": {"$ref": "#/t"}})", R"({"t": {"x": 3}, "l": {"x": 2}})", true,
       R"({"t": {"x": 3}, "l": {"$ref": "#/t"}})", "skipLinks still writes plain members"},
      {R"({"t": [{"v": 1}, {"v": 2}, {"v": 3}], "l": {"$ref": "#/t/*", "$as_array": true}})",
       R"({"t": [{"v": 1}, {"v": 2}, {"v": 3}], "l": [{"v": 1}, {"v": 9}, {"v": 3}]})", false,
       R"({"t": [{"v": 1}, {"v": 9}, {"v": 3}], "l": {"$ref": "#/t/*", "$as_array": true}})",
       "an edit of the second element changes the second target"},
      {R"({"t": [{"v": 1}, {"v": 2}], "l": {"$ref": "#/t/*", "$as_array": true}})",
       R"({"t": [{"v": 1}, {"v": 2}], "l": [{"v": 1}]})", false,
       R"({"t": [{"v": 1}, null], "l": {"$ref": "#/t/*", "$as_array": true}})",
       "a removed element clears its target in place"},
      {R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/c"}, "c": {"k": 1}})",
       R"({"a": {"k": 2}, "b": {"k": 1}, "c": {"k": 1}})", false,
       R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/c"}, "c": {"k": 2}})", "through a chain of links"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const Context out = writeBack(k.linked, k.edited, k.skipLinks);
    EXPECT_EQ(out, tree(k.written)) << show(out);
  }

  // A diff that removes the node itself changes nothing at the top.
  LinkedContextWrapper w(shared(R"({"a": 1})"));
  // In a diff "+" holds the new value and "-" the old one; a node with "-" alone was removed.
  w.applyRenderedContextDiff(tree(R"({"-": {"a": 1}})"), false);
  EXPECT_EQ(*w.getRoot(), tree(R"({"a": 1})"));
}

TEST(LinkedContextWrapperTest, WritingBackStopsAtCyclesAndLongChains) {
  const std::string backIntoItself =
      "LinkedContextWrapper: a \"$ref\" leads back into the part being written (a link cycle?)";
  struct Case {
    const char* linked;
    const char* diff;
    const char* why;
  };
  // In the first case the write to a follows its link to b, whose link names a again, already
  // being written. Such short cycles are caught before the limit of 10 links counts.
  const Case kCases[] = {
      {R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/a"}})", R"({"a": {"+": 5}})", "two links at each other"},
      {R"({"a": {"$ref": "#/a"}})", R"({"a": {"x": {"+": 5}}})", "a link to itself"},
      {R"({"n": {"m": {"$ref": "#/n"}, "v": 1}})", R"({"n": {"m": {"v": {"+": 2}}}})",
       "a link to its own parent"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    LinkedContextWrapper w(shared(k.linked));
    expectThrowText<std::runtime_error>([&] { w.applyRenderedContextDiff(tree(k.diff), false); }, backIntoItself);
  }

  // Unchanged elements next to a link into itself are not written through.
  auto selfLinked = shared(R"({"l": [{"$ref": "#/l"}, 1]})");
  // null marks an element without change and holds its place, so the second entry meets index 1
  // and turns 1 into 2. Following element 0 would lead back into l and throw.
  LinkedContextWrapper(selfLinked).applyRenderedContextDiff(tree(R"({"l": [null, {"+": 2, "-": 1}]})"), false);
  EXPECT_EQ(*selfLinked, tree(R"({"l": [{"$ref": "#/l"}, 2]})"));

  // A chain of n links, l0 -> l1 -> ... -> value.
  const auto chain = [](int n) {
    nlohmann::json j = nlohmann::json::object();
    for (int i = 0; i < n; ++i) {
      // The last link names the value: chain(2) gives l0 -> "#/l1" and l1 -> "#/v".
      j["l" + std::to_string(i)]["$ref"] = i + 1 < n ? "#/l" + std::to_string(i + 1) : "#/v";
    }
    j["v"]["x"] = 1;
    return std::make_shared<Context>(tree(j.dump()));
  };
  auto ten = chain(10);
  LinkedContextWrapper(ten).applyRenderedContextDiff(tree(R"({"l0": {"x": {"+": 2}}})"), false);
  EXPECT_EQ((*ten)["v"]["x"], Context(2L)) << "ten links deep is written";

  // One link more than the limit: the write throws before it reaches v, so x keeps its value.
  auto eleven = chain(11);
  expectThrowText<std::runtime_error>(
      [&] {
        LinkedContextWrapper(eleven).applyRenderedContextDiff(tree(R"({"l0": {"x": {"+": 2}}})"), false);
      },
      "LinkedContextWrapper: writing back follows more than 10 links (a \"$ref\" cycle?)");
  EXPECT_EQ((*eleven)["v"]["x"], Context(1L));
}

}  // namespace linked_context_wrapper_test
