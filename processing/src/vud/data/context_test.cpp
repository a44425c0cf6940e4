/*
 * Checks Context, which can be empty, an inline scalar, a typed leaf on the heap, a map or an
 * array, through construction, comparison, copying, lookup, conversion and lazy leaves. It also
 * replaces the global operator new and delete, so that two tests can show that small scalars and
 * iterators stay off the heap. For this, AllocationCounter sets a flag for its thread,
 * countedAlloc adds to a common total while the flag is set, and the counter reports the
 * difference. Most other tests are tables whose cases pair a value or an action with the exact
 * result or exception text.
 */
#include "vud/data/context.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include "vud/testing/expect_throw.h"

// ---------------------------------------------------------------------------
// Allocation counting. The global operator new and delete of the whole test
// binary are replaced here (and only here: the binary is one program): they
// count while the calling thread has counting switched on. ThreadSanitizer
// links its own operator new statically, so under it nothing is replaced
// and the counting test skips itself.
#if defined(__SANITIZE_THREAD__)
#define CONTEXT_TEST_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through the macro tested above. The
// check sits in an #if of its own because a compiler without __has_feature could not parse the
// call as part of a larger condition.
#define CONTEXT_TEST_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef CONTEXT_TEST_COUNTS_ALLOCATIONS
// Reached when none of the branches above chose a value. The macro is thus defined in every build
// and can be used in a plain if as well as in an #if.
#define CONTEXT_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace context_test {

using vud::testing::expectThrowText;
// One flag per thread, so that allocations made by other threads are left out of a count. It has a
// constant initial value and is therefore ready even for allocations made before main.
thread_local bool tCounting = false;
// Only ever grows; a counter takes the difference between two readings. Relaxed additions suffice
// because the number orders no other memory access.
std::atomic<long> gAllocations{0};

