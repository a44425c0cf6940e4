// The forwarders of the C interface: each checks its stream pair and its
// out-parameter, fills the defaults of the short forms, and calls the
// engine object's operation of the same name, which converts its own
// failures; only the callback record's reads are converted here.
#include <cstdint>
#include <limits>
#include <memory>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "api/functional_streams.h"
#include "api/struct_storage.h"
#include "api/template.h"
#include "capturer/capturer.h"
#include "estimators/estimators.h"
#include "liveness/liveness.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "service/entry_frame.h"
#include "service/implementer.h"
#include "service/rorurud_areravo.h"
#include "video_worker/video_worker.h"
#include "vud/data/context.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::capi {

namespace {

using namespace frame;
using vud::data::context::v2::Context;

// The largest 64-bit value, 18446744073709551615, stands for a frame that came without a
// timestamp. A caller who passes that same number to the timestamp form cannot be told apart from
// one who gave none.
constexpr uint64_t kNoTimestamp = std::numeric_limits<uint64_t>::max();

// The sample entries go through here whether they declare the handle const or not, so a sample is
// used only through its const operations. In calls that also pass outOf(out_exception), the two
// arguments have no fixed order between them, so do not depend on which refusal comes first when
// both are bad.
inline const RawSampleImpl& sampleOf(const void* handle) {
  return asConst<RawSampleImpl>(handle, "face sample");
}

// The record's reads throw their check errors; the entry reports them with
// its own wrap code, the check's code kept.
template <typename T>
T readSlot(const void* storage, T (StructStorage::*read)(int) const, int field_id,
           uint32_t wrap_code, void** out_exception) {
  // Resolved outside the converted part: a failure of this cast leaves the entry as it is raised
  // and gets no wrap code.
  const StructStorage& record = asConst<StructStorage>(storage);
  // Value-initialised, so a failed read returns 0, 0.0 or a null pointer, depending on T. Zero is
  // also a legal field value, hence the caller has to look at out_exception to tell the two apart.
  T value{};
  // The getter is called through a member pointer, which lets one function serve the three field
  // types. The assignment happens only if the read did not throw.
  convert(out_exception, wrap_code, [&] { value = (record.*read)(field_id); });
  return value;
}

}  // namespace

// --- callback record ------------------------------------------------------

int64_t Implementer::StructStorage_get_int64(const void* storage, int field_id,
                                             void** out_exception) {
  // T is deduced from the getter, so the entry's return type and the getter's must agree. The wrap
  // code differs in each of the three readers and shows which entry reported the error.
  return readSlot(storage, &StructStorage::getInt64, field_id, 0xb2143eeb, out_exception);
}

double Implementer::StructStorage_get_double(const void* storage, int field_id,
                                             void** out_exception) {
  // A failed read gives 0.0 here.
  return readSlot(storage, &StructStorage::getDouble, field_id, 0xd356626d, out_exception);
}

const void* Implementer::StructStorage_get_pointer(const void* storage, int field_id,
                                                   void** out_exception) {
  // The pointer is passed out as the record holds it; no ownership changes hands in this function.
  return readSlot(storage, &StructStorage::getPointer, field_id, 0x29298058, out_exception);
}

// --- video worker ---------------------------------------------------------

void Implementer::VideoWorker_errStreamWriteFunc(void* err_stream, const void* data, size_t size) {
  // There is no out-parameter, so nothing is converted here. The context must be the address of a
  // WrapOStream itself, since a static_cast from void* cannot correct the address of another type.
  // The size goes on as a byte count, so data may contain zero bytes.
  static_cast<deze::stl_wraps::WrapOStream*>(err_stream)
      ->write(static_cast<const char*>(data), size);
}

void Implementer::VideoWorker_setThisVW(void* vw, void* this_vw, void** out_exception) {
  // Only vw is resolved to an object. this_vw stays an untyped pointer and is handed over without
  // being looked at.
  as<VideoWorker>(vw).setThisVW(this_vw, outOf(out_exception));
}

void Implementer::VideoWorker_getMethodName(void* vw, void* stream, WriteFunc write_func,
                                            void** out_exception) {
  // The sink is built in a statement of its own so that the stream pair is checked before
  // out_exception is. Folding it into the call below would lose that order. The sink is a local,
  // so the operation must be done with it when it returns.
  auto sink = output(stream, write_func);
  as<VideoWorker>(vw).getMethodName(sink, outOf(out_exception));
}

int Implementer::VideoWorker_getStreamsCount(void* vw, void** out_exception) {
  // The handle is resolved before the arguments are evaluated, which C++17 guarantees for a member
  // call. With a bad handle and a null out_exception, the handle's refusal therefore comes first.
  return as<VideoWorker>(vw).getStreamsCount(outOf(out_exception));
}

int Implementer::VideoWorker_getTrackingConveyorSize(void* vw, int stream_id,
                                                     void** out_exception) {
  // The stream number is not checked here; its range is the worker's business.
  return as<VideoWorker>(vw).getTrackingConveyorSize(stream_id, outOf(out_exception));
}

int Implementer::VideoWorker_addVideoFrame(void* vw, const void* data, int width, int height,
                                           int format, int stream_id, void** out_exception) {
  // The short form of the crop entry below. The false and the four -1 fill with_crop, crop_x,
  // crop_y, crop_w and crop_h, and the missing timestamp becomes kNoTimestamp. Since so many
  // neighbours are ints, keep the order in step with the full form: a shifted argument would still
  // compile.
  return as<VideoWorker>(vw).addVideoFrame(data, width, height, format, false, -1, -1, -1, -1,
                                           stream_id, kNoTimestamp, outOf(out_exception));
}

