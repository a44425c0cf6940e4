/*
 * Checks the distances against plain reference sums and the trees against the split rule. Small
 * helpers build templates and wrap them into request data; the block runs on that data, and
 * checkNode then walks the tree together with the reordered array. The trees depend on rand(), so
 * the tests seed it with srand before they build from several items. Malformed input is checked by
 * the exact error text and by what the data holds afterwards.
 */
#include "vud/modules/recognition/template_index_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"

namespace vud::modules {
namespace tree_index_test {

using vud::data::context::v2::Context;
using vud::testing::runtimeErrorOf;

// The size is passed apart from the values, so that a test can make the two disagree. It is stored
// as std::int64_t, the type that distance requests.
Context floats(std::vector<float> values, std::int64_t size) {
  Context t;
  t["template_size"] = size;
  t["template"] = std::move(values);
  return t;
}

Context floats(std::vector<float> values) {
  // Read before the move: within one call the order of evaluating arguments is unspecified, and
  // the size could be that of a moved-from vector.
  const auto size = static_cast<std::int64_t>(values.size());
  return floats(std::move(values), size);
}

Context nibbles(std::vector<unsigned char> bytes, std::int64_t size) {
  Context t;
  t["template_size"] = size;
  t["template"] = std::move(bytes);
  return t;
}

// The lane order written out: lane m takes the elements 4j + m, then
// (p0 + p1) + (p2 + p3), then the rest; every term one fused operation.
float laneReference(const std::vector<float>& a, const std::vector<float>& b) {
  const auto n = static_cast<int>(a.size());
  float s = 0.f;
  int i = 0;
  if (n >= 4) {
    float p[4] = {0.f, 0.f, 0.f, 0.f};
    for (; i + 4 <= n; i += 4) {
      // The subtraction rounds to float first and the fused step then rounds once, as in the
      // kernels, which lets the caller compare for equality.
      for (int m = 0; m < 4; ++m) p[m] = std::fma(a[i + m] - b[i + m], a[i + m] - b[i + m], p[m]);
    }
    s = (p[0] + p[1]) + (p[2] + p[3]);
  }
  for (; i < n; ++i) s = std::fma(a[i] - b[i], a[i] - b[i], s);
  return s;
}

// Sign-extends four bits: 0x7 becomes 15 - 8 = 7, 0x8 becomes 0 - 8 = -8 and 0xF becomes 7 - 8 =
// -1.
int nibble(unsigned char byte, int high) { return ((high ? byte >> 4 : byte & 0x0f) ^ 8) - 8; }

TEST(TemplateDistance, Cases) {
  struct Case {
    Context a, b;
    double expected;
    const char* why;
  };
  // In the case of 4096, p0 is 16777216, where neighbouring floats lie 2 apart. Adding p1 = 1 is a
  // tie that rounds back to 16777216, p2 + p3 = 2 gives 16777218, and the fifth term makes
  // 16777219, a tie that rounds to 16777220. From left to right every single 1 would be lost.
  const Case cases[] = {
      {floats({3, 4}), floats({0, 0}), 25, "squared, no root"},
      {nibbles({0x7F}, 1), nibbles({0x88}, 1), 274, "(-1 - -8)² + (7 - -8)²: the high nibble counts for an odd size"},
      {floats({1, 2}), nibbles({0x12}, 2), -1, "float against four-bit"},
      {floats({1, 2}, 0), floats({5, 6}), 0, "size 0"},
      {nibbles({0x12}, -3), nibbles({0x77}, 2), 0, "negative size"},
      {floats({4096, 1, 1, 1, 1}), floats({0, 0, 0, 0, 0}), 16777220.0,
       "the fifth term after (p0 + p1) + (p2 + p3); left to right gives 16777216"},
      {floats({1, 2, 3}, 2), floats({1, 2}), 0, "the first operand's size governs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(distance(c.a, c.b), c.expected);
  }

  Context noTemplate;
  noTemplate["template_size"] = std::int64_t{2};
  EXPECT_EQ(distance(noTemplate, floats({1, 2})), -1);
  // Reading the absent member leaves an empty one behind, even though distance takes its operands
  // by const reference.
  EXPECT_TRUE(noTemplate.contains("template"));
}

TEST(TemplateDistance, FloatLanesAndFourBitKernelOverManyLengths) {
  std::mt19937 rng(121);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  // Lengths 0 to 41 combine every tail of 0 to 3 elements with up to ten full blocks.
  for (int n = 0; n <= 41; ++n) {
    std::vector<float> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      a[static_cast<std::size_t>(i)] = value(rng);
      b[static_cast<std::size_t>(i)] = value(rng);
    }
    // Exact equality on purpose: a tolerance would hide a changed order of summation.
    EXPECT_EQ(l2_distance(a.data(), b.data(), n), laneReference(a, b)) << n << " elements";
  }
  for (int count = 1; count <= 70; ++count) {
    std::vector<unsigned char> a((static_cast<std::size_t>(count) + 1) / 2), b(a.size());
    int expected = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
      a[k] = static_cast<unsigned char>(rng());
      b[k] = static_cast<unsigned char>(rng());
      // Both nibbles of every byte are summed, also for an odd count: count 5 takes 3 bytes and
      // compares 6 elements.
      for (int high = 0; high < 2; ++high) {
        const int d = nibble(a[k], high) - nibble(b[k], high);
        expected += d * d;
      }
    }
    EXPECT_EQ(l2_distance_int4_t(a.data(), b.data(), count), expected) << count << " elements";
  }
  // Null pointers show that these counts return before anything is read.
  EXPECT_EQ(l2_distance(nullptr, nullptr, -1), 0.f);
  EXPECT_EQ(l2_distance_int4_t(nullptr, nullptr, 0), 0);
}

TEST(TemplateDistance, Refusals) {
  Context narrow = floats({1, 2});
  narrow["template_size"] = 2;  // a 32-bit integer
  EXPECT_EQ(runtimeErrorOf([&] { distance(narrow, floats({1, 2})); }), "Context type mismatch: l was requested");
  EXPECT_EQ(runtimeErrorOf([&] { distance(Context(), floats({1, 2})); }), "Context has no item template");
  // Sizes beyond a vector are refused before any kernel reads.
  using vud::testing::expectThrowText;
  // The size always comes from the first operand. Here it fits the first vector but not the
  // second, and in the next case the other way round; in the third, 3 elements need (3 + 1) / 2 =
  // 2 bytes.
  expectThrowText<TemplateSizeError>([&] { distance(floats({1, 2, 3, 4, 5}), floats({1, 2, 3})); },
                                     "template_size 5 needs 5 floats, the templates hold 5 and 3");
  expectThrowText<TemplateSizeError>([&] { distance(floats({1}, 4), floats({1, 2, 3, 4})); },
                                     "template_size 4 needs 4 floats, the templates hold 1 and 4");
  expectThrowText<TemplateSizeError>([&] { distance(nibbles({1, 2}, 3), nibbles({1}, 1)); },
                                     "template_size 3 needs 2 bytes, the templates hold 2 and 1");
}

std::shared_ptr<Node> treeOf(Context& data) { return data["template_index_tree"].get<std::shared_ptr<Node>>(); }

Context dataOf(const std::vector<Context>& templates) {
  Context data;
  // Set even when there are no templates, so that an empty array can be told from a missing
  // member.
  data["template_index"] = Context({});
  for (const Context& t : templates) data["template_index"].push_back(t);
  return data;
}

// Every node covers [lower, upper): the vantage point at lower, the inner
// side no farther than the radius, the outer side no nearer, and the
// radius the distance of the nearest outer element (the median when the
// node was built; the children's builds move it within their ranges).
void checkNode(const Node* node, std::int32_t lower, std::int32_t upper, const Context& items, int& nodes) {
  if (lower == upper) {
    EXPECT_EQ(node, nullptr);
    return;
  }
  // ASSERT_NE returns from the function on failure, which guards the dereferences below. It needs
  // a void function, so the node count comes back through a reference.
  ASSERT_NE(node, nullptr);
  ++nodes;
  EXPECT_EQ(node->index, lower);
  if (upper - lower == 1) {
    EXPECT_EQ(node->radius, 0);
    EXPECT_FALSE(node->inner || node->outer);
    return;
  }
  // Must be the same midpoint as in the builder, or the ranges checked here would not be those of
  // the nodes.
  const std::int32_t median = (lower + upper) / 2;
  const Context& vantage = items[static_cast<long>(lower)];
  double nearestOuter = distance(vantage, items[static_cast<long>(median)]);
  for (std::int32_t p = lower + 1; p < upper; ++p) {
    const double d = distance(vantage, items[static_cast<long>(p)]);
    if (p < median) {
      EXPECT_LE(d, node->radius) << p;
    } else {
      EXPECT_GE(d, node->radius) << p;
      nearestOuter = std::min(nearestOuter, d);
    }
  }
  // The kernels are deterministic, so the recomputed minimum must equal the stored radius exactly.
  // For the range [0, 5) it runs over positions 2, 3 and 4.
  EXPECT_EQ(node->radius, nearestOuter);
  checkNode(node->inner.get(), lower + 1, median, items, nodes);
  checkNode(node->outer.get(), median, upper, items, nodes);
}

TEST(TemplateIndexTree, SmallTrees) {
  TemplateIndexModule module{Context()};
  std::srand(5);

  Context missing;
  // A missing member is left behind empty, but it does not become an array.
  module(missing);
  EXPECT_FALSE(treeOf(missing));
  EXPECT_TRUE(missing.at("template_index").empty());
  EXPECT_FALSE(missing.at("template_index").isArray());
  Context none = dataOf({});
  module(none);
  EXPECT_FALSE(treeOf(none));

  Context one = dataOf({floats({1, 2})});
  module(one);
  const auto root1 = treeOf(one);
  ASSERT_TRUE(root1);
  EXPECT_EQ(root1->index, 0);
  EXPECT_EQ(root1->radius, 0);
  EXPECT_FALSE(root1->inner || root1->outer);

  Context two = dataOf({floats({0, 0}), floats({3, 4})});
  module(two);
  const auto root2 = treeOf(two);
  // Either template may become the vantage point; 3² + 4² = 25 holds both ways. The median is
  // position 1, which leaves the inner side empty.
  EXPECT_EQ(root2->radius, 25);
  EXPECT_FALSE(root2->inner);
  ASSERT_TRUE(root2->outer);
  EXPECT_EQ(root2->outer->index, 1);
  EXPECT_FALSE(root2->outer->inner || root2->outer->outer);

  Context three = dataOf({floats({0, 0}), floats({10, 0}), floats({1, 0})});
  module(three);
  const auto root3 = treeOf(three);
  const Context& items = three["template_index"];
  // Three elements split at (0 + 3) / 2 = 1, so the inner side is empty and the nearer of the
  // other two must stand at position 1.
  EXPECT_FALSE(root3->inner);
  const double near = distance(items[0L], items[1L]);
  // The pairwise distances are 100, 1 and 81, all different, so the strict comparison holds for
  // any vantage point.
  EXPECT_LT(near, distance(items[0L], items[2L]));
  EXPECT_EQ(root3->radius, near);
}

TEST(TemplateIndexTree, RandomTreeKeepsTheSplitRuleAtEveryNode) {
  std::mt19937 rng(7);
  std::normal_distribution<float> value;
  // Kind 0 uses 16 floats, kind 1 eight bytes that hold 16 four-bit elements.
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<Context> templates;
    for (int i = 0; i < 300; ++i) {
      if (kind == 0) {
        std::vector<float> v(16);
        for (float& x : v) x = value(rng);
        templates.push_back(floats(v));
      } else {
        std::vector<unsigned char> v(8);
        for (auto& x : v) x = static_cast<unsigned char>(rng());
        templates.push_back(nibbles(v, 16));
      }
    }
    Context data = dataOf(templates);
    std::srand(11);
    TemplateIndexModule{Context()}(data);
    int nodes = 0;
    checkNode(treeOf(data).get(), 0, 300, data["template_index"], nodes);
    // Every element is the vantage point of exactly one node, so 300 templates must give 300
    // nodes.
    EXPECT_EQ(nodes, 300);
  }
}

