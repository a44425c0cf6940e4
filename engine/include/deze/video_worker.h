// The engine's multi-stream face pipeline. The engine reports its events to
// five static functions of this class, each with a numbered record read
// through the entry table and the lists of user callbacks of that event; the
// static function turns the record into one of the callback-data records
// below and calls every user callback with it, on the engine's thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "deze/complex_object.h"
#include "deze/config.h"
#include "deze/estimators.h"
#include "deze/raw_image.h"
#include "deze/raw_sample.h"
#include "deze/recognizer.h"
#include "deze/struct_storage.h"
#include "deze/template.h"

namespace deze {

// Made by RorurudAreravo::createVideoWorker; its block's address is what the
// engine hands back to the static callbacks.
class VideoWorker : public ComplexObject, public object_with_ref_counter<VideoWorker> {
 public:
  struct Params {
    Config video_worker_config;
    // Exactly one of the two names the recogniser.
    std::string recognizer_ini_file;
    Config recognizer_config;
    int32_t streams_count = 0;
    int32_t processing_threads_count = 0;
    int32_t matching_threads_count = 0;
    int32_t age_gender_estimation_threads_count = 0;
    int32_t emotions_estimation_threads_count = 0;
    bool short_time_identification_enabled = false;
    float short_time_identification_distance_threshold = 0;
    float short_time_identification_outdate_time_seconds = 0;
    std::vector<ActiveLiveness::CheckType> active_liveness_checks_order;
  };

  struct SearchResult {
    uint64_t person_id = 0;
    uint64_t element_id = 0;
    Recognizer::MatchResult match_result;
  };

  using Samples = std::vector<light_shared_ptr<RawSample>>;

  struct TrackingCallbackData {
    int64_t stream_id = 0;
    int64_t frame_id = 0;
    Samples samples;
    std::vector<int32_t> samples_track_id;
    std::vector<bool> samples_weak;
    std::vector<float> samples_quality;
    std::vector<SampleCheckStatus::Verdict> samples_good_light_and_blur;
    std::vector<SampleCheckStatus::Verdict> samples_good_angles;
    std::vector<SampleCheckStatus::Verdict> samples_good_face_size;
    std::vector<SampleCheckStatus::Verdict> samples_detector_confirmed;
    std::vector<DepthLivenessEstimator::Liveness> samples_depth_liveness_confirmed;
    std::vector<IRLivenessEstimator::Liveness> samples_ir_liveness_confirmed;
    std::vector<bool> samples_track_age_gender_set;
    std::vector<AgeGenderEstimator::AgeGender> samples_track_age_gender;
    std::vector<bool> samples_track_emotions_set;
    std::vector<std::vector<EmotionsEstimator::EmotionConfidence>> samples_track_emotions;
    std::vector<ActiveLiveness::ActiveLivenessStatus> samples_active_liveness_status;
  };

  struct TrackingLostCallbackData {
    int64_t stream_id = 0;
    int64_t first_frame_id = 0;
    int64_t last_frame_id = 0;
    double best_quality = 0;
    int64_t best_quality_frame_id = 0;
    light_shared_ptr<RawSample> best_quality_sample;
    light_shared_ptr<Template> best_quality_template;
    int64_t track_id = 0;
    bool sti_person_id_set = false;
    int64_t sti_person_id = 0;
  };

  struct MatchFoundCallbackData {
    int64_t stream_id = 0;
    int64_t frame_id = 0;
    light_shared_ptr<RawSample> sample;
    double quality = 0;
    light_shared_ptr<Template> templ;
    std::vector<SearchResult> search_results;
  };

  struct TemplateCreatedCallbackData {
    int64_t stream_id = 0;
    int64_t frame_id = 0;
    light_shared_ptr<RawSample> sample;
    double quality = 0;
    light_shared_ptr<Template> templ;
  };

