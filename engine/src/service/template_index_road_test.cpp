// A template index through the engine's C interface and the client
// wrapper: a matching-only Method_9.1000 recogniser from a configuration
// the test writes, its index over loaded templates, the index's entries, a
// search against the engine's own call, two searchers on one index, and the
// pool's threads going with the wrapper's handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/template.h"
#include "deze/service.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/recognizer.h"
#include "recognizer_parts_test.h"
#include "search_gallery.h"
#include "service_entries_test.h"
#include "threads_together.h"
#include "vud/testing/temp_dir.h"

namespace deze::facerec::template_index_road_test {
namespace {

using Nine = cnnrimpl::method_catalogue::METHOD9v1000::Template;
using namespace search_gallery;

class TemplateIndexRoad : public engine_testing::RecognizerPartsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RecognizerPartsTest::SetUp());
    writeConfiguration(conf_, "method9v1000");
    service_ = deze::RorurudAreravo::createService(sdk_ + "lib/vardorec.so", conf_.path());
  }
  light_shared_ptr<deze::Recognizer> recognizer() const {
    return service_->createRecognizer(deze::Config("recognizer_method9v1000_matching.xml"), false,
                                      true, false);
  }
  // n templates of one seeded generator, with their records.
  std::vector<light_shared_ptr<deze::Template>> templates(const deze::Recognizer& recognizer,
                                                          int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<light_shared_ptr<deze::Template>> made;
    for (int i = 0; i < n; ++i) {
      records_.push_back(record<Nine>(randomFeatures<Nine>(rng)));
      std::istringstream in(records_.back());
      made.push_back(recognizer.loadTemplate(in));
    }
    return made;
  }

  vud::testing::TempDir conf_;
  light_shared_ptr<deze::RorurudAreravo> service_;
  std::vector<std::string> records_;
};

std::string saved(const deze::Template& t) {
  std::ostringstream out;
  t.save(out);
  return out.str();
}

TEST_F(TemplateIndexRoad, TheEntriesAndTheWrapperReachTheIndexAndItsSearch) {
  const auto recognizer = this->recognizer();
  const auto gallery = templates(*recognizer, 2000, 44);
  const int threads = threadCount();
  auto index = recognizer->createIndex(gallery, 4, 0);
  EXPECT_EQ(threadCountSettledAt(threads + 4), threads + 4);
  const deze::import::DllHandle& c = *recognizer->dll_handle;

  void* e = nullptr;
  EXPECT_EQ(c.TemplatesIndex_size(index->impl, &e), 2000);
  EXPECT_EQ(index->getMethodName(), "Method_9.1000");
  void* last = c.TemplatesIndex_at(index->impl, 1999, &e);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(saved(*light_shared_ptr<deze::Template>::make(recognizer->dll_handle, last)),
            records_[1999]);
  EXPECT_EQ(c.TemplatesIndex_at(index->impl, -1, &e), nullptr);
  EXPECT_EQ(engine_testing::takeError(e).first, 0xa5a7e1d6u);

  // Three queries, k 5, through the wrapper and directly.
  const std::vector<light_shared_ptr<deze::Template>> queries{gallery[5], gallery[700],
                                                              gallery[1999]};
  const auto found =
      recognizer->search(deze::Recognizer::SEARCH_ACCELERATION_1, queries, *index, 5);
  ASSERT_EQ(found.size(), 15u);
  const auto& engine =
      *static_cast<const Recognizer*>(static_cast<const apiObject*>(recognizer->impl));
  std::vector<const TemplateImpl*> query_objects;
  for (const auto& q : queries) {
    query_objects.push_back(static_cast<const TemplateImpl*>(static_cast<apiObject*>(q->impl)));
  }
  std::vector<int64_t> ids(15);
  std::vector<float> distances(15), far(15), frr(15), score(15);
  engine.search(true, 3, query_objects.data(),
                *static_cast<const TemplatesIndexImpl*>(static_cast<apiObject*>(index->impl)), 5,
                {ids.data(), distances.data(), far.data(), frr.data(), score.data()});
  for (std::size_t j = 0; j < 15; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(found[j].i, ids[j]);
    EXPECT_EQ(found[j].match_result.distance, distances[j]);
    EXPECT_EQ(found[j].match_result.fa_r, far[j]);
    EXPECT_EQ(found[j].match_result.fr_r, frr[j]);
    EXPECT_EQ(found[j].match_result.score, score[j]);
  }
  EXPECT_EQ(found[0].i, 5);
  EXPECT_EQ(found[5].i, 700);
  EXPECT_EQ(found[10].i, 1999);

  index.reset();
  EXPECT_EQ(threadCountSettledAt(threads), threads) << "the pool ends with the handle";
}

TEST_F(TemplateIndexRoad, ACountNoIndexCanHoldIsRefusedBeforeTheArrayIsRead) {
  const auto recognizer = this->recognizer();
  const auto gallery = templates(*recognizer, 2, 3);
  const void* handles[] = {gallery[0]->impl, gallery[1]->impl};
  const deze::import::DllHandle& c = *recognizer->dll_handle;
  struct Case {
    int64_t count;
    uint32_t code;
  };
  for (const Case& row : {Case{int64_t{1} << 31, 0x3667b059u}, Case{(int64_t{1} << 32) + 1, 0x8856e149u},
                          Case{-1, 0x3667b059u}, Case{0, 0x3667b059u}}) {
    SCOPED_TRACE(row.count);
    void* e = nullptr;
    EXPECT_EQ(c.Recognizer_createIndex(recognizer->impl, row.count, handles, 2, &e), nullptr);
    EXPECT_EQ(engine_testing::takeError(e).first, row.code);
  }
}

// Two recognisers of the method search one index at once: each call gets a
// whole answer or the index's busy refusal, nothing in between. Meant for
// the tsan preset.
TEST_F(TemplateIndexRoad, TemplateSearchThreadsTwoRecognisersOnOneIndex) {
  const auto first = recognizer();
  const auto second = recognizer();
  const auto gallery = templates(*first, 1500, 8);
  const auto index = first->createIndex(gallery, 3, 0);
  const std::vector<light_shared_ptr<deze::Template>> queries{gallery[10], gallery[1400]};
  const auto expected = first->search(deze::Recognizer::SEARCH_ACCELERATION_1, queries, *index, 4);

  std::atomic<int> whole{0};
  std::atomic<int> busy{0};
  std::vector<std::string> faults(2);
  engine_testing::runTogether(2, [&](int t) {
    const auto& recognizer = t == 0 ? first : second;
    for (int round = 0; round < 40; ++round) {
      try {
        const auto found =
            recognizer->search(deze::Recognizer::SEARCH_ACCELERATION_1, queries, *index, 4);
        if (found.size() != expected.size()) faults[t] = "a partial answer";
        for (std::size_t j = 0; j < found.size() && j < expected.size(); ++j) {
          if (found[j].i != expected[j].i ||
              found[j].match_result.distance != expected[j].match_result.distance) {
            faults[t] = "a mixed answer";
          }
        }
        ++whole;
      } catch (const deze::Error& e) {
        if (e.code != 0x94a29ed7u) faults[t] = e.what();
        ++busy;
      }
    }
    return 0;
  });
  EXPECT_EQ(faults, std::vector<std::string>(2));
  EXPECT_EQ(whole + busy, 80);
  EXPECT_GT(whole.load(), 0);
}

}  // namespace
}  // namespace deze::facerec::template_index_road_test
