// Stream control of the video worker's implementation, through the public
// object: stream and tracker resets, toggles, the run-time search_k and the
// questions about the worker, on conveyors of stub stages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "conveyor_rig.h"
#include "deze/stl_wraps.h"
#include "service_entries_test.h"
#include "standins/standins.h"
#include "vardo_settings_harness.h"
#include "video_worker/tracking_state.h"
#include "video_worker_harness.h"
#include "vud/utils/rassert.h"
#include "worker_rig.h"

namespace deze::facerec::vardovideoworker {
namespace {

using engine_testing::takeError;
using vw_testing::CountedTemplate;
using vw_testing::Delivery;
using vw_testing::Kind;
using vw_testing::kTrackIdOffset;
using vw_testing::Latch;
using vw_testing::OpenWorker;
using vw_testing::Seen;
using vw_testing::WorkerRig;
using vw_testing::WorkerRigOptions;

// Bounds a failing run only: a wait through waitUntil ends as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(10);

// The public object appends this to an error raised by the implementation. The wrap code belongs
// to the public operation, so both kinds of toggleSomething error end with the same one. The
// version is part of the compared text and has to follow the engine's.
std::string ending(uint32_t wrap_code) {
  return " wrap code: " + vud::utils::rassert::codeText(wrap_code) + ". sdk version: 3.22.2.";
}

// The error the last operation left, taken.
std::pair<uint32_t, std::string> error(WorkerRig& rig) {
  // The rig's pointer is the out-parameter of the next call too. Clearing it keeps an error
  // already taken from being read again by a later check.
  auto out = takeError(rig.last_error);
  rig.last_error = nullptr;
  return out;
}

// The stream's frame id threshold, read as stage work reads it.
int frameIdThreshold(OpenWorker& worker, int stream_id) {
  // Takes the locks in resetStream's order, gate before work. The reset writes the threshold under
  // the exclusive work lock, so a shared hold is enough to read it. A reset that is waiting for
  // the work lock keeps the gate, which holds new readers back until it is done.
  StreamGates& gates = worker.streamGates();
  // Declared outside the block so that the work lock outlives the gate, which is needed only while
  // the work lock is being taken.
  std::shared_lock<std::shared_mutex> work;
  {
    const std::lock_guard<std::mutex> gate(gates.stream_gate_mutex[stream_id]);
    work = std::shared_lock<std::shared_mutex>(gates.stream_work_mutex[stream_id]);
  }
  return gates.frame_id_threshold[stream_id];
}

// Polls every millisecond. The condition is tested before the deadline, so it is evaluated at
// least once, and false means that time ran out.
bool waitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The text with every debug-block time replaced by "T".
std::string withoutTimes(const std::string& text) {
  // The match stops at the line's end, so the lines that follow the time stay in the text and can
  // be compared exactly.
  return std::regex_replace(text, std::regex("time: [^\n]*"), "time: T");
}

// A track record of the stream holding a counted template, put into the
// stream's list; the record is returned for watching.
std::weak_ptr<TrackedFace> addTrack(TrackingBlock& block, int stream_id, int track_id) {
  // Only a weak reference leaves this function, so the stream's list holds the one lasting share
  // of the record. When the reset lets go of it, expired() turns true. A shared pointer returned
  // here would keep the record alive and defeat that check.
  auto face = std::make_shared<TrackedFace>();
  face->track_id = track_id;
  face->sti_template = std::make_shared<CountedTemplate>(track_id);
  const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[stream_id]);
  block.tracked_face_lists[stream_id].push_back(face);
  return face;
}

// Watches the person's template, since the person itself is stored by value and has no share to
// watch. The list is guarded by the same mutex as the tracks, which resetStream also holds when it
// empties both.
std::weak_ptr<const TemplateImpl> addPerson(TrackingBlock& block, int stream_id, int person_id) {
  ShortTimeIdentificationPerson person;
  person.person_id = person_id;
  person.last_seen = block.sti_clock();
  person.face_template = std::make_shared<CountedTemplate>(person_id);
  // Taken before the move below, which leaves person.face_template empty.
  std::weak_ptr<const TemplateImpl> watched = person.face_template;
  const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[stream_id]);
  block.sti_persons[stream_id].push_back(std::move(person));
  return watched;
}