  struct StiPersonOutdatedCallbackData {
    int64_t stream_id = 0;
    int64_t sti_person_id = 0;
  };

  // The user callbacks' forms.
  using TrackingCallbackU = void (*)(const TrackingCallbackData&, void* userdata);
  using TrackingCallbackFunc = void (*)(int32_t stream_id, int32_t frame_id, const Samples& samples,
                                        const std::vector<bool>& samples_weak,
                                        const std::vector<float>& samples_quality, void* userdata);
  using TrackingLostCallbackU = void (*)(const TrackingLostCallbackData&, void* userdata);
  using TrackingLostCallbackFunc = void (*)(int32_t stream_id, int32_t first_frame_id,
                                            int32_t last_frame_id, float best_quality,
                                            int32_t best_quality_frame_id,
                                            const light_shared_ptr<RawSample>& best_quality_sample,
                                            const light_shared_ptr<Template>& best_quality_templ,
                                            void* userdata);
  using MatchFoundCallbackU = void (*)(const MatchFoundCallbackData&, void* userdata);
  using MatchFoundCallbackFuncExt = void (*)(int32_t stream_id, int32_t frame_id,
                                             const light_shared_ptr<RawSample>& sample,
                                             float quality, const light_shared_ptr<Template>& templ,
                                             const std::vector<SearchResult>& search_results,
                                             void* userdata);
  using MatchFoundCallbackFunc = void (*)(int32_t stream_id, int32_t frame_id, uint64_t person_id,
                                          uint64_t element_id,
                                          const light_shared_ptr<RawSample>& sample, float quality,
                                          double distance, double fa_r, double fr_r, double score,
                                          const light_shared_ptr<Template>& templ, void* userdata);
  using TemplateCreatedCallbackU = void (*)(const TemplateCreatedCallbackData&, void* userdata);
  using TemplateCreatedCallbackFunc = void (*)(int32_t stream_id, int32_t frame_id,
                                               const light_shared_ptr<RawSample>& sample,
                                               float quality,
                                               const light_shared_ptr<Template>& templ,
                                               void* userdata);
  using StiPersonOutdatedCallbackU = void (*)(const StiPersonOutdatedCallbackData&, void* userdata);

  using ComplexObject::ComplexObject;

  // Hands a camera frame of stream `stream_id` to the worker; returns its
  // frame id. A time stamp of all ones means none given.
  int32_t addVideoFrame(const RawImage& frame, int32_t stream_id,
                        uint64_t timestamp_microsec = ~uint64_t{0}) const {
    const RawImage::CapiData c = frame.makeCapiData();
    void* exception = nullptr;
    const int32_t id = dll_handle->VideoWorker_addVideoFrameWithTimestamp_with_crop(
        impl, c.data, c.width, c.height, c.format, c.with_crop, c.crop_offset_x, c.crop_offset_y,
        c.crop_data_width, c.crop_data_height, stream_id, timestamp_microsec, &exception);
    checkException(exception, *dll_handle);
    return id;
  }

