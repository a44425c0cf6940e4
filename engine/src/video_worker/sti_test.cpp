// Short-time identification through frame finishing, on a stepped clock:
// templates are the scripted recogniser's, whose distance is the
// difference of the template ids over 10; the threshold is 0.5.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "finishing_rig.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::sti_test {
namespace {

namespace vvw = vardovideoworker;
using vw_testing::FinishRig;
using vw_testing::FinishRigOptions;
using vw_testing::Kind;
using vw_testing::TrackEntry;
using F = deze::StructStorageFields;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Track {
  int track_id;
  int template_id;
  float quality = 1;
};

FinishRigOptions stiOptions(bool legacy = false) {
  FinishRigOptions options;
  options.processing_threads = 1;
  // Templates during tracking in both modes.
  options.matching_threads = 1;
  options.sti = true;
  options.tweak = [legacy](vvw::VardoSettings& s) { s.tracking.use_legacy_sti = legacy; };
  return options;
}

// Finishes frame `frame_id` with these tracks and makes each new sample's
// template, of the track's template id.
void see(FinishRig& rig, int frame_id, const std::vector<Track>& tracks) {
  std::vector<TrackEntry> entries;
  for (const Track& track : tracks) {
    TrackEntry entry;
    entry.track_id = track.track_id;
    entry.quality = track.quality;
    entries.push_back(entry);
  }
  rig.finish(frame_id, entries);
  for (const auto& task : rig.takeTasks()) {
    for (const Track& track : tracks)
      if (track.track_id == task.sample.getID()) rig.process(task, track.template_id);
  }
}

struct Lost {
  int track_id;
  bool set;
  int person_id;
};
std::vector<Lost> lostOf(FinishRig& rig) {
  std::vector<Lost> lost;
  for (const auto& d : rig.delivered(Kind::tracking_lost))
    lost.push_back({int(d.slots[F::track_id]), d.slots[F::sti_person_id_set] != 0,
                    int(d.slots[F::sti_person_id])});
  return lost;
}
std::vector<int> outdatedOf(FinishRig& rig) {
  std::vector<int> ids;
  for (const auto& d : rig.delivered(Kind::sti_person_outdated))
    ids.push_back(int(d.slots[F::sti_person_id]));
  return ids;
}
std::vector<int> personIds(FinishRig& rig) {
  std::vector<int> ids;
  for (const auto& person : rig.worker->trackingBlock().sti_persons[0])
    ids.push_back(person.person_id);
  return ids;
}

TEST(VardoSti, TracksEndingOnOneFrame) {
  struct Case {
    const char* name;
    int second_template;
    int second_person;
  };
  const Case cases[] = {
      {"within the threshold: the first's person", 13, 1},
      {"at the threshold: a new person", 15, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishRig rig(stiOptions());
    see(rig, 0, {{1, 10}, {2, c.second_template}});
    see(rig, 1, {});
    const auto lost = lostOf(rig);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_TRUE(lost[0].set && lost[1].set);
    EXPECT_EQ(lost[0].person_id, 1);
    EXPECT_EQ(lost[1].person_id, c.second_person);
  }
}

TEST(VardoSti, ALostTrackWithoutTemplateFoundsNobody) {
  FinishRig rig(stiOptions());
  rig.finish(0, {TrackEntry{3}});
  rig.takeTasks().front().tracked_face->in_template_processing = 0;  // never made
  rig.finish(1, {});
  const auto lost = lostOf(rig);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_FALSE(lost[0].set);
  EXPECT_EQ(lost[0].person_id, -1);
  EXPECT_TRUE(personIds(rig).empty());
}

// 2.5004 s counts as 2500 ms; the outdated person is reported before the
// frame's lost tracks.
TEST(VardoSti, OutdatingInWholeMilliseconds) {
  FinishRigOptions options = stiOptions();
  options.sti_outdate_seconds = 2.5004f;
  FinishRig rig(options);
  const auto founded = rig.now;
  see(rig, 0, {{1, 10}});
  see(rig, 1, {{2, 40}});  // track 1 founds person 1
  rig.now = founded + milliseconds(2500);
  see(rig, 2, {{2, 40}});
  EXPECT_TRUE(outdatedOf(rig).empty());
  rig.now += nanoseconds(1);
  see(rig, 3, {});
  rig.settle();
  std::vector<Kind> kinds;
  for (const auto& d : rig.harness.deliveries())
    if (d.kind == Kind::sti_person_outdated || d.kind == Kind::tracking_lost)
      kinds.push_back(d.kind);
  EXPECT_EQ(outdatedOf(rig), std::vector<int>{1});
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::tracking_lost, Kind::sti_person_outdated,
                                      Kind::tracking_lost}));
  EXPECT_EQ(personIds(rig), std::vector<int>{2});
}

// A person whose face is tracked again under a new track (with a template)
// stays while it is in view in the current mode; legacy mode forgets it.
TEST(VardoSti, ATrackedFaceKeepsItsPersonInCurrentMode) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    FinishRig rig(stiOptions(legacy));
    see(rig, 0, {{1, 10}});
    see(rig, 1, {{3, 11}});
    rig.now += milliseconds(3000);
    see(rig, 2, {{3, 11}});
    EXPECT_EQ(outdatedOf(rig), legacy ? std::vector<int>{1} : std::vector<int>{});
    see(rig, 3, {});
    const auto lost = lostOf(rig);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[1].person_id, legacy ? 3 : 1);
  }
}

// A matched person takes a strictly better template only and keeps its
// place; outdating stops at the first front person not outdated.
TEST(VardoSti, PersonsKeepTheirPlace) {
  FinishRig rig(stiOptions());
  const auto start = rig.now;
  see(rig, 0, {{1, 10, 0.5f}});
  see(rig, 1, {});  // person 1
  rig.now = start + milliseconds(1000);
  see(rig, 2, {{2, 40, 0.5f}});
  see(rig, 3, {});  // person 2
  rig.now = start + milliseconds(2000);
  see(rig, 4, {{3, 11, 0.9f}, {4, 12, 0.9f}});
  see(rig, 5, {});  // both are person 1; only 11 is better
  const auto& persons = rig.worker->trackingBlock().sti_persons[0];
  EXPECT_EQ(personIds(rig), (std::vector<int>{1, 2}));
  EXPECT_EQ(dynamic_cast<const vw_testing::CountedTemplate&>(*persons[0].face_template).id, 11);
  EXPECT_FLOAT_EQ(persons[0].template_quality, 0.9f);
  // Person 2 is past its time, but waits behind person 1.
  rig.now = start + milliseconds(4000);
  see(rig, 6, {});
  EXPECT_TRUE(outdatedOf(rig).empty());
  rig.now = start + milliseconds(4501);
  see(rig, 7, {});
  EXPECT_EQ(outdatedOf(rig), (std::vector<int>{1, 2}));
}

TEST(VardoSti, NoFreeRecognizer) {
  FinishRigOptions options = stiOptions();
  options.tweak = [](vvw::VardoSettings& s) { s.objects.free_recognizer = nullptr; };
  FinishRig rig(options);
  try {
    rig.finish(0, {});
    FAIL();
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(), "Assertion failed, error code: 0x1f9baed2.");
  }
  EXPECT_TRUE(rig.delivered(Kind::tracking).empty());
}

}  // namespace
}  // namespace deze::facerec::sti_test
