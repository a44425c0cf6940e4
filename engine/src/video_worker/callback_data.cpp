/*
 * Lays filled callback records out as the slots clients read, and duplicates or frees the objects
 * the records point at. A record's arrays and pointers are filled first and converted afterwards:
 * conversion starts from zeroed slots, writes ids, counts and addresses, keeps the result in the
 * record and returns it. Because array slots hold addresses, an array that grows or is refilled
 * after conversion leaves its slot pointing at old memory. A copy takes over the contents and
 * starts unconverted, so it needs a conversion of its own before its storage means anything.
 */
#include "video_worker/callback_data.h"

#include "api/template.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

using F = deze::StructStorageFields;
using Slots = StructStorage::Slots;

void setInt(Slots& slots, int field, int64_t value) { slots[field].integer = value; }
void setReal(Slots& slots, int field, double value) { slots[field].real = value; }
void setPointer(Slots& slots, int field, const void* pointer) { slots[field].pointer = pointer; }

// An empty array is a null slot.
template <typename T>
void setArray(Slots& slots, int field, const std::vector<T>& array) {
  // data() of an empty vector may be null or not, so the choice is made here and readers can rely
  // on null.
  setPointer(slots, field, array.empty() ? nullptr : array.data());
}

// Ends the recursion of the overload below. It has to be declared first, because the call inside
// that template would not find it otherwise; with a single array left it wins as the more
// specialised of the two.
template <typename T>
void resizeAll(size_t n, std::vector<T>& array) {
  array.resize(n);
}
template <typename T, typename... Rest>
void resizeAll(size_t n, std::vector<T>& array, Rest&... rest) {
  array.resize(n);
  resizeAll(n, rest...);
}

// The caller owns the new object until it is handed on or deleted through destroyObjects.
const RawSampleImpl* newCopy(const RawSample& sample) { return new RawSample(sample); }

}  // namespace

// ---- tracking

void TrackingCallbackDataNative::resize(int n) {
  // A negative n counts as zero faces; casting it directly would ask for an enormous size.
  const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
  samples.resize(size);
  // New entries start as null, which destroyObjects can delete harmlessly. Shrinking drops
  // pointers without deleting them, so live objects have to be handed on or destroyed before that.
  sample_pointers.resize(size, nullptr);
  resizeAll(size, weak, quality, good_light_and_blur, good_angles, detector_confirmed,
            depth_liveness_confirmed, good_face_size, age_gender_set, gender, age, age_years,
            emotions_set, emotions_count, ir_liveness_confirmed, active_liveness_check,
            active_liveness_status, active_liveness_progress);
  // Only capacity is set here, the sizes stay as they are: for 3 faces there is room for 21
  // entries, and the filler appends as many as the faces really have.
  emotions_confidence.reserve(7 * size);
  emotions_emotion.reserve(7 * size);
}

StructStorage TrackingCallbackDataNative::convert2StructStorage(int stream, int frame) {
  // Both checks come before the first assignment, so a refused call leaves ids, storage and the
  // converted flag untouched.
  RASSERT_NOEXPR(stream >= 0, 0xfbd88c6b);
  RASSERT_NOEXPR(frame >= 0, 0xfbd88c6c);
  stream_id = stream;
  frame_id = frame;
  // Value initialisation zeroes the whole set, so a slot that is not written below reads as zero
  // or null.
  Slots slots{};
  setInt(slots, F::stream_id, stream_id);
  setInt(slots, F::frame_id, frame_id);
  setInt(slots, F::samples_count, static_cast<int64_t>(samples.size()));
  if (!samples.empty()) {
    // Clients get the array of object pointers, not the `samples` vector of values. In the other
    // payloads this slot holds the pointer to the one sample itself.
    setArray(slots, F::samples, sample_pointers);
    setArray(slots, F::samples_weak, weak);
    setArray(slots, F::samples_quality, quality);
    setArray(slots, F::samples_good_light_and_blur, good_light_and_blur);
    setArray(slots, F::samples_good_angles, good_angles);
    setArray(slots, F::samples_detector_confirmed, detector_confirmed);
    setArray(slots, F::samples_depth_liveness_confirmed, depth_liveness_confirmed);
    setArray(slots, F::samples_good_face_size, good_face_size);
    setArray(slots, F::samples_age_gender_set, age_gender_set);
    setArray(slots, F::samples_gender, gender);
    setArray(slots, F::samples_age, age);
    setArray(slots, F::samples_age_years, age_years);
    setArray(slots, F::samples_emotions_set, emotions_set);
    setArray(slots, F::samples_emotions_count, emotions_count);
    // These two can be empty although there are faces, and then become null slots. Otherwise a
    // reader finds a face's entries by adding up the counts before it: with counts 2 and 3 the
    // second face starts at index 2.
    setArray(slots, F::samples_emotions_confidence, emotions_confidence);
    setArray(slots, F::samples_emotions_emotion, emotions_emotion);
    setArray(slots, F::samples_ir_liveness_confirmed, ir_liveness_confirmed);
    setArray(slots, F::samples_active_liveness_check, active_liveness_check);
    setArray(slots, F::samples_active_liveness_status, active_liveness_status);
    setArray(slots, F::samples_active_liveness_progress, active_liveness_progress);
  }
  storage = StructStorage(slots);
  converted = true;
  return storage;
}

