// The forwarders of the service family, the model-cache switch, the
// engine-owned buffers and camera-frame conversions, the API-object
// functions and the processing-block entries.
#include <cstdint>
#include <memory>
#include <string>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "blocks/processing_block.h"
#include "capturer/capturer.h"
#include "cnn/cache_keep_mechanics.h"
#include "estimators/estimators.h"
#include "image/internal_image_buffer.h"
#include "image/raw_image_convert.h"
#include "liveness/liveness.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "service/entry_frame.h"
#include "service/implementer.h"
#include "service/rorurud_areravo.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block_capi.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::capi {

namespace {

using namespace frame;
using vud::data::context::v2::Context;

inline const RorurudAreravoImpl& serviceOf(void* handle) {
  return asConst<RorurudAreravoImpl>(handle);
}

constexpr uint32_t kBufferWrap = 0x8d8886aa;
constexpr uint32_t kAndroidWrap = 0x415a4117;
constexpr uint32_t kConvertWrap = 0x217d2c6d;

}  // namespace

void* Implementer::RorurudAreravo_createQualityEstimator(void* service, const char* ini_file,
                                                         void** out_exception) {
  return handOut(serviceOf(service).createQualityEstimator(ini_file, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createFaceQualityEstimator(void* service, const char* ini_file,
                                                             void** out_exception) {
  return handOut(serviceOf(service).createFaceQualityEstimator(ini_file, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createAgeGenderEstimator(void* service, const char* ini_file,
                                                           void** out_exception) {
  return handOut(serviceOf(service).createAgeGenderEstimator(ini_file, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createLivenessEstimator(void* service, void** out_exception) {
  return handOut(serviceOf(service).createLivenessEstimator(outOf(out_exception)));
}

void* Implementer::RorurudAreravo_loadRawSample(void* service, void* stream, ReadFunc read_func,
                                                void** out_exception) {
  auto source = input(stream, read_func);
  return handOut(serviceOf(service).loadRawSample(source, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_loadRawSampleWithoutImage_raw_image(
    void* service, void* stream, ReadFunc read_func, const void* data, int width, int height,
    int format, int with_crop, int crop_x, int crop_y, int crop_w, int crop_h,
    double space_translation_x, double space_translation_y, double space_scale,
    void** out_exception) {
  auto source = input(stream, read_func);
  return handOut(serviceOf(service).loadRawSampleWithoutImage(
      source, data, width, height, format, with_crop != 0, crop_x, crop_y, crop_w, crop_h,
      space_translation_x, space_translation_y, space_scale, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_loadRawSampleWithoutImage_encoded_image(
    void* service, void* stream, ReadFunc read_func, const void* data, int data_size,
    double space_translation_x, double space_translation_y, double space_scale,
    void** out_exception) {
  auto source = input(stream, read_func);
  return handOut(serviceOf(service).loadRawSampleWithoutImage(
      source, static_cast<const unsigned char*>(data), data_size, space_translation_x,
      space_translation_y, space_scale, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createEmotionsEstimator(void* service, const char* ini_file,
                                                          void** out_exception) {
  return handOut(serviceOf(service).createEmotionsEstimator(ini_file, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createCapturerE(void* service, const char* ini_file, int count,
                                                  const char* const* names, const double* values,
                                                  void** out_exception) {
  return handOut(
      serviceOf(service).createCapturer(ini_file, count, names, values, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createCameraCalibrator(void* service, void** out_exception) {
  return handOut(serviceOf(service).createCameraCalibrator(outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createRecognizer2(void* service, const char* ini_file,
                                                    int32_t count, const char* const* names,
                                                    const double* values, int processing,
                                                    int matching, int less_memory,
                                                    void** out_exception) {
  return handOut(serviceOf(service).createRecognizer(ini_file, count, names, values, processing,
                                                     matching, less_memory, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createVideoWorker(
    void* service, TrackingFunc tracking, TrackingFunc template_created, MatchFoundFunc match_found,
    TrackingFunc tracking_lost, const char* video_worker_ini_file, int count,
    const char* const* names, const double* values, const char* recognizer_ini_file,
    int streams_count, int processing_threads_count, int matching_threads_count,
    void** out_exception) {
  return handOut(serviceOf(service).createVideoWorker(
      tracking, template_created, match_found, tracking_lost, nullptr, video_worker_ini_file, count,
      names, values, recognizer_ini_file, 0, nullptr, nullptr, streams_count,
      processing_threads_count, matching_threads_count, false, 0.0f, 0.0f, 0, 0,
      outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createVideoWorker_sti_age_gender_emotions(
    void* service, TrackingFunc tracking, TrackingFunc template_created, MatchFoundFunc match_found,
    TrackingFunc tracking_lost, StiPersonOutdatedFunc outdated, const char* video_worker_ini_file,
    int count, const char* const* names, const double* values, const char* recognizer_ini_file,
    int recognizer_count, const char* const* recognizer_names, const double* recognizer_values,
    int streams_count, int processing_threads_count, int matching_threads_count,
    unsigned int sti_enabled, float sti_distance_threshold, float sti_outdate_time_seconds,
    int age_gender_threads_count, int emotions_threads_count, void** out_exception) {
  return handOut(serviceOf(service).createVideoWorker(
      tracking, template_created, match_found, tracking_lost, outdated, video_worker_ini_file,
      count, names, values, recognizer_ini_file, recognizer_count, recognizer_names,
      recognizer_values, streams_count, processing_threads_count, matching_threads_count,
      sti_enabled != 0, sti_distance_threshold, sti_outdate_time_seconds, age_gender_threads_count,
      emotions_threads_count, outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createDepthLivenessEstimator(void* service, const char* ini_file,
                                                               void** out_exception) {
  return handOut(serviceOf(service).createDepthLivenessEstimator(ini_file, 0, nullptr, nullptr,
                                                                 outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createDepthLivenessEstimatorE(void* service, const char* ini_file,
                                                                int count, const char* const* names,
                                                                const double* values,
                                                                void** out_exception) {
  return handOut(serviceOf(service).createDepthLivenessEstimator(ini_file, count, names, values,
                                                                 outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createIRLivenessEstimatorE(void* service, const char* ini_file,
                                                             int count, const char* const* names,
                                                             const double* values,
                                                             void** out_exception) {
  return handOut(serviceOf(service).createIRLivenessEstimator(ini_file, count, names, values,
                                                              outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createLiveness2DEstimatorE(void* service, const char* ini_file,
                                                             int count, const char* const* names,
                                                             const double* values,
                                                             void** out_exception) {
  return handOut(serviceOf(service).createLiveness2DEstimator(ini_file, count, names, values,
                                                              outOf(out_exception)));
}

void* Implementer::RorurudAreravo_createFaceAttributesEstimator(void* service, const char* ini_file,
                                                                int count, const char* const* names,
                                                                const double* values,
                                                                void** out_exception) {
  return handOut(serviceOf(service).createFaceAttributesEstimator(ini_file, count, names, values,
                                                                  outOf(out_exception)));
}

void Implementer::RorurudAreravo_toggleAlgorithmsCacheKepp(int enable, void** out_exception) {
  convert(out_exception, 0x5bd201ab, [&] {
    if (enable)
      vud::utils::CacheKeepMechanics::enableCacheKeep();
    else
      vud::utils::CacheKeepMechanics::disableCacheKeep();
  });
}

void* Implementer::RorurudAreravo_ProcessingBlock_createProcessingBlock(void* service,
                                                                        const void* context,
                                                                        void** out_exception) {
  if (!out_exception) vud::utils::rassert::failPlain("out_api_exception", 0xf5c088db);
  const RorurudAreravoImpl& maker = serviceOf(service);
  const auto& description = *static_cast<const Context*>(required(context, "context"));
  kel::ProcessingBlock* block = nullptr;
  convertErrors(reinterpret_cast<apiException**>(out_exception), 0x836504a0,
                [&] { block = maker.createProcessingBlock(description); });
  // The caller holds the block as the processing library's interface.
  return static_cast<vud::modules::ProcessingBlock*>(block);
}

// --- engine-owned buffers and conversions ---------------------------------

void* Implementer::InternalImageBuffer_constructor(int width, int height, int format, int* out_size,
                                                   void** out_data, void** out_handle,
                                                   void** out_exception) {
  std::unique_ptr<InternalImageBuffer> buffer;
  convert(out_exception, kBufferWrap, [&] {
    RASSERT_NOEXPR(out_size, 0x6ca2d04c);
    RASSERT_NOEXPR(out_data, 0x51154944);
    RASSERT_NOEXPR(out_handle, 0xbd0ecf91);
    buffer.reset(InternalImageBuffer::create(width, height, format,
                                             "RorurudAreravo::createInternalImageBuffer"));
    *out_size = static_cast<int>(buffer->byteSize());
    *out_data = buffer->data();
    *out_handle = buffer->handle();
  });
  return buffer ? static_cast<apiObject*>(buffer.release()) : nullptr;
}

void* Implementer::InternalImageBuffer_constructor_from_android_image(void* a1, void* a2, int* a3,
                                                                      int* a4, int* a5, int* a6,
                                                                      void** a7, void** a8,
                                                                      void** out_exception) {
  convert(out_exception, kAndroidWrap, [&] {
    RASSERT_NOEXPR(a1, 0xcc07d462);
    RASSERT_NOEXPR(a2, 0x3c9e47b2);
    RASSERT_NOEXPR(a3, 0x967e8a88);
    RASSERT_NOEXPR(a4, 0x12f7e28b);
    RASSERT_NOEXPR(a5, 0xa4deaa6c);
    RASSERT_NOEXPR(a6, 0x9683498c);
    RASSERT_NOEXPR(a7, 0x98c1184f);
    RASSERT_NOEXPR(a8, 0x3be1b4dd);
    RERROR(0xc2146a80,
           "RorurudAreravo::createInternalImageBuffer: creation from android.media.Image "
           "called in not android build");
  });
  return nullptr;
}

void Implementer::RawImage_convertYUV2ARGB(const void* data, int width, int height, int format,
                                           int with_crop, int crop_x, int crop_y, int data_width,
                                           int data_height, int halve, void* result_buffer,
                                           void** out_exception) {
  convert(out_exception, kConvertWrap, [&] {
    raw_image::convertYUV2ARGB(data, width, height, format, with_crop, crop_x, crop_y, data_width,
                               data_height, halve, result_buffer);
  });
}

void Implementer::RawImage_convertYUV2RGB(const void* data, int width, int height, int format,
                                          int with_crop, int crop_x, int crop_y, int data_width,
                                          int data_height, int halve, int rotation,
                                          void* result_buffer, void** out_exception) {
  convert(out_exception, kConvertWrap, [&] {
    raw_image::convertYUV2RGB(data, width, height, format, with_crop, crop_x, crop_y, data_width,
                              data_height, halve, rotation, result_buffer);
  });
}

void Implementer::RawImage_convertBGRA88882RGB(const void* data, int width, int height,
                                               int rotation, void* result_buffer,
                                               void** out_exception) {
  convert(out_exception, kConvertWrap,
          [&] { raw_image::convertBGRA88882RGB(data, width, height, rotation, result_buffer); });
}

// --- API objects and processing blocks ------------------------------------

uint32_t Implementer::apiException_code(void* exception) {
  return deze::facerec::apiException_code(
      static_cast<const apiException*>(static_cast<apiObject*>(exception)));
}

const char* Implementer::apiException_what(void* exception) {
  return deze::facerec::apiException_what(
      static_cast<const apiException*>(static_cast<apiObject*>(exception)));
}

void Implementer::apiObject_destructor(void* object) {
  deze::facerec::apiObject_destructor(static_cast<apiObject*>(object));
}

char* Implementer::VUDProcessingBlock_processSparse(void* block, const char* json) {
  return ::VUDProcessingBlock_processSparse(block, json);
}

void Implementer::VUDProcessingBlock_destroy(void* block) { ::VUDProcessingBlock_destroy(block); }

void Implementer::vudFreeStr(char* text) { ::vudFreeStr(text); }

}  // namespace deze::facerec::capi
