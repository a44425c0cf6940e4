/*
 * Takes colour, depth and IR frames from callers, checks them and puts them on the per-stream
 * queues of the shared TrackingBlock. The three add methods check their arguments, build a Frame
 * and pass it to addFrame under the stream's intake lock. With depth and IR data off, addFrame
 * queues the frame at once; otherwise frames wait in synch_images and synch_subs until
 * getNearestFrame settles a pair or the synch limit pushes the oldest out. skipFrames stands apart
 * from the intake class: it thins the deque it is given and takes no lock, so its caller must keep
 * other threads off that deque.
 */
#include "video_worker/frames.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "image/image_t.h"
#include "video_worker/debug_log.h"
#include "video_worker/tracking_block.h"
#include "video_worker/video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

namespace ra = vud::utils::rassert;

// The check forms of intake: the expression as the interface names it, with
// a message (and a hint, mostly empty) or plain.
void intakeCheck(bool ok, const char* expression, const char* message, uint32_t code,
                 const char* hint = "") {
  // Control must not come back from a failed check: callers go on to use the stream index and the
  // image pointer as soon as this function returns.
  if (!ok) ra::failHint(expression, message, hint, code);
}
void intakePlain(bool ok, const char* expression, uint32_t code) {
  if (!ok) ra::failPlain(expression, code);
}

// The operands are unsigned, so the larger must come first: a bare 3 - 5 would wrap to 2^64 - 2
// and look like a huge gap.
uint64_t timestampDistance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// One text for the three add methods, each of which writes the condition out itself; a change to
// the condition needs this string changed too.
constexpr const char kStreamExpression[] = "stream_id >= 0 && stream_id < _streams_count";
// Passed by the two timestamp checks of addVideoFrame; the other checks give no hint.
constexpr const char kTimestampHint[] =
    "Make sure that you are passing valid timestamps to the `addVideoFrame` method.";

}  // namespace

int getNearestFrame(uint64_t timestamp, const std::deque<Frame>& frames) {
  // The bound is written as i + 1 < size() because size() - 1 would wrap on an empty deque. For
  // frames at 0, 10, 20 and a timestamp of 9 the distances are 9, 1, 11: index 0 fails 9 < 1,
  // index 1 passes 1 < 11, so the result is 1.
  for (size_t i = 0; i + 1 < frames.size(); ++i)
    if (timestampDistance(frames[i].timestamp_microsec, timestamp) <
        timestampDistance(frames[i + 1].timestamp_microsec, timestamp))
      return static_cast<int>(i);
  // No frame was followed by a farther one, so a frame still to come may be nearer than the last.
  // addFrame takes -1 as a reason to wait.
  return -1;
}

