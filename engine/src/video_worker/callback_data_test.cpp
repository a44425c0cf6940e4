// The payloads as clients read them: every kind delivered by the public
// object and read back slot by slot through the harness's static entries.
#include "video_worker/callback_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_entries_test.h"
#include "video_worker/video_worker.h"
#include "video_worker_harness.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::callback_data_test {
namespace {

using vw_testing::CountedTemplate;
using vw_testing::Delivery;
using vw_testing::faceOf;
using vw_testing::FakeWorker;
using vw_testing::Harness;
using vw_testing::Kind;
using vw_testing::sampleOf;
using F = deze::StructStorageFields;
using Face = VideoWorker::TrackingCallbackSampleData;

// The slots a payload of the kind writes; all others must stay zero.
std::vector<int> writtenSlots(Kind kind) {
  // The numbers are spelled out rather than taken from the field names, so a field that moves to
  // another slot shows up as a failure.
  switch (kind) {
    case Kind::tracking:
      return {0, 1, 2, 3, 4, 5, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 40};
    case Kind::template_created:
      return {0, 1, 3, 6, 7};
    case Kind::match_found:
      // The slots of a created template plus seven more: the result count and the six result
      // arrays.
      return {0, 1, 3, 6, 7, 8, 9, 10, 11, 12, 13, 36};
    case Kind::tracking_lost:
      return {0, 3, 7, 14, 15, 16, 17, 20, 26, 27};
    case Kind::sti_person_outdated:
      return {0, 26};
  }
  // Reached for a value outside the enumeration; the empty list then demands that every slot be
  // zero.
  return {};
}

// Checks just the slots a kind must leave alone. The values of the written ones are up to each
// test, as a written slot may rightly be zero too.
void expectOnlyWritten(const Delivery& d) {
  const std::vector<int> written = writtenSlots(d.kind);
  for (int slot = 0; slot < F::max_fields_count; ++slot) {
    if (std::find(written.begin(), written.end(), slot) != written.end()) continue;
    EXPECT_EQ(d.slots[slot], 0) << "slot " << slot;
  }
}

// One subscriber of every list of every kind.
class VideoWorkerPayloads : public ::testing::Test {
 protected:
  // The subscribers are added before any test body runs, so no delivery can be missed. A fatal
  // failure in here makes the framework skip the body, which would otherwise work with a half set
  // up object.
  void SetUp() override {
    vw = std::make_unique<FakeWorker>(harness.params());
    apiException* e = nullptr;
    vw->setThisVW(&harness, &e);
    void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
    vw->addTrackingCallback(counting, &calls, &e);
    vw->addTemplateCreatedCallback(counting, &calls, &e);
    vw->addMatchFoundCallback(counting, &calls, &e);
    vw->addTrackingLostCallback(counting, &calls, &e);
    vw->addStiPersonOutdatedCallback(counting, &calls, &e);
    ASSERT_EQ(e, nullptr);
  }
  // The worker goes first, because it may still hold templates. The test body has returned by now
  // and its own shared pointers are gone, so a template still alive has been leaked by a payload.
  void TearDown() override {
    vw.reset();
    EXPECT_EQ(CountedTemplate::live, 0);
  }
  // The kind's next delivery not read yet.
  Delivery next(Kind kind) {
    // A kind not read before starts at 0 in the map. The first call thus takes index 0 and waits
    // for one delivery, the second takes index 1 and waits for two.
    const size_t index = read[kind]++;
    // An ASSERT macro needs a function returning void, so a missing delivery is thrown instead;
    // the framework reports the exception as a failure of the test.
    if (!harness.waitFor(kind, index + 1)) throw std::runtime_error("no delivery");
    const Delivery d = harness.deliveries(kind).at(index);
    expectOnlyWritten(d);
    return d;
  }
  // Sends one frame and reads the delivery that belongs to it. This holds as long as each earlier
  // tracking delivery was read, since next takes them strictly in order.
  Delivery tracking(int stream_id, int frame_id, const std::vector<Face>& faces) {
    vw->callTrackingCallback(stream_id, frame_id, faces);
    return next(Kind::tracking);
  }

