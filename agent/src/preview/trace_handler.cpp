/*
 * Collects traced steps and process snapshots in memory and writes them out as trace files at a
 * set interval. Steps first wait in a bounded list shared with their queue packages; the oldest
 * are emptied when the list is over its bounds, and unpacking takes a step off it. The handler
 * inserts each step into the current trace and then asks whether a file is due. A save checks the
 * folder and the disk's room before it serialises, then writes under a partial name and renames. A
 * failed save keeps the trace, cut to its newest steps, for a later try. New settings and
 * destruction also save what was collected.
 */
#include "preview/trace_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <utility>

#include "configuration_path.h"
#include "filesystem_utils.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "processes/process_base.h"
#include "vud/data/blob_data.h"
#include "vud/data/bson_serializer.h"
#include "vud/utils/atomic_file.h"
#include "vud/utils/disk_space.h"
#include "vud/utils/uuid.h"

namespace trace_handler {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "TraceHandler";
const char* const kProcessGate = "process_update";
const char* const kFolder = "traces";

// Binding this reference runs registerGate during static initialisation, so the gate is declared
// before any handler is built. The constructor binds the same gate name to handleProcesses.
const StaticGateMetaRegistry<TraceHandler>& kDeclaredGates =
    StaticGateMetaRegistry<TraceHandler>::get().registerGate(kProcessGate, "input",
                                                             content::PROCESS);

}  // namespace trace_handler

// --- Trace files -------------------------------------------------------------------------

