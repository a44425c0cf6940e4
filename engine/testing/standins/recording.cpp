// Recording kinds: every creation and call is kept in the log as text; the
// operations hand back fixed, recognisable results.
#include <algorithm>
#include <atomic>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/convert_errors.h"
#include "api/template.h"
#include "capturer/capturer.h"
#include "deze/stl_wraps.h"
#include "estimators/estimators.h"
#include "liveness/camera_calibrator.h"
#include "liveness/depth_liveness.h"
#include "liveness/ir_liveness.h"
#include "liveness/liveness.h"
#include "liveness/liveness_2d.h"
#include "recognizer/recognizer.h"
#include "standins/standins.h"
#include "standins/video_worker_texts.h"
#include "video_worker/video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::standins {

void CallLog::add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::string CallLog::last(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->compare(0, prefix.size(), prefix) == 0) return *it;
  return "";
}

namespace {

constexpr const char kRecording[] = "standin_recording";

std::string overridesText(int count, const char* const* names, const double* values) {
  std::ostringstream text;
  text.precision(9);
  text << '[';
  for (int i = 0; i < count && names && values; ++i)
    text << (i ? ", " : "") << (names[i] ? names[i] : "null") << '=' << values[i];
  text << ']';
  return text.str();
}

// "create Class(path, sdk_dir, [overrides], extras...)".
template <typename... Extra>
std::string creation(const char* class_name, const kinds::ConfigArgs& args, const Extra&... extra) {
  return callText(
      (std::string("create ") + class_name).c_str(), args.path.c_str(), args.sdk_dir.c_str(),
      overridesText(args.overrides_count, args.override_names, args.override_values).c_str(),
      extra...);
}

// The base every recording kind shares: the log and the count of its
// destruction.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<CallLog> log) : log_(std::move(log)) { ++log_->created; }
  ~Recorder() { ++log_->destroyed; }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 protected:
  // The call's text, as logged.
  template <typename... Args>
  std::string record(const char* op, const Args&... args) const {
    std::string call = callText(op, args...);
    log_->add(call);
    return call;
  }
  std::shared_ptr<CallLog> log_;
};

void writeText(deze::stl_wraps::WrapOStream& stream, const char* text) {
  stream.write(text, std::char_traits<char>::length(text));
}

class RecordingCapturer : public CapturerImpl, Recorder {
 public:
  using Recorder::Recorder;
  void capture(const unsigned char* data, int data_size, void* context, SamplesCallback callback,
               apiException** out_exception) override {
    *out_exception = nullptr;
    record("capture", data, data_size, context, callback);
    callback(context, nullptr, 0);
  }
  void capture(const void* data, int width, int height, int format, bool with_crop, int crop_x,
               int crop_y, int crop_w, int crop_h, void* context, SamplesCallback callback,
               apiException** out_exception) override {
    *out_exception = nullptr;
    record("capture", data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h,
           context, callback);
    callback(context, nullptr, 0);
  }
  RawSampleImpl* manualCapture(const void* data, int width, int height, int format, bool with_crop,
                               int crop_x, int crop_y, int crop_w, int crop_h, float left_eye_x,
                               float left_eye_y, float right_eye_x, float right_eye_y,
                               apiException** out_exception) override {
    *out_exception = nullptr;
    record("manualCapture", data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h,
           left_eye_x, left_eye_y, right_eye_x, right_eye_y);
    return nullptr;
  }
  RawSampleImpl* manualCapture(const void* data, int width, int height, int format, bool with_crop,
                               int crop_x, int crop_y, int crop_w, int crop_h, const float* points,
                               int count, apiException** out_exception) override {
    *out_exception = nullptr;
    record("manualCapture", data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h,
           points, count);
    return nullptr;
  }
  RawSampleImpl* manualCapture(const unsigned char* data, int data_size, float left_eye_x,
                               float left_eye_y, float right_eye_x, float right_eye_y,
                               apiException** out_exception) override {
    *out_exception = nullptr;
    record("manualCapture", data, data_size, left_eye_x, left_eye_y, right_eye_x, right_eye_y);
    return nullptr;
  }
  RawSampleImpl* manualCapture(const unsigned char* data, int data_size, const float* points,
                               int count, apiException** out_exception) override {
    *out_exception = nullptr;
    record("manualCapture", data, data_size, points, count);
    return nullptr;
  }
  void resetHistory(apiException** out_exception) override {
    *out_exception = nullptr;
    record("resetHistory");
  }
  int getType(apiException** out_exception) override {
    *out_exception = nullptr;
    record("getType");
    return 0;
  }
  void setParameter(const char* name, double value, apiException** out_exception) override {
    *out_exception = nullptr;
    record("setParameter", name, value);
  }
};

