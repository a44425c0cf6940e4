/*
 * Turns a config file into a concrete video worker and carries that worker's results to the
 * client. API operations run inside convertErrors, while results travel as queued closures to one
 * callbacker thread, which builds records and hands them to the client's static entry functions. A
 * delivery holds its kind's subscriber mutex while the client runs, keeps the newest record for
 * polling, and puts failures in the queue that checkExceptions drains. setThisVW has to come
 * before the first delivery. Without subscribers, records are built only after poolTrackResults
 * has been called once.
 */
#include "video_worker/video_worker.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "api/convert_errors.h"
#include "api/template.h"
#include "deze/stl_wraps.h"
#include "image/image_t.h"
#include "util/config_front.h"
#include "util/overridden_config.h"
#include "util/sdk_dir.h"
#include "video_worker/vardo_video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// The registry is a local static, so it is built on first use and exists even when installKind
// runs during another file's static initialisation. The creation path and installKind share this
// one instance.
kinds::Registry<VideoWorker::Maker>& videoWorkerKinds() {
  static kinds::Registry<VideoWorker::Maker> registry(
      {"vardo_video_worker"}, {{"vardo_video_worker", &vardovideoworker::makeVardoVideoWorker}});
  return registry;
}

}  // namespace

// Checks run from cheap to costly: null paths, matching sdk roots, opening the file, the
// overrides, then the implementation name. Each failure throws with its own code, so the order
// decides which error a caller with several mistakes gets to see.
std::unique_ptr<VideoWorker> VideoWorker::createVideoWorker(const char* video_worker_ini_file,
                                                            int overrides_count,
                                                            const char* const* override_names,
                                                            const double* override_values,
                                                            const Params& params) {
  namespace ra = vud::utils::rassert;
  if (video_worker_ini_file == nullptr)
    ra::failHint("video_worker_ini_file != __null",
                 "error creating VideoWorker: got NULL instead of video_worker file path", "",
                 0x55a46f96);
  if (params.recognizer_ini_file == nullptr)
    ra::failHint("recognizer_ini_file != __null",
                 "error creating VideoWorker: got NULL instead of recognizer file path", "",
                 0x6c894785);
  // Both roots before the file is opened; compared as text.
  const std::string path = video_worker_ini_file;
  const std::string sdk_path = getSdkDir(path);
  const std::string sdk_path2 = getSdkDir(params.recognizer_ini_file);
  RASSERT_HINT(sdk_path == sdk_path2, 0x9684a171,
               "error creating VideoWorker: config files are from different sdk directories", "");
  cv::FileStorage vw_file_storage;
  // openConfigFile reports failure through its returned text, and an empty text means the file is
  // open. The text goes into the error message as the system's reason.
  const std::string failure = openConfigFile(path, vw_file_storage);
  if (!failure.empty())
    ra::failHint("vw_file_storage.isOpened()",
                 "error creating VideoWorker: ini file '" + path +
                     "' not opened. System error description: " + failure,
                 "", 0xfdce632b);
  const cv::FileNode name_node = vw_file_storage["video_worker_impl_name"];
  // A missing or non-string node becomes an empty name, so that case is left to the dispatch below
  // and its wrong-name error instead of failing on the conversion here.
  const std::string name = name_node.isString() ? name_node.string() : std::string();
  // Its own argument checks come before the name's.
  const OverriddenConfig config(vw_file_storage, overrides_count, override_names, override_values);
  const auto maker =
      kinds::dispatchNamed(videoWorkerKinds(), name, "VideoWorker", 0x628918ef,
                           "error creating VideoWorker: wrong video_worker_impl_name");
  // The maker gets the overrides twice: merged with the file in config, and as the raw arrays.
  const kinds::ConfigArgs args{path,           vw_file_storage, sdk_path, config, overrides_count,
                               override_names, override_values};
  return kinds::checked((*maker)(args, params), "VideoWorker");
}

// The registration is tied to the returned Scoped object, so the caller has to keep it for as long
// as the kind should be found by name.
kinds::Scoped VideoWorker::installKind(const std::string& name, Maker maker) {
  return videoWorkerKinds().install(name, std::move(maker));
}

// ---- the public object

namespace video_worker_detail {

// How a delivery of one kind names its failures.
struct KindCodes {
  const char* name;        // "TrackingCallback"
  // Text of the failed condition when the static entry function for this kind is null.
  const char* entry_name;  // "_trackingCallback"
  // Reported when a delivery runs before setThisVW has stored the client's handle.
  uint32_t this_vw_code;
  uint32_t entry_code;
  // Stands in for an Error whose own code is 0, which is what parseErrorSream throws; an Error
  // with a nonzero code keeps it.
  uint32_t check_code;
  // Used for a std::exception, which carries no code of its own.
  uint32_t std_code;
  // Used for anything else thrown, where no message text can be read either.
  uint32_t other_code;
};

}  // namespace video_worker_detail

namespace {

using video_worker_detail::KindCodes;
using vud::utils::rassert::Error;
using F = deze::StructStorageFields;

constexpr KindCodes kTrackingCodes{"TrackingCallback", "_trackingCallback", 0x6917f499, 0x9857a405,
                                   0xfcbd4026,         0xa2c89cf1,          0x34707b5f};
constexpr KindCodes kTemplateCreatedCodes{"TemplateCreatedCallback",
                                          "_templateCreatedCallback",
                                          0x0e879442,
                                          0x928f3afb,
                                          0x1e7044f5,
                                          0x813b95ac,
                                          0x1a4b5254};
constexpr KindCodes kMatchFoundCodes{"MatchFoundCallback",
                                     "_matchFoundCallback",
                                     0x36b63f5e,
                                     0x1f0b8e63,
                                     0x7d5242c8,
                                     0x842b1c46,
                                     0xd5e8f9d0};
constexpr KindCodes kStiPersonOutdatedCodes{"StiPersonOutdatedCallback",
                                            "_stiPersonOutdatedCallback",
                                            0x5bb53221,
                                            0x8c2945ec,
                                            0x8f9e326e,
                                            0xc99cc31d,
                                            0x601b331f};
constexpr KindCodes kTrackingLostCodes{"TrackingLostCallback",
                                       "_trackingLostCallback",
                                       0x800ebc5d,
                                       0x08ed302d,
                                       0x7a8f44a7,
                                       0xbd54f1a6,
                                       0x536bff31};

// Polling's wait for a first tracking result, in pauses of 50 ms that each
// count 500 against timeout × 1000.
constexpr auto kPollPause = std::chrono::milliseconds(50);
constexpr int64_t kPollPauseCount = 500;

// The step through apiObject matters: a void pointer loses its type, so the receiver must cast
// back to exactly the type it was made from. setDatabase relies on the same convention in the
// other direction.
const void* payloadOf(const StructStorage& storage) {
  return static_cast<const apiObject*>(&storage);
}

}  // namespace

