/*
 * Follows objects through a video with two searches: a slow one over the full frame in a worker
 * thread, and a fast one around known places in the calling thread. Each process call collects the
 * worker's finished rectangles or, failing that, predicts regions from the tracked objects; it
 * searches those regions in the current frame and matches the hits to the objects. One mutex in
 * SeparateDetectionWork guards the thread state, the waiting image, the results and the writing of
 * parameters. The worker is sleeping, busy, quitting or idle, and takes a new frame only while
 * sleeping. The tracked objects belong to the calling thread, and getObjects smooths them for
 * display.
 */
#include "detector/detection_based_tracker.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "util/config_front.h"

namespace cv2 {
namespace {

const char* const kSourceFile = "detection_based_tracker";
constexpr int kScaleImage = cv::CASCADE_SCALE_IMAGE;

// Throws cv::Exception through cv::error. Function name and line are passed in, because here they
// would describe this helper and not the place that failed.
[[noreturn]] void fail(int code, const std::string& message, const char* function, int line) {
  cv::error(code, message, function, kSourceFile, line);
}

// Shared by all trackers in the process, so two trackers do not hand out the same identifier;
// atomic because they may live in different threads.
std::atomic<int32_t> nextId{0};

// The two functions are filled in separately, so a caller may replace one and keep OpenCV's other.
DetectionBasedTracker::Clock withDefaults(DetectionBasedTracker::Clock clock) {
  if (!clock.ticks) clock.ticks = [] { return cv::getTickCount(); };
  if (!clock.frequency) clock.frequency = [] { return cv::getTickFrequency(); };
  return clock;
}

// False for a file that holds no cascade, whether OpenCV says so or throws,
// or that the screen keeps from OpenCV's reader (a file cut short can crash
// it).
bool loaded(cv::CascadeClassifier& cascade, const std::string& file) {
  try {
    // The order matters: OpenCV's reader opens the file only when the screen has returned an empty
    // answer.
    return deze::facerec::screenOpenCvFile(file).empty() && cascade.load(file);
  } catch (const cv::Exception&) {
    return false;
  }
}

// A factor of 1.0 would never move to the next scale, so it has to be greater. A maxObjectSize of
// 0 is allowed and sets no upper limit in OpenCV. The neighbours and the interval are not checked
// here.
bool validParameters(const DetectionBasedTracker::Parameters& p) {
  return p.minObjectSize > 0 && p.maxObjectSize >= 0 && p.scaleFactor > 1.0 &&
         p.maxTrackLifetime >= 0;
}

// `r` scaled by `scale` about its centre, in single precision.
cv::Rect scaleAboutCentre(const cv::Rect& r, float scale) {
  // For example, (100, 100, 60, 60) scaled by 2 has its centre at 130, 130 and becomes (70, 70,
  // 120, 120). The result may reach outside the picture, so callers have to clip it.
  const float cx = r.x + r.width * 0.5f;
  const float cy = r.y + r.height * 0.5f;
  const float w = r.width * scale;
  const float h = r.height * scale;
  return {cvRound(cx - w * 0.5f), cvRound(cy - h * 0.5f), cvRound(w), cvRound(h)};
}

// Rectangles that merely share an edge have a common part of zero width or height and do not
// count.
bool overlaps(const cv::Rect& a, const cv::Rect& b) {
  const cv::Rect common = a & b;
  return common.width > 0 && common.height > 0;
}

}  // namespace

// Starts with one position. Matching and prediction fail on an object without any, so the list
// must never be emptied.
DetectionBasedTracker::TrackedObject::TrackedObject(const cv::Rect& rect) : id(getNextId()) {
  positions.push_back(rect);
}

int32_t DetectionBasedTracker::TrackedObject::getNextId() { return nextId++; }

DetectionBasedTracker::DetectionBasedTracker(const std::string& cascadeFilename,
                                             const Parameters& params, Seams seams) {
  // Parameters are checked before the file is opened, so a call with both faults reports the
  // parameters.
  if (!validParameters(params)) {
    fail(cv::Error::StsAssert,
         "( params.minObjectSize > 0 ) && ( params.maxObjectSize >= 0 ) && ( params.scaleFactor > "
         "1.0 ) && ( params.maxTrackLifetime >= 0 )",
         "DetectionBasedTracker", __LINE__);
  }
  // This cascade serves the calling thread; the worker loads its own from the same file, so both
  // can search at the same time.
  if (!loaded(cascadeForTracking_, cascadeFilename)) {
    fail(cv::Error::StsBadArg,
         "DetectionBasedTracker::DetectionBasedTracker: Cannot load a cascade from the file '" +
             cascadeFilename + "'",
         "DetectionBasedTracker", __LINE__);
  }
  // Set before the worker object is made, which keeps a reference to this tracker. No thread runs
  // until run is called.
  parameters_ = params;
  separateDetectionWork_ =
      std::make_shared<SeparateDetectionWork>(*this, cascadeFilename, std::move(seams));
}

DetectionBasedTracker::~DetectionBasedTracker() {
  // The worker reads this tracker's parameters: it must end first.
  separateDetectionWork_->stop();
}

bool DetectionBasedTracker::run() { return separateDetectionWork_->run(); }

void DetectionBasedTracker::stop() { separateDetectionWork_->stop(); }

void DetectionBasedTracker::resetTracking() {
  // The worker's results go first, including one still being computed; otherwise the next process
  // call could bring back objects from before the reset.
  separateDetectionWork_->resetTracking();
  trackedObjects_.clear();
}

int64_t DetectionBasedTracker::handOvers() const { return separateDetectionWork_->handOvers(); }

bool DetectionBasedTracker::setParameters(const Parameters& params) {
  // A refused set changes nothing. An accepted one is written under the worker's mutex, because
  // the worker copies the parameters from its own thread.
  if (!validParameters(params)) return false;
  separateDetectionWork_->setParameters(params);
  return true;
}

void DetectionBasedTracker::process(const cv::Mat& imageGray) {
  if (imageGray.type() != CV_8UC1) {
    fail(cv::Error::StsAssert, "imageGray.type()==CV_8UC1", "process", __LINE__);
  }
  // The worker ends when its search throws; this starts a new one with the next frame.
  if (!separateDetectionWork_->isWorking()) separateDetectionWork_->run();

  std::vector<cv::Rect> regions;
  // False means that the worker had nothing to hand over. An empty result is something else: it is
  // used as it is, nothing is searched in this frame, and each tracked object counts a miss.
  if (!separateDetectionWork_->communicateWithDetectingThread(imageGray, regions)) {
    regions = predictedRegions();
  }
  std::vector<cv::Rect> found;
  // The worker's rectangles come from an earlier frame, so they too are only places to look. What
  // gets tracked is the hits found in this frame.
  for (const cv::Rect& region : regions) detectInRegion(imageGray, region, found);
  updateTrackedObjects(found);
}

std::vector<cv::Rect> DetectionBasedTracker::predictedRegions() const {
  std::vector<cv::Rect> regions;
  for (const TrackedObject& object : trackedObjects_) {
    const size_t n = object.positions.size();
    if (n == 0) fail(cv::Error::StsAssert, "n > 0", "process", __LINE__);
    cv::Rect r = object.positions[n - 1];
    // An empty rectangle gives no place to search, so the object will count a miss unless another
    // region's hit overlaps it.
    if (r.area() == 0) continue;
    if (n >= 2) {
      const cv::Rect& prev = object.positions[n - 2];
      // The motion is measured between the centres of the last two positions, so a change of size
      // alone does not count as movement. A centre that went 10 pixels to the right shifts the
      // region by cvRound(10 * speedWeight); the size stays that of the newest position.
      const float dx = (r.x + r.width * 0.5f) - (prev.x + prev.width * 0.5f);
      const float dy = (r.y + r.height * 0.5f) - (prev.y + prev.height * 0.5f);
      r.x += cvRound(dx * innerParameters_.speedWeight);
      r.y += cvRound(dy * innerParameters_.speedWeight);
    }
    regions.push_back(r);
  }
  return regions;
}

// Searches the enlarged surroundings of a region and appends the hits to found. Overlapping
// regions can report the same face twice, which updateTrackedObjects sorts out.
void DetectionBasedTracker::detectInRegion(const cv::Mat& img, const cv::Rect& region,
                                           std::vector<cv::Rect>& found) {
  const cv::Rect window = scaleAboutCentre(region, innerParameters_.trackingWindowScale) &
                          cv::Rect(cv::Point(), img.size());
  // A region predicted outside the picture leaves no window and adds no hit.
  if (window.width <= 0 || window.height <= 0) return;
  // The lower limit follows from the object's present size, before the enlargement, and not from
  // minObjectSize.
  const int d =
      cvRound(std::min(region.width, region.height) * innerParameters_.minSizeToTrackScale);
  std::vector<cv::Rect> inWindow;
  cascadeForTracking_.detectMultiScale(
      img(window), inWindow, parameters_.scaleFactor, parameters_.minNeighbors, kScaleImage,
      cv::Size(d, d), cv::Size(parameters_.maxObjectSize, parameters_.maxObjectSize));
  // Hits are relative to the window: with its corner at (70, 70), a hit at (5, 8) lies at (75, 78)
  // in the frame.
  for (const cv::Rect& r : inWindow) found.push_back(r + window.tl());
}

void DetectionBasedTracker::updateTrackedObjects(const std::vector<cv::Rect>& detectedObjects) {
  // Each detection's fate: a new object, discarded, or an object's index.
  constexpr int kNew = -1;
  // Both marks are negative, so that a value of 0 or more is an index into the tracked objects.
  constexpr int kIntersected = -2;

  // Done before new objects are added, so an object is not aged in the call that creates it.
  for (TrackedObject& object : trackedObjects_) ++object.age;
  std::vector<int> owner(detectedObjects.size(), kNew);

  // Match: every object claims the new detection it overlaps most; the
  // others overlapping it or the claimed one are spent.
  for (size_t i = 0; i < trackedObjects_.size(); ++i) {
    TrackedObject& object = trackedObjects_[i];
    if (object.positions.empty()) {
      fail(cv::Error::StsAssert, "numpositions > 0", "updateTrackedObjects", __LINE__);
    }
    // The reference stays valid, since nothing is added to the object or to the list during
    // matching.
    const cv::Rect& last = object.positions.back();
    int best = -1;
    int bestArea = -1;
    for (size_t j = 0; j < detectedObjects.size(); ++j) {
      // Detections already claimed or spent are passed over, so objects earlier in the list choose
      // first.
      if (owner[j] != kNew) continue;
      const cv::Rect common = last & detectedObjects[j];
      if (common.width <= 0 || common.height <= 0) continue;
      // Each overlapping detection is marked as spent at once, even if a better one follows; the
      // winner gets its owner after the loop. With common areas of 900 and 400, the first is
      // claimed and the second discarded, so one face seen twice does not become two objects.
      owner[j] = kIntersected;
      if (common.area() > bestArea) {
        best = static_cast<int>(j);
        bestArea = common.area();
      }
    }
    // Nothing overlaps the last position. The position stays as it is and the miss is counted.
    if (best < 0) {
      ++object.missedFrames;
      continue;
    }
    owner[best] = static_cast<int>(i);
    for (size_t j = 0; j < detectedObjects.size(); ++j) {
      // The test for a negative owner leaves the claims of other objects untouched.
      if (owner[j] < 0 && overlaps(detectedObjects[j], detectedObjects[best])) {
        owner[j] = kIntersected;
      }
    }
  }

  // Apply: claimed detections extend their objects, new ones start objects.
  for (size_t j = 0; j < detectedObjects.size(); ++j) {
    // Appending new objects does not move the existing ones to other indices, and removal waits
    // until after this loop, so the stored indices stay right.
    if (owner[j] >= 0) {
      TrackedObject& object = trackedObjects_[owner[j]];
      object.positions.push_back(detectedObjects[j]);
      const auto keep = static_cast<size_t>(innerParameters_.positionsToKeep);
      // Keeps the newest positionsToKeep entries and erases the older ones from the front.
      if (object.positions.size() > keep) {
        object.positions.erase(object.positions.begin(),
                               object.positions.end() - static_cast<std::ptrdiff_t>(keep));
      }
      // Misses count only in a row: one match sets the count back to zero.
      object.missedFrames = 0;
    } else if (owner[j] == kNew) {
      trackedObjects_.emplace_back(detectedObjects[j]);
    }
  }

  // Drop the lost.
  const auto lost = [this](const TrackedObject& object) {
    if (object.positions.empty()) {
      fail(cv::Error::StsAssert, "numpos > 0", "updateTrackedObjects", __LINE__);
    }
    // An object is given up after more than maxTrackLifetime misses in a row; with 5, that is the
    // sixth. One too young to be shown has a limit of its own, framesToTrackUnshown, so a chance
    // hit can be dropped by that rule too.
    return object.missedFrames > parameters_.maxTrackLifetime ||
           (object.age <= innerParameters_.framesBeforeShow &&
            object.missedFrames > innerParameters_.framesToTrackUnshown);
  };
  trackedObjects_.erase(std::remove_if(trackedObjects_.begin(), trackedObjects_.end(), lost),
                        trackedObjects_.end());
}

// An empty rectangle means "do not show": a bad index, an object that is still too young, or one
// missed for too long. Such an object may still be tracked and can appear later.
cv::Rect DetectionBasedTracker::calcTrackedObjectPositionToShow(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= trackedObjects_.size()) return {};
  const TrackedObject& object = trackedObjects_[i];
  if (object.age <= innerParameters_.framesBeforeShow) return {};
  if (object.missedFrames > innerParameters_.framesToShowUndetected) return {};
  const size_t n = object.positions.size();
  if (n == 0) return {};