  int32_t addTrackingCallbackU(TrackingCallbackU callback, void* userdata) const {
    return add(dll_handle->VideoWorker_addTrackingCallbackU, reinterpret_cast<void*>(callback),
               userdata);
  }
  int32_t addTrackingLostCallbackU(TrackingLostCallbackU callback, void* userdata) const {
    return add(dll_handle->VideoWorker_addTrackingLostCallbackU, reinterpret_cast<void*>(callback),
               userdata);
  }
  int32_t addMatchFoundCallbackU(MatchFoundCallbackU callback, void* userdata) const {
    return add(dll_handle->VideoWorker_addMatchFoundCallbackU, reinterpret_cast<void*>(callback),
               userdata);
  }
  int32_t addTemplateCreatedCallbackU(TemplateCreatedCallbackU callback, void* userdata) const {
    return add(dll_handle->VideoWorker_addTemplateCreatedCallbackU,
               reinterpret_cast<void*>(callback), userdata);
  }
  int32_t addStiPersonOutdatedCallbackU(StiPersonOutdatedCallbackU callback,
                                        void* userdata) const {
    return add(dll_handle->VideoWorker_addStiPersonOutdatedCallbackU,
               reinterpret_cast<void*>(callback), userdata);
  }
  void removeTrackingCallback(int32_t callback_id) const {
    call(dll_handle->VideoWorker_removeTrackingCallback, callback_id);
  }
  void removeTrackingLostCallback(int32_t callback_id) const {
    call(dll_handle->VideoWorker_removeTrackingLostCallback, callback_id);
  }
  void removeMatchFoundCallback(int32_t callback_id) const {
    call(dll_handle->VideoWorker_removeMatchFoundCallback, callback_id);
  }
  void removeTemplateCreatedCallback(int32_t callback_id) const {
    call(dll_handle->VideoWorker_removeTemplateCreatedCallback, callback_id);
  }
  void removeStiPersonOutdatedCallback(int32_t callback_id) const {
    call(dll_handle->VideoWorker_removeStiPersonOutdatedCallback, callback_id);
  }

  // One person's template of the database the worker matches against.
  struct DatabaseElement {
    uint64_t element_id = 0;
    uint64_t person_id = 0;
    light_shared_ptr<Template> face_template;
    float distance_threshold = 0;
  };

  // Replaces the database; the worker keeps its own copies of the templates.
  void setDatabase(const std::vector<DatabaseElement>& elements,
                   Recognizer::SearchAccelerationType acceleration =
                       Recognizer::SEARCH_ACCELERATION_1) const {
    std::vector<uint64_t> element_ids, person_ids;
    std::vector<const void*> templates;
    std::vector<float> thresholds;
    for (const DatabaseElement& e : elements) {
      element_ids.push_back(e.element_id);
      person_ids.push_back(e.person_id);
      templates.push_back(e.face_template ? e.face_template->impl : nullptr);
      thresholds.push_back(e.distance_threshold);
    }
    void* exception = nullptr;
    dll_handle->VideoWorker_setDatabase(impl, static_cast<int>(acceleration),
                                        static_cast<int>(elements.size()), element_ids.data(),
                                        person_ids.data(), templates.data(), thresholds.data(),
                                        &exception);
    checkException(exception, *dll_handle);
  }

  // Throws the oldest failure the worker's own threads have queued, if any;
  // call it until it returns to collect them all.
  void checkExceptions() const {
    void* exception = nullptr;
    dll_handle->VideoWorker_checkExceptions(impl, &exception);
    checkException(exception, *dll_handle);
  }

  int32_t getStreamsCount() const {
    void* exception = nullptr;
    const int32_t count = dll_handle->VideoWorker_getStreamsCount(impl, &exception);
    checkException(exception, *dll_handle);
    return count;
  }
  int32_t resetStream(int32_t stream_id) const {
    void* exception = nullptr;
    const int32_t result = dll_handle->VideoWorker_resetStream(impl, stream_id, &exception);
    checkException(exception, *dll_handle);
    return result;
  }
  void resetTrackerOnStream(int32_t stream_id) const {
    call(dll_handle->VideoWorker_resetTrackerOnStream, stream_id);
  }
  void toggleSomething(int32_t stream_id, int32_t mode) const {
    void* exception = nullptr;
    dll_handle->VideoWorker_toggleSomething(impl, stream_id, mode, &exception);
    checkException(exception, *dll_handle);
  }

