// Database matching with the scripted recogniser: setDatabase, the search
// outcomes, match series and their reports, the queue limit, the 2D
// liveness check, resets and the thread's errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "finishing_rig.h"
#include "liveness/liveness.h"
#include "service_entries_test.h"
#include "video_worker/matching.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::matching_test {
namespace {

namespace vvw = vardovideoworker;
using engine_testing::takeError;
using vw_testing::CountedTemplate;
using vw_testing::Delivery;
using vw_testing::FinishRig;
using vw_testing::FinishRigOptions;
using vw_testing::Kind;
using vw_testing::ScriptedHit;
using F = deze::StructStorageFields;

constexpr int64_t kNobody = -1;  // all ones, as a signed slot

// A 2D liveness estimator whose verdict the test sets; it notes the width
// of the last sample's original image (0 without one).
class ScriptedLiveness : public Liveness2DEstimatorImpl {
 public:
  void estimateLiveness(const RawSampleImpl& sample, int& verdict, float& score,
                        apiException** out_exception) override {
    *out_exception = nullptr;
    ++calls;
    int cols = 0;
    if (sample.hasOriginalImage(out_exception)) {
      int rows = 0, format = 0;
      const void* data = nullptr;
      sample.getOriginalImage(rows, cols, format, data, out_exception);
    }
    original_cols = cols;
    verdict = this->verdict.load();
    score = 0.5f;
  }
  std::atomic<int> verdict{1};
  std::atomic<int> calls{0};
  std::atomic<int> original_cols{-1};
};

struct MatchOptions {
  int streams = 1;
  int matching_threads = 1;
  int n = 3;
  bool not_found = false;
  bool single = false;
  bool report_all = false;
  bool squeeze = false;
  int queue_limit = 0;
  std::shared_ptr<ScriptedLiveness> liveness;
};

FinishRigOptions rigOptions(const MatchOptions& m) {
  FinishRigOptions options;
  options.streams = m.streams;
  options.processing_threads = 1;
  options.matching_threads = m.matching_threads;
  options.tweak = [m](vvw::VardoSettings& s) {
    s.matching.consecutive_match_count_for_match_found_callback = m.n;
    s.matching.not_found_match_found_callback = m.not_found;
    s.matching.single_match_mode = m.single;
    s.matching.report_all_search_results = m.report_all;
    s.matching.squeeze_match_found_callback_groups = m.squeeze;
    s.matching.matching_queue_size_limit = m.queue_limit;
    s.worker.enable_liveness_2d = m.liveness != nullptr;
    s.objects.liveness_2d_estimator = m.liveness;
  };
  return options;
}

class Matching {
 public:
  explicit Matching(const MatchOptions& options = {}) : rig(rigOptions(options)) {}