// A template of the recording kind: its stored form is the text of the call
// that made it.
class RecordingTemplate : public Template, Recorder {
 public:
  RecordingTemplate(std::shared_ptr<CallLog> log, std::string text)
      : Recorder(std::move(log)), text_(std::move(text)) {}
  using Template::getMethodName;
  using Template::save;

 private:
  std::string getMethodName() const override { return kRecording; }
  void save(deze::stl_wraps::WrapOStream& stream) const override {
    stream.write(text_.data(), text_.size());
  }

  const std::string text_;
};

// The stored form of any engine template.
std::string storedForm(const TemplateImpl* templ) {
  std::ostringstream bytes;
  deze::stl_wraps::WrapOStreamImpl stream(bytes);
  apiException* e = nullptr;
  static_cast<const Template*>(templ)->save(stream, &e);
  if (e != nullptr) {
    const std::string text = e->message;
    apiObject_destructor(e);
    throw std::runtime_error(text);
  }
  return bytes.str();
}

// An index over the stored forms of its templates, checked by the base
// constructor first; `at` makes a recording template of one of them. It
// refuses what the engine's own index refuses.
class RecordingIndex : public TemplatesIndex, Recorder {
 public:
  RecordingIndex(std::shared_ptr<CallLog> log, int64_t count, const TemplateImpl* const* templates,
                 int search_threads)
      : TemplatesIndex(kRecording, search_threads, false,
                       static_cast<int>(std::min<int64_t>(count, INT_MAX))),
        Recorder(std::move(log)) {
    for (int64_t i = 0; i < count; ++i) forms_.push_back(storedForm(templates[i]));
  }
  using TemplatesIndex::at;
  using TemplatesIndex::getMethodName;
  using TemplatesIndex::reserveSearchMemory;
  using TemplatesIndex::size;

 private:
  std::string getMethodName() const override { return kRecording; }
  int64_t size() const override { return static_cast<int64_t>(forms_.size()); }
  Template* at(uint64_t index) const override {
    if (index >= forms_.size()) vud::utils::rassert::failPlain("index < size()", 0xa5a7e1d6);
    return new RecordingTemplate(log_, forms_[index]);
  }
  void reserveSearchMemory(int64_t queries_count) const override {
    RASSERT(queries_count >= 0, 0x43231da3);
    record("reserveSearchMemory", queries_count);
  }

  std::vector<std::string> forms_;
};

// A method whose operations log what they receive and hand back fixed
// results; the base's guards and conversion stand in front of it.
class RecordingRecognizer : public Recognizer, Recorder {
 public:
  RecordingRecognizer(std::shared_ptr<CallLog> log, const Flags& flags)
      : Recognizer(flags.processing, flags.matching), Recorder(std::move(log)) {}

