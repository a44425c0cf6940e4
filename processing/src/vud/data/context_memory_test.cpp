// Where a tree's nodes and members live: a map's members in slots of its
// own, an array's elements in its node's block, the nodes of one copy in
// shared chunks. None of it may show: references stay valid as with the
// standard containers, a failed copy leaves nothing behind, and a chunk
// lives exactly as long as its last node, on whatever thread that dies
// (the sanitizer builds check the memory itself).
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vud/data/context.h"
#include "vud/testing/context_text.h"

namespace context_memory_test {

using vud::data::context::v2::Context;
using vud::testing::show;

std::string key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

// Member i of the numbered maps: a string, a long or a small map.
Context value(int i) {
  switch (i % 3) {
    case 0:
      return std::string("text of member ") + std::to_string(i);
    case 1:
      return static_cast<long>(i);
    default:
      return Context{{"n", static_cast<long>(i)}, {"half", i / 2.0}};
  }
}

Context numbered(int from, int to) {
  Context map;
  for (int i = from; i < to; ++i) map[key(i)] = value(i);
  return map;
}

// Whether an array's elements start right after its node, in its block.
bool elementsInOwnBlock(const Context& array) {
  const auto* node = array.getHolder().get();
  if (node == nullptr || array.empty()) return false;
  const auto* start =
      reinterpret_cast<const unsigned char*>(node) +
      vud::data::context::v2::node_memory::roundUp(sizeof(Context::VectorContextBase));
  return reinterpret_cast<const unsigned char*>(&array.at(0)) == start;
}

// References and iterators into a map stay where they were while the map
// grows far past the room of its copy and over several chunks of slots,
// and while members around them are erased and others take the freed slots.
TEST(ContextMemory, MapMembersStayPutWhileTheMapGrows) {
  constexpr int kFirst = 20;
  constexpr int kLast = 320;
  const Context expectedSource = Context{{"m", numbered(0, kFirst)}, {"other", 1L}};
  for (const bool throughSharing : {false, true}) {
    SCOPED_TRACE(throughSharing ? "copy-on-write copy of a shared tree"
                                : "deep copy of a built tree");
    Context source = Context{{"m", numbered(0, kFirst)}, {"other", 1L}};
    Context first;
    if (throughSharing) {
      source.allowSharing();
      first = source;
    }
    Context copy = throughSharing ? first : source;
    Context& map = copy["m"];

    std::vector<Context*> refs;
    for (int i = 0; i < kFirst; ++i) refs.push_back(&map[key(i)]);
    Context::kv_iterator at5 = map.kvfind(key(5));
    const std::string* key5 = &at5->first;

    for (int i = kFirst; i < kLast; ++i) map[key(i)] = value(i);
    std::set<int> present;
    for (int i = 0; i < kLast; ++i) present.insert(i);
    for (int i = kFirst; i < kLast; i += 3) {
      EXPECT_EQ(map.erase(key(i)), 1u);
      present.erase(i);
    }
    map.erase(key(7));
    refs[7] = nullptr;
    present.erase(7);
    for (int i = kFirst; i < kLast; i += 6) {
      map[key(i)] = value(i);
      present.insert(i);
    }
    map[key(7)] = value(7);
    present.insert(7);
    *refs[3] = 333L;

    for (int i = 0; i < kFirst; ++i) {
      if (refs[static_cast<std::size_t>(i)] == nullptr) continue;
      SCOPED_TRACE(key(i));
      EXPECT_EQ(refs[static_cast<std::size_t>(i)], &map.at(key(i)));
      if (i != 3) {
        EXPECT_EQ(*refs[static_cast<std::size_t>(i)], value(i));
      }
    }
    EXPECT_EQ(map.at(key(3)).get<long>(), 333L);
    EXPECT_EQ(&at5->first, key5);
    EXPECT_EQ(at5->first, key(5));
    EXPECT_EQ(&at5->second, refs[5]);

    ASSERT_EQ(map.size(), present.size());
    auto want = present.begin();
    for (const auto& [k, v] : std::as_const(map).items()) {
      ASSERT_EQ(k, key(*want));
      if (*want != 3) {
        EXPECT_EQ(v, value(*want)) << k;
      }
      ++want;
    }

    // The node moves with its holder; the members do not move.
    Context moved = std::move(map);
    EXPECT_EQ(&moved.at(key(0)), refs[0]);
    EXPECT_EQ(source, expectedSource) << show(source);
    EXPECT_EQ(first, throughSharing ? expectedSource : Context()) << show(first);
  }
}

struct RoomCase {
  const char* why;
  std::size_t size;
  Context (*make)();
};

// Arrays made with room for their elements in their node's block; growing
// past it moves them to the heap with every value intact, and a copy stays
// independent of its source throughout.
TEST(ContextMemory, ArraysGrowOutOfTheirRoom) {
  static const Context kBuilt = [] {
    Context a;
    for (int i = 0; i < 12; ++i) a.push_back(value(i));
    return a;
  }();
  static Context shared = [] {
    Context a = kBuilt;
    a.allowSharing();
    return a;
  }();
  const RoomCase cases[] = {
      {"copy of a built array", 12, [] { return Context(kBuilt); }},
      {"copy-on-write copy of a shared array", 12,
       [] {
         Context c = shared;
         (void)c.at(0);  // takes its own node
         return c;
       }},
      {"initializer list of numbers", 4,
       [] {
         return Context{0L, 1L, 2L, 3L};
       }},
      {"initializer list of elements", 3,
       [] {
         return Context{value(0), value(1), value(2)};
       }},
      {"reserve on an empty Context", 5,
       [] {
         Context c;
         c.reserve(5);
         for (int i = 0; i < 5; ++i) c.push_back(value(i));
         return c;
       }},
  };
  for (const RoomCase& rc : cases) {
    SCOPED_TRACE(rc.why);
    Context a = rc.make();
    ASSERT_EQ(a.size(), rc.size);
    EXPECT_TRUE(elementsInOwnBlock(a));
    const Context before = a;

    const long n = static_cast<long>(rc.size);
    for (int i = 0; i < 40; ++i) a.push_back(value(100 + i));
    EXPECT_FALSE(elementsInOwnBlock(a));
    ASSERT_EQ(a.size(), rc.size + 40);
    for (long i = 0; i < n; ++i) EXPECT_EQ(a.at(i), before.at(i)) << i;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a.at(n + i), value(100 + i)) << i;
    a.at(0) = "changed";
    a.erase(a.begin() + 1);
    EXPECT_EQ(before.size(), rc.size);
    EXPECT_NE(before.at(0), a.at(0));
  }
  Context expected;
  for (int i = 0; i < 12; ++i) expected.push_back(value(i));
  EXPECT_EQ(kBuilt, expected) << show(kBuilt);
  EXPECT_EQ(shared, expected) << show(shared);
}

