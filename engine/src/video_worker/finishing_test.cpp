// Frame finishing on hand-built complete states: track records, verdicts,
// removal, best samples and processing tasks, the frame's callbacks, the
// checks of the state and the records, and the debug block.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "finishing_rig.h"
#include "liveness/active_liveness.h"
#include "video_worker/tracking_state.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::finishing_test {
namespace {

namespace vvw = vardovideoworker;
using vw_testing::FinishRig;
using vw_testing::FinishRigOptions;
using vw_testing::Kind;
using vw_testing::stateOf;
using vw_testing::TrackEntry;
using F = deze::StructStorageFields;

// Entry of a track that passes the checks; fields not set here keep the defaults of TrackEntry.
// The delay counts frames back from the frame being finished: delay 1 in frame 3 puts the sample
// on frame 2.
TrackEntry good(int track_id, float quality = 1, int delay = 0) {
  TrackEntry entry;
  entry.track_id = track_id;
  entry.quality = quality;
  entry.delay = delay;
  return entry;
}
// In the per-check fields of an entry 0 is a pass and 1 a failure, so detector = 1 is a rejection
// although the field reads like a confirmation.
TrackEntry rejected(int track_id) {
  TrackEntry entry = good(track_id);
  entry.detector = 1;
  return entry;
}

// Runs the call and returns the code of the rassert error it throws, or 0 when it returns
// normally. Other exception types pass through and fail the test.
uint32_t codeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const vud::utils::rassert::Error& e) {
    return e.code;
  }
  return 0;
}

// Processing and matching threads, so that good samples become tasks.
FinishRigOptions processing(int matching_threads = 1) {
  // With matching_threads at 0 the tests get a worker that takes samples for processing but has no
  // thread to match the templates.
  FinishRigOptions options;
  options.processing_threads = 1;
  options.matching_threads = matching_threads;
  return options;
}

// The reset has to turn away frames still on their way from before it. With next_frame_id at 5
// when the stream is reset, frame 4 is dropped: no record of track 8 and no tracking callback.
// Frame 5 is the first one accepted.
TEST(VardoFinishing, FrameFromBeforeTheResetChangesNothing) {
  FinishRig rig;
  rig.finish(0, {good(7)});
  rig.settle();
  // Set by hand, because the rig hands over finished states directly; this stands for frames 0 to
  // 4 having been given out before the reset.
  rig.worker->trackingBlock().next_frame_id[0] = 5;
  EXPECT_EQ(rig.worker->resetStream(0), 0);
  rig.finish(4, {good(8)});
  // Empty for two reasons: the reset dropped the record of track 7, and the late frame did not
  // make one for track 8.
  EXPECT_TRUE(rig.records().empty());
  rig.finish(5, {good(8)});
  const auto tracking = rig.delivered(Kind::tracking);
  ASSERT_EQ(tracking.size(), 2u);
  EXPECT_EQ(tracking[0].slots[F::frame_id], 0);
  EXPECT_EQ(tracking[1].slots[F::frame_id], 5);
  EXPECT_EQ(tracking[1].sample_ids, std::vector<int>{8});
}

// Occlusion on the current frame still makes a record, so track 1 is known but has no best sample
// yet. An occluded entry from an earlier frame, track 2 at delay 1, does not even make a record.
// Only track 3 gives a sample.
TEST(VardoFinishing, OccludedTracksGiveNoSample) {
  FinishRig rig;
  TrackEntry now = good(1);
  now.occluded = true;
  TrackEntry earlier = good(2, 1, 1);
  earlier.occluded = true;
  rig.finish(3, {now, earlier, good(3)});
  const auto records = rig.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->track_id, 1);
  EXPECT_FALSE(records[0]->best_quality_init);
  EXPECT_EQ(records[1]->track_id, 3);
  const auto tracking = rig.delivered(Kind::tracking);
  ASSERT_EQ(tracking.size(), 1u);
  EXPECT_EQ(tracking[0].sample_ids, std::vector<int>{3});
}