namespace trace_files {

namespace {

std::string reason(const std::string& what, const std::string& path, int error) {
  return what + " '" + path + "': " + std::strerror(error);
}

// Closes the descriptor and removes the temporary file unless released.
struct TemporaryFile {
  // -1 means there is nothing to close; an empty path means there is nothing to remove.
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// A write's temporary has a dot name: readers that list the folder skip
// files being written.
constexpr const char* kPartialSuffix = ".part";

// The name abc becomes .abc.part, in the same folder as the final file.
std::string partialName(const std::string& name) { return "." + name + kPartialSuffix; }

bool isPartialName(const std::string& name) {
  const std::string suffix = kPartialSuffix;
  // At least one character must stand between the dot and the suffix: .a.part passes, .part alone
  // does not.
  return name.size() > suffix.size() + 1 && name.front() == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Returns an empty string on success, otherwise the reason as text. It can be called again for a
// folder that exists, and a save calls it twice: before serialising and again in writeTraceFile.
std::string prepareFolder(const std::string& folder) {
  try {
    utils::filesystem::requireLockedWorkspace(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Creates one level only, open to the owner alone; a missing parent is reported as a failure.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The new folder is an entry of its parent.
    const std::string parent = std::filesystem::path(folder).parent_path().string();
    // A relative name without a parent part has the current folder as its parent.
    if (const int error = vud::utils::syncFolder(parent.empty() ? "." : parent); error != 0) {
      return reason("cannot sync the folder holding", folder, error);
    }
  } else if (errno != EEXIST) {
    return reason("cannot create the folder", folder, errno);
  }
  struct stat status {};
  // EEXIST says only that the name is taken, perhaps by a file. stat follows links, so a link to a
  // folder is accepted.
  if (::stat(folder.c_str(), &status) != 0) return reason("cannot read the folder", folder, errno);
  if (!S_ISDIR(status.st_mode)) return "'" + folder + "' is no folder";
  // A disk mounted read-only shows here, before a trace is serialised for
  // nothing.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return reason("cannot write into the folder", folder, errno);
  }
  return {};
}

// Returns an empty string on success, otherwise the reason. The order of write, flush, close,
// rename and folder sync is what keeps a half-written trace from showing under its final name; on
// a failure before the rename, the guard removes the partial file.
std::string writeTraceFile(const std::string& folder, const std::string& name,
                           const std::vector<unsigned char>& bytes) {
  std::string failure = prepareFolder(folder);
  if (!failure.empty()) return failure;

  const std::string target = (std::filesystem::path(folder) / name).lexically_normal().string();
  TemporaryFile temporary;
  // The partial file lies in the target's own folder because rename cannot cross file systems.
  const std::string partial =
      (std::filesystem::path(folder) / partialName(name)).lexically_normal().string();
  // O_EXCL refuses a name that exists, so a file left by another write is not overwritten.
  temporary.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (temporary.fd < 0) return reason("cannot create", partial, errno);
  // Set only after this call has created the file. Set earlier, a refused open would make the
  // guard delete a file that belongs to someone else.
  temporary.path = partial;

  const unsigned char* at = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
  // interrupted by a signal is tried again, and an empty buffer skips the loop.
  while (left > 0) {
    const ssize_t written = ::write(temporary.fd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return reason("cannot write", partial, errno);
    }
    at += written;
    left -= static_cast<size_t>(written);
  }
  // The bytes on the disk before the name points at them, or a power cut
  // could leave an empty trace under its final name.
  if (::fsync(temporary.fd) != 0) return reason("cannot flush", partial, errno);
  const int fd = temporary.fd;
  // Taken from the guard before closing: after a failed close the number may already belong to
  // another file, so it must not be closed a second time.
  temporary.fd = -1;
  if (::close(fd) != 0) return reason("cannot close", partial, errno);
  if (::rename(partial.c_str(), target.c_str()) != 0) return reason("cannot rename to", target, errno);
  // The partial name is gone after the rename, so the guard has nothing left to remove.
  temporary.keep = true;
  // The new name is an entry of the folder and lasts through a power cut only once the folder
  // itself is synced.
  if (const int error = vud::utils::syncFolder(folder); error != 0) {
    return reason("cannot sync the folder of", target, error);
  }
  return {};
}

// Returns how many files were removed; a missing folder gives 0. It cannot tell an abandoned
// partial file from one still being written, so it must not run beside a writer.
int removeUnfinishedTraceFiles(const std::string& workspace) {
  int removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::path(workspace) / trace_handler::kFolder,
                                         error);
  const std::filesystem::directory_iterator end;
  for (; !error && it != end; it.increment(error)) {
    // A file that cannot be examined or removed is passed over and not counted, and the walk goes
    // on.
    std::error_code ignored;
    if (isPartialName(it->path().filename().string()) && it->is_regular_file(ignored) &&
        std::filesystem::remove(it->path(), ignored)) {
      ++removed;
    }
  }
  return removed;
}

// Works on a copy, so the caller's trace can go on taking steps when the write fails afterwards.
std::vector<unsigned char> serializeTrace(const vud::data::Trace& trace) {
  // Packing ends a trace's life; the copy shares the frames' pixels.
  vud::data::Trace packed(trace);
  packed.compressDense();
  return vud::data::context::v2::BSONSerializer::serialize(
      packed.to_context(), "IMAGE", ".png", "__force_no_compression", "", 100);
}

}  // namespace trace_files

// --- Waiting traced steps ---------------------------------------------------------------

namespace {

// The frame of a traced step; an empty header when it carries none.
cv::Mat frameOf(const Queue::Task& event) {
  const vud::data::context::v2::Context* traced = event.findMember("traced_task");
  if (traced == nullptr || !traced->is<Queue::Task>()) return cv::Mat();
  const vud::data::context::v2::Context* image = traced->as<Queue::Task>().findMember("image");
  if (image == nullptr || !image->is<vud::data::ImageBlobData>()) return cv::Mat();
  return image->as<vud::data::ImageBlobData>();
}

bool sameTask(const std::weak_ptr<Queue::Task>& a, const std::shared_ptr<Queue::Task>& b) {
  // Compares owners instead of locking, so an entry whose step has already been destroyed can
  // still be compared.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// The state is held by shared pointer because each extract functor keeps a reference to it, and a
// package may be unpacked after this object is gone.
WaitingTracedSteps::WaitingTracedSteps() : state(std::make_shared<State>()) {}

// The caller must hold the mutex. Steps sharing one pixel buffer count its bytes once: with two
// steps on a frame of 6 MB, the first release lowers the use count and the second takes the 6 MB
// off.
void WaitingTracedSteps::State::release(const Waiting& entry) {
  if (entry.frame == nullptr) return;
  auto uses = frameUses.find(entry.frame);
  if (uses == frameUses.end() || --uses->second > 0) return;
  frameUses.erase(uses);
  frameBytes -= entry.frameBytes;
}

void WaitingTracedSteps::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  // Has to be read before the task is moved from on the next line.
  const cv::Mat frame = frameOf(task);
  auto step = std::make_shared<Queue::Task>(std::move(task));
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The list refers to the step weakly, so the package alone keeps it alive.
    const Waiting entry{step, frame.empty() ? nullptr : frame.data,
                        frame.empty() ? 0 : frame.total() * frame.elemSize()};
    // The old count is tested: 0 means this buffer is new to the list, and its bytes are added
    // this once.
    if (entry.frame != nullptr && state->frameUses[entry.frame]++ == 0) {
      state->frameBytes += entry.frameBytes;
    }
    state->waiting.push_back(entry);
    // The newest step stays even when its frame alone is over the byte limit, so the list is not
    // emptied by one large frame.
    while (state->waiting.size() > 1 &&
           (state->waiting.size() > state->maxSteps || state->frameBytes > state->maxFrameBytes)) {
      const Waiting oldest = state->waiting.front();
      state->waiting.pop_front();
      state->release(oldest);
      // A package somebody else destroyed unread is no drop of ours.
      if (std::shared_ptr<Queue::Task> dropped = oldest.task.lock()) {
        // The package is already in the queue and cannot be taken back, so the step is emptied in
        // place. That lets go of its frame, and the handler later skips the empty task.
        Queue::Task emptied;
        emptied.type = QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT;
        *dropped = std::move(emptied);
        ++state->dropped;
      }
    }
  }
  // Runs after the lock is released: the functor in the package takes the same mutex, which is not
  // recursive. The step is already listed here, so an unpacking right after the push finds it.
  push(packTask(getExtractFunctor(), vud::data::context::v2::Context(std::move(step))));
}

InternalTaskPackageHandler::ExtractFunction WaitingTracedSteps::getExtractFunctor() const {
  return [state = state](vud::data::context::v2::Context&& target) {
    const std::shared_ptr<Queue::Task> step = target.as<std::shared_ptr<Queue::Task>>();
    // Held until the step has been moved out below, because a push on another thread may be
    // emptying the same step.
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto entry = state->waiting.begin(); entry != state->waiting.end(); ++entry) {
      // A step dropped earlier is no longer listed; the loop then finds nothing and the emptied
      // task is returned.
      if (sameTask(entry->task, step)) {
        state->release(*entry);
        state->waiting.erase(entry);
        break;
      }
    }
    return Queue::Task(std::move(*step));
  };
}

// Smaller bounds take effect at the next push; nothing is dropped here.
void WaitingTracedSteps::setBounds(uint64_t maxSteps, uint64_t maxFrameBytes) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->maxSteps = maxSteps;
  state->maxFrameBytes = maxFrameBytes;
}