void skipFrames(std::deque<Frame>& frames_deque, int max_frames_queue_size,
                bool need_stable_results) {
  if (need_stable_results) return;
  // This branch also catches zero and negative limits before they reach the cast to size_t below.
  // An empty deque stays empty.
  if (max_frames_queue_size <= 2) {
    while (frames_deque.size() > 1) frames_deque.pop_front();
    return;
  }
  if (frames_deque.size() <= static_cast<size_t>(max_frames_queue_size)) return;
  // Checked before anything is moved, so a throw leaves the deque as it was.
  for (size_t i = 0; i + 1 < frames_deque.size(); ++i)
    intakePlain(frames_deque[i].frame_tick < frames_deque[i + 1].frame_tick,
                "frames_deque[i].frame_tick < frames_deque[i+1].frame_tick", 0x70984ad7);

  // Frames are removed one at a time, each time the inner frame whose
  // neighbours lie closest together (the first on equal gaps), plain frames
  // before frames with depth or IR data. A removal changes only its
  // neighbours' gaps, so a heap of (gap, index) with stale entries skipped
  // finds each one without rescanning a queue that may have grown long
  // while the conveyor fell behind.
  const int n = static_cast<int>(frames_deque.size());
  // prev and next form a linked list over the deque's indices. A removal is then two writes, and
  // the deque stays untouched, its indices valid, until the survivors are moved out.
  std::vector<int> prev(static_cast<size_t>(n));
  std::vector<int> next(static_cast<size_t>(n));
  // The gap last offered for each frame; a heap entry with a different value is out of date.
  std::vector<uint64_t> gap(static_cast<size_t>(n), 0);
  std::vector<char> kept(static_cast<size_t>(n), 1);
  for (int i = 0; i < n; ++i) {
    // The -1 at each end protects the oldest and the newest frame: inner() stays false for them,
    // because only inner frames are removed and their neighbours are then linked to real indices.
    prev[static_cast<size_t>(i)] = i - 1;
    next[static_cast<size_t>(i)] = i + 1 < n ? i + 1 : -1;
  }
  auto inner = [&](int i) { return prev[size_t(i)] >= 0 && next[size_t(i)] >= 0; };
  // For inner frames only: a -1 in prev or next would index outside the deque.
  auto gapOf = [&](int i) {
    return timestampDistance(frames_deque[size_t(prev[size_t(i)])].timestamp_microsec,
                             frames_deque[size_t(next[size_t(i)])].timestamp_microsec);
  };
  using Entry = std::pair<uint64_t, int>;
  // std::greater makes this a min-heap. Pairs compare by gap, then by index, which gives the rule
  // for equal gaps.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  bool remove_frames_with_depth_flag = false;
  auto candidate = [&](int i) {
    const Frame& frame = frames_deque[size_t(i)];
    return kept[size_t(i)] && inner(i) &&
           (remove_frames_with_depth_flag || (!frame.hasDepth() && !frame.hasIR()));
  };
  // Pushes a new entry, since std::priority_queue cannot change one in place. The old entry no
  // longer matches gap[i]; if the gap came out the same, both match, and kept voids the second
  // after the removal.
  auto offer = [&](int i) {
    if (i < 0 || !candidate(i)) return;
    gap[size_t(i)] = gapOf(i);
    heap.emplace(gap[size_t(i)], i);
  };
  for (int i = 0; i < n; ++i) offer(i);
  // For times 0, 10, 20, 21, 40 and a limit of 3 the inner gaps are 20, 11, 20. Frame 20 goes
  // first; its neighbours' gaps become 21 and 30, so frame 10 goes next and 0, 21, 40 remain.
  for (int left = n; left > max_frames_queue_size;) {
    while (!heap.empty() && !(candidate(heap.top().second) &&
                              gap[size_t(heap.top().second)] == heap.top().first))
      heap.pop();
    // No plain inner frame is left. Frames with depth or IR data were turned down by the earlier
    // offers, so every index is offered again. More than 3 frames remain at this point, so an
    // inner one exists and the heap cannot run dry a second time.
    if (heap.empty()) {
      intakePlain(!remove_frames_with_depth_flag, "!remove_frames_with_depth_flag", 0xba853e48);
      remove_frames_with_depth_flag = true;
      for (int i = 0; i < n; ++i) offer(i);
      continue;
    }
    const int i = heap.top().second;
    heap.pop();
    kept[size_t(i)] = 0;
    // Both are real indices, since candidate() accepts only frames with a neighbour on each side.
    const int before = prev[size_t(i)];
    const int after = next[size_t(i)];
    next[size_t(before)] = after;
    prev[size_t(after)] = before;
    offer(before);
    offer(after);
    --left;
  }
  // Moving in index order keeps the queue in its old order.
  std::deque<Frame> survivors;
  for (int i = 0; i < n; ++i)
    if (kept[size_t(i)]) survivors.push_back(std::move(frames_deque[size_t(i)]));
  frames_deque.swap(survivors);
  intakePlain(int(frames_deque.size()) == max_frames_queue_size,
              "int( frames_deque.size() ) == max_frames_queue_size", 0x5cc81e3c);
}

TickClock defaultTickClock() {
  return [] { return static_cast<int64_t>(cv::getTickCount()); };
}

// An empty clock falls back to the default, as calling an empty std::function throws. The lowest
// int64_t in _last_tick marks a stream that has had no tick yet.
FrameIntake::FrameIntake(TrackingBlock& block, StreamGates& gates, int streams_count,
                         const DebugLog& debug_log, TickClock clock)
    : _block(block),
      _gates(gates),
      _streams_count(streams_count),
      _debug_log(debug_log),
      _clock(clock ? std::move(clock) : defaultTickClock()),
      _last_tick(streams_count, std::numeric_limits<int64_t>::min()) {}

