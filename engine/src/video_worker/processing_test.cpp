// Template processing on hand-built queues: the merge of a frame's tasks
// with its order, flags and counts, ended tracks, every merge and
// processing check, trimming with its warning, the per-stream turns, tasks
// of frames before a reset, what a made template changes in its track and
// where it goes; a recogniser that fails gives the track's share back.
#include "video_worker/processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "background_rig.h"
#include "recognizer/recognizer.h"
#include "recognizer_parts_test.h"
#include "video_worker/tracking_block.h"
#include "worker_rig.h"

namespace deze::facerec::vardovideoworker {
namespace {

using engine_testing::CountingClock;
using engine_testing::ErrorList;
using engine_testing::eventually;
using engine_testing::trackedAstronaut;
using vw_testing::Kind;

// Every track starts with a best sample of quality 0.9 at frame 0, so a task with exactly that
// quality and frame stands for the track's best one. `count` presets the share that finishing
// would have raised, because neither `taskOf` nor the merge raises it.
std::shared_ptr<TrackedFace> track(int track_id, int count = 0) {
  auto face = std::make_shared<TrackedFace>();
  face->track_id = track_id;
  face->in_template_processing = count;
  face->best_quality_init = true;
  face->best_quality = 0.9f;
  face->best_quality_frame_id = 0;
  return face;
}

// The tests fill this by position, so the order of the fields matters: {0.7f, false, false} is a
// sample that is not the best, of a track that needs no more matches. Swapping two of the bools
// would still compile and change what the rows mean.
struct TaskFields {
  float quality = 0.5f;
  bool best = false;
  bool need_more_matches = true;
  bool enough = false;
  int frame_id = 0;
  bool allowed = false;
};

// The sample carries the track's id, by which the queue's tasks are matched to tracks. A null
// `face` is allowed and gives id 0, for the check on tasks without a track. The track's count is
// left alone, so callers preset it to fit the tasks they build.
Face4Processing taskOf(int stream, const TrackedFacePtr& face, const TaskFields& fields) {
  Face4Processing task;
  task.stream_id = stream;
  task.frame_id = fields.frame_id;
  task.quality = fields.quality;
  task.sample = trackedAstronaut(face ? face->track_id : 0);
  task.need_more_matches = fields.need_more_matches;
  task.this_is_best_quality = fields.best;
  task.must_be_processed = fields.allowed;
  task.enough_samples = fields.enough;
  task.tracked_face = face;
  return task;
}

// The qualities of a track's queued tasks, in queue order.
std::vector<float> qualitiesOf(const ProcessingBlock& block, int track_id) {
  // Looks at the track id alone: when two streams use the same id, the tasks of both are returned.
  std::vector<float> out;
  for (const auto& t : block.tasks())
    if (t.sample.getID() == track_id) out.push_back(t.quality);
  return out;
}

// A block over the tracking block, stream gates and public object of a
// worker rig, with gated recognisers.
class VardoProcessing : public ::testing::Test {
 protected:
  // The rig gets a recogniser of its own, apart from the fixture's `recognizer`, so
  // `recognizer->made` counts just the templates made by the block under test.
  static vw_testing::WorkerRigOptions rigOptions() {
    vw_testing::WorkerRigOptions options;
    options.streams = 2;
    options.processing_threads = 1;
    options.free_recognizer = std::make_shared<vw_testing::CountingRecognizer>();
    return options;
  }

  // Both slots share one recogniser, so a pass with thread index 0 or 1 works alike and `made` and
  // `fail` cover both. With the host set here, passes can run on the test's own thread without
  // `start`.
  VardoProcessing() : rig(rigOptions()), block(2, 2, clock.clock()) {
    block.recognizers4processing[0] = recognizer;
    block.recognizers4processing[1] = recognizer;
    block.consecutive_match_count_for_match_found_callback = 3;
    block.setHost(host());
  }