std::pair<uint64_t, uint64_t> WaitingTracedSteps::bounds() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return {state->maxSteps, state->maxFrameBytes};
}

// Reads and resets under one lock, so each drop is handed out once.
uint64_t WaitingTracedSteps::takeDropped() {
  std::lock_guard<std::mutex> lock(state->mutex);
  const uint64_t dropped = state->dropped;
  state->dropped = 0;
  return dropped;
}

// --- Front ----------------------------------------------------------------------------

TraceHandler::TraceHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                           std::shared_ptr<ConfigurationPath>& paths, const std::string& name)
    : HandWrittenHandlerFront(
          queue, std::string(trace_handler::kKindName) + name, trace_handler::kKindName, logger,
          std::make_shared<TraceHandlerImpl>(
              logger, paths, queue, name,
              ModuleRegistry::getInstance().getDefaultSettings(trace_handler::kKindName))) {}

// --- Implementation ---------------------------------------------------------------------

TraceHandlerImpl::TraceHandlerImpl(std::shared_ptr<Logger> logger,
                                   std::shared_ptr<ConfigurationPath> configurationPath,
                                   std::weak_ptr<Queue> queue, const std::string& nodeName,
                                   const Context& defaults)
    : HandWrittenHandlerCore("TraceHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      trace(Context()),
      steadyNanoseconds([] {
        // A steady clock, so a change of the system time neither delays nor hurries a trace file.
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      }),
      waitingSteps(std::make_shared<WaitingTracedSteps>()) {
  // The same object serves the inbox as package handler and stays here as a member, which is how
  // this node reads the bounds and the drops.
  inbox.addTaskPackageHandler(QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT,
                              waitingSteps);
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &TraceHandlerImpl::handleSettingsFetchEvent},
                     {QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT,
                      &TraceHandlerImpl::onDumpProcessingTraceEvent}});
  bindInputGates<TraceHandler>(this,
                               {{trace_handler::kProcessGate, &TraceHandlerImpl::handleProcesses}});
}

