/*
 * Makes the engine's objects for callers that cannot receive C++ exceptions or smart pointers.
 * Construction checks the processor, then the configuration directory, and only then records the
 * engine root and the ONNX Runtime folder. Most factories pass a lambda to one helper, which runs
 * the object's own front, releases its smart pointer and returns the raw pointer. The sample
 * loaders hand the error slot straight to free functions instead. Block creation uses neither way:
 * it is the one operation that reads the stored root, and its exceptions reach the caller.
 */
#include "service/rorurud_areravo.h"

#include "api/convert_errors.h"
#include "blocks/processing_block.h"
#include "capturer/capturer.h"
#include "cnn/adapter_onnx.h"
#include "cnn/cpuflags.h"
#include "deze/dll_handle.h"
#include "estimators/estimators.h"
#include "liveness/camera_calibrator.h"
#include "liveness/liveness.h"
#include "liveness/liveness_2d.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// Runs a factory front inside the conversion frame; null after a failure.
template <typename Make>
auto made(apiException** out_exception, uint32_t wrap_code, Make&& make)
    -> decltype(make().release()) {
  // The type is whatever release() gives for the front's smart pointer, so one helper serves every
  // factory. It starts as null because a throw inside the lambda skips the assignment.
  decltype(make().release()) object = nullptr;
  // release() runs only after make() has succeeded, and from then on the raw pointer is the only
  // owner. The lambda runs before this function returns, so callers may capture their arguments by
  // reference.
  convertErrors(out_exception, wrap_code, [&] { object = make().release(); });
  return object;
}

}  // namespace

RorurudAreravo::RorurudAreravo(const char* conf_dir, const char* dll_path) {
  // Comes first, so an unsuitable processor is refused before the ONNX folder, which other
  // services share, is changed.
  checkSSE();
  // Must precede the next line, as building a std::string from a null pointer is undefined.
  RASSERT(conf_dir, 0x4fc4b5b9);
  // For "/opt/engine/conf/facerec" this gives "/opt/engine/conf/facerec/../../", which leads to
  // "/opt/engine/". The closing slash lets a relative name be appended directly.
  _sdk_dir = std::string(conf_dir) + "/../../";
  // Through the runtime's guarded setter: blocks on other threads read the
  // folder while another service is being made.
  if (dll_path) vud::cnn::AdapterONNX::setONNXDllPath(dll_path);
}

// Delegates, so the processor check and the null check hold for this form too.
RorurudAreravo::RorurudAreravo(const char* conf_dir, const char* dll_path, bool /*flag*/)
    : RorurudAreravo(conf_dir, dll_path) {}

// Tests a default-constructed record; the work is in the overload below, which accepts any record.
int RorurudAreravo::checkSSE() { return checkSSE(vud::cpuflags::Flags()); }

int RorurudAreravo::checkSSE(const vud::cpuflags::Flags& flags) {
  // Without this exit, a record from another architecture, with its SSE flags unset, would be
  // refused for lacking all seven features.
  if (!flags.x86) return 0;
  // The table's order is the order of the names in the message. A further required feature needs
  // only a new row here.
  const struct {
    bool present;
    const char* name;
  } required[] = {{flags.mmx, "mmx"},      {flags.sse, "sse"},     {flags.sse2, "sse2"},
                  {flags.sse3, "sse3"},    {flags.ssse3, "ssse3"}, {flags.sse4_1, "sse4_1"},
                  {flags.sse4_2, "sse4_2"}};
  // Names are gathered before anything is thrown, so one error lists them all. With ssse3 and
  // sse4_2 absent this becomes " ssse3 sse4_2", whose leading space separates it from the colon of
  // the message.
  std::string missing;
  for (const auto& feature : required)
    if (!feature.present) missing += std::string(" ") + feature.name;
  RASSERT_MSG(missing.empty(), 0x0c90c870,
              "there are some flags that ruzode require but CPU does not support:" + missing);
  return 0;
}

QualityEstimator* RorurudAreravo::createQualityEstimator(const char* ini_file,
                                                         apiException** out_exception) const {
  // The wrap code differs in every factory, so it tells which one failed. A new factory needs a
  // code of its own.
  return made(out_exception, 0xddf87638,
              [&] { return QualityEstimator::createQualityEstimator(ini_file); });
}

FaceQualityEstimator* RorurudAreravo::createFaceQualityEstimator(
    const char* ini_file, apiException** out_exception) const {
  return made(out_exception, 0xd4f5c8c1,
              [&] { return FaceQualityEstimator::createFaceQualityEstimator(ini_file); });
}

