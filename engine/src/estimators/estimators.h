// The attribute estimators as the engine's C interface sees them: abstract
// engine objects with the operations its entries call (failures through the
// last argument), each made by its static factory front. An object belongs
// to its caller, who destroys it through apiObject_destructor; it keeps no
// reference to the service that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/api_object.h"
#include "util/kinds.h"

namespace deze::stl_wraps {
class WrapOStream;
}

namespace deze::facerec {

class RawSample;
class RawSampleImpl;

class QualityEstimator : public apiObject {
 public:
  // The classes of one estimate, 1 best. `dynamic_range` is a raw level in
  // ISO version 3. A factor a version does not measure stays 0, outside
  // every class range.
  struct QualityEstimate {
    int32_t lighting = 0;
    int32_t noise = 0;
    int32_t sharpness = 0;
    int32_t flare = 0;
    int32_t dynamic_range = 0;
    int32_t watermark = 0;
  };

  using Maker = std::function<std::unique_ptr<QualityEstimator>(const kinds::ConfigArgs&)>;

  // By "quality_impl_name" ("the_one", "the_iso").
  static std::unique_ptr<QualityEstimator> createQualityEstimator(const char* ini_file);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // The C interface's forms: the estimate's first four (wrap code
  // 0x72f64e15) or all six fields (0xa2ff4215); on failure every output
  // keeps its value.
  virtual void estimateQuality(const RawSampleImpl& sample, int& lighting, int& noise,
                               int& sharpness, int& flare, apiException** out_exception);
  virtual void estimateQuality(const RawSampleImpl& sample, int& lighting, int& noise,
                               int& sharpness, int& flare, int& dynamic_range, int& watermark,
                               apiException** out_exception);
  // Throws the version's failures as they come.
  virtual QualityEstimate estimateQuality(const RawSample& sample) const = 0;

 protected:
  // The record of `sample` into the six outputs, written only once it is
  // made.
  void estimateQualityImpl(const RawSampleImpl& sample, int& lighting, int& noise, int& sharpness,
                           int& flare, int& dynamic_range, int& watermark) const;
};

class FaceQualityEstimator : public apiObject {
 public:
  using Maker = std::function<std::unique_ptr<FaceQualityEstimator>(const kinds::ConfigArgs&)>;

  // By "face_quality_impl_name" ("the_one").
  static std::unique_ptr<FaceQualityEstimator> createFaceQualityEstimator(const char* ini_file);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  virtual float estimateQuality(const RawSampleImpl& sample, apiException** out_exception) = 0;
};

class AgeGenderEstimator : public apiObject {
 public:
  // The record of one estimate.
  struct AgeGender {
    // 0 below 18 years, 1 below 37, 2 below 55, 3 from 55.
    int32_t age = 0;
    float age_years = 0;
    // 0 female, 1 male.
    int32_t gender = 0;
  };

  using Maker = std::function<std::unique_ptr<AgeGenderEstimator>(const kinds::ConfigArgs&)>;

  // By "age_gender_impl_name" ("the_one", "the_two", "version_3.0").
  static std::unique_ptr<AgeGenderEstimator> createAgeGenderEstimator(const char* ini_file);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // The C interface's form: the sample's estimate into the three outputs,
  // which keep their values on failure (reported with wrap code 0xf598f521).
  virtual void estimateAgeGender(const RawSampleImpl& sample, int& age, int& gender,
                                 float& age_years, apiException** out_exception);
  // Throws the version's failures as they come.
  virtual AgeGender estimateAgeGender(const RawSample& sample) const = 0;
};

class EmotionsEstimator : public apiObject {
 public:
  // The record of one estimate: entry i of the arrays, for i below `count`,
  // is the confidence of the emotion with code codes[i] (0 neutral, 1 happy,
  // 2 angry, 3 surprised, 4 disgusted, 5 scared, 6 sad).
  struct Emotions {
    static constexpr int32_t max_count = 7;
    int32_t count = 0;
    float confidences[max_count] = {};
    int32_t codes[max_count] = {};
  };

  using Maker =
      std::function<std::unique_ptr<EmotionsEstimator>(const kinds::ConfigArgs&, bool flag)>;

  // By "emotion_impl_name" ("the_one", "version_2.0"); `flag` has no effect
  // on the engine's kinds.
  static std::unique_ptr<EmotionsEstimator> createEmotionsEstimator(const char* ini_file,
                                                                    bool flag);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // The C interface's form: the record's entries in its order, each as two
  // writes (int32 code, float32 confidence, host order); returns the
  // count, or 0 on failure (reported with wrap code 0x6e9b43c0).
  virtual int estimateEmotions(const RawSampleImpl& sample,
                               deze::stl_wraps::WrapOStream& binary_stream,
                               apiException** out_exception);
  // Throws the version's failures as they come.
  virtual Emotions estimateEmotions(const RawSample& sample) const = 0;
};

class FaceAttributesEstimator : public apiObject {
 public:
  using Maker =
      std::function<std::unique_ptr<FaceAttributesEstimator>(const kinds::ConfigArgs&, bool flag)>;

  // The one kind of the engine (FaceAttributesEstimatorBlock, for which an
  // installed test kind stands in); the file names none. `flag` has no
  // effect.
  static std::unique_ptr<FaceAttributesEstimator> createFaceAttributesEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values, bool flag);
  static kinds::Scoped installKind(Maker maker);

  virtual void getTaskName(deze::stl_wraps::WrapOStream& binary_stream,
                           apiException** out_exception) = 0;
  virtual void estimateMaskedFace(const RawSampleImpl& sample, int& verdict, float& score,
                                  apiException** out_exception) = 0;
  virtual void estimateEyesOpenness(const RawSampleImpl& sample, int& left_verdict,
                                    int& right_verdict, float& left_score, float& right_score,
                                    apiException** out_exception) = 0;
  virtual void estimateBackgroundUniformity(const RawSampleImpl& sample, int& verdict, float& score,
                                            apiException** out_exception) = 0;
};

// Liveness judged over a run of samples of one face.
class LivenessEstimator : public apiObject {
 public:
  // The verdicts as the C interface returns them (-1 after an error).
  enum Liveness : int32_t {
    NOT_ENOUGH_DATA = 0,
    REAL = 1,
    FAKE = 2,
  };

  using Maker = std::function<std::unique_ptr<LivenessEstimator>()>;

  // A new estimator with no samples, for one face track
  // (TrackLivenessEstimator).
  static std::unique_ptr<LivenessEstimator> createLivenessEstimator();
  static kinds::Scoped installKind(Maker maker);

  virtual void addSample(const RawSampleImpl& sample, apiException** out_exception) = 0;
  virtual int estimateLiveness(apiException** out_exception) = 0;
};

}  // namespace deze::facerec