// The rig has two streams here, so -1 and 2 are the values next to either end of the valid range.
// Each operation must report its own code and text, and return its error result.
TEST(VardoStreamControl, WrongStreamsAreRefusedThroughThePublicObject) {
  WorkerRig rig(WorkerRigOptions{});
  OpenWorker& vw = *rig.worker;
  const std::string expression = "stream_id >= 0 && stream_id < _streams_count";
  const auto withMessage = [&](const char* message, uint32_t code) {
    return "Assertion '" + expression + "' failed (" + message +
           " ), error code: " + vud::utils::rassert::codeText(code) + ".";
  };
  struct Case {
    const char* why;
    std::function<int(int, apiException**)> call;
    uint32_t code;
    std::string text;
    // The public operation's code in the ending, and what its call returns on an error. A refused
    // resetStream gives 0, which is also a valid track id threshold, so a caller has to look at
    // the error to tell them apart.
    uint32_t wrap;
    int result;
  };
  // The void operations yield 0 through the comma operator to fit the common signature.
  // toggleSomething gets the valid code 1, so only the stream can be refused, and its check
  // carries no message, hence the shorter text.
  const Case cases[] = {
      {"resetStream", [&](int s, apiException** e) { return vw.resetStream(s, e); }, 0x0e646c7a,
       withMessage("VideoWorker::resetStream got wrong stream_id", 0x0e646c7a), 0xadf363f9, 0},
      {"resetTrackerOnStream",
       [&](int s, apiException** e) { return vw.resetTrackerOnStream(s, e), 0; }, 0xb60bafed,
       withMessage("VideoWorker::resetTrackerOnStream got wrong stream_id", 0xb60bafed),
       0xabdd1d27, 0},
      {"getTrackingConveyorSize",
       [&](int s, apiException** e) { return vw.getTrackingConveyorSize(s, e); }, 0xe53607c2,
       withMessage("VideoWorker::getTrackingConveyorSize got wrong stream_id", 0xe53607c2),
       0x8ccfe2b5, -1},
      {"toggleSomething, plain form",
       [&](int s, apiException** e) { return vw.toggleSomething(s, 1, e), 0; }, 0xfce24805,
       "Assertion '" + expression + "' failed, error code: 0xfce24805.", 0x1fb1bc9e, 0},
  };
  for (const Case& c : cases) {
    for (const int stream : {-1, 2}) {
      SCOPED_TRACE(std::string(c.why) + " on stream " + std::to_string(stream));
      EXPECT_EQ(c.call(stream, &rig.last_error), c.result);
      const auto [code, text] = error(rig);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(text, c.text + ending(c.wrap));
    }
  }
  // Nothing was changed by the refused calls.
  EXPECT_EQ(frameIdThreshold(vw, 0), -1);
  // The value before a first reset is -1. Frame ids start at 0, so no frame lies below it.
  EXPECT_EQ(frameIdThreshold(vw, 1), -1);
}

// The result is the highest track id plus one, so 0 means the stream's maximum still stands at -1.
// A reset changes neither the frame counter nor that maximum, which is why a second one gives the
// same answers.
TEST(VardoStreamControl, AResetOfAStreamWithoutTracksGivesZeroAgainAndAgain) {
  WorkerRig rig(WorkerRigOptions{});
  EXPECT_EQ(rig.worker->resetStream(1, &rig.last_error), 0);
  EXPECT_EQ(error(rig).second, "");
  EXPECT_EQ(frameIdThreshold(*rig.worker, 1), 0);
  EXPECT_EQ(frameIdThreshold(*rig.worker, 0), -1);
  EXPECT_EQ(rig.worker->resetStream(1, &rig.last_error), 0);
  EXPECT_EQ(error(rig).second, "");
  EXPECT_EQ(frameIdThreshold(*rig.worker, 1), 0);
}

