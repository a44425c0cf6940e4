/*
 * Feeds one camera's frames to an engine video worker and turns the worker's track reports into
 * tasks for the nodes behind. New settings lead to a set-up that asks for the shared engine
 * service, builds worker and matcher and registers the callbacks; a failed set-up is tried again
 * by a timer that posts into the node's inbox. Fed frames are remembered under the worker's frame
 * id, so that a callback, running on another thread, can join its report to the frame. Feeding is
 * closed before a worker is taken down, and a process-wide count of held workers lets the agent's
 * stop wait for their release.
 */
#include "face/videoworker_callbacks_handler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Camera/camera_provider.h"
#include "agent_helpers.h"
#include "configuration_path.h"
#include "deze/raw_image.h"
#include "deze/service.h"
#include "face/engine_config_file.h"
#include "face/local_matcher.h"
#include "logger.h"
#include "pipeline/camera_handler_locker.h"
#include "pipeline/generic_handler_constructor.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "queue/frame_drop_tally.h"
#include "queue/internal_task_package_handler.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"

namespace severity = boost::log::trivial;

namespace videoworker_callbacks_handler {

namespace types = QueueBaseTypes::SystemTypes;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Context = vud::data::context::v2::Context;
using Impl = VideoworkerCallbacksHandlerImpl;

const char* const kKindName = "VideoworkerCallbacksHandler";
const char* const kPrefix = "*VideoworkerCallbacksHandler*";
// Serves both as the name of the input gate and as the task type under which the inbox keeps
// waiting frames, so the two uses have to change together.
const char* const kFrameGate = "camera_frame_update_event";
const char* const kTrackingGate = "raw_tracking_out";
const char* const kLostGate = "raw_lost_out";

// The workers held by the nodes of the process, for the agent's stop.
std::mutex heldMutex;
std::condition_variable heldChanged;
// Guarded by heldMutex. It rises after a worker is built and falls when one is given up; the stop
// adds one more for the time of its release.
int held = 0;

void countHeld(int change) {
  std::lock_guard<std::mutex> lock(heldMutex);
  // Every change wakes the waiters, which test for zero themselves.
  held += change;
  heldChanged.notify_all();
}

// The registration runs while this reference is initialised. Both outputs announce the frame next
// to the report, because fillFrameMembers() puts the frame's data into either task.
const StaticGateMetaRegistry<VideoworkerCallbacksHandler>& kDeclaredGates =
    StaticGateMetaRegistry<VideoworkerCallbacksHandler>::get()
        .registerGate(kFrameGate, "input", content::FRAME)
        .registerGate(kTrackingGate, "output", content::FRAME | content::RAW_TRACKING)
        .registerGate(kLostGate, "output", content::FRAME | content::RAW_LOST);

// A bool counts as 0 or 1; every other value takes the tree's numeric
// conversion, which refuses what is not a number.
double overrideValue(const Context& value) {
  if (value.is<bool>()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get_as<double>();
}

// Appends the member `key` of `settings` (a map of name to number) to
// `config`, in key order. Absent, null or empty adds nothing.
void applyOverrides(const Context& settings, const std::string& key, deze::Config& config) {
  const Context* overrides = settings.findMember(key);
  if (overrides == nullptr || overrides->empty()) return;
  for (auto it = overrides->kvcbegin(); it != overrides->kvcend(); ++it) {
    config.overrideParameter(it->first, overrideValue(it->second));
  }
}

// "5 s", or "20 ms" below a whole second.
std::string pauseText(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  // For example 5000 gives "5 s", 1500 gives "1500 ms" and 20 gives "20 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// On unless an object says otherwise: an absent member, or one that is a plain value instead of an
// object, counts as enabled, and so does an object without "enabled".
bool enabled(const Context& settings, const char* key) {
  const Context* member = settings.findMember(key);
  if (member == nullptr || !member->isObject()) return true;
  return member->get<bool>("enabled", true);
}

}  // namespace videoworker_callbacks_handler

namespace vch = videoworker_callbacks_handler;

// --- Front ----------------------------------------------------------------------------

VideoworkerCallbacksHandler::VideoworkerCallbacksHandler(std::weak_ptr<Queue> queue,
                                                         std::shared_ptr<Logger>& logger,
                                                         std::shared_ptr<ConfigurationPath>& paths,
                                                         const std::string& nodeName)
    : HandWrittenHandlerFront(
          queue, std::string(vch::kKindName) + "@" + nodeName, vch::kKindName, logger,
          std::make_shared<VideoworkerCallbacksHandlerImpl>(
              Queue::Task::__TaskTypeCollection{vch::types::SETTINGS_FETCH_EVENT,
                                                vch::types::GLOBAL_INTERRUPTION_EVENT,
                                                vch::types::CAMERA_STATUS_UPDATE_EVENT},
              logger, paths, queue, nodeName,
              ModuleRegistry::getInstance().getDefaultSettings(
                  GenericHandlerConstructor::shortTypeName<VideoworkerCallbacksHandler>()))) {}

// The Impl's own end takes the worker down once the loop has stopped.
VideoworkerCallbacksHandler::~VideoworkerCallbacksHandler() = default;

// A snapshot: the number may change as soon as the lock is released. To wait for zero, use
// waitForReleasedWorkers().
int VideoworkerCallbacksHandler::heldWorkers() {
  std::lock_guard<std::mutex> lock(vch::heldMutex);
  return vch::held;
}

// Returns true as soon as no worker is held, at once if none is, and false when the limit passes
// first.
bool VideoworkerCallbacksHandler::waitForReleasedWorkers(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(vch::heldMutex);
  return vch::heldChanged.wait_for(lock, limit, [] { return vch::held == 0; });
}

// --- Implementation -------------------------------------------------------------------

VideoworkerCallbacksHandlerImpl::FaceHashID VideoworkerCallbacksHandlerImpl::FaceHashID::get() {
  static std::mutex generatorMtx;
  std::lock_guard<std::mutex> lock(generatorMtx);
  // Seeded once, by the first call and already under the lock; later calls only draw the next
  // number. The lock is needed because callbacks of several nodes may draw at the same time.
  static std::mt19937_64 mtEngine(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>()(std::this_thread::get_id()));
  FaceHashID id;
  // All 64 bits are used, so an id may well be negative. Test it against kNoFaceId, never by its
  // sign.
  id.value = static_cast<int64_t>(mtEngine());
  return id;
}

VideoworkerCallbacksHandlerImpl::VideoworkerCallbacksHandlerImpl(
    Queue::Task::__TaskTypeCollection taskTypes, std::shared_ptr<Logger> logger,
    std::shared_ptr<ConfigurationPath> paths, std::weak_ptr<Queue> queue,
    const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("VideoworkerCallbacksHandlerImpl", std::move(taskTypes),
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      name(nodeName) {
  // The retry task is not among the types the front passes in: it does not come from the queue,
  // but is pushed straight into the inbox by this node's own timer thread.
  handleTasks(this, {{vch::types::SETTINGS_FETCH_EVENT, &vch::Impl::handleSettingsFetch},
                     {vch::types::GLOBAL_INTERRUPTION_EVENT, &vch::Impl::onGlobalInterruptionEvent},
                     {vch::types::CAMERA_STATUS_UPDATE_EVENT, &vch::Impl::onCameraStatusEvent},
                     {kSetupRetryTask, &vch::Impl::onSetupRetry}});
  // Only a camera's failure matters here, and only its newest: with many
  // cameras and workers being built, their reports must not pile up.
  inbox.addTaskFilter(vch::types::CAMERA_STATUS_UPDATE_EVENT, [](const Queue::Task& task) {
    const Context* failure = task.findMember("is_failure");
    return failure != nullptr && failure->is<bool>() && failure->as<bool>();
  });
  inbox.addTaskPackageHandler(vch::types::CAMERA_STATUS_UPDATE_EVENT,
                              TaskUpdater_ITPH::makeDistinctStreamUpdater());
  // While the worker is built, or waits for the face service to build it,
  // its camera runs on: the newest frame waits, counted when replaced.
  inbox.addTaskPackageHandler(vch::kFrameGate, TaskUpdater_ITPH::makeDistinctStreamUpdater());
  countFrameDrops(inbox, name, this->queue,
                  [this](const std::string& message, severity::severity_level level) {
                    log(message, level);
                  });
  StaticGateMetaRegistry<VideoworkerCallbacksHandler>::get().addInternallyLinkedInputFunctor(
      &linkage, vch::kFrameGate,
      [this](Queue::Task& task, std::shared_ptr<Queue>&) { onCameraFrameUpdateEvent(task); });
}

// The timer thread is joined first, as it uses the inbox; then running feeds are waited out, and
// only then does the worker go. Exceptions are caught because one leaving a destructor would end
// the program.
VideoworkerCallbacksHandlerImpl::~VideoworkerCallbacksHandlerImpl() {
  cancelRetry();
  holdFrames();
  try {
    takeDown();
  } catch (const std::exception& e) {
    log(std::string("taking the video worker down failed: ") + e.what(), severity::error);
  }
}

// Callers run holdFrames() first, so that no frame can open a track after the open ones were
// ended.
void VideoworkerCallbacksHandlerImpl::takeDown() {
  // No report runs once the callbacks are gone: what is still open ends
  // here, with this build's matcher.
  if (videoWorker) {
    if (trackingCallbackId != -1) videoWorker->removeTrackingCallback(trackingCallbackId);
    if (lostCallbackId != -1) videoWorker->removeTrackingLostCallback(lostCallbackId);
    // -1 means not registered; shutdownVideoworker() below sees it and does not remove the
    // callbacks a second time.
    trackingCallbackId = -1;
    lostCallbackId = -1;
  }
  endOpenTracks();
  // Not graceful, since the open tracks have just been ended and there is nothing left to report.
  shutdownVideoworker(false);
}

void VideoworkerCallbacksHandlerImpl::releaseForTheStop() {
  // Stays set for good: from here on settings, retries and camera failures return early, so no new
  // worker is built during the stop.
  stopped = true;
  cancelRetry();
  retrying = false;
  if (!videoWorker) return;
  holdFrames();
  // Still counted until the line below is written: the stop drops the
  // service once nothing is held, and the log must show the order.
  vch::countHeld(1);
  try {
    takeDown();
  } catch (const std::exception& e) {
    log(std::string("releasing the video worker failed: ") + e.what(), severity::error);
  }
  setupInProgress.store(false);
  if (logger) {
    logger->log(std::string(vch::kPrefix) + " video worker of '" + name + "' released",
                severity::info);
  }
  // With one worker held, the count goes from 1 to 2 above, back to 1 in shutdownVideoworker() and
  // to 0 here. A waiter in waitForReleasedWorkers() therefore cannot wake before the log line is
  // written.
  vch::countHeld(-1);
}

std::string VideoworkerCallbacksHandlerImpl::engineConfigFolder() const {
  return engine_config_file::folderOf(configurationPath->homeDir);
}

std::string VideoworkerCallbacksHandlerImpl::checkedConfigFile(const std::string& what,
                                                               const std::string& name,
                                                               const std::string& suffix) const {
  return engine_config_file::checked(engineConfigFolder(), what, name, suffix);
}

void VideoworkerCallbacksHandlerImpl::handleSettingsFetch(std::shared_ptr<Queue>& locked,
                                                          Queue::Task& task) {
  SettingsSliceResult result;
  {
    // Held exclusively against send(), which reads the links under a shared lock. It has to be
    // released before the set-up: that ends the open tracks through send(), which would wait for
    // this lock forever.
    std::unique_lock<std::shared_mutex> relinking(linkageMutex);
    result = sliceSettings(task);
  }
  // Settings without this node also stop a pending retry, which tests this flag in onSetupRetry().
  dropRequested.store(result.missing);
  if (result.skip || result.missing || stopped) return;
  Context settings = std::move(result.slicedSettings);
  const Context& global = *task.at("settings").as<Queue::SettingsData>().rendered;
  // The version stands outside the node's own slice. Copied into it, it travels with the settings,
  // so a retry from failedSettings needs no other document.
  settings["VUD_method_version"] =
      global.at("static_configuration").at("platform").at("VUD_method_version");
  _videoWorkerPtrSetupProcedure(locked, settings);
}

void VideoworkerCallbacksHandlerImpl::_videoWorkerPtrSetupProcedure(std::shared_ptr<Queue>& locked,
                                                                    const Context& settings) {
  // Not marked as a retry, so a failure is reported in full even if its text equals the last one.
  setUp(locked, settings, false);
}

void VideoworkerCallbacksHandlerImpl::onSetupRetry(std::shared_ptr<Queue>& locked,
                                                   Queue::Task& task) {
  // A retry that came due just before new settings (which may have failed
  // and wait for a retry of their own), the node's removal or the stop is
  // spent.
  const Context* ticket = task.findMember("ticket");
  // Each timer carries the number it was started with. If ticket 3 is already in the inbox when
  // new settings fail and start ticket 4, then 3 no longer matches and is ignored.
  if (ticket == nullptr || ticket->get<int64_t>() != retryTicket) return;
  // A successful set-up does not raise the ticket, so a late retry can still match; the retrying
  // flag turns it away.
  if (!retrying || stopped || dropRequested.load()) return;
  // A copy, because setUp() takes its settings by reference and overwrites or clears
  // failedSettings on its way.
  const Context settings = failedSettings;
  setUp(locked, settings, true);
}

// Brings the node from any state to a working worker or to a waiting retry. A failed set-up does
// not leave as an exception: it ends in the log, in the status message and in the next try.
void VideoworkerCallbacksHandlerImpl::setUp(std::shared_ptr<Queue>& locked,
                                            const Context& settings, bool retry) {
  cancelRetry();
  holdFrames();
  std::string error;
  try {
    // The old worker goes before the new one is built. A failure here counts as a failure of the
    // set-up and is retried like one.
    if (videoWorker) shutdownVideoworker(true);
    setupVideoworker(settings, locked);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    // Said in full when it is news; a retry that fails as the try before
    // it did is written at DEBUG, while the status keeps showing it.
    const std::string text = std::string(vch::kPrefix) + " Exception during setup: " + error;
    const bool again = retry && error == failure;
    // The failed try is not counted yet, hence the + 1: the second failure in a row is written as
    // "(try 2)".
    if (logger) logger->log(again ? text + " (try " + std::to_string(failedTries + 1) + ")" : text,
                            again ? severity::debug : severity::fatal);
    if (!again) {
      Queue::Task report;
      report.type = vch::types::ERROR_EVENT;
      report["error"]["msg"] = text;
      report["error"]["force_no_print"] = rorurudAreravo == nullptr;
      locked->addTask(std::move(report), Queue::SYNCHRONOUS);
    }
    try {
      // The failure may have come after the worker was built, from the matcher or a callback, so
      // whatever already exists is taken down.
      shutdownVideoworker(false);
    } catch (const std::exception& e) {
      // The set-up's own failure is what is shown; frames must not stay
      // held for this one.
      log(std::string("taking the failed video worker down failed: ") + e.what(), severity::error);
    }
    ++failedTries;
    failure = error;
    failedSettings = settings;
    retrying = !stopped;
    std::chrono::milliseconds pause = setupRetryPause;
    // The pause doubles with each failed try up to the limit. With a first pause of 5 s and a
    // limit of 60 s, the tries wait 5, 10, 20, 40 and then 60 s. Stopping at the limit also keeps
    // the number from overflowing after many tries.
    for (int i = 1; i < failedTries && pause < kSetupRetryLongest; ++i) pause *= 2;
    // The outer max lets a first pause longer than the limit stand as it is.
    pause = std::max(setupRetryPause, std::min(pause, kSetupRetryLongest));
    shownFailure = "Face road of node '" + name + "' has no video worker: " + error +
                   "; trying again in " + vch::pauseText(pause);
    Queue::publishStatusMessage(locked, shownFailure);
    if (retrying) scheduleRetry(pause);
  } else {
    if (failedTries > 0 && logger) {
      logger->log(std::string(vch::kPrefix) + " recovered: the video worker of '" + name +
                      "' is set up after " + std::to_string(failedTries) + " failed tries",
                  severity::info);
    }
    // Withdrawn by the same text it was published with, which is why the text is kept.
    if (!shownFailure.empty()) Queue::withdrawStatusMessage(locked, shownFailure);
    shownFailure.clear();
    // The next failure starts again with the first pause and is reported in full.
    failedTries = 0;
    failure.clear();
    failedSettings = Context();
    retrying = false;
  }
  // Cleared after a failure as well: the worker is empty then, and onCameraFrameUpdateEvent()
  // turns the frames away for that reason.
  setupInProgress.store(false);
  if (logger) {
    logger->log(std::string(vch::kPrefix) + " Videoworker setup finished.",
                retry && !error.empty() ? severity::debug : severity::info);
  }
}

void VideoworkerCallbacksHandlerImpl::scheduleRetry(std::chrono::milliseconds pause) {
  // At most one timer exists. The old one has to be joined before the assignment below, since
  // assigning to a running std::thread ends the program.
  cancelRetry();
  const int64_t ticket = ++retryTicket;
  retryThread = std::thread([this, pause, ticket] {
    std::unique_lock<std::mutex> lock(retryMutex);
    // True means cancelled, and the thread leaves without a task; false means the pause is over.
    if (retryWake.wait_for(lock, pause, [this] { return retryCancelled; })) return;
    lock.unlock();
    Queue::Task due;
    due.type = kSetupRetryTask;
    due["ticket"] = ticket;
    // The timer only posts a task. The set-up runs in the node's own handler, because the worker
    // pointer and the retry state are not guarded against a second thread.
    inbox.pushNewTask(std::move(due));
  });
}

void VideoworkerCallbacksHandlerImpl::cancelRetry() {
  // A thread that has run to its end is still joinable, so this also clears away a timer that
  // already posted its task. Such a task stays in the inbox and is sorted out by its ticket.
  if (!retryThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(retryMutex);
    // Set under the mutex, so that the timer cannot miss it between testing the flag and going to
    // sleep.
    retryCancelled = true;
  }
  retryWake.notify_all();
  retryThread.join();
  std::lock_guard<std::mutex> lock(retryMutex);
  // Reset only after the join; earlier, the old timer could read false and go on waiting.
  retryCancelled = false;
}

// Called while a frame is fed, with feedingMutex held shared, so the worker cannot be taken down
// during the look.
void VideoworkerCallbacksHandlerImpl::collectWorkerErrors() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t due = nextErrorsLook.load();
  // One look a second, by whichever feeding thread comes first.
  if (now < due || !nextErrorsLook.compare_exchange_strong(due, now + kWorkerErrorsLook.count()))
    return;
  int failures = 0;
  std::string newest;
  // Each exception counts as one failure, and the first call that returns normally ends the look.
  // The limit keeps a worker that fails again and again from holding up the feeding thread.
  while (failures < kWorkerErrorsPerLook) {
    try {
      videoWorker->checkExceptions();
      break;
    } catch (const std::exception& e) {
      ++failures;
      newest = e.what();
    }
  }
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) return;
  // Successive looks may run on different threads, so the shown text needs a lock of its own.
  std::lock_guard<std::mutex> lock(shownErrorsMutex);
  if (failures == 0) {
    // A look without failures: the worker's threads work again.
    if (!shownErrors.empty()) Queue::withdrawStatusMessage(locked, shownErrors);
    shownErrors.clear();
    return;
  }
  // One failure reads "1 failure in its video worker's threads", two read "2 failures"; at the
  // limit "or more" is added, as the rest was not fetched.
  const std::string text = "Face road of node '" + name + "': " + std::to_string(failures) +
                           (failures == kWorkerErrorsPerLook ? " or more" : "") +
                           (failures == 1 ? " failure" : " failures") +
                           " in its video worker's threads, the newest: " + newest;
  Queue::publishErrorEvent(locked, std::string(vch::kPrefix) + " " + text);
  Queue::publishStatusMessage(locked, text);
  shownErrors = text;
}

void VideoworkerCallbacksHandlerImpl::holdFrames() {
  // The flag comes first, then the lock. A feed that is already running holds feedingMutex shared
  // and is waited for; one that starts later sees the flag. The lock is released on return, and
  // from then on the flag alone keeps frames out. Never call this from inside a feed: it would
  // wait for itself.
  setupInProgress.store(true);
  std::unique_lock<std::shared_mutex> barrier(feedingMutex);
}

// Throws on any failure and leaves half-built parts behind for setUp() to take down. Feeding has
// to be held and the old worker gone before the call.
void VideoworkerCallbacksHandlerImpl::setupVideoworker(const Context& settings,
                                                       std::shared_ptr<Queue>& locked) {
  const bool ageGender = vch::enabled(settings, "age_gender");
  const bool emotions = vch::enabled(settings, "emotions");
  const std::string configName =
      settings.get<std::string>("video_worker_config", std::string(kDefaultConfig));
  // Checked before the service is asked for, so a wrong file name fails without waiting for the
  // engine.
  deze::Config workerConfig(checkedConfigFile("video_worker_config", configName, ".xml"));

  try {
    rorurudAreravo = ruzode_service::request(locked);
  } catch (const ruzode_service::NullAnswer&) {
    // The answer held no container: nothing is held from now on.
    rorurudAreravo.reset();
  }
  bool hasService = false;
  if (rorurudAreravo) {
    // Only a look, with no waiting. hasService stays false unless the function really ran and
    // found a filled handle.
    rorurudAreravo->accessFor(std::chrono::seconds(0), [&](const ruzode_service::Handle& handle) {
      hasService = handle.get() != nullptr;
    });
  }
  if (!hasService) {
    throw std::runtime_error(std::string(vch::kPrefix) +
                             ": received a null or invalid facerec service pointer");
  }

  const std::string templateVersion = settings.at("VUD_method_version")
                                          .at("last_template_version")
                                          .as<std::string>();
  deze::Config recognizerConfig(checkedConfigFile(
      "VUD_method_version/last_template_version",
      templateNameToMethodRecognizerFilename(templateVersion), ""));

  // The overrides go in before the configurations are handed to the worker and the matcher.
  vch::applyOverrides(settings, "video_worker_override_parameters", workerConfig);
  vch::applyOverrides(settings, "recognizer_override_parameters", recognizerConfig);

  deze::VideoWorker::Params params;
  params.video_worker_config = workerConfig;
  // One stream per worker, which is why the stream number is 0 wherever this code feeds, resets or
  // reports.
  params.streams_count = 1;
  params.processing_threads_count = 0;
  params.matching_threads_count = 0;
  params.age_gender_estimation_threads_count = ageGender ? 1 : 0;
  params.emotions_estimation_threads_count = emotions ? 1 : 0;
  params.short_time_identification_enabled = false;
  params.short_time_identification_distance_threshold = 0;
  params.short_time_identification_outdate_time_seconds = 0;

  const std::size_t capacity = settings.get_as<std::size_t>("local_gallery_capacity",
                                                            kDefaultGalleryCapacity);
  rorurudAreravo->access([&](const ruzode_service::Handle& service) {
    // The cameras pause for the build itself, not while this worker waits
    // for the service: with many face cameras, builds queue here one after
    // another, and a pause held in the queue would stop every camera until
    // the last of them.
    CameraLocker::PseudoLocker pause = CameraLocker::PseudoLocker::make(locked);
    videoWorker = service->createVideoWorker(params);
  });
  // Counted only if there is a worker, matching the count down in shutdownVideoworker(), which
  // asks the same.
  if (videoWorker) vch::countHeld(1);
  // Built before the lock is taken, so framesMutex covers no more than the exchange of the
  // pointer.
  auto matcher = std::make_shared<LocalMatcher>(recognizerConfig, rorurudAreravo, capacity);
  {
    std::lock_guard<std::mutex> lock(framesMutex);
    localMatcher = std::move(matcher);
  }
  // The callbacks come last, when the matcher they pass on is in place. The worker keeps a bare
  // pointer to this object, so they have to be removed before the object goes. Until setUp()
  // clears its flag, tracking reports are skipped.
  trackingCallbackId = videoWorker->addTrackingCallbackU(&vch::Impl::trackingCallback, this);
  lostCallbackId = videoWorker->addTrackingLostCallbackU(&vch::Impl::lostCallback, this);
}

// Expects feeding to be held already. Graceful is for replacing a live worker: its open tracks are
// ended and its stream reset first. The other callers have either ended the tracks themselves or
// are clearing up a failed set-up.
void VideoworkerCallbacksHandlerImpl::shutdownVideoworker(bool graceful) {
  bool tracksOpen = false;
  {
    std::lock_guard<std::mutex> lock(framesMutex);
    // Only looked up here: endOpenTracks() takes the same mutex itself, so it has to run after
    // this block.
    tracksOpen = streamData && !streamData->activeTrackIds.empty();
  }
  if (tracksOpen && graceful) {
    // The worker reports no loss for what a reset cuts off.
    endOpenTracks();
    if (videoWorker) {
      videoWorker->resetStream(0);
      videoWorker->resetTrackerOnStream(0);
      for (const int code : {2, 6, 4}) videoWorker->toggleSomething(0, code);
    }
  }
  if (videoWorker) {
    if (trackingCallbackId != -1) videoWorker->removeTrackingCallback(trackingCallbackId);
    if (lostCallbackId != -1) videoWorker->removeTrackingLostCallback(lostCallbackId);
    trackingCallbackId = -1;
    lostCallbackId = -1;
  }
  std::shared_ptr<LocalMatcher> matcher;
  {
    std::lock_guard<std::mutex> lock(framesMutex);
    // Moved out under the lock and let go outside it. A callback still running, or a task already
    // sent, may share the matcher and keep it alive a little longer.
    matcher = std::move(localMatcher);
  }
  matcher.reset();
  if (videoWorker) {
    videoWorker = deze::light_shared_ptr<deze::VideoWorker>();
    // Counted down only after the pointer is given up, so that a count of zero really means no
    // node holds a worker.
    vch::countHeld(-1);
  }
  std::lock_guard<std::mutex> lock(streamMutex);
  // With -1 the next frame opens the stream anew, and late reports no longer match. The uuid and
  // name are cleared last because endOpenTracks() still needs them for its tasks.
  streamId = -1;
  streamName.clear();
  streamUuid.clear();
}

void VideoworkerCallbacksHandlerImpl::onGlobalInterruptionEvent(std::shared_ptr<Queue>&,
                                                                Queue::Task& task) {
  if (Queue::isAgentStop(task)) {
    releaseForTheStop();
    return;
  }
  // Any interruption other than the agent's stop keeps the worker and only resets its tracker.
  // Before the first frame there is no stream to reset.
  if (!videoWorker || setupInProgress.load()) return;
  std::lock_guard<std::mutex> lock(streamMutex);
  if (streamId != -1) videoWorker->resetTrackerOnStream(streamId);
}

void VideoworkerCallbacksHandlerImpl::onCameraStatusEvent(std::shared_ptr<Queue>&,
                                                          Queue::Task& task) {
  // A failing camera sends no frame that could end its tracks: they end
  // here. The camera reports again at every failed attempt, so a frame still
  // on its way, which opens a track after the reset, costs one turn more.
  const Context* failure = task.findMember("is_failure");
  if (failure == nullptr || !failure->is<bool>() || !failure->as<bool>()) return;
  if (stopped || !videoWorker || setupInProgress.load()) return;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    // Status reports of other cameras arrive here too; only the one whose frames this worker gets
    // may end its tracks.
    if (streamId == -1 || task.get<std::string>("stream_uuid", "") != streamUuid) return;
  }
  std::size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(framesMutex);
    if (streamData) open = streamData->activeTrackIds.size();
  }
  // A camera that stays down reports again and again; once its tracks are ended, the further
  // reports stop here without touching the worker.
  if (open == 0) return;
  log(std::string(vch::kPrefix) + " camera '" + task.get<std::string>("stream_uuid", "") +
          "' fails (" + task.get<std::string>("error_string", "") +
          "): open tracks ended: " + std::to_string(open),
      severity::info);
  // No frame is fed meanwhile; the worker forgets the tracks before they are
  // reported, so that none is reported twice.
  std::unique_lock<std::shared_mutex> feeding(feedingMutex);
  videoWorker->resetStream(0);
  videoWorker->resetTrackerOnStream(0);
  endOpenTracks();
}