AgeGenderEstimator* RorurudAreravo::createAgeGenderEstimator(const char* ini_file,
                                                             apiException** out_exception) const {
  return made(out_exception, 0x8ed54cc7,
              [&] { return AgeGenderEstimator::createAgeGenderEstimator(ini_file); });
}

LivenessEstimator* RorurudAreravo::createLivenessEstimator(apiException** out_exception) const {
  // This front takes no file, so there is nothing of the caller's to pass on.
  return made(out_exception, 0x44112df0,
              [&] { return LivenessEstimator::createLivenessEstimator(); });
}

RawSampleImpl* RorurudAreravo::loadRawSample(deze::stl_wraps::WrapIStream& binary_stream,
                                             apiException** out_exception) const {
  // The qualification is needed: inside the class the plain name finds this member first, and the
  // call would recurse without end. No wrap code is added here, since the free function receives
  // the error slot itself.
  return deze::facerec::loadRawSample(binary_stream, out_exception);
}

RawSampleImpl* RorurudAreravo::loadRawSampleWithoutImage(
    deze::stl_wraps::WrapIStream& binary_stream, const void* data, int image_width,
    int image_height, int format, bool with_crop, int offset_x, int offset_y, int data_width,
    int data_height, double space_translation_x, double space_translation_y, double space_scale,
    apiException** out_exception) const {
  // Arguments go through in the same order. Several neighbours are plain ints, so a swapped pair,
  // such as offset_x and offset_y, would still compile.
  return deze::facerec::loadRawSampleWithoutImage(binary_stream, data, image_width, image_height,
                                                  format, with_crop, offset_x, offset_y, data_width,
                                                  data_height, space_translation_x,
                                                  space_translation_y, space_scale, out_exception);
}

RawSampleImpl* RorurudAreravo::loadRawSampleWithoutImage(
    deze::stl_wraps::WrapIStream& binary_stream, const unsigned char* data, int data_size,
    double space_translation_x, double space_translation_y, double space_scale,
    apiException** out_exception) const {
  // Passing data_size after an unsigned char pointer selects the seven-argument free function
  // rather than the one that takes a full image description.
  return deze::facerec::loadRawSampleWithoutImage(binary_stream, data, data_size,
                                                  space_translation_x, space_translation_y,
                                                  space_scale, out_exception);
}

EmotionsEstimator* RorurudAreravo::createEmotionsEstimator(const char* ini_file,
                                                           apiException** out_exception) const {
  // The second argument is fixed to false; callers of the service cannot change it.
  return made(out_exception, 0x8b488828,
              [&] { return EmotionsEstimator::createEmotionsEstimator(ini_file, false); });
}

CapturerImpl* RorurudAreravo::createCapturer(const char* ini_file, int overrides_count,
                                             const char* const* override_names,
                                             const double* override_values,
                                             apiException** out_exception) const {
  // The pointer that release() gives must convert to CapturerImpl*; a null after a failure stays
  // null through that conversion.
  return made(out_exception, 0x7c7b4c95, [&] {
    return Capturer::createCapturer(ini_file, overrides_count, override_names, override_values);
  });
}

CameraCalibratorImpl* RorurudAreravo::createCameraCalibrator(apiException** out_exception) const {
  return made(out_exception, 0x85a5a97d,
              [&] { return CameraCalibrator::createCameraCalibrator(); });
}

Recognizer* RorurudAreravo::createRecognizer(const char* ini_file, int overrides_count,
                                             const char* const* override_names,
                                             const double* override_values, int processing,
                                             int matching, int processing_less_memory_consumption,
                                             apiException** out_exception) const {
  return made(out_exception, 0x0d33c4f6, [&] {
    // Filled field by field inside the frame, so a failure at any point of the creation is
    // reported the same way.
    Recognizer::Flags flags;
    // Comparing with zero makes any non-zero int true, so 2 and -1 both switch processing on.
    flags.processing = processing != 0;
    flags.matching = matching != 0;
    // Not offered in the interface: every recogniser made through the service has this flag off,
    // and 0 as the last argument below.
    flags.third = false;
    flags.processing_less_memory_consumption = processing_less_memory_consumption != 0;
    return Recognizer::createRecognizer(ini_file, overrides_count, override_names, override_values,
                                        flags, 0);
  });
}