TEST(TemplateIndexTree, CopiesShareTheTreeAndABuildReordersAgain) {
  std::vector<Context> templates;
  for (int i = 0; i < 20; ++i) templates.push_back(floats({static_cast<float>(i), static_cast<float>(i % 3)}));
  Context data = dataOf(templates);
  TemplateIndexModule module{Context()};
  std::srand(3);
  module(data);
  // Taken between the two builds: the copy shares the tree object, while its array must not follow
  // the later reordering.
  const Context copy = data;
  EXPECT_EQ(copy.at("template_index_tree").get<std::shared_ptr<Node>>(), treeOf(data));
  EXPECT_EQ(copy.at("template_index_tree"), data.at("template_index_tree"));

  // rand() is not seeded again, so this build goes on with the sequence and starts from the order
  // the first one left.
  module(data);
  EXPECT_NE(copy.at("template_index_tree").get<std::shared_ptr<Node>>(), treeOf(data));
  EXPECT_NE(copy.at("template_index"), data.at("template_index"));
  int nodes = 0;
  // The first tree still has to fit the array of the copy, because its nodes know their templates
  // by position only.
  checkNode(copy.at("template_index_tree").get<std::shared_ptr<Node>>().get(), 0, 20, copy.at("template_index"), nodes);
  EXPECT_EQ(nodes, 20);
}

