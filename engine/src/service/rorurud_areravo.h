// The root object of the face-recognition engine. A caller of the engine's
// C interface creates one service for a configuration directory and asks it
// for every other engine object; each factory hands the caller's file and
// overridden values to the object's own front and turns any failure into an
// error object with the factory's wrap code. Objects made by a service
// belong to the caller and do not refer to the service.
//
// The service holds only its engine root and takes no lock: one service
// serves several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "api/api_object.h"
#include "capturer/capturer_impl.h"
#include "video_worker/video_worker.h"

namespace deze::stl_wraps {
// The signatures below use these types by reference only, so their names suffice, and including
// this header does not pull in their definitions.
class WrapIStream;
}
namespace vud::cpuflags {
struct Flags;
}
namespace vud::data::context::v2 {
class Context;
}

namespace deze::facerec {

// Pointers to incomplete types are enough for the factories. Code that uses or deletes a result
// must include that class's own header: deleting through an incomplete type does not run its
// destructor properly. VideoWorker is included in full instead, because its nested callback types
// are named below and nested types cannot be declared ahead.
class RawSampleImpl;
class QualityEstimator;
class FaceQualityEstimator;
class AgeGenderEstimator;
class EmotionsEstimator;
class FaceAttributesEstimator;
class LivenessEstimator;
class DepthLivenessEstimator;
class IRLivenessEstimator;
class Liveness2DEstimatorImpl;
class CameraCalibratorImpl;
class Recognizer;
namespace kel {
class ProcessingBlock;
}

// The service's operations in the order of its interface. Every factory but
// createProcessingBlock reports failure through its last argument and then
// returns null.
class RorurudAreravoImpl : public apiObject {
 public:
  // Overrides a virtual destructor of apiObject, so deleting a service through a base pointer also
  // destroys the derived part and its string.
  ~RorurudAreravoImpl() override = default;
  // Virtual functions are reached by their position in the class. A caller built against an
  // earlier order would call the wrong one after an insertion or a swap here, so both sides must
  // then be rebuilt together.
  virtual QualityEstimator* createQualityEstimator(const char* ini_file,
                                                   apiException** out_exception) const = 0;
  virtual FaceQualityEstimator* createFaceQualityEstimator(const char* ini_file,
                                                           apiException** out_exception) const = 0;
  virtual AgeGenderEstimator* createAgeGenderEstimator(const char* ini_file,
                                                       apiException** out_exception) const = 0;
  // With no file and no overrides, the error slot is the only argument.
  virtual LivenessEstimator* createLivenessEstimator(apiException** out_exception) const = 0;
  // The stream is a non-const reference: reading moves it on, and the caller has to supply an
  // object, as there is no null form.
  virtual RawSampleImpl* loadRawSample(deze::stl_wraps::WrapIStream& binary_stream,
                                       apiException** out_exception) const = 0;
  // The memory is a plain void pointer here, so only format and the sizes beside it say how it is
  // to be read; they must agree with the buffer the caller holds.
  virtual RawSampleImpl* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream,
                                                   const void* data, int image_width,
                                                   int image_height, int format, bool with_crop,
                                                   int offset_x, int offset_y, int data_width,
                                                   int data_height, double space_translation_x,
                                                   double space_translation_y, double space_scale,
                                                   apiException** out_exception) const = 0;
  // Takes one byte count where the form above takes image size, format, crop switch, offsets and
  // data size. The forms have 7 and 14 parameters, so a call can never be ambiguous between them.
  virtual RawSampleImpl* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream,
                                                   const unsigned char* data, int data_size,
                                                   double space_translation_x,
                                                   double space_translation_y, double space_scale,
                                                   apiException** out_exception) const = 0;
  virtual EmotionsEstimator* createEmotionsEstimator(const char* ini_file,
                                                     apiException** out_exception) const = 0;
  // Overrides come as names and values under one count. The values are doubles, so a text setting
  // cannot be overridden this way and has to be changed in the file itself.
  virtual CapturerImpl* createCapturer(const char* ini_file, int overrides_count,
                                       const char* const* override_names,
                                       const double* override_values,
                                       apiException** out_exception) const = 0;
  // Takes no configuration; the calibrator is made from nothing the caller supplies here.
  virtual CameraCalibratorImpl* createCameraCalibrator(apiException** out_exception) const = 0;
  // Non-zero switches mean true.
  virtual Recognizer* createRecognizer(const char* ini_file, int overrides_count,
                                       const char* const* override_names,
                                       const double* override_values, int processing, int matching,
                                       int processing_less_memory_consumption,
                                       apiException** out_exception) const = 0;
  // There are two independent groups of file, count, names and values: the first for the worker,
  // the second for its recogniser. The signature is repeated in the derived class and its
  // definition, and the compiler compares only types. Swapping processing_threads_count with
  // matching_threads_count in one place would still build, so a change of order must be made in
  // all three by hand.
  virtual VideoWorker* createVideoWorker(
      VideoWorker::TrackingCallback tracking_callback,
      VideoWorker::TemplateCreatedCallback template_created_callback,
      VideoWorker::MatchFoundCallback match_found_callback,
      VideoWorker::TrackingLostCallback tracking_lost_callback,
      VideoWorker::StiPersonOutdatedCallback sti_person_outdated_callback,
      const char* video_worker_ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, const char* recognizer_ini_file,
      int recognizer_overrides_count, const char* const* recognizer_override_names,
      const double* recognizer_override_values, int streams_count, int processing_threads_count,
      int matching_threads_count, bool short_time_identification_enabled,
      float short_time_identification_distance_threshold,
      float short_time_identification_outdate_time_seconds, int age_gender_threads_count,
      int emotions_threads_count, apiException** out_exception) const = 0;
  // This factory and the three after it take the same arguments as createCapturer, and the same
  // rule for the override arrays holds.
  virtual DepthLivenessEstimator* createDepthLivenessEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, apiException** out_exception) const = 0;
  virtual IRLivenessEstimator* createIRLivenessEstimator(const char* ini_file, int overrides_count,
                                                         const char* const* override_names,
                                                         const double* override_values,
                                                         apiException** out_exception) const = 0;
  virtual Liveness2DEstimatorImpl* createLiveness2DEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, apiException** out_exception) const = 0;
  // The front behind this takes one more switch, which is not offered here.
  virtual FaceAttributesEstimator* createFaceAttributesEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, apiException** out_exception) const = 0;
  // A new block built from the description and the engine root; failures
  // are thrown.
  virtual kel::ProcessingBlock* createProcessingBlock(
      const vud::data::context::v2::Context& config) const = 0;
};