// Detector rejections on the newest frame: limit 2, at most 1 s without a
// confirmation; frames are 0.1 s apart.
TEST(VardoFinishing, DetectorRejectionsRemoveTracks) {
  struct Case {
    const char* name;
    bool offline;
    int first_rejected;  // frames before are confirmed, from frame 0
    int removed_at;
  };
  // Both limits must be exceeded, not just reached. Offline, rejections on frames 1, 2 and 3 count
  // to 3, over the limit of 2. By time the count is over at frame 3 too, but frame 10 is exactly
  // 1.0 s after the confirmation, so the track lasts until frame 11.
  const Case cases[] = {
      {"offline: the third rejection", true, 1, 3},
      {"by time: also over a second", false, 1, 11},
      {"never confirmed: counts from tick 0", false, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishRigOptions options;
    options.tweak = [&](vvw::VardoSettings& s) {
      s.tracking.tracking_offline_work_i_e_dont_use_time = c.offline;
      // A rejected track is weak, and weak tracks are left out of the callbacks by default.
      // Without this setting the never confirmed track would end with no tracking lost callback to
      // check.
      s.tracking.weak_tracks_in_tracking_callback = true;
    };
    FinishRig rig(options);
    // The never confirmed track starts at frame 10 so that the second since tick 0 is nearly used
    // up already. The count then decides: rejections on 10, 11 and 12 make 3, and the track ends
    // at 12. Started at frame 0 it would be the time that decides.
    const int start = c.first_rejected == 0 ? 10 : 0;
    int frame = start;
    for (; frame < start + c.first_rejected; ++frame) rig.finish(frame, {good(5)});
    // The body runs before the record is looked up, since in the never confirmed case there is no
    // record until the first rejected frame has been finished.
    do {
      // Ends the test with a failure instead of looping on if the track is not removed.
      ASSERT_LT(frame, 100);
      rig.finish(frame++, {rejected(5)});
    } while (rig.record(5));
    // The loop has already stepped past the frame that removed the track.
    EXPECT_EQ(frame - 1, c.removed_at);
    const auto lost = rig.delivered(Kind::tracking_lost);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].slots[F::track_id], 5);
    // The last frame reported for a lost track is the last confirmed one, not the one that removed
    // it; -1 stands for a track without a confirmation.
    EXPECT_EQ(lost[0].slots[F::last_frame_id], c.first_rejected == 0 ? -1 : c.first_rejected - 1);
    // The removed track still reports its sample of that frame.
    EXPECT_EQ(rig.harness.deliveries(Kind::tracking).back().sample_ids, std::vector<int>{5});
  }
}