void VideoworkerCallbacksHandlerImpl::onCameraFrameUpdateEvent(const Queue::Task& task) {
  // Held to the end of the call. Feeds may overlap each other, but holdFrames() waits until all of
  // them are done, so the worker stays valid throughout.
  std::shared_lock<std::shared_mutex> feeding(feedingMutex);
  if (setupInProgress.load() || !videoWorker) return;
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  // The name falls back to the uuid and the title to the name: a task with only the uuid "cam1"
  // gets "cam1" for all three.
  const std::string taskName = task.get<std::string>("stream_name", uuid);
  const std::string title = task.get<std::string>("stream_title", taskName);

  int stream = -1;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (streamId == -1) {
      streamId = 0;
      streamUuid = uuid;
      // The first frame after a build starts with empty data. Frame and track numbers of the
      // former worker would otherwise mix with those of the new one.
      auto fresh = std::make_shared<SingleStreamData>();
      // streamMutex first, then framesMutex. Code that needs both has to keep this order, or two
      // threads could block each other.
      std::lock_guard<std::mutex> frames(framesMutex);
      streamData = std::move(fresh);
    }
    // Taken from every frame, so a renamed camera shows its new name without a new worker.
    streamName = taskName;
    stream = streamId;
    std::lock_guard<std::mutex> frames(framesMutex);
    streamData->streamTitle = title;
  }

  const Context& frameData = task.at("camera_frame_data");
  const auto& camera = frameData.at("camera_data").as<ColorProvider::CameraData>();
  if (camera.image.format() == -1) return;
  SingleStreamData::FrameData entry;
  entry.timestampMillisec = frameData.at("timestamp_millisec").get_as<uint64_t>();
  entry.cropRect = frameData.at("crop_rect").as<cv::Rect_<int>>();
  entry.frameIndex = static_cast<uint64_t>(camera.frame_index);
  // A frame cut out by a module has to bring the full picture along as well; without a cut both
  // members keep their defaults.
  if (const Context* cut = task.findMember("module_cropped_rect")) {
    entry.moduleCroppedRect = cut->as<cv::Rect_<int>>();
    entry.fullFrameMat = task.at("full_frame_mat").as<cv::Mat>();
  }

  // The camera's format number is cast straight to the engine's enumeration, so both sides have to
  // number the formats alike.
  const deze::RawImage image(camera.image.width(), camera.image.height(),
                             static_cast<deze::IRawImage::Format>(camera.image.format()),
                             camera.image.data());
  // The camera's time of the frame: a worker that cannot follow every frame
  // keeps those spread evenly over the time they were shot.
  const int frameId =
      videoWorker->addVideoFrame(image, stream, entry.timestampMillisec * kMicrosecondsPerMs);
  {
    std::lock_guard<std::mutex> lock(framesMutex);
    // Stored under the number the worker gave the frame, the same number its reports carry.
    streamData->frames[frameId] = std::move(entry);
  }
  // After the frame is stored: a report on it may come while this runs.
  collectWorkerErrors();
}