TEST(VardoStreamControl, AResetSetsThresholdsAndOlderFramesGoNoFurther) {
  WorkerRig rig(WorkerRigOptions{});
  for (int f = 0; f < 10; ++f) ASSERT_EQ(rig.feed(0), f);
  // The conveyor's rest: the first stage waits for frame 10 while 9 and 8
  // have passed stages 1 and 2, and 7 is finished.
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == 1 && s.frame_id == 9; }));
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == 2 && s.frame_id == 8; }));
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == -1 && s.frame_id == 7; }));

  // The stub stages give frame f the track id f + kTrackIdOffset, and stage 0 has handled frame 9.
  // With the offset of 100 the highest id is 109 and the reset returns 110.
  EXPECT_EQ(rig.worker->resetStream(0, &rig.last_error), 9 + kTrackIdOffset + 1);
  EXPECT_EQ(error(rig).second, "");
  // Ten frames took the ids 0 to 9, so the threshold is the next id, 10. Frame 10 itself is not
  // below it and passes.
  EXPECT_EQ(frameIdThreshold(*rig.worker, 0), 10);
  // Neither counter restarts.
  EXPECT_EQ(rig.feed(0), 10);
  EXPECT_EQ(rig.feed(0), 11);
  // A frame is finished once two later ones have come in, as 7 was with 9 the newest. Frames 11
  // and 12 are fed to push 10 to its end.
  EXPECT_EQ(rig.feed(0), 12);
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == -1 && s.frame_id == 10; }));

  for (const Seen& seen : rig.seen()) {
    SCOPED_TRACE("stage " + std::to_string(seen.stage) + ", frame " +
                 std::to_string(seen.frame_id));
    // 8 and 9 were dropped at their next step.
    if (seen.frame_id == 8) {
      // Frame 8 had already passed stage 2 before the reset, so finishing was its next step and
      // must not have happened.
      EXPECT_NE(seen.stage, -1);
    }
    if (seen.frame_id == 9) {
      EXPECT_TRUE(seen.stage == 0 || seen.stage == 1);
    }
    // Each stage restarts the tracker on the first frame it handles after
    // the reset, and only there.
    EXPECT_EQ(seen.reset_tracker, seen.frame_id == 10);
  }
  // The loop above would also pass if frame 10 had skipped a stage. Counting its stage calls
  // proves that each of the three stages saw it, and so each restarted its tracker once.
  int marked = 0;
  for (const Seen& seen : rig.seen()) marked += seen.frame_id == 10 && seen.stage >= 0;
  EXPECT_EQ(marked, 3);
}

TEST(VardoStreamControl, AResetWaitsForRunningStageWorkAndEmptiesTheStream) {
  vw_testing::CapturedClog clog;
  // The latches are declared before the rig and so destroyed after it: the stage hook refers to
  // them for as long as the worker's threads run.
  Latch entered;
  Latch release;
  WorkerRigOptions options;
  options.debug_log = true;
  options.on_stage = [&](TrackingState& state, int stage) {
    if (stage == 0 && state.stream_id == 0 && state.frame_id == 0) {
      entered.open();
      release.wait();
    }
  };
  WorkerRig rig(options);
  TrackingBlock& block = rig.worker->trackingBlock();
  std::atomic<int> callbacks{0};
  // Subscribed to lost tracks and outdated persons to show that a reset drops both silently. The
  // counter must still be 0 at the end.
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  rig.worker->addTrackingLostCallback(counting, &callbacks, &rig.last_error);
  rig.worker->addStiPersonOutdatedCallback(counting, &callbacks, &rig.last_error);
  ASSERT_EQ(error(rig).second, "");

  ASSERT_EQ(rig.feed(0), 0);
  ASSERT_TRUE(entered.wait());
  // The stage holds the stream's shared work lock; these wait in the queue.
  for (int f = 1; f <= 3; ++f) ASSERT_EQ(rig.feed(0), f);
  {
    // The pairing queues are filled by hand, so that the test can tell that the reset empties all
    // three queues and not just the one that feed fills.
    const std::lock_guard<std::mutex> lock(block.synch_mutex[0]);
    block.synch_images[0].push_back(Frame{});
    block.synch_subs[0].push_back(Frame{});
  }
  const auto track = addTrack(block, 0, 100);
  // A record on the other stream, which the reset of stream 0 must leave alone.
  const auto other_track = addTrack(block, 1, 200);
  const auto person = addPerson(block, 0, 100);

  int track_id_threshold = -1;
  // The reset runs on its own thread and gets its own error pointer, so that it does not share
  // rig.last_error with this thread.
  apiException* reset_error = nullptr;
  std::thread reset([&] { track_id_threshold = rig.worker->resetStream(0, &reset_error); });
  const auto written = [&](const char* title) {
    return clog.text().find(title) != std::string::npos;
  };
  // The begin block is written before the first lock is taken, so it appears although the stage
  // still blocks the reset.
  EXPECT_TRUE(waitUntil([&] { return written("VideoWorker::resetStream begin"); }));
  // The reset holds the stream's gate while it waits for the work lock.
  std::mutex& gate = rig.worker->streamGates().stream_gate_mutex[0];
  // A successful try_lock means that the reset has not got to the gate yet. The lock is given back
  // at once, or the reset could never take it.
  EXPECT_TRUE(waitUntil([&] {
    if (!gate.try_lock()) return true;
    gate.unlock();
    return false;
  }));
  // Checked before the release: while stage 0 holds the shared work lock the reset cannot have got
  // past its exclusive one.
  EXPECT_FALSE(written("VideoWorker::resetStream end"));
  release.open();
  reset.join();
  EXPECT_EQ(takeError(reset_error).second, "");
  EXPECT_EQ(track_id_threshold, 0 + kTrackIdOffset + 1);

  std::string begin_block;
  std::string end_block;
  for (const std::string& write : clog.writes()) {
    if (write.find("resetStream begin") != std::string::npos) begin_block = withoutTimes(write);
    if (write.find("resetStream end") != std::string::npos) end_block = withoutTimes(write);
  }
  EXPECT_EQ(begin_block,
            "\n VideoWorker::resetStream begin --[[\n  - - - time: T"
            "\n stream_id    : 0\n]]\n");
  // Names are padded to 18 characters here and to 12 in the begin block. Frame 0 had reached stage
  // 0 and brought track 100, so the track threshold is 101. Frames 0 to 3 were fed, so the frame
  // threshold is 4.
  EXPECT_EQ(end_block,
            "\n VideoWorker::resetStream end --[[\n  - - - time: T"
            "\n stream_id          : 0"
            "\n track_id_threshold : 101"
            "\n frame_id_threshold : 4\n]]\n");

  {
    // The same order in which resetStream takes these three mutexes. Another order could deadlock
    // with code that holds one of them and waits for the next.
    const std::lock_guard<std::mutex> synch(block.synch_mutex[0]);
    const std::lock_guard<std::mutex> queue(block.frames_queue_mutex[0]);
    const std::lock_guard<std::mutex> tracks(block.tracked_face_lists_mutex[0]);
    EXPECT_TRUE(block.frames_queue[0].empty());
    EXPECT_TRUE(block.synch_images[0].empty());
    EXPECT_TRUE(block.synch_subs[0].empty());
    EXPECT_TRUE(block.tracked_face_lists[0].empty());
    EXPECT_TRUE(block.sti_persons[0].empty());
  }
  // resetStream moves the records out under its locks and frees them before it returns, so both
  // must be gone by now, while the other stream's record lives on.
  EXPECT_TRUE(track.expired());
  EXPECT_TRUE(person.expired());
  EXPECT_FALSE(other_track.expired());

  // The frames queued before the reset never reach a stage or the finisher.
  for (int f = 4; f <= 6; ++f) ASSERT_EQ(rig.feed(0), f);
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == -1 && s.frame_id == 4; }));
  for (const Seen& seen : rig.seen()) {
    if (seen.stream_id != 0 || seen.frame_id >= 4) continue;
    // Frame 0 was inside stage 0 when the reset came and was dropped at its next step. Frames 1 to
    // 3 never left the queue, so no stage may have seen them.
    EXPECT_TRUE(seen.frame_id == 0 && seen.stage == 0)
        << "stage " << seen.stage << " saw frame " << seen.frame_id;
  }
  // The reset empties the lists by swapping them out, without going through the finishing that
  // reports lost tracks and outdated persons.
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_EQ(rig.harness.seen(Kind::tracking_lost), 0u);
}

