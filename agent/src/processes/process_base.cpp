/*
 * Holds the state and behaviour common to process records and builds the document they share. A
 * record's contextualize calls universalContextualize, which writes the common fields and then
 * asks by dynamic_cast which parts the record has, each part adding its own keys. Derived kinds
 * start from that one-document list and append their sub-records' documents with appendDocuments.
 * Adding a new part therefore means adding a branch there, or its state never reaches a document.
 */
#include "processes/process_base.h"

#include <stdexcept>
#include <utility>

#include "processes/crop_base.h"
#include "secret_masking.h"
#include "vud/utils/uuid.h"

namespace vud::data::processes {

using context::v2::Context;

ProcessBase::ProcessBase(std::weak_ptr<unsigned int> counter, unsigned long timestamp)
    : process_uuid(utils::generateUUID()),
      timeBegin(timestamp),
      timeEnd(timestamp),
      counter(std::move(counter)) {}

ProcessBase::ProcessBase(std::weak_ptr<unsigned int> counter, std::string uuid,
                         __ForceExternalUUIDTag)
    : process_uuid(std::move(uuid)), timeBegin(0), timeEnd(0), counter(std::move(counter)) {}

ProcessBase::~ProcessBase() = default;

std::string ProcessBase::typeProvider() const { return {}; }

void ProcessBase::update(const Context& /*frame*/, const DataAdapter& /*adapter*/) {}

std::shared_ptr<ProcessBase> ProcessBase::deepCopyBase() {
  throw std::logic_error("Unimplemented ProcessBase::deepCopyBase");
}

// True goes with an ended record here, whereas HumanProcess returns true while the person is still
// active.
bool ProcessBase::tryFinalize(const Context& /*frame*/) {
  finalized = true;
  return true;
}

Context ProcessBase::contextualize() {
  Context documents;
  documents.push_back(universalContextualize(this, contextualizeSettings));
  return documents;
}

// Asks only whether the token still exists; its number is never read.
bool ProcessBase::valid() { return !counter.expired(); }

// The mutex is recursive, so a thread that already holds the record may lock it again without
// blocking itself.
std::unique_lock<std::recursive_mutex> ProcessBase::getLocker() {
  return std::unique_lock<std::recursive_mutex>(mutex);
}

void ProcessBase::__lockMutex() { mutex.lock(); }

void ProcessBase::__unlockMutex() { mutex.unlock(); }

ProcessBase& ProcessBase::updateFrameIndexes(unsigned long frame) {
  // Without this return the marker, the largest 64-bit value, would count as a frame later than
  // any real one and overwrite the end.
  if (frame == kNoFrame) return *this;
  if (frameBegin == kNoFrame || frameBegin > frame) frameBegin = frame;
  // The unset end must be tested by itself: as the largest value it is never below a real frame.
  // Frames 9 and then 4 give 9 to 9, then 4 to 9.
  if (frameEnd == kNoFrame || frameEnd < frame) frameEnd = frame;
  return *this;
}

ObjectBase::ObjectBase(std::string className, std::string id)
    : id(id.empty() ? utils::generateUUID() : std::move(id)), className(std::move(className)) {}

// The name is a camera's stream, which may carry its password; documents go
// to peers.
SourceBase::SourceBase(std::string source, std::string sourceName)
    : source(std::move(source)), sourceName(secret_masking::maskPasswords(sourceName)) {}

// A matrix that holds pixels: set data, some dimensions and some elements.
static bool processCropHoldsPixels(const cv::Mat& m) {
  return m.data != nullptr && m.dims != 0 && m.total() != 0;
}

Context universalContextualize(ProcessBase* process, const std::shared_ptr<Settings>& settings) {
  // 1. The switches, read once.
  const bool anonymous = settings && settings->anonymous_mode.load();
  const bool verbose = settings && settings->verbose_frame.load();
  const bool extraVerbose = settings && settings->extra_verbose_processes_output.load();
  const bool numeric = settings && settings->numeric_ids_allowed_in_processes.load();

  // 2.-6. What every record has.
  Context d;
  d["type"] = process->typeProvider();
  d["id"] = process->process_uuid;
  Context interval;
  interval.reserve(2);
  interval.push_back(process->timeBegin.toISO());
  interval.push_back(process->timeEnd.toISO());
  d["time_interval"] = std::move(interval);
  d["finalized"] = process->finalized;
  // Testing the beginning is enough, because updateFrameIndexes sets both ends on the first real
  // frame.
  if (extraVerbose && process->frameBegin != kNoFrame) {
    Context frames;
    frames.reserve(2);
    frames.push_back(static_cast<uint64_t>(process->frameBegin));
    frames.push_back(static_cast<uint64_t>(process->frameEnd));
    d["frame_interval"] = std::move(frames);
  }

  // 7.-12. By the record's parts.
  if (const auto* child = dynamic_cast<const ChildProcessBase*>(process)) {
    // A parent that is gone leaves "parent" out.
    if (const auto parent = child->parent.lock()) d["parent"] = parent->process_uuid;
  }
  if (const auto* numerical = dynamic_cast<const NumericalBase*>(process)) {
    // Either switch is enough, while the frame interval above depends on the extra verbose one
    // alone.
    if (numeric || verbose) d["numerical_id"] = static_cast<int64_t>(numerical->numericalId);
  }
  if (const auto* source = dynamic_cast<const ObjectSourceBase*>(process)) {
    d["object"]["source"] = source->source;
  }
  if (const auto* source = dynamic_cast<const ProcessSourceBase*>(process)) {
    d["source"] = source->source;
    if (verbose && !source->source.empty()) d["source_name"] = source->sourceName;
  }
  if (const auto* crop = dynamic_cast<const CropBase*>(process)) {
    // Anonymous mode holds back only the picture; the box below is still written.
    if (!anonymous && processCropHoldsPixels(crop->crop)) d["best_shot"] = crop->crop;
    if (!crop->rectHistory.empty() && !crop->bbox.empty()) d["bbox"] = crop->bbox;
  }
  if (const auto* object = dynamic_cast<const ObjectBase*>(process)) {
    // Refers to the same map that an object source may have started above, so "source" stays
    // beside "class" and "id".
    Context& o = d["object"];
    o["class"] = object->className;
    if (!object->id.empty()) o["id"] = object->id;
  }
  return d;
}

std::weak_ptr<unsigned int> ownerCounter(const std::weak_ptr<ProcessBase>& owner) {
  // The locked pointer keeps the owner alive while its counter is copied.
  const auto locked = owner.lock();
  return locked ? locked->counter : std::weak_ptr<unsigned int>();
}

uint64_t frameIndexOf(const Context& frame) {
  const Context* data = frame.findMember("camera_frame_data");
  // A frame without "camera_frame_data" and one without the index both give kNoFrame, which
  // updateFrameIndexes ignores, so callers need no check.
  return data == nullptr ? kNoFrame : data->get<uint64_t>("frame_index", kNoFrame);
}

void appendDocuments(Context& out, Context&& documents) {
  // Keeps the order of the list, on which the parent-first order of the whole tree rests. The
  // source's items are moved from and not to be read afterwards.
  for (Context& document : documents) out.push_back(std::move(document));
}

}  // namespace vud::data::processes