// Four of the entry functions are required. The one for outdated persons may be null; subscribing
// to that kind then fails, and so does a delivery of it once polling is in use.
VideoWorker::VideoWorker(TrackingCallback tracking_callback,
                         TemplateCreatedCallback template_created_callback,
                         MatchFoundCallback match_found_callback,
                         TrackingLostCallback tracking_lost_callback,
                         StiPersonOutdatedCallback sti_person_outdated_callback)
    : _trackingCallback(tracking_callback),
      _templateCreatedCallback(template_created_callback),
      _matchFoundCallback(match_found_callback),
      _trackingLostCallback(tracking_lost_callback),
      _stiPersonOutdatedCallback(sti_person_outdated_callback) {
  RASSERT(_trackingCallback, 0x9a50692a);
  RASSERT(_templateCreatedCallback, 0xa32b4bef);
  RASSERT(_matchFoundCallback, 0x2a314fd1);
  RASSERT(_trackingLostCallback, 0xa54cb09f);
  // Match results have three subscriber lists and outdated persons one. Both counts are set before
  // the thread starts, because deliveries loop over lists_count.
  _matchFound.lists_count = 3;
  _stiPersonOutdated.lists_count = 1;
  // Started last, when the entry functions and list counts are in place. With an empty queue the
  // thread goes straight to sleep.
  _callbackerThread = std::thread([this] { callbackerThreadFunc(); });
  _callbackerId = _callbackerThread.get_id();
}

VideoWorker::~VideoWorker() { stopCallbacker(); }

// Stops deliveries for good and can be called more than once: a later call finds the thread no
// longer joinable and an empty queue. A batch that is already running is finished first, because
// the callbacker looks at the stop flag only between batches.
void VideoWorker::stopCallbacker() {
  // Joining here would make the thread wait for itself, so a worker destroyed from inside one of
  // its own subscribers ends the process with a message instead of hanging.
  if (std::this_thread::get_id() == _callbackerId.load()) {
    std::fputs("VideoWorker destroyed on its own callbacker thread\n", stderr);
    std::abort();
  }
  // Serialises concurrent stops, so that only one of them joins the thread and the other returns
  // after the join is done.
  const std::lock_guard<std::mutex> stopping(_callbackerStopMutex);
  {
    const std::lock_guard<std::mutex> queue(_callbacksQueueMutex);
    // Set under the queue mutex, so the callbacker cannot check its wait condition, miss the
    // change and then sleep through the notification. It also means that enqueue adds nothing
    // after this point.
    _callbackerStop = true;
  }
  _callbacksQueued.notify_all();
  if (_callbackerThread.joinable()) _callbackerThread.join();
  // The system may give a finished thread's id to a new thread. The default id matches no running
  // thread, so nobody is later mistaken for the callbacker.
  _callbackerId = std::thread::id();
  // Declared outside the locked block, so the queued closures, with the samples and templates they
  // captured, are destroyed after the queue mutex is released.
  std::vector<CallbackExecuteData> dropped;
  {
    const std::lock_guard<std::mutex> queue(_callbacksQueueMutex);
    dropped.swap(_callbacksQueue);
  }
}

// ---- API operations

void VideoWorker::setThisVW(void* this_vw, apiException** out_exception) {
  convertErrors(out_exception, 0xbacc7d2b, [&] {
    RASSERT(!_this_vw, 0x1a6c4fb1);
    RASSERT(this_vw, 0x6a3d4b59);
    // Two first calls at once: one handle wins, the other call fails.
    void* unset = nullptr;
    if (!_this_vw.compare_exchange_strong(unset, this_vw))
      vud::utils::rassert::failPlain("!_this_vw", 0x1a6c4fb1);
  });
}

void VideoWorker::getMethodName(deze::stl_wraps::WrapOStream& binary_stream,
                                apiException** out_exception) {
  convertErrors(out_exception, 0x0b4bd807, [&] {
    const std::string name = getMethodName();
    binary_stream.write(name.data(), name.size());
  });
}

int VideoWorker::getStreamsCount(apiException** out_exception) {
  // The result stays -1 when the call fails, so the caller can tell a failure from a real count
  // even before looking at out_exception. The size and frame id operations do the same.
  int count = -1;
  convertErrors(out_exception, 0x523c49dc, [&] { count = getStreamsCount(); });
  return count;
}

int VideoWorker::getTrackingConveyorSize(int stream_id, apiException** out_exception) {
  int size = -1;
  convertErrors(out_exception, 0x8ccfe2b5, [&] { size = getTrackingConveyorSize(stream_id); });
  return size;
}

int VideoWorker::addVideoFrame(const void* data, int width, int height, int format, bool with_crop,
                               int crop_x, int crop_y, int crop_w, int crop_h, int stream_id,
                               uint64_t timestamp, apiException** out_exception) {
  int frame_id = -1;
  convertErrors(out_exception, 0x576b4a64, [&] {
    // First a view of the caller's pixels with the crop applied to it, then a clone, since the
    // worker goes on using the frame after this call has returned.
    const auto image = imaget::ImageT::makeFromIRawImage(
        data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h, need_stable_results,
        "VideoWorker::addVideoFrame");
    // The caller may reuse its buffer as soon as we return.
    const auto copy = imaget::ImageT::clone(image);
    // The check reads the clone's original_format, so what is judged is the format recorded by the
    // image code, not the raw format argument.
    const int cloned = copy->original_format;
    if (cloned != irawimage::FORMAT_RGB && cloned != irawimage::FORMAT_BGR &&
        cloned != irawimage::FORMAT_YUV_NV21 && cloned != irawimage::FORMAT_YUV_NV12) {
      vud::utils::rassert::failHint(
          "format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR || format == "
          "irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12",
          "VideoWorker::addVideoFrame: got wrong format from given IRawImage (only RGB, BGR, YUV "
          "nv21 and YUV nv12 supported)",
          "", 0xa0556b37);
    }
    frame_id = addVideoFrame(copy, stream_id, timestamp);
  });
  return frame_id;
}