  std::string getMethodName() const override {
    record("getMethodName");
    return kRecording;
  }
  TemplateImpl* processing(const RawSample& sample) const override {
    return new RecordingTemplate(log_, record("processing", &sample));
  }
  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& /*stream*/) const override {
    return new RecordingTemplate(log_, record("loadTemplate"));
  }
  ROCCurvePoint verifyMatch(const TemplateImpl& template1,
                            const TemplateImpl& template2) const override {
    record("verifyMatch", &template1, &template2);
    return kPoint;
  }
  VerifyMatchFree getVerifyMatchFree() const override {
    return [](const TemplateImpl&, const TemplateImpl&) { return kPoint.distance; };
  }
  TemplatesIndexImpl* createIndex(bool flag, int search_threads, uint64_t templates_count,
                                  const TemplateImpl* const* templates) const override {
    record("createIndex", flag, search_threads, templates_count);
    return new RecordingIndex(log_, static_cast<int64_t>(templates_count), templates,
                              search_threads);
  }
  void search(bool acceleration, uint64_t queries_count, const TemplateImpl* const* /*queries*/,
              const TemplatesIndexImpl& index, int64_t k,
              const SearchResultPtrs& results) const override {
    record("search", acceleration, queries_count, &index, k, results.element_ids, results.distances,
           results.fars, results.frrs, results.scores);
  }
  ROCCurvePoint getROCCurvePointByDistanceThreshold(double value) const override {
    return rocPoint("getROCCurvePointByDistanceThreshold", value);
  }
  ROCCurvePoint getROCCurvePointByFAR(double value) const override {
    return rocPoint("getROCCurvePointByFAR", value);
  }
  ROCCurvePoint getROCCurvePointByFRR(double value) const override {
    return rocPoint("getROCCurvePointByFRR", value);
  }
  ROCCurvePoint getROCCurvePointByScoreThreshold(double value) const override {
    return rocPoint("getROCCurvePointByScoreThreshold", value);
  }
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override {
    return new RecordingTemplate(log_, storedForm(&templ));
  }
  void chooseRepresentativeTemplatesSet(const TemplateImpl* const* /*templates*/,
                                        const signed char* weights, int templates_count,
                                        int* result, int result_size) const override {
    record("chooseRepresentativeTemplatesSet", weights, templates_count, result, result_size);
  }

 private:
  static constexpr ROCCurvePoint kPoint{1, 2, 3, 4};

  ROCCurvePoint rocPoint(const char* op, double value) const {
    record(op, value);
    return kPoint;
  }
};

class RecordingQuality : public QualityEstimator, Recorder {
 public:
  using Recorder::Recorder;
  void estimateQuality(const RawSampleImpl& sample, int& lighting, int& noise, int& sharpness,
                       int& flare, apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateQuality", &sample);
    lighting = 1, noise = 2, sharpness = 3, flare = 4;
  }
  void estimateQuality(const RawSampleImpl& sample, int& lighting, int& noise, int& sharpness,
                       int& flare, int& dynamic_range, int& watermark,
                       apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateQuality6", &sample);
    lighting = 1, noise = 2, sharpness = 3, flare = 4, dynamic_range = 5, watermark = 6;
  }
  QualityEstimate estimateQuality(const RawSample& /*sample*/) const override { return {}; }
};

class RecordingFaceQuality : public FaceQualityEstimator, Recorder {
 public:
  using Recorder::Recorder;
  float estimateQuality(const RawSampleImpl& sample, apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateQuality", &sample);
    return 0.5f;
  }
};

class RecordingAgeGender : public AgeGenderEstimator, Recorder {
 public:
  using Recorder::Recorder;
  void estimateAgeGender(const RawSampleImpl& sample, int& age, int& gender, float& age_years,
                         apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateAgeGender", &sample);
    age = 2, gender = 1, age_years = 33.5f;
  }
  AgeGender estimateAgeGender(const RawSample& /*sample*/) const override { return {2, 33.5f, 1}; }
};

class RecordingEmotions : public EmotionsEstimator, Recorder {
 public:
  using Recorder::Recorder;
  int estimateEmotions(const RawSampleImpl& sample, deze::stl_wraps::WrapOStream& /*stream*/,
                       apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateEmotions", &sample);
    return 0;
  }
  Emotions estimateEmotions(const RawSample& /*sample*/) const override { return {}; }
};

class RecordingFaceAttributes : public FaceAttributesEstimator, Recorder {
 public:
  using Recorder::Recorder;
  void getTaskName(deze::stl_wraps::WrapOStream& stream, apiException** out_exception) override {
    *out_exception = nullptr;
    record("getTaskName");
    writeText(stream, kRecording);
  }
  void estimateMaskedFace(const RawSampleImpl& sample, int& verdict, float& score,
                          apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateMaskedFace", &sample);
    verdict = 1, score = 0.5f;
  }
  void estimateEyesOpenness(const RawSampleImpl& sample, int& left_verdict, int& right_verdict,
                            float& left_score, float& right_score,
                            apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateEyesOpenness", &sample);
    left_verdict = 1, right_verdict = 2, left_score = 0.25f, right_score = 0.75f;
  }
  void estimateBackgroundUniformity(const RawSampleImpl& sample, int& verdict, float& score,
                                    apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateBackgroundUniformity", &sample);
    verdict = 1, score = 0.5f;
  }
};