  // `matched` has no lock. The tests that read it run their passes on their own thread, and the
  // one that starts threads leaves `matching_threads_count` at 0, so `to_matching` is not called
  // there.
  ProcessingHost host() {
    ProcessingHost h;
    h.tracking_block = &rig.worker->trackingBlock();
    h.stream_gates = &rig.worker->streamGates();
    h.worker = rig.worker.get();
    h.report = errors.sink();
    h.to_matching = [this](FaceTemplate4Matching&& t) { matched.push_back(std::move(t)); };
    return h;
  }

  // Returns void because a fatal gtest assertion needs it; a failure here leaves this helper but
  // not the calling test. It must run before the passes whose deliveries a test waits for.
  void subscribe() {
    apiException* e = nullptr;
    rig.worker->addTemplateCreatedCallback(vw_testing::subscriber(&vw_testing::countingSubscriber),
                                           &delivered, &e);
    ASSERT_EQ(e, nullptr);
  }

  // Gives the code of the check that failed in one pass, or 0 when none did. `last_text` is
  // written only on a failure, so after a 0 it still holds the text of an earlier one.
  uint32_t passCode(int thread = 0) {
    try {
      block.processingPass(thread);
    } catch (const vud::utils::rassert::Error& e) {
      last_text = e.message;
      return e.code;
    }
    return 0;
  }