  // The static callbacks the engine calls: error stream, this worker's
  // block, the event record, then per list a count, functions and user data.
  static void STrackingCallback(void* err_stream, void* this_vw, const void* data, int plain_count,
                                void* const* plain_funcs, void* const* plain_userdata, int u_count,
                                void* const* u_funcs, void* const* u_userdata);
  static void STemplateCreatedCallback(void* err_stream, void* this_vw, const void* data,
                                       int plain_count, void* const* plain_funcs,
                                       void* const* plain_userdata, int u_count,
                                       void* const* u_funcs, void* const* u_userdata);
  static void SMatchFoundCallback(void* err_stream, void* this_vw, const void* data,
                                  int plain_count, void* const* plain_funcs,
                                  void* const* plain_userdata, int ext_count,
                                  void* const* ext_funcs, void* const* ext_userdata, int u_count,
                                  void* const* u_funcs, void* const* u_userdata);
  static void STrackingLostCallback(void* err_stream, void* this_vw, const void* data,
                                    int plain_count, void* const* plain_funcs,
                                    void* const* plain_userdata, int u_count, void* const* u_funcs,
                                    void* const* u_userdata);
  static void SStiPersonOutdatedCallback(void* err_stream, void* this_vw, const void* data,
                                         int u_count, void* const* u_funcs,
                                         void* const* u_userdata);

 private:
  int32_t add(int (*entry)(void*, void*, void*, void**), void* callback, void* userdata) const {
    void* exception = nullptr;
    const int32_t id = entry(impl, callback, userdata, &exception);
    checkException(exception, *dll_handle);
    return id;
  }
  void call(void (*entry)(void*, int, void**), int32_t value) const {
    void* exception = nullptr;
    entry(impl, value, &exception);
    checkException(exception, *dll_handle);
  }
};

namespace video_worker_detail {

// Writes one failure text to the engine's error stream; never throws.
inline void report(const import::DllHandle& dll, void* err_stream,
                   const std::string& text) noexcept {
  try {
    dll.VideoWorker_errStreamWriteFunc(err_stream, text.data(), text.size());
  } catch (...) {
  }
}

// Runs `body`; whatever it throws becomes a text on the error stream.
template <typename Body>
void guarded(const import::DllHandle& dll, void* err_stream, const char* tag,
             Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      report(dll, err_stream,
             std::string("VideoWorker ") + tag + " catch std::excetion: '" + e.what() + "'.");
    } catch (...) {
    }
  } catch (...) {
    try {
      report(dll, err_stream, std::string("VideoWorker ") + tag + " catch '...'.");
    } catch (...) {
    }
  }
}

// Calls every (function, user data) pair of one list as form F, each on
// its own guard.
template <typename F, typename Call>
void each(const import::DllHandle& dll, void* err_stream, const char* tag, int count,
          void* const* funcs, void* const* userdata, Call&& call) {
  for (int i = 0; i < count; ++i) {
    const auto function = reinterpret_cast<F>(funcs[i]);
    void* const user = userdata != nullptr ? userdata[i] : nullptr;
    guarded(dll, err_stream, tag, [&] { call(function, user); });
  }
}

// Element i of an engine array slot; a null array reads as zeros.
template <typename T>
T element(const void* array, size_t i) {
  return array != nullptr ? static_cast<const T*>(array)[i] : T{};
}

template <typename T>
light_shared_ptr<T> wrap(const VideoWorker& vw, const void* object) {
  return light_shared_ptr<T>::make(vw.dll_handle, const_cast<void*>(object));
}

// The slots a created template and a match share: stream, frame, quality,
// the sample and the template.
template <typename Data>
void readTemplateSlots(const VideoWorker& vw, const StructStorage& record, Data& r) {
  r.stream_id = record.get_int64(0);
  r.frame_id = record.get_int64(1);
  r.quality = record.get_double(6);
  r.sample = wrap<RawSample>(vw, record.get_pointer(3));
  r.templ = wrap<Template>(vw, record.get_pointer(7));
}

}  // namespace video_worker_detail