// A reserve no vector can make throws what the vector throws and changes
// nothing, whether the Context was empty or an array in its own room.
TEST(ContextMemory, ImpossibleReserveChangesNothing) {
  const std::uint64_t tooMany[] = {Context::VectorType().max_size() + 1,
                                   std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t n : tooMany) {
    SCOPED_TRACE(n);
    Context empty;
    EXPECT_THROW(empty.reserve(n), std::length_error);
    EXPECT_TRUE(empty.getHolder().isEmpty());

    const Context source{1L, 2L, 3L};
    Context copy = source;
    EXPECT_THROW(copy.reserve(n), std::length_error);
    EXPECT_EQ(copy, source);
    EXPECT_TRUE(elementsInOwnBlock(copy));
    copy.push_back(4L);
    EXPECT_EQ(copy.size(), 4u);
  }
}

// Arrays at the size limit of the room and past it copy whole and stay
// independent.
TEST(ContextMemory, LargeArraysCopy) {
  for (const long n : {4096L, 4097L, 6000L}) {
    SCOPED_TRACE(n);
    Context source;
    for (long i = 0; i < n; ++i) {
      if (i % 100 == 0) {
        source.push_back(std::to_string(i));
      } else {
        source.push_back(i);
      }
    }
    Context copy = source;
    EXPECT_EQ(elementsInOwnBlock(copy), n <= 4096);
    EXPECT_EQ(copy, source);
    copy.at(n - 1) = "last";
    copy.push_back(0.5);
    EXPECT_EQ(source.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(source.at(n - 1).get<long>(), n - 1);
    EXPECT_EQ(copy.at(n).get<double>(), 0.5);
    EXPECT_EQ(copy.at(n - 2), source.at(n - 2));
  }
}

constexpr int kCams = 24;

std::string camKey(int c) { return "cam" + std::to_string(c); }

// A few hundred nodes of every size: small maps and leaves, an array and a
// map too large to share a chunk with others, and one leaf larger than any
// chunk.
Context frameTree() {
  Context root;
  for (int c = 0; c < kCams; ++c) {
    Context& cam = root[camKey(c)];
    cam["name"] = "camera " + std::to_string(c);
    cam["time"] = 1000L * c;
    for (int b = 0; b < 6; ++b) {
      cam["boxes"].push_back(Context{{"x", static_cast<long>(b)},
                                     {"score", 0.1 * b},
                                     {"label", std::string("label ") + std::to_string(b)}});
    }
    cam["scores"] = Context{0.25, 0.5, 0.75};
  }
  root[camKey(5)]["picture"] = std::array<unsigned char, 9000>{};
  root[camKey(9)]["wide"] = numbered(0, 120);
  for (long i = 0; i < 300; ++i) root[camKey(13)]["track"].push_back(i);
  return root;
}

struct Parcel {
  std::string cam;
  std::string part;  // empty: the whole camera
  Context value;
};

// The nodes of one copy share chunks; subtrees of it, moved out or shared
// by copies, go to several threads that read, write and drop them in
// different orders while this thread drops the rest. One subtree outlives
// all of that and is read afterwards.
TEST(ContextMemory, ChunksLiveAsLongAsTheirLastNodeOnAnyThread) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  constexpr int kKeep = 7;
  const Context built = frameTree();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Context copy;
    if (round % 2 == 0) {
      copy = built;
    } else {
      std::thread([&] { copy = built; }).join();
    }
    Context kept = std::move(copy[camKey(kKeep)]);
    Context keptBox = std::as_const(copy).at(camKey(1)).at("boxes").at(2);

    std::vector<std::vector<Parcel>> parcels(kThreads);
    for (int c = 0; c < kCams; ++c) {
      if (c == kKeep) continue;
      std::vector<Parcel>& to = parcels[static_cast<std::size_t>((c + round) % kThreads)];
      const std::string k = camKey(c);
      if (c % 4 == 1) to.push_back({k, "boxes", std::as_const(copy).at(k).at("boxes")});
      if (c % 3 == 0) {
        to.push_back({k, "", std::move(copy[k])});
      } else {
        to.push_back({k, "", std::as_const(copy).at(k)});
      }
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Parcel>& mine = parcels[static_cast<std::size_t>(t)];
        for (const Parcel& p : mine) {
          const Context& want = p.part.empty() ? built.at(p.cam) : built.at(p.cam).at(p.part);
          EXPECT_EQ(p.value, want) << p.cam << " " << p.part;
        }
        for (Parcel& p : mine) {
          if (!p.part.empty()) continue;
          for (int i = 0; i < 10; ++i) p.value["extra" + std::to_string(i)] = i;
          p.value["boxes"].push_back(t);
        }
        const std::size_t n = mine.size();
        switch ((t + round) % 3) {
          case 0:
            for (std::size_t i = 0; i < n; ++i) mine[i].value.clear();
            break;
          case 1:
            for (std::size_t i = n; i-- > 0;) mine[i].value.clear();
            break;
          default:
            for (std::size_t i = 1; i < n; i += 2) mine[i].value.clear();
            for (std::size_t i = 0; i < n; i += 2) mine[i].value.clear();
            break;
        }
      });
    }
    copy.clear();
    for (std::thread& th : threads) th.join();

    EXPECT_EQ(kept, built.at(camKey(kKeep))) << show(kept);
    EXPECT_EQ(keptBox, built.at(camKey(1)).at("boxes").at(2)) << show(keptBox);
    kept["boxes"].push_back(1L);
    kept["name"] = "still here";
    EXPECT_EQ(kept.at("boxes").size(), 7u);
  }
}