  // Declared before the worker, as is the counter, so that both outlive it: the worker is given
  // their addresses, and members are destroyed in reverse order.
  Harness harness;
  std::atomic<int> calls{0};
  std::map<Kind, size_t> read;
  std::unique_ptr<FakeWorker> vw;
};

// The first face gets values that differ from the defaults in nearly every field, the second keeps
// its defaults except for the quality. A value written for the wrong face or into the wrong slot
// therefore changes an expected pair.
TEST_F(VideoWorkerPayloads, EveryFieldOfATrackedFaceInItsSlot) {
  Face face = faceOf(31, 9);
  face.weak = true;
  face.quality = 0.75f;
  face.good_light_and_blur = 1;
  face.good_angles = 2;
  face.detector_confirmed = 0;
  face.depth_liveness_confirmed = 3;
  face.good_face_size = 1;
  face.age_gender_set = true;
  face.gender = 1;
  face.age = 2;
  face.age_years = 33.5f;
  // Set without any entries, which shows that the flag and the count are independent: the flag is
  // expected as 1 and the count as 0.
  face.emotions_set = true;
  face.ir_liveness_confirmed = 2;
  face.active_liveness_check = 4;
  face.active_liveness_status = 5;
  face.active_liveness_progress = 0.25f;
  Face second = faceOf(32, 9);
  second.quality = 0.5f;
  const Delivery d = tracking(2, 9, {face, second});
  EXPECT_EQ(d.slots[F::stream_id], 2);
  EXPECT_EQ(d.slots[F::frame_id], 9);
  EXPECT_EQ(d.slots[F::samples_count], 2);
  EXPECT_EQ(d.sample_ids, (std::vector<int>{31, 32}));
  EXPECT_EQ(d.sample_frame_ids, (std::vector<int>{9, 9}));
  // Each pair names a slot and the values expected there, in face order. Flags of type bool are
  // expected as 1 and 0.
  const std::vector<std::pair<int, std::vector<int64_t>>> ints = {
      {F::samples_weak, {1, 0}},
      {F::samples_good_light_and_blur, {1, 0}},
      {F::samples_good_angles, {2, 0}},
      {F::samples_detector_confirmed, {0, 0}},
      {F::samples_depth_liveness_confirmed, {3, 0}},
      {F::samples_good_face_size, {1, 0}},
      {F::samples_age_gender_set, {1, 0}},
      {F::samples_gender, {1, 0}},
      {F::samples_age, {2, 0}},
      {F::samples_emotions_set, {1, 0}},
      {F::samples_emotions_count, {0, 0}},
      {F::samples_ir_liveness_confirmed, {2, 0}},
      {F::samples_active_liveness_check, {4, 0}},
      {F::samples_active_liveness_status, {5, 0}},
  };
  for (const auto& [slot, values] : ints) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(d.ints.at(slot), values);
  }
  // The fractions used are exact in binary, so the vectors can be compared for equality without a
  // tolerance.
  EXPECT_EQ(d.floats.at(F::samples_quality), (std::vector<float>{0.75f, 0.5f}));
  EXPECT_EQ(d.floats.at(F::samples_age_years), (std::vector<float>{33.5f, 0}));
  EXPECT_EQ(d.floats.at(F::samples_active_liveness_progress), (std::vector<float>{0.25f, 0}));
  EXPECT_EQ(calls, 1);
}