void VideoWorker::addDepthFrame(int depth_rows, int depth_cols, float offset_x, float offset_y,
                                float scale_x, float scale_y, float horizontal_fov,
                                float vertical_fov, float depth_unit_in_mm,
                                const uint16_t* depth_data, int depth_row_stride_in_bytes,
                                int stream_id, uint64_t timestamp, apiException** out_exception) {
  convertErrors(out_exception, 0xba8dee39, [&] {
    // Only the pointer goes into the struct; the depth values are not copied here. The IR variant
    // below works the same way.
    const deze::DepthMapRaw depth{depth_rows,
                                  depth_cols,
                                  offset_x,
                                  offset_y,
                                  scale_x,
                                  scale_y,
                                  horizontal_fov,
                                  vertical_fov,
                                  depth_unit_in_mm,
                                  depth_data,
                                  depth_row_stride_in_bytes};
    addDepthFrame(depth, stream_id, timestamp);
  });
}

void VideoWorker::addIRFrame(int ir_rows, int ir_cols, float value1, float value2, float value3,
                             float value4, float value5, float value6, const uint16_t* ir_data,
                             int ir_row_stride_in_bytes, int stream_id, uint64_t timestamp,
                             apiException** out_exception) {
  convertErrors(out_exception, 0xf6f1a6d0, [&] {
    const deze::IRFrameRaw ir{ir_rows, ir_cols, value1, value2,  value3,
                              value4,  value5,  value6, ir_data, ir_row_stride_in_bytes};
    addIRFrame(ir, stream_id, timestamp);
  });
}

void VideoWorker::resetTrackerOnStream(int stream_id, apiException** out_exception) {
  convertErrors(out_exception, 0xabdd1d27, [&] { resetTrackerOnStream(stream_id); });
}

void VideoWorker::checkExceptions(apiException** out_exception) {
  convertErrors(out_exception, 0x2433fe99, [&] {
    // Hands out one stored failure per call, oldest first, and does nothing when there is none. A
    // client that wants all of them repeats the call until no exception comes back.
    std::unique_lock<std::mutex> lock(_errorsMutex);
    if (_errors.empty()) return;
    const Error oldest = std::move(_errors.front());
    _errors.pop_front();
    // Unlocked before the throw, so a delivery on the callbacker thread can report its own error
    // while this one is being converted.
    lock.unlock();
    throw oldest;
  });
}

int VideoWorker::addTrackingCallback(void* callback, void* user_data,
                                     apiException** out_exception) {
  // The last argument picks the list within the kind: 0 for the plain form, 1 for the U form. The
  // entry function receives the lists separately, so a callback put in the wrong list would be
  // called through the wrong path.
  return subscribe(out_exception, 0x9817fc90, _trackingCallback != nullptr, "_trackingCallback",
                   0x86de2b94, callback, user_data, _tracking, 0);
}

int VideoWorker::addTrackingCallbackU(void* callback, void* user_data,
                                      apiException** out_exception) {
  return subscribe(out_exception, 0x606c6ea2, _trackingCallback != nullptr, "_trackingCallback",
                   0xfcbd876e, callback, user_data, _tracking, 1);
}

void VideoWorker::removeTrackingCallback(int callback_id, apiException** out_exception) {
  convertErrors(out_exception, 0xdb0807db, [&] { removeCallback(callback_id, _tracking); });
}

int VideoWorker::addMatchFoundCallback(void* callback, void* user_data,
                                       apiException** out_exception) {
  return subscribe(out_exception, 0x397b11cb, _matchFoundCallback != nullptr, "_matchFoundCallback",
                   0x92be779b, callback, user_data, _matchFound, 0);
}

void VideoWorker::removeMatchFoundCallback(int callback_id, apiException** out_exception) {
  convertErrors(out_exception, 0x5d834b48, [&] { removeCallback(callback_id, _matchFound); });
}

int VideoWorker::addStiPersonOutdatedCallback(void* callback, void* user_data,
                                              apiException** out_exception) {
  return subscribe(out_exception, 0x473d4766, _stiPersonOutdatedCallback != nullptr,
                   "_stiPersonOutdatedCallback", 0x3118a89a, callback, user_data,
                   _stiPersonOutdated, 0);
}

void VideoWorker::removeStiPersonOutdatedCallback(int callback_id, apiException** out_exception) {
  convertErrors(out_exception, 0xb12186a9,
                [&] { removeCallback(callback_id, _stiPersonOutdated); });
}

int VideoWorker::addTrackingLostCallback(void* callback, void* user_data,
                                         apiException** out_exception) {
  return subscribe(out_exception, 0xbd144f1e, _trackingLostCallback != nullptr,
                   "_trackingLostCallback", 0x9fa084a9, callback, user_data, _trackingLost, 0);
}

int VideoWorker::addTrackingLostCallbackU(void* callback, void* user_data,
                                          apiException** out_exception) {
  return subscribe(out_exception, 0x1485a005, _trackingLostCallback != nullptr,
                   "_trackingLostCallback", 0x8e37551c, callback, user_data, _trackingLost, 1);
}

void VideoWorker::removeTrackingLostCallback(int callback_id, apiException** out_exception) {
  convertErrors(out_exception, 0xaffcadc1, [&] { removeCallback(callback_id, _trackingLost); });
}

void VideoWorker::toggleSomething(int stream_id, int mode, apiException** out_exception) {
  convertErrors(out_exception, 0x1fb1bc9e, [&] { toggleSomething(stream_id, mode); });
}