// After found or frameMissing, out.buffer is set; with frameMissing the newest buffered frame
// stands in, if there is one. After otherStream, out must not be used.
VideoworkerCallbacksHandlerImpl::Lookup VideoworkerCallbacksHandlerImpl::callbacksGetEssentialData(
    int64_t streamIdOfReport, int64_t frameId, EssentialData& out) {
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    // Also catches reports that come after a take-down, when streamId is back at -1.
    if (streamIdOfReport != streamId) {
      log(std::string(vch::kPrefix) +
              "::callbacksGetEssentialData - Mismatched stream ID. Expected: '" +
              std::to_string(streamId) + "', Received: '" + std::to_string(streamIdOfReport) +
              "'.",
          severity::trace);
      return Lookup::otherStream;
    }
    out.streamUuid = streamUuid;
    out.streamName = streamName;
  }
  std::lock_guard<std::mutex> lock(framesMutex);
  // The shared pointer keeps the buffer alive after the lock is released, even if a new stream
  // replaces it. Its contents may still only be touched under framesMutex.
  out.buffer = streamData;
  out.localMatcher = localMatcher;
  if (!out.buffer) return Lookup::otherStream;
  SingleStreamData& buffer = *out.buffer;
  out.streamTitle = buffer.streamTitle;
  out.isBenchmark = buffer.isBenchmark;
  while (buffer.frames.size() > kBufferedFrames) buffer.frames.erase(buffer.frames.begin());
  // The oldest frames were dropped just above, so a late report may miss its frame. If three were
  // kept and 5 to 9 were stored, 5 and 6 are gone; a report on 6 gets the data of 9 and
  // frameMissing.
  const auto found = buffer.frames.find(static_cast<int>(frameId));
  if (found != buffer.frames.end()) {
    out.frame = found->second;
    return Lookup::found;
  }
  const bool empty = buffer.frames.empty();
  log(std::string(vch::kPrefix) + "::callbacksGetEssentialData no frames found with id '" +
          std::to_string(frameId) + "' within interval [" +
          std::to_string(empty ? -1 : buffer.frames.begin()->first) + ", " +
          std::to_string(empty ? -1 : buffer.frames.rbegin()->first) + "]",
      severity::trace);
  if (!empty) out.frame = buffer.frames.rbegin()->second;
  return Lookup::frameMissing;
}