TraceHandlerImpl::~TraceHandlerImpl() {
  // Kept apart from the save below, so a failing report does not cost the final trace. No
  // exception may leave a destructor.
  try {
    reportWaitingDrops(true);
  } catch (...) {
    // Only a log line is lost.
  }
  if (!enabled) return;
  try {
    saveTraceToBson();
  } catch (const std::exception& e) {
    log(std::string("final trace not written: ") + e.what(), boost::log::trivial::error);
  } catch (...) {
    log("final trace not written", boost::log::trivial::error);
  }
}

// --- Settings ---------------------------------------------------------------------------

void TraceHandlerImpl::handleSettingsFetchEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  if (result.skip) return;
  if (result.missing) {
    // Raises a flag and returns; the running settings and the collected trace stay as they are.
    dropRequested.store(true);
    return;
  }
  const Context& slice = result.slicedSettings;
  // Read whole first: a slice that cannot be read changes nothing.
  const std::string sourceId = slice.get_as<std::string>("stream_uuid", std::string());
  const bool nextEnabled = slice.get_as<bool>("enabled", false);
  const int64_t nextInterval = slice.get_as<int>("trace_interval_in_msec", 1000);
  const bool nextFramedump = slice.get_as<bool>("with_framedump", false);

  // The steps collected so far belong to the settings they were made under:
  // written now, not dropped with the old trace. A trace that cannot be
  // written is kept and goes on collecting.
  const bool kept = enabled && trace.sparseSize() > 0 && !saveTraceToBson();
  traceMeta = Context();
  traceMeta["source_id"] = sourceId;
  // After a good save this replaces a trace that still has the old metadata. A kept trace stays
  // with the metadata it was built with until it is written.
  if (!kept) trace = vud::data::Trace(traceMeta);
  enabled = nextEnabled;
  traceIntervalMs = nextInterval;
  withFramedump = nextFramedump;
  log(std::string("tracing ") + (enabled ? "on" : "off") + " for '" + sourceId +
          "', a file at most every " + std::to_string(traceIntervalMs) + " ms, frames " +
          (withFramedump ? "kept" : "not kept"),
      boost::log::trivial::debug);
}

// --- Steps and snapshots -----------------------------------------------------------------

void TraceHandlerImpl::onDumpProcessingTraceEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  // Comes first, so that the arrival of an emptied step is itself enough to get drops reported.
  reportWaitingDrops(false);
  // A step dropped while it waited.
  if (task.empty()) return;
  if (!enabled) return;
  Queue::Task& traced = task.at("traced_task").as<Queue::Task>();
  if (traced.type == QueueBaseTypes::SystemTypes::ACTION_RECOGNITION_EVENT) return;

  // at() throws when a step lacks its times, and then nothing of it reaches the trace.
  const uint64_t begin = traced.at("begin_timestamp").as<uint64_t>();
  const uint64_t complete = traced.at("complete_timestamp").as<uint64_t>();
  // The event nodes trace process and event tasks, which carry no frame:
  // their steps are recorded without one.
  vud::data::ImageBlobData noFrame(vud::data::RawBlobData(cv::Mat(), false), "");
  Context* imageMember = traced.findMember("image");
  vud::data::ImageBlobData& image =
      imageMember != nullptr ? imageMember->as<vud::data::ImageBlobData>() : noFrame;
  Context objects = Context(Context::VectorContextBase());
  // Moved, not copied: the step was taken out of its package and is not used after this handler.
  if (Context* found = traced.findMember("objects")) objects = std::move(*found);
  vud::data::TraceElement element(std::move(objects), begin, complete);

  Context& block = traced.at("block_info");
  // An empty block is logged and its step left out, since the trace is given the block together
  // with the step.
  if (block.empty()) {
    log("No processing block info for trace collection found!", boost::log::trivial::warning);
    return;
  }
  trace.insert(std::move(image), std::move(block), std::move(element),
               withFramedump ? 0 : vud::data::Trace::kSkipImage);
  // Dueness is checked only after something was inserted. When steps stop coming, the rest waits
  // for new settings or the destructor.
  checkTraceFile();
}

