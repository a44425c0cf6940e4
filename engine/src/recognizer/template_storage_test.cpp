/*
 * Checks how template features are stored: an allocator hands out consecutive slots of large
 * chunks, a slot carries a counted handle on its large chunk, and that chunk holds a handle on the
 * small chunk that serves it. Templates take slots over, so the tests follow chunk lifetimes by
 * counting live chunks while templates, slots and allocators go away. The later tests cover the
 * bytes a template saves and how 4-bit codes are converted and loaded. Many literals follow from
 * the catalogue's chunk and feature sizes, so a change there has to be carried over here.
 */
#include "recognizer/template_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deze/stl_wraps.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_catalogue.h"
#include "vud/utils/int4_codes.h"

namespace deze::facerec::buf_templ_impl {
namespace {

namespace methods = cnnrimpl::method_catalogue;

// Counts live chunks; can fail the n-th chunk allocation from now.
class CountingObserver : public ChunkObserver {
 public:
  // Registration goes through one process-wide setter, so two observers must not overlap. The
  // tests declare the observer before the allocator and the templates; it is then destroyed last
  // and still hears their final frees.
  CountingObserver() { setChunkObserver(this); }
  ~CountingObserver() override { setChunkObserver(nullptr); }
  void onMake(std::size_t bytes) override {
    // With fail_in = 2 the first make passes (fetch_sub returns 2) and the second throws (it
    // returns 1), leaving 0, which disarms the counter. The throw comes before the count goes up,
    // so a failed chunk never shows in live.
    if (fail_in.load() > 0 && fail_in.fetch_sub(1) == 1) throw std::bad_alloc();
    last_bytes = bytes;
    ++live;
  }
  void onFree() override { --live; }