  // Elements (element id, person id, threshold); element i has template
  // id 1000 + i.
  void setDatabase(const std::vector<vvw::DatabaseElement>& elements) {
    std::vector<uint64_t> element_ids, person_ids;
    std::vector<float> thresholds;
    std::vector<std::unique_ptr<CountedTemplate>> owned;
    std::vector<const TemplateImpl*> templates;
    for (const auto& e : elements) {
      element_ids.push_back(e.element_id);
      person_ids.push_back(e.person_id);
      thresholds.push_back(e.distance_threshold);
      owned.push_back(std::make_unique<CountedTemplate>(1000 + int(templates.size())));
      templates.push_back(owned.back().get());
    }
    rig.worker->setDatabase(0, int(elements.size()), element_ids.data(), person_ids.data(),
                            templates.data(), thresholds.data());
  }
  vvw::TrackedFacePtr track(int track_id) {
    auto face = std::make_shared<vvw::TrackedFace>();
    face->track_id = track_id;
    faces.push_back(face);
    return face;
  }
  // Queues a template of the track for matching, as template processing
  // does; its id names the scripted search's answer.
  void queue(const vvw::TrackedFacePtr& face, int frame_id, int template_id, float quality = 1,
             int stream_id = 0, const std::shared_ptr<imaget::ImageT>& frame = nullptr) {
    face->templates_in_matching.fetch_add(1);
    rig.worker->matchingBlock().enqueue({stream_id, frame_id, quality,
                                         vw_testing::sampleOf(face->track_id, frame_id),
                                         std::make_shared<CountedTemplate>(template_id), face,
                                         frame});
  }
  // Waits until every queued template has been matched.
  void drain() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool busy = false;
      {
        auto& block = rig.worker->matchingBlock();
        const std::lock_guard<std::mutex> lock(block.matching_queue_mutex);
        busy = !block.matching_queue.empty();
      }
      for (const auto& face : faces) busy = busy || face->templates_in_matching.load() != 0;
      if (!busy) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<Delivery> matches() {
    drain();
    return rig.delivered(Kind::match_found);
  }
  // The worker's next queued thread error: (code, message).
  std::pair<uint32_t, std::string> nextError() {
    apiException* e = nullptr;
    rig.worker->checkExceptions(&e);
    return takeError(e);
  }
  // Waits for the next error: the thread reports it after the cycle gave
  // its counts back.
  std::pair<uint32_t, std::string> awaitError() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto error = nextError();
      if (error.first != 0 || std::chrono::steady_clock::now() > until) return error;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  FinishRig rig;
  std::vector<vvw::TrackedFacePtr> faces;
};

std::vector<int64_t> persons(const Delivery& d) { return d.ints.at(F::search_results_person_id); }
std::vector<int64_t> elements(const Delivery& d) { return d.ints.at(F::search_results_element_id); }

TEST(VardoMatching, SetDatabaseWithoutMatchingThreads) {
  MatchOptions options;
  options.matching_threads = 0;
  Matching m(options);
  try {
    m.setDatabase({{1, 2, 0.5f}});
    FAIL();
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xa3518e25u);
    EXPECT_STREQ(e.what(),
                 "Assertion '_matching_threads_count > 0' failed (VideoWorker::setDatabase called "
                 "with no matching threads ), error code: 0xa3518e25.");
  }
  EXPECT_TRUE(m.rig.worker->matchingBlock().database.empty());
  EXPECT_TRUE(m.rig.worker->matchingBlock().matching_thread.joinable());
}

TEST(VardoMatching, EmptyDatabaseReportsNotFoundAfterTheSeries) {
  MatchOptions options;
  options.not_found = true;
  Matching m(options);
  const auto face = m.track(1);
  m.queue(face, 0, 1);
  m.queue(face, 1, 1);
  EXPECT_TRUE(m.matches().empty());
  m.queue(face, 2, 1);
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 3u);
  for (const auto& d : found) {
    EXPECT_EQ(persons(d), std::vector<int64_t>{kNobody});
    EXPECT_EQ(elements(d), std::vector<int64_t>{kNobody});
  }
  EXPECT_EQ(found[2].slots[F::frame_id], 2);
}

// Nearest 0.5 over its threshold 0.4, the second 0.6 under its 0.7.
TEST(VardoMatching, SearchResultsOfANonMatch) {
  MatchOptions options;
  options.not_found = true;
  options.n = 1;
  Matching m(options);
  m.setDatabase({{100, 10, 0.4f}, {101, 11, 0.7f}});
  m.rig.worker->setParameter("search_k", 2);
  m.rig.recognizer->answer(1, {{0, 0.5f}, {1, 0.6f}});
  m.queue(m.track(1), 0, 1);
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(persons(found[0]), (std::vector<int64_t>{kNobody, 11}));
  EXPECT_EQ(elements(found[0]), (std::vector<int64_t>{kNobody, 101}));
  EXPECT_EQ(m.faces[0]->database_unmatch_count, 1);
}

TEST(VardoMatching, KeptTasksUnderTheQueueLimit) {
  // 20 tasks of stream 0 (frames 0..19), 5 of stream 1 (frames 0..4).
  std::vector<int> streams, frames;
  for (int i = 0; i < 20; ++i) streams.push_back(0), frames.push_back(i);
  for (int i = 0; i < 5; ++i) streams.push_back(1), frames.push_back(i);
  EXPECT_EQ(vvw::keptTasksCount(10, 25), 9);
  EXPECT_EQ(vvw::keptTasksCount(1, 2), 1);
  EXPECT_EQ(vvw::keptTasksCount(10, 10), 10);
  EXPECT_EQ(vvw::keptTasksCount(0, 25), 25);
  const auto kept = vvw::keptTasks(streams, frames, 9);
  std::vector<int> kept0, kept1;
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) (streams[i] == 0 ? kept0 : kept1).push_back(frames[i]);
  EXPECT_EQ(kept0, (std::vector<int>{15, 16, 17, 18, 19}));
  EXPECT_EQ(kept1, (std::vector<int>{1, 2, 3, 4}));
  // Equal frame ids: the later task first.
  EXPECT_EQ(vvw::keptTasks({0, 0}, {7, 7}, 1), (std::vector<bool>{false, true}));
}