// The order of the checks matters: the stream index is tested before it picks a mutex, and the
// pointer before image->colored reads through it. A refusal here takes no id and no tick.
int FrameIntake::addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, int stream_id,
                               uint64_t timestamp_microsec) {
  intakeCheck(stream_id >= 0 && stream_id < _streams_count, kStreamExpression,
              "VideoWorker::addVideoFrame got wrong stream_id", 0xf909fefb);
  intakeCheck(image != nullptr, "image", "VideoWorker::addVideoFrame error: image not passed",
              0x7ac3f700);
  intakeCheck(image->colored, "image->colored",
              "VideoWorker::addVideoFrame error: image must be color", 0x88664a34);
  // Pairing compares times from two sources, so a tick cannot stand in for a missing timestamp
  // here. With both flags set, the depth message is the one reported.
  if (_block.depth_data_flag)
    intakeCheck(timestamp_microsec != kNoTimestamp,
                "!_tracking_block.depth_data_flag || timestamp_microsec != uint64_t(-1)",
                "Valid video frame timestamp is required for Depth Liveness estimation.",
                0x752187cb, kTimestampHint);
  else if (_block.ir_data_flag)
    intakeCheck(timestamp_microsec != kNoTimestamp,
                "!_tracking_block.ir_data_flag || timestamp_microsec != uint64_t(-1)",
                "Valid video frame timestamp is required for IR Liveness estimation.", 0x23d47b00,
                kTimestampHint);

  // Held to the end of the call, so ids, ticks and queue order agree when several threads feed one
  // stream.
  const std::lock_guard<std::mutex> lock(_gates.stream_intake_mutex[stream_id]);
  Frame frame;
  frame.image = image;
  frame.frame_id = _block.next_frame_id[stream_id]++;
  // A coarse or injected clock must not repeat a tick: thinning needs them
  // strictly increasing along the queue.
  int64_t& last_tick = _last_tick[stream_id];
  const int64_t now = _clock();
  // The first tick is used as read; later ones are at least one above the last. A clock stuck at 5
  // gives 5, 6, 7.
  frame.frame_tick = last_tick == std::numeric_limits<int64_t>::min() ? now
                                                                       : std::max(now, last_tick + 1);
  last_tick = frame.frame_tick;
  // The tick is used only with depth and IR data off, because the checks above demand a timestamp
  // otherwise.
  frame.timestamp_microsec = timestamp_microsec == kNoTimestamp
                                 ? static_cast<uint64_t>(frame.frame_tick)
                                 : timestamp_microsec;
  addFrame(frame, stream_id);
  // Written after queueing, so a frame refused by addFrame leaves no block. It logs the argument,
  // not the tick that may have replaced it.
  _debug_log.write("\n VideoWorker::addVideoFrame --[[\n  - - - time: ", [&](DebugBlock& block) {
    block.line(" ", "stream_id", 19, stream_id)
        .line(" ", "timestamp_microsec", 19, timestamp_microsec)
        .line(" ", "frame_id", 19, frame.frame_id);
  });
  return frame.frame_id;
}

// Shape, buffer and timestamp are settled before cv::Mat is laid over the raw pointer. Whether the
// timestamp is in order is left to addFrame, which sees the waiting frames.
void FrameIntake::addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                                uint64_t timestamp_microsec) {
  intakeCheck(_block.depth_data_flag, "_tracking_block.depth_data_flag",
              "VideoWorker::addDepthFrame: non-zero 'depth_data_flag' parameter is required",
              0x0551bd08);
  intakeCheck(stream_id >= 0 && stream_id < _streams_count, kStreamExpression,
              "VideoWorker::addDepthFrame got wrong stream_id", 0x3423ad34);
  intakeCheck(depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0,
              "depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0",
              "Empty depth map passed", 0x14ae86fd);
  // The test is written as > 0 so that NaN, for which the comparison is false, is refused too.
  intakePlain(depth_map.depth_unit_in_millimeters > 0,
              "depth_map.depth_unit_in_millimeters > 0", 0x14ae86fd);
  intakePlain(depth_map.depth_data != nullptr, "depth_map.depth_data", 0xd68552c9);
  // A row must fit in the stride, and the stride must be a whole number of values. For 4 columns
  // the least stride is 8 bytes: 6 is too short, 9 is long enough but odd.
  intakePlain((depth_map.depth_data_stride_in_bytes >=
               depth_map.depth_map_cols * (int)sizeof(uint16_t)) &&
                  (depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0),
              "(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) "
              "sizeof(uint16_t)) && (depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == "
              "0)",
              0xaa5898c0);
  intakePlain(timestamp_microsec != kNoTimestamp, "timestamp_microsec != uint64_t(-1)",
              0x84532045);

  Frame frame;
  // A continuous copy of the caller's rows: the buffer is the caller's again
  // once the call returns.
  const cv::Mat wrapped(depth_map.depth_map_rows, depth_map.depth_map_cols, CV_16UC1,
                        const_cast<uint16_t*>(depth_map.depth_data),
                        static_cast<size_t>(depth_map.depth_data_stride_in_bytes));
  frame.depth_frame.depth = wrapped.clone();
  frame.depth_frame.depth_map_2_image_offset_x = depth_map.depth_map_2_image_offset_x;
  frame.depth_frame.depth_map_2_image_offset_y = depth_map.depth_map_2_image_offset_y;
  frame.depth_frame.depth_map_2_image_scale_x = depth_map.depth_map_2_image_scale_x;
  frame.depth_frame.depth_map_2_image_scale_y = depth_map.depth_map_2_image_scale_y;
  frame.depth_frame.horizontal_fov = depth_map.horizontal_fov;
  frame.depth_frame.vertical_fov = depth_map.vertical_fov;
  frame.depth_frame.depth_unit_in_millimeters = depth_map.depth_unit_in_millimeters;
  frame.timestamp_microsec = timestamp_microsec;
  queueSubFrame(frame, stream_id, "\n VideoWorker::addDepthFrame --[[\n  - - - time: ");
}