int Implementer::VideoWorker_addVideoFrameWithTimestamp(void* vw, const void* data, int width,
                                                        int height, int format, int stream_id,
                                                        uint64_t timestamp, void** out_exception) {
  // Again without a crop, but the caller's timestamp is passed on unchanged, including 0, which is
  // not treated as missing.
  return as<VideoWorker>(vw).addVideoFrame(data, width, height, format, false, -1, -1, -1, -1,
                                           stream_id, timestamp, outOf(out_exception));
}

int Implementer::VideoWorker_addVideoFrameWithTimestamp_with_crop(
    void* vw, const void* data, int width, int height, int format, int with_crop, int crop_x,
    int crop_y, int crop_w, int crop_h, int stream_id, uint64_t timestamp, void** out_exception) {
  // Any non-zero with_crop switches the crop on, so 2 and -1 count like 1. The four crop numbers
  // are passed even when the flag is 0, and it is then the flag that tells the worker how to take
  // them.
  return as<VideoWorker>(vw).addVideoFrame(data, width, height, format, with_crop != 0, crop_x,
                                           crop_y, crop_w, crop_h, stream_id, timestamp,
                                           outOf(out_exception));
}

void Implementer::VideoWorker_addDepthFrame(void* vw, int rows, int cols, float offset_x,
                                            float offset_y, float scale_x, float scale_y,
                                            float horizontal_fov, float vertical_fov,
                                            float depth_unit_in_mm, const uint16_t* depth_data,
                                            int stride, int stream_id, uint64_t timestamp,
                                            void** out_exception) {
  // Takes rows before cols, the reverse of the width and height order of addVideoFrame: a 640 by
  // 480 map is passed as 480, 640. The seven floats that follow are told apart only by position,
  // so a swap among them would go unnoticed by the compiler.
  as<VideoWorker>(vw).addDepthFrame(rows, cols, offset_x, offset_y, scale_x, scale_y,
                                    horizontal_fov, vertical_fov, depth_unit_in_mm, depth_data,
                                    stride, stream_id, timestamp, outOf(out_exception));
}

void Implementer::VideoWorker_addIRFrame(void* vw, int rows, int cols, float v1, float v2, float v3,
                                         float v4, float v5, float v6, const uint16_t* ir_data,
                                         int stride, int stream_id, uint64_t timestamp,
                                         void** out_exception) {
  // Same layout as the depth entry, with rows first and the 16-bit data after the floats, but with
  // six floats instead of seven. They are forwarded strictly in order.
  as<VideoWorker>(vw).addIRFrame(rows, cols, v1, v2, v3, v4, v5, v6, ir_data, stride, stream_id,
                                 timestamp, outOf(out_exception));
}

void Implementer::VideoWorker_resetTrackerOnStream(void* vw, int stream_id, void** out_exception) {
  // Gives back nothing, while resetStream returns an int. The two are separate operations of the
  // worker, so one cannot replace the other.
  as<VideoWorker>(vw).resetTrackerOnStream(stream_id, outOf(out_exception));
}

int Implementer::VideoWorker_resetStream(void* vw, int stream_id, void** out_exception) {
  // The worker's int is returned untouched. Whether the call failed is told by out_exception and
  // not by this number.
  return as<VideoWorker>(vw).resetStream(stream_id, outOf(out_exception));
}

void Implementer::VideoWorker_checkExceptions(void* vw, void** out_exception) {
  // There is no result, so whatever this call has to say can reach the caller only through
  // out_exception.
  as<VideoWorker>(vw).checkExceptions(outOf(out_exception));
}

// Defines one entry that adds a callback. The name is used twice, pasted after VideoWorker_ for
// the entry and as it stands for the worker's method, so both must be spelled the same. The
// callback is an untyped pointer here, which means the compiler cannot check that its real
// signature fits the method.
#define DEZE_VW_ADD(name)                                                        \
  int Implementer::VideoWorker_##name(void* vw, void* callback, void* user_data, \
                                      void** out_exception) {                    \
    return as<VideoWorker>(vw).name(callback, user_data, outOf(out_exception));  \
  }
// The removing counterpart: it takes an int id where the adding form takes a callback and its user
// data, and it returns nothing.
#define DEZE_VW_REMOVE(name)                                                              \
  void Implementer::VideoWorker_##name(void* vw, int callback_id, void** out_exception) { \
    as<VideoWorker>(vw).name(callback_id, outOf(out_exception));                          \
  }
// The first line, for example, becomes Implementer::VideoWorker_addTrackingCallback, which calls
// addTrackingCallback on the worker. A new row also needs a matching entry in DEZE_C_ENTRIES,
// because the class declares its functions from that table.
DEZE_VW_ADD(addTrackingCallback)
DEZE_VW_ADD(addTrackingCallbackU)
DEZE_VW_REMOVE(removeTrackingCallback)
DEZE_VW_ADD(addMatchFoundCallback)
DEZE_VW_ADD(addMatchFoundCallbackExt)
DEZE_VW_ADD(addMatchFoundCallbackU)
DEZE_VW_REMOVE(removeMatchFoundCallback)
DEZE_VW_ADD(addTrackingLostCallback)
DEZE_VW_ADD(addTrackingLostCallbackU)
DEZE_VW_REMOVE(removeTrackingLostCallback)
DEZE_VW_ADD(addTemplateCreatedCallback)
DEZE_VW_ADD(addTemplateCreatedCallbackU)
DEZE_VW_REMOVE(removeTemplateCreatedCallback)
DEZE_VW_REMOVE(removeStiPersonOutdatedCallback)
#undef DEZE_VW_ADD
#undef DEZE_VW_REMOVE

int Implementer::VideoWorker_addStiPersonOutdatedCallbackU(void* vw, void* callback,
                                                           void* user_data, void** out_exception) {
  // Written out by hand because the names differ: the entry ends in U and the worker's method does
  // not, so DEZE_VW_ADD would paste the name of the wrong method.
  return as<VideoWorker>(vw).addStiPersonOutdatedCallback(callback, user_data,
                                                          outOf(out_exception));
}