  std::atomic<int> live{0};
  std::atomic<int> fail_in{0};
  std::atomic<std::size_t> last_bytes{0};
};

template <typename T>
std::size_t featureBytes(uint32_t elements) {
  // Widened before the multiplication, so that the product in bits is not formed in 32-bit
  // arithmetic. 512 elements of 4 bits give 256 bytes.
  return std::size_t{elements} * T::bitsize / 8;
}

// Both feature places of the slot lie inside their chunks.
template <typename T>
void expectInside(const Allocator<T>& allocator, const typename Allocator<T>::Slot& slot) {
  // The ASSERT macros return from this helper alone; a calling test carries on after a failure.
  const auto& chunk = *slot.chunk;
  const std::size_t chunk_bytes = featureBytes<T>(allocator.chunkSize());
  const unsigned char* large = allocator.largeFeature(chunk, slot.index);
  ASSERT_GE(large, chunk.data);
  ASSERT_LE(large + featureBytes<T>(allocator.largeFeatureSize()), chunk.data + chunk_bytes);
  // Without a small feature the small chunk handle has to be null, and smallFeature must not be
  // called, since it fails on such a chunk.
  if (allocator.smallFeatureSize() == 0) {
    ASSERT_FALSE(chunk.small_feature_chunk);
    return;
  }
  const unsigned char* small = allocator.smallFeature(chunk, slot.index);
  const unsigned char* small_data = chunk.small_feature_chunk.get()->data;
  ASSERT_GE(small, small_data);
  // The small chunk is measured with the same chunk_bytes as the large one: both hold chunkSize()
  // elements and differ in how many features fit.
  ASSERT_LE(small + featureBytes<T>(allocator.smallFeatureSize()), small_data + chunk_bytes);
}

// Compares code and whole message, so a reworded assertion breaks the callers. An exception of
// another type is not caught here and fails the test by itself.
void expectFailure(std::function<void()> make, uint32_t code, const std::string& text) {
  try {
    make();
    ADD_FAILURE() << "no error";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, text);
  }
}

TEST(TemplateStorageTest, ConstructorChecksSizesInOrder) {
  struct Case {
    bool int4;
    uint32_t chunk, large, small;
    uint32_t code;  // 0: accepted
    const char* text;
  };
  // Apart from the first, a refused row passes the checks before the one it names: 5200 is a
  // multiple of 520 and of 13, and 520 codes fill whole bytes, but 13 * 4 = 52 bits do not. The
  // first row would also fail the second check (100 % 128 is not 0), which pins their order. The
  // accepted rows have small size 0, for which the modulo by the small size must be skipped.
  const Case kCases[] = {
      {false, 100, 128, 0, 0xad04253d,
       "Assertion '_chunk_size >= _large_feature_size' failed, error code: 0xad04253d."},
      {false, 1000, 128, 0, 0x6aa1b973,
       "Assertion '_chunk_size % _large_feature_size == 0' failed, error code: 0x6aa1b973."},
      {true, 1000, 125, 0, 0x2c3b4406,
       "Assertion '_large_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0' failed, "
       "error code: 0x2c3b4406."},
      {false, 1024, 128, 48, 0x99583670,
       "Assertion '_chunk_size % _small_feature_size == 0' failed, error code: 0x99583670."},
      {false, 1024, 128, 128, 0x937d6d16,
       "Assertion '_large_feature_size > _small_feature_size' failed, error code: 0x937d6d16."},
      {true, 5200, 520, 13, 0x99f9b3fe,
       "Assertion '_small_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0' failed, "
       "error code: 0x99f9b3fe."},
      {false, 1024, 128, 0, 0, ""},
      {true, 1024, 128, 0, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto make = [&] {
      if (c.int4) {
        Allocator<int4_template_type>(c.chunk, c.large, c.small);
      } else {
        Allocator<float32_template_type>(c.chunk, c.large, c.small);
      }
    };
    if (c.code == 0) {
      EXPECT_NO_THROW(make());
    } else {
      expectFailure(make, c.code, c.text);
    }
  }
  // Runs the real catalogue through the same checks, so a new row with sizes that do not divide is
  // caught here and not at its first use.
  for (const cnnrimpl::MethodRow& row : cnnrimpl::kMethods) {
    SCOPED_TRACE(row.strs_id);
    if (row.element == ElementKind::int4) {
      EXPECT_NO_THROW(Allocator<int4_template_type>(row.chunk_size, row.feature_size,
                                                    row.small_feature_size));
    } else {
      EXPECT_NO_THROW(Allocator<float32_template_type>(row.chunk_size, row.feature_size,
                                                       row.small_feature_size));
    }
  }
}

TEST(TemplateStorageTest, FloatSlotsFillOneChunkThenStartAnother) {
  CountingObserver observer;
  using M = methods::METHOD6v1;
  M::Allocator allocator(M::chunk_size, M::row.feature_size, M::row.small_feature_size);
  M::Template first;
  // The template now holds a reference on the first chunk, which keeps first_chunk valid after the
  // allocator moves on.
  first.assign(allocator.alloc());
  const auto* first_chunk = first.chunk().get();
  EXPECT_EQ(first.index(), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first_chunk->data) % 32, 0u);
  // 31992 slots of 512 bytes make 16379904; the chunk is 32 bytes larger.
  EXPECT_EQ(observer.last_bytes.load(), 16379936u);
  // Starts at 1 because the template already took slot 0; the loop uses up the chunk, so the next
  // alloc has to make another.
  for (uint32_t i = 1; i < 31992; ++i) {
    const auto slot = allocator.alloc();
    ASSERT_EQ(slot.index, i);
    ASSERT_EQ(slot.chunk.get(), first_chunk);
    expectInside(allocator, slot);
  }
  const auto next = allocator.alloc();
  EXPECT_EQ(next.index, 0u);
  EXPECT_NE(next.chunk.get(), first_chunk);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next.chunk->data) % 32, 0u);
  EXPECT_FALSE(next.chunk->small_feature_chunk);
  // The retired chunk lives on for the template; no small chunk was made.
  EXPECT_EQ(observer.live.load(), 2);
  EXPECT_EQ(allocator.chunksMade(), 2u);
  // Assigning an empty slot drops the last reference on the retired chunk, so first_chunk dangles
  // from here on. The second chunk remains, held by the allocator and by next.
  first.assign({});
  EXPECT_EQ(observer.live.load(), 1);
}

