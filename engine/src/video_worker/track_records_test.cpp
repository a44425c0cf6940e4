// The track record and its match series: what a new record holds, and the
// record after each call of a series of matches and non-matches.
#include "video_worker/track_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {
namespace {

using Error = vud::utils::rassert::Error;

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kP = 7;
constexpr uint64_t kQ = 9;

// A search outcome whose first result is `person`; the frame id tells the
// outcomes apart in the history.
MatchData outcome(int frame_id, uint64_t person) {
  MatchData data;
  data.stream_id = 1;
  data.frame_id = frame_id;
  data.quality = 0.5f;
  data.search_result.push_back({person, person == kAllOnes ? kAllOnes : person * 10, 0.1});
  return data;
}

std::vector<int> historyFrames(const TrackedFace& face) {
  std::vector<int> frames;
  for (const MatchData& data : face.match_history) frames.push_back(data.frame_id);
  return frames;
}

TEST(VardoTrackRecords, ANewRecordHoldsTheStartingValues) {
  const TrackedFace face;
  EXPECT_EQ(face.track_id, -1);
  EXPECT_EQ(face.first_frame_id, -1);
  EXPECT_FALSE(face.in_tracking);
  EXPECT_EQ(face.in_template_processing.load(), 0);
  EXPECT_EQ(face.templates_in_matching.load(), 0);
  EXPECT_EQ(face.last_detector_confirmed_tick, 0);
  EXPECT_EQ(face.last_detector_confirmed_frame_id, -1);
  EXPECT_EQ(face.consequent_detector_rejection_count, 0);
  EXPECT_TRUE(face.need_more_matches);
  EXPECT_FALSE(face.matching_finished);
  EXPECT_EQ(face.last_match_person_id, 0u);
  EXPECT_EQ(face.database_match_count, 0);
  EXPECT_EQ(face.database_unmatch_count, 0);
  EXPECT_TRUE(face.match_history.empty());
  EXPECT_FALSE(face.best_quality_init);
  uint32_t bits = 0;
  std::memcpy(&bits, &face.best_quality, sizeof bits);
  EXPECT_EQ(bits, 0xce6e6b28u);
  EXPECT_EQ(face.best_quality_frame_id, -1);
  EXPECT_FALSE(face.best_quality_sample.hasImage());
  EXPECT_FALSE(face.best_quality_face_template);
  EXPECT_FALSE(face.best_quality_face_template_enabled);
  EXPECT_FALSE(face.sti_template);
  EXPECT_EQ(face.sti_template_quality, 0.f);
  EXPECT_FALSE(face.sample_dropped_from_processing.load());
  EXPECT_FALSE(face.emotions_result.result_set);
  EXPECT_FALSE(face.emotions_result.in_estimation);
  EXPECT_EQ(face.emotions_result.result.count, 0);
  EXPECT_EQ(face.emotions_result.estimated_key, 0);
  EXPECT_FALSE(face.age_gender_result.result_set);
  EXPECT_EQ(face.age_gender_result.estimation_tick, 0);
  EXPECT_EQ(face.age_gender_result.result.age_years, 0.f);
  EXPECT_EQ(face.age_gender_result.estimated_key, 0.f);
  EXPECT_FALSE(face.last_good_sample_set);
  EXPECT_FALSE(face.last_good_sample.hasImage());
  EXPECT_EQ(face.good_sample_count, 0);
  EXPECT_EQ(face.liveness_2d_passed_person_id, kAllOnes);
  EXPECT_EQ(face.liveness_2d_failed_person_id, kAllOnes);

  const DatabaseElement element;
  EXPECT_EQ(element.element_id, 0u);
  EXPECT_EQ(element.person_id, 0u);
  EXPECT_EQ(element.distance_threshold, 0.f);
}

struct AgeGenderBlock {
  using ResultStorage = AgeGenderResultStorage;
};
struct EmotionsBlock {
  using ResultStorage = EmotionsResultStorage;
};

TEST(VardoTrackRecords, TheEstimateIsChosenByTheBlock) {
  TrackedFace face;
  EXPECT_EQ(&face.estimation_result<AgeGenderBlock>(), &face.age_gender_result);
  EXPECT_EQ(&face.estimation_result<EmotionsBlock>(), &face.emotions_result);
  const TrackedFace& read = face;
  EXPECT_EQ(&read.estimation_result<EmotionsBlock>(), &face.emotions_result);
}

// One call of a series and the record after it.
enum class Call { match_p, match_q, unmatch, unmatch_empty };
struct Step {
  Call call;
  bool result;
  int match_count;
  int unmatch_count;
  std::vector<int> history;  // frame ids of the kept outcomes
  bool need_more;
  bool finished;
};
struct Series {
  const char* why;
  int n;
  bool single;
  bool not_found;
  bool report_all;
  std::vector<Step> steps;
};

TEST(VardoTrackRecords, MatchSeriesCountAndReportAsTheyShould) {
  using C = Call;
  const Series series[] = {
      {"a first match starts a series that needs more",
       3, false, false, false,
       {{C::match_p, false, 1, 0, {0}, true, false}}},
      {"one match is enough when n is 1",
       1, false, false, false,
       {{C::match_p, true, 1, 0, {0}, false, false}}},
      {"another person restarts the series at 1 with only its outcome",
       3, false, false, false,
       {{C::match_p, false, 1, 0, {0}, true, false},
        {C::match_p, false, 2, 0, {0, 1}, true, false},
        {C::match_q, false, 1, 0, {2}, true, false}}},
      {"a non-match ends a match series; the next match starts at 1",
       3, false, false, false,
       {{C::match_p, false, 1, 0, {0}, true, false},
        {C::unmatch, false, 0, 1, {}, true, false},
        {C::match_p, false, 1, 0, {2}, true, false}}},
      {"a series past n reports every further match of the person",
       2, false, false, false,
       {{C::match_p, false, 1, 0, {0}, true, false},
        {C::match_p, true, 2, 0, {0, 1}, false, false},
        {C::match_p, true, 3, 0, {0, 1, 2}, false, false}}},
      {"single match mode freezes the record after the report",
       2, true, true, true,
       {{C::match_p, false, 1, 0, {0}, true, false},
        {C::match_p, true, 2, 0, {0, 1}, false, true},
        {C::match_p, false, 2, 0, {0, 1}, false, true},
        {C::match_q, false, 2, 0, {0, 1}, false, true},
        {C::unmatch, false, 2, 0, {0, 1}, false, true}}},
      {"non-matches nobody reports are counted, never kept",
       2, false, false, false,
       {{C::unmatch, false, 0, 1, {}, true, false},
        {C::unmatch, false, 0, 2, {}, true, false},
        {C::unmatch, false, 0, 3, {}, true, false}}},
      {"n non-matches with not-found set report from the n-th on",
       3, false, true, false,
       {{C::unmatch, false, 0, 1, {0}, true, false},
        {C::unmatch, false, 0, 2, {0, 1}, true, false},
        {C::unmatch, true, 0, 3, {0, 1, 2}, true, false},
        {C::unmatch, true, 0, 4, {0, 1, 2, 3}, true, false}}},
      {"report-all keeps non-matches without reporting them",
       2, false, false, true,
       {{C::unmatch, false, 0, 1, {0}, true, false},
        {C::unmatch, false, 0, 2, {0, 1}, true, false},
        {C::unmatch, false, 0, 3, {0, 1, 2}, true, false}}},
      {"a match empties a kept non-match series",
       2, false, true, true,
       {{C::unmatch, false, 0, 1, {0}, true, false},
        {C::match_p, false, 1, 0, {1}, true, false}}},
      {"a not-found report in single match mode freezes the record",
       1, true, true, false,
       {{C::unmatch, true, 0, 1, {0}, true, true},
        {C::match_p, false, 0, 1, {0}, true, true}}},
      {"a non-match without search results is accepted",
       2, false, true, false,
       {{C::unmatch_empty, false, 0, 1, {0}, true, false}}},
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.why);
    TrackedFace face;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const Step& step = s.steps[i];
      const int frame = static_cast<int>(i);
      bool result = false;
      switch (step.call) {
        case Call::match_p:
          result = face.addNewMatch(outcome(frame, kP), s.n, s.single);
          break;
        case Call::match_q:
          result = face.addNewMatch(outcome(frame, kQ), s.n, s.single);
          break;
        case Call::unmatch:
        case Call::unmatch_empty: {
          MatchData data = outcome(frame, kAllOnes);
          if (step.call == Call::unmatch_empty) data.search_result.clear();
          result = face.addNewUnmatch(data, s.n, s.not_found, s.single, s.report_all);
          break;
        }
      }
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(face.database_match_count, step.match_count);
      EXPECT_EQ(face.database_unmatch_count, step.unmatch_count);
      EXPECT_EQ(historyFrames(face), step.history);
      EXPECT_EQ(face.need_more_matches, step.need_more);
      EXPECT_EQ(face.matching_finished, step.finished);
    }
  }
}

