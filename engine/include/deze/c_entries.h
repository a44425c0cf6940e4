// Every entry of the engine's C interface, once, in table order: name,
// result type and parameter types, in C types only. The wrapper's entry table
// (deze::import::DllHandle), the engine's entries and the function that fills
// a table are all made from this list, so the two sides cannot drift. The
// build tag in the entries' names is taken from this file's hash.
//
// DEZE_C_ENTRIES(BUILT, PENDING) expands BUILT(name, result, (parameters))
// for the entries the engine has, PENDING(...) for those whose objects are
// not built yet: their slots stay null.
//
// Calling convention: the engine object first (an opaque pointer), the
// arguments in C form, and last the error out-parameter, which the entry sets
// to null or to a new error object that the caller owns and releases with
// apiObject_destructor. Byte output goes through a (stream pointer, write
// function) pair, byte input through a (stream pointer, read function) pair.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deze::import {

// void(stream pointer, bytes, byte count): one chunk of an entry's output.
using WriteFunc = void (*)(void* stream, const void* data, size_t size);
// void(stream pointer, buffer, byte count): fills the buffer with the next
// bytes of an entry's input.
using ReadFunc = void (*)(void* stream, void* data, size_t size);
// void(user pointer, values, value count): a list of floats an entry hands
// over once, valid during the call.
using FloatsFunc = void (*)(void* user_data, const float* values, int count);
// void(user pointer, new sample objects, count): the samples of one capture.
using SamplesFunc = void (*)(void* user_data, void* const* samples, int count);
// The video worker's event functions (error stream, this_vw, event record,
// then per callback list: count, functions, user data).
using TrackingFunc = void (*)(void*, void*, const void*, int, void* const*, void* const*, int,
                              void* const*, void* const*);
using MatchFoundFunc = void (*)(void*, void*, const void*, int, void* const*, void* const*,
                                int, void* const*, void* const*, int, void* const*,
                                void* const*);
using StiPersonOutdatedFunc = void (*)(void*, void*, const void*, int, void* const*,
                                       void* const*);

}  // namespace deze::import