TEST(VardoStreamControl, QueuedDeliveriesBelowTheThresholdAreNeverDelivered) {
  // Made before the worker, so that they outlive its callbacker.
  Latch all_queued;
  int track_id_threshold = -1;
  apiException* reset_error = nullptr;
  std::function<void(const Delivery&)> on_delivery;
  WorkerRig rig(WorkerRigOptions{});
  OpenWorker& vw = *rig.worker;
  for (int f = 0; f < 5; ++f) ASSERT_EQ(rig.feed(0), f);
  // Stage 0 must have handled frame 4 before the reset, since the expected track id threshold
  // rests on that frame's track.
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == 0 && s.frame_id == 4; }));

  // The first delivery resets stream 0 from the subscriber once the rest
  // is queued behind it.
  on_delivery = [&](const Delivery& delivery) {
    // Slot 0 is the stream and slot 1 the frame. Only the delivery of stream 1, frame 0 acts; the
    // others return at once and are merely recorded.
    if (delivery.slots[0] != 1 || delivery.slots[1] != 0) return;
    all_queued.wait();
    // The reset is called from inside a delivery, so it must not wait for that delivery to end.
    track_id_threshold = vw.resetStream(0, &reset_error);
  };
  vw.addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber), &on_delivery,
                         &rig.last_error);
  ASSERT_EQ(error(rig).second, "");
  vw.callTrackingCallback(1, 0, {});
  // These five are below the threshold of 5 and must vanish. Frame 3 of stream 1 stays because
  // only stream 0 is reset, and frame 5 of stream 0 stays because it equals the threshold and is
  // not below it.
  for (int f = 0; f < 5; ++f) vw.callTrackingCallback(0, f, {vw_testing::faceOf(1, f)});
  vw.callTrackingCallback(1, 3, {});
  vw.callTrackingCallback(0, 5, {vw_testing::faceOf(1, 5)});
  all_queued.open();
  ASSERT_TRUE(rig.harness.waitFor(Kind::tracking, 3));
  // Queue order: everything before the last one has been decided.
  const std::vector<Delivery> deliveries = rig.harness.deliveries(Kind::tracking);
  ASSERT_EQ(deliveries.size(), 3u);
  const std::pair<int64_t, int64_t> expected[] = {{1, 0}, {1, 3}, {0, 5}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(deliveries[i].slots[0], expected[i].first);
    EXPECT_EQ(deliveries[i].slots[1], expected[i].second);
  }
  EXPECT_EQ(takeError(reset_error).second, "");
  EXPECT_EQ(track_id_threshold, 4 + kTrackIdOffset + 1);
  EXPECT_EQ(frameIdThreshold(vw, 0), 5);
}

