// Process records: the record of one tracked activity over time (a person, a
// face, a body, a skeleton, an object, a stay in a region, a crossing, an
// action, an activity reported from outside) and its documents.
//
// Every kind derives from ProcessBase and, by plain multiple inheritance,
// from a fixed set of small parts (ChildProcessBase, NumericalBase,
// CropBase, SubprocessPresenceBase, ObjectBase, ProcessSourceBase,
// ObjectSourceBase, LastSampleBase), each carrying one piece of state and
// one part of the document. The common document finds the parts of a record
// with dynamic_cast, so every part but SubprocessPresenceBase is
// polymorphic.
//
// Ownership: records are made with std::make_shared and never copied; a
// parent owns its sub-records, a sub-record points back with a weak pointer.
// In a Context a record travels as a leaf of std::shared_ptr<ProcessBase>,
// so every copy of the tree refers to the same record.
//
// Threads: the records take no lock of their own, neither theirs nor their
// sub-records'. Every caller (process handlers updating and finalising,
// delivery and the trace writer documenting, the event filters reading)
// holds the record's lock from getLocker for the whole call; operations
// that reach sub-records or the parent run under the locks the caller
// holds. The settings object is read through atomics; `valid` only asks the
// weak counter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "processes/contextualize_settings.h"
#include "vud/data/context.h"
#include "vud/utils/timestamp.h"

namespace vud::data::processes {

using Settings = events::details::UniversalContextualizeSettings;

// An unset frame index.
inline constexpr uint64_t kNoFrame = UINT64_MAX;

// What a handler passes with `update`: the index of the record's own object
// in the update's "objects" array (0 when the update is not per object).
class DataAdapter {
 public:
  virtual ~DataAdapter() = default;
  int64_t objectIndex = 0;
};

class ProcessBase : public std::enable_shared_from_this<ProcessBase> {
 public:
  // Selects the constructor that takes the record's UUID from outside.
  struct __ForceExternalUUIDTag {};

  // A new random UUID; begin and end at `timestamp` (ms since the epoch).
  // `counter` is the owning handler's liveness token: only whether it still
  // exists matters (see valid).
  ProcessBase(std::weak_ptr<unsigned int> counter, unsigned long timestamp);
  // The given UUID; both times 0 until the kind sets them.
  ProcessBase(std::weak_ptr<unsigned int> counter, std::string uuid, __ForceExternalUUIDTag);
  ProcessBase(const ProcessBase&) = delete;
  ProcessBase& operator=(const ProcessBase&) = delete;
  virtual ~ProcessBase();

  // The document's "type"; empty for the base.
  virtual std::string typeProvider() const;
  // Takes in one frame's data about the record's object (the item of
  // frame["objects"] at the adapter's index), or, for the kinds not tied to
  // a frame object, one record of their own. The base does nothing. Throws
  // the Context errors for missing or mistyped keys; what was written
  // before the failing read stays.
  virtual void update(const context::v2::Context& frame, const DataAdapter& adapter);
  // Always throws std::logic_error: no kind can be copied.
  virtual std::shared_ptr<ProcessBase> deepCopyBase();
  // Marks the process as ended (kinds also end their sub-records). No
  // caller uses the result; the base returns true.
  virtual bool tryFinalize(const context::v2::Context& frame);
  // The documents of the record and of its sub-records, the record's own
  // first: an array of maps. Changes nothing in the record.
  virtual context::v2::Context contextualize();
  // False once the owner has released its counter (a changed configuration).
  virtual bool valid();

  // The record's lock, held on return.
  std::unique_lock<std::recursive_mutex> getLocker();
  void __lockMutex();
  void __unlockMutex();

  // Widens the frame interval to include `frame`; kNoFrame changes nothing.
  ProcessBase& updateFrameIndexes(unsigned long frame);

  std::string process_uuid;
  utils::timestamp::TimestampISOContainer timeBegin;
  utils::timestamp::TimestampISOContainer timeEnd;
  uint64_t frameBegin = kNoFrame;
  uint64_t frameEnd = kNoFrame;
  // Assigned by the handler that makes the record; empty for sub-records
  // that records make themselves.
  std::shared_ptr<Settings> contextualizeSettings;
  bool finalized = false;
  std::weak_ptr<unsigned int> counter;
  std::recursive_mutex mutex;
};

// A sub-record: the record that owns it.
class ChildProcessBase {
 public:
  virtual ~ChildProcessBase() = default;
  std::weak_ptr<ProcessBase> parent;
};

// The tracker's numeric identifier of the object; "numerical_id".
class NumericalBase {
 public:
  virtual ~NumericalBase() = default;
  int64_t numericalId = 0;
};

// What is tracked: class and identifier, and the rank of the identifier's
// source (0 none, 1 "local", 2 "match").
class ObjectBase {
 public:
  // An empty identifier is replaced by a new random UUID.
  ObjectBase(std::string className, std::string id);
  virtual ~ObjectBase() = default;
  int idPriority = 0;
  std::string id;
  std::string className;
};

// Where the process was seen: the stream UUID and the stream name, its
// passwords masked.
class SourceBase {
 public:
  SourceBase(std::string source, std::string sourceName);
  virtual ~SourceBase() = default;
  std::string source;
  std::string sourceName;
};

// A source written at the top of the document ("source", "source_name").
class ProcessSourceBase : public SourceBase {
 public:
  using SourceBase::SourceBase;
};

// A source written into the document's "object".
class ObjectSourceBase : public SourceBase {
 public:
  using SourceBase::SourceBase;
};

// A copy of the object's map of the latest update (and, for a lost body,
// its "final_embedding"); delivery completes documents from it.
class LastSampleBase {
 public:
  virtual ~LastSampleBase() = default;
  context::v2::Context lastSample;
};

// The document part common to every process: "type", "id", "time_interval",
// "finalized", and, by the record's parts and the switches of `settings`
// (all false when empty), "frame_interval", "parent", "numerical_id",
// "source", "source_name", "best_shot", "bbox" and "object". Takes no lock:
// the caller holds the record's.
context::v2::Context universalContextualize(ProcessBase* process,
                                            const std::shared_ptr<Settings>& settings);

// The counter of `owner`, which its sub-records share so that they live and
// die with the same owner; none when the owner is gone.
std::weak_ptr<unsigned int> ownerCounter(const std::weak_ptr<ProcessBase>& owner);

// The frame data's "camera_frame_data"/"frame_index"; kNoFrame when absent.
uint64_t frameIndexOf(const context::v2::Context& frame);

// Moves every document of `documents` (an array) to the end of `out`.
void appendDocuments(context::v2::Context& out, context::v2::Context&& documents);

}  // namespace vud::data::processes
