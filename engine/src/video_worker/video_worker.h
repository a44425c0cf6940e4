// The multi-stream video worker as the engine's C interface sees it: the
// public object every implementation derives from, made by its static
// factory front. It wraps each API operation so that no failure escapes
// (the error goes to the out-parameter with the operation's wrap code), and
// it owns what every implementation shares: the client's handle and five
// static entries, the subscriptions, one callbacker thread that delivers
// every queued result in queue order, polling, and the queue of errors of
// the implementation's own threads. A worker belongs to its caller, who
// destroys it through apiObject_destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_object.h"
#include "api/struct_storage.h"
#include "sample/raw_sample.h"
#include "util/kinds.h"
#include "video_worker/callback_data.h"
#include "vud/utils/rassert.h"

namespace deze::stl_wraps {
class WrapOStream;
}
namespace imaget {
class ImageT;
}

namespace deze {

// A depth map as the caller hands it in; the pixels stay the caller's.
struct DepthMapRaw {
  int32_t depth_map_rows = 0;
  int32_t depth_map_cols = 0;
  float depth_map_2_image_offset_x = 0;
  float depth_map_2_image_offset_y = 0;
  float depth_map_2_image_scale_x = 0;
  float depth_map_2_image_scale_y = 0;
  float horizontal_fov = 0;
  float vertical_fov = 0;
  float depth_unit_in_millimeters = 0;
  const uint16_t* depth_data = nullptr;
  int32_t depth_data_stride_in_bytes = 0;
};

// An infrared frame as the caller hands it in; the pixels stay the caller's.
struct IRFrameRaw {
  int32_t ir_frame_rows = 0;
  int32_t ir_frame_cols = 0;
  float ir_frame_2_image_offset_x = 0;
  float ir_frame_2_image_offset_y = 0;
  float ir_frame_2_image_scale_x = 0;
  float ir_frame_2_image_scale_y = 0;
  float ir_horizontal_fov = 0;
  float ir_vertical_fov = 0;
  const uint16_t* ir_frame_data = nullptr;
  int32_t ir_data_stride_in_bytes = 0;
};

}  // namespace deze

namespace deze::facerec {

namespace video_worker_detail {
struct KindCodes;
}

class VideoWorkerImpl : public apiObject {};

class VideoWorker : public VideoWorkerImpl {
 public:
  // (error stream, this_vw, event record, then per callback list: count,
  // functions, user data). Tracking, template created and tracking lost pass
  // the plain and U lists, match found the plain, Ext and U lists, person
  // outdated the U list.
  using TrackingCallback = void (*)(void* err_stream, void* this_vw, const void* data, int count,
                                    void* const* functions, void* const* users, int u_count,
                                    void* const* u_functions, void* const* u_users);
  using TemplateCreatedCallback = TrackingCallback;
  using TrackingLostCallback = TrackingCallback;
  using MatchFoundCallback = void (*)(void* err_stream, void* this_vw, const void* data, int count,
                                      void* const* functions, void* const* users, int ext_count,
                                      void* const* ext_functions, void* const* ext_users,
                                      int u_count, void* const* u_functions, void* const* u_users);
  using StiPersonOutdatedCallback = void (*)(void* err_stream, void* this_vw, const void* data,
                                             int u_count, void* const* u_functions,
                                             void* const* u_users);

  // Everything the factory takes besides the worker's own file, passed on
  // unchanged.
  struct Params {
    TrackingCallback tracking_callback = nullptr;
    TemplateCreatedCallback template_created_callback = nullptr;
    MatchFoundCallback match_found_callback = nullptr;
    TrackingLostCallback tracking_lost_callback = nullptr;
    StiPersonOutdatedCallback sti_person_outdated_callback = nullptr;
    const char* recognizer_ini_file = nullptr;
    int recognizer_overrides_count = 0;
    const char* const* recognizer_override_names = nullptr;
    const double* recognizer_override_values = nullptr;
    int streams_count = 0;
    int processing_threads_count = 0;
    int matching_threads_count = 0;
    bool short_time_identification_enabled = false;
    float short_time_identification_distance_threshold = 0;
    float short_time_identification_outdate_time_seconds = 0;
    int age_gender_threads_count = 0;
    int emotions_threads_count = 0;
  };
  using Maker =
      std::function<std::unique_ptr<VideoWorker>(const kinds::ConfigArgs&, const Params&)>;

