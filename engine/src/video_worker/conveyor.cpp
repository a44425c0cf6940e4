#include "video_worker/conveyor.h"

#include <algorithm>
#include <exception>
#include <shared_mutex>
#include <string>
#include <utility>

#include "video_worker/tracking_block.h"
#include "video_worker/tracking_state.h"

namespace deze::facerec::vardovideoworker {

ConveyorHost::~ConveyorHost() = default;
ITrackingStateReader::~ITrackingStateReader() = default;
ITrackingStateWriter::~ITrackingStateWriter() = default;

// ---- Coordinator

Coordinator::Coordinator(int workers_count) : workers_count(workers_count) {}

void Coordinator::wait_impl(int phase, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutexes[phase]);
  if (++arrived[phase] == workers_count) {
    arrived[phase] = 0;
    conditions[phase].notify_all();
    return;
  }
  // The counter goes back to 0 only when the last worker arrives; barriers
  // alternate, so it cannot rise again before every waiter has left.
  conditions[phase].wait(lock, [&] {
    return arrived[phase] == 0 || stop.load(std::memory_order_acquire);
  });
}

void Coordinator::wake(int phase) {
  const std::lock_guard<std::mutex> lock(mutexes[phase]);
  conditions[phase].notify_all();
}

// ---- readers and writers

TrackingStateReaderFromFramesQueue::TrackingStateReaderFromFramesQueue(ConveyorHost& video_worker,
                                                                       int stream_id,
                                                                       StateCreator state_creator)
    : _video_worker(video_worker), _stream_id(stream_id), _state_creator(std::move(state_creator)) {
  RASSERT(_state_creator, 0xa9878020);
}

std::shared_ptr<TrackingState> TrackingStateReaderFromFramesQueue::read(
    const std::atomic<bool>& stop) {
  TrackingBlock& block = _video_worker.trackingBlock();
  std::deque<Frame>& queue = block.frames_queue[_stream_id];
  std::condition_variable& condition = block.frames_queue_condition[_stream_id];
  std::atomic<bool>& reset_requested = block.reset_tracker_requested[_stream_id];
  Frame frame;
  {
    std::unique_lock<std::mutex> lock(block.frames_queue_mutex[_stream_id]);
    for (;;) {
      if (stop.load(std::memory_order_acquire)) return nullptr;
      skipFrames(queue, block.max_frames_queue_size, _video_worker.needStableResults());
      if (!queue.empty()) break;
      condition.wait(lock);
    }
    frame = std::move(queue.front());
    queue.pop_front();
  }
  _last_frames.push_front(frame);
  const size_t keep = static_cast<size_t>(std::max(0, block.max_frame_delay_store)) + 1;
  while (_last_frames.size() > keep) _last_frames.pop_back();

  std::shared_ptr<TrackingState> state = _state_creator(_stream_id, frame.frame_id);
  if (reset_requested.exchange(false, std::memory_order_acq_rel)) state->reset_tracker = true;
  state->frame = std::move(frame);
  state->last_frames = _last_frames;
  return state;
}

TrackingStateReaderFromConveyor::TrackingStateReaderFromConveyor(ConveyorHost& video_worker,
                                                                 int stream_id, int slot_index)
    : _video_worker(video_worker), _stream_id(stream_id), _slot_index(slot_index) {}

std::shared_ptr<TrackingState> TrackingStateReaderFromConveyor::read(const std::atomic<bool>&) {
  const std::shared_ptr<TrackingState>& slot =
      _video_worker.conveyor(_stream_id).states.at(static_cast<size_t>(_slot_index));
  return slot ? slot->clone() : nullptr;
}

TrackingStateWriterToConveyor::TrackingStateWriterToConveyor(ConveyorHost& video_worker,
                                                             int stream_id, int slot_index)
    : _video_worker(video_worker), _stream_id(stream_id), _slot_index(slot_index) {}

void TrackingStateWriterToConveyor::write(std::shared_ptr<TrackingState> state) {
  _video_worker.conveyor(_stream_id).states.at(static_cast<size_t>(_slot_index)) =
      std::move(state);
}

TrackingStateWriterFinished::TrackingStateWriterFinished(ConveyorHost& video_worker,
                                                         int stream_id)
    : _video_worker(video_worker), _stream_id(stream_id) {}

void TrackingStateWriterFinished::write(std::shared_ptr<TrackingState> state) {
  Conveyor& conveyor = _video_worker.conveyor(_stream_id);
  conveyor.states.at(static_cast<size_t>(_video_worker.conveyorSize())) = state;
  if (state) _video_worker.finishFrameTracking(*state, _stream_id);
}

// ---- ConveyorWorker

ConveyorWorker::ConveyorWorker(ConveyorHost& video_worker, int stream_id,
                               std::shared_ptr<ITrackingStateReader> reader,
                               std::shared_ptr<ITrackingStateWriter> writer,
                               std::vector<StageFunction> stage_functions)
    : _video_worker(video_worker),
      _stream_id(stream_id),
      _reader(std::move(reader)),
      _writer(std::move(writer)),
      _stage_functions(std::move(stage_functions)),
      _coordinator(video_worker.conveyor(stream_id).coordinator) {
  _thread = std::thread([this] { work(); });
}

