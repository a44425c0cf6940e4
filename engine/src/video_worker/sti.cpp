// Short-time identification: a person id for the tracks of a stream that
// survives short breaks in tracking. An ending track's best template is
// compared with the persons the stream remembers; a close one lends the
// track its id, otherwise the track founds a person under its own id.
// Persons not seen for the outdate time are forgotten and reported.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "recognizer/recognizer.h"
#include "video_worker/vardo_video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

void VardoVideoWorker::shortTimeIdentification(int stream_id,
                                               std::vector<TrackingCallbackLostSampleData>& lost,
                                               std::vector<int>& outdated_person_ids) {
  const int s = stream_id;
  TrackingBlock& block = _tracking_block;
  const auto now = block.sti_clock();
  RASSERT_NOEXPR(_free_recognizer, 0x1f9baed2);
  const Recognizer::VerifyMatchFree distance_of = _free_recognizer->getVerifyMatchFree();
  const auto distance = [&](const TemplatePtr& a, const TemplatePtr& b) {
    return static_cast<float>(distance_of(*a, *b));
  };
  const float threshold = block.short_time_identification_distance_threshold;
  // The outdate time in whole milliseconds.
  const auto outdate_ms = static_cast<int64_t>(
      static_cast<double>(block.short_time_identification_outdate_time_seconds) * 1000.0);
  const auto outdate_time = std::chrono::nanoseconds(outdate_ms * 1000000);

  std::deque<ShortTimeIdentificationPerson>& persons = block.sti_persons[s];
  {
    const std::lock_guard<std::mutex> tracks(block.tracked_face_lists_mutex[s]);
    // Each person is refreshed at most once: with a negative outdate time a
    // refreshed person would be outdated again at once, without end.
    size_t refreshes_left = persons.size();
    while (!persons.empty()) {
      ShortTimeIdentificationPerson& front = persons.front();
      if (now <= front.last_seen + outdate_time) break;
      if (!block.use_legacy_sti) {
        // A person whose face is still tracked stays in view.
        float nearest = 1e9f;
        for (const TrackedFacePtr& face : block.tracked_face_lists[s])
          if (face->in_tracking && face->best_quality_init && face->sti_template)
            nearest = std::min(nearest, distance(front.face_template, face->sti_template));
        if (threshold > nearest && refreshes_left > 0) {
          --refreshes_left;
          ShortTimeIdentificationPerson refreshed = front;
          refreshed.last_seen = now;
          persons.pop_front();
          persons.push_back(std::move(refreshed));
          continue;
        }
      }
      outdated_person_ids.push_back(front.person_id);
      persons.pop_front();
    }
  }

  for (TrackingCallbackLostSampleData& record : lost) {
    if (!record.sti_template) continue;
    ShortTimeIdentificationPerson* candidate = nullptr;
    float candidate_distance = 1e9f;
    for (ShortTimeIdentificationPerson& person : persons) {
      const float d = distance(record.sti_template, person.face_template);
      if (!candidate || d < candidate_distance) {
        candidate = &person;
        candidate_distance = d;
      }
    }
    if (candidate && threshold > candidate_distance) {
      candidate->last_seen = now;
      if (candidate->template_quality < record.sti_template_quality) {
        candidate->template_quality = record.sti_template_quality;
        candidate->face_template = record.sti_template;
      }
      record.sti_person_id = candidate->person_id;
    } else {
      persons.push_back({record.track_id, now, record.sti_template_quality, record.sti_template});
      record.sti_person_id = record.track_id;
    }
    record.sti_person_id_set = true;
  }
}

}  // namespace deze::facerec::vardovideoworker