inline void VideoWorker::STrackingCallback(void* err_stream, void* this_vw, const void* data,
                                           int plain_count, void* const* plain_funcs,
                                           void* const* plain_userdata, int u_count,
                                           void* const* u_funcs, void* const* u_userdata) {
  namespace d = video_worker_detail;
  const auto& vw = *static_cast<const VideoWorker*>(this_vw);
  const import::DllHandle& dll = *vw.dll_handle.get();
  d::guarded(dll, err_stream, "TrackingCallback_", [&] {
    const StructStorage record(dll, data);
    TrackingCallbackData r;
    r.stream_id = record.get_int64(0);
    r.frame_id = record.get_int64(1);
    const int64_t count = record.get_int64(2);
    const void* samples = record.get_pointer(3);
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    // Every engine sample is ours from here on: wrap them all before
    // anything else can throw, so none is lost.
    r.samples.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      r.samples.push_back(d::wrap<RawSample>(vw, d::element<const void*>(samples, i)));
    }
    const void* weak = record.get_pointer(4);
    const void* quality = record.get_pointer(5);
    const void* light_and_blur = record.get_pointer(21);
    const void* angles = record.get_pointer(22);
    const void* face_size = record.get_pointer(25);
    const void* detector = record.get_pointer(23);
    const void* depth = record.get_pointer(24);
    const void* ir = record.get_pointer(37);
    const void* age_gender_set = record.get_pointer(28);
    const void* gender = record.get_pointer(29);
    const void* age = record.get_pointer(30);
    const void* age_years = record.get_pointer(31);
    const void* emotions_set = record.get_pointer(32);
    const void* emotions_count = record.get_pointer(33);
    const void* confidences = record.get_pointer(34);
    const void* emotions = record.get_pointer(35);
    const void* check_type = record.get_pointer(38);
    const void* verdict = record.get_pointer(39);
    const void* progress = record.get_pointer(40);

    size_t emotion = 0;
    for (size_t i = 0; i < n; ++i) {
      r.samples_track_id.push_back(r.samples[i]->getID());
      r.samples_weak.push_back(d::element<int32_t>(weak, i) != 0);
      r.samples_quality.push_back(d::element<float>(quality, i));
      r.samples_good_light_and_blur.push_back(
          static_cast<SampleCheckStatus::Verdict>(d::element<int32_t>(light_and_blur, i)));
      r.samples_good_angles.push_back(
          static_cast<SampleCheckStatus::Verdict>(d::element<int32_t>(angles, i)));
      r.samples_good_face_size.push_back(
          static_cast<SampleCheckStatus::Verdict>(d::element<int32_t>(face_size, i)));
      r.samples_detector_confirmed.push_back(
          static_cast<SampleCheckStatus::Verdict>(d::element<int32_t>(detector, i)));
      r.samples_depth_liveness_confirmed.push_back(
          static_cast<DepthLivenessEstimator::Liveness>(d::element<int32_t>(depth, i)));
      r.samples_ir_liveness_confirmed.push_back(
          static_cast<IRLivenessEstimator::Liveness>(d::element<int32_t>(ir, i)));
      r.samples_track_age_gender_set.push_back(d::element<int32_t>(age_gender_set, i) != 0);
      r.samples_track_age_gender.push_back(AgeGenderEstimator::AgeGender{
          static_cast<AgeGenderEstimator::Age>(d::element<int32_t>(age, i)),
          static_cast<AgeGenderEstimator::Gender>(d::element<int32_t>(gender, i)),
          d::element<float>(age_years, i)});
      r.samples_track_emotions_set.push_back(d::element<int32_t>(emotions_set, i) != 0);
      std::vector<EmotionsEstimator::EmotionConfidence> own;
      const int32_t runs = d::element<int32_t>(emotions_count, i);
      for (int32_t k = 0; k < runs; ++k, ++emotion) {
        own.push_back(EmotionsEstimator::EmotionConfidence{
            static_cast<EmotionsEstimator::Emotion>(d::element<int32_t>(emotions, emotion)),
            d::element<float>(confidences, emotion)});
      }
      r.samples_track_emotions.push_back(std::move(own));
      r.samples_active_liveness_status.push_back(ActiveLiveness::ActiveLivenessStatus{
          d::element<int32_t>(verdict, i), d::element<int32_t>(check_type, i),
          d::element<float>(progress, i)});
    }

    d::each<TrackingCallbackU>(dll, err_stream, "TrackingCallbackU", u_count, u_funcs, u_userdata,
                               [&](auto f, void* user) { f(r, user); });
    d::each<TrackingCallbackFunc>(dll, err_stream, "TrackingCallback", plain_count, plain_funcs,
                                  plain_userdata, [&](auto f, void* user) {
                                    f(static_cast<int32_t>(r.stream_id),
                                      static_cast<int32_t>(r.frame_id), r.samples, r.samples_weak,
                                      r.samples_quality, user);
                                  });
  });
}