// Used for tracking and lost tasks alike, so the nodes behind find the same members in both.
void VideoworkerCallbacksHandlerImpl::fillFrameMembers(Queue::Task& task,
                                                       const EssentialData& frame) const {
  task["timestamp_millisec"] = frame.frame.timestampMillisec;
  task["stream_uuid"] = frame.streamUuid;
  task["stream_name"] = frame.streamName;
  task["stream_title"] = frame.streamTitle;
  Context& frameData = task["camera_frame_data"];
  frameData["crop_rect"] = cv::Rect_<int>(frame.frame.cropRect);
  frameData["frame_index"] = frame.frame.frameIndex;
  frameData["timestamp_millisec"] = frame.frame.timestampMillisec;
  task["module_cropped_rect"] = cv::Rect_<int>(frame.frame.moduleCroppedRect);
  task["full_frame_mat"] = frame.frame.fullFrameMat;
  task["local_matcher_ptr"] = frame.localMatcher;
  task["is_benchmark_frame"] = frame.isBenchmark;
}

void VideoworkerCallbacksHandlerImpl::send(const char* gate, Queue::Task&& task) {
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) return;
  // Keeps the links unchanged while the gate is called. The callers let go of framesMutex before
  // they come here, so the nodes behind never run under it.
  std::shared_lock<std::shared_mutex> sending(linkageMutex);
  StaticGateMetaRegistry<VideoworkerCallbacksHandler>::get().callGate(&linkage, gate, "output",
                                                                     std::move(task), locked);
}