VideoWorker* RorurudAreravo::createVideoWorker(
    VideoWorker::TrackingCallback tracking_callback,
    VideoWorker::TemplateCreatedCallback template_created_callback,
    VideoWorker::MatchFoundCallback match_found_callback,
    VideoWorker::TrackingLostCallback tracking_lost_callback,
    VideoWorker::StiPersonOutdatedCallback sti_person_outdated_callback,
    const char* video_worker_ini_file, int overrides_count, const char* const* override_names,
    const double* override_values, const char* recognizer_ini_file, int recognizer_overrides_count,
    const char* const* recognizer_override_names, const double* recognizer_override_values,
    int streams_count, int processing_threads_count, int matching_threads_count,
    bool short_time_identification_enabled, float short_time_identification_distance_threshold,
    float short_time_identification_outdate_time_seconds, int age_gender_threads_count,
    int emotions_threads_count, apiException** out_exception) const {
  return made(out_exception, 0xd5802f51, [&] {
    // Assignment by name keeps the many neighbouring arguments of equal type apart; a positional
    // call could swap two thread counts unnoticed.
    VideoWorker::Params params;
    params.tracking_callback = tracking_callback;
    params.template_created_callback = template_created_callback;
    params.match_found_callback = match_found_callback;
    params.tracking_lost_callback = tracking_lost_callback;
    params.sti_person_outdated_callback = sti_person_outdated_callback;
    // The recogniser's file and overrides travel inside params, while the worker's own go as
    // direct arguments below. Both sets have the same types, so exchanging them would compile.
    params.recognizer_ini_file = recognizer_ini_file;
    params.recognizer_overrides_count = recognizer_overrides_count;
    params.recognizer_override_names = recognizer_override_names;
    params.recognizer_override_values = recognizer_override_values;
    params.streams_count = streams_count;
    params.processing_threads_count = processing_threads_count;
    params.matching_threads_count = matching_threads_count;
    params.short_time_identification_enabled = short_time_identification_enabled;
    params.short_time_identification_distance_threshold =
        short_time_identification_distance_threshold;
    params.short_time_identification_outdate_time_seconds =
        short_time_identification_outdate_time_seconds;
    params.age_gender_threads_count = age_gender_threads_count;
    params.emotions_threads_count = emotions_threads_count;
    return VideoWorker::createVideoWorker(video_worker_ini_file, overrides_count, override_names,
                                          override_values, params);
  });
}

DepthLivenessEstimator* RorurudAreravo::createDepthLivenessEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values, apiException** out_exception) const {
  // The overrides are two arrays under one count, so both must hold at least overrides_count
  // entries.
  return made(out_exception, 0x44076bb6, [&] {
    return DepthLivenessEstimator::createDepthLivenessEstimator(ini_file, overrides_count,
                                                                override_names, override_values);
  });
}

IRLivenessEstimator* RorurudAreravo::createIRLivenessEstimator(const char* ini_file,
                                                               int overrides_count,
                                                               const char* const* override_names,
                                                               const double* override_values,
                                                               apiException** out_exception) const {
  return made(out_exception, 0xc13772f1, [&] {
    return IRLivenessEstimator::createIRLivenessEstimator(ini_file, overrides_count, override_names,
                                                          override_values);
  });
}

Liveness2DEstimatorImpl* RorurudAreravo::createLiveness2DEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values, apiException** out_exception) const {
  // As with the capturer, the front belongs to one class and the returned type is another.
  return made(out_exception, 0x4dc56626, [&] {
    return Liveness2DEstimator::createLiveness2DEstimator(ini_file, overrides_count, override_names,
                                                          override_values);
  });
}

FaceAttributesEstimator* RorurudAreravo::createFaceAttributesEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values, apiException** out_exception) const {
  // The last argument of the front is fixed to false, as in createEmotionsEstimator.
  return made(out_exception, 0x9ffca5fc, [&] {
    return FaceAttributesEstimator::createFaceAttributesEstimator(
        ini_file, overrides_count, override_names, override_values, false);
  });
}

kel::ProcessingBlock* RorurudAreravo::createProcessingBlock(
    const vud::data::context::v2::Context& config) const {
  // Not run through made(), as there is no error slot to fill. If the constructor throws, the
  // language frees the memory and the exception goes on to the caller; otherwise the caller owns
  // the block. The function passed last is handed over, not called here.
  return new kel::ProcessingBlock(config, _sdk_dir, deze::import::fillEntryTable);
}

}  // namespace deze::facerec