// A conveyor that cannot follow every frame judges a track on frames some
// apart: each rejection counts the frames left out since the track was
// judged (or confirmed), so that the track ends after as many frames of the
// stream, and no later than the wait, whatever share was followed. Frames
// on which the track was occluded were seen and count as before.
TEST(VardoFinishing, RejectionsCountTheFramesLeftOut) {
  struct Judged {
    int frame;
    bool occluded;
  };
  struct Case {
    const char* why;
    bool offline;
    std::vector<Judged> rejected;  // after a confirmation on frame 0
    int removed_at;                // -1: still tracked after the last
  };
  // Traces against the limit of 2: judged on frames 2 and 4, the count goes 2, then 4, and the
  // track ends at 4. Eight frames on, the count is 8 but only 0.8 s have passed, so it stays; at
  // frame 16 it is 1.6 s. With frame 2 occluded, frames 1 and 3 add 1 each, as frame 2 was seen
  // and is not a gap: 2 is not over the limit.
  const Case cases[] = {
      {"offline, every frame: the third", true, {{1, false}, {2, false}, {3, false}}, 3},
      {"offline, every second frame: the second", true, {{2, false}, {4, false}}, 4},
      {"offline, five frames on: the first", true, {{5, false}}, 5},
      {"by time, eight frames on: within the second, kept", false, {{8, false}}, -1},
      {"by time, eight frames on twice: over the second", false, {{8, false}, {16, false}}, 16},
      {"offline, an occluded frame between: two rejections, kept",
       true,
       {{1, false}, {2, true}, {3, false}},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FinishRigOptions options;
    options.tweak = [&](vvw::VardoSettings& s) {
      s.tracking.tracking_offline_work_i_e_dont_use_time = c.offline;
    };
    FinishRig rig(options);
    rig.finish(0, {good(5)});
    int removed_at = -1;
    for (const Judged& judged : c.rejected) {
      TrackEntry entry = rejected(5);
      // An occluded entry keeps its detector rejection, so this also checks that such a rejection
      // is not counted.
      entry.occluded = judged.occluded;
      rig.finish(judged.frame, {entry});
      if (!rig.record(5)) {
        removed_at = judged.frame;
        break;
      }
    }
    EXPECT_EQ(removed_at, c.removed_at);
  }
}

// Rejections on frames 1 and 2 bring the count to 2. In frame 3 the delayed entry confirms the
// track on frame 2 and clears it, and the rejection of frame 3 makes it 1. Without the reset that
// rejection would be the third and end the track.
TEST(VardoFinishing, AConfirmationAtAnyDelayResetsTheCount) {
  FinishRigOptions options;
  options.tweak = [](vvw::VardoSettings& s) {
    s.tracking.tracking_offline_work_i_e_dont_use_time = true;
  };
  FinishRig rig(options);
  rig.finish(0, {good(5)});
  rig.finish(1, {rejected(5)});
  rig.finish(2, {rejected(5)});
  // The older entry has to come first: entries of one track must not step back in time within a
  // frame, which RecordChecks tests with 0xaa6e5d86.
  rig.finish(3, {good(5, 1, 1), rejected(5)});
  EXPECT_EQ(rig.record(5)->consequent_detector_rejection_count, 1);
  EXPECT_EQ(rig.record(5)->last_detector_confirmed_frame_id, 2);
  // The second rejection since the confirmation on frame 2 reaches the limit but does not exceed
  // it.
  rig.finish(4, {rejected(5)});
  EXPECT_TRUE(rig.record(5)->in_tracking);
}

// One failed check, here the angles, is enough to make a track weak. Without the setting the
// frames still get their tracking callbacks, with no samples in them, and the end of the track
// goes unreported as well.
TEST(VardoFinishing, WeakTracksReportNothingUnlessAsked) {
  for (const bool weak_tracks : {false, true}) {
    SCOPED_TRACE(weak_tracks);
    FinishRigOptions options;
    options.tweak = [&](vvw::VardoSettings& s) {
      s.tracking.weak_tracks_in_tracking_callback = weak_tracks;
    };
    FinishRig rig(options);
    TrackEntry weak = good(4);
    weak.angles = 1;
    rig.finish(0, {weak});
    rig.finish(1, {weak});
    rig.finish(2, {});
    const auto tracking = rig.delivered(Kind::tracking);
    ASSERT_EQ(tracking.size(), 3u);
    for (const auto& frame : tracking) {
      // Frame 2 has no entries, so its callback is empty under both settings; this is the frame on
      // which the track ends.
      const bool tracked = weak_tracks && frame.slots[F::frame_id] < 2;
      EXPECT_EQ(frame.slots[F::samples_count], tracked ? 1 : 0);
    }
    EXPECT_EQ(rig.harness.deliveries(Kind::tracking_lost).size(), weak_tracks ? 1u : 0u);
    if (weak_tracks) {
      EXPECT_EQ(tracking[0].ints.at(F::samples_weak), std::vector<int64_t>{1});
    }
  }
}

// A sample becomes a task when it is a new best or lies close enough below the best. The distance
// is measured from the best quality, 1.0 of frame 0, not from the previous sample.
TEST(VardoFinishing, BestSamplesAndProcessingTasks) {
  FinishRig rig(processing());
  rig.finish(0, {good(1, 1.0f)});
  rig.finish(1, {good(1, 1.0f)});   // equal: not a new best, but close
  rig.finish(2, {good(1, 0.85f)});  // 0.15 below: a task
  rig.finish(3, {good(1, 0.75f)});  // 0.25 below: none
  // Taken only after all four frames, so the flags show what later samples did to tasks already
  // waiting: must_be_processed of the second task was set by the third.
  const auto tasks = rig.takeTasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].frame_id, 0);
  EXPECT_TRUE(tasks[0].this_is_best_quality && tasks[0].must_be_processed);
  EXPECT_EQ(tasks[1].frame_id, 1);
  EXPECT_FALSE(tasks[1].this_is_best_quality);
  // The third task completes the series, so every task of the track may go.
  EXPECT_TRUE(tasks[1].must_be_processed && tasks[2].must_be_processed);
  EXPECT_EQ(tasks[2].frame_id, 2);
  EXPECT_TRUE(tasks[2].enough_samples);  // 3 in processing, n = 3
  EXPECT_FALSE(tasks[1].enough_samples);
  const auto face = rig.record(1);
  // The equal sample of frame 1 did not replace the best one; a new best has to be strictly
  // better.
  EXPECT_EQ(face->best_quality_frame_id, 0);
  // Counts the tasks given out whose templates are still awaited. Taking tasks from the queue does
  // not lower it, and an ended track is held back until it returns to zero.
  EXPECT_EQ(face->in_template_processing.load(), 3);
  EXPECT_TRUE(face->best_quality_face_template_enabled);
}