// Runs `count` allocations, checking each slot, and reports each new large
// chunk's small_feature_offset and whether it came with a new small chunk.
struct ChunkStart {
  uint32_t slots_before;  // slots handed out of the previous large chunk
  uint32_t offset;
  bool new_small;
};
std::vector<ChunkStart> runInt4(uint32_t small_size, uint32_t count) {
  Allocator<int4_template_type> allocator(cnnrimpl::kInt4Chunk, 512, small_size);
  std::vector<ChunkStart> starts;
  // Null start values make the first slot count as a new large chunk with a new small one,
  // reported with slots_before 0.
  const void* large = nullptr;
  const void* small = nullptr;
  uint32_t in_chunk = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto slot = allocator.alloc();
    expectInside(allocator, slot);
    if (slot.chunk.get() != large) {
      EXPECT_EQ(slot.index, 0u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot.chunk->data) % 32, 0u);
      const void* slot_small = slot.chunk->small_feature_chunk.get();
      // Must run before in_chunk is reset below, as it still holds the number of slots taken from
      // the previous large chunk.
      starts.push_back({in_chunk, slot.chunk->small_feature_offset, slot_small != small});
      large = slot.chunk.get();
      small = slot_small;
      in_chunk = 0;
    } else if (slot.index != in_chunk) {
      // Stops at the first gap; otherwise one wrong index could repeat as a failure for the
      // remaining slots, up to a million of them.
      ADD_FAILURE() << "slot " << slot.index << " after " << in_chunk;
      break;
    }
    ++in_chunk;
  }
  return starts;
}

TEST(TemplateStorageTest, Int4SmallChunksServeConsecutiveLargeChunks) {
  {
    SCOPED_TRACE("512 + 32: sixteen large chunks per small chunk");
    // A chunk has 63984 * 512 elements, which is room for 16 * 63984 small features of 32. The one
    // extra slot forces the seventeenth large chunk and with it the second small one.
    const auto starts = runInt4(32, 16 * 63984 + 1);
    ASSERT_EQ(starts.size(), 17u);
    for (uint32_t k = 0; k < 16; ++k) {
      EXPECT_EQ(starts[k].offset, k * 63984);
      EXPECT_EQ(starts[k].new_small, k == 0);
    }
    EXPECT_EQ(starts[15].offset, 959760u);
    EXPECT_EQ(starts[16].offset, 0u);
    EXPECT_TRUE(starts[16].new_small);
    EXPECT_EQ(starts[16].slots_before, 63984u);
  }
  {
    SCOPED_TRACE("512 + 48: a short eleventh large chunk");
    // A small chunk holds 63984 * 512 / 48 = 682496 features, that is ten full large chunks and
    // 42656 slots more. The eleventh large chunk must be given up there, because its small
    // features may not spill into another small chunk.
    const auto starts = runInt4(48, 10 * 63984 + 42656 + 1);
    ASSERT_EQ(starts.size(), 12u);
    // Begins at 1, since the first entry has no previous chunk and reports 0.
    for (uint32_t k = 1; k < 11; ++k) EXPECT_EQ(starts[k].slots_before, 63984u);
    EXPECT_EQ(starts[10].offset, 10u * 63984);
    EXPECT_EQ(starts[11].slots_before, 42656u);  // 21,328 slots stay unused
    EXPECT_EQ(starts[11].offset, 0u);
    EXPECT_TRUE(starts[11].new_small);
  }
}

// 1024 floats per chunk: eight large slots, four large chunks per small one.
using SmallAllocator = Allocator<float32_template_type>;
constexpr uint32_t kSmallChunk = 1024;

TEST(TemplateStorageTest, ChunksLiveWhileAnythingRefersToThem) {
  CountingObserver observer;
  using Template = methods::METHOD6v5::Template;  // float with a small feature
  std::vector<Template> templates;
  {
    SmallAllocator allocator(kSmallChunk, 128, 32);
    templates.resize(8 * 4 * 2 + 1);  // two small chunks filled, one more slot
    for (Template& t : templates) t.assign(allocator.alloc());
    // 64 slots fill eight large and two small chunks; the 65th opens the ninth large and the third
    // small one.
    EXPECT_EQ(observer.live.load(), 9 + 3);
    EXPECT_EQ(allocator.chunksMade(), 12u);

    // Destroying every template frees every retired chunk, small ones too.
    std::vector<Template> keep(1, templates.back());
    // The template in keep sits on the newest chunk, which the allocator holds too, so it adds
    // nothing to the count below.
    templates.clear();
    EXPECT_EQ(observer.live.load(), 2) << "the current large and small chunk";

    // A copy holds the slot until both are gone.
    Template copy(keep[0]);
    keep.clear();
    EXPECT_EQ(observer.live.load(), 2);
    templates.push_back(copy);
    templates.resize(2);
    // The 65th slot was index 0 of the current chunk, so this one is index 1 of the same chunk and
    // makes nothing new.
    templates[1].assign(allocator.alloc());
    EXPECT_EQ(templates[1].index(), 1u);
  }
  // The allocator is gone; the templates still hold their chunk and its
  // small chunk.
  EXPECT_EQ(observer.live.load(), 2);
  // Both templates share one large chunk, so dropping one frees nothing. When the last goes, the
  // large chunk goes and releases the small chunk through its own handle.
  templates.pop_back();
  EXPECT_EQ(observer.live.load(), 2);
  templates.clear();
  EXPECT_EQ(observer.live.load(), 0);
}

