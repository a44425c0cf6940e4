// Frame intake of the video worker: the frame record, the pairing of depth
// or infrared frames with the colour frame nearest in time, and the
// thinning of a stream's frame queue when its conveyor falls behind.
//
// Frame copies share the colour image and the depth and IR pixel buffers;
// only intake copies pixels (the caller's depth or IR buffer, once).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "liveness/depth_liveness.h"
#include "liveness/ir_liveness.h"
#include "util/farray.h"

namespace imaget {
class ImageT;
}
namespace deze {
struct DepthMapRaw;
struct IRFrameRaw;
}  // namespace deze

namespace deze::facerec::vardovideoworker {

struct TrackingBlock;
struct StreamGates;
class DebugLog;

// A timestamp argument with all bits set: the caller gives none.
inline constexpr uint64_t kNoTimestamp = ~uint64_t(0);

// One frame of a stream: a colour frame (image set), a depth frame (depth
// map set) or an IR frame (IR image set); after pairing a colour frame may
// carry the depth or IR part too.
struct Frame {
  std::shared_ptr<imaget::ImageT> image;
  // Colour frames only.
  int32_t frame_id = 0;
  int64_t frame_tick = 0;
  DepthFrame depth_frame;
  IRFrame ir_frame;
  // The caller's, in microseconds; the tick for a colour frame given none.
  uint64_t timestamp_microsec = 0;

  bool hasDepth() const { return !depth_frame.depth.empty(); }
  bool hasIR() const { return !ir_frame.ir_image.empty(); }
};

// The index i of the first frame nearer to `timestamp` than frame i + 1,
// or -1 (also for fewer than two frames): once a farther frame follows,
// the nearest is known; of two at equal distance the later wins.
int getNearestFrame(uint64_t timestamp, const std::deque<Frame>& frames);

// Thins a stream's queue down to `max_frames_queue_size` frames, keeping
// the oldest and the newest and removing frames where they lie closest in
// time; frames with depth or IR data go last. At most 2 leaves only the
// newest; `need_stable_results` removes nothing.
void skipFrames(std::deque<Frame>& frames_deque, int max_frames_queue_size,
                bool need_stable_results);

// The source of frame ticks; cv::getTickCount by default.
using TickClock = std::function<int64_t()>;
TickClock defaultTickClock();

// The intake operations over a stream's queues. Any thread may feed any
// stream; within a stream the locks go stream_intake_mutex, synch_mutex,
// frames_queue_mutex. Every failed check throws rassert::Error and leaves
// the queues unchanged.
class FrameIntake {
 public:
  // All references must outlive the intake.
  FrameIntake(TrackingBlock& block, StreamGates& gates, int streams_count,
              const DebugLog& debug_log, TickClock clock = defaultTickClock());

  // The frame's id: 0, 1, 2, ... per stream, taken only by accepted frames.
  int addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, int stream_id,
                    uint64_t timestamp_microsec);
  // The caller's buffer is copied; it may be freed after the call.
  void addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                     uint64_t timestamp_microsec);
  // The first rows x cols bytes of the buffer, as an 8-bit luma plane.
  void addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id, uint64_t timestamp_microsec);
  // Queues one frame, pairing it first when depth or IR data is on. The
  // caller holds the stream's intake lock.
  void addFrame(const Frame& frame, int stream_id);

 private:
  // A depth or IR frame under the stream's intake lock, with its debug
  // block.
  void queueSubFrame(const Frame& frame, int stream_id, const char* opening);

  TrackingBlock& _block;
  StreamGates& _gates;
  const int _streams_count;
  const DebugLog& _debug_log;
  TickClock _clock;
  // Per stream, the last tick given; under the stream's intake lock.
  farray<int64_t> _last_tick;
};

}  // namespace deze::facerec::vardovideoworker