TEST(VardoMatching, QueueLimitDropsAndWarns) {
  MatchOptions options;
  options.streams = 2;
  options.queue_limit = 10;
  options.report_all = true;
  Matching m(options);
  std::ostringstream captured;
  std::streambuf* const old = std::cerr.rdbuf(captured.rdbuf());
  {
    // One cycle takes all 25.
    std::unique_lock<std::mutex> hold(m.rig.worker->matchingBlock().matching_entry_mutex);
    for (int i = 0; i < 20; ++i) m.queue(m.track(i), i, 1, 1, 0);
    for (int i = 0; i < 5; ++i) m.queue(m.track(100 + i), i, 1, 1, 1);
  }
  const auto found = m.matches();
  std::cerr.rdbuf(old);
  EXPECT_EQ(captured.str(),
            "\n Ruzode VideoWorker WARNING: skip 16 templates in matching queue\n\n");
  EXPECT_EQ(found.size(), 9u);
}

TEST(VardoMatching, Liveness2dCheckPerPerson) {
  MatchOptions options;
  options.n = 1;
  options.liveness = std::make_shared<ScriptedLiveness>();
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}, {101, 11, 0.5f}});
  m.rig.recognizer->answer(1, {{0, 0.1f}});  // person 10
  m.rig.recognizer->answer(2, {{1, 0.1f}});  // person 11
  const auto face = m.track(1);
  options.liveness->verdict = 0;
  m.queue(face, 0, 1);
  m.queue(face, 1, 1);
  EXPECT_TRUE(m.matches().empty());
  EXPECT_EQ(options.liveness->calls.load(), 1);
  options.liveness->verdict = 1;
  m.queue(face, 2, 2);
  m.queue(face, 3, 2);
  m.queue(face, 4, 1);
  const auto found = m.matches();
  EXPECT_EQ(options.liveness->calls.load(), 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(persons(found[0]), std::vector<int64_t>{11});
  EXPECT_EQ(found[1].slots[F::frame_id], 3);
}

// The check judges the series' best sample with the frame it was cut from,
// so that it can see a face the frame cuts.
TEST(VardoMatching, Liveness2dCheckGetsTheBestSampleWithItsFrame) {
  MatchOptions options;
  options.liveness = std::make_shared<ScriptedLiveness>();
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}});
  m.rig.recognizer->answer(1, {{0, 0.1f}});
  const auto frame = [](int cols) {
    return imaget::ImageT::makeFromMat(cv::Mat(8, cols, CV_8UC3, cv::Scalar::all(0)), false, true);
  };
  const auto face = m.track(1);
  m.queue(face, 0, 1, 1, 0, frame(10));
  m.queue(face, 1, 1, 3, 0, frame(30));
  m.queue(face, 2, 1, 2, 0, frame(20));
  EXPECT_EQ(m.matches().size(), 3u);
  EXPECT_EQ(options.liveness->calls.load(), 1);
  EXPECT_EQ(options.liveness->original_cols.load(), 30);
}

TEST(VardoMatching, TemplatesFromBeforeAResetAreDropped) {
  MatchOptions options;
  options.report_all = true;
  Matching m(options);
  m.rig.worker->trackingBlock().next_frame_id[0] = 10;
  m.rig.worker->resetStream(0);
  // Its count is not given back: the reset dropped its track.
  const auto dropped = std::make_shared<vvw::TrackedFace>();
  m.queue(dropped, 9, 1);
  m.queue(m.track(1), 10, 1);
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].slots[F::frame_id], 10);
}

TEST(VardoMatching, SqueezedReportsTakeTheNearestEntry) {
  MatchOptions options;
  options.squeeze = true;
  options.not_found = true;
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}, {101, 11, 0.9f}});
  m.rig.worker->setParameter("search_k", 2);
  m.rig.recognizer->answer(1, {{0, 0.3f}});
  m.rig.recognizer->answer(2, {{0, 0.1f}});
  m.rig.recognizer->answer(3, {{0, 0.6f}, {1, 0.8f}});
  m.rig.recognizer->answer(4, {{0, 0.6f}, {1, 0.7f}});
  m.rig.recognizer->answer(5, {{0, 0.6f}});
  const auto face = m.track(1);
  m.queue(face, 0, 1);
  m.queue(face, 1, 2);
  m.queue(face, 2, 1);
  m.queue(face, 3, 3);
  m.queue(face, 4, 4);
  m.queue(face, 5, 5);
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].slots[F::frame_id], 1);
  EXPECT_EQ(persons(found[0]), std::vector<int64_t>{10});
  EXPECT_EQ(found[1].slots[F::frame_id], 4);
  EXPECT_EQ(persons(found[1]), (std::vector<int64_t>{kNobody, 11}));
}