inline void VideoWorker::STemplateCreatedCallback(void* err_stream, void* this_vw, const void* data,
                                                  int plain_count, void* const* plain_funcs,
                                                  void* const* plain_userdata, int u_count,
                                                  void* const* u_funcs, void* const* u_userdata) {
  namespace d = video_worker_detail;
  const auto& vw = *static_cast<const VideoWorker*>(this_vw);
  const import::DllHandle& dll = *vw.dll_handle.get();
  d::guarded(dll, err_stream, "TemplateCreatedCallback_", [&] {
    const StructStorage record(dll, data);
    TemplateCreatedCallbackData r;
    d::readTemplateSlots(vw, record, r);
    d::each<TemplateCreatedCallbackU>(dll, err_stream, "TemplateCreatedCallbackU", u_count, u_funcs,
                                      u_userdata, [&](auto f, void* user) { f(r, user); });
    d::each<TemplateCreatedCallbackFunc>(dll, err_stream, "TemplateCreatedCallback", plain_count,
                                         plain_funcs, plain_userdata, [&](auto f, void* user) {
                                           f(static_cast<int32_t>(r.stream_id),
                                             static_cast<int32_t>(r.frame_id), r.sample,
                                             static_cast<float>(r.quality), r.templ, user);
                                         });
  });
}

inline void VideoWorker::SMatchFoundCallback(void* err_stream, void* this_vw, const void* data,
                                             int plain_count, void* const* plain_funcs,
                                             void* const* plain_userdata, int ext_count,
                                             void* const* ext_funcs, void* const* ext_userdata,
                                             int u_count, void* const* u_funcs,
                                             void* const* u_userdata) {
  namespace d = video_worker_detail;
  const auto& vw = *static_cast<const VideoWorker*>(this_vw);
  const import::DllHandle& dll = *vw.dll_handle.get();
  d::guarded(dll, err_stream, "MatchFoundCallback_", [&] {
    const StructStorage record(dll, data);
    MatchFoundCallbackData r;
    d::readTemplateSlots(vw, record, r);
    const int64_t count = record.get_int64(8);
    const void* person = record.get_pointer(9);
    const void* element = record.get_pointer(10);
    const void* distance = record.get_pointer(11);
    const void* far = record.get_pointer(12);
    const void* frr = record.get_pointer(13);
    const void* score = record.get_pointer(36);
    for (size_t i = 0; i < static_cast<size_t>(count > 0 ? count : 0); ++i) {
      r.search_results.push_back(SearchResult{
          d::element<uint64_t>(person, i), d::element<uint64_t>(element, i),
          Recognizer::MatchResult{d::element<float>(distance, i), d::element<float>(far, i),
                                  d::element<float>(frr, i), d::element<float>(score, i)}});
    }
    const auto stream = static_cast<int32_t>(r.stream_id);
    const auto frame = static_cast<int32_t>(r.frame_id);
    const auto quality = static_cast<float>(r.quality);
    d::each<MatchFoundCallbackU>(dll, err_stream, "MatchFoundCallbackU", u_count, u_funcs,
                                 u_userdata, [&](auto f, void* user) { f(r, user); });
    d::each<MatchFoundCallbackFuncExt>(dll, err_stream, "MatchFoundCallbackExt", ext_count,
                                       ext_funcs, ext_userdata, [&](auto f, void* user) {
                                         f(stream, frame, r.sample, quality, r.templ,
                                           r.search_results, user);
                                       });
    // The plain form carries the first result; without one it has nothing
    // to say.
    if (r.search_results.empty()) return;
    const SearchResult& first = r.search_results.front();
    d::each<MatchFoundCallbackFunc>(dll, err_stream, "MatchFoundCallback", plain_count, plain_funcs,
                                    plain_userdata, [&](auto f, void* user) {
                                      f(stream, frame, first.person_id, first.element_id, r.sample,
                                        quality, first.match_result.distance,
                                        first.match_result.fa_r, first.match_result.fr_r,
                                        first.match_result.score, r.templ, user);
                                    });
  });
}