void FrameIntake::addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id,
                             uint64_t timestamp_microsec) {
  intakeCheck(_block.ir_data_flag, "_tracking_block.ir_data_flag",
              "VideoWorker::addIRFrame: non-zero 'ir_data_flag' parameter is required",
              0x733738d0);
  intakeCheck(stream_id >= 0 && stream_id < _streams_count, kStreamExpression,
              "VideoWorker::addIRFrame got wrong stream_id", 0xdc6d5e8c);
  intakeCheck(ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0,
              "ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0", "Empty IR frame passed",
              0xd31ed1b6);
  intakePlain(ir_frame.ir_frame_data != nullptr, "ir_frame.ir_frame_data", 0xc43c68ea);
  intakePlain((ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols * (int)sizeof(uint16_t)) &&
                  (ir_frame.ir_data_stride_in_bytes % sizeof(uint16_t) == 0),
              "(ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols * (int) "
              "sizeof(uint16_t)) && (ir_frame.ir_data_stride_in_bytes % sizeof(uint16_t) == 0)",
              0x65075263);
  intakePlain(timestamp_microsec != kNoTimestamp, "timestamp_microsec != uint64_t(-1)",
              0x71dd5094);

  Frame frame;
  // The buffer read as a YUV picture whose luma plane is the IR frame: the
  // first rows x cols bytes; the image factory refuses odd sizes.
  const std::shared_ptr<imaget::ImageT> wrapped = imaget::ImageT::makeFromIRawImage_no_crop(
      ir_frame.ir_frame_data, ir_frame.ir_frame_cols, ir_frame.ir_frame_rows,
      irawimage::FORMAT_YUV_NV21, true, "VardoVideoWorker::addIRFrame");
  // clone() gives the record its own pixels, so nothing depends on whether getGray() shares the
  // wrapped buffer.
  frame.ir_frame.ir_image = wrapped->getGray().clone();
  frame.ir_frame.ir_frame_2_image_offset_x = ir_frame.ir_frame_2_image_offset_x;
  frame.ir_frame.ir_frame_2_image_offset_y = ir_frame.ir_frame_2_image_offset_y;
  frame.ir_frame.ir_frame_2_image_scale_x = ir_frame.ir_frame_2_image_scale_x;
  frame.ir_frame.ir_frame_2_image_scale_y = ir_frame.ir_frame_2_image_scale_y;
  frame.ir_frame.ir_horizontal_fov = ir_frame.ir_horizontal_fov;
  frame.ir_frame.ir_vertical_fov = ir_frame.ir_vertical_fov;
  frame.timestamp_microsec = timestamp_microsec;
  queueSubFrame(frame, stream_id, "\n VideoWorker::addIRFrame --[[\n  - - - time: ");
}

// The pixels are copied before the lock: it guards the queues only.
void FrameIntake::queueSubFrame(const Frame& frame, int stream_id, const char* opening) {
  // Both callers have checked stream_id, which picks the mutex here and the queues in addFrame.
  const std::lock_guard<std::mutex> lock(_gates.stream_intake_mutex[stream_id]);
  addFrame(frame, stream_id);
  _debug_log.write(opening, [&](DebugBlock& block) {
    block.line(" ", "stream_id", 19, stream_id)
        .line(" ", "timestamp_microsec", 19, frame.timestamp_microsec);
  });
}