  // Size: the newest positions weighted, newest first.
  const size_t sizeCount = std::min(n, sizeWeights_.size());
  // Dividing by the sum of the weights actually used keeps a short history right: a single
  // position gives exactly its own size. With example weights 2 and 1, a newest width of 66 and an
  // older one of 60 give (132 + 60) / 3 = 64.
  double w = 0;
  double h = 0;
  double weightSum = 0;
  for (size_t j = 0; j < sizeCount; ++j) {
    const cv::Rect& r = object.positions[n - 1 - j];
    w += r.width * sizeWeights_[j];
    h += r.height * sizeWeights_[j];
    weightSum += sizeWeights_[j];
  }
  w /= weightSum;
  h /= weightSum;

  // Centre: likewise with the position weights.
  const size_t centreCount = std::min(n, positionWeights_.size());
  // Centres are averaged apart from the sizes, with weights of their own, so position and size can
  // be smoothed to different degrees.
  cv::Point2f centre(0, 0);
  double centreWeightSum = 0;
  for (size_t j = 0; j < centreCount; ++j) {
    const cv::Rect& r = object.positions[n - 1 - j];
    const cv::Point2f middle = cv::Point2f(r.tl()) * 0.5f + cv::Point2f(r.br()) * 0.5f;
    centre += middle * positionWeights_[j];
    centreWeightSum += positionWeights_[j];
  }
  centre *= static_cast<float>(1.0 / centreWeightSum);