ConveyorWorker::~ConveyorWorker() {
  stop.store(true, std::memory_order_release);
  if (_thread.joinable()) {
    _coordinator->wake(0);
    _coordinator->wake(1);
    _thread.join();
  }
}

void ConveyorWorker::report(const std::exception_ptr& failure) {
  namespace ra = vud::utils::rassert;
  try {
    std::rethrow_exception(failure);
  } catch (const ra::Error& e) {
    _video_worker.reportError(ra::Error(e.code != 0 ? e.code : 0x54930c1a,
                                        "Error in ConveyorWorker::work: " + e.message));
  } catch (const std::exception& e) {
    _video_worker.reportError(
        ra::Error(0xf1a9224d, std::string("std::exception in ConveyorWorker::work: ") + e.what()));
  } catch (...) {
    _video_worker.reportError(ra::Error(0x7db48a14, "Error ... in ConveyorWorker::work"));
  }
}

std::shared_ptr<TrackingState> ConveyorWorker::runCycle(int& last_reset_frame_id) {
  std::shared_ptr<TrackingState> state = _reader->read(stop);
  if (!state || stop.load(std::memory_order_acquire)) return nullptr;
  StreamGates& gates = _video_worker.streamGates();
  std::shared_lock<std::shared_mutex> work_lock;
  {
    const std::lock_guard<std::mutex> gate(gates.stream_gate_mutex[_stream_id]);
    work_lock = std::shared_lock<std::shared_mutex>(gates.stream_work_mutex[_stream_id]);
  }
  const int threshold = gates.frame_id_threshold[_stream_id];
  // A state of a frame from before the stream's last reset goes no further.
  if (state->frame_id < threshold) return nullptr;
  if (std::max(last_reset_frame_id, 0) < threshold) {
    last_reset_frame_id = state->frame_id;
    state->reset_tracker = true;
  }
  for (const StageFunction& stage : _stage_functions) stage(*state);
  return state;
}

void ConveyorWorker::work() {
  int last_reset_frame_id = -2;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return;
    _coordinator->wait_impl(0, stop);
    if (stop.load(std::memory_order_acquire)) return;
    std::shared_ptr<TrackingState> state;
    try {
      state = runCycle(last_reset_frame_id);
    } catch (...) {
      // The frame is lost, but this stage still meets the others at
      // barrier 1, or the whole conveyor would wait for it for good.
      report(std::current_exception());
      state.reset();
    }
    if (stop.load(std::memory_order_acquire)) return;
    _coordinator->wait_impl(1, stop);
    if (stop.load(std::memory_order_acquire)) return;
    try {
      _writer->write(std::move(state));
    } catch (...) {
      report(std::current_exception());
    }
  }
}

// ---- Conveyor

Conveyor::~Conveyor() {
  if (!video_worker || !coordinator) return;
  for (const std::shared_ptr<ConveyorWorker>& worker : workers)
    if (worker) worker->stop.store(true, std::memory_order_release);
  TrackingBlock& block = video_worker->trackingBlock();
  {
    const std::lock_guard<std::mutex> lock(block.frames_queue_mutex[stream_id]);
    block.frames_queue_condition[stream_id].notify_all();
  }
  for (std::shared_ptr<ConveyorWorker>& worker : workers) worker.reset();
  states.clear();
  coordinator.reset();
}

void buildConveyors(ConveyorHost& video_worker, farray<Conveyor>& conveyors,
                    const std::vector<std::vector<StageFunction>>& stages,
                    const StateCreator& state_creator) {
  const int size = video_worker.conveyorSize();
  RASSERT(size >= 1 && static_cast<size_t>(size) == stages.size(), 0x2f6c81d4);
  for (int s = 0; s < conveyors.size(); ++s) {
    Conveyor& conveyor = conveyors[s];
    conveyor.video_worker = &video_worker;
    conveyor.stream_id = s;
    conveyor.workers.resize(static_cast<size_t>(size));
    conveyor.states.resize(static_cast<size_t>(size) + 1);
    conveyor.coordinator = std::make_shared<Coordinator>(size);
  }
  for (int s = 0; s < conveyors.size(); ++s)
    for (int k = 0; k < size; ++k) {
      std::shared_ptr<ITrackingStateReader> reader;
      if (k == 0)
        reader = std::make_shared<TrackingStateReaderFromFramesQueue>(video_worker, s, state_creator);
      else
        reader = std::make_shared<TrackingStateReaderFromConveyor>(video_worker, s, k);
      std::shared_ptr<ITrackingStateWriter> writer;
      if (k + 1 == size)
        writer = std::make_shared<TrackingStateWriterFinished>(video_worker, s);
      else
        writer = std::make_shared<TrackingStateWriterToConveyor>(video_worker, s, k + 1);
      conveyors[s].workers[static_cast<size_t>(k)] = std::make_shared<ConveyorWorker>(
          video_worker, s, std::move(reader), std::move(writer), stages[static_cast<size_t>(k)]);
    }
}

}  // namespace deze::facerec::vardovideoworker
