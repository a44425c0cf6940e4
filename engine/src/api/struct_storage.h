// The record a video-worker callback reads its event's fields from, as an
// engine object of the C interface.
#pragma once

#include <array>
#include <cstdint>

#include "api/api_object.h"

namespace deze {

// The numbered slots of a video-worker callback record. One numbering
// serves every kind of record; 18, 19 and 41 are never written. Scoped by
// the struct, so that the names stay out of the namespace.
struct StructStorageFields {
  enum : int {
    stream_id = 0,
    frame_id = 1,
    samples_count = 2,
    samples = 3,
    samples_weak = 4,
    samples_quality = 5,
    quality = 6,
    face_template = 7,
    search_results_count = 8,
    search_results_person_id = 9,
    search_results_element_id = 10,
    search_results_distance = 11,
    search_results_fa_r = 12,
    search_results_fr_r = 13,
    first_frame_id = 14,
    last_frame_id = 15,
    best_quality = 16,
    best_quality_frame_id = 17,
    track_id = 20,
    samples_good_light_and_blur = 21,
    samples_good_angles = 22,
    samples_detector_confirmed = 23,
    samples_depth_liveness_confirmed = 24,
    samples_good_face_size = 25,
    sti_person_id = 26,
    sti_person_id_set = 27,
    samples_age_gender_set = 28,
    samples_gender = 29,
    samples_age = 30,
    samples_age_years = 31,
    samples_emotions_set = 32,
    samples_emotions_count = 33,
    samples_emotions_confidence = 34,
    samples_emotions_emotion = 35,
    search_results_score = 36,
    samples_ir_liveness_confirmed = 37,
    samples_active_liveness_check = 38,
    samples_active_liveness_status = 39,
    samples_active_liveness_progress = 40,
    poll_tracking = 42,
    poll_template_created = 43,
    poll_match_found = 44,
    poll_tracking_lost = 45,
    poll_sti_person_outdated = 46,
    max_fields_count = 47
  };
};

}  // namespace deze

namespace deze::facerec {

class StructStorageImpl : public apiObject {};

// A plain value of 47 untagged 8-byte slots: the reader chooses by the
// slot's number whether it holds an integer, a double or a pointer. It owns
// nothing its pointers point at. Read-only after construction, so any
// thread may read it.
class StructStorage : public StructStorageImpl {
 public:
  union Slot {
    int64_t integer;
    double real;
    const void* pointer;
  };
  static_assert(sizeof(Slot) == 8, "a slot is 8 bytes");
  using Slots = std::array<Slot, deze::StructStorageFields::max_fields_count>;

  // All slots zero.
  StructStorage() : slots_{} {}
  explicit StructStorage(const Slots& slots) : slots_(slots) {}

  // The slot's 8 bytes read as the result type, without conversion. A
  // field_id outside 0 .. 46 throws the engine's check error, each
  // operation with its own code.
  virtual int64_t getInt64(int field_id) const;
  virtual double getDouble(int field_id) const;
  virtual const void* getPointer(int field_id) const;

 private:
  Slots slots_;
};

}  // namespace deze::facerec
