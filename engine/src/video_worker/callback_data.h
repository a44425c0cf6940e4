// The payload records of the video worker's five callback kinds: flat
// arrays, one per field and one element per face or search result, laid out
// into a StructStorage slot by slot as every client reads them. A record
// never owns the sample and template objects its pointers name; whoever
// holds the record hands them on or frees them (destroyObjects). The slot
// pointers point into the record's own arrays: valid while the record is
// neither refilled nor destroyed (moving it keeps them). No locks.
#pragma once

#include <cstdint>
#include <vector>

#include "api/struct_storage.h"
#include "sample/raw_sample.h"

namespace deze::facerec {

class TemplateImpl;

// A tracked frame of one stream: n faces.
struct TrackingCallbackDataNative {
  std::vector<RawSample> samples;
  // New copies of `samples`, made for this payload.
  std::vector<const RawSampleImpl*> sample_pointers;
  std::vector<int32_t> weak;
  std::vector<float> quality;
  std::vector<int32_t> good_light_and_blur;
  std::vector<int32_t> good_angles;
  std::vector<int32_t> detector_confirmed;
  std::vector<int32_t> depth_liveness_confirmed;
  std::vector<int32_t> good_face_size;
  std::vector<int32_t> age_gender_set;
  std::vector<int32_t> gender;
  std::vector<int32_t> age;
  std::vector<float> age_years;
  std::vector<int32_t> emotions_set;
  std::vector<int32_t> emotions_count;
  std::vector<int32_t> ir_liveness_confirmed;
  std::vector<int32_t> active_liveness_check;
  std::vector<int32_t> active_liveness_status;
  std::vector<float> active_liveness_progress;
  // The entries of all faces one after another, in face order.
  std::vector<float> emotions_confidence;
  std::vector<int32_t> emotions_emotion;
  int32_t stream_id = -1;
  int32_t frame_id = -1;
  StructStorage storage;
  bool converted = false;

  // Every per-face array to n; room for 7 emotion entries per face.
  void resize(int n);
  // Refuses a negative stream id (0xfbd88c6b), then a negative frame id
  // (0xfbd88c6c), before anything is written.
  StructStorage convert2StructStorage(int stream_id, int frame_id);
  // The same content with new sample objects of its own; not converted.
  TrackingCallbackDataNative copy() const;
  void destroyObjects();
};

// A template made from one sample.
struct TemplateCreatedCallbackDataNative {
  uint32_t stream_id = 0;
  uint32_t frame_id = 0;
  const RawSampleImpl* sample_pointer = nullptr;
  RawSample sample;
  float quality = 0;
  const TemplateImpl* face_template = nullptr;
  StructStorage storage;
  bool converted = false;

  StructStorage convert2StructStorage();
  // A new sample object of its own; no template.
  TemplateCreatedCallbackDataNative copy() const;
  void destroyObjects();

 protected:
  void fillSlots(StructStorage::Slots& slots) const;
};

// A template with its database search results (k of them, at least 1).
struct TrackingMatchFoundCallbackDataNative : TemplateCreatedCallbackDataNative {
  std::vector<uint64_t> person_ids;
  std::vector<uint64_t> element_ids;
  std::vector<float> distances;
  std::vector<float> fa_r;
  std::vector<float> fr_r;
  std::vector<float> scores;

  StructStorage convert2StructStorage();
  TrackingMatchFoundCallbackDataNative copy() const;
};

// An ended track.
struct TrackingLostCallbackDataNative {
  int32_t stream_id = 0;
  int32_t track_id = 0;
  int32_t first_frame_id = 0;
  int32_t last_frame_id = 0;
  float best_quality = 0;
  int32_t best_quality_frame_id = 0;
  RawSample best_quality_sample;
  // Null when the best sample holds no image.
  const RawSampleImpl* sample_pointer = nullptr;
  // Null when the track has no template.
  const TemplateImpl* face_template = nullptr;
  bool sti_person_id_set = false;
  int32_t sti_person_id = -1;
  StructStorage storage;
  bool converted = false;

  StructStorage convert2StructStorage();
  // A new sample object of its own (when the best sample has an image); no
  // template.
  TrackingLostCallbackDataNative copy() const;
  void destroyObjects();
};

// A person short-time identification forgot.
struct TrackingStiPersonOutdateCallbackDataNative {
  int32_t stream_id = 0;
  int32_t sti_person_id = 0;
  StructStorage storage;
  bool converted = false;

  StructStorage convert2StructStorage();
  TrackingStiPersonOutdateCallbackDataNative copy() const;
  // It holds no objects.
  void destroyObjects() {}
};

}  // namespace deze::facerec