  // One tracked face at one frame; its track and frame ids are its
  // sample's.
  struct TrackingCallbackSampleData {
    RawSample sample;
    float quality = 0;
    bool weak = false;
    int32_t good_light_and_blur = 0;
    int32_t good_angles = 0;
    int32_t good_face_size = 0;
    int32_t detector_confirmed = 0;
    int32_t depth_liveness_confirmed = 0;
    int32_t ir_liveness_confirmed = 0;
    int32_t active_liveness_status = 0;
    int32_t active_liveness_check = 0;
    float active_liveness_progress = 0;
    int32_t age = 0;
    float age_years = 0;
    int32_t gender = 0;
    bool age_gender_set = false;
    // The first emotions_count entries are valid.
    int32_t emotions_count = 0;
    float emotions_confidence[7] = {};
    int32_t emotions_emotion[7] = {};
    bool emotions_set = false;
  };

  // One ended track.
  struct TrackingCallbackLostSampleData {
    int32_t first_frame_id = 0;
    int32_t last_frame_id = 0;
    float best_quality = 0;
    int32_t best_quality_frame_id = 0;
    // May hold no image; the payload then carries no sample.
    RawSample best_quality_sample;
    std::shared_ptr<const TemplateImpl> best_quality_template;
    int32_t track_id = 0;
    bool sti_person_id_set = false;
    int32_t sti_person_id = -1;
    // Short-time identification's own; not carried into the payload.
    std::shared_ptr<const TemplateImpl> sti_template;
    float sti_template_quality = 0;
  };

  // One candidate of a database search; both ids all ones for no match.
  struct SearchResult {
    uint64_t person_id = 0;
    uint64_t element_id = 0;
    double distance = 0;
    double fa_r = 0;
    double fr_r = 0;
    double score = 0;
  };

  // By "video_worker_impl_name" ("vardo_video_worker"); both files must
  // have the same engine root.
  static std::unique_ptr<VideoWorker> createVideoWorker(const char* video_worker_ini_file,
                                                        int overrides_count,
                                                        const char* const* override_names,
                                                        const double* override_values,
                                                        const Params& params);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // Checks the static entries (the person-outdated one may be null) and
  // starts the callbacker thread.
  VideoWorker(TrackingCallback tracking_callback, TemplateCreatedCallback template_created_callback,
              MatchFoundCallback match_found_callback, TrackingLostCallback tracking_lost_callback,
              StiPersonOutdatedCallback sti_person_outdated_callback);
  // Stops the callbacker (stopCallbacker); ends the process when run on the
  // callbacker thread itself, which cannot join itself.
  ~VideoWorker() override;
  VideoWorker(const VideoWorker&) = delete;
  VideoWorker& operator=(const VideoWorker&) = delete;