  // Built around the averaged centre, so the result may match no detection exactly and may reach
  // past the picture's border.
  return {cvRound(centre.x - w * 0.5), cvRound(centre.y - h * 0.5), cvRound(w), cvRound(h)};
}

void DetectionBasedTracker::getObjects(std::vector<cv::Rect>& result) const {
  result.clear();
  for (size_t i = 0; i < trackedObjects_.size(); ++i) {
    const cv::Rect r = calcTrackedObjectPositionToShow(static_cast<int>(i));
    // Hidden objects come back with zero area and are skipped, so indices in the result need not
    // match those of trackedObjects_.
    if (r.area() != 0) result.push_back(r);
  }
}

void DetectionBasedTracker::getObjects(std::vector<std::pair<cv::Rect, int>>& result) const {
  result.clear();
  for (size_t i = 0; i < trackedObjects_.size(); ++i) {
    const cv::Rect r = calcTrackedObjectPositionToShow(static_cast<int>(i));
    if (r.area() != 0) result.emplace_back(r, trackedObjects_[i].id);
  }
}

SeparateDetectionWork::SeparateDetectionWork(DetectionBasedTracker& tracker,
                                             const std::string& cascadeFilename,
                                             DetectionBasedTracker::Seams seams)
    : detectionBasedTracker_(tracker), seams_(std::move(seams)) {
  if (!loaded(cascadeInThread_, cascadeFilename)) {
    fail(cv::Error::StsBadArg,
         "SeparateDetectionWork::SeparateDetectionWork: Cannot load a cascade from the file '" +
             cascadeFilename + "'",
         "SeparateDetectionWork", __LINE__);
  }
  // Done before any thread exists, so communicateWithDetectingThread can call both clock functions
  // without checking them.
  seams_.clock = withDefaults(std::move(seams_.clock));
}