void VideoWorker::setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                              const uint64_t* person_ids, const void* const* templates,
                              const float* distance_thresholds, apiException** out_exception) {
  convertErrors(out_exception, 0xbf634cad, [&] {
    // Refused before any kind sees the arrays, as the worker itself does.
    if (elements_count > 0 && !(element_ids && person_ids && templates && distance_thresholds)) {
      // With elements_count of 0 or less this check is skipped and null arrays are accepted.
      vud::utils::rassert::failHint("element_ids && person_ids && templates && distance_thresholds",
                                    "VideoWorker::setDatabase got a null array", "", 0x6b2d9e42);
    }
    std::vector<const TemplateImpl*> objects;
    for (int i = 0; templates && i < elements_count; ++i) {
      // A null template keeps its place as a null entry, so index i still refers to the same
      // element in all four arrays. The pointer is cast back to apiObject first and only then down
      // to TemplateImpl, mirroring payloadOf.
      objects.push_back(templates[i] ? static_cast<const TemplateImpl*>(
                                           static_cast<const apiObject*>(templates[i]))
                                     : nullptr);
    }
    // The pointer array lives only until this call returns, so an implementation must not keep it.
    setDatabase(acceleration, elements_count, element_ids, person_ids,
                templates ? objects.data() : nullptr, distance_thresholds);
  });
}

void VideoWorker::setParameter(const char* name, double value, apiException** out_exception) {
  convertErrors(out_exception, 0xb7f41ac2, [&] {
    const char* param_name = name;
    RASSERT_HINT(param_name, 0x812e44db, "parameter name cannot be empty", "");
    setParameter(std::string(param_name), value);
  });
}

int VideoWorker::addMatchFoundCallbackExt(void* callback, void* user_data,
                                          apiException** out_exception) {
  // Match results use list 0 for the plain form, 1 for this one and 2 for the U form, which is why
  // the constructor sets their count to 3.
  return subscribe(out_exception, 0x015a5cf2, _matchFoundCallback != nullptr, "_matchFoundCallback",
                   0xb1d74537, callback, user_data, _matchFound, 1);
}

int VideoWorker::addMatchFoundCallbackU(void* callback, void* user_data,
                                        apiException** out_exception) {
  return subscribe(out_exception, 0x739e1959, _matchFoundCallback != nullptr, "_matchFoundCallback",
                   0xb1d74537, callback, user_data, _matchFound, 2);
}

int VideoWorker::addTemplateCreatedCallback(void* callback, void* user_data,
                                            apiException** out_exception) {
  return subscribe(out_exception, 0x0947c93b, _templateCreatedCallback != nullptr,
                   "_templateCreatedCallback", 0x24c4d1b5, callback, user_data, _templateCreated,
                   0);
}

int VideoWorker::addTemplateCreatedCallbackU(void* callback, void* user_data,
                                             apiException** out_exception) {
  return subscribe(out_exception, 0x71724ea6, _templateCreatedCallback != nullptr,
                   "_templateCreatedCallback", 0x648ea2be, callback, user_data, _templateCreated,
                   1);
}

void VideoWorker::removeTemplateCreatedCallback(int callback_id, apiException** out_exception) {
  convertErrors(out_exception, 0xa4c5153e, [&] {
    if (!_templateCreatedCallback)
      vud::utils::rassert::failPlain("_templateCreatedCallback", 0x4e4b4692);
    removeCallback(callback_id, _templateCreated);
  });
}

int VideoWorker::resetStream(int stream_id, apiException** out_exception) {
  // Unlike the other integer operations, a failure here leaves 0 rather than -1.
  int result = 0;
  convertErrors(out_exception, 0xadf363f9, [&] { result = resetStream(stream_id); });
  return result;
}

// Waits for the first tracking result if there is none yet, then gathers the newest record of each
// kind into one storage. Only tracking is waited for; the other kinds contribute whatever has been
// stored by then. The flag is not cleared again, so once a first result exists later polls return
// without waiting.
void* VideoWorker::poolTrackResults(int timeout, apiException** out_exception) {
  // Set before the wait begins, because deliveries without subscribers build no record until they
  // see this flag. Set later, the wait could run out with nothing stored.
  _pollingUsed = true;
  void* result = nullptr;
  convertErrors(out_exception, 0xd44c51d2, [&] {
    // timeout × 1000 in 64 bits: a product that leaves the 32-bit range is
    // no wait at all, as a negative one is.
    const bool forever = timeout == -1;
    const int64_t limit = int64_t{timeout} * 1000;
    // The largest timeout that still waits is 2147483, which gives 2147483000; 2147484 exceeds the
    // 32-bit limit and returns at once. A timeout of -1 is tested separately, since its product is
    // negative.
    const bool waits = forever || (limit >= 0 && limit <= INT32_MAX);
    for (int64_t counted = 0; waits && !_lastTracking.converted;) {
      std::this_thread::sleep_for(kPollPause);
      counted += kPollPauseCount;
      if (_lastTracking.converted) break;
      // The limit has to be passed, not just reached. A timeout of 1 gives limit 1000, so the loop
      // ends when counted is 1500, after three pauses or about 150 ms. A timeout of 0 still sleeps
      // once.
      if (!forever && limit < counted) break;
    }
    // Polls share _pollSlots and _pollResult, so they take turns from here on. The wait above
    // stays outside the lock and does not hold up another poller.
    const std::lock_guard<std::mutex> polling(_pollMutex);
    poll(_lastTracking, F::poll_tracking,
         [](TrackingCallbackDataNative& r) { r.convert2StructStorage(r.stream_id, r.frame_id); });
    poll(_lastMatchFound, F::poll_match_found,
         [](TrackingMatchFoundCallbackDataNative& r) { r.convert2StructStorage(); });
    poll(_lastStiPersonOutdated, F::poll_sti_person_outdated,
         [](TrackingStiPersonOutdateCallbackDataNative& r) { r.convert2StructStorage(); });
    poll(_lastTemplateCreated, F::poll_template_created,
         [](TemplateCreatedCallbackDataNative& r) { r.convert2StructStorage(); });
    poll(_lastTrackingLost, F::poll_tracking_lost,
         [](TrackingLostCallbackDataNative& r) { r.convert2StructStorage(); });
    // Built from the slots and kept in a member so that the returned pointer outlives this call.
    // The next poll overwrites it, which ends the use of the earlier pointer.
    _pollResult = StructStorage(_pollSlots);
    result = const_cast<void*>(payloadOf(_pollResult));
  });
  return result;
}