// A leaf whose copy throws once a given number of copies has been made.
struct Fragile {
  static inline long copiesLeft = -1;  // negative: never throws

  explicit Fragile(int i)
      : payload("a payload long enough for a heap block " + std::to_string(i)) {}
  Fragile(const Fragile& other) : payload(other.payload) {
    if (copiesLeft >= 0 && copiesLeft-- == 0) throw std::runtime_error("copy refused");
  }
  Fragile& operator=(const Fragile&) = default;
  bool operator==(const Fragile& other) const { return payload == other.payload; }

  std::string payload;
};

Context fragileTree() {
  Context root;
  for (int c = 0; c < 30; ++c) {
    Context& cam = root[camKey(c)];
    cam["fragile"] = Fragile(c);
    cam["name"] = "camera " + std::to_string(c);
    for (int b = 0; b < 4; ++b) {
      cam["boxes"].push_back(Context{{"f", Fragile(100 * c + b)}, {"x", static_cast<long>(b)}});
    }
  }
  for (int i = 0; i < 50; ++i) root["list"].push_back(Fragile(-i));
  return root;
}

// A copy that fails at its first, a middle or its last leaf propagates the
// failure and leaves nothing behind (LeakSanitizer checks at exit); the
// source is unchanged and the next copy works.
TEST(ContextMemory, FailedCopyLeavesNothingBehind) {
  const Context expected = fragileTree();
  const Context source = fragileTree();
  Fragile::copiesLeft = 1'000'000;
  { Context counted = source; }
  const long leaves = 1'000'000 - Fragile::copiesLeft;
  ASSERT_GT(leaves, 100);

  for (const long failAt : {1L, leaves / 2, leaves}) {
    SCOPED_TRACE(failAt);
    Fragile::copiesLeft = failAt - 1;
    EXPECT_THROW({ Context copy = source; }, std::runtime_error);
    Fragile::copiesLeft = -1;
    EXPECT_EQ(source, expected);
    Context copy = source;
    EXPECT_EQ(copy, expected);
  }

  // A write through a copy that shares the tree, failing at the leaf it
  // must copy first: both sides keep their values and the next write works.
  Context shared = fragileTree();
  shared.allowSharing();
  Context writer = shared;
  Fragile::copiesLeft = 0;
  EXPECT_THROW(writer.at(camKey(3)).at("fragile").as<Fragile>(), std::runtime_error);
  Fragile::copiesLeft = -1;
  EXPECT_EQ(writer, expected);
  writer.at(camKey(3)).at("fragile").as<Fragile>().payload = "changed";
  EXPECT_EQ(shared, expected);
  EXPECT_EQ(writer.at(camKey(3)).at("fragile").as<Fragile>().payload, "changed");
}