// The concrete service. It overrides every pure virtual operation of the base, so a new operation
// added there makes this class abstract until it is defined here as well. Construction either
// completes all its checks or throws, so a service that exists has a usable root string.
class RorurudAreravo : public RorurudAreravoImpl {
 public:
  // Checks the processor, takes the engine root "<conf_dir>/../../" and,
  // when `dll_path` is given, the folder of that path as the place ONNX
  // Runtime is loaded from (a null path keeps an earlier service's folder).
  RorurudAreravo(const char* conf_dir, const char* dll_path);
  // The same; the flag changes nothing.
  RorurudAreravo(const char* conf_dir, const char* dll_path, bool flag);

  // Throws the check error 0x0c90c870 naming every missing feature when
  // the record says x86 features were detected; 0 otherwise.
  static int checkSSE();
  // Takes the record as an argument, so the rule can be tried with any combination of features,
  // whatever processor runs it. Being static, it needs no service.
  static int checkSSE(const vud::cpuflags::Flags& flags);

  // The reference points into the service and is valid only as long as the service lives; copy the
  // string to keep it longer.
  const std::string& engineRoot() const { return _sdk_dir; }

  // This and every later operation is const, and the root is written only during construction.
  // That is what lets threads share a service without a lock; a factory that kept a cache here
  // would need its own protection.
  QualityEstimator* createQualityEstimator(const char* ini_file,
                                           apiException** out_exception) const override;
  FaceQualityEstimator* createFaceQualityEstimator(const char* ini_file,
                                                   apiException** out_exception) const override;
  AgeGenderEstimator* createAgeGenderEstimator(const char* ini_file,
                                               apiException** out_exception) const override;
  LivenessEstimator* createLivenessEstimator(apiException** out_exception) const override;
  // Reports failure as the factories do, but the error slot is filled by the free function it
  // forwards to.
  RawSampleImpl* loadRawSample(deze::stl_wraps::WrapIStream& binary_stream,
                               apiException** out_exception) const override;
  RawSampleImpl* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream,
                                           const void* data, int image_width, int image_height,
                                           int format, bool with_crop, int offset_x, int offset_y,
                                           int data_width, int data_height,
                                           double space_translation_x, double space_translation_y,
                                           double space_scale,
                                           apiException** out_exception) const override;
  // Declared next to its overload because declaring only one in this class would hide the other
  // from calls made through RorurudAreravo.
  RawSampleImpl* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream,
                                           const unsigned char* data, int data_size,
                                           double space_translation_x, double space_translation_y,
                                           double space_scale,
                                           apiException** out_exception) const override;
  EmotionsEstimator* createEmotionsEstimator(const char* ini_file,
                                             apiException** out_exception) const override;
  // Nothing links the new capturer to the service, so the caller may destroy the two in either
  // order.
  CapturerImpl* createCapturer(const char* ini_file, int overrides_count,
                               const char* const* override_names, const double* override_values,
                               apiException** out_exception) const override;
  CameraCalibratorImpl* createCameraCalibrator(apiException** out_exception) const override;
  // The three switches are ints here, while createVideoWorker takes its switch as a bool. Since
  // bool converts to int, a misplaced argument among them is not reported by the compiler.
  Recognizer* createRecognizer(const char* ini_file, int overrides_count,
                               const char* const* override_names, const double* override_values,
                               int processing, int matching, int processing_less_memory_consumption,
                               apiException** out_exception) const override;
  // The override keyword makes the compiler refuse a parameter type that differs from the base,
  // but not a changed name or an exchange of two parameters of one type.
  VideoWorker* createVideoWorker(
      VideoWorker::TrackingCallback tracking_callback,
      VideoWorker::TemplateCreatedCallback template_created_callback,
      VideoWorker::MatchFoundCallback match_found_callback,
      VideoWorker::TrackingLostCallback tracking_lost_callback,
      VideoWorker::StiPersonOutdatedCallback sti_person_outdated_callback,
      const char* video_worker_ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, const char* recognizer_ini_file,
      int recognizer_overrides_count, const char* const* recognizer_override_names,
      const double* recognizer_override_values, int streams_count, int processing_threads_count,
      int matching_threads_count, bool short_time_identification_enabled,
      float short_time_identification_distance_threshold,
      float short_time_identification_outdate_time_seconds, int age_gender_threads_count,
      int emotions_threads_count, apiException** out_exception) const override;
  DepthLivenessEstimator* createDepthLivenessEstimator(const char* ini_file, int overrides_count,
                                                       const char* const* override_names,
                                                       const double* override_values,
                                                       apiException** out_exception) const override;
  // Has the same parameter list as the depth factory above; only the name and the result type tell
  // the two apart.
  IRLivenessEstimator* createIRLivenessEstimator(const char* ini_file, int overrides_count,
                                                 const char* const* override_names,
                                                 const double* override_values,
                                                 apiException** out_exception) const override;
  Liveness2DEstimatorImpl* createLiveness2DEstimator(const char* ini_file, int overrides_count,
                                                     const char* const* override_names,
                                                     const double* override_values,
                                                     apiException** out_exception) const override;
  // Returns null after a failure, so the caller has to look at the result or the error slot before
  // using the object.
  FaceAttributesEstimator* createFaceAttributesEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, apiException** out_exception) const override;
  // The only operation here without an error slot, so a caller behind a C interface must catch its
  // exceptions itself. It is also the only factory whose result depends on the service's own
  // state, through the engine root handed to the block.
  kel::ProcessingBlock* createProcessingBlock(
      const vud::data::context::v2::Context& config) const override;

 private:
  // Unnormalised: "conf" gives "conf/../../".
  std::string _sdk_dir;
};

}  // namespace deze::facerec
