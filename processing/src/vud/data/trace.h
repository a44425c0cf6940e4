// Processing traces: what the processing blocks of one stream did, step by
// step, kept as one document until the trace writer stores it as a file.
//
// The trace document (also the layout of trace files):
//   "blocks":    {block id: the block's latest description}
//   "dense":     [each distinct image of the trace once, a cv::Mat leaf]
//                (after compressDense: one packed matrix, or removed and
//                replaced by an empty "$dense" when there is no image)
//   "input":     {input id: the step image's blob description without its
//                 bytes, plus "dense_id": its position in "dense", or empty
//                 when the image was not kept}
//   "meta":      the creator's members, "trace_begin" and "trace_end"
//   "processes": [process documents, one per process "id"]
//   "sparse":    [the steps (TraceElement), purified to plain data]
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vud/data/blob_data.h"
#include "vud/data/context.h"
#include "vud/data/sequence.h"

namespace vud::data {

// One step of a trace: which block ran on which input, when, and what it
// produced. Made by the trace's user and moved into the trace.
//   "id": random UUID, "objects": the step's objects, "input": input id,
//   "block": block id, "begin_timestamp"/"complete_timestamp": ISO 8601 UTC.
class TraceElement : protected context::v2::Context {
 public:
  // Every member empty, "objects" an empty array.
  TraceElement();
  // A new "id"; times in milliseconds since the epoch.
  TraceElement(context::v2::Context&& objects, uint64_t begin_ms, uint64_t complete_ms);
  ~TraceElement();
  TraceElement(const TraceElement&) = default;
  TraceElement(TraceElement&&) = default;
  TraceElement& operator=(const TraceElement&) = default;
  TraceElement& operator=(TraceElement&&) = default;

  void setInput(std::string input);
  void setBlock(std::string block);

  context::v2::Context& to_context() { return *this; }
  const context::v2::Context& to_context() const { return *this; }
};

// The trace of one stream. Owned by the trace handler and used from its
// worker thread only; not synchronised. Frames are not copied: "dense"
// holds headers that share the frames' pixel buffers, and a frame that
// passes several blocks is stored once, recognised by its buffer address.
class Trace : public Sequence {
 public:
  // Bit of insert's flag word: record the step without keeping its image.
  static constexpr uint64_t kSkipImage = 1;

  // The empty document with "meta" = `meta` plus "trace_begin" (now).
  explicit Trace(context::v2::Context meta);
  // Deep copy of the document (the frames' pixels are shared) and indexes.
  Trace(const Trace&) = default;
  Trace& operator=(const Trace&) = default;
  ~Trace() override;

  // Adds one step: the block's description under its "id" (which must be a
  // string; on any error nothing is stored), the image's description under
  // a new input id, the image itself in "dense" unless it is there already
  // or kSkipImage is set, and the purified element in "sparse". Sets
  // "meta"/"trace_end" to now. An image without pixels is described but not
  // kept. Fails after compressDense.
  void insert(RawBlobData&& image, context::v2::Context&& block, TraceElement&& element,
              uint64_t flags);

  // Stores each member of `processes` (a map or an array of process
  // documents with a string "id") once, at the place of its id's first
  // arrival, replacing an earlier document of the same id. The members are
  // moved out. On error the members before the failing one stay stored.
  void insertProcesses(context::v2::Context& processes);

  // The pixel bytes of the kept frames. Fails after compressDense.
  uint64_t frameBytes() const;

  // How many of the newest steps, at most `maxSteps`, have kept frames of
  // at most `maxFrameBytes` pixel bytes. Fails after compressDense.
  uint64_t newestStepsWithin(uint64_t maxSteps, uint64_t maxFrameBytes) const;

  // Drops the oldest steps so that the newestStepsWithin(maxSteps,
  // maxFrameBytes) stay; "input" and "dense" keep only what the steps left
  // refer to. Blocks and process snapshots stay. Returns the number of
  // steps dropped. Fails after compressDense.
  uint64_t keepNewestSteps(uint64_t maxSteps, uint64_t maxFrameBytes);

  // Prepares the document for writing: "dense" becomes one packed matrix
  // (serializer_utils::packArrayOfCvMats) of four dimensions: images,
  // height, width, channels, so that grey frames, like colour ones, are
  // written as an array rather than handed to an image encoder. Without
  // images "dense" is removed and "$dense" set empty. The last operation on
  // a trace.
  void compressDense();

 private:
  // Process id to position in "processes".
  std::map<std::string, uint64_t> processIndex;
  // First pixel byte of a stored image to its position in "dense".
  std::map<void*, uint64_t> denseIndex;
};

}  // namespace vud::data
