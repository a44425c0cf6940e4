#include "recognizer/buffered_templates_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_object.h"
#include "api/version.h"
#include "deze/dll_handle.h"
#include "deze/stl_wraps.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/search_kernels.h"
#include "recognizer/template_storage.h"
#include "search_kernel_reference.h"
#include "service_entries_test.h"
#include "templates_index_test_access.h"
#include "vud/modules/recognition/template_search.h"

namespace deze::facerec::templates_index_test {

namespace methods = cnnrimpl::method_catalogue;
using engine_testing::takeError;

using cnnrimpl::IndexOf;

const std::string kAtError = "Assertion 'index < size()' failed, error code: 0xa5a7e1d6.";
const std::string kAtWrap =
    std::string(" wrap code: 0xa58ccf7a. sdk version: ") + kSdkErrorVersion + ".";

// Counts live chunks of every allocator.
class ChunkCounter : public buf_templ_impl::ChunkObserver {
 public:
  ChunkCounter() { buf_templ_impl::setChunkObserver(this); }
  ~ChunkCounter() override { buf_templ_impl::setChunkObserver(nullptr); }
  void onMake(std::size_t) override { ++live; }
  void onFree() override { --live; }
  std::atomic<int> live{0};
};

// `count` templates of method M with random feature bytes, in the
// allocator's slots.
template <typename M>
std::vector<std::unique_ptr<typename M::Template>> randomTemplates(typename M::Allocator& allocator,
                                                                   int count, uint32_t seed) {
  using Template = typename M::Template;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto fill = [&](unsigned char* bytes, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<unsigned char>(byte(rng));
  };
  std::vector<std::unique_ptr<Template>> made;
  for (int i = 0; i < count; ++i) {
    auto slot = allocator.alloc();
    fill(allocator.largeFeature(*slot.chunk, slot.index), Template::LARGE_BYTES);
    if constexpr (Template::SMALL_BYTES > 0) {
      fill(allocator.smallFeature(*slot.chunk, slot.index), Template::SMALL_BYTES);
    }
    made.emplace_back(new Template());
    made.back()->assign(std::move(slot));
  }
  return made;
}

template <typename M>
typename M::Allocator makeAllocator() {
  return {M::chunk_size, M::Template::FEATURE_SIZE, M::Template::SMALL_FEATURE_SIZE};
}

std::string saved(const Template& templ) {
  std::ostringstream out;
  stl_wraps::WrapOStreamImpl stream(out);
  apiException* e = nullptr;
  templ.save(stream, &e);
  EXPECT_EQ(e, nullptr);
  return out.str();
}

template <typename M, typename Templates>
std::unique_ptr<IndexOf<M>> indexOver(const Templates& templates, int threads = 2) {
  std::vector<const TemplateImpl*> list;
  for (const auto& templ : templates) list.push_back(templ.get());
  return std::unique_ptr<IndexOf<M>>(
      TemplatesIndexTestAccess::makeIndex<IndexOf<M>>(threads, list.size(), list.data()));
}

template <typename M>
void checkMemberAccess() {
  ChunkCounter counter;
  auto allocator = std::make_unique<typename M::Allocator>(M::chunk_size, M::Template::FEATURE_SIZE,
                                                           M::Template::SMALL_FEATURE_SIZE);
  auto templates = randomTemplates<M>(*allocator, 5, 11);
  std::vector<std::string> records;
  for (const auto& templ : templates) records.push_back(saved(*templ));
  const auto* chunk = templates.front()->chunk().get();

  auto index = indexOver<M>(templates);
  templates.clear();
  allocator.reset();
  EXPECT_EQ(chunk->use_count(), 5) << "one reference per member, none kept by the caller";

  apiException* e = nullptr;
  EXPECT_EQ(index->size(&e), 5);
  EXPECT_EQ(e, nullptr);
  const bool has_small = M::Template::SMALL_FEATURE_SIZE > 0;
  EXPECT_EQ(TemplatesIndexTestAccess::smallFeatures(*index).size(), has_small ? 5u : 0u);

  std::unique_ptr<Template> last(index->at(4, &e));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(saved(*last), records[4]);
  EXPECT_EQ(M::Template::cast(*last).end_label_storage, M::Template::END_LABEL);
  EXPECT_EQ(chunk->use_count(), 6);

  // Past the end, directly and through the C entry with -1: the same check,
  // nothing made, no reference taken.
  EXPECT_EQ(index->at(5, &e), nullptr);
  EXPECT_EQ(takeError(static_cast<apiObject*>(e)), std::make_pair(0xa5a7e1d6u, kAtError + kAtWrap));
  auto table = light_shared_ptr<deze::import::DllHandle>::make();
  deze::import::fillEntryTable(*table);
  void* c_error = &c_error;
  EXPECT_EQ(table->TemplatesIndex_at(static_cast<apiObject*>(index.get()), -1, &c_error), nullptr);
  EXPECT_EQ(takeError(c_error), std::make_pair(0xa5a7e1d6u, kAtError + kAtWrap));
  EXPECT_EQ(chunk->use_count(), 6);

  // The taken template outlives the index; the chunk goes with the last.
  index.reset();
  EXPECT_EQ(chunk->use_count(), 1);
  EXPECT_EQ(saved(*last), records[4]);
  EXPECT_EQ(counter.live.load(), has_small ? 2 : 1) << "the chunk (and its small chunk) stay";
  last.reset();
  EXPECT_EQ(counter.live.load(), 0);
}

TEST(TemplatesIndexAccess, MembersAreCountedAndTakenBackWithSmallFeatures) {
  checkMemberAccess<methods::METHOD9v1000>();
}

TEST(TemplatesIndexAccess, MembersAreCountedAndTakenBackWithoutSmallFeatures) {
  checkMemberAccess<methods::METHOD6v1>();
}

TEST(TemplatesIndexAccess, OneReferencePerMemberOfOneChunk) {
  using M = methods::METHOD9v1000;
  ChunkCounter counter;
  auto allocator = makeAllocator<M>();
  auto templates = randomTemplates<M>(allocator, 1000, 3);
  const auto* chunk = templates.front()->chunk().get();
  ASSERT_EQ(templates.back()->chunk().get(), chunk) << "all in one chunk";
  const int32_t alone = chunk->use_count() - 1000;  // the allocator's

  auto index = indexOver<M>(templates);
  templates.clear();
  EXPECT_EQ(chunk->use_count(), alone + 1000);
  // Two takes of one position: two objects over one slot.
  apiException* e = nullptr;
  std::unique_ptr<Template> a(index->at(17, &e)), b(index->at(17, &e));
  EXPECT_NE(a, b);
  EXPECT_EQ(saved(*a), saved(*b));
  EXPECT_EQ(chunk->use_count(), alone + 1002);
  a.reset();
  b.reset();
  index.reset();
  EXPECT_EQ(chunk->use_count(), alone);
  EXPECT_EQ(counter.live.load(), 2) << "the allocator still holds its chunks";
}

// Eight readers take members and count them while one thread runs a kernel
// over the index's features on its own worker; meant for the tsan preset.
TEST(TemplatesIndexThreads, ReadersBesideAKernelRun) {
  using M = methods::METHOD9v1000;
  using E = M::Template::element_type;
  constexpr int kSize = M::Template::FEATURE_SIZE;
  constexpr int kReaders = 8;
  constexpr uint64_t kMembers = 600;
  auto allocator = makeAllocator<M>();
  auto templates = randomTemplates<M>(allocator, static_cast<int>(kMembers), 23);
  std::vector<std::string> records;
  for (const auto& templ : templates) records.push_back(saved(*templ));
  const auto* chunk = templates.front()->chunk().get();
  auto index = indexOver<M>(templates, 4);
  templates.clear();
  const int32_t held = chunk->use_count();

  const auto& features = TemplatesIndexTestAccess::features(*index);
  const std::vector<const uint8_t*> queries(features.begin(), features.begin() + 3);
  std::vector<std::pair<float, unsigned int>> pairs(queries.size() * kMembers);

  // Everyone waits for the last to arrive, so that the calls overlap.
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = kReaders + 1;
  const auto startTogether = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (--waiting == 0) arrived.notify_all();
    arrived.wait(lock, [&] { return waiting == 0; });
  };
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      startTogether();
      for (uint64_t i = static_cast<uint64_t>(r); i < kMembers; i += 3) {
        apiException* e = nullptr;
        if (index->size(&e) != static_cast<int64_t>(kMembers)) faults[r] = "size";
        std::unique_ptr<Template> taken(index->at(static_cast<int64_t>(i), &e));
        if (!taken || e != nullptr || saved(*taken) != records[i])
          faults[r] = "at " + std::to_string(i);
      }
    });
  }
  std::thread searcher([&] {
    startTogether();
    vud::modules::template_search::Ranges ranges;
    vud::modules::template_search::split_ranges(kMembers, 4, ranges);
    std::vector<std::function<void()>> jobs;
    for (const auto& [begin, end] : ranges) {
      jobs.emplace_back([&, begin = begin, end = end] {
        cnnrimpl::search_first_stage<E, kSize>(kMembers, queries.size(), queries.data(),
                                               features.data(), pairs.data(), begin, end);
      });
    }
    TemplatesIndexTestAccess::worker(*index).work(jobs);
  });
  for (auto& reader : readers) reader.join();
  searcher.join();

  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(faults[r], "") << "reader " << r;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (uint64_t i = 0; i < kMembers; ++i) {
      const auto& pair = pairs[q * kMembers + i];
      ASSERT_EQ(pair.second, i);
      ASSERT_EQ(pair.first, (search_reference::distance<E, kSize>(queries[q], features[i])));
    }
    EXPECT_EQ(pairs[q * kMembers + q].first, 0.0f) << "a member against itself";
  }
  EXPECT_EQ(chunk->use_count(), held) << "every taken reference given back";
  index.reset();
  EXPECT_EQ(chunk->use_count(), held - static_cast<int32_t>(kMembers));
}

}  // namespace deze::facerec::templates_index_test