void Implementer::VideoWorker_toggleProcessing(void* vw, int stream_id, int enable,
                                               void** out_exception) {
  // Turns the on/off flag into the mode that toggleSomething takes: 5 or 1 becomes mode 1, and 0
  // becomes mode 2. The 0 is never passed on as a mode, so replacing this with the plain flag
  // would change what switching off does.
  as<VideoWorker>(vw).toggleSomething(stream_id, enable ? 1 : 2, outOf(out_exception));
}

void Implementer::VideoWorker_toggleSomething(void* vw, int stream_id, int mode,
                                              void** out_exception) {
  // The general form. Mode 1 does here what toggleProcessing does with a non-zero flag, and mode 2
  // what it does with 0; other numbers go to the worker unfiltered.
  as<VideoWorker>(vw).toggleSomething(stream_id, mode, outOf(out_exception));
}

void Implementer::VideoWorker_setDatabase(void* vw, int acceleration, int count,
                                          const uint64_t* element_ids, const uint64_t* person_ids,
                                          const void* const* templates,
                                          const float* distance_thresholds, void** out_exception) {
  // One count goes with four arrays, so element i of each belongs to the same database entry: with
  // count 3, indexes 0 to 2 are the ones described. The templates are an array of untyped handles,
  // left for the worker to resolve. acceleration stays an int here, whereas the recogniser's
  // search entries reduce it to a bool.
  as<VideoWorker>(vw).setDatabase(acceleration, count, element_ids, person_ids, templates,
                                  distance_thresholds, outOf(out_exception));
}

void Implementer::VideoWorker_setParameter(void* vw, const char* name, double value,
                                           void** out_exception) {
  // The name is passed as a raw C string and its value as a double, whatever kind of parameter it
  // is. Unknown names are for the worker to judge.
  as<VideoWorker>(vw).setParameter(name, value, outOf(out_exception));
}

void* Implementer::VideoWorker_poolTrackResults(void* vw, int stream_id, void** out_exception) {
  // Returned directly and not through handOut, so the pointer the worker gives is the very address
  // the caller receives.
  return as<VideoWorker>(vw).poolTrackResults(stream_id, outOf(out_exception));
}

// --- estimators, liveness, calibration ------------------------------------

int Implementer::DepthLivenessEstimator_estimateLiveness(
    void* estimator, const void* sample, int rows, int cols, float offset_x, float offset_y,
    float scale_x, float scale_y, float horizontal_fov, float vertical_fov, float depth_unit_in_mm,
    const uint16_t* depth_data, int stride, void** out_exception) {
  // The estimator is resolved first, then the sample. The map's description follows in the same
  // order as in VideoWorker_addDepthFrame, but without a stream number or a timestamp, since the
  // sample itself ties the map to a face.
  return as<DepthLivenessEstimatorImpl>(estimator).estimateLiveness(
      sampleOf(sample), rows, cols, offset_x, offset_y, scale_x, scale_y, horizontal_fov,
      vertical_fov, depth_unit_in_mm, depth_data, stride, outOf(out_exception));
}

int Implementer::IRLivenessEstimator_estimateLiveness(void* estimator, const void* sample, int rows,
                                                      int cols, float v1, float v2, float v3,
                                                      float v4, float v5, float v6,
                                                      const uint16_t* ir_data, int stride,
                                                      void** out_exception) {
  // The infrared counterpart, with the six floats in the order of VideoWorker_addIRFrame. The
  // estimator's int is passed on without translation.
  return as<IRLivenessEstimatorImpl>(estimator).estimateLiveness(
      sampleOf(sample), rows, cols, v1, v2, v3, v4, v5, v6, ir_data, stride, outOf(out_exception));
}

void Implementer::Liveness2DEstimator_estimateLiveness(void* estimator, const void* sample,
                                                       int* verdict, float* score,
                                                       void** out_exception) {
  // The two results become references, so the dereference happens in this call and both pointers
  // have to be valid. The operation has no return value; read the results only when no error was
  // stored.
  as<Liveness2DEstimatorImpl>(estimator).estimateLiveness(sampleOf(sample), *verdict, *score,
                                                          outOf(out_exception));
}

void Implementer::FaceAttributesEstimator_getTaskName(void* estimator, void* stream,
                                                      WriteFunc write_func, void** out_exception) {
  // The stream pair is checked even before the estimator's handle is resolved.
  auto sink = output(stream, write_func);
  as<FaceAttributesEstimator>(estimator).getTaskName(sink, outOf(out_exception));
}

void Implementer::FaceAttributesEstimator_estimateMaskedFace(void* estimator, const void* sample,
                                                             int* verdict, float* score,
                                                             void** out_exception) {
  // Uses the same estimator type as the eyes entry below, so the compiler cannot tell which of the
  // two tasks a handle was made for. The type check made here covers the class and not the task.
  as<FaceAttributesEstimator>(estimator).estimateMaskedFace(sampleOf(sample), *verdict, *score,
                                                            outOf(out_exception));
}

void Implementer::FaceAttributesEstimator_estimateEyesOpenness(
    void* estimator, const void* sample, int* left_verdict, int* right_verdict, float* left_score,
    float* right_score, void** out_exception) {
  // Results are grouped by kind and not by eye: both verdicts first, left before right, then both
  // scores in the same order. Verdict and score of one eye are thus not neighbours in the list.
  as<FaceAttributesEstimator>(estimator).estimateEyesOpenness(sampleOf(sample), *left_verdict,
                                                              *right_verdict, *left_score,
                                                              *right_score, outOf(out_exception));
}

void Implementer::CameraCalibrator_initCalibration(void* calibrator, int a, int b, int c, int d,
                                                   int e, int f, int g, int h, int i,
                                                   void** out_exception) {
  // Nine ints are forwarded purely by position. Their one-letter names give the compiler nothing
  // to check, so any change has to be made in the entry table, here and in the calibrator alike.
  as<CameraCalibratorImpl>(calibrator)
      .initCalibration(a, b, c, d, e, f, g, h, i, outOf(out_exception));
}