void FrameIntake::addFrame(const Frame& frame, int stream_id) {
  const bool image = frame.image != nullptr;
  // Passes when exactly one of image and depth, or exactly one of image and IR, is present. That
  // refuses just two cases: a frame with no part and a frame with all three.
  intakePlain(((!frame.hasDepth() || !image) && (frame.hasDepth() || image)) ||
                  ((!frame.hasIR() || !image) && (frame.hasIR() || image)),
              "((frame.depth_frame.empty() || !frame.image) && (!frame.depth_frame.empty() || "
              "frame.image)) || ((frame.ir_frame.empty() || !frame.image) && "
              "(!frame.ir_frame.empty() || frame.image))",
              0xd45bcb9e);
  const int s = stream_id;
  if (!_block.depth_data_flag && !_block.ir_data_flag) {
    {
      const std::lock_guard<std::mutex> lock(_block.frames_queue_mutex[s]);
      _block.frames_queue[s].push_back(frame);
    }
    // Notified after the inner block has released the queue mutex, so a woken thread need not wait
    // for this one to let go of it.
    _block.frames_queue_condition[s].notify_all();
    return;
  }

  // Kept until the released frames are on frames_queue, so they arrive in the order in which they
  // left synch_images.
  const std::lock_guard<std::mutex> synch_lock(_block.synch_mutex[s]);
  std::deque<Frame>& images = _block.synch_images[s];
  std::deque<Frame>& subs = _block.synch_subs[s];
  // A negative setting counts as 0; the cast alone would turn it into an enormous limit. With both
  // flags set, the depth limit applies.
  const size_t limit = static_cast<size_t>(std::max(
      0, _block.depth_data_flag ? _block.max_frames_number_to_synch_depth
                                : _block.max_frames_number_to_synch_ir));
  std::vector<Frame> released;
  if (image) {
    // getNearestFrame stops at the first rise in distance, which finds the nearest frame only in a
    // sorted list. An equal timestamp is refused as well; with nothing waiting, the order is not
    // tested.
    intakePlain(images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec,
                "images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec",
                0xe13d6fa8);
    images.push_back(frame);
    // With a limit of 0 the frame just pushed leaves again at once, unpaired.
    if (images.size() > limit) {
      released.push_back(std::move(images.front()));
      images.pop_front();
    }
  } else {
    intakePlain(subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec,
                "subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec",
                0xbc449f09);
    subs.push_back(frame);
    // A partner dropped here is gone: on this path only colour frames move on to frames_queue.
    if (subs.size() > limit) subs.pop_front();
  }

  const uint64_t threshold =
      static_cast<uint64_t>(_block.timestamp_distance_threshold_in_microsecs);
  // Each pass asks from both sides: which partner is nearest to the oldest image (c), and which
  // image is nearest to the oldest partner (d). With images 0, 33333 and a partner at 40000
  // neither is known. An image at 66666 makes d = 1, as 6667 < 26666, so 0 leaves alone and 33333
  // takes the partner. A pass that pairs removes one frame from each list, so the loop ends.
  while (!images.empty() && !subs.empty()) {
    const int c = getNearestFrame(images.front().timestamp_microsec, subs);
    const int d = getNearestFrame(subs.front().timestamp_microsec, images);
    if (c < 0 && d < 0) break;
    // An unknown c counts as the largest distance, so the partner's side wins below.
    const uint64_t e = c >= 0 ? timestampDistance(images.front().timestamp_microsec,
                                                  subs[c].timestamp_microsec)
                              : std::numeric_limits<uint64_t>::max();
    uint64_t distance = e;
    bool image_side = false;
    if (d >= 0) {
      const uint64_t g =
          timestampDistance(subs.front().timestamp_microsec, images[d].timestamp_microsec);
      // Images older than d have lost the partner to a nearer image and go on alone. On equal
      // distances the image's side is kept.
      if (g < e) {
        for (int i = 0; i < d; ++i) {
          released.push_back(std::move(images.front()));
          images.pop_front();
        }
        distance = g;
        image_side = true;
      }
    }
    // Partners older than c lie no nearer to the oldest image than c does, so they are dropped.
    if (!image_side)
      for (int i = 0; i < c; ++i) subs.pop_front();

    Frame paired = images.front();
    // The comparison is strict: a distance equal to the threshold attaches nothing. The partner is
    // popped below either way.
    if (distance < threshold) {
      if (_block.depth_data_flag)
        paired.depth_frame = subs.front().depth_frame;
      else
        paired.ir_frame = subs.front().ir_frame;
    }
    released.push_back(std::move(paired));
    images.pop_front();
    subs.pop_front();
  }

  {
    const std::lock_guard<std::mutex> lock(_block.frames_queue_mutex[s]);
    std::deque<Frame>& queue = _block.frames_queue[s];
    for (Frame& f : released) queue.push_back(std::move(f));
  }
  // Sent even when nothing was released, so a waiting thread has to look at the queue itself.
  _block.frames_queue_condition[s].notify_all();
}

}  // namespace deze::facerec::vardovideoworker