TEST(VardoStreamControl, ATrackerResetWaitsForTheNextFrameAndMarksIt) {
  vw_testing::CapturedClog clog;
  WorkerRigOptions options;
  options.debug_log = true;
  WorkerRig rig(options);
  TrackingBlock& block = rig.worker->trackingBlock();
  rig.worker->resetTrackerOnStream(1, &rig.last_error);
  ASSERT_EQ(error(rig).second, "");
  // Nothing has been fed yet, so the request just stands. It is set for the named stream only.
  EXPECT_TRUE(block.reset_tracker_requested[1].load());
  EXPECT_FALSE(block.reset_tracker_requested[0].load());
  std::string block_text;
  for (const std::string& write : clog.writes())
    if (write.find("resetTrackerOnStream") != std::string::npos) block_text = withoutTimes(write);
  EXPECT_EQ(block_text,
            "\n VideoWorker::resetTrackerOnStream  --[[\n  - - - time: T"
            "\n stream_id           : 1\n]]\n");

  for (int f = 0; f < 4; ++f) ASSERT_EQ(rig.feed(1), f);
  ASSERT_TRUE(rig.waitSeen([](const Seen& s) { return s.stage == -1 && s.frame_id == 1; }));
  // The request is used up by the first frame that takes it. Were it left standing, later frames
  // would be marked too and the loop below would fail.
  EXPECT_FALSE(block.reset_tracker_requested[1].load());
  for (const Seen& seen : rig.seen())
    EXPECT_EQ(seen.reset_tracker, seen.frame_id == 0) << "frame " << seen.frame_id;
}