// Copies the stored record and converts the copy, so the next delivery can replace the original
// without touching what the poller holds. A kind with no result yet leaves its slot as it was.
template <typename Record, typename Convert>
void VideoWorker::poll(Stored<Record>& stored, int slot, Convert&& convert) {
  if (!stored.converted) return;
  const std::lock_guard<std::mutex> lock(stored.mutex);
  // Held as Owned until the conversion is done, so an exception on the way releases the record
  // together with its objects.
  Owned<Record> copy(new Record(stored.last->copy()));
  // Tracking and outdated-person records are excluded at compile time because they have no
  // face_template. The other kinds get a clone of their own, so the poller's template does not
  // depend on the stored one.
  if constexpr (!std::is_same_v<Record, TrackingCallbackDataNative> &&
                !std::is_same_v<Record, TrackingStiPersonOutdateCallbackDataNative>) {
    if (stored.last->face_template)
      copy->face_template = cloneTemplate(*stored.last->face_template);
  }
  convert(*copy);
  // The objects of the earlier poll are its poller's.
  stored.polled.reset(copy.release());
  // The slot points into stored.polled, so it stays valid until the next poll replaces that
  // record.
  _pollSlots[slot].pointer = payloadOf(stored.polled->storage);
}

// ---- errors

void VideoWorker::reportError(const Error& e) {
  const std::lock_guard<std::mutex> lock(_errorsMutex);
  // At the limit the oldest failure gives way to the newest, so a client that does not call
  // checkExceptions loses early errors instead of growing the queue without bound.
  if (_errors.size() >= kMaxQueuedErrors) _errors.pop_front();
  _errors.push_back(e);
}

void VideoWorker::reportError(const Error& e, uint32_t code, const std::string& prefix) {
  // A nonzero code names the exact check that failed and is kept. For example, subscriber text "x"
  // from a tracking delivery arrives as Error(0, "x") and is stored with code 0xfcbd4026 and the
  // message "Error in TrackingCallback: x".
  reportError(Error(e.code != 0 ? e.code : code, prefix + e.message));
}

void VideoWorker::reportError(const std::exception& e, uint32_t code, const std::string& prefix) {
  reportError(Error(code, prefix + e.what()));
}

void VideoWorker::reportError(uint32_t code, const std::string& message) {
  reportError(Error(code, message));
}

// ---- subscriptions

int VideoWorker::subscribe(apiException** out_exception, uint32_t wrap_code, bool entry_set,
                           const char* entry_name, uint32_t entry_code, void* callback,
                           void* user_data, Subscribers& kind, int list) {
  int id = -1;
  convertErrors(out_exception, wrap_code, [&] {
    // The entry function is tested first: without it a subscriber could be stored but not called.
    if (!entry_set) vud::utils::rassert::failPlain(entry_name, entry_code);
    // The client's static entry would call a null subscriber.
    RASSERT_HINT(callback, 0x3e9c5a10, "VideoWorker: subscriber callback must not be null", "");
    id = addCallback(callback, user_data, kind, list);
  });
  return id;
}

bool VideoWorker::deliveringOnThisThread(const Subscribers& kind) const {
  // The thread is compared first, so _delivering is read only on the callbacker thread, which is
  // also the one that writes it. That is why it needs no lock.
  return std::this_thread::get_id() == _callbackerId.load() && _delivering == &kind;
}

int VideoWorker::addCallback(void* callback, void* user_data, Subscribers& kind, int list) {
  // A subscriber of the kind being delivered holds its mutex already; the
  // delivery works from its own copies of the lists.
  std::unique_lock<std::mutex> lock(kind.mutex, std::defer_lock);
  // The mutex is not recursive, so a subscriber that adds another to its own kind would block on
  // itself here. Adding to a different kind still locks, since that kind's mutex is not held. The
  // newcomer is first called in the next delivery.
  if (!deliveringOnThisThread(kind)) lock.lock();
  // One counter serves all kinds, so an id taken from one kind finds nothing when removed from
  // another and ends in the wrong-id error.
  const int id = ++_callbackIdCounter;
  kind.lists[list].push_back(CallbackSubscriberData{callback, user_data, id});
  return id;
}

// From another thread this waits for a running delivery of the kind, so once it returns the
// subscriber is not called again. From within such a delivery the arrays are already copied, and
// the removed subscriber may still be called in this round.
void VideoWorker::removeCallback(int callback_id, Subscribers& kind) {
  std::unique_lock<std::mutex> lock(kind.mutex, std::defer_lock);
  if (!deliveringOnThisThread(kind)) lock.lock();
  int found_n = -1;
  int found_j = -1;
  for (int n = 0; n < kind.lists_count; ++n) {
    const auto& list = kind.lists[n];
    for (int j = 0; j < static_cast<int>(list.size()); ++j) {
      if (list[j].callback_id != callback_id) continue;
      // The scan goes on after a match to enforce that an id occurs once across the kind's lists.
      RASSERT(found_n == -1, 0x8bc193d7);
      found_n = n;
      found_j = j;
    }
  }
  RASSERT_HINT(found_n >= 0 && found_j >= 0, 0x94674f71,
               "VideoWorker::removeCallback got wrong callback_id", "");
  kind.lists[found_n].erase(kind.lists[found_n].begin() + found_j);
}

// The caller must hold kind.mutex. Each list becomes two parallel arrays, callbacks[n][i]
// belonging with users[n][i], which is the flat form the entry functions take.
void VideoWorker::getCallbacksAndUserdata(const Subscribers& kind, Arrays& arrays) {
  for (int n = 0; n < kind.lists_count; ++n) {
    const auto& list = kind.lists[n];
    arrays.count[n] = static_cast<int>(list.size());
    arrays.callbacks[n].resize(list.size());
    arrays.users[n].resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      arrays.callbacks[n][i] = list[i].callback;
      arrays.users[n][i] = list[i].user_data;
    }
  }
}

// ---- the queue and the callbacker

void VideoWorker::enqueue(int stream_id, int frame_id, std::function<void()> call) {
  {
    const std::lock_guard<std::mutex> lock(_callbacksQueueMutex);
    // Results arriving after the stop are dropped without an error, as no thread is left to
    // deliver them.
    if (_callbackerStop) return;
    // The stream and frame are stored beside the closure so that clearStreamCallbacks can select
    // entries without running them.
    _callbacksQueue.push_back(CallbackExecuteData{stream_id, frame_id, std::move(call)});
  }
  _callbacksQueued.notify_one();
}

