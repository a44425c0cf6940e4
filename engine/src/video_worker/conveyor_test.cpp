#include "video_worker/conveyor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conveyor_rig.h"
#include "threads_together.h"
#include "video_worker/tracking_state.h"

namespace deze::facerec::vardovideoworker::conveyor_test {
namespace {

using vw_testing::ConveyorRig;
using vw_testing::processThreads;
using vw_testing::rigSettings;
using vw_testing::StageVisit;
using vw_testing::threadCountSettledAt;
namespace ra = vud::utils::rassert;

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The frame ids a stage saw, in order, and whether each was marked for a
// tracker reset.
std::vector<std::pair<int, bool>> seenBy(const ConveyorRig& rig, int stage) {
  std::vector<std::pair<int, bool>> out;
  for (const StageVisit& visit : rig.visits())
    if (visit.stage == stage) out.emplace_back(visit.frame_id, visit.reset_tracker);
  return out;
}

bool visited(const ConveyorRig& rig, int stage, int frame_id) {
  return rig.waitVisit(
      [&](const StageVisit& v) { return v.stage == stage && v.frame_id == frame_id; });
}

TEST(VardoConveyor, EveryStageRunsOnAThreadOfItsOwn) {
  const int before = processThreads();
  {
    ConveyorRig rig(2, 4);
    rig.start();
    EXPECT_EQ(processThreads() - before, 8);
    // A stream that never got a frame stops at once.
    rig.stopConveyors();
    EXPECT_EQ(threadCountSettledAt(before), before);
  }
  ConveyorRig rig(1, 3);
  rig.start();
  EXPECT_EQ(threadCountSettledAt(before + 3), before + 3);
}

TEST(VardoConveyor, StatesAreFinishedInFrameOrderOnceTheConveyorHasMoved) {
  ConveyorRig rig(1, 3);
  rig.start();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.feedTaken(0), i);
  ASSERT_TRUE(rig.waitFinished(8));
  ASSERT_TRUE(visited(rig, 1, 8));
  EXPECT_EQ(rig.finishedFrames(0), range(0, 8));

  // last_frames grows to max_frame_delay_store + 1 and starts with the
  // state's own frame, at every stage.
  for (const StageVisit& visit : rig.visits()) {
    std::vector<int> expected;
    for (int id = visit.frame_id; id >= 0 && id > visit.frame_id - 3; --id) expected.push_back(id);
    EXPECT_EQ(visit.last_frame_ids, expected) << "stage " << visit.stage << " frame "
                                              << visit.frame_id;
  }