void Implementer::CameraCalibrator_addImage(void* calibrator, const void* data, int width,
                                            int height, int format, int* result,
                                            int* pattern_points, float* pattern_out,
                                            void** out_exception) {
  // The plain form, with the crop group filled as for a video frame. result and pattern_points are
  // passed as references and must point to valid ints, while pattern_out stays a pointer that the
  // calibrator receives as it came.
  as<CameraCalibratorImpl>(calibrator)
      .addImage(data, width, height, format, false, -1, -1, -1, -1, *result, *pattern_points,
                pattern_out, outOf(out_exception));
}

void Implementer::CameraCalibrator_addImage_with_crop(void* calibrator, const void* data, int width,
                                                      int height, int format, int with_crop,
                                                      int crop_x, int crop_y, int crop_w,
                                                      int crop_h, int* result, int* pattern_points,
                                                      float* pattern_out, void** out_exception) {
  // Same operation with the caller's crop. Both entries end in one method, so a change in the
  // calibrator's behaviour reaches them together.
  as<CameraCalibratorImpl>(calibrator)
      .addImage(data, width, height, format, with_crop != 0, crop_x, crop_y, crop_w, crop_h,
                *result, *pattern_points, pattern_out, outOf(out_exception));
}

float Implementer::CameraCalibrator_getPatternSpaceCoverProgress(void* calibrator,
                                                                 void** out_exception) {
  // The float is the calibrator's own figure, neither scaled nor clamped on the way out.
  return as<CameraCalibratorImpl>(calibrator).getPatternSpaceCoverProgress(outOf(out_exception));
}

int Implementer::CameraCalibrator_getTip(void* calibrator, float* pattern_out,
                                         void** out_exception) {
  // The calibrator answers with a bool, which becomes exactly 1 or 0 for C callers. The answer
  // does not carry the error, so a 0 has to be read together with out_exception.
  return as<CameraCalibratorImpl>(calibrator).getTip(pattern_out, outOf(out_exception)) ? 1 : 0;
}

float Implementer::CameraCalibrator_calibrate(void* calibrator, int option, void** out_exception) {
  // The option is forwarded as a bare int; no values are filtered out here.
  return as<CameraCalibratorImpl>(calibrator).calibrate(option, outOf(out_exception));
}

void Implementer::CameraCalibrator_saveCameraParameters(void* calibrator, void* stream,
                                                        WriteFunc write_func,
                                                        void** out_exception) {
  // A refused stream pair ends the call before the calibrator is touched, so nothing has been
  // written by then.
  auto sink = output(stream, write_func);
  as<CameraCalibratorImpl>(calibrator).saveCameraParameters(sink, outOf(out_exception));
}

void Implementer::CameraCalibrator_loadCameraParameters(void* calibrator, void* stream,
                                                        ReadFunc read_func, void** out_exception) {
  // The reading counterpart of output(): it joins the context and the read function into one
  // source. As with the sinks, it is checked first and lives only for this call, so the parameters
  // must be fully read before the calibrator returns.
  auto source = input(stream, read_func);
  as<CameraCalibratorImpl>(calibrator).loadCameraParameters(source, outOf(out_exception));
}

void Implementer::CameraCalibrator_undistort(void* calibrator, const void* data, int width,
                                             int height, int format, float alpha,
                                             void* result_buffer, void** out_exception) {
  // Puts alpha after the crop group. The result buffer belongs to the caller and comes without a
  // size, so it has to be large enough for the image before the call; nothing on this path can
  // find out that it is too small.
  as<CameraCalibratorImpl>(calibrator)
      .undistort(data, width, height, format, false, -1, -1, -1, -1, alpha, result_buffer,
                 outOf(out_exception));
}

void Implementer::CameraCalibrator_undistort_with_crop(void* calibrator, const void* data,
                                                       int width, int height, int format,
                                                       int with_crop, int crop_x, int crop_y,
                                                       int crop_w, int crop_h, float alpha,
                                                       void* result_buffer, void** out_exception) {
  // The cropping form shares the buffer rule of the form above.
  as<CameraCalibratorImpl>(calibrator)
      .undistort(data, width, height, format, with_crop != 0, crop_x, crop_y, crop_w, crop_h, alpha,
                 result_buffer, outOf(out_exception));
}

void Implementer::AgeGenderEstimator_estimateAgeGender(void* estimator, const void* sample,
                                                       int* age, int* gender, float* age_years,
                                                       void** out_exception) {
  // Two ints and a float come back: age and gender as whole numbers, age_years as a separate
  // floating result. age and gender are adjacent references of one type, so their order needs
  // care.
  as<AgeGenderEstimator>(estimator).estimateAgeGender(sampleOf(sample), *age, *gender, *age_years,
                                                      outOf(out_exception));
}

int Implementer::EmotionsEstimator_estimateEmotions(void* estimator, const void* sample,
                                                    void* stream, WriteFunc write_func,
                                                    void** out_exception) {
  // The estimates leave through this sink, and the int returned below comes on top of them. A
  // caller needs both.
  auto sink = output(stream, write_func);
  return as<EmotionsEstimator>(estimator).estimateEmotions(sampleOf(sample), sink,
                                                           outOf(out_exception));
}

void Implementer::QualityEstimator_estimateQuality(void* estimator, const void* sample, int* total,
                                                   int* lighting, int* noise, int* sharpness,
                                                   void** out_exception) {
  // Four int references in a row: total, lighting, noise, sharpness. Swapping two would compile
  // and silently exchange the caller's results.
  as<QualityEstimator>(estimator).estimateQuality(sampleOf(sample), *total, *lighting, *noise,
                                                  *sharpness, outOf(out_exception));
}