TrackingCallbackDataNative TrackingCallbackDataNative::copy() const {
  TrackingCallbackDataNative out;
  // Gives the copy null sample pointers to be filled at the end. The source's pointers are not
  // taken over, as both records would then delete the same objects.
  out.resize(static_cast<int>(sample_pointers.size()));
  out.stream_id = stream_id;
  out.frame_id = frame_id;
  out.samples = samples;
  out.weak = weak;
  out.quality = quality;
  out.good_light_and_blur = good_light_and_blur;
  out.good_angles = good_angles;
  out.detector_confirmed = detector_confirmed;
  out.depth_liveness_confirmed = depth_liveness_confirmed;
  out.good_face_size = good_face_size;
  out.age_gender_set = age_gender_set;
  out.gender = gender;
  out.age = age;
  out.age_years = age_years;
  out.emotions_set = emotions_set;
  out.emotions_count = emotions_count;
  out.ir_liveness_confirmed = ir_liveness_confirmed;
  out.active_liveness_check = active_liveness_check;
  out.active_liveness_status = active_liveness_status;
  out.active_liveness_progress = active_liveness_progress;
  out.emotions_confidence = emotions_confidence;
  out.emotions_emotion = emotions_emotion;
  // Objects last: nothing above can leave them behind.
  for (size_t i = 0; i < out.samples.size() && i < out.sample_pointers.size(); ++i)
    out.sample_pointers[i] = newCopy(out.samples[i]);
  return out;
}

void TrackingCallbackDataNative::destroyObjects() {
  for (auto& sample : sample_pointers) {
    // Resetting to null makes a second call harmless. After a conversion the samples slot still
    // leads to this array, whose entries now read as null.
    delete sample;
    sample = nullptr;
  }
}

// ---- template created and match found

void TemplateCreatedCallbackDataNative::fillSlots(Slots& slots) const {
  // The ids are unsigned 32-bit and widen without sign: an id given as -2 is held as 4294967294
  // and reaches the 64-bit slot as that number.
  setInt(slots, F::stream_id, static_cast<int64_t>(stream_id));
  setInt(slots, F::frame_id, static_cast<int64_t>(frame_id));
  setPointer(slots, F::samples, sample_pointer);
  setReal(slots, F::quality, quality);
  setPointer(slots, F::face_template, face_template);
}

StructStorage TemplateCreatedCallbackDataNative::convert2StructStorage() {
  Slots slots{};
  // fillSlots writes its own slots and clears none, so it relies on being handed a zeroed set.
  fillSlots(slots);
  storage = StructStorage(slots);
  converted = true;
  return storage;
}

TemplateCreatedCallbackDataNative TemplateCreatedCallbackDataNative::copy() const {
  TemplateCreatedCallbackDataNative out;
  out.stream_id = stream_id;
  out.frame_id = frame_id;
  out.quality = quality;
  out.sample = sample;
  // Built from the stored sample value, so the copy gets an object even if this record's pointer
  // is already null. The template pointer stays null, since a second holder would delete it twice.
  out.sample_pointer = newCopy(sample);
  return out;
}