TEST(TemplateIndexTree, MalformedItems) {
  TemplateIndexModule module{Context()};
  // A map without "template" is no error: its distances are -1.
  Context bare;
  bare["template_size"] = std::int64_t{2};
  Context data = dataOf({floats({0, 0}), bare, floats({1, 1})});
  std::srand(1);
  // Whichever item is drawn, comparisons with the bare map give -1 and never reach a size check.
  EXPECT_NO_THROW(module(data));
  ASSERT_TRUE(treeOf(data));

  Context narrow = floats({1, 2});
  narrow["template_size"] = 2;
  Context bad = dataOf({narrow, floats({1, 2}), floats({3, 4})});
  bad["template_index_tree"] = "before";
  // The narrow size is read only when its template is the vantage point of a range of two or more,
  // so the outcome hangs on the draws that the seed fixes.
  std::srand(1);
  EXPECT_EQ(runtimeErrorOf([&] { module(bad); }), "Context type mismatch: l was requested");
  EXPECT_EQ(bad.at("template_index_tree").get<std::string>(), "before");

  // A size beyond a vector names the two positions and the lengths.
  Context longSize = dataOf({floats({1, 2}, 3), floats({1, 2}, 3)});
  std::srand(1);
  EXPECT_EQ(runtimeErrorOf([&] { module(longSize); }),
            "the templates at positions 0 and 1: template_size 3 needs 3 floats, the templates hold 2 and 2");

  Context scalar;
  scalar["template_index"] = 5;
  // The block asks for the item count before it builds anything, and a scalar already fails there.
  EXPECT_EQ(runtimeErrorOf([&] { module(scalar); }), "size() is not applicable for the scalar Context");
}

}  // namespace tree_index_test
}  // namespace vud::modules