float Implementer::FaceQualityEstimator_estimateQuality(void* estimator, const void* sample,
                                                        void** out_exception) {
  // A different estimator class from the one above, with a single float as its result, so handles
  // of the two cannot stand in for each other.
  return as<FaceQualityEstimator>(estimator).estimateQuality(sampleOf(sample),
                                                             outOf(out_exception));
}

void Implementer::LivenessEstimator_addSample(void* estimator, const void* sample,
                                              void** out_exception) {
  // Hands one sample to the estimator; the verdict is asked for separately through
  // estimateLiveness, which takes no sample of its own.
  as<LivenessEstimator>(estimator).addSample(sampleOf(sample), outOf(out_exception));
}

int Implementer::LivenessEstimator_estimateLiveness(void* estimator, void** out_exception) {
  // Takes only the estimator, so the answer can rest on nothing but what that object already holds
  // from earlier addSample calls. Use one estimator per sequence of samples and add before asking.
  return as<LivenessEstimator>(estimator).estimateLiveness(outOf(out_exception));
}

// --- templates and template indexes ---------------------------------------

void Implementer::TemplatesIndex_getMethodName(void* index, void* stream, WriteFunc write_func,
                                               void** out_exception) {
  // Index, template, recogniser and video worker each have this entry, with the same order of
  // checks: stream pair, handle, out_exception.
  auto sink = output(stream, write_func);
  as<TemplatesIndex>(index).getMethodName(sink, outOf(out_exception));
}

int64_t Implementer::TemplatesIndex_size(void* index, void** out_exception) {
  // A 64-bit count, matching the 64-bit position that at() takes.
  return as<TemplatesIndex>(index).size(outOf(out_exception));
}

void* Implementer::TemplatesIndex_at(void* index, int64_t i, void** out_exception) {
  // handOut turns the typed pointer into the untyped handle given to the caller. The position is
  // not checked here, and handOut is applied to whatever pointer at() returned, also when at()
  // stored an error.
  return handOut(as<TemplatesIndex>(index).at(i, outOf(out_exception)));
}

void Implementer::TemplatesIndex_reserveSearchMemory(void* index, int64_t queries_count,
                                                     void** out_exception) {
  // Returns nothing; queries_count is the number the index should prepare for, and is forwarded as
  // given.
  as<TemplatesIndex>(index).reserveSearchMemory(queries_count, outOf(out_exception));
}

void Implementer::Template_getMethodName(void* templ, void* stream, WriteFunc write_func,
                                         void** out_exception) {
  // The template is resolved through the non-const as, because the entry takes its handle as a
  // plain void*.
  auto sink = output(stream, write_func);
  as<Template>(templ).getMethodName(sink, outOf(out_exception));
}

void Implementer::Template_save(void* templ, void* stream, WriteFunc write_func,
                                void** out_exception) {
  // The bytes go out through the caller's write function while save runs. If it fails midway, the
  // part already written cannot be taken back here, so a caller should discard the output when an
  // error is stored.
  auto sink = output(stream, write_func);
  as<Template>(templ).save(sink, outOf(out_exception));
}

// --- recogniser -----------------------------------------------------------

void Implementer::Recognizer_getMethodName(void* recognizer, void* stream, WriteFunc write_func,
                                           void** out_exception) {
  // Takes the recogniser's handle only after the sink exists.
  auto sink = output(stream, write_func);
  as<Recognizer>(recognizer).getMethodName(sink, outOf(out_exception));
}

void* Implementer::Recognizer_processing(void* recognizer, const void* sample,
                                         void** out_exception) {
  // The result is a new untyped pointer straight from the recogniser, without handOut in between.
  return as<Recognizer>(recognizer).processing(sampleOf(sample), outOf(out_exception));
}

void* Implementer::Recognizer_loadTemplate(void* recognizer, void* stream, ReadFunc read_func,
                                           void** out_exception) {
  // Mirrors Template_save: what that entry wrote through a write function is read here through a
  // read function. The source has to outlive the load, which it does as a local of this function.
  auto source = input(stream, read_func);
  return as<Recognizer>(recognizer).loadTemplate(source, outOf(out_exception));
}

void Implementer::Recognizer_verifyMatch(void* recognizer, const void* template1,
                                         const void* template2, double* distance, double* fa_r,
                                         double* fr_r, void** out_exception) {
  // verifyMatch reports four numbers, but this older signature has room for three. The local takes
  // the fourth, because the method wants a reference and cannot be told to skip it.
  double score = 0;
  as<Recognizer>(recognizer)
      .verifyMatch(template1, template2, *distance, *fa_r, *fr_r, score, outOf(out_exception));
}

void Implementer::Recognizer_verifyMatch_v2(void* recognizer, const void* template1,
                                            const void* template2, double* distance, double* fa_r,
                                            double* fr_r, double* score, void** out_exception) {
  // Same operation with the score given to the caller. The two templates are passed as untyped
  // handles, so the recogniser resolves them and not this function.
  as<Recognizer>(recognizer)
      .verifyMatch(template1, template2, *distance, *fa_r, *fr_r, *score, outOf(out_exception));
}

void* Implementer::Recognizer_createIndex(void* recognizer, int64_t count,
                                          const void* const* templates, int search_threads,
                                          void** out_exception) {
  // count tells how many handles the templates array holds. It is 64-bit here, while the number of
  // queries in a search is an int.
  return as<Recognizer>(recognizer)
      .createIndex(count, templates, search_threads, outOf(out_exception));
}

void Implementer::Recognizer_search(void* recognizer, int acceleration, int queries_count,
                                    const void* const* queries, const void* index, int64_t k,
                                    int64_t* result_ids, float* distances, float* fa_r, float* fr_r,
                                    void** out_exception) {
  // The short form passes null for the scores. That works differently from verifyMatch, where a
  // dummy variable was needed: search takes its scores as an array pointer, and null says that
  // there is none. acceleration is reduced to a bool, so 2 and 1 mean the same.
  as<Recognizer>(recognizer)
      .search(acceleration != 0, queries_count, queries, index, k, result_ids, distances, fa_r,
              fr_r, nullptr, outOf(out_exception));
}