void VideoworkerCallbacksHandlerImpl::trackingCallback(
    const deze::VideoWorker::TrackingCallbackData& data, void* user) {
  // The pointer is the object given at registration; the callback itself is static.
  if (user == nullptr) return;
  auto& self = *static_cast<vch::Impl*>(user);
  if (!self.queue.lock()) return;
  EssentialData frame;
  const auto skip = [&] {
    self.log(std::string(vch::kPrefix) + "::trackingCallback skip", severity::trace);
  };
  // A tracking report without its own frame is dropped. lostCallback() is less strict, because no
  // later report would end that track.
  if (self.setupInProgress.load() ||
      self.callbacksGetEssentialData(data.stream_id, data.frame_id, frame) != Lookup::found) {
    skip();
    return;
  }
  Context additional;
  additional.reserve(data.samples.size());
  std::vector<std::pair<int, int64_t>> opened;
  {
    std::lock_guard<std::mutex> lock(self.framesMutex);
    // Asked again under the lock: a set-up that began meanwhile has ended
    // the open tracks, and a track opened now would never end.
    if (self.setupInProgress.load()) {
      skip();
      return;
    }
    SingleStreamData& buffer = *frame.buffer;
    for (std::size_t i = 0; i < data.samples.size(); ++i) {
      const int track = data.samples[i]->getID();
      buffer.activeTrackIds.insert(track);
      // A track seen for the first time gets a new entry here and then an id of its own; later
      // reports on the same track find that id and keep it.
      FaceHashID& id = buffer.faceHashIds[track];
      if (id.value == kNoFaceId) {
        id = FaceHashID::get();
        opened.emplace_back(track, id.value);
      }
      SingleStreamData::TrackState& state = buffer.trackStates[track];
      // Set only while the track has no sample yet, so it stays at the frame where the track
      // began.
      if (!state.newestSample) state.firstFrameId = data.frame_id;
      state.newestSample = data.samples[i];
      // The list of qualities may be shorter than that of the samples: with three samples and two
      // qualities, the third counts as 0.
      state.quality = i < data.samples_quality.size() ? data.samples_quality[i] : 0.f;
      state.lastFrameId = data.frame_id;
      Context face;
      face["hashed_face_id"] = id.value;
      // One entry per sample in the same order, so entry i belongs to samples[i].
      additional.push_back(std::move(face));
    }
  }
  // Collected under the lock and logged after it, so that writing the log does not hold up
  // feeding.
  for (const auto& [track, id] : opened) {
    self.log(std::string(vch::kPrefix) + " track " + std::to_string(track) + " is face " +
                 std::to_string(id),
             severity::debug);
  }
  Queue::Task task;
  task["tracking_sender_data"]["data"] = data;
  task["tracking_sender_data"]["additional"] = std::move(additional);
  self.fillFrameMembers(task, frame);
  self.send(vch::kTrackingGate, std::move(task));
}