// A report's history with an entry the squeeze cannot rank.
TEST(VardoMatching, SqueezeChecks) {
  using R = VideoWorker::SearchResult;
  const R nobody{~uint64_t(0), ~uint64_t(0), 0, 0, 0, 0};
  const R no_element{10, ~uint64_t(0), 0.2, 0, 0, 0};
  const R no_person{~uint64_t(0), 100, 0.2, 0, 0, 0};
  struct Case {
    uint32_t code;
    bool matched;
    std::vector<R> results;
  };
  const Case cases[] = {
      {0x9dad451f, true, {}},
      {0x849c9788, true, {no_person}},
      {0x0bf265f9, true, {no_element}},
      {0xaec52ed5, false, {nobody, no_person}},
      {0x35296392, false, {nobody, no_element}},
      {0xe5fd467f, false, {no_element}},
      {0xb186782c, false, {no_person}},
  };
  MatchOptions options;
  options.squeeze = true;
  options.not_found = true;
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}});
  m.rig.recognizer->answer(1, {{0, 0.1f}});
  m.rig.recognizer->answer(2, {{0, 0.9f}});
  int track = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(vud::utils::rassert::codeText(c.code));
    const auto face = m.track(++track);
    vvw::MatchData bad;
    bad.search_result = c.results;
    face->match_history = {bad, bad};
    (c.matched ? face->database_match_count : face->database_unmatch_count) = 2;
    face->last_match_person_id = 10;
    m.queue(face, 0, c.matched ? 1 : 2);
    m.drain();
    EXPECT_EQ(m.awaitError().first, c.code);
  }
  EXPECT_TRUE(m.matches().empty());
}

TEST(VardoMatching, EverySearchIsReportedWhenAsked) {
  MatchOptions options;
  options.report_all = true;
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}});
  m.rig.recognizer->answer(1, {{0, 0.1f}});
  const auto face = m.track(1);
  m.queue(face, 0, 1);
  m.queue(face, 1, 1);
  m.rig.recognizer->answer(2, {{0, 0.9f}});
  m.queue(face, 2, 2);  // over the threshold: reported all the same
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].slots[F::frame_id], 1);
  EXPECT_EQ(persons(found[2]), (std::vector<int64_t>{kNobody, 10}));
}

TEST(VardoMatching, SearchKTakesEffectAtTheNextSearch) {
  Matching m;
  m.setDatabase({{100, 10, 0.5f}});
  m.queue(m.track(1), 0, 1);
  m.drain();
  EXPECT_EQ(m.rig.recognizer->last_k.load(), 1);
  m.rig.worker->setParameter("search_k", 5);
  m.queue(m.track(2), 0, 1);
  m.drain();
  EXPECT_EQ(m.rig.recognizer->last_k.load(), 5);
}

// A failed search abandons the cycle; every count is given back, so the
// tracks end, and the thread goes on.
TEST(VardoMatching, ThreadErrors) {
  struct Case {
    std::function<void()> fail;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw vud::utils::rassert::Error(0x1234abcd, "own code"); }, 0x1234abcd,
       "Error in VardoVideoWorker::matchingThreadFunc: own code"},
      {[] { throw vud::utils::rassert::Error(0, "no code"); }, 0x79a64284,
       "Error in VardoVideoWorker::matchingThreadFunc: no code"},
      {[] { throw std::runtime_error("standard"); }, 0xbb7e2ddd,
       "std::exception in VardoVideoWorker::matchingThreadFunc: standard"},
      {[] { throw 42; }, 0x179d8215, "Error ... in VardoVideoWorker::matchingThreadFunc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Matching m;
    m.setDatabase({{100, 10, 0.5f}});
    m.rig.recognizer->on_search = c.fail;
    {
      std::unique_lock<std::mutex> hold(m.rig.worker->matchingBlock().matching_entry_mutex);
      m.queue(m.track(1), 0, 1);
      m.queue(m.track(2), 0, 1);
    }
    m.drain();  // both counts back at 0
    const auto error = m.awaitError();
    EXPECT_EQ(error.first, c.code);
    EXPECT_NE(error.second.find(c.text), std::string::npos) << error.second;
    EXPECT_EQ(m.nextError().first, 0u);  // one error per abandoned cycle
  }
}