void Implementer::Recognizer_search_v2(void* recognizer, int acceleration, int queries_count,
                                       const void* const* queries, const void* index, int64_t k,
                                       int64_t* result_ids, float* distances, float* fa_r,
                                       float* fr_r, float* scores, void** out_exception) {
  // Differs from the form above only in the scores array. With k results wanted for each query, 3
  // queries and k = 5 make room for 15 elements necessary in each result array.
  as<Recognizer>(recognizer)
      .search(acceleration != 0, queries_count, queries, index, k, result_ids, distances, fa_r,
              fr_r, scores, outOf(out_exception));
}

// Each row defines two entries over one method: the plain one, which drops the score into a local,
// and the one ending in _v2, which returns it. The second argument names the recogniser's method,
// so an entry could be mapped to a method of another name. Only the input value's meaning differs
// between rows; the results keep the same order.
#define DEZE_ROC(entry, operation)                                                            \
  void Implementer::Recognizer_##entry(void* recognizer, double value, double* distance,      \
                                       double* fa_r, double* fr_r, void** out_exception) {    \
    double score = 0;                                                                         \
    as<Recognizer>(recognizer)                                                                \
        .operation(value, *distance, *fa_r, *fr_r, score, outOf(out_exception));              \
  }                                                                                           \
  void Implementer::Recognizer_##entry##_v2(void* recognizer, double value, double* distance, \
                                            double* fa_r, double* fr_r, double* score,        \
                                            void** out_exception) {                           \
    as<Recognizer>(recognizer)                                                                \
        .operation(value, *distance, *fa_r, *fr_r, *score, outOf(out_exception));             \
  }
// Three rows give six entries. The FAR row, for instance, defines Recognizer_getROCCurvePointByFAR
// and Recognizer_getROCCurvePointByFAR_v2, both calling getROCCurvePointByFAR.
DEZE_ROC(getROCCurvePointByDistanceThreshold, getROCCurvePointByDistanceThreshold)
DEZE_ROC(getROCCurvePointByFAR, getROCCurvePointByFAR)
DEZE_ROC(getROCCurvePointByFRR, getROCCurvePointByFRR)
#undef DEZE_ROC

void Implementer::Recognizer_getROCCurvePointByScoreThreshold(void* recognizer, double value,
                                                              double* distance, double* fa_r,
                                                              double* fr_r, double* score,
                                                              void** out_exception) {
  // Has no form without a score, so the macro, which would also define a _v2 entry, does not fit
  // and the function is written out.
  as<Recognizer>(recognizer)
      .getROCCurvePointByScoreThreshold(value, *distance, *fa_r, *fr_r, *score,
                                        outOf(out_exception));
}

void Implementer::Recognizer_chooseRepresentativeTemplatesSet(void* recognizer,
                                                              const void* const* templates,
                                                              const signed char* weights, int count,
                                                              int* result, int result_size,
                                                              void** out_exception) {
  // There are two separate lengths: count goes with the templates and their weights, result_size
  // with the result array. The weights are signed char on purpose of the interface, as plain char
  // may be unsigned on some platforms.
  as<Recognizer>(recognizer)
      .chooseRepresentativeTemplatesSet(templates, weights, count, result, result_size,
                                        outOf(out_exception));
}

// --- face sample ----------------------------------------------------------

void Implementer::RawSample_getRectangle(void* sample, int* x, int* y, int* width, int* height,
                                         void** out_exception) {
  // The four results are written through references, so all four pointers must be valid even if
  // the caller wants only one of them.
  sampleOf(sample).getRectangle(*x, *y, *width, *height, outOf(out_exception));
}

void Implementer::RawSample_getLandmarks(void* sample, void* user_data, FloatsFunc callback,
                                         void** out_exception) {
  // The points go to a callback, with user_data handed along beside it. Unlike a stream pair,
  // these two are not joined or checked here; the sample receives them as they came.
  sampleOf(sample).getLandmarks(user_data, callback, outOf(out_exception));
}

void Implementer::RawSample_getIrisLandmarks(void* sample, void* user_data, FloatsFunc callback,
                                             void** out_exception) {
  // Has the same callback type as getLandmarks, so one function can receive both sets; user_data
  // is then the way to tell them apart.
  sampleOf(sample).getIrisLandmarks(user_data, callback, outOf(out_exception));
}

void Implementer::RawSample_getLeftEye(void* sample, float* x, float* y, void** out_exception) {
  // x and y are floats here, whereas the rectangle above is given in ints.
  sampleOf(sample).getLeftEye(*x, *y, outOf(out_exception));
}

void Implementer::RawSample_getRightEye(void* sample, float* x, float* y, void** out_exception) {
  sampleOf(sample).getRightEye(*x, *y, outOf(out_exception));
}

void Implementer::RawSample_getAngles(void* sample, float* yaw, float* pitch, float* roll,
                                      void** out_exception) {
  // The order is yaw, pitch, roll. All three are float references, so the compiler would accept
  // any other order too.
  sampleOf(sample).getAngles(*yaw, *pitch, *roll, outOf(out_exception));
}

int Implementer::RawSample_getID(void* sample, void** out_exception) {
  // No value of the int is set aside for failure at this level; out_exception is what tells.
  return sampleOf(sample).getID(outOf(out_exception));
}

int Implementer::RawSample_getType(void* sample, void** out_exception) {
  // The kind of sample is passed on as a bare int, without translation.
  return sampleOf(sample).getType(outOf(out_exception));
}

float Implementer::RawSample_getScore(void* sample, void** out_exception) {
  return sampleOf(sample).getScore(outOf(out_exception));
}

