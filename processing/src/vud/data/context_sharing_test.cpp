// Copies that share nodes: every copy stays independent whatever path a
// write takes, writes copy only what they touch, and copies of one shared
// tree may be read and written on several threads at once.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vud/data/context.h"
#include "vud/data/context_path.h"
#include "vud/data/context_path_serializer.h"
#include "vud/data/linked_context_wrapper.h"
#include "vud/data/zelkit_utils.h"
#include "vud/testing/context_text.h"

namespace context_sharing_test {

using vud::data::ContextPath;
using vud::data::ContextPathSerializer;
using vud::data::LinkedContextWrapper;
using vud::data::context::v2::Context;
using vud::testing::show;
using vud::testing::tree;

// The node a Context holds, without looking through and without taking it.
const void* nodeOf(const Context& c) { return c.getHolder().get(); }

const char* const kText = R"({
  "name": "cam-1",
  "objects": [{"score": 0.5, "bbox": [1.0, 2.0]}, {"score": 0.7, "bbox": [3.0, 4.0]}],
  "meta": {"a": 1, "b": {"c": "deep"}}
})";

// The sample tree, with a typed leaf holding a mutable object and a leaf
// holding a whole Context, as callers build it (nothing shared yet).
Context sample() {
  Context c = tree(kText);
  c["ids"] = std::vector<int>{1, 2, 3};
  c["inner"] = Context(Context::Holder::adopt(new Context::AnyContextBase<Context>(tree(R"({"x": 1})"))));
  return c;
}

// Read once, before any thread uses it.
std::shared_ptr<const ContextPath> path(const std::string& text) {
  const auto tokens = ContextPathSerializer::tokenize(text);
  return std::make_shared<const ContextPath>(
      ContextPathSerializer::buildPath(tokens.begin(), tokens.end(), false, 0));
}

struct Write {
  const char* why;
  std::function<void(Context&)> apply;
};

// Every way a caller can change a tree in place.
const std::vector<Write>& writes() {
  static const std::vector<Write> kWrites = {
      {"assignment by key, deep", [](Context& c) { c["meta"]["b"]["c"] = "changed"; }},
      {"at by key", [](Context& c) { c.at("meta").at("a") = 2; }},
      {"index operator", [](Context& c) { c["objects"][1]["score"] = 0.9; }},
      {"at by index, negative", [](Context& c) { c.at("objects").at(-1).at("bbox").at(0) = 9.0; }},
      {"findMember", [](Context& c) { *c.findMember("name") = "other"; }},
      {"find", [](Context& c) { *c.find("name") = 5; }},
      {"value iteration",
       [](Context& c) {
         for (Context& object : c["objects"]) object["score"] = 0.0;
       }},
      {"key/value iteration",
       [](Context& c) {
         for (auto& [key, value] : c["meta"].items()) {
           if (key == "a") value = 10;
         }
       }},
      {"kvfind", [](Context& c) { c["meta"].kvfind("a")->second = 11; }},
      {"partial sort through iterators",
       [](Context& c) {
         Context& bbox = c["objects"][0]["bbox"];
         std::nth_element(bbox.begin(), bbox.begin() + 0, bbox.end(),
                          [](const Context& a, const Context& b) {
                            return a.get<double>() > b.get<double>();
                          });
       }},
      {"erase by key", [](Context& c) { c["meta"].erase("a"); }},
      {"erase at iterator", [](Context& c) { c["objects"].erase(c["objects"].begin()); }},
      {"erase of a range", [](Context& c) { c["objects"].erase(c["objects"].begin(), c["objects"].end()); }},
      {"push_back", [](Context& c) { c["objects"][0]["bbox"].push_back(5.0); }},
      {"clear of a member", [](Context& c) { c["meta"]["b"].clear(); }},
      {"constant operator[] inserting",
       [](Context& c) { (void)std::as_const(c)["new"]; }},
      {"string by reference", [](Context& c) { c["meta"]["b"]["c"].as<std::string>() += "!"; }},
      {"typed leaf by reference", [](Context& c) { c["ids"].as<std::vector<int>>().push_back(4); }},
      {"inside a leaf holding a Context", [](Context& c) { c["inner"]["x"] = 2; }},
      {"held Context by reference", [](Context& c) { c["inner"].as<Context>()["y"] = 3; }},
      {"looked through", [](Context& c) { c["inner"].tryRecastToContext()["x"] = 4; }},
      {"path", [p = path("#/objects/1/score")](Context& c) { (*p)[c] = 0.1; }},
      {"path remove", [p = path("#/meta/b")](Context& c) { p->remove(c); }},
      {"moved out of",
       [](Context& c) {
         Context taken = std::move(c["meta"]["b"]);
         (void)taken;
       }},
  };
  return kWrites;
}

// Each write, through a copy of a tree that shares everything with the
// source, and through the source itself: the other side never changes.
TEST(ContextSharing, CopiesStayIndependentAfterEveryWrite) {
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.why);
    const Context expected = sample();

    Context source = sample();
    source.allowSharing();
    Context copy = source;
    ASSERT_EQ(nodeOf(copy), nodeOf(source)) << "the copy shares the frozen tree";
    Context other = copy;
    w.apply(copy);
    EXPECT_NE(copy, expected) << "the write did something";
    EXPECT_EQ(source, expected) << show(source);
    EXPECT_EQ(other, expected) << show(other);

    Context copy2 = source;
    w.apply(source);
    EXPECT_EQ(copy2, expected) << show(copy2);
    EXPECT_EQ(other, expected) << show(other);
    EXPECT_EQ(source, copy) << "the same write gives the same tree";
  }
}