  // Frames 8 and 9 wait for two more frames.
  rig.feedTaken(0);
  rig.feedTaken(0);
  ASSERT_TRUE(rig.waitFinished(10));
  EXPECT_EQ(rig.finishedFrames(0), range(0, 10));
  EXPECT_TRUE(rig.errors().empty());
}

TEST(VardoConveyor, ATrackerResetRequestMarksExactlyTheNextState) {
  ConveyorRig rig(1, 3);
  rig.start();
  rig.feedTaken(0);
  rig.feedTaken(0);
  // Frame 1's state is made.
  ASSERT_TRUE(visited(rig, 0, 1));
  rig.block.reset_tracker_requested[0] = true;
  rig.feedTaken(0);
  rig.feedTaken(0);
  // The later stages run on the newest states while the first waits for
  // the next frame.
  ASSERT_TRUE(visited(rig, 2, 2));
  ASSERT_TRUE(visited(rig, 1, 3));
  using Seen = std::vector<std::pair<int, bool>>;
  EXPECT_EQ(seenBy(rig, 0), (Seen{{0, false}, {1, false}, {2, true}, {3, false}}));
  EXPECT_EQ(seenBy(rig, 1), (Seen{{0, false}, {1, false}, {2, true}, {3, false}}));
  EXPECT_FALSE(rig.block.reset_tracker_requested[0]);
}

TEST(VardoConveyor, AStreamResetDropsOlderStatesAndMarksTheFirstNewOne) {
  ConveyorRig rig(1, 3);
  rig.block.next_frame_id[0] = 118;
  // The first stage holds on to frame 119 until the reset waits at the
  // stream's gate: the stages then meet the threshold at their next run.
  std::atomic<bool> gate_held{false};
  rig.start({{rig.recorder(0),
              [&](TrackingState& state) {
                while (state.frame_id == 119 && !gate_held) std::this_thread::yield();
              }},
             {rig.recorder(1)},
             {rig.recorder(2)}});
  rig.feedTaken(0);
  rig.feedTaken(0);
  ASSERT_TRUE(visited(rig, 1, 118));
  ASSERT_TRUE(visited(rig, 0, 119));
  {
    // As the stream reset does it.
    const std::lock_guard<std::mutex> gate(rig.gates.stream_gate_mutex[0]);
    gate_held = true;
    const std::unique_lock<std::shared_mutex> work(rig.gates.stream_work_mutex[0]);
    rig.gates.frame_id_threshold[0] = 120;
  }
  for (int i = 0; i < 3; ++i) rig.feedTaken(0);
  ASSERT_TRUE(rig.waitFinished(1));
  ASSERT_TRUE(visited(rig, 2, 121));
  ASSERT_TRUE(visited(rig, 1, 122));
  using Seen = std::vector<std::pair<int, bool>>;
  EXPECT_EQ(seenBy(rig, 0), (Seen{{118, false}, {119, false}, {120, true}, {121, false},
                                  {122, false}}));
  EXPECT_EQ(seenBy(rig, 1), (Seen{{118, false}, {120, true}, {121, false}, {122, false}}));
  EXPECT_EQ(seenBy(rig, 2), (Seen{{120, true}, {121, false}}));
  EXPECT_EQ(rig.finishedFrames(0), (std::vector<int>{120}));

  // Threshold 0 drops nothing and marks nothing.
  ConveyorRig zero(1, 3);
  zero.gates.frame_id_threshold[0] = 0;
  zero.start();
  for (int i = 0; i < 5; ++i) zero.feedTaken(0);
  ASSERT_TRUE(zero.waitFinished(3));
  for (const StageVisit& visit : zero.visits()) EXPECT_FALSE(visit.reset_tracker);
}

TEST(VardoConveyor, AFailingStageCostsItsFrameOnly) {
  struct Row {
    const char* what;
    std::function<void()> fault;
    uint32_t code;
    std::string text;
  };
  const std::string assertion = "Assertion 'x' failed, error code: 0x3731b9e7.";
  const std::vector<Row> rows = {
      {"assertion", [&] { throw ra::Error(0x3731b9e7, assertion); }, 0x3731b9e7,
       "Error in ConveyorWorker::work: " + assertion},
      {"assertion without code", [] { throw ra::Error(0, "no code"); }, 0x54930c1a,
       "Error in ConveyorWorker::work: no code"},
      {"standard exception", [] { throw std::runtime_error("boom"); }, 0xf1a9224d,
       "std::exception in ConveyorWorker::work: boom"},
      {"anything else", [] { throw 7; }, 0x7db48a14, "Error ... in ConveyorWorker::work"},
      {"empty stage function", [] { StageFunction()(*TrackingStateFDATracker::make(0, 0)); },
       0xf1a9224d, "std::exception in ConveyorWorker::work: bad_function_call"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ConveyorRig rig(1, 3);
    // The middle stage fails on frame 5 of 20; the guard of every wait is
    // 10 s, so a conveyor that hangs fails the test.
    rig.start({{rig.recorder(0)},
               {rig.recorder(1),
                [&](TrackingState& state) {
                  if (state.frame_id == 5) row.fault();
                }},
               {rig.recorder(2)}});
    for (int i = 0; i < 22; ++i) rig.feed(0);
    ASSERT_TRUE(rig.waitFinished(19));
    std::vector<int> expected = range(0, 20);
    expected.erase(expected.begin() + 5);
    EXPECT_EQ(rig.finishedFrames(0), expected);
    ASSERT_EQ(rig.errors().size(), 1u);
    EXPECT_EQ(rig.errors()[0].code, row.code);
    EXPECT_EQ(rig.errors()[0].message, row.text);
  }
}

TEST(VardoConveyor, AnEmptyStateTravelsAsAnEmptySlot) {
  ConveyorRig rig(1, 3);
  rig.start();
  rig.feedTaken(0);
  rig.feedTaken(0);
  ASSERT_TRUE(visited(rig, 1, 0));
  rig.feedTaken(0);
  ASSERT_TRUE(rig.waitFinished(1));
  ASSERT_TRUE(visited(rig, 2, 1));
  // The first two cycles finished nothing: their last stage held no state.
  EXPECT_EQ(rig.finishedFrames(0), (std::vector<int>{0}));
  EXPECT_EQ(seenBy(rig, 2), (std::vector<std::pair<int, bool>>{{0, false}, {1, false}}));
}

// Every stream fed from a thread of its own while the stages read the
// finished slot and the slot the second stage fills, as the tracker stages
// will.
TEST(VardoConveyor, StreamsFedFromManyThreadsStayInOrder) {
  constexpr int kStreams = 8;
  constexpr int kFrames = 200;
  TrackingSettings settings = rigSettings();
  settings.max_frames_queue_size = 4;
  ConveyorRig rig(kStreams, 4, settings);
  std::atomic<long> read_entries{0};
  auto readSlots = [&](TrackingState& state) {
    const Conveyor& conveyor = rig.conveyor(state.stream_id);
    long entries = 0;
    if (const auto& finished = conveyor.states[4]) entries += finished->delete_track_ids.size();
    if (const auto& fitted = conveyor.states[2])
      entries += TrackingStateVardotracker::cast(*fitted).tracker_feedback.size();
    read_entries += entries;
  };
  rig.on_finish = [](TrackingState& state, int) { state.delete_track_ids = {state.frame_id}; };
  rig.start({{readSlots},
             {[](TrackingState& state) {
               TrackingStateVardotracker::cast(state).tracker_feedback.resize(1);
             }},
             {readSlots},
             {readSlots}},
            TrackingStateVardotracker::make);
  engine_testing::runTogether(kStreams, [&](int stream) {
    for (int i = 0; i < kFrames; ++i) rig.feed(stream);
    return 0;
  });
  // Once the last fed frame is taken (thinning always keeps the newest),
  // three more frames per stream push it through.
  for (int stream = 0; stream < kStreams; ++stream) {
    ASSERT_TRUE(rig.waitTaken(stream));
    for (int i = 0; i < 3; ++i) rig.feedTaken(stream);
    ASSERT_TRUE(rig.waitFinishedFrame(stream, kFrames - 1));
  }
  rig.stopConveyors();

  EXPECT_TRUE(rig.errors().empty());
  EXPECT_GT(read_entries.load(), 0);
  for (int stream = 0; stream < kStreams; ++stream) {
    const std::vector<int> frames = rig.finishedFrames(stream);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]);
    EXPECT_EQ(frames.back(), kFrames - 1) << "stream " << stream;
  }
}