float Implementer::RawSample_getFaceVisibilityScore(void* sample, void** out_exception) {
  // Separate from getScore: both return a float from the same sample, and neither entry combines
  // or falls back to the other.
  return sampleOf(sample).getFaceVisibilityScore(outOf(out_exception));
}

void Implementer::RawSample_getFaceCutRectangle(void* sample, int cut_type, float* corners,
                                                void** out_exception) {
  // corners remains a pointer to the caller's array instead of becoming a reference, so it goes
  // through required(), which is given the argument's name. The array's length is not passed and
  // must suit what the sample writes.
  sampleOf(sample).getFaceCutRectangle(cut_type, required(corners, "corners"),
                                       outOf(out_exception));
}

void Implementer::RawSample_save(void* sample, void* stream, WriteFunc write_func, int format,
                                 void** out_exception) {
  auto sink = output(stream, write_func);
  // A full save: the caller picks the format, the flag for leaving out the image is false, and the
  // coordinates get a neutral transform of no shift and scale 1.0.
  sampleOf(sample).save(sink, format, false, 0.0, 0.0, 1.0, outOf(out_exception));
}

void Implementer::RawSample_save_without_image(void* sample, void* stream, WriteFunc write_func,
                                               double space_translation_x,
                                               double space_translation_y, double space_scale,
                                               void** out_exception) {
  auto sink = output(stream, write_func);
  // The same method with the flag set. There is no image to encode, so -1 fills the format's
  // place, and the caller's shift and scale are passed on in the order x, y, scale.
  sampleOf(sample).save(sink, -1, true, space_translation_x, space_translation_y, space_scale,
                        outOf(out_exception));
}

int Implementer::RawSample_getFrameID(void* sample, void** out_exception) {
  // Distinct from getID, though both are plain ints on the same sample; mixing them up would
  // compile.
  return sampleOf(sample).getFrameID(outOf(out_exception));
}

int Implementer::RawSample_hasOriginalImage(void* sample, void** out_exception) {
  // The bool becomes 1 or 0, as the C interface has no bool in this entry.
  return sampleOf(sample).hasOriginalImage(outOf(out_exception)) ? 1 : 0;
}

void Implementer::RawSample_getOriginalImage(void* sample, int* rows, int* cols, int* format,
                                             const void** data, void** out_exception) {
  // data receives a pointer and not pixels: this function makes no copy and allocates nothing.
  // Treat the pixels as read-only, as the const in its type says. Rows come before cols here too.
  sampleOf(sample).getOriginalImage(*rows, *cols, *format, *data, outOf(out_exception));
}

void Implementer::RawSample_cutFaceImage(void* sample, void* stream, WriteFunc write_func,
                                         int* width, int* height, int image_format, int color_model,
                                         int cut_type, void** out_exception) {
  auto sink = output(stream, write_func);
  // width and height are results here, filled through references, while the pixels leave through
  // the sink. This entry is also the only one of the three cuts that takes a color model.
  sampleOf(sample).cutFaceImage(sink, *width, *height, image_format, color_model, cut_type,
                                outOf(out_exception));
}

void Implementer::RawSample_cutFaceImage_original_raw_image(void* sample, const void* data,
                                                            int width, int height, int format,
                                                            void* stream, WriteFunc write_func,
                                                            int image_format, int cut_type,
                                                            void** out_exception) {
  auto sink = output(stream, write_func);
  // Here width, height and format describe the image the caller supplies, so they are passed by
  // value, the reverse of their role in cutFaceImage. The separate method name keeps the two
  // apart, and the crop group is filled with its defaults.
  sampleOf(sample).cutFaceImage2(data, width, height, format, false, -1, -1, -1, -1, sink,
                                 image_format, cut_type, outOf(out_exception));
}

void Implementer::RawSample_cutFaceImage_original_raw_image_with_crop(
    void* sample, const void* data, int width, int height, int format, int with_crop, int crop_x,
    int crop_y, int crop_w, int crop_h, void* stream, WriteFunc write_func, int image_format,
    int cut_type, void** out_exception) {
  // The stream pair comes late in this signature but is still checked first.
  auto sink = output(stream, write_func);
  sampleOf(sample).cutFaceImage2(data, width, height, format, with_crop != 0, crop_x, crop_y,
                                 crop_w, crop_h, sink, image_format, cut_type,
                                 outOf(out_exception));
}

void* Implementer::RawSample_downscaleToPreferredSize(void* sample, void** out_exception) {
  // The sample is only read; the smaller version comes back as a pointer of its own type. It is
  // held in a typed local because handOut needs that type to form the handle.
  RawSampleImpl* made = sampleOf(sample).downscaleToPreferredSize(outOf(out_exception));
  return handOut(made);
}

// The new Context is the caller's only on success: a sample without a
// Context form (a profile sample) would otherwise leak it at every call.
void* Implementer::RawSample_toContext(void* sample, void** out_exception) {
  // Resolved before the conversion begins, so a bad handle is raised to the entry like in the
  // other functions and not stored under the wrap code.
  const RawSampleImpl& of = sampleOf(sample);
  // The unique_ptr owns the Context on every path out of here until release() gives it up.
  auto context = std::make_unique<Context>();
  bool done = false;
  // Two kinds of failure meet in this block: an exception, which convert turns into a stored
  // error, and an error that toContext reports through its own out-parameter.
  convert(out_exception, 0x00000000, [&] {
    // A separate local, so that the outcome of toContext can be tested before anything is given to
    // the caller.
    apiException* inner = nullptr;
    of.toContext(*context, &inner);
    // A reported error is stored as it came, already complete, without being wrapped a second
    // time.
    if (inner != nullptr) {
      *reinterpret_cast<apiException**>(out_exception) = inner;
      // Leaves only the lambda and not the entry. done is still false at this point, which is what
      // makes the last line return null.
      return;
    }
    // Reached only when toContext neither threw nor reported an error.
    done = true;
  });
  // On failure the unique_ptr still owns the Context and deletes it, and the caller gets null. On
  // success the raw Context pointer goes out as it is, not through handOut.
  return done ? context.release() : nullptr;
}