// A template made during tracking is of use only to matching threads or to the current STI. Legacy
// STI asks for its template after the track has ended, so one frame of a live track gives it no
// task.
TEST(VardoFinishing, NoTaskDuringTrackingWithoutMatchingOrCurrentSti) {
  struct Case {
    const char* name;
    int matching_threads;
    bool sti;
    bool legacy;
    bool tasks;
  };
  const Case cases[] = {
      {"matching threads", 1, false, false, true},
      {"current STI", 0, true, false, true},
      {"no matching, STI off", 0, false, false, false},
      {"no matching, legacy STI", 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishRigOptions options = processing(c.matching_threads);
    options.sti = c.sti;
    options.tweak = [&](vvw::VardoSettings& s) { s.tracking.use_legacy_sti = c.legacy; };
    FinishRig rig(options);
    rig.finish(0, {good(1)});
    EXPECT_EQ(rig.takeTasks().size(), c.tasks ? 1u : 0u);
  }
}

// Frame 1 is skipped and gets no callback of its own, while frame 0 gets one although it has no
// tracks. The setting decides whether the delayed entry of track 1 is reported next to its current
// one or gives way to it.
TEST(VardoFinishing, OneTrackingCallbackPerFrame) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed);
    FinishRigOptions options;
    options.tweak = [&](vvw::VardoSettings& s) {
      s.tracking.delayed_samples_in_tracking_callback = delayed;
    };
    FinishRig rig(options);
    rig.finish(0, {});
    rig.finish(2, {good(1, 1, 1), good(2), good(1, 0.9f)});
    const auto tracking = rig.delivered(Kind::tracking);
    ASSERT_EQ(tracking.size(), 2u);
    EXPECT_EQ(tracking[0].slots[F::samples_count], 0);
    if (delayed) {
      EXPECT_EQ(tracking[1].sample_ids, (std::vector<int>{1, 2, 1}));
      EXPECT_EQ(tracking[1].sample_frame_ids, (std::vector<int>{1, 2, 2}));
    } else {
      // A track's last entry replaces its earlier one in place.
      EXPECT_EQ(tracking[1].sample_ids, (std::vector<int>{1, 2}));
      // The sample of track 1 comes from frame 2, yet keeps first place, ahead of track 2.
      EXPECT_EQ(tracking[1].sample_frame_ids, (std::vector<int>{2, 2}));
    }
  }
}

// Frame 1 has no entry for track 1, so the track ends there, but its task from frame 0 is still
// open. The tracking lost callback carries the template, so it has to wait until the count of
// templates in processing is back at zero.
TEST(VardoFinishing, AnEndedTrackWaitsForItsTemplates) {
  FinishRig rig(processing());
  rig.finish(0, {good(1)});
  rig.finish(1, {});
  rig.finish(2, {});
  const auto tasks = rig.takeTasks();
  ASSERT_EQ(tasks.size(), 1u);
  {
    // The matching thread waits until the track has been seen in matching.
    std::unique_lock<std::mutex> hold(rig.worker->matchingBlock().matching_entry_mutex);
    // With the mutex held, the matching thread cannot finish with the template, so the count stays
    // up and frame 3 must not report the track. This makes the waiting state certain rather than a
    // matter of timing.
    rig.process(tasks[0], 77, true);
    rig.finish(3, {});
    EXPECT_TRUE(rig.delivered(Kind::tracking_lost).empty());
  }
  // Matching the template (a not-found, which is not reported) gives its
  // count back.
  for (int frame = 4; rig.record(1); ++frame) {
    ASSERT_LT(frame, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.finish(frame, {});
  }
  const auto lost = rig.delivered(Kind::tracking_lost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].slots[F::track_id], 1);
  EXPECT_EQ(lost[0].template_id, 77);
  EXPECT_EQ(lost[0].slots[F::best_quality_frame_id], 0);
}