  // ---- API operations, in the interface's order. Each reports failure
  // through its last argument (null throws the check 0xf5c088db) and then
  // returns its failure value.
  virtual void setThisVW(void* this_vw, apiException** out_exception);
  // The method's name in one write, without a terminator.
  virtual void getMethodName(deze::stl_wraps::WrapOStream& binary_stream,
                             apiException** out_exception);
  virtual int getStreamsCount(apiException** out_exception);
  virtual int getTrackingConveyorSize(int stream_id, apiException** out_exception);
  // The new frame's id. The pixels are copied before the call returns.
  virtual int addVideoFrame(const void* data, int width, int height, int format, bool with_crop,
                            int crop_x, int crop_y, int crop_w, int crop_h, int stream_id,
                            uint64_t timestamp, apiException** out_exception);
  virtual void addDepthFrame(int depth_rows, int depth_cols, float offset_x, float offset_y,
                             float scale_x, float scale_y, float horizontal_fov, float vertical_fov,
                             float depth_unit_in_mm, const uint16_t* depth_data,
                             int depth_row_stride_in_bytes, int stream_id, uint64_t timestamp,
                             apiException** out_exception);
  virtual void addIRFrame(int ir_rows, int ir_cols, float value1, float value2, float value3,
                          float value4, float value5, float value6, const uint16_t* ir_data,
                          int ir_row_stride_in_bytes, int stream_id, uint64_t timestamp,
                          apiException** out_exception);
  virtual void resetTrackerOnStream(int stream_id, apiException** out_exception);
  // Reports the oldest queued failure of the worker's threads, if any.
  virtual void checkExceptions(apiException** out_exception);
  // Each add returns the subscription's id (ids count from 1 over all
  // kinds); removing an unknown id fails and changes nothing.
  virtual int addTrackingCallback(void* callback, void* user_data, apiException** out_exception);
  virtual int addTrackingCallbackU(void* callback, void* user_data, apiException** out_exception);
  virtual void removeTrackingCallback(int callback_id, apiException** out_exception);
  virtual int addMatchFoundCallback(void* callback, void* user_data, apiException** out_exception);
  virtual void removeMatchFoundCallback(int callback_id, apiException** out_exception);
  virtual int addStiPersonOutdatedCallback(void* callback, void* user_data,
                                           apiException** out_exception);
  virtual void removeStiPersonOutdatedCallback(int callback_id, apiException** out_exception);
  virtual int addTrackingLostCallback(void* callback, void* user_data,
                                      apiException** out_exception);
  virtual int addTrackingLostCallbackU(void* callback, void* user_data,
                                       apiException** out_exception);
  virtual void removeTrackingLostCallback(int callback_id, apiException** out_exception);
  virtual void toggleSomething(int stream_id, int mode, apiException** out_exception);
  // `templates` are engine template handles.
  virtual void setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                           const uint64_t* person_ids, const void* const* templates,
                           const float* distance_thresholds, apiException** out_exception);
  virtual void setParameter(const char* name, double value, apiException** out_exception);
  virtual int addMatchFoundCallbackExt(void* callback, void* user_data,
                                       apiException** out_exception);
  virtual int addMatchFoundCallbackU(void* callback, void* user_data, apiException** out_exception);
  virtual int addTemplateCreatedCallback(void* callback, void* user_data,
                                         apiException** out_exception);
  virtual int addTemplateCreatedCallbackU(void* callback, void* user_data,
                                          apiException** out_exception);
  virtual void removeTemplateCreatedCallback(int callback_id, apiException** out_exception);
  virtual int resetStream(int stream_id, apiException** out_exception);
  // Waits up to `timeout` seconds (-1: without end) for a first tracking
  // result, then gives the worker's poll record (a StructStorage handle,
  // slots 42 to 46): per kind, new copies of the last result, which the
  // caller owns. The record is the worker's and is refilled by the next
  // poll.
  virtual void* poolTrackResults(int timeout, apiException** out_exception);

  // ---- For the implementation. The queuing operations copy their
  // arguments and return at once; any thread may call them.
  void callTrackingCallback(int stream_id, int frame_id,
                            const std::vector<TrackingCallbackSampleData>& samples);
  void callTemplateCreatedCallback(int stream_id, int frame_id, const RawSample& sample,
                                   float quality, const std::shared_ptr<const TemplateImpl>& templ);
  void callMatchFoundCallback(int stream_id, int frame_id, const RawSample& sample, float quality,
                              const std::shared_ptr<const TemplateImpl>& templ,
                              const std::vector<SearchResult>& search_results);
  void callTrackingLostCallback(int stream_id, int frame_id,
                                const TrackingCallbackLostSampleData& data);
  void callStiPersonOutdatedCallback(int stream_id, int frame_id, int person_id);
  // Drops the stream's queued deliveries of frames below the threshold.
  // From another thread it first waits for the running batch to end; from a
  // subscriber it also drops them from the rest of the running batch.
  void clearStreamCallbacks(int stream_id, int frame_id_threshold);
  // Ends the callbacker after the batch in hand; deliveries queued or
  // queued later are dropped unrun. Idempotent; the implementation's
  // teardown calls it before it destroys what deliveries use.
  void stopCallbacker();
  // Whether stopCallbacker has begun: what is queued from now on is dropped.
  bool callbackerStopping() const { return _callbackerStop; }