SeparateDetectionWork::~SeparateDetectionWork() { stop(); }

bool SeparateDetectionWork::isWorking() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isWorkingLocked();
}

int64_t SeparateDetectionWork::handOvers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handOvers_;
}

void SeparateDetectionWork::setParameters(const DetectionBasedTracker::Parameters& params) {
  // The parameters belong to the tracker but are written under this mutex, the one under which the
  // worker copies them.
  std::lock_guard<std::mutex> lock(mutex_);
  detectionBasedTracker_.parameters_ = params;
}

bool SeparateDetectionWork::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A second run while a worker exists starts nothing and returns false.
  if (stateThread_ != STATE_THREAD_IDLE) return false;
  if (thread_.joinable()) {
    // The previous worker has ended; its thread only has to be reaped.
    lock.unlock();
    // A std::thread that is still joinable must not be assigned to, as that would end the program;
    // hence the join before the new thread is stored.
    thread_.join();
    lock.lock();
  }
  // Set before the thread is created, because the worker checks for this state as its first act.
  stateThread_ = STATE_THREAD_WORKING_SLEEPING;
  started_ = false;
  try {
    thread_ = std::thread(workcycleObjectDetectorFunction, this);
  } catch (const std::system_error&) {
    // Without this the state would claim a worker that does not exist, and later calls of run
    // would return false.
    stateThread_ = STATE_THREAD_IDLE;
    throw;
  }
  // Waits for the worker's sign of life and frees the mutex meanwhile, which the worker needs to
  // give it. The idle state is accepted too, or a worker that failed at once would leave the
  // caller waiting.
  startStopCondition_.wait(lock, [this] { return started_ || stateThread_ == STATE_THREAD_IDLE; });
  return true;
}