TEST(VardoMatching, AbandonedCycleStillEndsTracks) {
  FinishRigOptions options;
  options.processing_threads = 1;
  options.matching_threads = 1;
  FinishRig rig(options);
  rig.recognizer->on_search = [] { throw std::runtime_error("search failed"); };
  std::unique_ptr<CountedTemplate> element = std::make_unique<CountedTemplate>(1000);
  const TemplateImpl* templates[] = {element.get()};
  const uint64_t ids[] = {1};
  const float thresholds[] = {0.5f};
  rig.worker->setDatabase(0, 1, ids, ids, templates, thresholds);
  rig.finish(0, {vw_testing::TrackEntry{1}, vw_testing::TrackEntry{2}});
  for (const auto& task : rig.takeTasks()) rig.process(task, -1, true);
  for (int frame = 1; !rig.records().empty(); ++frame) {
    ASSERT_LT(frame, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.finish(frame, {});
  }
  EXPECT_EQ(rig.delivered(Kind::tracking_lost).size(), 2u);
}

// Single match mode with every search reported: a reported track is
// reported once, and the cycle goes on for the other streams.
TEST(VardoMatching, SingleMatchModeWithReportAll) {
  MatchOptions options;
  options.streams = 2;
  options.n = 1;
  options.single = true;
  options.report_all = true;
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}});
  m.rig.recognizer->answer(1, {{0, 0.1f}});
  const auto first = m.track(1);
  const auto second = m.track(2);
  m.queue(first, 0, 1);
  m.drain();
  {
    std::unique_lock<std::mutex> hold(m.rig.worker->matchingBlock().matching_entry_mutex);
    m.queue(first, 1, 1, 1, 0);
    m.queue(second, 1, 1, 1, 1);
  }
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].slots[F::stream_id], 0);
  EXPECT_EQ(found[1].slots[F::stream_id], 1);
  EXPECT_EQ(m.nextError().first, 0u);
}

// Refused databases leave the running one answering.
TEST(VardoMatching, RefusedDatabasesKeepTheOldOne) {
  MatchOptions options;
  options.n = 1;
  Matching m(options);
  m.setDatabase({{100, 10, 0.5f}});
  m.rig.recognizer->answer(1, {{0, 0.1f}});
  const uint64_t ids[] = {1, 2};
  const float thresholds[] = {0.5f, 0.5f};
  CountedTemplate element(1000);
  const TemplateImpl* with_null[] = {&element, nullptr};
  const TemplateImpl* both[] = {&element, &element};
  struct Case {
    uint32_t code;
    std::string text;
    std::function<void()> call;
  };
  auto& worker = *m.rig.worker;
  const Case cases[] = {
      {0x6b2d9e41,
       "Assertion 'elements_count >= 0' failed (VideoWorker::setDatabase got a negative "
       "elements_count ), error code: 0x6b2d9e41.",
       [&] { worker.setDatabase(0, -1, ids, ids, both, thresholds); }},
      {0x6b2d9e42,
       "Assertion 'element_ids && person_ids && templates && distance_thresholds' failed "
       "(VideoWorker::setDatabase got a null array ), error code: 0x6b2d9e42.",
       [&] { worker.setDatabase(0, 2, ids, nullptr, both, thresholds); }},
      {0x6b2d9e43,
       "Assertion 'templates[i]' failed (VideoWorker::setDatabase got a null template ), error "
       "code: 0x6b2d9e43.",
       [&] { worker.setDatabase(0, 2, ids, ids, with_null, thresholds); }},
      {0x5e0d0777, "",
       [&] {
         m.rig.recognizer->index_failure = 0x5e0d0777;
         worker.setDatabase(0, 2, ids, ids, both, thresholds);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vud::utils::rassert::codeText(c.code));
    try {
      c.call();
      ADD_FAILURE();
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      if (!c.text.empty()) {
        EXPECT_EQ(e.message, c.text);
      }
    }
  }
  EXPECT_EQ(m.rig.worker->matchingBlock().database.size(), 1u);
  m.queue(m.track(1), 0, 1);
  const auto found = m.matches();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(elements(found[0]), std::vector<int64_t>{100});
}

}  // namespace
}  // namespace deze::facerec::matching_test
