// The matcher's tree search over trees of the tree index, and over trees
// made by hand where the order of the descent matters.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vud/modules/recognition/matcher_module.h"
#include "vud/modules/recognition/template_index_module.h"
#include "vud/testing/expect_throw.h"

namespace vud::modules {
namespace tree_search_test {

using vud::data::context::v2::Context;
using vud::testing::runtimeErrorOf;

Context point(std::vector<float> values) {
  Context t;
  t["template_size"] = static_cast<std::int64_t>(values.size());
  t["template"] = std::move(values);
  return t;
}

Context nibbles(std::vector<unsigned char> bytes, std::int64_t size) {
  Context t;
  t["template_size"] = size;
  t["template"] = std::move(bytes);
  return t;
}

Context arrayOf(const std::vector<Context>& values) {
  Context a = Context({});
  for (const Context& v : values) a.push_back(v);
  return a;
}

// A request over `templates`, built into a tree with rand() seeded.
Context builtRequest(const std::vector<Context>& templates, unsigned seed = 1) {
  Context data;
  data["template_index"] = arrayOf(templates);
  std::srand(seed);
  TemplateIndexModule{Context()}(data);
  return data;
}

using Found = std::vector<std::pair<std::int64_t, double>>;

Found foundIn(const Context& results) {
  Found out;
  for (const Context& r : results) out.emplace_back(r.at("index").get<std::int64_t>(), r.at("distance").get<double>());
  return out;
}

// Every distance to the query over the reordered array, nearest first.
Found bruteForce(const Context& items, const Context& query) {
  Found all;
  for (std::size_t p = 0; p < items.size(); ++p) {
    all.emplace_back(static_cast<std::int64_t>(p), distance(items[static_cast<long>(p)], query));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return all;
}

// Same distances in order; positions the same as sets within each run of
// equal distances, and the last run may be cut anywhere.
void expectSameAsBruteForce(const Found& tree, const Found& brute, std::size_t k) {
  ASSERT_EQ(tree.size(), std::min(k, brute.size()));
  for (std::size_t i = 0; i < tree.size(); ++i) ASSERT_EQ(tree[i].second, brute[i].second) << "rank " << i;
  std::size_t i = 0;
  while (i < tree.size()) {
    std::size_t end = i;
    while (end < tree.size() && tree[end].second == tree[i].second) ++end;
    std::set<std::int64_t> ours, tied;
    for (std::size_t j = i; j < end; ++j) ours.insert(tree[j].first);
    for (const auto& [p, d] : brute) {
      if (d == tree[i].second) tied.insert(p);
    }
    for (std::int64_t p : ours) EXPECT_EQ(tied.count(p), 1u) << "position " << p;
    EXPECT_EQ(ours.size(), end - i);
    i = end;
  }
}

class MatcherTreeTest : public ::testing::Test {
 protected:
  MatcherModule matcher{Context()};
};

TEST_F(MatcherTreeTest, KnnCounts) {
  std::vector<Context> templates;
  for (int i = 0; i < 9; ++i) templates.push_back(point({static_cast<float>(i * i), 0.f}));
  struct Case {
    std::int64_t knn;  // -100: no member
    std::size_t count;
    const char* why;
  };
  const Case cases[] = {
      {-100, 1, "no knn: the nearest"},
      {3, 3, "three nearest"},
      {20, 9, "knn beyond n: all"},
      {-1, 9, "negative: all"},
      {0, 0, "zero: none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data = builtRequest(templates);
    if (c.knn != -100) data["knn"] = c.knn;
    const Context query = point({10.f, 1.f});
    data["queries"] = arrayOf({query});
    data["results"] = "earlier";
    matcher.searchInVPTree(data);
    const Context& results = data.at("results");
    if (c.count == 0) {
      EXPECT_TRUE(results.empty());
      EXPECT_FALSE(results.isArray());
      continue;
    }
    expectSameAsBruteForce(foundIn(results), bruteForce(data.at("template_index"), query), c.count);
  }
}

TEST_F(MatcherTreeTest, ResultsOfTheLastQueryComeFirst) {
  Context data = builtRequest({point({0, 0}), point({1, 0}), point({5, 0}), point({6, 0}), point({20, 0})});
  data["knn"] = std::int64_t{2};
  const Context q1 = point({0.1f, 0});
  const Context q2 = point({5.9f, 0});
  data["queries"] = arrayOf({q1, q2});
  matcher.searchInVPTree(data);
  const Found found = foundIn(data.at("results"));
  ASSERT_EQ(found.size(), 4u);
  const Found b1 = bruteForce(data.at("template_index"), q1);
  const Found b2 = bruteForce(data.at("template_index"), q2);
  const Found expected = {b2[0], b2[1], b1[0], b1[1]};
  EXPECT_EQ(found, expected);
  // The positions name the reordered array.
  EXPECT_EQ(data.at("template_index")[found[0].first].at("template").get<std::vector<float>>(),
            (std::vector<float>{6, 0}));

  // A map of queries is taken by its values in key order.
  Context byKey = data;
  byKey["queries"] = Context();
  byKey["queries"]["b"] = q2;
  byKey["queries"]["a"] = q1;
  matcher.searchInVPTree(byKey);
  EXPECT_EQ(foundIn(byKey.at("results")), expected);
}

TEST_F(MatcherTreeTest, NoQueriesAndOneTemplate) {
  Context data = builtRequest({point({3, 4})});
  data["results"] = arrayOf({point({1})});
  matcher.searchInVPTree(data);
  EXPECT_TRUE(data.at("results").empty());
  EXPECT_FALSE(data.at("results").isArray());
  EXPECT_FALSE(data.contains("queries"));

  data["queries"] = arrayOf({point({0, 0}), point({3, 5})});
  matcher.searchInVPTree(data);
  EXPECT_EQ(foundIn(data.at("results")), (Found{{0, 1.0}, {0, 25.0}}));
}

// The tree of [v, a, b, c] made by hand: v the vantage point with the
// radius of b (25), a inside, b and c outside; b's own radius reaches c.
Context handTree() {
  auto inner = std::make_unique<Node>();
  inner->index = 1;
  auto last = std::make_unique<Node>();
  last->index = 3;
  auto median = std::make_unique<Node>();
  median->index = 2;
  median->radius = 185;
  median->outer = std::move(last);
  auto root = std::make_shared<Node>();
  root->index = 0;
  root->radius = 25;
  root->inner = std::move(inner);
  root->outer = std::move(median);
  Context data;
  data["template_index"] = arrayOf({point({0, 0}), point({1, 2}), point({3, 4}), point({-10, 0})});
  data["template_index_tree"] = std::shared_ptr<Node>(root);
  return data;
}

TEST_F(MatcherTreeTest, DescentOrderDecidesBetweenEqualCandidates) {
  // (5, 0) lies exactly on v's radius, so the outer side comes first: b
  // (distance 20) is taken, and a at the same distance is not.
  Context data = handTree();
  data["queries"] = arrayOf({point({5, 0})});
  matcher.searchInVPTree(data);
  EXPECT_EQ(foundIn(data.at("results")), (Found{{2, 20.0}}));

  // A candidate at the bound is not taken: the vantage point v, visited
  // first, stays against b and a at its own distance.
  Context tie = handTree();
  tie["queries"] = arrayOf({point({1.5f, 2})});  // v 6.25, a 0.25, b 6.25
  tie["knn"] = std::int64_t{2};
  matcher.searchInVPTree(tie);
  EXPECT_EQ(foundIn(tie.at("results")), (Found{{1, 0.25}, {0, 6.25}}));
}

TEST_F(MatcherTreeTest, Refusals) {
  Context noTree;
  noTree["template_index"] = arrayOf({point({1})});
  EXPECT_EQ(runtimeErrorOf([&] { matcher.searchInVPTree(noTree); }), "not template_index_tree");

  Context knn = handTree();
  knn["knn"] = 2;
  EXPECT_EQ(runtimeErrorOf([&] { matcher.searchInVPTree(knn); }), "Context type mismatch: l was requested");

  Context other = handTree();
  other["template_index_tree"] = std::string("tree");
  EXPECT_EQ(runtimeErrorOf([&] { matcher.searchInVPTree(other); }),
            "Context type mismatch: St10shared_ptrI4NodeE was requested");

  Context empty = handTree();
  empty["template_index"] = Context({});
  EXPECT_THROW(matcher.searchInVPTree(empty), std::out_of_range);

  // A shorter array than the tree was built over: refused before the read.
  Context shortened = handTree();
  shortened["template_index"] = arrayOf({point({0, 0}), point({1, 2})});
  shortened["queries"] = arrayOf({point({5, 0})});
  EXPECT_EQ(runtimeErrorOf([&] { matcher.searchInVPTree(shortened); }),
            "the tree names template position 2, the template_index array holds 2: it is not the array the "
            "tree was built over");

  // A query shorter than the stored templates' size.
  Context shortQuery = handTree();
  Context query = point({5});
  shortQuery["queries"] = arrayOf({query});
  EXPECT_EQ(runtimeErrorOf([&] { matcher.searchInVPTree(shortQuery); }),
            "the template at position 0 and the query: template_size 2 needs 2 floats, the templates hold 2 and 1");

  // A query of the other kind is no error: every distance is -1.
  Context mixed = handTree();
  mixed["queries"] = arrayOf({nibbles({0x11}, 2)});
  mixed["knn"] = std::int64_t{2};
  matcher.searchInVPTree(mixed);
  const Found found = foundIn(mixed.at("results"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].second, -1);
  EXPECT_EQ(found[1].second, -1);

  // The matcher keeps no tree after a request, failed or not.
  std::weak_ptr<Node> watch = shortened["template_index_tree"].get<std::shared_ptr<Node>>();
  shortened.clear();
  EXPECT_TRUE(watch.expired());
}

// Random galleries: the tree search finds what a full scan finds.
TEST_F(MatcherTreeTest, SameAsAFullScan) {
  std::mt19937 rng(122);
  std::normal_distribution<float> normal;
  struct Gallery {
    const char* why;
    std::function<Context()> make;
  };
  const Gallery galleries[] = {
      {"2,000 floats of 128", [&] {
         std::vector<float> v(128);
         for (float& x : v) x = normal(rng);
         return point(v);
       }},
      {"2,000 four-bit templates of 128", [&] {
         std::vector<unsigned char> v(64);
         for (auto& x : v) x = static_cast<unsigned char>(rng());
         return nibbles(v, 128);
       }},
      // Few dimensions: squared distances prune far more than a metric
      // allows, so this gallery catches a pruning rule that misses sides.
      {"2,000 points of the plane", [&] { return point({normal(rng), normal(rng)}); }},
  };
  for (const Gallery& g : galleries) {
    SCOPED_TRACE(g.why);
    std::vector<Context> templates;
    for (int i = 0; i < 2000; ++i) templates.push_back(g.make());
    Context data = builtRequest(templates, 122);
    std::vector<Context> queries;
    for (int i = 0; i < 30; ++i) queries.push_back(g.make());
    data["queries"] = arrayOf(queries);
    data["knn"] = std::int64_t{5};
    matcher.searchInVPTree(data);
    const Found found = foundIn(data.at("results"));
    ASSERT_EQ(found.size(), 150u);
    for (std::size_t q = 0; q < 30; ++q) {
      SCOPED_TRACE("query " + std::to_string(q));
      const Found ours(found.begin() + static_cast<long>((29 - q) * 5), found.begin() + static_cast<long>((30 - q) * 5));
      expectSameAsBruteForce(ours, bruteForce(data.at("template_index"), queries[q]), 5);
    }
  }
}

}  // namespace tree_search_test
}  // namespace vud::modules