void TraceHandlerImpl::handleProcesses(Queue::Task& task, std::shared_ptr<Queue>&) {
  if (!enabled) return;
  const Context* processes = task.findMember("processes");
  if (processes == nullptr || processes->empty()) return;

  Context snapshot = Context(Context::VectorContextBase());
  for (const Context& entry : *processes) {
    const auto& process = entry.as<std::shared_ptr<vud::data::processes::ProcessBase>>();
    // An empty pointer is passed over, so one missing process does not cost the others their place
    // in the snapshot.
    if (!process) continue;
    // Keeps the process from changing while it is turned into documents; released at the end of
    // each round, so two processes are not held at once.
    auto lock = process->getLocker();
    Context documents = process->contextualize();
    // The documents of all processes go into one flat list, not into a list per process.
    for (Context& document : documents) snapshot.push_back(std::move(document));
  }
  trace.insertProcesses(snapshot);
  checkTraceFile();
}

// Reports at most once per interval unless closing. Drops held back add up: if 3 are reported and
// 5 more follow within the interval, a later call names 5 fresh ones and 8 in all.
void TraceHandlerImpl::reportWaitingDrops(bool closing) {
  const uint64_t fresh = waitingSteps->takeDropped();
  unreportedWaitingDrops += fresh;
  waitingDrops += fresh;
  if (unreportedWaitingDrops == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // The first report does not wait, because nothing has been reported before it.
  if (!closing && waitingDropsReported &&
      now - lastWaitingDropReport < kWaitingDropReportInterval) {
    return;
  }
  const auto [maxSteps, maxFrameBytes] = waitingSteps->bounds();
  log("the oldest " + std::to_string(unreportedWaitingDrops) +
          " traced steps waiting for this node dropped (" + std::to_string(waitingDrops) +
          " in all): at most " + std::to_string(maxSteps) + " steps and " +
          std::to_string(maxFrameBytes) + " bytes of frames wait",
      boost::log::trivial::warning);
  unreportedWaitingDrops = 0;
  lastWaitingDropReport = now;
  waitingDropsReported = true;
}

void TraceHandlerImpl::checkTraceFile() {
  // A negative interval widens to a value no difference reaches.
  uint64_t dueMs = static_cast<uint64_t>(traceIntervalMs);
  // The pause can only lengthen the wait. It also holds back an interval of 0, which would
  // otherwise try a failing disk again at every step.
  if (lastWriteFailed) dueMs = std::max(dueMs, static_cast<uint64_t>(retryPauseMs));
  // Whole milliseconds: with an interval of 1000, a difference of 999,999,999 ns counts as 999 and
  // returns, and one nanosecond more makes a file due.
  if ((steadyNanoseconds() - lastTraceFileNs) / 1000000 < dueMs) return;
  lastWriteFailed = !saveTraceToBson();
  // From the end: a write that takes longer than the interval must not make
  // every next step start another.
  lastTraceFileNs = steadyNanoseconds();
}

// Returns an empty string when the save may go on, otherwise the reason. It may shorten the trace
// on the way, but a refusal leaves it untouched.
std::string TraceHandlerImpl::fitTraceToRoom(const std::string& folder, const std::string& target) {
  const uint64_t room = diskRoom(folder);
  const uint64_t frames = trace.frameBytes();
  // Holds back a share of the room for what is not frames. With a share of 4, a room of 100 bytes
  // would leave 75 for frames.
  const uint64_t forFrames = room - room / kRoomShareOfDocuments;
  if (room > 0 && frames <= forFrames) return {};
  // Asks how many steps would fit without dropping any. Dropping first would lose steps even when
  // the answer is that none fit.
  const uint64_t newest = room > 0 ? trace.newestStepsWithin(keptTraceMaxSteps, forFrames) : 0;
  if (newest == 0) {
    return "'" + target + "' would eat into the disk's reserve of free space (" +
           std::to_string(frames) + " bytes of frames, " + std::to_string(room) +
           " bytes of room beyond the reserve)";
  }
  // Uses the same limits as the question above, so what stays is what the message calls the
  // newest.
  const uint64_t dropped = trace.keepNewestSteps(keptTraceMaxSteps, forFrames);
  log("the disk of '" + folder + "' has " + std::to_string(room) +
          " bytes of room beyond its reserve: the oldest " + std::to_string(dropped) +
          " steps of the trace dropped, the newest " + std::to_string(newest) + " go into '" +
          target + "'",
      boost::log::trivial::warning);
  return {};
}

// Returns false when the trace could not be written and is kept. An empty trace counts as success,
// so the caller does not start the retry pause for it.
bool TraceHandlerImpl::saveTraceToBson() {
  if (trace.sparseSize() == 0) return true;

  // Each try gets a fresh name, so a partial file left by an earlier one does not block it.
  const std::string name = vud::utils::generateUUID();
  const std::string folder =
      (std::filesystem::path(configurationPath->homeDir) / trace_handler::kFolder).string();
  const std::string target = (std::filesystem::path(folder) / name).lexically_normal().string();
  std::string failure;
  try {
    // What can be known without the trace's bytes first: serialising a
    // kept trace takes a few times its frames once more.
    failure = trace_files::prepareFolder(folder);
    if (failure.empty()) failure = fitTraceToRoom(folder, target);
    if (failure.empty()) {
      std::cout << "Starting to write the trace..." << std::endl;
      log("Starting to write the trace...", boost::log::trivial::debug);
      const std::vector<unsigned char> bytes = trace_files::serializeTrace(trace);
      // Traces are what gives way when the disk fills: the settings and the
      // spool keep the reserve.
      if (bytes.size() > diskRoom(folder)) {
        failure = "'" + target + "' (" + std::to_string(bytes.size()) +
                  " bytes) would eat into the disk's reserve of free space";
      } else {
        failure = trace_files::writeTraceFile(folder, name, bytes);
      }
    }
  } catch (const std::exception& e) {
    failure = "cannot serialise the trace for '" + target + "': " + e.what();
  }
  if (!failure.empty()) {
    log("trace not written, kept: " + failure, boost::log::trivial::error);
    // Keeps memory bounded while files cannot be written, since the trace goes on collecting.
    const uint64_t dropped = trace.keepNewestSteps(keptTraceMaxSteps, keptTraceMaxFrameBytes);
    // Warns at the first drop of a run of failures; later ones are only added up and named once a
    // file is written again.
    if (dropped > 0 && droppedSteps == 0) {
      log("trace files cannot be written: the oldest " + std::to_string(dropped) +
              " steps of the kept trace dropped; until a file is written again it keeps at most " +
              std::to_string(keptTraceMaxSteps) + " steps and " +
              std::to_string(keptTraceMaxFrameBytes) + " bytes of frames",
          boost::log::trivial::warning);
    }
    droppedSteps += dropped;
    return false;
  }
  // Reached only after the file is in place; the next steps go into a fresh trace with the current
  // metadata.
  trace = vud::data::Trace(traceMeta);
  std::cout << "Trace written: " << name << std::endl;
  log("Trace written: " + name, boost::log::trivial::debug);
  if (droppedSteps > 0) {
    log("trace files written again; " + std::to_string(droppedSteps) +
            " steps were dropped while they could not be",
        boost::log::trivial::info);
    droppedSteps = 0;
  }
  return true;
}