template <std::size_t A>
struct alignas(A) Aligned {
  double v[A / sizeof(double)];
  bool operator==(const Aligned& other) const { return v[0] == other.v[0]; }
};

template <std::size_t A>
void expectAligned(const Context& c, double first) {
  const auto& held = c.as<Aligned<A>>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&held) % A, 0u) << "alignment " << A;
  EXPECT_EQ(held.v[0], first);
}

// Leaves of types aligned to 16 bytes and more keep their alignment in a
// copied tree, among nodes of every size.
TEST(ContextMemory, AlignedLeavesStayAlignedInCopies) {
  Context source;
  for (int i = 0; i < 20; ++i) {
    Context& item = source[key(i)];
    item["label"] = std::string(static_cast<std::size_t>(i) * 3, 'x');
    item["a16"] = Aligned<16>{{1.0 * i}};
    item["a64"] = Aligned<64>{{2.0 * i}};
    source["list"].push_back(Aligned<32>{{3.0 * i}});
    source["list"].push_back(static_cast<long>(i));
  }
  const Context copy = source;
  Context copyOfCopy = copy;
  copyOfCopy[key(0)]["a64"].as<Aligned<64>>().v[1] = 1.0;  // its own leaf
  for (const Context* c : {&std::as_const(source), &copy, &std::as_const(copyOfCopy)}) {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      expectAligned<16>(c->at(key(i)).at("a16"), 1.0 * i);
      expectAligned<64>(c->at(key(i)).at("a64"), 2.0 * i);
      expectAligned<32>(c->at("list").at(2L * i), 3.0 * i);
    }
  }
  EXPECT_EQ(copy, source);
}