class RecordingLiveness : public LivenessEstimator, Recorder {
 public:
  using Recorder::Recorder;
  void addSample(const RawSampleImpl& sample, apiException** out_exception) override {
    *out_exception = nullptr;
    record("addSample", &sample);
  }
  int estimateLiveness(apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateLiveness");
    return 1;
  }
};

class RecordingDepthLiveness : public DepthLivenessEstimator, Recorder {
 public:
  using Recorder::Recorder;
  int estimateLiveness(const RawSampleImpl& sample, int depth_rows, int depth_cols, float offset_x,
                       float offset_y, float scale_x, float scale_y, float horizontal_fov,
                       float vertical_fov, float depth_unit_in_mm, const uint16_t* depth_data,
                       int depth_row_stride_in_bytes, apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateLiveness", &sample, depth_rows, depth_cols, offset_x, offset_y, scale_x,
           scale_y, horizontal_fov, vertical_fov, depth_unit_in_mm, depth_data,
           depth_row_stride_in_bytes);
    return 1;
  }
  Verdict estimate(const RawSampleImpl& sample, const DepthFrame& frame) const override {
    record("estimate", &sample, frame.depth.rows, frame.depth.cols, frame.depth.data);
    return NOT_COMPUTED;
  }
};

class RecordingIRLiveness : public IRLivenessEstimator, Recorder {
 public:
  using Recorder::Recorder;
  int estimateLiveness(const RawSampleImpl& sample, int ir_rows, int ir_cols, float value1,
                       float value2, float value3, float value4, float value5, float value6,
                       const uint16_t* ir_data, int ir_row_stride_in_bytes,
                       apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateLiveness", &sample, ir_rows, ir_cols, value1, value2, value3, value4, value5,
           value6, ir_data, ir_row_stride_in_bytes);
    return 1;
  }
  Verdict estimate(const RawSampleImpl& sample, const IRFrame& frame) const override {
    record("estimate", &sample, frame.ir_image.rows, frame.ir_image.cols, frame.ir_image.data);
    return NOT_COMPUTED;
  }
};

class RecordingLiveness2D : public Liveness2DEstimatorImpl, Recorder {
 public:
  using Recorder::Recorder;
  void estimateLiveness(const RawSampleImpl& sample, int& verdict, float& score,
                        apiException** out_exception) override {
    *out_exception = nullptr;
    record("estimateLiveness", &sample);
    verdict = 1, score = 0.5f;
  }
};

class RecordingCalibrator : public CameraCalibratorImpl, Recorder {
 public:
  using Recorder::Recorder;
  void initCalibration(int image_width, int image_height, int pattern_type, int pattern_width,
                       int pattern_height, int fix_aspect_ratio, int calib_zero_tangent_dist,
                       int calib_fix_principal_point, int rational_distortion_model,
                       apiException** out_exception) override {
    *out_exception = nullptr;
    record("initCalibration", image_width, image_height, pattern_type, pattern_width,
           pattern_height, fix_aspect_ratio, calib_zero_tangent_dist, calib_fix_principal_point,
           rational_distortion_model);
  }
  void addImage(const void* data, int width, int height, int format, bool with_crop, int crop_x,
                int crop_y, int crop_w, int crop_h, int& result, int& pattern_points,
                float* pattern_out, apiException** out_exception) override {
    *out_exception = nullptr;
    record("addImage", data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h,
           pattern_out);
    result = 0, pattern_points = 0;
  }
  float getPatternSpaceCoverProgress(apiException** out_exception) const override {
    *out_exception = nullptr;
    record("getPatternSpaceCoverProgress");
    return 0.5f;
  }
  bool getTip(float* pattern_out, apiException** out_exception) override {
    *out_exception = nullptr;
    record("getTip", pattern_out);
    return false;
  }
  float calibrate(int option, apiException** out_exception) override {
    *out_exception = nullptr;
    record("calibrate", option);
    return 0.5f;
  }
  void saveCameraParameters(deze::stl_wraps::WrapOStream& stream,
                            apiException** out_exception) const override {
    *out_exception = nullptr;
    record("saveCameraParameters");
    writeText(stream, kRecording);
  }
  void loadCameraParameters(deze::stl_wraps::WrapIStream& /*stream*/,
                            apiException** out_exception) override {
    *out_exception = nullptr;
    record("loadCameraParameters");
  }
  void undistort(const void* data, int width, int height, int format, bool with_crop, int crop_x,
                 int crop_y, int crop_w, int crop_h, float alpha, void* result_buffer,
                 apiException** out_exception) const override {
    *out_exception = nullptr;
    record("undistort", data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h,
           alpha, result_buffer);
  }
};