TEST(VardoConveyor, StoppingWhileFramesFlowJoinsEveryStage) {
  constexpr int kStreams = 8;
  const int before = processThreads();
  TrackingSettings settings = rigSettings();
  settings.max_frames_queue_size = 5;
  ConveyorRig rig(kStreams, 3, settings);
  rig.start();
  std::atomic<bool> feeding{true};
  std::vector<std::thread> feeders;
  auto stopFeeding = [&] {
    feeding = false;
    for (std::thread& feeder : feeders)
      if (feeder.joinable()) feeder.join();
  };
  for (int stream = 0; stream < kStreams; ++stream)
    feeders.emplace_back([&, stream] {
      while (feeding) {
        rig.feed(stream);
        // Leaves the queue's lock to the first stage now and then.
        std::this_thread::yield();
      }
    });
  const bool flowing = rig.waitFinished(kStreams * 20);

  const auto begin = std::chrono::steady_clock::now();
  rig.stopConveyors();
  const auto took = std::chrono::steady_clock::now() - begin;
  const size_t finished = rig.finished().size();
  stopFeeding();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  EXPECT_TRUE(flowing);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(rig.lateFinishes(), 0);
  EXPECT_EQ(rig.finished().size(), finished);
  EXPECT_EQ(threadCountSettledAt(before), before);
  EXPECT_TRUE(rig.errors().empty());
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker::conveyor_test
