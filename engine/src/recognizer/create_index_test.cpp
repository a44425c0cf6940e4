// Index construction of the recognition methods: the catalogue's constants
// as the index types carry them, the refusals in their order with nothing
// left behind, and what a built index holds.
#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/template.h"
#include "deze/stl_wraps.h"
#include "recognizer/buffered_templates_index.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/method_catalogue.h"
#include "search_gallery.h"
#include "templates_index_test_access.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::create_index_test {
namespace {

namespace methods = cnnrimpl::method_catalogue;
using namespace search_gallery;
using vud::utils::rassert::Error;

using cnnrimpl::IndexOf;

// What an index type of the catalogue carries.
struct Constants {
  std::string name;
  bool int4;
  int feature_size;
  int small_feature_size;
  uint32_t end_label;
  uint32_t divisor;
  uint32_t per_k;
};

bool operator==(const Constants& a, const Constants& b) {
  return a.name == b.name && a.int4 == b.int4 && a.feature_size == b.feature_size &&
         a.small_feature_size == b.small_feature_size && a.end_label == b.end_label &&
         a.divisor == b.divisor && a.per_k == b.per_k;
}

std::ostream& operator<<(std::ostream& out, const Constants& c) {
  return out << c.name << (c.int4 ? " int4 " : " float32 ") << c.feature_size << "/"
             << c.small_feature_size << " 0x" << std::hex << c.end_label << std::dec << " "
             << c.divisor << "/" << c.per_k;
}

std::vector<Constants> indexTypes() {
  std::vector<Constants> types;
#define VUD_INDEX_CONSTANTS(tag, ...)                                                         \
  {                                                                                           \
    using Index = IndexOf<methods::tag>;                                                      \
    using T = Index::template_type;                                                           \
    types.push_back({T::NAME, T::element_type::bitsize == 4, T::FEATURE_SIZE,                 \
                     T::SMALL_FEATURE_SIZE, T::END_LABEL, Index::CANDIDATES_DIVISOR,          \
                     Index::CANDIDATES_PER_K});                                               \
  }
  VUD_RECOGNITION_METHODS(VUD_INDEX_CONSTANTS)
#undef VUD_INDEX_CONSTANTS
  return types;
}

TEST(IndexCatalogue, TheTwentyEightTabledMethodsCarryTheirConstants) {
  const Constants table[] = {
      {"Method_6", false, 128, 0, 0x7A654908, 0, 0},
      {"Method_6.2", false, 128, 0, 0xA05740CD, 0, 0},
      {"Method_6.3", false, 128, 0, 0x71A6A82E, 0, 0},
      {"Method_6.4", false, 128, 0, 0xDB98AD47, 0, 0},
      {"Method_6.5", false, 1024, 32, 0xF9F94B05, 200, 1000},
      {"Method_6.6", true, 1024, 32, 0xB05544B8, 200, 1000},
      {"Method_6.7", true, 1024, 32, 0x5DDF4F96, 200, 1000},
      {"Method_7", false, 128, 0, 0xFD894573, 0, 0},
      {"Method_7.2", false, 128, 0, 0x07034F07, 0, 0},
      {"Method_7.3", false, 1024, 32, 0x0F8B637B, 200, 1000},
      {"Method_7.6", true, 1024, 32, 0xD2574E79, 200, 1000},
      {"Method_7.7", true, 1024, 32, 0xBE2738DA, 200, 1000},
      {"Method_8.6", true, 1024, 32, 0xA76F4FBE, 200, 1000},
      {"Method_8.7", true, 1024, 32, 0xF268DEED, 200, 1000},
      {"Method_9.30", true, 512, 32, 0x39EE4E4B, 200, 1000},
      {"Method_9.300", true, 512, 32, 0x8C52D179, 200, 1000},
      {"Method_9.1000", true, 512, 32, 0xD83A469F, 200, 1000},
      {"Method_9.30mask", true, 512, 32, 0x062B5750, 200, 1000},
      {"Method_9.300mask", true, 512, 32, 0xD29B1731, 200, 1000},
      {"Method_9.1000mask", true, 512, 32, 0x537F2F05, 200, 1000},
      {"Method_10.30", true, 512, 32, 0x062B574F, 200, 1000},
      {"Method_10.100", true, 512, 32, 0xD29B1730, 200, 1000},
      {"Method_10.1000", true, 512, 32, 0x537F2F04, 200, 1000},
      {"Method_11.1000", true, 512, 64, 0xF8A419D3, 200, 1000},
      {"Method_12.30", true, 512, 32, 0xDCDC2D95, 200, 1000},
      {"Method_12.50", true, 512, 48, 0x0419295A, 200, 1000},
      {"Method_12.100", true, 512, 32, 0x2F1ABA12, 200, 1000},
      {"Method_12.1000", true, 512, 64, 0x93C9D41B, 200, 1000},
  };
  const std::vector<Constants> types = indexTypes();
  EXPECT_EQ(types.size(), 31u) << "the 28 rows and Method_11.30, _11.100, _12.300";
  for (const Constants& row : table) {
    const auto found = std::find_if(types.begin(), types.end(),
                                    [&](const Constants& t) { return t.name == row.name; });
    ASSERT_NE(found, types.end()) << row.name;
    EXPECT_EQ(*found, row);
  }
}

// Construction through a method's recogniser, one call of the table.
struct Failure {
  const char* why;
  int threads;
  uint64_t count;
  const TemplateImpl* const* list;
  uint32_t code;
  std::string text;
};

TEST(CreateIndex, RefusalsComeInOrderAndLeaveNothingBehind) {
  using Nine = methods::METHOD9v1000::Template;
  vud::testing::TempDir dir;
  const auto nine = matchingRecognizer(dir, "method9v1000");
  const auto three_hundred = matchingRecognizer(dir, "method9v300");
  std::mt19937 rng(7);
  Gallery<Nine> gallery;
  for (int i = 0; i < 3; ++i) gallery.add(*nine, randomFeatures<Nine>(rng));
  const TemplatePtr foreign = load(
      *three_hundred,
      record<methods::METHOD9v300::Template>(randomFeatures<methods::METHOD9v300::Template>(rng)));
  ASSERT_NE(foreign, nullptr);
  // A template whose chunk has no small chunk.
  Nine orphan;
  orphan.assign(Nine::Allocator::Slot{0, light_shared_ptr<Nine::Chunk>::make(512u)});

  const auto list = gallery.pointers();
  const TemplateImpl* with_null[] = {list[0], nullptr, list[2]};
  const TemplateImpl* with_foreign[] = {list[0], list[1], foreign.get()};
  const TemplateImpl* with_orphan[] = {list[0], &orphan, list[2]};
  const std::string kEmpty =
      "Assertion 'index_size > 0' failed (Can't create an empty TemplateIndex, override a "
      "non-empty array ), error code: 0x3667b059.";
  const Failure cases[] = {
      {"no thread, before the empty list", 0, 0, nullptr, 0xb1a6559e,
       "Assertion 'search_threads_count > 0' failed, error code: 0xb1a6559e."},
      {"an empty list without array", 2, 0, nullptr, 0x3667b059, kEmpty},
      {"an empty list with array", 2, 0, list.data(), 0x3667b059, kEmpty},
      {"2^31: negative in its low 32 bits", 2, uint64_t{1} << 31, list.data(), 0x3667b059,
       kEmpty},
      {"2^32 + 1", 2, (uint64_t{1} << 32) + 1, list.data(), 0x8856e149,
       "Assertion 'templates_count < (size_t(1) << 31)' failed, error code: 0x8856e149."},
      {"no array for 3", 2, 3, nullptr, 0x2a80221b,
       "Assertion 'templates' failed, error code: 0x2a80221b."},
      {"a null entry at 1", 2, 3, with_null, 0xa3851f3e,
       "Assertion 'templates[i]' failed, error code: 0xa3851f3e."},
      {"Method_9.300 last", 2, 3, with_foreign, 0x2b086de7,
       "Assertion 'result->end_label_storage == END_LABEL' failed (cast error: got wrong "
       "template ), error code: 0x2b086de7."},
      {"a chunk without small chunk", 2, 3, with_orphan, 0xabec7f4b,
       "Assertion 'chunk.small_feature_chunk' failed, error code: 0xabec7f4b."},
  };
  const auto counts = [&] {
    std::vector<int32_t> c;
    for (const TemplateImpl* t : list) c.push_back(Nine::cast(*t).chunk().get()->use_count());
    c.push_back(orphan.chunk().get()->use_count());
    return c;
  };
  const std::vector<int32_t> before = counts();
  const int threads = threadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TemplatesIndexImpl* made = nullptr;
    try {
      made = nine->createIndex(false, c.threads, c.count, c.list);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    delete made;
    EXPECT_EQ(counts(), before) << "no chunk reference left behind";
    EXPECT_EQ(threadCountSettledAt(threads), threads) << "the pool's threads joined";
  }
}

// The first k results of `query` over `index`.
std::vector<int64_t> nearest(const Recognizer& recognizer, const TemplatesIndexImpl& index,
                             const TemplateImpl* query, int64_t k) {
  std::vector<int64_t> ids(k, -9);
  std::vector<float> distances(k), far(k), frr(k), score(k);
  recognizer.search(true, 1, &query, index, k,
                    {ids.data(), distances.data(), far.data(), frr.data(), score.data()});
  return ids;
}

std::string saved(const TemplatesIndex& index, uint64_t i) {
  apiException* e = nullptr;
  std::unique_ptr<Template> taken(index.at(static_cast<int64_t>(i), &e));
  EXPECT_EQ(e, nullptr);
  std::ostringstream out;
  stl_wraps::WrapOStreamImpl stream(out);
  taken->save(stream, &e);
  return out.str();
}

TEST(CreateIndex, ABuiltIndexHoldsItsTemplatesWithoutThem) {
  using Nine = methods::METHOD9v1000::Template;
  vud::testing::TempDir dir;
  const auto nine = matchingRecognizer(dir, "method9v1000");
  const auto other_nine = matchingRecognizer(dir, "method9v1000");
  Gallery<Nine> gallery = randomGallery<Nine>(*nine, 6, 31);
  std::mt19937 rng(5);
  gallery.add(*other_nine, randomFeatures<Nine>(rng));
  std::vector<const TemplateImpl*> list = gallery.pointers();
  list.push_back(list[2]);  // the same template twice: positions 2 and 7

  const int threads = threadCount();
  std::unique_ptr<TemplatesIndexImpl> made(nine->createIndex(true, 4, list.size(), list.data()));
  EXPECT_EQ(threadCountSettledAt(threads + 4), threads + 4) << "a pool of 4";
  const auto& index = dynamic_cast<const TemplatesIndex&>(*made);
  apiException* e = nullptr;
  EXPECT_EQ(index.size(&e), 8);
  std::ostringstream name;
  stl_wraps::WrapOStreamImpl name_stream(name);
  index.getMethodName(name_stream, &e);
  EXPECT_EQ(name.str(), "Method_9.1000");

  const auto query = load(*nine, record<Nine>(gallery.features[2]));
  const std::vector<int64_t> before = nearest(*nine, index, query.get(), 8);
  EXPECT_EQ((std::vector<int64_t>(before.begin(), before.begin() + 2)),
            (std::vector<int64_t>{2, 7}))
      << "both copies found, in position order";
  std::vector<std::string> records;
  for (const auto& features : gallery.features) records.push_back(record<Nine>(features));

  gallery.templates.clear();
  for (uint64_t i = 0; i < gallery.features.size(); ++i) {
    EXPECT_EQ(saved(index, i), records[i]) << i;
  }
  EXPECT_EQ(saved(index, 7), records[2]);
  EXPECT_EQ(nearest(*nine, index, query.get(), 8), before) << "the same search";
  made.reset();
  EXPECT_EQ(threadCountSettledAt(threads), threads);

  // One thread runs the search inline: no thread at all.
  gallery = randomGallery<Nine>(*nine, 3, 2);
  list = gallery.pointers();
  made.reset(nine->createIndex(false, 1, list.size(), list.data()));
  EXPECT_EQ(threadCountSettledAt(threads), threads);
}

TEST(CreateIndex, TemplatesLoadedUnderACompatibleLabelJoinTheirMethodsIndex) {
  using Ten = methods::METHOD10v1000::Template;
  using Mask = methods::METHOD9v1000MASK::Template;
  vud::testing::TempDir dir;
  const auto ten = matchingRecognizer(dir, "method10v1000", rocTable(),
                                      "<allow_loading_9vmask>1</allow_loading_9vmask>");
  std::mt19937 rng(3);
  Gallery<Ten> gallery = randomGallery<Ten>(*ten, 2, 4);
  const Features mask_features = randomFeatures<Mask>(rng);
  std::string mask_record = record<Mask>(mask_features);
  gallery.templates.push_back(load(*ten, mask_record));
  ASSERT_NE(gallery.templates.back(), nullptr) << "the compatible record loads";
  gallery.features.push_back(mask_features);
  const auto list = gallery.pointers();
  std::unique_ptr<TemplatesIndexImpl> index(ten->createIndex(false, 2, list.size(), list.data()));
  const auto query = load(*ten, record<Ten>(mask_features));
  EXPECT_EQ(nearest(*ten, *index, query.get(), 1), std::vector<int64_t>{2});
}

TEST(CreateIndex, AMethodWithoutSmallFeatureKeepsNoSmallAddresses) {
  using Six = methods::METHOD6v1::Template;
  vud::testing::TempDir dir;
  const auto six = matchingRecognizer(dir, "method6");
  const Gallery<Six> gallery = randomGallery<Six>(*six, 4, 9);
  const auto list = gallery.pointers();
  std::unique_ptr<TemplatesIndexImpl> made(six->createIndex(false, 2, list.size(), list.data()));
  const auto& index = dynamic_cast<const IndexOf<methods::METHOD6v1>&>(*made);
  EXPECT_TRUE(TemplatesIndexTestAccess::smallFeatures(index).empty());
  EXPECT_EQ(TemplatesIndexTestAccess::features(index).size(), 4u);
}

// Every method of the catalogue builds its index and finds, on one stage
// and on two where its sizes call for them, what a plain scan finds.
template <typename M>
void checkMethod() {
  using T = typename M::Template;
  using Index = IndexOf<M>;
  SCOPED_TRACE(T::NAME);
  typename M::Allocator allocator(M::chunk_size, T::FEATURE_SIZE, T::SMALL_FEATURE_SIZE);
  std::mt19937 rng(static_cast<uint32_t>(T::END_LABEL));
  constexpr int kCount = 1200;
  std::vector<Features> features;
  std::vector<std::unique_ptr<T>> templates;
  for (int i = 0; i < kCount; ++i) {
    features.push_back(randomFeatures<T>(rng));
    auto slot = allocator.alloc();
    std::memcpy(allocator.largeFeature(*slot.chunk, slot.index), features.back().large.data(),
                features.back().large.size());
    if constexpr (T::SMALL_FEATURE_SIZE > 0) {
      std::memcpy(allocator.smallFeature(*slot.chunk, slot.index), features.back().small.data(),
                  features.back().small.size());
    }
    templates.emplace_back(new T());
    templates.back()->assign(std::move(slot));
  }
  std::vector<const TemplateImpl*> list;
  for (const auto& t : templates) list.push_back(t.get());
  std::unique_ptr<Index> index(Index::make(false, 2, list.size(), list.data()));

  util::ROCCurve curve;
  {
    const cv::FileStorage file("<?xml version=\"1.0\"?>\n<opencv_storage>\n" + rocTable() +
                                   "\n</opencv_storage>\n",
                               cv::FileStorage::READ | cv::FileStorage::MEMORY);
    curve.load(file["roc"]);
  }
  const TemplateImpl* queries[] = {list[10], list[900]};
  constexpr int64_t kK = 3;
  for (bool acceleration : {false, true}) {
    std::vector<int64_t> ids(2 * kK);
    std::vector<float> distances(2 * kK), far(2 * kK), frr(2 * kK);
    cnnrimpl::KnnSearch::run<Index>(acceleration, 2, queries, *index, kK, curve,
                                    {ids.data(), distances.data(), far.data(), frr.data(), nullptr});
    for (int q = 0; q < 2; ++q) {
      const int self = q == 0 ? 10 : 900;
      EXPECT_EQ(ids[q * kK], self) << "acceleration " << acceleration;
      EXPECT_EQ(distances[q * kK], 0.0f);
      // The rest as a scan over all members orders them.
      std::vector<std::pair<float, uint32_t>> all;
      for (int i = 0; i < kCount; ++i) {
        all.emplace_back(
            referenceDistance<T, T::FEATURE_SIZE>(features[self].large, features[i].large), i);
      }
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      if (!acceleration) {
        for (int j = 0; j < kK; ++j) {
          EXPECT_EQ(ids[q * kK + j], all[j].second);
          EXPECT_EQ(distances[q * kK + j], all[j].first);
        }
      }
    }
  }
}

TEST(CreateIndex, EveryMethodBuildsAndSearchesItsIndex) {
#define VUD_CHECK_METHOD(tag, ...) checkMethod<methods::tag>();
  VUD_RECOGNITION_METHODS(VUD_CHECK_METHOD)
#undef VUD_CHECK_METHOD
}

}  // namespace
}  // namespace deze::facerec::create_index_test