// May be called repeatedly. A search in progress is not interrupted: the call waits until the
// worker has finished it, seen the quitting state and reported its end.
void SeparateDetectionWork::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (isWorkingLocked()) {
    stateThread_ = STATE_THREAD_QUITTING;
    runCondition_.notify_one();
    startStopCondition_.wait(lock, [this] { return stateThread_ == STATE_THREAD_IDLE; });
  }
  lock.unlock();
  // Also reaps a worker that ended by itself after an error, for which the block above is skipped.
  if (thread_.joinable()) thread_.join();
}

void SeparateDetectionWork::resetTracking() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A busy worker is searching a frame from before the reset, so its result has to be thrown away
  // when it arrives.
  if (stateThread_ == STATE_THREAD_WORKING_BUSY) forgetResults_ = true;
  resultDetect_.clear();
  resultsReady_ = false;
}

// Returns true just when regions was filled with a finished result. Whether the new frame is
// handed over is decided separately and not reported.
bool SeparateDetectionWork::communicateWithDetectingThread(const cv::Mat& imageGray,
                                                           std::vector<cv::Rect>& regions) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While the worker is busy it reads the image without the lock, so neither the image nor the
  // results are touched.
  if (stateThread_ != STATE_THREAD_WORKING_SLEEPING) return false;

  bool handedResults = false;
  // Collected before the interval is checked, so results do not wait for the next hand-over.
  // Clearing the flag makes sure that each result is used once.
  if (resultsReady_) {
    regions = resultDetect_;
    resultsReady_ = false;
    handedResults = true;
  }

  const int64_t now = seams_.clock.ticks();
  // Zero means that no frame was sent yet, so the first goes out at once. Afterwards, 500 million
  // ticks at a frequency of 1e9 are 500 ms, too soon for an interval of 1000.
  if (lastSendTicks_ > 0) {
    const double passedMs =
        static_cast<double>(now - lastSendTicks_) / seams_.clock.frequency() * 1000.0;
    if (passedMs < detectionBasedTracker_.parameters_.minDetectionInterval) {
      return handedResults;
    }
  }
  // Allocates only when the size changes. The pixels are copied because the worker reads them
  // after this call has returned, when the caller may have reused its frame.
  imageToDetect_.create(imageGray.size(), CV_8UC1);
  imageGray.copyTo(imageToDetect_);
  lastSendTicks_ = now;
  // The worker waits for this flag and not for the signal alone, so a signal sent before it starts
  // waiting is not lost.
  frameWaiting_ = true;
  ++handOvers_;
  runCondition_.notify_one();
  return handedResults;
}

