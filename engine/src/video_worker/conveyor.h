// The per-stream tracking conveyor: conveyor_size stage threads that move
// in lock step. In every cycle each stage takes one tracking state (the
// first from the stream's frame queue, the others a clone of the state the
// previous stage handed on), runs its stage functions on it under the
// stream's shared work lock, and hands it on; the last stage keeps the
// finished state in the last slot and runs the finishing step on its own
// thread. A Coordinator makes the stages meet at two barriers per cycle:
// slots are read only between barrier 0 and barrier 1 and written only
// between barrier 1 and the next barrier 0, so they need no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/farray.h"
#include "video_worker/frames.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

class TrackingState;
struct TrackingBlock;
struct StreamGates;
struct Conveyor;

using StageFunction = std::function<void(TrackingState&)>;
// Makes a new state of the tracker's variant from (stream id, frame id).
using StateCreator = std::function<std::shared_ptr<TrackingState>(int, int)>;

// What the conveyor needs of its owner, the video worker.
class ConveyorHost {
 public:
  virtual ~ConveyorHost();

  // The frame queues, reset requests and the settings max_frame_delay_store
  // and max_frames_queue_size.
  virtual TrackingBlock& trackingBlock() = 0;
  virtual StreamGates& streamGates() = 0;
  virtual int conveyorSize() const = 0;
  virtual bool needStableResults() const = 0;
  // The stream's conveyor, for its slots.
  virtual Conveyor& conveyor(int stream_id) = 0;
  // A failure of a stage thread, with its final code and text.
  virtual void reportError(const vud::utils::rassert::Error& error) = 0;
  // The finishing step, on the last stage's thread.
  virtual void finishFrameTracking(TrackingState& state, int stream_id) = 0;
};

// The two barriers of one conveyor.
class Coordinator {
 public:
  explicit Coordinator(int workers_count);

  // Returns once every worker has arrived at barrier `phase` (0 or 1), or
  // at once when `stop` is set.
  void wait_impl(int phase, const std::atomic<bool>& stop);
  // Wakes every waiter of the phase so that it can see its stop flag.
  void wake(int phase);

  const int workers_count;

 private:
  int arrived[2] = {0, 0};
  std::mutex mutexes[2];
  std::condition_variable conditions[2];
};

class ITrackingStateReader {
 public:
  virtual ~ITrackingStateReader();
  // Empty: the stage has no state in this cycle.
  virtual std::shared_ptr<TrackingState> read(const std::atomic<bool>& stop) = 0;
};

class ITrackingStateWriter {
 public:
  virtual ~ITrackingStateWriter();
  // `state` may be empty.
  virtual void write(std::shared_ptr<TrackingState> state) = 0;
};

// Stage 0: waits for the stream's next frame, thinning the queue first.
class TrackingStateReaderFromFramesQueue : public ITrackingStateReader {
 public:
  // An empty creator throws 0xa9878020.
  TrackingStateReaderFromFramesQueue(ConveyorHost& video_worker, int stream_id,
                                     StateCreator state_creator);
  std::shared_ptr<TrackingState> read(const std::atomic<bool>& stop) override;

 private:
  ConveyorHost& _video_worker;
  const int _stream_id;
  // The stream's latest frames, newest first.
  std::deque<Frame> _last_frames;
  StateCreator _state_creator;
};

// Stages 1 on: a clone of the state in their slot; never waits.
class TrackingStateReaderFromConveyor : public ITrackingStateReader {
 public:
  TrackingStateReaderFromConveyor(ConveyorHost& video_worker, int stream_id, int slot_index);
  std::shared_ptr<TrackingState> read(const std::atomic<bool>& stop) override;

 private:
  ConveyorHost& _video_worker;
  const int _stream_id;
  const int _slot_index;
};

class TrackingStateWriterToConveyor : public ITrackingStateWriter {
 public:
  TrackingStateWriterToConveyor(ConveyorHost& video_worker, int stream_id, int slot_index);
  void write(std::shared_ptr<TrackingState> state) override;

 private:
  ConveyorHost& _video_worker;
  const int _stream_id;
  const int _slot_index;
};

// The last stage: keeps the state in the last slot and finishes it.
class TrackingStateWriterFinished : public ITrackingStateWriter {
 public:
  TrackingStateWriterFinished(ConveyorHost& video_worker, int stream_id);
  void write(std::shared_ptr<TrackingState> state) override;

 private:
  ConveyorHost& _video_worker;
  const int _stream_id;
};

// One stage: its thread starts in the constructor and is joined by the
// destructor.
class ConveyorWorker {
 public:
  ConveyorWorker(ConveyorHost& video_worker, int stream_id,
                 std::shared_ptr<ITrackingStateReader> reader,
                 std::shared_ptr<ITrackingStateWriter> writer,
                 std::vector<StageFunction> stage_functions);
  ~ConveyorWorker();
  ConveyorWorker(const ConveyorWorker&) = delete;
  ConveyorWorker& operator=(const ConveyorWorker&) = delete;

  std::atomic<bool> stop{false};

 private:
  void work();
  // Reads the cycle's state and runs the stage functions on it; empty when
  // there is none or it is dropped.
  std::shared_ptr<TrackingState> runCycle(int& last_reset_frame_id);
  void report(const std::exception_ptr& failure);

  ConveyorHost& _video_worker;
  const int _stream_id;
  std::shared_ptr<ITrackingStateReader> _reader;
  std::shared_ptr<ITrackingStateWriter> _writer;
  std::vector<StageFunction> _stage_functions;
  std::shared_ptr<Coordinator> _coordinator;
  std::thread _thread;
};

// One stream's conveyor. Destroying it stops and joins its stages; the
// finishing step is not called after that.
struct Conveyor {
  Conveyor() = default;
  Conveyor(const Conveyor&) = delete;
  Conveyor& operator=(const Conveyor&) = delete;
  ~Conveyor();

  ConveyorHost* video_worker = nullptr;
  int stream_id = 0;
  std::shared_ptr<Coordinator> coordinator;
  // Slot k (1 to size - 1): the state stage k - 1 handed to stage k; slot
  // size: the last finished state. Slot 0 is never written.
  std::vector<std::shared_ptr<TrackingState>> states;
  std::vector<std::shared_ptr<ConveyorWorker>> workers;
};

// Sets up every stream's conveyor and starts its stages, stream by stream:
// `stages[k]` are stage k's functions, conveyor_size lists.
void buildConveyors(ConveyorHost& video_worker, farray<Conveyor>& conveyors,
                    const std::vector<std::vector<StageFunction>>& stages,
                    const StateCreator& state_creator);

}  // namespace deze::facerec::vardovideoworker