TEST(VardoTrackRecords, TheSeriesPersonIsTheFirstResultsAndTheHistoryKeepsCopies) {
  TrackedFace face;
  MatchData data = outcome(4, kQ);
  data.search_result.push_back({kP, 1, 0.9});
  ASSERT_FALSE(face.addNewMatch(data, 2, false));
  EXPECT_EQ(face.last_match_person_id, kQ);
  data.search_result.clear();
  ASSERT_EQ(face.match_history.size(), 1u);
  EXPECT_EQ(face.match_history[0].search_result.size(), 2u);
  EXPECT_EQ(face.match_history[0].stream_id, 1);
}

// The record's series fields, to show a failed check changed nothing.
struct SeriesFields {
  int match_count, unmatch_count;
  uint64_t person;
  bool need_more, finished;
  std::vector<int> history;
  bool operator==(const SeriesFields& o) const {
    return match_count == o.match_count && unmatch_count == o.unmatch_count &&
           person == o.person && need_more == o.need_more && finished == o.finished &&
           history == o.history;
  }
};
SeriesFields fieldsOf(const TrackedFace& face) {
  return {face.database_match_count, face.database_unmatch_count, face.last_match_person_id,
          face.need_more_matches,    face.matching_finished,      historyFrames(face)};
}

TEST(VardoTrackRecords, FailedChecksLeaveTheRecordUnchanged) {
  const std::string both = "Assertion 'database_match_count == 0 || database_unmatch_count == 0'";
  const std::string negative =
      "Assertion 'database_match_count >= 0 && database_unmatch_count >= 0'";
  struct Case {
    const char* why;
    int match_count, unmatch_count;
    bool match;  // addNewMatch, else addNewUnmatch
    bool empty_results;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"match with both counts above 0", 2, 1, true, false, 0x86f34f9b,
       both + " failed, error code: 0x86f34f9b."},
      {"match with a negative match count", -1, 0, true, false, 0xf1c9917d,
       negative + " failed, error code: 0xf1c9917d."},
      {"match with a negative non-match count", 0, -3, true, false, 0xf1c9917d,
       negative + " failed, error code: 0xf1c9917d."},
      {"non-match with both counts above 0", 1, 1, false, false, 0x50d17d4e,
       both + " failed, error code: 0x50d17d4e."},
      {"non-match with a negative count", 0, -1, false, false, 0xc31b403c,
       negative + " failed, error code: 0xc31b403c."},
      {"match without search results", 1, 0, true, true, 0x9a565a1d,
       "Assertion 'match_data.search_result.size() > 0' failed, error code: 0x9a565a1d."},
      {"the counters are checked before the search results", 3, 3, true, true, 0x86f34f9b,
       both + " failed, error code: 0x86f34f9b."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrackedFace face;
    ASSERT_FALSE(face.addNewMatch(outcome(0, kP), 5, false));
    face.database_match_count = c.match_count;
    face.database_unmatch_count = c.unmatch_count;
    const SeriesFields before = fieldsOf(face);
    MatchData data = outcome(1, kP);
    if (c.empty_results) data.search_result.clear();
    try {
      if (c.match)
        face.addNewMatch(data, 5, false);
      else
        face.addNewUnmatch(data, 5, true, false, true);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(fieldsOf(face) == before);
  }
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