// Processing threads, no matching, STI off: no template is ever asked for,
// so the track is reported lost at once, without a template, and the
// stream goes on.
TEST(VardoFinishing, ProcessingWithoutMatchingReportsLostTracks) {
  // Track 1 ends on frame 1 and track 2 on frame 2, each reported on that same frame because no
  // template is awaited.
  FinishRig rig(processing(0));
  rig.finish(0, {good(1)});
  // This flag says whether the end of the track has a template to wait for. Left on here, it would
  // keep the track waiting for one that is not coming.
  EXPECT_FALSE(rig.record(1)->best_quality_face_template_enabled);
  rig.finish(1, {good(2)});
  rig.finish(2, {});
  const auto lost = rig.delivered(Kind::tracking_lost);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].slots[F::track_id], 1);
  EXPECT_EQ(lost[0].template_id, -1);
  EXPECT_EQ(lost[1].slots[F::track_id], 2);
  EXPECT_EQ(rig.harness.deliveries(Kind::tracking).size(), 3u);
}

// Legacy STI without matching: one template, from the best sample, after
// the track ended; a track whose template was not made is reported with
// none.
TEST(VardoFinishing, LegacyStiAsksForOneTemplateAfterTheEnd) {
  // The quality of track 1 rises from 0.5 to 0.9, so its single task must hold the sample of frame
  // 1. Nothing is queued while the tracks live; frame 2, without entries, ends both and queues one
  // task for each.
  FinishRigOptions options = processing(0);
  options.sti = true;
  options.tweak = [](vvw::VardoSettings& s) { s.tracking.use_legacy_sti = true; };
  FinishRig rig(options);
  rig.finish(0, {good(1, 0.5f), good(2)});
  rig.finish(1, {good(1, 0.9f), good(2)});
  EXPECT_TRUE(rig.takeTasks().empty());
  rig.finish(2, {});
  auto tasks = rig.takeTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].frame_id, 1);
  EXPECT_FLOAT_EQ(tasks[0].quality, 0.9f);
  rig.process(tasks[0], 11);
  // Track 2's sample is trimmed from the queue: no template.
  tasks[1].tracked_face->sample_dropped_from_processing = true;
  // The dropped sample must also give its count back, or the track would go on waiting.
  tasks[1].tracked_face->in_template_processing.fetch_sub(1);
  // The results are picked up on the next finished frame, which then reports both tracks.
  rig.finish(3, {});
  const auto lost = rig.delivered(Kind::tracking_lost);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].template_id, 11);
  EXPECT_EQ(lost[1].template_id, -1);
}

// A processing thread that fails gives its count back and makes no
// template: the ended track is reported without one, not asked again.
TEST(VardoFinishing, LegacyStiAsksOnceWhenTheTemplateFails) {
  // Unlike a sample trimmed from the queue, a failed one leaves no mark on the record: the count
  // is back at zero and there is no template, much as before the request. The worker must still
  // not ask again.
  FinishRigOptions options = processing(0);
  options.sti = true;
  options.tweak = [](vvw::VardoSettings& s) { s.tracking.use_legacy_sti = true; };
  FinishRig rig(options);
  rig.finish(0, {good(1, 0.5f)});
  rig.finish(1, {});
  auto tasks = rig.takeTasks();
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0].tracked_face->in_template_processing.fetch_sub(1);
  // Several frames, so that a repeated request or a second lost callback would show up.
  for (int frame = 2; frame < 5; ++frame) {
    rig.finish(frame, {});
    EXPECT_TRUE(rig.takeTasks().empty()) << "frame " << frame;
  }
  const auto lost = rig.delivered(Kind::tracking_lost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].template_id, -1);
  EXPECT_TRUE(rig.records().empty());
}