  // The order of the members matters: `rig`, `clock` and `errors` are built before `block`, which
  // uses them, and `block` is destroyed first, so its threads are joined while everything the host
  // points to still exists.
  const std::shared_ptr<vw_testing::CountingRecognizer> recognizer = std::make_shared<vw_testing::CountingRecognizer>();
  vw_testing::WorkerRig rig;
  CountingClock clock;
  ErrorList errors;
  std::vector<FaceTemplate4Matching> matched;
  std::atomic<int> delivered{0};
  std::string last_text;
  ProcessingBlock block;
};

// Covers the choice between adding a sample and overwriting the track's worst one. The count tells
// the two apart: an added sample keeps its share, while an overwrite or a rejected sample gives
// one back.
TEST_F(VardoProcessing, MergeKeepsEachTracksTasksInFallingQuality) {
  struct Row {
    const char* why;
    int consecutive;
    TaskFields added;
    std::vector<float> expected;  // the track's queued qualities
    int count;                    // its in_template_processing afterwards
  };
  // Traced on the second row: the track has 0.9 and 0.5 queued and needs no more matches, so 0.7
  // replaces 0.5 and the count falls from 3 to 2. In the fifth row the track does need matches,
  // but with a series of 2 its two queued samples already fill it, so 0.7 overwrites there too.
  const Row rows[] = {
      {"needs matches: appended and moved up past 0.5", 3, {0.7f}, {0.9f, 0.7f, 0.5f}, 3},
      {"no more matches needed: overwrites the worst", 3, {0.7f, false, false}, {0.9f, 0.7f}, 2},
      {"not better than the worst: only the count", 3, {0.4f, false, false}, {0.9f, 0.5f}, 2},
      {"worse but needed: appended behind", 3, {0.4f}, {0.9f, 0.5f, 0.4f}, 3},
      {"a full series: overwrites although needed", 2, {0.7f}, {0.9f, 0.7f}, 2},
      {"a new best goes to the top", 3, {0.95f, true}, {0.95f, 0.9f, 0.5f}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // No recogniser slots are needed, since only the merge runs on this block.
    ProcessingBlock merge(2, 0);
    merge.consecutive_match_count_for_match_found_callback = row.consecutive;
    // The count of 3 is the two tasks queued below plus the one about to be merged, which
    // finishing would already have counted.
    const auto face = track(7, 3);
    const auto other = track(8, 1);
    // Another track's task between: the track's places stay where they are.
    merge.processing_task = {taskOf(0, face, {0.9f, true, true, false, 0, true}),
                             taskOf(0, other, {0.6f}), taskOf(0, face, {0.5f})};
    merge.addNewAndRemoveDeadProcessingTasks(0, {taskOf(0, face, row.added)}, {});
    EXPECT_EQ(qualitiesOf(merge, 7), row.expected);
    EXPECT_EQ(face->in_template_processing, row.count);
    const auto queue = merge.tasks();
    // In the first row 0.7 is appended at index 3 and then trades contents with 0.5 at index 2.
    // The queue ends as 0.9, the other track, 0.7, 0.5, so sorting one track does not change the
    // turn of another.
    EXPECT_EQ(queue[1].sample.getID(), 8);
    int bests = 0;
    for (size_t j = 0; j < queue.size(); ++j) {
      if (queue[j].sample.getID() != 7) continue;
      bests += queue[j].this_is_best_quality;
      // Only the track's best may go before the series is complete.
      EXPECT_EQ(queue[j].must_be_processed, queue[j].this_is_best_quality) << j;
    }
    // In the last row 0.95 takes over as best, so 0.9 must lose its best flag and, by the check
    // above, its permission to go as well.
    EXPECT_EQ(bests, 1);
    EXPECT_TRUE(queue[0].this_is_best_quality);
  }
}

// Uses one track id in two streams to show that a task belongs to a track by stream and id
// together, both when tasks are dropped and when they are released.
TEST_F(VardoProcessing, EnoughSamplesReleaseATracksTasksAndEndedTracksLoseTheWaitingOnes) {
  ProcessingBlock merge(2, 0);
  merge.consecutive_match_count_for_match_found_callback = 5;
  // One share for each of the three tasks this test merges for the track: 0.9, 0.5 and later 0.6.
  const auto face = track(7, 3);
  const auto same_id_other_stream = track(7, 1);
  merge.addNewAndRemoveDeadProcessingTasks(0, {taskOf(0, face, {0.9f, true})}, {});
  merge.addNewAndRemoveDeadProcessingTasks(0, {taskOf(0, face, {0.5f})}, {});
  merge.addNewAndRemoveDeadProcessingTasks(1, {taskOf(1, same_id_other_stream, {0.5f})}, {});
  auto queue = merge.tasks();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_TRUE(queue[0].must_be_processed);
  EXPECT_FALSE(queue[1].must_be_processed);

  // The track ends: its waiting task goes, its allowed one stays.
  merge.addNewAndRemoveDeadProcessingTasks(0, {}, {7});
  // 0.9 is stream 0's allowed task and 0.5 is stream 1's. Stream 0's own 0.5 is gone, which the
  // stream ids below confirm.
  EXPECT_EQ(qualitiesOf(merge, 7), (std::vector<float>{0.9f, 0.5f}));
  queue = merge.tasks();
  EXPECT_EQ(queue[0].stream_id, 0);
  EXPECT_EQ(queue[1].stream_id, 1);
  // The dropped task gives its share back, 3 to 2. The two left are for the queued 0.9 and for the
  // 0.6 that is merged next.
  EXPECT_EQ(face->in_template_processing, 2);
  EXPECT_EQ(same_id_other_stream->in_template_processing, 1);

  // A task made with enough samples under way releases all of them.
  merge.addNewAndRemoveDeadProcessingTasks(0, {taskOf(0, face, {0.6f, false, true, true})}, {});
  // Stream 0's 0.9 and 0.6 may both go now, while stream 1's task with the same id 7 still waits.
  for (const auto& t : merge.tasks()) EXPECT_EQ(t.must_be_processed, t.stream_id == 0);
}

// The order and best-flag conditions are each checked under two codes: on the track's tasks as
// found in the queue, and again once the new task is in. The code therefore tells whether the
// queue was already bad or the new task spoilt it.
TEST_F(VardoProcessing, EveryMergeCheckWithItsTextAndTheWorkDoneBeforeIt) {
  // Any comparison with NaN is false, so 0.9 >= NaN fails the order check although neither value
  // is larger.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto face = track(7, 5);
  // Has the same id as `face` but is another object, which is what the check for one id with two
  // tracks must notice.
  const auto twin = track(7, 1);
  struct Row {
    const char* why;
    std::vector<Face4Processing> queued;
    Face4Processing added;
    int stream;
    uint32_t code;
    std::string text;
  };
  // The message quotes the checked expression word for word, so renaming a variable inside the
  // merge changes these texts.
  const std::string order = "processing_task[found_j[k]].quality >= processing_task[found_j[k + 1]].quality";
  const std::string best = "!processing_task[found_j[k + 1]].this_is_best_quality";
  const auto text = [](const std::string& expression, const char* code) {
    return "Assertion '" + expression + "' failed, error code: " + code + ".";
  };
  const Row rows[] = {
      {"no track", {}, taskOf(0, nullptr, {}), 0, 0x91e1671e,
       text("ntask.tracked_face", "0x91e1671e")},
      {"another stream", {}, taskOf(1, face, {}), 0, 0xb04d00bb,
       text("ntask.stream_id == stream_id", "0xb04d00bb")},
      {"one id, two tracks", {taskOf(0, twin, {})}, taskOf(0, face, {}), 0, 0x36ab49e5,
       text("processing_task[j].tracked_face == ntask.tracked_face", "0x36ab49e5")},
      {"a rising queue", {taskOf(0, face, {0.5f}), taskOf(0, face, {0.6f})}, taskOf(0, face, {}),
       0, 0x57bd8621, text(order, "0x57bd8621")},
      {"a best behind", {taskOf(0, face, {0.9f}), taskOf(0, face, {0.5f, true})},
       taskOf(0, face, {}), 0, 0xbedf3048, text(best, "0xbedf3048")},
      {"a quality that is not a number", {taskOf(0, face, {0.9f})}, taskOf(0, face, {nan}), 0,
       0x96d440ad, text(order, "0x96d440ad")},
      {"a best that is not the best", {taskOf(0, face, {0.9f})}, taskOf(0, face, {0.5f, true}), 0,
       0x50d941c0, text(best, "0x50d941c0")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ProcessingBlock merge(2, 0);
    merge.consecutive_match_count_for_match_found_callback = 5;
    merge.processing_task = row.queued;
    const auto first = track(3, 1);
    try {
      // `first` is valid and comes before the bad task, so each row also shows that a failure does
      // not undo the tasks merged before it.
      merge.addNewAndRemoveDeadProcessingTasks(row.stream, {taskOf(row.stream, first, {}), row.added},
                                               {});
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, row.code);
      EXPECT_EQ(e.message, row.text);
    }
    // The task before the failing one stays merged, and the lock is free.
    EXPECT_EQ(qualitiesOf(merge, 3).size(), 1u);
    // The failing task is counted only for the two checks made after it was put in. The rising
    // queue gives 2 + 1 + 0 = 3 tasks, the NaN row 1 + 1 + 1 = 3.
    EXPECT_EQ(merge.tasks().size(), row.queued.size() + 1 + (row.code == 0x96d440ad ||
                                                               row.code == 0x50d941c0));
  }
}

TEST_F(VardoProcessing, TrimmingKeepsTheNewestFairlyAndWarnsInOnePiece) {
  struct Row {
    int limit;
    int stream0, stream1;
    std::vector<int> kept0, kept1;  // frame ids kept
  };
  // In the first row 12 tasks exceed the limit of 10 and are cut to 9, below the limit: stream 0,
  // the fuller one, loses its oldest frames 0 to 2 and stream 1 loses nothing. In the second row
  // the streams are level and stream 0 keeps its task.
  const Row rows[] = {
      {10, 8, 4, {7, 6, 5, 4, 3}, {3, 2, 1, 0}},
      {1, 1, 1, {0}, {}},
      {10, 10, 0, {}, {}},  // at the limit: nothing dropped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    block.processing_queue_size_limit = row.limit;
    std::vector<std::shared_ptr<TrackedFace>> faces;
    // The block is shared by the rows, and the waiting tasks of the previous row are still queued.
    block.processing_task.clear();
    // Interleaved in arrival order, oldest first; none may be taken yet.
    for (int f = 0; f < std::max(row.stream0, row.stream1); ++f)
      for (int s = 0; s < 2; ++s)
        if (f < (s == 0 ? row.stream0 : row.stream1)) {
          // Each task gets a track of its own, so a count can only be 1 (kept) or 0 (dropped). The
          // ids of the streams stay apart as long as a row has at most 100 frames.
          faces.push_back(track(100 * s + f, 1));
          block.processing_task.push_back(taskOf(s, faces.back(), {0.5f, false, true, false, f}));
        }
    const size_t before = block.processing_task.size();
    testing::internal::CaptureStderr();
    // Trimming comes before the choice of a task, so the pass still trims here; it returns false
    // because no task may be taken.
    EXPECT_FALSE(block.processingPass(0));
    const std::string warning = testing::internal::GetCapturedStderr();
    std::vector<int> kept[2];
    for (const auto& t : block.tasks()) kept[t.stream_id].push_back(t.frame_id);
    const size_t dropped = before - block.tasks().size();
    // Picks out the last row, which sits exactly at the limit. Its kept lists are empty
    // placeholders, and the row leaves the loop before they are compared.
    if (row.limit == 10 && row.stream0 == 10) {
      EXPECT_EQ(dropped, 0u);
      EXPECT_EQ(warning, "");
      continue;
    }
    // Sorting through reverse iterators puts the newest frame first, as the rows list them.
    std::sort(kept[0].rbegin(), kept[0].rend());
    std::sort(kept[1].rbegin(), kept[1].rend());
    EXPECT_EQ(kept[0], row.kept0);
    EXPECT_EQ(kept[1], row.kept1);
    // Comparing the whole captured text also shows that one pass prints a single warning with the
    // total, not one per stream or sample.
    EXPECT_EQ(warning, "\n Ruzode VideoWorker WARNING: skip " + std::to_string(dropped) +
                           " samples in processing queue\n\n");
    int lowered = 0;
    for (const auto& face : faces) {
      // A dropped sample both gives its share back and marks its track; a kept one does neither.
      EXPECT_EQ(face->in_template_processing == 0, face->sample_dropped_from_processing.load());
      lowered += face->in_template_processing == 0;
    }
    EXPECT_EQ(static_cast<size_t>(lowered), dropped);
  }
}

TEST_F(VardoProcessing, TheStreamServedLongestAgoGoesFirstAndFullTracksWait) {
  subscribe();
  const auto a = track(1, 2), b = track(2, 1), c = track(3, 2), full = track(4, 1);
  // Three templates in matching reach the fixture's series of 3, so this track's task is passed
  // over although it is allowed, first in the queue and of the highest quality.
  full->templates_in_matching = 3;
  const auto allowed = [](float quality) { return TaskFields{quality, false, true, false, 0, true}; };
  TaskFields waiting = allowed(0.4f);
  waiting.allowed = false;
  block.processing_task = {taskOf(0, full, allowed(0.9f)), taskOf(0, a, allowed(0.8f)),
                           taskOf(0, a, allowed(0.7f)),    taskOf(1, b, allowed(0.6f)),
                           taskOf(1, c, allowed(0.5f)),    taskOf(1, c, waiting)};
  // Traced: the tie goes to stream 0, which skips the full track and gives 0.8; then come stream 1
  // with 0.6, stream 0 with 0.7 and stream 1 with 0.5. The fifth pass finds only the full track's
  // task and the waiting one.
  for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(block.processingPass(pass % 2));
  EXPECT_FALSE(block.processingPass(0));
  ASSERT_TRUE(errors.errors().empty()) << errors.errors()[0].message;
  // Deliveries may arrive after the pass has returned, so they are waited for before being read.
  ASSERT_TRUE(rig.harness.waitFor(Kind::template_created, 4));
  // Stream 0 on the tie, then the one served longer ago each time.
  std::vector<int64_t> streams;
  std::vector<float> qualities;
  for (const auto& d : rig.harness.deliveries(Kind::template_created)) {
    streams.push_back(d.slots[0]);
    qualities.push_back(static_cast<float>(d.real(6)));
  }
  EXPECT_EQ(streams, (std::vector<int64_t>{0, 1, 0, 1}));
  EXPECT_EQ(qualities, (std::vector<float>{0.8f, 0.6f, 0.7f, 0.5f}));
  // The full track's task and the waiting one stay queued.
  const auto left = block.tasks();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].sample.getID(), 4);
  EXPECT_EQ(left[1].quality, 0.4f);
  EXPECT_EQ(a->in_template_processing, 0);
  // The remaining share belongs to the 0.4 task that is still waiting.
  EXPECT_EQ(c->in_template_processing, 1);
}

TEST_F(VardoProcessing, ATemplateIsAnnouncedStoredAndHandedToMatching) {
  subscribe();
  struct Row {
    const char* why;
    int matching_threads;
    int frame_id;
    float quality;
    float sti_quality_before;
    bool best_template;
    bool sti_template;
  };
  // A template becomes the track's best only if both quality and frame equal the track's best, 0.9
  // at frame 0; the third row differs in the frame alone. The sti template is replaced only by a
  // strictly better quality: 0.8 over 0.7, but not 0.8 over 0.8.
  const Row rows[] = {
      {"the best sample, no matching", 0, 0, 0.9f, 0.f, true, true},
      {"the best sample, matching", 1, 0, 0.9f, 0.f, true, true},
      {"another frame of the same quality", 0, 1, 0.9f, 0.f, false, true},
      {"an equal sti quality is no better", 1, 1, 0.8f, 0.8f, false, false},
      {"a better sti quality", 1, 1, 0.8f, 0.7f, false, true},
  };
  int announced = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    matched.clear();
    block.matching_threads_count = row.matching_threads;
    const auto face = track(5, 1);
    const TemplatePtr old_sti = std::make_shared<vw_testing::CountedTemplate>(1);
    if (row.sti_quality_before > 0) {
      face->sti_template = old_sti;
      face->sti_template_quality = row.sti_quality_before;
    }
    // The task is flagged as best in every row, even where no best template is expected, so the
    // flag alone must not decide what is stored.
    block.processing_task = {taskOf(1, face, {row.quality, true, true, false, row.frame_id, true})};
    ASSERT_TRUE(block.processingPass(0));
    ASSERT_TRUE(errors.errors().empty()) << errors.errors()[0].message;
    // The harness keeps the deliveries of earlier rows, so the awaited number grows with each row
    // and the last delivery is the current one.
    ASSERT_TRUE(rig.harness.waitFor(Kind::template_created, ++announced));
    const auto d = rig.harness.deliveries(Kind::template_created).back();
    EXPECT_EQ(d.slots[0], 1);
    EXPECT_EQ(d.slots[1], row.frame_id);
    EXPECT_FLOAT_EQ(static_cast<float>(d.real(6)), row.quality);
    EXPECT_EQ(d.sample_ids, std::vector<int>{5});
    EXPECT_EQ(face->in_template_processing, 0);
    // A row has 0 or 1 matching threads, so that number is also how many templates are handed on.
    // With matching, the sample leaves the processing count and enters this one.
    EXPECT_EQ(face->templates_in_matching, row.matching_threads);
    EXPECT_EQ(face->best_quality_face_template != nullptr, row.best_template);
    if (row.sti_template) {
      EXPECT_NE(face->sti_template, old_sti);
      EXPECT_EQ(face->sti_template_quality, row.quality);
    } else {
      EXPECT_EQ(face->sti_template, old_sti);
    }
    ASSERT_EQ(matched.size(), static_cast<size_t>(row.matching_threads));
    if (!matched.empty()) {
      EXPECT_EQ(matched[0].stream_id, 1);
      EXPECT_EQ(matched[0].frame_id, row.frame_id);
      EXPECT_EQ(matched[0].quality, row.quality);
      EXPECT_EQ(matched[0].sample.getID(), 5);
      EXPECT_EQ(matched[0].tracked_face, face);
      EXPECT_NE(matched[0].face_template, nullptr);
    }
  }
}