void VideoWorker::callTrackingCallback(int stream_id, int frame_id,
                                       const std::vector<TrackingCallbackSampleData>& samples) {
  // The samples are captured by value because the closure runs later on another thread, when the
  // caller's vector may be gone. Templates are captured as shared pointers for the same reason.
  enqueue(stream_id, frame_id, [this, stream_id, frame_id, samples] {
    callTrackingCallbackImpl(stream_id, frame_id, samples);
  });
}

void VideoWorker::callTemplateCreatedCallback(int stream_id, int frame_id, const RawSample& sample,
                                              float quality,
                                              const std::shared_ptr<const TemplateImpl>& templ) {
  enqueue(stream_id, frame_id, [this, stream_id, frame_id, sample, quality, templ] {
    callTemplateCreatedCallbackImpl(stream_id, frame_id, sample, quality, templ);
  });
}

void VideoWorker::callMatchFoundCallback(int stream_id, int frame_id, const RawSample& sample,
                                         float quality,
                                         const std::shared_ptr<const TemplateImpl>& templ,
                                         const std::vector<SearchResult>& search_results) {
  enqueue(stream_id, frame_id, [this, stream_id, frame_id, sample, quality, templ, search_results] {
    callMatchFoundCallbackImpl(stream_id, frame_id, sample, quality, templ, search_results);
  });
}

void VideoWorker::callTrackingLostCallback(int stream_id, int frame_id,
                                           const TrackingCallbackLostSampleData& data) {
  // Here frame_id only labels the queue entry for clearing; it is not passed to the delivery.
  enqueue(stream_id, frame_id,
          [this, stream_id, data] { callTrackingLostCallbackImpl(stream_id, data); });
}

void VideoWorker::callStiPersonOutdatedCallback(int stream_id, int frame_id, int person_id) {
  enqueue(stream_id, frame_id, [this, stream_id, person_id] {
    callStiPersonOutdatedCallbackImpl(stream_id, person_id);
  });
}

// Takes the whole queue as one batch and runs it with _callbackerRunMutex held, so whoever obtains
// that mutex knows that no delivery is in progress.
void VideoWorker::callbackerThreadFunc() {
  while (!_callbackerStop) {
    std::unique_lock<std::mutex> run(_callbackerRunMutex, std::defer_lock);
    {
      // The gate gives a waiting reset its turn. Such a thread holds the gate while it waits for
      // the run mutex, so after a batch this loop stops at the gate and the reset gets in. With
      // the run mutex alone, a busy callbacker could take it again each time.
      const std::lock_guard<std::mutex> gate(_callbackerGateMutex);
      run.lock();
    }
    {
      const std::lock_guard<std::mutex> queue(_callbacksQueueMutex);
      // _batch is empty at this point, so the swap empties the queue in one short step. Results
      // that arrive during the batch go to the queue and run in the next round.
      _batch.swap(_callbacksQueue);
    }
    if (!_batch.empty()) {
      try {
        // The index is a member because a subscriber that resets a stream needs to know which
        // entries are still to come.
        for (_batchRunning = 0; _batchRunning < _batch.size(); ++_batchRunning) {
          // Empty when a subscriber's reset dropped it.
          if (_batch[_batchRunning].call) _batch[_batchRunning].call();
        }
      } catch (...) {
        // The deliveries report their own failures; the rest of the batch
        // is dropped.
      }
      _batch.clear();
      continue;
    }
    // Released before sleeping; otherwise an idle callbacker would keep every reset from another
    // thread waiting until the next result.
    run.unlock();
    std::unique_lock<std::mutex> queue(_callbacksQueueMutex);
    // The stop and every queued call change the queue under its mutex and
    // then notify: an idle callbacker sleeps until there is work.
    _callbacksQueued.wait(queue, [this] { return _callbackerStop || !_callbacksQueue.empty(); });
  }
}

// Drops waiting deliveries of one stream whose frame is below the threshold: with 10, frame 9 goes
// and frame 10 stays. Called from another thread, it returns only when no such older delivery is
// running or queued. That caller must not hold a lock that a subscriber needs, since a running
// batch is waited for.
void VideoWorker::clearStreamCallbacks(int stream_id, int frame_id_threshold) {
  const auto older = [&](const CallbackExecuteData& entry) {
    return entry.stream_id == stream_id && entry.frame_id < frame_id_threshold;
  };
  // Declared before the run lock, so the dropped closures are destroyed after that lock has been
  // released.
  std::vector<CallbackExecuteData> dropped;
  const auto dropQueued = [&] {
    const std::lock_guard<std::mutex> queue(_callbacksQueueMutex);
    std::vector<CallbackExecuteData> kept;
    kept.reserve(_callbacksQueue.size());
    // Order among the kept entries is preserved, so the remaining results are still delivered in
    // sequence.
    for (auto& entry : _callbacksQueue) (older(entry) ? dropped : kept).push_back(std::move(entry));
    _callbacksQueue.swap(kept);
  };
  if (std::this_thread::get_id() == _callbackerId.load()) {
    // From a subscriber: the batch is ours and runs around us.
    dropQueued();
    // Starts after the current entry, whose closure is executing right now. Later entries are
    // emptied rather than erased, because the batch is being iterated and its elements must not
    // move.
    for (size_t i = _batchRunning + 1; i < _batch.size(); ++i)
      if (older(_batch[i])) _batch[i].call = nullptr;
    return;
  }
  std::unique_lock<std::mutex> run(_callbackerRunMutex, std::defer_lock);
  {
    const std::lock_guard<std::mutex> gate(_callbackerGateMutex);
    // Waits for the running batch to end while holding the gate, which stops the callbacker from
    // beginning another one first.
    run.lock();
  }
  dropQueued();
}

// ---- deliveries