TEST(VardoStreamControl, TogglesSwitchTheirFlagsAndNothingElse) {
  WorkerRig rig(WorkerRigOptions{});
  OpenWorker& vw = *rig.worker;
  const auto flags = [&](int s) {
    return std::vector<bool>{vw.trackingBlock().processing_currently_enabled[s].load(),
                             vw.ageGenderBlock().estimation_enabled[s].load(),
                             vw.emotionsBlock().estimation_enabled[s].load()};
  };
  using Flags = std::vector<bool>;
  EXPECT_EQ(flags(1), (Flags{true, true, true}));
  struct Case {
    int code;
    Flags after;
  };
  // The rows build on each other and must keep their order: 2, 4 and 6 switch one flag off each,
  // then 1, 3 and 5 switch them on again. Every row also checks the flags it does not name.
  const Case cases[] = {{2, {false, true, true}}, {4, {false, false, true}},
                        {6, {false, false, false}}, {1, {true, false, false}},
                        {3, {true, true, false}},  {5, {true, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    vw.toggleSomething(1, c.code, &rig.last_error);
    EXPECT_EQ(error(rig).second, "");
    EXPECT_EQ(flags(1), c.after);
    EXPECT_EQ(flags(0), (Flags{true, true, true}));
  }
  // The values next to either end of 1 to 6, and a negative one. They reach the default branch,
  // which raises the error before any flag is stored.
  for (const int code : {0, 7, -1}) {
    SCOPED_TRACE("code " + std::to_string(code));
    vw.toggleSomething(1, code, &rig.last_error);
    const auto [error_code, text] = error(rig);
    EXPECT_EQ(error_code, 0x87e05853u);
    EXPECT_EQ(text, "Assertion failed, error code: 0x87e05853." + ending(0x1fb1bc9e));
  }
}

TEST(VardoStreamControl, SearchKChangesAtRunTimeOnlyToWholeNumbersFromOne) {
  WorkerRigOptions options;
  options.search_k = 5;
  WorkerRig rig(options);
  OpenWorker& vw = *rig.worker;
  const std::string below_one =
      "Assertion 'int_value >= 1' failed (VideoWorker::setParameter must be not less than one ), "
      "error code: 0xd86acfef." +
      ending(0xb7f41ac2);
  struct Case {
    const char* why;
    const char* name;
    double value;
    int stored;  // 0: refused, search_k unchanged
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A half is added and the sum truncated: 0.4 gives 0.9 and so 0, 2.5 gives 3.0 and so 3.
  // 2147483647.0 gives 2147483647.5, still below the limit of 2147483648, while 2147483647.5
  // reaches the limit and becomes 0. A NaN fails both range comparisons and becomes 0 as well.
  // Every 0 is then refused.
  const Case cases[] = {
      {"a half rounds up to 1", "search_k", 0.5, 1},
      {"below a half rounds to 0", "search_k", 0.4, 0},
      {"2.5 rounds up", "search_k", 2.5, 3},
      {"negative", "search_k", -0.7, 0},
      {"not a number", "search_k", nan, 0},
      {"beyond the int range", "search_k", 1e12, 0},
      {"far below the int range", "search_k", -1e12, 0},
      {"infinite", "search_k", std::numeric_limits<double>::infinity(), 0},
      {"the largest int", "search_k", 2147483647.0, 2147483647},
      {"rounds past the largest int", "search_k", 2147483647.5, 0},
  };
  int current = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vw.setParameter(c.name, c.value, &rig.last_error);
    const auto [code, text] = error(rig);
    if (c.stored) {
      EXPECT_EQ(text, "");
      // Carries the last accepted value on, so that each refused case is checked to have left it
      // in place.
      current = c.stored;
    } else {
      EXPECT_EQ(code, 0xd86acfefu);
      EXPECT_EQ(text, below_one);
    }
    EXPECT_EQ(vw.matchingBlock().search_k.load(), current);
  }
  // The value 5 would be valid for search_k. The name is tested first, so the error is about the
  // name.
  vw.setParameter("max_frames_queue_size", 5, &rig.last_error);
  const auto [code, text] = error(rig);
  EXPECT_EQ(code, 0x2f41d553u);
  EXPECT_EQ(text,
            "Error 'VideoWorker::setParameter runtime changing parameter 'max_frames_queue_size' "
            "is not supported', error code: 0x2f41d553." +
                ending(0xb7f41ac2));
  EXPECT_EQ(vw.matchingBlock().search_k.load(), current);
}

TEST(VardoStreamControl, MethodNameAndClonesComeFromTheFreeRecognizer) {
  auto free_control = std::make_shared<standins::GateControl>();
  free_control->method_name = "Method_12.1000";
  // One recognizer serves all the cases, so its call counts at the end are totals over the whole
  // table.
  std::shared_ptr<Recognizer> free_recognizer =
      standins::makeGatedRecognizer(free_control, true, false);
  struct Case {
    const char* why;
    int processing_threads;
    bool with_recognizer;
    std::string name;        // or the error
    uint32_t name_code;
    uint32_t clone_code;     // 0: a clone is made
    std::string clone_text;
  };
  // Without processing threads an empty name is a valid answer, but a clone is refused. The thread
  // count is tested before the recognizer, so the first row gives 0x13c00e13 although the
  // recognizer is absent too.
  const Case cases[] = {
      {"no processing threads", 0, false, "", 0, 0x13c00e13,
       "Assertion '_processing_threads_count > 0' failed, error code: 0x13c00e13."},
      {"processing threads and the free recognizer", 2, true, "Method_12.1000", 0, 0, ""},
      {"processing threads without it", 2, false,
       "Assertion '_free_recognizer || _processing_threads_count == 0' failed, error code: "
       "0x866e609f." +
           ending(0x0b4bd807),
       0x866e609f, 0xcc83b8aa, "Assertion '_free_recognizer' failed, error code: 0xcc83b8aa."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WorkerRigOptions options;
    options.processing_threads = c.processing_threads;
    if (c.with_recognizer) options.free_recognizer = free_recognizer;
    WorkerRig rig(options);
    std::ostringstream name;
    deze::stl_wraps::WrapOStreamImpl stream(name);
    rig.worker->getMethodName(stream, &rig.last_error);
    const auto [code, text] = error(rig);
    EXPECT_EQ(code, c.name_code);
    EXPECT_EQ(c.name_code ? text : name.str(), c.name);

    const CountedTemplate original(3);
    // cloneTemplate throws its own error instead of filling an apiException, so clone_text has no
    // wrap ending. The caller owns the returned pointer.
    try {
      std::unique_ptr<TemplateImpl> clone(rig.worker->cloneTemplate(original));
      // Reached only if nothing was thrown, so a row that expects an error fails here when the
      // clone is made after all.
      EXPECT_EQ(c.clone_code, 0u);
      EXPECT_NE(clone, nullptr);
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.clone_code);
      EXPECT_EQ(std::string(e.what()), c.clone_text);
    }
  }
  // Only the middle row gets as far as the recognizer; the other two are answered or refused
  // before it is called.
  EXPECT_EQ(free_control->entered("getMethodName"), 1);
  EXPECT_EQ(free_control->entered("cloneTemplate"), 1);
}

TEST(VardoStreamControl, TheConveyorSizeFollowsTheTrackerFamily) {
  for (const int size : {3, 4}) {
    WorkerRigOptions options;
    options.conveyor_size = size;
    options.streams = 3;
    WorkerRig rig(options);
    EXPECT_EQ(rig.worker->getStreamsCount(&rig.last_error), 3);
    // The size is counted from each stream's own workers, so every stream is asked.
    for (int s = 0; s < 3; ++s)
      EXPECT_EQ(rig.worker->getTrackingConveyorSize(s, &rig.last_error), size);
    EXPECT_EQ(error(rig).second, "");
  }
}

// ---- under load

// Ends the process when the test has not finished in time: a deadlock
// would otherwise hang the run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : _thread([this, limit] {
          std::unique_lock<std::mutex> lock(_mutex);
          // The predicate covers a finish that came before the wait began, as well as spurious
          // wake-ups. The result is false only if the limit passed with _finished still unset.
          if (!_done.wait_for(lock, limit, [this] { return _finished; })) {
            std::fputs("stream control load: no progress within the time limit\n", stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // Set under the mutex, so the change cannot fall between the waiter's test of the flag and
      // its going to sleep, where the notification would be lost.
      const std::lock_guard<std::mutex> lock(_mutex);
      _finished = true;
    }
    _done.notify_all();
    _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _done;
  bool _finished = false;
  // Must stay the last member: members are initialised in the order of declaration, and the thread
  // uses the other three as soon as it starts.
  std::thread _thread;
};

// Eight streams fed from a thread each while four caller threads reset
// streams (each its own two), reset trackers, toggle and set search_k. Every
// stage call, finished frame and delivery of a stream is checked against
// the frame id threshold of the stream's last reset that has returned.
class Load {
 public:
  static constexpr int kStreams = 8;
  static constexpr int kCallers = 4;

  explicit Load(int busy_microseconds) {
    WorkerRigOptions options;
    options.streams = kStreams;
    options.record = false;
    options.busy_microseconds = busy_microseconds;
    // The hooks use _vw, which is set only below. That holds because no frame is fed before the
    // feeder threads start at the end of the constructor.
    options.on_stage = [this](TrackingState& state, int) { check(state.stream_id, state.frame_id); };
    options.on_finish = [this](TrackingState& state, int s) {
      check(s, state.frame_id);
      TrackingBlock& block = _vw->trackingBlock();
      // Records and persons the resets and the teardown must release.
      addTrack(block, s, state.frame_id + kTrackIdOffset);
      addPerson(block, s, state.frame_id + kTrackIdOffset);
      _vw->callTrackingCallback(s, state.frame_id, {});
    };
    rig = std::make_unique<WorkerRig>(options);
    _vw = rig->worker.get();
    on_delivery = [this](const Delivery& delivery) {
      check(static_cast<int>(delivery.slots[0]), static_cast<int>(delivery.slots[1]));
    };
    // Deliveries are not kept over the long run, but still counted: the tests read seen()
    // afterwards.
    rig->harness.keep = false;
    rig->worker->addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber),
                                     &on_delivery, &rig->last_error);
    for (int s = 0; s < kStreams; ++s)
      _threads.emplace_back([this, s] {
        while (!_stop) {
          // Each thread has its own error pointer, since rig->last_error is not made for
          // concurrent calls.
          apiException* e = nullptr;
          _vw->addVideoFrame(kPixels, 8, 8, 1, false, 0, 0, 0, 0, s, kNoTimestamp, &e);
          if (e) failed(e);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
    for (int t = 0; t < kCallers; ++t)
      _threads.emplace_back([this, t] { callerLoop(t); });
  }

  // Joins the feeders and callers; the worker goes on.
  void stop() {
    // Clearing the list makes a second call harmless; the destructor calls this again after run
    // has done so.
    _stop = true;
    for (std::thread& thread : _threads) thread.join();
    _threads.clear();
  }
  ~Load() {
    stop();
    // The rig is destroyed here and not with the members. It is declared first, so it would
    // otherwise go last, while its hooks still use on_delivery, the counters and _promised.
    rig.reset();
  }

  std::unique_ptr<WorkerRig> rig;
  std::function<void(const Delivery&)> on_delivery;
  std::atomic<int> violations{0};
  std::atomic<int> failures{0};
  std::atomic<int> resets{0};

 private:
  static constexpr uint8_t kPixels[8 * 8 * 3] = {};

  void check(int stream_id, int frame_id) {
    // A promise starts at 0, so nothing fails before a stream's first reset. A frame equal to the
    // threshold is allowed.
    if (frame_id < _promised[stream_id].load(std::memory_order_acquire)) ++violations;
  }
  void failed(apiException* e) {
    ++failures;
    takeError(e);
  }
  void callerLoop(int t) {
    OpenWorker& vw = *_vw;
    for (unsigned n = 0; !_stop; ++n) {
      apiException* e = nullptr;
      const int any = static_cast<int>((n * 5 + t) % kStreams);
      switch (n % 4) {
        case 0: {
          // Only this thread resets these streams, so the threshold read
          // afterwards is this reset's.
          const int own = t + kCallers * static_cast<int>(n / 4 % 2);
          vw.resetStream(own, &e);
          if (!e) {
            // Stored only after the reset has returned, as that is when the guarantee begins.
            // Earlier, an older frame may still be in its stage.
            _promised[own].store(frameIdThreshold(vw, own), std::memory_order_release);
            ++resets;
          }
          break;
        }
        case 1:
          vw.resetTrackerOnStream(any, &e);
          break;
        case 2:
          vw.toggleSomething(any, static_cast<int>(n % 6) + 1, &e);
          break;
        case 3:
          // Between 1 and 10, so never refused; any error here counts as a failure.
          vw.setParameter("search_k", static_cast<double>(n % 10 + 1), &e);
          break;
      }
      if (e) failed(e);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // Set once before any frame; still valid while the worker is destroyed.
  OpenWorker* _vw = nullptr;
  std::atomic<int> _promised[kStreams] = {};
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
};

// Runs the load for `duration`, then until a reset has returned, so that a
// starved machine still has a promise to check; the watchdog guards against
// a hang.
void run(Load& load, std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
  while (load.resets.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Ends only the feeders and callers. The worker stays up and may still have frames under way.
  load.stop();
}

TEST(VardoStreamControl, ControlWhileFramesFlowKeepsEveryPromise) {
  // Quietly the whole test takes the load's 10 s.
  const Watchdog watchdog(std::chrono::minutes(5));
  // Declared after the watchdog and so destroyed before it, which puts the joins and the worker's
  // teardown under the time limit as well.
  Load load(0);
  run(load, std::chrono::seconds(10));
  EXPECT_EQ(load.violations.load(), 0);
  EXPECT_EQ(load.failures.load(), 0);
  EXPECT_GT(load.resets.load(), 0);
  // Without a single delivery the checks above would prove little.
  EXPECT_GT(load.rig->harness.seen(Kind::tracking), 0u);
}

TEST(VardoStreamControl, DestroyingTheWorkerWhileFramesFlowJoinsAndReleasesEverything) {
  const Watchdog watchdog(std::chrono::minutes(5));
  // Counted after the watchdog has started its thread, which is therefore included both here and
  // in the later count.
  const int threads_before = vw_testing::processThreads();
  const int templates_before = CountedTemplate::live.load();
  {
    Load load(200);
    run(load, std::chrono::seconds(2));
    const size_t deliveries_before = load.rig->harness.seen(Kind::tracking);
    // Destroys the worker but leaves the rig and its harness, so deliveries can still be counted
    // afterwards.
    load.rig->destroyWorker();
    const size_t deliveries_after = load.rig->harness.seen(Kind::tracking);
    EXPECT_GT(deliveries_before, 0u);
    EXPECT_EQ(vw_testing::threadCountSettledAt(threads_before), threads_before);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The count was read right after the teardown. Any callback that outlived the worker would
    // raise it during the pause.
    EXPECT_EQ(load.rig->harness.seen(Kind::tracking), deliveries_after);
    EXPECT_EQ(load.violations.load(), 0);
    EXPECT_EQ(load.failures.load(), 0);
  }
  // Compared outside the block, once the load is gone. Every finished frame added a track and a
  // person with a template each, so one left behind would show here.
  EXPECT_EQ(CountedTemplate::live.load(), templates_before);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