Queue::Task VideoworkerCallbacksHandlerImpl::makeLostTask(
    const deze::VideoWorker::TrackingLostCallbackData& data, int64_t faceId,
    const EssentialData& frame) const {
  Queue::Task task;
  task["hashed_face_id"] = faceId;
  task["lost_sender_data"]["data"] = data;
  fillFrameMembers(task, frame);
  return task;
}

void VideoworkerCallbacksHandlerImpl::lostCallback(
    const deze::VideoWorker::TrackingLostCallbackData& data, void* user) {
  if (user == nullptr) return;
  auto& self = *static_cast<vch::Impl*>(user);
  if (!self.queue.lock()) return;
  EssentialData frame;
  const Lookup found = self.callbacksGetEssentialData(data.stream_id, data.last_frame_id, frame);
  if (found == Lookup::otherStream) {
    self.log(std::string(vch::kPrefix) + "::lostCallback skip", severity::trace);
    return;
  }
  const int track = static_cast<int>(data.track_id);
  int64_t faceId = kNoFaceId;
  SingleStreamData::TrackState state;
  {
    // The track's entries go with the lookup, so that the ending of the
    // open tracks and this report never both send one.
    std::lock_guard<std::mutex> lock(self.framesMutex);
    SingleStreamData& buffer = *frame.buffer;
    const auto known = buffer.faceHashIds.find(track);
    if (known != buffer.faceHashIds.end()) {
      faceId = known->second.value;
      buffer.faceHashIds.erase(known);
    }
    buffer.activeTrackIds.erase(track);
    const auto states = buffer.trackStates.find(track);
    if (states != buffer.trackStates.end()) {
      // Taken out before the erase, which ends the entry; the newest sample may be needed further
      // down.
      state = std::move(states->second);
      buffer.trackStates.erase(states);
    }
  }
  // The track was never reported with a face id, or endOpenTracks() has already closed it. Either
  // way nothing is sent, and no face ends twice.
  if (faceId == kNoFaceId) {
    self.log(std::string(vch::kPrefix) + "::lostCallback: Got unknown face trackID:" +
                 std::to_string(data.track_id),
             severity::trace);
    return;
  }
  Queue::Task task;
  if (!data.best_quality_sample && state.newestSample) {
    // A track that never passed the worker's checks (reported while weak
    // tracks are on) ends without a best sample; its newest one stands in,
    // so that the nodes after this one can still close the face.
    deze::VideoWorker::TrackingLostCallbackData completed = data;
    completed.best_quality = state.quality;
    completed.best_quality_frame_id = state.lastFrameId;
    completed.best_quality_sample = state.newestSample;
    task = self.makeLostTask(completed, faceId, frame);
  } else {
    task = self.makeLostTask(data, faceId, frame);
  }
  // Tells the nodes behind that the frame members are not those of the track's last frame, but of
  // the newest buffered one, or defaults if none was left.
  if (found == Lookup::frameMissing) task["lost_frame_missing"] = true;
  self.send(vch::kLostGate, std::move(task));
}