template <typename Check, typename Work>
void VideoWorker::deliver(const KindCodes& codes, Subscribers& kind, bool entry_set, Check&& check,
                          Work&& work) {
  std::unique_lock<std::mutex> lock(kind.mutex, std::defer_lock);
  // Runs on success and in each handler. It also copes with a failure before the lock was taken,
  // and it frees the kind before reportError takes the errors mutex, so the two are not held
  // together.
  const auto release = [&] {
    _delivering = nullptr;
    if (lock.owns_lock()) lock.unlock();
  };
  try {
    if (!_this_vw) vud::utils::rassert::failPlain("_this_vw", codes.this_vw_code);
    // The input is checked before the lock, so bad data is reported even when nobody has
    // subscribed.
    check();
    lock.lock();
    // Marks the kind as locked by this thread, so that subscribers can add and remove callbacks of
    // the same kind from inside the call.
    _delivering = &kind;
    std::ostringstream errors;
    deze::stl_wraps::WrapOStreamImpl stream(errors);
    int subscribers = 0;
    for (int n = 0; n < kind.lists_count; ++n)
      subscribers += static_cast<int>(kind.lists[n].size());
    // With no subscribers and no polling the records would go unused, and building them means
    // copying samples and cloning templates.
    if (subscribers > 0 || _pollingUsed) {
      if (!entry_set) vud::utils::rassert::failPlain(codes.entry_name, codes.entry_code);
      Arrays arrays;
      getCallbacksAndUserdata(kind, arrays);
      // The client's side reports through this stream instead of throwing. The cast to WrapOStream
      // fixes which base address the void pointer carries.
      work(subscribers, arrays, static_cast<deze::stl_wraps::WrapOStream*>(&stream));
    }
    parseErrorSream(errors.str());
    release();
  } catch (const Error& e) {
    release();
    reportError(e, codes.check_code, std::string("Error in ") + codes.name + ": ");
  } catch (const std::exception& e) {
    release();
    reportError(e, codes.std_code, std::string("std::exception in ") + codes.name + ": ");
  } catch (...) {
    release();
    reportError(codes.other_code, std::string("Error ... in ") + codes.name);
  }
}

// Swapping keeps the locked part short, and the flag is raised only once the record is in place,
// so a poller that sees it finds a record.
template <typename Record>
void VideoWorker::store(Stored<Record>& stored, Owned<Record> own) {
  {
    const std::lock_guard<std::mutex> lock(stored.mutex);
    stored.last.swap(own);
    stored.converted = true;
  }
  // `own` is now the replaced record: its objects go with it.
}

void VideoWorker::parseErrorSream(const std::string& text) {
  // Code 0 marks an error without a code of its own, which reportError then replaces by the kind's
  // check code.
  if (!text.empty()) throw Error(0, text);
}

// Receivers own the template in a record, so each record needs a clone of its own; a null template
// stays null.
TemplateImpl* VideoWorker::cloneOf(const std::shared_ptr<const TemplateImpl>& templ) const {
  return templ ? cloneTemplate(*templ) : nullptr;
}

void VideoWorker::callTrackingCallbackImpl(int stream_id, int frame_id,
                                           const std::vector<TrackingCallbackSampleData>& samples) {
  // Used twice when there are subscribers: one record is handed to them and one is stored for
  // polling. They cannot share, because the receivers take over the objects inside.
  const auto build = [&] {
    Owned<TrackingCallbackDataNative> record(new TrackingCallbackDataNative);
    record->resize(static_cast<int>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
      const TrackingCallbackSampleData& face = samples[i];
      record->samples[i] = face.sample;
      record->sample_pointers[i] = new RawSample(face.sample);
      record->weak[i] = face.weak ? 1 : 0;
      record->quality[i] = face.quality;
      record->good_light_and_blur[i] = face.good_light_and_blur;
      record->good_angles[i] = face.good_angles;
      record->detector_confirmed[i] = face.detector_confirmed;
      record->depth_liveness_confirmed[i] = face.depth_liveness_confirmed;
      record->good_face_size[i] = face.good_face_size;
      record->age_gender_set[i] = face.age_gender_set ? 1 : 0;
      record->gender[i] = face.gender;
      record->age[i] = face.age;
      record->age_years[i] = face.age_years;
      record->emotions_set[i] = face.emotions_set ? 1 : 0;
      // Limits the copy below to 0 to 7 entries: a count of 9 is cut to 7 and a negative count
      // becomes 0, so the pointer range cannot run backwards.
      const int32_t emotions = std::clamp(face.emotions_count, 0, 7);
      record->emotions_count[i] = emotions;
      // Emotions of all faces lie one after another, and emotions_count tells where each face
      // begins. With counts 2, 0 and 3 there are five entries, and the third face starts at index
      // 2.
      record->emotions_confidence.insert(record->emotions_confidence.end(),
                                         face.emotions_confidence,
                                         face.emotions_confidence + emotions);
      record->emotions_emotion.insert(record->emotions_emotion.end(), face.emotions_emotion,
                                      face.emotions_emotion + emotions);
      record->ir_liveness_confirmed[i] = face.ir_liveness_confirmed;
      record->active_liveness_check[i] = face.active_liveness_check;
      record->active_liveness_status[i] = face.active_liveness_status;
      record->active_liveness_progress[i] = face.active_liveness_progress;
    }
    record->convert2StructStorage(stream_id, frame_id);
    return record;
  };
  deliver(
      kTrackingCodes, _tracking, _trackingCallback != nullptr,
      [&] {
        // One sample without an image rejects the whole delivery, while an empty list passes and
        // produces a record with no faces.
        for (size_t j = 0; j < samples.size(); ++j)
          if (!samples[j].sample.hasImage())
            vud::utils::rassert::failPlain("!samples[j].sample.empty()", 0x856ae3ea);
      },
      [&](int subscribers, const Arrays& a, void* errors) {
        auto record = subscribers > 0 ? build() : nullptr;
        // Stored before the client is called, so a poll made inside a subscriber already sees this
        // frame, and an error in the client does not undo it.
        store(_lastTracking, build());
        if (!record) return;
        // The subscribers own the objects from here on.
        const std::unique_ptr<TrackingCallbackDataNative> handed(record.release());
        _trackingCallback(errors, _this_vw, payloadOf(handed->storage), a.count[0],
                          a.callbacksOf(0), a.usersOf(0), a.count[1], a.callbacksOf(1),
                          a.usersOf(1));
      });
}