// clang-format off
#define DEZE_C_ENTRIES(BUILT, PENDING) \
  /* Slot field_id (0 .. 46) of a video-worker callback record, read as an */ \
  /* integer, a double or a pointer. */ \
  BUILT(StructStorage_get_int64, int64_t, (const void*, int, void**)) \
  BUILT(StructStorage_get_double, double, (const void*, int, void**)) \
  BUILT(StructStorage_get_pointer, const void*, (const void*, int, void**)) \
  /* Appends bytes to the engine byte sink a video-worker event function got. */ \
  BUILT(VideoWorker_errStreamWriteFunc, void, (void*, const void*, size_t)) \
  BUILT(VideoWorker_setThisVW, void, (void*, void*, void**)) \
  BUILT(VideoWorker_getMethodName, void, (void*, void*, WriteFunc, void**)) \
  BUILT(VideoWorker_getStreamsCount, int, (void*, void**)) \
  BUILT(VideoWorker_getTrackingConveyorSize, int, (void*, int, void**)) \
  BUILT(VideoWorker_addVideoFrame, int, (void*, const void*, int, int, int, int, void**)) \
  BUILT(VideoWorker_addVideoFrameWithTimestamp, int, \
        (void*, const void*, int, int, int, int, uint64_t, void**)) \
  BUILT(VideoWorker_addVideoFrameWithTimestamp_with_crop, int, \
        (void*, const void*, int, int, int, int, int, int, int, int, int, uint64_t, void**)) \
  BUILT(VideoWorker_addDepthFrame, void, \
        (void*, int, int, float, float, float, float, float, float, float, const uint16_t*, \
         int, int, uint64_t, void**)) \
  BUILT(VideoWorker_addIRFrame, void, \
        (void*, int, int, float, float, float, float, float, float, const uint16_t*, int, int, \
         uint64_t, void**)) \
  BUILT(VideoWorker_resetTrackerOnStream, void, (void*, int, void**)) \
  BUILT(VideoWorker_resetStream, int, (void*, int, void**)) \
  BUILT(VideoWorker_checkExceptions, void, (void*, void**)) \
  BUILT(VideoWorker_addTrackingCallback, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_addTrackingCallbackU, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_removeTrackingCallback, void, (void*, int, void**)) \
  BUILT(VideoWorker_addMatchFoundCallback, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_removeMatchFoundCallback, void, (void*, int, void**)) \
  BUILT(VideoWorker_addStiPersonOutdatedCallbackU, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_removeStiPersonOutdatedCallback, void, (void*, int, void**)) \
  BUILT(VideoWorker_addTrackingLostCallback, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_addTrackingLostCallbackU, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_removeTrackingLostCallback, void, (void*, int, void**)) \
  BUILT(VideoWorker_toggleProcessing, void, (void*, int, int, void**)) \
  BUILT(VideoWorker_toggleSomething, void, (void*, int, int, void**)) \
  BUILT(VideoWorker_setDatabase, void, \
        (void*, int, int, const uint64_t*, const uint64_t*, const void* const*, const float*, \
         void**)) \
  BUILT(VideoWorker_addMatchFoundCallbackExt, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_addMatchFoundCallbackU, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_addTemplateCreatedCallback, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_addTemplateCreatedCallbackU, int, (void*, void*, void*, void**)) \
  BUILT(VideoWorker_removeTemplateCreatedCallback, void, (void*, int, void**)) \
  BUILT(VideoWorker_setParameter, void, (void*, const char*, double, void**)) \
  BUILT(VideoWorker_poolTrackResults, void*, (void*, int, void**)) \
  BUILT(DepthLivenessEstimator_estimateLiveness, int, \
        (void*, const void*, int, int, float, float, float, float, float, float, float, \
         const uint16_t*, int, void**)) \
  BUILT(IRLivenessEstimator_estimateLiveness, int, \
        (void*, const void*, int, int, float, float, float, float, float, float, \
         const uint16_t*, int, void**)) \
  BUILT(Liveness2DEstimator_estimateLiveness, void, (void*, const void*, int*, float*, void**)) \
  BUILT(FaceAttributesEstimator_getTaskName, void, (void*, void*, WriteFunc, void**)) \
  BUILT(FaceAttributesEstimator_estimateMaskedFace, void, \
        (void*, const void*, int*, float*, void**)) \
  BUILT(FaceAttributesEstimator_estimateEyesOpenness, void, \
        (void*, const void*, int*, int*, float*, float*, void**)) \
  BUILT(CameraCalibrator_initCalibration, void, \
        (void*, int, int, int, int, int, int, int, int, int, void**)) \
  BUILT(CameraCalibrator_addImage, void, \
        (void*, const void*, int, int, int, int*, int*, float*, void**)) \
  BUILT(CameraCalibrator_addImage_with_crop, void, \
        (void*, const void*, int, int, int, int, int, int, int, int, int*, int*, float*, \
         void**)) \
  BUILT(CameraCalibrator_getPatternSpaceCoverProgress, float, (void*, void**)) \
  BUILT(CameraCalibrator_getTip, int, (void*, float*, void**)) \
  BUILT(CameraCalibrator_calibrate, float, (void*, int, void**)) \
  BUILT(CameraCalibrator_saveCameraParameters, void, (void*, void*, WriteFunc, void**)) \
  BUILT(CameraCalibrator_loadCameraParameters, void, (void*, void*, ReadFunc, void**)) \
  BUILT(CameraCalibrator_undistort, void, \
        (void*, const void*, int, int, int, float, void*, void**)) \
  BUILT(CameraCalibrator_undistort_with_crop, void, \
        (void*, const void*, int, int, int, int, int, int, int, int, float, void*, void**)) \
  BUILT(AgeGenderEstimator_estimateAgeGender, void, \
        (void*, const void*, int*, int*, float*, void**)) \
  BUILT(EmotionsEstimator_estimateEmotions, int, (void*, const void*, void*, WriteFunc, void**)) \
  BUILT(QualityEstimator_estimateQuality, void, \
        (void*, const void*, int*, int*, int*, int*, void**)) \
  BUILT(FaceQualityEstimator_estimateQuality, float, (void*, const void*, void**)) \
  BUILT(LivenessEstimator_addSample, void, (void*, const void*, void**)) \
  BUILT(LivenessEstimator_estimateLiveness, int, (void*, void**)) \
  BUILT(TemplatesIndex_getMethodName, void, (void*, void*, WriteFunc, void**)) \
  BUILT(TemplatesIndex_size, int64_t, (void*, void**)) \
  /* A new template of the index, owned by the caller. */ \
  BUILT(TemplatesIndex_at, void*, (void*, int64_t, void**)) \
  BUILT(TemplatesIndex_reserveSearchMemory, void, (void*, int64_t, void**)) \
  /* Writes the name of the recognition method that made the template. */ \
  BUILT(Template_getMethodName, void, (void*, void*, WriteFunc, void**)) \
  /* Writes the template's bytes. */ \
  BUILT(Template_save, void, (void*, void*, WriteFunc, void**)) \
  BUILT(Recognizer_getMethodName, void, (void*, void*, WriteFunc, void**)) \
  BUILT(Recognizer_processing, void*, (void*, const void*, void**)) \
  /* Reads one stored template through read_func; returns the new template. */ \
  BUILT(Recognizer_loadTemplate, void*, (void*, void*, ReadFunc, void**)) \
  BUILT(Recognizer_verifyMatch, void, \
        (void*, const void*, const void*, double*, double*, double*, void**)) \
  BUILT(Recognizer_verifyMatch_v2, void, \
        (void*, const void*, const void*, double*, double*, double*, double*, void**)) \
  BUILT(Recognizer_createIndex, void*, (void*, int64_t, const void* const*, int, void**)) \
  BUILT(Recognizer_search, void, \
        (void*, int, int, const void* const*, const void*, int64_t, int64_t*, float*, float*, \
         float*, void**)) \
  BUILT(Recognizer_search_v2, void, \
        (void*, int, int, const void* const*, const void*, int64_t, int64_t*, float*, float*, \
         float*, float*, void**)) \
  BUILT(Recognizer_getROCCurvePointByDistanceThreshold, void, \
        (void*, double, double*, double*, double*, void**)) \
  BUILT(Recognizer_getROCCurvePointByDistanceThreshold_v2, void, \
        (void*, double, double*, double*, double*, double*, void**)) \
  BUILT(Recognizer_getROCCurvePointByFAR, void, \
        (void*, double, double*, double*, double*, void**)) \
  /* The ROC curve's point for a false acceptance rate, a false rejection */ \
  /* rate or a score threshold: its distance threshold, FAR, FRR and score. */ \
  BUILT(Recognizer_getROCCurvePointByFAR_v2, void, \
        (void*, double, double*, double*, double*, double*, void**)) \
  BUILT(Recognizer_getROCCurvePointByFRR, void, \
        (void*, double, double*, double*, double*, void**)) \
  BUILT(Recognizer_getROCCurvePointByFRR_v2, void, \
        (void*, double, double*, double*, double*, double*, void**)) \
  BUILT(Recognizer_getROCCurvePointByScoreThreshold, void, \
        (void*, double, double*, double*, double*, double*, void**)) \
  BUILT(Recognizer_chooseRepresentativeTemplatesSet, void, \
        (void*, const void* const*, const signed char*, int, int*, int, void**)) \
  BUILT(RawSample_getRectangle, void, (void*, int*, int*, int*, int*, void**)) \
  /* Hands the sample's landmarks to `callback` once, as x, y, z of each */ \
  /* point (3 floats a point; `count` is the number of floats). */ \
  BUILT(RawSample_getLandmarks, void, (void*, void*, FloatsFunc, void**)) \
  BUILT(RawSample_getIrisLandmarks, void, (void*, void*, FloatsFunc, void**)) \
  BUILT(RawSample_getLeftEye, void, (void*, float*, float*, void**)) \
  BUILT(RawSample_getRightEye, void, (void*, float*, float*, void**)) \
  BUILT(RawSample_getAngles, void, (void*, float*, float*, float*, void**)) \
  BUILT(RawSample_getID, int, (void*, void**)) \
  BUILT(RawSample_getType, int, (void*, void**)) \
  BUILT(RawSample_getScore, float, (void*, void**)) \
  BUILT(RawSample_getFaceVisibilityScore, float, (void*, void**)) \
  BUILT(RawSample_getFaceCutRectangle, void, (void*, int, float*, void**)) \
  BUILT(RawSample_save, void, (void*, void*, WriteFunc, int, void**)) \
  /* Writes the face sample's record without its image; coordinates are */ \
  /* translated by (x, y) and scaled by `space_scale`. */ \
  BUILT(RawSample_save_without_image, void, \
        (void*, void*, WriteFunc, double, double, double, void**)) \
  BUILT(RawSample_getFrameID, int, (void*, void**)) \
  BUILT(RawSample_hasOriginalImage, int, (void*, void**)) \
  BUILT(RawSample_getOriginalImage, void, (void*, int*, int*, int*, const void**, void**)) \
  /* Writes the face cut in `image_format` (-1: raw pixels) and `color_model` */ \
  /* (an IRawImage::Format) for `cut_type` (a RawSample::FaceCutType); sets */ \
  /* its width and height. */ \
  BUILT(RawSample_cutFaceImage, void, \
        (void*, void*, WriteFunc, int*, int*, int, int, int, void**)) \
  BUILT(RawSample_cutFaceImage_original_raw_image, void, \
        (void*, const void*, int, int, int, void*, WriteFunc, int, int, void**)) \
  BUILT(RawSample_cutFaceImage_original_raw_image_with_crop, void, \
        (void*, const void*, int, int, int, int, int, int, int, int, void*, WriteFunc, int, \
         int, void**)) \
  BUILT(RawSample_downscaleToPreferredSize, void*, (void*, void**)) \
  /* A new Context holding the sample, released with VUDContext_destroy; */ \
  /* null with the error set when the sample has no Context form. */ \
  BUILT(RawSample_toContext, void*, (void*, void**)) \
  BUILT(Capturer_capture_raw_image, void, \
        (void*, const void*, int, int, int, void*, SamplesFunc, void**)) \
  BUILT(Capturer_capture_raw_image_with_crop, void, \
        (void*, const void*, int, int, int, int, int, int, int, int, void*, SamplesFunc, \
         void**)) \
  BUILT(Capturer_capture_encoded_image, void, \
        (void*, const void*, int, void*, SamplesFunc, void**)) \
  BUILT(Capturer_manualCapture_raw_image_eyes_points, void*, \
        (void*, const void*, int, int, int, float, float, float, float, void**)) \
  BUILT(Capturer_manualCapture_raw_image_eyes_points_with_crop, void*, \
        (void*, const void*, int, int, int, int, int, int, int, int, float, float, float, \
         float, void**)) \
  BUILT(Capturer_manualCapture_raw_image_points_vector, void*, \
        (void*, const void*, int, int, int, const float*, int, void**)) \
  BUILT(Capturer_manualCapture_raw_image_points_vector_with_crop, void*, \
        (void*, const void*, int, int, int, int, int, int, int, int, const float*, int, \
         void**)) \
  BUILT(Capturer_manualCapture_encoded_image_eyes_points, void*, \
        (void*, const void*, int, float, float, float, float, void**)) \
  BUILT(Capturer_manualCapture_encoded_image_points_vector, void*, \
        (void*, const void*, int, const float*, int, void**)) \
  BUILT(Capturer_resetHistory, void, (void*, void**)) \
  BUILT(Capturer_getType, int, (void*, void**)) \
  BUILT(Capturer_setParameter, void, (void*, const char*, double, void**)) \
  BUILT(RorurudAreravo_createQualityEstimator, void*, (void*, const char*, void**)) \
  BUILT(RorurudAreravo_createFaceQualityEstimator, void*, (void*, const char*, void**)) \
  BUILT(RorurudAreravo_createAgeGenderEstimator, void*, (void*, const char*, void**)) \
  BUILT(RorurudAreravo_createLivenessEstimator, void*, (void*, void**)) \
  BUILT(RorurudAreravo_loadRawSample, void*, (void*, void*, ReadFunc, void**)) \
  BUILT(RorurudAreravo_loadRawSampleWithoutImage_raw_image, void*, \
        (void*, void*, ReadFunc, const void*, int, int, int, int, int, int, int, int, double, \
         double, double, void**)) \
  BUILT(RorurudAreravo_loadRawSampleWithoutImage_encoded_image, void*, \
        (void*, void*, ReadFunc, const void*, int, double, double, double, void**)) \
  BUILT(RorurudAreravo_createEmotionsEstimator, void*, (void*, const char*, void**)) \
  BUILT(RorurudAreravo_createCapturerE, void*, \
        (void*, const char*, int, const char* const*, const double*, void**)) \
  BUILT(RorurudAreravo_createCameraCalibrator, void*, (void*, void**)) \
  /* Makes a recogniser from the configuration file `ini_file` with */ \
  /* `overrides_count` parameters overridden (names and values; null when 0) */ \
  /* and the three switches (0 or 1): processing, matching, processing with */ \
  /* less memory. Returns the new recogniser. */ \
  BUILT(RorurudAreravo_createRecognizer2, void*, \
        (void*, const char*, int32_t, const char* const*, const double*, int, int, int, \
         void**)) \
  BUILT(RorurudAreravo_createVideoWorker, void*, \
        (void*, TrackingFunc, TrackingFunc, MatchFoundFunc, TrackingFunc, const char*, int, \
         const char* const*, const double*, const char*, int, int, int, void**)) \
  BUILT(RorurudAreravo_createVideoWorker_sti_age_gender_emotions, void*, \
        (void*, TrackingFunc, TrackingFunc, MatchFoundFunc, TrackingFunc, \
         StiPersonOutdatedFunc, const char*, int, const char* const*, const double*, \
         const char*, int, const char* const*, const double*, int, int, int, unsigned int, \
         float, float, int, int, void**)) \
  BUILT(RorurudAreravo_createDepthLivenessEstimator, void*, (void*, const char*, void**)) \
  BUILT(RorurudAreravo_createDepthLivenessEstimatorE, void*, \
        (void*, const char*, int, const char* const*, const double*, void**)) \
  BUILT(RorurudAreravo_createIRLivenessEstimatorE, void*, \
        (void*, const char*, int, const char* const*, const double*, void**)) \
  BUILT(RorurudAreravo_createLiveness2DEstimatorE, void*, \
        (void*, const char*, int, const char* const*, const double*, void**)) \
  BUILT(RorurudAreravo_createFaceAttributesEstimator, void*, \
        (void*, const char*, int, const char* const*, const double*, void**)) \
  BUILT(get_version, void, (void*, WriteFunc, void**)) \
  BUILT(RorurudAreravo_constructor2, void*, (const char*, const char*, const char*, void**)) \
  BUILT(RorurudAreravo_constructor3, void*, \
        (void*, const char*, const char*, const char*, void**)) \
  BUILT(RorurudAreravo_constructor4, void*, (const char*, const char*, const char*, void**)) \
  BUILT(RorurudAreravo_constructor5, void*, \
        (void*, const char*, const char*, const char*, void**)) \
  BUILT(RorurudAreravo_toggleAlgorithmsCacheKepp, void, (int, void**)) \
  BUILT(InternalImageBuffer_constructor, void*, (int, int, int, int*, void**, void**, void**)) \
  BUILT(InternalImageBuffer_constructor_from_android_image, void*, \
        (void*, void*, int*, int*, int*, int*, void**, void**, void**)) \
  BUILT(RawImage_convertYUV2ARGB, void, \
        (const void*, int, int, int, int, int, int, int, int, int, void*, void**)) \
  BUILT(RawImage_convertYUV2RGB, void, \
        (const void*, int, int, int, int, int, int, int, int, int, int, void*, void**)) \
  BUILT(RawImage_convertBGRA88882RGB, void, (const void*, int, int, int, void*, void**)) \
  /* The code of an error object. */ \
  BUILT(apiException_code, uint32_t, (void*)) \
  /* The text of an error object, valid while the object lives. */ \
  BUILT(apiException_what, const char*, (void*)) \
  /* Destroys any engine object handed out (error objects included); null is */ \
  /* ignored. */ \
  BUILT(apiObject_destructor, void, (void*)) \
  BUILT(RorurudAreravo_ProcessingBlock_createProcessingBlock, void*, \
        (void*, const void*, void**)) \
  BUILT(VUDFaceAttributesEstimator_createByConfig, void*, (const char*)) \
  BUILT(VUDProcessingBlock_processSparse, char*, (void*, const char*)) \
  BUILT(VUDProcessingBlock_getException, void*, (void*)) \
  BUILT(VUDProcessingBlock_destroy, void, (void*)) \
  BUILT(vudFreeStr, void, (char*)) \
  BUILT(VUDProcessingBlock_processContext, void, (void*, void*, void**)) \
  BUILT(VUDProcessingBlock_destroyBlock, void, (void*, void**)) \
  BUILT(VUDContext_create, void*, (void**)) \
  BUILT(VUDContext_destroy, void, (void*, void**)) \
  BUILT(VUDContext_createFromEncodedImage, void*, (const void*, int32_t, void**)) \
  BUILT(VUDContext_createFromFrame, void*, \
        (const void*, int32_t, int32_t, int32_t, int32_t, void**)) \
  BUILT(VUDContext_getByIndex, void*, (void*, int32_t, void**)) \
  BUILT(VUDContext_getByKey, void*, (void*, const char*, void**)) \
  BUILT(VUDContext_getOrInsertByKey, void*, (void*, const char*, void**)) \
  BUILT(VUDContext_copy, void, (const void*, void*, void**)) \
  BUILT(VUDContext_clone, void*, (const void*, void**)) \
  BUILT(VUDContext_clear, void, (void*, void**)) \
  BUILT(VUDContext_putStr, void, (void*, const char*, void**)) \
  BUILT(VUDContext_putLong, void, (void*, int64_t, void**)) \
  BUILT(VUDContext_putDouble, void, (void*, double, void**)) \
  BUILT(VUDContext_putBool, void, (void*, bool, void**)) \
  BUILT(VUDContext_allocDataPtr, unsigned char*, (void*, uint64_t, void**)) \
  BUILT(VUDContext_putDataPtr, unsigned char*, (void*, unsigned char*, uint64_t, void**)) \
  BUILT(VUDContext_putConstDataPtr, unsigned char*, \
        (void*, const unsigned char*, uint64_t, void**)) \
  BUILT(VUDContext_pushBack, void, (void*, const void*, bool, void**)) \
  BUILT(VUDContext_getLength, uint64_t, (const void*, void**)) \
  BUILT(VUDContext_getKeys, char**, (const void*, uint64_t, void**)) \
  BUILT(VUDContext_isNone, bool, (const void*, void**)) \
  BUILT(VUDContext_isArray, bool, (const void*, void**)) \
  BUILT(VUDContext_isObject, bool, (const void*, void**)) \
  BUILT(VUDContext_isBool, bool, (const void*, void**)) \
  BUILT(VUDContext_isLong, bool, (const void*, void**)) \
  BUILT(VUDContext_isDouble, bool, (const void*, void**)) \
  BUILT(VUDContext_isString, bool, (const void*, void**)) \
  BUILT(VUDContext_isDataPtr, bool, (const void*, void**)) \
  BUILT(VUDContext_getStr, char*, (const void*, char*, void**)) \
  BUILT(VUDContext_getStrSize, uint64_t, (const void*, void**)) \
  BUILT(VUDContext_freePtr, void, (void*)) \
  BUILT(VUDContext_getLong, int64_t, (const void*, void**)) \
  BUILT(VUDContext_getDouble, double, (const void*, void**)) \
  BUILT(VUDContext_getBool, bool, (const void*, void**)) \
  BUILT(VUDContext_getDataPtr, unsigned char*, (const void*, void**)) \
  BUILT(VUDException_getMessage, const char*, (void*)) \
  BUILT(VUDException_getErrorCode, uint32_t, (void*)) \
  BUILT(VUDException_deleteException, void, (void*))
// clang-format on