// The public worker over answers of its own: it records the API operations
// the C entries forward (its overrides replace the public object's work)
// and answers the implementation's operations with defaults.
class RecordingVideoWorker : public VideoWorker, Recorder {
 public:
  RecordingVideoWorker(std::shared_ptr<CallLog> log, const VideoWorker::Params& p)
      : VideoWorker(p.tracking_callback, p.template_created_callback, p.match_found_callback,
                    p.tracking_lost_callback, p.sti_person_outdated_callback),
        Recorder(std::move(log)) {}
  ~RecordingVideoWorker() override { stopCallbacker(); }

  void setThisVW(void* this_vw, apiException** out_exception) override {
    record("setThisVW", this_vw);
    VideoWorker::setThisVW(this_vw, out_exception);
  }
  void getMethodName(deze::stl_wraps::WrapOStream& stream, apiException** out_exception) override {
    record("getMethodName");
    VideoWorker::getMethodName(stream, out_exception);
  }
  int getStreamsCount(apiException** out_exception) override {
    record("getStreamsCount");
    return VideoWorker::getStreamsCount(out_exception);
  }
  int getTrackingConveyorSize(int stream_id, apiException** out_exception) override {
    record("getTrackingConveyorSize", stream_id);
    return VideoWorker::getTrackingConveyorSize(stream_id, out_exception);
  }
  int addVideoFrame(const void* data, int width, int height, int format, bool with_crop, int crop_x,
                    int crop_y, int crop_w, int crop_h, int stream_id, uint64_t timestamp,
                    apiException** out_exception) override {
    *out_exception = nullptr;
    record("addVideoFrame", data, width, height, format, with_crop, crop_x, crop_y, crop_w, crop_h,
           stream_id, timestamp);
    return ++frames_;
  }
  void addDepthFrame(int depth_rows, int depth_cols, float offset_x, float offset_y, float scale_x,
                     float scale_y, float horizontal_fov, float vertical_fov,
                     float depth_unit_in_mm, const uint16_t* depth_data,
                     int depth_row_stride_in_bytes, int stream_id, uint64_t timestamp,
                     apiException** out_exception) override {
    *out_exception = nullptr;
    record("addDepthFrame", depth_rows, depth_cols, offset_x, offset_y, scale_x, scale_y,
           horizontal_fov, vertical_fov, depth_unit_in_mm, depth_data, depth_row_stride_in_bytes,
           stream_id, timestamp);
  }
  void addIRFrame(int ir_rows, int ir_cols, float value1, float value2, float value3, float value4,
                  float value5, float value6, const uint16_t* ir_data, int ir_row_stride_in_bytes,
                  int stream_id, uint64_t timestamp, apiException** out_exception) override {
    *out_exception = nullptr;
    record("addIRFrame", ir_rows, ir_cols, value1, value2, value3, value4, value5, value6, ir_data,
           ir_row_stride_in_bytes, stream_id, timestamp);
  }
  void resetTrackerOnStream(int stream_id, apiException** out_exception) override {
    record("resetTrackerOnStream", stream_id);
    VideoWorker::resetTrackerOnStream(stream_id, out_exception);
  }
  int resetStream(int stream_id, apiException** out_exception) override {
    record("resetStream", stream_id);
    return VideoWorker::resetStream(stream_id, out_exception);
  }
  void checkExceptions(apiException** out_exception) override {
    record("checkExceptions");
    VideoWorker::checkExceptions(out_exception);
  }
  int addTrackingCallback(void* callback, void* user, apiException** out_exception) override {
    return added("addTrackingCallback", callback, user, out_exception);
  }
  int addTrackingCallbackU(void* callback, void* user, apiException** out_exception) override {
    return added("addTrackingCallbackU", callback, user, out_exception);
  }
  void removeTrackingCallback(int id, apiException** out_exception) override {
    removed("removeTrackingCallback", id, out_exception);
  }
  int addTemplateCreatedCallback(void* callback, void* user,
                                 apiException** out_exception) override {
    return added("addTemplateCreatedCallback", callback, user, out_exception);
  }
  int addTemplateCreatedCallbackU(void* callback, void* user,
                                  apiException** out_exception) override {
    return added("addTemplateCreatedCallbackU", callback, user, out_exception);
  }
  void removeTemplateCreatedCallback(int id, apiException** out_exception) override {
    removed("removeTemplateCreatedCallback", id, out_exception);
  }
  int addMatchFoundCallback(void* callback, void* user, apiException** out_exception) override {
    return added("addMatchFoundCallback", callback, user, out_exception);
  }
  int addMatchFoundCallbackU(void* callback, void* user, apiException** out_exception) override {
    return added("addMatchFoundCallbackU", callback, user, out_exception);
  }
  int addMatchFoundCallbackExt(void* callback, void* user, apiException** out_exception) override {
    return added("addMatchFoundCallbackExt", callback, user, out_exception);
  }
  void removeMatchFoundCallback(int id, apiException** out_exception) override {
    removed("removeMatchFoundCallback", id, out_exception);
  }
  int addTrackingLostCallback(void* callback, void* user, apiException** out_exception) override {
    return added("addTrackingLostCallback", callback, user, out_exception);
  }
  int addTrackingLostCallbackU(void* callback, void* user, apiException** out_exception) override {
    return added("addTrackingLostCallbackU", callback, user, out_exception);
  }
  void removeTrackingLostCallback(int id, apiException** out_exception) override {
    removed("removeTrackingLostCallback", id, out_exception);
  }
  int addStiPersonOutdatedCallback(void* callback, void* user,
                                   apiException** out_exception) override {
    return added("addStiPersonOutdatedCallback", callback, user, out_exception);
  }
  void removeStiPersonOutdatedCallback(int id, apiException** out_exception) override {
    removed("removeStiPersonOutdatedCallback", id, out_exception);
  }
  void toggleSomething(int stream_id, int mode, apiException** out_exception) override {
    record("toggleSomething", stream_id, mode);
    VideoWorker::toggleSomething(stream_id, mode, out_exception);
  }
  void setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                   const uint64_t* person_ids, const void* const* templates,
                   const float* distance_thresholds, apiException** out_exception) override {
    record("setDatabase", acceleration, elements_count, element_ids, person_ids, templates,
           distance_thresholds);
    VideoWorker::setDatabase(acceleration, elements_count, element_ids, person_ids, templates,
                             distance_thresholds, out_exception);
  }
  void setParameter(const char* name, double value, apiException** out_exception) override {
    record("setParameter", name, value);
    VideoWorker::setParameter(name, value, out_exception);
  }
  void* poolTrackResults(int timeout, apiException** out_exception) override {
    *out_exception = nullptr;
    record("poolTrackResults", timeout);
    return nullptr;
  }

 private:
  std::string getMethodName() const override { return kRecording; }
  int getStreamsCount() const override { return 1; }
  int getTrackingConveyorSize(int /*stream_id*/) const override { return 0; }
  void setDatabase(int, int, const uint64_t*, const uint64_t*, const TemplateImpl* const*,
                   const float*) override {}
  void setParameter(const std::string& /*name*/, double /*value*/) override {}
  int addVideoFrame(const std::shared_ptr<imaget::ImageT>& /*image*/, int /*stream_id*/,
                    uint64_t /*timestamp*/) override {
    return 0;
  }
  void addDepthFrame(const deze::DepthMapRaw& /*depth*/, int /*stream_id*/,
                     uint64_t /*timestamp*/) override {}
  void addIRFrame(const deze::IRFrameRaw& /*ir*/, int /*stream_id*/,
                  uint64_t /*timestamp*/) override {}
  void* poolTrackResults(int /*timeout*/) override { return nullptr; }
  int resetStream(int /*stream_id*/) override { return 0; }
  void resetTrackerOnStream(int /*stream_id*/) override {}
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override {
    return new RecordingTemplate(log_, storedForm(&templ));
  }
  void toggleSomething(int /*stream_id*/, int /*code*/) override {}

  int added(const char* op, void* callback, void* user, apiException** out_exception) {
    *out_exception = nullptr;
    record(op, callback, user);
    return ++callbacks_;
  }
  void removed(const char* op, int id, apiException** out_exception) {
    *out_exception = nullptr;
    record(op, id);
  }

  std::atomic<int> frames_{0};
  std::atomic<int> callbacks_{0};
};

}  // namespace