// The first copy of a built tree copies it; that copy is frozen, so copies
// of it share. A mutable reference taken before a copy keeps writing into
// its own tree only.
TEST(ContextSharing, CopiesOfCopiesShareAndHeldReferencesStayOwn) {
  Context built = sample();
  Context& objects = built["objects"];
  Context first = built;
  EXPECT_NE(nodeOf(first), nodeOf(built)) << "a thawed tree is copied";
  Context second = first;
  EXPECT_EQ(nodeOf(second), nodeOf(first));

  objects.push_back(1);
  objects[0]["score"] = 0.0;
  EXPECT_EQ(first, sample());
  EXPECT_EQ(second, sample());
  EXPECT_EQ(built["objects"].size(), 3u);

  // A reference taken through a copy that shares nodes, then a copy of it.
  Context& meta = second["meta"];
  Context third = second;
  meta["a"] = 5;
  EXPECT_EQ(third, sample());
  EXPECT_EQ(first, sample());
  EXPECT_EQ(second.at("meta").at("a").get<int>(), 5);
}

// A write copies the nodes on its path and nothing else.
TEST(ContextSharing, WritesCopyOnlyTheirPath) {
  Context source = sample();
  source.allowSharing();
  Context copy = source;
  copy["meta"]["a"] = 2;

  const Context& s = source;
  const Context& c = copy;
  EXPECT_NE(nodeOf(c), nodeOf(s));
  EXPECT_NE(nodeOf(c.at("meta")), nodeOf(s.at("meta")));
  EXPECT_EQ(nodeOf(c.at("meta").at("b")), nodeOf(s.at("meta").at("b")));
  EXPECT_EQ(nodeOf(c.at("objects")), nodeOf(s.at("objects")));
  EXPECT_EQ(nodeOf(c.at("inner")), nodeOf(s.at("inner")));

  // Reads, also of missing members, take nothing.
  Context reader = source;
  EXPECT_EQ(reader.findMember("missing"), nullptr);
  (void)std::as_const(reader).at("objects").at(0).at("score").get<double>();
  (void)std::as_const(reader).begin();
  EXPECT_EQ(nodeOf(reader), nodeOf(source));
}

// A lazy leaf is never shared, and neither is what holds it: each copy
// made before the first read makes its own value, as without sharing.
TEST(ContextSharing, LazyLeavesAreNotShared) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Context source = sample();
  source["lazy"] = Context::makeLazy<Context>([calls] {
    ++*calls;
    return tree(R"({"made": true})");
  });
  source.allowSharing();
  Context a = source;
  Context b = a;
  EXPECT_NE(nodeOf(a), nodeOf(source));
  EXPECT_NE(nodeOf(b), nodeOf(a));
  EXPECT_EQ(nodeOf(std::as_const(a).at("objects")), nodeOf(std::as_const(b).at("objects")))
      << "the subtrees without a lazy leaf are still shared";
  EXPECT_TRUE(a.at("lazy").get_as<bool>("made", false));
  EXPECT_TRUE(b.at("lazy").get_as<bool>("made", false));
  EXPECT_EQ(calls->load(), 2);
}

// Writing back through links writes targets that were found by constant
// reads; a copy taken before must not see it.
TEST(ContextSharing, LinkWriteBackLeavesCopiesAlone) {
  const char* const linked = R"({"cams": [{"id": "c1"}], "first": {"$ref": "#/cams/0"}})";
  auto root = std::make_shared<Context>(tree(linked));
  root->allowSharing();
  const Context before = *root;

  LinkedContextWrapper w(root);
  Context edited = w.renderAsLinkedContext();
  edited["first"]["id"] = "c9";
  w.applyRenderedContextDiff(vud::data::getDifference(w.renderAsLinkedContext(), edited), false);

  EXPECT_EQ(*root, tree(R"({"cams": [{"id": "c9"}], "first": {"$ref": "#/cams/0"}})")) << show(*root);
  EXPECT_EQ(before, tree(linked)) << show(before);
}

// Copies of one shared tree, each read, written and copied on its own
// thread at once (the ThreadSanitizer build checks the sharing).
TEST(ContextSharing, CopiesOnSeveralThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  Context source = sample();
  source.allowSharing();
  const Context expected = sample();

  std::vector<Context> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        Context mine = source;
        const Context& view = mine;
        double sum = 0;
        for (const Context& object : view.at("objects")) sum += object.at("score").get<double>();
        EXPECT_DOUBLE_EQ(sum, 1.2);
        writes()[static_cast<std::size_t>(round + t) % writes().size()].apply(mine);
        mine["thread"] = t;
        Context passed = mine;  // a copy of a partly written copy, as a node sends one on
        passed["round"] = round;
        if (round == kRounds - 1) results[static_cast<std::size_t>(t)] = std::move(passed);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(source, expected) << show(source);
  for (int t = 0; t < kThreads; ++t) {
    const Context& r = results[static_cast<std::size_t>(t)];
    EXPECT_EQ(r.get<int>("thread", -1), t);
    EXPECT_EQ(r.get<int>("round", -1), kRounds - 1);
  }
}

}  // namespace context_sharing_test
