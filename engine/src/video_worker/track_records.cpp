#include "video_worker/track_records.h"

#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

void TrackedFace::checkCounters(uint32_t exclusive_code, uint32_t non_negative_code) const {
  RASSERT(database_match_count == 0 || database_unmatch_count == 0, exclusive_code);
  RASSERT(database_match_count >= 0 && database_unmatch_count >= 0, non_negative_code);
}

bool TrackedFace::addNewMatch(const MatchData& match_data, int consecutive_count,
                              bool single_match_mode) {
  checkCounters(0x86f34f9b, 0xf1c9917d);
  RASSERT(match_data.search_result.size() > 0, 0x9a565a1d);
  if (matching_finished) return false;

  const uint64_t person = match_data.search_result[0].person_id;
  if (database_match_count == 0 || last_match_person_id != person) {
    last_match_person_id = person;
    database_match_count = 1;
    database_unmatch_count = 0;
    match_history.clear();
  } else {
    ++database_match_count;
  }
  match_history.push_back(match_data);

  need_more_matches = database_match_count < consecutive_count;
  const bool complete = database_match_count >= consecutive_count;
  if (complete && single_match_mode) matching_finished = true;
  return complete;
}

bool TrackedFace::addNewUnmatch(const MatchData& match_data, int consecutive_count,
                                bool not_found_match_found_callback, bool single_match_mode,
                                bool report_all_search_results) {
  checkCounters(0x50d17d4e, 0xc31b403c);
  if (matching_finished) return false;

  if (database_match_count > 0) match_history.clear();
  database_match_count = 0;
  ++database_unmatch_count;

  need_more_matches = 0 < consecutive_count;
  // Counted but not kept: nothing will report it.
  if (!not_found_match_found_callback && !report_all_search_results) return false;

  match_history.push_back(match_data);
  if (!not_found_match_found_callback) return false;
  const bool complete = database_unmatch_count >= consecutive_count;
  if (complete && single_match_mode) matching_finished = true;
  return complete;
}

}  // namespace deze::facerec::vardovideoworker