// Shared by the four forms of operator new. It must not allocate with new itself, or it would call
// itself without end. A failure is returned as null and left to the caller to report. Without the
// replacement nothing calls it, hence maybe_unused.
[[maybe_unused]] void* countedAlloc(std::size_t n) {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may answer null for 0 bytes, which the throwing forms would take for a failure, whereas
  // operator new has to give a usable pointer for size 0. Asking for 1 byte avoids that.
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace context_test

#if CONTEXT_TEST_COUNTS_ALLOCATIONS
// These overloads belong together: the memory comes from malloc, so each delete form below has to
// use free. Replacing only some of them would mix two allocators. Over-aligned requests go to
// other overloads and are not counted.
void* operator new(std::size_t n) {
  if (void* p = context_test::countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = context_test::countedAlloc(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms pass the null on, since their callers test for it and an exception could not
// leave a noexcept function.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return context_test::countedAlloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return context_test::countedAlloc(n);
}
// free accepts null, as operator delete must. The sized forms ignore the size because free finds
// the block from its address alone.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace context_test {

using vud::data::context::v2::Context;
using vud::data::context::v2::enumeration_types;

// Counts the allocations of the current thread while it lives.
class AllocationCounter {
 public:
  // The starting total is read before counting begins. The flag does not count nesting: when an
  // inner counter ended, it would switch counting off for the outer one too, so a thread should
  // have one counter alive at a time.
  AllocationCounter() : start_(gAllocations.load()) { tCounting = true; }
  ~AllocationCounter() { tCounting = false; }
  // The total is common to all threads, so the number is exact only while no other thread has a
  // counter of its own.
  long count() const { return gAllocations.load() - start_; }

 private:
  long start_;
};

// Error messages carry the name that typeid gives. The one for std::string is long and depends on
// the library, so it is taken from the program, while i, d, b and l are written out in the tests.
const std::string kStringName = typeid(std::string).name();

enum class Colour : std::uint8_t { red, green };

// Has no operator==, so leaves that hold it must be unequal even when all fields agree.
struct NoEquality {
  int a = 0;
  int b = 0;
  int c = 0;
};

// With 8-byte longs this takes 16 bytes, too many to be held inline, and its operator== lets two
// separate leaves compare equal.
struct Big {
  long a = 0;
  long b = 0;
  bool operator==(const Big& o) const { return a == o.a && b == o.b; }
};

// A typed leaf holding a whole Context.
Context wrap(Context inner) {
  // Passing a Context to the Context constructor copies or moves it and adds no level. The node is
  // therefore created by hand, and adopt takes ownership of it.
  return Context(Context::Holder::adopt(new Context::AnyContextBase<Context>(std::move(inner))));
}

// A class publicly derived from Context with a member of its own and
// hand-written copy and move constructors, as a task has.
struct DerivedTask : Context {
  DerivedTask() = default;
  // Context(o) has to copy only the tree of o. If it stored o as a typed leaf, copying the task
  // into that leaf would call this constructor again, without end.
  DerivedTask(const DerivedTask& o) : Context(o), type(o.type) {}
  // Moving the base takes only the tree out of o, so its member type is still intact when it is
  // moved afterwards.
  DerivedTask(DerivedTask&& o) noexcept : Context(std::move(o)), type(std::move(o.type)) {}
  DerivedTask& operator=(const DerivedTask&) = default;
  std::string type = "TASK";
};

// A class derived from Context non-publicly, as the blobs are.
class HiddenBase : private Context {
 public:
  explicit HiddenBase(Context c) : Context(std::move(c)) {}
  HiddenBase(const HiddenBase& o) : Context(o) {}
  // The base is private, so outside code cannot treat the object as a Context and gets at the tree
  // only through here.
  const Context& tree() const { return *this; }
};

// ---------------------------------------------------------------------------

TEST(ContextHolder, ShapeOfEachKind) {
  // An empty pair of braces makes an empty array, so an empty map is produced by erasing the only
  // member of a map.
  Context erasedMap{{"only", 1}};
  erasedMap.erase("only");
  struct Case {
    const char* why;
    Context value;
    // Being empty and having a kind are independent. A fresh Context is empty and of no kind, an
    // emptied map is empty and still a map, and an inline 0 is a scalar that is not empty.
    bool empty, scalar, object, array, isInline;
  };
  const Case cases[] = {
      {"fresh Context", Context(), true, false, false, false, false},
      {"inline false is not empty", Context(false), false, true, false, false, true},
      {"inline 0 is not empty", Context(0), false, true, false, false, true},
      {"inline 0.0 is not empty", Context(0.0), false, true, false, false, true},
      {"inline null pointer is not empty", Context(nullptr), false, true, false, false, true},
      {"empty string leaf is a scalar", Context(std::string()), false, true, false, false, false},
      {"empty initializer list is an empty array", Context({}), true, false, false, true, false},
      {"map after erasing its last member", erasedMap, true, false, true, false, false},
      {"array with members", Context{1, 2}, false, false, false, true, false},
      {"map with members", Context{{"a", 1}}, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.value.empty(), c.empty);
    EXPECT_EQ(c.value.isScalar(), c.scalar);
    EXPECT_EQ(c.value.isObject(), c.object);
    EXPECT_EQ(c.value.isArray(), c.array);
    EXPECT_EQ(c.value.getHolder().isInline(), c.isInline);
  }
  // Asked outside the table because size throws for the scalars among the cases.
  EXPECT_EQ(Context().size(), 0u);
  EXPECT_EQ(erasedMap.size(), 0u);
}

// Numbers, enumerations and pointers of up to eight bytes sit in the Context itself; larger or
// owning values get a node on the heap. A C string is the exception among the pointers: its
// characters are copied into a std::string leaf, so the Context does not depend on the caller's
// buffer.
TEST(ContextHolder, WhatIsStoredInline) {
  int local = 0;
  struct Case {
    const char* why;
    Context value;
    bool isInline;
  };
  const Case cases[] = {
      {"bool", Context(true), true},
      {"char", Context('x'), true},
      {"short", Context(short{3}), true},
      {"long", Context(3L), true},
      {"unsigned long long", Context(3ULL), true},
      {"float", Context(1.5f), true},
      {"double", Context(1.5), true},
      {"enumeration", Context(Colour::green), true},
      {"raw pointer", Context(static_cast<void*>(&local)), true},
      {"nullptr", Context(nullptr), true},
      {"C string becomes a string leaf", Context("text"), false},
      {"std::string", Context(std::string("text")), false},
      {"shared pointer is 16 bytes", Context(std::make_shared<int>(1)), false},
      {"16-byte structure", Context(Big{1, 2}), false},
      {"cv::Mat", Context(cv::Mat()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.value.getHolder().isInline(), c.isInline);
    EXPECT_EQ(c.value.getHolder().isHeap(), !c.isInline);
  }
  EXPECT_TRUE(Context("text").is<std::string>());
  EXPECT_EQ(Context("text").get<std::string>(), "text");
  EXPECT_TRUE(Context(std::string_view("view")).is<std::string>());
}

TEST(ContextHolder, ScalarsOfUpToEightBytesNeverAllocate) {
  // Without the replacement the count never leaves 0: the check that a leaf allocates would fail,
  // and a count of zero for the scalars would prove nothing.
  if (!CONTEXT_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "operator new is not replaced here";
  {
    AllocationCounter counter;
    Context s(std::string(64, 'x'));  // the counter itself must see a leaf
    // Shows that counting works before a zero is trusted. The bound is 1 and not an exact number,
    // because a 64-character text may need a buffer besides the leaf node.
    EXPECT_GE(counter.count(), 1);
  }
  // Results are checked after counting stops.
  long allocations = 0;
  bool allScalar = true;
  int asInt = 0;
  int converted = 0;
  bool asBool = false;
  double retyped = 0;
  bool isUnsigned = false;
  {
    // Only plain variables are written while this counter lives, since test macros and their
    // messages may allocate and spoil the count.
    AllocationCounter counter;
    int local = 0;
    // A built-in array, because a vector would allocate its own storage. The reads after the loop
    // rely on the order: 0 is the bool, 2 the int, 3 the long, 4 the unsigned long and 6 the
    // double.
    Context values[] = {Context(true),  Context('c'),     Context(7),
                        Context(7L),    Context(7UL),     Context(2.5f),
                        Context(2.5),   Context(nullptr), Context(static_cast<void*>(&local)),
                        Context(Colour::red)};
    for (Context& v : values) {
      Context copy(v);
      Context moved(std::move(copy));
      copy = moved;
      copy = 1.25;
      allScalar = allScalar && !v.empty() && v.isScalar();
      (void)v.compare(moved);
    }
    asInt = values[2].get<int>();
    converted = values[6].get_as<int>();
    asBool = values[0].get_as<bool>();
    retyped = values[3].retype_as<double>();
    isUnsigned = values[4].is<unsigned long>();
    // Read as the last step inside the block, so that it covers the loop and the typed reads but
    // not the checks.
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(allScalar);
  EXPECT_EQ(asInt, 7);
  EXPECT_EQ(converted, 2);
  EXPECT_TRUE(asBool);
  EXPECT_EQ(retyped, 7.0);
  EXPECT_TRUE(isUnsigned);
}

// Iterators keep their position inline: walking, copying and comparing
// them must not touch the heap, for maps and arrays alike.
TEST(ContextIteration, WalkingMapsAndArraysNeverAllocates) {
  if (!CONTEXT_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "operator new is not replaced here";
  Context map{{"a", 1L}, {"b", 2L}, {"c", 3L}};
  Context array{10L, 20L, 30L};
  const Context& constMap = map;
  const Context& constArray = array;
  long allocations = 0;
  long byValue = 0;
  long byKey = 0;
  std::size_t keyLengths = 0;
  long randomAccess = 0;
  bool found = false;
  {
    AllocationCounter counter;
    for (Context& v : map) byValue += v.get<long>();
    for (const Context& v : constMap) byValue += v.get<long>();
    for (Context& v : array) byValue += v.get<long>();
    for (const Context& v : constArray) byValue += v.get<long>();
    for (auto it = map.kvbegin(), end = map.kvend(); it != end; ++it) {
      keyLengths += it.key().size();
      byKey += it->second.get<long>();
    }
    for (const auto& entry : constMap.items()) byKey += entry.second.get<long>();
    // Copies, post-increments, conversion to constant and find.
    Context::iterator it = array.begin();
    // Post-increment leaves copy at index 0 and moves it to index 1.
    Context::iterator copy = it++;
    Context::const_iterator constant = copy;
    // With the array 10, 20, 30: two past index 0 is 30, the distance from index 1 to the end is
    // 2, and one past index 1 is 30 again, 62 in all.
    randomAccess = (constant + 2)->get<long>() + (array.end() - it) + it[1].get<long>();
    copy = it;
    found = map.find("b") != map.end() && constMap.kvcfind("c") != constMap.kvcend();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  // The map values add up to 6 and the array values to 60, and each container is walked once as
  // mutable and once as constant. The key/value walks add the map twice more, in byKey.
  EXPECT_EQ(byValue, 2 * 6 + 2 * 60);
  EXPECT_EQ(byKey, 2 * 6);
  EXPECT_EQ(keyLengths, 3u);
  EXPECT_EQ(randomAccess, 30 + 2 + 30);
  EXPECT_TRUE(found);
}

TEST(ContextCompare, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto shared = std::make_shared<int>(5);
  Context mapAB;
  mapAB["a"] = 1;
  mapAB["b"] = "x";
  Context mapBA;
  mapBA["b"] = "x";
  mapBA["a"] = 1;
  Context wrappedMap = wrap(Context{{"a", 1}, {"b", "x"}});
  // Guards the test itself: if wrap returned a plain map node, the look-through cases below would
  // pass without any leaf being involved.
  ASSERT_NE(wrappedMap.getHolder().get()->type(), Context::ContextBase::kStructuredType);

  struct Case {
    const char* why;
    Context left, right;
    bool equal;
  };
  // Types are compared as well as values, so 1 and 1L differ. Shared pointers compare by address:
  // two pointers to separate ints that both hold 5 are unequal. A leaf that holds a whole Context
  // is looked through on either side.
  const Case cases[] = {
      {"int 1 and long 1 differ: no promotion", Context(1), Context(1L), false},
      {"double 1.0 equals double 1.0", Context(1.0), Context(1.0), true},
      {"float 1 and double 1 differ", Context(1.0f), Context(1.0), false},
      {"NaN never equals NaN", Context(nan), Context(nan), false},
      {"empty equals empty", Context(), Context(), true},
      {"empty differs from an empty array", Context(), Context({}), false},
      {"empty array differs from empty", Context({}), Context(), false},
      {"maps equal regardless of insertion order", mapAB, mapBA, true},
      {"same keys, value of another type", Context{{"a", 1}}, Context{{"a", 1L}}, false},
      {"map with a key more", Context{{"a", 1}}, Context{{"a", 1}, {"b", 2}}, false},
      {"arrays of different lengths", Context{1, 2}, Context{1, 2, 3}, false},
      {"arrays pairwise equal", Context{1, "x"}, Context{1, "x"}, true},
      {"array order matters", Context{1, 2}, Context{2, 1}, false},
      {"equal strings", Context("ab"), Context("ab"), true},
      {"string and inline", Context("1"), Context(1), false},
      {"inline and string", Context(1), Context("1"), false},
      {"scalar never equals a structure", Context(1), Context{1}, false},
      {"leaf holding a map, looked through on the left", wrappedMap, mapAB, true},
      {"map against a leaf holding a map", mapAB, wrappedMap, true},
      {"shared pointers to the same object", Context(shared), Context(shared), true},
      {"shared pointers to different objects", Context(shared), Context(std::make_shared<int>(5)),
       false},
      {"type without equality is never equal", Context(NoEquality{}), Context(NoEquality{}), false},
      {"vectors compare element-wise", Context(std::vector<int>{1, 2}),
       Context(std::vector<int>{1, 2}), true},
      {"structures with equality", Context(Big{1, 2}), Context(Big{1, 2}), true},
      {"enumerations", Context(Colour::red), Context(Colour::red), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.left.compare(c.right), c.equal);
    // operator== is asked separately so that the two ways of comparing cannot drift apart.
    EXPECT_EQ(c.left == c.right, c.equal);
  }
}

// An empty map and an empty array are both empty and still unequal in either direction, because
// the kind is compared too. Two emptied maps are equal whatever keys they once had.
TEST(ContextCompare, EmptyMapAgainstEmptyArrayAndSelf) {
  Context map{{"a", 1}};
  map.erase("a");
  EXPECT_TRUE(map.isObject());
  EXPECT_FALSE(map.compare(Context({})));
  EXPECT_FALSE(Context({}).compare(map));
  Context otherEmptyMap{{"b", 1}};
  otherEmptyMap.erase("b");
  EXPECT_TRUE(map.compare(otherEmptyMap));

  // Comparing a value with itself must not be cut short by noticing that both sides are one
  // object, as the answer for NaN would then be true.
  Context nan(std::nan(""));
  EXPECT_FALSE(nan.compare(nan)) << "NaN is unequal even to itself";
}

// Texts are compared by sizes and then in words of several lengths: a
// difference at any position of any length must be seen, in string leaves
// and in map keys alike.
TEST(ContextCompare, TextsDifferingInOneByteAtAnyPosition) {
  // Running through every length up to 40 covers texts shorter than, equal to and longer than the
  // word sizes a comparison may use, with their leftovers. That makes 40 * 41 / 2 = 820 pairs that
  // differ in a single byte.
  for (std::size_t length = 1; length <= 40; ++length) {
    const std::string text(length, 'k');
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = text;
      other[at] = 'K';
      SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at));
      EXPECT_FALSE(Context(text).compare(Context(other)));
      EXPECT_FALSE((Context{{text, 1}}).compare(Context{{other, 1}}));
    }
    EXPECT_TRUE(Context(text).compare(Context(std::string(text))));
    EXPECT_TRUE((Context{{text, 1}}).compare(Context{{std::string(text), 1}}));
    EXPECT_FALSE(Context(text).compare(Context(text + "k"))) << "a prefix is not equal";
  }
  EXPECT_TRUE(Context(std::string()).compare(Context(std::string())));
  // The two zeros differ in their sign bit, so comparing the stored bytes would wrongly tell them
  // apart.
  EXPECT_TRUE(Context(0.0).compare(Context(-0.0))) << "numbers compare by value, not by bits";
}

// In OpenCV, == on matrices gives a mask with one result per element and not a single bool. Image
// leaves count as unequal even to themselves, so a tree that contains an image never equals its
// own copy.
TEST(ContextCompare, ImageMatricesNeverEqual) {
  cv::Mat image(2, 2, CV_8UC1, cv::Scalar(7));
  Context leaf(image);
  Context copy(leaf);
  EXPECT_FALSE(leaf.compare(copy));
  EXPECT_FALSE(leaf.compare(leaf));
  EXPECT_FALSE(Context(cv::Mat_<float>(1, 1)).compare(Context(cv::Mat_<float>(1, 1))));
}

// Changes the copy at several depths, by replacing an element, appending, overwriting a nested
// text and adding a key, and then checks that the source shows none of it. Assignment has to give
// the same independence as construction.
TEST(ContextCopy, DeepCopyIsIndependent) {
  Context source;
  source["list"] = Context{1, 2, 3};
  source["nested"]["name"] = "a";
  Context copy(source);
  copy["list"][0] = 100;
  copy["list"].push_back(4);
  copy["nested"]["name"] = "b";
  copy["added"] = true;

  EXPECT_EQ(source["list"].size(), 3u);
  EXPECT_EQ(source["list"][0].get<int>(), 1);
  EXPECT_EQ(source["nested"]["name"].get<std::string>(), "a");
  EXPECT_FALSE(source.contains("added"));
  EXPECT_EQ(copy["list"].size(), 4u);

  Context assigned;
  assigned = source;
  EXPECT_TRUE(assigned.compare(source));
  assigned["list"].clear();
  EXPECT_EQ(source["list"].size(), 3u);
}

TEST(ContextCopy, LeavesShareWhatTheirTypeShares) {
  cv::Mat image(2, 2, CV_8UC1, cv::Scalar(7));
  Context tree;
  tree["image"] = image;
  Context copy(tree);
  cv::Mat& copied = copy["image"].as<cv::Mat>();
  // Copying a cv::Mat copies its header and shares the pixel buffer. The independence of tree
  // copies therefore ends at such leaves: the write below reaches the original image as well.
  EXPECT_EQ(copied.data, tree["image"].as<cv::Mat>().data) << "pixels are shared";
  copied.at<unsigned char>(0, 0) = 42;
  EXPECT_EQ(image.at<unsigned char>(0, 0), 42);

  auto pointer = std::make_shared<int>(1);
  Context holder(pointer);
  Context second(holder);
  // The three owners are the local pointer and the leaves of the two Contexts; copying the leaf
  // copied the pointer and not the int.
  EXPECT_EQ(pointer.use_count(), 3);
  EXPECT_EQ(second.get<std::shared_ptr<int>>().get(), pointer.get());
}

TEST(ContextAssign, ReplacesWhateverWasHeld) {
  auto pointer = std::make_shared<int>(1);
  Context c;
  c["p"] = pointer;
  // One owner is the local pointer and one the leaf in the map, so the count shows below whether
  // the old tree was really released.
  ASSERT_EQ(pointer.use_count(), 2);
  c = 5;
  EXPECT_EQ(pointer.use_count(), 1) << "the map and its leaf were freed";
  EXPECT_TRUE(c.is<int>());
  c = "text";
  EXPECT_TRUE(c.is<std::string>());
  c.clear();
  EXPECT_TRUE(c.getHolder().isEmpty());
}

TEST(ContextAssign, FromItsOwnMembers) {
  Context c{{"child", Context{{"x", 1}}}, {"other", 2}};
  // self is c under another name. An assignment that released the old value before copying the new
  // one would destroy what it is about to read.
  Context& self = c;
  c = self;  // self-assignment does nothing
  EXPECT_EQ(c["child"]["x"].get<int>(), 1);

  c = c["child"];  // the copy is made before the old tree goes
  EXPECT_TRUE(c.compare(Context{{"x", 1}}));

  Context d{{"child", Context{{"y", 2}}}};
  // The child lives inside the tree being replaced, so its node has to be taken out before that
  // tree is freed.
  d = std::move(d["child"]);
  EXPECT_TRUE(d.compare(Context{{"y", 2}}));

  Context e{{"s", "text"}};
  e = e["s"].as<std::string>();  // value read from the tree it replaces
  EXPECT_EQ(e.get<std::string>(), "text");
}

// Both move construction and move assignment leave the source empty, so it can be tested and
// filled again.
TEST(ContextMove, TakesTheValueAndLeavesEmpty) {
  Context source{{"a", 1}};
  Context target(std::move(source));
  EXPECT_TRUE(source.getHolder().isEmpty());  // NOLINT: checks the moved-from state
  EXPECT_TRUE(target.isObject());
  Context other(3);
  other = std::move(target);
  EXPECT_TRUE(other.isObject());
  EXPECT_TRUE(target.getHolder().isEmpty());  // NOLINT: checks the moved-from state
}

TEST(ContextConstruct, InitializerLists) {
  // Each element is a pair that begins with a text, which makes this a map, with two members
  // because k is listed twice. The lists of plain values below become arrays.
  Context pairs{{"k", 1}, {"k", 2}, {"j", "x"}};
  EXPECT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs["k"].get<int>(), 2) << "the last of two equal keys wins";

  Context numbers{1.5, 2.5};
  EXPECT_TRUE(numbers.isArray());
  EXPECT_TRUE(numbers[0].is<double>());
  // The extra parentheses are needed because commas inside braces would otherwise split the
  // argument of the macro.
  EXPECT_TRUE((Context{1, 2}[1].is<int>())) << "numbers keep their listed type";

  Context mixed{1, "x", Context{{"a", 1}}};
  EXPECT_TRUE(mixed.isArray());
  EXPECT_TRUE(mixed[1].is<std::string>());
  EXPECT_TRUE(mixed[2].isObject());

  // The inner braces are judged in the same way at their own level: {1, 2} becomes an array and
  // the list with the pair for c becomes a map.
  Context nested{{"a", {1, 2}}, {"b", {{"c", true}}}};
  EXPECT_TRUE(nested["a"].isArray());
  EXPECT_TRUE(nested["b"]["c"].get<bool>());

  Context fromList(std::initializer_list<Context>{Context(1), Context("x")});
  EXPECT_TRUE(fromList.isArray());
  EXPECT_EQ(fromList.size(), 2u);
}

// ---------------------------------------------------------------------------
// Map and array operations.

TEST(ContextMisuse, ExactTextsAndTypes) {
  using RE = std::runtime_error;
  // These values are shared by all actions, which capture them by reference. Every action is
  // expected to fail, and the checks after the loop confirm that the shared values survived.
  const Context inlineFive(5);
  Context string("s");
  Context array{1, 2, 3};
  Context map{{"a", 1}};
  const Context constEmpty;
  struct Case {
    const char* why;
    std::function<void()> action;
    // A reference is enough, since the objects that typeid gives live until the program ends.
    const std::type_info& type;
    std::string text;
  };
  // A negative index counts from the end: -4 in an array of 3 gives 3 - 4 = -1, which as an
  // unsigned 64-bit number is the 18446744073709551615 in the message. The range texts have the
  // form used by libstdc++, so a change in how elements are looked up can alter them.
  const Case cases[] = {
      {"key on an inline value", [&] { Context c(5); c["a"]; }, typeid(RE), "Context has no item a"},
      {"key on a string leaf", [&] { string["a"]; }, typeid(RE), "no item: a"},
      {"key on an array", [&] { array["a"]; }, typeid(RE), "no item: a"},
      {"constant key on empty", [&] { constEmpty["a"]; }, typeid(RE), "Context has no item a"},
      {"at on empty", [&] { Context c; c.at("a"); }, typeid(RE), "Context has no item a"},
      {"constant at on an array", [&] { std::as_const(array).at("a"); }, typeid(RE),
       "no item: a"},
      {"at of a missing key", [&] { map.at("x"); }, typeid(std::out_of_range),
       "map::at: no member \"x\""},
      {"constant at of a missing key", [&] { std::as_const(map).at("missing key"); },
       typeid(std::out_of_range), "map::at: no member \"missing key\""},
      {"at of an empty key", [&] { map.at(""); }, typeid(std::out_of_range),
       "map::at: no member \"\""},
      {"index 1 on empty", [&] { Context c; c[1]; }, typeid(RE), "Context has no index 1"},
      {"constant index 0 on empty", [&] { constEmpty[0]; }, typeid(RE), "Context has no index 0"},
      {"index on an inline value", [&] { inlineFive[-2]; }, typeid(RE),
       "Context has no index -2"},
      {"index on a map", [&] { map[0]; }, typeid(RE), "no index: 0"},
      {"index on a leaf", [&] { string.at(3); }, typeid(RE), "no index: 3"},
      {"index past the end", [&] { array[3]; }, typeid(std::out_of_range),
       "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)"},
      {"negative index before the start", [&] { array[-4]; }, typeid(std::out_of_range),
       "vector::_M_range_check: __n (which is 18446744073709551615) >= this->size() (which is 3)"},
      {"contains on an array", [&] { array.contains("k"); }, typeid(RE),
       "contains() is not applicable for the called Context"},
      {"contains on an inline value", [&] { inlineFive.contains("k"); }, typeid(RE),
       "contains() is not applicable for the called Context"},
      {"count on a leaf", [&] { string.count("k"); }, typeid(RE),
       "count() is not applicable for the called Context"},
      {"erase by key on empty", [&] { Context c; c.erase("k"); }, typeid(RE),
       "erase() is not valid for for the called Context"},
      {"erase by key on an array", [&] { array.erase("k"); }, typeid(RE),
       "erase() is not valid for the called Context"},
      {"erase at an iterator of empty", [&] { Context c; c.erase(c.begin()); }, typeid(RE),
       "erase() is not valid for the called Context"},
      {"erase of a range of a leaf", [&] { string.erase(string.begin(), string.end()); },
       typeid(RE), "erase() is not valid for for the called Context"},
      {"push_back on a map", [&] { map.push_back(1); }, typeid(RE),
       "push_back() is not applicable for the called Context"},
      {"push_back on an inline value", [&] { Context c(1); c.push_back(Context()); }, typeid(RE),
       "push_back() is not applicable for the called Context"},
      {"reserve on a leaf", [&] { string.reserve(3); }, typeid(RE),
       "reserve() is not applicable for the called Context"},
      {"impossible reservation", [&] { Context c; c.reserve(~std::uint64_t{0}); },
       typeid(std::length_error), "vector::reserve"},
      {"size of an inline value", [&] { inlineFive.size(); }, typeid(RE),
       "size() is not applicable for the scalar Context"},
      {"size of a string leaf", [&] { string.size(); }, typeid(RE),
       "size() is not applicable for the scalar Context"},
      {"type name of a map", [&] { map.get_contained_typename(); }, typeid(RE),
       "nonscalar type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Catches the common base and compares the dynamic type, so that a class derived from the
    // expected one would not pass either.
    try {
      c.action();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), c.type) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Nothing was changed by the failures.
  EXPECT_TRUE(constEmpty.getHolder().isEmpty());
  EXPECT_TRUE(map.compare(Context{{"a", 1}}));
  EXPECT_TRUE(array.compare(Context{1, 2, 3}));
  EXPECT_TRUE(string.compare(Context("s")));
}

// An empty value becomes an array or a map when first used as one. If that use fails, it must go
// back to empty and not remain as an empty container.
TEST(ContextMisuse, FailedOperationsLeaveEmptyUnchanged) {
  Context c;
  EXPECT_THROW(c[1], std::runtime_error);
  // The size asked for is beyond what a vector can hold, so the reservation fails at once and no
  // memory is requested.
  EXPECT_THROW(c.reserve(~std::uint64_t{0}), std::length_error);
  EXPECT_THROW(c.at("a"), std::runtime_error);
  EXPECT_TRUE(c.getHolder().isEmpty());
}

TEST(ContextMap, KeyAccessBuildsAMap) {
  Context c;
  Context& a = c["a"];
  EXPECT_TRUE(c.isObject());
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(a.getHolder().isEmpty());
  // Looking the key up again must find the existing member; equal addresses also show that the
  // first reference is still good.
  EXPECT_EQ(&c["a"], &a) << "the second call returns the same member";
  EXPECT_EQ(&c.at("a"), &a);
}

TEST(ContextMap, ConstantKeyOperatorInsertsButAtDoesNot) {
  Context c{{"a", 1}};
  // The same key is read in two ways. at throws and leaves the map alone, while the constant
  // operator[] adds an empty member. Reads that must not change a tree therefore go through at,
  // contains or findMember.
  const Context& view = c;
  EXPECT_THROW(view.at("x"), std::out_of_range);
  EXPECT_FALSE(c.contains("x"));
  EXPECT_TRUE(view["x"].getHolder().isEmpty());
  EXPECT_TRUE(c.contains("x")) << "the constant operator[] inserted the member";
  EXPECT_EQ(c.size(), 2u);
}

TEST(ContextMap, LookupAndErase) {
  Context c{{"k", 1}, {"j", 2}};
  EXPECT_TRUE(c.contains("k"));
  EXPECT_EQ(c.count("k"), 1u);
  EXPECT_EQ(c.count("z"), 0u);
  // An empty value answers these questions like a map without members, whereas arrays and scalars
  // throw.
  EXPECT_FALSE(Context().contains("k"));
  EXPECT_EQ(Context().count("k"), 0u);
  EXPECT_EQ(c.erase("z"), 0u);
  EXPECT_EQ(c.erase("k"), 1u);
  EXPECT_EQ(c.erase("j"), 1u);
  EXPECT_TRUE(c.isObject()) << "an emptied map stays a map";
  EXPECT_TRUE(c.empty());
  // findMember reports a missing key by a null pointer, which spares the caller an exception.
  EXPECT_EQ(c.findMember("j"), nullptr);
}

// Three first uses turn an empty value into an array: index 0 creates one empty element, push_back
// adds its value, and reserve gives an array that still has size 0.
TEST(ContextArray, BuildingAndIndexing) {
  Context c;
  Context& first = c[0];
  EXPECT_TRUE(c.isArray());
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(first.getHolder().isEmpty());

  Context d;
  d.push_back(1.5);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].is<double>());
  EXPECT_TRUE(d[0].getHolder().isInline());

  Context r;
  r.reserve(10);
  EXPECT_TRUE(r.isArray());
  EXPECT_EQ(r.size(), 0u);
  EXPECT_TRUE(r.empty());

  Context three{10, 20, 30};
  EXPECT_EQ(three[-1].get<int>(), 30);
  // Counting from the end, -3 in an array of 3 gives index 0, the lowest negative index that is
  // accepted.
  EXPECT_EQ(three[-3].get<int>(), 10);
  EXPECT_EQ(std::as_const(three).at(1).get<int>(), 20);
}

TEST(ContextArray, PushBackKinds) {
  Context source{{"a", 1}};
  Context c;
  c.push_back(source);  // copied
  c.push_back(Context{{"b", 2}});  // moved
  c.push_back("literal");
  c.push_back(std::string("string"));
  c.push_back(7L);
  c.push_back(nullptr);
  c.push_back(std::function<int()>([] { return 1; }));
  DerivedTask task;
  task["t"] = 1;
  c.push_back(task);  // keeps only its Context part
  // Ends the test if the size is wrong, because the lines below index up to 7.
  ASSERT_EQ(c.size(), 8u);
  EXPECT_TRUE(source.contains("a"));
  c[0]["a"] = 2;
  EXPECT_EQ(source["a"].get<int>(), 1) << "the appended copy is independent";
  EXPECT_TRUE(c[2].is<std::string>());
  EXPECT_TRUE(c[4].is<long>());
  EXPECT_TRUE(c[5].is<std::nullptr_t>());
  EXPECT_EQ(c[6].as<std::function<int()>>()(), 1);
  EXPECT_TRUE(c[7].isObject());
  EXPECT_EQ(c[7].getHolder().get()->type(), Context::ContextBase::kStructuredType)
      << "a plain map node, not a task leaf";

  Context temporary{{"big", "tree"}};
  // The node's address is kept before the move. Finding the same address in the array proves that
  // the tree was handed over and not rebuilt.
  const void* node = temporary.getHolder().get();
  c.push_back(std::move(temporary));
  EXPECT_TRUE(temporary.getHolder().isEmpty());  // NOLINT: checks the moved-from state
  EXPECT_EQ(c[8].getHolder().get(), node) << "a temporary is moved in, not copied";

  Context self{1};
  // The argument is the array that grows, so its copy has to be complete before the storage
  // changes. The result is [1, [1]], with the element showing the array as it was before the call.
  self.push_back(self);  // appending a copy of itself
  EXPECT_EQ(self.size(), 2u);
  EXPECT_TRUE(self[1].compare(Context{1}));
}

// ---------------------------------------------------------------------------
// Leaves that hold a whole Context are looked through.

TEST(ContextLookThrough, LeafHoldingAContext) {
  Context inner{{"name", "x"}};
  // wrap gives a leaf whose value is a Context. Questions about kind and size, key access and
  // typed reads all go to the held Context.
  Context leaf = wrap(inner);
  EXPECT_TRUE(leaf.isObject());
  EXPECT_EQ(leaf.size(), 1u);
  EXPECT_EQ(leaf["name"].get<std::string>(), "x");
  leaf["more"] = 1;  // changes the held Context, not the outer one
  EXPECT_TRUE(leaf.contains("more"));
  // The outer value is still the leaf node; only the Context inside it has gained a member.
  EXPECT_TRUE(leaf.getHolder().isHeap());

  Context wrappedString = wrap(Context("s"));
  EXPECT_TRUE(wrappedString.is<std::string>());
  EXPECT_EQ(wrappedString.get_as<std::string>(), "s");

  Context wrappedEmpty = wrap(Context());
  EXPECT_TRUE(wrappedEmpty.empty());
  wrappedEmpty["k"] = 1;  // the held empty Context becomes the map
  EXPECT_TRUE(wrappedEmpty.isObject());
  // Looks into the leaf directly, to show that the held Context became the map and that the leaf
  // was not replaced by one.
  EXPECT_TRUE(wrappedEmpty.getHolder().get()->__try_cast_to_context()->isObject());

  wrappedEmpty = 3;  // assignment replaces the outer value
  EXPECT_TRUE(wrappedEmpty.getHolder().isInline());
}

// How a derived object enters a tree decides what is kept. Assignment stores the whole object as a
// typed leaf with its own members, whereas push_back and construction from a publicly derived
// class keep only its tree.
TEST(ContextLookThrough, DerivedValuesAsLeaves) {
  DerivedTask task;
  task["frame"] = 12;
  task.type = "FRAME";
  Context c;
  c["task"] = task;  // assignment: a typed leaf holding the whole task
  EXPECT_EQ(c["task"].getHolder().get()->type(), Context::ContextAdapter<DerivedTask>::getTypeID());
  EXPECT_TRUE(c["task"].isObject()) << "looked through";
  EXPECT_EQ(c["task"]["frame"].get<int>(), 12);
  EXPECT_EQ(c["task"].getHolder().get()->get_contained_typename(), typeid(DerivedTask).name());
  EXPECT_TRUE(c["task"].is<DerivedTask>()) << "a derived type is sought in the leaf itself";
  EXPECT_EQ(c["task"].as<DerivedTask>().type, "FRAME");
  // Copying the leaf runs the copy constructor of DerivedTask, so its member type arrives in the
  // copy along with the tree.
  Context copy(c);
  EXPECT_TRUE(copy.compare(c));
  EXPECT_EQ(copy["task"].get<DerivedTask>().type, "FRAME");

  HiddenBase hidden(Context{{"format", "NDARRAY"}});
  Context blob;
  blob = hidden;
  // The leaf is looked through even though the base is private to outside code, so its keys can be
  // read like those of a plain map.
  EXPECT_TRUE(blob.isObject());
  EXPECT_EQ(blob["format"].get<std::string>(), "NDARRAY");
  EXPECT_TRUE(blob.is<HiddenBase>());
  EXPECT_FALSE(blob.is<DerivedTask>());
  EXPECT_TRUE(blob.get<HiddenBase>().tree().isObject());
  Context list;
  list.push_back(hidden);  // not publicly a Context: appended as a leaf
  EXPECT_TRUE(list[0].is<HiddenBase>());
}

TEST(ContextLookThrough, DerivedClassesCopyTheirContextPart) {
  DerivedTask task;
  task["frame"] = 3;
  DerivedTask copy(task);  // Context(o) in the copy constructor: no wrapping
  EXPECT_EQ(copy.getHolder().get()->type(), Context::ContextBase::kStructuredType);
  EXPECT_TRUE(copy.compare(task));
  DerivedTask moved(std::move(copy));
  EXPECT_TRUE(moved.isObject());
  EXPECT_TRUE(copy.getHolder().isEmpty());  // NOLINT: checks the moved-from state
  DerivedTask assigned;
  // The defaulted assignment hands the base part to Context's own copy assignment, so the tree is
  // copied and not wrapped in a leaf.
  assigned = task;
  EXPECT_EQ(assigned.getHolder().get()->type(), Context::ContextBase::kStructuredType);

  Context sliced(task);  // construction keeps the Context part only
  EXPECT_EQ(sliced.getHolder().get()->type(), Context::ContextBase::kStructuredType);
  EXPECT_FALSE(sliced.is<DerivedTask>());
  HiddenBase hidden(Context{{"a", 1}});
  HiddenBase hiddenCopy(hidden);
  EXPECT_TRUE(hiddenCopy.tree().compare(Context{{"a", 1}}));
}

// ---------------------------------------------------------------------------
// Typed reads and conversions.

TEST(ContextTypedReads, ExactTypesOnly) {
  // Typed reads ask for exactly the type that was stored. long and long long are different types
  // even where both have 64 bits, as are char and signed char. Reads that should convert use
  // get_as.
  Context longValue(5L);
  EXPECT_TRUE(longValue.is<long>());
  EXPECT_FALSE(longValue.is<int>());
  EXPECT_FALSE(longValue.is<long long>()) << "same representation, different type";
  EXPECT_FALSE(Context('a').is<signed char>());
  EXPECT_FALSE(Context().is<int>());
  EXPECT_FALSE(Context{1}.is<int>());

  // The message names the requested type and not the held one, by its typeid name: i for int, d
  // for double, b for bool.
  expectThrowText<std::runtime_error>([&] { longValue.get<int>(); },
                                  "Context type mismatch: i was requested");
  expectThrowText<std::runtime_error>([&] { Context("s").get<double>(); },
                                  "Context type mismatch: d was requested");
  expectThrowText<std::runtime_error>([&] { Context(1).as<std::string>(); },
                                  "Context type mismatch: " + kStringName + " was requested");
  expectThrowText<std::runtime_error>([&] { Context().get<bool>(); },
                                  "Context type mismatch: b was requested");

  Context text("abc");
  text.as<std::string>() += "d";  // changed in place
  EXPECT_EQ(text.get<std::string>(), "abcd");
  Context number(1);
  // as gives a reference to the stored value, also when it is held inline, so the assignment
  // changes the Context itself.
  number.as<int>() = 9;
  EXPECT_EQ(number.get<int>(), 9);
  EXPECT_EQ(number.get_contained_typename(), "i");
}

// get with a key needs the exact type, while get_as converts. For both, the default stands in only
// for a missing key: a member of an unsuitable type throws, so a wrong value in a tree is not
// hidden behind the default.
TEST(ContextTypedReads, KeyedReadsWithDefaults) {
  using RE = std::runtime_error;
  Context map{{"double", 3.99}, {"bool", true}, {"zero", 0}, {"half", 0.5f},
              {"five", 5},      {"text", "t"},  {"int", 1}};
  // The fraction is dropped and not rounded, so 3.99 gives 3.
  EXPECT_EQ(map.get_as<int>("double", 7), 3);
  EXPECT_EQ(map.get_as<int>("missing", 7), 7);
  expectThrowText<RE>([&] { map.get_as<int>("bool", 7); }, "(retype_as): Bad conversion error!");
  EXPECT_FALSE(map.get_as<bool>("zero", true));
  EXPECT_TRUE(map.get_as<bool>("half", false));
  EXPECT_EQ(map.get_as<std::string>("bool", "x"), "true");
  EXPECT_EQ(map.get_as("missing", "x"), "x");
  EXPECT_EQ(map.get_as<std::string>("text", "x"), "t");
  expectThrowText<RE>([&] { map.get_as<std::string>("five", "x"); }, "unknown context content type");
  // The literal default asks for a std::string; a read as const char* would not match the text
  // leaf.
  EXPECT_EQ(map.get("text", "d"), "t");
  EXPECT_EQ(map.get<int>("int", 0), 1);
  expectThrowText<RE>([&] { map.get<long>("int", 1); }, "Context type mismatch: l was requested");

  // Not a map: every keyed read answers the default.
  const Context notMaps[] = {Context(), Context(4), Context{1, 2}, Context("s")};
  for (const Context& c : notMaps) {
    EXPECT_EQ(c.get<long>("k", 1), 1);
    EXPECT_EQ(c.get_as<double>("k", 2.5), 2.5);
  }
}

TEST(ContextConversions, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* why;
    Context value;
    // A single result type serves all cases. long double holds every 64-bit integer exactly where
    // its mantissa has at least 64 bits, as on x86.
    std::function<long double(const Context&)> read;
    long double expected;
  };
  auto asInt = [](const Context& c) -> long double { return c.get_as<int>(); };
  auto asLong = [](const Context& c) -> long double { return c.get_as<long>(); };
  auto asULong = [](const Context& c) -> long double { return c.get_as<unsigned long>(); };
  auto asDouble = [](const Context& c) -> long double { return c.get_as<double>(); };
  auto asBool = [](const Context& c) -> long double { return c.get_as<bool>(); };
  auto asUChar = [](const Context& c) -> long double { return c.get_as<unsigned char>(); };
  // Integers keep their low bits: all ones read as long give -1, and -1 cut to one byte gives 255.
  // A double is cut toward zero and limited to the target's range, so 1e30 becomes the largest
  // long and -3.5 becomes 0 when unsigned. A plain cast of NaN or of a number out of range would
  // be undefined in C++, so these results need explicit handling.
  const Case cases[] = {
      {"double to int truncates toward zero", Context(2.9), asInt, 2},
      {"negative double truncates toward zero", Context(-2.9), asInt, -2},
      {"double to bool is non-zero", Context(2.9), asBool, 1},
      {"float 0.5 to bool", Context(0.5f), asBool, 1},
      {"int 0 to bool", Context(0), asBool, 0},
      {"unsigned long max reinterpreted as long", Context(~0UL), asLong, -1},
      {"long -1 to unsigned char keeps the low byte", Context(-1L), asUChar, 255},
      {"plain char reads as unsigned", Context(static_cast<char>(200)), asInt, 200},
      {"unsigned char to double", Context(static_cast<unsigned char>(200)), asDouble, 200},
      {"float to double", Context(0.25f), asDouble, 0.25},
      {"NaN to long gives 0", Context(nan), asLong, 0},
      {"huge double saturates", Context(1e30), asLong,
       static_cast<long double>(std::numeric_limits<long>::max())},
      {"negative double to unsigned saturates at 0", Context(-3.5), asULong, 0},
      {"short to long", Context(short{-7}), asLong, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.read(c.value), c.expected);
  }
}

// A bool can be read as a bool or a text but not as a number, and signed char is refused although
// char and unsigned char convert. All these failures share one message, which names neither type.
TEST(ContextConversions, WhatDoesNotConvert) {
  const std::string bad = "(retype_as): Bad conversion error!";
  struct Case {
    const char* why;
    std::function<void()> action;
  };
  const Case cases[] = {
      {"bool is not a number for int", [] { Context(true).get_as<int>(); }},
      {"bool is not a number for double", [] { Context(false).get_as<double>(); }},
      {"signed char is in no list", [] { Context(static_cast<signed char>(1)).get_as<long>(); }},
      {"a string", [] { Context("1").get_as<double>(); }},
      {"a map", [] { Context{{"a", 1}}.get_as<int>(); }},
      {"empty", [] { Context().retype_as<double>(); }},
      {"a leaf", [] { Context(Big{}).get_as<bool>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    expectThrowText<std::runtime_error>(c.action, bad);
  }
}

TEST(ContextConversions, RetypeAsWithItsOwnList) {
  Context c(7U);
  EXPECT_EQ(c.retype_as<double>(), 7.0);
  // The list gives the held types that may be converted. The value is an unsigned int, so a list
  // with unsigned int succeeds, and the list of int and long below fails although 7 would fit
  // both.
  EXPECT_EQ((c.retype_as<long>(enumeration_types<int, unsigned int>{})), 7L);
  expectThrowText<std::runtime_error>(
      [&] { c.retype_as<long>(enumeration_types<int, long>{}); },
      "(retype_as): Bad conversion error!");
  Context text("str");
  EXPECT_EQ(text.get_as<std::string>(), "str");
  const char* raw = "raw";
  // makeInline keeps the bare pointer, where the ordinary constructor would copy the text into a
  // leaf. The Context does not own these characters; they last because they belong to a literal.
  Context pointer(Context::Holder::makeInline<const char*>(raw));
  EXPECT_EQ(pointer.get_as<std::string>(), "raw");
}

// ---------------------------------------------------------------------------
// Lazy leaves.

TEST(ContextLazy, MakesItsValueOnceAndCopiesByState) {
  // Captured by reference and raised on each call, so it shows both how often the maker ran and,
  // through made, which call produced a value.
  int calls = 0;
  auto maker = [&calls]() -> Context {
    ++calls;
    return Context{{"made", calls}};
  };
  Context lazy = Context::makeLazy<Context>(maker);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(lazy.isObject());
  EXPECT_EQ(lazy["made"].get<int>(), 1);
  EXPECT_EQ(calls, 1) << "reading twice calls the maker once";

  Context copyAfter(lazy);
  EXPECT_EQ(copyAfter["made"].get<int>(), 1);
  EXPECT_EQ(calls, 1) << "a copy of a made leaf holds the made value";
  // The copy holds an ordinary leaf with the finished value, so it no longer needs the maker.
  EXPECT_NE(dynamic_cast<Context::AnyContextBase<Context>*>(copyAfter.getHolder().get()), nullptr);

  // lazy has already made its value, so resetting the counter affects only the leaves created
  // next.
  calls = 0;
  Context unmade = Context::makeLazy<Context>(maker);
  Context copyBefore(unmade);
  EXPECT_EQ(calls, 0);
  (void)unmade.size();
  (void)copyBefore.size();
  // Each size call makes a leaf run its own maker, the original first. The two values differ, 1 in
  // the original and 2 in the copy, so a maker with side effects runs once for each unmade copy
  // that is read.
  EXPECT_EQ(calls, 2) << "an unmade copy makes its own value";
}

TEST(ContextLazy, MakerFailures) {
  // An empty function is accepted when the leaf is created; the failure appears at the first read.
  Context noMaker = Context::makeLazy<Context>(std::function<Context()>());
  EXPECT_THROW(noMaker.isObject(), std::bad_function_call);

  int calls = 0;
  Context failing = Context::makeLazy<Context>([&calls]() -> Context {
    if (++calls == 1) throw std::runtime_error("not yet");
    return Context(5);
  });
  expectThrowText<std::runtime_error>([&] { failing.get<int>(); }, "not yet");
  // Asks the node itself whether it has a value, because a read through the Context would run the
  // maker again.
  auto* node = dynamic_cast<Context::LazyAnyContextBase<Context>*>(failing.getHolder().get());
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->isMade()) << "the leaf stays unmade";
  // The failed attempt left the maker in place, so the next read calls it a second time and
  // succeeds.
  EXPECT_EQ(failing.get<int>(), 5);
  EXPECT_EQ(calls, 2);
}

TEST(ContextLazy, PlainValueType) {
  int calls = 0;
  Context lazy = Context::makeLazy<std::string>([&calls] {
    ++calls;
    return std::string("made");
  });
  // The kind, the type, the value and the comparison all need the made string, yet the maker runs
  // once, as the count at the end shows.
  EXPECT_TRUE(lazy.isScalar());
  EXPECT_TRUE(lazy.is<std::string>());
  EXPECT_EQ(lazy.get<std::string>(), "made");
  EXPECT_TRUE(lazy.compare(Context("made")));
  EXPECT_EQ(calls, 1);
}

}  // namespace context_test