// Slots are handed out by counting forward and are not taken back: the dropped slot 1 stays unused
// and the next alloc gives 2. Its space returns with the whole chunk.
TEST(TemplateStorageTest, AFailedTakerLeavesItsSlotUnused) {
  SmallAllocator allocator(kSmallChunk, 128, 0);
  const auto first = allocator.alloc();
  { const auto dropped = allocator.alloc(); }
  const auto third = allocator.alloc();
  EXPECT_EQ(third.index, 2u);
  EXPECT_EQ(third.chunk, first.chunk);
}

TEST(TemplateStorageTest, HandleAssignmentReleasesThenTakes) {
  CountingObserver observer;
  SmallAllocator allocator(kSmallChunk, 1024, 0);  // one slot per chunk
  // Keeps the handle alone; the temporary slot is gone after the statement, so the live counts
  // below depend on a, b, c and the allocator.
  auto a = allocator.alloc().chunk;
  auto b = allocator.alloc().chunk;
  auto c = allocator.alloc().chunk;  // the allocator holds c's chunk
  EXPECT_EQ(observer.live.load(), 3);
  const auto& same = a;
  // Both sides are one object; releasing before taking would free the chunk here, as a holds its
  // sole reference.
  a = same;
  EXPECT_EQ(observer.live.load(), 3) << "same object: no change";
  a = b;
  EXPECT_EQ(observer.live.load(), 2) << "a's chunk released";
  b.reset();
  EXPECT_EQ(observer.live.load(), 2) << "a took a reference on b's chunk";
  // An empty handle takes the place of the last reference on the second chunk. What stays is the
  // third, held by c and by the allocator.
  a = SmallAllocator::Slot().chunk;
  EXPECT_EQ(observer.live.load(), 1);
}