// Holds the mutex except while it sleeps, searches or calls a seam. Each time it takes the lock
// again it has to check the state, as stop may have run in between.
void SeparateDetectionWork::workcycleObjectDetector() {
  std::vector<cv::Rect> objects;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stateThread_ != STATE_THREAD_WORKING_SLEEPING) {
    fail(cv::Error::StsAssert, "stateThread == STATE_THREAD_WORKING_SLEEPING",
         "workcycleObjectDetector", __LINE__);
  }
  // Releases run, which waits for this; run goes on once the worker gives up the lock by going to
  // sleep.
  started_ = true;
  startStopCondition_.notify_all();
  resultsReady_ = false;

  for (;;) {
    // Sleep until a frame comes or the worker is told to end.
    runCondition_.wait(lock, [this] { return frameWaiting_ || !isWorkingLocked(); });
    if (!isWorkingLocked()) break;
    frameWaiting_ = false;
    stateThread_ = STATE_THREAD_WORKING_BUSY;
    if (imageToDetect_.empty()) {
      stateThread_ = STATE_THREAD_WORKING_SLEEPING;
      continue;
    }
    // The caller leaves the image alone while the worker is busy.
    const cv::Mat image = imageToDetect_;
    // Both are taken under the lock. The image shares its pixels, but the parameters are a true
    // copy, so a setter called during the search takes effect with the next frame.
    const DetectionBasedTracker::Parameters params = detectionBasedTracker_.parameters_;
    lock.unlock();

    objects.clear();
    cascadeInThread_.detectMultiScale(image, objects, params.scaleFactor, params.minNeighbors,
                                      kScaleImage,
                                      cv::Size(params.minObjectSize, params.minObjectSize),
                                      cv::Size(params.maxObjectSize, params.maxObjectSize));
    // Called without the lock and with the state still busy, so a test can hold the worker here
    // and see how the tracker behaves meanwhile.
    if (seams_.afterDetection) seams_.afterDetection(DetectionBasedTracker::WorkerStep::Detected);

    lock.lock();
    // If stop was called during the search, the result is dropped and the state stays quitting
    // until ended sets it to idle.
    if (!isWorkingLocked()) break;
    // A reset arrived during the search. The flag is cleared as well, so that it affects this one
    // result and not the next.
    if (forgetResults_) {
      resultDetect_.clear();
      resultsReady_ = false;
      forgetResults_ = false;
    } else {
      resultDetect_ = objects;
      resultsReady_ = true;
    }
    stateThread_ = STATE_THREAD_WORKING_SLEEPING;
    if (seams_.afterDetection) {
      // The result is already visible and the worker counts as sleeping. The lock is released so
      // that the seam can block without holding up the tracker.
      lock.unlock();
      seams_.afterDetection(DetectionBasedTracker::WorkerStep::Stored);
      lock.lock();
    }
  }
}

// The single way back to idle for a running worker, whether it was stopped or failed. The flags
// are cleared so that the next worker does not start with an old frame or result, and the signal
// wakes a waiting run or stop.
void SeparateDetectionWork::ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  stateThread_ = STATE_THREAD_IDLE;
  resultsReady_ = false;
  forgetResults_ = false;
  frameWaiting_ = false;
  startStopCondition_.notify_all();
}

void* workcycleObjectDetectorFunction(void* p) {
  auto* work = static_cast<SeparateDetectionWork*>(p);
  // An exception that left the thread function would end the whole program. Unwinding has also
  // released the worker's lock by the time ended takes the same mutex, which cannot be locked
  // twice by one thread.
  try {
    work->workcycleObjectDetector();
  } catch (...) {
    // An error ends the worker; the tracker starts a new one on its next
    // frame.
  }
  work->ended();
  return nullptr;
}

}  // namespace cv2