// Covers the three shapes of the emotion arrays: no faces at all, faces without entries, and faces
// with different numbers of entries.
TEST_F(VideoWorkerPayloads, TrackingEdgeCases) {
  // No faces: the ids and the count, nothing else.
  Delivery d = tracking(1, 4, {});
  EXPECT_EQ(d.slots[F::stream_id], 1);
  EXPECT_EQ(d.slots[F::frame_id], 4);
  EXPECT_EQ(d.slots[F::samples_count], 0);
  // Starts at 3, past the ids and the count checked above. The array slots must be null here even
  // though the record owns empty vectors.
  for (int slot = 3; slot < F::max_fields_count; ++slot) EXPECT_EQ(d.slots[slot], 0) << slot;

  // Faces without emotion entries: no emotion arrays, n zero counts.
  d = tracking(1, 5, {faceOf(1, 5), faceOf(2, 5), faceOf(3, 5)});
  EXPECT_TRUE(d.isNull(F::samples_emotions_confidence));
  EXPECT_TRUE(d.isNull(F::samples_emotions_emotion));
  EXPECT_EQ(d.ints.at(F::samples_emotions_count), (std::vector<int64_t>{0, 0, 0}));

  // Two and three entries: five, the first face's first.
  Face two = faceOf(1, 6), three = faceOf(2, 6);
  two.emotions_count = 2;
  three.emotions_count = 3;
  // All seven places are filled although the counts are 2 and 3, so entries beyond a face's count
  // would be noticed in the payload. The second face's emotions start at 10 to tell the faces
  // apart.
  for (int i = 0; i < 7; ++i) {
    two.emotions_confidence[i] = 0.1f * float(i + 1);
    two.emotions_emotion[i] = i;
    three.emotions_confidence[i] = 0.01f * float(i + 1);
    three.emotions_emotion[i] = 10 + i;
  }
  d = tracking(1, 6, {two, three});
  EXPECT_EQ(d.ints.at(F::samples_emotions_count), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(d.floats.at(F::samples_emotions_confidence),
            (std::vector<float>{0.1f, 0.2f, 0.01f, 0.02f, 0.03f}));
  // Entries 0 and 1 come from the first face, 10 to 12 from the second, with no gap for the first
  // face's five unused places.
  EXPECT_EQ(d.ints.at(F::samples_emotions_emotion), (std::vector<int64_t>{0, 1, 10, 11, 12}));
}

TEST_F(VideoWorkerPayloads, TemplateCreatedAndMatchFoundWidenTheirIdsWithoutSign) {
  const auto templ = std::make_shared<CountedTemplate>(41);
  // The negative frame id is accepted for this kind, while a tracking payload refuses it. As an
  // unsigned 32-bit number -2 is 0xfffffffe, and it must not be sign-extended to 64 bits.
  vw->callTemplateCreatedCallback(3, -2, sampleOf(7, 8), 0.625f, templ);
  Delivery d = next(Kind::template_created);
  EXPECT_EQ(d.slots[F::stream_id], 3);
  EXPECT_EQ(d.slots[F::frame_id], int64_t{0xfffffffe});
  EXPECT_EQ(d.real(F::quality), 0.625);
  EXPECT_EQ(d.sample_ids, std::vector<int>{7});
  EXPECT_EQ(d.template_id, 41);

  VideoWorker::SearchResult none;
  // All 64 bits set: the ids travel at full width, so read back as signed numbers they are -1,
  // unlike the 32-bit stream id below.
  none.person_id = none.element_id = ~uint64_t{0};
  none.distance = 1.5;
  none.fa_r = 0.25;
  none.fr_r = 0.125;
  none.score = 0.5;
  // The same template object is sent a second time, so the first payload's release must not have
  // destroyed it; the id 41 is expected again.
  vw->callMatchFoundCallback(-1, 12, sampleOf(7, 12), 0.5f, templ, {none});
  d = next(Kind::match_found);
  EXPECT_EQ(d.slots[F::stream_id], int64_t{0xffffffff});
  EXPECT_EQ(d.slots[F::frame_id], 12);
  EXPECT_EQ(d.slots[F::search_results_count], 1);
  EXPECT_EQ(d.ints.at(F::search_results_person_id), std::vector<int64_t>{-1});
  EXPECT_EQ(d.ints.at(F::search_results_element_id), std::vector<int64_t>{-1});
  EXPECT_EQ(d.floats.at(F::search_results_distance), std::vector<float>{1.5f});
  EXPECT_EQ(d.floats.at(F::search_results_fa_r), std::vector<float>{0.25f});
  EXPECT_EQ(d.floats.at(F::search_results_fr_r), std::vector<float>{0.125f});
  EXPECT_EQ(d.floats.at(F::search_results_score), std::vector<float>{0.5f});
  EXPECT_EQ(d.template_id, 41);
}

TEST_F(VideoWorkerPayloads, TrackingLostAndPersonOutdated) {
  VideoWorker::TrackingCallbackLostSampleData lost;
  lost.first_frame_id = 3;
  lost.last_frame_id = 9;
  lost.best_quality = 0.875f;
  lost.best_quality_frame_id = 5;
  lost.track_id = 12;
  // The frame id 9 passed here has no slot of its own in this payload; the 9 that arrives is the
  // last frame id of the track.
  vw->callTrackingLostCallback(4, 9, lost);
  Delivery d = next(Kind::tracking_lost);
  // Without best sample and template.
  EXPECT_TRUE(d.isNull(F::samples));
  EXPECT_TRUE(d.isNull(F::face_template));
  EXPECT_EQ(d.slots[F::sti_person_id], -1);
  EXPECT_EQ(d.slots[F::sti_person_id_set], 0);
  EXPECT_EQ(d.slots[F::stream_id], 4);
  EXPECT_EQ(d.slots[F::first_frame_id], 3);
  EXPECT_EQ(d.slots[F::last_frame_id], 9);
  EXPECT_EQ(d.real(F::best_quality), 0.875);
  EXPECT_EQ(d.slots[F::best_quality_frame_id], 5);
  EXPECT_EQ(d.slots[F::track_id], 12);

  // The record from the first call is reused and only extended, so the second delivery differs by
  // the sample, the template and the person.
  lost.best_quality_sample = sampleOf(12, 5);
  lost.best_quality_template = std::make_shared<CountedTemplate>(6);
  lost.sti_person_id_set = true;
  lost.sti_person_id = 70;
  vw->callTrackingLostCallback(4, 9, lost);
  d = next(Kind::tracking_lost);
  EXPECT_EQ(d.sample_ids, std::vector<int>{12});
  EXPECT_EQ(d.template_id, 6);
  EXPECT_EQ(d.slots[F::sti_person_id], 70);
  EXPECT_EQ(d.slots[F::sti_person_id_set], 1);

  // Of the three numbers 5 and 70 are expected back. The 100 must reach no slot, which next checks
  // by demanding zeros outside the two written ones.
  vw->callStiPersonOutdatedCallback(5, 100, 70);
  d = next(Kind::sti_person_outdated);
  EXPECT_EQ(d.slots[F::stream_id], 5);
  EXPECT_EQ(d.slots[F::sti_person_id], 70);
}

TEST(VideoWorkerPayloadRecords, NegativeIdsAreRefusedBeforeAnySlotIsWritten) {
  struct Case {
    const char* why;
    int stream_id;
    int frame_id;
    uint32_t code;
  };
  // In the first case both ids are negative, so the code of the stream check proves that it runs
  // before the frame check.
  const Case cases[] = {
      {"stream first", -1, -1, 0xfbd88c6b},
      {"then the frame", 0, -1, 0xfbd88c6c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrackingCallbackDataNative record;
    record.resize(1);
    try {
      record.convert2StructStorage(c.stream_id, c.frame_id);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message,
                "Assertion failed, error code: " + vud::utils::rassert::codeText(c.code) + ".");
    }
    EXPECT_FALSE(record.converted);
    // In the second case the stream id passed is a valid 0. Finding the initial -1 shows that it
    // was not stored before the frame id was checked.
    EXPECT_EQ(record.stream_id, -1);
    for (int slot = 0; slot < F::max_fields_count; ++slot)
      EXPECT_EQ(record.storage.getInt64(slot), 0);
  }
}

TEST(VideoWorkerPayloadRecords, CopiesConvertToTheSameContentsWithObjectsOfTheirOwn) {
  TrackingCallbackDataNative source;
  source.resize(2);
  for (int i = 0; i < 2; ++i) {
    source.samples[i] = sampleOf(i + 1, 3);
    source.sample_pointers[i] = new RawSample(source.samples[i]);
    source.quality[i] = 0.5f * float(i);
  }
  // The counts add up to 3, the length of both entry arrays, as a reader of the payload requires.
  source.emotions_count = {2, 1};
  source.emotions_confidence = {0.25f, 0.5f, 0.75f};
  source.emotions_emotion = {1, 2, 3};
  // Conversion is what stores the ids 2 and 3 in the source; the copy takes them from there and
  // passes them to its own conversion.
  source.convert2StructStorage(2, 3);
  TrackingCallbackDataNative copy = source.copy();
  EXPECT_FALSE(copy.converted);
  copy.convert2StructStorage(copy.stream_id, copy.frame_id);
  // Both payloads are read while the records and their samples are still alive, since the slots
  // are mere addresses.
  const Delivery a = vw_testing::readPayload(Kind::tracking, &source.storage);
  const Delivery b = vw_testing::readPayload(Kind::tracking, &copy.storage);
  EXPECT_EQ(a.ints, b.ints);
  EXPECT_EQ(a.floats, b.floats);
  EXPECT_EQ(a.sample_ids, b.sample_ids);
  EXPECT_EQ(b.slots[F::frame_id], 3);
  // Equal contents at different addresses: the copy's slots must point into its own arrays, or
  // they would dangle once the source is gone.
  EXPECT_NE(a.slots[F::samples_emotions_confidence], b.slots[F::samples_emotions_confidence]);
  for (int i = 0; i < 2; ++i) EXPECT_NE(source.sample_pointers[i], copy.sample_pointers[i]);
  // Each record frees its own samples. Had the copy shared them, the second call would delete them
  // again.
  source.destroyObjects();
  copy.destroyObjects();

  TrackingLostCallbackDataNative lost;
  lost.sti_person_id_set = true;
  lost.sti_person_id = 9;
  lost.best_quality_sample = sampleOf(4, 4);
  // The source never had a sample object, yet the copy makes one from the stored sample. So only
  // the copy has something to destroy at the end.
  TrackingLostCallbackDataNative lost_copy = lost.copy();
  EXPECT_TRUE(lost_copy.sti_person_id_set);
  EXPECT_EQ(lost_copy.sti_person_id, 9);
  EXPECT_NE(lost_copy.sample_pointer, nullptr);
  EXPECT_EQ(lost_copy.face_template, nullptr);
  lost_copy.destroyObjects();
}

}  // namespace
}  // namespace deze::facerec::callback_data_test