TEST_F(VardoProcessing, ATaskOfAFrameBeforeTheResetMakesNothing) {
  subscribe();
  const auto face = track(5, 1);
  // Frames below the threshold are from before the reset: frame 3 is discarded, frame 4 is the
  // first one processed.
  rig.worker->streamGates().frame_id_threshold[0] = 4;
  block.processing_task = {taskOf(0, face, {0.9f, true, true, false, 3, true}),
                           taskOf(0, face, {0.8f, false, true, false, 4, true})};
  // True means that a task was taken from the queue, not that a template was made.
  ASSERT_TRUE(block.processingPass(0));
  EXPECT_EQ(recognizer->made, 0);
  // The discarded task leaves the count alone; the one share is for the frame 4 task.
  EXPECT_EQ(face->in_template_processing, 1);
  ASSERT_TRUE(block.processingPass(0));
  EXPECT_EQ(recognizer->made, 1);
  ASSERT_TRUE(rig.harness.waitFor(Kind::template_created, 1));
  EXPECT_EQ(rig.harness.deliveries(Kind::template_created)[0].slots[1], 4);
}

TEST_F(VardoProcessing, EveryProcessingCheckGivesTheShareBackOnce) {
  struct Row {
    const char* why;
    bool with_track;
    int count;
    bool best_init;
    uint32_t code;
    std::string text;
    int count_after;
  };
  // In the first row the task holds no track, so there is nothing to give back. In the second the
  // count must stay at 0 rather than go to -1. In the third it goes from 2 to 1, one share for the
  // one failed task.
  const Row rows[] = {
      {"no track", false, 0, true, 0xaf6be583,
       "Assertion 'task_face.tracked_face' failed, error code: 0xaf6be583.", 0},
      {"not counted", true, 0, true, 0x447c5615,
       "Assertion 'face.in_template_processing > 0' failed, error code: 0x447c5615.", 0},
      {"no best sample", true, 2, false, 0xad03eb5d,
       "Assertion 'face.best_quality_init' failed, error code: 0xad03eb5d.", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto face = track(5, row.count);
    face->best_quality_init = row.best_init;
    auto task = taskOf(0, face, {0.9f, true, true, false, 0, true});
    if (!row.with_track) task.tracked_face = nullptr;
    block.processing_task = {task};
    EXPECT_EQ(passCode(), row.code);
    EXPECT_EQ(last_text, row.text);
    EXPECT_EQ(face->in_template_processing, row.count_after);
    // A task that fails its check has already left the queue, so it is not tried again.
    EXPECT_TRUE(block.tasks().empty());
  }
}

TEST_F(VardoProcessing, AFailingRecogniserIsReportedAndTheTrackLetGo) {
  // The threads report into the public object's error queue.
  ProcessingHost h = host();
  h.report = [this](const vud::utils::rassert::Error& e) { rig.worker->reportError(e); };
  const auto face = track(5, 2);
  // The tasks are not marked as allowed; merging them with `enough_samples` set releases them. The
  // last 0 in the braces is the frame id.
  block.addNewAndRemoveDeadProcessingTasks(0, {taskOf(0, face, {0.9f, true, true, true, 0})}, {});
  block.addNewAndRemoveDeadProcessingTasks(0, {taskOf(0, face, {0.8f, false, true, true, 0})}, {});
  ASSERT_TRUE(block.processingPass(0));
  EXPECT_EQ(face->in_template_processing, 1);
  // The second task fails in a thread.
  recognizer->fail = true;
  block.start(std::move(h));
  ASSERT_TRUE(eventually([&] { return face->in_template_processing == 0; }));
  apiException* e = nullptr;
  // The error is waited for separately, so the test assumes no order between giving the share back
  // and reporting.
  ASSERT_TRUE(eventually([&] {
    rig.worker->checkExceptions(&e);
    return e != nullptr;
  }));
  EXPECT_NE(e->message.find("Error in VardoVideoWorker::processingThreadFunc: "), std::string::npos)
      << e->message;
  apiObject_destructor(e);
  block.stop();
  // After `stop` has joined the threads the count can no longer change; a share given back twice
  // would show here as -1.
  EXPECT_EQ(face->in_template_processing, 0);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker

namespace deze::facerec::vardovideoworker {
namespace {

class VardoProcessingRealRecognizer : public engine_testing::RecognizerPartsTest {};

// Makes the template of one sample twice, directly and through the block, and expects distance 0
// both for the announced template and for the one stored in the track.
TEST_F(VardoProcessingRealRecognizer, TheAnnouncedTemplateIsTheSamplesOwn) {
  // Called twice, so that the rig and the block do not share a recogniser.
  const auto make = [&] {
    return std::shared_ptr<Recognizer>(Recognizer::createRecognizer(
        (sdk_ + "conf/facerec/recognizer_method6v6.xml").c_str(), 0, nullptr, nullptr,
        Recognizer::Flags{true, false, true, false}, 0));
  };
  const std::shared_ptr<Recognizer> recognizer = make();
  vw_testing::WorkerRigOptions options;
  options.streams = 1;
  options.processing_threads = 1;
  options.free_recognizer = make();
  vw_testing::WorkerRig rig(options);
  const RawSample sample = engine_testing::trackedAstronaut(5);
  const std::unique_ptr<const TemplateImpl> direct(recognizer->processing(sample));

  std::atomic<int> seen{0};
  std::vector<double> distances;
  // Declared as exactly this `std::function` type because its address is passed to
  // `functionSubscriber` as the user pointer.
  std::function<void(const vw_testing::Delivery&)> measure = [&](const vw_testing::Delivery& d) {
    // The payload's template object is freed before the subscribers run:
    // its record comes back through the recogniser.
    std::istringstream in(d.template_record);
    deze::stl_wraps::WrapIStreamImpl stream(in);
    const std::unique_ptr<const TemplateImpl> announced(recognizer->loadTemplate(stream));
    distances.push_back(recognizer->verifyMatch(*announced, *direct).distance);
    EXPECT_EQ(d.slots[0], 0);
    EXPECT_EQ(d.slots[1], 3);
    EXPECT_FLOAT_EQ(static_cast<float>(d.real(6)), 0.9f);
    EXPECT_EQ(d.sample_ids, std::vector<int>{5});
    // Raised last: once the test sees the atomic `seen` at 1, the distance pushed before it can be
    // read without a lock.
    ++seen;
  };
  apiException* e = nullptr;
  rig.worker->addTemplateCreatedCallback(vw_testing::subscriber(&vw_testing::functionSubscriber),
                                         &measure, &e);
  ASSERT_EQ(e, nullptr);

  ProcessingBlock block(1, 1);
  block.recognizers4processing[0] = recognizer;
  block.consecutive_match_count_for_match_found_callback = 3;
  // `report` and `to_matching` stay empty: the pass runs on the test's thread, where an error is
  // thrown to the caller, and the block has no matching threads.
  ProcessingHost host;
  host.tracking_block = &rig.worker->trackingBlock();
  host.stream_gates = &rig.worker->streamGates();
  host.worker = rig.worker.get();
  block.setHost(host);
  auto face = std::make_shared<TrackedFace>();
  face->track_id = 5;
  face->in_template_processing = 1;
  face->best_quality_init = true;
  // Quality and frame equal those of the task below, which is what gets its template stored as the
  // track's best.
  face->best_quality = 0.9f;
  face->best_quality_frame_id = 3;
  Face4Processing task;
  task.frame_id = 3;
  task.quality = 0.9f;
  task.sample = sample;
  task.this_is_best_quality = task.must_be_processed = true;
  task.tracked_face = face;
  block.processing_task = {task};
  ASSERT_TRUE(block.processingPass(0));
  ASSERT_TRUE(eventually([&] { return seen == 1; }));
  EXPECT_EQ(distances, std::vector<double>{0.0});
  ASSERT_NE(face->best_quality_face_template, nullptr);
  EXPECT_EQ(recognizer->verifyMatch(*face->best_quality_face_template, *direct).distance, 0.0);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