// A state must have its fields set and hold one value per entry in the parallel vectors. Each case
// breaks one such rule and expects that rule's own code, and no tracking callback may have gone
// out before the error.
TEST(VardoFinishing, StateChecks) {
  using Mutation = std::function<void(vvw::TrackingState&)>;
  struct Case {
    uint32_t code;
    Mutation mutate;
  };
  // The two cases with an empty mutation break the state through the settings: depth or IR data is
  // switched on below, while the built state has no such results. The last case asks to delete
  // track 3, which the stream does not have.
  const Case cases[] = {
      {0x451270dd, [](vvw::TrackingState& s) { s.track_res_set = false; }},
      {0x84ee42b3, [](vvw::TrackingState& s) { s.track_res_track_id.pop_back(); }},
      {0xb593f66b, [](vvw::TrackingState& s) { s.track_res_frame_delay.pop_back(); }},
      {0x4c1bd1c7, [](vvw::TrackingState& s) { s.track_occluded_set = false; }},
      {0x2dd6bcb4, [](vvw::TrackingState& s) { s.track_sample.pop_back(); }},
      {0x679da25f, [](vvw::TrackingState& s) { s.track_detector_confirmed_set = false; }},
      {0x19057deb, [](vvw::TrackingState&) {}},
      {0xe19f350f, [](vvw::TrackingState&) {}},
      {0xb0ca0f6d, [](vvw::TrackingState& s) { s.track_good_angles.pop_back(); }},
      {0xc7eb52fa, [](vvw::TrackingState& s) { s.track_quality_set = false; }},
      {0x2bc168f1, [](vvw::TrackingState& s) { s.track_good_light_and_blur.pop_back(); }},
      {0xa8a0ae3c, [](vvw::TrackingState& s) { s.track_sizes_set = false; }},
      {0x8c3f8945, [](vvw::TrackingState& s) { s.track_remove_by_face_size.pop_back(); }},
      {0xffade9d8, [](vvw::TrackingState& s) { s.track_good_face_size.pop_back(); }},
      {0x12c02953, [](vvw::TrackingState& s) { s.delete_track_ids = {3}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vud::utils::rassert::codeText(c.code));
    FinishRigOptions options;
    options.tweak = [&](vvw::VardoSettings& s) {
      s.tracking.depth_data_flag = c.code == 0x19057deb;
      s.tracking.ir_data_flag = c.code == 0xe19f350f;
    };
    FinishRig rig(options);
    // Two entries, so that a vector shortened by one is of the wrong length without being empty.
    auto state = stateOf(0, {good(1), good(2)});
    c.mutate(*state);
    EXPECT_EQ(codeOf([&] { rig.finishState(state); }), c.code);
    EXPECT_TRUE(rig.delivered(Kind::tracking).empty());
  }
}

// These states are well formed by themselves; the error lies in how entries fit the track records,
// or one another. A fresh rig per case keeps the records of one case out of the next.
TEST(VardoFinishing, RecordChecks) {
  struct Case {
    uint32_t code;
    std::function<void(FinishRig&)> run;
  };
  const Case cases[] = {
      // A later entry of a track at a greater delay.
      {0xaa6e5d86,
       [](FinishRig& rig) {
         rig.finish(0, {good(1)});
         rig.finish(2, {good(1), good(1, 1, 1)});
       }},
      // The tracker reports a track whose record ended.
      {0x86510e97,
       [](FinishRig& rig) {
         rig.finish(0, {good(1)});
         rig.record(1)->in_tracking = false;
         // An open template count keeps the ended record in the list; without it the record could
         // be gone before the entry meets it.
         rig.record(1)->in_template_processing = 1;
         rig.finish(1, {good(1)});
       }},
      {0xc8286a31,
       [](FinishRig& rig) {
         rig.finish(0, {good(1)});
         auto twin = std::make_shared<vvw::TrackedFace>();
         twin->track_id = 1;
         // The twin has to be in tracking as well, so that two live records share the id in one
         // stream.
         twin->in_tracking = true;
         rig.worker->trackingBlock().tracked_face_lists[0].push_back(twin);
         rig.finish(1, {good(1)});
       }},
      // A track removed by size met again on the same frame.
      {0x7721f65c,
       [](FinishRig& rig) {
         TrackEntry removed = good(1);
         // Removal by size is valid only together with a failed size check; the last case leaves
         // the size as passed and gets a different error.
         removed.size = 1;
         removed.remove_by_size = true;
         rig.finish(0, {removed, good(1)});
       }},
      // Two tracking samples with one id: a sample not of its track.
      {0xab014f79,
       [](FinishRig& rig) {
         auto state = stateOf(0, {good(1), good(2), good(1)});
         // Place 1 belongs to track 2 but now holds a sample of track 1. The third entry, track 1
         // again, then meets two samples with its id.
         state->track_sample[1] = vw_testing::sampleOf(1, 0);
         rig.finishState(state);
       }},
      {0xdb23a82b,
       [](FinishRig& rig) {
         TrackEntry entry = good(1);
         entry.remove_by_size = true;
         rig.finish(0, {entry});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vud::utils::rassert::codeText(c.code));
    FinishRig rig;
    EXPECT_EQ(codeOf([&] { c.run(rig); }), c.code);
  }
}

// Compares the whole block as text, so a change to a label, its padding or the order of the
// sections shows here. Frame 1 is made to fill most sections: track 2 is weak and delayed, and
// track 1 is missing, so it is deleted and reported lost.
TEST(VardoFinishing, DebugBlockOfATrackedFrame) {
  FinishRigOptions options;
  options.debug_log = true;
  FinishRig rig(options);
  rig.finish(0, {good(1), good(2)});
  std::ostringstream captured;
  // The log goes to std::clog. The buffer is swapped only after frame 0, so that just the block of
  // frame 1 is captured, and put back before captured goes out of scope.
  std::streambuf* const old = std::clog.rdbuf(captured.rdbuf());
  // Finished as frame 1 with delay 1, so the block shows frame_id 1 for the frame but 0 for the
  // track.
  TrackEntry weak = good(2, 0.5f, 1);
  weak.light = 1;
  rig.finish(1, {weak});
  std::clog.rdbuf(old);
  // The time differs between runs, so it is replaced by a fixed letter before the comparison.
  const std::string text =
      std::regex_replace(captured.str(), std::regex("time: [^\n]*"), "time: T");
  EXPECT_EQ(text,
            "\n VideoWorker frame tracked  --[[\n  - - - time: T"
            "\n stream_id                     : 0"
            "\n frame_id                      : 1"
            "\n processing_currently_enabled  : 1"
            "\n depth_data_flag               : 0"
            "\n ir_data_flag                  : 0"
            "\n tracks:"
            "\n   j: 0"
            "\n     track_id                  : 2"
            "\n     frame_id                  : 0"
            "\n     occluded                  : 0"
            "\n     quality                   : 0.5"
            "\n     detector_confirmed        : 0"
            "\n     good_light_and_blur       : 1"
            "\n     good_angles               : 0"
            "\n     good_face_size            : 0"
            "\n     remove_by_face_size       : 0"
            "\n     depth_liveness_confirmed  : -1"
            "\n     ir_liveness_confirmed     : -1"
            "\n delete_track_ids:"
            "\n   j: 0 track_id : 1"
            "\n tracking callbacks:"
            "\n   j: 0"
            "\n     track_id  : 2"
            "\n     frame_id  : 0"
            "\n     quality   : 0.5"
            "\n     weak      : 1"
            "\n STI person outdated callbacks:"
            "\n tracking lost callbacks:"
            "\n   j: 0"
            "\n     first_frame_id    : 0"
            "\n     last_frame_id     : 0"
            "\n     track_id          : 1"
            "\n     sti_person_id_set : 0"
            "\n     sti_person_id     : -1"
            "\n]]\n");
}

// A stream of short tracks must not pile up estimators. Each frame brings a new track and ends the
// previous one, whose estimator has to go on that same frame, so the container holds one at most.
TEST(VardoFinishing, EndedTracksLeaveNoActiveLivenessEstimator) {
  FinishRigOptions options;
  options.tweak = [](vvw::VardoSettings& s) { s.tracking.enable_active_liveness = true; };
  FinishRig rig(options);
  // Held by reference through all frames and the reset, so the checks read the worker's own
  // container.
  auto& estimators = rig.worker->trackingBlock().active_liveness_estimators[0];
  ActiveLivenessEstimator::ActiveLivenessResult result{};
  for (int track = 0; track < 1000; ++track) {
    auto state = stateOf(track, {good(track)});
    state->track_active_liveness_result = {result};
    state->track_active_liveness_result_set = true;
    // The value may be null, as only the presence of the track's key is counted.
    state->new_active_liveness_estimators[track] = nullptr;
    rig.finishState(state);
    ASSERT_LE(estimators.size(), 1u);
  }
  EXPECT_EQ(estimators.size(), 1u);
  // A frame without entries ends track 999, the last one, and with it the last estimator.
  rig.finish(1000, {});
  EXPECT_TRUE(estimators.empty());
  // A reset clears the stream's estimators too.
  auto state = stateOf(1001, {good(5000)});
  state->track_active_liveness_result = {result};
  state->new_active_liveness_estimators[5000] = nullptr;
  rig.finishState(state);
  // Track 5000 is still in tracking here, so its estimator goes because of the reset and not
  // because the track ended.
  rig.worker->resetStream(0);
  EXPECT_TRUE(estimators.empty());
}

}  // namespace
}  // namespace deze::facerec::finishing_test