// Closes every open face in place of the worker: the tracks are copied and removed under the
// locks, then reported one by one without them. Run it before the stream's uuid and name are
// cleared and before the matcher is dropped.
void VideoworkerCallbacksHandlerImpl::endOpenTracks() {
  EssentialData frame;
  std::unordered_map<int, FaceHashID> ids;
  std::unordered_map<int, SingleStreamData::TrackState> states;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    frame.streamUuid = streamUuid;
    frame.streamName = streamName;
  }
  {
    std::lock_guard<std::mutex> lock(framesMutex);
    if (!streamData) return;
    SingleStreamData& buffer = *streamData;
    frame.buffer = streamData;
    frame.localMatcher = localMatcher;
    frame.streamTitle = buffer.streamTitle;
    frame.isBenchmark = buffer.isBenchmark;
    // All tracks ended here share the newest frame as their picture; with an empty buffer the
    // frame members stay at their defaults.
    if (!buffer.frames.empty()) frame.frame = buffer.frames.rbegin()->second;
    for (const int track : buffer.activeTrackIds) {
      const auto id = buffer.faceHashIds.find(track);
      if (id == buffer.faceHashIds.end()) continue;
      ids[track] = id->second;
      states[track] = buffer.trackStates[track];
    }
    // Removed under the same lock that collected them, so a loss the worker reports at this moment
    // finds no face id and sends nothing.
    for (const auto& [track, id] : ids) {
      buffer.faceHashIds.erase(track);
      buffer.trackStates.erase(track);
    }
    buffer.activeTrackIds.clear();
  }
  for (const auto& [track, id] : ids) {
    const SingleStreamData::TrackState& state = states[track];
    deze::VideoWorker::TrackingLostCallbackData data;
    data.stream_id = 0;
    data.first_frame_id = state.firstFrameId;
    data.last_frame_id = state.lastFrameId;
    data.best_quality = state.quality;
    // The newest sample serves as the best one. A track first seen in frame 10 and last in frame
    // 42 is reported with first 10, last 42 and best 42.
    data.best_quality_frame_id = state.lastFrameId;
    data.best_quality_sample = state.newestSample;
    data.track_id = track;
    data.sti_person_id = -1;
    Queue::Task task = makeLostTask(data, id.value, frame);
    // Lets the nodes behind tell this ending from a loss the worker reported itself.
    task["lost_by_reset"] = true;
    log(std::string(vch::kPrefix) + " face " + std::to_string(id.value) + " (track " +
            std::to_string(track) + ") ended by the reset",
        severity::debug);
    send(vch::kLostGate, std::move(task));
  }
}