void TemplateCreatedCallbackDataNative::destroyObjects() {
  delete sample_pointer;
  sample_pointer = nullptr;
  delete face_template;
  face_template = nullptr;
}

StructStorage TrackingMatchFoundCallbackDataNative::convert2StructStorage() {
  Slots slots{};
  fillSlots(slots);
  // This count is the one length clients get for the six arrays below, so all of them must hold as
  // many elements as person_ids.
  setInt(slots, F::search_results_count, static_cast<int64_t>(person_ids.size()));
  setArray(slots, F::search_results_person_id, person_ids);
  setArray(slots, F::search_results_element_id, element_ids);
  setArray(slots, F::search_results_distance, distances);
  setArray(slots, F::search_results_fa_r, fa_r);
  setArray(slots, F::search_results_fr_r, fr_r);
  setArray(slots, F::search_results_score, scores);
  storage = StructStorage(slots);
  converted = true;
  return storage;
}

TrackingMatchFoundCallbackDataNative TrackingMatchFoundCallbackDataNative::copy() const {
  TrackingMatchFoundCallbackDataNative out;
  out.stream_id = stream_id;
  out.frame_id = frame_id;
  out.quality = quality;
  out.sample = sample;
  out.person_ids = person_ids;
  out.element_ids = element_ids;
  out.distances = distances;
  out.fa_r = fa_r;
  out.fr_r = fr_r;
  out.scores = scores;
  // Allocated after the vector copies, so an exception from one of those cannot leak the new
  // sample. The inherited destroyObjects frees it.
  out.sample_pointer = newCopy(sample);
  return out;
}

// ---- tracking lost

StructStorage TrackingLostCallbackDataNative::convert2StructStorage() {
  Slots slots{};
  setInt(slots, F::stream_id, stream_id);
  // Null is a valid value here and for the template below; a track may end without either.
  setPointer(slots, F::samples, sample_pointer);
  setPointer(slots, F::face_template, face_template);
  setInt(slots, F::first_frame_id, first_frame_id);
  setInt(slots, F::last_frame_id, last_frame_id);
  setReal(slots, F::best_quality, best_quality);
  setInt(slots, F::best_quality_frame_id, best_quality_frame_id);
  setInt(slots, F::track_id, track_id);
  setInt(slots, F::sti_person_id, sti_person_id);
  // The flag tells whether the id above it is meaningful; an id that was never set is still
  // written, as -1.
  setInt(slots, F::sti_person_id_set, sti_person_id_set ? 1 : 0);
  storage = StructStorage(slots);
  converted = true;
  return storage;
}

TrackingLostCallbackDataNative TrackingLostCallbackDataNative::copy() const {
  TrackingLostCallbackDataNative out;
  out.stream_id = stream_id;
  out.track_id = track_id;
  out.first_frame_id = first_frame_id;
  out.last_frame_id = last_frame_id;
  out.best_quality = best_quality;
  out.best_quality_frame_id = best_quality_frame_id;
  out.best_quality_sample = best_quality_sample;
  out.sti_person_id_set = sti_person_id_set;
  out.sti_person_id = sti_person_id;
  // The stored sample decides, not this record's pointer, so a record whose pointer was never made
  // still yields a copy with an object. Without an image the pointer stays null.
  if (best_quality_sample.hasImage()) out.sample_pointer = newCopy(best_quality_sample);
  return out;
}

void TrackingLostCallbackDataNative::destroyObjects() {
  // The slots of a converted record hold these addresses themselves, so its storage must not be
  // read for them after this.
  delete sample_pointer;
  sample_pointer = nullptr;
  delete face_template;
  face_template = nullptr;
}

// ---- person outdated

StructStorage TrackingStiPersonOutdateCallbackDataNative::convert2StructStorage() {
  Slots slots{};
  setInt(slots, F::stream_id, stream_id);
  setInt(slots, F::sti_person_id, sti_person_id);
  storage = StructStorage(slots);
  converted = true;
  return storage;
}

TrackingStiPersonOutdateCallbackDataNative TrackingStiPersonOutdateCallbackDataNative::copy()
    const {
  TrackingStiPersonOutdateCallbackDataNative out;
  out.stream_id = stream_id;
  out.sti_person_id = sti_person_id;
  return out;
}

}  // namespace deze::facerec