TEST(TemplateStorageTest, AFailedChunkAllocationChangesNothing) {
  CountingObserver observer;
  SmallAllocator allocator(kSmallChunk, 128, 32);
  std::vector<SmallAllocator::Slot> slots;
  // Eight slots fill the first large chunk but a quarter of the small one, so the next alloc needs
  // a large chunk and no small one.
  for (int i = 0; i < 8; ++i) slots.push_back(allocator.alloc());
  const auto* small = slots[0].chunk->small_feature_chunk.get();

  struct Case {
    int fail_in;
    const char* why;
  };
  {
    SCOPED_TRACE("a new large chunk in the same small chunk fails");
    observer.fail_in = 1;
    EXPECT_THROW(allocator.alloc(), std::bad_alloc);
    EXPECT_EQ(allocator.chunksMade(), 2u);
    // The throw used up fail_in, so the retry succeeds. Offset 8 shows that the failed attempt did
    // not consume any small slots.
    const auto slot = allocator.alloc();
    EXPECT_EQ(slot.index, 0u);
    EXPECT_EQ(slot.chunk->small_feature_chunk.get(), small);
    EXPECT_EQ(slot.chunk->small_feature_offset, 8u);
    slots.push_back(slot);
  }
  // 8 + 1 + 23 = 32 slots, all that the small chunk holds at 1024 / 32. Four large chunks and one
  // small give the 5 expected below.
  for (int i = 0; i < 8 * 3 - 1; ++i) slots.push_back(allocator.alloc());
  // The small chunk is full: the next slot needs a small and a large chunk.
  const Case kCases[] = {{1, "the new small chunk fails"}, {2, "the new large chunk fails"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const int live = observer.live.load();
    observer.fail_in = c.fail_in;
    EXPECT_THROW(allocator.alloc(), std::bad_alloc);
    // In the second case the small chunk is made before the large one fails, so it has to be freed
    // again, and chunksMade must not count it.
    EXPECT_EQ(observer.live.load(), live);
    EXPECT_EQ(allocator.chunksMade(), 5u);
  }
  const auto slot = allocator.alloc();
  EXPECT_EQ(slot.index, 0u);
  // The comparison means something because slots still keeps the old small chunk alive, so its
  // address cannot have been reused.
  EXPECT_NE(slot.chunk->small_feature_chunk.get(), small);
  EXPECT_EQ(slot.chunk->small_feature_offset, 0u);
  expectInside(allocator, slot);
}

TEST(TemplateStorageTest, ThreadsTakeEverySlotOnce) {
  CountingObserver observer;
  using M = methods::METHOD9v1000;
  constexpr int kTakers = 4;
  constexpr int kPerTaker = 50000;
  std::vector<std::vector<M::Template>> taken(kTakers);
  {
    M::Allocator allocator(M::chunk_size, M::row.feature_size, M::row.small_feature_size);
    std::vector<M::Template> early(1000);
    // These templates are taken before any thread starts, so the copying threads below only read
    // the vector.
    for (M::Template& t : early) t.assign(allocator.alloc());

    std::atomic<int> running{kTakers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTakers; ++t) {
      // t is captured by value because the loop changes it while threads run. A thread resizes and
      // fills its own inner list; the outer vector keeps its size, so no lock is needed.
      threads.emplace_back([&, t] {
        taken[t].resize(kPerTaker);
        for (M::Template& tmpl : taken[t]) tmpl.assign(allocator.alloc());
        --running;
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        // Copies and drops references on the chunk while the takers fill it, so the reference
        // counts are raced too. The do loop guarantees one round even if the takers have already
        // finished.
        do {
          std::vector<M::Template> copies(early.begin(), early.end());
        } while (running.load() > 0);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // 1000 + 4 * 50000 = 201000 slots, at 63984 per large chunk, need four; one small chunk could
    // serve sixteen.
    EXPECT_EQ(allocator.chunksMade(), 5u) << "four large chunks and one small";
  }
  std::set<std::pair<const void*, uint32_t>> seen;
  for (const auto& list : taken) {
    // The set swallows duplicates, so a slot given to two takers makes the final size fall short
    // of 200000.
    for (const M::Template& t : list) seen.emplace(t.chunk().get(), t.index());
  }
  EXPECT_EQ(seen.size(), std::size_t{kTakers} * kPerTaker);
  EXPECT_EQ(observer.live.load(), 5);
  taken.clear();
  EXPECT_EQ(observer.live.load(), 0);
}

TEST(TemplateStorageTest, TemplatesShareChunksInsteadOfAllocating) {
  CountingObserver observer;
  using M = methods::METHOD9v1000;
  M::Allocator allocator(M::chunk_size, M::row.feature_size, M::row.small_feature_size);
  std::vector<M::Template> templates(100000);
  for (M::Template& t : templates) t.assign(allocator.alloc());
  // 100000 slots go past one large chunk of 63984 into a second, and both share one small chunk.
  EXPECT_EQ(allocator.chunksMade(), 3u);
  EXPECT_EQ(observer.live.load(), 3);
  EXPECT_EQ(observer.last_bytes.load(), 16379936u);
  // A vtable pointer, the chunk handle, the slot and the type tag.
  EXPECT_LE(sizeof(M::Template), 24u);
  EXPECT_EQ(templates[0].end_label_storage, 0xd83a469fu);
}

// The template reads its features where the taker wrote them.
TEST(TemplateStorageTest, TemplateSavesItsSlotBetweenItsLabels) {
  using M = methods::METHOD9v1000;
  M::Allocator allocator(M::chunk_size, M::row.feature_size, M::row.small_feature_size);
  // Slot 0 is thrown away so that the template sits on slot 1; a save that ignored the index would
  // write the wrong bytes.
  allocator.alloc();
  auto slot = allocator.alloc();
  // 512 codes of 4 bits are 256 bytes and 32 codes are 16. The two features get different
  // patterns, so swapped or shifted output shows.
  for (int i = 0; i < 256; ++i) allocator.largeFeature(*slot.chunk, slot.index)[i] = char(i);
  for (int i = 0; i < 16; ++i) allocator.smallFeature(*slot.chunk, slot.index)[i] = char(0xa0 + i);
  M::Template tmpl;
  tmpl.assign(std::move(slot));
  std::ostringstream out;
  deze::stl_wraps::WrapOStreamImpl stream(out);
  apiException* error = nullptr;
  tmpl.save(stream, &error);
  ASSERT_EQ(error, nullptr);
  std::string expected = "\x13\x0a\xaf\xb1";  // BEGIN_LABEL
  for (int i = 0; i < 256; ++i) expected += char(i);
  for (int i = 0; i < 16; ++i) expected += char(0xa0 + i);
  // The label value 0xd83a469f written low byte first.
  expected += "\x9f\x46\x3a\xd8";  // END_LABEL
  EXPECT_EQ(out.str(), expected);

  std::ostringstream name;
  deze::stl_wraps::WrapOStreamImpl name_stream(name);
  tmpl.getMethodName(name_stream, &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(name.str(), "Method_9.1000");

  using Float = methods::METHOD6v1;
  Float::Allocator float_allocator(Float::chunk_size, 128, 0);
  // A method without small feature has no small chunk, so asking for the place must fail instead
  // of computing an address from null. The temporary slot keeps its chunk alive until the call
  // ends.
  expectFailure([&] { float_allocator.smallFeature(*float_allocator.alloc().chunk, 0); },
                0xabec7f4b,
                "Assertion 'chunk.small_feature_chunk' failed, error code: 0xabec7f4b.");
}

TEST(TemplateStorageTest, FourBitConversionRoundsHalfUpAndClamps) {
  struct Case {
    float value;
    int code;
    const char* why;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Values are multiplied by 100, then 0.5 is added, and the result is truncated and limited to
  // -7..7. So 0.031 gives 3.1 + 0.5 = 3.6 and code 3, while -0.016 gives -1.6 + 0.5 = -1.1 and
  // code -1.
  const Case kCases[] = {
      {0.031f, 3, "3.1 rounds down"},
      {0.0449f, 4, "4.49 rounds down, in one rounding"},
      {-0.012f, 0, "-1.2: truncated toward zero after + 0.5"},
      {-0.016f, -1, "-1.6"},
      {0.2f, 7, "clamped"},
      {-0.2f, -7, "clamped, never -8"},
      {-0.015f, 0, "the float -0.015 lies just above it: -1.5 + 0.5 stays above -1"},
      {-0.025f, -2, "-2.5 + 0.5 truncated"},
      {std::nanf(""), 0, "not a number"},
      {inf, 7, "infinity"},
      {-inf, -7, "minus infinity"},
      {1e30f, 7, "beyond the integer range, clamped in float"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const float pair[2] = {c.value, 0};
    // Filled beforehand so that a nibble left unwritten, or merged into the old contents, is
    // noticed.
    unsigned char byte = 0xaa;
    int4_template_type::convert_from_floats(pair, &byte, 2, 100);
    EXPECT_EQ(vud::utils::int4_codes::lowNibble(byte), c.code);
    EXPECT_EQ(byte >> 4, 0);
  }
  const float pair[2] = {0.031f, -0.016f};
  unsigned char bytes[2] = {0xaa, 0xaa};
  int4_template_type::convert_from_floats(pair, bytes, 2, 100);
  // The first value goes to the low nibble as 3, the second to the high one as -1, which is 0xf in
  // four bits.
  EXPECT_EQ(bytes[0], 0xf3);
  EXPECT_EQ(bytes[1], 0xaa) << "count / 2 bytes written";
  const unsigned char canary[2] = {0x5a, 0xa5};
  std::memcpy(bytes, canary, 2);
  int4_template_type::convert_from_floats(pair, bytes, 0, 100);
  EXPECT_EQ(std::memcmp(bytes, canary, 2), 0) << "count 0 writes nothing";
  expectFailure([&] { int4_template_type::convert_from_floats(pair, bytes, 3, 100); }, 0xa0d220da,
                "Assertion 'count % 2 == 0' failed, error code: 0xa0d220da.");
  EXPECT_EQ(std::memcmp(bytes, canary, 2), 0) << "an odd count writes nothing";
}

// Serves the first `supply` bytes of its text and then nothing, leaving the
// rest of a read untouched, as a caller's read function may; logs the size
// of every read.
class MeteredStream : public deze::stl_wraps::WrapIStream {
 public:
  // supply must not exceed the length of bytes, because read limits its copy by supply alone.
  MeteredStream(std::string bytes, std::size_t supply) : bytes_(std::move(bytes)), left_(supply) {}
  void read(char* data, size_t size) override {
    reads.push_back(size);
    // A short read gives no sign to the caller: the rest of data keeps what it held, which is why
    // the loader has to take care of it.
    const std::size_t given = std::min(size, left_);
    std::memcpy(data, bytes_.data() + at_, given);
    at_ += given;
    left_ -= given;
  }
  std::vector<std::size_t> reads;

 private:
  std::string bytes_;
  std::size_t left_;
  std::size_t at_ = 0;
};

TEST(TemplateStorageTest, FourBitReaderTakesItsBytesInOneReadAsTheyStand) {
  vud::utils::binaryio::BinarySerializer serializer;
  for (const unsigned long count : {512ul, 32ul}) {
    SCOPED_TRACE(count);
    MeteredStream stream(std::string(count / 2, '\x5a'), count / 2);
    // One byte more than the codes need, as a guard against writing past the end.
    std::vector<unsigned char> codes(count / 2 + 1, 0xee);
    int4_template_type::load(stream, codes.data(), count, serializer);
    // The braces build a list with one element, so this demands exactly one read of the full size.
    EXPECT_EQ(stream.reads, std::vector<std::size_t>{count / 2});
    EXPECT_EQ(codes[count / 2 - 1], 0x5a);
    EXPECT_EQ(codes[count / 2], 0xee) << "nothing past count / 2 bytes";
  }

  MeteredStream stream("\x21\xf0\x97", 3);
  unsigned char codes[3] = {};
  int4_template_type::load(stream, codes, 6, serializer);
  std::vector<int> decoded;
  for (unsigned char byte : codes) {
    decoded.push_back(vud::utils::int4_codes::lowNibble(byte));
    decoded.push_back(vud::utils::int4_codes::highNibble(byte));
  }
  // The low nibble comes first: 0x21 gives 1, 2, and 0x97 gives 7 and then 9, which is -7 as a
  // signed 4-bit number.
  EXPECT_EQ(decoded, (std::vector<int>{1, 2, 0, -1, 7, -7}));
}

TEST(TemplateStorageTest, AShortFourBitReadLeavesZerosNotEarlierCodes) {
  vud::utils::binaryio::BinarySerializer serializer;
  MeteredStream stream(std::string(256, '\x11'), 100);
  // The old contents stand for codes of an earlier template; the 156 bytes that never arrive must
  // come out as zeros and not as these.
  std::vector<unsigned char> codes(256, 0xaa);
  int4_template_type::load(stream, codes.data(), 512, serializer);
  EXPECT_EQ(std::count(codes.begin(), codes.begin() + 100, 0x11), 100);
  EXPECT_EQ(std::count(codes.begin() + 100, codes.end(), 0), 156);

  // A record cut inside its large feature ends in a zero end label: it is
  // refused, and the next record takes the next slot.
  using M = methods::METHOD9v1000;
  M::Allocator allocator(M::chunk_size, M::row.feature_size, M::row.small_feature_size);
  const std::string record =
      std::string("\x13\x0a\xaf\xb1") + std::string(256 + 16, '\x11') + "\x9f\x46\x3a\xd8";
  // Enough for the begin label and 100 of the 256 large feature bytes; the small feature and the
  // end label get nothing.
  MeteredStream cut(record, 4 + 100);
  expectFailure([&] { delete M::Template::load(serializer, cut, allocator, false); }, 0x3e16469b,
                "Assertion 'hash == END_LABEL || hash == END_LABEL + (int)use_compatibility' "
                "failed (load template error: wrong end label ), error code: 0x3e16469b.");
  MeteredStream whole(record, record.size());
  const std::unique_ptr<M::Template> loaded(M::Template::load(serializer, whole, allocator, false));
  // The refused record had already taken slot 0, which stays unused, so the whole record lands on
  // slot 1.
  EXPECT_EQ(loaded->index(), 1u);
  // Byte 255 is the last of the large feature and lies beyond the earlier cut, so it shows that
  // the full feature arrived.
  EXPECT_EQ(loaded->largeFeature()[255], 0x11);
}

}  // namespace
}  // namespace deze::facerec::buf_templ_impl