// A map's or an array's container copied out of its node is a container of
// its own: it outlives the node and changes without touching it.
TEST(ContextMemory, ContainersCopiedOutOfNodesAreIndependent) {
  Context source = Context{{"m", numbered(0, 10)}};
  for (int i = 0; i < 10; ++i) source["a"].push_back(value(i));
  Context copy = source;  // members in slots and room of the copy's nodes

  const auto* mapNode =
      dynamic_cast<const Context::MapContextBase*>(std::as_const(copy).at("m").getHolder().get());
  const auto* arrayNode = dynamic_cast<const Context::VectorContextBase*>(
      std::as_const(copy).at("a").getHolder().get());
  ASSERT_NE(mapNode, nullptr);
  ASSERT_NE(arrayNode, nullptr);
  Context::MapType map = mapNode->items;
  Context::MapType assigned;
  assigned = mapNode->items;
  Context::VectorType array = arrayNode->items;
  copy.clear();

  for (int i = 10; i < 200; ++i) map[key(i)] = value(i);
  map.erase(key(3));
  assigned[key(50)] = value(50);
  for (int i = 10; i < 200; ++i) array.push_back(value(i));
  array.erase(array.begin());

  Context expectedMap = numbered(0, 200);
  expectedMap.erase(key(3));
  Context expectedArray;
  for (int i = 1; i < 200; ++i) expectedArray.push_back(value(i));
  Context expectedAssigned = numbered(0, 10);
  expectedAssigned[key(50)] = value(50);
  EXPECT_EQ(Context(Context::MapContextBase(std::move(map))), expectedMap);
  EXPECT_EQ(Context(Context::MapContextBase(std::move(assigned))), expectedAssigned);
  EXPECT_EQ(Context(Context::VectorContextBase(std::move(array))), expectedArray);
  Context expectedSource = Context{{"m", numbered(0, 10)}};
  for (int i = 0; i < 10; ++i) expectedSource["a"].push_back(value(i));
  EXPECT_EQ(source, expectedSource) << show(source);
}

struct Counts {
  int copies = 0;
  int drops = 0;
};

// A small inline value that counts its copies and destructions.
struct Counted {
  Counts* counts;
  explicit Counted(Counts* c) : counts(c) {}
  Counted(const Counted& other) : counts(other.counts) { ++counts->copies; }
  ~Counted() { ++counts->drops; }
  bool operator==(const Counted&) const { return true; }
};

// Numbers and bools are copied and dropped as plain words; other inline
// values still through their own copy and destruction, among them.
TEST(ContextMemory, InlineValuesOfOtherTypesKeepTheirOperations) {
  Counts counts;
  {
    Context source;
    for (int i = 0; i < 6; ++i) {
      source["list"].push_back(Counted(&counts));
      source["list"].push_back(0.5 * i);
      source["list"].push_back(static_cast<long>(i));
      source["list"].push_back(i);
      source["list"].push_back(i % 2 == 0);
      source["list"].push_back(static_cast<unsigned>(i));
    }
    source["one"] = Counted(&counts);
    ASSERT_TRUE(std::as_const(source).at("one").getHolder().isInline());
    const Counts before = counts;
    {
      Context copy = source;
      EXPECT_EQ(counts.copies - before.copies, 7);
      EXPECT_EQ(copy, source);
      EXPECT_EQ(copy.at("list").at(7).get<double>(), 0.5);
      EXPECT_EQ(copy.at("list").at(28).get<bool>(), true);
      EXPECT_EQ(copy.at("list").at(34).get<bool>(), false);
      EXPECT_EQ(copy.at("list").at(35).get<unsigned>(), 5u);
    }
    EXPECT_EQ(counts.drops - before.drops, 7);
  }
  EXPECT_EQ(counts.drops, counts.copies + 7) << "each value made is dropped once";
}

}  // namespace context_memory_test