  // The error queue of the implementation's threads (any thread). It keeps
  // the newest kMaxQueuedErrors: a caller that never collects them costs
  // that much memory, not one error per failing frame for ever.
  static constexpr size_t kMaxQueuedErrors = 256;
  void reportError(const vud::utils::rassert::Error& e);
  // The error's own code unless that is 0.
  void reportError(const vud::utils::rassert::Error& e, uint32_t code, const std::string& prefix);
  void reportError(const std::exception& e, uint32_t code, const std::string& prefix);
  void reportError(uint32_t code, const std::string& message);

  // One queued delivery, keyed by stream and frame.
  struct CallbackExecuteData {
    int stream_id = 0;
    int frame_id = 0;
    std::function<void()> call;
  };
  struct CallbackSubscriberData {
    void* callback = nullptr;
    void* user_data = nullptr;
    int callback_id = 0;
  };

 protected:
  // ---- The implementation's operations, called by the API operations.
  virtual std::string getMethodName() const = 0;
  virtual int getStreamsCount() const = 0;
  virtual int getTrackingConveyorSize(int stream_id) const = 0;
  virtual void setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                           const uint64_t* person_ids, const TemplateImpl* const* templates,
                           const float* distance_thresholds) = 0;
  virtual void setParameter(const std::string& name, double value) = 0;
  virtual int addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, int stream_id,
                            uint64_t timestamp_microsec) = 0;
  virtual void addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                             uint64_t timestamp_microsec) = 0;
  virtual void addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id,
                          uint64_t timestamp_microsec) = 0;
  // Polling is the public object's; nothing calls this.
  virtual void* poolTrackResults(int timeout) = 0;
  virtual int resetStream(int stream_id) = 0;
  virtual void resetTrackerOnStream(int stream_id) = 0;
  // A new template object, owned by the caller.
  virtual TemplateImpl* cloneTemplate(const TemplateImpl& templ) const = 0;
  virtual void toggleSomething(int stream_id, int code) = 0;

  // Handed to every image addVideoFrame makes; set by the implementation.
  bool need_stable_results = false;

 private:
  // The subscriptions of one callback kind: its lists (plain, then Ext for
  // match found, then U) under one mutex, held while the kind is delivered.
  struct Subscribers {
    std::mutex mutex;
    std::vector<CallbackSubscriberData> lists[3];
    int lists_count = 2;
  };
  // A record that owns the objects it names.
  struct DestroyObjects {
    template <typename Record>
    void operator()(Record* record) const {
      record->destroyObjects();
      delete record;
    }
  };
  template <typename Record>
  using Owned = std::unique_ptr<Record, DestroyObjects>;
  // The stored result of one kind for polling, with objects of its own, and
  // the copy the last poll handed out (whose objects are the poller's).
  template <typename Record>
  struct Stored {
    std::mutex mutex;
    Owned<Record> last;
    std::unique_ptr<Record> polled;
    std::atomic<bool> converted{false};
  };

  int subscribe(apiException** out_exception, uint32_t wrap_code, bool entry_set,
                const char* entry_name, uint32_t entry_code, void* callback, void* user_data,
                Subscribers& kind, int list);
  int addCallback(void* callback, void* user_data, Subscribers& kind, int list);
  void removeCallback(int callback_id, Subscribers& kind);
  // The lists as the static entry takes them; valid while `kind` is held.
  struct Arrays {
    int count[3] = {};
    std::vector<void*> callbacks[3];
    std::vector<void*> users[3];
    void* const* callbacksOf(int list) const {
      return count[list] ? callbacks[list].data() : nullptr;
    }
    void* const* usersOf(int list) const { return count[list] ? users[list].data() : nullptr; }
  };
  static void getCallbacksAndUserdata(const Subscribers& kind, Arrays& arrays);
  // True on the callbacker thread while `kind` is being delivered.
  bool deliveringOnThisThread(const Subscribers& kind) const;

  void enqueue(int stream_id, int frame_id, std::function<void()> call);
  void callbackerThreadFunc();
  // Steps common to every delivery: the checks, the kind's lock, the error
  // stream and the failure report. `work` gets the subscriber count, the
  // lists' arrays and the error stream.
  template <typename Check, typename Work>
  void deliver(const video_worker_detail::KindCodes& codes, Subscribers& kind, bool entry_set,
               Check&& check, Work&& work);
  // Stores `own` as the last result of its kind; the one it replaces is
  // destroyed with its objects.
  template <typename Record>
  void store(Stored<Record>& stored, Owned<Record> own);
  // Points the poll record's slot at a new copy of the stored result.
  template <typename Record, typename Convert>
  void poll(Stored<Record>& stored, int slot, Convert&& convert);
  void callTrackingCallbackImpl(int stream_id, int frame_id,
                                const std::vector<TrackingCallbackSampleData>& samples);
  void callTemplateCreatedCallbackImpl(int stream_id, int frame_id, const RawSample& sample,
                                       float quality,
                                       const std::shared_ptr<const TemplateImpl>& templ);
  void callMatchFoundCallbackImpl(int stream_id, int frame_id, const RawSample& sample,
                                  float quality, const std::shared_ptr<const TemplateImpl>& templ,
                                  const std::vector<SearchResult>& search_results);
  void callTrackingLostCallbackImpl(int stream_id, const TrackingCallbackLostSampleData& data);
  void callStiPersonOutdatedCallbackImpl(int stream_id, int person_id);
  static void parseErrorSream(const std::string& text);
  TemplateImpl* cloneOf(const std::shared_ptr<const TemplateImpl>& templ) const;

  // Written once, read by the callbacker.
  std::atomic<void*> _this_vw{nullptr};
  const TrackingCallback _trackingCallback;
  const TemplateCreatedCallback _templateCreatedCallback;
  const MatchFoundCallback _matchFoundCallback;
  const TrackingLostCallback _trackingLostCallback;
  const StiPersonOutdatedCallback _stiPersonOutdatedCallback;

  Subscribers _tracking;
  Subscribers _templateCreated;
  Subscribers _matchFound;
  Subscribers _trackingLost;
  Subscribers _stiPersonOutdated;
  std::atomic<int32_t> _callbackIdCounter{0};

  std::vector<CallbackExecuteData> _callbacksQueue;
  std::mutex _callbacksQueueMutex;
  // Wakes the idle callbacker at a queued delivery or the stop.
  std::condition_variable _callbacksQueued;
  // The batch the callbacker runs and the index of its running entry; the
  // callbacker's alone.
  std::vector<CallbackExecuteData> _batch;
  size_t _batchRunning = 0;
  const Subscribers* _delivering = nullptr;
  std::mutex _callbackerGateMutex;
  std::mutex _callbackerRunMutex;
  std::atomic<bool> _callbackerStop{false};
  std::mutex _callbackerStopMutex;
  std::thread _callbackerThread;
  // None once the callbacker is joined, since ids are reused.
  std::atomic<std::thread::id> _callbackerId;

  std::deque<vud::utils::rassert::Error> _errors;
  std::mutex _errorsMutex;

  std::atomic<bool> _pollingUsed{false};
  Stored<TrackingCallbackDataNative> _lastTracking;
  Stored<TemplateCreatedCallbackDataNative> _lastTemplateCreated;
  Stored<TrackingMatchFoundCallbackDataNative> _lastMatchFound;
  Stored<TrackingLostCallbackDataNative> _lastTrackingLost;
  Stored<TrackingStiPersonOutdateCallbackDataNative> _lastStiPersonOutdated;
  // One poll at a time fills the poll record.
  std::mutex _pollMutex;
  StructStorage::Slots _pollSlots{};
  StructStorage _pollResult;
};

}  // namespace deze::facerec