// --- capturer -------------------------------------------------------------

void Implementer::Capturer_capture_raw_image(void* capturer, const void* data, int width,
                                             int height, int format, void* user_data,
                                             SamplesFunc callback, void** out_exception) {
  // Found samples are delivered through the callback, with user_data as its context, so there is
  // nothing to return. The crop group gets its defaults, as in the other short forms.
  as<CapturerImpl>(capturer).capture(data, width, height, format, false, -1, -1, -1, -1, user_data,
                                     callback, outOf(out_exception));
}

void Implementer::Capturer_capture_raw_image_with_crop(void* capturer, const void* data, int width,
                                                       int height, int format, int with_crop,
                                                       int crop_x, int crop_y, int crop_w,
                                                       int crop_h, void* user_data,
                                                       SamplesFunc callback, void** out_exception) {
  // The image description, the crop and the callback pair follow each other in the order of the
  // short form, so both entries reach the same overload of capture.
  as<CapturerImpl>(capturer).capture(data, width, height, format, with_crop != 0, crop_x, crop_y,
                                     crop_w, crop_h, user_data, callback, outOf(out_exception));
}

void Implementer::Capturer_capture_encoded_image(void* capturer, const void* data, int data_size,
                                                 void* user_data, SamplesFunc callback,
                                                 void** out_exception) {
  // An encoded image needs only its bytes and their number, as there is no width, height or format
  // to pass. The cast gives the untyped data the byte type that this overload takes.
  as<CapturerImpl>(capturer).capture(static_cast<const unsigned char*>(data), data_size, user_data,
                                     callback, outOf(out_exception));
}

void* Implementer::Capturer_manualCapture_raw_image_eyes_points(void* capturer, const void* data,
                                                                int width, int height, int format,
                                                                float left_x, float left_y,
                                                                float right_x, float right_y,
                                                                void** out_exception) {
  // The eyes are given as four floats, left before right and x before y. Without a callback, the
  // single resulting sample is returned as a handle, made by handOut as for the other manual
  // captures.
  return handOut(as<CapturerImpl>(capturer).manualCapture(data, width, height, format, false, -1,
                                                          -1, -1, -1, left_x, left_y, right_x,
                                                          right_y, outOf(out_exception)));
}

void* Implementer::Capturer_manualCapture_raw_image_eyes_points_with_crop(
    void* capturer, const void* data, int width, int height, int format, int with_crop, int crop_x,
    int crop_y, int crop_w, int crop_h, float left_x, float left_y, float right_x, float right_y,
    void** out_exception) {
  // The eye coordinates pass through unchanged even with a crop. This function does not shift them
  // by crop_x and crop_y.
  return handOut(as<CapturerImpl>(capturer).manualCapture(
      data, width, height, format, with_crop != 0, crop_x, crop_y, crop_w, crop_h, left_x, left_y,
      right_x, right_y, outOf(out_exception)));
}

void* Implementer::Capturer_manualCapture_raw_image_points_vector(void* capturer, const void* data,
                                                                  int width, int height, int format,
                                                                  const float* points, int count,
                                                                  void** out_exception) {
  // An array and its count take the place of the four eye coordinates, and these argument types
  // choose another overload of manualCapture.
  return handOut(as<CapturerImpl>(capturer).manualCapture(
      data, width, height, format, false, -1, -1, -1, -1, points, count, outOf(out_exception)));
}

void* Implementer::Capturer_manualCapture_raw_image_points_vector_with_crop(
    void* capturer, const void* data, int width, int height, int format, int with_crop, int crop_x,
    int crop_y, int crop_w, int crop_h, const float* points, int count, void** out_exception) {
  // Again the points are forwarded as given, with no adjustment for the crop at this level.
  return handOut(as<CapturerImpl>(capturer).manualCapture(
      data, width, height, format, with_crop != 0, crop_x, crop_y, crop_w, crop_h, points, count,
      outOf(out_exception)));
}

void* Implementer::Capturer_manualCapture_encoded_image_eyes_points(void* capturer,
                                                                    const void* data, int data_size,
                                                                    float left_x, float left_y,
                                                                    float right_x, float right_y,
                                                                    void** out_exception) {
  // The cast matters for the choice of overload, since manualCapture has forms for raw and for
  // encoded images, each with eyes or with a point array.
  return handOut(as<CapturerImpl>(capturer).manualCapture(static_cast<const unsigned char*>(data),
                                                          data_size, left_x, left_y, right_x,
                                                          right_y, outOf(out_exception)));
}

void* Implementer::Capturer_manualCapture_encoded_image_points_vector(
    void* capturer, const void* data, int data_size, const float* points, int count,
    void** out_exception) {
  // Two ints with different meanings: data_size counts the bytes of the image, count belongs to
  // the points.
  return handOut(as<CapturerImpl>(capturer).manualCapture(
      static_cast<const unsigned char*>(data), data_size, points, count, outOf(out_exception)));
}

void Implementer::Capturer_resetHistory(void* capturer, void** out_exception) {
  // Acts on the capturer object itself, so it affects later calls made with the same handle by any
  // of its users.
  as<CapturerImpl>(capturer).resetHistory(outOf(out_exception));
}

int Implementer::Capturer_getType(void* capturer, void** out_exception) {
  // A bare int from the capturer, unrelated in this code to the int of RawSample_getType.
  return as<CapturerImpl>(capturer).getType(outOf(out_exception));
}

void Implementer::Capturer_setParameter(void* capturer, const char* name, double value,
                                        void** out_exception) {
  // Takes name and value in the same form as VideoWorker_setParameter, but sets them on this
  // capturer only.
  as<CapturerImpl>(capturer).setParameter(name, value, outOf(out_exception));
}

}  // namespace deze::facerec::capi