std::string videoWorkerCreation(const kinds::ConfigArgs& args, const VideoWorker::Params& p) {
  return creation("VideoWorker", args, p.tracking_callback, p.template_created_callback,
                  p.match_found_callback, p.tracking_lost_callback, p.sti_person_outdated_callback,
                  p.recognizer_ini_file,
                  overridesText(p.recognizer_overrides_count, p.recognizer_override_names,
                                p.recognizer_override_values)
                      .c_str(),
                  p.streams_count, p.processing_threads_count, p.matching_threads_count,
                  p.short_time_identification_enabled,
                  p.short_time_identification_distance_threshold,
                  p.short_time_identification_outdate_time_seconds, p.age_gender_threads_count,
                  p.emotions_threads_count);
}

std::vector<kinds::Scoped> installRecording(std::shared_ptr<CallLog> log) {
  std::vector<kinds::Scoped> guards;
  guards.push_back(Capturer::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
    log->add(creation("Capturer", args));
    return std::make_unique<RecordingCapturer>(log);
  }));
  guards.push_back(Recognizer::installKind(
      kRecording, [log](const kinds::ConfigArgs& args, const Recognizer::Flags& flags, int depth) {
        log->add(creation("Recognizer", args, flags.processing, flags.matching, flags.third,
                          flags.processing_less_memory_consumption, depth));
        return std::make_unique<RecordingRecognizer>(log, flags);
      }));
  guards.push_back(QualityEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
    log->add(creation("QualityEstimator", args));
    return std::make_unique<RecordingQuality>(log);
  }));
  guards.push_back(
      FaceQualityEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
        log->add(creation("FaceQualityEstimator", args));
        return std::make_unique<RecordingFaceQuality>(log);
      }));
  guards.push_back(
      AgeGenderEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
        log->add(creation("AgeGenderEstimator", args));
        return std::make_unique<RecordingAgeGender>(log);
      }));
  guards.push_back(
      EmotionsEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args, bool flag) {
        log->add(creation("EmotionsEstimator", args, flag));
        return std::make_unique<RecordingEmotions>(log);
      }));
  guards.push_back(
      FaceAttributesEstimator::installKind([log](const kinds::ConfigArgs& args, bool flag) {
        log->add(creation("FaceAttributesEstimator", args, flag));
        return std::make_unique<RecordingFaceAttributes>(log);
      }));
  guards.push_back(LivenessEstimator::installKind([log] {
    log->add("create LivenessEstimator()");
    return std::make_unique<RecordingLiveness>(log);
  }));
  guards.push_back(
      DepthLivenessEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
        log->add(creation("DepthLivenessEstimator", args));
        return std::make_unique<RecordingDepthLiveness>(log);
      }));
  guards.push_back(
      IRLivenessEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
        log->add(creation("IRLivenessEstimator", args));
        return std::make_unique<RecordingIRLiveness>(log);
      }));
  guards.push_back(
      Liveness2DEstimator::installKind(kRecording, [log](const kinds::ConfigArgs& args) {
        log->add(creation("Liveness2DEstimator", args));
        return std::make_unique<RecordingLiveness2D>(log);
      }));
  guards.push_back(CameraCalibrator::installKind([log] {
    log->add("create CameraCalibrator()");
    return std::make_unique<RecordingCalibrator>(log);
  }));
  guards.push_back(VideoWorker::installKind(
      kRecording, [log](const kinds::ConfigArgs& args, const VideoWorker::Params& p) {
        log->add(videoWorkerCreation(args, p));
        return std::make_unique<RecordingVideoWorker>(log, p);
      }));
  return guards;
}

}  // namespace deze::facerec::standins