inline void VideoWorker::STrackingLostCallback(void* err_stream, void* this_vw, const void* data,
                                               int plain_count, void* const* plain_funcs,
                                               void* const* plain_userdata, int u_count,
                                               void* const* u_funcs, void* const* u_userdata) {
  namespace d = video_worker_detail;
  const auto& vw = *static_cast<const VideoWorker*>(this_vw);
  const import::DllHandle& dll = *vw.dll_handle.get();
  d::guarded(dll, err_stream, "TrackingLostCallback_", [&] {
    const StructStorage record(dll, data);
    TrackingLostCallbackData r;
    r.stream_id = record.get_int64(0);
    r.first_frame_id = record.get_int64(14);
    r.last_frame_id = record.get_int64(15);
    r.best_quality = record.get_double(16);
    r.best_quality_frame_id = record.get_int64(17);
    if (const void* sample = record.get_pointer(3))
      r.best_quality_sample = d::wrap<RawSample>(vw, sample);
    if (const void* templ = record.get_pointer(7))
      r.best_quality_template = d::wrap<Template>(vw, templ);
    r.track_id = record.get_int64(20);
    r.sti_person_id = record.get_int64(26);
    r.sti_person_id_set = record.get_int64(27) != 0;
    d::each<TrackingLostCallbackU>(dll, err_stream, "TrackingLostCallbackU", u_count, u_funcs,
                                   u_userdata, [&](auto f, void* user) { f(r, user); });
    d::each<TrackingLostCallbackFunc>(
        dll, err_stream, "TrackingLostCallback", plain_count, plain_funcs, plain_userdata,
        [&](auto f, void* user) {
          f(static_cast<int32_t>(r.stream_id), static_cast<int32_t>(r.first_frame_id),
            static_cast<int32_t>(r.last_frame_id), static_cast<float>(r.best_quality),
            static_cast<int32_t>(r.best_quality_frame_id), r.best_quality_sample,
            r.best_quality_template, user);
        });
  });
}

inline void VideoWorker::SStiPersonOutdatedCallback(void* err_stream, void* this_vw,
                                                    const void* data, int u_count,
                                                    void* const* u_funcs, void* const* u_userdata) {
  namespace d = video_worker_detail;
  const auto& vw = *static_cast<const VideoWorker*>(this_vw);
  const import::DllHandle& dll = *vw.dll_handle.get();
  d::guarded(dll, err_stream, "StiPersonOutdated", [&] {
    const StructStorage record(dll, data);
    StiPersonOutdatedCallbackData r;
    r.stream_id = record.get_int64(0);
    r.sti_person_id = record.get_int64(26);
    d::each<StiPersonOutdatedCallbackU>(dll, err_stream, "StiPersonOutdated", u_count, u_funcs,
                                        u_userdata, [&](auto f, void* user) { f(r, user); });
  });
}

}  // namespace deze