void VideoWorker::callTemplateCreatedCallbackImpl(
    int stream_id, int frame_id, const RawSample& sample, float quality,
    const std::shared_ptr<const TemplateImpl>& templ) {
  // The sample pointer and the template are made anew for each record, so the subscribers' copy
  // and the polled copy can be released independently.
  const auto build = [&] {
    Owned<TemplateCreatedCallbackDataNative> record(new TemplateCreatedCallbackDataNative);
    record->stream_id = static_cast<uint32_t>(stream_id);
    record->frame_id = static_cast<uint32_t>(frame_id);
    record->sample = sample;
    record->quality = quality;
    record->sample_pointer = new RawSample(sample);
    record->face_template = cloneOf(templ);
    record->convert2StructStorage();
    return record;
  };
  deliver(
      kTemplateCreatedCodes, _templateCreated, _templateCreatedCallback != nullptr, [] {},
      [&](int subscribers, const Arrays& a, void* errors) {
        auto record = subscribers > 0 ? build() : nullptr;
        store(_lastTemplateCreated, build());
        if (!record) return;
        const std::unique_ptr<TemplateCreatedCallbackDataNative> handed(record.release());
        _templateCreatedCallback(errors, _this_vw, payloadOf(handed->storage), a.count[0],
                                 a.callbacksOf(0), a.usersOf(0), a.count[1], a.callbacksOf(1),
                                 a.usersOf(1));
      });
}

void VideoWorker::callMatchFoundCallbackImpl(int stream_id, int frame_id, const RawSample& sample,
                                             float quality,
                                             const std::shared_ptr<const TemplateImpl>& templ,
                                             const std::vector<SearchResult>& search_results) {
  const auto build = [&] {
    Owned<TrackingMatchFoundCallbackDataNative> record(new TrackingMatchFoundCallbackDataNative);
    record->stream_id = static_cast<uint32_t>(stream_id);
    record->frame_id = static_cast<uint32_t>(frame_id);
    record->sample = sample;
    record->quality = quality;
    // Results are split into parallel arrays in which index i describes the same match throughout,
    // in the order the search returned them. The real values are narrowed to float.
    for (const SearchResult& result : search_results) {
      record->person_ids.push_back(result.person_id);
      record->element_ids.push_back(result.element_id);
      record->distances.push_back(static_cast<float>(result.distance));
      record->fa_r.push_back(static_cast<float>(result.fa_r));
      record->fr_r.push_back(static_cast<float>(result.fr_r));
      record->scores.push_back(static_cast<float>(result.score));
    }
    record->sample_pointer = new RawSample(sample);
    record->face_template = cloneOf(templ);
    record->convert2StructStorage();
    return record;
  };
  deliver(
      kMatchFoundCodes, _matchFound, _matchFoundCallback != nullptr,
      [&] {
        // A match delivery without any result is an error, so the caller must queue one only when
        // the search found something.
        if (search_results.empty())
          vud::utils::rassert::failPlain("search_result.size() > 0", 0xaa0a3800);
      },
      [&](int subscribers, const Arrays& a, void* errors) {
        auto record = subscribers > 0 ? build() : nullptr;
        store(_lastMatchFound, build());
        if (!record) return;
        const std::unique_ptr<TrackingMatchFoundCallbackDataNative> handed(record.release());
        _matchFoundCallback(errors, _this_vw, payloadOf(handed->storage), a.count[0],
                            a.callbacksOf(0), a.usersOf(0), a.count[1], a.callbacksOf(1),
                            a.usersOf(1), a.count[2], a.callbacksOf(2), a.usersOf(2));
      });
}

void VideoWorker::callTrackingLostCallbackImpl(int stream_id,
                                               const TrackingCallbackLostSampleData& data) {
  const auto build = [&] {
    Owned<TrackingLostCallbackDataNative> record(new TrackingLostCallbackDataNative);
    record->stream_id = stream_id;
    record->track_id = data.track_id;
    record->first_frame_id = data.first_frame_id;
    record->last_frame_id = data.last_frame_id;
    record->best_quality = data.best_quality;
    record->best_quality_frame_id = data.best_quality_frame_id;
    record->best_quality_sample = data.best_quality_sample;
    record->sti_person_id_set = data.sti_person_id_set;
    record->sti_person_id = data.sti_person_id;
    // A lost track may have no best sample. The pointer is then left unset, and the delivery goes
    // ahead instead of failing as a tracking delivery would.
    if (data.best_quality_sample.hasImage())
      record->sample_pointer = new RawSample(data.best_quality_sample);
    record->face_template = cloneOf(data.best_quality_template);
    record->convert2StructStorage();
    return record;
  };
  deliver(
      kTrackingLostCodes, _trackingLost, _trackingLostCallback != nullptr, [] {},
      [&](int subscribers, const Arrays& a, void* errors) {
        auto record = subscribers > 0 ? build() : nullptr;
        store(_lastTrackingLost, build());
        if (!record) return;
        const std::unique_ptr<TrackingLostCallbackDataNative> handed(record.release());
        _trackingLostCallback(errors, _this_vw, payloadOf(handed->storage), a.count[0],
                              a.callbacksOf(0), a.usersOf(0), a.count[1], a.callbacksOf(1),
                              a.usersOf(1));
      });
}

void VideoWorker::callStiPersonOutdatedCallbackImpl(int stream_id, int person_id) {
  const auto build = [&] {
    Owned<TrackingStiPersonOutdateCallbackDataNative> record(
        new TrackingStiPersonOutdateCallbackDataNative);
    record->stream_id = stream_id;
    record->sti_person_id = person_id;
    record->convert2StructStorage();
    return record;
  };
  deliver(
      kStiPersonOutdatedCodes, _stiPersonOutdated, _stiPersonOutdatedCallback != nullptr, [] {},
      [&](int subscribers, const Arrays& a, void* errors) {
        // This record holds only two numbers and no objects to hand over, so it stays Owned and is
        // released whole after the call.
        auto record = build();
        store(_lastStiPersonOutdated, build());
        if (subscribers == 0) return;
        // This kind has one subscriber list, so its entry function takes a single count with its
        // two arrays.
        _stiPersonOutdatedCallback(errors, _this_vw, payloadOf(record->storage), a.count[0],
                                   a.callbacksOf(0), a.usersOf(0));
      });
}

}  // namespace deze::facerec
